// The HTTP execution of the socket server: one request read (through
// Beast's parser, which the server feeds with the bytes of its own
// connection), mapped, tied to its server connection by the session cookie
// or a login from Basic credentials, processed and answered.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>

#include "Common.Json.h"
#include "Common.Log.h"
#include "Common.RequestConsts.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Socket.Server.h"

namespace kz {

namespace beast = boost::beast;
namespace http = beast::http;
using TSteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSessionCookie = "IDHTTPSESSIONID";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::size_t kMaxHeaderLines = 1024;
// The header block as Beast holds it at most, the request line included.
constexpr std::size_t kHeaderBlockLimit = 65536;
constexpr std::size_t kMaxRequestLine = 8192;
// A body has the read time-out for each such window of its bytes.
constexpr std::size_t kBodyWindow = 32768;

// A request answered with a bare status, after which the connection closes.
struct TRefusal {
  int32_t status;
};

// One arrival before the deadline; EReadTimeout "Read timed out." once it
// has passed.
std::string ArrivalBefore(TTcpConnection& connection, TSteadyClock::time_point deadline) {
  for (;;) {
    const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TSteadyClock::now()).count();
    if (left <= 0) throw EReadTimeout("Read timed out.");
    connection.SetReadTimeout(static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    std::string bytes = connection.ReadAvailable();
    if (!bytes.empty()) return bytes;
  }
}

// The next request line, without its line end, before the deadline.
std::string ReadRequestLine(TTcpConnection& connection, TSteadyClock::time_point deadline) {
  std::string line;
  for (;;) {
    const std::string bytes =
        connection.InputBufferEmpty() ? ArrivalBefore(connection, deadline) : connection.TakeBuffered();
    const std::size_t end = bytes.find('\n');
    line.append(bytes, 0, end);
    if (line.size() > kMaxRequestLine + 1) throw ELineTooLong("Request line longer than 8192 bytes");
    if (end != std::string::npos) {
      connection.Unread(std::string_view(bytes).substr(end + 1));
      break;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Waits for the first byte of the next request with the read time-out,
// again while the context's server connection stays valid; false when the
// connection was dropped instead.
bool AwaitNextRequest(TSocketContext& context, int readTimeoutMs) {
  TTcpConnection& connection = context.Connection();
  connection.SetReadTimeout(readTimeoutMs);
  while (connection.InputBufferEmpty()) {
    std::string bytes = connection.ReadAvailable();
    if (!bytes.empty()) {
      connection.Unread(bytes);
      break;
    }
    const Ref<TSocketServerConnection> attached = context.GetServerConnection();
    if (!attached || !attached->IsValid()) {
      connection.Close(false);
      return false;
    }
  }
  return true;
}

// Ends the connection after an answer that closes it: the sending side
// first, then what the client still sends is read and dropped (for a
// bounded time and amount) until it closes too.
void CloseAfterAnswer(TTcpConnection& connection, std::chrono::milliseconds readTimeout) {
  constexpr std::size_t kMaxDrained = std::size_t{1} << 20;
  connection.ShutdownSend();
  const auto until = TSteadyClock::now() + std::min<std::chrono::milliseconds>(readTimeout, std::chrono::seconds(2));
  try {
    for (std::size_t drained = 0; drained < kMaxDrained;) drained += ArrivalBefore(connection, until).size();
  } catch (const ETransportError&) {
    // The client closed, or the time is up.
  }
  connection.Close(false);
}

int NumberOrMinusOne(std::string_view text) noexcept {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty() ? value : -1;
}

// A decimal 64-bit number with an optional sign, or the conversion error.
int64_t DecimalInt64(std::string_view text) {
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    throw Exception(fmt::format("'{}' is not a valid integer value", text));
  return value;
}

THTTPCommandType DecodeHTTPCommand(std::string_view method) noexcept {
  static constexpr std::array<std::string_view, 9> kNames = {"UNKNOWN", "HEAD",  "GET",     "POST", "DELETE",
                                                             "PUT",     "TRACE", "OPTIONS", "PATCH"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (SameText(method, kNames[i])) return static_cast<THTTPCommandType>(i);
  return THTTPCommandType::hcUnknown;
}

bool HasHeader(const THTTPRequest& request, std::string_view name) {
  return std::any_of(request.RawHeaders().begin(), request.RawHeaders().end(),
                     [&](const THTTPHeader& line) { return SameText(line.Name, name); });
}

// The client's address: the peer's, or for a listed proxy the right-most
// entry of the last "X-Forwarded-For" line.
std::string RemoteAddress(const THTTPRequest& request, const std::string& peer, const THttpSettings& settings) {
  if (std::find(settings.TrustedProxies.begin(), settings.TrustedProxies.end(), peer) ==
      settings.TrustedProxies.end())
    return peer;
  std::string forwarded;
  for (const THTTPHeader& line : request.RawHeaders())
    if (SameText(line.Name, "X-Forwarded-For")) forwarded = line.Value;
  const std::size_t comma = forwarded.rfind(',');
  const std::string_view last = Trim(comma == std::string::npos ? std::string_view(forwarded)
                                                                : std::string_view(forwarded).substr(comma + 1));
  return last.empty() ? peer : std::string(last);
}

// How the body is framed, refusing what two parsers could read differently:
// both Content-Length and Transfer-Encoding, two Content-Length lines or a
// value that is not plain digits, and a transfer coding that does not end
// in "chunked".
enum class TBodyFraming : uint8_t { bfNone, bfLength, bfChunked };

TBodyFraming CheckFraming(const THTTPRequest& request) {
  int lengths = 0;
  std::string length, codings;
  bool hasCodings = false;
  for (const THTTPHeader& line : request.RawHeaders()) {
    if (SameText(line.Name, "Content-Length")) {
      ++lengths;
      length = Trim(line.Value);
    } else if (SameText(line.Name, "Transfer-Encoding")) {
      hasCodings = true;
      if (!codings.empty()) codings += ',';
      codings += line.Value;
    }
  }
  if (lengths > 1 || (lengths == 1 && hasCodings)) throw TRefusal{400};
  if (lengths == 1) {
    if (length.empty() || !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw TRefusal{400};
    return TBodyFraming::bfLength;
  }
  const std::string_view all = Trim(codings);
  if (!hasCodings || all.empty() || SameText(all, "identity")) return TBodyFraming::bfNone;
  const std::size_t comma = all.rfind(',');
  if (!SameText(Trim(comma == std::string_view::npos ? all : all.substr(comma + 1)), "chunked")) throw TRefusal{400};
  return TBodyFraming::bfChunked;
}

// "scheme://host[:port]" in lower case without a default port.
std::string NormalOrigin(std::string_view origin) {
  std::string text = AsciiLowerCase(Trim(origin));
  while (!text.empty() && text.back() == '/') text.pop_back();
  const auto dropPort = [&](std::string_view scheme, std::string_view port) {
    if (text.starts_with(scheme) && text.ends_with(port) && text.size() > scheme.size() + port.size())
      text.resize(text.size() - port.size());
  };
  dropPort("http://", ":80");
  dropPort("https://", ":443");
  return text;
}

// The origin part of a URL (scheme and authority); the text itself when it
// has no scheme.
std::string_view OriginOfURL(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

// A request that carries the session cookie or Basic credentials from a
// page of another origin than the server's own and the allowed ones.
bool IsCrossSite(THTTPRequest& request, bool tls, const THttpSettings& settings) {
  const bool cookie = std::any_of(request.Cookies().begin(), request.Cookies().end(),
                                  [](const THTTPCookie& each) { return each.Name == kSessionCookie; });
  if (!cookie && !request.GetAuthExists()) return false;
  std::string origin = request.GetHeader("Origin");
  if (origin.empty()) origin = OriginOfURL(request.GetHeader("Referer"));
  if (origin.empty()) return false;
  origin = NormalOrigin(origin);
  if (origin == NormalOrigin(std::string(tls ? "https://" : "http://") + request.GetHeader("Host"))) return false;
  return std::none_of(settings.AllowedOrigins.begin(), settings.AllowedOrigins.end(),
                      [&](const std::string& allowed) { return NormalOrigin(allowed) == origin; });
}

// The host part of a Host value fit for a redirect (a name or address with
// an optional port), or "" when it is not one.
std::string RedirectHost(std::string_view host) {
  if (host.empty() || host.find_first_of("/@\\ \t\r\n") != std::string_view::npos) return {};
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? std::string() : std::string(host.substr(0, close + 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

std::string PercentEncodedPath(std::string_view path) {
  static constexpr std::string_view kKept = "-._~/!$&'()*+,;=:@";
  std::string encoded;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || kKept.find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", byte);
    }
  }
  return encoded;
}

}  // namespace

std::string HttpsRedirectLocation(std::string_view host, uint16_t httpsPort, std::string_view document,
                                  std::string_view query) {
  const std::string name = RedirectHost(host);
  if (name.empty()) return {};
  std::string location = "https://" + name;
  if (httpsPort != 443) location += ":" + std::to_string(httpsPort);
  location += PercentEncodedPath(document);
  if (!query.empty()) location += "?" + std::string(query);
  return location;
}

namespace {

// The response's custom header lines from the configured "Name: value"
// texts.
void AddCustomHeaders(THTTPResponse& response, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = Trim(std::string_view(line).substr(0, colon));
    if (name.empty()) continue;
    response.CustomHeaders().push_back({std::string(name), std::string(Trim(std::string_view(line).substr(colon + 1)))});
  }
}

// A response no byte of which leaves (the on-the-fly login's).
class TDiscardedOutput final : public THTTPOutput {
 public:
  void Write(std::span<const std::string_view>) override {}
};

// One request's bytes through Beast: the header block first, so that the
// execution can answer "Expect" and check the framing before a body byte
// is read, then the body. Bytes read past the request go back to the
// connection for the next one.
class TRequestReader {
 public:
  TRequestReader(TTcpConnection& connection, std::string_view requestLine, int64_t maxBodySize)
      : fConnection(connection) {
    fParser.header_limit(kHeaderBlockLimit);
    fParser.body_limit(static_cast<std::uint64_t>(maxBodySize > 0 ? maxBodySize : 0));
    fParser.eager(false);
    fBuffer.append(requestLine).append("\r\n").append(connection.TakeBuffered());
  }
  TRequestReader(const TRequestReader&) = delete;
  TRequestReader& operator=(const TRequestReader&) = delete;
  ~TRequestReader() {
    if (fConnection.Connected()) fConnection.Unread(fBuffer);
  }

  // The header lines into the request, in arrival order. A block above the
  // header limit or with more than 1,024 lines ends the connection without
  // an answer; a declared body above the limit is refused with 413, any
  // other flaw (a folded line too) with 400.
  void ReadHeader(THTTPRequest& request, TSteadyClock::time_point deadline) {
    for (;;) {
      beast::error_code error;
      const std::size_t used = fParser.put(boost::asio::buffer(fBuffer), error);
      if (fParser.is_header_done()) {
        CheckBlock(std::string_view(fBuffer).substr(0, used));
        fBuffer.erase(0, used);
        break;
      }
      if (error == http::error::header_limit) throw EHTTPParseError("HTTP header block too large");
      if (error == http::error::body_limit) throw TRefusal{413};
      if (error && error != http::error::need_more) throw TRefusal{400};
      fBuffer += ArrivalBefore(fConnection, deadline);
    }
    for (const auto& field : fParser.get())
      request.AddRawHeader(std::string(field.name_string()), std::string(field.value()));
  }

  // Bytes of the next request (or of a body nobody declared) are there or
  // arrive within a millisecond.
  bool BytesWaiting() {
    if (!fBuffer.empty() || !fConnection.InputBufferEmpty()) return true;
    fConnection.SetReadTimeout(1);
    try {
      fBuffer = fConnection.ReadAvailable();
    } catch (const EConnClosedGracefully&) {
      return false;
    }
    return !fBuffer.empty();
  }
  bool NothingBuffered() const noexcept { return fBuffer.empty() && fConnection.InputBufferEmpty(); }

  // The body Beast decodes (a length or chunks with extensions and
  // trailers), each 32,768 bytes of it within the read time-out; 413 once
  // it grows past the limit, 400 for a broken chunk.
  std::vector<uint8_t> ReadBody(std::chrono::milliseconds readTimeout) {
    fParser.eager(true);
    auto deadline = TSteadyClock::now() + readTimeout;
    std::size_t windowStart = 0;
    while (!fParser.is_done()) {
      std::size_t used = 0;
      if (!fBuffer.empty()) {
        beast::error_code error;
        used = fParser.put(boost::asio::buffer(fBuffer), error);
        fBuffer.erase(0, used);
        if (error == http::error::body_limit) throw TRefusal{413};
        if (error && error != http::error::need_more) throw TRefusal{400};
        if (fParser.is_done()) break;
      }
      const std::size_t received = fParser.get().body().size();
      if (received >= windowStart + kBodyWindow) {
        windowStart = received;
        deadline = TSteadyClock::now() + readTimeout;
      }
      if (used == 0 || fBuffer.empty()) fBuffer += ArrivalBefore(fConnection, deadline);
    }
    return std::move(fParser.get().body());
  }

 private:
  static void CheckBlock(std::string_view block) {
    if (static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n')) > kMaxHeaderLines + 2)
      throw EHTTPParseError("More than 1024 HTTP header lines");
    // An obsolete folded line continues the one before it; the parser would
    // join them, another reader of the same bytes might not.
    for (std::size_t at = block.find('\n'); at != std::string_view::npos && at + 1 < block.size();
         at = block.find('\n', at + 1))
      if (block[at + 1] == ' ' || block[at + 1] == '\t') throw TRefusal{400};
  }

  TTcpConnection& fConnection;
  http::request_parser<http::vector_body<uint8_t>> fParser;
  std::string fBuffer;  // read, not yet parsed
};

}  // namespace

std::vector<std::string> SplitSettingList(std::string_view text) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size() && text.substr(at, 1).find_first_of(";, \t") == std::string_view::npos) continue;
    if (at > start) entries.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  return entries;
}

Ref<TSocketServerConnection> TSocketServer::GetConnectionFromCookie(TSocketContext& context, THTTPRequest& request) {
  // The cookie is "<id>.<secret>": the id finds the connection, the secret
  // proves it is the client's. Neither a cookie nor a request's sid ever
  // chooses the id of a new connection.
  Ref<TSocketServerConnection> connection;
  for (const THTTPCookie& cookie : request.Cookies()) {
    if (cookie.Name != kSessionCookie || cookie.Value.empty()) continue;
    const std::size_t dot = cookie.Value.find('.');
    const int64_t id = DecimalInt64(std::string_view(cookie.Value).substr(0, dot));
    if (dot == std::string::npos) continue;
    connection = fConnections.FindBySecret(id, std::string_view(cookie.Value).substr(dot + 1));
    if (connection) break;
  }
  if (!connection) {
    connection = fConnections.Add("web");
    connection->SetIsHTTP(true);
    connection->SetIPAddress(request.GetRemoteIP());
    connection->SetComputer("Web");
  }

  const std::string& user = request.GetAuthUsername();
  bool loginNeeded = !connection->IsAuthenticated();
  if (!loginNeeded && !user.empty() && user != "anonymous")
    loginNeeded = user != connection->AuthenticatedUserName() ||
                  !connection->AuthenticatedPasswordMatches(request.GetAuthPassword());
  if (loginNeeded) {
    THTTPRequest login;
    login.SetDocument("/login");
    login.SetCommandType(THTTPCommandType::hcPOST);
    login.SetTID(0);
    TParameters& params = login.GetParams();
    params.Add("username", Variant(user));
    params.Add("password", Variant(request.GetAuthPassword()));
    params.Add("COMPUTER_NAME", Variant("Web"));
    params.Add("COMPUTER_UID", Variant("00000000000000000000000000000000"));
    params.Add("APP_TYP", Variant("web"));
    params.Add("loginNoData", Variant(true));
    // A browser cannot follow a node address in a login's results: the
    // login it did not ask for is made on this node.
    params.Add("loginRedirect", Variant(false));
    TDiscardedOutput discarded;
    THTTPResponse answer(discarded, login, fMIMETable);
    try {
      TRequestLockScope requestLock(*connection);
      connection->ProcessRequest(login, answer);
    } catch (...) {
      // Swept by the next Add rather than kept for the idle time-out.
      connection->SetNotValid();
      throw;
    }
    const Variant success = answer.GetResults().Value("loginSuccess", Variant(false));
    if (success.VarType() != varBoolean || !success.AsBoolean()) {
      connection->SetNotValid();
      connection = nullptr;
    }
  }
  context.Attach(connection);
  return connection;
}

void TSocketServer::OnExecuteHTTP(TSocketContext& context, std::string firstLine) {
  TTcpConnection& connection = context.Connection();
  // 1. The next request line.
  if (firstLine.empty()) {
    if (!AwaitNextRequest(context, static_cast<int>(fTimings.ReadTimeout.count()))) return;
    firstLine = ReadRequestLine(connection, TSteadyClock::now() + fTimings.HttpHeaderDeadline);
  }
  const auto headerDeadline = TSteadyClock::now() + fTimings.HttpHeaderDeadline;
  // 2. The sweep.
  CleanupInvalidHTMLConnections(context);
  const uint16_t localPort = connection.LocalPort();
  const bool onHttpsPort = fHttpsPort != 0 && localPort == fHttpsPort;
  // 3.
  Log()->LogInfo("{}{}", onHttpsPort ? "HTTPS " : "HTTP ", firstLine);
  // 4. The version behind the last blank.
  const std::size_t blank = firstLine.rfind(' ');
  if (blank == std::string::npos) throw EHTTPParseError("Error in parsing command.");
  const std::string_view versionText = std::string_view(firstLine).substr(blank + 1);
  const std::size_t slash = versionText.find('/');
  const std::string_view numbers = slash == std::string_view::npos ? versionText : versionText.substr(slash + 1);
  const std::size_t dot = numbers.find('.');
  const int major = NumberOrMinusOne(numbers.substr(0, dot));
  const int minor = dot == std::string_view::npos ? -1 : NumberOrMinusOne(numbers.substr(dot + 1));

  // 5.
  const std::shared_ptr<const THttpSettings> settings = HttpSettings();
  THTTPRequest request(&connection);
  TTcpHTTPOutput output(connection);
  THTTPResponse response(output, request, fMIMETable);
  request.SetVersion(std::string(versionText), major, minor);
  response.SetServer("Korvella");
  AddCustomHeaders(response, fWebResponseHeaders);

  Ref<TSocketServerConnection> served;
  bool failed = false;
  {
    TRequestReader reader(connection, firstLine, settings->MaxBodySize);
    const std::string requestLine = firstLine.substr(0, blank);
    try {
      // 6. Headers, the client's address.
      reader.ReadHeader(request, headerDeadline);
      request.ProcessHeaders();
      request.SetRemoteIP(RemoteAddress(request, connection.PeerAddress(), *settings));
      if (!context.GetServerConnection()) SetThreadName("W" + request.GetRemoteIP());
      // 7. Keep-alive.
      if (HasHeader(request, "Connection")) {
        const std::string value = request.GetHeader("Connection");
        const bool http11 = major > 1 || (major == 1 && minor >= 1);
        response.SetCloseConnection(http11 ? SameText(value, "close") : !SameText(value, "keep-alive"));
      } else {
        response.SetCloseConnection(false);
      }
      // 8. The method, overridden for POST only.
      const std::size_t methodEnd = requestLine.find(' ');
      std::string method = AsciiUpperCase(std::string_view(requestLine).substr(0, methodEnd));
      if (method == "POST") {
        for (const char* header : {"X-HTTP-Method-Override", "X-HTTP-Method", "X-METHOD-OVERRIDE"}) {
          const std::string value = request.GetHeader(header);
          if (value.empty()) continue;
          method = AsciiUpperCase(value);
          break;
        }
      }
      request.SetRawHTTPCommand(requestLine);
      request.SetCommand(method);
      request.SetCommandType(DecodeHTTPCommand(method));
      // 9. URI, query and document.
      const std::string uri = methodEnd == std::string::npos ? std::string() : requestLine.substr(methodEnd + 1);
      const std::size_t question = uri.find('?');
      request.SetURI(uri.substr(0, question));
      if (question != std::string::npos) request.SetQueryParams(uri.substr(question + 1));
      std::string path = request.GetURI();
      if (path != "*") {
        if (const std::size_t scheme = path.find("://"); scheme != std::string::npos && path.front() != '/') {
          const std::size_t pathStart = path.find('/', scheme + 3);
          if (request.GetHost().empty()) request.SetHost(path.substr(scheme + 3, pathStart - (scheme + 3)));
          path = pathStart == std::string::npos ? "/" : path.substr(pathStart);
        }
      }
      request.SetRawPath(path);
      request.SetDocument(path == "*" ? path : DecodeURLText(path, false));
      // 10. HeadersCanContinue.
      if (major > 1 || (major == 1 && minor >= 1)) {
        if (Trim(request.GetHeader("Host")).empty()) throw TRefusal{400};
        const std::string expect = request.GetHeader("Expect");
        if (!expect.empty() && reader.NothingBuffered()) {
          if (!SameText(Trim(expect), "100-continue")) throw TRefusal{417};
          connection.Write(request.GetVersion() + " 100 Continue\r\n\r\n");
        }
      }
      // 11, 12. The body.
      switch (CheckFraming(request)) {
        case TBodyFraming::bfNone: {
          const THTTPCommandType type = request.GetCommandType();
          if ((type == THTTPCommandType::hcPOST || type == THTTPCommandType::hcPUT) && reader.BytesWaiting())
            throw TRefusal{411};
          break;
        }
        case TBodyFraming::bfLength:
        case TBodyFraming::bfChunked:
          request.SetPostStream(std::make_unique<TBytesStream>(reader.ReadBody(fTimings.ReadTimeout)));
          break;
      }
    } catch (const TRefusal& refusal) {
      response.SetResponseNo(refusal.status);
      response.SetCloseConnection(true);
      if (refusal.status == 413) response.SetResponseText("Request Entity Too Long");
      failed = true;
    }
  }

  if (!failed) {
    // 13. A form body becomes the form parameters.
    if (TStream* body = request.GetPostStream(); body && SameText(request.GetContentType(), "application/x-www-form-urlencoded")) {
      std::string form(static_cast<std::size_t>(body->GetSize()), '\0');
      body->SetPosition(0);
      body->ReadBuffer(form.data(), static_cast<int64_t>(form.size()));
      request.SetFormParams(std::move(form));
      request.SetPostStream(nullptr);
    }
    // 14.
    const bool form = SameText(request.GetContentType(), "application/x-www-form-urlencoded");
    std::string unparsed = request.GetFormParams();
    if (!request.GetQueryParams().empty()) unparsed += (unparsed.empty() ? "" : "&") + request.GetQueryParams();
    request.SetUnparsedParams(unparsed);
    request.DecodeAndSetParams(form ? request.GetUnparsedParams() : request.GetQueryParams());
    // 15: the cookies were read with the headers.
    try {
      // 16. Credentials.
      const std::string authorization(Trim(request.GetHeader("Authorization")));
      if (!authorization.empty()) {
        const std::size_t schemeEnd = authorization.find(' ');
        std::string user, password;
        const bool basic = ParseBasicAuthentication(
            std::string_view(authorization).substr(0, schemeEnd),
            schemeEnd == std::string::npos ? std::string_view() : Trim(std::string_view(authorization).substr(schemeEnd + 1)),
            user, password);
        if (!basic) throw EHTTPUnsupportedAuthorization();
        request.SetAuthExists(true);
        request.SetAuthUsername(std::move(user));
        request.SetAuthPassword(std::move(password));
      }
      if (!request.GetAuthExists()) request.SetAuthUsername("anonymous");

      if (IsCrossSite(request, connection.IsTls(), *settings)) {
        response.SetResponseNo(403);
        response.SetContentType(kPlainText);
        response.SetContentText("\"Cross-site request refused.\"");
      } else {
        // 17.
        request.ReadData();
        const bool toHttps = fHttpsPort != 0 && fTls && localPort == fHttpPort &&
                             request.GetRequestID() != TRequests::Web::AcmeChallenge;
        if (toHttps) {
          // 18. A Host that is no host name would point the redirect elsewhere.
          std::string location = HttpsRedirectLocation(request.GetHost(), fHttpsPort, request.GetDocument(),
                                                       request.GetQueryParams());
          if (location.empty()) {
            response.SetResponseNo(400);
          } else {
            response.Redirect(std::move(location));
          }
        } else if (request.GetRequestID() == -1) {
          // 19.
          response.SetResponseNo(401);
          response.SetContentType(kPlainText);
          response.SetContentText("\"" + request.GetDocument() + " is unknown request\"");
        } else {
          // 20.
          served = GetConnectionFromCookie(context, request);
          if (!served) throw EHTTPUnsupportedAuthorization();
          TRequestLockScope requestLock(*served);
          served->SetClientConnectionID(request.GetCID());
          served->IncBytesReceived(request.GetSize());
          switch (request.GetCommandType()) {
            case THTTPCommandType::hcGET:
            case THTTPCommandType::hcPOST:
            case THTTPCommandType::hcPUT: {
              served->ProcessRequest(request, response);
              response.SetTID(request.GetTID());
              response.SetServerTime(fConnections.Now());
              THTTPCookie cookie;
              cookie.Name = kSessionCookie;
              cookie.Value = std::to_string(served->GetServerConnectionID()) + "." + served->GetConnectionSecret();
              cookie.Path = "/";
              cookie.SameSite = "Strict";
              cookie.HttpOnly = true;
              cookie.Secure = connection.IsTls();
              response.Cookies().push_back(std::move(cookie));
              response.WriteData();
              break;
            }
            case THTTPCommandType::hcOPTION:
              response.SetResponseNo(200);
              response.SetContentText({});
              response.SetContentType(kPlainText);
              response.SetContentLength(0);
              break;
            default:
              break;
          }
        }
      }
    } catch (const ETransportError&) {
      throw;
    } catch (const EHTTPUnsupportedAuthorization& error) {
      // 21.
      response.SetResponseNo(401);
      response.SetContentType(kPlainText);
      response.SetContentText(fmt::format("\"{}\"", error.what()));
    } catch (const std::exception& error) {
      if (response.HeaderHasBeenWritten()) {
        // Part of a file or stream has gone out: nothing sound can follow.
        connection.Close(false);
        throw;
      }
      response.SetResponseNo(500);
      response.SetContentType(kPlainText);
      response.SetContentLength(-1);
      response.SetContentText(fmt::format("\"{}\"", error.what()));
    }
  }

  // 22. A context left without a server connection ends the TCP
  // connection after the answer; the answer says so.
  if (!context.GetServerConnection()) response.SetCloseConnection(true);
  try {
    // The header (which supplies a text when there is no content) and the
    // content leave together.
    if (!response.HeaderHasBeenWritten() || !response.GetContentText().empty() || response.GetContentStream())
      response.WriteContent();
  } catch (const ETransportError&) {
    throw;
  } catch (const std::exception&) {
    // A configured header line the response refuses: the client gets no
    // half-written answer.
    connection.Close(false);
    throw;
  }
  if (served) served->IncBytesSent(response.GetSize());
  if (response.GetSize() > (int64_t{1} << 20)) ReleaseThreadBuffers();
  if (response.GetCloseConnection()) CloseAfterAnswer(connection, fTimings.ReadTimeout);
}

}  // namespace kz
