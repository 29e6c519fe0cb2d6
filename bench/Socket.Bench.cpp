// One native round trip (a small request, answered by a stand-in echo
// connection, over plain TCP on 127.0.0.1, one client) against a raw Asio
// TCP echo of the same bytes: the client writes the bytes of the request's
// frame and reads those of the response's frame, the echo thread reads the
// one and writes the other with blocking socket calls. Both run in this
// process in alternating rounds; the difference is what the socket server,
// the frames and the request objects add per round trip.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "FakeServerConnection.h"
#include "Interleaved.h"
#include "NativeClient.h"
#include "Server.Socket.h"
#include "Socket.Handshake.h"
#include "Socket.Server.h"

using namespace kz;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using bench_support::FreePort;
using bench_support::OpeningInfo;

constexpr int64_t kClientID = 4711;

// Everything a connection has buffered until the peer stops sending for a
// moment: the bytes of one frame just written.
std::string Drain(TTcpConnection& connection) {
  std::string bytes;
  connection.SetReadTimeout(200);
  for (std::string piece = connection.ReadAvailable(); !piece.empty(); piece = connection.ReadAvailable())
    bytes += piece;
  return bytes;
}

// The frame bytes of one request and of the echo's response to it, as they
// cross the wire.
struct TFrameBytes {
  std::string Request;
  std::string Response;
};

TFrameBytes CaptureFrames(uint16_t port) {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto client = TTcpConnection::Connect("127.0.0.1", acceptor.local_endpoint().port(), 5000);
  tcp::socket accepted(context);
  acceptor.accept(accepted);
  TTcpConnection server(std::move(accepted));

  TFrameBytes frames;
  TSocketRequest request(client.get());
  bench_support::FillEchoRequest(request, kClientID, 1);
  request.Send();
  frames.Request = Drain(server);

  // The response as the socket server sends it: the echo's results and the
  // four completed fields.
  auto native = TTcpConnection::Connect("127.0.0.1", port, 5000);
  native->SetReadTimeout(5000);
  native->Write(std::string(TSocketCommands::KORVELLA) + OpeningInfo(kClientID));
  (void)ReadConnectionInfoText(*native, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  native->Write(frames.Request);
  frames.Response = Drain(*native);
  return frames;
}

// The socket server with stand-in echo connections on a free port of
// 127.0.0.1, for the whole program.
class TEchoServer {
 public:
  TEchoServer() : fServer(testing::FakeServerConnection::Make) {
    InstallServerRequestMappings();
    fServer.SetBindAddress("127.0.0.1");
    fServer.SetPort(FreePort());
    fServer.Start();
  }
  ~TEchoServer() { fServer.Stop(); }
  uint16_t Port() const { return fServer.GetPort(); }

 private:
  TSocketServer fServer;
};

// A raw echo on Asio: reads the request's bytes, writes the response's.
class TRawEcho {
 public:
  explicit TRawEcho(const TFrameBytes& frames)
      : fFrames(frames), fAcceptor(fContext, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    fThread = std::thread([this] {
      tcp::socket socket(fContext);
      fAcceptor.accept(socket);
      socket.set_option(tcp::no_delay(true));
      std::string in(fFrames.Request.size(), '\0');
      boost::system::error_code error;
      while (!error) {
        asio::read(socket, asio::buffer(in), error);
        if (!error) asio::write(socket, asio::buffer(fFrames.Response), error);
      }
    });
    fClient.connect(fAcceptor.local_endpoint());
    fClient.set_option(tcp::no_delay(true));
  }
  ~TRawEcho() {
    fClient.close();
    fThread.join();
  }
  bool Run(int count) {
    std::string in(fFrames.Response.size(), '\0');
    for (int i = 0; i < count; ++i) {
      asio::write(fClient, asio::buffer(fFrames.Request));
      asio::read(fClient, asio::buffer(in));
    }
    return in == fFrames.Response;
  }

 private:
  const TFrameBytes fFrames;
  asio::io_context fContext;
  tcp::acceptor fAcceptor;
  tcp::socket fClient{fContext};
  std::thread fThread;
};

void BM_NativeRoundTripAgainstRawEcho(benchmark::State& state) {
  TEchoServer server;
  const TFrameBytes frames = CaptureFrames(server.Port());
  bench_support::TNativeClient native(server.Port(), kClientID);
  TRawEcho echo(frames);
  state.counters["request_bytes"] = static_cast<double>(frames.Request.size());
  state.counters["response_bytes"] = static_cast<double>(frames.Response.size());
  bench_support::CompareInterleaved(
      state, {"native", "echo", "a round trip came back wrong"}, 2000, [&](int count) {
        for (int i = 0; i < count; ++i)
          if (!native.Echo()) return false;
        return true;
      },
      [&](int count) { return echo.Run(count); });
}

BENCHMARK(BM_NativeRoundTripAgainstRawEcho)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
