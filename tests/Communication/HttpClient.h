// A raw HTTP client for the HTTP execution's tests and benchmarks: sends
// exactly the bytes it is given on a TCP connection (TLS with the test CA
// when asked) and reads the answers back with Beast's response parser, one
// message at a time (an interim "100 Continue" is a message of its own).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common.Text.h"
#include "Socket.Connection.h"

namespace kz::testing {

struct THttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ignoring case), "" without one.
  std::string Header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (SameText(key, name)) return value;
    return {};
  }
  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers)
      if (SameText(key, name)) values.push_back(value);
    return values;
  }
  // The session cookie's value ("<id>.<secret>") of the Set-Cookie line,
  // "" without one.
  std::string SessionCookie() const {
    for (const std::string& line : All("Set-Cookie"))
      if (line.starts_with("IDHTTPSESSIONID=")) return line.substr(16, line.find(';') - 16);
    return {};
  }
};

class THttpClient {
 public:
  explicit THttpClient(uint16_t port, boost::asio::ssl::context* tls = nullptr) {
    fConnection = TTcpConnection::Connect("127.0.0.1", port, 5000);
    fConnection->SetReadTimeout(5000);
    if (tls) fConnection->StartTls(*tls, TTlsRole::tlsClient);
  }

  void Send(std::string_view bytes) { fConnection->Write(bytes); }

  // The next answer; nothing when the server closed the connection (or
  // sent nothing within `bound`) before a whole answer came. `head` reads
  // an answer to HEAD, which has no body whatever its length says.
  std::optional<THttpAnswer> Read(std::chrono::milliseconds bound = std::chrono::milliseconds(5000),
                                  bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (!fBuffer.empty()) {
        boost::beast::error_code error;
        const std::size_t used = parser.put(boost::asio::buffer(fBuffer), error);
        fBuffer.erase(0, used);
        if (error && error != http::error::need_more) return std::nullopt;
        if (parser.is_done()) break;
        if (used > 0 && !fBuffer.empty()) continue;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      fConnection->SetReadTimeout(50);
      try {
        fBuffer += fConnection->ReadAvailable();
      } catch (const ETransportError&) {
        fClosed = true;
        return std::nullopt;
      }
    }
    THttpAnswer answer;
    answer.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get())
      answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    answer.body = std::move(parser.get().body());
    return answer;
  }

  // One request and its answer.
  std::optional<THttpAnswer> Exchange(std::string_view bytes) {
    Send(bytes);
    return Read();
  }

  // True when the server closes the connection within `bound` and sends
  // nothing more before that.
  bool ClosedWithin(std::chrono::milliseconds bound) {
    if (fClosed) return true;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      fConnection->SetReadTimeout(50);
      try {
        const std::string bytes = fConnection->ReadAvailable();
        if (!bytes.empty()) {
          fBuffer += bytes;
          return false;
        }
      } catch (const ETransportError&) {
        fClosed = true;
        return fBuffer.empty();
      }
    }
    return false;
  }

  // Bytes the server sent that no answer took.
  const std::string& Unread() const noexcept { return fBuffer; }
  TTcpConnection& Connection() { return *fConnection; }

 private:
  std::unique_ptr<TTcpConnection> fConnection;
  std::string fBuffer;
  bool fClosed = false;
};

}  // namespace kz::testing
