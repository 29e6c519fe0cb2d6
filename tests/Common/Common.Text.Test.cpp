#include "Common.Text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

using namespace kz;

namespace {

TEST(Utf8ToUtf16, EncodesEveryLengthAndSurrogatePairs) {
  const struct {
    const char* utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},                    // 2 bytes
      {"\xE2\x82\xAC", u"\u20AC"},                // 3 bytes
      {"\xEF\xBF\xBF", u"\uFFFF"},                // last BMP code point
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},      // U+1F600, a surrogate pair
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},      // U+10FFFF
      {"a\xF0\x90\x80\x80z", u"a\xD800\xDC00z"},  // U+10000 between ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    EXPECT_EQ(Utf16Length(c.utf8), c.utf16.size()) << c.utf8;
  }
}

TEST(Utf8ToUtf16, ReplacesEachIllFormedSubpartWithOneReplacementCharacter) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"\x80", u"\uFFFD"},  // stray continuation byte
      {"\xC3", u"\uFFFD"},  // truncated at the end
      {std::string("\xE2\x82") + "A", u"\uFFFDA"},  // truncated, next byte decoded afresh
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong form
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},            // overlong 3-byte form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xFF\x62", u"\uFFFDb"},  // a byte that never starts a sequence, then "b"
      {"\xF0\x9F\x98", u"\uFFFD"},  // a 4-byte sequence cut short
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << testing::PrintToString(c.utf8);
    EXPECT_EQ(Utf16Length(c.utf8), c.utf16.size()) << testing::PrintToString(c.utf8);
  }
}

// What DecodeUtf8 reads step by step, where the text is ill-formed first
// and what MakeValidUtf8 makes of it.
struct TUtf8Step {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};
constexpr TUtf8Step kBad1{0xFFFD, 1, false};
constexpr std::size_t kNone = std::string_view::npos;
const std::string kReplacement = "\xEF\xBF\xBD";

struct TUtf8Case {
  std::string bytes;
  std::vector<TUtf8Step> steps;
  std::size_t firstIllFormed;
  std::string madeValid;
};

const std::vector<TUtf8Case>& Utf8Cases() {
  static const std::string R = kReplacement;
  static const std::vector<TUtf8Case> cases = {
      // The edges of every length, and neighbours of the surrogate range.
      {"\x7F", {{0x7F, 1, true}}, kNone, "\x7F"},
      {"\xC2\x80", {{0x80, 2, true}}, kNone, "\xC2\x80"},
      {"\xDF\xBF", {{0x7FF, 2, true}}, kNone, "\xDF\xBF"},
      {"\xE0\xA0\x80", {{0x800, 3, true}}, kNone, "\xE0\xA0\x80"},
      {"\xED\x9F\xBF", {{0xD7FF, 3, true}}, kNone, "\xED\x9F\xBF"},
      {"\xEE\x80\x80", {{0xE000, 3, true}}, kNone, "\xEE\x80\x80"},
      {"\xEF\xBF\xBF", {{0xFFFF, 3, true}}, kNone, "\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80", {{0x10000, 4, true}}, kNone, "\xF0\x90\x80\x80"},
      {"\xF4\x8F\xBF\xBF", {{0x10FFFF, 4, true}}, kNone, "\xF4\x8F\xBF\xBF"},
      {R, {{0xFFFD, 3, true}}, kNone, R},  // a real U+FFFD is well-formed
      {std::string("a\0b", 3), {{'a', 1, true}, {0, 1, true}, {'b', 1, true}}, kNone, std::string("a\0b", 3)},
      // Truncated: at the end, and before a byte that is decoded afresh.
      {"\xC3", {kBad1}, 0, R},
      {"\xC3" "A", {kBad1, {'A', 1, true}}, 0, R + "A"},
      {"\xE2\x82", {{0xFFFD, 2, false}}, 0, R},
      {"x\xE2\x82" "A", {{'x', 1, true}, {0xFFFD, 2, false}, {'A', 1, true}}, 1, "x" + R + "A"},
      {"\xE2" "A", {kBad1, {'A', 1, true}}, 0, R + "A"},
      {"\xF0", {kBad1}, 0, R},
      {"\xF0\x9F", {{0xFFFD, 2, false}}, 0, R},
      {"\xF0\x9F\x98", {{0xFFFD, 3, false}}, 0, R},
      {"\xF0\x9F\x98" "A", {{0xFFFD, 3, false}, {'A', 1, true}}, 0, R + "A"},
      {"\xF0\x9F\x98\xC3\xA9", {{0xFFFD, 3, false}, {0xE9, 2, true}}, 0, R + "\xC3\xA9"},
      // Overlong forms: the lead and each continuation byte are ill-formed alone.
      {"\xC0\x80", {kBad1, kBad1}, 0, R + R},
      {"\xC1\xBF", {kBad1, kBad1}, 0, R + R},
      {"\xE0\x80\x80", {kBad1, kBad1, kBad1}, 0, R + R + R},
      {"\xE0\x9F\xBF", {kBad1, kBad1, kBad1}, 0, R + R + R},
      {"\xF0\x80\x80\x80", {kBad1, kBad1, kBad1, kBad1}, 0, R + R + R + R},
      {"\xF0\x8F\xBF\xBF", {kBad1, kBad1, kBad1, kBad1}, 0, R + R + R + R},
      // Encoded surrogates.
      {"\xED\xA0\x80", {kBad1, kBad1, kBad1}, 0, R + R + R},
      {"ab\xED\xBF\xBF", {{'a', 1, true}, {'b', 1, true}, kBad1, kBad1, kBad1}, 2, "ab" + R + R + R},
      // Above U+10FFFF, and leads that never start a sequence.
      {"\xF4\x90\x80\x80", {kBad1, kBad1, kBad1, kBad1}, 0, R + R + R + R},
      {"\xF5\x80\x80\x80", {kBad1, kBad1, kBad1, kBad1}, 0, R + R + R + R},
      {"\xF8\xFC\xFE\xFF", {kBad1, kBad1, kBad1, kBad1}, 0, R + R + R + R},
      // Stray continuation bytes.
      {"\x80", {kBad1}, 0, R},
      {"a\xBF\xBF" "b", {{'a', 1, true}, kBad1, kBad1, {'b', 1, true}}, 1, "a" + R + R + "b"},
      {"\xC3\xA9\xA9", {{0xE9, 2, true}, kBad1}, 2, "\xC3\xA9" + R},
  };
  return cases;
}

TEST(DecodeUtf8, StepsOverEachCodePointOrIllFormedSubpart) {
  for (const TUtf8Case& c : Utf8Cases()) {
    std::vector<TUtf8Step> steps;
    for (std::size_t pos = 0; pos < c.bytes.size();) {
      const std::size_t start = pos;
      char32_t codePoint = 0;
      const bool valid = DecodeUtf8(c.bytes, pos, codePoint);
      steps.push_back({codePoint, pos - start, valid});
    }
    ASSERT_EQ(steps.size(), c.steps.size()) << testing::PrintToString(c.bytes);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i].codePoint, c.steps[i].codePoint) << testing::PrintToString(c.bytes) << " step " << i;
      EXPECT_EQ(steps[i].length, c.steps[i].length) << testing::PrintToString(c.bytes) << " step " << i;
      EXPECT_EQ(steps[i].valid, c.steps[i].valid) << testing::PrintToString(c.bytes) << " step " << i;
    }
  }
}

TEST(MakeValidUtf8, ReplacesEachIllFormedSubpartAsTheUtf16RoundTripDoes) {
  for (const TUtf8Case& c : Utf8Cases()) {
    const std::string where = testing::PrintToString(c.bytes);
    EXPECT_EQ(FindIllFormedUtf8(c.bytes), c.firstIllFormed) << where;
    EXPECT_EQ(IsValidUtf8(c.bytes), c.firstIllFormed == kNone) << where;
    EXPECT_EQ(MakeValidUtf8(c.bytes), c.madeValid) << where;
    // The rule the serializers and the INI reader applied through UTF-16.
    EXPECT_EQ(MakeValidUtf8(c.bytes), Utf16ToUtf8(Utf8ToUtf16(c.bytes))) << where;
    // Each case again behind well-formed text, and several in a row.
    EXPECT_EQ(MakeValidUtf8("\xC3\xA4" + c.bytes + c.bytes), "\xC3\xA4" + c.madeValid + c.madeValid) << where;
    EXPECT_EQ(FindIllFormedUtf8("\xC3\xA4" + c.bytes), c.firstIllFormed == kNone ? kNone : c.firstIllFormed + 2)
        << where;
  }
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_EQ(MakeValidUtf8(""), "");
}

// ASCII runs are scanned eight bytes at a time: a stray byte or a
// two-byte character at any place of a text, on either side of each
// eight-byte boundary, is still found or passed as it should be.
TEST(FindIllFormedUtf8, FindsTheFirstIllFormedByteAnywhereInAsciiText) {
  for (std::size_t length = 1; length <= 25; ++length) {
    const std::string ascii(length, 'a');
    EXPECT_EQ(FindIllFormedUtf8(ascii), kNone) << length;
    for (std::size_t at = 0; at < length; ++at) {
      std::string stray = ascii;
      stray[at] = '\x80';
      EXPECT_EQ(FindIllFormedUtf8(stray), at) << length << " at " << at;
      std::string twoBytes = ascii;
      twoBytes.replace(at, 1, "\xC3\xA4");
      EXPECT_EQ(FindIllFormedUtf8(twoBytes), kNone) << length << " at " << at;
      twoBytes += '\xC3';  // and a character cut short at the end
      EXPECT_EQ(FindIllFormedUtf8(twoBytes), twoBytes.size() - 1) << length << " at " << at;
    }
  }
}

TEST(Utf16ToUtf8, ReplacesUnpairedSurrogates) {
  EXPECT_EQ(Utf16ToUtf8(u"\xD800\x41"), "\xEF\xBF\xBD\x41");  // a lone high surrogate, then "A"
  EXPECT_EQ(Utf16ToUtf8(u"\xDC00"), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(u"\xDE00\xD83D"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // pair in the wrong order
  EXPECT_EQ(Utf16ToUtf8(u"x\xD83D"), "x\xEF\xBF\xBD");                  // high surrogate at the end
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLowerCase("AbC-\xC3\x84-Z@["), "abc-\xC3\x84-z@[");
  EXPECT_EQ(AsciiUpperCase("aBc-\xC3\xA4-z`{"), "ABC-\xC3\xA4-Z`{");
  EXPECT_TRUE(SameText("SYS$Data_1", "sys$DATA_1"));
  EXPECT_FALSE(SameText("\xC3\x84", "\xC3\xA4"));  // Ä and ä are not ASCII
  EXPECT_FALSE(SameText("abc", "abcd"));
  EXPECT_FALSE(SameText("@", "`"));  // neighbours of the letter ranges
}

TEST(AsciiCase, CompareTextOrdersFoldedBytes) {
  const struct {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"abc", "ABC", 0},    {"abc", "ABD", -1}, {"B", "a", 1}, {"ab", "abc", -1},
      {"", "", 0},          {"_", "a", -1},  // '_' (0x5F) sorts before 'a' once folded, unlike before 'A'
      {"\xC3\xA9", "z", 1},                  // bytes compare unsigned
  };
  for (const auto& c : cases) {
    const int r = CompareText(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(AsciiCase, ContainersIgnoreCase) {
  std::unordered_map<std::string, int, TTextHashIgnoringCase, TTextEqualIgnoringCase> byName;
  byName["ClassID"] = 1;
  byName["classid"] = 2;  // the same key
  EXPECT_EQ(byName.size(), 1u);
  EXPECT_EQ(byName.at("CLASSID"), 2);
  EXPECT_NE(byName.find(std::string_view("classId")), byName.end());  // no std::string built
  EXPECT_EQ(HashTextIgnoringCase("ABC"), HashTextIgnoringCase("abc"));

  std::map<std::string, int, TTextLessIgnoringCase> sorted{{"b", 2}, {"A", 1}};
  EXPECT_EQ(sorted.begin()->first, "A");
  EXPECT_EQ(sorted.count("B"), 1u);
}

TEST(WideText, ConvertsUpToTheFirstNul) {
  EXPECT_EQ(WideText(nullptr), "");
  EXPECT_EQ(WideText(u""), "");
  EXPECT_EQ(WideText(u"Gr\u00FC\xD83D\xDE00"), "Gr\xC3\xBC\xF0\x9F\x98\x80");
  EXPECT_EQ(WideText(u"ab\0cd"), "ab");
}

TEST(Trim, DropsOnlyTheGivenBlanksAtTheEnds) {
  const struct {
    std::string_view text, blanks, both, right;
  } cases[] = {
      {"  a b\t", " \t", "a b", "  a b"},
      {"\r\n1 \n", kWhiteSpace, "1", "\r\n1"},
      {" \r1\r ", " \t", "\r1\r", " \r1\r"},  // CR is no blank unless asked for
      {"   ", " ", "", ""},
      {"", " ", "", ""},
      {",a,,b,", ",", "a,,b", ",a,,b"},
      {" x ", "", " x ", " x "},
      {std::string_view("\0 x\x1F", 4), std::string_view("\0 \x1F", 3), "x", std::string_view("\0 x", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.text, c.blanks), c.both) << testing::PrintToString(c.text);
    EXPECT_EQ(TrimRight(c.text, c.blanks), c.right) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(Trim(" \ta\t "), "a");
  EXPECT_EQ(Trim(std::u16string_view(u"--\u00E9-"), u"-"), u"\u00E9");
}

TEST(ReplaceAll, ReplacesFromTheLeftWithoutSearchingWhatItInserted) {
  const struct {
    const char *text, *what, *with, *want;
  } cases[] = {
      {"a.b.c", ".", "::", "a::b::c"},
      {"aaa", "aa", "b", "ba"},  // overlapping: the leftmost wins, the rest is searched after it
      {"aaaa", "aa", "b", "bb"},
      {"a", "a", "aa", "aa"},  // the inserted text is not searched again
      {"xabx", "ab", "ab", "xabx"},
      {"abc", "b", "", "ac"},
      {"SYS$A$B", "SYS$", "", "A$B"},
      {"abc", "", "x", "abc"},  // an empty pattern changes nothing
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    ReplaceAll(text, c.what, c.with);
    EXPECT_EQ(text, c.want) << c.text << " / " << c.what;
  }
}

TEST(ExpandTemplate, FillsNameAfterNameAndKeepsUnknownPlaceholders) {
  const struct {
    const char* text;
    std::initializer_list<TTemplateValue> values;
    const char* want;
  } cases[] = {
      {"ALTER TABLE ${TABLE} ADD ${COLUMN}", {{"TABLE", "T"}, {"COLUMN", "C int"}}, "ALTER TABLE T ADD C int"},
      {"${A}-${A}", {{"A", "x"}}, "x-x"},
      {":${PAR}_L AND :${PAR}_H", {{"PAR", "P1"}}, ":P1_L AND :P1_H"},
      {"${A} ${UNKNOWN}", {{"A", "1"}}, "1 ${UNKNOWN}"},        // kept as it is
      {"${table} $TABLE {TABLE} ${TABLE", {{"TABLE", "T"}}, "${table} $TABLE {TABLE} ${TABLE"},
      {"${A}", {{"A", "${B}"}, {"B", "2"}}, "2"},               // a later name is filled in a value
      {"${B}", {{"A", "1"}, {"B", "${A}"}}, "${A}"},            // an earlier one is not
      {"${A}", {{"A", ""}}, ""},
      {"${}", {{"", "x"}}, "x"},
      {"no placeholders", {}, "no placeholders"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    ExpandTemplate(text, c.values);
    EXPECT_EQ(text, c.want) << c.text;
  }
}

TEST(LayOutDecimal, SwitchesToExponentFormAtTheLayoutsBoundaries) {
  // The JSON serializer's layout, and the Variant text of doubles and singles.
  constexpr TDecimalLayout json{-4, 15, true}, doubleText{-5, 15, false}, singleText{-5, 7, false};
  const struct {
    const char* scientific;
    const char *json, *doubleText, *singleText;
  } cases[] = {
      {"0e+00", "0.0", "0", "0"},
      {"-0e+00", "-0.0", "-0", "-0"},
      {"-2.5e+00", "-2.5", "-2.5", "-2.5"},
      {"1.50000000000000e+00", "1.5", "1.5", "1.5"},  // trailing zeros of a 15-digit rounding
      {"1e-04", "0.0001", "0.0001", "0.0001"},
      {"1.25e-05", "1.25E-5", "0.0000125", "0.0000125"},
      {"-1e-05", "-1E-5", "-0.00001", "-0.00001"},
      {"1e-06", "1E-6", "1E-6", "1E-6"},
      {"-1.5e-07", "-1.5E-7", "-1.5E-7", "-1.5E-7"},
      {"1e+06", "1000000.0", "1000000", "1000000"},
      {"1.234567e+06", "1234567.0", "1234567", "1234567"},
      {"1.2345678e+06", "1234567.8", "1234567.8", "1234567.8"},
      {"1e+07", "10000000.0", "10000000", "1E7"},
      {"1.5e+07", "15000000.0", "15000000", "1.5E7"},
      {"9.99999999999999e+14", "999999999999999.0", "999999999999999", "9.99999999999999E14"},
      {"1e+15", "1E15", "1E15", "1E15"},
      {"-1.234e+100", "-1.234E100", "-1.234E100", "-1.234E100"},
      {"2.2250738585072014e-308", "2.2250738585072014E-308", "2.2250738585072014E-308", "2.2250738585072014E-308"},
  };
  const auto layOut = [](std::string_view scientific, const TDecimalLayout& layout) {
    char out[kDecimalLayoutSize];
    return std::string(out, LayOutDecimal(scientific, layout, out));
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layOut(c.scientific, json), c.json) << c.scientific;
    EXPECT_EQ(layOut(c.scientific, doubleText), c.doubleText) << c.scientific;
    EXPECT_EQ(layOut(c.scientific, singleText), c.singleText) << c.scientific;
  }
}

}  // namespace
