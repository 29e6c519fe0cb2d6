// The record that both sides of a native opening exchange, and the helpers
// that move such texts over a TCP connection.
//
// After the 8-byte magic the client sends its TConnectionInfo as JSON text
// and the server answers with the completed record; neither text has a
// length field or an end marker. ReadConnectionInfoText therefore reads
// until one complete JSON object has arrived, within a size cap and one
// deadline, so a text split across TCP segments is read whole and a peer
// that trickles bytes cannot hold the connection past the deadline.
//
// Not thread-safe: a record and a connection's reads belong to the
// connection's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Common.DateUtils.h"
#include "Common.Persistent.h"
#include "Common.Serialization.h"
#include "Socket.Connection.h"

namespace kz {

// The opening did not follow the native protocol (a connection info that is
// not one JSON object, too long, or unreadable). The connection is closed.
class EHandshakeError : public ETransportError {
 public:
  using ETransportError::ETransportError;
};

enum class TConnectionReason : uint8_t {
  crConnect,   // a first connection
  crReconnect  // a client that keeps its server connection over a new socket
};
const TEnumTypeInfo& EnumTypeInfoOf(TConnectionReason*);

// Keys, in the order they are written: "clientConnectionID",
// "serverConnectionID", "app", "MACAddress", "computer", "IPAddress", "os",
// "reason", "lastConnected", "refused", "refusedReason",
// "connectionSecret". Defaults (0, "", false, crConnect, no date) are left
// out of the text and kept when a text does not name them.
class TConnectionInfo final : public TKzPersistent {
 public:
  TConnectionInfo() = default;

  // Copies every field from another TConnectionInfo; any other source is
  // ignored without an error.
  void Assign(const TObject& source) override;

  using TKzPersistent::FromString;
  using TKzPersistent::ToString;
  // The JSON text with the write options of the exchange (soPreferText,
  // soIgnoreDefaults, soIgnoreEmptyValues, soJSON).
  std::string ToString();
  // Loads a JSON text with the read options (soPreferText, soJSON); the
  // serializer's errors propagate.
  void FromString(std::string_view text);

  int64_t GetServerConnectionID() const { return fServerConnectionID; }
  void SetServerConnectionID(int64_t id) { fServerConnectionID = id; }
  int64_t GetClientConnectionID() const { return fClientConnectionID; }
  void SetClientConnectionID(int64_t id) { fClientConnectionID = id; }
  const std::string& GetApp() const { return fApp; }
  void SetApp(std::string app) { fApp = std::move(app); }
  const std::string& GetMACAddress() const { return fMACAddress; }
  void SetMACAddress(std::string address) { fMACAddress = std::move(address); }
  const std::string& GetComputer() const { return fComputer; }
  void SetComputer(std::string computer) { fComputer = std::move(computer); }
  // The client's own idea of its address; the server records the socket's
  // peer address instead.
  const std::string& GetIPAddress() const { return fIPAddress; }
  void SetIPAddress(std::string address) { fIPAddress = std::move(address); }
  const std::string& GetOS() const { return fOS; }
  void SetOS(std::string os) { fOS = std::move(os); }
  TConnectionReason GetReason() const { return fReason; }
  void SetReason(TConnectionReason reason) { fReason = reason; }
  TDateTime GetLastConnected() const { return fLastConnected; }
  void SetLastConnected(TDateTime time) { fLastConnected = time; }
  bool GetRefused() const { return fRefused; }
  void SetRefused(bool refused) { fRefused = refused; }
  const std::string& GetRefusedReason() const { return fRefusedReason; }
  void SetRefusedReason(std::string reason) { fRefusedReason = std::move(reason); }
  // The server connection's secret (32 hexadecimal digits) that a
  // crReconnect must present together with both ids.
  const std::string& GetConnectionSecret() const { return fConnectionSecret; }
  void SetConnectionSecret(std::string secret) { fConnectionSecret = std::move(secret); }

  const TClassInfo* GetClassInfo() const override;

 private:
  int64_t fServerConnectionID = 0;
  int64_t fClientConnectionID = 0;
  std::string fApp;
  std::string fMACAddress;
  std::string fComputer;
  std::string fIPAddress;
  std::string fOS;
  TConnectionReason fReason = TConnectionReason::crConnect;
  TDateTime fLastConnected = 0;
  bool fRefused = false;
  std::string fRefusedReason;
  std::string fConnectionSecret;
};

// All bytes of the text in one write, with no prefix and no terminator.
void WriteAllString(TTcpConnection& connection, std::string_view text);
// What has arrived: the buffered bytes at once when there are some, else
// what one arrival brings within the connection's read time-out ("" when
// nothing came); EConnClosedGracefully when the peer has closed.
std::string ReadAllString(TTcpConnection& connection);

// Follows a JSON text byte by byte, braces and brackets outside strings
// counted, escapes inside them skipped, and tells when the value that began
// with the first "{" or "[" is complete.
class TJsonObjectScanner {
 public:
  // Takes the next byte; true when it closed the outermost value.
  bool Feed(char byte) noexcept;

 private:
  int fDepth = 0;
  bool fInString = false;
  bool fEscaped = false;
};

// The longest connection-info text a server reads.
inline constexpr std::size_t kMaxConnectionInfoText = 65536;

// Reads exactly one JSON object (leading blanks skipped), scanning braces
// outside strings, and nothing after it, so bytes the peer sends next stay
// buffered. EReadTimeout when the deadline passes first; EHandshakeError
// when the text does not start with "{" or exceeds maxLength bytes;
// EConnClosedGracefully when the peer closes. The connection's read
// time-out is restored afterwards.
std::string ReadConnectionInfoText(TTcpConnection& connection, std::chrono::steady_clock::time_point deadline,
                                   std::size_t maxLength = kMaxConnectionInfoText);

// Exactly `count` bytes before the deadline, however they trickle in;
// EReadTimeout otherwise (the bytes read so far are consumed). The
// connection's read time-out is restored afterwards.
std::string ReadBytesBefore(TTcpConnection& connection, std::size_t count,
                            std::chrono::steady_clock::time_point deadline);

}  // namespace kz
