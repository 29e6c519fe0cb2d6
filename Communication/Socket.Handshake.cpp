/*
 * Decides what kind of peer has opened a TCP connection and carries the opening exchange through.
 * The first bytes are read against a deadline and matched with known command words; the result
 * picks the branch. A native peer sends its connection info, is tied to a resumed or new server
 * connection and gets the completed info back. An HTTP peer's request line is put together again
 * and handed to the hook, while input from other peers is discarded. One deadline is passed to
 * every read, so the steps share a single time budget.
 */
#include "Socket.Handshake.h"

#include <algorithm>
#include <thread>

#include "Common.Log.h"
#include "Common.Utils.h"

namespace kz {

using TSteadyClock = std::chrono::steady_clock;

namespace {

// The substr clamps to the bytes present, so input shorter than the command compares unequal
// instead of reading past its end.
bool StartsWith(std::string_view bytes, std::string_view command) noexcept {
  return bytes.substr(0, command.size()) == command;
}

// What is available, as one read: the buffered bytes, or one arrival within
// what is left of the deadline.
void DiscardAvailable(TTcpConnection& connection, TSteadyClock::time_point deadline) {
  if (!connection.InputBufferEmpty()) {
    connection.TakeBuffered();
    return;
  }
  // Rounding up keeps a fraction of a millisecond usable: 0.3 ms left becomes 1, where truncation
  // would give 0 and skip the read.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TSteadyClock::now()).count();
  if (left <= 0) return;
  const int saved = connection.ReadTimeout();
  connection.SetReadTimeout(static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
  try {
    ReadAllString(connection);
  } catch (...) {
    // The connection outlives this read, so its own timeout is put back on the failure path too.
    connection.SetReadTimeout(saved);
    throw;
  }
  connection.SetReadTimeout(saved);
}

// The rest of the request line up to LF, without its CR LF, read against
// the deadline.
std::string ReadRestOfLine(TTcpConnection& connection, TSteadyClock::time_point deadline, std::size_t maxLength) {
  std::string line;
  for (;;) {
    const char byte = ReadBytesBefore(connection, 1, deadline)[0];
    if (byte == '\n') break;
    // Tested before the append: with a limit of 10 an eleventh byte is still stored and a twelfth
    // raises. A CR counts; the bytes already sniffed do not.
    if (line.size() > maxLength) throw ELineTooLong("Line longer than " + std::to_string(maxLength) + " bytes");
    line += byte;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

TSniffedProtocol SniffProtocol(std::string_view firstBytes) noexcept {
  using C = TSocketCommands;
  if (StartsWith(firstBytes, C::KORVELLA)) return TSniffedProtocol::spNative;
  for (const std::string_view command : {C::GET, C::POST, C::PUT, C::OPTIONS, C::HEAD, C::CONNECT})
    if (StartsWith(firstBytes, command)) return TSniffedProtocol::spHTTP;
  for (const std::string_view command : {C::DELETE, C::PATCH, C::TRACE})
    if (StartsWith(firstBytes, command)) return TSniffedProtocol::spIgnored;
  return TSniffedProtocol::spUnknown;
}

THandshake::THandshake(TSocketServerConnections& connections, THttpHook httpHook, THandshakeTimings timings)
    : fConnections(connections), fHttpHook(std::move(httpHook)), fTimings(timings) {}

void THandshake::OnHandshake(TSocketContext& context, TSteadyClock::time_point deadline) {
  TTcpConnection& connection = context.Connection();
  const std::string first = ReadBytesBefore(connection, TSocketCommands::KORVELLA.size(), deadline);
  const std::string peer = connection.PeerAddress();
  switch (SniffProtocol(first)) {
    case TSniffedProtocol::spNative:
      SetThreadName("A" + peer);
      Log()->LogInfo("[{}] HANDSHAKE SOCKET", peer);
      ExchangeConnectionInfo(context, deadline);
      return;
    case TSniffedProtocol::spHTTP: {
      SetThreadName("W" + peer);
      Log()->LogInfo("[{}] HANDSHAKE HTTP: {}", peer, first);
      // Sniffing consumed the start of the line, so it is put back in front of the rest.
      std::string requestLine = first + ReadRestOfLine(connection, deadline, fTimings.MaxRequestLine);
      if (fHttpHook) fHttpHook(context, std::move(requestLine));
      return;
    }
    case TSniffedProtocol::spIgnored:
      SetThreadName("I" + peer);
      Log()->Log("[" + peer + "] HANDSHAKE IGNORE");
      DiscardAvailable(connection, deadline);
      return;
    case TSniffedProtocol::spUnknown:
      SetThreadName("U" + peer);
      DiscardAvailable(connection, deadline);
      Log()->Log("[" + peer + "] HANDSHAKE UNKNOWN PROTOCOL");
      std::this_thread::sleep_for(fTimings.UnknownPeerDelay);
      return;
  }
}

void THandshake::ExchangeConnectionInfo(TSocketContext& context, TSteadyClock::time_point deadline) {
  TTcpConnection& connection = context.Connection();
  TConnectionInfo info;
  const std::string text = ReadConnectionInfoText(connection, deadline);
  // Only parsing is wrapped; a failure while reading the text above keeps its own exception type.
  try {
    info.FromString(text);
  } catch (const Exception& error) {
    throw EHandshakeError(std::string("Invalid connection info: ") + error.what());
  }

  Ref<TSocketServerConnection> serverConnection;
  if (info.GetReason() == TConnectionReason::crReconnect && info.GetServerConnectionID() != 0)
    serverConnection = fConnections.FindForReconnect(info.GetServerConnectionID(), info.GetClientConnectionID(),
                                                     info.GetConnectionSecret());
  const bool resumed = static_cast<bool>(serverConnection);
  // Reached for a first opening, a zero ID and a reconnect that found no match alike, so a failed
  // resume yields a new connection, not a refusal.
  if (!resumed) serverConnection = fConnections.Add(info.GetApp());

  // Held to the end of the function, across the answer and the context assignment.
  TRequestLockScope requestLock(*serverConnection);
  serverConnection->SetIsHTTP(false);
  serverConnection->SetIPAddress(connection.PeerAddress());
  serverConnection->SetMACAddress(info.GetMACAddress());
  serverConnection->SetComputer(info.GetComputer());
  serverConnection->SetOS(info.GetOS());
  serverConnection->SetClientConnectionID(info.GetClientConnectionID());
  context.Attach(serverConnection);

  // The parsed info doubles as the answer, so ID and secret are overwritten with those of the
  // connection actually served.
  info.SetServerConnectionID(serverConnection->GetServerConnectionID());
  info.SetConnectionSecret(serverConnection->GetConnectionSecret());
  // A resumed connection gets its own time stamp back; anything served as a
  // first opening gets the server's time.
  if (!resumed) info.SetLastConnected(fConnections.Now());
  // If this write throws, the context below is never set.
  WriteAllString(connection, info.ToString());
  // Only now may server messages be pushed: one pushed to a resumed
  // connection must not arrive before the answer.
  serverConnection->SetScktContext(&context);
}

}  // namespace kz
