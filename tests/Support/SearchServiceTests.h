// The saved-search service's tests, written once and run on every
// database: a fixture derives from its database's test base and from
// TSearchServiceTests, calls Open with its storage factory in SetUp and
// Close in TearDown, and expands KZ_SEARCH_SERVICE_TESTS(fixture). The
// system storage with its tables, keys and the shipped rights view; the
// root SYS$DATA from its shipped definition and SYS$SEARCH below it,
// secured as shipped, with a NAME field of the test's. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Streams.h"
#include "ErrorOf.h"
#include "Server.Service.Search.h"
#include "ServiceTestServer.h"
#include "SystemTables.h"

namespace kz::testing {

// Refuses every grant: a failure after the record is written.
class FailingSecurityService final : public TInterfacedObject, public ISecurityManagementService {
 public:
  void RightsOnObjectGrant(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&,
                           const std::string&) override {
    // The thrown text reaches AFailureAfterTheRecordLeavesNothing through SearchAdd and is
    // compared there word for word, so a change here needs the same change in that test.
    throw EServerError("The grant is refused in this test");
  }
  void RightsOnObjectRevoke(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&,
                            const std::string&) override {}
  // The remaining methods answer as if nobody held a right: empty text here, false from both
  // checks.
  std::string RightsOnObjectRead(const Ref<ITransaction>&, const Ref<IGrantee>&, const std::vector<std::string>&,
                                 const Ref<IDataClass>&, const std::string&) override {
    return {};
  }
  bool CheckRight(const Ref<ITransaction>&, const Ref<IGrantee>&, const std::vector<std::string>&,
                  const Ref<IDataClass>&, const std::string&, const std::string&) override {
    return false;
  }
  bool CheckAccessRight(const Ref<ITransaction>&, const Ref<IGrantee>&, const std::vector<std::string>&,
                        const Ref<IDataClass>&, const std::string&) override {
    return false;
  }
};

// This class does not derive from a gtest base, so the fixture's other base has to supply that.
// The tests compare whole tables, not just their own rows, so each Open must start from tables
// without searches, ACL entries or binaries. Test methods must return void because some use ASSERT
// macros, which return from the method early.
class TSearchServiceTests {
 protected:
  using Lines = std::vector<std::string>;

  static constexpr const char* kAlice = "A11CE000000000000000000000000000";
  static constexpr const char* kBob = "B0B00000000000000000000000000000";
  static constexpr const char* kRootUser = "2007000000000000000000000000000F";
  static constexpr const char* kClassRecord = "C1A55000000000000000000000000001";
  // Pads to a fixed 32 characters: Id(1) is 5EA, 28 zeros and a 1. For the small numbers used
  // here, text order therefore equals number order, which the sorted expectations rely on.
  static std::string Id(int n) { return fmt::format("5EA{:029d}", n); }

  // The order matters: the harness creates the storage, the tables must exist before the grantee
  // rows go in, and SYS$DATA is registered before SYS$SEARCH, which names it as its parent.
  void Open(TServiceTestServer::StorageFactory newStorage) {
    fHarness = std::make_unique<TServiceTestServer>(std::move(newStorage));
    fMain = H().NewStorage("MAIN");
    CreateSystemTables(H(), fMain, true);
    H().CreateRightsView(fMain);
    for (const auto& [id, name] : {std::pair{kAlice, "alice"}, std::pair{kBob, "bob"}, std::pair{kRootUser, "root"}})
      H().Insert(fMain, "SYS$GRANTEE", {{"ID", Variant(id)}, {"TYP", Variant(int32_t(0))}, {"NAME", Variant(name)}});
    // The root class comes from $data.def in the application folder, so that file has to be
    // present there when the tests run.
    TClassDefinition data;
    data.LoadFromFile(Environment().ApplicationDir() + "$data.def");
    fData = H().AddClass("SYS$DATA", data);
    H().Attach(fData, fMain, false);
    fSearches = H().AddClass("SYS$SEARCH", std::vector<std::string>{"NAME"}, TServiceTestServer::kSecured, "SYS$DATA");
    H().Attach(fSearches, fMain);
  }
  // The check lets TearDown run even when Open failed before the harness was made. After the reset
  // H() has nothing to refer to, so no test step may follow.
  void Close() {
    if (fHarness) fHarness->Close();
    fHarness.reset();
  }
  TServiceTestServer& H() { return *fHarness; }

  Ref<FakeServerSession> Session(const std::string& id, const std::string& name) { return H().NewSession(id, name); }
  // Kept apart from As so that a test can alter a session before a service is built on it, as
  // AFailureAfterTheRecordLeavesNothing does. As, and with it Alice, builds a new service on each
  // call, so consecutive steps of a test do not share one service object.
  Ref<TSearchService> ServiceOf(const Ref<FakeServerSession>& session) {
    return New<TSearchService>(H().ServerRef(), Ref<IServerSession>(session.get()));
  }
  Ref<TSearchService> As(const std::string& id, const std::string& name) { return ServiceOf(Session(id, name)); }
  Ref<TSearchService> Alice() { return As(kAlice, "alice"); }
  static Ref<IParameters> Named(const std::string& name) { return ParametersFromArray({{"NAME", Variant(name)}}); }

  // The columns of the rows of `table` whose ID is `id` (every row for an
  // empty one), "A=x B=y", ordered by the first column.
  Lines Rows(const std::string& table, const Lines& columns, const std::string& id = {}) {
    // Reads through the harness's root session instead of the service under test, so the
    // expectations do not depend on the code they check.
    const Ref<IQuery> query = H().Root()->AcquireTransaction()->Query({fMain}, table, "", false);
    if (!id.empty()) query->Where("ID", TConditionOperator::coEqual, Variant(id), {});
    // The first column is also the sort key, so the caller must name at least one column.
    query->OrderBy(columns.front(), "asc");
    const std::vector<Ref<IData>> found = query->Select(TArrayString(columns.begin(), columns.end()));
    Lines rows;
    // The empty check comes first because front() on an empty vector is undefined. Only the first
    // result is read, which fits a query on the single storage fMain.
    for (int32_t row = 0; !found.empty() && row < found.front()->GetRecordsCount(); ++row) {
      std::string text;
      for (const std::string& column : columns) {
        const Variant value = found.front()->GetValueByName(row, column);
        // A null prints as <null> and empty text as nothing, so "BIN=" and "BIN=<null>" stay
        // distinct. The empty definition test depends on that.
        text += (text.empty() ? "" : " ") + column + "=" + (value.IsNull() ? "<null>" : VarToStr(value));
      }
      rows.push_back(text);
    }
    return rows;
  }
  // A null result gives an empty list. Sorting keeps the comparison independent of the order in
  // which the service returns its rows.
  static Lines Ids(const Ref<IData>& data) {
    Lines ids;
    for (int32_t row = 0; data && row < data->GetRecordsCount(); ++row)
      ids.push_back(VarToStr(data->GetValueByName(row, "ID")));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static std::string Content(TStream& stream) {
    std::string bytes(static_cast<std::size_t>(stream.GetSize()), '\0');
    // The position is saved and put back, so looking at a stream does not change it.
    // DefinitionsComeBackByteForByte checks the position right after calling this and would
    // otherwise see the end of the stream.
    const int64_t position = stream.GetPosition();
    stream.SetPosition(0);
    stream.Read(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(position);
    return bytes;
  }

  void AnAddWritesTheRecordItsDefinitionAndTheCreatorsRight() {
    TStringStream queries("<queries/>");
    Alice()->SearchAdd(Id(1), Named("mine"), &queries);
    // No ID is passed, so the whole table is compared and a surplus row would fail the test too.
    EXPECT_EQ(Rows("SYS$SEARCH", {"ID", "NAME"}), Lines{"ID=" + Id(1) + " NAME=mine"});
    EXPECT_EQ(Rows("SYS$DATA", {"ID", "CLS", "CUSR"}), Lines{"ID=" + Id(1) + " CLS=SYS$SEARCH CUSR=" + kAlice});
    // The definition is expected under TYP 10, apart from the kinds 0, 1 and 2 that
    // OnlySavedSearchesAreTouched stores for a data class's record.
    EXPECT_EQ(Rows("SYS$BINARIES", {"TYP", "BIN"}, Id(1)), Lines{"TYP=10 BIN=<queries/>"});
    EXPECT_EQ(Rows("SYS$ACL", {"ID", "ACL"}), Lines{"ID=" + Id(1) + " ACL=alice:Full"});
    EXPECT_EQ(Rows("SYS$GRANTEE_RIGHTS", {"ID", "GRANTEE"}), Lines{"ID=" + Id(1) + " GRANTEE=" + kAlice});

    // The same stream is passed a second time without a rewind. The full text is expected again,
    // so an add must not depend on where an earlier one left the position.
    As(kRootUser, "root")->SearchAdd(Id(2), Named("root's"), &queries);
    EXPECT_EQ(Rows("SYS$BINARIES", {"TYP", "BIN"}, Id(2)), Lines{"TYP=10 BIN=<queries/>"});
    EXPECT_EQ(Rows("SYS$ACL", {"ID", "ACL"}, Id(2)), Lines{}) << "root gets no ACL";
    EXPECT_EQ(Rows("SYS$GRANTEE_RIGHTS", {"ID", "GRANTEE"}, Id(2)), Lines{});

    // The delete takes the definition and the right along.
    Alice()->SearchDelete(Id(1));
    EXPECT_EQ(Rows("SYS$SEARCH", {"ID"}), Lines{"ID=" + Id(2)});
    EXPECT_EQ(Rows("SYS$BINARIES", {"ID"}, Id(1)), Lines{});
    EXPECT_EQ(Rows("SYS$ACL", {"ID"}, Id(1)), Lines{});
    // Deleting an unknown ID passes silently, whereas SearchSetDefinition on the same unknown ID
    // must throw, as OnlySavedSearchesAreTouched checks.
    EXPECT_NO_THROW(Alice()->SearchDelete(Id(9)));
  }

  void SearchesReadListsWhatTheSessionHoldsRightsOn() {
    TStringStream queries("q");
    Alice()->SearchAdd(Id(1), Named("a"), &queries);
    As(kBob, "bob")->SearchAdd(Id(2), Named("b1"), &queries);
    As(kBob, "bob")->SearchAdd(Id(3), Named("b2"), &queries);
    // The outer parentheses are needed: the macro would otherwise split its arguments at the comma
    // inside the braces. Lists with a single entry do without them.
    EXPECT_EQ(Ids(As(kBob, "bob")->SearchesRead(kBob)), (Lines{Id(2), Id(3)}));
    EXPECT_EQ(Ids(As(kBob, "bob")->SearchesRead(kAlice)), (Lines{Id(2), Id(3)})) << "the text restricts nothing";
    EXPECT_EQ(Ids(Alice()->SearchesRead("")), Lines{Id(1)});
    const Ref<IData> read = Alice()->SearchesRead("");
    // ASSERT, not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(read);
    EXPECT_EQ(VarToStr(read->GetValueByName(0, "NAME")), "a");
  }

  void DefinitionsComeBackByteForByte() {
    // The text mixes UTF-8 sequences of one to four bytes. The literal is split before the "e"
    // because a hex escape takes in every hex digit that follows, so \x9F and "e" would merge into
    // one escape.
    const std::string text =
        "{\"q\":\"Gr\xC3\xB6\xC3\x9F"
        "e \xE2\x89\xA5 5 \xE2\x80\x94 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x99\x82\"}";
    TStringStream queries(text);
    // Starts the source in the middle: the whole text must be stored, not just what follows
    // position 4.
    queries.SetPosition(4);
    Alice()->SearchAdd(Id(1), Named("utf8"), &queries);
    // The target holds 56 bytes and the definition 37, so a read that overwrote without truncating
    // would leave a visible tail. The position of 7 must likewise end up at 0.
    TStringStream back("left over from before, longer than the definition itself");
    back.SetPosition(7);
    Alice()->SearchGetDefinition(Id(1), &back);
    EXPECT_EQ(Content(back), text);
    EXPECT_EQ(back.GetPosition(), 0);
    EXPECT_NO_THROW(Alice()->SearchGetDefinition(Id(1), nullptr));

    // An empty definition is empty text, and reads back as an empty stream.
    TStringStream empty("");
    // The row must remain with empty text, neither removed nor set to null. The stream still holds
    // the earlier definition when it is read into again, so a size of 0 proves that it was
    // cleared.
    Alice()->SearchSetDefinition(Id(1), &empty);
    EXPECT_EQ(Rows("SYS$BINARIES", {"TYP", "BIN"}, Id(1)), Lines{"TYP=10 BIN="});
    Alice()->SearchGetDefinition(Id(1), &back);
    EXPECT_EQ(back.GetSize(), 0);

    // A new definition replaces the old one.
    TStringStream next("next");
    Alice()->SearchSetDefinition(Id(1), &next);
    Alice()->SearchGetDefinition(Id(1), &back);
    EXPECT_EQ(Content(back), "next");
  }

  void AnEditChangesTheRecordAndAnExistingDefinitionOnly() {
    TStringStream first("first");
    Alice()->SearchAdd(Id(1), Named("one"), &first);
    Alice()->SearchAdd(Id(2), Named("two"), &first);
    // Removes the second search's definition behind the service's back, leaving a record without
    // one. An edit must then change its name but not create the definition.
    H().Root()
        ->AcquireTransaction()
        ->Query({fMain}, "SYS$BINARIES", "", false)
        ->Where("ID", TConditionOperator::coEqual, Variant(Id(2)), {})
        ->Delete();
    TStringStream second("second");
    Alice()->SearchEdit(Id(1), Named("one!"), &second);
    Alice()->SearchEdit(Id(2), Named("two!"), &second);
    EXPECT_EQ(Rows("SYS$SEARCH", {"ID", "NAME"}), (Lines{"ID=" + Id(1) + " NAME=one!", "ID=" + Id(2) + " NAME=two!"}));
    // Reads the table for all IDs, so a definition newly created for Id(2) would show up as a
    // second row.
    EXPECT_EQ(Rows("SYS$BINARIES", {"ID", "TYP", "BIN"}), Lines{"ID=" + Id(1) + " TYP=10 BIN=second"});
    TStringStream back;
    Alice()->SearchGetDefinition(Id(2), &back);
    EXPECT_EQ(back.GetSize(), 0) << "no definition";
  }

  void OnlySavedSearchesAreTouched() {
    // A data class's record with its definition, layout and script.
    H().Insert(fMain, "SYS$DATA",
               {{"ID", Variant(kClassRecord)}, {"CLS", Variant("SYS$CLASS")}, {"CUSR", Variant(kAlice)}});
    for (int32_t kind : {0, 1, 2})
      H().Insert(
          fMain, "SYS$BINARIES",
          {{"ID", Variant(kClassRecord)}, {"TYP", Variant(kind)}, {"BIN", Variant("text " + std::to_string(kind))}});
    const Lines texts = Rows("SYS$BINARIES", {"TYP", "BIN"}, kClassRecord);
    // Makes sure the three inserts arrived; otherwise the comparison at the end could pass by
    // matching two empty lists.
    ASSERT_EQ(texts.size(), 3u);
    TStringStream queries("q");
    // Three cases aim at a record of another class, the last at an ID that has no record at all.
    // Both must give the same error. The method text doubles as the name expected inside the
    // exception.
    const struct {
      const char* method;
      std::function<void()> run;
    } cases[] = {
        {"SearchSetDefinition", [&] { Alice()->SearchSetDefinition(kClassRecord, &queries); }},
        {"SearchGetDefinition", [&] { Alice()->SearchGetDefinition(kClassRecord, &queries); }},
        {"SearchEdit", [&] { Alice()->SearchEdit(kClassRecord, Named("x"), &queries); }},
        {"SearchSetDefinition", [&] { Alice()->SearchSetDefinition(Id(9), &queries); }},
    };
    for (const auto& c : cases) {
      try {
        c.run();
        ADD_FAILURE() << c.method;
      } catch (const EServerError& error) {
        // The message is matched in two parts, which leaves open what stands between them.
        EXPECT_NE(error.Description().find("Saved search "), std::string::npos) << error.Description();
        EXPECT_NE(error.Description().find(" does not exist!"), std::string::npos) << error.Description();
        EXPECT_EQ(error.Method(), std::string(c.method) + " SYS$SEARCH");
        EXPECT_EQ(error.Class_(), "TSearchService");
      }
    }
    // The stream was also the target of the refused SearchGetDefinition, so the refusal has to
    // come before anything is written to it.
    EXPECT_EQ(Content(queries), "q") << "the caller's stream is left alone";
    EXPECT_EQ(Rows("SYS$BINARIES", {"TYP", "BIN"}, kClassRecord), texts);
    EXPECT_EQ(Rows("SYS$BINARIES", {"ID"}, Id(9)), Lines{});
  }

  void AFailureAfterTheRecordLeavesNothing() {
    const Ref<FakeServerSession> alice = Session(kAlice, "alice");
    // The record's own grant passes; the service's grant after it fails.
    int grants = 0;
    // The original factory is copied before it is replaced and captured by value; calling the
    // member from the new lambda would recurse into itself.
    const auto real = alice->fMakeSecurityService;
    // The counter is captured by reference, so the session must not ask for a security service
    // after this method has returned. The first request gets the real service, the second the
    // failing one.
    alice->fMakeSecurityService = [&grants, real] {
      return ++grants == 1 ? real() : Ref<ISecurityManagementService>(New<FailingSecurityService>().get());
    };
    TStringStream queries("q");
    // Uses the prepared session, since Alice() would start from another one with its own factory.
    // Comparing the message shows that the add failed at the grant and not at an earlier step.
    EXPECT_EQ(ErrorOf([&] { ServiceOf(alice)->SearchAdd(Id(1), Named("lost"), &queries); }),
              "The grant is refused in this test");
    // Pins the number of requests. If the add asked for a security service more or less often, the
    // failure would strike at a different step than the one meant here.
    EXPECT_EQ(grants, 2);
    // These are the five places in which the first test finds rows after a successful add by
    // alice.
    for (const char* table : {"SYS$DATA", "SYS$SEARCH", "SYS$BINARIES", "SYS$ACL", "SYS$GRANTEE_RIGHTS"})
      EXPECT_EQ(Rows(table, {"ID"}, Id(1)), Lines{}) << table;
  }

  void AnUnregisteredSearchClassIsRefused() {
    // Only the registration goes; the tables stay, so the errors below come from the class lookup
    // and not from a failing query.
    H().Classes().Delete(fSearches->GetID());
    TStringStream queries("q");
    // No search is stored here, yet the missing class must be reported rather than the missing
    // record. That includes SearchDelete, which otherwise accepts an unknown ID in silence.
    const struct {
      const char* method;
      std::function<void()> run;
    } cases[] = {
        {"SearchesRead", [&] { Alice()->SearchesRead(""); }},
        {"SearchAdd", [&] { Alice()->SearchAdd(Id(1), Named("x"), &queries); }},
        {"SearchEdit", [&] { Alice()->SearchEdit(Id(1), Named("x"), &queries); }},
        {"SearchDelete", [&] { Alice()->SearchDelete(Id(1)); }},
        {"SearchGetDefinition", [&] { Alice()->SearchGetDefinition(Id(1), &queries); }},
        {"SearchSetDefinition", [&] { Alice()->SearchSetDefinition(Id(1), &queries); }},
    };
    for (const auto& c : cases) {
      try {
        c.run();
        ADD_FAILURE() << c.method;
      } catch (const EServerError& error) {
        EXPECT_EQ(error.Description(), "Data class SYS$SEARCH is not registered!");
        EXPECT_EQ(error.Method(), std::string(c.method) + " SYS$SEARCH");
      }
    }
  }

  std::unique_ptr<TServiceTestServer> fHarness;
  Ref<IStorage> fMain;
  Ref<IDataClass> fData, fSearches;
};

// The name serves both as the gtest name and as the method called. The body runs in a class
// derived from the fixture, so it can reach the protected methods.
#define KZ_SEARCH_SERVICE_TEST(fixture, name) \
  TEST_F(fixture, name) { name(); }

// A test method added to the class runs only once it is listed here as well. Expand this at
// namespace scope and once per fixture, since each TEST_F defines a class.
#define KZ_SEARCH_SERVICE_TESTS(fixture)                                                \
  KZ_SEARCH_SERVICE_TEST(fixture, AnAddWritesTheRecordItsDefinitionAndTheCreatorsRight) \
  KZ_SEARCH_SERVICE_TEST(fixture, SearchesReadListsWhatTheSessionHoldsRightsOn)         \
  KZ_SEARCH_SERVICE_TEST(fixture, DefinitionsComeBackByteForByte)                       \
  KZ_SEARCH_SERVICE_TEST(fixture, AnEditChangesTheRecordAndAnExistingDefinitionOnly)    \
  KZ_SEARCH_SERVICE_TEST(fixture, OnlySavedSearchesAreTouched)                          \
  KZ_SEARCH_SERVICE_TEST(fixture, AFailureAfterTheRecordLeavesNothing)                  \
  KZ_SEARCH_SERVICE_TEST(fixture, AnUnregisteredSearchClassIsRefused)

}  // namespace kz::testing
