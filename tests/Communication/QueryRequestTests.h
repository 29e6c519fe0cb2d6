// The free-query requests of the record family against real sessions with
// real access lists over the test server, the shipped rights view, and the
// connection's handler driven with real request objects; the bodies that
// run on every database kind are methods here. Each session's transactions
// log their statements, so a test sees whether anything reached a
// database. Test-only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "RequestFamilyTests.h"
#include "Common.Data.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Utils.h"
#include "Server.Service.SecurityManagement.h"
#include "Server.Session.h"
#include "Server.Socket.ServerConnection.h"
#include "Socket.Request.h"
#include "Socket.Server.Connections.h"

namespace kz::testing {

// A select of `table`.ID from the FROM entries `from` (a JSON array; by
// default `table` alone), with the further members `rest`.
inline std::string SelectText(const std::string& table, const std::string& rest = "", std::string from = "") {
  // With only "BASE" given, the result is
  // {"fields":[{"table":"BASE","name":"ID"}],"from":[{"table":"BASE"}]}. `rest` goes in unchanged
  // before the last brace, so it has to begin with a comma, and nothing is escaped.
  if (from.empty()) from = R"([{"table":")" + table + R"("}])";
  return R"({"fields":[{"table":")" + table + R"(","name":"ID"}],"from":)" + from + rest + "}";
}

// The connection, with the query family in reach and a login of its own.
class TQueryConnection final : public TKzSocketServerConnection {
 public:
  using TKzSocketServerConnection::ProcessQueryRequests;
  using TKzSocketServerConnection::TKzSocketServerConnection;
  // The login name is "user" whoever the session belongs to, so bob and root differ here by their
  // session and not by this name.
  void LogIn(const Ref<IServerSession>& session) { SetLoggedIn(session, "user", "digest"); }
};

// What a request answered: the error it raised, its record sets read back,
// its results.
struct TQueryAnswer {
  // Empty when the handler returned normally, which is why the tests compare it with "" to see
  // success.
  std::string error;
  std::vector<Ref<IData>> payloads;
  // Shared, so that copies of an answer refer to one response and what Results() returns stays
  // valid as long as one of them lives.
  std::shared_ptr<TSocketResponse> response = std::make_shared<TSocketResponse>();

  TParameters& Results() const { return response->GetResults(); }

  // A missing payload makes at() throw, so tests check the number of payloads first. Values come
  // in the record set's own order; a test that compares them as a list needs an "order" in its
  // select.
  std::vector<std::string> Column(size_t payload, const std::string& column) const {
    std::vector<std::string> values;
    const Ref<IData>& data = payloads.at(payload);
    for (int32_t row = 0; row < data->GetRecordsCount(); ++row)
      values.push_back(VarToStr(data->GetValueByName(row, column)));
    return values;
  }
};

// Open has to run before anything else: it builds the storages, classes, rows and rights that the
// shared bodies count on. A body then takes a session from Bob() or Administrator(), passes it to
// Send with a request, and checks the tables through Rows, which reads MAIN directly and not
// through the request under test.
class TQueryRequestTests : public TRequestFamilyTests<TQueryConnection> {
 protected:
  using Record = TRequests::Record;

  // The grantee IDs tie the SYS$GRANTEE rows written by Open to the sessions and grants that use
  // them. The IDs of bob and root are also spelled out in the JSON of the SYS$GRANTEE_RELATION
  // insert case, so a change here has to be made there too.
  static constexpr const char* kBob = "B0B00000000000000000000000000000";
  static constexpr const char* kCarol = "CA201000000000000000000000000000";
  static constexpr const char* kDave = "DA7E0000000000000000000000000000";
  static constexpr const char* kAlice = "A11CE000000000000000000000000000";
  static constexpr const char* kRootGrantee = "2007C000000000000000000000000000";
  // Given to Grant in place of a record's ID when the rights are meant for the class as a whole.
  static constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  // The three note IDs ascend in this order, and the expected lists of the tests below rely on it
  // when they read the notes sorted by ID.
  static constexpr const char* kBobsNote = "0E000000000000000000000000000001";
  static constexpr const char* kReadOnlyNote = "0E000000000000000000000000000002";
  static constexpr const char* kAlicesNote = "0E000000000000000000000000000003";

  void Open(TServiceTestServer::StorageFactory newStorage) {
    // First, because Storage, AddClass and Grant all work through the harness.
    OpenHarness(std::move(newStorage));
    fMain = Storage("MAIN");
    fOther = Storage("OTHER");
    fDirectory = Storage("DS");

    TClassDefinition base;
    TServiceTestServer::AddField(base, "ID", DataType::dtFixString);
    TServiceTestServer::AddField(base, "NAME");
    fBase = AddClass("BASE", base);
    TClassDefinition derived;
    TServiceTestServer::AddField(derived, "EXTRA");
    // DERIVED declares just EXTRA and names BASE as its base, yet its table has an ID as well: the
    // row B1 inserted below is one record spread over both tables.
    fDerived = AddClass("DERIVED", derived, 0, "BASE");
    TClassDefinition notes;
    TServiceTestServer::AddField(notes, "ID", DataType::dtFixString);
    TServiceTestServer::AddField(notes, "TEXT");
    // The only class here with the secured flag, so the grants on single records further down are
    // all made on NOTES.
    fNotes = AddClass("NOTES", notes, TServiceTestServer::kSecured);
    TClassDefinition spread;
    TServiceTestServer::AddField(spread, "ID", DataType::dtFixString);
    TServiceTestServer::AddField(spread, "NAME");
    fSpread = AddClass("SPREAD", spread);
    TClassDefinition elsewhere;
    TServiceTestServer::AddField(elsewhere, "ID", DataType::dtFixString);
    fElsewhere = AddClass("ELSEWHERE", elsewhere);
    // Registered as a class, kept in no storage: refused for its name alone.
    TClassDefinition scheduler;
    TServiceTestServer::AddField(scheduler, "ID", DataType::dtFixString);
    AddClass("SYS$SCHEDULER", scheduler);

    for (const Ref<IDataClass>& dataClass : {fBase, fDerived, fNotes, fSpread}) H().Attach(dataClass, fMain);
    // SPREAD is now in both storages and ELSEWHERE in OTHER alone, which gives queries a class
    // with two places and one that MAIN lacks.
    H().Attach(fSpread, fOther);
    H().Attach(fElsewhere, fOther);
    // A real table with no registered class behind it, so a refusal of PLAIN cannot be explained
    // by the table being absent.
    H().CreatePlainTable(fMain, "PLAIN", {"ID", "NAME"});
    // Class rights are kept in every working storage of the class.
    for (const Ref<IStorage>& storage : {fMain, fOther}) {
      H().CreateRights(storage);
      for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
               {kBob, "bob"}, {kCarol, "carol"}, {kDave, "dave"}, {kAlice, "alice"}, {kRootGrantee, "root"}})
        H().Insert(storage, "SYS$GRANTEE", {{"ID", Variant(id)}, {"NAME", Variant(name)}});
    }

    // Bob may use every class; carol the derived class but not its base,
    // dave the base but not the derived class; nobody but bob the notes.
    Grant(fBase, kWhole, kBob, "bob:Full;dave:Full");
    Grant(fDerived, kWhole, kBob, "bob:Full;carol:Full");
    Grant(fNotes, kWhole, kBob, "bob:Full");
    Grant(fSpread, kWhole, kBob, "bob:Full");
    Grant(fElsewhere, kWhole, kBob, "bob:Full");
    H().Insert(fMain, "BASE", {{"ID", Variant("B1")}, {"NAME", Variant("first")}});
    H().Insert(fMain, "DERIVED", {{"ID", Variant("B1")}, {"EXTRA", Variant("more")}});
    // The two SPREAD rows differ in ID and name, S1 "main" and S2 "other", so an answer shows
    // which storage it was read from.
    H().Insert(fMain, "SPREAD", {{"ID", Variant("S1")}, {"NAME", Variant("main")}});
    H().Insert(fOther, "SPREAD", {{"ID", Variant("S2")}, {"NAME", Variant("other")}});
    H().Insert(fMain, "PLAIN", {{"ID", Variant("P1")}, {"NAME", Variant("plain")}});
    for (const char* id : {kBobsNote, kReadOnlyNote, kAlicesNote})
      H().Insert(fMain, "NOTES", {{"ID", Variant(id)}, {"TEXT", Variant("note")}});
    Grant(fNotes, kBobsNote, kBob, "bob:Full");
    // Denials win over the class's grants.
    Grant(fNotes, kReadOnlyNote, kBob, "bob:r,-w,-d");
    // Bob's full rights on the class do not open this record: its own list leaves him out, and his
    // select is expected to skip it.
    Grant(fNotes, kAlicesNote, kAlice, "alice:Full");
  }

  Ref<IStorage> Storage(const std::string& name, const std::string& type = "W") {
    const Ref<IStorage> storage = H().NewStorage(name, type);
    // Creating the storage is not enough; the server's own list has to hold it too.
    H().Server().fStorages->Append(storage);
    return storage;
  }
  // Under IDs of its own: the harness's serial IDs would reach the
  // administration class's.
  Ref<IDataClass> AddClass(const std::string& name, TClassDefinition& definition, int32_t flags = 0,
                           const std::string& base = {}) {
    // The name and fields must be complete before ToString, because the class is added from that
    // text and later changes to `definition` would not reach it.
    definition.SetName(name);
    TStringStream stream(definition.ToString());
    // The prefix and 27 hexadecimal digits make 32 characters; the first class gets C1A55, 26
    // zeros and a 1. The base is given by name, not by ID.
    return H().Classes().Add(fmt::format("C1A55{:027X}", ++fClassSerial), base, name, name, flags, &stream);
  }
  // `object` is kWhole or a record's ID. `acl` separates users with semicolons, as in
  // "bob:Full;dave:Full", and a minus denies a right, as in "bob:r,-w,-d". The names in it are
  // independent of `granteeID`, which is bob's even where the list also names dave or carol.
  void Grant(const Ref<IDataClass>& dataClass, const std::string& object, const std::string& granteeID,
             const std::string& acl) {
    // Rights are given through the real service with root's session, so the tests meet them as the
    // service stores them.
    New<TSecurityManagementService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()))
        ->RightsOnObjectGrant(H().Root()->AcquireTransaction(), dataClass, object, granteeID, acl);
  }

  // "root" is an administrator.
  Ref<TLoggedSession> Bob() { return Session(kBob, "bob"); }
  Ref<TLoggedSession> Administrator() { return Session(kRootGrantee, "root"); }

  // The request as a native client sends it, handled by a connection of
  // the session; the record sets are read back from their payloads.
  TQueryAnswer Send(const Ref<TLoggedSession>& session, int32_t number, const Params& params) {
    TQueryConnection& connection = Connection(session);
    TSocketRequest request;
    Fill(request, number, params);
    TQueryAnswer answer;
    TSocketResponse& response = *answer.response;
    // The handler is called directly, so a refusal arrives as an exception; its text is kept for
    // the test to compare.
    try {
      connection.ProcessQueryRequests(request, response);
    } catch (const std::exception& error) {
      answer.error = error.what();
    }
    // This also runs after an error, so a record set added before the handler failed would still
    // show in the answer.
    for (int32_t i = 0; i < response.GetData().Count(); ++i) {
      TStream& stream = *response.GetData().Get(i)->GetStream();
      // Loading reads from the current position, so the stream is rewound first.
      stream.SetPosition(0);
      const Ref<TData> data = New<TData>();
      // The payload is read as binary, so a request that asks for another format cannot be read
      // back here.
      data->LoadFromStream(stream, TDataSerializationFormat::dsfBinary);
      answer.payloads.push_back(Ref<IData>(data.get()));
    }
    return answer;
  }

  // The columns of every row of `table`, "A=x B=y", in ID order.
  Lines Rows(const std::string& table, const Lines& columns) { return H().Rows(fMain, table, columns); }

  // Bodies shared by every database kind.
  void SystemAndUnregisteredTablesAreRefused() {
    const struct {
      int32_t number;
      const char* key;
      std::string text;
      // The name as the request spells it, because the message repeats it: the "sys$grantee" case
      // expects the lower-case form, though the refusal itself ignores case.
      const char* table;
    } cases[] = {
        {Record::QuerySelect, "select", R"({"from":[{"table":"SYS$GRANTEE"}]})", "SYS$GRANTEE"},
        {Record::QuerySelect, "select", R"({"from":[{"table":"SYS$ACL"}]})", "SYS$ACL"},
        {Record::QuerySelect, "select", R"({"from":[{"table":"SYS$STORAGE"}]})", "SYS$STORAGE"},
        {Record::QuerySelect, "select", R"({"from":[{"table":"SYS$GRANTEE_RELATION"}]})", "SYS$GRANTEE_RELATION"},
        {Record::QuerySelect, "select", R"({"from":[{"table":"SYS$SCHEDULER"}]})", "SYS$SCHEDULER"},
        {Record::QuerySelect, "select", R"({"from":[{"table":"sys$grantee"}]})", "sys$grantee"},
        {Record::QueryInsert, "insert",
         R"({"from":[{"table":"SYS$GRANTEE_RELATION"}],"tables":[{"table":"SYS$GRANTEE_RELATION",)"
         R"("values":[{"name":"GRANTEE","value":"B0B00000000000000000000000000000"},)"
         R"({"name":"GRANTEE_PARENT","value":"2007C000000000000000000000000000"}]}]})",
         "SYS$GRANTEE_RELATION"},
        {Record::QueryUpdate, "update",
         R"({"from":[{"table":"SYS$ACL"}],"tables":[{"table":"SYS$ACL","values":[{"name":"ACL","value":"bob:Full"}]}]})",
         "SYS$ACL"},
        {Record::QuerySelect, "select",
         R"({"from":[{"table":"BASE"},{"table":"SYS$GRANTEE","joinType":"inner join",)"
         R"("joinOn":[{"left":"BASE.ID","right":"SYS$GRANTEE.ID"}]}]})",
         "SYS$GRANTEE"},
        // Record security would hold for the first class alone.
        {Record::QuerySelect, "select",
         R"({"from":[{"table":"BASE"},{"table":"NOTES","joinType":"left join",)"
         R"("joinOn":[{"left":"BASE.ID","right":"NOTES.ID"}]}]})",
         "NOTES"},
        {Record::QuerySelect, "select", R"({"from":[{"table":"PLAIN"}]})", "PLAIN"},
        {Record::QueryInsert, "insert",
         R"({"from":[{"table":"PLAIN"}],"tables":[{"table":"PLAIN","values":[{"name":"ID","value":"P2"}]}]})", "PLAIN"},
        {Record::QueryUpdate, "update",
         R"({"from":[{"table":"PLAIN"}],"tables":[{"table":"PLAIN","values":[{"name":"NAME","value":"x"}]}]})",
         "PLAIN"},
        {Record::QueryDelete, "delete", R"({"from":[{"table":"PLAIN"}]})", "PLAIN"},
        // A target table alone is checked as well as a FROM entry.
        {Record::QueryDelete, "delete", R"({"from":[{"table":"BASE"}],"tables":[{"table":"PLAIN"}]})", "PLAIN"},
    };
    // Taken before the requests, since an error text alone would not prove that the tables stayed
    // as they were.
    const Lines relations = Rows("SYS$GRANTEE_RELATION", {"GRANTEE", "GRANTEE_PARENT"});
    const Lines acls = Rows("SYS$ACL", {"ID", "ACL"});
    const Lines plain = Rows("PLAIN", {"ID", "NAME"});
    for (const auto& c : cases) {
      // Bob has full rights on BASE and NOTES as classes, so the refusals, that of the join
      // included, do not come from a lack of class rights.
      const Ref<TLoggedSession> bob = Bob();
      const TQueryAnswer answer = Send(bob, c.number, {{c.key, Variant(c.text)}});
      EXPECT_EQ(answer.error, std::string("You do not have access to table ") + c.table) << c.text;
      EXPECT_TRUE(answer.payloads.empty()) << c.text;
      // An empty log means the request was refused before its session sent any statement.
      EXPECT_EQ(bob->fLog->Lines, Lines{}) << c.text;
    }
    EXPECT_EQ(Rows("SYS$GRANTEE_RELATION", {"GRANTEE", "GRANTEE_PARENT"}), relations);
    EXPECT_EQ(Rows("SYS$ACL", {"ID", "ACL"}), acls);
    EXPECT_EQ(Rows("PLAIN", {"ID", "NAME"}), plain);
  }

  void SecurityOffCountsOnlyForAdministrators() {
    const std::string text = SelectText("NOTES", R"(,"order":[{"field":"NOTES.ID"}],"security":false)");
    const TQueryAnswer bobs = Send(Bob(), Record::QuerySelect, {{"select", Variant(text)}});
    ASSERT_EQ(bobs.error, "");
    ASSERT_EQ(bobs.payloads.size(), 1u);
    // The flag raises no error for bob, it just has no effect: alice's note stays out, while the
    // read-only one is listed because he may read it.
    EXPECT_EQ(bobs.Column(0, "ID"), (Lines{kBobsNote, kReadOnlyNote}));
    const TQueryAnswer all = Send(Administrator(), Record::QuerySelect, {{"select", Variant(text)}});
    ASSERT_EQ(all.error, "");
    ASSERT_EQ(all.payloads.size(), 1u);
    // Open grants root nothing on NOTES, so seeing all three notes comes from being an
    // administrator with security off.
    EXPECT_EQ(all.Column(0, "ID"), (Lines{kBobsNote, kReadOnlyNote, kAlicesNote}));
  }

  void ADeniedRecordStopsTheWrite() {
    // The two conditions are joined by "or", so the statement hits one note bob may change and one
    // he may not. Doubled braces are fmt's way to write a single one.
    const std::string both = fmt::format(
        R"("where":[{{"table":"NOTES","field":"ID","value":"{}"}},{{"bind":"or","table":"NOTES","field":"ID","value":"{}"}}])",
        kBobsNote, kReadOnlyNote);
    const std::string own = fmt::format(R"("where":[{{"table":"NOTES","field":"ID","value":"{}"}}])", kBobsNote);
    const std::string values = R"("tables":[{"table":"NOTES","values":[{"name":"TEXT","value":"changed"}]}])";
    const Lines before = Rows("NOTES", {"ID", "TEXT"});
    const std::string from = R"({"from":[{"table":"NOTES"}],)";

    EXPECT_EQ(Send(Bob(), Record::QueryUpdate, {{"update", Variant(from + values + "," + both + "}")}}).error,
              "You do not have 'Change NOTES' right granted on NOTES");
    EXPECT_EQ(Send(Bob(), Record::QueryDelete, {{"delete", Variant(from + both + "}")}}).error,
              "You do not have 'Delete NOTES' right granted on NOTES");
    // Even the note bob may write is unchanged: one denied record stops the whole statement and is
    // not merely skipped.
    EXPECT_EQ(Rows("NOTES", {"ID", "TEXT"}), before);

    // The same update limited to bob's own note succeeds, which shows that the denied note caused
    // the refusals above. It comes last because it changes the rows that `before` describes.
    EXPECT_EQ(Send(Bob(), Record::QueryUpdate, {{"update", Variant(from + values + "," + own + "}")}}).error, "");
    EXPECT_EQ(Rows("NOTES", {"ID", "TEXT"}), (Lines{std::string("ID=") + kBobsNote + " TEXT=changed",
                                                    std::string("ID=") + kReadOnlyNote + " TEXT=note",
                                                    std::string("ID=") + kAlicesNote + " TEXT=note"}));
  }

  Ref<IStorage> fMain, fOther, fDirectory;
  Ref<IDataClass> fBase, fDerived, fNotes, fSpread, fElsewhere;
  // Raised before use, so class IDs start at 1 and do not repeat within a fixture.
  int fClassSerial = 0;
};

}  // namespace kz::testing
