// The generator service's tests, written once and run on every database: a
// fixture derives from its database's test base and from
// TGeneratorServiceTests, calls Open with its storage factory in SetUp and
// Close in TearDown, and expands KZ_GENERATOR_SERVICE_TESTS(fixture). The
// system storage with its tables; the sequence statements are read back
// from the SQL log of the process log. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Text.h"
#include "ErrorOf.h"
#include "ProcessLog.h"
#include "Server.Service.Generator.h"
#include "ServiceTestServer.h"
#include "SystemTables.h"

namespace kz::testing {

// Drives the generator service against a real system storage and compares three views of each
// operation: the kinds of sequence statements logged, the rows of SYS$GENERATOR, and the values
// drawn afterwards. Open builds the server, storage and tables that the helpers rely on, so it has
// to run before any of them. The test methods are plain members, and the macros at the end turn
// them into test cases of a fixture. Expectations branch on the database kind where the sequence
// statements differ.
class TGeneratorServiceTests {
 protected:
  using Lines = std::vector<std::string>;

  // Gives 32 characters, the prefix and 30 zero-padded digits: Id(1) is "6E", 29 zeros and "1".
  // The padding makes the text order of the IDs follow n, which Rows relies on when it sorts by
  // ID.
  static std::string Id(int n) { return fmt::format("6E{:030d}", n); }

  void Open(TServiceTestServer::StorageFactory newStorage) {
    // The harness comes first because H() dereferences it, and the storage and the tables are both
    // made through H().
    fHarness = std::make_unique<TServiceTestServer>(std::move(newStorage));
    fSystem = H().NewStorage("MAIN");
    CreateSystemTables(H(), fSystem, false);
    fLevels = std::make_unique<TLogLevelsScope>(TLogLevels{TLogLevel::llError, TLogLevel::llOperation});
  }
  void Close() {
    // Undoes Open in reverse. The check on fHarness lets Close run after an Open that failed
    // before the harness existed, and lets it run twice.
    fLevels.reset();
    if (fHarness) fHarness->Close();
    fHarness.reset();
  }
  TServiceTestServer& H() { return *fHarness; }
  // Builds a new service on the root session for each call, so a test sees what the database keeps
  // and not what a service object remembers.
  Ref<TGeneratorService> Service() {
    return New<TGeneratorService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()));
  }
  // Reaches the database below the service. Tests use it to add or drop a sequence without
  // touching the generator rows.
  Ref<IDataDriverTransaction> Driver() {
    return Supports<IServerDataStorage>(fSystem->GetDataStorage())->AcquireTransaction(nullptr);
  }
  bool IsFirebird() { return AsciiLowerCase(Driver()->Kind()) == "firebird"; }

  // The kinds of the sequence statements of the log text, in order:
  // create, grant, restart, increment, drop.
  static Lines Statements(const std::string& log) {
    Lines kinds;
    std::istringstream lines(log);
    // The log writes a statement on the line after its "DDL: [" header; this flag marks that the
    // coming line is the statement. Lines without a header before them are skipped.
    bool next = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("DDL: [") != std::string::npos) {
        next = true;
        continue;
      }
      if (!next) continue;
      next = false;
      const std::string text = AsciiUpperCase(line);
      // The order of the checks decides: a create that also names an increment counts as "create",
      // and a statement with both RESTART and INCREMENT BY counts as "restart". The search covers
      // the whole line, so a generator name containing one of these words would be misread.
      if (text.find("CREATE") != std::string::npos)
        kinds.push_back("create");
      else if (text.find("GRANT") != std::string::npos)
        kinds.push_back("grant");
      else if (text.find("RESTART") != std::string::npos || text.find("AUTO_INCREMENT =") != std::string::npos)
        kinds.push_back("restart");
      else if (text.find("INCREMENT BY") != std::string::npos)
        kinds.push_back("increment");
      else if (text.find("DROP") != std::string::npos)
        kinds.push_back("drop " + Named(line));
      else
        kinds.push_back("other: " + line);
    }
    return kinds;
  }
  // The quoted name in a statement line.
  static std::string Named(const std::string& line) {
    // Tries double quotes, then backquotes, for the two quoting styles of the databases. A line
    // ending in "GEN_D" in either quotes yields GEN_D; without a closed pair the whole line comes
    // back, so a failed comparison shows it.
    for (const char quote : {'"', '`'}) {
      const std::size_t open = line.find(quote);
      if (open == std::string::npos) continue;
      const std::size_t close = line.find(quote, open + 1);
      if (close != std::string::npos) return line.substr(open + 1, close - open - 1);
    }
    return line;
  }
  // The sequence statements `run` writes.
  Lines StatementsOf(const std::function<void()>& run) {
    // The tail has to exist before `run` so that just the new log text is read. An exception from
    // `run` passes through, which is why tests of failing calls catch it with ErrorOf inside the
    // lambda.
    const TProcessLogTail tail;
    run();
    return Statements(tail.Added());
  }

  // "NAME STARTWITH INCREMENTBY CODE" of every row, in ID order.
  Lines Rows() {
    // Reads the table by a query and not through the service, so the rows are checked
    // independently of GeneratorsRead.
    const std::vector<Ref<IData>> found = H().Root()
                                              ->AcquireTransaction()
                                              ->Query({fSystem}, "SYS$GENERATOR", "", false)
                                              ->OrderBy("ID", "asc")
                                              ->Select(TArrayString{"*"});
    Lines rows;
    for (int32_t row = 0; !found.empty() && row < found.front()->GetRecordsCount(); ++row) {
      std::string text;
      for (const char* column : {"NAME", "STARTWITH", "INCREMENTBY", "CODE"})
        text += (text.empty() ? "" : " ") + VarToStr(found.front()->GetValueByName(row, column));
      // An empty CODE still gets its separating space, hence expected rows such as "GEN_B 0 5 "
      // with a blank at the end.
      rows.push_back(text);
    }
    return rows;
  }
  int64_t Next(const std::string& name) { return Service()->GeneratorNextValue(name).AsInt64(); }

  void AnAddWithDefaultsRunsOnlyCreateAndGrant() {
    // Start 0 and increment 1 are the defaults of a new sequence, so neither a restart nor an
    // increment statement may follow.
    EXPECT_EQ(StatementsOf([&] { Service()->GeneratorAdd(Id(1), "GEN_A", "code", 0, 1); }), (Lines{"create", "grant"}));
    EXPECT_EQ(Rows(), Lines{"GEN_A 0 1 code"});
    const Ref<IData> read = Service()->GeneratorsRead();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->GetRecordsCount(), 1);
    EXPECT_EQ(VarToStr(read->GetValueByName(0, "ID")), Id(1));
    const int64_t first = Next("GEN_A");
    EXPECT_GT(Next("GEN_A"), first);
    // Bounds and not exact values: with a first value of 1, the second must be at least 2 and the
    // third at least 3.
    EXPECT_GT(Next("GEN_A"), first + 1);
    // A second generator of the same name fails at its create, before a row.
    EXPECT_NE(ErrorOf([&] { Service()->GeneratorAdd(Id(2), "GEN_A", "", 0, 1); }), "");
    EXPECT_EQ(Rows(), Lines{"GEN_A 0 1 code"});
    EXPECT_GT(Next("GEN_A"), first + 2) << "the existing sequence stays";
  }

  void AnAddWithAnIncrementRestartsWhereTheDialectCan() {
    if (IsFirebird()) {
      // The one differing increment brings both statements here, the restart included, although
      // the start is 0.
      EXPECT_EQ(StatementsOf([&] { Service()->GeneratorAdd(Id(1), "GEN_B", "", 0, 5); }),
                (Lines{"create", "grant", "restart", "increment"}));
      EXPECT_EQ(Rows(), Lines{"GEN_B 0 5 "});
      const int64_t first = Next("GEN_B");
      EXPECT_EQ(Next("GEN_B"), first + 5);
      return;
    }
    std::string error;
    const Lines statements =
        StatementsOf([&] { error = ErrorOf([&] { Service()->GeneratorAdd(Id(1), "GEN_B", "", 0, 5); }); });
    // The text is compared letter by letter, spelling included, so it has to change together with
    // the service's message.
    EXPECT_EQ(error, "Cannot alter sequence increment. Database does not suport it");
    // The increment fails after the sequence has been created, granted and restarted; the closing
    // drop takes it back, and no row is written.
    EXPECT_EQ(statements, (Lines{"create", "grant", "restart", "drop GEN_B"}));
    EXPECT_EQ(Rows(), Lines{});
    // Dropped again: the name can be created anew.
    Service()->GeneratorAdd(Id(1), "GEN_B", "", 10, 1);
    EXPECT_GE(Next("GEN_B"), 10);
  }

  void AFailedInsertDropsTheNewSequence() {
    Service()->GeneratorAdd(Id(1), "GEN_C", "", 0, 1);
    // The same ID breaks the primary key of the row.
    const Lines statements =
        StatementsOf([&] { EXPECT_NE(ErrorOf([&] { Service()->GeneratorAdd(Id(1), "GEN_D", "", 0, 1); }), ""); });
    // The sequence is created before the row is inserted, so the failed insert has to be followed
    // by a drop of the new name.
    EXPECT_EQ(statements, (Lines{"create", "grant", "drop GEN_D"}));
    EXPECT_EQ(Rows(), Lines{"GEN_C 0 1 "});
    EXPECT_NO_THROW(Driver()->SequenceAdd("GEN_D")) << "no GEN_D stayed behind";
  }

  void AnEditRunsSequenceStatementsOnlyWhenNeeded() {
    Service()->GeneratorAdd(Id(1), "GEN_E", "old", 0, 1);
    Next("GEN_E");
    // Just the code differs, and the last argument, force, is false: the row changes and the
    // sequence is left alone.
    EXPECT_EQ(StatementsOf([&] { Service()->GeneratorEdit(Id(1), "GEN_E", "new", 0, 1, false); }), Lines{});
    EXPECT_EQ(Rows(), Lines{"GEN_E 0 1 new"});
    const Lines forced = StatementsOf([&] { Service()->GeneratorEdit(Id(1), "GEN_E", "new", 100, 1, true); });
    // Firebird gets the increment stated again with a forced restart even though it is still 1.
    EXPECT_EQ(forced, IsFirebird() ? (Lines{"restart", "increment"}) : (Lines{"restart"}));
    const int64_t restarted = Next("GEN_E");
    // The first value after a restart at 100 may be 100 itself or one step further; both are
    // accepted.
    EXPECT_GE(restarted, 100);
    EXPECT_LE(restarted, 101);
    // A changed start restarts without force.
    EXPECT_EQ(StatementsOf([&] { Service()->GeneratorEdit(Id(1), "GEN_E", "new", 200, 1, false); }), forced);
    EXPECT_EQ(Rows(), Lines{"GEN_E 200 1 new"});

    // An unknown ID changes nothing.
    std::string error;
    // Force is on, so statements would appear if the service did not look for the row first.
    EXPECT_EQ(
        StatementsOf([&] { error = ErrorOf([&] { Service()->GeneratorEdit(Id(9), "GEN_X", "x", 0, 1, true); }); }),
        Lines{});
    EXPECT_EQ(error, "Cannot change generator GEN_X. It does not exist.");
    EXPECT_EQ(Rows(), Lines{"GEN_E 200 1 new"});
  }

  void ARenameKeepsTheCounter() {
    Service()->GeneratorAdd(Id(1), "GEN_R", "r", 0, 1);
    int64_t drawn = 0;
    for (int i = 0; i < 3; ++i) drawn = Next("GEN_R");
    const Lines statements = StatementsOf([&] { Service()->GeneratorEdit(Id(1), "GEN_S", "s", 0, 1, false); });
    ASSERT_FALSE(statements.empty());
    // Only the two ends are pinned: the new sequence is created before the old one is dropped.
    // What runs between them may differ by database.
    EXPECT_EQ(statements.front(), "create");
    EXPECT_EQ(statements.back(), "drop GEN_R");
    EXPECT_EQ(Rows(), Lines{"GEN_S 0 1 s"});
    EXPECT_GT(Next("GEN_S"), drawn);
    EXPECT_EQ(ErrorOf([&] { Next("GEN_R"); }), "Generator GEN_R does not exist.");
    EXPECT_NO_THROW(Driver()->SequenceAdd("GEN_R")) << "the old sequence is gone";

    // Onto a name whose sequence exists: nothing changes.
    Service()->GeneratorAdd(Id(2), "GEN_T", "t", 0, 1);
    Service()->GeneratorAdd(Id(3), "GEN_U", "u", 0, 1);
    const int64_t before = Next("GEN_T");
    EXPECT_NE(ErrorOf([&] { Service()->GeneratorEdit(Id(2), "GEN_U", "t", 0, 1, false); }), "");
    EXPECT_EQ(Rows(), (Lines{"GEN_S 0 1 s", "GEN_T 0 1 t", "GEN_U 0 1 u"}));
    // Exactly one further than the last draw, so the refused rename neither restarted GEN_T nor
    // drew from it.
    EXPECT_EQ(Next("GEN_T"), before + 1);
    EXPECT_GT(Next("GEN_U"), 0);

    // The stored increment goes on after a rename where the dialect has one.
    if (!IsFirebird()) return;
    Service()->GeneratorAdd(Id(4), "GEN_I", "", 0, 5);
    Next("GEN_I");
    const int64_t last = Next("GEN_I");
    Service()->GeneratorEdit(Id(4), "GEN_J", "", 0, 5, false);
    const int64_t renamed = Next("GEN_J");
    // The first value after the rename only has to lie beyond the last one; the exact step of 5 is
    // checked between the two draws that follow.
    EXPECT_GT(renamed, last);
    EXPECT_EQ(Next("GEN_J"), renamed + 5);
  }

  void OnlyListedSequencesAreDrawnAndDropped() {
    // This sequence has no row in SYS$GENERATOR, so the service must not draw from it although the
    // database could.
    Driver()->SequenceAdd("OTHER");
    EXPECT_EQ(ErrorOf([&] { Next("OTHER"); }), "Generator OTHER does not exist.");
    Service()->GeneratorAdd(Id(1), "GEN_D", "", 0, 1);
    // The ID belongs to GEN_D while the name passed is OTHER. The drop follows the stored row, not
    // the argument.
    EXPECT_EQ(StatementsOf([&] { Service()->GeneratorDelete(Id(1), "OTHER"); }), Lines{"drop GEN_D"});
    EXPECT_EQ(Rows(), Lines{});
    EXPECT_TRUE(
        VarTypeIsNumeric(Supports<IServerDataStorage>(fSystem->GetDataStorage())->NextSequenceValue("OTHER").VarType()))
        << "OTHER stays";
    // An unknown ID deletes nothing and drops nothing.
    EXPECT_EQ(StatementsOf([&] { Service()->GeneratorDelete(Id(1), "OTHER"); }), Lines{});

    // A sequence dropped by hand: the row goes, with one log entry.
    Service()->GeneratorAdd(Id(2), "GEN_H", "", 0, 1);
    Driver()->SequenceDrop("GEN_H");
    // Started after the drop by hand, so only what the service's own delete logs is counted.
    const TProcessLogTail tail;
    Service()->GeneratorDelete(Id(2), "GEN_H");
    EXPECT_EQ(Occurrences(tail.Added(), "Error deleting generator/sequence GEN_H ignored"), 1);
    EXPECT_EQ(Rows(), Lines{});
  }

  void NamesThatAreNoPlainIdentifiersAreRefusedBeforeAnyStatement() {
    Service()->GeneratorAdd(Id(1), "GEN_OK", "", 0, 1);
    for (const std::string name : {"A B", "A'B", "A;B", "1A", ""}) {
      const Lines statements = StatementsOf([&] {
        EXPECT_NE(ErrorOf([&] { Service()->GeneratorAdd(Id(2), name, "", 0, 1); }), "") << name;
        // Uses the ID of the existing row and force, so the refusal must come from the name and
        // not from a missing row.
        EXPECT_NE(ErrorOf([&] { Service()->GeneratorEdit(Id(1), name, "", 0, 1, true); }), "") << name;
        EXPECT_NE(ErrorOf([&] { Service()->GeneratorNextValue(name); }), "") << name;
      });
      EXPECT_EQ(statements, Lines{}) << name;
    }
    EXPECT_EQ(Rows(), Lines{"GEN_OK 0 1 "});
  }

  // Members are destroyed in reverse order, so the storage reference and the log levels go before
  // the harness even when Close was not called.
  std::unique_ptr<TServiceTestServer> fHarness;
  std::unique_ptr<TLogLevelsScope> fLevels;
  Ref<IStorage> fSystem;
};

// The body calls the method the fixture inherits from TGeneratorServiceTests; the test and the
// method share one name.
#define KZ_GENERATOR_SERVICE_TEST(fixture, name) \
  TEST_F(fixture, name) { name(); }

// A new test method has to be added to this list, or the fixtures that expand it will not run it.
#define KZ_GENERATOR_SERVICE_TESTS(fixture)                                          \
  KZ_GENERATOR_SERVICE_TEST(fixture, AnAddWithDefaultsRunsOnlyCreateAndGrant)        \
  KZ_GENERATOR_SERVICE_TEST(fixture, AnAddWithAnIncrementRestartsWhereTheDialectCan) \
  KZ_GENERATOR_SERVICE_TEST(fixture, AFailedInsertDropsTheNewSequence)               \
  KZ_GENERATOR_SERVICE_TEST(fixture, AnEditRunsSequenceStatementsOnlyWhenNeeded)     \
  KZ_GENERATOR_SERVICE_TEST(fixture, ARenameKeepsTheCounter)                         \
  KZ_GENERATOR_SERVICE_TEST(fixture, OnlyListedSequencesAreDrawnAndDropped)          \
  KZ_GENERATOR_SERVICE_TEST(fixture, NamesThatAreNoPlainIdentifiersAreRefusedBeforeAnyStatement)

}  // namespace kz::testing
