// A storage on the scripted test driver: the driver library installed in
// the drivers folder under a name of the test's own, with its INI script
// beside it. Test-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "Common.Environment.h"
#include "Server.Storage.h"

namespace kz::testing {

// Copies `library` (a scripted driver build) to <drivers>/<name>.so and
// writes `script` to <drivers>/<name>.ini.
inline void InstallScriptedDriver(const std::string& library, const std::string& name, const std::string& script) {
  const std::string folder = Environment().StorageDriverDir();
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(library, folder + name + ".so", std::filesystem::copy_options::overwrite_existing);
  std::ofstream(folder + name + ".ini") << script;
}

// A storage named `name` on the installed driver `driver`, one connection.
inline Ref<IStorage> NewScriptedStorage(const std::string& name, const std::string& driver,
                                        const std::string& database) {
  const Ref<TDataStorage> data = New<TDataStorage>(nullptr);
  data->SetDriver(driver);
  data->SetName(database);
  data->SetPoolSize(1);
  const Ref<TStorage> storage = New<TStorage>(nullptr);
  storage->SetName(name);
  storage->SetDataStorage(data);
  return storage;
}

}  // namespace kz::testing
