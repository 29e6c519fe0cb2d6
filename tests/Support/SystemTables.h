// The system tables of a storage as the storage service builds them for a
// new system database, from the shipped definition files (installed into
// the application folder first). Test-only.
#pragma once

#include "Server.Service.Storage.h"
#include "ServiceTestServer.h"
#include "ShippedFiles.h"

namespace kz::testing {

// Tables, then primary and unique keys and indices, then (when
// `foreignKeys`) the foreign keys, each pass on its own as the
// initialisation runs them.
inline void CreateSystemTables(TServiceTestServer& harness, const Ref<IStorage>& storage, bool foreignKeys) {
  using enum TSchemaKind;
  InstallShippedFiles();
  const Ref<TStorageService> service =
      New<TStorageService>(harness.ServerRef(), Ref<IServerSession>(harness.Root().get()));
  service->SystemSchema(storage, {sdkTable})->Write();
  service->SystemSchema(storage, {sdkPrimaryKeys, sdkUniqueKeys, sdkIndices})->Write();
  if (foreignKeys) service->SystemSchema(storage, {sdkForeignKeys})->Write();
}

}  // namespace kz::testing
