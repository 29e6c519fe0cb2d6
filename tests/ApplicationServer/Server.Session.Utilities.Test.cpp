// The session's server information, settings, lock and user lists, raw SQL
// and no-ops over recording stand-ins.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../Support/SessionFacadeFakes.h"
#include "Common.DateUtils.h"
#include "Common.Environment.h"
#include "Common.NamedProperties.h"
#include "Common.Variant.h"

namespace kz {
namespace {

// Runs the session's facade methods over fakes that record what they are asked. Taken() gives the
// calls recorded since it was last used, so each check covers just the step before it.
class SessionUtilitiesTest : public testing::SessionFacadeTest {
 protected:
  // The root session's kind: grantee "server", no groups, checks off.
  Ref<testing::FacadeSession> RootLike() {
    const Ref<testing::FacadeSession> root = Session("server", {}, "0000000000000000000000000000000F");
    // With checks off this session passes the tests of rights, but it is still no administrator;
    // the tests below rely on that difference.
    root->SetEnableSecurity(false);
    return root;
  }
};

TEST_F(SessionUtilitiesTest, ServerInfoGivesSevenPropertiesInOrder) {
  fSecurity->fAccess = {kWhole};
  const Ref<testing::FacadeSession> bob = Session("bob");
  // The session reads the real time here, so the exact value is unknown. Reading the clock before
  // and after gives the bounds that serverTime must lie between.
  const TDateTime before = NowUtc();
  const Ref<INamedProperties> info = bob->ServerInfo();
  const TDateTime after = NowUtc();
  ASSERT_EQ(info->Count(), 7);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"systemId", "5157E3000000000000000000000000AA"},
      {"systemName", "Korvella test system"},
      {"SystemVersion", "7.2"},
      {"serverVersion", "1.3.18"},
      {"serverHost", Environment().Computer()},
  };
  // The first five are compared as text, by position. The last two are checked apart because their
  // types, date and boolean, matter as well.
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(info->Get(i)->GetName(), expected[static_cast<std::size_t>(i)].first);
    EXPECT_EQ(VarToStr(info->Get(i)->GetValue()), expected[static_cast<std::size_t>(i)].second);
    EXPECT_EQ(info->Get(i)->GetLabel(), "");
  }
  EXPECT_EQ(info->Get(5)->GetName(), "serverTime");
  EXPECT_EQ(info->Get(5)->GetValue().VarType(), varDate);
  EXPECT_GE(info->Get(5)->GetValue().AsDateTime(), before);
  EXPECT_LE(info->Get(5)->GetValue().AsDateTime(), after);
  EXPECT_EQ(info->Get(6)->GetName(), "serverHasCommand");
  EXPECT_EQ(info->Get(6)->GetValue().VarType(), varBoolean);
  EXPECT_FALSE(info->Get(6)->GetValue().AsBoolean()) << "this test program has no command runner";
}

// ServerInfo, SettingsRead and GetLockedRecords take the basic access:
// access on the administration class as a whole.
TEST_F(SessionUtilitiesTest, ReadsOfTheServerNeedTheBasicAccess) {
  // Pairs each read with the service calls expected once access is given. The list for server info
  // is empty because no recorded service is asked for it.
  const struct {
    const char* what;
    std::function<void(TServerSession&)> call;
    testing::TCalls serviceCalls;
  } cases[] = {
      {"server info", [](TServerSession& s) { s.ServerInfo(); }, {}},
      {"settings", [](TServerSession& s) { s.SettingsRead(); }, {"SettingsRead"}},
      {"locks", [](TServerSession& s) { s.GetLockedRecords(); }, {"GetLockedRecords"}},
  };
  const Ref<testing::FacadeSession> anonymous = Session("anonymous", {}, kAnonymousID);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The grantee may create and write here but has no access, so a pass would mean that the wrong
    // right was asked. The recorded calls must hold the access question alone, with no service
    // reached.
    fSecurity->fAccess.clear();
    fSecurity->fAllowed = {std::string(kWhole) + "/c", std::string(kWhole) + "/w"};
    EXPECT_EQ(Outcome([&] { c.call(*anonymous); }), "You do not have 'Access' right granted on Users and Groups");
    EXPECT_EQ(Taken(), testing::TCalls{std::string("access? ") + kWhole});
    fSecurity->fAccess = {kWhole};
    EXPECT_EQ(Outcome([&] { c.call(*anonymous); }), "done");
    testing::TCalls expected{std::string("access? ") + kWhole};
    // The expected order is the access question first, then the service call if there is one.
    expected.insert(expected.end(), c.serviceCalls.begin(), c.serviceCalls.end());
    EXPECT_EQ(Taken(), expected);
  }
  // Without the administration class nobody but the exempt gets through.
  fClasses->Delete(kAdministration);
  EXPECT_NE(Outcome([&] { anonymous->ServerInfo(); }), "done");
  EXPECT_EQ(Outcome([&] { RootLike()->ServerInfo(); }), "done");
}

// Only the administrator test counts, security on or off: the root session
// and plain users are refused, a root or admin-group grantee is not.
TEST_F(SessionUtilitiesTest, SettingsChangesAreForAdministratorsOnly) {
  fSecurity->fAccess = {kWhole};
  // Bob has access and further rights on the whole class, so the refusals below show that no such
  // right stands in for being an administrator.
  fSecurity->fAllowed = {std::string(kWhole) + "/w", std::string(kWhole) + "/d", std::string(kWhole) + "/s"};
  // Switching the checks off lifts tests of rights but does not make bob an administrator.
  const Ref<testing::FacadeSession> bobOff = Session("bob");
  bobOff->SetEnableSecurity(false);
  for (const Ref<testing::FacadeSession>& session : {Session("bob"), bobOff, RootLike()}) {
    EXPECT_EQ(Outcome([&] { session->SettingsUpdate("Title", "x"); }),
              "You must be Administrator to change server settings.");
    EXPECT_EQ(Outcome([&] { session->SettingsDelete("Title"); }),
              "You must be Administrator to delete server settings.");
  }
  EXPECT_EQ(Taken(), testing::TCalls{}) << "nothing asked, nothing changed";
  // Reading is open to the root kind although changing is not.
  EXPECT_EQ(Outcome([&] { RootLike()->SettingsRead(); }), "done");
  EXPECT_EQ(Taken(), testing::TCalls{"SettingsRead"});

  // "Root" is recognised in this letter case too, and it counts with checks off just as the admin
  // group does.
  const Ref<testing::FacadeSession> rootOff = Session("Root");
  rootOff->SetEnableSecurity(false);
  const Ref<testing::FacadeSession> adminOff = Administrator();
  adminOff->SetEnableSecurity(false);
  rootOff->SettingsUpdate("Title", "Korvella");
  adminOff->SettingsDelete("Title");
  EXPECT_EQ(Taken(), (testing::TCalls{"SettingsUpdate Title Korvella", "SettingsDelete Title"}));
}

TEST_F(SessionUtilitiesTest, SecretSettingsAreMaskedForNonAdministrators) {
  // The setting's name decides, not its value. The secret names mix letter cases and forms, such
  // as "SECRETWORD" and "db_pwd", while "Title" and "Port" must come through unchanged.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"ApiKey", "k-123"},     {"SmtpPassword", "p-123"}, {"OAuthClient", "a-123"}, {"db_pwd", "d-123"},
      {"SECRETWORD", "s-123"}, {"refreshToken", "t-123"}, {"Title", "Korvella"},    {"Port", "8090"},
  };
  std::vector<std::vector<Variant>> values;
  for (const auto& [name, value] : rows) values.push_back({Variant(name), Variant(value)});
  // The fake service hands out this one record set to each caller, so masking it in place would
  // spoil it for the administrator who reads next.
  fServices->fSettings = testing::NewRecordSet({"NAME", "VAL"}, values);
  fSecurity->fAccess = {kWhole};

  // Turns the rows into "name=value" texts, so one comparison covers the values, the number of
  // rows and their order.
  const auto shown = [](const Ref<IData>& data) {
    std::vector<std::string> texts;
    for (int32_t row = 0; row < data->GetRecordsCount(); ++row)
      texts.push_back(VarToStr(data->GetValueByName(row, "NAME")) + "=" + VarToStr(data->GetValueByName(row, "VAL")));
    return texts;
  };
  const std::vector<std::string> masked = {
      "ApiKey=******",     "SmtpPassword=******", "OAuthClient=******", "db_pwd=******",
      "SECRETWORD=******", "refreshToken=******", "Title=Korvella",     "Port=8090"};
  EXPECT_EQ(shown(Session("bob")->SettingsRead()), masked);
  EXPECT_EQ(shown(RootLike()->SettingsRead()), masked) << "the root session is not an administrator";
  std::vector<std::string> stored;
  for (const auto& [name, value] : rows) stored.push_back(name + "=" + value);
  // Read after two masked reads of the same rows, so an administrator seeing the real values shows
  // that masking left no trace.
  EXPECT_EQ(shown(Administrator()->SettingsRead()), stored);
  EXPECT_EQ(shown(fServices->fSettings), stored) << "the service's shared rows stay unmasked";
}

TEST_F(SessionUtilitiesTest, WithoutTheServersServicesTheCallsSaySo) {
  // Makes the fake server behave as one that was not started, without its services.
  fStarted = false;
  // An administrator passes the checks of rights, so what is reported has to be the absent
  // service.
  const Ref<testing::FacadeSession> carol = Administrator();
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { carol->GetLockedRecords(); }, "The server has no lock service: it is not started"},
      {[&] { carol->SettingsRead(); }, "The server has no settings service: it is not started"},
      {[&] { carol->SettingsUpdate("Title", "x"); }, "The server has no settings service: it is not started"},
      {[&] { carol->SettingsDelete("Title"); }, "The server has no settings service: it is not started"},
  };
  for (const auto& c : cases) {
    // Catches EServerError itself so that the type of the exception is checked as well as its
    // text.
    try {
      c.call();
      ADD_FAILURE() << c.message << ": nothing raised";
    } catch (const EServerError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST_F(SessionUtilitiesTest, RawSqlNeedsTheSqlRightAndIsNeverLogged) {
  // Writes into the same call record as the security fake, so the order of the right check and the
  // statement can be compared.
  const Ref<ITransaction> transaction = New<testing::FacadeTransaction>(nullptr, &fCalls);
  const auto statement = [&](TServerSession& s) {
    s.ExecuteSQL(transaction, {}, "update T set PWD = 'secret-literal'", nullptr);
  };
  const auto procedure = [&](TServerSession& s) { s.ExecuteSQLProcedure(transaction, {}, "REBUILD_ALL", nullptr); };
  const std::string whole = kWhole;
  fSecurity->fAccess = {kWhole};
  // Gives bob access and four other rights but not "sql"; none of them may stand in for it.
  fSecurity->fAllowed = {whole + "/c", whole + "/w", whole + "/d", whole + "/s"};
  const Ref<testing::FacadeSession> bob = Session("bob");
  EXPECT_EQ(Outcome([&] { statement(*bob); }), "You do not have 'Execute SQL/DDL' right granted on Users and Groups");
  EXPECT_EQ(Outcome([&] { procedure(*bob); }), "You do not have 'Execute SQL/DDL' right granted on Users and Groups");
  // The right is asked once for the statement and once for the procedure, and no "SQL" or "PROC"
  // entry follows.
  EXPECT_EQ(Taken(), (testing::TCalls{"sql? " + whole, "sql? " + whole})) << "no statement ran";

  fSecurity->fAllowed = {whole + "/sql"};
  statement(*bob);
  procedure(*bob);
  // Each statement must come directly after its own check, so a right granted for the first call
  // is not reused for the second.
  EXPECT_EQ(Taken(), (testing::TCalls{"sql? " + whole, "SQL update T set PWD = 'secret-literal'", "sql? " + whole,
                                      "PROC REBUILD_ALL"}));
  // The statement did run, with a literal in it that must not reach the session's log, so the log
  // has to be empty.
  EXPECT_EQ(bob->fLog->Lines, std::vector<std::string>{});
  EXPECT_EQ(Outcome([&] { bob->ExecuteSQL(nullptr, {}, "select 1 from RDB$DATABASE", nullptr); }),
            "ExecuteSQL needs a transaction");
  EXPECT_EQ(Taken(), testing::TCalls{"sql? " + whole}) << "checked first, then refused";

  // Exempt sessions run it without asking.
  fSecurity->fAllowed.clear();
  // The allowed list is empty now, so these two calls can succeed only because the sessions are
  // exempt. The record holds no "sql?" question.
  statement(*RootLike());
  procedure(*Administrator());
  EXPECT_EQ(Taken(), (testing::TCalls{"SQL update T set PWD = 'secret-literal'", "PROC REBUILD_ALL"}));

  // No administration class: refused, even to a grantee the list would let.
  fSecurity->fAllowed = {whole + "/sql"};
  // The right is on the list, yet without the class the call is refused before the list is asked,
  // so nothing is recorded.
  fClasses->Delete(kAdministration);
  EXPECT_NE(Outcome([&] { statement(*bob); }), "done");
  EXPECT_EQ(Taken(), testing::TCalls{});
}

TEST_F(SessionUtilitiesTest, LoggedUsersAreForAdministratorsAndTheRootSession) {
  fSecurity->fAccess = {kWhole};
  // Grants five rights besides access, to show that none of them opens the list of users.
  for (const char* right : {"c", "w", "d", "s", "sql"}) fSecurity->fAllowed.insert(std::string(kWhole) + "/" + right);
  for (const Ref<testing::FacadeSession>& session : {Session("bob"), Session("anonymous", {}, kAnonymousID)}) {
    EXPECT_EQ(Outcome([&] { session->GetLoggedUsers(); }), "You must be Administrator to read logged users.");
    EXPECT_EQ(Taken(), testing::TCalls{}) << "the statistics service is never asked";
  }
  // Compares pointers: the service's own record set is passed on, not a copy. The root kind gets
  // it too, although it may not change settings.
  EXPECT_EQ(Administrator()->GetLoggedUsers().get(), fServices->fUsers.get());
  EXPECT_EQ(RootLike()->GetLoggedUsers().get(), fServices->fUsers.get());
  EXPECT_EQ(Taken(), (testing::TCalls{"GetLoggedUsers", "GetLoggedUsers"}));
}

// A do-nothing implementation that gives SetDiagnostics an object that is not null.
class Diagnostics final : public TInterfacedObject, public ISessionDiagnostics {
 public:
  void TransferSent(TStream&, const std::string&, const std::string&) override {}
  void TransferReceived(TStream&, const std::string&, const std::string&) override {}
};

// The declared no-ops do nothing, ask nothing and refuse nobody.
TEST_F(SessionUtilitiesTest, TheNoOpsDoNothing) {
  const Ref<testing::FacadeSession> anonymous = Session("anonymous", {}, kAnonymousID);
  // If the session kept this object, GetDiagnostics would return it; the check below expects null.
  anonymous->SetDiagnostics(New<Diagnostics>());
  EXPECT_FALSE(anonymous->GetDiagnostics());
  EXPECT_EQ(anonymous->CheckForOpenedSessions(), "");
  anonymous->EndSession(11);
  anonymous->ServerRestart();
  anonymous->SchedulerRecheck();
  // No service or security question was recorded, even for anonymous, who was given no rights
  // here.
  EXPECT_EQ(Taken(), testing::TCalls{});
  EXPECT_EQ(RootLike()->CheckForOpenedSessions(), "");
}

}  // namespace
}  // namespace kz
