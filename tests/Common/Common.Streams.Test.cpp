/*
 * Tests the memory, string, bytes, file and buffered file streams for their shared contract:
 * position, seeking, short transfers, copying and resizing. Contents are mostly compared through
 * ReadAll for streams and ReadFile for files on disk. Memory stream tests also cover the spare
 * block that a freed stream leaves for the next one on the thread. File tests run in a temporary
 * folder and use inner blocks, because closing a stream releases its share lock and writes out its
 * pending bytes. The buffered stream is checked against a memory stream that performs the same
 * random steps.
 */
#include "Common.Streams.h"

#include <gtest/gtest.h>

#include "../Support/TestFolder.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kz {
namespace {

namespace fs = std::filesystem;

using StreamFiles = testing_support::TTempFolderTest;

// Reads from the start whatever the position was, and leaves the position at the end, which some
// checks below rely on. ReadBuffer raises if fewer bytes arrive than GetSize promised.
std::string ReadAll(TStream& stream) {
  std::string bytes(static_cast<size_t>(stream.GetSize()), '\0');
  stream.SetPosition(0);
  stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

TEST(TMemoryStream, ReadsWritesAndSeeksLikeAFile) {
  TMemoryStream stream;
  stream.WriteBuffer("abcdef", 6);
  EXPECT_EQ(stream.GetPosition(), 6);
  // Six bytes are written, so 6 - 2 gives 4 here and 6 - 1 gives 5 from the end below.
  EXPECT_EQ(stream.Seek(-2, TSeekOrigin::soCurrent), 4);
  EXPECT_EQ(stream.Seek(-1, TSeekOrigin::soEnd), 5);
  EXPECT_EQ(stream.Seek(1, TSeekOrigin::soBeginning), 1);
  char buffer[8] = {};
  EXPECT_EQ(stream.Read(buffer, 8), 5);  // short at the end
  EXPECT_EQ(std::string(buffer, 5), "bcdef");
  EXPECT_EQ(stream.Read(buffer, 8), 0);

  // Writing past the end fills the gap with zeros.
  stream.SetPosition(8);
  stream.WriteBuffer("Z", 1);
  // The length is passed because a string built from the bare literal would stop at its first zero
  // byte. Bytes 6 and 7 are the gap, "Z" is byte 8.
  EXPECT_EQ(ReadAll(stream), std::string("abcdef\0\0Z", 9));

  // Shrinking pulls a position beyond the new end back to it.
  stream.SetPosition(9);
  stream.SetSize(3);
  EXPECT_EQ(stream.GetPosition(), 3);
  EXPECT_EQ(ReadAll(stream), "abc");

  // The target would be 3 - 4 = -1. The seek throws and must leave the position at 3, where
  // ReadAll put it.
  EXPECT_THROW(stream.Seek(-4, TSeekOrigin::soEnd), EStreamError);
  EXPECT_EQ(stream.GetPosition(), 3);

  stream.Clear();
  EXPECT_EQ(stream.GetSize(), 0);
  EXPECT_EQ(stream.GetPosition(), 0);
}

// Large streams grow through the thread's spare block, which holds the
// bytes of the stream freed before: none of them may show through a gap or
// an enlargement of the next one.
TEST(TMemoryStream, GrowsPieceByPieceAndShowsNothingOfAReusedBlock) {
  const std::size_t large = kSpareBlockFrom * 4;
  // Round 0 leaves its block behind when the stream is destroyed, so rounds 1 and 2 are the ones
  // that could show old letters.
  for (int round = 0; round < 3; ++round) {
    TMemoryStream stream;
    std::string expected;
    for (std::size_t i = 0; expected.size() < large; ++i) {
      // Lengths run from 1 to 97 and letters through a to z. The two cycles differ, so the stream
      // has to grow at many different offsets within a piece.
      const std::string piece(1 + i % 97, static_cast<char>('a' + i % 26));
      stream.WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
      expected += piece;
    }
    // A gap and an enlargement, both beyond what was written.
    stream.SetPosition(stream.GetSize() + 10);
    // The old bytes are letters, so a gap that was not zeroed would differ from the ten zeros
    // expected.
    stream.WriteBuffer("Z", 1);
    expected += std::string(10, '\0') + "Z";
    stream.SetSize(stream.GetSize() + 5);
    expected += std::string(5, '\0');
    ASSERT_EQ(ReadAll(stream), expected) << "round " << round;
  }
  TBytesStream small(std::vector<uint8_t>{1, 2});
  small.SetSize(kSpareBlockFrom + 1);
  // Of the kSpareBlockFrom + 1 bytes, two hold 1 and 2, which leaves kSpareBlockFrom - 1 that must
  // be zero.
  EXPECT_EQ(std::count(small.Bytes().begin(), small.Bytes().end(), 0), static_cast<std::ptrdiff_t>(kSpareBlockFrom - 1));
}

// A stream that outgrew the spare limit leaves a spare of the limit's size
// holding its first bytes, so the next large stream starts from memory that
// is mapped already; nothing larger is kept.
TEST(TMemoryStream, AStreamPastTheSpareLimitLeavesALimitSizedSpare) {
  std::size_t capacity = 0;
  // Empties the thread's spare left by earlier streams, so that the block found below can only
  // come from this test. Taking a block passes ownership to the caller, and free accepts null if
  // there was none.
  std::free(TakeSpareBlock(0, capacity));
  {
    TMemoryStream stream;
    // One byte past the limit is the smallest size that forces the spare to be cut down.
    stream.SetSize(static_cast<int64_t>(kSpareBlockUpTo) + 1);
    stream.SetPosition(0);
    stream.WriteBuffer("kept", 4);
  }
  void* spare = TakeSpareBlock(0, capacity);
  ASSERT_NE(spare, nullptr);
  EXPECT_EQ(capacity, kSpareBlockUpTo);
  EXPECT_EQ(std::string(static_cast<const char*>(spare), 4), "kept");
  // Hands the block back; since it was taken above, it would leak otherwise.
  GiveSpareBlock(spare, capacity);
}

TEST(TStream, ReadBufferAndWriteBufferRaiseOnShortTransfers) {
  TStringStream stream("abc");
  char buffer[4];
  try {
    // Three bytes are there and four are asked for. Read would return 3, ReadBuffer has to raise.
    stream.ReadBuffer(buffer, 4);
    FAIL() << "no error";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }

  // A stream that accepts only part of every write.
  struct THalfWriter final : TMemoryStream {
    // Reports 2 of 4 bytes as written. WriteBuffer must go through this override and compare the
    // count to notice.
    int64_t Write(const void* buffer, int64_t count) override { return TMemoryStream::Write(buffer, count / 2); }
  } half;
  try {
    half.WriteBuffer("abcd", 4);
    FAIL() << "no error";
  } catch (const EWriteError& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
  }
}

TEST(TStream, CopyFromCopiesFromPositionOrWholeSource) {
  TStringStream source("0123456789");
  source.SetPosition(6);
  TMemoryStream target;
  // Count 0: the whole source from its start, whatever its position.
  EXPECT_EQ(target.CopyFrom(source, 0), 10);
  EXPECT_EQ(ReadAll(target), "0123456789");

  source.SetPosition(2);
  TMemoryStream part;
  // A count above 0 starts at the source's position and moves it on: bytes 2 to 4, leaving it at
  // 5.
  EXPECT_EQ(part.CopyFrom(source, 3), 3);
  EXPECT_EQ(ReadAll(part), "234");
  EXPECT_EQ(source.GetPosition(), 5);

  EXPECT_THROW(part.CopyFrom(source, 6), EReadError);  // only 5 remain

  TMemoryStream empty, none;
  // An empty source with count 0 is a valid copy of nothing, not a read error.
  EXPECT_EQ(none.CopyFrom(empty, 0), 0);
}

TEST(TStream, CopyFromMovesMoreThanOneBuffer) {
  // The extra 17 bytes keep the size from being a whole number of MiB, so the last piece is a
  // partial one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, which does not divide into power-of-two block sizes, so a
  // block copied twice or out of order would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  TStringStream source(big);
  TMemoryStream target;
  EXPECT_EQ(target.CopyFrom(source, 0), static_cast<int64_t>(big.size()));
  EXPECT_EQ(ReadAll(target), big);
}

TEST(TMemoryStream, LoadAndSaveTakeTheWholeContent) {
  TStringStream source("hello");
  source.SetPosition(3);
  TMemoryStream stream;
  stream.LoadFromStream(source);  // from the source's start
  EXPECT_EQ(ReadAll(stream), "hello");
  ASSERT_NE(stream.Memory(), nullptr);
  EXPECT_EQ(stream.Memory()[1], 'e');

  TStringStream target("XY");
  target.SetPosition(2);
  // The stream's own position must not matter: five bytes arrive, not just the one left after
  // position 4.
  stream.SetPosition(4);
  stream.SaveToStream(target);  // all of it, at the target's position
  EXPECT_EQ(target.DataString(), "XYhello");
}

TEST(TStringStream, HoldsTextAsBytes) {
  TStringStream stream("h\xC3\xA9llo");
  EXPECT_EQ(stream.GetPosition(), 0);
  // Counts are bytes, not characters: "h" takes one and the accented letter two.
  EXPECT_EQ(stream.ReadString(3), "h\xC3\xA9");
  // Asking for more than is left returns the rest without raising. The position is then at the
  // end, so the next write appends.
  EXPECT_EQ(stream.ReadString(99), "llo");
  stream.WriteString("!");
  EXPECT_EQ(stream.DataString(), "h\xC3\xA9llo!");

  TBytesStream bytes({1, 2, 3});
  // A stream built from bytes would otherwise be written at its current position, so the seek
  // makes this an append.
  bytes.Seek(0, TSeekOrigin::soEnd);
  bytes.WriteBuffer("\x04", 1);
  EXPECT_EQ(bytes.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(StreamFiles, MemoryStreamSavesAndLoadsFiles) {
  // The zero byte in the middle would cut the content short if any step treated it as a C string.
  TStringStream stream(std::string("a\0b", 3));
  stream.SaveToFile(PathOf("m.bin"));
  EXPECT_EQ(ReadFile(PathOf("m.bin")), std::string("a\0b", 3));
  TMemoryStream loaded;
  loaded.LoadFromFile(PathOf("m.bin"));
  EXPECT_EQ(ReadAll(loaded), std::string("a\0b", 3));
}

TEST_F(StreamFiles, OpenModes) {
  const std::string path = PathOf("f.txt");
  WriteFile(path, "old content");
  {
    TFileStream file(path, fmOpenRead);
    EXPECT_EQ(file.GetSize(), 11);
    // The open itself succeeds; the error comes from the write, because the mode allows reading
    // only.
    EXPECT_THROW(file.WriteBuffer("x", 1), EWriteError);
  }
  {
    TFileStream file(path, fmOpenReadWrite);
    file.Seek(4, TSeekOrigin::soBeginning);
    // Overwrites in place without cutting the rest: "old content" becomes "old NEWtent".
    file.WriteBuffer("NEW", 3);
    file.SetPosition(0);
    char buffer[7];
    file.ReadBuffer(buffer, 7);
    EXPECT_EQ(std::string(buffer, 7), "old NEW");
  }
  {
    // Opening for writing keeps the content, unlike fmCreate below, so the "!" lands after the
    // existing 11 bytes.
    TFileStream file(path, fmOpenWrite);
    file.Seek(0, TSeekOrigin::soEnd);
    file.WriteBuffer("!", 1);
  }
  EXPECT_EQ(ReadFile(path), "old NEWtent!");
  {
    TFileStream file(path, fmCreate);  // truncates
    EXPECT_EQ(file.GetSize(), 0);
    file.WriteBuffer("fresh", 5);
    file.SetSize(3);
  }
  EXPECT_EQ(ReadFile(path), "fre");
}

TEST_F(StreamFiles, OpenErrorsNameTheFile) {
  const struct {
    std::string path;
    uint16_t mode;
    bool create;
  } cases[] = {
      {PathOf("missing.txt"), fmOpenRead, false},
      {PathOf("no-dir/new.txt"), fmCreate, true},
      {fDir, fmOpenRead, false},  // a directory
      {PathOf("a") + std::string(1, '\0') + "b", fmCreate, true},
  };
  for (const auto& c : cases) {
    try {
      TFileStream file(c.path, c.mode);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const EFileStreamError& e) {
      // Both kinds of failure arrive as EFileStreamError; the cast tells a failed create from a
      // failed open.
      EXPECT_EQ(dynamic_cast<const EFCreateError*>(&e) != nullptr, c.create) << e.what();
      // The message is expected to hold the path only up to a zero byte. Without one, find gives
      // npos and substr returns the whole path.
      const std::string shown = c.path.substr(0, c.path.find('\0'));
      EXPECT_NE(std::string(e.what()).find(shown), std::string::npos) << e.what();
    }
  }
}

TEST_F(StreamFiles, ShareModesKeepOutConflictingOpeners) {
  const std::string path = PathOf("locked.txt");
  WriteFile(path, "keep me");
  {
    // Must stay open through the block, since each conflict below is with this holder.
    TFileStream holder(path, fmOpenReadWrite | fmShareExclusive);
    EXPECT_THROW(TFileStream(path, fmOpenRead | fmShareDenyWrite), EFOpenError);
    // A create that is kept out must not have truncated the file first.
    EXPECT_THROW(TFileStream(path, fmCreate | fmShareExclusive), EFCreateError);
    EXPECT_NO_THROW(TFileStream(path, fmOpenRead));  // asks for nothing
  }
  EXPECT_EQ(ReadFile(path), "keep me");
  // Named so that its lock lasts to the end of the test. A second reader that denies writing fits
  // beside it, an exclusive writer does not.
  TFileStream reader1(path, fmOpenRead | fmShareDenyWrite);
  EXPECT_NO_THROW(TFileStream(path, fmOpenRead | fmShareDenyWrite));
  EXPECT_THROW(TFileStream(path, fmOpenWrite | fmShareExclusive), EFOpenError);
}

// The buffered stream against a memory stream doing the same operations,
// with a buffer small enough that every boundary case occurs.
TEST_F(StreamFiles, BufferedStreamBehavesLikeAnUnbufferedOne) {
  for (int64_t bufferSize : {1, 7, 64}) {
    const std::string path = PathOf("buffered-" + std::to_string(bufferSize));
    WriteFile(path, "initial file content that the stream starts with");
    TMemoryStream model;
    model.LoadFromFile(path);
    // A fixed seed per buffer size makes a failing step repeat on the next run.
    std::mt19937 random(static_cast<unsigned>(bufferSize));
    {
      TBufferedFileStream file(path, fmOpenReadWrite, bufferSize);
      // Transfers up to three buffers long, so that some bypass the buffer.
      const auto length = [&] { return static_cast<int64_t>(random() % static_cast<unsigned>(3 * bufferSize + 4)); };
      for (int step = 0; step < 3000; ++step) {
        // Of ten values, three write, four read, two seek, and one compares the size and seeks
        // from the end.
        const int what = static_cast<int>(random() % 10);
        if (what < 3) {
          std::string bytes(static_cast<size_t>(length()), '\0');
          for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
          const auto count = static_cast<int64_t>(bytes.size());
          ASSERT_EQ(file.Write(bytes.data(), count), model.Write(bytes.data(), count));
        } else if (what < 7) {
          const int64_t count = length();
          std::string got(static_cast<size_t>(count), '\0'), want(static_cast<size_t>(count), '\0');
          ASSERT_EQ(file.Read(got.data(), count), model.Read(want.data(), count)) << step;
          ASSERT_EQ(got, want) << step;
        } else if (what < 9) {
          // Near the position half of the time, where buffers overlap.
          const int64_t span = 4 * bufferSize + 8;
          // Reaches up to 9 bytes past the end, so a later write also has to fill a gap.
          const int64_t anywhere = static_cast<int64_t>(random() % static_cast<unsigned>(model.GetSize() + 10));
          // Spreads evenly around the position: with a buffer of 7 the span is 36, giving offsets
          // from -18 to 17. A negative result is raised to 0 below, because seeking before the
          // start throws.
          const int64_t near = model.GetPosition() + static_cast<int64_t>(random() % span) - span / 2;
          const int64_t to = random() % 2 ? anywhere : std::max<int64_t>(0, near);
          ASSERT_EQ(file.Seek(to, TSeekOrigin::soBeginning), model.Seek(to, TSeekOrigin::soBeginning));
        } else {
          ASSERT_EQ(file.GetSize(), model.GetSize()) << step;
          // Valid at every step, since no step shrinks the file and it starts with more than 3
          // bytes.
          ASSERT_EQ(file.Seek(-3, TSeekOrigin::soEnd), model.Seek(-3, TSeekOrigin::soEnd));
        }
      }
      // ReadFile looks at the file itself, so bytes still in the buffer would be missing without
      // this flush.
      file.FlushBuffer();
      EXPECT_EQ(ReadFile(path), ReadAll(model)) << bufferSize;
      file.SetPosition(0);
      file.WriteBuffer("END", 3);  // left to the destructor
    }
    // Brings the model up to the write made just before the stream was destroyed; the files match
    // only if the destructor flushed.
    model.SetPosition(0);
    model.WriteBuffer("END", 3);
    EXPECT_EQ(ReadFile(path), ReadAll(model)) << bufferSize;
  }
}

TEST_F(StreamFiles, BufferedStreamSeesWritesThatBypassItsBuffer) {
  const std::string path = PathOf("around.txt");
  WriteFile(path, "0123456789");
  {
    TBufferedFileStream file(path, fmOpenReadWrite, 4);
    char two[2];
    file.SetPosition(4);
    file.ReadBuffer(two, 2);  // buffers 4..7
    file.SetPosition(2);
    // Covers bytes 2 to 7, so the buffered 4 to 7 are out of date. Serving the next read from them
    // would give "45" instead of "cd".
    file.WriteBuffer("abcdef", 6);  // longer than the buffer: straight to the file
    file.SetPosition(4);
    file.ReadBuffer(two, 2);
    EXPECT_EQ(std::string(two, 2), "cd");

    file.SetPosition(8);
    file.WriteBuffer("W", 1);  // pending in the buffer
    file.SetPosition(6);
    // Covers bytes 6 to 9, including the pending "W" at 8. The pending byte must go out first;
    // flushed afterwards, it would overwrite the "i".
    file.WriteBuffer("ghij", 4);  // past it, after flushing it
    file.SetPosition(8);
    file.ReadBuffer(two, 2);
    EXPECT_EQ(std::string(two, 2), "ij");
  }
  EXPECT_EQ(ReadFile(path), "01abcdghij");
}

TEST_F(StreamFiles, BufferedWritesReachTheFileOnlyWhenFlushed) {
  const std::string path = PathOf("pending.txt");
  // Held by pointer so that the test decides when the destructor runs.
  auto file = std::make_unique<TBufferedFileStream>(path, fmCreate);
  file->WriteBuffer("pending", 7);
  // The size includes bytes still in the buffer, although the file on disk is empty.
  EXPECT_EQ(file->GetSize(), 7);
  EXPECT_EQ(ReadFile(path), "");
  file.reset();
  EXPECT_EQ(ReadFile(path), "pending");
}

}  // namespace
}  // namespace kz
