// The statements the server's SQL generation builds, run on MariaDB: texts
// with backslashes and quotes, bound and written as literals, compare as
// the data they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BackslashTexts.h"
#include "FakeQueryReader.h"
#include "MySQLTestSupport.h"

namespace kz::mysql_test {
namespace {

using kz::testing::BackslashTexts;
using kz::testing::Cond;
using kz::testing::FakeQueryReader;
using kz::testing::From;
using kz::testing::Joined;
using kz::testing::WhereRoot;
using Op = TConditionOperator;

// WORDS holds each text under ID position + 1; PICK has one row to join to.
class MySQLGeneratedSql : public TMySQLTest {
 protected:
  void SetUp() override {
    TMySQLTest::SetUp();
    ASSERT_NO_FATAL_FAILURE();
    Ddl("CREATE TABLE WORDS (ID INTEGER NOT NULL PRIMARY KEY, WORD VARCHAR(60)) ENGINE=InnoDB");
    Ddl("CREATE TABLE PICK (ID INTEGER NOT NULL PRIMARY KEY) ENGINE=InnoDB");
    Sql("INSERT INTO PICK (ID) VALUES (1)");
    for (std::size_t i = 0; i < BackslashTexts().size(); ++i)
      Sql("INSERT INTO WORDS (ID, WORD) VALUES (:ID, :WORD)",
          Parameters({{"ID", static_cast<int32_t>(i + 1)}, {"WORD", Variant(BackslashTexts()[i])}}));
  }

  // The first column of every row the generated select returns.
  std::vector<int64_t> Ids(const Ref<FakeQueryReader>& query) {
    const Ref<IDataDriverTransaction> transaction = Transaction();
    const TSQL select = transaction->ReadDataSQL(Ref<IQueryReader>(query.get()), true);
    const Ref<IData> data = transaction->ExecuteSQL(select.SQL, select.Params, select.AdditionalParams);
    std::vector<int64_t> ids;
    for (int32_t r = 0; data && r < data->GetRecordsCount(); ++r) ids.push_back(data->GetValue(r, 0).AsInt64());
    return ids;
  }
};

// The text as the query model writes a literal: quotes around, inner quotes
// doubled.
std::string Literal(const std::string& text) {
  std::string literal = "'";
  for (const char c : text) literal += c == '\'' ? std::string("''") : std::string(1, c);
  return literal + "'";
}

TEST_F(MySQLGeneratedSql, TextsWithBackslashesAndQuotesCompareAsData) {
  for (std::size_t i = 0; i < BackslashTexts().size(); ++i) {
    const std::string& text = BackslashTexts()[i];
    Ref<FakeQueryReader> joined = New<FakeQueryReader>();
    joined->AddFrom(From("PICK", "P"))
        .AddFrom(Joined("inner join", "WORDS", "W", {{"", "W.WORD", Literal(text)}}))
        .AddField("W", "ID");
    const auto where = [](Op op, const Variant& value, bool caseInsensitive = false) {
      Ref<FakeQueryReader> query = New<FakeQueryReader>();
      query->AddFrom(From("WORDS", "W")).AddField("W", "ID");
      query->fWhere = WhereRoot({Cond("", "W", "WORD", op, value, caseInsensitive)});
      return query;
    };
    // In the value of a LIKE comparison too, a backslash matches itself.
    const struct {
      const char* how;
      Ref<FakeQueryReader> query;
    } cases[] = {
        {"join literal", joined},
        {"bound, equal", where(Op::coEqual, Variant(text))},
        {"bound, containing", where(Op::coContaining, Variant(text))},
        {"bound, containing ignoring case", where(Op::coContaining, Variant(text), true)},
        {"bound, starts with", where(Op::coStartsWith, Variant(text))},
        {"bound, ends with, ignoring case", where(Op::coEndsWith, Variant(text), true)},
    };
    for (const auto& c : cases) {
      try {
        EXPECT_EQ(Ids(c.query), std::vector<int64_t>{static_cast<int64_t>(i + 1)}) << c.how << ": " << text;
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.how << ": " << text << ": " << e.what();
      }
    }
  }
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM WORDS")->GetValue(0, 0).AsInt64(), static_cast<int64_t>(BackslashTexts().size()));
}

}  // namespace
}  // namespace kz::mysql_test
