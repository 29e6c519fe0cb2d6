// A storage on a database of the throwaway MariaDB server, through the
// MySQL driver that the program installs in its drivers folder; the driver
// creates the database on first use. Test-only.
#pragma once

#include <cstdint>
#include <string>

#include "MariaDBServer.h"
#include "Server.Storage.h"

namespace kz::testing {

inline Ref<IStorage> NewMariaDBStorage(const std::string& name, const TMariaDBServer& server,
                                       const std::string& database, uint32_t poolSize = 1) {
  const Ref<TDataStorage> data = New<TDataStorage>(nullptr);
  data->SetDriver(kMySQLDriverName);
  data->SetName(database);
  data->SetHostName(server.Host);
  data->SetUserName(server.User);
  data->SetPassword(server.Password);
  data->SetCharset("UTF8");
  data->SetPoolSize(poolSize);
  const Ref<TStorage> storage = New<TStorage>(nullptr);
  storage->SetName(name);
  storage->SetDataStorage(data);
  return storage;
}

}  // namespace kz::testing
