/*
 * Drives a running socket server over loopback connections and checks its HTTP side: sessions,
 * credentials, framing, refusals, redirects and time limits. The fixture's factory makes
 * FakeWebConnection objects, so a request that passes the server's own checks ends in
 * ProcessRequest, which records what arrived in the shared TJournal and echoes the parameters.
 * Tests compare the answer the client read with the journal, and so can tell a request refused
 * before dispatch from one that failed inside it. Logins and other requests are journalled apart,
 * which lets a test count how often a session had to log in.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "../Support/TestCertificates.h"
#include "Common.RequestConsts.h"
#include "Common.Utils.h"
#include "HttpClient.h"
#include "Socket.HTTP.h"
#include "SocketServerFixture.h"

namespace kz::testing {
namespace {

constexpr const char* kAlicePassword = "wonder land";

// What the stand-in dispatch saw: every login with its parameters, every
// other request with its number, method and parameters.
struct TJournal {
  struct TLogin {
    std::vector<std::string> names;
    std::string user, password;
  };
  struct TServed {
    int32_t request;
    THTTPCommandType type;
    std::string params;
    std::string ip;
  };
  // Guards both vectors. ProcessRequest takes it directly to append, while the tests go through
  // the methods below.
  std::mutex lock;
  std::vector<TLogin> logins;
  std::vector<TServed> served;

  int Logins() {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int>(logins.size());
  }
  // Calls back() on the vector, so at least one login must have been recorded; callers check
  // Logins() first.
  TLogin LastLogin() {
    std::lock_guard<std::mutex> guard(lock);
    return logins.back();
  }
  // Returns a copy, so a test can walk the entries without holding the lock while further requests
  // are appended.
  std::vector<TServed> Served() {
    std::lock_guard<std::mutex> guard(lock);
    return served;
  }
};

// The request dispatch's stand-in: the login accepts "anonymous" with an
// empty password and "alice"; other requests echo their parameters, and a
// parameter "fail" makes one raise.
class FakeWebConnection final : public TSocketServerConnection {
 public:
  FakeWebConnection(TSocketServerConnections* connections, TJournal* journal)
      : TSocketServerConnection(connections), fJournal(journal) {}

  // True after any accepted login, including anonymous, because the test is only whether a user
  // name has been stored.
  bool IsAuthenticated() override { return !User().empty(); }
  std::string AuthenticatedUserName() override { return User(); }
  // Returns the CryptPassword form stored at the last accepted login, not the clear text.
  std::string AuthenticatedPassword() override {
    std::lock_guard<std::mutex> guard(fLock);
    return fCryptedPassword;
  }
  void ProcessRequest(IRequest& request, IResponse& response) override {
    TSocketServerConnection::ProcessRequest(request, response);
    TParameters& params = request.GetParams();
    // Logins leave through the return in this branch, so they never appear in the served list and
    // do not disturb the counts of ordinary requests.
    if (request.GetRequestID() == TRequests::Grantee::Login) {
      TJournal::TLogin login;
      // The names are kept in the order in which the server supplied them, and the cookie test
      // compares that order too.
      for (int32_t i = 0; i < params.Count(); ++i) login.names.push_back(params.Get(i)->GetName());
      login.user = VarToStr(params.Value("username"));
      login.password = VarToStr(params.Value("password"));
      const bool accepted =
          (login.user == "anonymous" && login.password.empty()) || (login.user == "alice" && login.password == kAlicePassword);
      // A refused login leaves the stored user and password untouched. After alice has logged in,
      // an attempt with "guess" reports loginSuccess false while fUser is still "alice".
      if (accepted) {
        std::lock_guard<std::mutex> guard(fLock);
        fUser = login.user;
        fCryptedPassword = CryptPassword(login.password);
      }
      response.GetResults().Add("loginSuccess", Variant(accepted));
      // The guard on fLock ended with the block above, so this branch does not hold both mutexes
      // at once.
      std::lock_guard<std::mutex> guard(fJournal->lock);
      fJournal->logins.push_back(std::move(login));
      return;
    }
    {
      // The cast gives null for a request that is not an HTTP one; such a request is journalled as
      // hcUnknown.
      auto* http = dynamic_cast<THTTPRequest*>(&request);
      std::lock_guard<std::mutex> guard(fJournal->lock);
      fJournal->served.push_back(
          {request.GetRequestID(), http ? http->GetCommandType() : THTTPCommandType::hcUnknown, params.ToString(), GetIPAddress()});
    }
    // Comes after the journal entry, so a request that raises still counts as served. The inner
    // quotes are there to show up unescaped in the error body that the failure test expects.
    if (params.Exists("fail")) throw Exception("it \"broke\"");
    // The echo lets a test recognise its own request in the answer: "?n=1" comes back with "1" in
    // the body.
    for (int32_t i = 0; i < params.Count(); ++i) response.GetResults().Add(params.Get(i)->GetName(), params.Value(i));
  }

 private:
  // Takes fLock itself, and std::mutex is not recursive, so it must not be called with fLock
  // already held.
  std::string User() {
    std::lock_guard<std::mutex> guard(fLock);
    return fUser;
  }
  TJournal* const fJournal;  // not owned: the test's, which outlives the server
  // Guards the two strings below, which a test thread may read through the Authenticated methods
  // while a login writes them.
  std::mutex fLock;
  std::string fUser, fCryptedPassword;
};

// Returns a whole header line with its CR LF, so it can be joined to other header lines. The
// prefix up to the encoded text is 21 characters long, which the log check in the redirect test
// relies on.
std::string Basic(const std::string& user, const std::string& password) {
  const std::string text = user + ":" + password;
  return "Authorization: Basic " +
         EncodeBase64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())) + "\r\n";
}

class HttpExecutionTest : public ::testing::Test {
 protected:
  HttpExecutionTest() {
    InstallServerRequestMappings();
    server.SetBindAddress("127.0.0.1");
    server.SetPort(nativePort);
    server.SetHttpPort(httpPort);
    // Shortened so that the tests finish quickly. The header deadline has to stay well below the
    // read time-out, or the trickle test could not tell which of the two closed the connection.
    server.SetTimings(
        {.ReadTimeout = 1500ms, .ReceiveSlice = 200ms, .UnknownPeerDelay = 300ms, .HttpHeaderDeadline = 600ms});
  }

  // The settings are handed over before the server starts, so the first connection already meets
  // them.
  void Start(THttpSettings settings = {}) {
    server.SetHttpSettings(std::move(settings));
    server.Start();
  }
  // Certificate, key and HTTPS port are set before Start. The HTTP port stays configured as well,
  // so both can be used in one test. The client context trusts the test CA and verifies the peer,
  // so a handshake with a certificate from elsewhere fails.
  void StartWithTls() {
    const TTestCertificates& files = TTestCertificates::Get();
    server.SetCert(files.serverCert);
    server.SetCertKey(files.serverKey);
    server.SetHttpsPort(httpsPort);
    tls.load_verify_file(files.caCert);
    tls.set_verify_mode(boost::asio::ssl::verify_peer);
    Start();
  }

  // A request with the Host of the HTTP port; `headers` are whole lines.
  std::string Request(const std::string& method, const std::string& target, const std::string& headers = {},
                      const std::string& body = {}) const {
    // The Host value carries the port, since the origin test builds its own-origin text from the
    // same address and port.
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(httpPort) + "\r\n" +
                       headers;
    // An empty body adds neither a type nor a length. A POST without a body therefore goes out
    // with no length at all.
    if (!body.empty()) text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
  }
  std::string Cookie(const std::string& value) const { return "Cookie: IDHTTPSESSIONID=" + value + "\r\n"; }

  // A fresh session as anonymous: its cookie value.
  std::string NewSession() {
    // The client lives only for this call, so later use of the cookie comes over a different TCP
    // connection. The result is empty when no answer came, which callers check.
    THttpClient client(httpPort);
    const auto answer = client.Exchange(Request("GET", "/record/read"));
    return answer ? answer->SessionCookie() : std::string();
  }
  // Takes the digits before the dot as the connection number and looks for it among the server's
  // connections; null when none has it. A cookie that does not begin with a number makes stoll
  // throw.
  Ref<TSocketServerConnection> Listed(const std::string& cookie) {
    const int64_t id = std::stoll(cookie.substr(0, cookie.find('.')));
    for (const auto& item : server.Connections().ToArray())
      if (item->GetServerConnectionID() == id) return item;
    return nullptr;
  }

  TLogLevelsScope levels{TLogLevels{TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo}};
  // Must stay declared before the server. Members are destroyed in reverse order, and the
  // connections made by the factory below hold a pointer to this journal.
  TJournal journal;
  const uint16_t nativePort = FreePort();
  const uint16_t httpPort = FreePort();
  const uint16_t httpsPort = FreePort();
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
  TRecordingServer server{[this](TSocketServerConnections* connections) -> Ref<TSocketServerConnection> {
    return New<FakeWebConnection>(connections, &journal);
  }};
};

// A connection number, a dot and 32 upper-case hex digits, then exactly these attributes. The
// tests use regex_match, which needs the whole line to fit, so a cookie with an added "; Secure"
// does not match.
const std::regex kSessionCookieLine("IDHTTPSESSIONID=([0-9]+)\\.([0-9A-F]{32}); Path=/; HttpOnly; SameSite=Strict");

TEST_F(HttpExecutionTest, ASessionCookieCarriesTheLoginAcrossConnectionsAndCredentials) {
  Start();
  THttpClient first(httpPort);
  const auto answer = first.Exchange(Request("GET", "/record/read?x=1"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(answer->All("Set-Cookie").size(), 1u);
  EXPECT_TRUE(std::regex_match(answer->All("Set-Cookie")[0], kSessionCookieLine)) << answer->All("Set-Cookie")[0];
  ASSERT_EQ(journal.Logins(), 1);
  const TJournal::TLogin login = journal.LastLogin();
  EXPECT_EQ(login.names, (std::vector<std::string>{"username", "password", "COMPUTER_NAME", "COMPUTER_UID", "APP_TYP",
                                                   "loginNoData", "loginRedirect"}));
  EXPECT_EQ(login.user, "anonymous");
  EXPECT_EQ(login.password, "");
  const std::string cookie = answer->SessionCookie();
  // This reference keeps the connection object alive to the end of the test, so its state can
  // still be read after the server has refused it.
  const Ref<TSocketServerConnection> connection = Listed(cookie);
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection->GetIsHTTP());
  EXPECT_EQ(connection->GetComputer(), "Web");
  EXPECT_EQ(connection->GetApplicationType(), "web");

  // Another TCP connection with the cookie: no new login, the same session.
  THttpClient second(httpPort);
  const auto again = second.Exchange(Request("GET", "/record/read", Cookie(cookie)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->SessionCookie(), cookie);
  // The count is the proof of reuse: a new session would have brought a second login and a
  // different cookie.
  EXPECT_EQ(journal.Logins(), 1);

  // Basic credentials of another user log the same connection in again.
  const auto alice = second.Exchange(Request("GET", "/record/read", Cookie(cookie) + Basic("alice", kAlicePassword)));
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->status, 200);
  EXPECT_EQ(journal.Logins(), 2);
  EXPECT_EQ(connection->AuthenticatedUserName(), "alice");
  // The same credentials again need no login.
  second.Exchange(Request("GET", "/record/read", Cookie(cookie) + Basic("alice", kAlicePassword)));
  EXPECT_EQ(journal.Logins(), 2);

  // Two cookies, the first stale: the second is used.
  const auto stale = second.Exchange(
      Request("GET", "/record/read", "Cookie: IDHTTPSESSIONID=12345.00000000000000000000000000000000; "
                                     "IDHTTPSESSIONID=" + cookie + "\r\n"));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->SessionCookie(), cookie);
  EXPECT_EQ(journal.Logins(), 2);

  // A wrong password: 401, the connection invalid and the socket closed.
  THttpClient third(httpPort);
  const auto refused = third.Exchange(Request("GET", "/record/read", Cookie(cookie) + Basic("alice", "guess")));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "\"Unsupported authorization scheme.\"");
  EXPECT_EQ(refused->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(connection->IsValid());
  EXPECT_TRUE(third.ClosedWithin(2s));
}

TEST_F(HttpExecutionTest, TheCookieIsSecureOnlyOverTls) {
  StartWithTls();
  THttpClient secure(httpsPort, &tls);
  const auto answer = secure.Exchange(Request("GET", "/record/read"));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->All("Set-Cookie").size(), 1u);
  // The search starts at "; Secure" because the position and the other attributes do not matter
  // here.
  EXPECT_NE(answer->All("Set-Cookie")[0].find("; Secure"), std::string::npos);
  // The plain port redirects, so its cookie is seen on a request it serves:
  // the ACME challenge path.
  THttpClient plain(httpPort);
  const auto challenge = plain.Exchange(Request("GET", "/.well-known/acme-challenge/t"));
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->status, 200);
  // Uses at(0), so a missing cookie throws and fails the test instead of reading past an empty
  // vector.
  EXPECT_TRUE(std::regex_match(challenge->All("Set-Cookie").at(0), kSessionCookieLine));
}

TEST_F(HttpExecutionTest, CurlKeepsTheSessionInItsCookieJar) {
  StartWithTls();
  const TTestCertificates& files = TTestCertificates::Get();
  // The port in the name keeps the jars of different runs apart.
  const std::string jar = files.dir + "jar-" + std::to_string(httpsPort);
  // The jar is read with -b and written with -c. In the first round it has no session to offer, in
  // the second it sends the cookie that the first round stored. The body is discarded, so the pipe
  // carries only the three-digit status.
  const std::string curl = "curl -s -o /dev/null -w '%{http_code}' --cacert " + files.caCert + " -c " + jar + " -b " +
                           jar + " https://localhost:" + std::to_string(httpsPort) + "/record/read";
  for (int round = 0; round < 2; ++round) {
    FILE* pipe = ::popen(curl.c_str(), "r");
    ASSERT_TRUE(pipe);
    char code[8] = {};
    ASSERT_TRUE(std::fgets(code, sizeof code, pipe));
    ::pclose(pipe);
    EXPECT_STREQ(code, "200");
  }
  // Two requests with one login mean that the second curl process came back to the first one's
  // session.
  EXPECT_EQ(journal.Logins(), 1);
  EXPECT_EQ(journal.Served().size(), 2u);
}

TEST_F(HttpExecutionTest, CredentialsFromAnotherOriginAreRefused) {
  THttpSettings settings;
  settings.AllowedOrigins = {"https://app.example"};
  Start(settings);
  // Must equal the Host text that Request writes, or the two own-origin cases would count as
  // foreign.
  const std::string own = "http://127.0.0.1:" + std::to_string(httpPort);
  const std::string cookie = NewSession();
  ASSERT_FALSE(cookie.empty());
  // Origin and Referer are each tried with a foreign and an own address. "null" is refused like a
  // foreign origin, no header at all is accepted, and the last case differs from the allowed
  // origin only in letter case.
  const struct {
    std::string headers;
    int status;
  } cases[] = {
      {"Origin: http://evil.example\r\n", 403},
      {"Referer: http://evil.example/page\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Origin: " + own + "\r\n", 200},
      {"Referer: " + own + "/index.html\r\n", 200},
      {"", 200},
      {"Origin: https://APP.example\r\n", 200},
  };
  // Both kinds of credentials, the session cookie and the Basic header, go through the whole
  // table, because either one would let a request act for an existing user.
  for (const std::string& credentials : {Cookie(cookie), Basic("alice", kAlicePassword)}) {
    for (const auto& c : cases) {
      // Taken anew for each case, since accepted requests keep adding entries. A refused one must
      // leave the number as it was.
      const std::size_t before = journal.Served().size();
      THttpClient client(httpPort);
      const auto answer = client.Exchange(Request("POST", "/record/edit", credentials + c.headers, "{\"a\":1}"));
      ASSERT_TRUE(answer) << c.headers;
      EXPECT_EQ(answer->status, c.status) << credentials << c.headers;
      EXPECT_EQ(journal.Served().size(), before + (c.status == 200 ? 1 : 0)) << c.headers;
    }
  }
  // Without credentials another origin gets an anonymous session of its own.
  THttpClient client(httpPort);
  EXPECT_EQ(client.Exchange(Request("GET", "/record/read", "Origin: http://evil.example\r\n"))->status, 200);
}

TEST_F(HttpExecutionTest, APresentedIdIsNeverAdopted) {
  Start();
  const std::string live = NewSession();
  ASSERT_FALSE(live.empty());
  const std::string liveId = live.substr(0, live.find('.'));
  // Each case names a session without proving ownership: the live number with another secret, the
  // live number alone in the body, and a number made up by the client. All are answered with 200,
  // but under a newly issued session.
  const struct {
    std::string name, request;
  } cases[] = {
      {"wrong secret", Request("GET", "/record/read", Cookie(liveId + ".0123456789ABCDEF0123456789ABCDEF"))},
      {"sid alone", Request("POST", "/record/read", {}, "{\"sid\":" + liveId + ",\"params\":[]}")},
      {"unknown id", Request("GET", "/record/read", Cookie("777.0123456789ABCDEF0123456789ABCDEF"))},
  };
  for (const auto& c : cases) {
    THttpClient client(httpPort);
    const auto answer = client.Exchange(c.request);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 200) << c.name;
    const std::string given = answer->SessionCookie();
    ASSERT_FALSE(given.empty()) << c.name;
    // Only the number before the dot is compared, as a new secret under the old number would still
    // mean that the presented id had been taken over.
    EXPECT_NE(given.substr(0, given.find('.')), liveId) << c.name;
    EXPECT_NE(given.substr(0, given.find('.')), "777") << c.name;
  }
}

TEST_F(HttpExecutionTest, BodiesAreReadAsTheyAreFramed) {
  Start();
  // One connection serves the whole test. Each step therefore also checks that the body before it
  // was consumed to its exact end, or the next request line would be misread.
  THttpClient client(httpPort);
  // A length: exactly that many bytes, and the connection goes on.
  auto answer = client.Exchange(Request("POST", "/record/edit", {}, "{\"a\":\"x y\"}"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("x y"), std::string::npos) << answer->body;
  // Chunks with extensions and trailers.
  answer = client.Exchange(
      "POST /record/edit HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\n{\"b\":\r\n6\r\n\"chunk\r\n2 ; x\r\ny\"\r\n1\r\n}\r\n0\r\nTrailer: t\r\n\r\n");
  // The chunks of 5, 6, 2 and 1 bytes join to {"b":"chunky"}. The word is split across two chunks,
  // so finding it whole shows that sizes, extensions and line ends were removed.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("chunky"), std::string::npos) << answer->body;
  // Expect: 100-continue gets the interim answer first.
  client.Send("POST /record/edit HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Type: application/json\r\n"
              "Content-Length: 7\r\n\r\n");
  // The seven announced bytes are sent only after this answer has been read, so the server cannot
  // have waited for the body first.
  const auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  client.Send("{\"c\":3}");
  answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("\"c\""), std::string::npos);
  // Two GETs in one segment: two answers in order.
  client.Send(Request("GET", "/record/read?n=1") + Request("GET", "/record/read?n=2"));
  // The two declarators are evaluated from left to right, so "one" holds the answer that arrived
  // first.
  const auto one = client.Read(), two = client.Read();
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->body.find("\"1\""), std::string::npos) << one->body;
  EXPECT_NE(two->body.find("\"2\""), std::string::npos) << two->body;
}

TEST_F(HttpExecutionTest, RequestsThatCannotBeReadSafelyAreRefusedAndClosed) {
  THttpSettings settings;
  // The cases below step just over this limit: a declared length of 1001, and chunks of hex 3e8,
  // which is 1000 bytes, plus one more byte.
  settings.MaxBodySize = 1000;
  Start(settings);
  const std::string manyLines = [] {
    std::string lines;
    for (int i = 0; i < 1025; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
    return lines;
  }();
  const struct {
    std::string name, request;
    int status;  // 0: closed without an answer
  } cases[] = {
      {"POST without a length, bytes waiting", "POST /record/edit HTTP/1.1\r\nHost: h\r\n\r\n{\"a\":1}", 411},
      {"gzip", "POST /record/edit HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"no Host", "GET /record/read HTTP/1.1\r\n\r\n", 400},
      {"other expectation", "GET /record/read HTTP/1.1\r\nHost: h\r\nExpect: wishes\r\n\r\n", 417},
      {"1,025 header lines", "GET /record/read HTTP/1.1\r\nHost: h\r\n" + manyLines + "\r\n", 0},
      {"70 KiB of headers", "GET /record/read HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n", 0},
      {"length above the limit", "POST /record/edit HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n", 413},
      {"chunks past the limit",
       "POST /record/edit HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'a') +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    THttpClient client(httpPort);
    // Sent without waiting for an answer, because for some cases the expected result is that none
    // comes.
    client.Send(c.request);
    if (c.status == 0) {
      EXPECT_TRUE(client.ClosedWithin(2s)) << c.name;
      continue;
    }
    const auto answer = client.Read();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    if (c.status == 413) {
      EXPECT_EQ(answer->body, "413 Request Entity Too Long") << c.name;
    }
    EXPECT_TRUE(client.ClosedWithin(2s)) << c.name;
  }
  // Every case has to be stopped before dispatch, so one entry here means that a malformed request
  // was carried out.
  EXPECT_TRUE(journal.Served().empty());
}

TEST_F(HttpExecutionTest, AmbiguousFramingNeverSmugglesARequest) {
  Start();
  // A complete request of its own, with a parameter that can be found in the journal if the server
  // ever takes it for the next one.
  const std::string smuggled = "GET /record/read?smuggled=1 HTTP/1.1\r\nHost: h\r\n\r\n";
  const struct {
    std::string name, head;
  } cases[] = {
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n"},
      {"a signed length", "Content-Length: +5\r\n"},
      {"chunked, then gzip", "Transfer-Encoding: chunked, gzip\r\n"},
      {"a folded line", "X-Folded: a\r\n b\r\nContent-Length: 5\r\n"},
  };
  for (const auto& c : cases) {
    THttpClient client(httpPort);
    // A normal exchange first, so that the ambiguous request arrives on a connection already kept
    // alive.
    ASSERT_EQ(client.Exchange(Request("GET", "/record/read?first=1"))->status, 200) << c.name;
    // The bytes 0 CR LF CR LF are five long and are also a complete final chunk. Read by length 5
    // or as chunks, the body ends at the same place and the hidden GET would be next in line, so
    // only a refusal with a close keeps it from being served.
    client.Send("POST /record/edit HTTP/1.1\r\nHost: h\r\n" + c.head + "\r\n0\r\n\r\n" + smuggled);
    const auto answer = client.Read();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 400) << c.name;
    EXPECT_TRUE(client.ClosedWithin(2s)) << c.name;
  }
  // The introductory requests are in the journal, so the check looks for the parameter and not for
  // an empty list.
  for (const auto& served : journal.Served()) EXPECT_EQ(served.params.find("smuggled"), std::string::npos);
}

TEST_F(HttpExecutionTest, HeadersTrickledInAreClosedAtTheDeadline) {
  Start();
  // Gives access to the raw connection, which is needed to send the header block piece by piece.
  TNativeClient client(httpPort);
  client.connection->Write("GET /record/read HTTP/1.1\r\n");
  const auto took = client.TrickleUntilClosed("Host: h\r\nX-Slow: " + std::string(100, 's') + "\r\n\r\n");
  ASSERT_TRUE(took.has_value());
  // The shortened deadline of 600 ms, far below the 1,500 ms read time-out
  // that each byte alone would keep renewing.
  EXPECT_LT(*took, 1400ms);
  EXPECT_TRUE(journal.Served().empty());
}

TEST_F(HttpExecutionTest, PlainRequestsAreRedirectedToHttpsButTheChallenge) {
  // Set up before the server starts, so that what is logged during the test can be searched at the
  // end.
  TProcessLogTail log;
  StartWithTls();
  // Each answer that attaches no session ends its TCP connection.
  auto answer = THttpClient(httpPort).Exchange(Request("GET", "/x?y=1"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->Header("Location"), "https://127.0.0.1:" + std::to_string(httpsPort) + "/x?y=1");
  EXPECT_EQ(answer->Header("Connection"), "close");
  // The Host would go into the redirect address. One that contains a slash gets 400 and no
  // Location instead.
  answer = THttpClient(httpPort).Exchange("GET /x HTTP/1.1\r\nHost: evil/x\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->Header("Location"), "");
  answer = THttpClient(httpPort).Exchange(Request("GET", "/.well-known/acme-challenge/t", Basic("alice", kAlicePassword)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The redirect and the bad Host were answered without dispatch, so only the challenge request is
  // recorded.
  ASSERT_EQ(journal.Served().size(), 1u);
  EXPECT_EQ(journal.Served()[0].request, TRequests::Web::AcmeChallenge);
  const std::string written = log.Added();
  EXPECT_EQ(written.find(kAlicePassword), std::string::npos);
  // Skips the 21 characters of the header prefix and looks for the next 20. Those are part of the
  // 24 that encode "alice:wonder land", so a logged credential is found even without the header
  // name.
  EXPECT_EQ(written.find(Basic("alice", kAlicePassword).substr(21, 20)), std::string::npos);
  // The method test expects this same phrase when no HTTPS port is set up; here, with one, it must
  // be absent.
  EXPECT_EQ(written.find("travel in clear text"), std::string::npos);
}

TEST(HttpsRedirectLocation, KeepsTheHostAndPutsTheHttpsPort) {
  // The port in the Host is replaced by the given one, and 443 is left out as the default for
  // https. Brackets around an IPv6 address stay, a blank in the path becomes %20, and a Host that
  // is empty or holds a slash, an at sign, a backslash or a blank gives an empty result.
  const struct {
    std::string host;
    uint16_t port;
    std::string document, query, location;
  } cases[] = {
      {"example.org", 443, "/x", "y=1", "https://example.org/x?y=1"},
      {"example.org:8080", 8443, "/x", "", "https://example.org:8443/x"},
      {"[::1]:8080", 8443, "/a b", "", "https://[::1]:8443/a%20b"},
      {"evil/x", 443, "/", "", ""},
      {"user@example.org", 443, "/", "", ""},
      {"a\\b", 443, "/", "", ""},
      {"a b", 443, "/", "", ""},
      {"", 443, "/", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpsRedirectLocation(c.host, c.port, c.document, c.query), c.location) << c.host;
}

TEST_F(HttpExecutionTest, MethodsAreServedAsTheirTypesSay) {
  TProcessLogTail log;
  Start();
  THttpClient client(httpPort);
  auto answer = client.Exchange(Request("POST", "/record/edit", "X-HTTP-Method: PUT\r\n", "{\"a\":1}"));
  ASSERT_TRUE(answer);
  answer = client.Exchange(Request("GET", "/record/read", "X-HTTP-Method: PUT\r\n"));
  ASSERT_TRUE(answer);
  // Lower case on a kept-alive connection.
  answer = client.Exchange("get /record/read HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The override header turned the POST into a PUT but left the GET as it was, and the lower-case
  // method counts as GET.
  auto served = journal.Served();
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(served[0].type, THTTPCommandType::hcPUT);
  EXPECT_EQ(served[1].type, THTTPCommandType::hcGET);
  EXPECT_EQ(served[2].type, THTTPCommandType::hcGET);

  // OPTIONS and HEAD are answered without reaching dispatch and without a cookie, so the journal
  // stays at the three requests above.
  answer = client.Exchange(Request("OPTIONS", "/record/read"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer->Header("Content-Length"), "0");
  EXPECT_TRUE(answer->All("Set-Cookie").empty());
  client.Send(Request("HEAD", "/record/read"));
  answer = client.Read(5s, true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->All("Set-Cookie").empty());
  EXPECT_EQ(journal.Served().size(), 3u);
  EXPECT_NE(log.Added().find("travel in clear text"), std::string::npos);
}

TEST_F(HttpExecutionTest, TheConnectionHeaderDecidesWhetherItStaysOpen) {
  Start();
  // Without a Connection header both versions stay open. An unknown value closes HTTP/1.0 but not
  // HTTP/1.1.
  const struct {
    std::string version, connection;
    bool closes;
  } cases[] = {
      {"HTTP/1.0", "Connection: foo\r\n", true},   {"HTTP/1.0", "Connection: Keep-Alive\r\n", false},
      {"HTTP/1.0", "", false},                     {"HTTP/1.1", "Connection: close\r\n", true},
      {"HTTP/1.1", "Connection: foo\r\n", false},  {"HTTP/1.1", "", false},
  };
  for (const auto& c : cases) {
    THttpClient client(httpPort);
    const auto answer = client.Exchange("GET /record/read " + c.version + "\r\nHost: h\r\n" + c.connection + "\r\n");
    ASSERT_TRUE(answer) << c.version << c.connection;
    EXPECT_EQ(answer->status, 200);
    // For a connection that should stay open, the wait of 200 ms is far below the 1,500 ms read
    // time-out, so an idle close is not mistaken for a wrong decision.
    EXPECT_EQ(client.ClosedWithin(c.closes ? 2s : 200ms), c.closes) << c.version << c.connection;
  }
}

TEST_F(HttpExecutionTest, FailuresBecomeStatusesWithPlainTextBodies) {
  Start();
  const struct {
    std::string name, request;
    int status;
    // The expected text includes its outer quotes, and quotes inside a message are not escaped. An
    // empty string means that the body is not compared.
    std::string body;
  } cases[] = {
      {"cookie not a number", Request("GET", "/record/read", Cookie("abc.0")), 500,
       "\"'abc' is not a valid integer value\""},
      {"dispatch raises", Request("GET", "/record/read?fail=1"), 500, "\"it \"broke\"\""},
      {"unknown request", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 401, "\"* is unknown request\""},
      {"other scheme", Request("GET", "/record/read", "Authorization: Bearer abc\r\n"), 401,
       "\"Unsupported authorization scheme.\""},
      {"body not JSON", Request("POST", "/record/edit", {}, "{nope"), 500, ""},
  };
  for (const auto& c : cases) {
    THttpClient client(httpPort);
    const auto answer = client.Exchange(c.request);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(answer->body, c.body) << c.name;
    }
  }
  // A request line without a blank on a kept-alive connection ends it
  // without an answer.
  THttpClient client(httpPort);
  // Brings the connection into the kept-alive state that the next step needs.
  ASSERT_EQ(client.Exchange(Request("GET", "/record/read"))->status, 200);
  client.Send("garbage\r\n\r\n");
  EXPECT_TRUE(client.ClosedWithin(2s));
}

TEST_F(HttpExecutionTest, ForwardedForCountsOnlyFromATrustedProxy) {
  // The untrusted round must come first, as it is the one that starts the server. The second round
  // changes the settings of the running server and opens a new connection to meet them.
  for (const bool trusted : {false, true}) {
    THttpSettings settings;
    if (trusted) settings.TrustedProxies = {"127.0.0.1"};
    server.SetHttpSettings(settings);
    if (!trusted) server.Start();
    THttpClient client(httpPort);
    const auto answer =
        client.Exchange(Request("GET", "/record/read", "X-Forwarded-For: 203.0.113.9, 198.51.100.7\r\n"));
    ASSERT_TRUE(answer);
    // The client connects from 127.0.0.1. When that address is trusted, the last entry of the
    // header is taken, the one nearest to the proxy, and not the first, which the sender could
    // have written.
    EXPECT_EQ(journal.Served().back().ip, trusted ? "198.51.100.7" : "127.0.0.1");
  }
}

TEST_F(HttpExecutionTest, AnInvalidHttpConnectionIsDroppedByAnotherRequest) {
  Start();
  THttpClient idle(httpPort);
  const auto answer = idle.Exchange(Request("GET", "/record/read"));
  ASSERT_TRUE(answer);
  // Marks the session invalid from outside, while its client sits idle and sends nothing that
  // would make the server look at it.
  Listed(answer->SessionCookie())->SetNotValid();
  THttpClient other(httpPort);
  ASSERT_TRUE(other.Exchange(Request("GET", "/record/read")));
  EXPECT_TRUE(idle.ClosedWithin(2s));
}

}  // namespace
}  // namespace kz::testing
