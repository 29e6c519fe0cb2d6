// A stand-in for the request dispatch's connection class: a login is a flag
// with a user name and a session marker, and ProcessRequest echoes the
// request's parameters as the response's results.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "Common.Json.h"
#include "Common.Parameters.h"
#include "Socket.Server.Connections.h"

namespace kz::testing {

class FakeServerConnection final : public TSocketServerConnection {
 public:
  using TSocketServerConnection::TSocketServerConnection;

  static Ref<TSocketServerConnection> Make(TSocketServerConnections* connections) {
    return New<FakeServerConnection>(connections);
  }

  bool IsAuthenticated() override { return fSession != 0; }
  std::string AuthenticatedUserName() override {
    std::lock_guard<std::mutex> guard(fUserLock);
    return fUser;
  }
  std::string AuthenticatedPassword() override { return {}; }
  void ProcessRequest(IRequest& request, IResponse& response) override {
    TSocketServerConnection::ProcessRequest(request, response);
    fRetainedAtRequest = ThreadRetainedBufferBytes();
    ++fRequests;
    TParameters& params = request.GetParams();
    for (int32_t i = 0; i < params.Count(); ++i) response.GetResults().Add(params.Get(i)->GetName(), params.Value(i));
  }

  // Attaches a stand-in session (never 0) for `user`.
  void LogIn(std::string user, int session) {
    {
      std::lock_guard<std::mutex> guard(fUserLock);
      fUser = std::move(user);
    }
    fSession = session;
  }
  int Session() const noexcept { return fSession; }
  int Requests() const noexcept { return fRequests; }
  // What the connection thread kept of its reusable buffers when the last
  // request reached the connection.
  std::size_t RetainedAtRequest() const noexcept { return fRetainedAtRequest; }

 private:
  std::mutex fUserLock;
  std::string fUser;
  std::atomic<int> fSession{0};
  std::atomic<int> fRequests{0};
  std::atomic<std::size_t> fRetainedAtRequest{0};
};

}  // namespace kz::testing
