/*
 * Tests a list of strings as an editable array, as name and value pairs, and as text in several
 * forms: lines, comma text, delimited text, streams and files. Tables of cases feed a text to a
 * fresh list and compare the resulting items, and some tests turn the items back into text to
 * check the round trip. Settings such as line break, delimiter and quote character belong to the
 * list and shape both splitting and joining, so tests set them before the text. Comma text is the
 * exception and uses fixed rules.
 */
#include "Common.StringList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Common.Streams.h"

namespace kz {
namespace {

using Lines = std::vector<std::string>;

TEST(TStringList, EditsByIndexAndRejectsBadIndices) {
  TStringList list;
  EXPECT_EQ(list.Add("b"), 0);
  EXPECT_EQ(list.Add("d"), 1);
  list.Insert(0, "a");
  list.Insert(2, "c");
  // The index may equal the count, which appends: four items are there, so 4 is accepted. With
  // four items again below, 5 is refused.
  list.Insert(4, "e");
  EXPECT_EQ(list.ToStringArray(), (Lines{"a", "b", "c", "d", "e"}));
  list.Delete(1);
  list.Put(0, "A");
  EXPECT_EQ(list.ToStringArray(), (Lines{"A", "c", "d", "e"}));
  EXPECT_EQ(list[3], "e");

  EXPECT_THROW(list.Get(4), EArgumentOutOfRangeException);
  EXPECT_THROW(list.Get(-1), EArgumentOutOfRangeException);
  EXPECT_THROW(list.Insert(5, "x"), EArgumentOutOfRangeException);
  EXPECT_THROW(list.Delete(4), EArgumentOutOfRangeException);
  EXPECT_EQ(list.Count(), 4);
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
}

TEST(TStringList, LookupsIgnoreAsciiCaseUnlessCaseSensitive) {
  // The last item starts with an accented capital, whose second byte differs from that of the
  // small letter looked up below.
  TStringList list{"Alpha", "beta", "\xC3\x89t\xC3\xA9"};
  EXPECT_EQ(list.IndexOf("ALPHA"), 0);
  EXPECT_EQ(list.IndexOf("Beta"), 1);
  EXPECT_EQ(list.IndexOf("\xC3\xA9t\xC3\xA9"), -1);  // only ASCII letters fold
  EXPECT_EQ(list.IndexOf("gamma"), -1);
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf("ALPHA"), -1);
  EXPECT_EQ(list.IndexOf("Alpha"), 0);
}

TEST(TStringList, NameValueLines) {
  TStringList list{"Class=TFoo", "Description=a=b", "plain", "=empty name"};
  EXPECT_EQ(list.GetName(0), "Class");
  EXPECT_EQ(list.GetName(2), "");
  EXPECT_EQ(list.GetValueFromIndex(1), "a=b");  // after the first separator
  EXPECT_EQ(list.GetValueFromIndex(2), "");
  EXPECT_EQ(list.GetValue("description"), "a=b");
  // "plain" comes first and its name also reads as empty, yet the lookup passes over it: a line
  // without a separator has no name to match.
  EXPECT_EQ(list.GetValue(""), "empty name");
  EXPECT_EQ(list.GetValue("plain"), "");
  EXPECT_EQ(list.IndexOfName("CLASS"), 0);

  list.SetValue("class", "TBar");  // replaces, under the name given
  list.SetValue("New", "1");       // appends
  list.SetValue("Description", "");  // deletes
  EXPECT_EQ(list.ToStringArray(), (Lines{"class=TBar", "plain", "=empty name", "New=1"}));

  TStringList headers;
  headers.SetNameValueSeparator(':');
  headers.SetText("Cache-Control: no-cache\r\n");
  // The blank after the separator belongs to the value and is not trimmed.
  EXPECT_EQ(headers.GetValue("cache-control"), " no-cache");
}

TEST(TStringList, TextSplitsAtAnyLineBreakAndJoinsWithLineBreak) {
  const struct {
    const char* text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"a\r\n", {"a"}},             // no empty line after a final break
      {"a\n\nb", {"a", "", "b"}},
      {"\r\n", {""}},
      {"a\n\r", {"a", ""}},         // LF then CR: two breaks
  };
  for (const auto& c : cases) {
    TStringList list;
    list.SetText(c.text);
    EXPECT_EQ(list.ToStringArray(), c.lines) << c.text;
  }

  TStringList list{"a", "", "b"};
  // Each line is followed by a break, the last one included, and the empty line contributes just
  // its break.
  EXPECT_EQ(list.GetText(), "a\r\n\r\nb\r\n");
  list.SetTrailingLineBreak(false);
  EXPECT_EQ(list.GetText(), "a\r\n\r\nb");
  list.SetLineBreak("\n");
  EXPECT_EQ(list.GetText(), "a\n\nb");
  EXPECT_EQ(TStringList().GetText(), "");
}

TEST(TStringList, CustomLineBreakSplitsOnlyThere) {
  TStringList list;
  // Once set, this is the only separator, so the plain line break inside a description stays part
  // of its item.
  list.SetLineBreak("###\r\n");
  list.SetText("Class=E###\r\nDescription=two\r\nlines###\r\n");
  EXPECT_EQ(list.ToStringArray(), (Lines{"Class=E", "Description=two\r\nlines"}));
  EXPECT_EQ(list.GetText(), "Class=E###\r\nDescription=two\r\nlines###\r\n");

  list.SetText("no separator at all");
  EXPECT_EQ(list.ToStringArray(), (Lines{"no separator at all"}));
  list.SetText("");
  EXPECT_EQ(list.Count(), 0);
  list.SetText("a###\r\n###\r\nb");
  EXPECT_EQ(list.ToStringArray(), (Lines{"a", "", "b"}));
}

TEST(TStringList, CommaTextReadsThePlatformForm) {
  // Blanks around an item are skipped, but each comma counts: "a," gives two items and "  a , b  "
  // also two. In the last case the closing quote ends the item, so b starts a new one without a
  // comma.
  const struct {
    const char* text;
    Lines items;
  } cases[] = {
      {"", {}},
      {"a,b,c", {"a", "b", "c"}},
      {"a b\tc", {"a", "b", "c"}},           // blanks and controls separate too
      {"  a , b  ", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {",a", {"", "a"}},
      {"a,", {"a", ""}},
      {"\"x, y\",z", {"x, y", "z"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"\"", {""}},
      {"\"open", {"open"}},                   // unclosed quote runs to the end
      {"\"a\"b,c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    TStringList list;
    list.SetCommaText(c.text);
    EXPECT_EQ(list.ToStringArray(), c.items) << c.text;
  }
}

TEST(TStringList, CommaTextQuotesWhatNeedsItAndRoundTrips) {
  // Quotes go around items with a blank, control character, comma or quote, and inner quotes are
  // doubled. An empty item needs none beside others, but a single one is written as a quoted pair,
  // because an empty text means an empty list.
  const struct {
    Lines items;
    const char* text;
  } cases[] = {
      {{"a", "b"}, "a,b"},
      {{"a b", "c,d", "e\"f", ""}, "\"a b\",\"c,d\",\"e\"\"f\","},
      {{""}, "\"\""},
      {{"", ""}, ","},
      {{"tab\there", "\xC3\xA9"}, "\"tab\there\",\xC3\xA9"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    TStringList list;
    for (const auto& item : c.items) list.Add(item);
    EXPECT_EQ(list.GetCommaText(), c.text);
    TStringList back;
    back.SetCommaText(list.GetCommaText());
    EXPECT_EQ(back.ToStringArray(), c.items) << c.text;
  }
}

TEST(TStringList, DelimitedTextFollowsTheSettings) {
  TStringList list;
  list.SetDelimiter(';');
  // With this on, only the delimiter separates: blanks stay in the items, and the final semicolon
  // opens a third, empty one.
  list.SetStrictDelimiter(true);
  list.SetDelimitedText("X-A: 1; X-B: two words;");
  EXPECT_EQ(list.ToStringArray(), (Lines{"X-A: 1", " X-B: two words", ""}));
  EXPECT_EQ(list.GetDelimitedText(), "X-A: 1; X-B: two words;");
  // The comma text ignores the list's own settings and leaves them alone.
  EXPECT_EQ(list.GetCommaText(), "\"X-A: 1\",\" X-B: two words\",");
  // Splits at the blank although the list is set to strict and to semicolons.
  list.SetCommaText("p q");
  EXPECT_EQ(list.ToStringArray(), (Lines{"p", "q"}));
  EXPECT_EQ(list.GetDelimiter(), ';');
  EXPECT_TRUE(list.GetStrictDelimiter());

  // Items holding the delimiter or this quote character are written in quotes, and a quote inside
  // is doubled, so both directions give the same text.
  list.SetQuoteChar('\'');
  list.SetDelimitedText("'a;b';'it''s'");
  EXPECT_EQ(list.ToStringArray(), (Lines{"a;b", "it's"}));
  EXPECT_EQ(list.GetDelimitedText(), "'a;b';'it''s'");
}

TEST(TStringList, AssignCopiesLinesButKeepsSettings) {
  TStringList source{"a", "b"};
  TStringList target;
  target.SetLineBreak("\n");
  target.Add("old");
  target.Assign(source);
  EXPECT_EQ(target.GetText(), "a\nb\n");
  // Source and target are the same list. Copying until the source ends would not finish, because
  // each added line lengthens it; two lines must become exactly four.
  target.AddStrings(target);
  EXPECT_EQ(target.ToStringArray(), (Lines{"a", "b", "a", "b"}));
}

TEST(TStringList, StreamsCarryUtf8AndHonourByteOrderMarks) {
  // A byte order mark wins over the encoding passed in: the UTF-16 cases ask for UTF-8 and still
  // decode. In the big-endian one, D83D and DE00 form a surrogate pair that becomes one four-byte
  // UTF-8 character. Without a mark the argument decides, and an invalid byte turns into the
  // replacement character.
  const struct {
    std::string bytes;
    TTextEncoding encoding;
    Lines lines;
  } cases[] = {
      {"a\r\n\xC3\xA9", TTextEncoding::teUTF8, {"a", "\xC3\xA9"}},
      {"\xEF\xBB\xBFx\ny", TTextEncoding::teUTF8, {"x", "y"}},
      {std::string("\xFF\xFE" "a\0\n\0\xE9\0", 8), TTextEncoding::teUTF8, {"a", "\xC3\xA9"}},
      {std::string("\xFE\xFF\0a\xD8\x3D\xDE\x00", 8), TTextEncoding::teUTF8, {"a\xF0\x9F\x98\x80"}},
      {std::string("b\0", 2), TTextEncoding::teUTF16LE, {"b"}},
      {"bad \xFF byte", TTextEncoding::teUTF8, {"bad \xEF\xBF\xBD byte"}},
  };
  for (const auto& c : cases) {
    TStringStream stream(c.bytes);
    TStringList list;
    list.LoadFromStream(stream, c.encoding);
    EXPECT_EQ(list.ToStringArray(), c.lines);
  }

  // Loading reads from the position on.
  TStringStream stream("skip|x\ny");
  stream.SetPosition(5);
  TStringList list;
  list.LoadFromStream(stream);
  EXPECT_EQ(list.ToStringArray(), (Lines{"x", "y"}));

  TStringStream out;
  list.SaveToStream(out);
  // Saved text uses the list's line break, not the "\n" it was loaded with, and starts with no
  // byte order mark.
  EXPECT_EQ(out.DataString(), "x\r\ny\r\n");
}

TEST(TStringList, FilesRoundTrip) {
  std::string dir = (std::filesystem::temp_directory_path() / "kz-strings-XXXXXX").string();
  // mkdtemp replaces the X characters inside dir itself, so the path must be built after this
  // call.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/lines.txt";
  TStringList list{"\xC3\xA9t\xC3\xA9", "", "end"};
  list.SaveToFile(path);
  std::ifstream in(path, std::ios::binary);
  // Read as raw bytes, so that an added mark or a changed line break would show.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\xC3\xA9t\xC3\xA9\r\n\r\nend\r\n");
  TStringList back;
  back.LoadFromFile(path);
  EXPECT_EQ(back.ToStringArray(), list.ToStringArray());
  // A missing file surfaces as the file stream's own open error.
  EXPECT_THROW(back.LoadFromFile(dir + "/missing.txt"), EFOpenError);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kz
