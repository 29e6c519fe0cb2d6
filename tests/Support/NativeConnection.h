// A native client connection for tests and test programs: the opening
// exchange, then one request at a time, and the reading of a login's
// answer. No test framework: failures raise. Distinct TNativeConnection
// objects may be used from distinct threads at once; one object is not
// thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common.Exception.h"
#include "Common.RequestConsts.h"
#include "Common.Utils.h"
#include "Common.Variant.h"
#include "Server.Socket.h"
#include "Socket.Connection.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.Handshake.h"
#include "Socket.Request.h"

namespace kz::testing {

// The code and the description of a native answer's "error" result; a
// plain error text (no data lines) is its own description with code "0".
struct TErrorParts {
  std::string Code;
  std::string Description;
};

inline TErrorParts ErrorOf(TSocketResponse& response) {
  const std::string text = VarToStr(response.Result("error", Variant(std::string())));
  const auto line = [&](std::string_view name) -> std::string {
    const std::size_t at = text.find(std::string(name) + "=");
    if (at == std::string::npos) return {};
    const std::size_t start = at + name.size() + 1;
    return text.substr(start, text.find(kErrorLineSeparator, start) - start);
  };
  if (text.find("Description=") == std::string::npos) return {"0", text};
  return {line("ErrorCode"), line("Description")};
}

using TNamedValues = std::vector<std::pair<std::string, Variant>>;

// A native connection: the opening exchange presenting `computer`, then
// one request at a time, each answered with the server's response as it
// came (the dispatcher's "success" and "error" included).
class TNativeConnection {
 public:
  // The computer unique ID every login of these connections presents.
  static constexpr const char* kComputerUID = "0123456789ABCDEF0123456789ABCDEF";

  TNativeConnection(uint16_t port, std::string computer) : fComputer(std::move(computer)) {
    InstallServerRequestMappings();
    fConnection = TTcpConnection::Connect("127.0.0.1", port, 5000);
    fConnection->SetReadTimeout(30000);
    fConnection->SetNoDelay(true);
    TConnectionInfo info;
    info.SetClientConnectionID(fClientID);
    info.SetApp("korv.ella.tests");
    info.SetComputer(fComputer);
    info.SetOS("Linux");
    fConnection->Write(std::string(TSocketCommands::KORVELLA) + info.ToString());
    TConnectionInfo answer;
    answer.FromString(
        ReadConnectionInfoText(*fConnection, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    if (answer.GetServerConnectionID() == 0) throw std::runtime_error("the server gave no connection id");
  }

  const std::string& Computer() const { return fComputer; }

  // `payloads` travel as the request's large-data items, in order.
  std::unique_ptr<TSocketResponse> Post(int32_t number, const TNamedValues& params = {},
                                        const std::vector<std::string>& payloads = {}) {
    TSocketRequest request(fConnection.get());
    request.SetRequestID(number);
    request.SetTID(++fTid);
    request.SetCID(fClientID);
    for (const auto& [name, value] : params) request.AddParam(name, value);
    for (const std::string& bytes : payloads)
      request.GetData().Add(false, "")->GetStream()->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    request.Send();
    auto response = std::make_unique<TSocketResponse>(fConnection.get());
    response->Receive(60000);
    return response;
  }

  // Request 201 with the password in its CryptPassword form and this
  // connection's computer; `more` are added after, `without` are left out.
  std::unique_ptr<TSocketResponse> Login(const std::string& user, const std::string& password,
                                         const TNamedValues& more = {}, const std::vector<std::string>& without = {}) {
    TNamedValues params;
    const TNamedValues usual = {{"username", Variant(user)},
                                {"password", Variant(CryptPassword(password))},
                                {"COMPUTER_NAME", Variant(fComputer)},
                                {"COMPUTER_UID", Variant(kComputerUID)}};
    for (const auto& entry : usual)
      if (std::find(without.begin(), without.end(), entry.first) == without.end()) params.push_back(entry);
    params.insert(params.end(), more.begin(), more.end());
    return Post(TRequests::Grantee::Login, params);
  }

 private:
  const std::string fComputer;
  const int64_t fClientID = 4242;
  std::unique_ptr<TTcpConnection> fConnection;
  int64_t fTid = 0;
};

// Whether a login answer logged in.
inline bool LoggedIn(TSocketResponse& response) {
  const Variant success = response.Result("loginSuccess", Variant(false));
  return success.VarType() == varBoolean && success.AsBoolean();
}

}  // namespace kz::testing
