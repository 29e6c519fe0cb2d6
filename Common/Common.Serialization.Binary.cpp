#include "Common.Serialization.Binary.h"

#include <bit>
#include <algorithm>
#include <cstring>
#include <limits>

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
// array of texts) is handed over in parts.
constexpr std::size_t kDirectWriteSize = 4096;
constexpr std::size_t kFlushSize = 65536;
// Scratch kept between reads up to this many UTF-16 units.
constexpr std::size_t kScratchUnits = 65536;

// Bounds on what the data can make the reader and the code above it
// recurse into; streams the system writes stay far below them.
constexpr int kMaxArrayNesting = 64;
constexpr int32_t kMaxBlockDepth = 256;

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

bool IsAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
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
  fItem.clear();
  fDepth = 0;
  fDescribedAt = -1;
  fDescribedIndex = 0;
  fReadSize = -1;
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

void TBINSerializationContext::PutRaw(const void* data, std::size_t size) {
  fItem.append(static_cast<const char*>(data), size);
}

template <class T>
void TBINSerializationContext::PutScalar(T value) {
  PutRaw(&value, sizeof value);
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
  if (IsAscii(utf8)) {
    PutLength(utf8.size());
    const std::size_t at = fItem.size();
    fItem.resize(at + 2 * utf8.size());
    char* out = fItem.data() + at;
    for (const char c : utf8) {
      *out++ = c;
      *out++ = 0;
    }
    return;
  }
  const std::u16string units = Utf8ToUtf16(utf8);
  PutLength(units.size());
  PutRaw(units.data(), 2 * units.size());
}

void TBINSerializationContext::Flush() {
  fReadSize = -1;
  if (fItem.empty()) return;
  Stream().WriteBuffer(fItem.data(), static_cast<int64_t>(fItem.size()));
  fItem.clear();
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
  fItem.clear();
  PutBytes(signature.Version);
  PutBytes(signature.ClassName);
  Flush();
}

#define KZ_WRITE_SCALAR(Method, Type, Stored)                                                               \
  TSerializationNode TBINSerializationContext::Method(TSerializationNode, std::string_view name, Type value, \
                                                      TSerializationAtributes) {                            \
    fItem.clear();                                                                                          \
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
  fItem.clear();
  PutByte(etElement);
  PutName(name);
  PutBytes(value);
  return Done();
}

TSerializationNode TBINSerializationContext::WriteUnicodeString(TSerializationNode, std::string_view name,
                                                                std::string_view value, TSerializationAtributes) {
  fItem.clear();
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
  fItem.clear();
  PutByte(etElement);
  PutName(name);
  PutBytes(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  return Done();
}

TSerializationNode TBINSerializationContext::WriteVariant(TSerializationNode, std::string_view name,
                                                          const Variant& value, TSerializationAtributes) {
  fItem.clear();
  PutVariantElement(name, value, 0);
  return Done();
}

void TBINSerializationContext::PutVariantElement(std::string_view name, const Variant& value, int nesting) {
  PutByte(etElement);
  PutName(name);
  PutScalar(value.VarType());
  if (value.IsArray()) {
    PutArray(name, value, nesting);
    return;
  }
  switch (value.VarType() & varTypeMask) {
    case varEmpty:
    case varNull:
      break;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
      PutScalar(value.AsInteger());
      break;
    case varSingle:
    case varDouble:
    case varCurrency:
      PutScalar(value.AsDouble());
      break;
    case varDate:
      // Also for 0 and NullDate, which the text forms leave out: the reader
      // always takes 8 bytes here.
      PutScalar(value.AsDateTime());
      break;
    case varOleStr:
    case varUString:
      PutUtf16(value.TextView());
      break;
    case varBoolean:
      PutScalar(int32_t{value.AsBoolean() ? -1 : 0});
      break;
    case varUInt32:
      PutScalar(static_cast<uint32_t>(value.AsUInt64()));
      break;
    case varInt64:
      PutScalar(value.AsInt64());
      break;
    case varUInt64:
      PutScalar(value.AsUInt64());
      break;
    case varString:
      PutBytes(value.TextView());
      break;
    default:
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
    if (fItem.size() >= kFlushSize) Flush();
  }
}

TSerializationNode TBINSerializationContext::WriteBlockBegin(TSerializationNode, std::string_view name, int32_t count,
                                                             TSerializationAtributes) {
  fItem.clear();
  PutByte(etBlockStart);
  PutName(name);
  PutScalar(count);
  Flush();
  return nullptr;
}

TSerializationNode TBINSerializationContext::WriteListBegin(TSerializationNode, std::string_view name, int32_t count,
                                                            TSerializationAtributes) {
  fItem.clear();
  PutByte(etBlockStart);
  PutName(name);
  PutScalar(count);
  return Done();
}

TSerializationNode TBINSerializationContext::WriteListElementBegin(TSerializationNode, std::string_view name,
                                                                   int32_t index, TSerializationAtributes) {
  fItem.clear();
  PutByte(etBlockStart);
  PutName(std::string(name) + std::to_string(index));
  return Done();
}

void TBINSerializationContext::WriteBlockEnd(TSerializationNode, std::string_view) {
  fReadSize = -1;
  const uint8_t end = etBlockEnd;
  Stream().WriteBuffer(&end, 1);
}
void TBINSerializationContext::WriteListElementEnd(TSerializationNode) { WriteBlockEnd(nullptr, {}); }
void TBINSerializationContext::WriteListEnd(TSerializationNode) { WriteBlockEnd(nullptr, {}); }
void TBINSerializationContext::DeleteBlock(TSerializationNode, std::string_view) {}

// ---------------------------------------------------------------------------
// Reading

int64_t TBINSerializationContext::RemainingBytes() const {
  TStream& stream = Stream();
  // Reading never changes the size, so it is asked once per stretch of
  // reads.
  if (fReadSize < 0) fReadSize = stream.GetSize();
  const int64_t left = fReadSize - stream.GetPosition();
  return left > 0 ? left : 0;
}

void TBINSerializationContext::RaiseTruncated() const {
  throw Exception(fmt::format("Serialization: binary data ends early at offset {}", Stream().GetPosition()));
}

void TBINSerializationContext::RaiseFormat(std::string_view what) const {
  throw Exception(fmt::format("Serialization: {} at offset {} in binary data", what, Stream().GetPosition()));
}

void TBINSerializationContext::Need(int64_t bytes) const {
  if (bytes > RemainingBytes()) RaiseTruncated();
}

void TBINSerializationContext::TakeRaw(void* data, int64_t size) {
  Need(size);
  Stream().ReadBuffer(data, size);
}

template <class T>
T TBINSerializationContext::Take() {
  T value;
  TakeRaw(&value, sizeof value);
  return value;
}

// A length or count of units of `unitSize` bytes each, which the bytes
// left must be able to hold.
int32_t TBINSerializationContext::TakeLength(int64_t unitSize) {
  const int32_t length = Take<int32_t>();
  if (length < 0) RaiseFormat(fmt::format("negative length or count {}", length));
  const int64_t left = RemainingBytes();
  if (length * unitSize > left)
    RaiseFormat(fmt::format("length or count {} needs more than the {} bytes left", length, left));
  return length;
}

void TBINSerializationContext::TakeName(std::string* name) {
  const int32_t length = Take<int32_t>();
  if (length < 0 || static_cast<std::size_t>(length) > kMaxNameLength)
    RaiseFormat(fmt::format("invalid name length {}", length));
  Need(length);
  if (name) {
    name->resize(static_cast<std::size_t>(length));
    Stream().ReadBuffer(name->data(), length);
  } else {
    Stream().Seek(length, TSeekOrigin::soCurrent);
  }
}

void TBINSerializationContext::TakeBytes(std::string& value) {
  const int32_t length = TakeLength(1);
  value.resize(static_cast<std::size_t>(length));
  Stream().ReadBuffer(value.data(), length);
}

void TBINSerializationContext::TakeUtf16(std::string& value) {
  const int32_t count = TakeLength(2);
  fUnits.resize(static_cast<std::size_t>(count));
  Stream().ReadBuffer(fUnits.data(), 2 * int64_t{count});
  bool ascii = true;
  for (const char16_t unit : fUnits)
    if (unit >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii)
    value.assign(fUnits.begin(), fUnits.end());
  else
    value = Utf16ToUtf8(fUnits);
  if (fUnits.capacity() > kScratchUnits) std::u16string().swap(fUnits);
}

// The type of the next item without consuming it; -1 at the end of the data.
int TBINSerializationContext::NextType() {
  if (RemainingBytes() == 0) return -1;
  TStream& stream = Stream();
  uint8_t type = 0;
  stream.ReadBuffer(&type, 1);
  stream.Seek(-1, TSeekOrigin::soCurrent);
  if (type > etElement) RaiseFormat(fmt::format("unknown item type {}", type));
  return type;
}

// Outside any block the data may end between items (the root has no end
// item); inside one it is cut short.
void TBINSerializationContext::EndOfData() const {
  if (fDepth > 0) RaiseTruncated();
}

bool TBINSerializationContext::Peek(TPeek& item) {
  const int64_t left = RemainingBytes();
  if (left == 0) return false;
  // The largest header there is: type, name and count, read at once.
  uint8_t header[1 + 4 + kMaxNameLength + 4];
  const int64_t size = std::min<int64_t>(left, sizeof header);
  TStream& stream = Stream();
  stream.ReadBuffer(header, size);
  stream.Seek(-size, TSeekOrigin::soCurrent);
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
    // same item again would never end.
    const int64_t at = Stream().GetPosition();
    if (at == fDescribedAt && index > fDescribedIndex)
      RaiseFormat(fmt::format("element \"{}\" was not read (binary data is read in the order it was written)",
                              item.Name));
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
  return Describe(0, info, false);
}

TSerializationNode TBINSerializationContext::GetChildElementInfo(TSerializationNode, int32_t index,
                                                                 TSerializationChildElementInfo& info) {
  return Describe(index, info, true);
}

bool TBINSerializationContext::IsElementEmpty(TSerializationNode) {
  TPeek item;
  if (!Peek(item) || item.Type != etBlockStart) return true;
  return !item.HasCount || item.Count == 0;
}

void TBINSerializationContext::EnterBlock() {
  if (++fDepth > kMaxBlockDepth) RaiseFormat(fmt::format("blocks nested deeper than {} levels", kMaxBlockDepth));
}

TSerializationNode TBINSerializationContext::ReadBlockBegin(TSerializationNode) {
  const int type = NextType();
  if (type < 0) EndOfData();
  if (type != etBlockStart) return nullptr;
  Stream().Seek(1, TSeekOrigin::soCurrent);
  TakeName(nullptr);
  Take<int32_t>();  // the count the writer passed; nothing depends on it
  EnterBlock();
  return this;
}

TSerializationNode TBINSerializationContext::ReadListBegin(TSerializationNode, std::string_view, int32_t& count) {
  const int type = NextType();
  if (type < 0) EndOfData();
  if (type != etBlockStart) return nullptr;
  Stream().Seek(1, TSeekOrigin::soCurrent);
  TakeName(nullptr);
  count = TakeLength(kMinListElementBytes);
  EnterBlock();
  return this;
}

TSerializationNode TBINSerializationContext::ReadListElementBegin(TSerializationNode, int32_t) {
  const int type = NextType();
  if (type < 0) RaiseTruncated();
  if (type != etBlockStart) RaiseFormat("list element expected");
  Stream().Seek(1, TSeekOrigin::soCurrent);
  TakeName(nullptr);
  EnterBlock();
  return this;
}

void TBINSerializationContext::ReadEnd() {
  const int type = NextType();
  if (type < 0) EndOfData();
  if (type != etBlockEnd) return;
  if (fDepth == 0) RaiseFormat("end item outside any block");
  Stream().Seek(1, TSeekOrigin::soCurrent);
  --fDepth;
}

void TBINSerializationContext::ReadBlockEnd(TSerializationNode) { ReadEnd(); }
void TBINSerializationContext::ReadListElementEnd(TSerializationNode) { ReadEnd(); }
void TBINSerializationContext::ReadListEnd(TSerializationNode) { ReadEnd(); }

// Consumes the header of the next item when it is an element. A start or an
// end is left for the block operations: a reader of a block's values reads
// until none is left and then ends the block.
bool TBINSerializationContext::BeginElement() {
  const int64_t left = RemainingBytes();
  if (left == 0) RaiseTruncated();
  uint8_t header[5];
  const int64_t size = std::min<int64_t>(left, sizeof header);
  TStream& stream = Stream();
  stream.ReadBuffer(header, size);
  if (header[0] != etElement) {
    stream.Seek(-size, TSeekOrigin::soCurrent);
    if (header[0] > etElement) RaiseFormat(fmt::format("unknown item type {}", header[0]));
    return false;
  }
  if (size < 5) RaiseTruncated();
  int32_t nameLength;
  std::memcpy(&nameLength, header + 1, 4);
  if (nameLength < 0 || static_cast<std::size_t>(nameLength) > kMaxNameLength)
    RaiseFormat(fmt::format("invalid name length {}", nameLength));
  if (nameLength > left - 5) RaiseTruncated();
  stream.Seek(nameLength, TSeekOrigin::soCurrent);
  return true;
}

#define KZ_READ_SCALAR(Method, Type, Stored, Convert)                                                  \
  TSerializationNode TBINSerializationContext::Method(TSerializationNode, int32_t, Type& value) {      \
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
  if (!BeginElement()) return nullptr;
  TakeBytes(value);
  return this;
}

TSerializationNode TBINSerializationContext::ReadUnicodeString(TSerializationNode, int32_t, std::string& value) {
  if (!BeginElement()) return nullptr;
  TakeUtf16(value);
  return this;
}

TSerializationNode TBINSerializationContext::ReadWideString(TSerializationNode node, int32_t index,
                                                            std::string& value) {
  return ReadUnicodeString(node, index, value);
}

TSerializationNode TBINSerializationContext::ReadBinary(TSerializationNode, int32_t, std::vector<uint8_t>& value) {
  if (!BeginElement()) return nullptr;
  const int32_t length = TakeLength(1);
  value.resize(static_cast<std::size_t>(length));
  if (length > 0) Stream().ReadBuffer(value.data(), length);
  return this;
}

TSerializationNode TBINSerializationContext::ReadVariant(TSerializationNode, int32_t, Variant& value) {
  if (!BeginElement()) return nullptr;
  Variant read;
  ReadVariantPayload(read, 0);
  value = std::move(read);
  return this;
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
      case varOleStr: {
        std::string text;
        TakeUtf16(text);
        value = Variant::WideText(text);
        return;
      }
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
        std::string bytes;
        TakeBytes(bytes);
        value = Variant::ByteText(bytes);
        return;
      }
      case varUString: {
        std::string text;
        TakeUtf16(text);
        value = Variant(text);
        return;
      }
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
  std::string text;
  for (int32_t i = 0; i < count; ++i) {
    if (!BeginElement()) RaiseFormat("array element expected");
    if (!texts) {
      ReadVariantPayload(elements[i], nesting + 1);
      continue;
    }
    if (elementType == varString)
      TakeBytes(text);
    else
      TakeUtf16(text);
    elements[i] = Variant::WideText(text);
  }
  value = std::move(array);
}

void TBINSerializationContext::GetSignature(TSerializationSignature& signature) {
  TakeBytes(signature.Version);
  TakeBytes(signature.ClassName);
}

}  // namespace kz
