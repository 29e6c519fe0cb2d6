// The throwaway MariaDB server of scripts/mariadb-test-server.sh that a
// benchmark runs against: the folder named by KZ_MARIADB_SERVER_DIR in the
// environment, else `buildFolder` (the test server folder of the build
// tree). Benchmark-only.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "MariaDBServer.h"

namespace kz::bench_support {

// The server; without one, the benchmark is skipped and Host is empty.
inline testing::TMariaDBServer MariaDBServerOrSkip(benchmark::State& state, const char* buildFolder) {
  const char* folder = std::getenv("KZ_MARIADB_SERVER_DIR");
  const std::string dir = folder ? folder : buildFolder;
  const testing::TMariaDBServer server = testing::ReadMariaDBServer(dir);
  if (server.Host.empty()) state.SkipWithError(("no MariaDB test server in " + dir).c_str());
  return server;
}

}  // namespace kz::bench_support
