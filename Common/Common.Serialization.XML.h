// The XML form of the serializer: an in-memory document whose root element
// "object" holds one child element per key, values as text content and
// Variants typed by the attributes "type" and "kind". The whole document is
// parsed in Read and saved in Write; everything in between works on the tree.
//
// Input is untrusted: it is parsed without DTD processing or entity
// expansion (a DOCTYPE is skipped, references to entities it declares stay
// literal text), and input that is not well-formed raises instead of giving
// an empty tree.
//
// Thread-safety: none; a context serves one writer or reader on one thread.
#pragma once

#include <pugixml.hpp>

#include "Common.Serialization.h"

namespace kz {

// Node handles are the elements' pugixml node pointers; nullptr stands for
// the root element. Children are addressed by position among element
// children only.
class TOmniXMLSerializationContext final : public TSerializationContext {
 public:
  explicit TOmniXMLSerializationContext(TSerializationOptions options);

  // soPreferText, soIgnoreDefaults, soIgnoreEmptyValues.
  TSerializationOptions SupportedOptions() const override;
  // The attributes version and className of the root.
  void SetSignature(const TSerializationSignature& signature) override;

  // Each appends an element named `name` under `node` (the root for
  // nullptr) and returns it; `attributes` are not stored. A name that is not
  // an XML name raises, since the document could not be read back.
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
  // Up to 15 significant digits, "." as decimal separator; a text without
  // fraction or exponent gets ".0" (2 gives "2.0", 1E20 stays "1E20").
  TSerializationNode WriteDouble(TSerializationNode node, std::string_view name, double value,
                                 TSerializationAtributes attributes) override;
  // The byte as the code point of the same number.
  TSerializationNode WriteAnsiChar(TSerializationNode node, std::string_view name, char value,
                                   TSerializationAtributes attributes) override;
  TSerializationNode WriteWideChar(TSerializationNode node, std::string_view name, char16_t value,
                                   TSerializationAtributes attributes) override;
  // Ill-formed UTF-8 sequences become U+FFFD.
  TSerializationNode WriteAnsiString(TSerializationNode node, std::string_view name, std::string_view value,
                                     TSerializationAtributes attributes) override;
  TSerializationNode WriteUnicodeString(TSerializationNode node, std::string_view name, std::string_view value,
                                        TSerializationAtributes attributes) override;
  TSerializationNode WriteWideString(TSerializationNode node, std::string_view name, std::string_view value,
                                     TSerializationAtributes attributes) override;
  // Raises "Serialization: Unsupported variant type" for types outside the
  // form's type table (interfaces, errors ...). A date equal to 0 or
  // NullDate writes nothing and returns nullptr.
  TSerializationNode WriteVariant(TSerializationNode node, std::string_view name, const Variant& value,
                                  TSerializationAtributes attributes) override;
  // Two upper-case hexadecimal digits per byte.
  TSerializationNode WriteBinary(TSerializationNode node, std::string_view name, std::span<const uint8_t> value,
                                 TSerializationAtributes attributes) override;
  TSerializationNode WriteBlockBegin(TSerializationNode node, std::string_view name, int32_t count,
                                     TSerializationAtributes attributes) override;
  void WriteBlockEnd(TSerializationNode block, std::string_view name) override;
  // Removes the first child element of `node` named `name` ignoring case;
  // does nothing for nullptr (the root).
  void DeleteBlock(TSerializationNode node, std::string_view name) override;
  TSerializationNode WriteListBegin(TSerializationNode node, std::string_view name, int32_t count,
                                    TSerializationAtributes attributes) override;
  // The element is named `name` followed by the decimal index ("r3").
  TSerializationNode WriteListElementBegin(TSerializationNode list, std::string_view name, int32_t index,
                                           TSerializationAtributes attributes) override;
  void WriteListElementEnd(TSerializationNode element) override;
  void WriteListEnd(TSerializationNode list) override;

  // Fills the fields whose attributes the root has (names ignoring case).
  void GetSignature(TSerializationSignature& signature) override;
  TSerializationNode GetElementInfo(TSerializationNode node, TSerializationChildElementInfo& info) override;
  TSerializationNode GetChildElementInfo(TSerializationNode node, int32_t index,
                                         TSerializationChildElementInfo& info) override;
  // No child nodes of any kind: an element with text is not empty.
  bool IsElementEmpty(TSerializationNode node) override;
  TSerializationNode ReadBlockBegin(TSerializationNode node) override;
  void ReadBlockEnd(TSerializationNode node) override;
  // The first child element named `name` ignoring case.
  TSerializationNode ReadListBegin(TSerializationNode node, std::string_view name, int32_t& count) override;
  TSerializationNode ReadListElementBegin(TSerializationNode list, int32_t index) override;
  void ReadListElementEnd(TSerializationNode list) override;
  void ReadListEnd(TSerializationNode node) override;

  // Past the last child element these return nullptr and leave `value` as
  // it was. A text that is not a number of the type, or not a Boolean,
  // raises a conversion error; a date text that does not parse leaves the
  // date as it was; an empty text read as a character gives character 0.
  TSerializationNode ReadBoolean(TSerializationNode node, int32_t index, bool& value) override;
  TSerializationNode ReadInt32(TSerializationNode node, int32_t index, int32_t& value) override;
  TSerializationNode ReadUInt32(TSerializationNode node, int32_t index, uint32_t& value) override;
  TSerializationNode ReadInt64(TSerializationNode node, int32_t index, int64_t& value) override;
  TSerializationNode ReadUInt64(TSerializationNode node, int32_t index, uint64_t& value) override;
  TSerializationNode ReadDateTime(TSerializationNode node, int32_t index, TDateTime& value) override;
  TSerializationNode ReadDouble(TSerializationNode node, int32_t index, double& value) override;
  // The first character; one above U+00FF gives '?'.
  TSerializationNode ReadAnsiChar(TSerializationNode node, int32_t index, char& value) override;
  TSerializationNode ReadWideChar(TSerializationNode node, int32_t index, char16_t& value) override;
  TSerializationNode ReadAnsiString(TSerializationNode node, int32_t index, std::string& value) override;
  TSerializationNode ReadUnicodeString(TSerializationNode node, int32_t index, std::string& value) override;
  TSerializationNode ReadWideString(TSerializationNode node, int32_t index, std::string& value) override;
  // Unknown type names raise "Serialization: Unsupported variant type"; a
  // date text that does not parse gives an empty Variant.
  TSerializationNode ReadVariant(TSerializationNode node, int32_t index, Variant& value) override;
  // Past the last child element `value` is emptied. A text of odd length
  // ignores its last digit; a character that is not a hexadecimal digit
  // raises.
  TSerializationNode ReadBinary(TSerializationNode node, int32_t index, std::vector<uint8_t>& value) override;

  void Prepare(TStream& stream, TObject* object) override;
  // Parses the stream from its position to its end (UTF-8, or another
  // encoding a byte-order mark or the declaration names). The root becomes
  // the top element "object" (ignoring case), or a new empty one when the
  // top element has another name. Malformed XML raises.
  void Read(TStream& stream, TObject* object) override;
  // UTF-8 without byte-order mark, after an XML declaration, one element per
  // line indented by two blanks.
  void Write(TStream& stream, TObject* object) override;
  // Removes the root's children; its attributes stay.
  void Clear() override;

 private:
  pugi::xml_node NodeOf(TSerializationNode node) const;
  pugi::xml_node ChildElement(TSerializationNode node, int32_t index);
  pugi::xml_node AppendElement(TSerializationNode node, std::string_view name);
  TSerializationNode AppendText(TSerializationNode node, std::string_view name, std::string_view text);
  void ForgetLookup() noexcept { fLookup = {}; }

  pugi::xml_document fXML;
  pugi::xml_node fRoot;
  // The last child found by position, so reading the children of one
  // element in order walks its child list once instead of once per child.
  struct {
    pugi::xml_node_struct* parent = nullptr;
    int32_t index = 0;
    pugi::xml_node_struct* child = nullptr;
  } fLookup;
};

}  // namespace kz
