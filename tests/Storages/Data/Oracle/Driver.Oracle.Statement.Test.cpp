// Statements of the Oracle driver through the library's exports over the
// fake ODPI-C library: binding, result columns and rows, procedure outputs,
// DDL and sequence values.
#include <cstring>
#include <deque>
#include <memory>

#include "OracleTestSupport.h"

namespace kz::oracle_test {
namespace {

using namespace kz::odpi;
using fake::TFakeColumn;
using fake::TFakeStatement;
using fake::TFakeValue;

// A parameter array whose names live as long as it.
class TParameters {
 public:
  // Returns the object itself so that calls can be chained. The value is stored as given; text and
  // byte cells hold pointers, so the data behind them must outlive the call that uses the
  // parameters.
  TParameters& Add(std::u16string name, TValue value, uint8_t kind = dpkInput) {
    fNames.push_back(std::move(name));
    // The item keeps a pointer into the name stored just before, so the name has to be added first
    // and must not move afterwards.
    fItems.push_back(TDriverParameter{fNames.back().c_str(), kind, value});
    return *this;
  }
  // An empty list is passed as nil with a count of 0, the form the exports receive for a call
  // without parameters.
  TDriverParameter* Data() { return fItems.empty() ? nullptr : fItems.data(); }
  int32_t Count() const { return static_cast<int32_t>(fItems.size()); }
  // Gives access to the item itself, so a test can read what a procedure wrote back into its
  // output parameters. The index is not checked.
  TDriverParameter& operator[](std::size_t i) { return fItems[i]; }

 private:
  // A deque leaves its elements in place when more are appended. In a vector a short name would
  // move with its characters on growth, and the pointers held by the items would dangle.
  std::deque<std::u16string> fNames;
  std::vector<TDriverParameter> fItems;
};

// The cell is zeroed before its type is set, so unused parts are defined. The type is not checked,
// which lets a test build a cell with a code that stands for no type, such as 77.
TValue Cell(uint16_t type) {
  TValue cell{};
  cell.Type = type;
  return cell;
}
// Writes the member whose width fits the type, as the driver reads just that member. Any type
// without a case of its own lands in the 64-bit member, so the caller must pass a signed integer
// type. A value too large for the type is cut by the cast.
TValue Signed(uint16_t type, int64_t value) {
  TValue cell = Cell(type);
  switch (type) {
    case dvtInt8:
      cell.AsInt8 = static_cast<int8_t>(value);
      break;
    case dvtInt16:
      cell.AsInt16 = static_cast<int16_t>(value);
      break;
    case dvtInt32:
      cell.AsInt32 = static_cast<int32_t>(value);
      break;
    default:
      cell.AsInt64 = value;
      break;
  }
  return cell;
}
// The counterpart for unsigned types, with the same fallback to the 64-bit member. It takes the
// value as uint64_t, so 18446744073709551615 can be passed unchanged.
TValue Unsigned(uint16_t type, uint64_t value) {
  TValue cell = Cell(type);
  switch (type) {
    case dvtUInt8:
      cell.AsUInt8 = static_cast<uint8_t>(value);
      break;
    case dvtUInt16:
      cell.AsUInt16 = static_cast<uint16_t>(value);
      break;
    case dvtUInt32:
      cell.AsUInt32 = static_cast<uint32_t>(value);
      break;
    default:
      cell.AsUInt64 = value;
      break;
  }
  return cell;
}
// The amount is given in ten-thousandths: 12345678 stands for 1234.5678.
TValue Currency(int64_t scaled) {
  TValue cell = Cell(dvtCurrency);
  cell.AsCurrency = scaled;
  return cell;
}
// Takes the raw 16 bits and not a bool, so that a test can pass both 0xFFFF and 1 as true.
TValue Boolean(uint16_t bits) {
  TValue cell = Cell(dvtBoolean);
  cell.AsBool = bits;
  return cell;
}
TValue Float(float value) {
  TValue cell = Cell(dvtFloat);
  cell.AsFloat = value;
  return cell;
}
TValue Double(double value) {
  TValue cell = Cell(dvtDouble);
  cell.AsDouble = value;
  return cell;
}
// The parts are stored unchecked; whether they form a real date is for the driver to decide when
// it binds the value.
TValue Date(uint16_t year, uint16_t month, uint16_t day) {
  TValue cell = Cell(dvtDate);
  cell.AsDate = {year, month, day};
  return cell;
}
TValue Time(uint16_t hour, uint16_t minute, uint16_t second, uint16_t milliseconds) {
  TValue cell = Cell(dvtTime);
  cell.AsTime = {hour, minute, second, milliseconds};
  return cell;
}
TValue DateTime(TDateTimeStamp stamp) {
  TValue cell = Cell(dvtDateTime);
  cell.AsDateTime = stamp;
  return cell;
}
// The size is the length in bytes without the closing zero. Only the pointer is stored, so the
// text must live as long as the cell, as string literals do.
TValue Ansi(const char* text) {
  TValue cell = Cell(dvtAnsiString);
  cell.AsAnsiString = {static_cast<uint32_t>(std::strlen(text)), text};
  return cell;
}
TValue Wide(const char16_t* text) {
  TValue cell = Cell(dvtWideString);
  cell.AsWideString = {static_cast<uint32_t>(std::char_traits<char16_t>::length(text)), text};
  return cell;
}
// The length comes from strlen, so data with a zero byte inside would be cut there. The byte
// parameters in these tests contain none.
TValue Bytes(const char* data) {
  TValue cell = Cell(dvtBytes);
  cell.AsBytes = {static_cast<uint32_t>(std::strlen(data)), data};
  return cell;
}

// Used for ANSI text cells as well as byte cells, which relies on both members having the same
// layout of size and pointer. It copies the data, so the string stays usable after the cell's own
// content is gone.
std::string BytesOf(const TValue& cell) {
  return std::string(static_cast<const char*>(cell.AsBytes.Data), cell.AsBytes.Size);
}

// The prepared texts with their scroll flag ("scrollable=1 sql=..."),
// without the session number.
std::vector<std::string> Prepared() {
  std::vector<std::string> texts;
  // Adding 1 drops the blank before "scrollable". In a line without that marker find returns npos,
  // the sum wraps to 0, and the whole line is returned, which makes the comparison fail visibly.
  for (const std::string& line : JournalLines("dpiConn_prepareStmt "))
    texts.push_back(line.substr(line.find(" scrollable=") + 1));
  return texts;
}

// To be called after the result was freed, or after a call that gave none. Sessions are not
// counted here, because the fixture's transaction holds one throughout the test.
void ExpectNothingLeft() {
  const fake::TFakeCounts counts = fake::Counts();
  EXPECT_EQ(counts.Statements, 0);
  EXPECT_EQ(counts.Variables, 0);
  EXPECT_EQ(counts.Lobs, 0);
}

// Sets the name and the two types, on which the field and cell types depend; sizes, precision and
// scale keep the defaults of the fake column.
TFakeColumn Column(std::string name, dpiOracleTypeNum oracleType, dpiNativeTypeNum nativeType) {
  TFakeColumn column;
  column.Name = std::move(name);
  column.OracleType = oracleType;
  column.DefaultNativeType = nativeType;
  return column;
}

// The cells and records are packed: their members are compared as copies
// (the unary +), never bound to a reference.
class OracleStatement : public TOracleTest {
 protected:
  void SetUp() override {
    TOracleTest::SetUp();
    fDriver = std::make_unique<TOracleDriver>();
    fTransaction = std::make_unique<TOracleTransactionHandle>(*fDriver);
    // Cleared last, so that what the driver and the transaction wrote while starting does not
    // appear among the lines a test compares.
    fake::ClearJournal();
  }
  void TearDown() override {
    // The transaction was opened on the driver, so it has to go first.
    fTransaction.reset();
    fDriver.reset();
    TOracleTest::TearDown();
  }

  // The parameters are passed by reference, not as const, because the export receives a writable
  // array.
  void* Execute(const std::u16string& sql, TParameters& parameters) {
    // The result record is reset before the call, so fields, counts or an error text of an earlier
    // statement cannot be taken for those of this one.
    fInfo = TDriverResult{};
    return Exports().ExecuteSQL(fTransaction->Handle(), sql.c_str(), parameters.Data(), parameters.Count(), &fInfo);
  }
  void* Execute(const std::u16string& sql) {
    TParameters none;
    return Execute(sql, none);
  }
  // Works like Execute, but takes the bare procedure name; the driver builds the call text around
  // it.
  void* Call(const std::u16string& name, TParameters& parameters) {
    fInfo = TDriverResult{};
    return Exports().ExecuteProcedure(fTransaction->Handle(), name.c_str(), parameters.Data(), parameters.Count(),
                                      &fInfo);
  }
  // The index must be below FieldCount, and the result behind the record must not have been freed.
  std::string FieldName(int i) const { return Text(fInfo.Fields[i].Name); }

  std::unique_ptr<TOracleDriver> fDriver;
  std::unique_ptr<TOracleTransactionHandle> fTransaction;
  TDriverResult fInfo{};
};

// Signed integers, uint8 and uint16 are bound as signed 64-bit numbers, uint32 and uint64 as
// unsigned ones. Currency goes out as a double, so 12345678 becomes 1234.5678. Any non-zero
// boolean is bound as -1. Null and unknown both become a null text, and byte data travels in a
// LOB.
TEST_F(OracleStatement, BindsEveryValueTypeAsItsOracleAndNativeType) {
  static const char16_t kWide[] = u"Gr\u00fc\u00dfe";
  const struct {
    const char* label;
    TValue value;
    // The line the fake writes when the bind variable is created: both types and the size. Only
    // text cells have a size above 0, counted in bytes, which is 7 for the five letters of the
    // wide text.
    const char* variable;
    // The value as the fake finds it when the statement is executed. A time alone keeps a date
    // part of zeros, and milliseconds are turned into nanoseconds, so 250 becomes .250000000.
    const char* bound;
  } cases[] = {
      {"null", Cell(dvtNull), "oracleType=2001 nativeType=3004 size=0 sizeIsBytes=0", "null"},
      {"unknown", Cell(dvtUnknown), "oracleType=2001 nativeType=3004 size=0 sizeIsBytes=0", "null"},
      {"int8", Signed(dvtInt8, -5), "oracleType=2009 nativeType=3000 size=0 sizeIsBytes=0", "int64:-5"},
      {"int16", Signed(dvtInt16, -300), "oracleType=2009 nativeType=3000 size=0 sizeIsBytes=0", "int64:-300"},
      {"int32", Signed(dvtInt32, -70000), "oracleType=2009 nativeType=3000 size=0 sizeIsBytes=0", "int64:-70000"},
      {"int64", Signed(dvtInt64, -9000000000), "oracleType=2009 nativeType=3000 size=0 sizeIsBytes=0",
       "int64:-9000000000"},
      {"uint8", Unsigned(dvtUInt8, 200), "oracleType=2009 nativeType=3000 size=0 sizeIsBytes=0", "int64:200"},
      {"uint16", Unsigned(dvtUInt16, 65535), "oracleType=2009 nativeType=3000 size=0 sizeIsBytes=0", "int64:65535"},
      {"uint32", Unsigned(dvtUInt32, 4000000000u), "oracleType=2026 nativeType=3001 size=0 sizeIsBytes=0",
       "uint64:4000000000"},
      {"uint64", Unsigned(dvtUInt64, 18446744073709551615u), "oracleType=2026 nativeType=3001 size=0 sizeIsBytes=0",
       "uint64:18446744073709551615"},
      {"currency", Currency(12345678), "oracleType=2008 nativeType=3003 size=0 sizeIsBytes=0", "double:1234.5678"},
      {"true", Boolean(0xFFFF), "oracleType=2022 nativeType=3011 size=0 sizeIsBytes=0", "boolean:-1"},
      {"true as 1", Boolean(1), "oracleType=2022 nativeType=3011 size=0 sizeIsBytes=0", "boolean:-1"},
      {"false", Boolean(0), "oracleType=2022 nativeType=3011 size=0 sizeIsBytes=0", "boolean:0"},
      {"float", Float(1.5f), "oracleType=2007 nativeType=3002 size=0 sizeIsBytes=0", "float:1.5"},
      {"double", Double(0.1), "oracleType=2008 nativeType=3003 size=0 sizeIsBytes=0", "double:0.1"},
      {"date", Date(2024, 2, 29), "oracleType=2012 nativeType=3005 size=0 sizeIsBytes=0",
       "timestamp:2024-02-29 00:00:00.000000000"},
      {"time", Time(13, 45, 30, 250), "oracleType=2012 nativeType=3005 size=0 sizeIsBytes=0",
       "timestamp:0000-00-00 13:45:30.250000000"},
      {"date-time", DateTime({2011, 12, 31, 23, 59, 59, 999}), "oracleType=2012 nativeType=3005 size=0 sizeIsBytes=0",
       "timestamp:2011-12-31 23:59:59.999000000"},
      {"ansi", Ansi("abc"), "oracleType=2001 nativeType=3004 size=3 sizeIsBytes=1", "bytes:abc"},
      {"empty ansi", Ansi(""), "oracleType=2001 nativeType=3004 size=0 sizeIsBytes=1", "bytes:"},
      {"wide", Wide(kWide), "oracleType=2001 nativeType=3004 size=7 sizeIsBytes=1", "bytes:Gr\u00fc\u00dfe"},
      {"bytes", Bytes("xyz"), "oracleType=2019 nativeType=3008 size=0 sizeIsBytes=1", "lob:xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts with an empty journal, because the comparisons below expect exactly one
    // variable, one bind and one value.
    fake::ClearJournal();
    TParameters parameters;
    parameters.Add(u"P", c.value);
    void* result = Execute(u"insert into T (A) values (:P)", parameters);
    ASSERT_NE(result, nullptr) << Text(fInfo.Error);
    EXPECT_EQ(JournalLines("dpiConn_newVar "), std::vector<std::string>{std::string("dpiConn_newVar ") + c.variable});
    EXPECT_EQ(JournalLines("dpiStmt_bindByName "), std::vector<std::string>{"dpiStmt_bindByName name=P"});
    EXPECT_EQ(JournalLines("bound "), std::vector<std::string>{std::string("bound P=") + c.bound});
    // The result has to be freed before the counts are checked, since statement, variables and
    // LOBs may live as long as it does.
    Exports().FreeSQLResult(result);
    ExpectNothingLeft();
  }
}

// The bad value stands last on purpose: by then two variables and a LOB exist, and the failure has
// to release all of them.
TEST_F(OracleStatement, AValueThatCannotBeBoundFailsTheCallAndFreesWhatWasBound) {
  static const TDriverGuid kGuid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  TValue guid = Cell(dvtGuid);
  // The cell holds only the address of the GUID, which is why the GUID is a static constant.
  guid.AsGuid = &kGuid;
  const struct {
    const char* label;
    TValue value;
    const char* error;
  } cases[] = {
      {"guid", guid, "Not supported variant type"},
      {"code without a type", Cell(77), "Not supported variant type"},
      {"month 13", DateTime({2024, 13, 1, 0, 0, 0, 0}), "Invalid date-time parameter value 2024-13-01 00:00:00.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TParameters parameters;
    // B is byte data, so a LOB is created before the third value fails; without it the LOB count
    // in the final check would prove nothing.
    parameters.Add(u"A", Signed(dvtInt32, 1)).Add(u"B", Bytes("lob")).Add(u"C", c.value);
    EXPECT_EQ(Execute(u"insert into T (A, B, C) values (:A, :B, :C)", parameters), nullptr);
    // The same text must arrive in two places, in the result record of the call and as the
    // transaction's last error.
    EXPECT_EQ(Text(fInfo.Error), c.error);
    EXPECT_EQ(fTransaction->Error(), c.error);
    // With one value missing the statement must not run at all, not even with the two that were
    // bound.
    EXPECT_TRUE(JournalLines("dpiStmt_execute").empty());
    ExpectNothingLeft();
  }
}

// A text that starts with "select", in either case, is prepared with a scrollable cursor at once.
// One that starts with "with" or a blank is first prepared without scrolling, and a second time
// once it has proved to be a query.
TEST_F(OracleStatement, QueriesArePreparedScrollableAndReportTheirRowCount) {
  const struct {
    std::u16string sql;
    std::vector<std::string> prepared;
  } cases[] = {
      {u"select A from T", {"scrollable=1 sql=select A from T"}},
      {u"SELECT A from T", {"scrollable=1 sql=SELECT A from T"}},
      // Recognised only once prepared: prepared again with a cursor that
      // can count.
      {u"with X as (select A from T) select A from X",
       {"scrollable=0 sql=with X as (select A from T) select A from X",
        "scrollable=1 sql=with X as (select A from T) select A from X"}},
      {u" select A from T", {"scrollable=0 sql= select A from T", "scrollable=1 sql= select A from T"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.sql));
    TFakeStatement statement;
    statement.Columns = {Column("A", DPI_ORACLE_TYPE_NATIVE_INT, DPI_NATIVE_TYPE_INT64)};
    statement.Rows = {{TFakeValue::Int64(10)}, {TFakeValue::Int64(20)}, {TFakeValue::Int64(30)}};
    fake::Script(Utf16ToUtf8(c.sql), statement);
    fake::ClearJournal();
    void* result = Execute(c.sql);
    ASSERT_NE(result, nullptr) << Text(fInfo.Error);
    EXPECT_EQ(Prepared(), c.prepared);
    // The row count comes from scrolling: to the last row first, where the position tells that
    // there are 3, then back to the first, so that reading starts with 10. Without the second step
    // the first rows would be lost.
    EXPECT_EQ(JournalLines("dpiStmt_scroll "),
              (std::vector<std::string>{"dpiStmt_scroll mode=8 offset=0", "dpiStmt_scroll mode=4 offset=0"}));
    EXPECT_EQ(fInfo.FieldCount, 1);
    EXPECT_EQ(fInfo.Fetched, 3);
    EXPECT_EQ(Text(fInfo.Error), "");
    TValue cell{};
    int32_t fetched = -1;
    for (int64_t want : {10, 20, 30}) {
      Exports().ReadSQLResult(result, &cell, &fetched);
      EXPECT_EQ(cell.Type, dvtInt64);
      EXPECT_EQ(+cell.AsInt64, want);
      // The count is the total of the result on each read and not the number of rows read so far.
      EXPECT_EQ(fetched, 3);
    }
    Exports().FreeSQLResult(result);
    ExpectNothingLeft();
  }
}

// An insert gives a handle that is not nil although there is nothing to read, because nil is how a
// call reports failure. Its field list is nil with a count of 0.
TEST_F(OracleStatement, AStatementWithoutRowsGivesAnEmptyHandle) {
  void* result = Execute(u"insert into T (A) values (1)");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(fInfo.FieldCount, 0);
  EXPECT_EQ(+fInfo.Fields, nullptr);
  EXPECT_EQ(fInfo.Fetched, 0);
  EXPECT_EQ(Prepared(), std::vector<std::string>{"scrollable=0 sql=insert into T (A) values (1)"});
  // Mode 0 is the default mode of ODPI-C, which does not commit; the change stays part of the
  // transaction.
  EXPECT_EQ(JournalLines("dpiStmt_execute "), std::vector<std::string>{"dpiStmt_execute mode=0"});
  EXPECT_TRUE(JournalLines("dpiStmt_scroll").empty());
  int32_t fetched = -1;
  // With no fields there is no cell to write, so nil is passed for the cells and must not be
  // touched.
  Exports().ReadSQLResult(result, nullptr, &fetched);
  EXPECT_EQ(fetched, 0);
  Exports().FreeSQLResult(result);
  ExpectNothingLeft();
}

// The columns are known even when no row exists, so a caller can still show the headings of an
// empty result.
TEST_F(OracleStatement, AQueryWithoutRowsHasItsColumnsAndWritesNoCell) {
  TFakeStatement statement;
  statement.Columns = {Column("NAME", DPI_ORACLE_TYPE_VARCHAR, DPI_NATIVE_TYPE_BYTES)};
  fake::Script("select NAME from T where 1 = 0", statement);
  void* result = Execute(u"select NAME from T where 1 = 0");
  ASSERT_NE(result, nullptr) << Text(fInfo.Error);
  ASSERT_EQ(fInfo.FieldCount, 1);
  EXPECT_EQ(FieldName(0), "NAME");
  EXPECT_EQ(fInfo.Fetched, 0);
  // A recognisable value is put into the cell beforehand; if the read wrote a null or zero there,
  // the checks below would notice.
  TValue cell = Signed(dvtInt32, 42);
  int32_t fetched = -1;
  Exports().ReadSQLResult(result, &cell, &fetched);
  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(cell.Type, dvtInt32) << "the end of the rows leaves the cells alone";
  EXPECT_EQ(+cell.AsInt32, 42);
  Exports().FreeSQLResult(result);
  ExpectNothingLeft();
}

// The statement's length must be counted in UTF-8 bytes. The quoted text has 7 UTF-16 units but 11
// bytes, so a length in units would lose the last four bytes of the statement.
TEST_F(OracleStatement, NonAsciiTextIsPassedWithItsByteLength) {
  fake::Script("select 'Gr\u00fc\u00dfe \u20ac' from DUAL", TFakeStatement{});
  void* result = Execute(u"select 'Gr\u00fc\u00dfe \u20ac' from DUAL");
  ASSERT_NE(result, nullptr) << Text(fInfo.Error);
  EXPECT_EQ(Prepared(), std::vector<std::string>{"scrollable=1 sql=select 'Gr\u00fc\u00dfe \u20ac' from DUAL"});
  Exports().FreeSQLResult(result);
}

// One row over every column kind: the column's type in the field list, and
// the cell its value arrives as.
TEST_F(OracleStatement, ColumnsAndCellsHaveTheirValueTypes) {
  TFakeStatement statement;
  // This LOB fails when its size is asked for. The cell must then be unknown, and the other cells
  // of the row must still be filled.
  TFakeValue failingLob = TFakeValue::Lob("never read");
  failingLob.LobSizeFails = true;
  struct TCase {
    TFakeColumn column;
    TFakeValue value;
    // The type in the field list comes from the column alone, before any row is read, and the cell
    // type from the value that arrives. The two may differ: DAY is announced as a date and arrives
    // as a date-time, NOTE is announced as text and arrives as bytes, and a null is dvtNull in any
    // column.
    uint16_t fieldType;
    uint16_t cellType;
  };
  const std::vector<TCase> cases = {
      {Column("AMOUNT", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_DOUBLE), TFakeValue::Double(1234.56), dvtDouble,
       dvtDouble},
      {Column("COUNTER", DPI_ORACLE_TYPE_NATIVE_INT, DPI_NATIVE_TYPE_INT64), TFakeValue::Int64(-7), dvtInt64, dvtInt64},
      {Column("UCOUNTER", DPI_ORACLE_TYPE_NATIVE_UINT, DPI_NATIVE_TYPE_UINT64), TFakeValue::UInt64(7), dvtUInt64,
       dvtUInt64},
      {Column("RATIO", DPI_ORACLE_TYPE_NATIVE_FLOAT, DPI_NATIVE_TYPE_FLOAT), TFakeValue::Float(0.25f), dvtFloat,
       dvtFloat},
      {Column("STAMP", DPI_ORACLE_TYPE_TIMESTAMP, DPI_NATIVE_TYPE_TIMESTAMP),
       TFakeValue::Stamp(2020, 1, 2, 3, 4, 5, 500000000), dvtDateTime, dvtDateTime},
      {Column("DAY", DPI_ORACLE_TYPE_DATE, DPI_NATIVE_TYPE_TIMESTAMP), TFakeValue::Stamp(2021, 6, 30, 0, 0, 0, 0),
       dvtDate, dvtDateTime},
      {Column("NAME", DPI_ORACLE_TYPE_VARCHAR, DPI_NATIVE_TYPE_BYTES), TFakeValue::Text("h\u00e9llo"), dvtAnsiString,
       dvtAnsiString},
      {Column("MISSING", DPI_ORACLE_TYPE_VARCHAR, DPI_NATIVE_TYPE_BYTES), TFakeValue::Null(), dvtAnsiString, dvtNull},
      {Column("NOTE", DPI_ORACLE_TYPE_CLOB, DPI_NATIVE_TYPE_LOB), TFakeValue::Lob("Gr\u00fc\u00dfe"), dvtAnsiString,
       dvtBytes},
      {Column("NNOTE", DPI_ORACLE_TYPE_NCLOB, DPI_NATIVE_TYPE_BYTES), TFakeValue::Text("wide"), dvtWideString,
       dvtAnsiString},
      {Column("PICTURE", DPI_ORACLE_TYPE_BLOB, DPI_NATIVE_TYPE_LOB), TFakeValue::Lob(std::string("\0\1\2", 3)),
       dvtBytes, dvtBytes},
      {Column("EMPTY", DPI_ORACLE_TYPE_BLOB, DPI_NATIVE_TYPE_LOB), TFakeValue::Lob(""), dvtBytes, dvtBytes},
      {Column("LOST", DPI_ORACLE_TYPE_BLOB, DPI_NATIVE_TYPE_LOB), failingLob, dvtBytes, dvtUnknown},
      {Column("HASH", DPI_ORACLE_TYPE_RAW, DPI_NATIVE_TYPE_BYTES), TFakeValue::Text("\x01\xff"), dvtAnsiString,
       dvtAnsiString},
      {Column("SPAN", DPI_ORACLE_TYPE_INTERVAL_DS, DPI_NATIVE_TYPE_INTERVAL_DS), TFakeValue::DaySecond(1, 12, 0, 0, 0),
       dvtDouble, dvtDouble},
      {Column("TERM", DPI_ORACLE_TYPE_INTERVAL_YM, DPI_NATIVE_TYPE_INTERVAL_YM), TFakeValue::YearMonth(1, 6), dvtDouble,
       dvtDouble},
      {Column("FLAG", DPI_ORACLE_TYPE_BOOLEAN, DPI_NATIVE_TYPE_BOOLEAN), TFakeValue::Boolean(true), dvtBoolean,
       dvtBoolean},
      {Column("SHAPE", DPI_ORACLE_TYPE_OBJECT, DPI_NATIVE_TYPE_OBJECT), TFakeValue{}, dvtUnknown, dvtNull},
  };
  std::vector<TFakeValue> row;
  for (const TCase& c : cases) {
    statement.Columns.push_back(c.column);
    row.push_back(c.value);
  }
  statement.Rows = {row};
  fake::Script("select * from KINDS", statement);

  void* result = Execute(u"select * from KINDS");
  ASSERT_NE(result, nullptr) << Text(fInfo.Error);
  ASSERT_EQ(fInfo.FieldCount, static_cast<int32_t>(cases.size()));
  EXPECT_EQ(fInfo.Fetched, 1);
  // All cells start as 32-bit integers with the value 42. No case expects that type, so a cell the
  // driver skipped is found by its type check.
  std::vector<TValue> cells(cases.size(), Signed(dvtInt32, 42));
  int32_t fetched = -1;
  Exports().ReadSQLResult(result, cells.data(), &fetched);
  EXPECT_EQ(fetched, 1);
  // The type checks cover all columns; the value checks after the loop pick cells by their fixed
  // position in the table, so a new case belongs at its end.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].column.Name);
    EXPECT_EQ(FieldName(static_cast<int>(i)), cases[i].column.Name);
    EXPECT_EQ(+fInfo.Fields[i].Type, cases[i].fieldType);
    EXPECT_EQ(cells[i].Type, cases[i].cellType);
  }
  EXPECT_DOUBLE_EQ(+cells[0].AsDouble, 1234.56);
  EXPECT_EQ(+cells[1].AsInt64, -7);
  EXPECT_EQ(+cells[2].AsUInt64, 7u);
  EXPECT_EQ(+cells[3].AsFloat, 0.25f);
  const TDateTimeStamp& stamp = cells[4].AsDateTime;
  // The fake gives the fraction in nanoseconds and the cell holds milliseconds, so 500000000
  // becomes 500.
  EXPECT_EQ((std::vector<int>{stamp.Year, stamp.Month, stamp.Day, stamp.Hour, stamp.Minute, stamp.Second,
                              stamp.Milliseconds}),
            (std::vector<int>{2020, 1, 2, 3, 4, 5, 500}));
  EXPECT_EQ(cells[5].AsDateTime.Year, 2021);
  EXPECT_EQ(cells[5].AsDateTime.Day, 30);
  EXPECT_EQ(BytesOf(cells[6]), "h\u00e9llo");
  EXPECT_EQ(BytesOf(cells[8]), "Gr\u00fc\u00dfe") << "a CLOB's text as its UTF-8 bytes";
  EXPECT_EQ(BytesOf(cells[9]), "wide");
  // The length is passed explicitly, because the data starts with a zero byte and would otherwise
  // count as empty.
  EXPECT_EQ(BytesOf(cells[10]), std::string("\0\1\2", 3));
  // An empty BLOB is a byte cell of size 0 and not a null, so the two can be told apart.
  EXPECT_EQ(+cells[11].AsBytes.Size, 0u);
  EXPECT_EQ(BytesOf(cells[13]), "\x01\xff");
  // Intervals arrive as a number of days: one day and twelve hours are 1.5.
  EXPECT_DOUBLE_EQ(+cells[14].AsDouble, 1.5);
  // Months are counted with an average length of 365.25 / 12 days. One year and six months are 18
  // months, which gives 547.875 days.
  EXPECT_DOUBLE_EQ(+cells[15].AsDouble, 18 * 365.25 / 12);
  // True is delivered with all 16 bits set.
  EXPECT_EQ(+cells[16].AsBool, 0xFFFF);

  // A read past the last row changes no cell, so the caller has to tell the end by counting its
  // reads against the row count; the number returned does not drop to 0.
  Exports().ReadSQLResult(result, cells.data(), &fetched);
  EXPECT_EQ(fetched, 1) << "the row count on every call";
  EXPECT_EQ(+cells[1].AsInt64, -7) << "no row: nothing written";
  Exports().FreeSQLResult(result);
  ExpectNothingLeft();
}

// The parts are added up as fractions of a day: 6 hours are 6/24, 30 minutes 30/1440, and 45
// seconds with the half second 45.5/86400, together about 2.27136. A negative interval keeps its
// sign.
TEST_F(OracleStatement, DaySecondIntervalsCountEveryPartInDays) {
  TFakeStatement statement;
  statement.Columns = {Column("SPAN", DPI_ORACLE_TYPE_INTERVAL_DS, DPI_NATIVE_TYPE_INTERVAL_DS)};
  statement.Rows = {{TFakeValue::DaySecond(2, 6, 30, 45, 500000000)}, {TFakeValue::DaySecond(-1, 0, 0, 0, 0)}};
  fake::Script("select SPAN from T", statement);
  void* result = Execute(u"select SPAN from T");
  ASSERT_NE(result, nullptr) << Text(fInfo.Error);
  TValue cell{};
  int32_t fetched = 0;
  Exports().ReadSQLResult(result, &cell, &fetched);
  EXPECT_DOUBLE_EQ(+cell.AsDouble, 2 + 6 / 24.0 + 30 / 1440.0 + 45.5 / 86400);
  Exports().ReadSQLResult(result, &cell, &fetched);
  EXPECT_DOUBLE_EQ(+cell.AsDouble, -1);
  Exports().FreeSQLResult(result);
}

// The second content is longer than the first, so a buffer kept at the size of the first row would
// cut it. The null in the third row must not bring back the bytes of the second.
TEST_F(OracleStatement, EachRowHasItsOwnLobContentUntilTheNextRead) {
  TFakeStatement statement;
  statement.Columns = {Column("DOC", DPI_ORACLE_TYPE_BLOB, DPI_NATIVE_TYPE_LOB)};
  statement.Rows = {{TFakeValue::Lob("first")}, {TFakeValue::Lob("second, longer")}, {TFakeValue::Null()}};
  fake::Script("select DOC from T", statement);
  void* result = Execute(u"select DOC from T");
  ASSERT_NE(result, nullptr) << Text(fInfo.Error);
  TValue cell{};
  int32_t fetched = 0;
  for (const char* want : {"first", "second, longer"}) {
    Exports().ReadSQLResult(result, &cell, &fetched);
    ASSERT_EQ(cell.Type, dvtBytes);
    // Compared within the loop, because the cell only points at the content and the next read may
    // replace it.
    EXPECT_EQ(BytesOf(cell), want);
  }
  Exports().ReadSQLResult(result, &cell, &fetched);
  EXPECT_EQ(cell.Type, dvtNull);
  Exports().FreeSQLResult(result);
  ExpectNothingLeft();
}

// Two kinds of failure are played. When one value cannot be read, its own cell becomes unknown and
// the rest of the row is delivered. When the whole row cannot be fetched, all its cells become
// unknown.
TEST_F(OracleStatement, ValuesThatCannotBeReadAreUnknownCells) {
  TFakeStatement statement;
  statement.Columns = {Column("A", DPI_ORACLE_TYPE_NATIVE_INT, DPI_NATIVE_TYPE_INT64),
                       Column("B", DPI_ORACLE_TYPE_NATIVE_INT, DPI_NATIVE_TYPE_INT64)};
  statement.Rows = {{TFakeValue::Int64(1), TFakeValue::Int64(2)}, {TFakeValue::Int64(3), TFakeValue::Int64(4)}};
  fake::Script("select A, B from T", statement);
  void* result = Execute(u"select A, B from T");
  ASSERT_NE(result, nullptr) << Text(fInfo.Error);
  TValue cells[2] = {Signed(dvtInt32, 42), Signed(dvtInt32, 42)};
  int32_t fetched = 0;

  // The failure applies to the next call alone, which is the one for column A; column B is read
  // normally and gives 2.
  fake::FailNext("dpiStmt_getQueryValue", fake::TFakeError{0, "", "", "DPI-1029: no row currently fetched"});
  Exports().ReadSQLResult(result, cells, &fetched);
  EXPECT_EQ(cells[0].Type, dvtUnknown);
  EXPECT_EQ(cells[1].Type, dvtInt64);
  EXPECT_EQ(+cells[1].AsInt64, 2);

  fake::FailNext("dpiStmt_fetch", fake::TFakeError{3113, "", "", "ORA-03113: end-of-file on communication channel"});
  // The cells are set back to a known value first, otherwise the unknown type left in cell 0 by
  // the read before could pass for the result of this one.
  cells[0] = cells[1] = Signed(dvtInt32, 42);
  Exports().ReadSQLResult(result, cells, &fetched);
  EXPECT_EQ(cells[0].Type, dvtUnknown) << "a row that could not be fetched is no row of old values";
  EXPECT_EQ(cells[1].Type, dvtUnknown);
  // The count stays at the total of 2 even for a failed read, so it cannot be used to detect the
  // failure; the unknown type is the sign.
  EXPECT_EQ(fetched, 2);
  Exports().FreeSQLResult(result);
  ExpectNothingLeft();
}

// One statement fails when prepared and the other when executed, so the clean-up is checked both
// before and after the parameter was bound.
TEST_F(OracleStatement, FailuresGiveNilWithTheClientTextAndAreClearedByTheNextCall) {
  TFakeStatement missing;
  missing.PrepareError = fake::TFakeError{942, "", "", "ORA-00942: table or view does not exist"};
  fake::Script("select A from MISSING", missing);
  TFakeStatement duplicate;
  // This error names its own function and action, and both appear in the expected text.
  duplicate.ExecuteError = fake::TFakeError{1, "dpiStmt_execute", "execute", "ORA-00001: unique constraint violated"};
  fake::Script("insert into T (A) values (:A)", duplicate);
  const struct {
    std::u16string sql;
    const char* error;
  } cases[] = {
      {u"select A from MISSING",
       "Oracle Error: Function: dpiConn_prepareStmt, Action: fake, Message: ORA-00942: table or view does not exist"},
      {u"insert into T (A) values (:A)",
       "Oracle Error: Function: dpiStmt_execute, Action: execute, Message: ORA-00001: unique constraint violated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TParameters parameters;
    // Byte data as parameter puts a LOB among the things to be released when the execute fails.
    parameters.Add(u"A", Bytes("lob"));
    EXPECT_EQ(Execute(c.sql, parameters), nullptr);
    EXPECT_EQ(fInfo.FieldCount, 0);
    EXPECT_EQ(+fInfo.Fields, nullptr);
    EXPECT_EQ(fInfo.Fetched, 0);
    EXPECT_EQ(Text(fInfo.Error), c.error);
    EXPECT_EQ(fTransaction->Error(), c.error);
    ExpectNothingLeft();

    // A statement that succeeds on the same transaction must clear the text, or a caller reading
    // it later would report an error long past.
    void* result = Execute(u"select 1 from DUAL");
    EXPECT_NE(result, nullptr);
    EXPECT_EQ(fTransaction->Error(), "");
    Exports().FreeSQLResult(result);
  }
}

// ExecuteDDL returns nothing, so the transaction's error text is the caller's only way to learn
// the outcome, and an empty text means success.
TEST_F(OracleStatement, DdlCommitsOnSuccessAndReportsOnlyThroughTheTransactionError) {
  TParameters parameters;
  parameters.Add(u"N", Signed(dvtInt32, 5));
  Exports().ExecuteDDL(fTransaction->Handle(), u"create table T (A int)", parameters.Data(), parameters.Count());
  EXPECT_EQ(fTransaction->Error(), "");
  EXPECT_EQ(Prepared(), std::vector<std::string>{"scrollable=0 sql=create table T (A int)"});
  // Mode 32 is the mode of ODPI-C that commits when the statement succeeds; ordinary statements
  // run with mode 0.
  EXPECT_EQ(JournalLines("dpiStmt_execute "), std::vector<std::string>{"dpiStmt_execute mode=32"});
  EXPECT_EQ(JournalLines("bound "), std::vector<std::string>{"bound N=int64:5"});
  ExpectNothingLeft();

  TFakeStatement exists;
  exists.ExecuteError = fake::TFakeError{955, "", "", "ORA-00955: name is already used by an existing object"};
  // The script is set after the first call, so the same text succeeds once and fails the second
  // time, as creating a table twice would.
  fake::Script("create table T (A int)", exists);
  Exports().ExecuteDDL(fTransaction->Handle(), u"create table T (A int)", nullptr, 0);
  EXPECT_EQ(fTransaction->Error(),
            "Oracle Error: Function: dpiStmt_execute, Action: fake, Message: ORA-00955: name is already used by an "
            "existing object");
  ExpectNothingLeft();

  Exports().ExecuteDDL(fTransaction->Handle(), u"drop table OLD", nullptr, 0);
  EXPECT_EQ(fTransaction->Error(), "") << "cleared at the start";
}

// The driver writes a block that names one placeholder per parameter in the order of the array,
// and puts the user name before the procedure. Without parameters the brackets stay, as in
// REFRESH(). Dots, "$" and "#" are accepted in the procedure name.
TEST_F(OracleStatement, AProcedureCallNamesItsParametersInOrder) {
  TParameters none;
  void* result = Call(u"PKG.REFRESH", none);
  ASSERT_NE(result, nullptr) << Text(fInfo.Error);
  Exports().FreeSQLResult(result);
  TParameters two;
  two.Add(u"FIRST", Signed(dvtInt32, 1)).Add(u"SECOND_2", Cell(dvtNull), dpkOutput);
  result = Call(u"RECALC$#", two);
  ASSERT_NE(result, nullptr) << Text(fInfo.Error);
  Exports().FreeSQLResult(result);
  EXPECT_EQ(Prepared(), (std::vector<std::string>{"scrollable=0 sql=begin KZ_APP.PKG.REFRESH(); end;",
                                                  "scrollable=0 sql=begin KZ_APP.RECALC$#(:FIRST, :SECOND_2); end;"}));
  ExpectNothingLeft();
}

// Outputs are written into the caller's own parameter array, replacing the value passed in. Text
// and LOB outputs point at memory that belongs to the result, so they may be read until the result
// is freed and not after.
TEST_F(OracleStatement, ProcedureOutputsComeBackByNameAndLiveUntilTheResultIsFreed) {
  TFakeStatement procedure;
  // A value is scripted for INPUT as well, to show that the driver leaves a pure input alone even
  // if the bound variable has changed.
  procedure.Outputs = {{"AMOUNT", TFakeValue::Double(2.5)},
                       {"LABEL", TFakeValue::Text("out text")},
                       {"DOC", TFakeValue::Lob("lob out")},
                       {"DONE", TFakeValue::Boolean(true)},
                       {"AT", TFakeValue::Stamp(2022, 3, 4, 5, 6, 7, 8000000)},
                       {"NOTHING", TFakeValue::Null()},
                       {"INPUT", TFakeValue::Int64(99)}};
  // The placeholders must stand in the order of the Add calls below, as the driver builds its text
  // from that order.
  fake::Script("begin KZ_APP.CALC(:INPUT, :AMOUNT, :LABEL, :DOC, :DONE, :AT, :NOTHING); end;", procedure);
  TParameters parameters;
  // The starting values also give each output its type, since a variable is created from the value
  // it is bound with. That is why outputs without a useful start still get a typed cell.
  parameters.Add(u"INPUT", Signed(dvtInt32, 7))
      .Add(u"AMOUNT", Double(1.25), dpkInputOutput)
      .Add(u"LABEL", Ansi("initial value"), dpkOutput)
      .Add(u"DOC", Bytes(""), dpkOutput)
      .Add(u"DONE", Boolean(0), dpkOutput)
      .Add(u"AT", DateTime({2000, 1, 1, 0, 0, 0, 0}), dpkOutput)
      .Add(u"NOTHING", Signed(dvtInt32, 3), dpkInputOutput);
  void* result = Call(u"CALC", parameters);
  ASSERT_NE(result, nullptr) << Text(fInfo.Error);
  EXPECT_EQ(Text(fInfo.Error), "");
  EXPECT_EQ(JournalLines("dpiStmt_execute "), std::vector<std::string>{"dpiStmt_execute mode=0"});

  EXPECT_EQ(+parameters[0].Value.Type, dvtInt32) << "an input is not written";
  EXPECT_EQ(+parameters[0].Value.AsInt32, 7);
  EXPECT_EQ(+parameters[1].Value.Type, dvtDouble) << "a NUMBER output bound from a double";
  EXPECT_EQ(+parameters[1].Value.AsDouble, 2.5);
  EXPECT_EQ(+parameters[2].Value.Type, dvtAnsiString);
  EXPECT_EQ(BytesOf(parameters[2].Value), "out text");
  EXPECT_EQ(+parameters[3].Value.Type, dvtBytes);
  EXPECT_EQ(BytesOf(parameters[3].Value), "lob out");
  EXPECT_EQ(+parameters[4].Value.Type, dvtBoolean);
  EXPECT_EQ(+parameters[4].Value.AsBool, 0xFFFF);
  EXPECT_EQ(+parameters[5].Value.Type, dvtDateTime);
  EXPECT_EQ(+parameters[5].Value.AsDateTime.Year, 2022);
  // 8000000 nanoseconds are 8 milliseconds.
  EXPECT_EQ(+parameters[5].Value.AsDateTime.Milliseconds, 8);
  // A null output replaces the type too, so the integer 3 that was passed in is not left to look
  // like an answer.
  EXPECT_EQ(+parameters[6].Value.Type, dvtNull);

  // Later statements on the transaction leave the outputs intact.
  void* other = Execute(u"select 1 from DUAL");
  // Running and freeing another statement in between would overwrite the outputs if they lay in a
  // buffer shared by the transaction.
  Exports().FreeSQLResult(other);
  EXPECT_EQ(BytesOf(parameters[2].Value), "out text");
  EXPECT_EQ(BytesOf(parameters[3].Value), "lob out");
  // Freed last, after the final look at the text and LOB outputs.
  Exports().FreeSQLResult(result);
  ExpectNothingLeft();
}

TEST_F(OracleStatement, AProcedureThatFailsGivesNilAndItsText) {
  TFakeStatement procedure;
  procedure.ExecuteError = fake::TFakeError{6550, "", "", "ORA-06550: PLS-00201: identifier must be declared"};
  fake::Script("begin KZ_APP.GONE(:A); end;", procedure);
  TParameters parameters;
  parameters.Add(u"A", Ansi("x"), dpkInputOutput);
  EXPECT_EQ(Call(u"GONE", parameters), nullptr);
  const char* error =
      "Oracle Error: Function: dpiStmt_execute, Action: fake, Message: ORA-06550: PLS-00201: identifier must be "
      "declared";
  EXPECT_EQ(Text(fInfo.Error), error);
  EXPECT_EQ(fTransaction->Error(), error);
  EXPECT_EQ(fInfo.FieldCount, 0);
  // The parameter still holds the caller's own text, so after a failure it does not point into a
  // result that was never handed out.
  EXPECT_EQ(BytesOf(parameters[0].Value), "x") << "no output on failure";
  ExpectNothingLeft();
}

// Names go into the call text as they are and cannot be bound, so they are checked against a
// narrow rule. The rule for parameters is stricter than the one for procedures: "A$" is refused
// here, while the procedure RECALC$# is accepted above.
TEST_F(OracleStatement, NamesThatWouldChangeTheCallAreRefusedBeforeAnythingIsPrepared) {
  const struct {
    std::u16string procedure;
    std::u16string parameter;
    const char* error;
  } cases[] = {
      {u"x(1)", u"A", "Invalid stored procedure name \"x(1)\""},
      {u"P; drop table T", u"A", "Invalid stored procedure name \"P; drop table T\""},
      {u"", u"A", "Invalid stored procedure name \"\""},
      {u"PROC", u"A)", "Invalid parameter name \"A)\""},
      {u"PROC", u"A; commit", "Invalid parameter name \"A; commit\""},
      {u"PROC", u"A$", "Invalid parameter name \"A$\""},
      {u"PROC", u"", "Invalid parameter name \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TParameters parameters;
    // A valid parameter comes before the doubtful one, so the checks after the loop prove that all
    // names are tested before the first variable is created.
    parameters.Add(u"OK", Signed(dvtInt32, 1)).Add(c.parameter, Signed(dvtInt32, 2), dpkOutput);
    EXPECT_EQ(Call(c.procedure, parameters), nullptr);
    EXPECT_EQ(Text(fInfo.Error), c.error);
    EXPECT_EQ(fTransaction->Error(), c.error);
  }
  // The journal is not cleared inside the loop, so this single check covers all the cases.
  EXPECT_TRUE(JournalLines("dpiConn_prepareStmt").empty());
  EXPECT_TRUE(JournalLines("dpiConn_newVar").empty());
}

// The user name becomes the prefix of the procedure in the call text, so a name with a blank in it
// would change the statement. The fixture's driver has a usable name, hence the second driver with
// its own settings.
TEST_F(OracleStatement, AUserNameThatWouldChangeTheCallIsRefused) {
  TOracleSettings settings;
  settings.User = u"KZ APP";
  TOracleDriver driver(settings);
  TOracleTransactionHandle transaction(driver);
  // Cleared after the second driver and its transaction were opened, so that the journal holds
  // nothing but the refused call.
  fake::ClearJournal();
  TDriverResult info{};
  EXPECT_EQ(Exports().ExecuteProcedure(transaction.Handle(), u"PROC", nullptr, 0, &info), nullptr);
  EXPECT_EQ(Text(info.Error), "Invalid user name \"KZ APP\" for a stored procedure call");
  EXPECT_TRUE(JournalLines("dpiConn_prepareStmt").empty());
}

// The value is drawn through the driver's handle and not through a transaction. Each call takes a
// session from the pool, runs one query on it and gives it back.
TEST_F(OracleStatement, NextSequenceValueDrawsOnASessionOfItsOwn) {
  const struct {
    const char* label;
    TFakeValue value;
    // The variant follows the value that arrives: a double stays a double, while an integer and
    // the text "9" both become 64-bit integers.
    uint16_t type;
    double number;
  } cases[] = {
      {"integer", TFakeValue::Int64(7), varInt64, 7},
      {"double", TFakeValue::Double(8), varDouble, 8},
      {"text", TFakeValue::Text("9"), varInt64, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TFakeStatement sequence;
    sequence.Columns = {Column("NEXT_VAL", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_DOUBLE)};
    sequence.Rows = {{c.value}};
    fake::Script("select \"SEQ_A\".nextval as next_val from DUAL", sequence);
    fake::ClearJournal();
    const TVarData value = Exports().NextSequenceValue(fDriver->Handle(), u"SEQ_A");
    ASSERT_EQ(value.VType, c.type);
    // The member is chosen by the type checked above, as the other one would not hold a meaningful
    // number. Comparing as double is exact for values this small.
    EXPECT_EQ(c.type == varDouble ? value.VDouble : static_cast<double>(value.VInt64), c.number);
    EXPECT_EQ(Prepared(), std::vector<std::string>{"scrollable=1 sql=select \"SEQ_A\".nextval as next_val from DUAL"});
    // One session taken and one released; a session not given back would be missing from the pool.
    EXPECT_EQ(JournalLines("dpiPool_acquireConnection").size(), 1u);
    EXPECT_EQ(JournalLines("dpiConn_release").size(), 1u);
    EXPECT_TRUE(JournalLines("dpiConn_tpc").empty()) << "no branch is begun";
  }
  EXPECT_EQ(fake::Counts().SessionsInUse, 1) << "only the fixture's transaction holds a session";
  ExpectNothingLeft();
}

// There are three ways to get no value: the query fails, it returns no row, or its row holds a
// null. The caller sees the same error variant with code 1 for all of them and never a number such
// as 0.
TEST_F(OracleStatement, NextSequenceValueWithoutAValueIsTheErrorVariant) {
  TFakeStatement missing;
  missing.ExecuteError = fake::TFakeError{2289, "", "", "ORA-02289: sequence does not exist"};
  fake::Script("select \"SEQ_GONE\".nextval as next_val from DUAL", missing);
  TFakeStatement empty;
  empty.Columns = {Column("NEXT_VAL", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_DOUBLE)};
  fake::Script("select \"SEQ_EMPTY\".nextval as next_val from DUAL", empty);
  // Starts as a copy of the empty statement, so the column stays the same and the single null row
  // is the only difference.
  TFakeStatement null = empty;
  null.Rows = {{TFakeValue::Null()}};
  fake::Script("select \"SEQ_NULL\".nextval as next_val from DUAL", null);
  for (const char16_t* name : {u"SEQ_GONE", u"SEQ_EMPTY", u"SEQ_NULL"}) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    const TVarData value = Exports().NextSequenceValue(fDriver->Handle(), name);
    EXPECT_EQ(value.VType, varError);
    EXPECT_EQ(value.VError, 1);
  }
  ExpectNothingLeft();
}

// Quoting lets a sequence have any name, and doubling a quote inside it keeps that quote from
// ending the identifier early: A"B becomes "A""B". The returned value does not matter here, only
// the text that was prepared.
TEST_F(OracleStatement, ASequenceNameIsQuotedWithItsQuotesDoubled) {
  Exports().NextSequenceValue(fDriver->Handle(), u"A\"B");
  EXPECT_EQ(Prepared(), std::vector<std::string>{"scrollable=1 sql=select \"A\"\"B\".nextval as next_val from DUAL"});
}

}  // namespace
}  // namespace kz::oracle_test
