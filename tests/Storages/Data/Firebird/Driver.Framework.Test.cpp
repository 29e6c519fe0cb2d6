/*
 * Checks the parts of the driver framework that work without a database: parsing of named
 * parameters, error and fixed-width texts, row storage, column descriptions, the statement cache
 * and its size setting. Row sets are filled and then moved, so the tests look at what must survive
 * both growth and the move. Two small statement classes replace real ones: one lets the test
 * change its columns between results, the other counts living instances to show when the cache
 * frees them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Common.Text.h"
#include "Driver.Framework.h"

namespace kz {
namespace {

TEST(ParseNamedParameters, ReplacesKnownNamesOutsideLiteralsIdentifiersAndComments) {
  const struct {
    const char* sql;
    const char* text;
    // One name per marker in the order of the text, repeats included, so the position of a
    // question mark finds its parameter.
    std::vector<std::string> names;
  } cases[] = {
      {"select :P0, :P0 from t", "select ?, ? from t", {"P0", "P0"}},
      {"where a = '10:00' and b = :P0", "where a = '10:00' and b = ?", {"P0"}},
      {"where s = 'it''s :P0' and b = :P0", "where s = 'it''s :P0' and b = ?", {"P0"}},
      {"select \"col:P0\" from t where x = :P0", "select \"col:P0\" from t where x = ?", {"P0"}},
      {"a = :P0 -- :P0 here\n and b = :P0", "a = ? -- :P0 here\n and b = ?", {"P0", "P0"}},
      {"a /* :P0 */ = :P0", "a /* :P0 */ = ?", {"P0"}},
      {"a = :p0 and b = :P0$1", "a = ? and b = ?", {"p0", "P0$1"}},
      {"x = :LOCAL_VAR and :1 and y = ':", "x = :LOCAL_VAR and :1 and y = ':", {}},
      {"unterminated /* :P0", "unterminated /* :P0", {}},
      {"trailing :", "trailing :", {}},
  };
  // The lookup is case-sensitive, hence both P0 and p0. P0$1 shows that the whole name is read
  // before the lookup; stopping at P0 would leave $1 in the text.
  const std::set<std::string> known = {"P0", "p0", "P0$1"};
  for (const auto& c : cases) {
    // A name the callback does not know stays in the text unchanged, as :LOCAL_VAR does.
    const TParsedStatement parsed =
        ParseNamedParameters(c.sql, [&known](std::string_view name) { return known.count(std::string(name)) > 0; });
    EXPECT_EQ(parsed.Text, c.text) << c.sql;
    EXPECT_EQ(parsed.Names, c.names) << c.sql;
  }
}

TEST(DriverErrorText, RemovesTheAccessLayerPrefixEverywhere) {
  // The marker is removed in the second line too, while [FB] and the line break stay.
  EXPECT_EQ(DriverErrorText("[FireDAC][Phys][FB]Table unknown\n-[FireDAC][Phys]T"), u"[FB]Table unknown\n-T");
  EXPECT_EQ(DriverErrorText("plain"), u"plain");
}

TEST(SetFixedText, CutsToTheLimitAndPadsWithZeros) {
  char16_t field[5];
  // Filled with a visible character, so that a position left unwritten is noticed.
  std::fill(std::begin(field), std::end(field), u'x');
  // The size is given in bytes, here 10 for five units. One unit is kept for the closing zero, so
  // four characters fit although the limit is 99.
  SetFixedText(field, sizeof field, "abcdefgh", 99);
  EXPECT_EQ(std::u16string(field, 5), std::u16string(u"abcd\0", 5));
  SetFixedText(field, sizeof field, "abcdefgh", 2);
  EXPECT_EQ(std::u16string(field, 5), std::u16string(u"ab\0\0\0", 5));
  // A character outside the basic plane is never cut in half.
  SetFixedText(field, sizeof field, "abc\xF0\x9F\x98\x80", 99);
  // The last character takes two UTF-16 units and only one is free before the closing zero, so it
  // is dropped whole.
  EXPECT_EQ(std::u16string(field, 5), std::u16string(u"abc\0\0", 5));
}

TEST(TRowSet, KeepsTheBytesOfEveryRowAtTheirAddresses) {
  TRowSet rows;
  rows.Reset(2);
  std::vector<const char*> addresses;
  for (int i = 0; i < 1000; ++i) {
    TValue* row = rows.AddRow();
    rows.SetText(row[0], "row " + std::to_string(i));
    const char* data = row[0].AsAnsiString.Data;  // the cell is packed: no reference into it
    // The text bytes must stay where they are while the table of cells grows, because cells hold
    // plain pointers to them.
    addresses.push_back(data);
    EXPECT_EQ(+row[1].Type, dvtNull);
  }
  const TRowSet moved = std::move(rows);
  ASSERT_EQ(moved.Count(), 1000);
  // Steps of 111 reach both the first row and the last, 999.
  for (int i = 0; i < 1000; i += 111) {
    const char* data = moved.Row(i)[0].AsAnsiString.Data;
    EXPECT_EQ(data, addresses[static_cast<std::size_t>(i)]);
    EXPECT_EQ(std::string(data, moved.Row(i)[0].AsAnsiString.Size), "row " + std::to_string(i));
  }
}

// Rows added within, up to and past the room reserved for them, and past a
// table large enough to be given huge pages: every cell keeps its value
// across the moves of the table, and each new row starts null.
TEST(TRowSet, KeepsEveryCellAcrossTheGrowthOfItsTable) {
  struct TCase {
    std::size_t Reserved;
    int Rows;
  };
  // In turn: no room reserved, room outgrown after 3 rows, room filled exactly, and a table that
  // grows far beyond its reserve.
  for (const TCase& c : {TCase{0, 1000}, TCase{3, 10}, TCase{1000, 1000}, TCase{10, 300000}}) {
    TRowSet rows;
    rows.Reset(3);
    rows.Reserve(c.Reserved);
    for (int i = 0; i < c.Rows; ++i) {
      // The pointer is used only until the next AddRow, which may move the table.
      TValue* row = rows.AddRow();
      ASSERT_EQ(+row[0].Type, dvtNull) << c.Reserved << "/" << i;
      ASSERT_EQ(+row[2].Type, dvtNull) << c.Reserved << "/" << i;
      row[0].Type = dvtInt64;
      row[0].AsInt64 = i;
    }
    ASSERT_EQ(rows.Count(), c.Rows);
    for (int i = 0; i < c.Rows; ++i) {
      ASSERT_EQ(+rows.Row(i)[0].Type, dvtInt64) << c.Reserved << "/" << i;
      const int64_t value = rows.Row(i)[0].AsInt64;  // a packed cell: no reference into it
      ASSERT_EQ(value, i) << c.Reserved << "/" << i;
      // This cell was never written, so it must still be null after all the moves.
      ASSERT_EQ(+rows.Row(i)[1].Type, dvtNull) << c.Reserved << "/" << i;
    }
  }
}

TEST(TRowSet, KeepsEmptySmallAndLargeValuesWithATerminatingZero) {
  const std::string large(100000, 'x');
  // Small values surround the large ones, to show that a large value does not disturb the storage
  // of its neighbours. The three zero bytes survive only if the length is kept, not searched for.
  const std::string values[] = {"", "short", large, "after the large one", std::string(3, '\0'), large + "y"};
  TRowSet rows;
  rows.Reset(1);
  for (const std::string& value : values) rows.SetBytes(rows.AddRow()[0], value);
  TValue* text = rows.AddRow();
  rows.SetText(text[0], "text");
  const TRowSet moved = std::move(rows);
  ASSERT_EQ(moved.Count(), 7);
  for (int32_t i = 0; i < 6; ++i) {
    const TValue& cell = moved.Row(i)[0];
    ASSERT_EQ(+cell.Type, dvtBytes) << i;
    const char* data = static_cast<const char*>(cell.AsBytes.Data);
    // An empty value also has a real address, so readers need no special case for it.
    ASSERT_NE(data, nullptr) << i;
    EXPECT_EQ(std::string(data, cell.AsBytes.Size), values[i]) << i;
    // The closing zero lies just past the counted size and is not part of the value.
    EXPECT_EQ(data[cell.AsBytes.Size], '\0') << i;
  }
  EXPECT_EQ(+moved.Row(6)[0].Type, dvtAnsiString);
  EXPECT_EQ(std::string(moved.Row(6)[0].AsAnsiString.Data, moved.Row(6)[0].AsAnsiString.Size), "text");
}

// A select whose columns the test sets, as a database may describe them
// anew at an execution.
class TDescribedStatement final : public TSqlStatement {
 public:
  TCommandKind Kind() const override { return TCommandKind::ckSelect; }
  int32_t MarkerCount() const override { return 0; }
  void Bind(int32_t, const TValue&) override {}
  void Execute(TRowSet&) override {}
  const std::vector<TColumn>& Columns() const override { return fColumns; }
  // Public, so that the test can replace the columns between two results.
  std::vector<TColumn> fColumns;
};

TEST(TSqlResult, SharesTheColumnsOfItsStatementAndKeepsThemWhenTheStatementLearnsNewOnes) {
  TDescribedStatement statement;
  statement.fColumns = {{"ID", dvtInt64}, {"NAME", dvtAnsiString}};
  const TSqlResult first(TCommandKind::ckSelect, statement.ResultColumns(), TRowSet());
  const TSqlResult second(TCommandKind::ckSelect, statement.ResultColumns(), TRowSet());
  // The driver records are packed: their members are read by value.
  const auto describe = [](const TSqlResult& result) {
    TDriverResult info{};
    result.Describe(info);
    std::vector<TColumn> columns;
    for (int32_t j = 0; j < info.FieldCount; ++j)
      columns.push_back(TColumn{Utf16ToUtf8(info.Fields[j].Name), uint16_t{info.Fields[j].Type}});
    // The address is returned beside the copied columns, so that a test can tell shared
    // descriptions from merely equal ones.
    const TFieldInfo* fields = info.Fields;
    return std::pair<const TFieldInfo*, std::vector<TColumn>>{fields, columns};
  };
  const auto same = [](const std::vector<TColumn>& a, const std::vector<TColumn>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const TColumn& x, const TColumn& y) { return x.Name == y.Name && x.Type == y.Type; });
  };
  const TFieldInfo* shared = describe(first).first;
  EXPECT_EQ(describe(second).first, shared);  // made once for both

  // Each change is compared with the one before it, not with the first columns: the second differs
  // from its predecessor only in a name, so comparing counts and types alone would miss it.
  const struct {
    std::vector<TColumn> columns;
  } changes[] = {
      {{{"ID", dvtInt32}, {"NAME", dvtAnsiString}}},  // a type
      {{{"ID", dvtInt32}, {"LABEL", dvtAnsiString}}},  // a name
      {{{"ID", dvtInt32}}},                             // a column fewer
  };
  for (const auto& change : changes) {
    statement.fColumns = change.columns;
    const TSqlResult later(TCommandKind::ckSelect, statement.ResultColumns(), TRowSet());
    EXPECT_TRUE(same(describe(later).second, change.columns)) << change.columns.back().Name;
  }
  // The first results still describe the columns they were made with.
  EXPECT_TRUE(same(describe(first).second, {{"ID", dvtInt64}, {"NAME", dvtAnsiString}}));
}

// A statement that counts how many of its kind are alive.
class TCountedStatement final : public TSqlStatement {
 public:
  // The counter is held by reference and must outlive the statement.
  explicit TCountedStatement(int& alive) : fAlive(alive) { ++fAlive; }
  ~TCountedStatement() override { --fAlive; }
  TCommandKind Kind() const override { return TCommandKind::ckOther; }
  int32_t MarkerCount() const override { return 0; }
  void Bind(int32_t, const TValue&) override {}
  void Execute(TRowSet&) override {}
  const std::vector<TColumn>& Columns() const override { return fColumns; }

 private:
  int& fAlive;
  std::vector<TColumn> fColumns;
};

TEST(TStatementCache, DropsTheLeastRecentlyUsedButNeverAStatementInUse) {
  // Declared before the cache and so destroyed after it, since statements still cached at the end
  // count down in their destructors.
  int alive = 0;
  TStatementCache cache;
  cache.SetCapacity(2);
  const auto add = [&](const char* key) {
    // The cache takes ownership of the statement; the returned entry is only borrowed.
    return cache.Add(key, TParsedStatement{key, {}}, std::make_unique<TCountedStatement>(alive));
  };
  TStatementCache::TEntry* a = add("a");
  a->InUse = true;
  add("b");
  ASSERT_NE(cache.Find("b"), nullptr);  // b is now used more recently than a
  add("c");                             // a is least recent but in use: b goes
  EXPECT_EQ(cache.Find("b"), nullptr);
  EXPECT_EQ(cache.Find("a"), a);
  // The two left are a and c.
  EXPECT_EQ(alive, 2);

  // Cleared while in use: gone for lookups at once, freed when given back.
  cache.Clear();
  EXPECT_EQ(cache.Find("a"), nullptr);
  EXPECT_EQ(cache.Size(), 0u);
  // Clear freed c at once, while a lives on outside the lookup until Release. After that the
  // pointer must not be used.
  EXPECT_EQ(alive, 1);
  cache.Release(a);
  EXPECT_EQ(alive, 0);

  cache.SetCapacity(0);
  // With no capacity there is no entry to return, and the statement handed over is destroyed at
  // once, so callers must expect null.
  EXPECT_EQ(add("d"), nullptr);
  EXPECT_EQ(alive, 0);
}

TEST(StatementCacheSizeSetting, ReadsTheDriverSectionAndFallsBackToTheDefault) {
  const std::string path = ::testing::TempDir() + "statement-cache.ini";
  const struct {
    const char* file;  // nullptr: no file
    // Zero is a valid setting and is kept; a negative number, a word or a value in another section
    // gives the default.
    std::size_t want;
  } cases[] = {
      {nullptr, TStatementCache::kDefaultCapacity},
      {"[Driver]\nStatementCacheSize=5\n", 5},
      {"[Driver]\nStatementCacheSize=0\n", 0},
      {"[Driver]\nStatementCacheSize=-3\n", TStatementCache::kDefaultCapacity},
      {"[Driver]\nStatementCacheSize=many\n", TStatementCache::kDefaultCapacity},
      {"[Other]\nStatementCacheSize=5\n", TStatementCache::kDefaultCapacity},
  };
  for (const auto& c : cases) {
    // Removes the file of the previous case, so that the case without a file really finds none.
    std::filesystem::remove(path);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // setting is read.
    if (c.file) std::ofstream(path) << c.file;
    EXPECT_EQ(StatementCacheSizeSetting(path), c.want) << (c.file ? c.file : "no file");
  }
  EXPECT_EQ(StatementCacheSizeSetting(""), TStatementCache::kDefaultCapacity);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kz
