/*
 * Writes values through the XML serialization context, inspects the saved text, and loads it or
 * hand-written XML into a context to check what comes back. Saved and Load move a document between
 * a context and a string, TParsed and RoundTrip reparse the saved text with pugixml, and the
 * object tests go through ObjectToString and StringToObject instead. Passing nullptr as the node
 * means the root object element. Positional reads count element children from zero, so indexes
 * must follow the order of the writes or of the elements in the literal XML. Targets are often
 * preloaded with a value that differs from the expected one, which shows whether a read assigned
 * them.
 */
#include "Common.Serialization.XML.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../Support/EveryKindRecord.h"
#include "Common.StringList.h"

namespace kz {
namespace {

using enum TSerializationOption;

// Writing also asks for defaults and empty values to be left out. The object tests depend on that:
// an all-default record saves as little more than its root.
const TSerializationOptions kXmlWrite{soPreferText, soIgnoreDefaults, soIgnoreEmptyValues, soXML};
const TSerializationOptions kXmlRead{soXML};

// Saving does not use up the context: tests call this between writes, and twice in a row, and get
// the whole current document each time. The stream is local, so nothing carries over from an
// earlier save.
std::string Saved(TOmniXMLSerializationContext& context) {
  TStringStream stream;
  context.Write(stream, nullptr);
  return stream.DataString();
}

// Parse errors surface here as exceptions, before any value is read. The same context may be
// loaded again, and the new document replaces the old one.
void Load(TOmniXMLSerializationContext& context, std::string_view xml) {
  TStringStream stream(xml);
  context.Read(stream, nullptr);
}

// The saved document parsed back by the library itself, so tests look at
// elements and attributes rather than at the writer's layout.
struct TParsed {
  // A constructor cannot use the ASSERT macros, which return from the function, so a parse failure
  // is recorded with the text and the test goes on with an empty document.
  explicit TParsed(TOmniXMLSerializationContext& context) {
    const std::string text = Saved(context);
    EXPECT_TRUE(document.load_string(text.c_str())) << text;
  }
  // Returns a handle into the document, valid only while this TParsed lives. If there is no object
  // element the handle is null, and lookups on it give null nodes and empty strings rather than a
  // crash.
  pugi::xml_node Root() const { return document.child("object"); }
  pugi::xml_document document;
};

// Writes one Variant named "v", keeps the saved document in `saved` and
// reads the Variant back from it.
Variant RoundTrip(const Variant& value, pugi::xml_document& saved) {
  // Writer and reader are separate contexts, so the value can only travel through the text. The
  // caller owns the parsed document because the nodes it inspects point into it; each call reloads
  // that document and so invalidates nodes taken from it earlier.
  TOmniXMLSerializationContext writer(kXmlWrite);
  writer.WriteVariant(nullptr, "v", value, {});
  const std::string text = Saved(writer);
  EXPECT_TRUE(saved.load_string(text.c_str())) << text;
  TOmniXMLSerializationContext reader(kXmlRead);
  Load(reader, text);
  Variant back = Variant::Null();  // a missing element would leave it null
  reader.ReadVariant(nullptr, 0, back);
  return back;
}

// ---------------------------------------------------------------------------
// Document and typed values

TEST(XmlContext, NewContextIsTheRootWithTheSignature) {
  TOmniXMLSerializationContext context(kXmlWrite);
  EXPECT_EQ(Saved(context), "<?xml version=\"1.0\"?>\n<object />\n");
  context.SetSignature({"4.0", "TData"});
  EXPECT_EQ(Saved(context), "<?xml version=\"1.0\"?>\n<object version=\"4.0\" className=\"TData\" />\n");
  // Gives Clear a child element to remove; without it the last check would pass even if Clear did
  // nothing.
  context.WriteInt32(nullptr, "a", 1, {});
  context.Clear();
  EXPECT_EQ(Saved(context), "<?xml version=\"1.0\"?>\n<object version=\"4.0\" className=\"TData\" />\n")
      << "Clear keeps the root's attributes";
}

TEST(XmlContext, TypedValueTexts) {
  TOmniXMLSerializationContext context(kXmlWrite);
  context.WriteBoolean(nullptr, "b", true, {});
  context.WriteDouble(nullptr, "d2", 2, {});
  context.WriteDouble(nullptr, "dHalf", 0.5, {});
  // 0.0001 is written in plain notation, while the next smaller case, 0.00001, switches to an
  // exponent.
  context.WriteDouble(nullptr, "dSmall", 0.0001, {});
  context.WriteDouble(nullptr, "dTiny", 1e-5, {});
  // One third is cut to 15 significant digits, so its text does not parse back to the same double.
  // A value such as 0.1 does survive, which is why the read-back test can compare it exactly.
  context.WriteDouble(nullptr, "dThird", 1.0 / 3, {});
  context.WriteDouble(nullptr, "dLarge", 1e20, {});
  context.WriteDouble(nullptr, "dNegative", -1234.5, {});
  // The whole part counts days from 30 December 1899 and the fraction is the time of day: 45000 is
  // 15 March 2023 and .5 is noon.
  context.WriteDateTime(nullptr, "t", 45000.5, {});
  context.WriteUInt64(nullptr, "u64", std::numeric_limits<uint64_t>::max(), {});
  context.WriteInt32(nullptr, "i32", std::numeric_limits<int32_t>::min(), {});
  context.WriteWideChar(nullptr, "c", u'\u00e9', {});
  // Byte FF cannot occur in UTF-8, so it is written as the replacement character U+FFFD, the bytes
  // EF BF BD. The original byte is lost.
  context.WriteAnsiString(nullptr, "ansi", "a\xff", {});
  const uint8_t bytes[] = {0x00, 0xAB, 0x10};
  context.WriteBinary(nullptr, "bin", bytes, {});
  context.WriteUnicodeString(nullptr, "empty", "", {});

  // Pairs an element name with its exact text. Lookup is by name, so the rows need not follow the
  // write order.
  const struct {
    const char* name;
    const char* text;
  } want[] = {
      {"b", "True"},
      {"d2", "2.0"},
      {"dHalf", "0.5"},
      {"dSmall", "0.0001"},
      {"dTiny", "1E-5"},
      {"dThird", "0.333333333333333"},
      {"dLarge", "1E20"},
      {"dNegative", "-1234.5"},
      {"t", "2023-03-15T12:00:00.000Z"},
      {"u64", "18446744073709551615"},
      {"i32", "-2147483648"},
      {"c", "\xc3\xa9"},
      {"ansi", "a\xef\xbf\xbd"},
      {"bin", "00AB10"},
      {"empty", ""},
  };
  TParsed parsed(context);
  for (const auto& w : want) EXPECT_STREQ(parsed.Root().child(w.name).child_value(), w.text) << w.name;
  EXPECT_FALSE(parsed.Root().child("empty").first_child()) << "an empty value is an empty element";
}

TEST(XmlContext, TypedValuesReadBack) {
  TOmniXMLSerializationContext writer(kXmlWrite);
  writer.WriteUInt64(nullptr, "u64", std::numeric_limits<uint64_t>::max(), {});
  writer.WriteInt64(nullptr, "i64", std::numeric_limits<int64_t>::min(), {});
  // Above the signed 32-bit maximum of 2147483647, so a detour through int32_t would change or
  // reject it.
  writer.WriteUInt32(nullptr, "u32", 4000000000u, {});
  writer.WriteDouble(nullptr, "d", 0.1, {});
  writer.WriteDateTime(nullptr, "t", 45000.25, {});
  // XML parsers normally fold a raw CR LF into a single LF and may drop text made only of blanks,
  // as in the next value. Both strings have to survive unchanged.
  writer.WriteUnicodeString(nullptr, "s", " <a & b>\r\n\t", {});
  writer.WriteUnicodeString(nullptr, "blanks", "  ", {});
  writer.WriteWideChar(nullptr, "c", u'\u20ac', {});
  // Character 0 has no representation in XML 1.0. Its element must still be written, because
  // skipping it would shift the two values after it down by one position.
  writer.WriteWideChar(nullptr, "nul", 0, {});
  writer.WriteAnsiChar(nullptr, "a", '\xe9', {});
  const uint8_t bytes[] = {0x00, 0xFF, 0x10};
  writer.WriteBinary(nullptr, "bin", bytes, {});

  TOmniXMLSerializationContext reader(kXmlRead);
  Load(reader, Saved(writer));
  uint64_t u64 = 0;
  int64_t i64 = 0;
  uint32_t u32 = 0;
  double d = 0;
  TDateTime t = 0;
  std::string s, blanks;
  // Starts as 'x' so that the expected 0 has to come from the read and not from the initial value.
  char16_t c = 0, nul = 'x';
  char a = 0;
  std::vector<uint8_t> bin;
  // The names given to the writer play no part here: each index is the position of the matching
  // write above, 0 for u64 up to 10 for bin.
  reader.ReadUInt64(nullptr, 0, u64);
  reader.ReadInt64(nullptr, 1, i64);
  reader.ReadUInt32(nullptr, 2, u32);
  reader.ReadDouble(nullptr, 3, d);
  reader.ReadDateTime(nullptr, 4, t);
  reader.ReadUnicodeString(nullptr, 5, s);
  reader.ReadUnicodeString(nullptr, 6, blanks);
  reader.ReadWideChar(nullptr, 7, c);
  reader.ReadWideChar(nullptr, 8, nul);
  reader.ReadAnsiChar(nullptr, 9, a);
  reader.ReadBinary(nullptr, 10, bin);
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(u32, 4000000000u);
  EXPECT_EQ(d, 0.1);
  // 45000.25 is six in the morning, a whole number of milliseconds and exact in binary, so the
  // text loses nothing and strict equality holds.
  EXPECT_EQ(t, 45000.25);
  EXPECT_EQ(s, " <a & b>\r\n\t") << "markup, blanks and line ends travel unchanged";
  EXPECT_EQ(blanks, "  ");
  EXPECT_EQ(c, u'\u20ac');
  EXPECT_EQ(nul, 0) << "character 0 is an empty element and reads back as 0";
  EXPECT_EQ(a, '\xe9');
  EXPECT_EQ(bin, (std::vector<uint8_t>{0x00, 0xFF, 0x10}));
}

TEST(XmlContext, TextsThatAreNotValuesOfTheType) {
  TOmniXMLSerializationContext context(kXmlRead);
  // Ten children, read below by position: i is 0, big is 1, and so on to bn at 9. Adding an
  // element in the middle would shift the indexes after it.
  Load(context,
       "<object><i>abc</i><big>2147483648</big><b>yes</b><d>1,5</d><t>not a date</t><neg>-1</neg>"
       "<hex>0G</hex><odd>ABC</odd><bt>TRUE</bt><bn> 0 </bn></object>");
  int32_t i = 7;
  // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check that an
  // exception of this type left the block.
  EXPECT_THROW(
      {
        try {
          context.ReadInt32(nullptr, 0, i);
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
          throw;
        }
      },
      Exception);
  EXPECT_EQ(i, 7);
  // 2147483648 is one more than the largest int32_t. It has to raise rather than wrap to a
  // negative number.
  EXPECT_THROW(context.ReadInt32(nullptr, 1, i), Exception) << "out of the 32-bit range";
  bool b = false;
  EXPECT_THROW(context.ReadBoolean(nullptr, 2, b), Exception);
  double d = 0;
  EXPECT_THROW(context.ReadDouble(nullptr, 3, d), Exception) << "the decimal separator is '.'";
  TDateTime t = 12.5;
  // The element exists, so its node is returned although the text is no date. A non-null result
  // therefore does not prove that the value was assigned; numbers and booleans raise in the same
  // situation.
  EXPECT_NE(context.ReadDateTime(nullptr, 4, t), nullptr);
  EXPECT_EQ(t, 12.5) << "a date text that does not parse leaves the date as it was";
  uint64_t u = 0;
  EXPECT_THROW(context.ReadUInt64(nullptr, 5, u), Exception);
  std::vector<uint8_t> bytes;
  // G is not a hexadecimal digit, and that raises. An odd number of digits, tested next, does not.
  EXPECT_THROW(context.ReadBinary(nullptr, 6, bytes), Exception);
  // Three digits divided by two give one byte: AB is kept and the trailing C is dropped.
  context.ReadBinary(nullptr, 7, bytes);
  EXPECT_EQ(bytes, std::vector<uint8_t>{0xAB}) << "length div 2 bytes";
  // Differs in case from the "True" that the writer produces and is still accepted.
  context.ReadBoolean(nullptr, 8, b);
  EXPECT_TRUE(b);
  // Set to true first, so that false can only come from the text " 0 ", which also shows that
  // surrounding blanks are tolerated.
  b = true;
  context.ReadBoolean(nullptr, 9, b);
  EXPECT_FALSE(b);
}

TEST(XmlContext, ReadersPastTheLastChildLeaveTheValue) {
  TOmniXMLSerializationContext context(kXmlRead);
  // The root has four child nodes: text, a, a comment and b. Only a and b are elements, so b sits
  // at index 1.
  Load(context, "<object>text<a>1</a><!-- note --><b>2</b></object>");
  int32_t value = 0;
  EXPECT_NE(context.ReadInt32(nullptr, 1, value), nullptr) << "only element children count";
  EXPECT_EQ(value, 2);
  context.ReadInt32(nullptr, 0, value);
  EXPECT_EQ(value, 1) << "an earlier position after a later one";
  // 9 occurs nowhere in the document, so finding it afterwards shows that the failed read left the
  // variable alone.
  value = 9;
  EXPECT_EQ(context.ReadInt32(nullptr, 2, value), nullptr);
  EXPECT_EQ(value, 9);
  Variant v(5);
  EXPECT_EQ(context.ReadVariant(nullptr, 2, v), nullptr);
  EXPECT_EQ(v.AsInteger(), 5);
  // Starts with one byte to show that the vector is cleared. This differs from the integer and
  // Variant reads above, which keep the old value when the element is missing.
  std::vector<uint8_t> bytes{1};
  EXPECT_EQ(context.ReadBinary(nullptr, 2, bytes), nullptr);
  EXPECT_TRUE(bytes.empty()) << "a missing binary element gives no bytes";
  TSerializationChildElementInfo info;
  EXPECT_EQ(context.GetChildElementInfo(nullptr, 2, info), nullptr);
  // A negative position is answered like one past the end, with nullptr and no exception.
  EXPECT_EQ(context.GetChildElementInfo(nullptr, -1, info), nullptr);
}

// ---------------------------------------------------------------------------
// Variants

TEST(XmlContext, VariantFormsAndWhatTheyReadBackAs) {
  // The last column is what a reader can recover, which is not always the input type. uint32 comes
  // back as int64, single and currency come back as double, and wide or byte text comes back as
  // plain Unicode text. TCurrency holds ten-thousandths, so 12500 is 1.25.
  const struct {
    Variant in;
    const char* text;
    const char* type;  // nullptr: no type attribute
    Variant back;
  } cases[] = {
      {Variant::Null(), "", "null", Variant::Null()},
      {Variant(), "", "empty", Variant()},
      {Variant(int16_t(-2)), "-2", "small", Variant(int16_t(-2))},
      {Variant(int32_t(5)), "5", "int", Variant(int32_t(5))},
      {Variant(int8_t(-8)), "-8", "short", Variant(int8_t(-8))},
      {Variant(uint8_t(200)), "200", "byte", Variant(uint8_t(200))},
      {Variant(uint16_t(65535)), "65535", "word", Variant(uint16_t(65535))},
      {Variant(uint32_t(4000000000u)), "4000000000", "uint32", Variant(int64_t(4000000000))},
      {Variant(int64_t(-9000000000)), "-9000000000", "int64", Variant(int64_t(-9000000000))},
      {Variant(std::numeric_limits<uint64_t>::max()), "18446744073709551615", "uint64",
       Variant(std::numeric_limits<uint64_t>::max())},
      {Variant(1.5f), "1.5", "single", Variant(1.5)},
      {Variant(2.0), "2.0", "double", Variant(2.0)},
      {Variant(TCurrency{12500}), "1.25", "currency", Variant(1.25)},
      {Variant::FromDateTime(45000.5), "2023-03-15T12:00:00.000Z", "date", Variant::FromDateTime(45000.5)},
      {Variant(true), "True", "bool", Variant(true)},
      {Variant("t\xc3\xa9xt"), "t\xc3\xa9xt", nullptr, Variant("t\xc3\xa9xt")},
      {Variant::WideText("w"), "w", nullptr, Variant("w")},
      {Variant::ByteText("b\xff"), "b\xef\xbf\xbd", nullptr, Variant("b\xef\xbf\xbd")},
  };
  for (const auto& c : cases) {
    const std::string label = VarTypeName(c.in.VarType());
    pugi::xml_document saved;
    const Variant back = RoundTrip(c.in, saved);
    const pugi::xml_node element = saved.child("object").child("v");
    // Stops before the other checks, since a missing element would read as empty text and leave
    // RoundTrip's null in place, which is just what the null row expects of its text and value.
    ASSERT_TRUE(element) << label;
    EXPECT_STREQ(element.child_value(), c.text) << label;
    // Text is the form without a type attribute, so for those rows the attribute must be absent,
    // not merely empty.
    if (c.type)
      EXPECT_STREQ(element.attribute("type").value(), c.type) << label;
    else
      EXPECT_FALSE(element.attribute("type")) << label;
    EXPECT_FALSE(element.attribute("kind")) << label;
    // The type code is compared separately from the value, so that a 5 returned as a 64-bit
    // integer would not pass for a 32-bit one.
    EXPECT_EQ(back.VarType(), c.back.VarType()) << label;
    EXPECT_TRUE(VarSameValue(back, c.back)) << label << ": " << VarToStr(back);
  }
}

TEST(XmlContext, NullIsAnEmptyElementTypedNull) {
  TOmniXMLSerializationContext context(kXmlWrite);
  context.WriteVariant(nullptr, "v", Variant::Null(), {});
  // Searches the raw text instead of a parsed tree because the spelling of the tag itself is under
  // test; a parser would not tell it from an opening and a closing tag.
  EXPECT_NE(Saved(context).find("<v type=\"null\" />"), std::string::npos) << Saved(context);
}

TEST(XmlContext, ByteAndIntegerArraysTravelAsHexadecimal) {
  pugi::xml_document saved;
  const uint8_t raw[] = {0x00, 0xFF, 0x10};
  const Variant bytes = RoundTrip(Variant::ByteArray(raw), saved);
  pugi::xml_node element = saved.child("object").child("v");
  EXPECT_STREQ(element.child_value(), "00FF10");
  EXPECT_STREQ(element.attribute("kind").value(), "array");
  EXPECT_STREQ(element.attribute("type").value(), "byte");
  ASSERT_EQ(bytes.VarType(), varArray | varByte);
  EXPECT_EQ(bytes.ArrayLowBound(), 0);
  EXPECT_EQ(bytes.ArrayHighBound(), 2);
  EXPECT_EQ(std::vector<uint8_t>(bytes.ArrayBytes().begin(), bytes.ArrayBytes().end()),
            std::vector<uint8_t>(std::begin(raw), std::end(raw)));

  // Bounds 3 to 4 give two elements and a low bound other than zero, to show what becomes of it
  // after reading.
  Variant integers = Variant::CreateArray(varInteger, 3, 4);
  integers.SetElement(3, Variant(1));
  integers.SetElement(4, Variant(2));
  const Variant back = RoundTrip(integers, saved);
  // The second RoundTrip reloaded the document, which destroyed the node found before, so it has
  // to be looked up again.
  element = saved.child("object").child("v");
  // Each integer takes four bytes with the lowest first: 1 becomes 01000000 and 2 becomes
  // 02000000.
  EXPECT_STREQ(element.child_value(), "0100000002000000");
  EXPECT_STREQ(element.attribute("type").value(), "int");
  ASSERT_EQ(back.VarType(), varArray | varInteger);
  EXPECT_EQ(back.ArrayLowBound(), 0) << "bounds are not stored";
  EXPECT_EQ(back.ArrayHighBound(), 1);
  EXPECT_EQ(back.GetElement(0).AsInteger(), 1);
  EXPECT_EQ(back.GetElement(1).AsInteger(), 2);

  // A high bound below the low bound makes an array without elements. No bytes are written, so the
  // element type has to come back from the attributes alone.
  const Variant empty = RoundTrip(Variant::CreateArray(varDouble, 0, -1), saved);
  EXPECT_EQ(empty.VarType(), varArray | varDouble);
  EXPECT_EQ(empty.ArrayCount(), 0u);
}

TEST(XmlContext, TextAndVariantArraysTravelAsChildElements) {
  // The low bound of 1 shows up in the element names: "fields" loses its final s and the index is
  // appended, giving field1 and field2. The array from ArrayOf starts at 0, hence value0.
  Variant names = Variant::CreateArray(varUString, 1, 2);
  names.SetElement(1, Variant("ID"));
  names.SetElement(2, Variant("NAME"));
  TOmniXMLSerializationContext writer(kXmlWrite);
  writer.WriteVariant(nullptr, "fields", names, {});
  writer.WriteVariant(nullptr, "values", Variant::ArrayOf({Variant(5), Variant("x"), Variant::Null()}), {});

  TParsed parsed(writer);
  const pugi::xml_node fields = parsed.Root().child("fields");
  EXPECT_STREQ(fields.attribute("kind").value(), "array");
  EXPECT_STREQ(fields.attribute("type").value(), "string");
  EXPECT_STREQ(fields.child_value("field1"), "ID") << "named from the low bound on";
  EXPECT_STREQ(fields.child_value("field2"), "NAME");
  const pugi::xml_node values = parsed.Root().child("values");
  EXPECT_STREQ(values.attribute("type").value(), "variant");
  EXPECT_STREQ(values.child("value0").attribute("type").value(), "int");
  // Inside a variant array each element follows the same rule as a single Variant: text goes
  // without a type, other values name theirs.
  EXPECT_FALSE(values.child("value1").attribute("type"));
  EXPECT_STREQ(values.child("value2").attribute("type").value(), "null");

  TOmniXMLSerializationContext reader(kXmlRead);
  Load(reader, Saved(writer));
  Variant back;
  reader.ReadVariant(nullptr, 0, back);
  ASSERT_EQ(back.VarType(), varArray | varOleStr) << "text arrays read back as wide text";
  EXPECT_EQ(back.ArrayLowBound(), 0);
  EXPECT_EQ(back.GetElement(1).AsString(), "NAME");
  reader.ReadVariant(nullptr, 1, back);
  ASSERT_EQ(back.VarType(), varArray | varVariant);
  ASSERT_EQ(back.ArrayCount(), 3u);
  EXPECT_EQ(back.GetElement(0).VarType(), varInteger);
  EXPECT_EQ(back.GetElement(1).AsString(), "x");
  EXPECT_TRUE(back.GetElement(2).IsNull());
}

// Both day 0 and NullDate count as no date. The writer reports this by returning nullptr, so its
// callers cannot assume that a node was created.
TEST(XmlContext, MissingDatesWriteNoElement) {
  TOmniXMLSerializationContext writer(kXmlWrite);
  EXPECT_EQ(writer.WriteVariant(nullptr, "zero", Variant::FromDateTime(0.0), {}), nullptr);
  EXPECT_EQ(writer.WriteVariant(nullptr, "null", Variant::FromDateTime(NullDate), {}), nullptr);
  writer.WriteVariant(nullptr, "next", Variant(1), {});
  TOmniXMLSerializationContext reader(kXmlRead);
  Load(reader, Saved(writer));
  Variant v;
  reader.ReadVariant(nullptr, 0, v);
  EXPECT_EQ(v.VarType(), varInteger) << "the position holds the next element";
  EXPECT_EQ(reader.ReadVariant(nullptr, 1, v), nullptr);
}

TEST(XmlContext, VariantAttributes) {
  TOmniXMLSerializationContext context(kXmlRead);
  // Position 5 holds 300 typed as a byte: 300 is 256 + 44, so the low eight bits give 44 with no
  // error. The date attribute at position 2 has no influence; its type attribute and its text
  // decide.
  Load(context,
       "<object><plain>5</plain><upper TYPE=\"int\" KIND=\"value\">6</upper><bad date=\"x\" type=\"date\">soon</bad>"
       "<ole type=\"oleString\">o</ole><ansi type=\"ansiString\">a</ansi><low type=\"byte\">300</low>"
       "<u32 type=\"uint32\">7</u32></object>");
  const struct {
    int32_t index;
    TVarType type;
    const char* text;
  } cases[] = {
      {0, varUString, "5"},  // no attributes: Unicode text
      {1, varInteger, "6"},  // attribute names ignore case
      {2, varEmpty, ""},     // a date that does not parse
      {3, varOleStr, "o"},
      {4, varString, "a"},
      {5, varByte, "44"},   // integers keep their low bits
      {6, varInt64, "7"},   // uint32 reads as a 64-bit integer
  };
  for (const auto& c : cases) {
    // Starts as null because one row expects an empty Variant, the default state, which would
    // otherwise pass without any assignment.
    Variant v = Variant::Null();
    context.ReadVariant(nullptr, c.index, v);
    EXPECT_EQ(v.VarType(), c.type) << c.index;
    EXPECT_EQ(VarToStr(v), c.text) << c.index;
  }
}

TEST(XmlContext, UnsupportedVariantTypes) {
  // The last three inputs use known type names in the wrong place or hide an unknown one: variant
  // is valid only as an array's element type, null is not valid as one, and an error inside an
  // element fails the whole array.
  const char* inputs[] = {
      "<v type=\"decimal\">1</v>",
      "<v type=\"Int\">1</v>",  // type names compare exactly
      "<v type=\"variant\">1</v>",
      "<v kind=\"array\" type=\"null\"></v>",
      "<v kind=\"array\" type=\"variant\"><e type=\"nope\"/></v>",
  };
  for (const char* input : inputs) {
    TOmniXMLSerializationContext context(kXmlRead);
    Load(context, std::string("<object>") + input + "</object>");
    Variant v;
    try {
      context.ReadVariant(nullptr, 0, v);
      ADD_FAILURE() << input;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Serialization: Unsupported variant type") << input;
    }
  }

  // The array case shows that an element which cannot be written fails the array that holds it,
  // with the same message.
  const Variant unwritable[] = {Variant(Ref<IInterface>()), Variant::Error(3),
                                Variant::ArrayOf({Variant(Ref<IInterface>())})};
  for (const Variant& value : unwritable) {
    TOmniXMLSerializationContext context(kXmlWrite);
    try {
      context.WriteVariant(nullptr, "v", value, {});
      ADD_FAILURE() << VarTypeName(value.VarType());
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Serialization: Unsupported variant type");
    }
  }
}

TEST(XmlContext, DeeplyNestedVariantArraysAreRefused) {
  std::string xml = "<object>";
  // Each array holds the next one as its single element, so a reader that recurses per level would
  // need 10000 nested calls.
  for (int i = 0; i < 10000; ++i) xml += "<a kind=\"array\" type=\"variant\">";
  for (int i = 0; i < 10000; ++i) xml += "</a>";
  xml += "</object>";
  TOmniXMLSerializationContext context(kXmlRead);
  // Stands outside the EXPECT_THROW: parsing must cope with this depth, and the refusal has to
  // come from reading the Variant.
  Load(context, xml);
  Variant v;
  EXPECT_THROW(context.ReadVariant(nullptr, 0, v), Exception);
}

// ---------------------------------------------------------------------------
// Structure

TEST(XmlContext, ElementsListsAndLookups) {
  TOmniXMLSerializationContext writer(kXmlWrite);
  // The tree built here is a Records list with r0 and r1, followed by a Child block. The reader
  // half counts on exactly these two children of the root.
  TSerializationNode records = writer.WriteListBegin(nullptr, "Records", 2, {});
  TSerializationNode r0 = writer.WriteListElementBegin(records, "r", 0, {});
  writer.WriteVariant(r0, "ID", Variant(5), {});
  // The returned node is not needed: r1 stays empty and only contributes to the list's count.
  writer.WriteListElementBegin(records, "r", 1, {});
  TSerializationNode child = writer.WriteBlockBegin(nullptr, "Child", 1, {});
  EXPECT_TRUE(writer.IsElementEmpty(child));
  writer.WriteUnicodeString(child, "x", "1", {});
  EXPECT_FALSE(writer.IsElementEmpty(child));
  EXPECT_FALSE(writer.IsElementEmpty(writer.WriteUnicodeString(child, "text", "y", {})))
      << "an element with text is not empty";
  // Matches the element x written above. The element named text stays, so Child is not removed
  // along with it.
  writer.DeleteBlock(child, "X");
  EXPECT_EQ(Saved(writer).find("<x>"), std::string::npos) << "deleted ignoring case";
  writer.DeleteBlock(nullptr, "Child");
  EXPECT_NE(Saved(writer).find("<Child>"), std::string::npos) << "nothing is deleted from the root";

  TOmniXMLSerializationContext reader(kXmlRead);
  Load(reader, Saved(writer));
  // Starts at -1, so both the 2 for the found list and the later 0 for the missing one must be set
  // by the reader.
  int32_t count = -1;
  TSerializationNode list = reader.ReadListBegin(nullptr, "records", count);
  ASSERT_NE(list, nullptr) << "found ignoring case";
  EXPECT_EQ(count, 2);
  TSerializationChildElementInfo info;
  reader.GetElementInfo(reader.ReadListElementBegin(list, 0), info);
  // The element name is the given prefix followed by the index, and the count of 1 is its single
  // child, ID.
  EXPECT_EQ(info.Name, "r0");
  EXPECT_EQ(info.Count, 1);
  EXPECT_EQ(reader.ReadListElementBegin(list, 2), nullptr);
  EXPECT_EQ(reader.ReadListBegin(nullptr, "missing", count), nullptr);
  EXPECT_EQ(count, 0);
  reader.GetElementInfo(nullptr, info);
  EXPECT_EQ(info.Name, "object");
  EXPECT_EQ(info.Count, 2);
  EXPECT_EQ(reader.ReadBlockBegin(nullptr), reader.GetElementInfo(nullptr, info)) << "the root for nullptr";
}

// An unsuitable character is written as _x, four hexadecimal digits and an underscore. The digit 1
// is 0031 and needs this at the start of a name. A name that already looks like an escape has its
// first underscore escaped as 005F, or _x0041_ would read back as A; _x41_ has too few digits to
// be mistaken for one.
TEST(XmlContext, NamesThatAreNotXmlNamesTravelEscapedAndReadBackExactly) {
  const struct {
    const char* name;
    const char* element;
  } cases[] = {{"1a", "_x0031_a"}, {"a b", "a_x0020_b"}, {"a$b", "a_x0024_b"}, {"$X", "_x0024_X"},
               {"<a>", "_x003C_a_x003E_"}, {"_x0041_", "_x005F_x0041_"}, {"_x41_", "_x41_"}, {"plain", "plain"}};
  TOmniXMLSerializationContext writer(kXmlWrite);
  for (const auto& c : cases) writer.WriteInt32(nullptr, c.name, 1, {});
  const std::string xml = Saved(writer);
  for (const auto& c : cases) EXPECT_NE(xml.find(std::string("<") + c.element + ">"), std::string::npos) << c.name;

  TOmniXMLSerializationContext reader(kXmlRead);
  Load(reader, xml);
  TSerializationChildElementInfo info;
  // Elements are read in the order written, so the index into the document is also the index into
  // the table.
  for (int32_t index = 0; index < static_cast<int32_t>(std::size(cases)); ++index) {
    ASSERT_NE(reader.GetChildElementInfo(nullptr, index, info), nullptr);
    EXPECT_EQ(info.Name, cases[index].name);
  }
  int32_t count = 0;
  // The document holds a_x0024_b, so the lookup has to compare decoded names.
  EXPECT_NE(reader.ReadListBegin(nullptr, "a$b", count), nullptr) << "found by its name";
  EXPECT_THROW(writer.WriteInt32(nullptr, "", 1, {}), Exception) << "no element without a name";
}

TEST(XmlContext, Signature) {
  TOmniXMLSerializationContext context(kXmlRead);
  Load(context, "<object CLASSNAME=\"TX\"/>");
  // Version is preset because the document has no such attribute; the class name is present in
  // capitals and must be found anyway.
  TSerializationSignature signature{"keep", ""};
  context.GetSignature(signature);
  EXPECT_EQ(signature.Version, "keep") << "a missing attribute leaves its field";
  EXPECT_EQ(signature.ClassName, "TX");
}

TEST(XmlContext, ReadAcceptsEitherLayoutAndOtherRoots) {
  // One context takes all the documents in turn, so a read that added to the old content would
  // show up in the last check, where nothing may be left.
  TOmniXMLSerializationContext context(kXmlRead);
  const char* accepted[] = {
      "<object><a>1</a></object>",
      "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Object>\r\n  <a>1</a>\r\n</Object>\r\n",
  };
  for (const char* xml : accepted) {
    Load(context, xml);
    int32_t value = 0;
    EXPECT_NE(context.ReadInt32(nullptr, 0, value), nullptr) << xml;
    EXPECT_EQ(value, 1) << xml;
  }
  Load(context, "<other><a>1</a></other>");
  TSerializationChildElementInfo info;
  EXPECT_EQ(context.GetChildElementInfo(nullptr, 0, info), nullptr) << "a document without object reads nothing";
}

TEST(XmlContext, MalformedXmlRaises) {
  const char* inputs[] = {"", "   ", "<object>", "<object><a></b></object>", "<object/><object/>",
                          "<object a=1/>", "not xml"};
  for (const char* input : inputs) {
    TOmniXMLSerializationContext context(kXmlRead);
    try {
      Load(context, input);
      ADD_FAILURE() << "accepted: " << input;
    } catch (const Exception& e) {
      // Searching backwards from position 0 is a prefix test: the fixed opening is required, while
      // the detail after it may differ between inputs.
      EXPECT_EQ(std::string(e.what()).rfind("Serialization: malformed XML", 0), 0u) << e.what();
    }
    TSerializationChildElementInfo info;
    EXPECT_EQ(context.GetElementInfo(nullptr, info), context.ReadBlockBegin(nullptr)) << "a usable empty root";
    EXPECT_EQ(info.Count, 0);
  }
}

TEST(XmlContext, IllFormedCharactersAreRefusedWithTheirOffset) {
  // Each sequence with the offset of its first ill-formed byte: a valid
  // character in front of it is not at fault.
  const struct {
    // For truncated sequences the fault is at the lead byte. C3 A9 A9 is a complete two-byte
    // character followed by a stray byte, so its fault is at 2; E2 82 AC 80 has a complete
    // three-byte one, so 3.
    const char* bytes;
    std::size_t faultAt;
  } sequences[] = {
      // truncated
      {"\xC3", 0}, {"\xE2\x82", 0}, {"\xF0\x9F\x98", 0}, {"\xF0\x9F", 0}, {"\xE2", 0},
      // overlong
      {"\xC0\x80", 0}, {"\xC1\xBF", 0}, {"\xE0\x80\x80", 0}, {"\xE0\x9F\xBF", 0}, {"\xF0\x8F\xBF\xBF", 0},
      // surrogates, single and as a pair
      {"\xED\xA0\x80", 0}, {"\xED\xAF\xBF", 0}, {"\xED\xB0\x80", 0}, {"\xED\xA0\xBD\xED\xB8\x80", 0},
      // above U+10FFFF, and a byte that never starts a character
      {"\xF4\x90\x80\x80", 0}, {"\xF5\x80\x80\x80", 0}, {"\xF7\xBF\xBF\xBF", 0}, {"\xF8\x88\x80\x80\x80", 0},
      {"\xFF", 0},
      // stray continuation bytes
      {"\x80", 0}, {"\xBF", 0}, {"\x80\x80", 0}, {"\xC3\xA9\xA9", 2}, {"\xE2\x82\xAC\x80", 3}};
  // Adding or dropping a sequence fails to compile until this number is changed too.
  static_assert(std::size(sequences) == 24);
  // The same bytes are tried as text, in an attribute and in a tag name. What follows them starts
  // with an ASCII character, so a truncated sequence cannot be completed by its neighbour.
  const struct {
    const char* place;
    const char* before;
    const char* after;
  } places[] = {
      {"text", "<object><Name>ab", "</Name></object>"},
      {"attribute value", "<object version=\"ab", "\"/>"},
      {"tag name", "<object><N", "/></object>"},
  };
  for (const auto& place : places) {
    for (const auto& sequence : sequences) {
      const std::string xml = place.before + std::string(sequence.bytes) + place.after;
      // Offsets count bytes from the start of the document. The text case has 16 bytes in front,
      // so C3 A9 A9 is reported at 16 + 2 = 18.
      const std::size_t offset = std::strlen(place.before) + sequence.faultAt;
      TOmniXMLSerializationContext context(kXmlRead);
      try {
        Load(context, xml);
        ADD_FAILURE() << "accepted in " << place.place << ": " << xml;
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Serialization: malformed XML: ill-formed character encoding at offset " + std::to_string(offset))
            << place.place << ": " << xml;
      }
    }
  }
}

// UTF-16 input is checked as UTF-16, and the offset counts its own bytes.
TEST(XmlContext, Utf16InputIsCheckedInItsOwnEncoding) {
  const auto utf16 = [](std::u16string_view units) {
    std::string bytes;
    // Puts the low byte first, which makes the input little-endian whatever machine runs the test.
    // Both bytes are appended even when the high one is zero, so the result contains NUL bytes and
    // depends on its stored length.
    for (const char16_t unit : units) bytes += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    return bytes;
  };
  {
    TOmniXMLSerializationContext context(kXmlRead);
    // U+FEFF becomes the bytes FF FE, which mark the encoding. U+1F600 needs a surrogate pair,
    // showing that a proper pair is accepted and joined into one four-byte UTF-8 character.
    Load(context, utf16(u"\uFEFF<object version=\"\u00E9\U0001F600\"/>"));
    TSerializationSignature signature;
    context.GetSignature(signature);
    EXPECT_EQ(signature.Version, "\xC3\xA9\xF0\x9F\x98\x80");
  }
  // The surrogate is built from a number because C++ does not allow it as a universal character
  // name. It follows 19 units, the mark and 18 characters, of two bytes each, hence offset 38.
  const std::u16string lone = u"\uFEFF<object version=\"a" + std::u16string(1, char16_t{0xD800}) + u"\"/>";
  TOmniXMLSerializationContext context(kXmlRead);
  try {
    Load(context, utf16(lone));
    ADD_FAILURE() << "a lone surrogate accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Serialization: malformed XML: ill-formed character encoding at offset 38");
  }
}

TEST(XmlContext, DocumentTypeDeclarationsAreNotExpanded) {
  // The cases are an entity naming a file, nested entities and an external subset. Expanded in
  // full, c would be ten times ten times ten, or 1000, letters.
  const char* inputs[] = {
      "<?xml version=\"1.0\"?><!DOCTYPE object [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
      "<object><v>&xxe;</v></object>",
      "<!DOCTYPE object [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><object><v>&c;</v></object>",
      "<!DOCTYPE object SYSTEM \"http://127.0.0.1:1/x.dtd\"><object><v>&ext;</v></object>",
  };
  // Matched to the inputs by index, so both arrays must be changed together.
  const char* texts[] = {"&xxe;", "&c;", "&ext;"};
  for (size_t i = 0; i < std::size(inputs); ++i) {
    TOmniXMLSerializationContext context(kXmlRead);
    Load(context, inputs[i]);
    std::string text;
    ASSERT_NE(context.ReadUnicodeString(nullptr, 0, text), nullptr) << inputs[i];
    EXPECT_EQ(text, texts[i]) << "the reference stays literal text";
  }
}

// ---------------------------------------------------------------------------
// Whole objects through the walker

using testing::TEveryKindColour;
using testing::TEveryKindItem;
using testing::TEveryKindRecord;

TEST(XmlObjects, RoundTripOfEveryKind) {
  // Each field is given a value other than its default, since kXmlWrite leaves defaults out and
  // such a field would not be tested at all.
  TEveryKindRecord written;
  written.fFlag = true;
  written.fCount = 7;
  written.fWide = 4000000000u;
  written.fBig = -5;
  written.fHuge = std::numeric_limits<uint64_t>::max();
  written.fRatio = 2.5;
  written.fWhen = 45000.5;
  written.fName = "A & <B>";
  written.fColour = TEveryKindColour::fcGreen;
  written.fColours = {TEveryKindColour::fcRed, TEveryKindColour::fcGreen};
  written.fValue = Variant::ByteArray(std::vector<uint8_t>{0x00, 0xFF, 0x10});
  written.fLetter = u'\u00e9';
  written.fLines.Add("one");
  written.fLines.Add("two");
  written.fData.WriteBuffer("\x01\x02", 2);
  written.fChild.fNumber = 3;
  // _Add returns a base item, so the cast is needed to reach the fields. One item sets only its
  // text and the other only its number, leaving the remaining field at its default.
  static_cast<TEveryKindItem*>(written.fItems->_Add())->fText = "first";
  static_cast<TEveryKindItem*>(written.fItems->_Add())->fNumber = 2;

  const std::string xml = ObjectToString(&written, kXmlWrite);
  // Only fragments are compared, so fields may be added to the record without breaking this. The
  // search respects case: item1 is the second string of fLines, a different match from Item1.
  for (const char* fragment :
       {"<object version=\"4.0\" className=\"TEveryKindRecord\">", "<Colour>fcGreen</Colour>",
        "<Colours>[fcRed,fcGreen]</Colours>", "<Huge>18446744073709551615</Huge>",
        "<Value kind=\"array\" type=\"byte\">00FF10</Value>", "<When>2023-03-15T12:00:00.000Z</When>",
        "<item1>two</item1>", "<Data>0102</Data>", "<Item1>", "<Name>A &amp; &lt;B&gt;</Name>"})
    EXPECT_NE(xml.find(fragment), std::string::npos) << fragment << "\n" << xml;

  // Reading must give the same result with and without soPreferText.
  for (TSerializationOptions options : {kXmlRead, TSerializationOptions{soPreferText, soXML}}) {
    // A fresh record for each pass, so the second cannot succeed on values left by the first.
    TEveryKindRecord read;
    StringToObject(xml, &read, options);
    EXPECT_TRUE(read.fFlag);
    EXPECT_EQ(read.fCount, 7);
    EXPECT_EQ(read.fWide, 4000000000u);
    EXPECT_EQ(read.fBig, -5);
    EXPECT_EQ(read.fHuge, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(read.fRatio, 2.5);
    EXPECT_EQ(read.fWhen, 45000.5);
    EXPECT_EQ(read.fName, "A & <B>");
    EXPECT_EQ(read.fColour, TEveryKindColour::fcGreen);
    EXPECT_EQ(read.fColours, (TSet<TEveryKindColour>{TEveryKindColour::fcRed, TEveryKindColour::fcGreen}));
    ASSERT_EQ(read.fValue.VarType(), varArray | varByte);
    EXPECT_EQ(read.fValue.ArrayCount(), 3u);
    EXPECT_EQ(read.fLetter, u'\u00e9');
    ASSERT_EQ(read.fLines.Count(), 2);
    EXPECT_EQ(read.fLines[1], "two");
    EXPECT_EQ(read.fData.Size(), 2);
    EXPECT_EQ(read.fChild.fNumber, 3);
    ASSERT_EQ(read.fItems->Count(), 2);
    EXPECT_EQ(read.fItems->Item(0).fText, "first");
    EXPECT_EQ(read.fItems->Item(1).fNumber, 2);
  }
}

TEST(XmlObjects, DefaultsAndEmptiesAreLeftOutAndComeBack) {
  TEveryKindRecord written;
  const std::string xml = ObjectToString(&written, kXmlWrite);
  EXPECT_NE(xml.find("<object version=\"4.0\" className=\"TEveryKindRecord\">\n  <Child />\n</object>"),
            std::string::npos)
      << "an all-default child block at the root is kept empty\n"
      << xml;

  // These fields are changed beforehand although the document mentions none of them. Loading must
  // therefore reset a field whose element is missing, or leaving defaults out when writing would
  // lose information.
  TEveryKindRecord read;
  read.fCount = 1;
  read.fWhen = 100;
  read.fFlag = true;
  read.fName = "old";
  read.fChild.fNumber = 4;
  StringToObject(xml, &read, kXmlRead);
  EXPECT_EQ(read.fCount, 3) << "the declared default";
  EXPECT_EQ(read.fWhen, NullDate);
  EXPECT_FALSE(read.fFlag);
  EXPECT_EQ(read.fName, "");
  EXPECT_EQ(read.fChild.fNumber, 0);
}

TEST(XmlObjects, HandWrittenInput) {
  TEveryKindRecord read;
  // Names differ in case from those the writer produces, and the unknown element has to be skipped
  // without disturbing the ones after it.
  StringToObject("<OBJECT><count>12</count><unknown>x</unknown><NAME>n</NAME>"
                 "<items><item0><text>c</text></item0></items></OBJECT>",
                 &read, kXmlRead);
  EXPECT_EQ(read.fCount, 12) << "names match ignoring case";
  EXPECT_EQ(read.fName, "n");
  ASSERT_EQ(read.fItems->Count(), 1);
  EXPECT_EQ(read.fItems->Item(0).fText, "c");

  // A null message means that only the exception is required. It is used for the unclosed
  // document, whose error comes from the parser and not from converting a value.
  const struct {
    const char* xml;
    const char* message;
  } failures[] = {
      {"<object><Count>many</Count></object>", "'many' is not a valid integer value"},
      {"<object><Colour>fcBlue</Colour></object>", "Invalid property element: fcBlue"},
      {"<object><Value type=\"money\">1</Value></object>", "Serialization: Unsupported variant type"},
      {"<object><Count>1</Count>", nullptr},
  };
  for (const auto& f : failures) {
    // Created anew for each input, because a failed load may already have assigned some fields.
    TEveryKindRecord target;
    try {
      StringToObject(f.xml, &target, kXmlRead);
      ADD_FAILURE() << f.xml;
    } catch (const Exception& e) {
      if (f.message) {
        EXPECT_STREQ(e.what(), f.message) << f.xml;
      }
    }
  }
}

}  // namespace
}  // namespace kz
