/*
 * Reads JSON text into an owned value tree or into a flat index over a private copy of the text,
 * and writes trees back as text. Writing runs one recursive template against interchangeable
 * sinks: one that counts bytes, one that fills memory of known size, and a buffer that grows. Both
 * readers share a base class that drives simdjson, walks the document and turns errors into byte
 * offsets. They collect the children of open containers on per-thread stacks, then move them to
 * their final place when the container ends. Parser buffers, padded copies and entry blocks stay
 * with the thread between parses until they are released or outgrow a limit.
 */
#include "Common.Json.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "Common.Streams.h"
#include "Common.Text.h"

namespace kz {

EJsonParseError::EJsonParseError(std::size_t offset, std::string_view reason)
    : Exception(fmt::format("Invalid JSON at offset {}: {}", offset, reason)), fOffset(offset) {}

namespace {

// Full JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberText(std::string_view text) noexcept {
  // The text need not be terminated: each read of *p is guarded by p < end. Empty text fails at
  // the first required digit.
  const char* p = text.data();
  const char* end = p + text.size();
  const auto digit = [&] { return p < end && *p >= '0' && *p <= '9'; };
  const auto digits = [&] {
    if (!digit()) return false;
    while (digit()) ++p;
    return true;
  };
  if (p < end && *p == '-') ++p;
  if (!digit()) return false;
  // A leading zero stands alone. For "012" only the 0 is taken, p stops at the 1, and the final
  // comparison with end rejects the text.
  if (*p == '0')
    ++p;
  else
    digits();
  if (p < end && *p == '.') {
    ++p;
    // A fraction needs at least one digit, so "1." is refused here, and so is "1.e5".
    if (!digits()) return false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digits()) return false;
  }
  // Leftover characters make the text invalid: "1.5e+3" is used up and passes, while "1x" stops
  // before the x and fails.
  return p == end;
}

// ---- Writer -----------------------------------------------------------------

// Per byte: 0 written as it is, 1 a two-character escape, 2 a \u escape of a
// control character, 3 the lead of a non-ASCII sequence.
constexpr auto kByteClass = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 2;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 3;
  for (unsigned char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) table[c] = 1;
  return table;
}();

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The writer puts its bytes into a sink: TSizeSink only counts them, so that
// TTextSink can then write into memory of the exact length (a text of any
// size without reallocation or copies); TJsonTextBuffer collects them in
// chunks.
struct TSizeSink {
  std::size_t Size = 0;
  void Put(char) noexcept { ++Size; }
  void Put(const char*, std::size_t count) noexcept { Size += count; }
  void Fill(char, std::size_t count) noexcept { Size += count; }
};

struct TTextSink {
  // The next byte to write. No end is kept, so the memory must already be large enough for what
  // the writer will put there.
  char* At;
  void Put(char c) noexcept { *At++ = c; }
  void Put(const char* text, std::size_t count) noexcept {
    std::memcpy(At, text, count);
    At += count;
  }
  void Fill(char c, std::size_t count) noexcept {
    std::memset(At, c, count);
    At += count;
  }
};

template <class Sink>
void PutUnicodeEscape(Sink& out, unsigned unit) {
  const char escape[6] = {'\\', 'u', kHexDigits[(unit >> 12) & 0xF], kHexDigits[(unit >> 8) & 0xF],
                          kHexDigits[(unit >> 4) & 0xF], kHexDigits[unit & 0xF]};
  out.Put(escape, 6);
}

template <class Sink>
void PutTwoCharEscape(Sink& out, unsigned char c) {
  char second;
  switch (c) {
    case '"':
      second = '"';
      break;
    case '\\':
      second = '\\';
      break;
    case '\b':
      second = 'b';
      break;
    case '\t':
      second = 't';
      break;
    case '\n':
      second = 'n';
      break;
    case '\f':
      second = 'f';
      break;
    // Only bytes of class 1 come here, and the carriage return is the one not listed above.
    default:
      second = 'r';
      break;
  }
  const char escape[2] = {'\\', second};
  out.Put(escape, 2);
}

using detail::EightPlain;

// The string's content with the escapes of the style, without the quotes.
template <class Sink>
void PutEscaped(Sink& out, std::string_view text, bool compact) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* end = p + text.size();
  while (p < end) {
    // Plain bytes are gathered into one run and put with a single call, rather than byte by byte.
    const unsigned char* run = p;
    // Skips eight bytes at a time while the whole word is plain. The first word that is not stops
    // the loop, and the byte loop below finds the exact position in it and also handles the last
    // bytes, fewer than eight.
    for (uint64_t word; end - p >= 8; p += 8) {
      std::memcpy(&word, p, 8);
      if (!EightPlain(word)) break;
    }
    while (p < end && kByteClass[*p] == 0) ++p;
    out.Put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    // The run may have reached the end, where there is no byte left to classify.
    if (p == end) break;
    switch (kByteClass[*p]) {
      case 1:
        PutTwoCharEscape(out, *p++);
        break;
      case 2:
        // Control characters are escaped in both forms so that the indented
        // text stays valid JSON.
        PutUnicodeEscape(out, *p++);
        break;
      default: {
        // DecodeUtf8 works with an index into the text and moves it past the sequence. That index
        // then becomes the new p, so it must advance even for an ill-formed sequence or the loop
        // would not end.
        std::size_t next = static_cast<std::size_t>(p - begin);
        char32_t cp;
        const bool valid = DecodeUtf8(text, next, cp);
        // Compact text is pure ASCII. The code point is escaped whether or not the sequence was
        // valid, so this branch depends on DecodeUtf8 setting cp in both cases.
        if (compact) {
          if (cp < 0x10000) {
            PutUnicodeEscape(out, static_cast<unsigned>(cp));
          } else {
            // Code points beyond 16 bits become a surrogate pair. For U+1F600, v is 0xF600: the
            // upper ten bits give 0xD83D, the lower ten give 0xDE00.
            const char32_t v = cp - 0x10000;
            PutUnicodeEscape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
            PutUnicodeEscape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
          }
        } else if (!valid) {
          // These bytes are U+FFFD, the replacement character, so that the output is valid UTF-8
          // even when the input is not.
          out.Put("\xEF\xBF\xBD", 3);
        } else {
          out.Put(reinterpret_cast<const char*>(p), static_cast<std::size_t>(begin + next - p));
        }
        p = begin + next;
        break;
      }
    }
  }
}

template <class Sink>
void PutQuoted(Sink& out, std::string_view text, bool compact) {
  out.Put('"');
  PutEscaped(out, text, compact);
  out.Put('"');
}

// Four spaces per level, so level 2 gives eight. The level must not be negative, as the conversion
// to an unsigned size would turn it into a huge count.
template <class Sink>
void PutNewLine(Sink& out, int level) {
  out.Put('\n');
  out.Fill(' ', static_cast<std::size_t>(level) * 4);
}

// `level` belongs to the line on which the value starts: children go on lines at level + 1 and the
// closing bracket returns to level. The output depends only on the arguments, which is what lets a
// counting pass predict the exact length of a writing pass.
template <class Sink>
void PutJson(Sink& out, const TJsonValue& value, bool compact, int level) {
  switch (value.Kind()) {
    case TJsonKind::jkNull:
      out.Put("null", 4);
      return;
    case TJsonKind::jkFalse:
      out.Put("false", 5);
      return;
    case TJsonKind::jkTrue:
      out.Put("true", 4);
      return;
    case TJsonKind::jkNumber:
      // Numbers are kept as text and written unchanged, so 1.50 stays 1.50 and no digits are lost
      // to a conversion.
      out.Put(value.Text().data(), value.Text().size());
      return;
    case TJsonKind::jkString:
      PutQuoted(out, value.Text(), compact);
      return;
    case TJsonKind::jkArray: {
      const auto& elements = value.Elements();
      out.Put('[');
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i) out.Put(',');
        if (!compact) PutNewLine(out, level + 1);
        PutJson(out, elements[i], compact, level + 1);
      }
      // An empty array has no lines of its own and stays [] in the indented style as well.
      if (!compact && !elements.empty()) PutNewLine(out, level);
      out.Put(']');
      return;
    }
    case TJsonKind::jkObject: {
      const auto& members = value.Members();
      out.Put('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out.Put(',');
        if (!compact) PutNewLine(out, level + 1);
        PutQuoted(out, members[i].Name, compact);
        if (compact)
          out.Put(':');
        else
          out.Put(": ", 2);
        PutJson(out, members[i].Value, compact, level + 1);
      }
      if (!compact && !members.empty()) PutNewLine(out, level);
      out.Put('}');
      return;
    }
  }
}

}  // namespace

// ---- TJsonValue -------------------------------------------------------------

TJsonValue::TJsonValue(const TJsonValue& other) : fKind(TJsonKind::jkNull) {
  // The object starts null, so the assignment for numbers and strings finds nothing to destroy.
  // Arrays and objects construct their vector in place, because no vector lives in that storage
  // yet and assigning to it would be undefined.
  switch (other.fKind) {
    case TJsonKind::jkNumber:
    case TJsonKind::jkString:
      *this = WithText(other.fKind, other.Text());
      break;
    case TJsonKind::jkArray:
      ::new (&fElements) std::vector<TJsonValue>(other.fElements);
      fKind = other.fKind;
      break;
    case TJsonKind::jkObject:
      ::new (&fMembers) std::vector<TJsonMember>(other.fMembers);
      fKind = other.fKind;
      break;
    default:
      fKind = other.fKind;
      break;
  }
}

TJsonValue::TJsonValue(TJsonValue&& other) noexcept : fKind(TJsonKind::jkNull) { MoveFrom(other); }

TJsonValue& TJsonValue::operator=(const TJsonValue& other) {
  if (this != &other) {
    // The copy is made before anything is destroyed. If it throws, this value is unchanged, and if
    // `other` is a descendant of this value, it is read before Destroy frees it.
    TJsonValue copy(other);
    Destroy();
    MoveFrom(copy);
  }
  return *this;
}

TJsonValue& TJsonValue::operator=(TJsonValue&& other) noexcept {
  if (this != &other) {
    Destroy();
    MoveFrom(other);
  }
  return *this;
}

// Leaves `other` null.
void TJsonValue::MoveFrom(TJsonValue& other) noexcept {
  // This value must own nothing at this point: its kind and storage are overwritten without being
  // destroyed. Callers run Destroy first or start from a null value.
  fKind = other.fKind;
  fInlineSize = other.fInlineSize;
  switch (fKind) {
    case TJsonKind::jkNumber:
    case TJsonKind::jkString:
      // Inline bytes and the heap block's pointer alike.
      std::memcpy(fInline, other.fInline, kInlineText);
      // Changing the kind is enough to hand over a heap block, since Destroy ignores a null value.
      // Without it both values would delete the same block.
      other.fKind = TJsonKind::jkNull;
      return;
    case TJsonKind::jkArray:
      ::new (&fElements) std::vector<TJsonValue>(std::move(other.fElements));
      break;
    case TJsonKind::jkObject:
      ::new (&fMembers) std::vector<TJsonMember>(std::move(other.fMembers));
      break;
    default:
      return;
  }
  // A moved-from vector is still a live object whose destructor has to run; this call does that
  // and sets the kind to null.
  other.Destroy();
}

void TJsonValue::Destroy() noexcept {
  switch (fKind) {
    case TJsonKind::jkNumber:
    case TJsonKind::jkString:
      // fInlineSize doubles as a marker: the value kHeapText means that the text is in an owned
      // block, anything else is the length of the text held inside the value.
      if (fInlineSize == kHeapText) delete[] fHeap.Data;
      break;
    case TJsonKind::jkArray:
      fElements.~vector();
      break;
    case TJsonKind::jkObject:
      fMembers.~vector();
      break;
    default:
      break;
  }
  // With the kind null, a second Destroy does nothing and the storage may be constructed anew.
  fKind = TJsonKind::jkNull;
}

// Stores the text as given, without checking it against the kind, so a caller passing a number
// must have checked its grammar already.
TJsonValue TJsonValue::WithText(TJsonKind kind, std::string_view text) {
  TJsonValue v;
  if (text.size() <= kInlineText) {
    v.fInlineSize = static_cast<uint8_t>(text.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(v.fInline, text.data(), text.size());
  } else {
    char* data = new char[text.size()];
    std::memcpy(data, text.data(), text.size());
    v.fInlineSize = kHeapText;
    v.fHeap = THeapText{data, text.size()};
  }
  // The kind is set last. If the allocation above throws, v is still null and its destructor does
  // not touch the unset storage.
  v.fKind = kind;
  return v;
}

TJsonValue TJsonValue::SignedNumber(int64_t value) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run out
  // of room here or in UnsignedNumber. It writes no terminator, hence the length from the end
  // pointer.
  char buffer[24];
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return WithText(TJsonKind::jkNumber, std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

TJsonValue TJsonValue::UnsignedNumber(uint64_t value) {
  char buffer[24];
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return WithText(TJsonKind::jkNumber, std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

TJsonValue TJsonValue::NumberText(std::string_view text) {
  // The writer puts number text out unquoted and unchecked, so text from outside has to be refused
  // here or it could break the JSON around it.
  if (!IsNumberText(text)) throw Exception(fmt::format("'{}' is not a JSON number", text));
  return WithText(TJsonKind::jkNumber, text);
}

TJsonValue TJsonValue::Array(std::size_t capacity) {
  TJsonValue v;
  v.fKind = TJsonKind::jkArray;
  ::new (&v.fElements) std::vector<TJsonValue>();
  // If this throws, v is already a complete empty array and its destructor cleans up normally. The
  // kind could be set before the construction because creating an empty vector does not throw.
  v.fElements.reserve(capacity);
  return v;
}

TJsonValue TJsonValue::Object(std::size_t capacity) {
  TJsonValue v;
  v.fKind = TJsonKind::jkObject;
  ::new (&v.fMembers) std::vector<TJsonMember>();
  v.fMembers.reserve(capacity);
  return v;
}

std::size_t TJsonValue::Count() const noexcept {
  if (fKind == TJsonKind::jkArray) return fElements.size();
  if (fKind == TJsonKind::jkObject) return fMembers.size();
  return 0;
}

std::vector<TJsonValue>& TJsonValue::Elements() {
  if (fKind != TJsonKind::jkArray) throw Exception("JSON value is not an array");
  return fElements;
}

const std::vector<TJsonValue>& TJsonValue::Elements() const {
  if (fKind != TJsonKind::jkArray) throw Exception("JSON value is not an array");
  return fElements;
}

std::vector<TJsonMember>& TJsonValue::Members() {
  if (fKind != TJsonKind::jkObject) throw Exception("JSON value is not an object");
  return fMembers;
}

const std::vector<TJsonMember>& TJsonValue::Members() const {
  if (fKind != TJsonKind::jkObject) throw Exception("JSON value is not an object");
  return fMembers;
}

// The value is taken by value, so passing a copy of one of the array's own elements works even
// when the vector reallocates. The returned reference lasts until a later change to the vector
// moves the element.
TJsonValue& TJsonValue::Append(TJsonValue value) { return Elements().emplace_back(std::move(value)); }

// Existing names are not looked up. Adding "a" twice keeps both members in order; Find then
// returns the first, and Remove takes out the last.
TJsonValue& TJsonValue::Add(std::string name, TJsonValue value) {
  return Members().emplace_back(TJsonMember{std::move(name), std::move(value)}).Value;
}

// A linear search with an exact comparison of bytes. A value that is not an object gives null
// instead of the exception that Members throws.
TJsonValue* TJsonValue::Find(std::string_view name) noexcept {
  if (fKind != TJsonKind::jkObject) return nullptr;
  for (TJsonMember& member : fMembers)
    if (member.Name == name) return &member.Value;
  return nullptr;
}

const TJsonValue* TJsonValue::Find(std::string_view name) const noexcept {
  // Casting const away is harmless here: the other overload changes nothing, and its result
  // becomes const again on return.
  return const_cast<TJsonValue*>(this)->Find(name);
}

bool TJsonValue::Remove(std::string_view name) {
  if (fKind != TJsonKind::jkObject) return false;
  // Searches from the back, so of several members with the name the last one goes. The iterator
  // starts at end() and is stepped back before it is read, which also covers an object without
  // members.
  for (auto it = fMembers.end(); it != fMembers.begin();) {
    --it;
    if (it->Name == name) {
      fMembers.erase(it);
      return true;
    }
  }
  return false;
}

// Costs a full walk of the tree, the same one that WriteText makes, but allocates nothing.
std::size_t TJsonValue::TextSize(TJsonStyle style, int level) const {
  TSizeSink size;
  PutJson(size, *this, style == TJsonStyle::jsCompact, level);
  return size.Size;
}

// `at` must have room for TextSize bytes taken with the same style and level. No terminator is
// written; the result points just past the last byte.
char* TJsonValue::WriteText(char* at, TJsonStyle style, int level) const {
  TTextSink sink{at};
  PutJson(sink, *this, style == TJsonStyle::jsCompact, level);
  return sink.At;
}

void TJsonValue::AppendTo(std::string& out, TJsonStyle style, int level) const {
  // The old length is kept as an offset, since resize may move the string's bytes. The tree must
  // not change between measuring and writing, or the second pass would not fit the room made by
  // the first.
  const std::size_t start = out.size();
  out.resize(start + TextSize(style, level));
  WriteText(out.data() + start, style, level);
}

std::string TJsonValue::ToString(TJsonStyle style) const {
  std::string out;
  AppendTo(out, style);
  return out;
}

// ---- TJsonTextBuffer --------------------------------------------------------

namespace {

constexpr std::size_t kFirstBlock = std::size_t{64} << 10;

char* AllocateText(std::size_t capacity) { return static_cast<char*>(ResizeBlock(nullptr, capacity)); }

}  // namespace

TJsonTextBuffer::TJsonTextBuffer() {
  // A minimum of 0 accepts a spare block of whatever size the thread has. TakeSpareBlock reports
  // the block's real capacity through fCapacity.
  if (void* spare = TakeSpareBlock(0, fCapacity)) {
    fBytes.reset(static_cast<char*>(spare));
  } else {
    fBytes.reset(AllocateText(kFirstBlock));
    fCapacity = kFirstBlock;
  }
  // fAt is the next free byte and fEnd the end of the block. Each change of block must set both
  // again.
  fAt = fBytes.get();
  fEnd = fAt + fCapacity;
}

// A buffer destroyed while another one on the thread holds the spare (a
// nested writer) leaves the larger block as the spare.
TJsonTextBuffer::~TJsonTextBuffer() { GiveSpareBlock(fBytes.release(), fCapacity); }

void TJsonTextBuffer::Grow(std::size_t atLeast) {
  // Taken before the block moves, as fAt points into the old block and is useless afterwards.
  const std::size_t size = Size();
  // At least doubles, so that many small writes cost few resizes. With 64 KiB of which 60 are used
  // and 100 more needed, 128 leaves only 68 free, so 256 is chosen. After ReleaseBlock the
  // capacity is 0, and without the lower bound the doubling would never get past it.
  std::size_t capacity = std::max(fCapacity * 2, kFirstBlock);
  while (capacity - size < atLeast) capacity *= 2;
  // The resize takes over the old block. The owner then lets go of the old pointer without freeing
  // it, since a plain reset would free it a second time.
  char* bytes = static_cast<char*>(ResizeBlock(fBytes.get(), capacity));
  (void)fBytes.release();
  fBytes.reset(bytes);
  fCapacity = capacity;
  fAt = fBytes.get() + size;
  fEnd = fBytes.get() + capacity;
}

// The block passes to the caller, with its capacity in the parameter. The buffer is left without
// memory, and the next Grow starts a new block.
char* TJsonTextBuffer::ReleaseBlock(std::size_t& capacity) noexcept {
  capacity = std::exchange(fCapacity, 0);
  fAt = fEnd = nullptr;
  return fBytes.release();
}

void TJsonTextBuffer::Fill(char c, std::size_t count) {
  char* at = Reserve(count);
  std::memset(at, c, count);
  // Reserve only makes room; the bytes count as written once fAt moves past them.
  fAt = at + count;
}

void TJsonTextBuffer::PutLongString(std::string_view text, TJsonStyle style) {
  PutQuoted(*this, text, style == TJsonStyle::jsCompact);
}

// Writes at `at` without any bounds check, so the caller must have reserved for the worst case
// plus two quotes: a single control byte alone becomes six characters.
char* TJsonTextBuffer::QuoteToSlow(char* at, std::string_view text, TJsonStyle style) {
  const std::size_t size = text.size();
  // Two 16-byte loads, one from the start and one ending at the last byte, cover any length from
  // 17 to 32. For 20 bytes they take 0 to 15 and 4 to 19; the overlap is merely checked and stored
  // twice.
  if (size > 16 && size <= 32) {
    uint64_t words[4];
    std::memcpy(words, text.data(), 16);
    std::memcpy(words + 2, text.data() + size - 16, 16);
    // The four results are combined so that one branch decides for the whole text. If nothing
    // needs an escape, the loaded words are stored as they are between the quotes.
    if ((detail::EightSpecial(words[0]) | detail::EightSpecial(words[1]) | detail::EightSpecial(words[2]) |
         detail::EightSpecial(words[3])) == 0) {
      *at = '"';
      std::memcpy(at + 1, words, 16);
      std::memcpy(at + 1 + size - 16, words + 2, 16);
      at[size + 1] = '"';
      return at + size + 2;
    }
  }
  // Other lengths, and texts with a byte that needs attention, take the general path.
  TTextSink sink{at};
  PutQuoted(sink, text, style == TJsonStyle::jsCompact);
  return sink.At;
}

// Writes in a single pass: the buffer itself is the sink and grows as needed, so the length is not
// measured first.
void TJsonTextBuffer::PutValue(const TJsonValue& value, TJsonStyle style, int level) {
  PutJson(*this, value, style == TJsonStyle::jsCompact, level);
}

// ---- Parser -----------------------------------------------------------------
//
// simdjson's on-demand API validates the structure, the strings and UTF-8 as
// it goes and hands out each number's raw token, which is kept as the
// number's text after a check of the number grammar (on-demand itself only
// checks numbers that are converted). Literals are converted, so they are
// checked. What on-demand leaves to its caller is checked here too: content
// after the root value and the nesting depth. The tree parser and the
// indexer walk the document alike, so that both refuse the same texts with
// the same errors.

namespace od = simdjson::ondemand;

// The part shared by the tree parser and the indexer. A run calls Start, then WalkRoot with
// callbacks that call WalkArray and WalkObject for nested containers, then Finish. Locating an
// error during the walk needs the buffer and the document that Start records.
class TJsonReader {
 protected:
  TJsonReader(const char* text, std::size_t size, std::size_t offsetBase)
      : fText(text), fSize(size), fOffsetBase(offsetBase) {}

  static constexpr std::size_t kKeepBuffersUpTo = std::size_t{64} << 20;

  // Per-thread state reused between parses: the parser's buffers, the
  // tree parser's padded copy of the text and the stacks on which the
  // children of the open arrays and objects collect until each gets its
  // place.
  struct TScratch {
    od::parser Parser;
    // Used by the tree parser only; the indexer copies the text into a block that the index keeps.
    std::unique_ptr<char[]> Padded;
    std::size_t PaddedSize = 0;
    std::vector<TJsonValue> Elements;
    std::vector<TJsonMember> Members;
    std::vector<TJsonIndex::TEntry> Entries;
    // The entry block of the last index freed on the thread, for the next
    // one: a block freed and taken anew would be faulted in again.
    TJsonIndex::TEntry* SpareEntries = nullptr;
    std::size_t SpareEntryCapacity = 0;
    TScratch() = default;
    TScratch(const TScratch&) = delete;
    TScratch& operator=(TScratch&& other) noexcept {
      Parser = std::move(other.Parser);
      Padded = std::move(other.Padded);
      PaddedSize = other.PaddedSize;
      Elements = std::move(other.Elements);
      Members = std::move(other.Members);
      Entries = std::move(other.Entries);
      // This block is a raw pointer, so the old one is freed by hand. The exchange leaves `other`
      // without it, or the destructor of the temporary would free the block just taken over.
      std::free(SpareEntries);
      SpareEntries = std::exchange(other.SpareEntries, nullptr);
      SpareEntryCapacity = std::exchange(other.SpareEntryCapacity, 0);
      return *this;
    }
    ~TScratch() { std::free(SpareEntries); }
  };
  static TScratch& Scratch() {
    // Made at a thread's first use and never shared, so parses on different threads need no lock.
    thread_local TScratch scratch;
    return scratch;
  }

 public:
  // The bytes the calling thread's scratch holds. The parser's share is an
  // estimate from its capacity: a 32-bit structural index and 5/3 of a byte
  // of string buffer per byte.
  static std::size_t ScratchBytes() noexcept {
    const TScratch& scratch = Scratch();
    // 4 + 5/3 is 17/3 bytes per byte of capacity, so a capacity of 3000 counts as 17000. Heap text
    // owned by values on the stacks is not included.
    return scratch.Parser.capacity() / 3 * 17 + scratch.PaddedSize + scratch.Elements.capacity() * sizeof(TJsonValue) +
           scratch.Members.capacity() * sizeof(TJsonMember) +
           scratch.Entries.capacity() * sizeof(TJsonIndex::TEntry) +
           scratch.SpareEntryCapacity * sizeof(TJsonIndex::TEntry);
  }
  // Assigning a fresh scratch runs the move assignment, which drops the old buffers together with
  // the spare entry block.
  static void ReleaseScratch() noexcept { Scratch() = TScratch(); }

 protected:

  // simdjson reads in wide steps and may look past the end of the text, so the copy needs this
  // many extra readable bytes.
  std::size_t PaddedSize() const noexcept { return fSize + simdjson::SIMDJSON_PADDING; }
  // Copies the text to `padded` (PaddedSize bytes) and starts the document.
  void Start(TScratch& scratch, char* padded, od::document& document) {
    if (fSize) std::memcpy(padded, fText, fSize);
    std::memset(padded + fSize, 0, simdjson::SIMDJSON_PADDING);
    // The pointers that simdjson hands out lead into this copy and not into fText, so offsets are
    // taken relative to it. Both hold the same bytes at the same offsets.
    fBuffer = padded;
    // Stage 1 runs here over the whole text. Its errors must go to FailStage1 rather than Check,
    // because fDocument is not set yet and Check would ask it for the location.
    if (const auto error = scratch.Parser.iterate(padded, fSize, PaddedSize()).get(document)) FailStage1(error);
    fDocument = &document;
  }
  // A parser keeps buffers sized for the largest text it saw; do not hold
  // on to them for texts above `keepUpTo`.
  void Finish(TScratch& scratch, std::size_t keepUpTo = kKeepBuffersUpTo) const {
    if (fSize > keepUpTo) scratch = TScratch();
  }

  [[noreturn]] void Fail(std::size_t offset, std::string_view reason) const {
    // Offsets at or past the end, npos among them, are brought back to the end of the text. With a
    // base of 3 and 10 bytes of text, all of them are reported as 13.
    if (offset >= fSize) throw EJsonParseError(fOffsetBase + fSize, fmt::format("{} (unexpected end of the text)", reason));
    throw EJsonParseError(fOffsetBase + offset, reason);
  }
  // The pointer must lead into the padded copy; one into the original text would give a
  // meaningless offset.
  [[noreturn]] void Fail(const char* at, std::string_view reason) const {
    Fail(static_cast<std::size_t>(at - fBuffer), reason);
  }
  std::size_t CurrentOffset() const {
    const char* at = nullptr;
    // simdjson gives no location once all tokens are used up, and that reads as the end of the
    // text. WalkRoot relies on this to tell whether anything follows the root.
    if (fDocument->current_location().get(at) != simdjson::SUCCESS) return fSize;
    return static_cast<std::size_t>(at - fBuffer);
  }
  void Check(simdjson::error_code error) const {
    if (error == simdjson::SUCCESS) return;
    Fail(CurrentOffset(), Reason(error));
  }
  static std::string_view Reason(simdjson::error_code error) {
    switch (error) {
      case simdjson::TAPE_ERROR:
      case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
        return "misplaced or missing comma, colon, bracket, brace or member name";
      case simdjson::INCORRECT_TYPE:
      case simdjson::T_ATOM_ERROR:
      case simdjson::F_ATOM_ERROR:
      case simdjson::N_ATOM_ERROR:
        return "invalid literal";
      case simdjson::STRING_ERROR:
        return "invalid escape sequence in a string";
      case simdjson::NUMBER_ERROR:
        return "invalid number";
      default:
        return simdjson::error_message(error);
    }
  }

  // Errors found before the walk starts come without a location; find it.
  [[noreturn]] void FailStage1(simdjson::error_code error) const {
    switch (error) {
      case simdjson::EMPTY:
        // An offset equal to the size makes Fail report the end of the text.
        Fail(fSize, "no JSON value");
      case simdjson::UTF8_ERROR:
        // npos, should simdjson ever refuse well-formed text, reads as the end.
        Fail(FindIllFormedUtf8(std::string_view(fText, fSize)), "invalid UTF-8");
      case simdjson::UNCLOSED_STRING:
      case simdjson::UNESCAPED_CHARS: {
        // `open` is the offset of the current string's opening quote, and fSize stands for being
        // outside a string. For {"a": "b the first string closes at 3, the second opens at 6 and
        // never closes, so 6 is reported.
        std::size_t open = fSize;
        for (std::size_t i = 0; i < fSize; ++i) {
          const char c = fText[i];
          if (open == fSize) {
            if (c == '"') open = i;
          } else if (c == '\\') {
            // Skips the character after a backslash, so that an escaped quote does not end the
            // string.
            ++i;
          } else if (c == '"') {
            open = fSize;
          } else if (static_cast<unsigned char>(c) < 0x20 && error == simdjson::UNESCAPED_CHARS) {
            Fail(i, "unescaped control character in a string");
          }
        }
        // Reached only if the scan found no such character itself; the end of the text then serves
        // as the position.
        if (error == simdjson::UNESCAPED_CHARS) Fail(fSize, "unescaped control character in a string");
        Fail(open, "unterminated string");
      }
      default:
        Fail(std::size_t{0}, simdjson::error_message(error));
    }
  }

  // A raw token from simdjson reaches up to the start of the next token, so blanks between the two
  // are part of it.
  static std::string_view TrimToken(std::string_view token) noexcept {
    while (!token.empty() &&
           (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r'))
      token.remove_suffix(1);
    return token;
  }
  // The token of a number, checked against the number grammar.
  std::string_view NumberToken(std::string_view token) const {
    token = TrimToken(token);
    // This is the only check for a number that is not converted: it catches tokens such as 01 or
    // 1x. Trimming takes from the end only, so the token's start still gives the right offset.
    if (!IsNumberText(token)) Fail(token.data(), "invalid number");
    return token;
  }
  TJsonKind LiteralKind(std::string_view token) const {
    const std::string_view word = TrimToken(token);
    if (word == "true") return TJsonKind::jkTrue;
    if (word == "false") return TJsonKind::jkFalse;
    if (word == "null") return TJsonKind::jkNull;
    Fail(token.data(), "invalid literal");
  }
  // A value's kind with what the kind needs checked: JSON types the caller
  // reads further (numbers, strings, arrays, objects) come back unread.
  TJsonKind KindOf(od::value& value, od::json_type& type) const {
    Check(value.type().get(type));
    // The type follows from the first character alone, so a misspelt literal is found only by
    // converting it. That is why booleans and nulls are consumed here, while the other kinds are
    // left for the caller to read.
    switch (type) {
      case od::json_type::boolean: {
        bool b;
        Check(value.get_bool().get(b));
        return b ? TJsonKind::jkTrue : TJsonKind::jkFalse;
      }
      case od::json_type::null: {
        bool isNull = false;
        Check(value.is_null().get(isNull));
        if (!isNull) Fail(CurrentOffset(), "invalid literal");
        return TJsonKind::jkNull;
      }
      case od::json_type::number:
        return TJsonKind::jkNumber;
      case od::json_type::string:
        return TJsonKind::jkString;
      case od::json_type::array:
        return TJsonKind::jkArray;
      case od::json_type::object:
        return TJsonKind::jkObject;
    }
    return TJsonKind::jkNull;
  }

  // The root container has depth 1, and a depth equal to the limit is still accepted. The walks
  // check before opening a container, which also bounds the recursion of the callbacks.
  void CheckDepth(int depth) const {
    if (depth > kJsonMaxDepth) Fail(CurrentOffset(), fmt::format("nesting deeper than {} levels", kJsonMaxDepth));
  }

  // The root value: an array or object goes to `container`, anything else
  // to `scalar` with its type and raw token; nothing may follow it.
  template <class Container, class Scalar>
  void WalkRoot(od::document& document, Container&& container, Scalar&& scalar) {
    od::json_type type;
    Check(document.type().get(type));
    // The root needs two paths because simdjson does not hand out a document as a value when its
    // root is a scalar.
    if (type == od::json_type::array || type == od::json_type::object) {
      od::value root;
      Check(document.get_value().get(root));
      container(root);
      // A token left over after the closing bracket is an error: [1] 2 fails at offset 4.
      if (CurrentOffset() < fSize) Fail(CurrentOffset(), "unexpected content after the JSON value");
      return;
    }
    std::string_view token;
    Check(document.raw_json_token().get(token));
    // Computed before the callback reads the scalar. Trailing blanks belong to the token, so it
    // ends at fSize unless another token follows: for 1 2 it ends at 2 of 3 bytes and the text is
    // refused. The scalar's own errors come first.
    const std::size_t tokenEnd = static_cast<std::size_t>(token.data() + token.size() - fBuffer);
    scalar(type, token);
    if (tokenEnd < fSize) Fail(tokenEnd, "unexpected content after the JSON value");
  }
  // Each element of the array `value` at `depth` goes to `element`.
  template <class Element>
  void WalkArray(od::value& value, int depth, Element&& element) {
    CheckDepth(depth);
    od::array array;
    Check(value.get_array().get(array));
    for (auto next : array) {
      od::value item;
      // A missing comma or bracket shows up as an error in the next element, so the result is
      // checked before the callback may use it. An empty array gives no calls at all.
      Check(std::move(next).get(item));
      element(item);
    }
  }
  // Each member of the object `value` at `depth` goes to `member`.
  template <class Member>
  void WalkObject(od::value& value, int depth, Member&& member) {
    CheckDepth(depth);
    od::object object;
    Check(value.get_object().get(object));
    for (auto next : object) {
      od::field field;
      Check(std::move(next).get(field));
      member(field);
    }
  }

  const char* fText;
  std::size_t fSize;
  std::size_t fOffsetBase;
  // The padded copy of the text, set by Start.
  const char* fBuffer = nullptr;
  // Points to a local of the derived class's Run, so it is usable only while the walk is going on.
  od::document* fDocument = nullptr;
};

class TJsonParser : TJsonReader {
 public:
  TJsonParser(const char* text, std::size_t size, std::size_t offsetBase) : TJsonReader(text, size, offsetBase) {}

  TJsonValue Run() {
    TScratch& scratch = Scratch();
    // A parse that ended with an exception may have left children on the stacks, and these would
    // otherwise stay there.
    scratch.Elements.clear();
    scratch.Members.clear();
    fElements = &scratch.Elements;
    fMembers = &scratch.Members;

    if (scratch.PaddedSize < PaddedSize()) {
      // The old contents are not needed, so the block is replaced rather than resized. The size is
      // updated only after the allocation has succeeded, so that it always describes the block
      // actually held.
      scratch.Padded = std::make_unique<char[]>(PaddedSize());
      scratch.PaddedSize = PaddedSize();
    }
    TJsonValue result;
    {
      // The inner scope ends the document before Finish, which may throw away the parser that the
      // document refers to.
      od::document document;
      Start(scratch, scratch.Padded.get(), document);
      ParseRoot(document, result);
    }
    Finish(scratch);
    return result;
  }

 private:
  void ParseRoot(od::document& document, TJsonValue& out) {
    WalkRoot(
        document, [&](od::value& root) { ParseValue(root, out, 1); },
        [&](od::json_type type, std::string_view token) {
          switch (type) {
            case od::json_type::string: {
              std::string_view text;
              Check(document.get_string().get(text));
              out = TJsonValue::String(text);
              break;
            }
            case od::json_type::number:
              // NumberToken has already checked the grammar, so the unchecked factory is used and
              // the text is not scanned twice.
              out = TJsonValue::WithText(TJsonKind::jkNumber, NumberToken(token));
              break;
            default:
              out = Literal(LiteralKind(token));
              break;
          }
        });
  }

  static TJsonValue Literal(TJsonKind kind) noexcept {
    if (kind == TJsonKind::jkNull) return TJsonValue();
    return TJsonValue::Boolean(kind == TJsonKind::jkTrue);
  }

  void ParseValue(od::value& value, TJsonValue& out, int depth) {
    od::json_type type;
    switch (const TJsonKind kind = KindOf(value, type)) {
      case TJsonKind::jkArray:
        ParseArray(value, out, depth);
        return;
      case TJsonKind::jkObject:
        ParseObject(value, out, depth);
        return;
      case TJsonKind::jkNumber:
        out = TJsonValue::WithText(TJsonKind::jkNumber, NumberToken(value.raw_json_token()));
        return;
      case TJsonKind::jkString: {
        std::string_view text;
        Check(value.get_string().get(text));
        out = TJsonValue::String(text);
        return;
      }
      default:
        out = Literal(kind);
        return;
    }
  }

  void ParseArray(od::value& value, TJsonValue& out, int depth) {
    // All open arrays share one stack, and each owns the part from its mark on. For [1,[2,3]] the
    // inner array has mark 1, takes 2 and 3 off into a vector of exactly two, and is then pushed
    // itself, so the outer one finds two children.
    const std::size_t mark = fElements->size();
    WalkArray(value, depth, [&](od::value& item) {
      // A local and not a slot on the stack: parsing a nested array pushes to the same stack and
      // could move the slot away.
      TJsonValue child;
      ParseValue(item, child, depth + 1);
      fElements->push_back(std::move(child));
    });
    out = TJsonValue::Array(fElements->size() - mark);
    auto& elements = out.fElements;
    for (std::size_t i = mark; i < fElements->size(); ++i) elements.push_back(std::move((*fElements)[i]));
    fElements->erase(fElements->begin() + static_cast<std::ptrdiff_t>(mark), fElements->end());
  }

  void ParseObject(od::value& value, TJsonValue& out, int depth) {
    const std::size_t mark = fMembers->size();
    WalkObject(value, depth, [&](od::field& field) {
      std::string_view key;
      // The name has to be read before the value, as on-demand parsing only moves forward through
      // the text.
      Check(field.unescaped_key().get(key));
      TJsonMember member{std::string(key), TJsonValue()};
      ParseValue(field.value(), member.Value, depth + 1);
      // Repeated names are not merged; all members are kept in the order of the text.
      fMembers->push_back(std::move(member));
    });
    out = TJsonValue::Object(fMembers->size() - mark);
    auto& members = out.fMembers;
    for (std::size_t i = mark; i < fMembers->size(); ++i) members.push_back(std::move((*fMembers)[i]));
    fMembers->erase(fMembers->begin() + static_cast<std::ptrdiff_t>(mark), fMembers->end());
  }

  std::vector<TJsonValue>* fElements = nullptr;
  std::vector<TJsonMember>* fMembers = nullptr;
};

TJsonValue TJsonValue::Parse(std::string_view text) {
  std::size_t offset = 0;
  // A UTF-8 byte order mark is skipped, and its three bytes go along as the base so that error
  // offsets still count from the start of the caller's text.
  if (text.starts_with("\xEF\xBB\xBF")) offset = 3;
  return TJsonParser(text.data() + offset, text.size() - offset, offset).Run();
}

// ---- Index ------------------------------------------------------------------
//
// The indexer reads strings without escapes (most of them, and most names)
// where they stand in the copy: stage 1 has already checked their UTF-8 and
// that they hold no control character, and only escapes are left to check.
// A string value it does not unescape is left unconsumed, which the
// document skips on its next step.

namespace {

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Fills a TJsonIndex whose entries refer to text and children by offset and position, not by
// pointer, so the blocks behind them may move while the index grows. The index must be cleared
// before Run, which overwrites its block pointers without freeing them.
class TJsonIndexer : TJsonReader {
 public:
  TJsonIndexer(TJsonIndex& index, const char* text, std::size_t size, std::size_t offsetBase)
      : TJsonReader(text, size, offsetBase), fIndex(index) {}

  void Run() {
    TScratch& scratch = Scratch();
    scratch.Entries.clear();
    fStack = &scratch.Entries;

    std::size_t capacity = 0;
    void* block = TakeSpareBlock(PaddedSize(), capacity);
    if (!block) {
      capacity = PaddedSize();
      block = ResizeBlock(nullptr, capacity);
    }
    // The index owns the block from here on, so if the parse throws, the Clear in
    // TJsonIndex::Parse takes care of it.
    fIndex.fText = static_cast<char*>(block);
    fIndex.fTextCapacity = capacity;
    if (scratch.SpareEntries) {
      fIndex.fEntries = std::exchange(scratch.SpareEntries, nullptr);
      fIndex.fEntryCapacity = std::exchange(scratch.SpareEntryCapacity, 0);
    }
    // About one value in 16 bytes of text; the block grows as it must.
    Reserve(fSize / 16 + 16);
    {
      od::document document;
      Start(scratch, fIndex.fText, document);
      IndexRoot(document, fIndex.fRoot);
    }
    // What is read from a large index (a record set) needs about twice the
    // text's size; the parser's buffers, some 80% of it, are not kept
    // resident beside it.
    Finish(scratch, kKeepIndexBuffersUpTo);
  }

 private:
  using TEntry = TJsonIndex::TEntry;

  static constexpr std::size_t kKeepIndexBuffersUpTo = std::size_t{4} << 20;

  // Makes room for `count` entries in total, not for that many more. It never shrinks, and
  // pointers to entries are invalid after it has grown.
  void Reserve(std::size_t count) {
    if (count <= fIndex.fEntryCapacity) return;
    fIndex.fEntries = static_cast<TEntry*>(ResizeBlock(fIndex.fEntries, count * sizeof(TEntry)));
    fIndex.fEntryCapacity = count;
  }

  // 32 bits are enough because simdjson refuses texts larger than 4 GiB.
  uint32_t Offset(const char* at) const noexcept { return static_cast<uint32_t>(at - fBuffer); }

  // The text must lie in the padded copy, since only its offset is stored. Text that simdjson
  // unescaped lies elsewhere and goes through SetUnescapedText.
  void SetText(TEntry& out, TJsonKind kind, std::string_view text) const noexcept {
    out.Kind = static_cast<uint32_t>(kind);
    out.At = Offset(text.data());
    out.Size = static_cast<uint32_t>(text.size());
  }
  void SetUnescapedText(TEntry& out, std::string_view text) {
    out.Kind = static_cast<uint32_t>(TJsonKind::jkString);
    // With this flag set, At is an offset into the index's unescaped text, where the length stands
    // before the bytes; that is why Size is not set.
    out.TextUnescaped = 1;
    out.At = fIndex.AddUnescaped(text);
  }

  void IndexRoot(od::document& document, TEntry& out) {
    WalkRoot(
        document, [&](od::value& root) { IndexValue(root, out, 1); },
        [&](od::json_type type, std::string_view token) {
          switch (type) {
            case od::json_type::string: {
              std::string_view text;
              Check(document.get_string().get(text));
              SetUnescapedText(out, text);
              break;
            }
            case od::json_type::number:
              SetText(out, TJsonKind::jkNumber, NumberToken(token));
              break;
            default:
              out.Kind = static_cast<uint32_t>(LiteralKind(token));
              break;
          }
        });
  }

  void IndexValue(od::value& value, TEntry& out, int depth) {
    od::json_type type;
    switch (const TJsonKind kind = KindOf(value, type)) {
      case TJsonKind::jkArray:
        IndexArray(value, out, depth);
        return;
      case TJsonKind::jkObject:
        IndexObject(value, out, depth);
        return;
      case TJsonKind::jkNumber:
        SetText(out, kind, NumberToken(value.raw_json_token()));
        return;
      case TJsonKind::jkString: {
        // The token runs from the opening quote to the next token.
        const std::string_view token = TrimToken(value.raw_json_token());
        // Drops the two quotes: "ab" with quotes has 4 characters, and 2 are taken from position
        // 1. This needs the trimmed token, in which the closing quote is the last character.
        const std::string_view content = token.substr(1, token.size() - 2);
        if (!std::memchr(content.data(), '\\', content.size())) {
          SetText(out, kind, content);
          return;
        }
        std::string_view text;
        // The result lies in the parser's own buffer, which later parses reuse, so the text is
        // copied into the index.
        Check(value.get_string().get(text));
        SetUnescapedText(out, text);
        return;
      }
      default:
        out.Kind = static_cast<uint32_t>(kind);
        return;
    }
  }

  // Moves the children collected from `mark` on to the index, side by side.
  void Close(TEntry& out, TJsonKind kind, std::size_t mark) {
    // Inner containers close first, so their children come earlier in the index. For [1,[2,3]] the
    // entries of 2 and 3 take places 0 and 1, and the outer array's two children take 2 and 3, the
    // second of them pointing back to 0 with size 2.
    const std::size_t count = fStack->size() - mark;
    if (fIndex.fEntryCount + count > fIndex.fEntryCapacity)
      Reserve(std::max(fIndex.fEntryCapacity * 2, fIndex.fEntryCount + count));
    // Both blocks are plain entries and can be copied as bytes. An empty container copies nothing,
    // and its stack may not have any memory yet.
    if (count) std::memcpy(fIndex.fEntries + fIndex.fEntryCount, fStack->data() + mark, count * sizeof(TEntry));
    out.Kind = static_cast<uint32_t>(kind);
    out.At = static_cast<uint32_t>(fIndex.fEntryCount);
    out.Size = static_cast<uint32_t>(count);
    fIndex.fEntryCount += count;
    fStack->resize(mark);
  }

  void IndexArray(od::value& value, TEntry& out, int depth) {
    const std::size_t mark = fStack->size();
    WalkArray(value, depth, [&](od::value& item) {
      // Filled outside the stack, which nested containers may reallocate while this entry is being
      // written.
      TEntry child;
      IndexValue(item, child, depth + 1);
      fStack->push_back(child);
    });
    Close(out, TJsonKind::jkArray, mark);
  }

  void IndexObject(od::value& value, TEntry& out, int depth) {
    const std::size_t mark = fStack->size();
    WalkObject(value, depth, [&](od::field& field) {
      TEntry member;
      // The name runs from after its opening quote to the closing one,
      // which stands before the colon before the value.
      const char* from = reinterpret_cast<const char*>(field.key().raw());
      // Looks at the value's token without consuming it and goes back from there. In "id" : 7 the
      // 7 is at offset 7; passing a blank, the colon, a blank and the quote leaves end at 3, and
      // with the name starting at 1 its size is 2.
      const char* end = field.value().raw_json_token().data();
      while (IsBlank(end[-1])) --end;
      --end;  // the colon
      while (IsBlank(end[-1])) --end;
      --end;  // the closing quote
      const auto size = static_cast<std::size_t>(end - from);
      // Names of 128 MiB or more are stored apart even without escapes, because a length in the
      // unescaped text has a full 32 bits.
      if (!std::memchr(from, '\\', size) && size < (std::size_t{1} << 27)) {
        member.NameAt = Offset(from);
        member.NameSize = static_cast<uint32_t>(size);
      } else {
        std::string_view key;
        Check(field.unescaped_key().get(key));
        member.NameUnescaped = 1;
        member.NameAt = fIndex.AddUnescaped(key);
      }
      IndexValue(field.value(), member, depth + 1);
      fStack->push_back(member);
    });
    Close(out, TJsonKind::jkObject, mark);
  }

  TJsonIndex& fIndex;
  std::vector<TEntry>* fStack = nullptr;

 public:
  // Keeps an index's entry block for the thread's next index, or frees it.
  static void GiveBackEntries(TEntry* entries, std::size_t capacity) noexcept {
    TScratch& scratch = Scratch();
    // Of two blocks the larger is kept, up to 64 MiB. The swap leaves the former spare in
    // `entries`, so the call to free below disposes of whichever block was not kept, or of null.
    if (entries && capacity * sizeof(TEntry) <= kKeepBuffersUpTo && capacity > scratch.SpareEntryCapacity) {
      std::swap(entries, scratch.SpareEntries);
      scratch.SpareEntryCapacity = capacity;
    }
    std::free(entries);
  }
};

// The same state that Clear restores: an index without a parsed text has an object as its root.
TJsonIndex::TJsonIndex() { fRoot.Kind = static_cast<uint32_t>(TJsonKind::jkObject); }

TJsonIndex::~TJsonIndex() { Clear(); }

// Names, numbers and strings that were read in place lie in this block, so entries for them must
// not be read afterwards. Unescaped text is held separately and stays readable.
void TJsonIndex::ReleaseText() noexcept {
  if (fText) GiveSpareBlock(fText, fTextCapacity);
  fText = nullptr;
  fTextCapacity = 0;
}

void TJsonIndex::Clear() noexcept {
  ReleaseText();
  TJsonIndexer::GiveBackEntries(fEntries, fEntryCapacity);
  fEntries = nullptr;
  fEntryCount = fEntryCapacity = 0;
  fUnescaped.clear();
  // clear alone keeps the string's memory, so the string is also asked to give it back.
  fUnescaped.shrink_to_fit();
  fRoot = TEntry();
  fRoot.Kind = static_cast<uint32_t>(TJsonKind::jkObject);
}

void TJsonIndex::Parse(std::string_view text) {
  Clear();
  std::size_t offset = 0;
  if (text.starts_with("\xEF\xBB\xBF")) offset = 3;
  try {
    TJsonIndexer(*this, text.data() + offset, text.size() - offset, offset).Run();
  } catch (...) {
    // A failed parse may leave entries for part of the text. Clearing leaves the index empty
    // instead, and the caller still gets the exception.
    Clear();
    throw;
  }
}

uint32_t TJsonIndex::AddUnescaped(std::string_view text) {
  // Each text is stored as a 4-byte length followed by its bytes, and the offset returned is that
  // of the length. A first text of 3 bytes takes 7, so the next one starts at 7, without regard to
  // alignment.
  const std::size_t at = fUnescaped.size();
  // Keeps the total within 32 bits, the width in which entries store these offsets.
  if (at + sizeof(uint32_t) + text.size() > std::numeric_limits<uint32_t>::max())
    throw Exception("JSON: too much escaped text to index");
  const auto size = static_cast<uint32_t>(text.size());
  fUnescaped.append(reinterpret_cast<const char*>(&size), sizeof size);
  fUnescaped.append(text);
  return static_cast<uint32_t>(at);
}

// Puts the whole root under a new object as its only member: a root of [1,2] wrapped as "rows"
// then reads as {"rows":[1,2]}. The text is not touched.
void TJsonIndex::WrapRoot(std::string_view name) {
  if (fEntryCount == fEntryCapacity) {
    const std::size_t capacity = fEntryCapacity + 1;
    fEntries = static_cast<TEntry*>(ResizeBlock(fEntries, capacity * sizeof(TEntry)));
    fEntryCapacity = capacity;
  }
  // The old root becomes the last entry. Its children are found by position, so they stay where
  // they are. It counts only once fEntryCount goes up at the end, so if AddUnescaped throws, the
  // root and the count are still the old ones.
  TEntry& member = fEntries[fEntryCount] = fRoot;
  member.NameUnescaped = 1;
  member.NameSize = 0;
  member.NameAt = AddUnescaped(name);
  fRoot = TEntry();
  fRoot.Kind = static_cast<uint32_t>(TJsonKind::jkObject);
  fRoot.At = static_cast<uint32_t>(fEntryCount);
  fRoot.Size = 1;
  ++fEntryCount;
}

// Returns the first member with the name, after a linear search. The pointer leads into the entry
// block and is lost when that block moves or is released, as by WrapRoot, Parse or Clear.
const TJsonIndex::TEntry* TJsonIndex::Find(const TEntry& object, std::string_view name) const noexcept {
  if (Kind(object) != TJsonKind::jkObject) return nullptr;
  for (std::size_t i = 0; i < object.Size; ++i) {
    const TEntry& member = fEntries[object.At + i];
    if (Name(member) == name) return &member;
  }
  return nullptr;
}

// Builds an independent tree from an entry and everything below it, one recursive call per value.
// The entry's size gives the exact capacity, so the vectors do not reallocate while they are
// filled.
TJsonValue TJsonIndex::ToValue(const TEntry& entry) const {
  switch (Kind(entry)) {
    case TJsonKind::jkNull:
      return TJsonValue();
    case TJsonKind::jkFalse:
    case TJsonKind::jkTrue:
      return TJsonValue::Boolean(Kind(entry) == TJsonKind::jkTrue);
    case TJsonKind::jkNumber:
      return TJsonValue::NumberText(Text(entry));
    case TJsonKind::jkString:
      return TJsonValue::String(Text(entry));
    case TJsonKind::jkArray: {
      TJsonValue array = TJsonValue::Array(entry.Size);
      for (std::size_t i = 0; i < entry.Size; ++i) array.Append(ToValue(fEntries[entry.At + i]));
      return array;
    }
    case TJsonKind::jkObject: {
      TJsonValue object = TJsonValue::Object(entry.Size);
      for (std::size_t i = 0; i < entry.Size; ++i) {
        const TEntry& member = fEntries[entry.At + i];
        object.Add(std::string(Name(member)), ToValue(member));
      }
      return object;
    }
  }
  return TJsonValue();
}

// ---- Per-thread buffers -------------------------------------------------------

std::size_t ThreadRetainedBufferBytes() noexcept {
  // The spare block is taken to be measured and given straight back: as it
  // is the thread's only spare, GiveSpareBlock keeps it again unchanged.
  std::size_t spare = 0;
  if (void* block = TakeSpareBlock(0, spare)) GiveSpareBlock(block, spare);
  return spare + TJsonReader::ScratchBytes();
}

void ReleaseThreadBuffers() noexcept {
  std::size_t capacity = 0;
  // A minimum of 0 takes the spare whatever its size, and if there is none, free is given null and
  // does nothing. Only the calling thread's buffers are released, so each thread has to call this
  // for itself.
  std::free(TakeSpareBlock(0, capacity));
  TJsonReader::ReleaseScratch();
}

}  // namespace kz
