/*
 * Checks that values survive the trip between Variant and the typed TValue cell, in both
 * directions, and that the date-time helpers underneath agree with each other. ValueFromVariant
 * sets a type code and the member that goes with it, while ValueToVariant reads the member the
 * code selects. Texts and byte arrays travel as a size and a pointer, so the tests keep the source
 * Variant, the UTF-16 buffer or the static data alive while a cell refers to it. The bool argument
 * switches the shift between UTC and local time, which the BerlinTime fixture pins to one zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "Server.Storage.DataDriver.Values.h"

namespace kz {
namespace {

TEST(ValueFromVariant, CoversEveryKind) {
  // A date-time of 0 expects dvtNull just as NullDate does, so midnight of 1899-12-30 does not
  // reach the cell as a date. True expects 0xFFFF, all 16 bits set, and a currency keeps its raw
  // integer.
  const struct {
    Variant in;
    uint16_t type;
    int64_t integer;  // the integer member the code names, where it has one
  } cases[] = {
      {Variant(), dvtUnknown, 0},
      {Variant::Null(), dvtNull, 0},
      {Variant::FromDateTime(0), dvtNull, 0},
      {Variant::FromDateTime(NullDate), dvtNull, 0},
      {Variant(int8_t(-8)), dvtInt8, -8},
      {Variant(int16_t(-16)), dvtInt16, -16},
      {Variant(int32_t(-32)), dvtInt32, -32},
      {Variant(int64_t(-64)), dvtInt64, -64},
      {Variant(uint8_t(200)), dvtUInt8, 200},
      {Variant(uint16_t(60000)), dvtUInt16, 60000},
      {Variant(uint32_t(4000000000u)), dvtUInt32, 4000000000},
      {Variant(TCurrency{-12345}), dvtCurrency, -12345},
      {Variant(true), dvtBoolean, 0xFFFF},
      {Variant(false), dvtBoolean, 0},
  };
  for (const auto& c : cases) {
    // A zeroed cell per row keeps the result of the previous row from passing for this one.
    TValue cell{};
    std::u16string wide;
    ValueFromVariant(cell, c.in, false, wide);
    // The unary plus passes a promoted copy instead of a reference to the member, and makes 8-bit
    // values print as numbers. A wrong code ends the test here, because the switch trusts it to
    // pick the member.
    ASSERT_EQ(+cell.Type, c.type) << c.integer;
    switch (cell.Type) {
      case dvtInt8:
        EXPECT_EQ(+cell.AsInt8, c.integer);
        break;
      case dvtInt16:
        EXPECT_EQ(+cell.AsInt16, c.integer);
        break;
      case dvtInt32:
        EXPECT_EQ(+cell.AsInt32, c.integer);
        break;
      case dvtInt64:
        EXPECT_EQ(+cell.AsInt64, c.integer);
        break;
      case dvtUInt8:
        EXPECT_EQ(+cell.AsUInt8, c.integer);
        break;
      case dvtUInt16:
        EXPECT_EQ(+cell.AsUInt16, c.integer);
        break;
      case dvtUInt32:
        EXPECT_EQ(+cell.AsUInt32, c.integer);
        break;
      case dvtCurrency:
        EXPECT_EQ(+cell.AsCurrency, c.integer);
        break;
      case dvtBoolean:
        EXPECT_EQ(+cell.AsBool, c.integer);
        break;
      // Null and unknown carry no payload, so their type code is the whole result.
      default:
        break;
    }
  }

  // These values do not fit the int64_t column of the table: the largest uint64_t and the
  // floating-point kinds.
  TValue cell{};
  std::u16string wide;
  ValueFromVariant(cell, Variant(uint64_t(18446744073709551615u)), false, wide);
  EXPECT_EQ(+cell.Type, dvtUInt64);
  EXPECT_EQ(+cell.AsUInt64, 18446744073709551615u);
  ValueFromVariant(cell, Variant(0.25), false, wide);
  EXPECT_EQ(+cell.Type, dvtDouble);
  EXPECT_EQ(+cell.AsDouble, 0.25);
  // Single precision keeps its own code on the way in, whereas ValueToVariant widens a dvtFloat
  // cell to a double.
  ValueFromVariant(cell, Variant(0.1f), false, wide);
  EXPECT_EQ(+cell.Type, dvtFloat);
  EXPECT_EQ(+cell.AsFloat, 0.1f);
}

TEST(ValueFromVariant, TextsPointAtDataThatOutlivesTheCall) {
  TValue cell{};
  std::u16string wide;
  const Variant unicode("Grüße, €");  // UTF-8 inside, 8 UTF-16 units
  // The 12 UTF-8 bytes are converted into wide and the cell points there. A later call with the
  // same buffer may therefore invalidate the text of an earlier cell.
  ValueFromVariant(cell, unicode, false, wide);
  ASSERT_EQ(+cell.Type, dvtWideString);
  EXPECT_EQ(std::u16string_view(cell.AsWideString.Data, cell.AsWideString.Size), u"Grüße, €");
  EXPECT_EQ(+cell.AsWideString.Data, wide.data());

  // Empty text stays a string of size 0 and does not turn into a null.
  ValueFromVariant(cell, Variant::WideText(""), false, wide);
  EXPECT_EQ(+cell.Type, dvtWideString);
  EXPECT_EQ(+cell.AsWideString.Size, 0u);

  // The explicit length 3 carries the text past its embedded zero byte. Byte text needs no
  // conversion, so the cell points straight into the Variant, which has to outlive it.
  const Variant bytes = Variant::ByteText(std::string("a\0b", 3));
  ValueFromVariant(cell, bytes, false, wide);
  ASSERT_EQ(+cell.Type, dvtAnsiString);
  EXPECT_EQ(std::string_view(cell.AsAnsiString.Data, cell.AsAnsiString.Size), std::string_view("a\0b", 3));
  EXPECT_EQ(+cell.AsAnsiString.Data, bytes.TextView().data());
}

TEST(ValueFromVariant, OnlyByteArraysBecomeBytes) {
  TValue cell{};
  std::u16string wide;
  const uint8_t raw[] = {1, 2, 250};
  const Variant array = Variant::ByteArray(raw, sizeof raw);
  ValueFromVariant(cell, array, false, wide);
  ASSERT_EQ(+cell.Type, dvtBytes);
  EXPECT_EQ(+cell.AsBytes.Size, 3u);
  EXPECT_EQ(std::memcmp(cell.AsBytes.Data, raw, 3), 0);

  // An empty array is still dvtBytes with size 0, which keeps it distinct from null.
  ValueFromVariant(cell, Variant::ByteArray(nullptr, 0), false, wide);
  EXPECT_EQ(+cell.Type, dvtBytes);
  EXPECT_EQ(+cell.AsBytes.Size, 0u);

  // Arrays of integers or of variants must raise, even though their elements would fit into bytes.
  for (const Variant& other : {Variant::CreateArray(varInteger, 0, 3), Variant::ArrayOf({Variant(1), Variant(2)})}) {
    TValue untouched{};
    EXPECT_THROW(ValueFromVariant(untouched, other, false, wide), Exception);
  }
}

TEST(ValueFromVariant, KindWithoutCellFormLeavesTheCell) {
  TValue cell{};
  // The preset 77 reveals a write to the cell. Such a kind raises nothing either, so a caller has
  // to give the cell a defined content beforehand.
  cell.Type = dvtInt32;
  cell.AsInt32 = 77;
  std::u16string wide;
  ValueFromVariant(cell, Variant::Error(5), false, wide);
  EXPECT_EQ(+cell.Type, dvtInt32);
  EXPECT_EQ(+cell.AsInt32, 77);
}

TEST(ValueToVariant, CoversEveryCode) {
  // Static storage keeps the pointers in the cells valid and lets the lambdas below use these
  // arrays without a capture.
  static const TDriverGuid guid{0x0123ABCD, 0x45EF, 0x6789, {0xAB, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xEF}};
  static const char16_t wide[] = u"Grüße";
  // The literal is split because a hex escape takes in every hex digit that follows: "\x9Fe" would
  // be read as one escape.
  static const char ansi[] =
      "Gr\xC3\xBC\xC3\x9F"
      "e";
  static const uint8_t bytes[] = {9, 8, 7};
  auto make = [](uint16_t type, auto fill) {
    TValue cell{};
    cell.Type = type;
    fill(cell);
    return cell;
  };
  const struct {
    TValue cell;
    Variant want;
  } cases[] = {
      {make(dvtInt8, [](TValue& c) { c.AsInt8 = -8; }), Variant(int8_t(-8))},
      {make(dvtInt16, [](TValue& c) { c.AsInt16 = -16; }), Variant(int16_t(-16))},
      {make(dvtInt32, [](TValue& c) { c.AsInt32 = -32; }), Variant(int32_t(-32))},
      {make(dvtInt64, [](TValue& c) { c.AsInt64 = -64; }), Variant(int64_t(-64))},
      {make(dvtUInt8, [](TValue& c) { c.AsUInt8 = 8; }), Variant(uint8_t(8))},
      {make(dvtUInt16, [](TValue& c) { c.AsUInt16 = 16; }), Variant(uint16_t(16))},
      {make(dvtUInt32, [](TValue& c) { c.AsUInt32 = 32; }), Variant(uint32_t(32))},
      {make(dvtUInt64, [](TValue& c) { c.AsUInt64 = 64; }), Variant(uint64_t(64))},
      {make(dvtCurrency, [](TValue& c) { c.AsCurrency = 15000; }), Variant(TCurrency{15000})},
      {make(dvtBoolean, [](TValue& c) { c.AsBool = 1; }), Variant(true)},
      {make(dvtBoolean, [](TValue& c) { c.AsBool = 0; }), Variant(false)},
      {make(dvtFloat, [](TValue& c) { c.AsFloat = 0.1f; }), Variant(static_cast<double>(0.1f))},
      {make(dvtDouble, [](TValue& c) { c.AsDouble = 0.1; }), Variant(0.1)},
      {make(dvtDate,
            [](TValue& c) {
              c.AsDate = {2024, 2, 29};
            }),
       Variant::FromDateTime(EncodeDate(2024, 2, 29))},
      {make(dvtTime,
            [](TValue& c) {
              // 18 of 24 hours is 0.75 of a day, with a day part of zero.
              c.AsTime = {18, 0, 0, 0};
            }),
       Variant::FromDateTime(0.75)},
      {make(dvtWideString,
            [](TValue& c) {
              // The size counts UTF-16 units without the terminator.
              c.AsWideString = {5, wide};
            }),
       Variant("Grüße")},
      {make(dvtAnsiString,
            [](TValue& c) {
              // The same word takes seven bytes here, as ü and ß need two each.
              c.AsAnsiString = {7, ansi};
            }),
       Variant("Grüße")},
      {make(dvtAnsiString,
            [](TValue& c) {
              c.AsAnsiString = {0, nullptr};
            }),
       Variant("")},
      {make(dvtGuid, [](TValue& c) { c.AsGuid = &guid; }), Variant("{0123ABCD-45EF-6789-ABCD-0123456789EF}")},
  };
  for (const auto& c : cases) {
    Variant got;
    ValueToVariant(c.cell, got, false);
    // Comparing the type as well catches an integer that comes back with the right value but
    // another width.
    EXPECT_EQ(got.VarType(), c.want.VarType()) << c.cell.Type;
    EXPECT_TRUE(VarSameValue(got, c.want)) << c.cell.Type << ": " << VarToStr(got);
  }

  Variant got;
  ValueToVariant(make(dvtBytes, [](TValue& c) { c.AsBytes = {3, bytes}; }), got, false);
  ASSERT_EQ(got.VarType(), varArray | varByte);
  EXPECT_EQ(std::vector<uint8_t>(got.ArrayBytes().begin(), got.ArrayBytes().end()), (std::vector<uint8_t>{9, 8, 7}));
  // The Variant still holds three bytes from the call before, so the empty cell has to replace
  // them. Bounds 0 and -1 give -1 - 0 + 1 = 0 elements.
  ValueToVariant(make(dvtBytes, [](TValue& c) { c.AsBytes = {0, nullptr}; }), got, false);
  ASSERT_EQ(got.VarType(), varArray | varByte);
  EXPECT_EQ(got.ArrayLowBound(), 0);
  EXPECT_EQ(got.ArrayHighBound(), -1);
}

TEST(ValueToVariant, NullAndUnknownCellsKeepThePreviousValue) {
  for (uint16_t type : {uint16_t(dvtNull), uint16_t(dvtUnknown), uint16_t(999)}) {
    TValue cell{};
    cell.Type = type;
    // A null cell does not make the Variant null. Whoever reuses a Variant must reset it first, or
    // the older value shows through.
    Variant value("sent");
    ValueToVariant(cell, value, true);
    EXPECT_EQ(VarToStr(value), "sent") << type;
  }
}

TEST(ToDateTime, CountsTheTimeOfDayBackBefore1899) {
  // Before day 0 the whole part counts days backwards while the fraction still runs forward within
  // the day: 12-29 is day -1, and noon adds its 0.5 to the magnitude, giving -1.5 rather than
  // -0.5.
  EXPECT_EQ(ToDateTime(TDateTimeStamp{1899, 12, 29, 12, 0, 0, 0}), -1.5);
  EXPECT_EQ(ToDateTime(TDateTimeStamp{1899, 12, 30, 6, 0, 0, 0}), 0.25);
  TDateTimeStamp stamp{};
  FromDateTime(stamp, -1.5);
  EXPECT_EQ(ToDateTime(stamp), -1.5);
  FromDateTime(stamp, EncodeDateTime({2024, 7, 15, 10, 20, 30, 456}));
  EXPECT_EQ(+stamp.Year, 2024);
  EXPECT_EQ(+stamp.Milliseconds, 456);
  EXPECT_EQ(ToDateTime(stamp), EncodeDateTime({2024, 7, 15, 10, 20, 30, 456}));
}

TEST(ToDateTime, InvalidComponentFailsTheConversion) {
  Variant value;
  TValue cell{};
  cell.Type = dvtDateTime;
  cell.AsDateTime = {2024, 13, 1, 0, 0, 0, 0};
  EXPECT_THROW(ValueToVariant(cell, value, false), Exception);
  cell.Type = dvtTime;
  cell.AsTime = {24, 0, 0, 0};
  EXPECT_THROW(ValueToVariant(cell, value, false), Exception);
  // Neither month 13 nor hour 24 may leave a partial result behind: the target stays empty when
  // the conversion raises.
  EXPECT_TRUE(value.IsEmpty());
}

// Runs with the local zone set to Berlin and restores the previous one.
class BerlinTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because setenv may invalidate the pointer from getenv. An unset variable
    // leaves the optional empty, so that TearDown can tell it from one set to an empty text.
    if (const char* tz = std::getenv("TZ")) fSavedTZ = tz;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  void TearDown() override {
    if (fSavedTZ)
      ::setenv("TZ", fSavedTZ->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> fSavedTZ;
};

TEST_F(BerlinTime, ShiftSendsLocalTimeAndReadsBackUTC) {
  const TDateTime utc = EncodeDateTime({2024, 7, 15, 10, 0, 0, 0});
  // Without zone data the C library falls back to UTC and the hour checks below would mislead, so
  // the test stops here. 7200 seconds is the summer offset.
  ASSERT_EQ(LocalUtcOffsetAtUtc(utc), 7200) << "the Europe/Berlin zone data is missing";
  TValue cell{};
  std::u16string wide;
  ValueFromVariant(cell, Variant::FromDateTime(utc), true, wide);
  ASSERT_EQ(+cell.Type, dvtDateTime);
  // 10:00 UTC plus two hours is 12:00 on the same day.
  EXPECT_EQ(+cell.AsDateTime.Hour, 12);
  EXPECT_EQ(+cell.AsDateTime.Day, 15);

  Variant back;
  ValueToVariant(cell, back, true);
  EXPECT_EQ(back.AsDateTime(), utc);

  ValueFromVariant(cell, Variant::FromDateTime(utc), false, wide);
  EXPECT_EQ(+cell.AsDateTime.Hour, 10);
  ValueToVariant(cell, back, false);
  EXPECT_EQ(back.AsDateTime(), utc);

  // Winter: one hour; dates and times are never shifted.
  ValueFromVariant(cell, Variant::FromDateTime(EncodeDateTime({2024, 1, 15, 10, 0, 0, 0})), true, wide);
  EXPECT_EQ(+cell.AsDateTime.Hour, 11);
  // A time alone has no day to derive an offset from, so 12:00 has to read as 0.5 although the
  // shift is on.
  cell.Type = dvtTime;
  cell.AsTime = {12, 0, 0, 0};
  ValueToVariant(cell, back, true);
  EXPECT_EQ(back.AsDateTime(), 0.5);
}

}  // namespace
}  // namespace kz
