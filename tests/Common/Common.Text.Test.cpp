#include "Common.Text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>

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

}  // namespace
