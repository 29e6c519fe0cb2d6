// A storage on an embedded Firebird database file, through the Firebird
// driver that TEmbeddedFirebirdTest installs; the file is created on first
// use. Test-only.
#pragma once

#include <string>

#include "Server.Storage.h"

namespace kz::testing {

inline Ref<IStorage> NewEmbeddedFirebirdStorage(const std::string& name, const std::string& databasePath) {
  const Ref<TDataStorage> data = New<TDataStorage>(nullptr);
  data->SetDriver("korvella.firebird");
  data->SetName(databasePath);
  data->SetHostName("");
  data->SetUserName("SYSDBA");
  data->SetPassword("masterkey");
  data->SetCharset("UTF8");
  data->SetPoolSize(2);
  const Ref<TStorage> storage = New<TStorage>(nullptr);
  storage->SetName(name);
  storage->SetDataStorage(data);
  return storage;
}

}  // namespace kz::testing
