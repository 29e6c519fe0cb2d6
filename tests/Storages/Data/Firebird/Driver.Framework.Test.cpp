#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Driver.Framework.h"

namespace kz {
namespace {

TEST(ParseNamedParameters, ReplacesKnownNamesOutsideLiteralsIdentifiersAndComments) {
  const struct {
    const char* sql;
    const char* text;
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
  const std::set<std::string> known = {"P0", "p0", "P0$1"};
  for (const auto& c : cases) {
    const TParsedStatement parsed =
        ParseNamedParameters(c.sql, [&known](std::string_view name) { return known.count(std::string(name)) > 0; });
    EXPECT_EQ(parsed.Text, c.text) << c.sql;
    EXPECT_EQ(parsed.Names, c.names) << c.sql;
  }
}

TEST(DriverErrorText, RemovesTheAccessLayerPrefixEverywhere) {
  EXPECT_EQ(DriverErrorText("[FireDAC][Phys][FB]Table unknown\n-[FireDAC][Phys]T"), u"[FB]Table unknown\n-T");
  EXPECT_EQ(DriverErrorText("plain"), u"plain");
}

TEST(SetFixedText, CutsToTheLimitAndPadsWithZeros) {
  char16_t field[5];
  std::fill(std::begin(field), std::end(field), u'x');
  SetFixedText(field, sizeof field, "abcdefgh", 99);
  EXPECT_EQ(std::u16string(field, 5), std::u16string(u"abcd\0", 5));
  SetFixedText(field, sizeof field, "abcdefgh", 2);
  EXPECT_EQ(std::u16string(field, 5), std::u16string(u"ab\0\0\0", 5));
  // A character outside the basic plane is never cut in half.
  SetFixedText(field, sizeof field, "abc\xF0\x9F\x98\x80", 99);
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
    addresses.push_back(data);
    EXPECT_EQ(+row[1].Type, dvtNull);
  }
  const TRowSet moved = std::move(rows);
  ASSERT_EQ(moved.Count(), 1000);
  for (int i = 0; i < 1000; i += 111) {
    const char* data = moved.Row(i)[0].AsAnsiString.Data;
    EXPECT_EQ(data, addresses[static_cast<std::size_t>(i)]);
    EXPECT_EQ(std::string(data, moved.Row(i)[0].AsAnsiString.Size), "row " + std::to_string(i));
  }
}

}  // namespace
}  // namespace kz
