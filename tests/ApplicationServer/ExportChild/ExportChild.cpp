// Runs one export on the installation of the test program that started it
// and, when given a table name, kills itself with SIGKILL in the middle of
// writing that table's file, as a crash would stop it. Or imports one
// archived file and kills itself in the middle of its copy.
//
// Arguments: <test root> <instance> export|exportsys <folder> [<table>], or
// <test root> <instance> importarchive <package> <archive root> <archive id>.
#include <csignal>
#include <iostream>
#include <string>

#include "Common.Environment.h"
#include "ExportTestServer.h"
#include "FakeServer.h"
#include "PrivateTestRoots.h"
#include "Server.Import.h"
#include "Server.Package.h"
#include "Server.h"

// The embedded engine's threads are still stopping at exit (see
// EmbeddedFirebirdStarted); the leak check is skipped.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: kz_export_child <test root> <instance> export|exportsys <folder> [<table>]\n";
    return 2;
  }
  kz::SetEnvironmentRoots(kz::testing::TestRootsUnder(argv[1], "ApplicationServer.Tests"));
  const std::string mode = argv[3];
  if (mode == "importarchive" && argc > 6) {
    const std::string id = argv[6];
    kz::SetImportCopyHook([id](const std::string& archiveID, int64_t written) {
      if (written > 0 && archiveID == id) std::raise(SIGKILL);
    });
    kz::ImportArchive(argv[5], argv[4], kz::testing::NewRecordSet({"ARCHID"}, {{kz::Variant(id)}}));
    return 0;
  }
  if (argc > 5) {
    const std::string marker = "/." + std::string(argv[5]) + ".xml.partial-";
    kz::SetPackageWriteHook([marker](const std::string& temporaryPath, int64_t written) {
      if (written > 0 && temporaryPath.find(marker) != std::string::npos) std::raise(SIGKILL);
    });
  }
  try {
    kz::TKzServer server(argv[2], kz::testing::ExportTestFactories());
    if (mode == "exportsys")
      server.ExportSystemDBAndArchive();
    else
      server.ExportDB(argv[4], {});
  } catch (const std::exception& error) {
    std::cerr << "Error: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
