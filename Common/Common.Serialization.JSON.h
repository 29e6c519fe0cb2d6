// The JSON form of the serializer. Blocks are objects, lists arrays, list
// elements objects inside the array, values members of the enclosing object.
//
// Writing produces the compact or indented (soPrettyJSON) text as the walker
// goes; no tree is built. Reading indexes the whole text (TJsonIndex,
// Common.Json.h) first, so malformed or truncated input raises
// EJsonParseError before any property is touched; the walker then reads the
// members it asks for, in any order, each converted from its text only
// then: members no property or field takes are never converted.
//
// Thread-safety: none; a context serves one writer or reader on one thread.
#pragma once

#include <deque>
#include <span>
#include <string>
#include <vector>

#include "Common.Json.h"
#include "Common.Serialization.h"

namespace kz {

// Node handles stand for the root object when nullptr. While writing, the
// handle of a block, list or list element stays valid until the next one at
// its depth begins, which suits the walker's depth-first order; writing under
// a node closes the blocks opened below it, and a closed block takes no more
// elements. While reading, handles are the entries of the index.
class TJSONSerializationContext final : public TSerializationContext {
 public:
  explicit TJSONSerializationContext(TSerializationOptions options);

  // soPreferText, soIgnoreDefaults, soIgnoreEmptyValues.
  TSerializationOptions SupportedOptions() const override;
  // With soSignature only: the root's first member "signature" holding
  // "version" and "className".
  void SetSignature(const TSerializationSignature& signature) override;

  // Each adds the member `name` to the object `node`; the handle returned
  // stands for a value (IsElementEmpty is true for it).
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
  // "yyyy-mm-ddThh:nn:ss.zzzZ", the value taken as UTC.
  TSerializationNode WriteDateTime(TSerializationNode node, std::string_view name, TDateTime value,
                                   TSerializationAtributes attributes) override;
  // A string with the FloatToStrEx text.
  TSerializationNode WriteDouble(TSerializationNode node, std::string_view name, double value,
                                 TSerializationAtributes attributes) override;
  // 8-bit texts are decoded as UTF-8; ill-formed sequences become U+FFFD.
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
  // VariantToJson; a variant holding an interface (13) is written as the
  // object behind it instead, through WritePropertyObject.
  TSerializationNode WriteVariant(TSerializationNode node, std::string_view name, const Variant& value,
                                  TSerializationAtributes attributes) override;
  // `count` list elements under `list`, each holding the values of
  // `values` that are neither empty nor null under their names (names.size()
  // values per element, element after element): the text that
  // WriteListElementBegin, one WriteVariant per such value and
  // WriteListElementEnd give for each, written without going through them
  // for each value.
  void WriteListElements(TSerializationNode list, std::span<const std::string> names, const Variant* values,
                         int32_t count);
  // Upper-case hexadecimal digits, two per byte.
  TSerializationNode WriteBinary(TSerializationNode node, std::string_view name, std::span<const uint8_t> value,
                                 TSerializationAtributes attributes) override;
  TSerializationNode WriteBlockBegin(TSerializationNode node, std::string_view name, int32_t count,
                                     TSerializationAtributes attributes) override;
  void WriteBlockEnd(TSerializationNode block, std::string_view name) override;
  // Removes the member just written under `node` when it has that name (the
  // walker's only use); nothing otherwise.
  void DeleteBlock(TSerializationNode node, std::string_view name) override;
  TSerializationNode WriteListBegin(TSerializationNode node, std::string_view name, int32_t count,
                                    TSerializationAtributes attributes) override;
  // Appends an empty object; name and index are not used.
  TSerializationNode WriteListElementBegin(TSerializationNode list, std::string_view name, int32_t index,
                                           TSerializationAtributes attributes) override;
  void WriteListElementEnd(TSerializationNode element) override;
  void WriteListEnd(TSerializationNode list) override;

  void GetSignature(TSerializationSignature& signature) override;
  // Count: members of an object, elements of an array, else 0. The name is
  // left as it is: a value does not know its member name.
  TSerializationNode GetElementInfo(TSerializationNode node, TSerializationChildElementInfo& info) override;
  // The index-th member of the object `node`; its name cut to 255 bytes.
  TSerializationNode GetChildElementInfo(TSerializationNode node, int32_t index,
                                         TSerializationChildElementInfo& info) override;
  // True for an array or object without members or elements and for every
  // other value, in the text written or the tree read.
  bool IsElementEmpty(TSerializationNode node) override;
  TSerializationNode ReadBlockBegin(TSerializationNode node) override;
  void ReadBlockEnd(TSerializationNode node) override;
  // The first member of that name; count is its element count, 0 when it is
  // not an array.
  TSerializationNode ReadListBegin(TSerializationNode node, std::string_view name, int32_t& count) override;
  TSerializationNode ReadListElementBegin(TSerializationNode list, int32_t index) override;
  void ReadListElementEnd(TSerializationNode list) override;
  void ReadListEnd(TSerializationNode node) override;

  // Each reads the index-th member of the object `node`. The member's text
  // is a string's content, a number's text, "true", "false" or "null", and
  // empty for arrays and objects. Numbers that do not parse raise "'%s' is
  // not a valid integer value" / "'%s' is not a valid floating point value";
  // a Boolean takes only true or false, a character only a non-empty text,
  // otherwise the target stays as it was; a date that does not parse gives
  // 0. Binary takes hexadecimal digit pairs (a last odd digit is ignored);
  // other characters raise.
  TSerializationNode ReadBoolean(TSerializationNode node, int32_t index, bool& value) override;
  TSerializationNode ReadInt32(TSerializationNode node, int32_t index, int32_t& value) override;
  // The low 32 bits of the text read as a 64-bit signed integer.
  TSerializationNode ReadUInt32(TSerializationNode node, int32_t index, uint32_t& value) override;
  TSerializationNode ReadInt64(TSerializationNode node, int32_t index, int64_t& value) override;
  TSerializationNode ReadUInt64(TSerializationNode node, int32_t index, uint64_t& value) override;
  TSerializationNode ReadDateTime(TSerializationNode node, int32_t index, TDateTime& value) override;
  TSerializationNode ReadDouble(TSerializationNode node, int32_t index, double& value) override;
  // The low byte of the first UTF-16 unit.
  TSerializationNode ReadAnsiChar(TSerializationNode node, int32_t index, char& value) override;
  TSerializationNode ReadWideChar(TSerializationNode node, int32_t index, char16_t& value) override;
  TSerializationNode ReadAnsiString(TSerializationNode node, int32_t index, std::string& value) override;
  TSerializationNode ReadUnicodeString(TSerializationNode node, int32_t index, std::string& value) override;
  TSerializationNode ReadWideString(TSerializationNode node, int32_t index, std::string& value) override;
  // JsonToVariant.
  TSerializationNode ReadVariant(TSerializationNode node, int32_t index, Variant& value) override;
  TSerializationNode ReadBinary(TSerializationNode node, int32_t index, std::vector<uint8_t>& value) override;

  void Prepare(TStream& stream, TObject* object) override;
  // Parses the stream: an in-memory stream's whole buffer, another stream
  // from its position. A text starting with "[" read into a bare list
  // (IsBareList) becomes the value of the list's member ItemsName. An empty
  // text reads as an empty object; a valid text whose value is not an
  // object leaves the root empty.
  void Read(TStream& stream, TObject* object) override;
  // Closes what is open and writes the text, UTF-8 without byte-order mark.
  // A bare list whose root holds only its list goes out as that array alone
  // (indented: as it stands inside the root, with the line break that
  // follows it).
  void Write(TStream& stream, TObject* object) override;
  // Write's text, straight from the buffer; the stream is not used.
  std::string WriteToString(TStringStream& stream, TObject* object) override;
  void Clear() override;

  // The JSON value of a variant: the full form with "kind", "type" and
  // "value" wrappers, or with soSimpleVariant the bare values. Raises
  // "Serialization: Unsupported variant type" for a type the form cannot
  // write (an interface too, which only WriteVariant writes), and
  // "Serialization: Unsupported nested variant IUnknown type" for an
  // interface inside an array.
  TJsonValue VariantToJson(const Variant& value) const;
  // Reads a variant from a JSON value as the form defines it; where the form
  // reads nothing (a "date" text that does not parse, a "value" that is an
  // array or object) `value` stays as it was. Raises for an unknown "type"
  // name and for numbers that do not parse.
  static void JsonToVariant(const TJsonValue& json, Variant& value);

 private:
  // An open or just closed block, list or list element of the text being
  // written, at its depth (the root at 0).
  struct TLevel {
    bool IsArray = false;
    bool Open = false;
    bool LastRemovable = false;  // the last child may still be deleted
    bool FirstIsArray = false;   // the first member's value is an array
    int32_t Depth = 0;
    int32_t Count = 0;            // children written
    std::size_t LastStart = 0;    // where the last child begins, its comma included
    std::size_t LastNameAt = 0;   // its quoted name
    std::size_t FirstNameAt = 0;  // the first member's quoted name
    std::size_t FirstValueAt = 0;
  };
  TLevel& Level(TSerializationNode node);
  void Close(TLevel& level);
  void CloseDeeper(int32_t depth);
  // Starts the next child of `parent`: closes what is open below it and
  // writes the comma and the member's name.
  void BeginChild(TLevel& parent, std::string_view name);
  void BeginChildSlow(TLevel& parent, std::string_view name);
  TSerializationNode BeginContainer(TSerializationNode node, std::string_view name, bool isArray);
  void End(TSerializationNode node);
  TSerializationNode PutText(TSerializationNode node, std::string_view name, std::string_view text);
  // A quoted text that needs no escapes.
  void PutQuotedAscii(std::string_view text);
  // The quoted FloatToStrEx text.
  void PutFloat(double value);
  // Closes what is open; the text Write writes, valid until the next write.
  std::string_view FinishText(TObject* object);
  template <class T>
  TSerializationNode PutNumber(TSerializationNode node, std::string_view name, T value);
  // Whether the quoted name is written at `at`.
  bool NameAt(std::size_t at, std::string_view name) const;

  const TJsonIndex::TEntry& Node(TSerializationNode node) const noexcept {
    return node ? *static_cast<const TJsonIndex::TEntry*>(node) : fIndex.Root();
  }
  const TJsonIndex::TEntry* Member(TSerializationNode node, int32_t index) const noexcept;
  // What the reading rules take as an entry's text.
  std::string_view EntryText(const TJsonIndex::TEntry& entry) const noexcept;
  // JsonToVariant on the value of the entry.
  void EntryToVariant(const TJsonIndex::TEntry& entry, Variant& value) const;
  TJsonValue VariantValue(const Variant& value, bool nested) const;
  // The variants whose text PutDirectVariant writes without building their
  // JSON value first: the same text VariantToJson's value gives.
  bool IsDirectVariant(const Variant& value) const noexcept;
  void PutDirectVariant(const Variant& value);

  TJsonStyle fStyle;
  // Writing
  TJsonTextBuffer fText;
  std::deque<TLevel> fLevels;  // stable addresses: the handles
  int32_t fDepth = 0;          // of the deepest open level
  char fValueElement = 0;      // its address is the handle of every value
  bool fWriting = false;       // elements written since the last Clear
  // Reading
  TJsonIndex fIndex;
};

// The shortest general text of the value with up to 15 significant digits
// and "." as decimal separator, in fixed notation while the decimal exponent
// lies in -4 .. 14 (0.0001, 123456789012345), else as "1.5E20" / "1E-5"; a
// fixed text without fraction gets ".0" (5 gives "5.0", 1E15 stays "1E15",
// which reads back). "NAN", "INF", "-INF" for the values that are not
// finite.
std::string FloatToStrEx(double value);

}  // namespace kz
