#include "Common.Serialization.Binary.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "Common.Text.h"

namespace kz {

// Scalars and UTF-16 text go between memory and the stream as they are.
static_assert(std::endian::native == std::endian::little, "the binary form is copied from little-endian memory");

namespace {

constexpr const char* kUnsupportedVariant = "Serialization: Unsupported variant type";

constexpr std::size_t kMaxNameLength = 255;
// Payloads from this size on go to the stream directly instead of through
// the item being assembled; an item growing past the flush size (a long
// array of texts), and a run of list elements, is handed over in parts.
constexpr std::size_t kDirectWriteSize = 4096;
constexpr std::size_t kFlushSize = 65536;
constexpr std::size_t kMinBufferSize = 256;
// Scratch kept between reads up to this many UTF-16 units.
constexpr std::size_t kScratchUnits = 65536;
// How far a stream that is not a memory stream is read ahead; a window
// grown past kReadAheadKept for one large item is not kept between calls.
constexpr int64_t kReadAheadSize = 65536;
constexpr std::size_t kReadAheadKept = 4 * kReadAheadSize;

// Bounds on what the data can make the reader and the code above it
// recurse into; streams the system writes stay far below them.
constexpr int kMaxArrayNesting = 64;

// The smallest encodings, for checking counts against the bytes left.
constexpr int64_t kMinListElementBytes = 6;     // 0x00, int32 name length, 0x01
constexpr int64_t kMinTextElementBytes = 9;     // 0x02, int32 name length, int32 length
constexpr int64_t kMinVariantElementBytes = 7;  // 0x02, int32 name length, type word

// The bytes of one element of an array that travels as raw memory; 0 for
// element types that travel as sub-elements or not at all. Error codes
// travel raw here too.
int64_t RawElementSize(TVarType elementType) {
  return elementType == varError ? 4 : VarRawElementSize(elementType);
}

bool IsTextElementType(TVarType elementType) {
  return elementType == varOleStr || elementType == varString || elementType == varUString;
}

// Four bytes to four little-endian 16-bit units.
uint64_t WidenFour(uint64_t bytes) {
  bytes = (bytes | bytes << 16) & 0x0000FFFF0000FFFFu;
  return (bytes | bytes << 8) & 0x00FF00FF00FF00FFu;
}

// Writes the text as UTF-16 units, 2 × size bytes, when it is all ASCII;
// answers false, having written part of it, when it is not.
bool WidenAscii(const char* text, std::size_t size, char* out) {
  uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, text + i, 8);
    seen |= chunk;
    const uint64_t low = WidenFour(chunk & 0xFFFFFFFFu);
    const uint64_t high = WidenFour(chunk >> 32);
    std::memcpy(out + 2 * i, &low, 8);
    std::memcpy(out + 2 * i + 8, &high, 8);
  }
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    seen |= c;
    out[2 * i] = static_cast<char>(c);
    out[2 * i + 1] = 0;
  }
  return (seen & 0x8080808080808080u) == 0;
}

// Writes `count` little-endian UTF-16 units (at any alignment) as bytes
// when they are all ASCII; answers false, having written part of them, when
// they are not.
bool NarrowAscii(const uint8_t* units, std::size_t count, char* out) {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint64_t four;
    std::memcpy(&four, units + 2 * i, 8);
    if (four & 0xFF80FF80FF80FF80u) return false;
    four = (four | four >> 8) & 0x0000FFFF0000FFFFu;
    const auto bytes = static_cast<uint32_t>(four | four >> 16);
    std::memcpy(out + i, &bytes, 4);
  }
  for (; i < count; ++i) {
    const unsigned unit = units[2 * i] | unsigned{units[2 * i + 1]} << 8;
    if (unit >= 0x80) return false;
    out[i] = static_cast<char>(unit);
  }
  return true;
}

// The leading bytes of an item that a run of list elements repeats (an
// element header, a start without its index), padded so that it is copied
// as one fixed-size block; longer ones are not kept here.
struct TRepeatedBytes {
  static constexpr std::size_t kCapacity = 32;
  char Bytes[kCapacity] = {};
  std::size_t Size = 0;
  bool Fits = false;
};

// The type byte, the int32 name length and the name.
TRepeatedBytes ItemHeader(uint8_t type, std::string_view name) {
  TRepeatedBytes header;
  header.Size = 5 + name.size();
  header.Fits = header.Size <= TRepeatedBytes::kCapacity;
  if (header.Fits) {
    header.Bytes[0] = static_cast<char>(type);
    const auto length = static_cast<int32_t>(name.size());
    std::memcpy(header.Bytes + 1, &length, 4);
    std::memcpy(header.Bytes + 5, name.data(), name.size());
  }
  return header;
}

}  // namespace

// One item as it lies in the stream, read without consuming it.
struct TBINSerializationContext::TPeek {
  uint8_t Type = etBlockEnd;
  std::string Name;
  // The int32 after a start's name, when four bytes follow the name, and
  // how many bytes lie beyond it.
  bool HasCount = false;
  int32_t Count = 0;
  int64_t BytesAfterCount = 0;
};

TBINSerializationContext::TBINSerializationContext(TSerializationOptions options) : TSerializationContext(options) {}

void TBINSerializationContext::Prepare(TStream& stream, TObject*) {
  fData = &stream;
  fUsed = 0;
  fDepth = 0;
  fDescribedAt = -1;
  fDescribedIndex = 0;
  fMemory = dynamic_cast<TMemoryStream*>(&stream);
  ForgetReading();
}

void TBINSerializationContext::Read(TStream&, TObject*) {}
void TBINSerializationContext::Write(TStream&, TObject*) {}
void TBINSerializationContext::Clear() {}

TStream& TBINSerializationContext::Stream() const {
  if (!fData) throw Exception("Serialization: the binary context has no stream; Prepare was not called");
  return *fData;
}

// ---------------------------------------------------------------------------
// Writing

void TBINSerializationContext::Grow(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() / 2 - fUsed) throw std::bad_alloc();
  const std::size_t capacity = std::max({2 * fCapacity, fUsed + size, kMinBufferSize});
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(capacity);
  if (fUsed > 0) std::memcpy(buffer.get(), fBuffer.get(), fUsed);
  fBuffer = std::move(buffer);
  fCapacity = capacity;
}

void TBINSerializationContext::PutRaw(const void* data, std::size_t size) {
  if (size > 0) std::memcpy(Extend(size), data, size);
}

template <class T>
void TBINSerializationContext::PutScalar(T value) {
  std::memcpy(Extend(sizeof value), &value, sizeof value);
}

template <class T>
void TBINSerializationContext::PutTyped(TVarType type, T value) {
  char* out = Extend(sizeof type + sizeof value);
  std::memcpy(out, &type, sizeof type);
  std::memcpy(out + sizeof type, &value, sizeof value);
}

void TBINSerializationContext::PutLength(std::size_t length) {
  if (length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw Exception(fmt::format("Serialization: {} bytes or elements are too many for the binary form", length));
  PutScalar(static_cast<int32_t>(length));
}

void TBINSerializationContext::PutName(std::string_view name) {
  if (name.size() > kMaxNameLength) name = name.substr(0, kMaxNameLength);
  PutLength(name.size());
  PutRaw(name.data(), name.size());
}

void TBINSerializationContext::PutBlock(const void* data, std::size_t size) {
  if (size >= kDirectWriteSize) {
    Flush();
    Stream().WriteBuffer(data, static_cast<int64_t>(size));
  } else {
    PutRaw(data, size);
  }
}

void TBINSerializationContext::PutBytes(std::string_view bytes) {
  PutLength(bytes.size());
  PutBlock(bytes.data(), bytes.size());
}

void TBINSerializationContext::PutUtf16(std::string_view utf8) {
  // Widened as ASCII while checking that it is; other text goes through the
  // converter.
  const std::size_t size = utf8.size();
  if (size <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    char* out = Room(4 + 2 * size);
    if (WidenAscii(utf8.data(), size, out + 4)) {
      const auto length = static_cast<int32_t>(size);
      std::memcpy(out, &length, 4);
      fUsed += 4 + 2 * size;
      return;
    }
  }
  const std::u16string units = Utf8ToUtf16(utf8);
  PutLength(units.size());
  PutRaw(units.data(), 2 * units.size());
}

void TBINSerializationContext::Flush() {
  ForgetReading();
  if (fUsed == 0) return;
  // Emptied first: after a failed write nothing is handed over again.
  const std::size_t size = fUsed;
  fUsed = 0;
  Stream().WriteBuffer(fBuffer.get(), static_cast<int64_t>(size));
}

TSerializationNode TBINSerializationContext::Done() {
  Flush();
  return this;
}

// What was assembled stays in the stream: the failure follows the element
// header and the type word.
void TBINSerializationContext::RefuseVariant() {
  Flush();
  throw Exception(kUnsupportedVariant);
}

void TBINSerializationContext::SetSignature(const TSerializationSignature& signature) {
  BeginItem();
  PutBytes(signature.Version);
  PutBytes(signature.ClassName);
  Flush();
}

#define KZ_WRITE_SCALAR(Method, Type, Stored)                                                               \
  TSerializationNode TBINSerializationContext::Method(TSerializationNode, std::string_view name, Type value, \
                                                      TSerializationAtributes) {                            \
    BeginItem();                                                                                            \
    PutByte(etElement);                                                                                     \
    PutName(name);                                                                                          \
    PutScalar(static_cast<Stored>(value));                                                                  \
    return Done();                                                                                          \
  }

KZ_WRITE_SCALAR(WriteBoolean, bool, uint8_t)
KZ_WRITE_SCALAR(WriteInt32, int32_t, int32_t)
KZ_WRITE_SCALAR(WriteUInt32, uint32_t, uint32_t)
KZ_WRITE_SCALAR(WriteInt64, int64_t, int64_t)
KZ_WRITE_SCALAR(WriteUInt64, uint64_t, uint64_t)
KZ_WRITE_SCALAR(WriteDateTime, TDateTime, double)
KZ_WRITE_SCALAR(WriteDouble, double, double)
KZ_WRITE_SCALAR(WriteAnsiChar, char, uint8_t)
KZ_WRITE_SCALAR(WriteWideChar, char16_t, uint16_t)

#undef KZ_WRITE_SCALAR

TSerializationNode TBINSerializationContext::WriteAnsiString(TSerializationNode, std::string_view name,
                                                             std::string_view value, TSerializationAtributes) {
  BeginItem();
  PutByte(etElement);
  PutName(name);
  PutBytes(value);
  return Done();
}

TSerializationNode TBINSerializationContext::WriteUnicodeString(TSerializationNode, std::string_view name,
                                                                std::string_view value, TSerializationAtributes) {
  BeginItem();
  PutByte(etElement);
  PutName(name);
  PutUtf16(value);
  return Done();
}

TSerializationNode TBINSerializationContext::WriteWideString(TSerializationNode node, std::string_view name,
                                                             std::string_view value,
                                                             TSerializationAtributes attributes) {
  return WriteUnicodeString(node, name, value, attributes);
}

TSerializationNode TBINSerializationContext::WriteBinary(TSerializationNode, std::string_view name,
                                                         std::span<const uint8_t> value, TSerializationAtributes) {
  BeginItem();
  PutByte(etElement);
  PutName(name);
  PutBytes(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  return Done();
}

TSerializationNode TBINSerializationContext::WriteVariant(TSerializationNode, std::string_view name,
                                                          const Variant& value, TSerializationAtributes) {
  BeginItem();
  PutVariantElement(name, value, 0);
  return Done();
}

void TBINSerializationContext::PutVariantElement(std::string_view name, const Variant& value, int nesting) {
  PutByte(etElement);
  PutName(name);
  PutVariantPayload(name, value, nesting);
}

void TBINSerializationContext::PutVariantPayload(std::string_view name, const Variant& value, int nesting) {
  const TVarType type = value.VarType();
  if (value.IsArray()) {
    PutScalar(type);
    PutArray(name, value, nesting);
    return;
  }
  // Scalars are taken from their raw record: the kinds below are exactly
  // what it holds, without the conversions of the As… readers.
  switch (type & varTypeMask) {
    case varEmpty:
    case varNull:
      PutScalar(type);
      break;
    case varSmallint:
      PutTyped(type, int32_t{VariantToVarData(value).VSmallInt});
      break;
    case varInteger:
      PutTyped(type, VariantToVarData(value).VInteger);
      break;
    case varShortInt:
      PutTyped(type, int32_t{VariantToVarData(value).VShortInt});
      break;
    case varByte:
      PutTyped(type, int32_t{VariantToVarData(value).VByte});
      break;
    case varWord:
      PutTyped(type, int32_t{VariantToVarData(value).VWord});
      break;
    case varSingle:
      PutTyped(type, double{VariantToVarData(value).VSingle});
      break;
    case varDouble:
      PutTyped(type, VariantToVarData(value).VDouble);
      break;
    case varCurrency:
      // As AsDouble scales it.
      PutTyped(type, static_cast<double>(VariantToVarData(value).VCurrency) / 10000.0);
      break;
    case varDate:
      // Also for 0 and NullDate, which the text forms leave out: the reader
      // always takes 8 bytes here.
      PutTyped(type, VariantToVarData(value).VDate);
      break;
    case varBoolean:
      PutTyped(type, int32_t{VariantToVarData(value).VBoolean != 0 ? -1 : 0});
      break;
    case varUInt32:
      PutTyped(type, VariantToVarData(value).VUInt32);
      break;
    case varInt64:
      PutTyped(type, VariantToVarData(value).VInt64);
      break;
    case varUInt64:
      PutTyped(type, VariantToVarData(value).VUInt64);
      break;
    case varOleStr:
    case varUString:
      PutScalar(type);
      PutUtf16(value.TextView());
      break;
    case varString:
      PutScalar(type);
      PutBytes(value.TextView());
      break;
    default:
      PutScalar(type);
      RefuseVariant();
  }
}

void TBINSerializationContext::PutArray(std::string_view name, const Variant& value, int nesting) {
  const TVarType elementType = value.ArrayElementType();
  const int64_t rawSize = RawElementSize(elementType);
  if (rawSize == 0 && !IsTextElementType(elementType) && elementType != varVariant) RefuseVariant();
  if (nesting >= kMaxArrayNesting) {
    Flush();
    throw Exception(fmt::format("Serialization: variant arrays nested deeper than {} levels", kMaxArrayNesting));
  }
  const std::size_t count = value.ArrayCount();
  PutScalar(elementType);
  PutLength(count);
  if (count == 0) return;
  if (rawSize > 0) {
    PutBlock(value.ArrayData(), count * static_cast<std::size_t>(rawSize));
    return;
  }
  const std::string prefix = TrimShortRight(name, 's');
  const int64_t lowBound = value.ArrayLowBound();
  const auto* elements = static_cast<const Variant*>(value.ArrayData());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string elementName = prefix + std::to_string(lowBound + static_cast<int64_t>(i));
    const Variant& element = elements[i];
    if (elementType == varVariant) {
      PutVariantElement(elementName, element, nesting + 1);
    } else {
      PutByte(etElement);
      PutName(elementName);
      if (elementType == varString)
        PutBytes(element.TextView());
      else
        PutUtf16(element.TextView());
    }
    if (fUsed >= kFlushSize) Flush();
  }
}

TSerializationNode TBINSerializationContext::WriteBlockBegin(TSerializationNode, std::string_view name, int32_t count,
                                                             TSerializationAtributes) {
  BeginItem();
  PutByte(etBlockStart);
  PutName(name);
  PutScalar(count);
  Flush();
  return nullptr;
}

TSerializationNode TBINSerializationContext::WriteListBegin(TSerializationNode, std::string_view name, int32_t count,
                                                            TSerializationAtributes) {
  BeginItem();
  PutByte(etBlockStart);
  PutName(name);
  PutScalar(count);
  return Done();
}

TSerializationNode TBINSerializationContext::WriteListElementBegin(TSerializationNode, std::string_view name,
                                                                   int32_t index, TSerializationAtributes) {
  BeginItem();
  PutByte(etBlockStart);
  PutName(std::string(name) + std::to_string(index));
  return Done();
}

void TBINSerializationContext::WriteBlockEnd(TSerializationNode, std::string_view) {
  ForgetReading();
  const uint8_t end = etBlockEnd;
  Stream().WriteBuffer(&end, 1);
}
void TBINSerializationContext::WriteListElementEnd(TSerializationNode) { WriteBlockEnd(nullptr, {}); }
void TBINSerializationContext::WriteListEnd(TSerializationNode) { WriteBlockEnd(nullptr, {}); }
void TBINSerializationContext::DeleteBlock(TSerializationNode, std::string_view) {}

void TBINSerializationContext::WriteListElements(std::string_view elementName, int32_t firstIndex,
                                                 std::span<const std::string> names, const Variant* values,
                                                 int32_t count) {
  BeginItem();
  std::vector<TRepeatedBytes> headers;
  headers.reserve(names.size());
  for (const std::string& name : names) {
    const std::string_view cut = std::string_view(name).substr(0, kMaxNameLength);
    headers.push_back(ItemHeader(etElement, cut));
  }
  // A start's name is the element name and the index, cut as any name is;
  // the kept header gets each index and its name length in place. An index
  // has at most 11 characters.
  constexpr std::size_t kIndexDigits = 11;
  TRepeatedBytes start = ItemHeader(etBlockStart, elementName);
  start.Fits = start.Fits && elementName.size() + kIndexDigits <= kMaxNameLength;
  std::string startName;
  try {
    for (int32_t element = 0; element < count; ++element) {
      const int64_t index = int64_t{firstIndex} + element;
      if (start.Fits) {
        char* out = Room(TRepeatedBytes::kCapacity + kIndexDigits);
        std::memcpy(out, start.Bytes, TRepeatedBytes::kCapacity);
        char* digits = out + start.Size;
        const char* digitsEnd = std::to_chars(digits, digits + kIndexDigits, index).ptr;
        const auto nameLength = static_cast<int32_t>(elementName.size() + static_cast<std::size_t>(digitsEnd - digits));
        std::memcpy(out + 1, &nameLength, 4);
        fUsed += static_cast<std::size_t>(digitsEnd - out);
      } else {
        startName.assign(elementName);
        startName += std::to_string(index);
        PutByte(etBlockStart);
        PutName(startName);
      }
      for (std::size_t field = 0; field < names.size(); ++field, ++values) {
        const TRepeatedBytes& header = headers[field];
        if (header.Fits) {
          std::memcpy(Room(TRepeatedBytes::kCapacity), header.Bytes, TRepeatedBytes::kCapacity);
          fUsed += header.Size;
        } else {
          PutByte(etElement);
          PutName(names[field]);
        }
        PutVariantPayload(names[field], *values, 0);
      }
      PutByte(etBlockEnd);
      if (fUsed >= kFlushSize) Flush();
    }
    Flush();
  } catch (...) {
    Flush();
    throw;
  }
}

// ---------------------------------------------------------------------------
// Reading

class TBINSerializationContext::TReadScope {
 public:
  explicit TReadScope(TBINSerializationContext& context) : fContext(context) { context.BeginRead(); }
  ~TReadScope() { fContext.EndRead(); }
  TReadScope(const TReadScope&) = delete;
  TReadScope& operator=(const TReadScope&) = delete;

 private:
  TBINSerializationContext& fContext;
};

void TBINSerializationContext::BeginRead() {
  TStream& stream = Stream();
  if (fMemory) {
    // Taken afresh on each call: the content may have changed in between.
    fWindow = fMemory->Memory();
    fWindowOffset = 0;
    fWindowSize = fMemory->Size();
    fAt = fMemory->Position();
    fReadSize = fWindowSize;
    return;
  }
  // Reading never changes the size, so it is asked once per stretch of
  // reads.
  if (fReadSize < 0) fReadSize = stream.GetSize();
  const int64_t position = stream.GetPosition();
  // What was read ahead stays usable while nobody moves the position.
  if (fWindowOffset < 0 || position != Offset()) {
    fWindowOffset = position;
    fWindowSize = 0;
    fAt = 0;
  }
  fStreamAt = position;
}

void TBINSerializationContext::EndRead() noexcept {
  if (fText.capacity() > kScratchUnits) std::string().swap(fText);
  const int64_t offset = Offset();
  if (fMemory) {
    // Never negative, so this cannot raise.
    fMemory->TMemoryStream::Seek(offset, TSeekOrigin::soBeginning);
    return;
  }
  if (fStreamAt != offset) {
    try {
      // Back to a position the stream had before reading ahead.
      fData->Seek(offset, TSeekOrigin::soBeginning);
    } catch (...) {
      // Nothing read ahead is trusted after that.
      fWindowOffset = -1;
    }
    fStreamAt = offset;
  }
  if (fReadAhead.size() > kReadAheadKept) {
    std::vector<uint8_t>().swap(fReadAhead);
    fWindowOffset = -1;
    fWindowSize = 0;
    fAt = 0;
  }
}

// Callers have checked that the bytes are left, so only a stream that
// holds fewer bytes than its size says comes up short.
void TBINSerializationContext::Fill(int64_t bytes) {
  if (fMemory) return;
  const int64_t kept = std::max<int64_t>(0, fWindowSize - fAt);
  if (kept > 0) std::memmove(fReadAhead.data(), fReadAhead.data() + fAt, static_cast<std::size_t>(kept));
  fWindowOffset += fAt;
  fAt = 0;
  fWindowSize = kept;
  const int64_t wanted = std::max(bytes, std::min(kReadAheadSize, fReadSize - fWindowOffset));
  if (static_cast<int64_t>(fReadAhead.size()) < wanted) fReadAhead.resize(static_cast<std::size_t>(wanted));
  fWindow = fReadAhead.data();
  TStream& stream = Stream();
  const int64_t end = fWindowOffset + fWindowSize;
  if (fStreamAt != end) {
    stream.Seek(end, TSeekOrigin::soBeginning);
    fStreamAt = end;
  }
  while (fWindowSize < bytes) {
    const int64_t got = stream.Read(fReadAhead.data() + fWindowSize, wanted - fWindowSize);
    if (got <= 0) throw EReadError("Stream read error");
    fWindowSize += got;
    fStreamAt += got;
  }
}

int64_t TBINSerializationContext::RemainingBytes() const {
  TStream& stream = Stream();
  if (fMemory) {
    const int64_t left = fMemory->Size() - fMemory->Position();
    return left > 0 ? left : 0;
  }
  if (fReadSize < 0) fReadSize = stream.GetSize();
  const int64_t left = fReadSize - stream.GetPosition();
  return left > 0 ? left : 0;
}

void TBINSerializationContext::RaiseTruncated() const {
  throw Exception(fmt::format("Serialization: binary data ends early at offset {}", Offset()));
}

void TBINSerializationContext::RaiseFormat(std::string_view what) const {
  throw Exception(fmt::format("Serialization: {} at offset {} in binary data", what, Offset()));
}

// A length or count of units of `unitSize` bytes each, which the bytes
// left must be able to hold.
int32_t TBINSerializationContext::TakeLength(int64_t unitSize) {
  const int32_t length = Take<int32_t>();
  if (length < 0) RaiseFormat(fmt::format("negative length or count {}", length));
  const int64_t left = Left();
  if (length * unitSize > left)
    RaiseFormat(fmt::format("length or count {} needs more than the {} bytes left", length, left));
  return length;
}

void TBINSerializationContext::SkipName() {
  const int32_t length = Take<int32_t>();
  if (length < 0 || static_cast<std::size_t>(length) > kMaxNameLength)
    RaiseFormat(fmt::format("invalid name length {}", length));
  if (length > Left()) RaiseTruncated();
  fAt += length;
}

void TBINSerializationContext::TakeBytes(std::string& value) {
  const int32_t length = TakeLength(1);
  value.assign(reinterpret_cast<const char*>(Take(length)), static_cast<std::size_t>(length));
}

void TBINSerializationContext::TakeUtf16(std::string& value) {
  const auto count = static_cast<std::size_t>(TakeLength(2));
  const uint8_t* units = Take(2 * static_cast<int64_t>(count));
  value.resize(count);
  if (NarrowAscii(units, count, value.data())) return;
  fUnits.resize(count);
  std::memcpy(fUnits.data(), units, 2 * count);
  value = Utf16ToUtf8(fUnits);
  if (fUnits.capacity() > kScratchUnits) std::u16string().swap(fUnits);
}

// The type of the next item without consuming it; -1 at the end of the data.
int TBINSerializationContext::NextType() {
  if (Left() == 0) return -1;
  const uint8_t type = *Look(1);
  if (type > etElement) RaiseFormat(fmt::format("unknown item type {}", type));
  return type;
}

// Outside any block the data may end between items (the root has no end
// item); inside one it is cut short.
void TBINSerializationContext::EndOfData() const {
  if (fDepth > 0) RaiseTruncated();
}

bool TBINSerializationContext::Peek(TPeek& item) {
  const int64_t left = Left();
  if (left == 0) return false;
  // The largest header there is: type, name and count.
  constexpr int64_t kLargestHeader = 1 + 4 + kMaxNameLength + 4;
  const int64_t size = std::min<int64_t>(left, kLargestHeader);
  const uint8_t* header = Look(size);
  item = TPeek();
  item.Type = header[0];
  if (item.Type > etElement) RaiseFormat(fmt::format("unknown item type {}", item.Type));
  if (item.Type == etBlockEnd) return true;
  if (size < 5) RaiseTruncated();
  int32_t nameLength;
  std::memcpy(&nameLength, header + 1, 4);
  if (nameLength < 0 || static_cast<std::size_t>(nameLength) > kMaxNameLength)
    RaiseFormat(fmt::format("invalid name length {}", nameLength));
  const int64_t afterName = 5 + int64_t{nameLength};
  if (size < afterName) RaiseTruncated();
  item.Name.assign(reinterpret_cast<const char*>(header + 5), static_cast<std::size_t>(nameLength));
  if (item.Type == etBlockStart && size >= afterName + 4) {
    item.HasCount = true;
    std::memcpy(&item.Count, header + afterName, 4);
    item.BytesAfterCount = left - afterName - 4;
  }
  return true;
}

TSerializationNode TBINSerializationContext::Describe(int32_t index, TSerializationChildElementInfo& info,
                                                      bool checkSkip) {
  TPeek item;
  if (!Peek(item)) {
    EndOfData();
    return nullptr;
  }
  if (item.Type == etBlockEnd) return nullptr;
  if (checkSkip) {
    // The caller asks for a later child although this one is unread; as
    // elements carry no type there is no way past it, and answering the
    // same item again would never end. A block could be stepped over, but
    // the form is read strictly in the order it was written, so an
    // unexpected block is refused like an unexpected element.
    const int64_t at = Offset();
    if (at == fDescribedAt && index > fDescribedIndex)
      RaiseFormat(fmt::format("{} \"{}\" was not read (binary data is read in the order it was written)",
                              item.Type == etBlockStart ? "block" : "element", item.Name));
    fDescribedAt = at;
    fDescribedIndex = index;
  }
  info.Name = std::move(item.Name);
  info.Attr = {};
  // For a list element start the int32 is whatever follows it; a value that
  // cannot count what follows is no count.
  info.Count = item.HasCount && item.Count >= 0 && item.Count <= item.BytesAfterCount ? item.Count : 0;
  return this;
}

TSerializationNode TBINSerializationContext::GetElementInfo(TSerializationNode, TSerializationChildElementInfo& info) {
  TReadScope scope(*this);
  return Describe(0, info, false);
}

TSerializationNode TBINSerializationContext::GetChildElementInfo(TSerializationNode, int32_t index,
                                                                 TSerializationChildElementInfo& info) {
  TReadScope scope(*this);
  return Describe(index, info, true);
}

bool TBINSerializationContext::IsElementEmpty(TSerializationNode) {
  TReadScope scope(*this);
  TPeek item;
  if (!Peek(item) || item.Type != etBlockStart) return true;
  return !item.HasCount || item.Count == 0;
}

void TBINSerializationContext::EnterBlock() {
  if (++fDepth > kMaxSerializationDepth) RaiseFormat(fmt::format("blocks nested deeper than {} levels", kMaxSerializationDepth));
}

TSerializationNode TBINSerializationContext::ReadBlockBegin(TSerializationNode) {
  TReadScope scope(*this);
  const int type = NextType();
  if (type < 0) EndOfData();
  if (type != etBlockStart) return nullptr;
  fAt += 1;
  SkipName();
  Take<int32_t>();  // the count the writer passed; nothing depends on it
  EnterBlock();
  return this;
}

TSerializationNode TBINSerializationContext::ReadListBegin(TSerializationNode, std::string_view, int32_t& count) {
  TReadScope scope(*this);
  const int type = NextType();
  if (type < 0) EndOfData();
  if (type != etBlockStart) return nullptr;
  fAt += 1;
  SkipName();
  count = TakeLength(kMinListElementBytes);
  EnterBlock();
  return this;
}

void TBINSerializationContext::BeginListElement() {
  const int type = NextType();
  if (type < 0) RaiseTruncated();
  if (type != etBlockStart) RaiseFormat("list element expected");
  fAt += 1;
  SkipName();
  EnterBlock();
}

TSerializationNode TBINSerializationContext::ReadListElementBegin(TSerializationNode, int32_t) {
  TReadScope scope(*this);
  BeginListElement();
  return this;
}

void TBINSerializationContext::ReadEnd() {
  const int type = NextType();
  if (type < 0) EndOfData();
  if (type != etBlockEnd) return;
  if (fDepth == 0) RaiseFormat("end item outside any block");
  fAt += 1;
  --fDepth;
}

void TBINSerializationContext::ReadBlockEnd(TSerializationNode) {
  TReadScope scope(*this);
  ReadEnd();
}
void TBINSerializationContext::ReadListElementEnd(TSerializationNode) {
  TReadScope scope(*this);
  ReadEnd();
}
void TBINSerializationContext::ReadListEnd(TSerializationNode) {
  TReadScope scope(*this);
  ReadEnd();
}

// Consumes the header of the next item when it is an element. A start or an
// end is left for the block operations: a reader of a block's values reads
// until none is left and then ends the block.
bool TBINSerializationContext::BeginElement() {
  const int64_t left = Left();
  if (left == 0) RaiseTruncated();
  const int64_t size = std::min<int64_t>(left, 5);
  const uint8_t* header = Look(size);
  if (header[0] != etElement) {
    if (header[0] > etElement) RaiseFormat(fmt::format("unknown item type {}", header[0]));
    return false;
  }
  fAt += size;
  if (size < 5) RaiseTruncated();
  int32_t nameLength;
  std::memcpy(&nameLength, header + 1, 4);
  if (nameLength < 0 || static_cast<std::size_t>(nameLength) > kMaxNameLength)
    RaiseFormat(fmt::format("invalid name length {}", nameLength));
  if (nameLength > left - 5) RaiseTruncated();
  fAt += nameLength;
  return true;
}

#define KZ_READ_SCALAR(Method, Type, Stored, Convert)                                                  \
  TSerializationNode TBINSerializationContext::Method(TSerializationNode, int32_t, Type& value) {      \
    TReadScope scope(*this);                                                                           \
    if (!BeginElement()) return nullptr;                                                               \
    const Stored stored = Take<Stored>();                                                              \
    value = Convert;                                                                                   \
    return this;                                                                                       \
  }

KZ_READ_SCALAR(ReadBoolean, bool, uint8_t, stored != 0)
KZ_READ_SCALAR(ReadInt32, int32_t, int32_t, stored)
KZ_READ_SCALAR(ReadUInt32, uint32_t, uint32_t, stored)
KZ_READ_SCALAR(ReadInt64, int64_t, int64_t, stored)
KZ_READ_SCALAR(ReadUInt64, uint64_t, uint64_t, stored)
KZ_READ_SCALAR(ReadDateTime, TDateTime, double, stored)
KZ_READ_SCALAR(ReadDouble, double, double, stored)
KZ_READ_SCALAR(ReadAnsiChar, char, uint8_t, static_cast<char>(stored))
KZ_READ_SCALAR(ReadWideChar, char16_t, uint16_t, static_cast<char16_t>(stored))

#undef KZ_READ_SCALAR

TSerializationNode TBINSerializationContext::ReadAnsiString(TSerializationNode, int32_t, std::string& value) {
  TReadScope scope(*this);
  if (!BeginElement()) return nullptr;
  TakeBytes(value);
  return this;
}

TSerializationNode TBINSerializationContext::ReadUnicodeString(TSerializationNode, int32_t, std::string& value) {
  TReadScope scope(*this);
  if (!BeginElement()) return nullptr;
  TakeUtf16(value);
  return this;
}

TSerializationNode TBINSerializationContext::ReadWideString(TSerializationNode node, int32_t index,
                                                            std::string& value) {
  return ReadUnicodeString(node, index, value);
}

TSerializationNode TBINSerializationContext::ReadBinary(TSerializationNode, int32_t, std::vector<uint8_t>& value) {
  TReadScope scope(*this);
  if (!BeginElement()) return nullptr;
  const int32_t length = TakeLength(1);
  const uint8_t* bytes = Take(length);
  value.assign(bytes, bytes + length);
  return this;
}

TSerializationNode TBINSerializationContext::ReadVariant(TSerializationNode, int32_t, Variant& value) {
  TReadScope scope(*this);
  if (!BeginElement()) return nullptr;
  Variant read;
  ReadVariantPayload(read, 0);
  value = std::move(read);
  return this;
}

int32_t TBINSerializationContext::ReadListElements(int32_t valuesPerElement, Variant* values, int32_t count,
                                                   int32_t& valuesRead) {
  TReadScope scope(*this);
  valuesRead = valuesPerElement;
  for (int32_t element = 0; element < count; ++element) {
    BeginListElement();
    for (int32_t value = 0; value < valuesPerElement; ++value, ++values) {
      if (!BeginElement()) {
        valuesRead = value;
        return element;
      }
      ReadVariantPayload(*values, 0);
    }
    const int type = NextType();
    if (type < 0) RaiseTruncated();  // inside the element
    if (type != etBlockEnd) {
      // What GetElementInfo raises for a malformed item comes first.
      TPeek item;
      Peek(item);
      return element;
    }
    fAt += 1;
    --fDepth;
  }
  return count;
}

void TBINSerializationContext::ReadVariantPayload(Variant& value, int nesting) {
  const uint16_t typeWord = Take<uint16_t>();
  if ((typeWord & varArray) == 0) {
    switch (typeWord & varTypeMask) {
      case varEmpty:
        value = Variant();
        return;
      case varNull:
        value = Variant::Null();
        return;
      case varSmallint:
        value = Variant(static_cast<int16_t>(Take<int32_t>()));
        return;
      case varInteger:
        value = Variant(Take<int32_t>());
        return;
      case varSingle:
      case varDouble:
      case varCurrency:
        value = Variant(Take<double>());
        return;
      case varDate:
        value = Variant::FromDateTime(Take<double>());
        return;
      case varOleStr:
        TakeUtf16(fText);
        value = Variant::WideText(fText);
        return;
      case varBoolean:
        value = Variant(Take<int32_t>() != 0);
        return;
      case varShortInt:
        value = Variant(static_cast<int8_t>(Take<int32_t>()));
        return;
      case varByte:
        value = Variant(static_cast<uint8_t>(Take<int32_t>()));
        return;
      case varWord:
        value = Variant(static_cast<uint16_t>(Take<int32_t>()));
        return;
      case varUInt32:
        value = Variant(static_cast<int64_t>(Take<uint32_t>()));
        return;
      case varInt64:
        value = Variant(Take<int64_t>());
        return;
      case varUInt64:
        value = Variant(Take<uint64_t>());
        return;
      case varString: {
        const int32_t length = TakeLength(1);
        value = Variant::ByteText(
            std::string_view(reinterpret_cast<const char*>(Take(length)), static_cast<std::size_t>(length)));
        return;
      }
      case varUString:
        TakeUtf16(fText);
        value = Variant(std::string_view(fText));
        return;
      default:
        throw Exception(kUnsupportedVariant);
    }
  }

  if (nesting >= kMaxArrayNesting)
    RaiseFormat(fmt::format("variant arrays nested deeper than {} levels", kMaxArrayNesting));
  const TVarType elementType = Take<uint16_t>();
  const int64_t rawSize = RawElementSize(elementType);
  if (rawSize > 0) {
    const int32_t count = TakeLength(rawSize);
    if (elementType == varByte) {
      value = Variant::ByteArray(Take(count), static_cast<std::size_t>(count));
      return;
    }
    Variant array = Variant::CreateArray(elementType, 0, count - 1);
    if (count > 0) TakeRaw(array.MutableArrayData(), count * rawSize);
    value = std::move(array);
    return;
  }
  const bool texts = IsTextElementType(elementType);
  if (!texts && elementType != varVariant) throw Exception(kUnsupportedVariant);
  const int32_t count = TakeLength(texts ? kMinTextElementBytes : kMinVariantElementBytes);
  // Texts of every kind come back as wide texts.
  Variant array = Variant::CreateArray(texts ? varOleStr : varVariant, 0, count - 1);
  auto* elements = static_cast<Variant*>(array.MutableArrayData());
  for (int32_t i = 0; i < count; ++i) {
    if (!BeginElement()) RaiseFormat("array element expected");
    if (!texts) {
      ReadVariantPayload(elements[i], nesting + 1);
      continue;
    }
    if (elementType == varString) {
      const int32_t length = TakeLength(1);
      elements[i] =
          Variant::WideText(std::string_view(reinterpret_cast<const char*>(Take(length)), static_cast<std::size_t>(length)));
    } else {
      TakeUtf16(fText);
      elements[i] = Variant::WideText(fText);
    }
  }
  value = std::move(array);
}

void TBINSerializationContext::GetSignature(TSerializationSignature& signature) {
  TReadScope scope(*this);
  TakeBytes(signature.Version);
  TakeBytes(signature.ClassName);
}

}  // namespace kz
