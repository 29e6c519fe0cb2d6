// The program korvella.server: prints its usage, runs one administrative
// action, or becomes the daemon (see Server.Socket.Daemon.h).
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Common.Environment.h"
#include "Server.Acme.h"
#include "Server.Heap.h"
#include "Server.Socket.Daemon.h"
#include "Server.Socket.h"
#include "Server.h"

namespace {

// KORVELLA_ROOT moves the folders the program writes to (temporary files,
// run-time data with the pid file, logs with daemon.log, the home folder)
// below one folder, so a test or a second installation keeps apart from the
// system's. The configuration file stays beside the program.
void ApplyRootFromEnvironment() {
  const char* root = std::getenv("KORVELLA_ROOT");
  if (!root || !*root) return;
  std::string folder = root;
  if (!folder.ends_with('/')) folder += '/';
  kz::TEnvironmentRoots roots = kz::TEnvironmentRoots::FromProcess();
  roots.SystemTempDir = folder + "tmp/";
  roots.RunDataRoot = folder + "run/";
  roots.LogDir = folder + "log/";
  roots.HomeDir = folder + "home/";
  kz::SetEnvironmentRoots(roots);
}

// The administrative actions of the server object.
void RegisterServerActions() {
  kz::TkzService::TServerActions& actions = kz::TkzService::ServerActions();
  actions.InitDB = [](kz::TKzServer& server, const std::string& folder, bool overwrite) {
    return server.InitDB(folder, overwrite);
  };
  actions.InitArchive = [](kz::TKzServer& server, const std::string& folder) { return server.InitArchive(folder); };
  // A failed export raises; main reports it and ends with 1.
  actions.ExportDB = [](kz::TKzServer& server, const std::string& folder, const std::vector<std::string>& classes) {
    server.ExportDB(folder, classes);
    return true;
  };
  actions.ExportSystemDBAndArchive = [](kz::TKzServer& server) {
    server.ExportSystemDBAndArchive();
    return true;
  };
  actions.ChangeUserPassword = [](kz::TKzServer& server, const std::string& user, const std::string& password,
                                  const std::string& newPassword) {
    return server.ChangeUserPassword(user, password, newPassword);
  };
}

}  // namespace

// The leak checker asks this at exit. A process that started a server may
// run the embedded Firebird engine, whose threads are still stopping while
// the process exits and now and then crash the checker's scan; such a
// process skips the check, every other one keeps it.
extern "C" int __lsan_is_turned_off() { return kz::TkzService::ServerStartBegun() ? 1 : 0; }

int main(int argc, char** argv) {
  try {
    kz::KeepFreedHeapForReuse();
    ApplyRootFromEnvironment();
    kz::InstallServerRequestMappings();
    RegisterServerActions();
    kz::MaskFloatingPointExceptions();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    kz::TkzService::SetArguments(arguments);
    kz::TkzService::AcmeLoop() = kz::AcmeRenewalLoop;
    return kz::RunCommandLine(kz::TCommandLine(std::move(arguments)), kz::TProgramActions::OfService(), std::cout);
  } catch (const std::exception& error) {
    std::cout << std::flush;
    std::cerr << "Error: " << error.what() << std::endl;
    return 1;
  }
}
