// The free-query requests of the record family on embedded Firebird.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../Support/ServiceOnFirebird.h"
#include "QueryRequestTests.h"

namespace kz {
namespace {

using testing::SelectText;
using testing::TLoggedSession;
using testing::TQueryAnswer;
using Lines = std::vector<std::string>;
using Params = std::vector<std::pair<std::string, Variant>>;
using Record = TRequests::Record;

// Sends free-query requests as different users to tables in an embedded Firebird database and
// checks the error, the payloads, the results and the rows left behind. A test picks a session
// with Administrator, Bob or Session, hands it to Send with a request number and parameters, and
// reads the TQueryAnswer, the error first. Writes are confirmed by reading the table itself, not
// by trusting the answer. The tests count on rows being there at the start, such as P1 in PLAIN
// and B1 in BASE, and three of them only call a body inherited from the fixture's base.
class QueryRequestsOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TQueryRequestTests> {};

// ---------------------------------------------------------------------------
// Tables a plain user may not name

TEST_F(QueryRequestsOnFirebirdTest, SystemAndUnregisteredTablesAreRefusedToPlainUsersBeforeAnyStatement) {
  SystemAndUnregisteredTablesAreRefused();
}

TEST_F(QueryRequestsOnFirebirdTest, AdministratorsQuerySystemAndPlainTables) {
  const TQueryAnswer grantees =
      Send(Administrator(), Record::QuerySelect, {{"select", Variant(SelectText("SYS$GRANTEE"))}});
  // Fatal, like the size check after it, because the payload is indexed next and a refused request
  // has none.
  ASSERT_EQ(grantees.error, "");
  ASSERT_EQ(grantees.payloads.size(), 1u);
  // The select has no condition, so this is the number of grantees in the table; adding one to the
  // test data changes it.
  EXPECT_EQ(grantees.payloads[0]->GetRecordsCount(), 5);

  const std::string from = R"("from":[{"table":"PLAIN"}])";
  // The steps build on one another and rows is the whole table after each. The insert adds P2, the
  // update reaches only P1 through its condition, and the delete takes P2 away again, so the order
  // cannot be changed.
  const struct {
    int32_t number;
    const char* key;
    std::string text;
    Lines rows;
  } steps[] = {
      {Record::QueryInsert,
       "insert",
       "{" + from +
           R"(,"tables":[{"table":"PLAIN","values":[{"name":"ID","value":"P2"},{"name":"NAME","value":"new"}]}]})",
       {"ID=P1 NAME=plain", "ID=P2 NAME=new"}},
      {Record::QueryUpdate,
       "update",
       "{" + from + R"(,"tables":[{"table":"PLAIN","values":[{"name":"NAME","value":"changed"}]}],)" +
           R"("where":[{"table":"PLAIN","field":"ID","value":"P1"}]})",
       {"ID=P1 NAME=changed", "ID=P2 NAME=new"}},
      {Record::QueryDelete,
       "delete",
       "{" + from + R"(,"where":[{"table":"PLAIN","field":"ID","value":"P2"}]})",
       {"ID=P1 NAME=changed"}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(Send(Administrator(), step.number, {{step.key, Variant(step.text)}}).error, "") << step.text;
    // Both columns of the table are compared, so a write that also touched the other row would
    // show.
    EXPECT_EQ(Rows("PLAIN", {"ID", "NAME"}), step.rows) << step.text;
  }
  const TQueryAnswer plain = Send(Administrator(), Record::QuerySelect, {{"select", Variant(SelectText("PLAIN"))}});
  ASSERT_EQ(plain.error, "");
  ASSERT_EQ(plain.payloads.size(), 1u);
  EXPECT_EQ(plain.Column(0, "ID"), Lines{"P1"});
}

// ---------------------------------------------------------------------------
// Rights on the classes named

TEST_F(QueryRequestsOnFirebirdTest, EveryClassOfAChainIsCheckedWhicheverComesFirst) {
  // Both texts join the same two tables and differ only in which one leads the from list.
  const std::string baseFirst = SelectText(
      "BASE", "",
      R"([{"table":"BASE"},{"table":"DERIVED","joinType":"inner join","joinOn":[{"left":"DERIVED.ID","right":"BASE.ID"}]}])");
  const std::string derivedFirst = SelectText(
      "BASE", "",
      R"([{"table":"DERIVED"},{"table":"BASE","joinType":"inner join","joinOn":[{"left":"BASE.ID","right":"DERIVED.ID"}]}])");
  // Bob may read both classes, Carol is refused on BASE and Dave on DERIVED. A check of the
  // leading table alone would not look at BASE for Carol with derivedFirst, nor at DERIVED for
  // Dave with baseFirst.
  const struct {
    const char* id;
    const char* name;
    std::string error;
  } grantees[] = {
      {kBob, "bob", ""},
      {kCarol, "carol", "You do not have 'Access' right granted on BASE"},
      {kDave, "dave", "You do not have 'Access' right granted on DERIVED"},
  };
  for (const auto& grantee : grantees)
    for (const std::string& text : {baseFirst, derivedFirst}) {
      const TQueryAnswer answer =
          Send(Session(grantee.id, grantee.name), Record::QuerySelect, {{"select", Variant(text)}});
      EXPECT_EQ(answer.error, grantee.error) << grantee.name << " " << text;
      if (!grantee.error.empty()) {
        EXPECT_TRUE(answer.payloads.empty()) << grantee.name;
        // A refused answer has no payload to look into.
        continue;
      }
      ASSERT_EQ(answer.payloads.size(), 1u) << text;
      EXPECT_EQ(answer.Column(0, "ID"), Lines{"B1"}) << text;
    }
}

// The text's target tables are not taken as they stand: the values they
// carry go to the tables of the class chain that define their fields.
TEST_F(QueryRequestsOnFirebirdTest, AnInsertPlacesTheTextsValuesByTheClassChain) {
  // All three values are aimed at DERIVED, although NAME belongs to BASE and ID to both tables.
  const std::string text =
      R"({"from":[{"table":"BASE"},{"table":"DERIVED","joinType":"inner join"}],)"
      R"("tables":[{"table":"DERIVED","values":[{"name":"ID","value":"B2"},{"name":"NAME","value":"second"},)"
      R"({"name":"EXTRA","value":"again"}]}]})";
  // Carol has to go first: she sends the same text, and once Bob has inserted B2 the row check
  // below could no longer show that her refusal left BASE alone.
  EXPECT_EQ(Send(Session(kCarol, "carol"), Record::QueryInsert, {{"insert", Variant(text)}}).error,
            "You do not have 'Create BASE' right granted on BASE");
  EXPECT_EQ(H().Rows(fMain, "BASE", {"ID"}), Lines{"ID=B1"});
  EXPECT_EQ(Send(Bob(), Record::QueryInsert, {{"insert", Variant(text)}}).error, "");
  // From the one target in the text, B2 gets its NAME in BASE and its EXTRA in DERIVED, with the
  // ID written to both so that the rows join.
  EXPECT_EQ(H().Rows(fMain, "BASE", {"ID", "NAME"}), (Lines{"ID=B1 NAME=first", "ID=B2 NAME=second"}));
  EXPECT_EQ(H().Rows(fMain, "DERIVED", {"ID", "EXTRA"}), (Lines{"ID=B1 EXTRA=more", "ID=B2 EXTRA=again"}));
}

TEST_F(QueryRequestsOnFirebirdTest, ASecuredClassWithoutAccessGivesTheSessionsErrorAndNoPayload) {
  const TQueryAnswer answer =
      Send(Session(kCarol, "carol"), Record::QuerySelect, {{"select", Variant(SelectText("NOTES"))}});
  // The missing class right ends the request with an error; an empty record set would not do,
  // since it would look like a class without notes.
  EXPECT_EQ(answer.error, "You do not have 'Access' right granted on NOTES");
  EXPECT_TRUE(answer.payloads.empty());
}

// ---------------------------------------------------------------------------
// Record security

TEST_F(QueryRequestsOnFirebirdTest, SecurityOffInTheTextCountsOnlyForAdministrators) {
  SecurityOffCountsOnlyForAdministrators();
}

// Bob holds "w" and "d" on the class and on his own note, only "r" on the
// other one he may see.
TEST_F(QueryRequestsOnFirebirdTest, AWriteReachingARecordThatDeniesTheRightChangesNothing) {
  ADeniedRecordStopsTheWrite();
}

TEST_F(QueryRequestsOnFirebirdTest, APlainUserNamesOnlyStoragesOfHisClasses) {
  const std::string text = SelectText("BASE");
  // In the array case MAIN is allowed and DS is not, and one forbidden name turns down the whole
  // request. The last case expects lower-case "main" to be accepted as MAIN.
  const struct {
    // A Variant, because the parameter takes either one name or an array of names.
    Variant storage;
    std::string error;
  } cases[] = {
      {Variant("DS"), "You do not have access to storage DS"},
      // ELSEWHERE's storage, not BASE's.
      {Variant("OTHER"), "You do not have access to storage OTHER"},
      {TVarUtils::StringArrayToVariantArray(std::vector<std::string>{"MAIN", "DS"}),
       "You do not have access to storage DS"},
      {Variant("main"), ""},
  };
  for (const auto& c : cases) {
    const TQueryAnswer answer = Send(Bob(), Record::QuerySelect, {{"select", Variant(text)}, {"storage", c.storage}});
    EXPECT_EQ(answer.error, c.error) << VarToStr(c.storage);
    // An allowed request gives exactly one payload and a refused one gives none.
    EXPECT_EQ(answer.payloads.size(), c.error.empty() ? 1u : 0u) << VarToStr(c.storage);
  }
}

// ---------------------------------------------------------------------------
// The requests

TEST_F(QueryRequestsOnFirebirdTest, SelectRunsOnTheNamedStoragesOrTheSystemStorage) {
  // The order clause fixes the sequence of the ids, which matters once rows from two storages are
  // merged.
  const std::string text = SelectText("SPREAD", R"(,"order":[{"field":"SPREAD.ID"}])");
  // Without a storage only S1 is found. With the array S2 joins it, and the name NOWHERE, for
  // which there is no storage, adds no row and raises no error.
  const struct {
    Params extra;
    Lines ids;
  } cases[] = {
      {{}, {"S1"}},
      {{{"storage", TVarUtils::StringArrayToVariantArray(std::vector<std::string>{"MAIN", "NOWHERE", "OTHER"})}},
       {"S1", "S2"}},
  };
  for (const auto& c : cases) {
    Params params = c.extra;
    params.emplace_back("select", Variant(text));
    const TQueryAnswer answer = Send(Bob(), Record::QuerySelect, params);
    ASSERT_EQ(answer.error, "");
    // Rows from several storages end up in a single payload here, unlike with selectMany in the
    // next test.
    ASSERT_EQ(answer.payloads.size(), 1u);
    EXPECT_EQ(answer.Column(0, "ID"), c.ids);
  }
}

TEST_F(QueryRequestsOnFirebirdTest, SelectManyGivesOnePayloadPerRecordSetInOrder) {
  // Two more storages are attached to the class and get one row each. The storage name is part of
  // the ID, so a payload can be traced to its source: ARCH1 yields S-ARCH1.
  for (const char* name : {"ARCH1", "ARCH2"}) {
    const Ref<IStorage> archive = Storage(name, "A");
    H().Attach(fSpread, archive);
    H().Insert(archive, "SPREAD", {{"ID", Variant(std::string("S-") + name)}, {"NAME", Variant("old")}});
  }
  const TQueryAnswer answer =
      Send(Bob(), Record::QuerySelect,
           {{"select", Variant(SelectText("SPREAD"))},
            {"storage", TVarUtils::StringArrayToVariantArray(std::vector<std::string>{"MAIN", "ARCH1", "ARCH2"})},
            {"selectMany", Variant(true)}});
  ASSERT_EQ(answer.error, "");
  // Three storages give three payloads, and the checks below expect them in the order in which the
  // request names the storages.
  ASSERT_EQ(answer.payloads.size(), 3u);
  EXPECT_EQ(answer.Column(0, "ID"), Lines{"S1"});
  EXPECT_EQ(answer.Column(1, "ID"), Lines{"S-ARCH1"});
  EXPECT_EQ(answer.Column(2, "ID"), Lines{"S-ARCH2"});
}

TEST_F(QueryRequestsOnFirebirdTest, ExistsAndSqlsAnswerInResultsOnly) {
  // No row of BASE has the ID B9, so the request must succeed and answer no, rather than fail.
  const TQueryAnswer none =
      Send(Bob(), Record::QueryExists,
           {{"select", Variant(R"({"from":[{"table":"BASE"}],"where":[{"field":"ID","value":"B9"}]})")}});
  ASSERT_EQ(none.error, "");
  EXPECT_TRUE(none.payloads.empty());
  // Checked before the value is read, so that false is known to be an answer and not a missing
  // entry.
  ASSERT_TRUE(none.Results().Exists("exists"));
  EXPECT_FALSE(none.Results().Value("exists").AsBoolean());

  // A text with a select list asks the same question.
  const TQueryAnswer found = Send(Bob(), Record::QueryExists, {{"select", Variant(SelectText("BASE"))}});
  ASSERT_EQ(found.error, "");
  EXPECT_TRUE(found.payloads.empty());
  EXPECT_TRUE(found.Results().Value("exists").AsBoolean());

  const std::string text = SelectText("BASE");
  const TQueryAnswer sqls = Send(Bob(), Record::QuerySQLs, {{"sqls", Variant(text)}});
  ASSERT_EQ(sqls.error, "");
  EXPECT_TRUE(sqls.payloads.empty());
  // All four entries must be there, although the text sent is only a select.
  for (const char* key : {"sqls_select", "sqls_inserts", "sqls_updates", "sqls_deletes"})
    EXPECT_TRUE(sqls.Results().Exists(key)) << key;
  // Only the table name is looked for, which leaves the exact wording of the SQL free to change.
  EXPECT_NE(VarToStr(sqls.Results().Value("sqls_select")).find("BASE"), std::string::npos);
  // Asking for the statements needs the same right as running the select.
  EXPECT_EQ(Send(Session(kCarol, "carol"), Record::QuerySQLs, {{"sqls", Variant(text)}}).error,
            "You do not have 'Access' right granted on BASE");
}

TEST_F(QueryRequestsOnFirebirdTest, AFieldOutsideTheIdentifierRulesIsRefusedBeforeAnyStatement) {
  // Kept in a variable because the log of this very session is read after the request.
  const Ref<TLoggedSession> bob = Bob();
  const TQueryAnswer answer =
      Send(bob, Record::QuerySelect,
           {{"select", Variant(R"({"fields":[{"name":"x) OR 1=1 --"}],"from":[{"table":"BASE"}]})")}});
  // The error has to quote the refused name, so the user can see which field was meant.
  EXPECT_NE(answer.error.find("x) OR 1=1 --"), std::string::npos) << answer.error;
  EXPECT_TRUE(answer.payloads.empty());
  // An empty log shows that the name was refused before it could become part of a statement.
  EXPECT_EQ(bob->fLog->Lines, Lines{});
}

TEST_F(QueryRequestsOnFirebirdTest, QueryTextIsMandatory) {
  // Pairs each request with the key under which it expects its text; the parameters are left
  // empty, so the error must name that key.
  for (const auto& [number, key] : std::vector<std::pair<int32_t, std::string>>{
           {Record::QuerySelect, "select"}, {Record::QueryDelete, "delete"}, {Record::QuerySQLs, "sqls"}})
    EXPECT_EQ(Send(Bob(), number, {}).error, "Mandatory parameter " + key + " is missing");
}

// ---------------------------------------------------------------------------
// Raw SQL and procedures

TEST_F(QueryRequestsOnFirebirdTest, RawSqlNeedsTheSqlRightAndReturnsOutParameters) {
  const Ref<TLoggedSession> bob = Bob();
  const TQueryAnswer refused = Send(bob, Record::QueryRunSQL, {{"sql", Variant("delete from PLAIN")}});
  // Only the start of the message is compared, which leaves the name of the right open.
  EXPECT_NE(refused.error.find("You do not have"), std::string::npos) << refused.error;
  EXPECT_EQ(bob->fLog->Lines, Lines{});
  // P1 is still there, so the refused delete did not run.
  EXPECT_EQ(Rows("PLAIN", {"ID"}), Lines{"ID=P1"});
  // Sent as administrator, so that a missing right cannot be the reason for the refusal.
  EXPECT_EQ(Send(Administrator(), Record::QueryRunSQL, {}).error, "Mandatory parameter sql is missing");

  const TQueryAnswer count =
      Send(Administrator(), Record::QueryRunSQL, {{"sql", Variant("select count(*) AS N from PLAIN")}});
  ASSERT_EQ(count.error, "");
  ASSERT_EQ(count.payloads.size(), 1u);
  EXPECT_EQ(count.Column(0, "N"), Lines{"1"});
  // No parameters were sent, so the results must not carry an entry for them.
  EXPECT_FALSE(count.Results().Exists("params"));

  // Created directly on the data storage, past the request layer, and needed before the request
  // below can name it. It returns twice its argument.
  Supports<IServerDataStorage>(fMain->GetDataStorage())
      ->AcquireTransaction(nullptr)
      ->ExecuteDDL("CREATE PROCEDURE DOUBLER (A INTEGER) RETURNS (RESULT INTEGER) AS BEGIN RESULT = A * 2; END",
                   nullptr);
  const Ref<TParameters> in = New<TParameters>();
  in->Add("A", Variant(int32_t(21)));
  // Goes in as null and marked "out"; the result is later read back under the same name.
  in->Add("RESULT", Variant::Null(), std::string("out"));
  // The parameters travel as one text in both directions: ToString packs them here, and FromString
  // unpacks the answer below.
  const TQueryAnswer doubled =
      Send(Administrator(), Record::QueryRunProc, {{"sql", Variant("DOUBLER")}, {"params", Variant(in->ToString())}});
  ASSERT_EQ(doubled.error, "");
  ASSERT_TRUE(doubled.Results().Exists("params"));
  const Ref<TParameters> out = New<TParameters>();
  out->FromString(VarToStr(doubled.Results().Value("params")));
  // 21 went in and 42 comes back, so the in value reached the procedure and the out value reached
  // the answer.
  EXPECT_EQ(out->Value("RESULT").AsInteger(), 42);
}

}  // namespace
}  // namespace kz
