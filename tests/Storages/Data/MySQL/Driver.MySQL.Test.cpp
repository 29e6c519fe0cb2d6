/*
 * Runs the MySQL driver against a live MariaDB server and checks how it connects, which dialect it
 * declares, how values travel in both directions and how sequences behave. Connection tests look
 * at the driver's raw handle or at TDataDriver, with TDirectConnection as an independent view of
 * the server. The value tests bind parameters into table V and read the same row back, while the
 * test of column types writes literals over the direct connection, so that it exercises reading
 * alone. Row ids in V come from one counter in the fixture, which therefore also gives the
 * expected row count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Common.DateUtils.h"
#include "Common.Exception.h"
#include "MySQLTestSupport.h"
#include "Support/PrivateTestRoots.h"

namespace kz::mysql_test {
namespace {

class MySQLDriver : public TMySQLTest {};

// The modes of an sql_mode value, in the order of their names.
std::set<std::string> Modes(const std::string& value) {
  // Returning a set makes the comparison independent of the order in which the server lists its
  // modes.
  std::set<std::string> modes;
  // A missing comma is clamped to the end of the text, which ends the loop. For "A,B" the first
  // pass has at = 0 and comma = 1 and inserts "A"; the second has at = 2 and comma = 3 and inserts
  // "B"; then at = 4 stops it. An empty value never enters the loop and gives an empty set.
  for (std::size_t at = 0, comma; at < value.size(); at = comma + 1) {
    comma = std::min(value.find(',', at), value.size());
    modes.insert(value.substr(at, comma - at));
  }
  return modes;
}

TEST_F(MySQLDriver, AnUnknownDatabaseIsCreatedAndUsable) {
  // Connects without naming a database, because fDatabase must not exist yet.
  TDirectConnection direct(fServer, "");
  // The precondition of the test: were the database already there, the checks below would prove
  // nothing about its creation.
  ASSERT_TRUE(direct.Rows("SHOW DATABASES LIKE '" + fDatabase + "'").empty());
  // Constructing the driver is the step that creates the database; the same query as above then
  // has to find it.
  const TRawDriver raw(fServer, fDatabase, fServer.Password);
  EXPECT_TRUE(raw.info.Valid) << Text(raw.info.Error);
  EXPECT_EQ(raw.Kind(), "MySQL");
  EXPECT_EQ(raw.info.Flags, 12);
  EXPECT_EQ(direct.Rows("SHOW DATABASES LIKE '" + fDatabase + "'").size(), 1u);

  // The database must also be usable, not merely listed, so a table is made in it and a row
  // written and read.
  Ddl("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY)");
  Sql("INSERT INTO T (ID) VALUES (:ID)", Parameters({{"ID", 7}}));
  EXPECT_EQ(Sql("SELECT ID FROM T")->GetValue(0, 0).AsInt64(), 7);
}

TEST_F(MySQLDriver, AFailedConnectionLeavesTheDriverInvalidWithTheServersText) {
  const TRawDriver raw(fServer, fDatabase, fServer.Password + "wrong");
  EXPECT_FALSE(raw.info.Valid);
  EXPECT_NE(Text(raw.info.Error).find("Access denied"), std::string::npos) << Text(raw.info.Error);
  // The password sent is the real one with a suffix, so a message quoting it would contain the
  // real one too, and this single search catches both. It needs a non-empty password, as an empty
  // text is found at position 0.
  EXPECT_EQ(Text(raw.info.Error).find(fServer.Password), std::string::npos);
  // A failed driver still hands out a syntax record, so Syntax can be read here; its quote
  // character stays 0, where a connected driver has a backtick.
  EXPECT_EQ(raw.info.Syntax->QuotedChar, 0) << "no dialect without a connection";
}

TEST_F(MySQLDriver, EverySessionAddsNoBackslashEscapesToTheServersModes) {
  // The first driver creates the database and connects again; the second
  // finds it.
  const Ref<TDataDriver> creating = Driver();
  ASSERT_TRUE(creating->Valid()) << creating->Error();
  const Ref<TDataDriver> finding = NewDriver(fDatabase);
  const std::vector<std::string> global = TDirectConnection(fServer, "").Rows("SELECT @@GLOBAL.sql_mode");
  ASSERT_EQ(global.size(), 1u);
  // The expected set is the server's global modes plus one. Comparing whole sets shows both that
  // no server mode was dropped and that nothing else was added.
  std::set<std::string> want = Modes(global[0]);
  ASSERT_FALSE(want.empty()) << "the server's own modes must show that they are kept";
  want.insert("NO_BACKSLASH_ESCAPES");
  for (const Ref<TDataDriver>& driver : {creating, finding}) {
    // The SQL text holds 'a\''b' and 'x\'. With NO_BACKSLASH_ESCAPES the backslash is an ordinary
    // character and a doubled quote stands for one quote, giving a\'b and x\. With escapes in
    // force, the backslash in 'x\' would take the closing quote along and the statement would not
    // parse.
    const Ref<IData> session = driver->AcquireTransaction(nullptr)->ExecuteSQL(
        "SELECT @@SESSION.sql_mode AS MODES, 'a\\''b' AS QUOTED, 'x\\' AS ENDING", nullptr);
    EXPECT_EQ(Modes(VarToStr(session->GetValueByName(0, "MODES"))), want);
    EXPECT_EQ(VarToStr(session->GetValueByName(0, "QUOTED")), "a\\'b");
    EXPECT_EQ(VarToStr(session->GetValueByName(0, "ENDING")), "x\\");
  }
}

TEST_F(MySQLDriver, UTF8MeansFourByteUtf8OnTheConnectionAndForTheDatabaseItCreates) {
  // A server of the test's own whose default character set is latin1, so
  // that only the driver's choice gives a new database four-byte characters.
  TPrivateMariaDB server(kz::testing::PrivateTestRoot() + "charset-server");
  const TServer& own = server.Server();
  ASSERT_FALSE(own.Host.empty()) << "the private MariaDB server did not start:\n" << server.Log();
  TDirectConnection direct(own, "");
  // A global value applies to sessions opened afterwards, so it has to be set before the drivers
  // below connect and create their databases.
  direct.Execute("SET GLOBAL character_set_server = latin1");
  // The second character takes four bytes, which MySQL's three-byte utf8 cannot store; the umlaut
  // alone would pass with it.
  const std::string text = "\xC3\xA4\xF0\x9F\x98\x80";  // a-umlaut, then a four-byte emoji
  for (const char* charset : {"UTF8", "utf8"}) {
    // Each spelling gets a new database, since the default character set is chosen when the
    // database is created.
    const std::string database = UniqueDatabase("charset");
    const Ref<TDataDriver> driver =
        New<TDataDriver>(kDriverName, database, own.Host, own.User, own.Password, charset, true, 1, "", nullptr);
    ASSERT_TRUE(driver->Valid()) << charset << ": " << driver->Error();
    // The table names no character set and so inherits the database's default, which makes the
    // round trip depend on that default as well as on the connection's.
    driver->AcquireTransaction(nullptr)->ExecuteDDL("CREATE TABLE T (ID INTEGER NOT NULL, NAME VARCHAR(10))", nullptr);
    driver->AcquireTransaction(nullptr)->ExecuteSQL("INSERT INTO T (ID, NAME) VALUES (1, :NAME)",
                                                    Parameters({{"NAME", Variant(text)}}));
    const Ref<IData> back = driver->AcquireTransaction(nullptr)->ExecuteSQL(
        "SELECT NAME, @@SESSION.character_set_connection AS CONNECTION_SET FROM T", nullptr);
    ASSERT_EQ(back->GetRecordsCount(), 1) << charset;
    EXPECT_EQ(VarToStr(back->GetValueByName(0, "NAME")), text) << charset;
    EXPECT_EQ(VarToStr(back->GetValueByName(0, "CONNECTION_SET")), "utf8mb4") << charset;
    EXPECT_EQ(direct.Rows("SELECT DEFAULT_CHARACTER_SET_NAME FROM INFORMATION_SCHEMA.SCHEMATA WHERE SCHEMA_NAME = '" +
                          database + "'"),
              std::vector<std::string>{"utf8mb4"})
        << charset;
  }
}

TEST_F(MySQLDriver, DialectIsTheMySQLOne) {
  const TDriverSyntax* syntax = Driver()->Syntax();
  ASSERT_TRUE(Driver()->Valid()) << Driver()->Error();
  ASSERT_NE(syntax, nullptr);
  // MySQL puts LIMIT and OFFSET at the end of a query, so the forms for after SELECT are empty and
  // those for after WHERE carry the text, with %d for the number. The empty AlterIncrement agrees
  // with the sequence test in which changing the increment is refused.
  const struct {
    PWideChar got;
    const char* want;
  } cases[] = {
      {syntax->SelectOffset, ""},
      {syntax->WhereOffset, "offset %d"},
      {syntax->SelectLimit, ""},
      {syntax->WhereLimit, "limit %d"},
      {syntax->Types.Currency, "NUMERIC(38,4)"},
      {syntax->Types.DateTime, "DATETIME(3)"},
      {syntax->Types.Boolean, "CHAR(1)"},
      {syntax->Sequence.AlterIncrement, ""},
      {syntax->Table.DropIndex, "DROP INDEX ${INDEX} ON ${TABLE}"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.got, nullptr) << c.want;  // empty is a zero-length text, not nil
    EXPECT_EQ(Text(c.got), c.want);
  }
  EXPECT_EQ(syntax->QuotedChar, u'`');
  EXPECT_FALSE(syntax->MergeSupport);
  EXPECT_FALSE(Driver()->PoolConnections());
}

// One table with a column of each kind the value cases use.
class MySQLValues : public TMySQLTest {
 protected:
  // The fixture's own set-up has to come first, because Ddl works on the connection data and
  // database name it prepares.
  void SetUp() override {
    TMySQLTest::SetUp();
    ASSERT_NO_FATAL_FAILURE();
    Ddl("CREATE TABLE V (ID INTEGER NOT NULL PRIMARY KEY, FLAG CHAR(1), NAME VARCHAR(40), NUM BIGINT, "
        "MONEY NUMERIC(38,4), RATIO DOUBLE, STAMP DATETIME(3), DAY DATE, MEMO LONGTEXT, BIN BLOB) ENGINE=InnoDB");
  }
  // Writes the value into a row of its own and reads that row back by id, so earlier values cannot
  // interfere. The column name is pasted into the SQL and must be a real column of V; the value is
  // always bound. If the row count is not 1, the failure is recorded and an empty Variant
  // returned, which avoids reading a cell that is not there.
  Variant RoundTrip(const std::string& column, const Variant& value) {
    ++fId;
    Sql("INSERT INTO V (ID, " + column + ") VALUES (:ID, :VALUE)", Parameters({{"ID", fId}, {"VALUE", value}}));
    const Ref<IData> rows = Sql("SELECT " + column + " FROM V WHERE ID = :ID", Parameters({{"ID", fId}}));
    EXPECT_EQ(rows->GetRecordsCount(), 1);
    return rows->GetRecordsCount() == 1 ? rows->GetValue(0, 0) : Variant();
  }
  // The id used last. It is raised before each insert, so the first row gets 1 and the value
  // equals the number of rows inserted.
  int32_t fId = 0;
};

TEST_F(MySQLValues, ValuesRoundTripThroughBoundParameters) {
  // Holds a quote, a backslash and a whole second statement, so it would end the literal early if
  // it were pasted into the SQL instead of bound.
  const std::string quoted = "O'Brien\\'; DROP TABLE V; --";
  // Booleans are stored in CHAR(1) as T and F. The BIGINT value is -(2^53 + 1), which a double
  // cannot represent: a detour through one would end in 992 instead of 993. A null want means the
  // text read back must equal the text sent.
  const struct {
    const char* column;
    Variant value;
    const char* want;  // read back as text
  } cases[] = {
      {"FLAG", Variant(true), "T"},
      {"FLAG", Variant(false), "F"},
      {"NAME", Variant(quoted), quoted.c_str()},
      {"NAME", Variant("\xC3\xA4\xE2\x82\xAC"), "\xC3\xA4\xE2\x82\xAC"},
      {"NUM", Variant(int64_t(-9007199254740993)), "-9007199254740993"},
      {"MEMO", Variant(std::string(100000, 'm')), nullptr},
  };
  for (const auto& c : cases) {
    const Variant back = RoundTrip(c.column, c.value);
    EXPECT_EQ(back.AsString(), c.want ? std::string(c.want) : c.value.AsString()) << c.column;
  }
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM V")->GetValue(0, 0).AsInt64(), fId) << "the table is still there";
}

TEST_F(MySQLValues, NumbersKeepTheirPrecision) {
  // TCurrency counts ten-thousandths, so this is 12345678901234.5678. Its 18 significant digits
  // are more than a double keeps, so the exact result rules out a conversion through floating
  // point.
  const Variant money = RoundTrip("MONEY", TCurrency{123456789012345678});
  EXPECT_EQ(money.VarType(), varCurrency);
  EXPECT_EQ(money.AsCurrency().Scaled, 123456789012345678);
  EXPECT_DOUBLE_EQ(RoundTrip("RATIO", Variant(0.1 + 0.2)).AsDouble(), 0.1 + 0.2);
  // Called just to insert the NULL; the query after it asks the server itself whether the column
  // is NULL, rather than 0 or an empty text.
  RoundTrip("NUM", Variant::Null());
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM V WHERE NUM IS NULL AND ID = :ID", Parameters({{"ID", fId}}))
                ->GetValue(0, 0)
                .AsInt64(),
            1);
}

TEST_F(MySQLValues, DateTimesRoundTripWithMilliseconds) {
  // The leap day case sits one millisecond after midnight, and the last case is the final
  // millisecond DATETIME(3) can hold, where rounding up would leave the valid range.
  for (const TDateTimeParts parts :
       {TDateTimeParts{1850, 6, 1, 12, 34, 56, 789}, TDateTimeParts{2024, 2, 29, 0, 0, 0, 1},
        TDateTimeParts{9999, 12, 31, 23, 59, 59, 999}}) {
    const Variant back = RoundTrip("STAMP", Variant::FromDateTime(EncodeDateTime(parts)));
    const TDateTimeParts got = DecodeDateTime(back.AsDateTime());
    EXPECT_EQ(std::vector<int>({got.Year, got.Month, got.Day, got.Hour, got.Minute, got.Second, got.Millisecond}),
              std::vector<int>({parts.Year, parts.Month, parts.Day, parts.Hour, parts.Minute, parts.Second,
                                parts.Millisecond}));
  }
}

TEST_F(MySQLValues, BinaryDataRoundTripsByteForByte) {
  // 768 bytes hold each byte value three times, including 0, the quote and the backslash, so
  // cutting at a NUL or escaping the data would show.
  std::vector<uint8_t> bytes(256 * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const Variant back = RoundTrip("BIN", Variant::ByteArray(bytes.data(), bytes.size()));
  // Must stop the test on failure, since the bytes are read from the array right after.
  ASSERT_TRUE(back.IsArray());
  const std::span<const uint8_t> got = back.ArrayBytes();
  EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin(), bytes.end()));
}

// Values far longer and shorter than the ones before them come back whole,
// row after row and on a second run of the statement, and SQL NULL as the
// empty value.
TEST_F(MySQLValues, LongAndShortValuesAlternateInOneResult) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string fullName;
  for (int i = 0; i < 10; ++i) fullName += emoji;  // 40 bytes, all VARCHAR(40) holds in characters
  std::string umlauts;
  // 2500 two-byte characters make 5000 bytes, a middle length between the 100000 bytes of the
  // first MEMO and the few of its neighbours.
  for (int i = 0; i < 2500; ++i) umlauts += "\xC3\xA4";
  std::vector<uint8_t> longBytes(60000);  // a BLOB holds up to 65535
  // The values run through all 256 bytes before repeating, so a piece missing from the middle
  // shows up unless its length is a multiple of 256.
  for (std::size_t i = 0; i < longBytes.size(); ++i) longBytes[i] = static_cast<uint8_t>(i * 7);
  // The order of the rows is the point. MEMO goes from 100000 bytes to 5, then 5000, NULL and 1,
  // and BIN from 60000 to NULL, 2, 5000 and 1, so bytes or a length left over from a longer row
  // would appear in the next one.
  const struct {
    Variant name;
    Variant memo;
    Variant bin;
  } rows[] = {
      {Variant("a"), Variant(std::string(100000, 'm')), Variant::ByteArray(longBytes.data(), longBytes.size())},
      {Variant(fullName), Variant("short"), Variant::Null()},
      {Variant::Null(), Variant(umlauts), Variant::ByteArray("\x01\x02", 2)},
      {Variant("b"), Variant::Null(), Variant::ByteArray(longBytes.data(), 5000)},
      {Variant(fullName), Variant("x"), Variant::ByteArray("\x03", 1)},
  };
  for (const auto& row : rows)
    Sql("INSERT INTO V (ID, NAME, MEMO, BIN) VALUES (:ID, :NAME, :MEMO, :BIN)",
        Parameters({{"ID", ++fId}, {"NAME", row.name}, {"MEMO", row.memo}, {"BIN", row.bin}}));
  // Twice: the second run reuses the statement and its buffers.
  for (int run = 0; run < 2; ++run) {
    // TWICE is computed by the server and has no declared column behind it; it reaches 200000
    // bytes in the first row and is NULL where MEMO is.
    const Ref<IData> back = Sql("SELECT NAME, MEMO, BIN, REPEAT(MEMO, 2) AS TWICE FROM V ORDER BY ID");
    ASSERT_EQ(back->GetRecordsCount(), static_cast<int32_t>(std::size(rows)));
    for (int32_t r = 0; r < back->GetRecordsCount(); ++r) {
      const auto& want = rows[r];
      for (const auto& [column, value] : {std::pair{0, &want.name}, std::pair{1, &want.memo}}) {
        const Variant got = back->GetValue(r, column);
        // A NULL is sent as a null Variant but arrives as an empty one, hence IsNull on the sent
        // side and IsEmpty on the received.
        if (value->IsNull()) {
          EXPECT_TRUE(got.IsEmpty()) << "row " << r << " column " << column;
        } else {
          EXPECT_EQ(got.VarType(), varUString) << "row " << r << " column " << column;
          EXPECT_EQ(VarToStr(got), VarToStr(*value)) << "row " << r << " column " << column;
        }
      }
      const Variant bin = back->GetValue(r, 2);
      if (want.bin.IsNull()) {
        EXPECT_TRUE(bin.IsEmpty()) << "row " << r;
      } else {
        ASSERT_TRUE(bin.IsArray()) << "row " << r;
        const std::span<const uint8_t> got = bin.ArrayBytes(), sent = want.bin.ArrayBytes();
        EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin(), sent.end())) << "row " << r;
      }
      const Variant twice = back->GetValue(r, 3);
      if (want.memo.IsNull())
        EXPECT_TRUE(twice.IsEmpty()) << "row " << r;
      else
        EXPECT_EQ(VarToStr(twice), VarToStr(want.memo) + VarToStr(want.memo)) << "row " << r;
    }
  }
}

// Each column type the server sends in its own binary form, at the edges of
// its range, next to NULL: the cell kind and the value come back exact.
TEST_F(MySQLDriver, EveryColumnTypeReadsBackAsItsCellAtTheEdgesOfItsRange) {
  // The cell is the integer kind wide enough for the range: TINYINT UNSIGNED reaches 255 and still
  // fits 16 bits, SMALLINT UNSIGNED reaches 65535 and needs 32, INTEGER UNSIGNED needs 64. For
  // BIGINT UNSIGNED the kind depends on the value: 9223372036854775807 comes back signed,
  // 18446744073709551615 unsigned.
  const struct {
    const char* type;
    const char* low;  // literals
    const char* high;
    // DECIMAL(10,2) becomes currency in ten-thousandths, so -12345678.91 is -123456789100 and 0.01
    // is 100. DECIMAL(20,6) has more decimals than currency keeps and comes back as a double.
    // BIT(16) arrives as bytes, high byte first: 1010010111110000 is A5 F0.
    Variant wantLow;
    Variant wantHigh;
  } cases[] = {
      {"TINYINT", "-128", "127", Variant(int16_t(-128)), Variant(int16_t(127))},
      {"TINYINT UNSIGNED", "0", "255", Variant(int16_t(0)), Variant(int16_t(255))},
      {"SMALLINT", "-32768", "32767", Variant(int16_t(-32768)), Variant(int16_t(32767))},
      {"SMALLINT UNSIGNED", "0", "65535", Variant(int32_t(0)), Variant(int32_t(65535))},
      {"MEDIUMINT", "-8388608", "8388607", Variant(int32_t(-8388608)), Variant(int32_t(8388607))},
      {"MEDIUMINT UNSIGNED", "0", "16777215", Variant(int32_t(0)), Variant(int32_t(16777215))},
      {"INTEGER", "-2147483648", "2147483647", Variant(int32_t(INT32_MIN)), Variant(int32_t(INT32_MAX))},
      {"INTEGER UNSIGNED", "0", "4294967295", Variant(int64_t(0)), Variant(int64_t(4294967295))},
      {"BIGINT", "-9223372036854775808", "9223372036854775807", Variant(INT64_MIN), Variant(INT64_MAX)},
      {"BIGINT UNSIGNED", "9223372036854775807", "18446744073709551615", Variant(INT64_MAX), Variant(UINT64_MAX)},
      {"YEAR", "1901", "2155", Variant(int16_t(1901)), Variant(int16_t(2155))},
      {"FLOAT", "-1.5", "3.25e38", Variant(-1.5), Variant(static_cast<double>(3.25e38f))},
      {"DOUBLE", "-2.5e-308", "1.7976931348623157e308", Variant(-2.5e-308), Variant(1.7976931348623157e308)},
      {"DECIMAL(10,2)", "-12345678.91", "0.01", Variant(TCurrency{-123456789100}), Variant(TCurrency{100})},
      {"DECIMAL(20,6)", "-0.000001", "12345678901234.5", Variant(-0.000001), Variant(12345678901234.5)},
      {"DATE", "'1000-01-01'", "'9999-12-31'", Variant::FromDateTime(EncodeDate(1000, 1, 1)),
       Variant::FromDateTime(EncodeDate(9999, 12, 31))},
      {"DATETIME(3)", "'1000-01-01 00:00:00.000'", "'9999-12-31 23:59:59.999'",
       Variant::FromDateTime(EncodeDate(1000, 1, 1)),
       Variant::FromDateTime(EncodeDateTime({9999, 12, 31, 23, 59, 59, 999}))},
      {"DATETIME", "'2024-02-29 00:00:00'", "'2024-02-29 13:14:15'", Variant::FromDateTime(EncodeDate(2024, 2, 29)),
       Variant::FromDateTime(EncodeDateTime({2024, 2, 29, 13, 14, 15, 0}))},
      {"TIME(3)", "'00:00:00.000'", "'23:59:59.999'", Variant::FromDateTime(0),
       Variant::FromDateTime(EncodeTime(23, 59, 59, 999))},
      {"VARCHAR(8)", "''", "'\xC3\xA4\xF0\x9F\x98\x80'", Variant(""), Variant("\xC3\xA4\xF0\x9F\x98\x80")},
      {"CHAR(3)", "'a'", "'abc'", Variant("a"), Variant("abc")},
      {"VARBINARY(4)", "X''", "X'00FF7F80'", Variant::ByteArray("", 0), Variant::ByteArray("\x00\xFF\x7F\x80", 4)},
      {"BIT(16)", "b'0'", "b'1010010111110000'", Variant::ByteArray("\x00\x00", 2), Variant::ByteArray("\xA5\xF0", 2)},
  };
  // One pass builds the column list and both value lists, so position i means the same case in all
  // three. Each piece starts with a comma because the ID comes before it; the first column reads
  // ", C0 TINYINT".
  std::string columns, lows, highs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "C" + std::to_string(i);
    columns += ", " + name + " " + cases[i].type;
    lows += std::string(", ") + cases[i].low;
    highs += std::string(", ") + cases[i].high;
  }
  Ddl("CREATE TABLE W (ID INTEGER NOT NULL PRIMARY KEY" + columns + ") ENGINE=InnoDB");
  TDirectConnection direct(fServer, fDatabase);
  // Written as literals over the direct connection, so a wrong cell points at the driver's reading
  // and not at its parameter binding.
  direct.Execute("INSERT INTO W VALUES (1" + lows + "), (2" + highs + ")");
  // Naming just ID leaves all the other columns NULL, which makes record 2 the NULL case for each
  // type.
  direct.Execute("INSERT INTO W (ID) VALUES (3)");
  const Ref<IData> back = Sql("SELECT * FROM W ORDER BY ID");
  ASSERT_EQ(back->GetRecordsCount(), 3);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Column 0 is the ID, so case i is found in column i + 1.
    const auto column = static_cast<int32_t>(i + 1);
    const auto& c = cases[i];
    for (const auto& [record, want] : {std::pair{0, &c.wantLow}, std::pair{1, &c.wantHigh}}) {
      const Variant got = back->GetValue(record, column);
      // The kind is checked apart from the value, so a 127 that arrives as a 32-bit instead of a
      // 16-bit integer fails even though the numbers are equal.
      EXPECT_EQ(got.VarType(), want->VarType()) << c.type << " row " << record;
      if (want->IsArray()) {
        ASSERT_TRUE(got.IsArray()) << c.type;
        const std::span<const uint8_t> a = got.ArrayBytes(), b = want->ArrayBytes();
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << c.type << " row " << record;
      } else {
        EXPECT_TRUE(VarSameValue(got, *want)) << c.type << " row " << record << ": " << VarToStr(got);
      }
    }
    EXPECT_TRUE(back->GetValue(2, column).IsEmpty()) << c.type << ": NULL";
  }
}

TEST_F(MySQLValues, AFailingStatementRaisesTheServersText) {
  try {
    Sql("SELECT NOPE FROM V");
    // FAIL returns from the test rather than throwing, so the handler below sees nothing but what
    // Sql raised.
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Unknown column 'NOPE'"), std::string::npos) << e.what();
  }
}

class MySQLSequences : public TMySQLTest {};

TEST_F(MySQLSequences, DrawOneThenTwoAndRestart) {
  const Ref<IDataDriverTransaction> transaction = Transaction();
  transaction->SequenceAdd("GEN_A");
  EXPECT_EQ(Driver()->NextSequenceValue("GEN_A").AsInt64(), 1);
  EXPECT_EQ(Driver()->NextSequenceValue("GEN_A").AsInt64(), 2);
  // Restarts the sequence at 50 and leaves the increment at 1. The next draw yields 50 itself, not
  // the value after it.
  transaction->SequenceAlter("GEN_A", 50, 1);
  EXPECT_EQ(Driver()->NextSequenceValue("GEN_A").AsInt64(), 50);
}

TEST_F(MySQLSequences, ChangingTheIncrementFailsAfterTheRestart) {
  const Ref<IDataDriverTransaction> transaction = Transaction();
  transaction->SequenceAdd("GEN_B");
  try {
    // The restart at 10 takes effect before the increment of 5 is refused, so a caller that
    // catches this error must not assume the sequence is unchanged.
    transaction->SequenceAlter("GEN_B", 10, 5);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot alter sequence increment. Database does not suport it"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(Driver()->NextSequenceValue("GEN_B").AsInt64(), 10) << "the restart ran first";
}

TEST_F(MySQLSequences, AMissingSequenceYieldsTheErrorValue) {
  // A missing sequence raises no exception here; the failure is carried in the returned Variant,
  // so callers have to look at its type before using the number.
  const Variant value = Driver()->NextSequenceValue("NO_SUCH_SEQUENCE");
  EXPECT_EQ(value.VarType(), varError);
}

}  // namespace
}  // namespace kz::mysql_test
