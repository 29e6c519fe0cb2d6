// Native logins against the built server, run as a process of its own on
// 127.0.0.1 with an embedded Firebird system database initialised as the
// run script does it.
//
// FreshLogin: each operation opens a new connection, logs in as root
// (record sets included: a new server connection and a new session) and
// logs out, so the server's lists stay as they were; `clients` threads do
// so at once. Interleaved with it, at the same concurrency, VerifyPassword
// alone against an Argon2id text of the default cost, which is what every
// such login pays on the server. Counters: login_us and verify_us (wall
// time per operation, the round's time divided by its operations),
// logins_per_s, verifications_per_s, ratio_min and ratio_median (per
// round, login time / verification time).
//
// RepeatedLogin: one connection logging in again and again with the same
// password, which its session answers from its cached login without a
// hash. Counter: logins_per_s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common.PasswordHash.h"
#include "DaemonHarness.h"
#include "Interleaved.h"
#include "PrivateTestRoots.h"

using namespace kz;

namespace {

const bool gRootsSet = testing::SetPrivateTestRoots("Login.Bench");

constexpr const char* kRootPassword = "Bench-Root-Secret-3";

// The server, started on first use and stopped (by its pid) at exit.
class TBenchServer {
 public:
  TBenchServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kz-login-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no folder for the server");
    fFolder = pattern + "/";
    fInstallation = std::make_unique<testing::TServerInstallation>(fFolder);
    fPorts = testing::FreeServerPorts();
    fInstallation->Configure("bench", fPorts, fFolder + "data/");
    fInstallation->InitialiseSystem("bench", kRootPassword);
    fPid = fInstallation->StartServer("bench", fPorts);
  }
  ~TBenchServer() {
    fInstallation->StopServer(fPid);
    fInstallation.reset();
    std::filesystem::remove_all(fFolder);
  }
  uint16_t Port() const { return fPorts.Native; }

 private:
  std::string fFolder;
  std::unique_ptr<testing::TServerInstallation> fInstallation;
  testing::TServerPorts fPorts;
  pid_t fPid = 0;
};

TBenchServer& Server() {
  static TBenchServer server;
  return server;
}

bool FreshLogin(uint16_t port) {
  testing::TNativeConnection connection(port, "BENCH-PC");
  if (!testing::LoggedIn(*connection.Login("root", kRootPassword))) return false;
  return connection.Post(TRequests::Grantee::Logout)->Result("success", Variant(false)).AsBoolean();
}

// `count` operations taken in turn by `clients` threads started together;
// false when one failed or raised.
bool RunConcurrently(int clients, int count, const std::function<bool()>& operation) {
  std::atomic<int> next{0};
  std::atomic<bool> right{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      while (next.fetch_add(1) < count) {
        try {
          if (!operation()) right = false;
        } catch (const std::exception&) {
          right = false;
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  return right;
}

void FreshLoginBesideVerifyPassword(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const uint16_t port = Server().Port();
  const std::string stored = HashPassword(kRootPassword);
  bench_support::CompareInterleaved(
      state, {"login", "verify", "a login or a verification failed"}, clients * 4,
      [&](int count) { return RunConcurrently(clients, count, [&] { return FreshLogin(port); }); },
      [&](int count) { return RunConcurrently(clients, count, [&] { return VerifyPassword(kRootPassword, stored); }); });
  // The processor times are the waiting thread's, not the clients'.
  state.counters.erase("login_cpu_us");
  state.counters.erase("verify_cpu_us");
  if (state.counters.count("login_us") == 0) return;
  state.counters["logins_per_s"] = 1e6 / state.counters["login_us"].value;
  state.counters["verifications_per_s"] = 1e6 / state.counters["verify_us"].value;
}
BENCHMARK(FreshLoginBesideVerifyPassword)->ArgName("clients")->Arg(1)->Arg(16)->MinTime(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void RepeatedLogin(benchmark::State& state) {
  testing::TNativeConnection connection(Server().Port(), "BENCH-PC");
  if (!testing::LoggedIn(*connection.Login("root", kRootPassword))) {
    state.SkipWithError("the first login failed");
    return;
  }
  for (auto _ : state) {
    if (!testing::LoggedIn(*connection.Login("root", kRootPassword))) {
      state.SkipWithError("a repeated login failed");
      return;
    }
  }
  state.counters["logins_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(RepeatedLogin)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
