// The grantee administration requests of the connection, driven with the
// real request objects against a session that records the grantee
// operations it is asked for.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Common.Data.h"
#include "Common.PasswordHash.h"
#include "Common.Utils.h"
#include "ErrorText.h"
#include "Server.Socket.h"
#include "ServerConnectionSupport.h"
#include "Socket.HTTP.h"
#include "Socket.Request.h"
#include "Socket.Server.MIME.h"

namespace kz::testing {
namespace {

// Sends numbered requests through a logged-in connection into a session that writes each grantee
// call down as one text line, then compares these lines with the expected ones. Native and Http
// build a request from name/value pairs, let ProcessRequest handle it and boil the outcome down to
// an error text, on the native side with a payload count. The fixture makes server, connection and
// session anew for each test. Calls pile up in fCalls, so a test clears the list where it wants to
// see only what its next request did.
constexpr const char* kAlice = "000000000000000000000000000000A1";

// Records "Operation arg ..." per grantee operation; reads answer an empty
// record set.
class RecordingSession final : public TServerSession {
 public:
  using TServerSession::TServerSession;
  Ref<IData> GranteesRead() override { return Note("GranteesRead"); }
  // The two read forms leave different lines, "GranteesRead" and for example "GranteesRead 2", so
  // a test can tell whether a type was passed at all.
  Ref<IData> GranteesRead(uint16_t type) override { return Note("GranteesRead " + std::to_string(type)); }
  void GranteeAdd(const std::string& id, const std::string& name, const std::string& label, const std::string& dn,
                  bool enabled, uint16_t type, const std::string& description, const std::string& occupation,
                  const std::string& title, const std::string& email, int32_t lockingPeriod) override {
    // The record set that Note returns is dropped, as the method has no result; a write shows only
    // through its line in fCalls.
    Note("GranteeAdd " + Fields(id, name, label, dn, enabled, type, description, occupation, title, email, lockingPeriod));
  }
  void GranteeEdit(const std::string& id, const std::string& name, const std::string& label, const std::string& dn,
                   bool enabled, uint16_t type, const std::string& description, const std::string& occupation,
                   const std::string& title, const std::string& email, int32_t lockingPeriod) override {
    Note("GranteeEdit " + Fields(id, name, label, dn, enabled, type, description, occupation, title, email, lockingPeriod));
  }
  void GranteeDelete(const std::string& id) override { Note("GranteeDelete " + id); }
  Ref<IData> GranteeMembersRead(const std::string& id, const std::string& dn) override {
    // The bar keeps an empty argument visible: id "A" with an empty dn gives "A|".
    return Note("GranteeMembersRead " + id + "|" + dn);
  }
  Ref<IData> GranteeMemberOfRead(const std::string& id, const std::string& dn) override {
    return Note("GranteeMemberOfRead " + id + "|" + dn);
  }
  void GranteeRelationAdd(const std::string& id, const std::string& parent) override {
    Note("GranteeRelationAdd " + id + "|" + parent);
  }
  void GranteeRelationDelete(const std::string& id, const std::string& parent) override {
    Note("GranteeRelationDelete " + id + "|" + parent);
  }
  void GranteeChangePassword(const std::string& id, const std::string& password, const std::string& old) override {
    Note("GranteeChangePassword " + id + "|" + password + "|" + old);
  }
  void GranteeResetPassword(const std::string& id, const std::string& password) override {
    Note("GranteeResetPassword " + id + "|" + password);
  }
  void GranteeChangeLanguage(const std::string& id, const std::string& language) override {
    Note("GranteeChangeLanguage " + id + "|" + language);
  }

  // Kept in call order. The session never empties it, so lines from earlier requests stay until a
  // test clears them.
  std::vector<std::string> fCalls;

 private:
  // Makes a fresh TData per call, so no two reads share a record set. The temporary from New lives
  // to the end of the expression, so the returned Ref is built from the raw pointer while the
  // object is still held.
  Ref<IData> Note(std::string call) {
    fCalls.push_back(std::move(call));
    return Ref<IData>(New<TData>().get());
  }
  // Flattens the arguments of an add or edit into one string, so that a whole call is checked by a
  // single comparison. Empty texts leave adjacent bars: name "n" with empty label and dn gives
  // "n|||enabled".
  static std::string Fields(const std::string& id, const std::string& name, const std::string& label,
                            const std::string& dn, bool enabled, uint16_t type, const std::string& description,
                            const std::string& occupation, const std::string& title, const std::string& email,
                            int32_t lockingPeriod) {
    return id + "|" + name + "|" + label + "|" + dn + "|" + (enabled ? "enabled" : "disabled") + "|" +
           std::to_string(type) + "|" + description + "|" + occupation + "|" + title + "|" + email + "|" +
           std::to_string(lockingPeriod);
  }
};

class GranteeConnection final : public TKzSocketServerConnection {
 public:
  using TKzSocketServerConnection::TKzSocketServerConnection;
  // Puts the given session in with a fixed user name and password digest, so no login request has
  // to run before a grantee request can.
  void LogIn(const Ref<IServerSession>& session) { SetLoggedIn(session, "alice", PasswordDigest("secret")); }
};

// Swallows what the HTTP response writes, because the HTTP side is judged by the raised error and
// the recorded calls, not by the bytes sent.
class TDiscardedOutput final : public THTTPOutput {
 public:
  void Write(std::span<const std::string_view>) override {}
};

using Params = std::vector<std::pair<std::string, Variant>>;

class GranteeRequestsTest : public ::testing::Test {
 protected:
  GranteeRequestsTest() {
    InstallServerRequestMappings();
    // The cast relies on the factory of list making GranteeConnection objects; change the two
    // together, since dynamic_cast yields null for another class.
    connection = dynamic_cast<GranteeConnection*>(list.Add("korv.ella.client").get());
    connection->SetComputer("PC-7");
    session = New<RecordingSession>(Ref<IkzServer>(server.get()), 5);
    connection->LogIn(Ref<IServerSession>(session.get()));
  }
  ~GranteeRequestsTest() override {
    // This body runs before the members are destroyed, so connections and sessions are let go
    // while the server still exists. The connection pointer must not be used after this line.
    list.Clear();
    server->fSessions->Clear();
  }

  // The "error" text of a native request ("" when it succeeded) and its
  // payload count.
  std::pair<std::string, int32_t> Native(int32_t number, const Params& params) {
    TSocketRequest request;
    request.SetRequestID(number);
    for (const auto& [name, value] : params) request.AddParam(name, value);
    TSocketResponse response;
    connection->ProcessRequest(request, response);
    // The default of false makes a response without a "success" result count as failed.
    if (response.Result("success", Variant(false)).AsBoolean()) {
      for (int32_t i = 0; i < response.GetData().Count(); ++i)
        EXPECT_TRUE(response.GetData().Get(i)->GetEncoded()) << "native payloads are encoded";
      return {"", response.GetData().Count()};
    }
    // Tests compare with what ErrorDescription makes of the "error" result, not with its raw
    // value. The count is a fixed 0 here and tells nothing about payloads in a failed response.
    return {ErrorDescription(VarToStr(response.Result("error", Variant()))), 0};
  }
  // What ProcessRequest raised over HTTP, "" when it returned.
  std::string Http(const std::string& path, const Params& params) {
    // The switch is not undone afterwards and Native does not set it back, so a test that uses
    // both protocols sends its native requests first.
    connection->SetIsHTTP(true);
    THTTPRequest request;
    request.SetDocument(path);
    for (const auto& [name, value] : params) request.GetParams().Add(name, value);
    TDiscardedOutput output;
    THTTPResponse response(output, request, mime);
    try {
      // Only Exception is turned into text; anything else thrown leaves the helper and fails the
      // test.
      connection->ProcessRequest(request, response);
    } catch (const Exception& error) {
      return error.what();
    }
    return {};
  }

  // Declared before list and session: members are built in this order and destroyed in reverse, so
  // the fixture's Ref to the server goes after both.
  Ref<TMessageServer> server = New<TMessageServer>();
  // The lambda captures the fixture and reads server only when a connection is made, which first
  // happens in the constructor body, when the members are complete.
  TSocketServerConnections list{[this](TSocketServerConnections* owner) -> Ref<TSocketServerConnection> {
    return New<GranteeConnection>(owner, server.get());
  }};
  GranteeConnection* connection;  // the list holds it
  Ref<RecordingSession> session;
  TMimeTable mime;
};

// Every request reads its keys in its order: with the keys before one
// given, that one is reported missing and nothing is called; with all of
// them the session gets them in its order.
TEST_F(GranteeRequestsTest, EachRequestReportsItsFirstMissingKeyInOrder) {
  const std::vector<std::string> grantee = {"ID",    "NAME",       "LABEL", "DSDN",  "ENABLED", "TYP",
                                            "DESCRIPTION", "OCCUPATION", "TITLE", "EMAIL", "LOCKPER"};
  // The text values are their own key names, so two swapped texts would show in the line.
  const std::string fields = std::string(kAlice) + "|NAME|LABEL|DSDN|enabled|1|DESCRIPTION|OCCUPATION|TITLE|EMAIL|1";
  const std::string a = kAlice;
  const struct {
    int32_t number;
    std::vector<std::string> keys;
    std::string call;
    // The two member reads expect 1: the record set they get from the session is empty, yet it
    // still counts as a payload.
    int32_t payloads;
  } cases[] = {
      {211, grantee, "GranteeAdd " + fields, 0},
      {212, grantee, "GranteeEdit " + fields, 0},
      {213, {"ID"}, "GranteeDelete " + a, 0},
      {214, {"ID", "DSDN"}, "GranteeMembersRead " + a + "|DSDN", 1},
      {215, {"ID", "DSDN"}, "GranteeMemberOfRead " + a + "|DSDN", 1},
      {216, {"ID", "PWD", "OLD_PWD"}, "GranteeChangePassword " + a + "|PWD|OLD_PWD", 0},
      {217, {"ID", "PWD"}, "GranteeResetPassword " + a + "|PWD", 0},
      {207, {"GRANTEE", "GRANTEE_PARENT"}, "GranteeRelationAdd GRANTEE|GRANTEE_PARENT", 0},
      {209, {"GRANTEE", "GRANTEE_PARENT"}, "GranteeRelationDelete GRANTEE|GRANTEE_PARENT", 0},
      {221, {"ID", "LANG"}, "GranteeChangeLanguage " + a + "|LANG", 0},
  };
  const auto value = [&](const std::string& key) {
    if (key == "ID") return Variant(a);
    if (key == "ENABLED") return Variant(true);
    if (key == "TYP" || key == "LOCKPER") return Variant(int32_t(1));
    return Variant(key);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    Params params;
    // For 214 the first round sends nothing and expects ID to be reported, the second sends ID and
    // expects DSDN. A key is added only after the request without it was judged, so params is
    // complete when the loop ends.
    for (const std::string& key : c.keys) {
      session->fCalls.clear();
      EXPECT_EQ(Native(c.number, params).first, "Mandatory parameter " + key + " is missing");
      EXPECT_TRUE(session->fCalls.empty());
      params.emplace_back(key, value(key));
    }
    session->fCalls.clear();
    EXPECT_EQ(Native(c.number, params), std::make_pair(std::string(), c.payloads));
    // Comparing the whole list also proves that the request made no second call.
    EXPECT_EQ(session->fCalls, std::vector<std::string>{c.call});
  }
}

TEST_F(GranteeRequestsTest, ValuesAreConvertedAndNeverWrapped) {
  // Gives the recorded line on success, the error text on refusal, and "no call" if the request
  // succeeded without reaching the session. LOCKPER goes in as the text "15" and has to arrive as
  // a number.
  const auto add = [&](const Variant& enabled, const Variant& type) {
    session->fCalls.clear();
    const std::string error =
        Native(211, {{"ID", Variant(kAlice)}, {"NAME", Variant("n")}, {"LABEL", Variant("")}, {"DSDN", Variant("")},
                     {"ENABLED", enabled}, {"TYP", type}, {"DESCRIPTION", Variant("")}, {"OCCUPATION", Variant("")},
                     {"TITLE", Variant("")}, {"EMAIL", Variant("")}, {"LOCKPER", Variant("15")}})
            .first;
    return error.empty() ? (session->fCalls.empty() ? std::string("no call") : session->fCalls.front()) : error;
  };
  const std::string head = std::string("GranteeAdd ") + kAlice + "|n|||";
  // A number is no Boolean; texts are read as the session's Booleans.
  EXPECT_EQ(add(Variant(int32_t(1)), Variant(int32_t(2))), head + "disabled|2|||||15");
  // 65535 is the highest value a uint16_t holds, so it must still pass.
  EXPECT_EQ(add(Variant("True"), Variant("65535")), head + "enabled|65535|||||15");
  // Cut down to uint16_t, 65537 would become 1 and -1 would become 65535, both plausible types; an
  // error is demanded instead.
  for (const Variant& type : {Variant(int32_t(65537)), Variant(int32_t(-1)), Variant("x")}) {
    // Without its first letter the word matches in either case. A recorded line or "no call" does
    // not contain it, so a request that went through fails here.
    EXPECT_NE(add(Variant(true), type).find("onvert"), std::string::npos) << VarToStr(type);
    EXPECT_TRUE(session->fCalls.empty());
  }

  // The read's form follows whether TYP is there at all.
  session->fCalls.clear();
  EXPECT_EQ(Native(210, {}), std::make_pair(std::string(), 1));
  EXPECT_EQ(Native(210, {{"TYP", Variant(int32_t(2))}}), std::make_pair(std::string(), 1));
  EXPECT_NE(Native(210, {{"TYP", Variant(int32_t(70000))}}).first.find("onvert"), std::string::npos);
  // The refused 70000 leaves no line, hence two calls for three requests.
  EXPECT_EQ(session->fCalls, (std::vector<std::string>{"GranteesRead", "GranteesRead 2"}));
}

// Both protocols hand the grantee service the CryptPassword form: native
// clients send it, HTTP clients type plain text.
TEST_F(GranteeRequestsTest, PasswordsReachTheSessionInOneFormFromBothProtocols) {
  const std::string crypted = CryptPassword("new one");
  EXPECT_EQ(Native(217, {{"ID", Variant(kAlice)}, {"PWD", Variant(crypted)}}).first, "");
  EXPECT_EQ(Http("/grantee/password/change",
                 {{"ID", Variant(kAlice)}, {"PWD", Variant("new one")}, {"OLD_PWD", Variant("old one")}}),
            "");
  // Fatal on purpose, as the lines below index into the list.
  ASSERT_EQ(session->fCalls.size(), 2u);
  EXPECT_EQ(session->fCalls[0], std::string("GranteeResetPassword ") + kAlice + "|" + crypted);
  const std::string changed = session->fCalls[1];
  // The line is id, new password, old password. Cutting at the first and last bar works as long as
  // neither the id nor the old password contains one.
  const std::size_t first = changed.find('|'), second = changed.rfind('|');
  // The native half compares the crypted text itself; this half decrypts first, so it does not
  // depend on CryptPassword giving the same text twice.
  EXPECT_EQ(DecryptPassword(changed.substr(first + 1, second - first - 1)), "new one");
  EXPECT_EQ(DecryptPassword(changed.substr(second + 1)), "old one");
}

// The login's texts reach log lines and file names: a control character is
// refused before any session is taken.
TEST_F(GranteeRequestsTest, LoginTextsWithControlCharactersAreRefused) {
  for (const char* key : {"username", "COMPUTER_NAME", "COMPUTER_UID", "APP_TYP"}) {
    // Rebuilt in each round, so just one key is spoiled at a time and the error has to name that
    // key.
    Params params = {{"loginRedirect", Variant(false)}, {"username", Variant("bob")},
                     {"password", Variant(CryptPassword("x"))}, {"COMPUTER_NAME", Variant("PC")},
                     {"COMPUTER_UID", Variant("U1")}, {"APP_TYP", Variant("app")}};
    for (auto& [name, value] : params)
      if (name == key) value = Variant(std::string("forged\r\nError: line"));
    EXPECT_EQ(Native(201, params).first, std::string("Parameter ") + key + " contains control characters");
  }
  EXPECT_EQ(connection->GetSession().get(), session.get()) << "the connection's session stays";
}

}  // namespace
}  // namespace kz::testing
