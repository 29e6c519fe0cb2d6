/*
 * Checks the Variant type from its type codes and sizes to its text forms, conversions,
 * comparisons, arrays, interface references and the raw TVarData form. The tables spell out type
 * codes as numbers, so a changed constant fails here even if the code using it still agrees with
 * itself. Two families of functions are held apart: the strict ones, such as the As methods,
 * VarAsType and VarSameValue, raise when a value does not fit, while V2Int, V2Str, V2Bool and
 * VarSameValueNoThrow return a fallback. Several tests compare addresses or reference counts to
 * show when data is shared and when it is copied.
 */
#include "Common.Variant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Common.Classes.h"

using namespace kz;

namespace {

// Has no members of its own. Tests create it with New and hold it by reference, which lets them
// compare identity and watch the count.
class TProbe final : public TInterfacedObject {};

// Declared as a plain local in its test, so the scope and not a count ends its life; a Variant
// made from it must still lead back to the same object.
class TOwnedProbe final : public TObjectImplements {};

// One Variant of every kind, with its code, GetVarTypeSize and VarToStr
// (nullptr where VarToStr must raise).
struct KindCase {
  const char* name;
  Variant value;
  TVarType type;
  // Bytes of the value, or of all the elements of an array. Empty and Null give -1, an array of
  // Variants -2. Unicode text counts two bytes per UTF-16 unit, so 40 letters give 80.
  int64_t size;
  const char* text;
};

std::vector<KindCase> EveryKind() {
  // The bounds 1 to 4 include both ends: four integers of 4 bytes make the size 16 in the table.
  Variant intArray = Variant::CreateArray(varInteger, 1, 4);
  // Array codes are 0x2000 plus the element's code, so bytes (17) give 0x2011. Currency holds
  // ten-thousandths: 12500 is 1.25. The smallest integers are written as a subtraction because the
  // positive literal would not fit the type.
  return {
      {"empty", Variant(), 0, -1, ""},
      {"null", Variant::Null(), 1, -1, ""},
      {"int16", Variant(int16_t(-2)), 2, 2, "-2"},
      {"int32", Variant(int32_t(-2147483647 - 1)), 3, 4, "-2147483648"},
      {"single", Variant(0.1f), 4, 4, "0.1"},
      {"double", Variant(0.1), 5, 8, "0.1"},
      {"currency", Variant(TCurrency{12500}), 6, 8, "1.25"},
      {"date", Variant::FromDateTime(45000.5), 7, 8, "2023-03-15 12:00:00"},
      {"wide text", Variant::WideText("ab\xE2\x82\xAC"), 8, 6, "ab\xE2\x82\xAC"},
      {"error", Variant::Error(-2147352572), 10, 4, nullptr},
      {"boolean", Variant(true), 11, 2, "True"},
      {"interface", Variant(Ref<IInterface>(New<TProbe>())), 13, 8, nullptr},
      {"int8", Variant(int8_t(-128)), 16, 1, "-128"},
      {"uint8", Variant(uint8_t(255)), 17, 1, "255"},
      {"uint16", Variant(uint16_t(65535)), 18, 2, "65535"},
      {"uint32", Variant(uint32_t(4294967295u)), 19, 4, "4294967295"},
      {"int64", Variant(int64_t(-9223372036854775807 - 1)), 20, 8, "-9223372036854775808"},
      {"uint64", Variant(std::numeric_limits<uint64_t>::max()), 21, 8, "18446744073709551615"},
      {"byte text", Variant::ByteText("a\xE9"), 256, 2, "a\xE9"},
      // U+1F600 takes two UTF-16 units, "é" one: 3 units, 6 bytes.
      {"unicode text", Variant("\xF0\x9F\x98\x80\xC3\xA9"), 258, 6, "\xF0\x9F\x98\x80\xC3\xA9"},
      {"long unicode text", Variant(std::string(40, 'x')), 258, 80, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"byte array", Variant::ByteArray("\x01\x02\x03", 3), 0x2011, 3, nullptr},
      {"integer array", intArray, 0x2003, 16, nullptr},
      {"variant array", Variant::ArrayOf({Variant(1), Variant("a")}), 0x200C, -2, nullptr},
  };
}

TEST(Variant, EveryKindHasItsCodeSizeAndText) {
  for (const auto& c : EveryKind()) {
    EXPECT_EQ(c.value.VarType(), c.type) << c.name;
    EXPECT_EQ(GetVarTypeSize(c.value), c.size) << c.name;
    if (c.text)
      EXPECT_EQ(VarToStr(c.value), c.text) << c.name;
    else
      EXPECT_THROW(VarToStr(c.value), Exception) << c.name;
    // The three predicates must follow from the type code alone, so their expected results are
    // computed from it and not listed in the table.
    EXPECT_EQ(VarIsEmpty(c.value), c.type == 0) << c.name;
    EXPECT_EQ(VarIsNull(c.value), c.type == 1) << c.name;
    EXPECT_EQ(VarIsArray(c.value), (c.type & varArray) != 0) << c.name;
  }
}

TEST(Variant, CopiesMovesAndClearsKeepValuesApart) {
  const std::string longText(100, 'q');
  Variant original(longText);
  // The copy is made before the move, so three separate values exist from here on: assigning to
  // the emptied original or clearing the copy must not reach the others.
  Variant copy = original;
  Variant moved = std::move(original);
  EXPECT_TRUE(original.IsEmpty());  // NOLINT: moved-from is specified as empty
  original = Variant("short");
  EXPECT_EQ(copy.TextView(), longText);
  EXPECT_EQ(moved.TextView(), longText);
  copy.Clear();
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_EQ(moved.TextView(), longText);
  EXPECT_EQ(original.TextView(), "short");

  // Texts on either side of the inline capacity.
  for (std::size_t n : {0u, 1u, 12u, 13u, 255u}) {
    const std::string text(n, 'a' + n % 26);
    const Variant v(text);
    Variant w;
    // Goes through assignment to an existing Variant, a different path from the copy construction
    // tested above.
    w = v;
    EXPECT_EQ(w.TextView(), text) << n;
    EXPECT_EQ(w.VarType(), varUString) << n;
  }
  // The two UTF-16 units are a surrogate pair for one character, U+1F600, and must come out as one
  // four-byte UTF-8 sequence.
  EXPECT_EQ(Variant(std::u16string_view(u"\xD83D\xDE00")).TextView(), "\xF0\x9F\x98\x80");
}

// The memory of freed texts is used again for new ones, also when another
// thread freed it: every text made afterwards keeps its own bytes, none
// running into another's.
TEST(Variant, TextsFreedOnAnotherThreadLeaveEveryNewTextItsOwnBytes) {
  // Makes three rounds of the lengths 13 to 140, 384 texts in all, starting just past the inline
  // capacity. The letter depends on the length, so the expected content can be worked out later
  // from the size alone.
  const auto texts = [](char fill) {
    std::vector<Variant> made;
    for (int round = 0; round < 3; ++round)
      for (std::size_t n = 13; n <= 140; ++n) made.emplace_back(std::string(n, static_cast<char>(fill + n % 7)));
    return made;
  };
  // The three sets use the separate letter ranges a to g, n to t and A to G, so bytes left over
  // from another set would be noticed.
  std::vector<Variant> fromMain = texts('a');
  std::vector<Variant> fromOther;
  // The join makes the other thread's work complete and visible before the main thread allocates
  // again; without it both would use the vectors at once.
  std::thread([&] {
    fromMain.clear();  // freed on this thread
    fromOther = texts('n');
  }).join();
  std::vector<Variant> again = texts('A');
  // The views point into the Variants of both lists, so neither list may change from here to the
  // end of the test.
  std::vector<std::string_view> views;
  for (const std::vector<Variant>* list : {&fromOther, &again})
    for (const Variant& v : *list) views.push_back(v.TextView());
  for (std::size_t i = 0; i < views.size(); ++i) {
    const std::size_t n = views[i].size();
    // The views of fromOther come first, so the index tells which start letter applies.
    const char fill = static_cast<char>((i < fromOther.size() ? 'n' : 'A') + n % 7);
    EXPECT_EQ(views[i], std::string(n, fill)) << i;
  }
  // Once sorted by address, each text needs checking against its neighbour alone. The comparison
  // is strict: a text that began exactly at the end of the previous one would fail as well.
  std::sort(views.begin(), views.end(), [](std::string_view a, std::string_view b) { return a.data() < b.data(); });
  for (std::size_t i = 1; i < views.size(); ++i)
    EXPECT_GT(views[i].data(), views[i - 1].data() + views[i - 1].size()) << "texts overlap";
}

TEST(VarToStr, FormatsNumbersDatesAndCurrencyInvariantly) {
  // Doubles show the shortest digits that read back to the same value, hence 0.30000000000000004.
  // Exponents begin past 15 digits before the point for a double and past 7 for a single: 1234567
  // stays plain, 12345678 becomes 1.2345678E7. In negative dates the fraction still counts forward
  // from midnight: -1.5 is day -1, 1899-12-29, at 12:00.
  const struct {
    Variant in;
    const char* want;
  } cases[] = {
      {Variant(100.0), "100"},
      {Variant(-0.0001), "-0.0001"},
      {Variant(1e20), "1E20"},
      {Variant(-1.5e-7), "-1.5E-7"},
      {Variant(0.00001), "0.00001"},
      {Variant(123456789012345.0), "123456789012345"},
      {Variant(1234567890123456.0), "1.234567890123456E15"},
      {Variant(12.5), "12.5"},
      {Variant(0.1 + 0.2), "0.30000000000000004"},
      {Variant(1.0 / 3), "0.3333333333333333"},
      {Variant(3.4028235e38f), "3.4028235E38"},
      {Variant(1234567.0f), "1234567"},
      {Variant(12345678.0f), "1.2345678E7"},
      {Variant(std::numeric_limits<double>::infinity()), "INF"},
      {Variant(TCurrency{-5000}), "-0.5"},
      {Variant(TCurrency{10000}), "1"},
      {Variant(TCurrency{1}), "0.0001"},
      {Variant(TCurrency{std::numeric_limits<int64_t>::min()}), "-922337203685477.5808"},
      {Variant::FromDateTime(45000.0), "2023-03-15"},                          // midnight drops the time
      {Variant::FromDateTime(45000.0 + 0.25 / 86400), "2023-03-15 00:00:00"},  // not exactly midnight
      {Variant::FromDateTime(-1.5), "1899-12-29 12:00:00"},
      {Variant(false), "False"},
  };
  for (const auto& c : cases) EXPECT_EQ(VarToStr(c.in), c.want) << c.want;
}

TEST(VariantConversion, FollowsThePlatformRules) {
  EXPECT_EQ(Variant(" 42 ").AsInteger(), 42);
  EXPECT_EQ(Variant("3.5").AsInteger(), 4);  // half to even
  EXPECT_EQ(Variant(2.5).AsInteger(), 2);
  EXPECT_EQ(Variant(-2.5).AsInt64(), -2);
  EXPECT_EQ(Variant(TCurrency{35000}).AsInteger(), 4);
  EXPECT_EQ(Variant(true).AsInteger(), -1);
  EXPECT_EQ(Variant().AsInteger(), 0);
  EXPECT_EQ(Variant("18446744073709551615").AsUInt64(), std::numeric_limits<uint64_t>::max());
  EXPECT_DOUBLE_EQ(Variant("-1.5e3").AsDouble(), -1500.0);
  EXPECT_DOUBLE_EQ(Variant(TCurrency{12345}).AsDouble(), 1.2345);
  // Currency is scaled by 10000, so 1.2345 becomes 12345 and 7 becomes 70000.
  EXPECT_EQ(Variant("1.2345").AsCurrency().Scaled, 12345);
  EXPECT_EQ(Variant(7).AsCurrency().Scaled, 70000);
  // Boolean text is read without regard to case, and numeric text is true when it is not zero.
  EXPECT_TRUE(Variant("tRUE").AsBoolean());
  EXPECT_FALSE(Variant("0").AsBoolean());
  EXPECT_TRUE(Variant("2").AsBoolean());
  EXPECT_TRUE(Variant(0.5).AsBoolean());
  EXPECT_DOUBLE_EQ(Variant("2023-03-15T12:00:00.000Z").AsDateTime(), 45000.5);
  EXPECT_DOUBLE_EQ(Variant("2023-03-15 12:00:00").AsDateTime(), 45000.5);  // VarToStr's own form reads back
  EXPECT_DOUBLE_EQ(Variant(45000.5).AsDateTime(), 45000.5);
}

TEST(VariantConversion, RaisesWithTheTypesForImpossibleConversions) {
  // Returns the message of the exception, or a fixed text when none comes, so a single comparison
  // checks both that the call raises and what it says.
  const auto message = [](auto&& convert) {
    try {
      convert();
    } catch (const Exception& e) {
      return e.Message();
    }
    return std::string("no exception");
  };
  // The wording separates two failures. "Could not convert" means the source has no such value at
  // all; "Overflow" means it has one that lies outside the target, such as 2^40 for an Integer or
  // 300 for a Byte.
  EXPECT_EQ(message([] { return Variant("abc").AsInteger(); }),
            "Could not convert variant of type (UnicodeString) into type (Integer)");
  EXPECT_EQ(message([] { return Variant::Null().AsDouble(); }),
            "Could not convert variant of type (Null) into type (Double)");
  EXPECT_EQ(message([] { return Variant(int64_t(1) << 40).AsInteger(); }),
            "Overflow while converting variant of type (Int64) into type (Integer)");
  EXPECT_EQ(message([] { return Variant(std::numeric_limits<uint64_t>::max()).AsInt64(); }),
            "Overflow while converting variant of type (UInt64) into type (Int64)");
  EXPECT_EQ(message([] { return Variant("99999999999999999999999").AsInt64(); }),
            "Overflow while converting variant of type (UnicodeString) into type (Int64)");
  EXPECT_EQ(message([] { return VarAsType(Variant(300), varByte); }),
            "Overflow while converting variant of type (Integer) into type (Byte)");
  EXPECT_EQ(message([] { return Variant::ByteArray("x", 1).AsString(); }),
            "Could not convert variant of type (Array Byte) into type (UnicodeString)");
  EXPECT_THROW(Variant("yes").AsBoolean(), Exception);
  EXPECT_THROW(Variant("15.03.2023").AsDateTime(), Exception);
  EXPECT_THROW(Variant(std::nan("")).AsInteger(), Exception);
  EXPECT_THROW(Variant("inf").AsDouble(), Exception);
  // TextView gives access to text that is already there and does not convert, so a number raises
  // here although VarToStr would format it.
  EXPECT_THROW(Variant(1).TextView(), Exception);
}

TEST(VarAsType, ConvertsBetweenKinds) {
  const Variant i = VarAsType(Variant("12"), varInteger);
  EXPECT_EQ(i.VarType(), varInteger);
  EXPECT_EQ(i.AsInteger(), 12);
  const Variant s = VarAsType(Variant(int16_t(3)), varUString);
  EXPECT_EQ(s.VarType(), varUString);
  EXPECT_EQ(s.TextView(), "3");
  EXPECT_EQ(VarAsType(Variant("x"), varString).VarType(), varString);
  EXPECT_EQ(VarAsType(Variant(1.5), varCurrency).AsCurrency().Scaled, 15000);
  EXPECT_EQ(VarAsType(Variant(45000.5), varDate).VarType(), varDate);
  // Null converts to nothing but Null here, whereas VarToStr turns it into an empty text.
  EXPECT_THROW(VarAsType(Variant::Null(), varUString), Exception);
  EXPECT_TRUE(VarAsType(Variant::Null(), varNull).IsNull());

  const Variant bytes = Variant::ByteArray("\x05\x06", 2);
  // Asking for the type the array already has returns the same block; just a different element
  // type builds a new array.
  EXPECT_EQ(VarAsType(bytes, varArray | varByte).ArrayData(), bytes.ArrayData());  // shared, not copied
  const Variant asVariants = VarAsType(bytes, varArray | varVariant);
  EXPECT_EQ(asVariants.VarType(), varArray | varVariant);
  // Inside the array of Variants each element keeps its original type, Byte, and is not widened.
  EXPECT_EQ(asVariants.GetElement(1).VarType(), varByte);
  EXPECT_EQ(asVariants.GetElement(1).AsInteger(), 6);
}

TEST(VarSameValue, ComparesAcrossKindsAsThePlatformDoes) {
  auto probe = New<TProbe>();
  const struct {
    const char* name;
    Variant a, b;
    bool same;
    // Whether VarSameValue must raise. In such rows same is false, because VarSameValueNoThrow
    // reports a failed comparison as different.
    bool raises;
  } cases[] = {
      {"int vs its text", Variant(3), Variant("3"), true, false},
      {"int vs float text", Variant(3), Variant("3.0"), true, false},
      {"text not a number", Variant("abc"), Variant(3), false, true},
      {"empty vs null", Variant(), Variant::Null(), false, false},
      {"empty vs 0", Variant(), Variant(0), false, false},
      {"null vs empty text", Variant::Null(), Variant(""), false, false},
      {"empty vs empty", Variant(), Variant(), true, false},
      {"null vs null", Variant::Null(), Variant::Null(), true, false},
      {"int16 vs int64", Variant(int16_t(3)), Variant(int64_t(3)), true, false},
      {"uint64 max vs -1", Variant(std::numeric_limits<uint64_t>::max()), Variant(int64_t(-1)), false, false},
      {"uint64 max vs its text", Variant(std::numeric_limits<uint64_t>::max()), Variant("18446744073709551615"), true,
       false},
      {"2^53+1 vs 2^53", Variant(int64_t(9007199254740993)), Variant(int64_t(9007199254740992)), false, false},
      {"currency vs int", Variant(TCurrency{30000}), Variant(3), true, false},
      {"single vs double", Variant(0.1f), Variant(0.1), false, false},
      {"single vs its double", Variant(0.5f), Variant(0.5), true, false},
      {"boolean vs text", Variant(true), Variant("True"), true, false},
      {"boolean vs -1", Variant(true), Variant(-1), true, false},
      {"boolean vs 1", Variant(true), Variant(1), false, false},
      {"date vs its text", Variant::FromDateTime(45000.5), Variant("2023-03-15 12:00:00"), true, false},
      {"date vs double", Variant::FromDateTime(45000.5), Variant(45000.5), true, false},
      {"texts are exact", Variant("a"), Variant("A"), false, false},
      {"byte text vs unicode text", Variant::ByteText("abc"), Variant("abc"), true, false},
      {"same object", Variant(Ref<IInterface>(probe)), probe->AsVariant(), true, false},
      {"other object", Variant(Ref<IInterface>(probe)), Variant(Ref<IInterface>(New<TProbe>())), false, false},
      {"interface vs int", probe->AsVariant(), Variant(1), false, true},
      {"arrays", Variant::ByteArray("a", 1), Variant::ByteArray("a", 1), false, true},
      {"error vs int", Variant::Error(1), Variant(1), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VarSameValueNoThrow(c.a, c.b), c.same) << c.name;
    // Equality must not depend on the order of the operands, so each pair is tried both ways.
    EXPECT_EQ(VarSameValueNoThrow(c.b, c.a), c.same) << c.name << " (swapped)";
    if (c.raises)
      EXPECT_THROW(VarSameValue(c.a, c.b), Exception) << c.name;
    else
      EXPECT_EQ(VarSameValue(c.a, c.b), c.same) << c.name;
  }
}

TEST(VariantArray, StoresBytesInOneBlockAndCopiesOnWrite) {
  const uint8_t bytes[] = {0x0A, 0x1B, 0xFF, 0x00};
  Variant blob = Variant::ByteArray(bytes, sizeof bytes);
  EXPECT_EQ(VarArrayElementCount(blob), 4u);
  EXPECT_EQ(blob.ArrayLowBound(), 0);
  EXPECT_EQ(blob.ArrayHighBound(), 3);
  ASSERT_EQ(blob.ArrayBytes().size(), 4u);
  EXPECT_EQ(std::memcmp(blob.ArrayData(), bytes, sizeof bytes), 0);

  Variant copy = blob;
  // Copying shares the block. The first write through the copy gives it a block of its own, which
  // is why the original still reads 0x0A below.
  EXPECT_EQ(copy.ArrayData(), blob.ArrayData());
  copy.SetElement(0, Variant(7));
  EXPECT_EQ(copy.GetElement(0).AsInteger(), 7);
  EXPECT_EQ(blob.GetElement(0).AsInteger(), 0x0A);  // the original is untouched

  EXPECT_THROW(blob.SetElement(4, Variant(1)), Exception);
  EXPECT_THROW(blob.GetElement(-1), Exception);
  // 256 is one more than a byte can hold. The value is converted before anything is stored, so the
  // old element survives the failure.
  EXPECT_THROW(blob.SetElement(0, Variant(256)), Exception);
  EXPECT_EQ(blob.GetElement(0).AsInteger(), 0x0A);  // a failed conversion changes nothing
  EXPECT_THROW(VarArrayElementCount(Variant(1)), Exception);
  // A null pointer is accepted together with length 0 and gives an array without elements.
  EXPECT_EQ(Variant::ByteArray(nullptr, 0).ArrayCount(), 0u);
}

TEST(VariantArray, KeepsBoundsAndConvertsElements) {
  // The indexes run from 1 to 3, so 0 is out of range here. New integer elements start at 0, and
  // values are converted to the element type on the way in: the text "7" is stored as a number.
  Variant numbers = Variant::CreateArray(varInteger, 1, 3);
  EXPECT_EQ(numbers.GetElement(1).VarType(), varInteger);
  EXPECT_EQ(numbers.GetElement(1).AsInteger(), 0);
  numbers.SetElement(3, Variant("7"));
  EXPECT_EQ(numbers.GetElement(3).AsInteger(), 7);
  EXPECT_THROW(numbers.GetElement(0), Exception);
  EXPECT_THROW(numbers.SetElement(2, Variant("x")), Exception);

  // New text elements are already of the text type and not Empty, and the number 12 is stored as
  // the text "12".
  Variant texts = Variant::CreateArray(varUString, 0, 1);
  EXPECT_EQ(texts.GetElement(0).VarType(), varUString);
  texts.SetElement(1, Variant(12));
  EXPECT_EQ(texts.GetElement(1).TextView(), "12");

  Variant mixed = Variant::ArrayOf({Variant(1), Variant::Null(), Variant(std::string(50, 'z'))});
  // Shares the elements with mixed until the write below, and must go on showing the old ones. An
  // array of Variants takes a value of any kind, so its third element can change from text to
  // boolean.
  const Variant snapshot = mixed;
  mixed.SetElement(2, Variant(true));
  EXPECT_EQ(mixed.GetElement(2).VarType(), varBoolean);
  EXPECT_EQ(snapshot.GetElement(2).TextView(), std::string(50, 'z'));
  EXPECT_TRUE(snapshot.GetElement(1).IsNull());

  // An upper bound one below the lower means no elements: 4 - 5 + 1 = 0. With 3 the count would be
  // -1, which is refused.
  EXPECT_EQ(Variant::CreateArray(varInteger, 5, 4).ArrayCount(), 0u);
  EXPECT_THROW(Variant::CreateArray(varInteger, 5, 3), Exception);
  EXPECT_THROW(Variant::CreateArray(varNull, 0, 1), Exception);
}

// Each Variant that holds the interface adds one to the count: 1 for probe, 2 with v, 3 with copy.
// The end of the block releases both and brings it back to 1.
TEST(VariantInterface, HoldsOneCountedReference) {
  auto probe = New<TProbe>();
  EXPECT_EQ(probe->GetRefCount(), 1);
  {
    Variant v = probe->AsVariant();
    EXPECT_EQ(v.VarType(), varUnknown);
    Variant copy = v;
    EXPECT_EQ(probe->GetRefCount(), 3);
    EXPECT_TRUE(SameObject(Supports<IBaseInterface>(copy.AsInterface()), probe));
  }
  EXPECT_EQ(probe->GetRefCount(), 1);
  // A null pointer gives an Empty Variant and not an interface that holds null.
  EXPECT_TRUE(AsVariant(nullptr).IsEmpty());
  EXPECT_FALSE(AsVariant(probe.get()).IsEmpty());

  TOwnedProbe owned;
  // Declared after the object it refers to, so it is destroyed first and lets go of its reference
  // while the object still exists.
  const Variant ownedVariant = owned.AsVariant();
  EXPECT_EQ(ownedVariant.VarType(), varUnknown);
  EXPECT_TRUE(SameObject(Supports<IBaseInterface>(ownedVariant.AsInterface()), &owned));
  EXPECT_THROW(Variant(1).AsInterface(), Exception);
}

TEST(VarHasValue, DisplayTextIsEmptyWithoutValueOrForInterfaces) {
  // A date of zero counts as no value, but the number 0.0 and a single blank do count. An
  // interface has a value yet nothing to display, so an empty display text does not prove that a
  // value is missing.
  const struct {
    const char* name;
    Variant in;
    bool hasValue;
    const char* display;
  } cases[] = {
      {"empty", Variant(), false, ""},
      {"null", Variant::Null(), false, ""},
      {"empty text", Variant(""), false, ""},
      {"zero date", Variant::FromDateTime(0.0), false, ""},
      {"null date", Variant::FromDateTime(NullDate), false, ""},
      {"zero double", Variant(0.0), true, "0"},
      {"blank text", Variant(" "), true, " "},
      {"interface", Variant(Ref<IInterface>(New<TProbe>())), true, ""},
      {"date", Variant::FromDateTime(1.0), true, "1899-12-31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VarHasValue(c.in), c.hasValue) << c.name;
    EXPECT_EQ(VarToDisplayText(c.in), c.display) << c.name;
  }
}

TEST(LenientReaders, V2IntV2StrV2BoolAndBool2V) {
  // Each row is read with the default -1. Fractions are cut toward zero, so -3.9 gives -3, unlike
  // AsInteger, which rounds. An Int64 of 5 and a currency of 1 give the default although they
  // would fit, and so does the text "3.5", which is not a whole number.
  const struct {
    Variant in;
    int32_t want;
  } ints[] = {
      {Variant(int8_t(-5)), -5},
      {Variant(uint16_t(65535)), 65535},
      {Variant(uint32_t(7)), 7},
      {Variant(uint32_t(3000000000u)), -1},  // does not fit
      {Variant(-3.9), -3},
      {Variant(3.9f), 3},
      {Variant(1e10), -1},
      {Variant(" 12 "), 12},
      {Variant("3.5"), -1},
      {Variant("abc"), -1},
      {Variant(true), -1},
      {Variant(int64_t(5)), -1},
      {Variant(TCurrency{10000}), -1},
      {Variant::Null(), -1},
  };
  for (const auto& c : ints) EXPECT_EQ(V2Int(c.in, -1), c.want) << VarToDisplayText(c.in);

  // Arrays, interfaces and error codes, for which VarToStr raises, give an empty text here.
  EXPECT_EQ(V2Str(Variant(42)), "42");
  EXPECT_EQ(V2Str(Variant::Null()), "");
  EXPECT_EQ(V2Str(Variant::FromDateTime(NullDate)), "");
  EXPECT_EQ(V2Str(Variant::ByteArray("ab", 2)), "");
  EXPECT_EQ(V2Str(Variant(Ref<IInterface>(New<TProbe>()))), "");
  EXPECT_EQ(V2Str(Variant::Error(3)), "");

  // Where the input decides the result, the default is the opposite of the expected value, so a
  // reader that just returned the default would fail. "yes" appears with both defaults to show
  // that it decides nothing, and the integer 1 falls back as well.
  const struct {
    Variant in;
    bool fallback;
    bool want;
  } bools[] = {
      {Variant(true), false, true},
      {Variant(false), true, false},
      {Variant("T"), false, true},
      {Variant("t"), false, true},
      {Variant("f"), true, false},
      {Variant("F"), true, false},
      {Variant("TRUE"), false, true},
      {Variant("false"), true, false},
      {Variant("0"), true, false},
      {Variant("-1"), false, true},
      {Variant("yes"), true, true},
      {Variant("yes"), false, false},
      {Variant(""), true, true},
      {Variant(1), false, false},
      {Variant::Null(), true, true},
      {Variant::WideText("T"), false, true},
      {Variant::ByteText("F"), true, false},
  };
  for (const auto& c : bools)
    EXPECT_EQ(V2Bool(c.in, c.fallback), c.want) << '"' << VarToDisplayText(c.in) << "\" default " << c.fallback;

  // A boolean is stored as the text "T" or "F", not as a Boolean Variant; V2Bool reads both back.
  EXPECT_EQ(Bool2V(true).VarType(), varUString);
  EXPECT_EQ(Bool2V(true).TextView(), "T");
  EXPECT_EQ(Bool2V(false).TextView(), "F");
}

TEST(TVarData, ScalarKindsRoundTripWithTheValueAtOffsetEight) {
  const Variant cases[] = {
      Variant(),
      Variant::Null(),
      Variant(int16_t(-2)),
      Variant(int32_t(123456789)),
      Variant(1.5f),
      Variant(-2.25),
      Variant(TCurrency{-12345}),
      Variant::FromDateTime(45000.5),
      Variant::Error(-2147352572),
      Variant(true),
      Variant(false),
      Variant(int8_t(-7)),
      Variant(uint8_t(200)),
      Variant(uint16_t(60000)),
      Variant(uint32_t(4000000000u)),
      Variant(int64_t(-9000000000000000000)),
      Variant(std::numeric_limits<uint64_t>::max()),
  };
  for (const Variant& v : cases) {
    const TVarData data = VariantToVarData(v);
    EXPECT_EQ(data.VType, v.VarType());
    // The reserved fields must be zero, so no leftover memory ends up in the raw form.
    EXPECT_EQ(data.Reserved1 | data.Reserved2 | data.Reserved3, 0);
    const Variant back = VarDataToVariant(data);
    EXPECT_EQ(back.VarType(), v.VarType()) << VarTypeName(v.VarType());
    EXPECT_TRUE(VarSameValue(back, v)) << VarTypeName(v.VarType());
  }

  // Looks at the bytes themselves to fix the layout: the type code fills the first two bytes, low
  // byte first, and the value begins at byte 8.
  unsigned char raw[24];
  const TVarData integer = VariantToVarData(Variant(int32_t(0x01020304)));
  std::memcpy(raw, &integer, sizeof raw);
  EXPECT_EQ(raw[0] | raw[1] << 8, varInteger);
  int32_t atEight;
  std::memcpy(&atEight, raw + 8, 4);
  EXPECT_EQ(atEight, 0x01020304);
  // True sets all 16 bits, which is -1 as a signed number and matches AsInteger for a true
  // Variant.
  EXPECT_EQ(VariantToVarData(Variant(true)).VBoolean, 0xFFFF);

  // Texts, arrays and interfaces are refused in this direction, and a text code is refused on the
  // way back.
  EXPECT_THROW(VariantToVarData(Variant("text")), Exception);
  EXPECT_THROW(VariantToVarData(Variant::ByteArray("a", 1)), Exception);
  EXPECT_THROW(VariantToVarData(Variant(Ref<IInterface>(New<TProbe>()))), Exception);
  TVarData unknown{};
  unknown.VType = varUString;
  EXPECT_THROW(VarDataToVariant(unknown), Exception);
}

TEST(VarTypeIs, ClassifiesTypeCodes) {
  // The range ends at 287, past the highest text code 258, so the gaps between the known codes are
  // checked too. Currency (6) counts as a float and Boolean (11) as an ordinal, while a date (7)
  // is not numeric.
  for (TVarType t = 0; t < 0x120; ++t) {
    const bool isFloat = t == 4 || t == 5 || t == 6;
    const bool isOrdinal = t == 2 || t == 3 || t == 11 || (t >= 16 && t <= 21);
    EXPECT_EQ(VarTypeIsFloat(t), isFloat) << t;
    EXPECT_EQ(VarTypeIsOrdinal(t), isOrdinal) << t;
    EXPECT_EQ(VarTypeIsNumeric(t), isFloat || isOrdinal) << t;
    EXPECT_EQ(VarTypeIsStr(t), t == 8 || t == 256 || t == 258) << t;
  }
  // The array flag takes a code out of the class: a byte is ordinal, an array of bytes is not.
  EXPECT_FALSE(VarTypeIsOrdinal(varArray | varByte));
}

}  // namespace
