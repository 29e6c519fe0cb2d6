/*
 * Sends values, procedure calls and sequence requests through an embedded Firebird database and
 * checks what comes back. The value tests bind one parameter into one column of table V and read
 * that column back with a second statement, so the conversions in both directions are covered
 * together. Most procedure tests use the server's driver class; one calls the raw library exports
 * to see the output cells before they become Variants. Statements run through short-lived
 * transactions, so later statements rely on earlier ones having been committed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.DateUtils.h"
#include "Common.Exception.h"
#include "FirebirdTestSupport.h"

namespace kz::firebird_test {
namespace {

// One database per test with the tables the value cases use.
class FirebirdValues : public TEmbeddedTest {
 protected:
  void SetUp() override {
    TEmbeddedTest::SetUp();
    fDriver = ServerDriver(PathOf("values.fdb"));
    // The three numeric scales matter: four decimals match a currency exactly, two have to be
    // widened to four, and six are too many for it.
    Ddl(fDriver,
        "CREATE TABLE V (ID INTEGER NOT NULL, FIX CHAR(10), FLAG CHAR(1), NUM INTEGER, BOOL BOOLEAN, "
        "MONEY NUMERIC(18,4), AMOUNT NUMERIC(9,2), RATIO NUMERIC(18,6), STAMP TIMESTAMP, MEMO BLOB SUB_TYPE 1, "
        "BIN BLOB SUB_TYPE 0)");
  }

  // Inserts one row with ID and the given column, and reads the column back.
  Variant RoundTrip(const std::string& column, const Variant& value) {
    // Counts across all tests of the process. ID has no unique constraint, so a repeated number
    // would show up only as a second row in the select below.
    static int32_t id = 0;
    ++id;
    Sql(fDriver, "INSERT INTO V (ID, " + column + ") VALUES (:ID, :VALUE)", Parameters({{"ID", id}, {"VALUE", value}}));
    const Ref<IData> rows = Sql(fDriver, "SELECT " + column + " FROM V WHERE ID = :ID", Parameters({{"ID", id}}));
    EXPECT_EQ(rows->GetRecordsCount(), 1);
    // A wrong row count is already recorded as a failure; the empty Variant lets the test go on
    // without reading a row that may not exist.
    return rows->GetRecordsCount() == 1 ? rows->GetValue(0, 0) : Variant();
  }

  Ref<TDataDriver> fDriver;
};

TEST_F(FirebirdValues, FixedWidthTextComesBackRightTrimmed) {
  EXPECT_EQ(RoundTrip("FIX", "abc").AsString(), "abc");
  EXPECT_EQ(RoundTrip("FIX", "  lead").AsString(), "  lead");
  // Three characters in six UTF-8 bytes, so a trim that confuses character and byte counts would
  // show here.
  EXPECT_EQ(RoundTrip("FIX", "\xC3\xA4\xC3\xB6\xC3\xBC").AsString(), "\xC3\xA4\xC3\xB6\xC3\xBC");
}

TEST_F(FirebirdValues, BooleansAreStoredAsTheTargetColumnExpects) {
  const struct {
    const char* column;
    bool value;
    const char* stored;  // read back as text
  } cases[] = {
      {"FLAG", true, "T"}, {"FLAG", false, "F"},   {"NUM", true, "1"},
      {"NUM", false, "0"}, {"BOOL", true, "TRUE"}, {"BOOL", false, "FALSE"},
  };
  for (const auto& c : cases) {
    const Variant back = RoundTrip(c.column, c.value);
    // The BOOL column is read as a boolean and spelled out here, so the result does not depend on
    // how a Variant writes a boolean as text.
    const std::string text = std::string(c.column) == "BOOL" ? (back.AsBoolean() ? "TRUE" : "FALSE") : back.AsString();
    EXPECT_EQ(text, c.stored) << c.column << " " << c.value;
  }
}

TEST_F(FirebirdValues, TextAndBinaryBlobsOfAnySizeRoundTripByteForByte) {
  // The three-byte euro sign in each line makes it likely that a cut between blob pieces falls
  // inside a character.
  std::string text;
  while (text.size() < 100 * 1024) text += "line " + std::to_string(text.size()) + " \xE2\x82\xAC\n";
  const Variant textBack = RoundTrip("MEMO", text);
  EXPECT_EQ(textBack.AsString(), text);

  // The extra 7 bytes keep the length from being a multiple of 1024, so the last piece is a
  // partial one.
  std::vector<uint8_t> bytes(100 * 1024 + 7);
  // The pattern starts 0, 221, 187: a zero byte comes first, so code that took the data for
  // zero-terminated text would return nothing.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7919) >> 3);
  const Variant binaryBack = RoundTrip("BIN", Variant::ByteArray(bytes.data(), bytes.size()));
  ASSERT_TRUE(binaryBack.IsArray());
  const std::span<const uint8_t> back = binaryBack.ArrayBytes();
  // With both end iterators given, a difference in length fails as well.
  EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin(), bytes.end()));

  EXPECT_EQ(RoundTrip("MEMO", "").AsString(), "");
}

TEST_F(FirebirdValues, ScaledNumericsComeBackAsExactCurrencyWhereTheyFit) {
  const Variant money = RoundTrip("MONEY", TCurrency{123456789012345678});
  EXPECT_EQ(money.VarType(), varCurrency);
  // The value is 12345678901234.5678. A double cannot hold these 18 digits, so a detour through
  // one would change the last of them.
  EXPECT_EQ(money.AsCurrency().Scaled, 123456789012345678);

  // The column keeps this as -12345 with two decimals; reading it as a currency multiplies by 100.
  const Variant amount = RoundTrip("AMOUNT", TCurrency{-1234500});  // -123.45
  EXPECT_EQ(amount.VarType(), varCurrency);
  EXPECT_EQ(amount.AsCurrency().Scaled, -1234500);

  // Six decimals do not fit a currency.
  const Variant ratio = RoundTrip("RATIO", 0.123456);
  EXPECT_EQ(ratio.VarType(), varDouble);
  EXPECT_DOUBLE_EQ(ratio.AsDouble(), 0.123456);
}

TEST_F(FirebirdValues, TimestampsKeepMilliseconds) {
  // 999 milliseconds would carry into the next second if rounded up, and 1 millisecond would
  // vanish if the fraction were cut too early.
  for (const TDateTimeParts parts :
       {TDateTimeParts{2024, 2, 29, 13, 45, 59, 123}, TDateTimeParts{1890, 1, 2, 0, 0, 0, 999},
        TDateTimeParts{2000, 12, 31, 23, 59, 59, 1}}) {
    const Variant back = RoundTrip("STAMP", Variant::FromDateTime(EncodeDateTime(parts)));
    const TDateTimeParts got = DecodeDateTime(back.AsDateTime());
    EXPECT_EQ(got.Year, parts.Year);
    EXPECT_EQ(got.Day, parts.Day);
    EXPECT_EQ(got.Hour, parts.Hour);
    EXPECT_EQ(got.Second, parts.Second);
    EXPECT_EQ(got.Millisecond, parts.Millisecond) << parts.Year;
  }
}

TEST_F(FirebirdValues, NullsGoAndComeBackAsNull) {
  Sql(fDriver, "INSERT INTO V (ID, FIX, MEMO, STAMP) VALUES (:ID, :FIX, :MEMO, :STAMP)",
      Parameters({{"ID", -1}, {"FIX", Variant::Null()}, {"MEMO", Variant::Null()}, {"STAMP", Variant::Null()}}));
  // The database itself tests for NULL, so an empty text stored in place of a null would not be
  // counted.
  const Ref<IData> rows = Sql(fDriver,
                              "SELECT COUNT(*) FROM V WHERE ID = -1 AND FIX IS NULL AND MEMO IS NULL "
                              "AND STAMP IS NULL");
  EXPECT_EQ(rows->GetValue(0, 0).AsInteger(), 1);
  // A NULL cell leaves the record set's value empty.
  EXPECT_TRUE(Sql(fDriver, "SELECT FIX FROM V WHERE ID = -1")->GetValue(0, 0).IsEmpty());
}

class FirebirdProcedures : public TEmbeddedTest {
 protected:
  void SetUp() override {
    TEmbeddedTest::SetUp();
    fPath = PathOf("procedures.fdb");
    fDriver = ServerDriver(fPath);
    // DOUBLER has no SUSPEND, so it gives output values but no rows. COUNT_TO below suspends once
    // per number and is read like a table.
    Ddl(fDriver,
        "CREATE PROCEDURE DOUBLER (A INTEGER, T VARCHAR(10)) RETURNS (RESULT INTEGER, ECHO VARCHAR(20), NOTHING "
        "INTEGER) "
        "AS BEGIN RESULT = A * 2; ECHO = T || '!'; NOTHING = NULL; END");
    Ddl(fDriver,
        "CREATE PROCEDURE COUNT_TO (N INTEGER) RETURNS (I INTEGER) AS BEGIN I = 1; WHILE (I <= N) DO BEGIN SUSPEND; "
        "I = I + 1; END END");
  }

  // Kept so that a raw driver can open the same database file.
  std::string fPath;
  Ref<TDataDriver> fDriver;
};

TEST_F(FirebirdProcedures, AnExecutableProcedureCopiesItsOutputsBackByName) {
  Ref<IParameters> parameters = New<TParameters>();
  parameters->Add("a", 21);
  parameters->Add("T", "hi");
  parameters->Add("result", Variant::Null(), "out");
  parameters->Add("Echo", Variant::Null(), "out");
  // The parameter names differ in case from the declared ones and NOTHING is not asked for;
  // neither may stop the call. The null result means there are no rows.
  EXPECT_EQ(Transaction(fDriver)->ExecuteProcedure("DOUBLER", parameters), nullptr);
  EXPECT_EQ(parameters->Value("result").AsInteger(), 42);
  EXPECT_EQ(parameters->Value("Echo").AsString(), "hi!");
  // The database keeps unquoted names in upper case.
  EXPECT_EQ(Transaction(fDriver)->ExecuteProcedure("doubler", parameters), nullptr);
}

TEST_F(FirebirdProcedures, ANullOutputParameterIsANullCell) {
  TRawDriver driver(fPath);
  TRawTransaction transaction(driver);
  // The outputs are listed in another order than the procedure declares them, so they have to be
  // matched by name.
  TDriverParameter parameters[3] = {{u"A", dpkInput, {}}, {u"NOTHING", dpkOutput, {}}, {u"RESULT", dpkOutput, {}}};
  parameters[0].Value.Type = dvtInt32;
  parameters[0].Value.AsInt32 = 5;
  parameters[1].Value.Type = dvtInt32;  // overwritten
  TDriverResult info{};
  void* result = Raw().ExecuteProcedure(transaction.Handle(), u"DOUBLER", parameters, 3, &info);
  EXPECT_EQ(Text(info.Error), "");
  EXPECT_EQ(+info.FieldCount, 0);
  // The cell was given an integer type before the call, so a null type here proves that the driver
  // wrote it.
  EXPECT_EQ(+parameters[1].Value.Type, dvtNull);
  EXPECT_EQ(+parameters[2].Value.Type, dvtInt32);
  EXPECT_EQ(+parameters[2].Value.AsInt32, 10);
  Raw().FreeSQLResult(result);
}

TEST_F(FirebirdProcedures, ASelectableProcedureYieldsRows) {
  const Ref<IData> rows = Transaction(fDriver)->ExecuteProcedure("COUNT_TO", Parameters({{"N", 3}}));
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->GetRecordsCount(), 3);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(rows->GetValue(i, 0).AsInteger(), i + 1);
}

TEST_F(FirebirdProcedures, AMissingProcedureIsAnError) {
  EXPECT_THROW(Transaction(fDriver)->ExecuteProcedure("NO_SUCH_PROC", Parameters({})), EServerError);
}

using FirebirdSequences = TEmbeddedTest;

TEST_F(FirebirdSequences, GiveConsecutiveValuesAndAnErrorForAMissingOne) {
  Ref<TDataDriver> driver = ServerDriver(PathOf("sequences.fdb"));
  Transaction(driver)->SequenceAdd("SEQ_A");
  const Variant first = driver->NextSequenceValue("SEQ_A");
  EXPECT_EQ(first.VarType(), varInt64);
  EXPECT_EQ(first.AsInt64(), 1);
  EXPECT_EQ(driver->NextSequenceValue("SEQ_A").AsInt64(), 2);
  // Sequence names match in exact case, unlike procedure names. The third name, put unescaped
  // between quotes, would end the identifier early and become a working query on SEQ_A.
  for (const char* name : {"NO_SUCH_SEQUENCE", "seq_a", "SEQ_A\" as next_val from rdb$database --"}) {
    const Variant missing = driver->NextSequenceValue(name);
    // A missing sequence is reported as an error value, not as an exception.
    EXPECT_EQ(missing.VarType(), varError) << name;
    EXPECT_EQ(missing.ErrorCode(), 1) << name;
  }
  // The failed requests used up no value: 3 follows 2.
  EXPECT_EQ(driver->NextSequenceValue("SEQ_A").AsInt64(), 3);
}

}  // namespace
}  // namespace kz::firebird_test
