// HTTP requests per second on loopback, measured by wrk (keep-alive, fixed
// threads and connections, one session cookie): the socket server's HTTP
// execution with a stand-in echo behind ProcessRequest, against a minimal
// Beast server (a thread per connection, a flat buffer, http::read and
// http::write) that answers every request with the same body. Both servers
// run in this process; rounds alternate which one wrk hits first.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpClient.h"
#include "LoopbackPair.h"
#include "Server.Socket.h"
#include "Socket.Server.h"

using namespace kz;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr const char* kPath = "/record/read?text=ping";
constexpr int kThreads = 2;
constexpr int kConnections = 16;
constexpr int kSeconds = 3;

// Logs anyone in; echoes the parameters of every other request.
class BenchWebConnection final : public TSocketServerConnection {
 public:
  using TSocketServerConnection::TSocketServerConnection;
  bool IsAuthenticated() override { return fLoggedIn; }
  std::string AuthenticatedUserName() override { return "anonymous"; }
  std::string AuthenticatedPassword() override { return {}; }
  void ProcessRequest(IRequest& request, IResponse& response) override {
    TSocketServerConnection::ProcessRequest(request, response);
    if (request.GetRequestID() == 201) {
      fLoggedIn = true;
      response.GetResults().Add("loginSuccess", Variant(true));
      return;
    }
    TParameters& params = request.GetParams();
    for (int32_t i = 0; i < params.Count(); ++i) response.GetResults().Add(params.Get(i)->GetName(), params.Value(i));
  }

 private:
  std::atomic<bool> fLoggedIn{false};
};

// The reference: Beast as its own examples serve HTTP/1.1 synchronously.
class TBeastServer {
 public:
  explicit TBeastServer(std::string body) : fBody(std::move(body)) {
    fAcceptor.open(tcp::v4());
    fAcceptor.set_option(tcp::acceptor::reuse_address(true));
    fAcceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    fAcceptor.listen();
    fListener = std::thread([this] {
      for (;;) {
        tcp::socket socket(fContext);
        boost::system::error_code error;
        fAcceptor.accept(socket, error);
        if (error || fStopping) return;
        std::lock_guard<std::mutex> guard(fLock);
        fSessions.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
      }
    });
  }
  ~TBeastServer() {
    // A blocking accept wakes for a connection, not for a close on another
    // thread.
    fStopping = true;
    TTcpConnection::Connect("127.0.0.1", Port(), 5000);
    fListener.join();
    std::lock_guard<std::mutex> guard(fLock);
    for (std::thread& session : fSessions) session.join();
  }
  uint16_t Port() const { return fAcceptor.local_endpoint().port(); }

 private:
  void Serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code error;
      http::read(socket, buffer, request, error);
      if (error) return;
      http::response<http::string_body> response{http::status::ok, request.version()};
      response.set(http::field::server, "Beast");
      response.set(http::field::content_type, "application/json; charset=utf-8");
      response.keep_alive(request.keep_alive());
      response.body() = fBody;
      response.prepare_payload();
      http::write(socket, response, error);
      if (error || !response.keep_alive()) return;
    }
  }

  const std::string fBody;
  std::atomic<bool> fStopping{false};
  asio::io_context fContext;
  tcp::acceptor fAcceptor{fContext};
  std::thread fListener;
  std::mutex fLock;
  std::list<std::thread> fSessions;
};

// wrk's requests per second against the port, 0 when it could not run.
double WrkRequestsPerSecond(uint16_t port, const std::string& cookie) {
  const std::string command = "wrk -t" + std::to_string(kThreads) + " -c" + std::to_string(kConnections) + " -d" +
                              std::to_string(kSeconds) + "s -H 'Cookie: IDHTTPSESSIONID=" + cookie +
                              "' http://127.0.0.1:" + std::to_string(port) + kPath + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  double perSecond = 0;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) std::sscanf(line, "Requests/sec: %lf", &perSecond);
  ::pclose(pipe);
  return perSecond;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_HttpKeepAliveVersusBeast(benchmark::State& state) {
  InstallServerRequestMappings();
  TSocketServer server([](TSocketServerConnections* connections) -> Ref<TSocketServerConnection> {
    return New<BenchWebConnection>(connections);
  });
  const uint16_t port = testing::FreePort();
  server.SetBindAddress("127.0.0.1");
  server.SetPort(testing::FreePort());
  server.SetHttpPort(port);
  server.Start();

  // One session for every wrk connection, and the body the reference
  // answers with.
  testing::THttpClient client(port);
  const auto first = client.Exchange(std::string("GET ") + kPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (!first || first->status != 200) {
    state.SkipWithError("the socket server did not answer");
    return;
  }
  TBeastServer reference(first->body);
  const std::string cookie = first->SessionCookie();

  std::vector<double> ours, beast, ratios;
  for (auto _ : state) {
    const bool oursFirst = ours.size() % 2 == 0;
    double oursRate = 0, beastRate = 0;
    if (oursFirst) {
      oursRate = WrkRequestsPerSecond(port, cookie);
      beastRate = WrkRequestsPerSecond(reference.Port(), cookie);
    } else {
      beastRate = WrkRequestsPerSecond(reference.Port(), cookie);
      oursRate = WrkRequestsPerSecond(port, cookie);
    }
    if (oursRate <= 0 || beastRate <= 0) {
      state.SkipWithError("wrk (Debian package wrk) did not run");
      return;
    }
    ours.push_back(oursRate);
    beast.push_back(beastRate);
    ratios.push_back(oursRate / beastRate);
  }
  state.counters["korvella_rps"] = Median(ours);
  state.counters["beast_rps"] = Median(beast);
  state.counters["ratio_median"] = Median(ratios);
  server.Stop();
}
BENCHMARK(BM_HttpKeepAliveVersusBeast)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
