/*
 * Pins down the binary serialization form byte by byte and checks that reading undoes writing.
 * Small helpers build items as hex text, a TBINSerializationContext writes or reads them over a
 * memory stream, and the results are compared as hex or as described values. Bulk calls for runs
 * of list elements are held against item-by-item calls, which serve as the reference for bytes,
 * errors and stream position. Later tests send whole objects through the form, cut the data at
 * every length and read it from a stream that delivers three bytes at a time. A context needs
 * Prepare before use, and items have to be read in the order in which they were written.
 */
#include "Common.Serialization.Binary.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kz {
namespace {

using enum TSerializationOption;

const TSerializationOptions kBinary{soBinary};

// "02 0A FF" <-> bytes; blanks are ignored when parsing.
std::vector<uint8_t> FromHex(std::string_view hex) {
  // Blanks are removed before the digits are paired, so "0A FF" and "0AFF" both give 10 and 255.
  // The bound i + 1 ends the loop before a single digit at the end.
  std::vector<uint8_t> bytes;
  std::string digits;
  for (const char c : hex)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  std::string hex;
  // The blank goes in front of each byte except the first, so the text has no blank at its end and
  // can be compared directly with the literals in the tables.
  for (const uint8_t b : bytes) hex += fmt::format("{}{:02X}", hex.empty() ? "" : " ", b);
  return hex;
}

// The header of an element item: 0x02 and the name as a string.
std::string ElementHeader(std::string_view name) {
  // The length fills one byte followed by three zero bytes, which holds for names of up to 255
  // bytes, the longest the form takes. For "e" the result is "02 01 00 00 00 65".
  std::string hex = fmt::format("02 {:02X} 00 00 00", name.size());
  for (const char c : name) hex += fmt::format(" {:02X}", static_cast<uint8_t>(c));
  return hex;
}

// The payload of a UTF-16 text: the unit count and the units.
std::string Utf16Payload(std::u16string_view units) {
  // Each unit goes low byte first, so U+20AC becomes "AC 20". The count has the same one-byte
  // shape as in ElementHeader, which limits the helper to 255 units.
  std::string hex = fmt::format("{:02X} 00 00 00", units.size());
  for (const char16_t unit : units) hex += fmt::format(" {:02X} {:02X}", unit & 0xFF, unit >> 8);
  return hex;
}

// Type code and value; arrays with their bounds and elements.
std::string Describe(const Variant& v) {
  // Calls itself for each element, so nested arrays are described in full. An array of variants
  // with the single int32 5 gives "0x200c[0..0]:3:5": the array type, its bounds, then type and
  // value of the element.
  if (v.IsArray()) {
    std::string out = fmt::format("{:#06x}[{}..{}]:", v.VarType(), v.ArrayLowBound(), v.ArrayHighBound());
    for (int32_t i = v.ArrayLowBound(); i <= v.ArrayHighBound(); ++i)
      out += (i > v.ArrayLowBound() ? "," : "") + Describe(v.GetElement(i));
    return out;
  }
  // A date is printed as its plain number, so the comparison does not depend on a date format.
  if (v.VarType() == varDate) return fmt::format("7:{}", v.AsDateTime());
  return fmt::format("{}:{}", v.VarType(), VarToStr(v));
}

Variant MakeArray(TVarType elementType, int32_t lowBound, std::initializer_list<Variant> elements) {
  // With no elements the high bound is lowBound - 1, so a low bound of 0 asks for the bounds 0 to
  // -1, which make an empty array.
  Variant array = Variant::CreateArray(elementType, lowBound, lowBound + static_cast<int32_t>(elements.size()) - 1);
  int32_t i = lowBound;
  for (const Variant& element : elements) array.SetElement(i++, element);
  return array;
}

// A context over a memory stream, for writing or for reading given bytes.
class BinaryContext : public ::testing::Test {
 protected:
  void SetUp() override { fContext.Prepare(fStream, nullptr); }

  std::string Written() const { return ToHex(fStream.Bytes()); }
  void Load(std::vector<uint8_t> bytes) {
    // The order matters: the old bytes go, the new ones are written, and the position returns to
    // the start before Prepare, so that the context begins afresh at the first new byte.
    fStream.Clear();
    // An empty vector may have a null data pointer, so nothing is written for it.
    if (!bytes.empty()) fStream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    fStream.SetPosition(0);
    fContext.Prepare(fStream, nullptr);
  }
  void Load(std::string_view hex) { Load(FromHex(hex)); }
  int64_t Position() { return fStream.GetPosition(); }

  TBytesStream fStream;
  TBINSerializationContext fContext{kBinary};
};

// ---------------------------------------------------------------------------
// The bytes of each item

TEST_F(BinaryContext, WritesTheRecordSetExampleByteForByte) {
  fContext.SetSignature({"4.0", "TData"});
  fContext.WriteBlockBegin(nullptr, "meta", 0, {TSerializationAtribute::saClass});
  fContext.WriteUnicodeString(nullptr, "source", "", {});
  // An array element is an item with a name of its own: the name of the array without its trailing
  // "s", then the index. "fields" therefore leads to "field0" in the expected bytes.
  fContext.WriteVariant(nullptr, "fields", Variant::ArrayOf({Variant("ID")}), {});
  fContext.WriteBlockEnd(nullptr, "meta");
  fContext.WriteListBegin(nullptr, "records", 1, {});
  fContext.WriteListElementBegin(nullptr, "r", 0, {});
  fContext.WriteVariant(nullptr, "V0", Variant(int32_t{5}), {});
  fContext.WriteListElementEnd(nullptr);
  fContext.WriteListEnd(nullptr);

  // After the two signature texts each line below is one item or end. A start with 00 has a count
  // after its name for a block or a list but none for a list element; 02 introduces an element
  // with its payload, and 01 closes whatever is open.
  const std::string expected =
      "03 00 00 00 34 2E 30 "
      "05 00 00 00 54 44 61 74 61 "
      "00 04 00 00 00 6D 65 74 61 00 00 00 00 "
      "02 06 00 00 00 73 6F 75 72 63 65 00 00 00 00 "
      "02 06 00 00 00 66 69 65 6C 64 73 0C 20 0C 00 01 00 00 00 "
      "02 06 00 00 00 66 69 65 6C 64 30 02 01 02 00 00 00 49 00 44 00 "
      "01 "
      "00 07 00 00 00 72 65 63 6F 72 64 73 01 00 00 00 "
      "00 02 00 00 00 72 30 "
      "02 02 00 00 00 56 30 03 00 05 00 00 00 "
      "01 "
      "01";
  EXPECT_EQ(Written(), expected);
  EXPECT_EQ(fStream.Size(), 123);

  // Read back in the order a record set reads it.
  Load(expected);
  TSerializationSignature signature;
  fContext.GetSignature(signature);
  EXPECT_EQ(signature.Version, "4.0");
  EXPECT_EQ(signature.ClassName, "TData");
  TSerializationChildElementInfo info;
  ASSERT_NE(fContext.GetChildElementInfo(nullptr, 0, info), nullptr);
  EXPECT_EQ(info.Name, "meta");
  ASSERT_NE(fContext.ReadBlockBegin(nullptr), nullptr);
  // Starts with a text, so that reading an empty string has to clear it and cannot pass by doing
  // nothing.
  std::string source = "x";
  ASSERT_NE(fContext.ReadUnicodeString(nullptr, 0, source), nullptr);
  EXPECT_EQ(source, "");
  Variant fields;
  ASSERT_NE(fContext.ReadVariant(nullptr, 1, fields), nullptr);
  EXPECT_EQ(Describe(fields), "0x200c[0..0]:258:ID");
  fContext.ReadBlockEnd(nullptr);
  int32_t count = 0;
  ASSERT_NE(fContext.ReadListBegin(nullptr, "records", count), nullptr);
  EXPECT_EQ(count, 1);
  ASSERT_NE(fContext.ReadListElementBegin(nullptr, 0), nullptr);
  Variant value;
  ASSERT_NE(fContext.ReadVariant(nullptr, 0, value), nullptr);
  EXPECT_EQ(Describe(value), "3:5");
  fContext.ReadListElementEnd(nullptr);
  fContext.ReadListEnd(nullptr);
  EXPECT_EQ(fContext.GetChildElementInfo(nullptr, 1, info), nullptr);
  EXPECT_EQ(Position(), 123);
}

TEST_F(BinaryContext, WritesEachElementPayload) {
  // Empties the stream and writes one item, so each row is compared with the bytes of that item
  // alone. The context is not prepared again between rows, since its stream stays the same.
  const auto element = [this](std::function<void(TBINSerializationContext&)> write) {
    fStream.Clear();
    write(fContext);
    return Written();
  };
  // Numbers, counts and 16-bit characters go low byte first, so the int32 -2 is "FE FF FF FF".
  // Text counts are UTF-16 units and not characters: the wide string row has two characters, the
  // second of which needs a surrogate pair, so its count is 3.
  const struct {
    const char* what;
    std::function<void(TBINSerializationContext&)> write;
    std::string want;
  } cases[] = {
      {"Boolean", [](auto& c) { c.WriteBoolean(nullptr, "b", true, {}); }, ElementHeader("b") + " 01"},
      {"int32", [](auto& c) { c.WriteInt32(nullptr, "i", -2, {}); }, ElementHeader("i") + " FE FF FF FF"},
      {"uint64", [](auto& c) { c.WriteUInt64(nullptr, "u", 0x0102030405060708u, {}); },
       ElementHeader("u") + " 08 07 06 05 04 03 02 01"},
      {"date-time 0 is written", [](auto& c) { c.WriteDateTime(nullptr, "d", 0.0, {}); },
       ElementHeader("d") + " 00 00 00 00 00 00 00 00"},
      {"8-bit character", [](auto& c) { c.WriteAnsiChar(nullptr, "c", '\xE9', {}); }, ElementHeader("c") + " E9"},
      {"16-bit character", [](auto& c) { c.WriteWideChar(nullptr, "w", u'\x20AC', {}); },
       ElementHeader("w") + " AC 20"},
      {"empty Unicode string", [](auto& c) { c.WriteUnicodeString(nullptr, "s", "", {}); },
       ElementHeader("s") + " 00 00 00 00"},
      {"Unicode string counts UTF-16 units", [](auto& c) { c.WriteWideString(nullptr, "s", "\xC3\xA9\xF0\x9D\x84\x9E", {}); },
       ElementHeader("s") + " 03 00 00 00 E9 00 34 D8 1E DD"},
      // Text is widened eight bytes at a time; non-ASCII bytes anywhere send
      // it through the converter.
      {"ASCII string longer than one step", [](auto& c) { c.WriteUnicodeString(nullptr, "s", "abcdefghi", {}); },
       ElementHeader("s") + " " + Utf16Payload(u"abcdefghi")},
      {"non-ASCII in the first step", [](auto& c) { c.WriteUnicodeString(nullptr, "s", "abc\xC3\xA9" "defgh", {}); },
       ElementHeader("s") + " " + Utf16Payload(u"abc\u00E9defgh")},
      {"non-ASCII in a later step",
       [](auto& c) { c.WriteUnicodeString(nullptr, "s", "abcdefghijklmn\xE2\x82\xAC" "xyz", {}); },
       ElementHeader("s") + " " + Utf16Payload(u"abcdefghijklmn\u20ACxyz")},
      {"8-bit string as held", [](auto& c) { c.WriteAnsiString(nullptr, "a", "\xFF" "A", {}); },
       ElementHeader("a") + " 02 00 00 00 FF 41"},
      {"binary", [](auto& c) { c.WriteBinary(nullptr, "x", std::vector<uint8_t>{0x00, 0xAB}, {}); },
       ElementHeader("x") + " 02 00 00 00 00 AB"},
      {"block start", [](auto& c) { c.WriteBlockBegin(nullptr, "k", 3, {}); }, "00 01 00 00 00 6B 03 00 00 00"},
      {"list element start has no count", [](auto& c) { c.WriteListElementBegin(nullptr, "r", 12, {}); },
       "00 03 00 00 00 72 31 32"},
      {"ends",
       [](auto& c) {
         // All three ends write the same byte. The data does not say what is being closed, so the
         // reader depends on its calls matching the nesting that was written.
         c.WriteBlockEnd(nullptr, "k");
         c.WriteListElementEnd(nullptr);
         c.WriteListEnd(nullptr);
       },
       "01 01 01"},
      {"names are cut at 255 bytes", [](auto& c) { c.WriteBoolean(nullptr, std::string(300, 'n'), false, {}); },
       ElementHeader(std::string(255, 'n')) + " 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(element(c.write), c.want) << c.what;
}

TEST_F(BinaryContext, WritesEachVariantPayload) {
  // Integer values of 32 bits or fewer fill four bytes whatever their type, so the uint8 200
  // becomes "C8 00 00 00"; a Boolean likewise, with all bits set for true. Currency and
  // single-precision values are written as 8-byte doubles: the currency 15000 stands for 1.5.
  // Elements of a Boolean array are packed tighter, with two bytes each.
  const struct {
    const char* name;
    Variant value;
    std::string payload;  // type word onwards
  } cases[] = {
      {"v", Variant(), "00 00"},
      {"v", Variant::Null(), "01 00"},
      {"v", Variant(int16_t{-2}), "02 00 FE FF FF FF"},
      {"v", Variant(true), "0B 00 FF FF FF FF"},
      {"v", Variant(false), "0B 00 00 00 00 00"},
      {"v", Variant(uint32_t{4000000000u}), "13 00 00 28 6B EE"},
      {"v", Variant(uint8_t{200}), "11 00 C8 00 00 00"},
      {"v", Variant(TCurrency{15000}), "06 00 00 00 00 00 00 00 F8 3F"},
      {"v", Variant(0.25f), "04 00 00 00 00 00 00 00 D0 3F"},
      // Both "no date" values keep their 8 bytes so the reader stays in step.
      {"v", Variant::FromDateTime(0.0), "07 00 00 00 00 00 00 00 00 00"},
      {"v", Variant::FromDateTime(NullDate), "07 00 00 00 00 00 C0 5C 25 C1"},
      {"v", Variant::WideText("\xC3\xA9"), "08 00 01 00 00 00 E9 00"},
      {"v", Variant::ByteText("\xFF"), "00 01 01 00 00 00 FF"},
      {"v", Variant(int64_t{-1}), "14 00 FF FF FF FF FF FF FF FF"},
      {"v", Variant::ByteArray(FromHex("01 AB FF")), "11 20 11 00 03 00 00 00 01 AB FF"},
      {"v", MakeArray(varBoolean, 0, {true, false}), "0B 20 0B 00 02 00 00 00 FF FF 00 00"},
      {"v", MakeArray(varUString, 0, {}), "02 21 02 01 00 00 00 00"},
      {"Values", MakeArray(varUString, 0, {"a", "b"}),
       "02 21 02 01 02 00 00 00 " + ElementHeader("Value0") + " 01 00 00 00 61 00 " + ElementHeader("Value1") +
           " 01 00 00 00 62 00"},
      // Every trailing "s" goes; the index counts from the low bound.
      {"Classss", MakeArray(varString, 3, {Variant::ByteText("z")}), "00 21 00 01 01 00 00 00 " + ElementHeader("Cla3") + " 01 00 00 00 7A"},
      {"vs", Variant::ArrayOf({Variant(int16_t{7}), Variant::ArrayOf({Variant::Null()})}),
       "0C 20 0C 00 02 00 00 00 " + ElementHeader("v0") + " 02 00 07 00 00 00 " + ElementHeader("v1") +
           " 0C 20 0C 00 01 00 00 00 " + ElementHeader("v10") + " 01 00"},
  };
  for (const auto& c : cases) {
    fStream.Clear();
    // Nested arrays derive their names step by step: the array "vs" has the elements "v0" and
    // "v1", and the array inside "v1" names its first element "v10".
    fContext.WriteVariant(nullptr, c.name, c.value, {});
    EXPECT_EQ(Written(), ElementHeader(c.name) + " " + c.payload) << Describe(c.value);
  }
}

// The value is refused when its header and type word are already in the stream. A caller that
// catches the error is left with a partial item there, and the bulk write has to leave exactly the
// same bytes.
TEST_F(BinaryContext, RefusesVariantsItCannotCarryAfterTheTypeWord) {
  const struct {
    Variant value;
    const char* typeWord;
  } cases[] = {
      {Variant(Ref<IInterface>()), "0D 00"},
      {Variant::Error(5), "0A 00"},
      {Variant::CreateArray(varUnknown, 0, 0), "0D 20"},
  };
  for (const auto& c : cases) {
    fStream.Clear();
    try {
      fContext.WriteVariant(nullptr, "v", c.value, {});
      ADD_FAILURE() << c.typeWord << " was written";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Serialization: Unsupported variant type");
    }
    EXPECT_EQ(Written(), ElementHeader("v") + " " + c.typeWord);
  }
}

// ---------------------------------------------------------------------------
// A run of list elements

struct TListElements {
  // The values of all elements lie one after another, so field f of element e is at e *
  // names.size() + f. Count divides by the number of names, so there must be at least one, even
  // for a run without elements.
  std::string elementName;
  int32_t firstIndex = 0;
  std::vector<std::string> names;
  std::vector<Variant> values;  // names.size() per element
  int32_t Count() const { return static_cast<int32_t>(values.size() / names.size()); }
};

// The stream's bytes after the write, and the message of what it raised.
struct TWriteOutcome {
  // An empty error text means that nothing was raised. The bytes are kept in both cases.
  std::vector<uint8_t> bytes;
  std::string error;
};

TWriteOutcome WriteOutcome(const std::function<void(TBINSerializationContext&)>& write) {
  TBytesStream stream;
  TBINSerializationContext context(kBinary);
  context.Prepare(stream, nullptr);
  TWriteOutcome outcome;
  try {
    write(context);
  } catch (const Exception& e) {
    outcome.error = e.what();
  }
  // Taken after the catch block, so that the bytes left behind by a failed write can be compared
  // as well.
  outcome.bytes = stream.Bytes();
  return outcome;
}

// The reference for the bulk call: begin, one variant per name and end for each element. The
// pointer runs on from one element to the next through the flat list, so a step too many or too
// few would shift all later values.
TWriteOutcome ItemByItem(const TListElements& run) {
  return WriteOutcome([&](TBINSerializationContext& c) {
    const Variant* value = run.values.data();
    for (int32_t element = 0; element < run.Count(); ++element) {
      c.WriteListElementBegin(nullptr, run.elementName, run.firstIndex + element, {});
      for (const std::string& name : run.names) c.WriteVariant(nullptr, name, *value++, {});
      c.WriteListElementEnd(nullptr);
    }
  });
}

// Hands the same run to the bulk call. Since stream and context are new for each outcome, a
// difference can come from the way of writing alone.
TWriteOutcome InOneRun(const TListElements& run) {
  return WriteOutcome([&](TBINSerializationContext& c) {
    c.WriteListElements(run.elementName, run.firstIndex, run.names, run.values.data(), run.Count());
  });
}

// "" when equal, else where they part.
std::string Difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  // With both ends given, mismatch stops at the end of the shorter side. If one side is merely a
  // prefix of the other, the offset reported is the length of the shorter one, and the size test
  // below keeps the two from passing as equal.
  const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first;
  if (at == got.end() && got.size() == want.size()) return "";
  return fmt::format("{} bytes instead of {}, first difference at offset {}", got.size(), want.size(),
                     at - got.begin());
}

// Every kind the form carries, texts on both sides of the 8-byte steps of
// the ASCII widening, and a byte array long enough to go to the stream
// directly; `salt` varies the values from element to element.
std::vector<Variant> EveryKind(int32_t salt) {
  // Tests refer to the positions in this list: 21 is the byte array, which has 5000 bytes when
  // salt is a multiple of 50, 22 follows it directly, and 23 is the nested array. The expression
  // salt % 19 gives texts of 0 to 18 characters, which covers less than one, exactly one and more
  // than two steps of eight.
  return {
      Variant(),
      Variant::Null(),
      Variant(int16_t{-2}),
      Variant(salt),
      Variant(int8_t{-7}),
      Variant(uint8_t{200}),
      Variant(uint16_t{60000}),
      Variant(uint32_t{4000000000u}),
      Variant(int64_t{-1} * salt),
      Variant(UINT64_MAX),
      Variant(0.25f),
      Variant(salt / 7.0),
      Variant(TCurrency{int64_t{salt} * 125}),
      Variant::FromDateTime(45000.0 + salt),
      Variant(salt % 2 == 0),
      Variant(std::string(static_cast<std::size_t>(salt % 19), 'a')),
      Variant("customer number " + std::to_string(salt)),
      Variant::WideText("Gr\xC3\xBC\xC3\x9F" "e " + std::to_string(salt)),
      Variant("01234567\xE2\x82\xAC"),
      Variant::ByteText("\xFF" + std::to_string(salt)),
      Variant::ByteArray(std::vector<uint8_t>(8, static_cast<uint8_t>(salt))),
      salt % 50 == 0 ? Variant::ByteArray(std::vector<uint8_t>(5000, 0xAB)) : Variant::ByteArray(nullptr, 0),
      MakeArray(varUString, 0, {Variant("x"), Variant(std::to_string(salt))}),
      Variant::ArrayOf({Variant(salt), Variant::ArrayOf({Variant::Null()})}),
  };
}

TListElements EveryKindRun(std::string elementName, int32_t firstIndex, int32_t count,
                           const std::function<std::string(int)>& name) {
  TListElements run{std::move(elementName), firstIndex, {}, {}};
  // One name is made per kind, so names.size() equals the number of values that each element adds
  // below. Otherwise Count() would no longer be the number of elements.
  const std::size_t kinds = EveryKind(0).size();
  for (std::size_t field = 0; field < kinds; ++field) run.names.push_back(name(static_cast<int>(field)));
  for (int32_t element = 0; element < count; ++element)
    for (Variant& value : EveryKind(element)) run.values.push_back(std::move(value));
  return run;
}

TEST(BinaryListElements, WritesTheBytesOfItemByItemWriting) {
  const auto shortName = [](int field) { return "V" + std::to_string(field); };
  // The last row goes past the 255-byte limit for both sorts of name. Fields with an even number
  // have names of 300 characters, and the element name of 250 characters grows to 257 with its
  // seven-digit index.
  const struct {
    const char* what;
    TListElements run;
  } cases[] = {
      // About 1 MB: many hand-overs to the stream.
      {"short names", EveryKindRun("r", 0, 2000, shortName)},
      {"index from a negative start", EveryKindRun("r", -3, 5, shortName)},
      {"no elements", EveryKindRun("r", 0, 0, shortName)},
      {"names too long to keep ready, and cut",
       EveryKindRun(std::string(250, 'e'), 1000000, 30,
                    [](int field) { return std::string(field % 2 ? 40 : 300, static_cast<char>('a' + field)); })},
  };
  for (const auto& c : cases) {
    const TWriteOutcome want = ItemByItem(c.run);
    const TWriteOutcome got = InOneRun(c.run);
    EXPECT_EQ(Difference(got.bytes, want.bytes), "") << c.what;
    EXPECT_EQ(got.error, "") << c.what;
  }
}

// A refused value leaves in the stream every item before it, its own header
// and type word, and nothing after it.
TEST(BinaryListElements, AFailureLeavesWhatItemByItemWritingLeaves) {
  const struct {
    const char* what;
    int32_t element;
    std::size_t field;
    Variant value;
  } cases[] = {
      {"in the first element", 0, 0, Variant::Error(5)},
      {"after many hand-overs", 1500, 3, Variant(Ref<IInterface>())},
      {"after a byte array written directly", 1500, 22, Variant::Error(5)},
      {"inside a variant array", 700, 23, Variant::ArrayOf({Variant(1), Variant::Error(5)})},
  };
  for (const auto& c : cases) {
    TListElements run = EveryKindRun("r", 0, 2000, [](int field) { return "V" + std::to_string(field); });
    // Computes the place in the flat list: element 1500 and field 22 give 1500 * 24 + 22 = 36022.
    // As 1500 is a multiple of 50, the field before it is the byte array of 5000 bytes, so the
    // refusal comes right after a long direct write.
    run.values[static_cast<std::size_t>(c.element) * run.names.size() + c.field] = c.value;
    const TWriteOutcome want = ItemByItem(run);
    const TWriteOutcome got = InOneRun(run);
    // The reference has to fail too. Without this check both ways could agree by writing
    // everything without an error.
    EXPECT_EQ(want.error, "Serialization: Unsupported variant type") << c.what;
    EXPECT_EQ(got.error, want.error) << c.what;
    EXPECT_EQ(Difference(got.bytes, want.bytes), "") << c.what;
  }
}

// ---------------------------------------------------------------------------
// Reading back

TEST_F(BinaryContext, ReadsVariantsBackInSequence) {
  // The round trip keeps values but not every type. Single precision and currency come back as
  // double (5), uint32 as int64 (20), and text arrays as arrays of type 8. The low bound is lost,
  // so an array from 1 to 2 returns as 0 to 1. In an array, currency keeps its type 6.
  const struct {
    Variant in;
    std::string want;
  } cases[] = {
      {Variant(), "0:"},
      {Variant::Null(), "1:"},
      {Variant(int16_t{-2}), "2:-2"},
      {Variant(uint8_t{200}), "17:200"},
      {Variant(int8_t{-5}), "16:-5"},
      {Variant(uint16_t{65535}), "18:65535"},
      {Variant(true), "11:True"},
      {Variant(TCurrency{15000}), "5:1.5"},
      {Variant(0.25f), "5:0.25"},
      {Variant::FromDateTime(0.0), "7:0"},
      {Variant::FromDateTime(NullDate), "7:-700000"},
      {Variant::FromDateTime(45000.75), "7:45000.75"},
      {Variant(uint32_t{4000000000u}), "20:4000000000"},
      {Variant(std::numeric_limits<int64_t>::min()), "20:-9223372036854775808"},
      {Variant(std::numeric_limits<uint64_t>::max()), "21:18446744073709551615"},
      {Variant::WideText("\xC3\xA4"), "8:\xC3\xA4"},
      {Variant::ByteText("\xFF\x01"), "256:\xFF\x01"},
      {Variant("\xE2\x82\xAC\xF0\x9D\x84\x9E"), "258:\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {Variant::ByteArray(FromHex("01 02 03")), "0x2011[0..2]:17:1,17:2,17:3"},
      {MakeArray(varUString, 1, {"a", "\xE2\x82\xAC"}), "0x2008[0..1]:8:a,8:\xE2\x82\xAC"},
      {MakeArray(varString, 0, {Variant::ByteText("b")}), "0x2008[0..0]:8:b"},
      {MakeArray(varCurrency, 0, {TCurrency{15000}, TCurrency{-20000}}), "0x2006[0..1]:6:1.5,6:-2"},
      {MakeArray(varBoolean, 0, {true, false}), "0x200b[0..1]:11:True,11:False"},
      {MakeArray(varSmallint, 0, {int16_t{-2}}), "0x2002[0..0]:2:-2"},
      {Variant::ArrayOf({Variant(int16_t{-2}), Variant::Null(), Variant::ArrayOf({Variant(int32_t{1})})}),
       "0x200c[0..2]:2:-2,1:,0x200c[0..0]:3:1"},
  };
  // All values go into one stream, so a read that takes a byte too many or too few upsets the row
  // after it. The integer at the end does that job for the last row.
  for (const auto& c : cases) fContext.WriteVariant(nullptr, "v", c.in, {});
  fContext.WriteInt32(nullptr, "last", 7, {});

  // Load takes the vector by value, so these bytes survive although it clears the stream they came
  // from.
  Load(fStream.Bytes());
  for (const auto& c : cases) {
    // Starts with a text, so that the rows for the unassigned and the Null value show that a
    // result was stored.
    Variant out = Variant("untouched");
    ASSERT_NE(fContext.ReadVariant(nullptr, 0, out), nullptr) << c.want;
    EXPECT_EQ(Describe(out), c.want);
  }
  int32_t last = 0;
  ASSERT_NE(fContext.ReadInt32(nullptr, 0, last), nullptr);
  EXPECT_EQ(last, 7);
  EXPECT_EQ(fContext.RemainingBytes(), 0);
}

TEST_F(BinaryContext, RefusesUnknownVariantTypeWordsOnReading) {
  // Scalars, then arrays with their element type and a count of 1.
  for (const char* typeWord : {"0D 00", "09 00", "0A 00", "49 00", "0D 20 0D 00 01 00 00 00", "09 20 09 00 01 00 00 00",
                               "00 20 00 00 01 00 00 00"}) {
    // Ten zero bytes follow the type word, so the refusal has to come from the type and not from
    // data that ends early.
    Load(ElementHeader("v") + " " + typeWord + " 00 00 00 00 00 00 00 00 00 00");
    Variant out;
    try {
      fContext.ReadVariant(nullptr, 0, out);
      ADD_FAILURE() << typeWord << " was read";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Serialization: Unsupported variant type") << typeWord;
    }
  }
}

TEST_F(BinaryContext, PeeksWithoutConsuming) {
  // The data is a block B with a count of 2, in it an element e with the value 5 and the end of
  // the block, then a list element r0 with its end. The count of B is reported as it stands and is
  // not held against the one item that the block has.
  Load("00 01 00 00 00 42 02 00 00 00 " + ElementHeader("e") + " 05 00 00 00 01 00 02 00 00 00 72 30 01");
  TSerializationChildElementInfo info;
  ASSERT_NE(fContext.GetChildElementInfo(nullptr, 0, info), nullptr);
  EXPECT_EQ(info.Name, "B");
  EXPECT_EQ(info.Count, 2);
  ASSERT_NE(fContext.GetElementInfo(nullptr, info), nullptr);
  EXPECT_EQ(info.Name, "B");
  EXPECT_FALSE(fContext.IsElementEmpty(nullptr));
  EXPECT_EQ(Position(), 0);

  // Typed reads and ends leave a start where it is.
  int32_t value = 9;
  EXPECT_EQ(fContext.ReadInt32(nullptr, 0, value), nullptr);
  fContext.ReadBlockEnd(nullptr);
  EXPECT_EQ(Position(), 0);
  EXPECT_EQ(value, 9);

  // The matching read consumes the start, so from here on child 0 is the first item inside the
  // block.
  ASSERT_NE(fContext.ReadBlockBegin(nullptr), nullptr);
  ASSERT_NE(fContext.GetChildElementInfo(nullptr, 0, info), nullptr);
  EXPECT_EQ(info.Name, "e");
  EXPECT_EQ(info.Count, 0);
  ASSERT_NE(fContext.ReadInt32(nullptr, 0, value), nullptr);
  EXPECT_EQ(value, 5);

  // At an end: the peeks and typed reads answer none and consume nothing.
  const int64_t atEnd = Position();
  EXPECT_EQ(fContext.GetChildElementInfo(nullptr, 1, info), nullptr);
  EXPECT_EQ(fContext.ReadInt32(nullptr, 1, value), nullptr);
  EXPECT_TRUE(fContext.IsElementEmpty(nullptr));
  EXPECT_EQ(Position(), atEnd);
  // The end item is one byte long, and it takes the matching end call to move past it.
  fContext.ReadBlockEnd(nullptr);
  EXPECT_EQ(Position(), atEnd + 1);

  // A list element start has no count: what follows it is not one.
  ASSERT_NE(fContext.GetChildElementInfo(nullptr, 0, info), nullptr);
  EXPECT_EQ(info.Name, "r0");
  EXPECT_EQ(info.Count, 0);
  ASSERT_NE(fContext.ReadListElementBegin(nullptr, 0), nullptr);
  fContext.ReadListElementEnd(nullptr);

  // The root has no end item: the end of the data is the end of the root.
  EXPECT_EQ(fContext.GetChildElementInfo(nullptr, 1, info), nullptr);
  EXPECT_TRUE(fContext.IsElementEmpty(nullptr));
  EXPECT_EQ(fContext.ReadBlockBegin(nullptr), nullptr);
}

TEST_F(BinaryContext, RefusesToMovePastAnUnreadElement) {
  Load(ElementHeader("Number") + " 05 00 00 00");
  TSerializationChildElementInfo info;
  ASSERT_NE(fContext.GetChildElementInfo(nullptr, 0, info), nullptr);
  ASSERT_NE(fContext.GetChildElementInfo(nullptr, 0, info), nullptr);
  try {
    // Asking for child 0 again was a repeated peek and is allowed. Index 1 asks for the next child
    // while "Number" is still unread, and its header gives a name but no payload size by which the
    // reader could step over it.
    fContext.GetChildElementInfo(nullptr, 1, info);
    ADD_FAILURE() << "moved past the element";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("element \"Number\" was not read"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------
// Malformed and hostile data

std::string Repeat(std::string_view hex, int times) {
  // Each copy is followed by a blank, so more hex text can be appended directly; FromHex drops the
  // blanks.
  std::string out;
  for (int i = 0; i < times; ++i) out += std::string(hex) + " ";
  return out;
}

TEST_F(BinaryContext, RefusesMalformedDataWithoutReadingOrAllocatingPastIt) {
  using Op = std::function<void(TBINSerializationContext&)>;
  // This and the following operations each make one kind of read on the bytes a row has loaded.
  // What they read is dropped, since the rows look at the error alone.
  const Op readList = [](auto& c) {
    int32_t count = 0;
    c.ReadListBegin(nullptr, "L", count);
  };
  const Op readVariant = [](auto& c) {
    Variant v;
    c.ReadVariant(nullptr, 0, v);
  };
  const Op readText = [](auto& c) {
    std::string s;
    c.ReadUnicodeString(nullptr, 0, s);
  };
  const Op readAnsi = [](auto& c) {
    std::string s;
    c.ReadAnsiString(nullptr, 0, s);
  };
  const Op readBinary = [](auto& c) {
    std::vector<uint8_t> bytes;
    c.ReadBinary(nullptr, 0, bytes);
  };
  const Op readInt = [](auto& c) {
    int32_t i = 0;
    c.ReadInt32(nullptr, 0, i);
  };
  const Op peek = [](auto& c) {
    TSerializationChildElementInfo info;
    c.GetChildElementInfo(nullptr, 0, info);
  };
  const Op signature = [](auto& c) {
    TSerializationSignature s;
    c.GetSignature(s);
  };
  // Put behind an oversized length, so that data does follow and the message can name exactly how
  // many bytes are left.
  const std::string tenBytes = "01 01 01 01 01 01 01 01 01 01";
  // Each message is a part of the full error text. Counts are weighed by the size of what they
  // count: the variant text of 6 units needs 12 bytes, so it is refused with 10 left although 6 is
  // the smaller number.
  const struct {
    const char* what;
    std::string hex;
    Op op;
    const char* message;
  } cases[] = {
      {"list of 0x7FFFFFFF elements", "00 01 00 00 00 4C FF FF FF 7F " + tenBytes, readList,
       "count 2147483647 needs more than the 10 bytes left"},
      {"negative list count", "00 01 00 00 00 4C FF FF FF FF " + tenBytes, readList, "negative length or count -1"},
      {"raw array of 0x7FFFFFFF bytes", ElementHeader("v") + " 11 20 11 00 FF FF FF 7F " + tenBytes, readVariant,
       "needs more than the 10 bytes left"},
      {"raw array of 0x7FFFFFFF doubles", ElementHeader("v") + " 05 20 05 00 FF FF FF 7F " + tenBytes, readVariant,
       "needs more than the 10 bytes left"},
      {"array of 0x7FFFFFFF variants", ElementHeader("v") + " 0C 20 0C 00 FF FF FF 7F " + tenBytes, readVariant,
       "needs more than the 10 bytes left"},
      {"array of 0x7FFFFFFF texts", ElementHeader("v") + " 08 20 08 00 FF FF FF 7F " + tenBytes, readVariant,
       "needs more than the 10 bytes left"},
      {"text of 0x7FFFFFFF units", ElementHeader("s") + " FF FF FF 7F " + tenBytes, readText,
       "needs more than the 10 bytes left"},
      {"variant text of 6 units in 10 bytes", ElementHeader("v") + " 02 01 06 00 00 00 " + tenBytes, readVariant,
       "count 6 needs more than the 10 bytes left"},
      {"binary of 0x7FFFFFFF bytes", ElementHeader("x") + " FF FF FF 7F " + tenBytes, readBinary,
       "needs more than the 10 bytes left"},
      {"negative string length", ElementHeader("a") + " FE FF FF FF", readAnsi, "negative length or count -2"},
      {"name longer than 255 bytes", "02 00 01 00 00 " + tenBytes, readInt, "invalid name length 256"},
      {"negative name length", "02 FF FF FF FF", peek, "invalid name length -1"},
      {"name cut short", "02 05 00 00 00 41 42", peek, "ends early"},
      {"payload cut short", ElementHeader("i") + " 05 00", readInt, "ends early"},
      {"element header missing", "", readInt, "ends early"},
      {"unknown item type", "07 00 00 00 00", peek, "unknown item type 7"},
      {"end outside any block", "01", [](auto& c) { c.ReadListEnd(nullptr); }, "end item outside any block"},
      {"block left open",
       "00 01 00 00 00 42 01 00 00 00",
       [&](auto& c) {
         // Once the block is open, the end of the data is an error. At the root the same peek
         // would answer that nothing follows.
         c.ReadBlockBegin(nullptr);
         peek(c);
       },
       "ends early"},
      {"list shorter than its count", "00 01 00 00 00 4C 01 00 00 00 " + ElementHeader("v") + " 00 00 01",
       [&](auto& c) {
         // The list itself is accepted, because its count of 1 fits into the remaining bytes. The
         // mismatch shows when an ordinary element stands where the list element should start.
         readList(c);
         c.ReadListElementBegin(nullptr, 0);
       },
       "list element expected"},
      {"array element missing", ElementHeader("v") + " 0C 20 0C 00 01 00 00 00 01 01 01 01 01 01 01", readVariant,
       "array element expected"},
      {"variant arrays nested 100 deep",
       ElementHeader("v") + " " + Repeat("0C 20 0C 00 01 00 00 00 " + ElementHeader("v"), 100) + "00 00",
       readVariant, "variant arrays nested deeper than 64 levels"},
      {"blocks nested 300 deep", Repeat("00 01 00 00 00 42 00 00 00 00", 300),
       [](auto& c) {
         // Each pass enters one more block without leaving any. With 300 starts in the data, the
         // exception at the depth limit of 256 ends the loop before the data does.
         while (c.ReadBlockBegin(nullptr)) {
         }
       },
       "blocks nested deeper than 256 levels"},
      {"empty stream has no signature", "", signature, "ends early"},
      {"signature cut short", "03 00 00 00 34", signature, "count 3 needs more than the 1 bytes left"},
  };
  for (const auto& c : cases) {
    // One context serves all rows. Load prepares it again each time, so the depth and position at
    // which the previous row failed do not carry over.
    Load(c.hex);
    try {
      c.op(fContext);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// ---------------------------------------------------------------------------
// Whole objects through the walker

enum class TTone : uint8_t { toLow, toMid, toHigh };
// The argument is not read; its type alone selects this overload for TTone. The names stand in the
// order of the ordinals 0 to 2.
const TEnumTypeInfo& EnumTypeInfoOf(TTone*) {
  static const TEnumTypeInfo info{"TTone", {"toLow", "toMid", "toHigh"}};
  return info;
}

struct TItem : TObject {
  int32_t fNumber = 0;
  std::string fText;
  // The description is built on the first call and shared by all items. It is returned by address,
  // so it must outlive the call. The properties are written in the order listed here, Number
  // before Text.
  const TClassInfo* GetClassInfo() const override {
    static const TClassInfo info(nullptr, {Published<TItem>("Number", &TItem::fNumber, &TItem::fNumber),
                                           Published<TItem>("Text", &TItem::fText, &TItem::fText)});
    return &info;
  }
};

// A bare collection: written as a list of element blocks.
struct TItems : TCollection {
  int32_t Count() const override { return static_cast<int32_t>(fItems.size()); }
  TObject* Item(int32_t index) const override { return fItems[static_cast<size_t>(index)].get(); }
  // The collection owns the new item. The pointer handed out is for filling it and ends with Clear
  // or with the collection.
  TObject* Add() override { return fItems.emplace_back(std::make_unique<TItem>()).get(); }
  void Clear() override { fItems.clear(); }
  void SetCapacity(int32_t capacity) override { fItems.reserve(static_cast<size_t>(capacity)); }
  std::vector<std::unique_ptr<TItem>> fItems;
};

// Has the same storage as TItems but offers it through the list interface on a reference-counted
// base, so that both ways of presenting a list are covered.
class TItemList : public TInterfacedObject, public IListSerialization {
 public:
  TObject* _Add() override { return fItems.emplace_back(std::make_unique<TItem>()).get(); }
  TObject* _Items(int32_t index) override { return fItems[static_cast<size_t>(index)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return true; }
  std::vector<std::unique_ptr<TItem>> fItems;
};

// The string list comes last, so its block end is directly followed by the
// end of this object's block.
struct TInner : TObject {
  std::string fCaption;
  TStringList fLines;
  // The property has no setter: the reader gets this pointer and fills the lines in place. The
  // getter is const, hence the cast.
  TStrings* GetLines() const { return const_cast<TStringList*>(&fLines); }
  const TClassInfo* GetClassInfo() const override {
    static const TClassInfo info(nullptr, {Published<TInner>("Caption", &TInner::fCaption, &TInner::fCaption),
                                           Published<TInner>("Lines", &TInner::GetLines)});
    return &info;
  }
};

// Has a property for each kind of value, with nested objects, a stream and two lists towards the
// end. Last follows all of them, so a nested part that consumed a wrong number of bytes shows
// there. The initial Count of 5 equals the declared default, which makes an untouched record one
// with default values.
struct TRecord : TObject {
  int32_t fCount = 5;
  uint32_t fSize = 0;
  bool fActive = false;
  TTone fTone = TTone::toLow;
  TSet<TTone> fTones;
  TDateTime fWhen = NullDate;
  double fRatio = 0;
  std::string fTitle;
  std::string fCode;
  char16_t fLetter = 0;
  int64_t fBig = 0;
  uint64_t fHuge = 0;
  Variant fValue;
  TInner fInner;
  TMemoryStream fData;
  TItems fItems;
  Ref<TItemList> fList = New<TItemList>();
  int32_t fLast = 0;

  // These getters return parts of the record itself, so a read changes the existing inner objects
  // instead of replacing them.
  TInner* GetInner() const { return const_cast<TInner*>(&fInner); }
  TStream* GetData() const { return const_cast<TMemoryStream*>(&fData); }
  TCollection* GetItems() const { return const_cast<TItems*>(&fItems); }
  Ref<TItemList> GetList() const { return fList; }

  const TClassInfo* GetClassInfo() const override {
    static const TClassInfo info(
        nullptr, {
                     Published<TRecord>("Count", &TRecord::fCount, &TRecord::fCount).Default(5),
                     Published<TRecord>("Size", &TRecord::fSize, &TRecord::fSize),
                     Published<TRecord>("Active", &TRecord::fActive, &TRecord::fActive),
                     Published<TRecord>("Tone", &TRecord::fTone, &TRecord::fTone),
                     Published<TRecord>("Tones", &TRecord::fTones, &TRecord::fTones),
                     Published<TRecord>("When", &TRecord::fWhen, &TRecord::fWhen).AsDateTime(),
                     Published<TRecord>("Ratio", &TRecord::fRatio, &TRecord::fRatio),
                     Published<TRecord>("Title", &TRecord::fTitle, &TRecord::fTitle),
                     Published<TRecord>("Code", &TRecord::fCode, &TRecord::fCode).AsAnsiString(),
                     Published<TRecord>("Letter", &TRecord::fLetter, &TRecord::fLetter),
                     Published<TRecord>("Big", &TRecord::fBig, &TRecord::fBig),
                     Published<TRecord>("Huge", &TRecord::fHuge, &TRecord::fHuge),
                     Published<TRecord>("Value", &TRecord::fValue, &TRecord::fValue),
                     Published<TRecord>("Inner", &TRecord::GetInner),
                     Published<TRecord>("Data", &TRecord::GetData),
                     Published<TRecord>("Items", &TRecord::GetItems),
                     Published<TRecord>("List", &TRecord::GetList),
                     Published<TRecord>("Last", &TRecord::fLast, &TRecord::fLast),
                 });
    return &info;
  }
};

// Moves the record one block deeper. At the root a record ends with the data, while here it is
// closed by an end item, which the reader has to match.
struct TWrapper : TObject {
  TRecord fRecord;
  TRecord* GetRecord() const { return const_cast<TRecord*>(&fRecord); }
  const TClassInfo* GetClassInfo() const override {
    static const TClassInfo info(nullptr, {Published<TWrapper>("Record", &TWrapper::GetRecord)});
    return &info;
  }
};

// Gives each field a value that differs from its initial one, so a property that is lost on the
// way cannot go unnoticed. The numbers include the ends of the 64-bit ranges, and the code text
// has bytes that are not valid UTF-8.
void Fill(TRecord& r) {
  r.fCount = -3;
  r.fSize = 4000000000u;
  r.fActive = true;
  r.fTone = TTone::toHigh;
  r.fTones = {TTone::toLow, TTone::toHigh};
  r.fWhen = 45000.5;
  r.fRatio = -0.125;
  r.fTitle = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80";
  r.fCode = "\xFF\x01";
  r.fLetter = u'\x20AC';
  r.fBig = std::numeric_limits<int64_t>::min();
  r.fHuge = std::numeric_limits<uint64_t>::max();
  r.fValue = Variant::ByteArray(FromHex("00 FF 10"));
  r.fInner.fCaption = "inner";
  r.fInner.fLines.Add("one");
  r.fInner.fLines.Add("");
  const std::vector<uint8_t> data = FromHex("DE AD BE EF");
  // Writing leaves the position behind the data. The writer therefore has to carry the content
  // from its start and not from the current position.
  r.fData.WriteBuffer(data.data(), 4);
  for (int i = 0; i < 2; ++i) {
    auto* item = static_cast<TItem*>(r.fItems.Add());
    item->fNumber = i + 1;
    item->fText = "item " + std::to_string(i);
  }
  auto* listed = static_cast<TItem*>(r.fList->_Add());
  listed->fNumber = 42;
  r.fLast = 99;
}

std::vector<uint8_t> WriteObject(TObject* object, TSerializationOptions options = kBinary) {
  TBytesStream stream;
  ObjectToStream(object, stream, options);
  return stream.Bytes();
}

void ReadObject(const std::vector<uint8_t>& bytes, TObject* object) {
  TBytesStream stream(bytes);
  StreamToObject(stream, object, kBinary);
}

std::vector<std::string> Lines(const TStrings& strings) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < strings.Count(); ++i) out.push_back(strings.Get(i));
  return out;
}

TEST(BinaryObjects, RoundTripKeepsEveryKindOfProperty) {
  TRecord written;
  Fill(written);
  TWrapper wrapper;
  Fill(wrapper.fRecord);
  // The record alone and inside a block: the string list's end is followed
  // by the end of the inner block, then by the next property.
  for (TObject* source : {static_cast<TObject*>(&written), static_cast<TObject*>(&wrapper)}) {
    // Both targets exist in each pass, so that `read` can refer to the record in whichever of them
    // is used and the checks below are written once.
    TWrapper readWrapper;
    TRecord readAlone;
    // The two branches point to unrelated classes. Casting one to TObject* gives the conditional a
    // common type, to which the other converts by itself.
    TObject* target = source == &written ? static_cast<TObject*>(&readAlone) : &readWrapper;
    TRecord& read = source == &written ? readAlone : readWrapper.fRecord;
    ReadObject(WriteObject(source), target);

    EXPECT_EQ(read.fCount, -3);
    EXPECT_EQ(read.fSize, 4000000000u);
    EXPECT_TRUE(read.fActive);
    EXPECT_EQ(read.fTone, TTone::toHigh);
    EXPECT_EQ(read.fTones, (TSet<TTone>{TTone::toLow, TTone::toHigh}));
    EXPECT_EQ(read.fWhen, 45000.5);
    EXPECT_EQ(read.fRatio, -0.125);
    EXPECT_EQ(read.fTitle, written.fTitle);
    EXPECT_EQ(read.fCode, "\xFF\x01");
    EXPECT_EQ(read.fLetter, u'\x20AC');
    EXPECT_EQ(read.fBig, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(read.fHuge, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(Describe(read.fValue), "0x2011[0..2]:17:0,17:255,17:16");
    EXPECT_EQ(read.fInner.fCaption, "inner");
    EXPECT_EQ(Lines(read.fInner.fLines), (std::vector<std::string>{"one", ""}));
    EXPECT_EQ(ToHex(std::vector<uint8_t>(read.fData.Memory(), read.fData.Memory() + read.fData.Size())), "DE AD BE EF");
    ASSERT_EQ(read.fItems.Count(), 2);
    EXPECT_EQ(read.fItems.fItems[1]->fNumber, 2);
    EXPECT_EQ(read.fItems.fItems[1]->fText, "item 1");
    ASSERT_EQ(read.fList->Count(), 1);
    EXPECT_EQ(read.fList->fItems[0]->fNumber, 42);
    EXPECT_EQ(read.fLast, 99);
  }
}

TEST(BinaryObjects, WritesEveryPropertyWhateverTheOptions) {
  TRecord defaults;  // defaults, empty values, the first enumeration value
  const std::vector<uint8_t> plain = WriteObject(&defaults);
  // The options that leave out default and empty values, or prefer text, must not change a single
  // byte of this form.
  EXPECT_EQ(WriteObject(&defaults, {soBinary, soPreferText, soIgnoreDefaults, soIgnoreEmptyValues}), plain);

  const std::string hex = ToHex(plain);
  // The default Count, a false Boolean and the enumeration as an int64 ordinal.
  EXPECT_NE(hex.find(ElementHeader("Count") + " 05 00 00 00"), std::string::npos);
  EXPECT_NE(hex.find(ElementHeader("Active") + " 00"), std::string::npos);
  EXPECT_NE(hex.find(ElementHeader("Tone") + " 00 00 00 00 00 00 00 00"), std::string::npos);
  // A missing date is not written at all.
  EXPECT_EQ(hex.find(ElementHeader("When")), std::string::npos);

  TRecord read;
  // The target is filled first, so each default has to come from the read and cannot be a
  // leftover. When is the telling case: it is absent from the data and still has to become
  // NullDate, so the reader must reset it.
  Fill(read);
  ReadObject(plain, &read);
  EXPECT_EQ(read.fWhen, NullDate);
  EXPECT_EQ(read.fCount, 5);
  EXPECT_EQ(read.fTone, TTone::toLow);
  EXPECT_EQ(read.fTitle, "");
  EXPECT_EQ(read.fItems.Count(), 0);
}

TEST(BinaryObjects, EveryCutInsideTheDataFails) {
  TWrapper wrapper;
  Fill(wrapper.fRecord);
  const std::vector<uint8_t> bytes = WriteObject(&wrapper);
  // Only the signature alone is complete: the root's items end with the data.
  const std::size_t signatureSize = 4 + 3 + 4 + std::string("TWrapper").size();
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    // The signature is 4 + 3 bytes for the version and 4 + 8 for the class name, 19 in all. A cut
    // at that point leaves an object without any properties, which reads without an error.
    if (cut == signatureSize) continue;
    TWrapper read;
    EXPECT_THROW(ReadObject(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)), &read),
                 Exception)
        << "cut at " << cut << " of " << bytes.size();
  }
}

// A reader of another class meets a name it has no property for; the form
// cannot skip it, so the read fails instead of repeating the same item.
TEST(BinaryObjects, AnUnknownPropertyFailsTheRead) {
  // Shares the property Text with TItem but lacks Number, which comes first in the data. The read
  // therefore meets the unknown name before it reaches the one it knows.
  struct TTextOnly : TObject {
    std::string fText;
    const TClassInfo* GetClassInfo() const override {
      static const TClassInfo info(nullptr, {Published<TTextOnly>("Text", &TTextOnly::fText, &TTextOnly::fText)});
      return &info;
    }
  };
  TItem item;
  item.fNumber = 3;
  TTextOnly read;
  try {
    ReadObject(WriteObject(&item), &read);
    ADD_FAILURE() << "read";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("element \"Number\" was not read"), std::string::npos) << e.what();
  }
}

// Items the reader's class does not expect, after the properties it reads:
// the form is read strictly in the order it was written, so even an empty
// block, which its end item would let the reader step over, fails the read,
// and the message names what was left.
TEST(BinaryObjects, AnUnexpectedItemFailsTheReadNamingItsKind) {
  const struct {
    const char* what;
    const char* extraHex;
    const char* message;
  } cases[] = {
      {"an empty block", "00 05 00 00 00 45 78 74 72 61 00 00 00 00 01", "block \"Extra\" was not read"},
      {"a block holding an element", "00 05 00 00 00 45 78 74 72 61 01 00 00 00 02 01 00 00 00 76 03 00 07 00 00 00 01",
       "block \"Extra\" was not read"},
      {"an element", "02 05 00 00 00 45 78 74 72 61 03 00 07 00 00 00", "element \"Extra\" was not read"},
  };
  for (const auto& c : cases) {
    TItem item;
    item.fNumber = 3;
    std::vector<uint8_t> bytes = WriteObject(&item);
    const std::vector<uint8_t> extra = FromHex(c.extraHex);
    // The root has no end item, so bytes added at the end of the data still count as items of the
    // object.
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    TItem read;
    try {
      ReadObject(bytes, &read);
      ADD_FAILURE() << c.what << " read";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(BinaryObjects, AnOversizedCollectionCountFailsBeforeAllocating) {
  TRecord read;
  // The signature, then the list Items claiming 0x7FFFFFFF elements.
  const std::string hex = "03 00 00 00 34 2E 30 07 00 00 00 54 52 65 63 6F 72 64 "
                          "00 05 00 00 00 49 74 65 6D 73 FF FF FF 7F "
                          "01 01 01 01 01 01 01 01 01 01";
  try {
    ReadObject(FromHex(hex), &read);
    ADD_FAILURE() << "read";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("count 2147483647 needs more than the 10 bytes left"), std::string::npos)
        << e.what();
  }
  // Capacity is reserved through SetCapacity, so zero shows that the count was refused before it
  // got that far. Checking the number of items alone would not show a large reservation.
  EXPECT_EQ(read.fItems.fItems.capacity(), 0u);
}

// ---------------------------------------------------------------------------
// Reading memory streams in place and other streams through read-ahead

// Not a memory stream, and it hands out at most three bytes per Read, so
// that the reader has to piece its read-ahead together.
class TTrickleStream final : public TStream {
 public:
  explicit TTrickleStream(std::vector<uint8_t> bytes) : fBytes(std::move(bytes)) {}
  int64_t Read(void* buffer, int64_t count) override {
    // Seek may set a position past the end. The lower limit of 0 then makes Read report the end
    // instead of a negative number of bytes.
    const int64_t left = std::max<int64_t>(0, static_cast<int64_t>(fBytes.size()) - fPosition);
    // Gives at most three bytes, fewer near the end, and none for a count of 0 or less. With 2
    // bytes left, a request for 8 returns 2.
    const int64_t n = std::clamp<int64_t>(count, 0, std::min<int64_t>(left, 3));
    if (n > 0) std::memcpy(buffer, fBytes.data() + fPosition, static_cast<std::size_t>(n));
    fPosition += n;
    return n;
  }
  // The stream is for reading: Write takes no bytes, and SetSize below changes nothing.
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                         : origin == TSeekOrigin::soCurrent ? fPosition
                                                            : static_cast<int64_t>(fBytes.size());
    // Checked before the position is assigned, so a refused seek leaves it where it was. There is
    // no upper limit.
    if (base + offset < 0) throw EStreamError("negative position");
    return fPosition = base + offset;
  }
  void SetSize(int64_t) override {}

 private:
  std::vector<uint8_t> fBytes;
  int64_t fPosition = 0;
};

// What a read made of the bytes: what it read or the error it raised, and
// where it left the stream.
struct TReadOutcome {
  // The defaulted comparison covers all three fields, so two readers agree when they read the
  // same, failed with the same message and stopped at the same place.
  std::string Read;
  std::string Error;
  int64_t Position = 0;
  bool operator==(const TReadOutcome&) const = default;
};
// GoogleTest uses this operator to print an outcome when a comparison fails; otherwise the message
// would show raw bytes.
std::ostream& operator<<(std::ostream& out, const TReadOutcome& outcome) {
  return out << "read \"" << outcome.Read << "\", error \"" << outcome.Error << "\", position " << outcome.Position;
}

// Turns the result or the error of a read into plain data, so that success and failure are
// compared in the same way.
template <class F>
TReadOutcome ReadOutcome(TStream& stream, F&& read) {
  TReadOutcome outcome;
  try {
    outcome.Read = read();
  } catch (const Exception& e) {
    outcome.Error = e.what();
  }
  // Read after the catch block, so the place where a failed read left the stream is compared too.
  outcome.Position = stream.GetPosition();
  return outcome;
}

// A list "records" of elements of `valuesPerElement` values, read as a
// record set is, in one ReadListElements call or item by item.
std::string ReadRecords(TStream& stream, int32_t valuesPerElement, bool inOneCall) {
  TBINSerializationContext context(kBinary);
  context.Prepare(stream, nullptr);
  int32_t count = 0;
  // Null means that no list starts here. That is not raised as an error, so it gets a text of its
  // own for the comparison.
  if (!context.ReadListBegin(nullptr, "records", count)) return "no list";
  // ReadListBegin refuses a count that the remaining bytes cannot hold, which also limits the size
  // of this vector.
  std::vector<Variant> values(static_cast<std::size_t>(count) * static_cast<std::size_t>(valuesPerElement));
  int32_t read = 0;
  // Says how many values of the element that stopped the read were taken; it keeps the full number
  // when nothing stopped it. The bulk call reports it through its last argument.
  int32_t held = valuesPerElement;
  if (inOneCall) {
    read = context.ReadListElements(valuesPerElement, values.data(), count, held);
  } else {
    for (; read < count; ++read) {
      context.ReadListElementBegin(nullptr, read);
      Variant* row = values.data() + static_cast<std::ptrdiff_t>(read) * valuesPerElement;
      int32_t value = 0;
      while (value < valuesPerElement && context.ReadVariant(nullptr, value, row[value])) ++value;
      TSerializationChildElementInfo info;
      // An element is not whole when a value is missing or when another item follows the last one
      // wanted. The loop stops before the end of the element is read, so the position stays inside
      // it, and `held` tells the two cases apart: 23 or 24 for elements of 24 values.
      if (value < valuesPerElement || context.GetElementInfo(nullptr, info)) {
        held = value;
        break;
      }
      context.ReadListElementEnd(nullptr);
    }
  }
  std::string out = fmt::format("{} of {} whole, {} held;", read, count, held);
  // Lists every slot, also those of an element that was not whole, so both ways of reading must
  // have filled the same ones.
  for (const Variant& value : values) out += " " + Describe(value);
  // After an early stop the next item is not the end of the list, so the end is read just when all
  // elements were whole.
  if (read == count) context.ReadListEnd(nullptr);
  return out;
}

TEST(BinaryReading, RecordsReadInOneCallAsItemByItemFromAnyStreamAtEveryCut) {
  constexpr int32_t kValues = 24;
  // Ties the constant to the list of kinds. When a kind is added there, this line fails at once,
  // and not the comparisons further down.
  ASSERT_EQ(EveryKind(0).size(), std::size_t{kValues});
  // Three elements of every kind, the middle one holding `middleValues`.
  const auto records = [](int32_t middleValues) {
    TBytesStream stream;
    TBINSerializationContext c(kBinary);
    c.Prepare(stream, nullptr);
    c.WriteListBegin(nullptr, "records", 3, {});
    for (int32_t element = 0; element < 3; ++element) {
      c.WriteListElementBegin(nullptr, "r", element, {});
      std::vector<Variant> values = EveryKind(element + 1);
      // Cuts the middle element to 23 values or extends it to 25 with a 7. The elements around it
      // stay whole, so a read must stop after exactly one whole element.
      if (element == 1) values.resize(static_cast<std::size_t>(middleValues), Variant(7));
      for (std::size_t i = 0; i < values.size(); ++i) c.WriteVariant(nullptr, fmt::format("V{}", i), values[i], {});
      c.WriteListElementEnd(nullptr);
    }
    c.WriteListEnd(nullptr);
    return stream.Bytes();
  };
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* read;
    // Whether every cut fails: a read that stops early leaves the rest.
    bool cutsFail;
  } cases[] = {
      {"whole", records(kValues), "3 of 3 whole, 24 held;", true},
      {"a value short", records(kValues - 1), "1 of 3 whole, 23 held;", false},
      {"a value too many", records(kValues + 1), "1 of 3 whole, 24 held;", false},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      const std::vector<uint8_t> part(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      std::vector<TReadOutcome> outcomes;
      // Gives four outcomes for each cut: one call and item by item, each on a memory stream and
      // on the trickling one. The first serves as the measure for the other three.
      for (const bool inOneCall : {true, false}) {
        TBytesStream memory(part);
        outcomes.push_back(ReadOutcome(memory, [&] { return ReadRecords(memory, kValues, inOneCall); }));
        TTrickleStream other(part);
        outcomes.push_back(ReadOutcome(other, [&] { return ReadRecords(other, kValues, inOneCall); }));
      }
      for (std::size_t i = 1; i < outcomes.size(); ++i)
        ASSERT_EQ(outcomes[i], outcomes[0]) << c.what << ", cut at " << cut << ", reader " << i;
      // The two ends are left out: with no data at all there is simply no list, and at the full
      // length the list is complete. The rows that stop early are exempt, since a cut behind their
      // stopping point goes unnoticed.
      if (c.cutsFail && cut > 0 && cut < c.bytes.size()) {
        ASSERT_NE(outcomes[0].Error, "") << c.what << ", cut at " << cut;
      }
      if (cut == c.bytes.size()) {
        // With the position 0, rfind can match at the start alone, so this tests the beginning of
        // the text. The described values after it are compared between the readers but not spelled
        // out here.
        EXPECT_EQ(outcomes[0].Read.rfind(c.read, 0), 0u) << c.what << ": " << outcomes[0];
        EXPECT_EQ(outcomes[0].Error, "") << c.what;
      }
    }
  }
}

TEST(BinaryReading, ObjectsReadFromAnyStreamAsFromAMemoryStreamAtEveryCut) {
  TWrapper written;
  Fill(written.fRecord);
  const std::vector<uint8_t> bytes = WriteObject(&written);
  // Writing the object that was read again turns all its properties into one comparable text. At
  // the full length it must equal the input, which shows that nothing was lost or added.
  const auto read = [](TStream& stream) {
    TWrapper object;
    StreamToObject(stream, &object, kBinary);
    return ToHex(WriteObject(&object));
  };
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    TBytesStream memory(part);
    TTrickleStream other(part);
    const TReadOutcome fromMemory = ReadOutcome(memory, [&] { return read(memory); });
    ASSERT_EQ(ReadOutcome(other, [&] { return read(other); }), fromMemory) << "cut at " << cut;
    if (cut == bytes.size()) {
      EXPECT_EQ(fromMemory.Read, ToHex(bytes));
    }
  }
}

// Between calls the caller may look at the position and move it; bytes
// after the items read stay unread.
TEST(BinaryReading, HandsThePositionBackAfterEachCall) {
  TBytesStream written;
  TBINSerializationContext writer(kBinary);
  writer.Prepare(written, nullptr);
  writer.SetSignature({"4.0", "TFirst"});
  writer.WriteInt32(nullptr, "i", 42, {});
  // Taken before the tail is written, so it marks the end of the items. The context may have
  // fetched bytes beyond it from the trickling stream, but the position it leaves must not include
  // them.
  const int64_t itemsEnd = written.Size();
  written.WriteBuffer("tail", 4);
  const std::vector<uint8_t> bytes = written.Bytes();

  TBytesStream memory(bytes);
  TTrickleStream other(bytes);
  for (TStream* stream : {static_cast<TStream*>(&memory), static_cast<TStream*>(&other)}) {
    TBINSerializationContext context(kBinary);
    context.Prepare(*stream, nullptr);
    TSerializationSignature signature;
    context.GetSignature(signature);
    const int64_t afterSignature = stream->GetPosition();
    EXPECT_EQ(afterSignature, 4 + 3 + 4 + 6);
    // The caller moves the stream between two calls. The context has to continue from the position
    // it finds there, so the signature is read a second time instead of the item that follows it.
    stream->SetPosition(0);
    context.GetSignature(signature);
    EXPECT_EQ(signature.ClassName, "TFirst");
    EXPECT_EQ(stream->GetPosition(), afterSignature);
    int32_t value = 0;
    ASSERT_TRUE(context.ReadInt32(nullptr, 0, value));
    EXPECT_EQ(value, 42);
    EXPECT_EQ(stream->GetPosition(), itemsEnd);
  }
}

}  // namespace
}  // namespace kz
