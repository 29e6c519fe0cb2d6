/*
 * Implements the general helpers: random identifiers, text splitting and trimming, zlib streaming,
 * file and path work, and conversions among Variants, texts, byte arrays and streams. The
 * functions keep no state between calls and report most failures by exception. Both zlib
 * directions rewind the source and pump it through fixed buffers, so a failure part-way leaves the
 * earlier output in the target. The Variant conversions meet in two private helpers:
 * PlainArrayBytes exposes an array's storage as bytes, and ReadWhole turns a stream into bytes.
 * Writing and appending files go through OpenFile, which holds the retry loop.
 */
#include "Common.Utils.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "Common.Text.h"

namespace kz {

namespace {

// Input moves in pieces of 1 MiB and output in pieces of 64 KiB, in both zlib directions. Both
// sizes are cast to zlib's uInt, so they must stay within its range.
constexpr size_t kCompressBufferSize = 1 << 20;
constexpr size_t kOutputBufferSize = 1 << 16;

// getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop asks
// for the remainder until the buffer is full. Any error other than EINTR is raised, and no partly
// filled buffer is used as if it were complete.
void FillRandom(uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::getrandom(buffer + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EOSError(errno, "getrandom");
    }
    done += static_cast<size_t>(got);
  }
}

// Each UTF-16 unit is split by shifting, low byte first, so the result does not depend on the
// machine's byte order. "A" gives 41 00, the euro sign U+20AC gives AC 20, and a character outside
// the basic plane takes two units, hence 4 bytes.
std::vector<uint8_t> Utf16LEBytes(std::string_view utf8) {
  const std::u16string units = Utf8ToUtf16(utf8);
  std::vector<uint8_t> bytes(units.size() * 2);
  for (size_t i = 0; i < units.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(units[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  return bytes;
}

std::string ZlibMessage(const z_stream& z, int code) {
  // zlib may leave msg null, in which case the numeric code is the only information. The text is
  // copied, so it stays valid after the z_stream has been ended.
  return z.msg ? std::string(z.msg) : fmt::format("zlib error {}", code);
}

template <class Char>
std::vector<std::basic_string<Char>> Split(std::basic_string_view<Char> text, Char separator) {
  std::vector<std::basic_string<Char>> result;
  // Without this test the final emplace_back would give one empty piece for the empty text.
  if (text.empty()) return result;
  size_t start = 0;
  // Adjacent separators yield an empty piece: "a;;b" split at ";" gives "a", "" and "b". The rest
  // after the last separator is added below the loop, so ";" alone gives two empty pieces.
  for (size_t at = text.find(separator); at != text.npos; at = text.find(separator, start)) {
    result.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  result.emplace_back(text.substr(start));
  return result;
}

std::unique_ptr<TFileStream> OpenFile(const std::string& path, uint16_t mode, bool retry) {
  for (int attempt = 1;; ++attempt) {
    try {
      return std::make_unique<TFileStream>(path, mode);
    } catch (const EFileStreamError&) {
      // Only a failed open is retried. The last attempt rethrows without waiting, so 50 attempts
      // include 49 pauses of 10 ms, roughly half a second spent blocking the calling thread.
      if (!retry || attempt >= TFileHelper::kOpenAttempts) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The element size of arrays whose elements are stored as plain values, 0
// for arrays of Variants, texts or interfaces, whose storage holds objects.
size_t PlainElementSize(TVarType elementType) noexcept {
  switch (elementType) {
    case varShortInt:
    case varByte: return 1;
    case varSmallint:
    case varWord:
    case varBoolean: return 2;
    case varInteger:
    case varSingle:
    case varError:
    case varUInt32: return 4;
    case varDouble:
    case varCurrency:
    case varDate:
    case varInt64:
    case varUInt64: return 8;
    default: return 0;
  }
}

// The data bytes of an array of plain values; empty for any other array.
std::span<const uint8_t> PlainArrayBytes(const Variant& array) {
  // The product is 0 both for an array without elements and for one whose elements are objects, so
  // the raw storage of objects is never exposed as bytes. Three varInteger elements give 4 * 3 =
  // 12.
  const size_t size = PlainElementSize(array.ArrayElementType()) * array.ArrayCount();
  if (size == 0) return {};
  return std::span(static_cast<const uint8_t*>(array.ArrayData()), size);
}

bool SameArrays(const Variant& a, const Variant& b) {
  if (a.ArrayElementType() != b.ArrayElementType() || a.ArrayCount() != b.ArrayCount()) return false;
  if (PlainElementSize(a.ArrayElementType()) == 0) {
    // The arrays may start at different indexes and still be the same. With bounds 0 to 2 and 1 to
    // 3 the shift is 1, so element 0 of a is compared with element 1 of b. IsSame is used per
    // element, so nested arrays are compared by content too.
    const int32_t shift = b.ArrayLowBound() - a.ArrayLowBound();
    for (int32_t i = a.ArrayLowBound(); i <= a.ArrayHighBound(); ++i)
      if (!TVarUtils::IsSame(a.GetElement(i), b.GetElement(i + shift))) return false;
    return true;
  }
  // Plain values are compared by their bits, not numerically: in arrays of doubles 0.0 and -0.0
  // differ, while two NaNs with identical bits are equal. memcmp is skipped for empty spans, whose
  // data pointer may be null.
  const std::span<const uint8_t> x = PlainArrayBytes(a), y = PlainArrayBytes(b);
  return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
}

std::vector<uint8_t> ReadWhole(TStream& stream) {
  const int64_t size = stream.GetSize();
  // Checked before the allocation, so an oversized stream costs no memory.
  if (size > std::numeric_limits<int32_t>::max())
    throw EStreamError(fmt::format("A stream of {} bytes is too large for a byte array", size));
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  stream.SetPosition(0);
  stream.ReadBuffer(bytes.data(), size);
  return bytes;
}

}  // namespace

std::string NewUnicodeGuid() {
  uint8_t bytes[16];
  FillRandom(bytes, sizeof bytes);
  uint32_t data1;
  uint16_t data2, data3;
  // The first three fields are read as integers in the machine's byte order, so on a little-endian
  // machine their digits run opposite to the buffer. Since the bits are random, only the masks
  // below matter, and they act on the integer values.
  std::memcpy(&data1, bytes, 4);
  std::memcpy(&data2, bytes + 4, 2);
  std::memcpy(&data3, bytes + 6, 2);
  // The top four bits are replaced and twelve random ones kept: 0xABCD becomes 0x4BCD, so the 13th
  // digit of the result is 4.
  data3 = static_cast<uint16_t>((data3 & 0x0FFF) | 0x4000);  // version 4: random
  uint8_t* data4 = bytes + 8;
  // The top two bits become 10, which makes the 17th digit 8, 9, A or B: 0xFF becomes 0xBF and
  // 0x00 becomes 0x80.
  data4[0] = static_cast<uint8_t>((data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format("{:08X}{:04X}{:04X}{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", data1, data2, data3,
                     data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
}

std::string UpperCaseFirstChar(std::string_view text, bool lowerCaseRest) {
  // Lower-casing must come before the first character is raised, or it would undo it. With the
  // flag "hELLO" gives "Hello", without it "HELLO".
  std::string result = lowerCaseRest ? AsciiLowerCase(text) : std::string(text);
  if (!result.empty()) result[0] = AsciiUpperChar(result[0]);
  return result;
}

std::string GetLocalComputerName() {
  char name[256] = {};
  // gethostname need not terminate a name it cuts. The zeroed buffer and the size reduced by one
  // keep a NUL at the end in that case.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string GetLocalUserName() {
  if (const char* user = std::getenv("USER"); user && *user) return user;
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer is too small for the entry's strings, so it is doubled and the call
  // repeated, until it has reached 1 MiB. From 16384 bytes that takes six doublings. Other
  // failures end the loop with found still null.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  // pw_name points into the local buffer, so the name must be copied before returning.
  return found && found->pw_name ? std::string(found->pw_name) : std::string();
}

// The line is put together first and passed to a single fwrite, which keeps the text and its line
// feed together when several threads trace. The flush makes it appear at once even when output
// goes to a pipe or file.
void Trace(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  // A trace has nowhere to report its own failure; a closed standard output
  // loses the line.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void CompressStream(TStream* source, TStream& target) {
  if (!source || source->GetSize() <= 0) return;
  source->SetPosition(0);
  z_stream z{};
  if (const int code = deflateInit(&z, Z_BEST_SPEED); code != Z_OK)
    throw EStreamError("Cannot start compression: " + ZlibMessage(z, code));
  // Releases zlib's internal memory on every way out, including exceptions from reading or
  // writing. It is created only after deflateInit has succeeded and must not outlive z.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, deflateEnd);
  std::vector<uint8_t> input(kCompressBufferSize), output(kOutputBufferSize);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const int64_t got = source->Read(input.data(), static_cast<int64_t>(input.size()));
    // The end of the source is known only when a read brings nothing, so the last pass runs
    // without input, just to let Z_FINISH write out what zlib still holds and the trailer. Leaving
    // that pass out would produce a truncated stream.
    flush = got > 0 ? Z_NO_FLUSH : Z_FINISH;
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(std::max<int64_t>(got, 0));
    do {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      // Z_BUF_ERROR is not a failure here: it occurs when the previous call filled the output
      // exactly and nothing is left to do. That round then writes 0 bytes and ends the inner loop.
      if (const int code = deflate(&z, flush); code == Z_STREAM_ERROR)
        throw EStreamError("Compression failed: " + ZlibMessage(z, code));
      target.WriteBuffer(output.data(), static_cast<int64_t>(output.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
}

TSmartPointer<TMemoryStream> CompressStream(TStream* source) {
  auto result = TSmartPointer<TMemoryStream>::Make();
  // The result is not rewound: its position stays where writing ended, so a caller that wants to
  // read it must set the position first. A null or empty source gives an empty stream.
  CompressStream(source, *result);
  return result;
}

void DecompressStream(TStream& source, TStream& target, int64_t maxOutputSize) {
  if (source.GetSize() <= 0) return;
  source.SetPosition(0);
  z_stream z{};
  if (const int code = inflateInit(&z); code != Z_OK)
    throw EStreamError("Cannot start decompression: " + ZlibMessage(z, code));
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
  std::vector<uint8_t> input(kCompressBufferSize), output(kOutputBufferSize);
  int64_t written = 0;
  bool finished = false;
  while (!finished) {
    const int64_t got = source.Read(input.data(), static_cast<int64_t>(input.size()));
    // The outer loop goes on only while the end marker has not been seen, so running out of input
    // here means that the data stops too early.
    if (got <= 0) throw EDecompressionError("Compressed data is truncated");
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(got);
    // A full output buffer may leave output pending after the input is used.
    do {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      const int code = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR only says that no progress was possible, for instance when the output was
      // filled exactly and no input remains; the next read supplies more. Other codes, including a
      // request for a preset dictionary, are errors.
      if (code == Z_STREAM_END)
        finished = true;
      else if (code != Z_OK && code != Z_BUF_ERROR)
        throw EDecompressionError("Invalid compressed data: " + ZlibMessage(z, code));
      const int64_t produced = static_cast<int64_t>(output.size() - z.avail_out);
      // Tested before the write, so the target never receives more than the limit. With a limit of
      // 100000, a first full buffer of 65536 passes and leaves 34464; a second full buffer raises.
      // Subtracting rather than adding keeps the test from overflowing for a very large limit.
      if (produced > maxOutputSize - written)
        throw EDecompressionError(fmt::format("Decompressed data exceeds {} bytes", maxOutputSize));
      target.WriteBuffer(output.data(), produced);
      written += produced;
    } while (!finished && (z.avail_in > 0 || z.avail_out == 0));
  }
  uint8_t extra;
  // Surplus bytes can sit in the input already read or still in the source, so both are examined.
  // The output has been written by then, and a caller that catches the error must discard it.
  if (z.avail_in > 0 || source.Read(&extra, 1) > 0)
    throw EDecompressionError("Unexpected bytes after the compressed data");
}

std::vector<uint8_t> StreamToBytes(TStream& stream) {
  stream.SetPosition(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(stream.GetSize(), 0)));
  stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

std::string SeparateLeft(std::string_view text, std::string_view separator) {
  // An empty separator would be found at position 0 and give an empty left part, so it is treated
  // as not found. For "a=b=c" and "=" the left part is "a" and the right part "b=c".
  const size_t at = separator.empty() ? text.npos : text.find(separator);
  return std::string(at == text.npos ? text : text.substr(0, at));
}

std::string SeparateRight(std::string_view text, std::string_view separator) {
  const size_t at = separator.empty() ? text.npos : text.find(separator);
  return std::string(at == text.npos ? text : text.substr(at + separator.size()));
}

std::vector<std::string> SplitString(std::string_view text, char separator) { return Split(text, separator); }
std::vector<std::u16string> SplitString(std::u16string_view text, char16_t separator) {
  return Split(text, separator);
}

std::string TrimEx(std::string_view text, std::string_view chars) {
  // Whole characters only: cutting at a byte could split a character in two.
  // An ill-formed sequence is never trimmed, so the text is not made worse.
  std::u32string set;
  // The loop has no step of its own: it depends on DecodeUtf8 moving pos forward, for ill-formed
  // bytes as well.
  for (size_t pos = 0; pos < chars.size();) {
    char32_t codePoint = 0;
    if (DecodeUtf8(chars, pos, codePoint)) set.push_back(codePoint);
  }
  // True when the bytes from `from` to `to` are exactly one well-formed character of the set.
  // Comparing pos with `to` rejects a range that holds only part of a character or stray bytes
  // behind one.
  const auto trimmable = [&](size_t from, size_t to) {
    size_t pos = from;
    char32_t codePoint = 0;
    return DecodeUtf8(text, pos, codePoint) && pos == to && set.find(codePoint) != std::u32string::npos;
  };
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    char32_t codePoint = 0;
    DecodeUtf8(text, next, codePoint);
    if (!trimmable(begin, next)) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Finds the start of the last character by stepping back over continuation bytes (10xxxxxx),
    // over at most 4 bytes and not into the part already trimmed. For C3 A9 at the end, start
    // moves from A9 to C3 and the two bytes are judged together.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!trimmable(start, end)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}
std::u16string TrimEx(std::u16string_view text, std::u16string_view chars) { return std::u16string(Trim(text, chars)); }

void SetThreadName(std::string_view name) {
  // The system takes at most 15 bytes and a terminating NUL.
  char buffer[16] = {};
  // At most 15 bytes are copied into 16 zeroed ones, so the terminating NUL is always there. The
  // cut counts bytes and may fall inside a multi-byte character.
  std::memcpy(buffer, name.data(), std::min<size_t>(name.size(), 15));
  ::pthread_setname_np(::pthread_self(), buffer);
}

TDateTime FromJSDate(int64_t milliseconds) noexcept {
  // Zero stands for a missing date, so the exact instant 1970-01-01 00:00 cannot be expressed.
  // Other values count days from it, negative ones backwards: 43200000 gives UnixDateDelta + 0.5.
  if (milliseconds == 0) return 0.0;
  return static_cast<double>(milliseconds) / static_cast<double>(MSecsPerDay) + static_cast<double>(UnixDateDelta);
}

std::string DoubleQuotedStr(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  result.append(1, '"').append(text).push_back('"');
  return result;
}

// ---------------------------------------------------------------------------
// TFileHelper

std::string TFileHelper::ReadAllTextEx(const std::string& path, TTextEncoding encoding, bool share) {
  try {
    TFileStream file(path, fmOpenRead | (share ? fmShareExclusive : fmShareDenyNone));
    // Read to the end rather than to the size seen at the start: the file
    // may change while it is read.
    std::string bytes;
    // The extra byte leaves room for the read that detects the end, so a file that has not grown
    // is read without enlarging the buffer. It also keeps the size above 0, without which doubling
    // would have no effect.
    bytes.resize(static_cast<size_t>(std::max<int64_t>(file.GetSize(), 0)) + 1);
    size_t used = 0;
    for (;;) {
      if (used == bytes.size()) bytes.resize(bytes.size() * 2);
      const int64_t got = file.Read(bytes.data() + used, static_cast<int64_t>(bytes.size() - used));
      if (got <= 0) break;
      used += static_cast<size_t>(got);
    }
    bytes.resize(used);
    // Decoding happens inside the try block, so its errors also reach the caller as EInOutError
    // with the path.
    return DecodeText(bytes, encoding);
  } catch (const std::exception& error) {
    throw EInOutError(error.what(), path);
  }
}

void TFileHelper::WriteAllTextEx(const std::string& path, std::string_view text, bool retry, bool share) {
  // The retry covers opening only; an error while writing goes straight to the caller. The file is
  // closed when the pointer leaves scope.
  const auto file = OpenFile(path, fmCreate | (share ? fmShareExclusive : fmShareDenyNone), retry);
  file->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

void TFileHelper::AppendAllTextEx(const std::string& path, std::string_view text, bool retry, bool share) {
  struct stat info {};
  // c_str() ends at the first NUL, so stat would examine a different, shorter path for a text that
  // contains one.
  const bool exists = path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0;
  // An existing file must be opened with fmOpenWrite, because fmCreate would discard the content
  // to be appended to. The mode is chosen once and reused for each attempt.
  const uint16_t mode = (exists ? fmOpenWrite : fmCreate) | (share ? fmShareExclusive : fmShareDenyWrite);
  const auto file = OpenFile(path, mode, retry);
  // Opening for writing does not place the position at the end; without this step the text would
  // overwrite the start of the file.
  file->Seek(0, TSeekOrigin::soEnd);
  file->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

// ---------------------------------------------------------------------------
// TPathHelper

std::string TPathHelper::SmartCombine(std::string_view path1, std::string_view path2) {
  // Checked before anything else, so that no path with a NUL ever comes back.
  if (path1.find('\0') != path1.npos || path2.find('\0') != path2.npos)
    throw EArgumentException("Invalid characters in path");
  if (path1.empty()) return std::string(path2);
  if (path2.empty()) return std::string(path1);
  if (path2.front() == '/') return std::string(path2);
  // "/" is both the separator and its alternative here, so path2 keeps its
  // separators; a backslash is an ordinary file-name character.
  std::string result(path1);
  // Exactly one separator is ensured, not a second one added: "/srv/data" and "/srv/data/" with
  // "a/b" both give "/srv/data/a/b".
  if (result.back() != '/') result.push_back('/');
  result.append(path2);
  return result;
}

std::string& TStringBuilderHelper::NewLine(std::string& builder, std::string_view text) {
  // The line feed goes before the new text, not after it: adding "b" to "a" gives "a\nb", and the
  // last line stays open.
  if (!builder.empty() && builder.back() != '\n') builder.push_back('\n');
  builder.append(text);
  return builder;
}

// ---------------------------------------------------------------------------
// TVarUtils

bool TVarUtils::IsSame(const Variant& a, const Variant& b) noexcept {
  // The function is noexcept, so an exception leaving it would end the process; a comparison that
  // cannot be made counts as different. An array paired with a non-array goes to VarSameValue.
  try {
    if (a.IsArray() && b.IsArray()) return SameArrays(a, b);
    return VarSameValue(a, b);
  } catch (...) {
    return false;
  }
}

bool TVarUtils::IsSameSimple(const Variant& a, const Variant& b) noexcept {
  try {
    return VarSameValue(a, b);
  } catch (...) {
    return false;
  }
}

bool TVarUtils::IsNotSameSimple(const Variant& a, const Variant& b) noexcept {
  try {
    // The negation is inside the try block, so the handler has to return true for an error to
    // count as different, as it does in IsSameSimple.
    return !VarSameValue(a, b);
  } catch (...) {
    return true;
  }
}

void TVarUtils::VariantToStream(const Variant& value, TStream& stream, bool reset) {
  // Returning here also skips the reset, so the position stays untouched. Kinds that write
  // nothing, such as numbers, still reach the reset below.
  if (value.IsEmpty() || value.IsNull()) return;
  if (value.IsArray()) {
    const std::span<const uint8_t> bytes = PlainArrayBytes(value);
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  } else if (VarTypeIsStr(value.VarType())) {
    // Wide and Unicode text are held as UTF-8 already; byte text as its bytes.
    const std::string_view text = value.TextView();
    stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  }
  if (reset) stream.SetPosition(0);
}

TSmartPointer<TMemoryStream> TVarUtils::VariantToStream(const Variant& value, bool reset) {
  auto result = TSmartPointer<TMemoryStream>::Make();
  VariantToStream(value, *result, reset);
  return result;
}

bool TVarUtils::VarCanBeBlob(const Variant& v) noexcept { return v.IsArray() || VarTypeIsStr(v.VarType()); }

Variant TVarUtils::VariantBlobToArray(const Variant& v) {
  if (v.IsArray()) return v;
  switch (v.VarType()) {
    case varOleStr:
    case varUString: {
      // TextView gives UTF-8, so wide text is converted back to UTF-16 units, whereas varString
      // below keeps its bytes. An "é" held as UTF-8 thus becomes E9 00 here but C3 A9 there.
      const std::vector<uint8_t> bytes = Utf16LEBytes(v.TextView());
      return bytes.empty() ? Variant() : Variant::ByteArray(bytes);
    }
    case varString: {
      const std::string_view bytes = v.TextView();
      return bytes.empty() ? Variant() : Variant::ByteArray(bytes.data(), bytes.size());
    }
    default: return Variant();
  }
}

std::vector<std::string> TVarUtils::VariantToStringArray(const Variant& v) {
  std::vector<std::string> result;
  // Null and empty give no entry here, while VariantToStrings adds one line for them; the two are
  // not interchangeable.
  if (v.IsEmpty() || v.IsNull()) return result;
  if (!v.IsArray()) {
    result.push_back(VarToDisplayText(v));
    return result;
  }
  result.reserve(v.ArrayCount());
  for (int32_t i = v.ArrayLowBound(); i <= v.ArrayHighBound(); ++i) result.push_back(VarToDisplayText(v.GetElement(i)));
  return result;
}

TStrings& TVarUtils::VariantToStrings(const Variant& v, TStrings& list) {
  list.Clear();
  if (!v.IsArray()) {
    list.Add(VarToDisplayText(v));
    return list;
  }
  list.SetCapacity(static_cast<int32_t>(v.ArrayCount()));
  for (int32_t i = v.ArrayLowBound(); i <= v.ArrayHighBound(); ++i) list.Add(VarToDisplayText(v.GetElement(i)));
  return list;
}

std::vector<Variant> TVarUtils::VariantToVariantArray(const Variant& v) {
  std::vector<Variant> result;
  if (!v.IsArray()) return result;
  result.reserve(v.ArrayCount());
  for (int32_t i = v.ArrayLowBound(); i <= v.ArrayHighBound(); ++i) result.push_back(v.GetElement(i));
  return result;
}

Variant TVarUtils::BytesToVariantArray(std::span<const uint8_t> bytes) {
  return bytes.empty() ? Variant() : Variant::ByteArray(bytes);
}

std::vector<uint8_t> TVarUtils::VariantArrayToBytes(const Variant& v) {
  if (!v.IsArray()) return {};
  const int64_t size = GetVarTypeSize(v);
  if (size <= 0) return {};
  const std::span<const uint8_t> bytes = PlainArrayBytes(v);
  // span::first must not be asked for more than the span holds, so the reported size is capped.
  // Arrays of objects have an empty span and therefore give no bytes, whatever GetVarTypeSize
  // reports.
  const size_t used = static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(bytes.size())));
  const std::span<const uint8_t> kept = bytes.first(used);
  return std::vector<uint8_t>(kept.begin(), kept.end());
}

std::string TVarUtils::VariantArrayToAnsiString(const Variant& v) { return VariantArrayToUtf8String(v); }

std::string TVarUtils::VariantArrayToUtf8String(const Variant& v) {
  const std::vector<uint8_t> bytes = VariantArrayToBytes(v);
  return std::string(bytes.begin(), bytes.end());
}

Variant TVarUtils::FileToVariant(const std::string& path) {
  TFileStream file(path, fmOpenRead | fmShareDenyWrite);
  return StreamToVariant(&file);
}

Variant TVarUtils::StreamToVariant(TStream* stream) {
  if (!stream) return Variant();
  // An empty stream gives a byte array without elements, unlike BytesToVariantArray, which returns
  // the empty Variant for no bytes. Callers can thus tell an empty stream from a missing one.
  return Variant::ByteArray(ReadWhole(*stream));
}

Variant TVarUtils::StreamToVariantString(TStream& stream, bool nullIfEmpty) {
  if (nullIfEmpty && stream.GetSize() == 0) return Variant::Null();
  const std::vector<uint8_t> bytes = ReadWhole(stream);
  // Ill-formed sequences are repaired before the text is stored. ReadWhole's size limit applies
  // here as well, although the result is no array.
  return Variant(MakeValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

Variant TVarUtils::StringToVariantArray(std::string_view text, bool utf8) {
  if (text.empty()) return Variant();
  // The flag decides the byte layout: "Ab" gives 41 62 with it and 41 00 62 00 without. A reader
  // of the array must know which was used, as nothing in the result records it.
  if (utf8) return Variant::ByteArray(text.data(), text.size());
  return Variant::ByteArray(Utf16LEBytes(text));
}

Variant TVarUtils::StringArrayToVariantArray(std::span<const std::string> texts) {
  std::vector<Variant> elements;
  elements.reserve(texts.size());
  for (const std::string& text : texts) elements.emplace_back(text);
  return Variant::ArrayOf(elements);
}

Variant TVarUtils::StringsToVariantArray(const TStrings& list) {
  // The local vector owns the strings that the span parameter merely refers to during the call.
  const std::vector<std::string> texts = list.ToStringArray();
  return StringArrayToVariantArray(texts);
}

std::string TVarUtils::VariantToString(const Variant& v, std::string_view defaultValue) {
  if (v.IsArray()) return MakeValidUtf8(VariantArrayToUtf8String(v));
  return VariantToUtf8String(v, defaultValue);
}

std::string TVarUtils::VariantToUtf8String(const Variant& v, std::string_view defaultValue) {
  // Arrays are handled before the test for a value, so an empty array gives the empty text and not
  // defaultValue. Its bytes are returned unchecked and may be ill-formed UTF-8; VariantToString is
  // the form that repairs them.
  if (v.IsArray()) return VariantArrayToUtf8String(v);
  if (!VarHasValue(v)) return std::string(defaultValue);
  return VarToStr(v);
}

}  // namespace kz
