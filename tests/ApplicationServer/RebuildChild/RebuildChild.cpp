// Makes the class DOCS (ID, NOTE, CODE) with three records on a new storage
// of the given settings, then rebuilds its field NOTE with the export home
// given and the clock at 2025-02-03 14:05:30 UTC, and kills itself with
// SIGKILL right after the drop, as a crash there would stop it.
//
// Arguments: <test root> <program name> <driver> <database> <host> <user>
// <password> <export home>. Exit status 2 for bad arguments, 1 for a
// failure, 3 when the rebuild came back.
#include <csignal>
#include <iostream>
#include <string>

#include "Common.DateUtils.h"
#include "Common.Environment.h"
#include "PrivateTestRoots.h"
#include "Server.Service.Storage.h"
#include "ServiceTestServer.h"

// The embedded engine's threads are still running at the kill; the leak
// check is skipped.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
  if (argc < 9) {
    std::cerr << "usage: kz_rebuild_child <test root> <program> <driver> <database> <host> <user> <password> "
                 "<export home>\n";
    return 2;
  }
  kz::SetEnvironmentRoots(kz::testing::TestRootsUnder(argv[1], argv[2]));
  try {
    using kz::Variant;
    using DataType = kz::TDataClassField::DataType;
    kz::testing::TServiceTestServer harness([&](const std::string& name) {
      const kz::Ref<kz::TDataStorage> data = kz::New<kz::TDataStorage>(nullptr);
      data->SetDriver(argv[3]);
      data->SetName(argv[4]);
      data->SetHostName(argv[5]);
      data->SetUserName(argv[6]);
      data->SetPassword(argv[7]);
      data->SetCharset("UTF8");
      data->SetPoolSize(1);
      const kz::Ref<kz::TStorage> storage = kz::New<kz::TStorage>(nullptr);
      storage->SetName(name);
      storage->SetDataStorage(data);
      return kz::Ref<kz::IStorage>(storage.get());
    });
    const kz::Ref<kz::IStorage> storage = harness.NewStorage("KILLED");
    kz::TClassDefinition definition;
    definition.GetFields()
        ->Add("ID", "", "ID", kz::TDataClassField::Kind::Data, DataType::dtFixString, Variant(), 32)
        ->SetMust(true);
    kz::testing::TServiceTestServer::AddField(definition, "NOTE");
    kz::testing::TServiceTestServer::AddField(definition, "CODE");
    const kz::Ref<kz::IDataClass> docs = harness.AddClass("DOCS", definition);
    harness.Attach(docs, storage);
    for (int n = 1; n <= 3; ++n)
      harness.Insert(storage, "DOCS",
                     {{"ID", Variant(std::string(1, 'D') + fmt::format("{:031d}", n))},
                      {"NOTE", Variant(fmt::format("note {}", n))}});

    const kz::Ref<kz::TStorageService> service =
        kz::New<kz::TStorageService>(harness.ServerRef(), kz::Ref<kz::IServerSession>(harness.Root().get()));
    service->SetClock({.UtcNow = [] { return kz::EncodeDateTime({2025, 2, 3, 14, 5, 30, 0}); }});
    service->SetExportHome(argv[8]);
    service->SetAfterDropHook([] { std::raise(SIGKILL); });
    service->DataClassSchemaRebuild(docs, storage, {"NOTE"}, {}, nullptr);
  } catch (const std::exception& error) {
    std::cerr << "Error: " << error.what() << std::endl;
    return 1;
  }
  return 3;
}
