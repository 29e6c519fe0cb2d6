// The record requests through the built program and through a server
// object of this process, on an embedded system database initialised as the
// run script does it. Before anything is served, the database gets, through
// the real services of a started server object here: a secured class A and
// a plain class B (both below SYS$DATA, one text field TEXT), the user bob
// with "c" and "w" (and so access) on the whole of A and nothing on B, and a
// record of A whose own access list denies bob.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.RecordLockInfo.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "DaemonHarness.h"
#include "InProcessServer.h"
#include "../Support/EmbeddedFirebird.h"
#include "../Support/PrivateTestRoots.h"
#include "Server.Socket.ServerConnection.h"
#include "Server.h"
#include "Socket.Request.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::TInProcessServer;
using testing::LoggedIn;
using testing::THttpAnswer;
using testing::TNamedValues;
using testing::TNativeConnection;
using Lines = std::vector<std::string>;

constexpr const char* kRootPassword = "Root-Secret-7";
constexpr const char* kBobPassword = "Bob-Secret-4";
constexpr const char* kBobID = "B0B00000000000000000000000000000";
constexpr const char* kClassAID = "0000000000000000000000000000AA01";
constexpr const char* kClassBID = "0000000000000000000000000000BB01";
constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
// The record of A whose own access list denies bob.
constexpr const char* kHidden = "2EC0D00000000000000000000000000F";


// Classes A and B, bob and his rights, and the record bob may not see,
// through the root session's operations.
void PrepareRecordsFixture(TInProcessServer& server) {
  const Ref<IServerSession> root = server.Root();
  const Ref<IServiceCreatorNew> services = root->Service()->New();
  server.AddTextClass(kClassAID, "A", 1024);
  server.AddTextClass(kClassBID, "B", 0);
  root->GranteeAdd(kBobID, "bob", "bob", "", true, 1, "", "", "", "", 0);
  // The session lets only administrators' logins reset passwords.
  services->GranteeService()->GranteeResetPassword(kBobID, CryptPassword(kBobPassword));
  const Ref<IDataClass> a = server.Class("A");
  root->RightsOnObjectGrant(a, kWhole, kBobID, "bob:c,w");
  root->RecordAdd(root->AcquireTransaction(), a, kHidden, ParametersFromArray({{"TEXT", Variant("hidden")}}),
                  nullptr);
  root->RightsOnObjectGrant(a, kHidden, kBobID, "bob:-w");
}

// The record sets of an answer's payloads, read in the connection's format.
std::vector<Ref<TData>> RecordSets(TLargeDataList& payloads, TDataSerializationFormat format) {
  std::vector<Ref<TData>> sets;
  for (int32_t i = 0; i < payloads.Count(); ++i) {
    TStream* stream = payloads.Get(i)->GetStream();
    if (!stream) continue;
    stream->SetPosition(0);
    const Ref<TData> data = New<TData>();
    data->LoadFromStream(*stream, format);
    sets.push_back(data);
  }
  return sets;
}

// "<ID>=<TEXT>" of every row of every record set.
Lines IdsAndTexts(const std::vector<Ref<TData>>& sets) {
  Lines rows;
  for (const Ref<TData>& data : sets)
    for (int32_t row = 0; row < data->GetRecordsCount(); ++row)
      rows.push_back(VarToStr(data->GetValueByName(row, "ID")) + "=" + VarToStr(data->GetValueByName(row, "TEXT")));
  return rows;
}

std::string Serialized(TObject* object) { return ObjectToString(object, TParameter::kParameterOptions); }

std::string FieldsText(const std::vector<TParameterRec>& fields) {
  const Ref<TParameters> list = New<TParameters>();
  for (const TParameterRec& field : fields) list->Add(field.Name, field.Value);
  return Serialized(list.get());
}

// A condition of one leaf "field = value".
std::string ConditionText(const std::string& field, const Variant& value) {
  const Ref<TCondition> condition = New<TCondition>();
  condition->Where(field, TConditionOperator::coEqual, value);
  return Serialized(condition.get());
}

// Lock entries of class A for the records.
std::string LocksText(const Lines& ids) {
  const Ref<TRecordLockInfos> locks = New<TRecordLockInfos>();
  for (const std::string& id : ids) {
    IRecordLockInfo* entry = locks->Add();
    entry->SetCls(kClassAID);
    entry->SetID(id);
  }
  return locks->ToString();
}

class DaemonRecords : public testing::TPreparedDaemonTest<DaemonRecords> {
 public:
  static constexpr const char* kFolder = "daemon-records";
  static constexpr const char* kRootPassword = kz::kRootPassword;
  static void Prepare(TInProcessServer& server) { PrepareRecordsFixture(server); }

 protected:
  static TNativeConnection Bob(const std::string& computer = "BOB-PC") {
    return LoggedInAs("bob", kBobPassword, computer);
  }
  static TNativeConnection Root(const std::string& computer = "ROOT-PC") {
    return LoggedInAs("root", kRootPassword, computer);
  }

  static Lines Rows(TSocketResponse& response) {
    return IdsAndTexts(RecordSets(response.GetData(), TDataSerializationFormat::dsfBinary));
  }
  // The record as a connection reads it with 121; empty when refused.
  static Lines Get(TNativeConnection& connection, const std::string& id, const char* cls = "A") {
    const auto answer = connection.Post(TRequests::Record::Get, {{"CLS", Variant(cls)}, {"ID", Variant(id)}});
    return Rows(*answer);
  }
  static std::string Add(TNativeConnection& connection, const std::string& id, const std::string& text) {
    const auto added = connection.Post(
        TRequests::Record::Add,
        {{"CLS", Variant("A")}, {"ID", Variant(id)}, {"fields", Variant(FieldsText({{"TEXT", Variant(text)}}))}});
    return Failure(*added);
  }
  static std::string Edit(TNativeConnection& connection, const std::string& id, const std::vector<TParameterRec>& fields,
                          const TNamedValues& more = {}) {
    TNamedValues params = {{"CLS", Variant("A")}, {"ID", Variant(id)}, {"fields", Variant(FieldsText(fields))}};
    params.insert(params.end(), more.begin(), more.end());
    return Failure(*connection.Post(TRequests::Record::Edit, params));
  }

  THttpAnswer Http(const std::string& path, const std::vector<std::string>& arguments) {
    return testing::Curl(fPorts.Http, path, arguments, fFolder + "curl-" + std::to_string(++fCurlRuns));
  }

  static inline int fCurlRuns = 0;
};

std::string NewRecordID() {
  static int serial = 0;
  return fmt::format("1EC0D{:027X}", ++serial + 0x100 * ::getpid());
}

TEST_F(DaemonRecords, BobAddsReadsAndEditsOverBothProtocols) {
  TNativeConnection bob = Bob();
  const std::string id = NewRecordID();
  ASSERT_EQ(Add(bob, id, "first"), "");
  EXPECT_EQ(Get(bob, id), Lines{id + "=first"});
  ASSERT_EQ(Edit(bob, id, {{"TEXT", Variant("second")}}), "");
  EXPECT_EQ(Get(bob, id), Lines{id + "=second"});

  // One Basic login, then the cookie alone; each curl run is a TCP
  // connection of its own.
  const std::string jar = fFolder + "bob-cookies";
  const THttpAnswer login = Http("/record/get", {"-u", std::string("bob:") + kBobPassword, "-c", jar,
                                                 "--data-urlencode", "CLS=A", "--data-urlencode", "ID=" + id});
  ASSERT_EQ(login.Status, 200) << login.Head << login.Body;
  const std::string cookie = login.SessionCookie();
  ASSERT_TRUE(cookie.starts_with("IDHTTPSESSIONID=")) << login.Head;
  const auto viaCookie = [&](const std::string& path, const std::vector<std::string>& form,
                             const std::string& sent) {
    std::vector<std::string> arguments = {"-b", sent};
    for (const std::string& entry : form) arguments.insert(arguments.end(), {"--data-urlencode", entry});
    return Http(path, arguments);
  };
  const THttpAnswer read = viaCookie("/record/get", {"CLS=A", "ID=" + id}, cookie);
  EXPECT_EQ(read.Status, 200) << read.Body;
  EXPECT_NE(read.Body.find("second"), std::string::npos) << read.Body;
  const THttpAnswer edit =
      viaCookie("/record/edit", {"CLS=A", "ID=" + id, "fields=" + FieldsText({{"TEXT", Variant("third")}})}, cookie);
  EXPECT_EQ(edit.Status, 200) << edit.Body;
  EXPECT_EQ(Get(bob, id), Lines{id + "=third"});

  // Refused on both protocols: B as a whole, and the record whose own list
  // denies bob.
  const struct {
    const char* cls;
    std::string id;
    const char* error;
  } refused[] = {{"B", id, "You do not have 'Access' right granted on B"},
                 {"A", kHidden, "You do not have 'Access' right granted on A"}};
  for (const auto& c : refused) {
    const auto native = bob.Post(TRequests::Record::Get, {{"CLS", Variant(c.cls)}, {"ID", Variant(c.id)}});
    EXPECT_EQ(Failure(*native), c.error) << c.cls;
    EXPECT_EQ(native->GetData().Count(), 0) << c.cls;
    const THttpAnswer http = viaCookie("/record/get", {std::string("CLS=") + c.cls, "ID=" + c.id}, cookie);
    EXPECT_NE(http.Status, 200) << c.cls << http.Body;
    EXPECT_NE(http.Body.find(c.error), std::string::npos) << c.cls << http.Body;
    EXPECT_EQ(http.Body.find("hidden"), std::string::npos) << http.Body;
  }
  const THttpAnswer list = viaCookie("/record/read", {"CLS=A", "security=false"}, cookie);
  EXPECT_EQ(list.Status, 200) << list.Body;
  EXPECT_NE(list.Body.find(id), std::string::npos) << list.Body;
  EXPECT_EQ(list.Body.find(kHidden), std::string::npos) << list.Body;

  // A wrong secret with bob's session id, and the cookie after a logout,
  // read nothing of A.
  std::string forged = cookie;
  forged.back() = forged.back() == '0' ? '1' : '0';
  const THttpAnswer wrong = viaCookie("/record/get", {"CLS=A", "ID=" + id}, forged);
  EXPECT_NE(wrong.Status, 200) << wrong.Body;
  EXPECT_EQ(wrong.Body.find("third"), std::string::npos) << wrong.Body;
  EXPECT_EQ(Http("/logout", {"-b", cookie}).Status, 200);
  for (const char* path : {"/record/get", "/record/read"}) {
    const THttpAnswer after = viaCookie(path, {"CLS=A", "ID=" + id}, cookie);
    EXPECT_NE(after.Status, 200) << path << after.Body;
    EXPECT_EQ(after.Body.find("third"), std::string::npos) << path << after.Body;
  }
}

TEST_F(DaemonRecords, ReadsAndWritesStayWithinBobsRights) {
  TNativeConnection bob = Bob();
  TNativeConnection root = Root();
  const std::string own = NewRecordID();
  ASSERT_EQ(Add(bob, own, "own"), "");

  // No record security asked for: bob still reads only what he may.
  const auto all = bob.Post(TRequests::Record::Read, {{"CLS", Variant("A")}, {"security", Variant(false)}});
  ASSERT_EQ(Failure(*all), "");
  const Lines rows = Rows(*all);
  EXPECT_NE(std::find(rows.begin(), rows.end(), own + "=own"), rows.end());
  for (const std::string& row : rows) EXPECT_FALSE(row.starts_with(kHidden)) << row;

  // A condition on the key, which A's table, SYS$DATA's and the security
  // joins all hold: bob's own record, and nothing of the hidden one.
  for (const auto& [id, expected] : {std::pair{own, Lines{own + "=own"}}, std::pair{std::string(kHidden), Lines{}}}) {
    const auto byKey = bob.Post(TRequests::Record::Read,
                                {{"CLS", Variant("A")}, {"condition", Variant(ConditionText("ID", Variant(id)))}});
    EXPECT_EQ(Failure(*byKey), "") << id;
    EXPECT_EQ(Rows(*byKey), expected) << id;
  }

  // Conditions on fields A lacks are refused before any statement runs:
  // the server's output, where -debug writes every statement, never shows
  // them.
  for (const char* field : {"NOSUCHFIELD", "ID) OR (1=1"}) {
    const std::size_t before = testing::FileText(fInstallation->ServerOutput()).size();
    const auto read = bob.Post(TRequests::Record::Read,
                               {{"CLS", Variant("A")}, {"condition", Variant(ConditionText(field, Variant(own)))}});
    const std::string error = Failure(*read);
    EXPECT_NE(error.find(field), std::string::npos) << field << ": " << error;
    EXPECT_EQ(error.find("SQL"), std::string::npos) << field << ": " << error;
    EXPECT_EQ(read->GetData().Count(), 0) << field;
    // The refusal is logged, and only it names the field; no statement does.
    const std::string printed = testing::FileText(fInstallation->ServerOutput()).substr(before);
    std::istringstream lines(printed);
    int naming = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find(field) != std::string::npos) {
        ++naming;
        EXPECT_TRUE(line.starts_with("DESCRIPTION: ")) << printed;
      }
    EXPECT_GT(naming, 0) << field << ": the refusal is not in the server's output\n" << printed;
  }

  // Writes bob's rights refuse, in either letter case of the ID.
  for (const std::string& id : {std::string(kHidden), AsciiLowerCase(kHidden)}) {
    EXPECT_TRUE(Edit(bob, id, {{"TEXT", Variant("changed")}}).starts_with("You do not have ")) << id;
  }
  // Record security hides the record from root's reads too, unless he
  // turns it off.
  const auto hidden = root.Post(TRequests::Record::Read,
                                {{"CLS", Variant("A")},
                                 {"security", Variant(false)},
                                 {"condition", Variant(ConditionText("TEXT", Variant("hidden")))}});
  EXPECT_EQ(Rows(*hidden), Lines{std::string(kHidden) + "=hidden"}) << Failure(*hidden);

  // The columns the server fills keep its values, on add and on edit; a
  // field A lacks is refused.
  const std::string forged = "F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0";
  const std::vector<TParameterRec> system = {{"CLS", Variant("B")},
                                             {"OUSR", Variant(forged)},
                                             {"CUSR", Variant(forged)},
                                             {"WVER", Variant(forged)}};
  const std::string added = NewRecordID();
  std::vector<TParameterRec> withText = system;
  withText.push_back({"TEXT", Variant("mine")});
  const auto add = bob.Post(TRequests::Record::Add, {{"CLS", Variant("A")},
                                                     {"ID", Variant(added)},
                                                     {"fields", Variant(FieldsText(withText))}});
  // Refusing the forged values would keep them out as well.
  const std::string addRefused = Failure(*add);
  const std::string editRefused = Edit(bob, own, system);
  const auto columns = [&](const std::string& id) {
    const auto answer = bob.Post(TRequests::Record::Get, {{"CLS", Variant("A")}, {"ID", Variant(id)}});
    const std::vector<Ref<TData>> sets = RecordSets(answer->GetData(), TDataSerializationFormat::dsfBinary);
    if (sets.empty() || sets.front()->GetRecordsCount() != 1) return std::string("no record");
    std::string text;
    for (const char* column : {"CLS", "OUSR", "CUSR", "WVER"})
      text += std::string(column) + "=" + VarToStr(sets.front()->GetValueByName(0, column)) + " ";
    return text;
  };
  const std::string expected = std::string("CLS=A OUSR=") + kBobID + " CUSR=" + kBobID + " WVER= ";
  if (addRefused.empty()) {
    EXPECT_EQ(columns(added), expected);
  }
  EXPECT_EQ(columns(own), expected) << editRefused;
  for (const int32_t number : {TRequests::Record::Add, TRequests::Record::Edit}) {
    const std::string id = number == TRequests::Record::Add ? NewRecordID() : own;
    const auto answer =
        bob.Post(number, {{"CLS", Variant("A")},
                          {"ID", Variant(id)},
                          {"fields", Variant(FieldsText({{"TEXT", Variant("x")}, {"NOSUCHFIELD", Variant("x")}}))}});
    EXPECT_NE(Failure(*answer), "") << number;
  }
}

// A free query reads every table of its class's chain, so it needs access
// to each class of the chain: bob holds none on SYS$DATA, below which A
// lies, and his query of A is refused where his reads of A are not.
TEST_F(DaemonRecords, FreeQueriesNeedAccessToEveryClassTheyRead) {
  TNativeConnection bob = Bob();
  const auto select = [&](const std::string& table) {
    const std::string text = R"({"fields":[{"table":")" + table + R"(","name":"TEXT"}],"from":[{"table":")" + table +
                             R"("}]})";
    const auto answer = bob.Post(TRequests::Record::QuerySelect, {{"select", Variant(text)}});
    EXPECT_EQ(answer->GetData().Count(), 0) << table;
    return Failure(*answer);
  };
  EXPECT_EQ(select("A"), "You do not have 'Access' right granted on Data");
  EXPECT_EQ(select("B"), "You do not have 'Access' right granted on B");
  EXPECT_EQ(select("SYS$GRANTEE"), "You do not have access to table SYS$GRANTEE");
  EXPECT_EQ(select("NOSUCHTABLE"), "You do not have access to table NOSUCHTABLE");
}

TEST_F(DaemonRecords, LocksOfTwoSessions) {
  TNativeConnection bob = Bob();
  TNativeConnection root = Root();
  const std::string id = NewRecordID();
  ASSERT_EQ(Add(bob, id, "locked"), "");
  const auto lock = [&](TNativeConnection& connection, const TNamedValues& more = {}) {
    TNamedValues params = {{"locks", Variant(LocksText({id}))}};
    params.insert(params.end(), more.begin(), more.end());
    return connection.Post(TRequests::Record::Lock, params);
  };
  const auto unlock = [&](TNativeConnection& connection) {
    const auto answer = connection.Post(TRequests::Record::Unlock, {{"locks", Variant(LocksText({id}))}});
    EXPECT_TRUE(answer->Result("unlocked", Variant(false)).AsBoolean()) << Failure(*answer);
  };

  const auto none = bob.Post(TRequests::Record::Lock);
  EXPECT_FALSE(none->Result("success", Variant(true)).AsBoolean());
  EXPECT_NE(ErrorOf(*none).Description, "");
  EXPECT_FALSE(none->GetResults().Exists("locked"));

  // A "CLS" naming no class does not stop the lock; with nothing left in
  // the list the answer is "locked" alone.
  const auto taken = lock(bob, {{"CLS", Variant("NOSUCHCLASS")}});
  ASSERT_TRUE(taken->Result("locked", Variant(false)).AsBoolean()) << Failure(*taken);
  EXPECT_FALSE(taken->GetResults().Exists("locks"));

  const auto refused = lock(root);
  ASSERT_EQ(Failure(*refused), "");
  EXPECT_FALSE(refused->Result("locked", Variant(true)).AsBoolean());
  const Ref<TRecordLockInfos> holders = New<TRecordLockInfos>();
  holders->FromString(VarToStr(refused->Result("locks", Variant(""))));
  ASSERT_EQ(holders->Count(), 1);
  EXPECT_EQ(holders->Get(0)->GetUser(), "bob");
  EXPECT_EQ(holders->Get(0)->GetComp(), "BOB-PC");
  EXPECT_EQ(holders->Get(0)->GetIPAddress(), "127.0.0.1");

  // An edit with "unlock" false keeps the lock; one without "unlock"
  // releases it.
  ASSERT_EQ(Edit(bob, id, {{"TEXT", Variant("kept")}}, {{"unlock", Variant(false)}}), "");
  EXPECT_FALSE(lock(root)->Result("locked", Variant(true)).AsBoolean());
  ASSERT_EQ(Edit(bob, id, {{"TEXT", Variant("released")}}), "");
  const auto after = lock(root);
  EXPECT_TRUE(after->Result("locked", Variant(false)).AsBoolean()) << Failure(*after);
  unlock(root);
}

// The request transaction, in this process: a real session of bob and a
// real connection over a started server object on an embedded database.
class RecordTransactions : public ::testing::Test {
 protected:
  using TConnection = TKzSocketServerConnection;

  static void SetUpTestSuite() {
    fSystem = new testing::TInProcessSystem("record-transactions", kRootPassword);
    fServer = &fSystem->Server();
    PrepareRecordsFixture(*fServer);
  }
  static void TearDownTestSuite() {
    fServer = nullptr;
    delete fSystem;
    fSystem = nullptr;
  }
  void SetUp() override { fConnections = std::make_unique<testing::TInProcessConnections>(fServer->Server()); }
  void TearDown() override { fConnections.reset(); }

  Ref<TConnection> LoggedIn(const std::string& user, const std::string& password, const std::string& computer) {
    return fConnections->LoggedIn(user, password, computer);
  }
  static std::unique_ptr<TSocketResponse> Send(TConnection& connection, int32_t number, int64_t transactionID,
                                               const TNamedValues& params) {
    return testing::TInProcessConnections::Send(connection, number, transactionID, params);
  }
  // The record as the connection reads it; a record it may not see yet is
  // refused like one without access.
  static Lines Get(TConnection& connection, const std::string& id) {
    const auto answer = Send(connection, TRequests::Record::Get, 0, {{"CLS", Variant("A")}, {"ID", Variant(id)}});
    if (!answer->Result("success", Variant(false)).AsBoolean()) {
      EXPECT_EQ(ErrorOf(*answer).Description, "You do not have 'Access' right granted on A");
      return {};
    }
    return IdsAndTexts(RecordSets(answer->GetData(), TDataSerializationFormat::dsfBinary));
  }
  static std::string Add(TConnection& connection, int64_t transactionID, const std::string& id) {
    const auto added = Send(connection, TRequests::Record::Add, transactionID,
                            {{"CLS", Variant("A")},
                             {"ID", Variant(id)},
                             {"fields", Variant(FieldsText({{"TEXT", Variant("pending")}}))}});
    return added->Result("success", Variant(false)).AsBoolean() ? std::string() : ErrorOf(*added).Description;
  }

  static inline testing::TInProcessSystem* fSystem = nullptr;
  static inline TInProcessServer* fServer = nullptr;  // fSystem's
  std::unique_ptr<testing::TInProcessConnections> fConnections;
};

TEST_F(RecordTransactions, AWriteInTheSessionsTransactionStaysUnseenUntilItCommits) {
  const Ref<TConnection> bob = LoggedIn("bob", kBobPassword, "BOB-PC");
  // Another session of bob's, who holds every right on his own records.
  const Ref<TConnection> other = LoggedIn("bob", kBobPassword, "BOB-PC-2");
  const Ref<IServerSession> session = bob->GetSession();
  ASSERT_TRUE(session);
  const Ref<ITransaction> open = session->AcquireTransaction();
  open->Start();
  session->Transactions()->Append(open);
  ASSERT_NE(open->ID(), 0);
  EXPECT_EQ(bob->AcquireTransaction(open->ID()).get(), open.get());

  const std::string pending = "7A000000000000000000000000000001";
  ASSERT_EQ(Add(*bob, open->ID(), pending), "");
  EXPECT_TRUE(open->InTransaction());
  EXPECT_EQ(Get(*other, pending), Lines{});
  open->Commit();
  session->Transactions()->Remove(open);
  EXPECT_EQ(Get(*other, pending), Lines{pending + "=pending"});

  // Any other ID, 0 included, commits each operation by itself.
  const struct {
    int64_t transactionID;
    const char* id;
  } fresh[] = {{0, "7A000000000000000000000000000002"}, {open->ID() + 1000, "7A000000000000000000000000000003"}};
  for (const auto& c : fresh) {
    ASSERT_EQ(Add(*bob, c.transactionID, c.id), "") << c.transactionID;
    EXPECT_EQ(Get(*other, c.id), Lines{std::string(c.id) + "=pending"}) << c.transactionID;
  }
  EXPECT_EQ(session->Transactions()->Count(), 0);
  Send(*bob, TRequests::Grantee::Logout, 0, {});
  Send(*other, TRequests::Grantee::Logout, 0, {});
}

}  // namespace
}  // namespace kz
