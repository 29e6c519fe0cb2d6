// The compact binary form of the serializer: a flat, sequential byte stream.
// Every write appends its item to the stream at once and every read consumes
// the next item; names are stored but never used to find anything, so a
// stream must be read in exactly the order it was written.
//
// Items (integers little-endian; a "string" is an int32 byte count and the
// bytes):
//   signature           string Version, string ClassName
//   block / list start  0x00, name, int32 count
//   list element start  0x00, name + decimal index (no count)
//   any end             0x01
//   element             0x02, name, payload of the value type
//
// Reading is hardened against hostile input: every length and count is
// checked against the bytes that remain before anything is allocated, and
// data that ends inside an item or an open block raises kz::Exception. A
// stream may hold more data after the root's items; that data is not read.
//
// A memory stream (TMemoryStream and its descendants) is read in place, at
// the context's own cursor; any other stream through a window of bytes read
// ahead. Either way the stream's position is where the items consumed end
// whenever a call returns or raises, so a caller may look at it and move it
// between calls.
//
// Thread-safety: a context serves one writer or reader on one thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Serialization.h"
#include "Common.Streams.h"

namespace kz {

class TBINSerializationContext final : public TSerializationContext {
 public:
  enum ElementType : uint8_t { etBlockStart = 0, etBlockEnd = 1, etElement = 2 };

  explicit TBINSerializationContext(TSerializationOptions options);

  // None: every property is written and enumerations travel as ordinals.
  TSerializationOptions SupportedOptions() const override { return {}; }

  // The stream is not owned and must outlive the context's use of it.
  // Prepare also forgets the reading state of an earlier stream.
  void Prepare(TStream& stream, TObject* object) override;
  // The stream is read and written item by item, so these do nothing.
  void Read(TStream& stream, TObject* object) override;
  void Write(TStream& stream, TObject* object) override;
  void Clear() override;

  void SetSignature(const TSerializationSignature& signature) override;
  void GetSignature(TSerializationSignature& signature) override;

  // Names longer than 255 bytes are cut to 255, as short-string names are.
  // Every node argument is ignored; WriteBlockBegin answers nullptr, the
  // other writes a handle with no meaning.
  TSerializationNode WriteBoolean(TSerializationNode node, std::string_view name, bool value,
                                  TSerializationAtributes attributes) override;
  TSerializationNode WriteInt32(TSerializationNode node, std::string_view name, int32_t value,
                                TSerializationAtributes attributes) override;
  TSerializationNode WriteUInt32(TSerializationNode node, std::string_view name, uint32_t value,
                                 TSerializationAtributes attributes) override;
  TSerializationNode WriteInt64(TSerializationNode node, std::string_view name, int64_t value,
                                TSerializationAtributes attributes) override;
  TSerializationNode WriteUInt64(TSerializationNode node, std::string_view name, uint64_t value,
                                 TSerializationAtributes attributes) override;
  TSerializationNode WriteDateTime(TSerializationNode node, std::string_view name, TDateTime value,
                                   TSerializationAtributes attributes) override;
  TSerializationNode WriteDouble(TSerializationNode node, std::string_view name, double value,
                                 TSerializationAtributes attributes) override;
  TSerializationNode WriteAnsiChar(TSerializationNode node, std::string_view name, char value,
                                   TSerializationAtributes attributes) override;
  TSerializationNode WriteWideChar(TSerializationNode node, std::string_view name, char16_t value,
                                   TSerializationAtributes attributes) override;
  TSerializationNode WriteAnsiString(TSerializationNode node, std::string_view name, std::string_view value,
                                     TSerializationAtributes attributes) override;
  TSerializationNode WriteUnicodeString(TSerializationNode node, std::string_view name, std::string_view value,
                                        TSerializationAtributes attributes) override;
  TSerializationNode WriteWideString(TSerializationNode node, std::string_view name, std::string_view value,
                                     TSerializationAtributes attributes) override;
  // Raises "Serialization: Unsupported variant type" for interfaces,
  // dispatch, objects and other kinds the form cannot carry, after the
  // element header and the type word have been written.
  TSerializationNode WriteVariant(TSerializationNode node, std::string_view name, const Variant& value,
                                  TSerializationAtributes attributes) override;
  TSerializationNode WriteBinary(TSerializationNode node, std::string_view name, std::span<const uint8_t> value,
                                 TSerializationAtributes attributes) override;
  TSerializationNode WriteBlockBegin(TSerializationNode node, std::string_view name, int32_t count,
                                     TSerializationAtributes attributes) override;
  void WriteBlockEnd(TSerializationNode block, std::string_view name) override;
  void DeleteBlock(TSerializationNode node, std::string_view name) override;
  TSerializationNode WriteListBegin(TSerializationNode node, std::string_view name, int32_t count,
                                    TSerializationAtributes attributes) override;
  TSerializationNode WriteListElementBegin(TSerializationNode list, std::string_view name, int32_t index,
                                           TSerializationAtributes attributes) override;
  void WriteListElementEnd(TSerializationNode element) override;
  void WriteListEnd(TSerializationNode list) override;

  // `count` list elements with their values, the bytes that
  // WriteListElementBegin(elementName, firstIndex + i), one WriteVariant per
  // name and WriteListElementEnd would write for each; `values` holds
  // names.size() values per element, element after element. The items are
  // handed to the stream in large parts rather than one by one; when this
  // returns or raises, the stream holds everything assembled so far (for a
  // refused value, as WriteVariant leaves it: up to its type word).
  void WriteListElements(std::string_view elementName, int32_t firstIndex, std::span<const std::string> names,
                         const Variant* values, int32_t count);

  // Both describe the next item without consuming it; the index is ignored.
  // An end item, and the end of the data outside any block, answer nullptr.
  // Count is the int32 after a start's name (for a list element start, the
  // next bytes), reported as 0 when it cannot be a count of what follows.
  // Because elements carry no type, an item cannot be skipped: asking for a
  // later index while the item just described is still unread raises.
  TSerializationNode GetElementInfo(TSerializationNode node, TSerializationChildElementInfo& info) override;
  TSerializationNode GetChildElementInfo(TSerializationNode node, int32_t index,
                                         TSerializationChildElementInfo& info) override;
  bool IsElementEmpty(TSerializationNode node) override;
  // nullptr, consuming nothing, when the next item is not a start.
  TSerializationNode ReadBlockBegin(TSerializationNode node) override;
  // Each consumes the next item when it is an end, and nothing otherwise.
  void ReadBlockEnd(TSerializationNode node) override;
  void ReadListElementEnd(TSerializationNode list) override;
  void ReadListEnd(TSerializationNode node) override;
  // The name is not compared. nullptr, consuming nothing, when the next item
  // is not a start; a count that the remaining bytes cannot hold raises.
  TSerializationNode ReadListBegin(TSerializationNode node, std::string_view name, int32_t& count) override;
  // Raises when the next item is not a start: a list holds as many elements
  // as its count says.
  TSerializationNode ReadListElementBegin(TSerializationNode list, int32_t index) override;

  // Each reads the next item when it is an element and answers nullptr,
  // consuming nothing and leaving `value` alone, when it is a start or an
  // end, so that a block's values can be read until none is left and the
  // block then ended. The end of the data raises. The index is ignored.
  TSerializationNode ReadBoolean(TSerializationNode node, int32_t index, bool& value) override;
  TSerializationNode ReadInt32(TSerializationNode node, int32_t index, int32_t& value) override;
  TSerializationNode ReadUInt32(TSerializationNode node, int32_t index, uint32_t& value) override;
  TSerializationNode ReadInt64(TSerializationNode node, int32_t index, int64_t& value) override;
  TSerializationNode ReadUInt64(TSerializationNode node, int32_t index, uint64_t& value) override;
  TSerializationNode ReadDateTime(TSerializationNode node, int32_t index, TDateTime& value) override;
  TSerializationNode ReadDouble(TSerializationNode node, int32_t index, double& value) override;
  TSerializationNode ReadAnsiChar(TSerializationNode node, int32_t index, char& value) override;
  TSerializationNode ReadWideChar(TSerializationNode node, int32_t index, char16_t& value) override;
  TSerializationNode ReadAnsiString(TSerializationNode node, int32_t index, std::string& value) override;
  TSerializationNode ReadUnicodeString(TSerializationNode node, int32_t index, std::string& value) override;
  TSerializationNode ReadWideString(TSerializationNode node, int32_t index, std::string& value) override;
  // Raises "Serialization: Unsupported variant type" for a type word the
  // form does not define (interfaces included).
  TSerializationNode ReadVariant(TSerializationNode node, int32_t index, Variant& value) override;
  TSerializationNode ReadBinary(TSerializationNode node, int32_t index, std::vector<uint8_t>& value) override;

  // Up to `count` list elements of `valuesPerElement` values each, as
  // ReadListElementBegin, one ReadVariant per value, GetElementInfo and
  // ReadListElementEnd would read them, into `values` (valuesPerElement
  // values per element, element after element). Answers how many elements
  // were read whole. It stops, where those calls would have seen it, at an
  // element that holds fewer values (`valuesRead` says how many) or more
  // (`valuesRead` is valuesPerElement); values of an element it stops at
  // may have been written. Malformed data raises as those calls do.
  int32_t ReadListElements(int32_t valuesPerElement, Variant* values, int32_t count, int32_t& valuesRead);

  // The bytes between the position and the end of the stream, for callers
  // that size storage from counts read here (a record set's values).
  int64_t RemainingBytes() const;

 private:
  struct TPeek;

  TStream& Stream() const;
  // Writing: an item is assembled in fBuffer and handed to the stream whole.
  // Room makes room for `size` more bytes and answers where they go; Extend
  // also counts them as used.
  char* Room(std::size_t size) {
    if (size > fCapacity - fUsed) Grow(size);
    return fBuffer.get() + fUsed;
  }
  char* Extend(std::size_t size) {
    char* at = Room(size);
    fUsed += size;
    return at;
  }
  void Grow(std::size_t size);
  // Drops what a failed call left assembled.
  void BeginItem() { fUsed = 0; }
  void PutByte(uint8_t value) { *Extend(1) = static_cast<char>(value); }
  void PutRaw(const void* data, std::size_t size);
  template <class T>
  void PutScalar(T value);
  // A type word and its fixed-size payload.
  template <class T>
  void PutTyped(TVarType type, T value);
  void PutLength(std::size_t length);
  void PutName(std::string_view name);
  // Large blocks bypass fBuffer.
  void PutBlock(const void* data, std::size_t size);
  void PutBytes(std::string_view bytes);
  void PutUtf16(std::string_view utf8);
  void PutVariantElement(std::string_view name, const Variant& value, int nesting);
  // The type word and what follows it; `name` names array elements.
  void PutVariantPayload(std::string_view name, const Variant& value, int nesting);
  void PutArray(std::string_view name, const Variant& value, int nesting);
  [[noreturn]] void RefuseVariant();
  void Flush();
  TSerializationNode Done();

  // Reading. Every public read runs inside a TReadScope, which takes the
  // stream's position as the cursor and hands the cursor back as the
  // position when the call returns or raises.
  class TReadScope;
  void BeginRead();
  void EndRead() noexcept;
  // The cursor as a stream offset, which error messages name.
  int64_t Offset() const { return fWindowOffset + fAt; }
  int64_t Left() const {
    const int64_t left = fReadSize - Offset();
    return left > 0 ? left : 0;
  }
  [[noreturn]] void RaiseTruncated() const;
  [[noreturn]] void RaiseFormat(std::string_view what) const;
  // The next `bytes` bytes, without (Look) and with (Take) consuming them;
  // Take raises when fewer are left, Look must only be asked for bytes
  // that are left. Valid until the next Look or Take.
  const uint8_t* Look(int64_t bytes) {
    if (bytes > fWindowSize - fAt) Fill(bytes);
    return fWindow + fAt;
  }
  const uint8_t* Take(int64_t bytes) {
    if (bytes > fWindowSize - fAt) {
      if (bytes > Left()) RaiseTruncated();
      Fill(bytes);
    }
    const uint8_t* at = fWindow + fAt;
    fAt += bytes;
    return at;
  }
  // Reads ahead from a stream that is not a memory stream.
  void Fill(int64_t bytes);
  void TakeRaw(void* data, int64_t size) { std::memcpy(data, Take(size), static_cast<std::size_t>(size)); }
  template <class T>
  T Take() {
    T value;
    std::memcpy(&value, Take(sizeof value), sizeof value);
    return value;
  }
  int32_t TakeLength(int64_t unitSize);
  void SkipName();
  void TakeBytes(std::string& value);
  void TakeUtf16(std::string& value);
  int NextType();
  void EndOfData() const;
  bool Peek(TPeek& item);
  bool BeginElement();
  void BeginListElement();
  void ReadVariantPayload(Variant& value, int nesting);
  void EnterBlock();
  void ReadEnd();
  TSerializationNode Describe(int32_t index, TSerializationChildElementInfo& info, bool checkSkip);
  // Drops what was read ahead; after any write the stream is asked again.
  void ForgetReading() {
    fReadSize = -1;
    fWindowOffset = -1;
    fWindowSize = 0;
    fAt = 0;
  }

  TStream* fData = nullptr;  // not owned; set by Prepare
  // The items being written, fUsed bytes of fCapacity; empty between calls.
  std::unique_ptr<char[]> fBuffer;
  std::size_t fCapacity = 0;
  std::size_t fUsed = 0;
  std::u16string fUnits;     // scratch for UTF-16 text while reading
  std::string fText;         // scratch for texts that become Variants
  // fData as a memory stream, read in place; nullptr for other streams.
  TMemoryStream* fMemory = nullptr;
  // The bytes at stream offsets fWindowOffset .. + fWindowSize, with the
  // cursor at fAt (past the window when the position lies past the end): a
  // memory stream's whole content, or fReadAhead. fWindowOffset is -1 when
  // nothing read ahead can be used.
  const uint8_t* fWindow = nullptr;
  int64_t fWindowOffset = -1;
  int64_t fWindowSize = 0;
  int64_t fAt = 0;
  std::vector<uint8_t> fReadAhead;
  // Where a stream that is not a memory stream stands after reading ahead.
  int64_t fStreamAt = -1;
  // Starts consumed minus ends consumed: the end of the data is legal only
  // at depth 0.
  int32_t fDepth = 0;
  // Where GetChildElementInfo last described an item, to catch a caller
  // that moves on without reading it.
  int64_t fDescribedAt = -1;
  int32_t fDescribedIndex = 0;
  // The stream's size while reading; -1 until asked and after any write.
  mutable int64_t fReadSize = -1;
};

}  // namespace kz
