// An ordered JSON value model with the system's own writer and a parser.
//
// Objects keep their members in insertion order (duplicates included) and
// are looked up by name; numbers keep the exact text they were parsed from
// or written as, so nothing is lost or reformatted between reading and
// writing. Strings hold UTF-8.
//
// The compact text has no whitespace; it writes a quote, a backslash and
// \b \t \n \f \r as two-character escapes and every other character below
// U+0020 or above U+007F as \uXXXX with upper-case hexadecimal digits of its
// UTF-16 code units (two escapes beyond U+FFFF). The indented text puts each
// member and element on its own line, four spaces per level, ": " after a
// name, LF line breaks, and carries non-ASCII characters as UTF-8 bytes.
// Both always produce valid UTF-8: an ill-formed sequence in a string is
// written as U+FFFD.
//
// Thread-safety: a value is a plain value; distinct values may be used on
// different threads. Parse may run on several threads at once.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Common.System.h"

namespace kz {

// A text that is not valid JSON. The message names the byte offset in the
// text and the reason.
class EJsonParseError : public Exception {
 public:
  EJsonParseError(std::size_t offset, std::string_view reason);
  std::size_t Offset() const noexcept { return fOffset; }

 private:
  std::size_t fOffset;
};

enum class TJsonKind : uint8_t { jkNull, jkFalse, jkTrue, jkNumber, jkString, jkArray, jkObject };
enum class TJsonStyle : uint8_t { jsCompact, jsIndented };

// Deepest nesting of arrays and objects that Parse accepts.
inline constexpr int kJsonMaxDepth = 512;

struct TJsonMember;

// 32 bytes. Texts of numbers and strings up to 24 bytes (a date-time text,
// any number the system writes) are kept inside the value; longer ones,
// arrays and objects own one heap block.
class TJsonValue {
 public:
  // null
  TJsonValue() noexcept : fKind(TJsonKind::jkNull) {}
  TJsonValue(const TJsonValue& other);
  TJsonValue(TJsonValue&& other) noexcept;
  TJsonValue& operator=(const TJsonValue& other);
  TJsonValue& operator=(TJsonValue&& other) noexcept;
  ~TJsonValue() { Destroy(); }

  static TJsonValue Boolean(bool value) noexcept {
    TJsonValue v;
    v.fKind = value ? TJsonKind::jkTrue : TJsonKind::jkFalse;
    return v;
  }
  template <std::integral T>
    requires(!std::is_same_v<T, bool>)
  static TJsonValue Number(T value) {
    if constexpr (std::is_signed_v<T>)
      return SignedNumber(static_cast<int64_t>(value));
    else
      return UnsignedNumber(static_cast<uint64_t>(value));
  }
  // A number with exactly this text; raises kz::Exception when the text is
  // not a JSON number.
  static TJsonValue NumberText(std::string_view text);
  static TJsonValue String(std::string_view utf8) { return WithText(TJsonKind::jkString, utf8); }
  static TJsonValue Array(std::size_t capacity = 0);
  static TJsonValue Object(std::size_t capacity = 0);

  TJsonKind Kind() const noexcept { return fKind; }
  bool IsNull() const noexcept { return Kind() == TJsonKind::jkNull; }
  bool IsBoolean() const noexcept { return Kind() == TJsonKind::jkFalse || Kind() == TJsonKind::jkTrue; }
  bool IsNumber() const noexcept { return Kind() == TJsonKind::jkNumber; }
  bool IsString() const noexcept { return Kind() == TJsonKind::jkString; }
  bool IsArray() const noexcept { return Kind() == TJsonKind::jkArray; }
  bool IsObject() const noexcept { return Kind() == TJsonKind::jkObject; }

  // True only for the literal true.
  bool AsBoolean() const noexcept { return Kind() == TJsonKind::jkTrue; }
  // A number's text or a string's content; empty for other kinds. Valid
  // while the value is neither changed nor destroyed.
  std::string_view Text() const noexcept {
    if (Kind() != TJsonKind::jkNumber && Kind() != TJsonKind::jkString) return {};
    if (fInlineSize != kHeapText) return std::string_view(fInline, fInlineSize);
    return std::string_view(fHeap.Data, fHeap.Size);
  }

  // Elements of an array, members of an object, 0 otherwise.
  std::size_t Count() const noexcept;

  // Raise kz::Exception on a value of another kind.
  std::vector<TJsonValue>& Elements();
  const std::vector<TJsonValue>& Elements() const;
  std::vector<TJsonMember>& Members();
  const std::vector<TJsonMember>& Members() const;

  // Appends to an array; returns the new element, valid until the array
  // grows again.
  TJsonValue& Append(TJsonValue value);
  // Appends a member to an object (an existing member of that name stays);
  // returns the new member's value, valid until the object grows again.
  TJsonValue& Add(std::string name, TJsonValue value);
  // The first member of that name (exact bytes); nullptr when there is none
  // or this is not an object.
  TJsonValue* Find(std::string_view name) noexcept;
  const TJsonValue* Find(std::string_view name) const noexcept;
  // Removes the last member of that name; false when there is none.
  bool Remove(std::string_view name);

  // Appends the text of the value. `level` is the nesting level the value
  // stands at in the indented form: its inner lines are indented one level
  // deeper and its closing bracket at `level`.
  void AppendTo(std::string& out, TJsonStyle style = TJsonStyle::jsCompact, int level = 0) const;
  std::string ToString(TJsonStyle style = TJsonStyle::jsCompact) const;
  // The same text in two steps, for writing straight into a buffer: its
  // exact length, then the text at `at`, which must hold TextSize bytes;
  // returns the end of what was written.
  std::size_t TextSize(TJsonStyle style = TJsonStyle::jsCompact, int level = 0) const;
  char* WriteText(char* at, TJsonStyle style = TJsonStyle::jsCompact, int level = 0) const;

  // Parses UTF-8 text (a leading byte-order mark is skipped) holding one
  // JSON value. Raises EJsonParseError for anything else: malformed or
  // truncated text, invalid UTF-8, unpaired surrogate escapes, content after
  // the value, nesting deeper than kJsonMaxDepth.
  static TJsonValue Parse(std::string_view text);

 private:
  static constexpr std::size_t kInlineText = 24;
  static constexpr uint8_t kHeapText = 0xFF;

  static TJsonValue SignedNumber(int64_t value);
  static TJsonValue UnsignedNumber(uint64_t value);
  static TJsonValue WithText(TJsonKind kind, std::string_view text);
  void Destroy() noexcept;
  void MoveFrom(TJsonValue& other) noexcept;
  friend class TJsonParser;

  struct THeapText {
    char* Data;
    std::size_t Size;
  };
  TJsonKind fKind;
  uint8_t fInlineSize = 0;  // of fInline; kHeapText when the text is in fHeap
  union {
    char fInline[kInlineText];  // jkNumber, jkString
    THeapText fHeap;            // jkNumber, jkString
    std::vector<TJsonValue> fElements;
    std::vector<TJsonMember> fMembers;
  };
};

struct TJsonMember {
  std::string Name;
  TJsonValue Value;
};

static_assert(sizeof(TJsonValue) == 32);

// A JSON text read for walking it in any order without a tree of values:
// one 16-byte entry per value that says where its name and text stand,
// the elements or members of each array and object side by side, so that
// the index-th child and the child count are found at once. Nothing is
// converted until asked: a string is its bytes in the index's copy of the
// text, unless it holds escapes (those alone are kept unescaped beside the
// copy), a number its text.
//
// Entries stay valid, and the views the index hands out with them, until
// the next Parse, WrapRoot or Clear. Thread-safety: as a plain value.
class TJsonIndex {
 public:
  struct TEntry {
    uint32_t NameAt = 0;  // in the copy, or in the unescaped texts when NameUnescaped
    uint32_t NameSize : 27 = 0;
    uint32_t Kind : 3 = static_cast<uint32_t>(TJsonKind::jkNull);
    uint32_t NameUnescaped : 1 = 0;
    uint32_t TextUnescaped : 1 = 0;
    // A number or a string: where its text stands (as NameAt) and its size;
    // an array or object: its first child entry and the child count.
    uint32_t At = 0;
    uint32_t Size = 0;
  };

  // An empty object.
  TJsonIndex();
  ~TJsonIndex();
  TJsonIndex(const TJsonIndex&) = delete;
  TJsonIndex& operator=(const TJsonIndex&) = delete;

  // Reads the text as TJsonValue::Parse does, with the same checks and the
  // same EJsonParseError for anything it refuses; the index is an empty
  // object after a failure.
  void Parse(std::string_view text);
  // The root becomes an object whose only member `name` holds the former
  // root.
  void WrapRoot(std::string_view name);
  // An empty object again; the copy of the text is given back.
  void Clear() noexcept;

  const TEntry& Root() const noexcept { return fRoot; }
  static TJsonKind Kind(const TEntry& entry) noexcept { return static_cast<TJsonKind>(entry.Kind); }
  // The member name of an object's child; empty for others.
  std::string_view Name(const TEntry& entry) const noexcept {
    if (entry.NameUnescaped) return Unescaped(entry.NameAt);
    return std::string_view(fText + entry.NameAt, entry.NameSize);
  }
  // A number's text or a string's content; empty for other kinds.
  std::string_view Text(const TEntry& entry) const noexcept {
    const TJsonKind kind = Kind(entry);
    if (kind != TJsonKind::jkNumber && kind != TJsonKind::jkString) return {};
    if (entry.TextUnescaped) return Unescaped(entry.At);
    return std::string_view(fText + entry.At, entry.Size);
  }
  // Elements of an array, members of an object, 0 otherwise.
  static std::size_t Count(const TEntry& entry) noexcept {
    const TJsonKind kind = Kind(entry);
    return kind == TJsonKind::jkArray || kind == TJsonKind::jkObject ? entry.Size : 0;
  }
  // The index-th element or member; nullptr past the end and for values
  // that are neither arrays nor objects.
  const TEntry* Child(const TEntry& entry, std::size_t index) const noexcept {
    return index < Count(entry) ? fEntries + entry.At + index : nullptr;
  }
  // The first member of that name (exact bytes); nullptr when there is none
  // or this is not an object.
  const TEntry* Find(const TEntry& object, std::string_view name) const noexcept;
  // The value the entry stands for, as TJsonValue::Parse gives it.
  TJsonValue ToValue(const TEntry& entry) const;

 private:
  friend class TJsonIndexer;

  std::string_view Unescaped(uint32_t at) const noexcept {
    uint32_t size;
    std::memcpy(&size, fUnescaped.data() + at, sizeof size);
    return std::string_view(fUnescaped.data() + at + sizeof size, size);
  }
  // Appends a size and the text to fUnescaped; returns where it stands.
  uint32_t AddUnescaped(std::string_view text);
  void ReleaseText() noexcept;

  TEntry fRoot;
  // The text with the padding the parser reads beyond its end, from the
  // thread's spare block when it is free.
  char* fText = nullptr;
  std::size_t fTextCapacity = 0;
  TEntry* fEntries = nullptr;  // from malloc
  std::size_t fEntryCount = 0;
  std::size_t fEntryCapacity = 0;
  std::string fUnescaped;
};

static_assert(sizeof(TJsonIndex::TEntry) == 16);

namespace detail {

// The high bit of each of eight bytes that needs an escape: below 0x20, a
// quote, a backslash, from 0x80 (others may be set too, but only when one
// is).
inline uint64_t EightSpecial(uint64_t x) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t quote = x ^ (kOnes * '"');
  const uint64_t backslash = x ^ (kOnes * '\\');
  return (((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | x) & kHigh;
}
// Whether none of eight bytes needs an escape.
inline bool EightPlain(uint64_t x) noexcept { return EightSpecial(x) == 0; }

// Frees a block from malloc.
struct TFreeBlock {
  void operator()(char* bytes) const noexcept { std::free(bytes); }
};

}  // namespace detail

// Each thread keeps the buffers of its largest recent texts for the next
// one: the parser's scratch (up to 64 MiB) and the spare block that JSON
// text buffers, indexes and memory streams share (Common.Streams.h, up to
// 64 MiB). A thread that has served one large text and may not see another
// soon (a connection thread after a large response) gives them back with
// ReleaseThreadBuffers; the next text on the thread allocates afresh. Both
// calls act on the calling thread only.
void ReleaseThreadBuffers() noexcept;
// The bytes those buffers of the calling thread hold; the parser's share is
// an estimate.
std::size_t ThreadRetainedBufferBytes() noexcept;

// JSON text built piece by piece, for writers that emit values as they go:
// one contiguous block (from malloc) that doubles as it fills, resized in
// place where the allocator can. The block is taken from the thread's spare
// block and given back when the buffer is destroyed (TakeSpareBlock,
// Common.Streams.h), so that writing again on a thread reuses memory that is
// already mapped instead of faulting in a fresh block each time.
class TJsonTextBuffer {
 public:
  TJsonTextBuffer();
  ~TJsonTextBuffer();
  TJsonTextBuffer(const TJsonTextBuffer&) = delete;
  TJsonTextBuffer& operator=(const TJsonTextBuffer&) = delete;

  std::size_t Size() const noexcept { return static_cast<std::size_t>(fAt - fBytes.get()); }

  void Put(char c) {
    if (fAt == fEnd) Grow(1);
    *fAt++ = c;
  }
  void Put(const char* bytes, std::size_t count) {
    if (static_cast<std::size_t>(fEnd - fAt) < count) Grow(count);
    std::memcpy(fAt, bytes, count);
    fAt += count;
  }
  void Put(std::string_view bytes) { Put(bytes.data(), bytes.size()); }
  void Fill(char c, std::size_t count);
  // Room for `count` more bytes: the caller writes up to that many at the
  // pointer returned, then hands the end of what it wrote to Commit.
  char* Reserve(std::size_t count) {
    if (static_cast<std::size_t>(fEnd - fAt) < count) Grow(count);
    return fAt;
  }
  void Commit(char* end) noexcept { fAt = end; }
  // A quoted string with the escapes of the style.
  void PutString(std::string_view text, TJsonStyle style) {
    if (text.size() > kQuotedInPlaceUpTo) return PutLongString(text, style);
    Commit(QuoteTo(Reserve(QuotedRoom(text.size())), text, style));
  }
  // The room QuoteTo needs at most for a text of `size` bytes: six bytes
  // for each (a \u escape), and the quotes.
  static constexpr std::size_t QuotedRoom(std::size_t size) noexcept { return size * 6 + 2; }
  // Writes the quoted string with the escapes of the style at `at`, which
  // has QuotedRoom(text.size()) bytes of room; returns the end.
  static char* QuoteTo(char* at, std::string_view text, TJsonStyle style) {
    // Short texts without anything to escape (names, most values) are
    // copied as their first and last 8 or 4 bytes, overlapping.
    const std::size_t size = text.size();
    const char* from = text.data();
    if (size >= 8 && size <= 16) {
      uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + size - 8, 8);
      if ((detail::EightSpecial(head) | detail::EightSpecial(tail)) == 0) {
        *at = '"';
        std::memcpy(at + 1, &head, 8);
        std::memcpy(at + 1 + size - 8, &tail, 8);
        at[size + 1] = '"';
        return at + size + 2;
      }
    } else if (size >= 4 && size < 8) {
      uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + size - 4, 4);
      if (detail::EightPlain(head | uint64_t{tail} << 32)) {
        *at = '"';
        std::memcpy(at + 1, &head, 4);
        std::memcpy(at + 1 + size - 4, &tail, 4);
        at[size + 1] = '"';
        return at + size + 2;
      }
    }
    return QuoteToSlow(at, text, style);
  }
  // The text of a value standing at nesting level `level` (as AppendTo).
  void PutValue(const TJsonValue& value, TJsonStyle style, int level);

  // Drops the bytes from `size` on.
  void Truncate(std::size_t size) noexcept {
    if (size < Size()) fAt = fBytes.get() + size;
  }
  void Clear() noexcept { fAt = fBytes.get(); }
  // The bytes [from, to); valid until the next Put, Fill or Reserve.
  std::string_view View(std::size_t from, std::size_t to) const noexcept {
    return std::string_view(fBytes.get() + from, to - from);
  }
  // Hands the block over to the caller, who frees it with std::free; the
  // text is its first Size() bytes, of `capacity`. The buffer is empty
  // afterwards and takes a new block when written again.
  char* ReleaseBlock(std::size_t& capacity) noexcept;

 private:
  // Strings up to this length are written at once into reserved room; a
  // longer one goes piece by piece, so that it does not make the buffer
  // reserve six times its size.
  static constexpr std::size_t kQuotedInPlaceUpTo = std::size_t{4} << 10;

  void Grow(std::size_t atLeast);
  void PutLongString(std::string_view text, TJsonStyle style);
  static char* QuoteToSlow(char* at, std::string_view text, TJsonStyle style);

  std::unique_ptr<char, detail::TFreeBlock> fBytes;
  std::size_t fCapacity = 0;
  char* fAt = nullptr;
  char* fEnd = nullptr;
};

}  // namespace kz
