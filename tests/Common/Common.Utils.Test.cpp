/*
 * Pins down the results of the text, path, thread, compression, file and Variant helpers, edge
 * cases included. Many tests walk a local table of inputs and expected results in one loop.
 * BytesOf, ArrayBytes and Content turn texts, byte arrays and streams into plain values that
 * compare by content. Tests that need files run on the UtilsFiles fixture and build their paths
 * with PathOf. The compression tests feed the output of CompressStream to DecompressStream, whole
 * or damaged, so the two must agree on one format. The test that changes the environment puts it
 * back, because the whole process shares it.
 */
#include "Common.Utils.h"

#include <gtest/gtest.h>

#include "../Support/TestFolder.h"
#include "Common.Text.h"
#include <pthread.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Texts = std::vector<std::string>;

// Takes a view, so a caller can pass an explicit length to keep zero bytes; a bare literal would
// end at its first one.
Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Copies the bytes out, so the result compares with a Bytes value and stays valid after a
// temporary Variant is gone.
Bytes ArrayBytes(const Variant& v) {
  const auto bytes = v.ArrayBytes();
  return Bytes(bytes.begin(), bytes.end());
}

// Reads the memory block by its size and not through the stream position, so the position neither
// matters nor moves, and zero bytes in the data are kept.
std::string Content(TMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

using UtilsFiles = testing_support::TTempFolderTest;

TEST(NewUnicodeGuid, GivesThirtyTwoUpperCaseHexDigitsOfARandomGuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string guid = NewUnicodeGuid();
    // Must stop the test on a wrong length, because the fixed indexes 12 and 16 below would
    // otherwise reach past the end of a short text.
    ASSERT_EQ(guid.size(), 32u) << guid;
    for (char c : guid) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << guid;
    EXPECT_EQ(guid[12], '4') << guid;  // version: random
    // The top two bits of this digit are fixed at 1 and 0, which leaves binary 1000 to 1011: 8, 9,
    // A or B.
    EXPECT_NE(std::string("89AB").find(guid[16]), std::string::npos) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// A text with n separators gives n + 1 pieces, so ",a," gives three. The empty text is the
// exception: it gives no piece at all, not one empty piece.
TEST(SplitString, KeepsEmptyPieces) {
  const struct {
    const char* text;
    Texts pieces;
  } cases[] = {
      {"", {}},
      {"abc", {"abc"}},
      {"a,,b", {"a", "", "b"}},
      {",a,", {"", "a", ""}},
      {",", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitString(c.text, ','), c.pieces) << c.text;

  // The 16-bit overload follows the same two rules: empty pieces stay, and an empty text gives an
  // empty list.
  EXPECT_EQ(SplitString(u"\u00E9;;b", u';'), (std::vector<std::u16string>{u"\u00E9", u"", u"b"}));
  EXPECT_TRUE(SplitString(u"", u';').empty());
}

// Both halves are cut at the first separator, so "a::b::c" leaves "b::c" on the right. When the
// separator is absent or empty, both functions return the whole text, so a caller can't tell from
// the right half alone whether a separator was found.
TEST(SeparateLeftRight, SplitAtTheFirstSeparator) {
  const struct {
    const char *text, *separator, *left, *right;
  } cases[] = {
      {"key=value", "=", "key", "value"},
      {"key=", "=", "key", ""},  // ends with the separator
      {"=value", "=", "", "value"},
      {"a::b::c", "::", "a", "b::c"},
      {"plain", "=", "plain", "plain"},
      {"plain", "", "plain", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SeparateLeft(c.text, c.separator), c.left) << c.text;
    EXPECT_EQ(SeparateRight(c.text, c.separator), c.right) << c.text;
  }
}

// The second argument is a set of characters, not a sequence: with "xy", the tail "yx" goes as
// well as the head "xy". Characters inside the text stay, and an empty set trims nothing.
TEST(TrimEx, RemovesTheGivenCharactersAtBothEnds) {
  const struct {
    const char *text, *chars, *want;
  } cases[] = {
      {"xyabcyx", "xy", "abc"}, {"xxxx", "x", ""}, {"", "x", ""},
      {" a b ", " ", "a b"},    {"abc", "", "abc"}, {"axa", "x", "axa"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimEx(c.text, c.chars), c.want) << c.text;
  EXPECT_EQ(TrimEx(u"--\u00E9-", u"-"), u"\u00E9");
  EXPECT_EQ(TrimEx(u"--", u"-"), u"");
}

// "é" (C3 A9) and "ß" (C3 9F) share their first byte, "€" (E2 82 AC) and "₂"
// (E2 82 82) their first two: a byte-wise trim would cut them apart.
TEST(TrimEx, TrimsWholeUtf8Characters) {
  // The ill-formed literals are split in two because a hex escape takes every hex digit that
  // follows: "\xC3a" would be read as one escape and not as a byte and a letter. In the last row
  // the space goes but the lone continuation byte stays, although the set contains it.
  const struct {
    const char *text, *chars, *want;
  } cases[] = {
      {"\u00E9a", "\u00DF", "\u00E9a"},
      {"a\u00E9", "\u00DF", "a\u00E9"},
      {"\u20AC1\u20AC", "\u2082", "\u20AC1\u20AC"},
      {"\u00DF\u00E9\u00DF", "\u00DF", "\u00E9"},
      {"\u00E9x\u00E9", "\u00E9", "x"},
      {"\U0001F600a\U0001F600", "\U0001F600", "a"},
      {"\u20ACa\u20AC", "a\u20AC", ""},
      {"\xC3" "a\xC3", "\xC3", "\xC3" "a\xC3"},  // ill-formed bytes are never trimmed
      {" x\xA9", " \xA9", "x\xA9"},
  };
  for (const auto& c : cases) {
    const std::string got = TrimEx(c.text, c.chars);
    EXPECT_EQ(got, c.want) << c.text;
    // A trim that cut a character in half would turn valid UTF-8 into invalid, so validity has to
    // be the same before and after.
    EXPECT_EQ(IsValidUtf8(got), IsValidUtf8(c.text)) << c.text;
  }
}

// The flag decides whether the rest is lowered: "hELLO" becomes "Hello" with it and "HELLO"
// without. A text that starts with a digit or a non-ASCII character keeps its start, and the
// search does not go on to a later letter: the "t" after "é" stays small.
TEST(UpperCaseFirstChar, UpperCasesTheFirstAsciiLetter) {
  const struct {
    const char* text;
    bool lowerRest;
    const char* want;
  } cases[] = {
      {"hello", false, "Hello"}, {"hELLO", true, "Hello"}, {"hELLO", false, "HELLO"},
      {"", true, ""},            {"1abc", false, "1abc"},  {"\xC3\xA9t\xC3\xA9", false, "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(UpperCaseFirstChar(c.text, c.lowerRest), c.want) << c.text;
}

TEST(SmallHelpers, FromJSDateDoubleQuotedStrIff) {
  // Zero is a special case that gives 0.0. Other inputs are milliseconds since 1970-01-01, turned
  // into days since 1899-12-30, where 1970-01-01 is day 25569: 86400000 ms is one day, so 25569 +
  // 1 = 25570.
  EXPECT_EQ(FromJSDate(0), 0.0);
  EXPECT_EQ(FromJSDate(86400000), 25570.0);
  EXPECT_EQ(FromJSDate(-86400000), 25568.0);
  EXPECT_DOUBLE_EQ(FromJSDate(43200000), 25569.5);

  EXPECT_EQ(DoubleQuotedStr("a\"b\\c"), "\"a\"b\\c\"");  // nothing escaped
  EXPECT_EQ(DoubleQuotedStr(""), "\"\"");

  EXPECT_EQ(iff(true, 1, 2), 1);
  // The explicit type makes the result a std::string, so the comparison is by content and not
  // between the addresses of two literals.
  EXPECT_EQ(iff<std::string>(false, "a", "b"), "b");
  int x = 0, y = 0;
  EXPECT_EQ(iff(false, &x, &y), &y);
}

// A line feed goes in just when the builder has content that does not already end in one. "\r\n"
// ends in a line feed too, so nothing is added after it.
TEST(TStringBuilderHelper, NewLineEndsAnUnfinishedLineOnly) {
  const struct {
    const char *builder, *text, *want;
  } cases[] = {
      {"", "from ", "from "},  // an empty builder gets no line feed
      {"select *", "from ", "select *\nfrom "},
      {"select *\n", "from ", "select *\nfrom "},
      {"select *\r\n", "from ", "select *\r\nfrom "},
  };
  for (const auto& c : cases) {
    std::string builder = c.builder;
    // The addresses are compared to show that the caller's own builder comes back, which allows
    // calls to be chained.
    EXPECT_EQ(&TStringBuilderHelper::NewLine(builder, c.text), &builder);
    EXPECT_EQ(builder, c.want) << c.builder;
  }
}

// A slash is added where the first path lacks one, an empty side yields the other side unchanged,
// and an absolute second path replaces the first. The backslash counts as an ordinary character,
// so "b\c" is joined as it stands.
TEST(TPathHelper, SmartCombine) {
  const struct {
    const char *path1, *path2, *want;
  } cases[] = {
      {"", "b", "b"},         {"a", "", "a"},          {"a", "b/c", "a/b/c"},
      {"a/", "b", "a/b"},     {"a", "/abs/x", "/abs/x"}, {"/r/a", "b\\c", "/r/a/b\\c"},
  };
  for (const auto& c : cases) EXPECT_EQ(TPathHelper::SmartCombine(c.path1, c.path2), c.want) << c.path1;

  // The lengths are given explicitly because a zero byte would end a plain literal. Such a byte is
  // refused in either argument, which is why each bad text is tried on both sides.
  for (const std::string& bad : {std::string("a\0b", 3), std::string("\0", 1)}) {
    try {
      TPathHelper::SmartCombine("dir", bad);
      ADD_FAILURE() << "no error";
    } catch (const EArgumentException& e) {
      EXPECT_STREQ(e.what(), "Invalid characters in path");
    }
    EXPECT_THROW(TPathHelper::SmartCombine(bad, "x"), EArgumentException);
  }
  // The path comes back without any prefix or other change.
  EXPECT_EQ(TPathHelper::ToLongPath("a/b"), "a/b");
}

// The system limit for a thread name is 16 bytes including the closing zero, which leaves 15 for
// the text: "a-very-long-thread-name" is cut after "a-very-long-thr".
TEST(SetThreadName, CutsTheNameToFifteenBytes) {
  const struct {
    const char *name, *want;
  } cases[] = {{"worker", "worker"}, {"a-very-long-thread-name", "a-very-long-thr"}};
  for (const auto& c : cases) {
    std::string seen;
    // A new thread takes the name, so the thread that runs the tests keeps its own. The join comes
    // before the check on seen, so the write to it is finished when it is read.
    std::thread([&] {
      SetThreadName(c.name);
      char buffer[16] = {};
      ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
      seen = buffer;
    }).join();
    EXPECT_EQ(seen, c.want);
  }
}

// The user name comes from USER when that has a value; an empty USER falls back to the account
// entry of the current user id.
TEST(LocalNames, ComeFromTheSystemAndTheEnvironment) {
  utsname system{};
  ASSERT_EQ(::uname(&system), 0);
  EXPECT_EQ(GetLocalComputerName(), system.nodename);

  const char* saved = std::getenv("USER");
  // The value is copied at once because the setenv calls below may invalidate the pointer from
  // getenv. Afterwards the pointer serves just to tell whether the variable was set at all.
  const std::string savedUser = saved ? saved : "";
  ::setenv("USER", "someone", 1);
  EXPECT_EQ(GetLocalUserName(), "someone");
  ::setenv("USER", "", 1);
  const passwd* entry = ::getpwuid(::getuid());
  EXPECT_EQ(GetLocalUserName(), entry ? entry->pw_name : "");
  // A variable that was unset before has to be removed again, since setting it to an empty text
  // would leave a different environment for later tests.
  if (saved)
    ::setenv("USER", savedUser.c_str(), 1);
  else
    ::unsetenv("USER");
}

// Each call writes its text and one line feed. The empty call therefore adds a blank line, and the
// captured output ends in two line feeds.
TEST(Trace, WritesEveryByteOfNonAsciiText) {
  const std::string text = "gr\xC3\xBC\xC3\x9F dich \xE2\x9C\x93 \xF0\x9F\x98\x80";
  ::testing::internal::CaptureStdout();
  Trace(text);
  Trace("");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), text + "\n\n");
}

// A null source is accepted and treated like an empty one. Neither produces a compressed block of
// length zero: the target stays at 0 bytes, without even a header. The overload that returns a new
// stream gives an empty stream, not null.
TEST(CompressStream, EmptyOrMissingSourceWritesNothing) {
  TMemoryStream empty, target;
  CompressStream(&empty, target);
  CompressStream(nullptr, target);
  EXPECT_EQ(target.Size(), 0);
  EXPECT_EQ(CompressStream(&empty)->Size(), 0);
}

TEST(CompressStream, WritesFastestZlibThatInflatesBack) {
  // The sizes run from a single byte to 3145733 bytes, which is not a round number, so a last
  // partly filled buffer has to be handled.
  for (const size_t size : {size_t{1}, size_t{1000}, size_t{3} * 1024 * 1024 + 5}) {
    std::string data(size, '\0');
    uint32_t state = 12345;
    // A fixed start value gives the same data on every run. The unsigned product wraps at 32 bits,
    // the shift keeps the top byte, and the mask leaves values from 0 to 63, so the data is varied
    // but still compressible.
    for (char& c : data) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24 & 0x3F);
    TStringStream source(data);
    source.SetPosition(static_cast<int64_t>(size));  // compressed from position 0 all the same
    const TSmartPointer<TMemoryStream> packed = CompressStream(&source);
    ASSERT_GE(packed->Size(), 2);
    // These two bytes form the zlib header: 0x78 stands for deflate with a 32 KiB window, 0x01 for
    // the fastest level. Read as one number they are 30721 = 31 * 991, and the format demands a
    // multiple of 31.
    EXPECT_EQ(packed->Memory()[0], 0x78);
    EXPECT_EQ(packed->Memory()[1], 0x01);

    TMemoryStream unpacked;
    // The limit equals the exact output size, so reaching the limit must be allowed; going past it
    // is the error.
    DecompressStream(*packed, unpacked, static_cast<int64_t>(size));
    EXPECT_EQ(Content(unpacked), data) << size;
  }
}

// 5 MiB shrink to less than 64 KiB, a ratio above 80, so the output can't be sized from the input
// and has to grow while inflating.
TEST(DecompressStream, InflatesOutputManyTimesLargerThanItsInput) {
  const std::string zeros(5 * 1024 * 1024, '\0');
  TStringStream source(zeros);
  const TSmartPointer<TMemoryStream> packed = CompressStream(&source);
  EXPECT_LT(packed->Size(), 65536);
  TMemoryStream unpacked;
  DecompressStream(*packed, unpacked, static_cast<int64_t>(zeros.size()));
  EXPECT_EQ(Content(unpacked), zeros);
}

TEST(DecompressStream, RefusesBadInput) {
  TStringStream source(std::string(5000, 'k'));
  const TSmartPointer<TMemoryStream> packed = CompressStream(&source);
  const std::string good = Content(*packed);

  std::string corrupt = good;
  // The header becomes 0x7802 = 30722, which leaves 1 when divided by 31.
  corrupt[1] = '\x02';  // header check fails
  std::string flipped = good;
  // The last four bytes of a zlib stream are the checksum. XOR with a nonzero value is certain to
  // change the byte, whatever it was.
  flipped[good.size() - 1] ^= 0x55;  // Adler-32 mismatch

  // Rows that test damaged data use a limit of 1048576 bytes, far above the 5000 bytes of output,
  // so the limit can't be what fails. The last row takes intact data and a limit one byte too
  // small.
  const struct {
    std::string bytes;
    int64_t limit;
    const char* message;
  } cases[] = {
      {corrupt, 1 << 20, "Invalid compressed data"},
      {flipped, 1 << 20, "Invalid compressed data"},
      {good.substr(0, good.size() / 2), 1 << 20, "Compressed data is truncated"},
      {good + "x", 1 << 20, "Unexpected bytes after the compressed data"},
      {good, 4999, "Decompressed data exceeds 4999 bytes"},
  };
  for (const auto& c : cases) {
    TStringStream input(c.bytes);
    TMemoryStream output;
    try {
      DecompressStream(input, output, c.limit);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const EDecompressionError& e) {
      // Looks for the expected words inside the message, so further text around them does not fail
      // the test.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(StreamToBytes, ReadsFromTheStartAndLeavesTheStreamAtItsEnd) {
  TStringStream stream("abc");
  stream.SetPosition(2);
  EXPECT_EQ(StreamToBytes(stream), BytesOf("abc"));
  EXPECT_EQ(stream.GetPosition(), 3);
}

// Writing replaces the old content, while appending adds to it and creates the file when it does
// not exist, as "new.txt" shows.
TEST_F(UtilsFiles, FileHelperWritesAppendsAndReads) {
  const std::string path = PathOf("text.txt");
  TFileHelper::WriteAllTextEx(path, "first\xC3\xA9");
  EXPECT_EQ(ReadFile(path), "first\xC3\xA9");  // no byte-order mark
  TFileHelper::WriteAllTextEx(path, "one", false, true);
  TFileHelper::AppendAllTextEx(path, "+two");
  TFileHelper::AppendAllTextEx(PathOf("new.txt"), "created", true, true);
  EXPECT_EQ(TFileHelper::ReadAllTextEx(path), "one+two");
  EXPECT_EQ(TFileHelper::ReadAllTextEx(PathOf("new.txt"), TTextEncoding::teUTF8, true), "created");

  // The leading FF FE marks UTF-16 with the low byte first; the reader follows the mark and drops
  // it from the result. The temporary ofstream closes at the end of the statement, so the data is
  // on disk before the read.
  std::ofstream(PathOf("utf16.txt"), std::ios::binary) << std::string("\xFF\xFEh\0i\0", 6);
  EXPECT_EQ(TFileHelper::ReadAllTextEx(PathOf("utf16.txt")), "hi");
  // Without a mark the caller has to name the encoding: here each character has its high byte
  // first.
  std::ofstream(PathOf("be.txt"), std::ios::binary) << std::string("\0h\0i", 4);
  EXPECT_EQ(TFileHelper::ReadAllTextEx(PathOf("be.txt"), TTextEncoding::teUTF16BE), "hi");
}

TEST_F(UtilsFiles, FileHelperErrors) {
  const std::string missing = PathOf("missing.txt");
  try {
    TFileHelper::ReadAllTextEx(missing);
    FAIL() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Path(), missing);
    EXPECT_NE(std::string(e.what()).find("Cannot open file"), std::string::npos) << e.what();
  }

  // A file held exclusively: without retry the error comes at once; with it,
  // after a bounded number of attempts.
  const std::string held = PathOf("held.txt");
  TFileHelper::WriteAllTextEx(held, "held");
  // Keeps the file open exclusively until the test ends, so each of the calls below meets the
  // conflict.
  TFileStream holder(held, fmOpenReadWrite | fmShareExclusive);
  EXPECT_THROW(TFileHelper::WriteAllTextEx(held, "x", false, true), EFCreateError);
  EXPECT_THROW(TFileHelper::AppendAllTextEx(held, "x", true, false), EFOpenError);
  EXPECT_THROW(TFileHelper::ReadAllTextEx(held, TTextEncoding::teUTF8, true), EInOutError);
  // The refused calls must leave the file as it was; a write that emptied it before failing would
  // show here.
  EXPECT_EQ(ReadFile(held), "held");
}

// ---------------------------------------------------------------------------
// TVarUtils

Variant IntArray(std::initializer_list<int32_t> values) {
  // The upper bound is the last index, so an empty list gives the bounds 0 to -1, which is an
  // array without elements.
  Variant array = Variant::CreateArray(varInteger, 0, static_cast<int32_t>(values.size()) - 1);
  int32_t i = 0;
  for (int32_t value : values) array.SetElement(i++, Variant(value));
  return array;
}

TEST(TVarUtils, IsSameComparesArraysByContent) {
  const Variant bytes = Variant::ByteArray(BytesOf("abc"));
  // {1, 2} and {1, 3} differ first at byte 4 of 8, so comparing as many bytes as there are
  // elements would miss it. Values of different kinds are equal when they convert to the same
  // value, and a comparison that fails counts as different.
  const struct {
    Variant a, b;
    bool same;
  } cases[] = {
      {bytes, Variant::ByteArray(BytesOf("abc")), true},
      {bytes, Variant::ByteArray(BytesOf("abd")), false},
      {bytes, Variant::ByteArray(BytesOf("ab")), false},
      {IntArray({1, 2}), IntArray({1, 2}), true},
      {IntArray({1, 2}), IntArray({1, 3}), false},  // differs past the first bytes
      {Variant::ArrayOf({Variant("x"), Variant(1)}), Variant::ArrayOf({Variant("x"), Variant(1)}), true},
      {Variant::ArrayOf({Variant("x")}), Variant::ArrayOf({Variant("y")}), false},
      {Variant(int32_t(1)), Variant(1.0), true},
      {Variant("abc"), Variant(int32_t(3)), false},  // comparison error
      {bytes, Variant("abc"), false},
      {Variant::Null(), Variant::Null(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TVarUtils::IsSame(c.a, c.b), c.same) << VarTypeName(c.a.VarType());
    EXPECT_EQ(TVarUtils::IsNotSame(c.a, c.b), !c.same);
  }
  EXPECT_FALSE(TVarUtils::IsSameSimple(Variant("abc"), Variant(int32_t(3))));
  EXPECT_TRUE(TVarUtils::IsNotSameSimple(Variant("abc"), Variant(int32_t(3))));
  EXPECT_TRUE(TVarUtils::IsSameSimple(Variant("3"), Variant(int32_t(3))));
  EXPECT_FALSE(TVarUtils::IsNotSameSimple(Variant("3"), Variant(int32_t(3))));
}

// Texts go out as UTF-8, byte texts and flat arrays as their raw bytes. A number or an array of
// Variants writes nothing but still obeys the reset, whereas Empty and Null leave the position
// alone.
TEST(TVarUtils, VariantToStreamWritesTheValueBytes) {
  const struct {
    Variant value;
    std::string bytes;
    bool moves;  // whether a reset rewinds the stream
  } cases[] = {
      {Variant(), "", false},
      {Variant::Null(), "", false},
      {Variant::ByteArray(BytesOf(std::string_view("a\0b", 3))), std::string("a\0b", 3), true},
      {IntArray({1}), std::string("\1\0\0\0", 4), true},
      {Variant("\xC3\xA9"), "\xC3\xA9", true},
      {Variant::WideText("w\xC3\xA9"), "w\xC3\xA9", true},
      {Variant::ByteText("\xE9"), "\xE9", true},
      {Variant(int32_t(5)), "", true},
      {Variant::ArrayOf({Variant("x")}), "", true},
  };
  for (const auto& c : cases) {
    for (const bool reset : {false, true}) {
      // The stream already holds "#", with the position behind it, so the test sees that writing
      // starts at the current position. For "é" the position ends at 3 without the reset and at 0
      // with it.
      TStringStream stream("#");
      stream.SetPosition(1);
      TVarUtils::VariantToStream(c.value, stream, reset);
      EXPECT_EQ(stream.DataString(), "#" + c.bytes);
      EXPECT_EQ(stream.GetPosition(), reset && c.moves ? 0 : 1 + static_cast<int64_t>(c.bytes.size()));
    }
    const TSmartPointer<TMemoryStream> own = TVarUtils::VariantToStream(c.value, false);
    EXPECT_EQ(Content(*own), c.bytes);
  }
}

// Unlike VariantToStream, this conversion writes Unicode text as UTF-16, low byte first: U+1F600
// is the pair D83D DE00 and gives 3D D8 00 DE. Byte texts keep one byte per character. An empty
// text counts as a possible blob, yet its array is an Empty Variant.
TEST(TVarUtils, BlobConversions) {
  const struct {
    Variant value;
    bool blob;
    bool array;
    Bytes bytes;
  } cases[] = {
      {Variant("A"), true, true, {0x41, 0x00}},  // two bytes per character
      {Variant("\xC3\xA9"), true, true, {0xE9, 0x00}},
      {Variant::WideText("\xF0\x9F\x98\x80"), true, true, {0x3D, 0xD8, 0x00, 0xDE}},
      {Variant::ByteText("ab"), true, true, {'a', 'b'}},
      {Variant(""), true, false, {}},
      {Variant::ByteArray(BytesOf("xy")), true, true, {'x', 'y'}},
      {Variant(int32_t(7)), false, false, {}},
      {Variant::Null(), false, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TVarUtils::VarCanBeBlob(c.value), c.blob);
    const Variant array = TVarUtils::VariantBlobToArray(c.value);
    if (!c.array) {
      EXPECT_TRUE(array.IsEmpty());
      continue;
    }
    EXPECT_EQ(array.VarType(), varArray | varByte);
    EXPECT_EQ(ArrayBytes(array), c.bytes);
  }
  const Variant ints = IntArray({1, 2});
  EXPECT_TRUE(TVarUtils::IsSame(TVarUtils::VariantBlobToArray(ints), ints));
}

// The two conversions differ for Empty and Null: the array form gives no entry, the list form one
// empty line. Dates without a value and interfaces give an empty text in both.
TEST(TVarUtils, DisplayTextLists) {
  const Variant mixed =
      Variant::ArrayOf({Variant(int32_t(1)), Variant("x"), Variant::Null(), Variant::FromDateTime(0.0)});
  const struct {
    Variant value;
    Texts array;  // VariantToStringArray
    Texts lines;  // VariantToStrings
  } cases[] = {
      {Variant::FromDateTime(0.0), {""}, {""}},
      {Variant::FromDateTime(NullDate), {""}, {""}},
      {Variant::Null(), {}, {""}},
      {Variant(), {}, {""}},
      {Variant(int32_t(5)), {"5"}, {"5"}},
      {Variant(Ref<IInterface>()), {""}, {""}},
      {mixed, {"1", "x", "", ""}, {"1", "x", "", ""}},
      {IntArray({}), {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TVarUtils::VariantToStringArray(c.value), c.array);
    // Starts with an old entry to show that the list is cleared first and not extended.
    TStringList list{"old"};
    EXPECT_EQ(&TVarUtils::VariantToStrings(c.value, list), &list);
    EXPECT_EQ(list.ToStringArray(), c.lines);
  }

  // Here elements keep their kind, so Null stays Null and does not become an empty text. A value
  // that is no array gives an empty vector.
  const std::vector<Variant> elements = TVarUtils::VariantToVariantArray(mixed);
  ASSERT_EQ(elements.size(), 4u);
  EXPECT_EQ(elements[1].AsString(), "x");
  EXPECT_TRUE(elements[2].IsNull());
  EXPECT_TRUE(TVarUtils::VariantToVariantArray(Variant("x")).empty());
}

TEST(TVarUtils, ByteArrayConversions) {
  EXPECT_TRUE(TVarUtils::BytesToVariantArray({}).IsEmpty());
  const Variant bytes = TVarUtils::BytesToVariantArray(BytesOf("hi"));
  EXPECT_EQ(bytes.VarType(), varArray | varByte);
  EXPECT_EQ(bytes.ArrayLowBound(), 0);
  EXPECT_EQ(TVarUtils::VariantArrayToBytes(bytes), BytesOf("hi"));
  // Each element gives its four bytes with the lowest first: 258 = 0x0102 becomes 2, 1, 0, 0. An
  // array of Variants has no such flat bytes and gives none.
  EXPECT_EQ(TVarUtils::VariantArrayToBytes(IntArray({1, 258})), (Bytes{1, 0, 0, 0, 2, 1, 0, 0}));
  EXPECT_TRUE(TVarUtils::VariantArrayToBytes(Variant::ArrayOf({Variant(1)})).empty());
  EXPECT_TRUE(TVarUtils::VariantArrayToBytes(Variant("text")).empty());
  EXPECT_EQ(TVarUtils::VariantArrayToUtf8String(bytes), "hi");
  EXPECT_EQ(TVarUtils::VariantArrayToAnsiString(bytes), "hi");
  EXPECT_EQ(TVarUtils::VariantArrayToUtf8String(Variant::ByteArray(Bytes{})), "");

  // The flag selects the encoding of valid text: UTF-8 as it is, or two bytes per UTF-16 unit, so
  // "é" is C3 A9 or E9 00.
  const struct {
    std::string text;
    bool utf8;
    Bytes bytes;
  } texts[] = {
      {"\xC3\xA9", true, {0xC3, 0xA9}},
      {"\xC3\xA9", false, {0xE9, 0x00}},
      {"\xFF", true, {0xFF}},  // 8-bit text: its bytes as they are
  };
  for (const auto& c : texts) EXPECT_EQ(ArrayBytes(TVarUtils::StringToVariantArray(c.text, c.utf8)), c.bytes);
  EXPECT_TRUE(TVarUtils::StringToVariantArray("", true).IsEmpty());
  EXPECT_TRUE(TVarUtils::StringToVariantArray("", false).IsEmpty());
}

// A null stream gives Empty, but an empty stream gives a byte array with no elements; callers can
// tell the two apart.
TEST(TVarUtils, StreamConversions) {
  EXPECT_TRUE(TVarUtils::StreamToVariant(nullptr).IsEmpty());
  TMemoryStream empty;
  const Variant none = TVarUtils::StreamToVariant(&empty);
  EXPECT_EQ(none.VarType(), varArray | varByte);
  EXPECT_EQ(none.ArrayCount(), 0u);

  TStringStream stream("d\xC3\xA9j\xC3\xA0");
  // The position lies in the middle of the data, yet all six bytes are expected: the conversion
  // starts from the beginning.
  stream.SetPosition(3);
  EXPECT_EQ(ArrayBytes(TVarUtils::StreamToVariant(&stream)), BytesOf("d\xC3\xA9j\xC3\xA0"));

  // The flag decides what an empty stream means: Null when true, an empty text when false.
  EXPECT_TRUE(TVarUtils::StreamToVariantString(empty, true).IsNull());
  const Variant blank = TVarUtils::StreamToVariantString(empty, false);
  EXPECT_EQ(blank.VarType(), varUString);
  EXPECT_EQ(blank.AsString(), "");
  stream.SetPosition(5);
  const Variant text = TVarUtils::StreamToVariantString(stream, true);
  EXPECT_EQ(text.VarType(), varUString);
  EXPECT_EQ(text.AsString(), "d\xC3\xA9j\xC3\xA0");
  TStringStream bad("a\xFF");
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, whose UTF-8 form is
  // EF BF BD.
  EXPECT_EQ(TVarUtils::StreamToVariantString(bad, false).AsString(), "a\xEF\xBF\xBD");
}

TEST_F(UtilsFiles, FileToVariant) {
  std::ofstream(PathOf("blob.bin"), std::ios::binary) << std::string("\0\1\2", 3);
  EXPECT_EQ(ArrayBytes(TVarUtils::FileToVariant(PathOf("blob.bin"))), (Bytes{0, 1, 2}));
  EXPECT_THROW(TVarUtils::FileToVariant(PathOf("missing.bin")), EFOpenError);
}

TEST(TVarUtils, TextArrays) {
  const std::vector<std::string> texts{"a", "\xC3\xA9"};
  // The elements are Variants that hold Unicode text, counted from 0. An empty input still gives
  // an array, with a count of 0.
  const Variant array = TVarUtils::StringArrayToVariantArray(texts);
  EXPECT_EQ(array.VarType(), varArray | varVariant);
  EXPECT_EQ(array.ArrayLowBound(), 0);
  EXPECT_EQ(array.ArrayHighBound(), 1);
  EXPECT_EQ(array.GetElement(1).VarType(), varUString);
  EXPECT_EQ(TVarUtils::VariantToStringArray(array), texts);
  EXPECT_EQ(TVarUtils::GuidArrayToVariantArray(texts).GetElement(0).AsString(), "a");

  TStringList list{"x", "y", ""};
  const Variant fromList = TVarUtils::StringsToVariantArray(list);
  EXPECT_EQ(TVarUtils::VariantToStringArray(fromList), (Texts{"x", "y", ""}));
  EXPECT_EQ(TVarUtils::StringArrayToVariantArray({}).ArrayCount(), 0u);
}

// The default replaces values that have nothing to show: Empty, Null, an empty text and the zero
// date. For byte arrays VariantToString repairs invalid UTF-8, while the other two return the
// bytes untouched.
TEST(TVarUtils, VariantToStringForms) {
  const Variant badBytes = Variant::ByteArray(BytesOf("a\xFF"));
  const struct {
    Variant value;
    const char* text;  // VariantToString
    const char* raw;   // VariantToUtf8String
  } cases[] = {
      {Variant::ByteArray(BytesOf("hi")), "hi", "hi"},
      {badBytes, "a\xEF\xBF\xBD", "a\xFF"},
      {Variant::Null(), "dflt", "dflt"},
      {Variant(), "dflt", "dflt"},
      {Variant(""), "dflt", "dflt"},
      {Variant::FromDateTime(0.0), "dflt", "dflt"},
      {Variant(int32_t(42)), "42", "42"},
      {Variant(true), "True", "True"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TVarUtils::VariantToString(c.value, "dflt"), c.text);
    EXPECT_EQ(TVarUtils::VariantToUtf8String(c.value, "dflt"), c.raw);
    EXPECT_EQ(TVarUtils::VariantToAnsiString(c.value, "dflt"), c.raw);
  }
}

}  // namespace
}  // namespace kz
