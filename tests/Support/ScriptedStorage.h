// A storage on the scripted test driver: the driver library installed in
// the drivers folder under a name of the test's own, with its INI script
// beside it. Test-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "Common.Environment.h"
#include "LoadedLibrary.h"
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

// The calls the installed driver `driver` logged since the last read (the
// read empties its log); empty while it is not loaded.
inline std::string ScriptedDriverCalls(const std::string& driver) {
  return testing_support::LoadedLibraryText(Environment().StorageDriverDir() + driver + ".so", "ScriptedDriverCallLog")
      .value_or("");
}

// The statement lines ("Execute...") of a call log, one per line.
inline std::string ExecutedStatements(const std::string& calls) {
  std::string statements;
  for (size_t at = calls.find("Execute"); at != std::string::npos; at = calls.find("Execute", at + 1))
    statements += calls.substr(at, calls.find('\n', at) - at) + "\n";
  return statements;
}

}  // namespace kz::testing
