/*
 * Checks a JSON value tree with its writer and parser, and an index that gives access to the same
 * documents without building the tree first. Writer tests compare exact text in the compact and
 * the indented layout. Parser tests write the parsed value back in compact form, or compare the
 * offset and reason of the error. The index is measured against the parser: both have to give the
 * same values and, for bad input, the same error. Numbers keep their original text throughout.
 */
#include "Common.Json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kz;

namespace {

std::string Compact(const TJsonValue& v) { return v.ToString(TJsonStyle::jsCompact); }
std::string Indented(const TJsonValue& v) { return v.ToString(TJsonStyle::jsIndented); }

// Add and Append return a reference to the stored value. Each reference is used up before its
// parent receives another member, so nothing here depends on it staying valid while the parent
// grows.
TJsonValue Sample() {
  TJsonValue root = TJsonValue::Object();
  root.Add("name", TJsonValue::String("x"));
  TJsonValue& list = root.Add("items", TJsonValue::Array());
  list.Append(TJsonValue::Number(1));
  TJsonValue& inner = list.Append(TJsonValue::Object());
  inner.Add("on", TJsonValue::Boolean(true));
  // A default-constructed value is null.
  inner.Add("none", TJsonValue());
  root.Add("empty", TJsonValue::Object());
  root.Add("noItems", TJsonValue::Array());
  return root;
}

}  // namespace

TEST(JsonWriter, CompactEscapesAsTheSystemDoes) {
  // Compact text is pure ASCII, apart from nothing but escapes for the rest. Characters above FFFF
  // become a surrogate pair: 1F600 less 10000 is F600, whose upper ten bits 3D give D83D and whose
  // lower ten bits 200 give DE00. A cut-off sequence counts as one replacement character, but an
  // encoded surrogate as three, since A0 may not follow ED and each byte is then invalid by
  // itself. The explicit length 3 keeps the leading NUL in its string.
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1F", 3), R"("\u0000\u0001\u001F")"},
      {"\x7F", "\"\x7F\""},
      {"\xC3\xBC \xC3\x9F", R"("\u00FC \u00DF")"},       // ü ß
      {"\xE2\x82\xAC", R"("\u20AC")"},                    // €
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},          // U+1F600
      {"a\xFFz", R"("a\uFFFDz")"},                         // a stray byte
      {"\xE2\x82", R"("\uFFFD")"},                         // a truncated sequence
      {"\xED\xA0\x80", R"("\uFFFD\uFFFD\uFFFD")"},        // an encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(TJsonValue::String(c.in)), c.want) << c.want;
}

TEST(JsonWriter, IndentedKeepsUtf8AndStillEscapesControls) {
  EXPECT_EQ(Indented(TJsonValue::String("\xC3\xBC\xF0\x9F\x98\x80\x01\n")), "\"\xC3\xBC\xF0\x9F\x98\x80\\u0001\\n\"");
  // The invalid byte is replaced here too, but by the UTF-8 bytes of FFFD and not by an escape.
  EXPECT_EQ(Indented(TJsonValue::String("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonWriter, WritesBothLayouts) {
  EXPECT_EQ(Compact(Sample()), R"({"name":"x","items":[1,{"on":true,"none":null}],"empty":{},"noItems":[]})");
  // Each level adds four blanks, and empty objects and arrays stay on one line.
  EXPECT_EQ(Indented(Sample()),
            "{\n"
            "    \"name\": \"x\",\n"
            "    \"items\": [\n"
            "        1,\n"
            "        {\n"
            "            \"on\": true,\n"
            "            \"none\": null\n"
            "        }\n"
            "    ],\n"
            "    \"empty\": {},\n"
            "    \"noItems\": []\n"
            "}");
  // A value written at a deeper level indents its inner lines from there.
  std::string out;
  TJsonValue list = TJsonValue::Array();
  list.Append(TJsonValue::Number(2));
  // At level 1 the element is indented by 8 blanks and the closing bracket by 4. The opening
  // bracket gets none, because it continues a line the caller has already begun.
  list.AppendTo(out, TJsonStyle::jsIndented, 1);
  EXPECT_EQ(out, "[\n        2\n    ]");
}

TEST(JsonValue, NumbersKeepTheirText) {
  // The smallest value is computed, because its digits without the sign do not fit into a signed
  // 64-bit integer.
  EXPECT_EQ(Compact(TJsonValue::Number(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(Compact(TJsonValue::Number(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(Compact(TJsonValue::NumberText("3.0")), "3.0");
  // NumberText stores the text as given, so it has to enforce the number grammar itself. Even a
  // trailing blank is refused.
  for (const char* bad : {"", "01", "1.", ".5", "+1", "1e", "-", "0x10", "1 "})
    EXPECT_THROW(TJsonValue::NumberText(bad), Exception) << bad;
}

TEST(JsonValue, ObjectsKeepOrderAndDuplicates) {
  TJsonValue o = TJsonValue::Object();
  o.Add("b", TJsonValue::Number(1));
  o.Add("a", TJsonValue::Number(2));
  o.Add("b", TJsonValue::Number(3));
  EXPECT_EQ(o.Find("b")->Text(), "1");  // the first of that name
  EXPECT_EQ(o.Find("B"), nullptr);      // exact names
  // Find and Remove work from opposite ends: b=3 goes and b=1, which Find returns, stays.
  EXPECT_TRUE(o.Remove("b"));           // the last of that name
  EXPECT_EQ(Compact(o), R"({"b":1,"a":2})");
  EXPECT_FALSE(o.Remove("zz"));

  const TJsonValue copy = o;  // deep
  // Changes the original after the copy was taken. A shared member would show the new value in the
  // copy.
  o.Members()[0].Value = TJsonValue::String("changed");
  EXPECT_EQ(Compact(copy), R"({"b":1,"a":2})");

  EXPECT_THROW(o.Elements(), Exception);
  EXPECT_THROW(TJsonValue::String("s").Members(), Exception);
  // Find answers null for a value that is no object, whereas Members and Elements raise on the
  // wrong kind.
  EXPECT_EQ(TJsonValue::String("s").Find("x"), nullptr);
}

TEST(JsonParser, ReadsWhatItIsGiven) {
  // 1E400 and the 23-digit integer exceed a double and a 64-bit integer, and survive only because
  // number text is not converted. Escapes are decoded and written anew, so hex digits become upper
  // case and an escaped slash becomes a plain one.
  const struct {
    const char* in;
    const char* compact;  // written back
  } cases[] = {
      {R"({"b":1,"a":[true,false,null],"b":"x"})", R"({"b":1,"a":[true,false,null],"b":"x"})"},
      {" { \"n\" : [ 3.0 , -0 , 1E400 , 12345678901234567890123 , 2.5e-3 ] } ",
       R"({"n":[3.0,-0,1E400,12345678901234567890123,2.5e-3]})"},
      {R"(["\u00fc\u00DF","\ud83d\ude00","\"\\\/\b\f\n\r\t"])", R"(["\u00FC\u00DF","\uD83D\uDE00","\"\\/\b\f\n\r\t"])"},
      {"\xEF\xBB\xBF{\"a\":\"\xC3\xBC\"}", R"({"a":"\u00FC"})"},  // a byte-order mark is skipped
      {"[]", "[]"},
      {"{}", "{}"},
      {" 42 ", "42"},
      {"\"top\"", "\"top\""},
      {"null", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(TJsonValue::Parse(c.in)), c.compact) << c.in;

  const TJsonValue parsed = TJsonValue::Parse(R"({"k\u00e9y":"a\u0000b"})");
  EXPECT_EQ(parsed.Members()[0].Name, "k\xC3\xA9y");
  // The expected text is built with its length, as a plain literal would end at the NUL.
  EXPECT_EQ(parsed.Members()[0].Value.Text(), std::string("a\0b", 3));
}

TEST(JsonParser, RaisesWithOffsetAndReason) {
  // Offsets count bytes from 0. A bad number, literal or unterminated string is reported where it
  // starts, while a control character or invalid byte is reported at its own place: in the array
  // with the byte 01 that is 3, after the bracket, the quote and the letter. Missing input is
  // reported at the end of the text.
  const struct {
    const char* in;
    std::size_t offset;
    const char* reason;
  } cases[] = {
      {"", 0, "no JSON value"},
      {"   ", 3, "no JSON value"},
      {"[1,2", 4, "end of the text"},
      {"[1,,2]", 3, "comma"},
      {"[1,]", 3, "comma"},
      {R"({"a":1,})", 7, "comma"},
      {R"({"a" 1})", 5, "colon"},
      {"{1:2}", 1, "member name"},
      {R"({"a":1}})", 7, "after the JSON value"},
      {"[1]x", 3, "after the JSON value"},
      {"5 6", 2, "after the JSON value"},
      {"[01]", 1, "invalid number"},
      {"[1.]", 1, "invalid number"},
      {"[-]", 1, "invalid number"},
      {"[1x]", 1, "invalid number"},
      {"[tru]", 1, "invalid literal"},
      {"[nulls]", 1, "invalid literal"},
      {"nul", 0, "invalid literal"},
      {R"(["ab)", 1, "unterminated string"},
      {"[\"a\x01\"]", 3, "unescaped control character"},
      {"[\"a\xFF\"]", 3, "invalid UTF-8"},
      {R"(["\q"])", 1, "escape"},
      {R"(["\uD800"])", 1, "escape"},
      {R"(["\uDC00x"])", 1, "escape"},
      {"\xEF\xBB\xBF[1,", 6, "end of the text"},  // offsets count the byte-order mark
  };
  for (const auto& c : cases) {
    try {
      TJsonValue::Parse(c.in);
      ADD_FAILURE() << "accepted: " << c.in;
    } catch (const EJsonParseError& e) {
      EXPECT_NE(e.Message().find(c.reason), std::string::npos) << c.in << " -> " << e.Message();
      EXPECT_NE(e.Message().find("offset"), std::string::npos) << e.Message();
      // simdjson reports a structural fault at the token where it noticed it.
      if (std::string_view(c.reason) != "escape") {
        EXPECT_EQ(e.Offset(), c.offset) << c.in << " -> " << e.Message();
      }
    }
  }
}

TEST(JsonParser, EveryTruncationOfADocumentRaises) {
  // The outermost value is an object, so every shorter piece lacks its closing brace. A bare
  // number would not do, since 42 cut to 4 is still valid.
  const std::string text = R"({"a":[1,-2.5e+3,{"b":"x\u00fcy\"z"}],"c":true,"d":null,"e":{}})";
  // Proves that the full text is valid, as otherwise the loop would pass for the wrong reason.
  ASSERT_NO_THROW(TJsonValue::Parse(text));
  for (std::size_t length = 0; length < text.size(); ++length)
    EXPECT_THROW(TJsonValue::Parse(text.substr(0, length)), EJsonParseError) << text.substr(0, length);
}

TEST(JsonParser, LimitsNestingTo512Levels) {
  // Puts the given number of arrays or objects around a single 0, so that the depth is exact and
  // the text is otherwise valid.
  const auto nested = [](int depth, bool objects) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
    text += "0";
    for (int i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
  };
  for (bool objects : {false, true}) {
    // The limit itself is still accepted, and one level more is refused.
    EXPECT_NO_THROW(TJsonValue::Parse(nested(kJsonMaxDepth, objects)));
    try {
      TJsonValue::Parse(nested(kJsonMaxDepth + 1, objects));
      ADD_FAILURE() << "513 levels accepted";
    } catch (const EJsonParseError& e) {
      EXPECT_NE(e.Message().find("nesting deeper than 512 levels"), std::string::npos) << e.Message();
    }
  }
  // Extreme depth has to end in a parse error and not in an exhausted stack.
  EXPECT_THROW(TJsonValue::Parse(std::string(100000, '[')), EJsonParseError);
}

// ---------------------------------------------------------------------------
// The index reads what the parser reads, and refuses what it refuses with the
// same error.

namespace {

// The error Parse or Parse of an index raises: its offset and message.
template <class F>
std::string ErrorOf(F&& parse) {
  // Offset and message are joined so that one comparison covers both. An error text starts with a
  // digit and cannot be mistaken for the marker returned on success.
  try {
    parse();
  } catch (const EJsonParseError& e) {
    return std::to_string(e.Offset()) + " " + e.Message();
  }
  return "<accepted>";
}

std::string Nested(int depth) {
  std::string text;
  // Even levels open an object and odd ones an array, so depth 2 gives {"a":[0]}. The second loop
  // counts down, which closes the innermost level first.
  for (int i = 0; i < depth; ++i) text += i % 2 ? "[" : "{\"a\":";
  text += "0";
  for (int i = depth; i-- > 0;) text += i % 2 ? "]" : "}";
  return text;
}

}  // namespace

TEST(JsonIndex, GivesTheValuesTheParserGives) {
  const std::string cases[] = {
      R"({"b":1,"a":[true,false,null],"b":"x"})",
      " { \"n\" : [ 3.0 , -0 , 1E400 , 12345678901234567890123 , 2.5e-3 ] } ",
      R"(["\u00fc\u00DF","\ud83d\ude00","\"\\\/\b\f\n\r\t", "plain", ""])",
      R"({"k\u00e9y":"a\u0000b","q\"uote" : "v" ,"":{},"s p":[[],[{}]]})",
      "\xEF\xBB\xBF{\"a\":\"\xC3\xBC\"}",
      "{\n\t\"a\"\r\n:\n\"b \" \n}",
      "[]",
      "{}",
      " 42 ",
      "\"top\\n\"",
      "null",
      Nested(kJsonMaxDepth),
  };
  for (const std::string& text : cases) {
    TJsonIndex index;
    index.Parse(text);
    // Both results go through the same writer, so a difference can only come from reading.
    EXPECT_EQ(Compact(index.ToValue(index.Root())), Compact(TJsonValue::Parse(text))) << text;
  }

  TJsonIndex index;
  index.Parse(R"({"k\u00e9y":"a\u0000b","n":[1,{"x":2}],"n":3})");
  const TJsonIndex::TEntry& root = index.Root();
  ASSERT_EQ(TJsonIndex::Count(root), 3u);
  EXPECT_EQ(index.Name(*index.Child(root, 0)), "k\xC3\xA9y");
  EXPECT_EQ(index.Text(*index.Child(root, 0)), std::string("a\0b", 3));
  const TJsonIndex::TEntry* list = index.Find(root, "n");
  ASSERT_NE(list, nullptr);
  // Compares addresses: Find has to return the entry at position 1 and not the later member with
  // the value 3.
  EXPECT_EQ(list, index.Child(root, 1)) << "the first member of a name";
  EXPECT_EQ(TJsonIndex::Count(*list), 2u);
  EXPECT_EQ(index.Text(*index.Child(*list, 0)), "1");
  // A position past the end gives null and does not raise.
  EXPECT_EQ(index.Child(*list, 2), nullptr);
  EXPECT_EQ(index.Find(*list, "x"), nullptr) << "an array has no members";
  EXPECT_EQ(index.Child(*index.Child(*list, 0), 0), nullptr) << "a number has no children";

  // Makes the whole document the single member of a new root object. The entries fetched above are
  // not used after this, and Root is asked again.
  index.WrapRoot("items");
  EXPECT_EQ(Compact(index.ToValue(index.Root())),
            R"({"items":{"k\u00E9y":"a\u0000b","n":[1,{"x":2}],"n":3}})");
}

TEST(JsonIndex, RefusesWhatTheParserRefusesWithTheSameError) {
  std::vector<std::string> cases = {
      "", "   ", "[1,2", "[1,,2]", R"({"a":1,})", R"({"a" 1})", "{1:2}", R"({"a":1}})", "5 6",
      "[01]", "[1x]", "[tru]", "nul", R"(["ab)", "[\"a\x01\"]", "[\"a\xFF\"]", R"(["\q"])",
      R"(["\uD800"])", R"({"\uDC00x":1})", R"({"a\q":1})", "{\"a\":\"\\u00e\"}", "\xEF\xBB\xBF[1,",
      Nested(kJsonMaxDepth + 1), std::string(100000, '['),
  };
  // Every truncation of a document with escapes in names and values.
  const std::string document = R"({"a":[1,-2.5e+3,{"b\n":"x\u00fcy\"z"}],"c":true,"d":null,"e":{}})";
  // Stops before the full length, because the complete document is valid and would be accepted.
  for (std::size_t length = 0; length < document.size(); ++length) cases.push_back(document.substr(0, length));

  for (const std::string& text : cases) {
    TJsonIndex index;
    const std::string error = ErrorOf([&] { index.Parse(text); });
    // Only the first 80 characters are shown on failure, as one input is 100000 brackets long.
    EXPECT_EQ(error, ErrorOf([&] { TJsonValue::Parse(text); })) << text.substr(0, 80);
    // Needed besides the comparison above, which would also hold if both accepted the text.
    EXPECT_NE(error, "<accepted>") << text.substr(0, 80);
    EXPECT_EQ(Compact(index.ToValue(index.Root())), "{}") << "a failed parse leaves an empty object";
  }
}
