/*
 * Sends one server message to another node per call: PropagateMessage opens a fresh client
 * connection through Connect, posts the message on it and closes it again, on failure too. Connect
 * lets the login go out after the opened socket has passed the credentials check, and the same
 * check runs as the connection's reconnect hook. Connect fills the connection member and
 * Disconnect empties it, so either may be called again in any state. The function at the end wraps
 * the class as a factory for the server.
 */
#include "Socket.Propagator.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <charconv>

#include "Common.Environment.h"
#include "Common.Parameters.h"
#include "Common.ServerMessage.h"
#include "Common.Utils.h"

namespace kz {

namespace {

// The whole text must be a decimal number: "8091" gives 8091, while "", " 8091" and "8091x" raise.
// The range is not checked here.
int64_t PortNumber(const std::string& text) {
  int64_t port = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port);
  if (text.empty() || error != std::errc() || stop != end)
    throw Exception(fmt::format("'{}' is not a valid integer value", text));
  return port;
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  boost::system::error_code error;
  const boost::asio::ip::address parsed = boost::asio::ip::make_address(address, error);
  if (error) return false;
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6()).is_loopback();
  return parsed.is_loopback();
}

TServerMessagePropagator::TServerMessagePropagator(Ref<IkzServer> server, std::string host, TLoopbackCheck isLoopback)
    : fServer(std::move(server)),
      fHost(std::move(host)),
      fIsLoopback(isLoopback ? std::move(isLoopback) : TLoopbackCheck(IsLoopbackAddress)) {}

TServerMessagePropagator::~TServerMessagePropagator() {
  try {
    Disconnect();
  } catch (...) {
    // Nothing may leave a destructor.
  }
}

// TLS passes whatever the address. On plain TCP a missing socket counts as a peer that is not
// loopback, so it raises too.
void TServerMessagePropagator::CheckCredentialsMayTravel(TSocketClientConnection& connection) {
  if (connection.UsingTLS()) return;
  const TTcpConnection* socket = connection.TCPSocket();
  if (socket && fIsLoopback(socket->PeerAddress())) return;
  throw Exception(fmt::format(
      "The node link to '{}' runs on plain TCP to an address that is not a loopback address: the node credentials "
      "are not sent",
      fHost));
}

void TServerMessagePropagator::Connect() {
  Disconnect();
  const std::size_t colon = fHost.find(':');
  const std::string host = fHost.substr(0, colon);
  // "node:8091" gives port 8091 and "node" the default; "node:" raises on the empty port text,
  // before a connection object exists.
  const int64_t port = colon == std::string::npos ? kDefaultPort : PortNumber(fHost.substr(colon + 1));

  const Ref<IkzServerConfiguration> configuration = fServer->GetConfiguration();
  fSocketConnection = std::make_unique<TSocketClientConnection>(ClientConnectionOptionsFrom(*configuration));
  TSocketClientConnection& connection = *fSocketConnection;
  connection.SetHost(host);
  connection.SetPort(port);
  connection.SetApplicationType(kApplicationType);
  // A reconnection inside a request opens the socket again: the same rule
  // holds for the peer it reaches.
  connection.SetOnReconnect([this](TSocketClientConnection& sender) { CheckCredentialsMayTravel(sender); });
  connection.Connect();
  // Checked on the address really reached, not on the host name, and before the login parameters
  // are built.
  CheckCredentialsMayTravel(connection);

  const Ref<TParameters> login = New<TParameters>();
  login->Add("serverHost", Variant(fHost));
  login->Add("username", Variant(configuration->MainServerUser()));
  // The native login takes passwords in their encrypted text form.
  login->Add("password", Variant(CryptPassword(configuration->MainServerPassword())));
  login->Add("COMPUTER_NAME", Variant(Environment().Computer()));
  login->Add("COMPUTER_UID", Variant(Environment().ComputerUID()));
  login->Add("APP_TYP", Variant(std::string(kApplicationType)));
  login->Add("loginRedirect", Variant(false));
  connection.PostRequest(kLoginRequest, Ref<IParameters>(login.get()), nullptr, nullptr, false, 0);
}

void TServerMessagePropagator::PropagateMessage(int64_t sessionID, const std::string& granteeName,
                                                const std::string& computer, const Ref<IServerMessage>& message,
                                                bool propagated) {
  try {
    Connect();
    const Ref<TParameters> params = New<TParameters>();
    params->Add("session", Variant(sessionID));
    params->Add("user", Variant(granteeName));
    params->Add("host", Variant(computer));
    params->Add("message", Variant(message->ToString()));
    params->Add("propagated", Variant(propagated));
    fSocketConnection->PostRequest(kMessageRequest, Ref<IParameters>(params.get()), nullptr, nullptr, false, 0);
  } catch (...) {
    // Covers a failure inside Connect as well, which can leave a connection object behind.
    Disconnect();
    throw;
  }
  Disconnect();
}

// The member is emptied before the closing starts, so even if that throws, the link counts as
// disconnected and the object is freed. A second call does nothing.
void TServerMessagePropagator::Disconnect() {
  if (!fSocketConnection) return;
  std::unique_ptr<TSocketClientConnection> closing = std::move(fSocketConnection);
  closing->Disconnect();
}

TKzServer::TNodeLinkFactory ServerMessagePropagators(TServerMessagePropagator::TLoopbackCheck isLoopback) {
  // The factory keeps its own copy of the check and gives each link another.
  return [isLoopback](IkzServer& server, const std::string& host) -> std::unique_ptr<IServerMessageLink> {
    return std::make_unique<TServerMessagePropagator>(Ref<IkzServer>(&server), host, isLoopback);
  };
}

}  // namespace kz
