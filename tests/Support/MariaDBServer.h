// The throwaway MariaDB server of the CTest fixture mariadb_server: its
// address and test user, read from the files the test-server script keeps
// in the fixture's folder; database names of a test's own; and the MySQL
// driver of this build installed in the test program's drivers folder,
// where the server's classes look for it. Test-only.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "Common.Environment.h"

namespace kz::testing {

struct TMariaDBServer {
  std::string Host;  // "127.0.0.1:<port>", as a storage names it
  unsigned int Port = 0;
  std::string User;
  std::string Password;
};

// The server whose files the test-server script keeps in `dir`; empty Host
// when they are missing.
inline TMariaDBServer ReadMariaDBServer(const std::string& dir) {
  TMariaDBServer server;
  std::string port;
  std::ifstream(dir + "/port") >> port;
  std::ifstream(dir + "/user") >> server.User;
  std::ifstream(dir + "/password") >> server.Password;
  if (port.empty() || server.User.empty() || server.Password.empty()) return {};
  server.Port = static_cast<unsigned int>(std::stoul(port));
  server.Host = "127.0.0.1:" + port;
  return server;
}

// A database name no earlier run or other test has used.
inline std::string UniqueDatabase(const std::string& stem) {
  static std::atomic<int> serial{0};
  return "kz_" + stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
}

inline constexpr const char* kMySQLDriverName = "korvella.mysql";

// Links the driver library at `library` into the drivers folder once.
inline void InstallMySQLDriver(const std::string& library) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const std::string folder = Environment().StorageDriverDir();
  fs::create_directories(folder, ignored);
  const fs::path installed = folder + kMySQLDriverName + ".so";
  if (!fs::exists(installed, ignored)) fs::create_symlink(library, installed);
}

}  // namespace kz::testing
