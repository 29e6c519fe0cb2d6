// What the tests of a request family over the test server share: the
// harness on a database kind, real sessions with security on whose
// transactions log their statements, and connections of the family's kind
// (`TConnection`, constructed like TKzSocketServerConnection, with
// LogIn(session)) that the tests drive with real request objects.
// Operation lines reach the sessions' logs while a test runs. Test-only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../Support/FakeSessionSecurity.h"
#include "../Support/LoggedSession.h"
#include "../Support/ServiceTestServer.h"
#include "Common.Log.h"
#include "Server.Socket.ServerConnection.h"
#include "Socket.Request.h"
#include "Socket.Server.Connections.h"

namespace kz::testing {

template <class TConnection>
class TRequestFamilyTests {
 protected:
  using Lines = std::vector<std::string>;
  using DataType = TDataClassField::DataType;
  using Params = std::vector<std::pair<std::string, Variant>>;

  void OpenHarness(TServiceTestServer::StorageFactory newStorage) {
    fSavedLevel = TLog::LogLevel();
    TLog::SetLogLevel(TLogLevels({TLogLevel::llError, TLogLevel::llOperation}));
    fHarness = std::make_unique<TServiceTestServer>(std::move(newStorage));
  }
  void Close() {
    for (const Ref<TLoggedSession>& session : fSessions) session->EndTransactions();
    fSessions.clear();
    fConnections.Clear();
    if (fHarness) fHarness->Close();
    fHarness.reset();
    TLog::SetLogLevel(fSavedLevel);
  }
  TServiceTestServer& H() { return *fHarness; }

  // A real session of the grantee in the groups named, security on.
  Ref<TLoggedSession> Session(const std::string& id, const std::string& name, std::vector<std::string> groups = {}) {
    fSessions.push_back(LoggedIn(New<TLoggedSession>(H().ServerRef(), 30 + int64_t(fSessions.size())), id, name,
                                 std::move(groups)));
    return fSessions.back();
  }
  // A new connection logged in with the session.
  TConnection& Connection(const Ref<TLoggedSession>& session) {
    auto* connection = dynamic_cast<TConnection*>(fConnections.Add("korv.ella.client").get());
    connection->LogIn(Ref<IServerSession>(session.get()));
    return *connection;
  }
  // `request` made as a native client sends it.
  static void Fill(TSocketRequest& request, int32_t number, const Params& params) {
    request.SetRequestID(number);
    for (const auto& [name, value] : params) request.AddParam(name, value);
  }

  std::unique_ptr<TServiceTestServer> fHarness;
  std::vector<Ref<TLoggedSession>> fSessions;
  TSocketServerConnections fConnections{[this](TSocketServerConnections* owner) -> Ref<TSocketServerConnection> {
    return New<TConnection>(owner, &fHarness->Server());
  }};
  TLogLevels fSavedLevel;
};

}  // namespace kz::testing
