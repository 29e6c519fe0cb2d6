// The socket server under many connections, in a child process of its own
// so that its resident memory and descriptors are its alone: 1,000 native
// connections opened and held idle, then each sending one echo request;
// and 10,000 connections opened and closed one after another. All clients
// come from 127.0.0.1, so the server's cap per address is set above them.
//
// Counters: held_rss_kib_per_connection (the server's resident memory
// growth divided by the held connections) and the descriptors per held
// connection, answered and refused, and for
// the loop the growth of the server's descriptors and resident memory
// between the first and the last thousand.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeServerConnection.h"
#include "NativeClient.h"
#include "Server.Socket.h"
#include "Socket.Server.h"

using namespace kz;
using namespace std::chrono_literals;

namespace {

constexpr int kHeld = 1000;
constexpr int kOpenedAndClosed = 10000;

// Both processes hold a descriptor per connection.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The socket server in a child process; it serves until the pipe closes.
class TServerProcess {
 public:
  TServerProcess() : fPort(bench_support::FreePort()) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) std::abort();
    fPid = ::fork();
    if (fPid == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      Serve(ready[1], stop[0]);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    fStop = stop[1];
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) std::abort();
    ::close(ready[0]);
  }
  ~TServerProcess() {
    ::close(fStop);
    int status = 0;
    ::waitpid(fPid, &status, 0);
  }
  uint16_t Port() const { return fPort; }

  // From /proc: the resident set in KiB and the open descriptors.
  long ResidentKiB() const {
    std::ifstream status("/proc/" + std::to_string(fPid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
  }
  long Descriptors() const {
    long count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(fPid) + "/fd"))
      ++count;
    return count;
  }

 private:
  [[noreturn]] void Serve(int ready, int stop) {
    {
      InstallServerRequestMappings();
      TSocketServer server(testing::FakeServerConnection::Make);
      server.SetBindAddress("127.0.0.1");
      server.SetPort(fPort);
      server.SetMaxConnections(kHeld * 4);
      server.SetMaxConnectionsPerAddress(kHeld * 4);
      server.Start();
      const char byte = 1;
      if (::write(ready, &byte, 1) != 1) std::_Exit(1);
      char ignored;
      while (::read(stop, &ignored, 1) > 0) {
      }
      server.Stop();
    }
    std::_Exit(0);
  }

  uint16_t fPort;
  pid_t fPid = -1;
  int fStop = -1;
};

// Waits until the server's descriptors settle (closed connections' threads
// end a moment after the client's close).
long SettledDescriptors(const TServerProcess& server) {
  long last = server.Descriptors();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    const long now = server.Descriptors();
    if (now == last) return now;
    last = now;
  }
  return last;
}

void BM_HeldConnections(benchmark::State& state) {
  RaiseDescriptorLimit();
  TServerProcess server;
  for (auto _ : state) {
    // One connection first, so the one-time costs of the first are not
    // counted per connection.
    { bench_support::TNativeClient(server.Port(), 1).Echo(); }
    const long descriptorsBefore = SettledDescriptors(server);
    const long before = server.ResidentKiB();
    std::vector<std::unique_ptr<bench_support::TNativeClient>> clients;
    int refused = 0;
    for (int i = 0; i < kHeld; ++i) {
      try {
        clients.push_back(std::make_unique<bench_support::TNativeClient>(server.Port(), 1000 + i));
      } catch (const std::exception&) {
        ++refused;
      }
    }
    std::this_thread::sleep_for(200ms);
    const long held = server.ResidentKiB();
    const long heldDescriptors = server.Descriptors();
    int answered = 0;
    for (auto& client : clients) {
      try {
        answered += client->Echo();
      } catch (const std::exception&) {
      }
    }
    const long afterEcho = server.ResidentKiB();
    state.counters["held_rss_kib_per_connection"] = static_cast<double>(held - before) / kHeld;
    state.counters["echo_rss_kib_per_connection"] = static_cast<double>(afterEcho - before) / kHeld;
    state.counters["held_descriptors_per_connection"] =
        static_cast<double>(heldDescriptors - descriptorsBefore) / kHeld;
    state.counters["answered"] = answered;
    state.counters["refused"] = refused;
    clients.clear();
  }
}

void BM_OpenedAndClosed(benchmark::State& state) {
  RaiseDescriptorLimit();
  TServerProcess server;
  for (auto _ : state) {
    long firstDescriptors = 0, firstResident = 0;
    int failed = 0;
    for (int i = 0; i < kOpenedAndClosed; ++i) {
      try {
        bench_support::TNativeClient client(server.Port(), 1 + i);
        client.Connection().Close();
      } catch (const std::exception&) {
        ++failed;
      }
      if (i + 1 == 1000) {
        firstDescriptors = SettledDescriptors(server);
        firstResident = server.ResidentKiB();
      }
    }
    state.counters["descriptor_growth"] = static_cast<double>(SettledDescriptors(server) - firstDescriptors);
    state.counters["rss_growth_kib"] = static_cast<double>(server.ResidentKiB() - firstResident);
    state.counters["failed"] = failed;
  }
}

BENCHMARK(BM_HeldConnections)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenedAndClosed)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
