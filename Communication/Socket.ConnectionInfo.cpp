/*
 * Describes a connection's identity as a persistent object with JSON text, and reads such text, or
 * a fixed number of bytes, from a connection before a deadline. The deadline reader supplies
 * single bytes; for JSON, the scanner watches them to find where the object ends. Reading one byte
 * at a time leaves whatever follows the object in the connection's buffer for the next read. Both
 * deadline reads temporarily change the connection's read time-out.
 */
#include "Socket.ConnectionInfo.h"

#include <algorithm>

namespace kz {

using TSteadyClock = std::chrono::steady_clock;

namespace {

// Reads byte by byte against one deadline: each wait for an arrival lasts
// only what is left of it, so the sum of all waits never passes it.
class TDeadlineReader {
 public:
  TDeadlineReader(TTcpConnection& connection, TSteadyClock::time_point deadline)
      : fConnection(connection), fDeadline(deadline), fSavedTimeout(connection.ReadTimeout()) {}
  // Restores the caller's time-out on every exit, including when a read throws.
  ~TDeadlineReader() { fConnection.SetReadTimeout(fSavedTimeout); }
  TDeadlineReader(const TDeadlineReader&) = delete;
  TDeadlineReader& operator=(const TDeadlineReader&) = delete;

  char Next() {
    // Buffered bytes need no wait, so they are delivered even after the deadline has passed.
    if (fConnection.InputBufferEmpty()) {
      // Rounded up so that 0.4 ms left becomes 1: a time-out of 0 would mean waiting without
      // limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(fDeadline - TSteadyClock::now()).count();
      if (left <= 0) throw EReadTimeout("Read timed out.");
      fConnection.SetReadTimeout(static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    }
    char byte;
    fConnection.ReadBytes(&byte, 1);
    return byte;
  }

 private:
  TTcpConnection& fConnection;
  const TSteadyClock::time_point fDeadline;
  const int fSavedTimeout;
};

}  // namespace

// The pointer only selects the overload for this enum; its value is never read.
const TEnumTypeInfo& EnumTypeInfoOf(TConnectionReason*) {
  static const TEnumTypeInfo info{"TConnectionReason", {"crConnect", "crReconnect"}};
  return info;
}

void TConnectionInfo::Assign(const TObject& source) {
  // A source of another class, for which the cast gives null, leaves this object unchanged.
  const auto* other = dynamic_cast<const TConnectionInfo*>(&source);
  if (!other) return;
  fServerConnectionID = other->fServerConnectionID;
  fClientConnectionID = other->fClientConnectionID;
  fApp = other->fApp;
  fMACAddress = other->fMACAddress;
  fComputer = other->fComputer;
  fIPAddress = other->fIPAddress;
  fOS = other->fOS;
  fReason = other->fReason;
  fLastConnected = other->fLastConnected;
  fRefused = other->fRefused;
  fRefusedReason = other->fRefusedReason;
  fConnectionSecret = other->fConnectionSecret;
}

std::string TConnectionInfo::ToString() { return TKzPersistent::ToString(kJsonWriteOptions); }

void TConnectionInfo::FromString(std::string_view text) { TKzPersistent::FromString(text, kJsonReadOptions); }

const TClassInfo* TConnectionInfo::GetClassInfo() const {
  using C = TConnectionInfo;
  static const TClassInfo info(
      nullptr, {
                   Published<C>("clientConnectionID", &C::GetClientConnectionID, &C::SetClientConnectionID),
                   Published<C>("serverConnectionID", &C::GetServerConnectionID, &C::SetServerConnectionID),
                   Published<C>("app", &C::GetApp, &C::SetApp),
                   Published<C>("MACAddress", &C::GetMACAddress, &C::SetMACAddress),
                   Published<C>("computer", &C::GetComputer, &C::SetComputer),
                   Published<C>("IPAddress", &C::GetIPAddress, &C::SetIPAddress),
                   Published<C>("os", &C::GetOS, &C::SetOS),
                   Published<C>("reason", &C::GetReason, &C::SetReason),
                   Published<C>("lastConnected", &C::GetLastConnected, &C::SetLastConnected).AsDateTime(),
                   Published<C>("refused", &C::GetRefused, &C::SetRefused),
                   Published<C>("refusedReason", &C::GetRefusedReason, &C::SetRefusedReason),
                   Published<C>("connectionSecret", &C::GetConnectionSecret, &C::SetConnectionSecret),
               });
  return &info;
}

void WriteAllString(TTcpConnection& connection, std::string_view text) { connection.Write(text); }

// Returns the buffered bytes or a single arrival, so a longer text may come in parts; "" means
// nothing came within the read time-out.
std::string ReadAllString(TTcpConnection& connection) { return connection.ReadAvailable(); }

bool TJsonObjectScanner::Feed(char byte) noexcept {
  if (fInString) {
    // The byte after a backslash is skipped, so \" stays inside the string, while the quote in \\"
    // ends it.
    if (fEscaped)
      fEscaped = false;
    else if (byte == '\\')
      fEscaped = true;
    else if (byte == '"')
      fInString = false;
  } else if (byte == '"') {
    fInString = true;
  } else if (byte == '{' || byte == '[') {
    ++fDepth;
  } else if (byte == '}' || byte == ']') {
    // True only for the bracket that closes the outermost level: in {"a":"}"} the quoted brace is
    // not counted and the last one brings the depth from 1 to 0.
    return --fDepth == 0;
  }
  return false;
}

std::string ReadConnectionInfoText(TTcpConnection& connection, TSteadyClock::time_point deadline, std::size_t maxLength) {
  TDeadlineReader reader(connection, deadline);
  std::string text;
  char byte = reader.Next();
  while (byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n') byte = reader.Next();
  if (byte != '{') throw EHandshakeError("Invalid connection info: the text is not a JSON object");
  TJsonObjectScanner scanner;
  for (;;) {
    // Checked before appending, so an object of exactly maxLength bytes passes. Skipped leading
    // white space does not count; only the deadline bounds it.
    if (text.size() >= maxLength)
      throw EHandshakeError("Invalid connection info: longer than " + std::to_string(maxLength) + " bytes");
    text += byte;
    if (scanner.Feed(byte)) return text;
    byte = reader.Next();
  }
}

// A count of 0 returns "" without reading. On a time-out the bytes already taken are lost to the
// caller, so the stream cannot be resumed at its old position.
std::string ReadBytesBefore(TTcpConnection& connection, std::size_t count, TSteadyClock::time_point deadline) {
  TDeadlineReader reader(connection, deadline);
  std::string bytes;
  bytes.reserve(count);
  while (bytes.size() < count) bytes += reader.Next();
  return bytes;
}

}  // namespace kz
