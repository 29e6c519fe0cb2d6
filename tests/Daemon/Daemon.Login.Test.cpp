// Logins through the built program: each test runs korvella.server on an
// embedded system database of its own, initialised as the run script does
// it, and logs in over the native protocol (our own frames, on 127.0.0.1) and
// over HTTP (the curl program, as browsers and scripts would).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../Support/TestFolder.h"
#include "Common.Data.h"
#include "Common.Text.h"
#include "DaemonHarness.h"
#include "Socket.Client.h"
#include "Socket.Connection.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ErrorOf;
using testing::LoggedIn;
using testing::THttpAnswer;
using testing::TNamedValues;
using testing::TNativeConnection;

// InitialiseSystem gives root this password, so it holds from the first login of every test until
// a test changes it.
constexpr const char* kRootPassword = "Root-Secret-7";
// The ID of the built-in root row. It is compared with SameText, as the case of the hex digits may
// differ, and sent as ID when root's password is changed over HTTP.
constexpr const char* kRootID = "0000000000000000000000000000000A";

// SetUp only prepares an installation. Each test calls StartServer itself, because some have work
// to do first: one writes a login page into the program folder, another passes extra configuration
// switches. Connect and Http are usable only after that call, since it picks the ports.
class DaemonLogin : public testing_support::TTempFolderTest {
 protected:
  // The base class goes first, because the installation is built on its fDir.
  void SetUp() override {
    TTempFolderTest::SetUp();
    fInstallation = std::make_unique<testing::TServerInstallation>(fDir);
  }
  // The reverse order of SetUp: the installation is destroyed before the base class tears down the
  // folder it works in.
  void TearDown() override {
    fInstallation.reset();
    TTempFolderTest::TearDown();
  }

  // Configures instance T1 (with more -configure switches), initialises its
  // system database with root's password and starts it. Each test needs a
  // database of its own: the storage row that the initialisation writes
  // names the database file, and the server works on that file, so a copy
  // of a database would change its original.
  void StartServer(const std::vector<std::string>& switches = {}) {
    // The ports are picked first because Configure and StartServer must get the same set, and
    // Connect and Http read it later. The system database must be initialised after the
    // configuration and before the start, or root would have no password to log in with.
    fPorts = testing::FreeServerPorts();
    fInstallation->Configure("T1", fPorts, PathOf("data/"), switches);
    fInstallation->InitialiseSystem("T1", kRootPassword);
    fInstallation->StartServer("T1", fPorts);
  }

  // The computer name goes with the login and is the text that openedSessions lists, so a test
  // that looks for connections there gives each role a name of its own.
  TNativeConnection Connect(const std::string& computer) const { return TNativeConnection(fPorts.Native, computer); }

  // One curl run against `path` of the HTTP port.
  testing::THttpAnswer Http(const std::string& path, const std::vector<std::string>& arguments = {}) {
    // The counter goes up before it is used, so the runs of one test work under curl-1, curl-2 and
    // so on, and no run overwrites the output of an earlier one.
    return testing::Curl(fPorts.Http, path, arguments, PathOf("curl-" + std::to_string(++fCurlRuns)));
  }
  // curl splits the -u value at the first colon, so a password may contain one but a user name may
  // not.
  static std::vector<std::string> Basic(const std::string& user, const std::string& password) {
    return {"-u", user + ":" + password};
  }

  // A local user with a password, added by a connection logged in as root.
  static void AddUser(TNativeConnection& root, const std::string& id, const std::string& name,
                      const std::string& password) {
    // The user is made in two steps: Add carries no password, and PasswordReset then sets one for
    // the same ID. A failed ASSERT here leaves only this helper, not the calling test, which then
    // notices at the user's first login.
    const auto added = root.Post(TRequests::Grantee::Add,
                                 {{"ID", Variant(id)},
                                  {"NAME", Variant(name)},
                                  {"LABEL", Variant(name)},
                                  {"DSDN", Variant("")},
                                  {"ENABLED", Variant(true)},
                                  {"TYP", Variant(int32_t{1})},
                                  {"DESCRIPTION", Variant("")},
                                  {"OCCUPATION", Variant("")},
                                  {"TITLE", Variant("")},
                                  {"EMAIL", Variant("")},
                                  {"LOCKPER", Variant(int32_t{0})}});
    ASSERT_TRUE(added->Result("success").AsBoolean()) << ErrorOf(*added).Description;
    // On the native protocol the password goes through CryptPassword, as it does in a native
    // login; the HTTP form fields carry it as plain text.
    const auto reset = root.Post(TRequests::Grantee::PasswordReset,
                                 {{"ID", Variant(id)}, {"PWD", Variant(CryptPassword(password))}});
    ASSERT_TRUE(reset->Result("success").AsBoolean()) << ErrorOf(*reset).Description;
  }

  std::unique_ptr<testing::TServerInstallation> fInstallation;
  // Holds no usable ports until StartServer has filled it.
  testing::TServerPorts fPorts;
  // Counts the curl runs of one test. Besides the paths in Http, the login page test derives the
  // names of its cookie jars from it.
  int fCurlRuns = 0;
};

TEST_F(DaemonLogin, NativeLoginOfRootAnswersItsSessionWithOrWithoutRecordSets) {
  StartServer();
  TNativeConnection connection = Connect("NATIVE-PC");
  const auto full = connection.Login("root", kRootPassword);
  ASSERT_TRUE(LoggedIn(*full)) << ErrorOf(*full).Description;
  EXPECT_TRUE(full->Result("success").AsBoolean());
  const Variant sid = full->Result("sid", Variant());
  // The default for a missing sid is an empty Variant, so this check on the type also fails when
  // the answer has no sid at all.
  EXPECT_EQ(sid.VarType(), varInt64);
  EXPECT_NE(sid.AsInt64(), 0);
  // An ASSERT, because the lines below take record sets 0 and 1 by index.
  ASSERT_EQ(full->GetData().Count(), 2);
  for (int32_t i = 0; i < 2; ++i) EXPECT_TRUE(full->GetData().Get(i)->GetEncoded()) << i;
  // The first record set is the grantee's own row.
  TStream* first = full->GetData().Get(0)->GetStream();
  ASSERT_NE(first, nullptr);
  // The load reads from the current position, so the stream is rewound first.
  first->SetPosition(0);
  const Ref<TData> grantee = New<TData>();
  grantee->LoadFromStream(*first, TDataSerializationFormat::dsfBinary);
  ASSERT_GE(grantee->GetRecordsCount(), 1);
  EXPECT_EQ(VarToStr(grantee->GetValueByName(0, "NAME")), "root");
  EXPECT_TRUE(SameText(VarToStr(grantee->GetValueByName(0, "ID")), kRootID));

  TNativeConnection other = Connect("NATIVE-PC-2");
  // With loginNoData the login still opens a session and returns its sid, but the record sets are
  // left out.
  const auto bare = other.Login("root", kRootPassword, {{"loginNoData", Variant(true)}});
  EXPECT_TRUE(LoggedIn(*bare)) << ErrorOf(*bare).Description;
  EXPECT_TRUE(bare->GetResults().Exists("sid"));
  EXPECT_EQ(bare->GetData().Count(), 0);

  // The project's node link logs in the same way, on plain TCP once TLS
  // found no TLS server.
  TClientConnectionOptions options;
  // The native port of this server speaks plain TCP, so without the fallback the connection would
  // fail after the TLS attempt. UsingTLS below confirms that the fallback was taken.
  options.AllowPlainFallback = true;
  TSocketClientConnection client(options);
  client.SetHost("127.0.0.1");
  client.SetPort(fPorts.Native);
  client.SetApplicationType("korv.ella.tests");
  client.Connect();
  EXPECT_FALSE(client.UsingTLS());
  // These are the parameters a native login needs, written out by hand because this client does
  // not go through TNativeConnection::Login.
  const Ref<TParameters> params = New<TParameters>();
  params->Add("username", Variant("root"));
  params->Add("password", Variant(CryptPassword(kRootPassword)));
  params->Add("COMPUTER_NAME", Variant("NODE-LINK"));
  params->Add("COMPUTER_UID", Variant(TNativeConnection::kComputerUID));
  params->Add("loginNoData", Variant(true));
  const Ref<TParameters> results = New<TParameters>();
  client.PostRequest(TRequests::Grantee::Login, params, results, nullptr, false, 0);
  // The default of false makes a missing loginSuccess count as a failed login.
  EXPECT_TRUE(results->Value("loginSuccess", Variant(false)).AsBoolean());
  EXPECT_TRUE(results->Exists("sid"));
}

// A login the server refuses for its parameters changes nothing: the same
// connection logs in right afterwards. A CR LF in a computer name never
// reaches a log line, where it would forge entries.
TEST_F(DaemonLogin, NativeLoginWithMissingOrForgedParametersIsRefused) {
  StartServer();
  // The text after the CR LF has the shape of a log entry of its own: written raw, it would start
  // a new line and pass for a real one.
  const std::string forged = "FORGED\r\n[01/01/2026 00:00:00.000] [1] forged entry";
  // Each row changes an otherwise valid root login: `without` names the standard parameters to
  // leave out, `more` those to add. The last row uses both on COMPUTER_NAME, so that the forged
  // name takes the place of the usual one.
  const struct {
    const char* what;
    TNamedValues more;
    std::vector<std::string> without;
    std::string description;
  } cases[] = {
      {"no computer name", {}, {"COMPUTER_NAME"}, "Mandatory parameter COMPUTER_NAME is missing"},
      {"no computer id", {}, {"COMPUTER_UID"}, "Mandatory parameter COMPUTER_UID is missing"},
      {"no user", {}, {"username"}, "Mandatory parameter username is missing"},
      {"no password", {}, {"password"}, "Mandatory parameter password is missing"},
      {"CR LF in the computer name",
       {{"COMPUTER_NAME", Variant(forged)}},
       {"COMPUTER_NAME"},
       "Parameter COMPUTER_NAME contains control characters"},
  };
  for (const auto& c : cases) {
    TNativeConnection connection = Connect("PLAIN-PC");
    const auto refused = connection.Login("root", kRootPassword, c.more, c.without);
    EXPECT_FALSE(refused->Result("success").AsBoolean()) << c.what;
    // The whole text is compared, so each row proves that its own parameter caused the refusal and
    // not another one.
    EXPECT_EQ(ErrorOf(*refused).Description, c.description) << c.what;
    EXPECT_FALSE(refused->GetResults().Exists("sid")) << c.what;
    const auto next = connection.Login("root", kRootPassword, {{"loginNoData", Variant(true)}});
    EXPECT_TRUE(LoggedIn(*next)) << c.what << ": " << ErrorOf(*next).Description;
  }

  // Cuts the name after its line feed, which leaves "FORGED", CR and LF. Finding these bytes means
  // the raw line break was written; a log that mentions the name in an escaped form does not
  // match.
  const std::string forgedLine = forged.substr(0, forged.find('\n') + 1);
  for (const auto& entry : fs::recursive_directory_iterator(fInstallation->LogFolder())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(ReadFile(entry.path().string()).find(forgedLine), std::string::npos) << entry.path();
  }
  // The output of the server process is kept apart from the log folder, so it is searched as well.
  EXPECT_EQ(ReadFile(fInstallation->ServerOutput()).find(forgedLine), std::string::npos);
}

// A login that found no grantee, and a logout, are answered; then the
// server ends the TCP connection of the connection they left not valid, so
// nothing more is served on it, and an administrator no longer sees it
// among the open logins.
TEST_F(DaemonLogin, FailedLoginAndLogoutEndTheConnection) {
  StartServer();
  TNativeConnection observer = Connect("OBSERVER-PC");
  ASSERT_TRUE(LoggedIn(*observer.Login("root", kRootPassword)));
  // Asks again on each call, through the observer's root session, so that the waits below see the
  // current list.
  const auto openLogins = [&] {
    return VarToStr(observer.Post(TRequests::Grantee::SessionsRead)->Result("openedSessions", Variant()));
  };
  const auto listed = [&](const char* computer) { return openLogins().find(computer) != std::string::npos; };

  // A known user with a wrong password and an unknown user with a valid one must get the same
  // answer, so that it does not tell which names exist.
  for (const auto& [user, password] : {std::pair<const char*, const char*>{"root", "not-the-password"},
                                       {"nobody", kRootPassword}}) {
    // Each follow-up request needs a fresh connection, because the failed login has used up the
    // one before: two users times two requests make four connections.
    for (const int32_t next : {TRequests::Record::Read, TRequests::Grantee::KeepAlive}) {
      TNativeConnection wrong = Connect("WRONG-PC");
      const auto failed = wrong.Login(user, password);
      // Here success says only that the request was processed. The outcome of the login is in
      // loginSuccess, which must be present and false.
      EXPECT_TRUE(failed->Result("success").AsBoolean()) << user << ": " << ErrorOf(*failed).Description;
      EXPECT_TRUE(failed->GetResults().Exists("loginSuccess")) << user;
      EXPECT_FALSE(LoggedIn(*failed)) << user;
      EXPECT_FALSE(failed->GetResults().Exists("sid")) << user;
      EXPECT_EQ(failed->GetData().Count(), 0) << user;
      // The exception is the proof that the connection was closed: a server that merely refused
      // the request would send an answer, and Post would return it.
      EXPECT_THROW(wrong.Post(next), ETransportError) << user << " " << next;
    }
  }
  // The list is polled for up to five seconds, as the entry need not be gone at the moment the
  // client notices the closed connection.
  EXPECT_TRUE(testing::WaitFor([&] { return !listed("WRONG-PC"); }, 5s)) << openLogins();

  TNativeConnection connection = Connect("LOGOUT-PC");
  ASSERT_TRUE(LoggedIn(*connection.Login("root", kRootPassword)));
  // Shows that the session works and is listed before the logout; without this, its absence
  // afterwards would prove nothing.
  EXPECT_TRUE(connection.Post(TRequests::Grantee::KeepAlive)->Result("success").AsBoolean());
  EXPECT_TRUE(listed("LOGOUT-PC")) << openLogins();
  const auto logout = connection.Post(TRequests::Grantee::Logout);
  EXPECT_TRUE(logout->Result("success").AsBoolean()) << ErrorOf(*logout).Description;
  // Even a login with the right password is not served after a logout, so a client has to open a
  // new connection.
  EXPECT_THROW(connection.Login("root", kRootPassword), ETransportError);
  EXPECT_TRUE(testing::WaitFor([&] { return !listed("LOGOUT-PC"); }, 5s)) << openLogins();

  // A logout without a login succeeds too, and ends the connection in the same way.
  TNativeConnection never = Connect("NEVER-PC");
  const auto nothing = never.Post(TRequests::Grantee::Logout);
  EXPECT_TRUE(nothing->Result("success").AsBoolean()) << ErrorOf(*nothing).Description;
  EXPECT_THROW(never.Post(TRequests::Grantee::KeepAlive), ETransportError);
}

TEST_F(DaemonLogin, PlainUserSeesOnlyHisOwnOtherConnectionsAndAddsNoGrantees) {
  StartServer();
  TNativeConnection root = Connect("ROOT-PC");
  ASSERT_TRUE(LoggedIn(*root.Login("root", kRootPassword)));
  AddUser(root, "A11CE00000000000000000000000000A", "alice", "alice-pw-1");
  AddUser(root, "B0B0000000000000000000000000000B", "bob", "bob-pw-1");
  TNativeConnection first = Connect("ALICE-ONE");
  TNativeConnection second = Connect("ALICE-TWO");
  TNativeConnection bob = Connect("BOB-PC");
  TNativeConnection refused = Connect("ALICE-REFUSED");
  ASSERT_TRUE(LoggedIn(*first.Login("alice", "alice-pw-1")));
  ASSERT_TRUE(LoggedIn(*second.Login("alice", "alice-pw-1")));
  ASSERT_TRUE(LoggedIn(*bob.Login("bob", "bob-pw-1")));
  // This connection must not turn up in alice's lists below, although it used her name.
  ASSERT_FALSE(LoggedIn(*refused.Login("alice", "wrong")));

  // The lists are compared exactly: each of alice's two connections sees just the other one, not
  // itself, root, bob or the refused login. Bob has a single connection, so his list is empty.
  const struct {
    TNativeConnection* connection;
    const char* want;
  } cases[] = {{&first, "ALICE-TWO"}, {&second, "ALICE-ONE"}, {&bob, ""}};
  for (const auto& c : cases) {
    const auto sessions = c.connection->Post(TRequests::Grantee::SessionsRead);
    ASSERT_TRUE(sessions->Result("success").AsBoolean()) << ErrorOf(*sessions).Description;
    EXPECT_EQ(VarToStr(sessions->Result("openedSessions", Variant())), c.want) << c.connection->Computer();
  }
  // The shipped access list lets every user read the grantees; adding
  // one needs the create right, which a plain user does not hold.
  const auto grantees = first.Post(TRequests::Grantee::Read);
  EXPECT_TRUE(grantees->Result("success").AsBoolean()) << ErrorOf(*grantees).Description;
  EXPECT_EQ(grantees->GetData().Count(), 1);
  // The same parameters that AddUser sends as root, so the refusal comes from the missing right
  // and not from a missing parameter.
  const auto added = first.Post(TRequests::Grantee::Add,
                                {{"ID", Variant("CA201000000000000000000000000000")}, {"NAME", Variant("carol")},
                                 {"LABEL", Variant("")}, {"DSDN", Variant("")}, {"ENABLED", Variant(true)},
                                 {"TYP", Variant(int32_t{1})}, {"DESCRIPTION", Variant("")},
                                 {"OCCUPATION", Variant("")}, {"TITLE", Variant("")}, {"EMAIL", Variant("")},
                                 {"LOCKPER", Variant(int32_t{0})}});
  EXPECT_FALSE(added->Result("success").AsBoolean());
  EXPECT_TRUE(ErrorOf(*added).Description.starts_with("You do not have ")) << ErrorOf(*added).Description;
  // An administrator sees every other connection.
  const std::string all = VarToStr(root.Post(TRequests::Grantee::SessionsRead)->Result("openedSessions", Variant()));
  for (const char* computer : {"ALICE-ONE", "ALICE-TWO", "BOB-PC"})
    EXPECT_NE(all.find(computer), std::string::npos) << all;
}

TEST_F(DaemonLogin, HttpBasicCredentialsAndTheSessionCookieServeRootOnly) {
  StartServer();
  const std::string jar = PathOf("cookies");
  // The lambda is called on the spot to add curl's -c switch to the credentials, which makes this
  // run save the session cookie in the jar.
  const THttpAnswer basic = Http("/grantee/read", [&] {
    std::vector<std::string> arguments = Basic("root", kRootPassword);
    arguments.insert(arguments.end(), {"-c", jar});
    return arguments;
  }());
  ASSERT_EQ(basic.Status, 200) << basic.Head << basic.Body;
  EXPECT_NE(basic.Header("Content-Type").find("application/json"), std::string::npos) << basic.Head;
  EXPECT_NE(basic.Body.find("\"NAME\":\"root\""), std::string::npos) << basic.Body;
  const std::string cookie = basic.SessionCookie();
  ASSERT_TRUE(cookie.starts_with("IDHTTPSESSIONID=")) << basic.Head;
  // The part after the dot is the secret. Without a dot, the cut further down would leave the
  // whole cookie, and the test of a cookie without its secret would send a valid one.
  ASSERT_NE(cookie.find('.'), std::string::npos) << cookie;

  // Wrong credentials are answered with 401 and are not downgraded to an anonymous request,
  // whether the user exists or not.
  EXPECT_EQ(Http("/grantee/read", Basic("root", "not-the-password")).Status, 401);
  EXPECT_EQ(Http("/grantee/read", Basic("nobody", kRootPassword)).Status, 401);
  // Without credentials the request runs as anonymous, who may not read
  // grantees.
  const THttpAnswer anonymous = Http("/grantee/read");
  EXPECT_NE(anonymous.Status, 200) << anonymous.Body;
  EXPECT_EQ(anonymous.Body.find("\"NAME\":\"root\""), std::string::npos) << anonymous.Body;
  EXPECT_NE(anonymous.Body.find("You do not have "), std::string::npos) << anonymous.Body;

  // Each curl run is a new TCP connection: the cookie alone finds the
  // session, as long as its secret is the one the server gave.
  const THttpAnswer byJar = Http("/grantee/read", {"-b", jar});
  EXPECT_EQ(byJar.Status, 200) << byJar.Body;
  EXPECT_NE(byJar.Body.find("\"NAME\":\"root\""), std::string::npos) << byJar.Body;
  std::string altered = cookie;
  // Changes just the last character, and always to a different one: '0' becomes '1', anything else
  // becomes '0'. The session part stays right and only the secret is wrong.
  altered.back() = altered.back() == '0' ? '1' : '0';
  const THttpAnswer forged = Http("/grantee/read", {"-b", altered});
  EXPECT_NE(forged.Status, 200) << forged.Body;
  EXPECT_EQ(forged.Body.find("\"NAME\":\"root\""), std::string::npos) << forged.Body;
  // Keeps the name and the part before the dot, which alone must not be enough to find the
  // session.
  const std::string withoutSecret = cookie.substr(0, cookie.find('.'));
  EXPECT_NE(Http("/grantee/read", {"-b", withoutSecret}).Status, 200);

  const THttpAnswer logout = Http("/logout", {"-b", cookie});
  EXPECT_EQ(logout.Status, 200) << logout.Body;
  // The cookie is unchanged and worked before, so the refusal shows that the logout ended the
  // session on the server and did not merely tell the browser to drop the cookie.
  const THttpAnswer afterLogout = Http("/grantee/read", {"-b", cookie});
  EXPECT_NE(afterLogout.Status, 200) << afterLogout.Body;
  EXPECT_EQ(afterLogout.Body.find("\"NAME\":\"root\""), std::string::npos) << afterLogout.Body;
}

TEST_F(DaemonLogin, HttpLoginPageAndRedirectsStayOnThisServer) {
  // A minimal template that is all placeholder: the body of the answer then shows exactly what the
  // server put in for {URL}.
  WriteFile(fInstallation->Bin() + "login.html", "<a href=\"{URL}\">");
  StartServer();
  // A path on this server comes back escaped for HTML, so & turns into &amp; and <x> into
  // &lt;x&gt;. Targets that browsers take to another host, including //evil and /\evil, give an
  // empty link, as does a missing redirectURL.
  const struct {
    const char* redirect;
    const char* link;
  } pages[] = {
      {"/app?a=1&b=<x>", "/app?a=1&amp;b=&lt;x&gt;"},
      {"/stats/logs", "/stats/logs"},
      {"http://example.invalid/", ""},
      {"//evil", ""},
      {"/\\evil", ""},
      {nullptr, ""},
  };
  for (const auto& c : pages) {
    // With -G curl puts the encoded data into the query string and sends a GET instead of a POST.
    std::vector<std::string> query = {"-G"};
    if (c.redirect) query.insert(query.end(), {"--data-urlencode", std::string("redirectURL=") + c.redirect});
    const THttpAnswer page = Http("/login", query);
    const char* name = c.redirect ? c.redirect : "(none)";
    EXPECT_EQ(page.Status, 200) << name << page.Head;
    EXPECT_EQ(page.Body, std::string("<a href=\"") + c.link + "\">") << name;
    EXPECT_EQ(page.Header("Cache-Control"), "no-cache") << name << page.Head;
    EXPECT_NE(page.Header("Content-Type").find("text/html"), std::string::npos) << name << page.Head;
  }

  // The redirect depends on the target alone, not on the password: /home is followed even after a
  // failed login, while a good login with a foreign target is not redirected. The bare placeholder
  // {URL} is refused as well, as it is no path.
  const struct {
    const char* redirect;
    const char* password;
    bool redirected;
  } posts[] = {
      {"/home", kRootPassword, true},     {"/home", "not-the-password", true}, {"//evil", kRootPassword, false},
      {"/\\evil", kRootPassword, false},  {"{URL}", kRootPassword, false},
      {"http://example.invalid/", kRootPassword, false},
  };
  for (const auto& c : posts) {
    // The counter is read before the run. The six pages above leave it at 6 and each pass makes
    // two runs, so the jars are jar-6, jar-8 and so on, and no pass inherits the cookie of
    // another.
    const std::string jar = PathOf("jar-" + std::to_string(fCurlRuns));
    const THttpAnswer answer =
        Http("/login", {"-c", jar, "--data-urlencode", "username=root", "--data-urlencode",
                        std::string("password=") + c.password, "--data-urlencode",
                        std::string("redirectURL=") + c.redirect});
    const std::string what = std::string(c.redirect) + " " + c.password;
    if (c.redirected) {
      EXPECT_EQ(answer.Status, 302) << what << answer.Head;
      EXPECT_EQ(answer.Header("Location"), c.redirect) << what << answer.Head;
    } else {
      EXPECT_NE(answer.Status, 302) << what << answer.Head;
      EXPECT_EQ(answer.Header("Location"), "") << what << answer.Head;
    }
    // The form's login holds for the cookie the answer set.
    const bool root = c.password == std::string_view(kRootPassword);
    // The login must hold even where the redirect was refused, and must not hold after a wrong
    // password although that answer did redirect.
    EXPECT_EQ(Http("/grantee/read", {"-b", jar}).Status == 200, root) << what;
  }
}

TEST_F(DaemonLogin, PasswordChangedOverHttpLogsInOverBothProtocols) {
  StartServer();
  const std::string changed = "Changed-Over-Http-9";
  // Root is authenticated by the credentials of this very request, and the old password goes along
  // once more as OLD_PWD.
  const THttpAnswer change =
      Http("/grantee/password/change",
           {"-u", std::string("root:") + kRootPassword, "--data-urlencode", std::string("ID=") + kRootID,
            "--data-urlencode", "PWD=" + changed, "--data-urlencode", std::string("OLD_PWD=") + kRootPassword});
  ASSERT_EQ(change.Status, 200) << change.Head << change.Body;

  // Both protocols are tried with both passwords: the new one must work and the old one must fail,
  // which shows that they check the same stored password.
  EXPECT_EQ(Http("/grantee/read", Basic("root", changed)).Status, 200);
  EXPECT_EQ(Http("/grantee/read", Basic("root", kRootPassword)).Status, 401);
  EXPECT_FALSE(LoggedIn(*Connect("AFTER-CHANGE").Login("root", kRootPassword)));
  // The temporary connection is gone at the end of this statement; only the answer is kept for the
  // check.
  const auto login = Connect("AFTER-CHANGE").Login("root", changed);
  EXPECT_TRUE(LoggedIn(*login)) << ErrorOf(*login).Description;
}

TEST_F(DaemonLogin, LoadBalancingRedirectsAlternateUntilForbidden) {
  // Nothing has to listen on these ports, because the test only compares the addresses and does
  // not follow the redirects.
  const std::string nodes[] = {"127.0.0.1:" + std::to_string(testing::FreePort()),
                               "127.0.0.1:" + std::to_string(testing::FreePort())};
  StartServer({"-loadbalancing", nodes[0] + ";" + nodes[1]});
  for (int i = 0; i < 4; ++i) {
    TNativeConnection connection = Connect("BALANCED-PC");
    const auto redirected = connection.Login("root", kRootPassword);
    EXPECT_TRUE(redirected->Result("success").AsBoolean()) << i << ErrorOf(*redirected).Description;
    EXPECT_FALSE(LoggedIn(*redirected)) << i;
    // The nodes take turns across connections: logins 0 and 2 get nodes[0], logins 1 and 3 get
    // nodes[1]. This relies on no other native login reaching the server before the loop.
    EXPECT_EQ(VarToStr(redirected->Result("loginRedirect", Variant())), nodes[i % 2]) << i;
    EXPECT_FALSE(redirected->GetResults().Exists("sid")) << i;
    // A redirected login took no session.
    EXPECT_EQ(ErrorOf(*connection.Post(TRequests::Grantee::SessionsRead)).Code, "101") << i;
  }
  TNativeConnection here = Connect("BALANCED-PC");
  // The client's loginRedirect of false forbids the redirect. In answers the same name carries the
  // address of the node, so it must be absent here.
  const auto login = here.Login("root", kRootPassword, {{"loginRedirect", Variant(false)}});
  EXPECT_TRUE(LoggedIn(*login)) << ErrorOf(*login).Description;
  EXPECT_TRUE(login->GetResults().Exists("sid"));
  EXPECT_FALSE(login->GetResults().Exists("loginRedirect"));
  // HTTP clients cannot follow a redirect of the login the server makes for
  // them: they are served here.
  const THttpAnswer http = Http("/grantee/read", Basic("root", kRootPassword));
  EXPECT_EQ(http.Status, 200) << http.Head << http.Body;
}

}  // namespace
}  // namespace kz
