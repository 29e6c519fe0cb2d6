#include "Common.Serialization.XML.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Common.Text.h"

namespace kz {

namespace {

// No DOCTYPE, declaration, comment or processing-instruction nodes are
// kept, and only the predefined and numeric references are decoded, so a
// DTD can neither pull in outside content nor expand entities. Line ends
// are not normalised: a text's CR LF reads back as it was written. A text
// of blanks only is kept when it is the element's single child; blanks
// between elements are dropped.
constexpr unsigned kParseFlags =
    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute | pugi::parse_ws_pcdata_single;

// Variant arrays of Variants nest; deeper input than this is refused rather
// than read by ever deeper recursion.
constexpr int kMaxVariantDepth = 64;

// The byte offset of the first ill-formed character of the input in the
// encoding the parser found, npos when there is none. The parser converts
// other encodings to UTF-8 and passes ill-formed sequences through, so the
// input is checked as the caller gave it, which is also what the offset
// counts.
std::size_t FindIllFormedInput(std::string_view input, pugi::xml_encoding encoding) {
  const auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(input[i])); };
  switch (encoding) {
    case pugi::encoding_utf8:
      return FindIllFormedUtf8(input);
    case pugi::encoding_utf16_le:
    case pugi::encoding_utf16_be: {
      const bool little = encoding == pugi::encoding_utf16_le;
      const auto unit = [&](std::size_t i) { return little ? byte(i) | byte(i + 1) << 8 : byte(i) << 8 | byte(i + 1); };
      for (std::size_t i = 0; i + 1 < input.size(); i += 2) {
        const uint32_t u = unit(i);
        if (u < 0xD800 || u > 0xDFFF) continue;
        if (u > 0xDBFF || i + 3 >= input.size()) return i;
        const uint32_t low = unit(i + 2);
        if (low < 0xDC00 || low > 0xDFFF) return i;
        i += 2;
      }
      return input.size() % 2 ? input.size() - 1 : std::string_view::npos;
    }
    case pugi::encoding_utf32_le:
    case pugi::encoding_utf32_be: {
      const bool little = encoding == pugi::encoding_utf32_le;
      for (std::size_t i = 0; i + 3 < input.size(); i += 4) {
        const uint32_t u = little ? byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | byte(i + 3) << 24
                                  : byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3);
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return i;
      }
      return input.size() % 4 ? input.size() - input.size() % 4 : std::string_view::npos;
    }
    default:
      return std::string_view::npos;  // every byte is a character
  }
}

[[noreturn]] void RaiseUnsupportedVariantType() { throw Exception("Serialization: Unsupported variant type"); }

[[noreturn]] void RaiseNotInteger(std::string_view text) {
  throw Exception(fmt::format("'{}' is not a valid integer value", text));
}

// ---- Element names and texts ------------------------------------------

pugi::xml_node_struct* Handle(pugi::xml_node node) noexcept { return node.internal_object(); }

bool IsNameStart(unsigned char c) noexcept {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool IsNameCharacter(unsigned char c) noexcept {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
// What the parser accepts as an element name.
bool IsXmlName(std::string_view name) noexcept {
  if (name.empty() || !IsNameStart(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name)
    if (!IsNameCharacter(static_cast<unsigned char>(c))) return false;
  return true;
}

bool IsHexDigit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether `name` holds "_xHHHH_" at `at`.
bool IsNameEscapeAt(std::string_view name, std::size_t at) noexcept {
  if (at + 7 > name.size() || name[at] != '_' || name[at + 1] != 'x' || name[at + 6] != '_') return false;
  for (std::size_t digit = at + 2; digit < at + 6; ++digit)
    if (!IsHexDigit(name[digit])) return false;
  return true;
}

// Property and field names may hold characters that an element name may
// not ("$", a leading digit): each such ASCII character is written as
// "_xHHHH_" (its code in hexadecimal), and so is a "_" that would begin such
// a sequence, so DecodeElementName gives back the name exactly. A valid name
// without such a sequence stays as it is.
std::string EncodeElementName(std::string_view name) {
  std::string encoded;
  encoded.reserve(name.size());
  for (std::size_t at = 0; at < name.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(name[at]);
    const bool allowed = at == 0 ? IsNameStart(c) : IsNameCharacter(c);
    if (allowed && !IsNameEscapeAt(name, at))
      encoded += static_cast<char>(c);
    else
      encoded += fmt::format("_x{:04X}_", c);
  }
  return encoded;
}

std::string DecodeElementName(std::string_view name) {
  if (name.find("_x") == name.npos) return std::string(name);
  std::string decoded;
  decoded.reserve(name.size());
  for (std::size_t at = 0; at < name.size(); ++at) {
    unsigned code = 0;
    if (IsNameEscapeAt(name, at) && std::from_chars(name.data() + at + 2, name.data() + at + 6, code, 16).ec ==
                                        std::errc() && code < 0x80) {
      decoded += static_cast<char>(code);
      at += 6;
    } else {
      decoded += name[at];
    }
  }
  return decoded;
}

// The element's text content: its text and CDATA children in order.
std::string TextOf(pugi::xml_node element) {
  std::string text;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  return text;
}

int32_t CountChildElements(pugi::xml_node element) noexcept {
  int64_t count = 0;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element) ++count;
  return static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
}

pugi::xml_node FirstChildElementNamed(pugi::xml_node parent, std::string_view name) {
  const std::string encoded = EncodeElementName(name);
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element && SameText(child.name(), encoded)) return child;
  return {};
}

pugi::xml_attribute AttributeNamed(pugi::xml_node element, std::string_view name) {
  for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute())
    if (SameText(attribute.name(), name)) return attribute;
  return {};
}

void SetAttribute(pugi::xml_node element, const char* name, std::string_view value) {
  pugi::xml_attribute attribute = element.attribute(name);
  if (!attribute) attribute = element.append_attribute(name);
  attribute.set_value(std::string(value).c_str());
}

// At most 255 bytes, cut before a UTF-8 sequence rather than inside it.
std::string ShortName(std::string_view name) {
  if (name.size() <= 255) return std::string(name);
  std::size_t size = 255;
  while (size > 0 && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
  return std::string(name.substr(0, size));
}

// ---- Numbers ------------------------------------------------------------

// A decimal integer of type T with an optional sign and blanks around it.
template <class T>
T ParseInteger(std::string_view text) {
  std::string_view digits = Trim(text, kWhiteSpace);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') RaiseNotInteger(text);
  T value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) RaiseNotInteger(text);
  return value;
}

// The writer's double text, and infinities and NaN as "INF", "-INF", "NAN".
bool TryParseDouble(std::string_view text, double& value) noexcept {
  std::string_view number = Trim(text, kWhiteSpace);
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty() || number.front() == '+' || number.front() == '-') return false;
  double parsed = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
  if (error != std::errc() || end != number.data() + number.size()) return false;
  value = negative ? -parsed : parsed;
  return true;
}

double ParseDouble(std::string_view text) {
  double value = 0;
  if (!TryParseDouble(text, value)) throw Exception(fmt::format("'{}' is not a valid floating point value", text));
  return value;
}

// "True" or "False" in any case, or a number (0 is false).
bool ParseBoolean(std::string_view text) {
  const std::string_view trimmed = Trim(text, kWhiteSpace);
  if (SameText(trimmed, "True")) return true;
  if (SameText(trimmed, "False")) return false;
  double number = 0;
  if (TryParseDouble(trimmed, number) && !std::isnan(number)) return number != 0;
  throw Exception(fmt::format("'{}' is not a valid boolean value", text));
}

// General format with 15 significant digits: fixed notation while the
// decimal exponent lies in -4 .. 14, else "d.dddE±x" ("1E-5", "1.5E20").
std::string DoubleText(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  char scientific[40];  // "-d.ddddddddddddddde-308"
  std::snprintf(scientific, sizeof scientific, "%.14e", value);
  const char* p = scientific;
  std::string out;
  if (*p == '-') out += *p++;
  char digits[16];
  int count = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  const int exponent = std::atoi(p + 1);
  while (count > 1 && digits[count - 1] == '0') --count;
  if (exponent < -4 || exponent >= 15) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits + 1, digits + count);
    }
    out += 'E';
    out += std::to_string(exponent);
    return out;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, digits + count);
  } else if (count <= exponent + 1) {
    out.append(digits, digits + count);
    out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    out += ".0";
  } else {
    out.append(digits, digits + exponent + 1);
    out += '.';
    out.append(digits + exponent + 1, digits + count);
  }
  return out;
}

// ---- Hexadecimal ----------------------------------------------------------

std::string HexText(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Length div 2 bytes from consecutive digit pairs.
std::vector<uint8_t> HexBytes(std::string_view text) {
  const std::string_view digits = Trim(text, kWhiteSpace);
  std::vector<uint8_t> bytes(digits.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigit(digits[2 * i]);
    const int low = HexDigit(digits[2 * i + 1]);
    if (high < 0 || low < 0)
      throw Exception(fmt::format("Serialization: '{}' is not a valid hexadecimal value", digits.substr(2 * i, 2)));
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

// ---- Variant type names ---------------------------------------------------

struct TTypeName {
  TVarType Code;
  std::string_view Name;
};

// The writer takes the first entry of a code, the reader the first entry
// of a name: "string" reads as Unicode text.
constexpr std::array<TTypeName, 21> kTypeNames{{
    {varEmpty, "empty"},     {varNull, "null"},        {varSmallint, "small"},  {varInteger, "int"},
    {varSingle, "single"},   {varDouble, "double"},    {varCurrency, "currency"}, {varDate, "date"},
    {varBoolean, "bool"},    {varVariant, "variant"},  {varShortInt, "short"},  {varByte, "byte"},
    {varWord, "word"},       {varUInt32, "uint32"},    {varInt64, "int64"},     {varUInt64, "uint64"},
    {varUString, "string"},  {varOleStr, "string"},    {varString, "string"},
    {varOleStr, "oleString"}, {varString, "ansiString"},
}};

std::string_view NameOfType(TVarType code) {
  for (const TTypeName& entry : kTypeNames)
    if (entry.Code == code) return entry.Name;
  RaiseUnsupportedVariantType();
}

// Type names compare exactly.
TVarType TypeOfName(std::string_view name) {
  for (const TTypeName& entry : kTypeNames)
    if (entry.Name == name) return entry.Code;
  RaiseUnsupportedVariantType();
}

bool IsTextType(TVarType code) noexcept { return code == varOleStr || code == varString || code == varUString; }

std::size_t RawElementSize(TVarType code) noexcept { return static_cast<std::size_t>(VarRawElementSize(code)); }

}  // namespace

// ---------------------------------------------------------------------------
// Tree

TOmniXMLSerializationContext::TOmniXMLSerializationContext(TSerializationOptions options)
    : TSerializationContext(options), fRoot(fXML.append_child("object")) {}

TSerializationOptions TOmniXMLSerializationContext::SupportedOptions() const {
  return {TSerializationOption::soPreferText, TSerializationOption::soIgnoreDefaults,
          TSerializationOption::soIgnoreEmptyValues};
}

pugi::xml_node TOmniXMLSerializationContext::NodeOf(TSerializationNode node) const {
  return node ? pugi::xml_node(static_cast<pugi::xml_node_struct*>(node)) : fRoot;
}

pugi::xml_node TOmniXMLSerializationContext::ChildElement(TSerializationNode node, int32_t index) {
  if (index < 0) return {};
  const pugi::xml_node parent = NodeOf(node);
  pugi::xml_node child;
  int32_t at = 0;
  if (fLookup.parent == Handle(parent) && fLookup.index <= index) {
    child = pugi::xml_node(fLookup.child);
    at = fLookup.index;
  } else {
    child = parent.first_child();
    while (child && child.type() != pugi::node_element) child = child.next_sibling();
  }
  while (child && at < index) {
    do child = child.next_sibling();
    while (child && child.type() != pugi::node_element);
    ++at;
  }
  if (child) fLookup = {Handle(parent), index, Handle(child)};
  return child;
}

pugi::xml_node TOmniXMLSerializationContext::AppendElement(TSerializationNode node, std::string_view name) {
  const std::string encoded = EncodeElementName(name);
  if (!IsXmlName(encoded))
    throw Exception(fmt::format("Serialization: \"{}\" is not a valid XML element name", name));
  return NodeOf(node).append_child(encoded.c_str());
}

TSerializationNode TOmniXMLSerializationContext::AppendText(TSerializationNode node, std::string_view name,
                                                            std::string_view text) {
  pugi::xml_node element = AppendElement(node, name);
  if (!text.empty()) element.append_child(pugi::node_pcdata).set_value(text.data(), text.size());
  return Handle(element);
}

void TOmniXMLSerializationContext::SetSignature(const TSerializationSignature& signature) {
  SetAttribute(fRoot, "version", signature.Version);
  SetAttribute(fRoot, "className", signature.ClassName);
}

void TOmniXMLSerializationContext::GetSignature(TSerializationSignature& signature) {
  if (pugi::xml_attribute version = AttributeNamed(fRoot, "version")) signature.Version = version.value();
  if (pugi::xml_attribute className = AttributeNamed(fRoot, "className")) signature.ClassName = className.value();
}

void TOmniXMLSerializationContext::Prepare(TStream&, TObject*) {}

void TOmniXMLSerializationContext::Read(TStream& stream, TObject*) {
  std::string text;
  char buffer[65536];
  for (int64_t read; (read = stream.Read(buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(read));

  ForgetLookup();
  fRoot = pugi::xml_node();
  // A refused input leaves an empty document behind, as a fresh context has.
  const auto refuse = [this](const std::string& message) {
    fXML.reset();
    fRoot = fXML.append_child("object");
    throw Exception(message);
  };
  const pugi::xml_parse_result result = fXML.load_buffer(text.data(), text.size(), kParseFlags, pugi::encoding_auto);
  if (!result)
    refuse(fmt::format("Serialization: malformed XML: {} at offset {}", result.description(), result.offset));
  if (const std::size_t at = FindIllFormedInput(text, result.encoding); at != std::string_view::npos)
    refuse(fmt::format("Serialization: malformed XML: ill-formed character encoding at offset {}", at));
  pugi::xml_node top;
  for (pugi::xml_node child = fXML.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (top) refuse("Serialization: malformed XML: more than one root element");
    top = child;
  }
  fRoot = SameText(top.name(), "object") ? top : fXML.append_child("object");
}

namespace {

class TStreamXmlWriter final : public pugi::xml_writer {
 public:
  explicit TStreamXmlWriter(TStream& stream) : fStream(stream) {}
  void write(const void* data, size_t size) override { fStream.WriteBuffer(data, static_cast<int64_t>(size)); }

 private:
  TStream& fStream;
};

}  // namespace

void TOmniXMLSerializationContext::Write(TStream& stream, TObject*) {
  TStreamXmlWriter writer(stream);
  fXML.save(writer, "  ", pugi::format_indent, pugi::encoding_utf8);
}

void TOmniXMLSerializationContext::Clear() {
  ForgetLookup();
  while (pugi::xml_node child = fRoot.first_child()) fRoot.remove_child(child);
}

// ---------------------------------------------------------------------------
// Writing

TSerializationNode TOmniXMLSerializationContext::WriteBoolean(TSerializationNode node, std::string_view name,
                                                              bool value, TSerializationAtributes) {
  return AppendText(node, name, value ? "True" : "False");
}

TSerializationNode TOmniXMLSerializationContext::WriteInt32(TSerializationNode node, std::string_view name,
                                                            int32_t value, TSerializationAtributes) {
  return AppendText(node, name, std::to_string(value));
}

TSerializationNode TOmniXMLSerializationContext::WriteUInt32(TSerializationNode node, std::string_view name,
                                                             uint32_t value, TSerializationAtributes) {
  return AppendText(node, name, std::to_string(value));
}

TSerializationNode TOmniXMLSerializationContext::WriteInt64(TSerializationNode node, std::string_view name,
                                                            int64_t value, TSerializationAtributes) {
  return AppendText(node, name, std::to_string(value));
}

TSerializationNode TOmniXMLSerializationContext::WriteUInt64(TSerializationNode node, std::string_view name,
                                                             uint64_t value, TSerializationAtributes) {
  return AppendText(node, name, std::to_string(value));
}

TSerializationNode TOmniXMLSerializationContext::WriteDateTime(TSerializationNode node, std::string_view name,
                                                               TDateTime value, TSerializationAtributes) {
  return AppendText(node, name, DateToISO8601(value));
}

TSerializationNode TOmniXMLSerializationContext::WriteDouble(TSerializationNode node, std::string_view name,
                                                             double value, TSerializationAtributes) {
  return AppendText(node, name, DoubleText(value));
}

TSerializationNode TOmniXMLSerializationContext::WriteAnsiChar(TSerializationNode node, std::string_view name,
                                                               char value, TSerializationAtributes) {
  std::string text;
  if (value != 0) AppendUtf8(text, static_cast<unsigned char>(value));
  return AppendText(node, name, text);
}

TSerializationNode TOmniXMLSerializationContext::WriteWideChar(TSerializationNode node, std::string_view name,
                                                               char16_t value, TSerializationAtributes) {
  std::string text;
  if (value != 0) AppendUtf8(text, value);
  return AppendText(node, name, text);
}

TSerializationNode TOmniXMLSerializationContext::WriteAnsiString(TSerializationNode node, std::string_view name,
                                                                 std::string_view value, TSerializationAtributes) {
  return AppendText(node, name, MakeValidUtf8(value));
}

TSerializationNode TOmniXMLSerializationContext::WriteUnicodeString(TSerializationNode node, std::string_view name,
                                                                    std::string_view value, TSerializationAtributes) {
  return AppendText(node, name, value);
}

TSerializationNode TOmniXMLSerializationContext::WriteWideString(TSerializationNode node, std::string_view name,
                                                                 std::string_view value, TSerializationAtributes) {
  return AppendText(node, name, value);
}

TSerializationNode TOmniXMLSerializationContext::WriteBinary(TSerializationNode node, std::string_view name,
                                                             std::span<const uint8_t> value, TSerializationAtributes) {
  return AppendText(node, name, HexText(value));
}

TSerializationNode TOmniXMLSerializationContext::WriteVariant(TSerializationNode node, std::string_view name,
                                                              const Variant& value, TSerializationAtributes attributes) {
  const TVarType type = value.VarType();
  if (value.IsArray()) {
    const TVarType elementType = type & varTypeMask;
    const std::string_view typeName = NameOfType(elementType);
    pugi::xml_node element;
    if (IsTextType(elementType) || elementType == varVariant) {
      element = AppendElement(node, name);
      const std::string elementName = TrimShortRight(name, 's');
      for (int32_t i = value.ArrayLowBound(), high = value.ArrayHighBound(); i <= high; ++i) {
        const std::string itemName = elementName + std::to_string(i);
        const Variant item = value.GetElement(i);
        if (elementType == varVariant)
          WriteVariant(Handle(element), itemName, item, attributes);
        else if (elementType == varString)
          WriteAnsiString(Handle(element), itemName, item.TextView(), attributes);
        else
          AppendText(Handle(element), itemName, item.TextView());
      }
    } else {
      const std::size_t size = RawElementSize(elementType);
      if (size == 0) RaiseUnsupportedVariantType();
      const auto* data = static_cast<const uint8_t*>(value.ArrayData());
      const std::size_t bytes = data ? value.ArrayCount() * size : 0;
      element = NodeOf(AppendText(node, name, HexText(std::span(data, bytes))));
    }
    SetAttribute(element, "kind", "array");
    SetAttribute(element, "type", typeName);
    return Handle(element);
  }

  std::string text;
  switch (type) {
    case varEmpty:
    case varNull:
      break;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varUInt32:
    case varInt64:
      text = std::to_string(value.AsInt64());
      break;
    case varUInt64:
      text = std::to_string(value.AsUInt64());
      break;
    case varSingle:
    case varDouble:
    case varCurrency:
      text = DoubleText(value.AsDouble());
      break;
    case varDate: {
      const TDateTime date = value.AsDateTime();
      if (date == NullDate || date == 0.0) return nullptr;
      text = DateToISO8601(date);
      break;
    }
    case varOleStr:
    case varUString:
      return AppendText(node, name, value.TextView());
    case varString:
      return AppendText(node, name, MakeValidUtf8(value.TextView()));
    case varBoolean:
      text = value.AsBoolean() ? "True" : "False";
      break;
    default:
      RaiseUnsupportedVariantType();
  }
  const pugi::xml_node element = NodeOf(AppendText(node, name, text));
  SetAttribute(element, "type", NameOfType(type));
  return Handle(element);
}

TSerializationNode TOmniXMLSerializationContext::WriteBlockBegin(TSerializationNode node, std::string_view name,
                                                                 int32_t, TSerializationAtributes) {
  return Handle(AppendElement(node, name));
}

void TOmniXMLSerializationContext::WriteBlockEnd(TSerializationNode, std::string_view) {}

void TOmniXMLSerializationContext::DeleteBlock(TSerializationNode node, std::string_view name) {
  if (!node) return;
  pugi::xml_node parent = NodeOf(node);
  if (pugi::xml_node found = FirstChildElementNamed(parent, name)) {
    ForgetLookup();
    parent.remove_child(found);
  }
}

TSerializationNode TOmniXMLSerializationContext::WriteListBegin(TSerializationNode node, std::string_view name,
                                                                int32_t, TSerializationAtributes) {
  return Handle(AppendElement(node, name));
}

TSerializationNode TOmniXMLSerializationContext::WriteListElementBegin(TSerializationNode list,
                                                                       std::string_view name, int32_t index,
                                                                       TSerializationAtributes) {
  return Handle(AppendElement(list, std::string(name) + std::to_string(index)));
}

void TOmniXMLSerializationContext::WriteListElementEnd(TSerializationNode) {}

void TOmniXMLSerializationContext::WriteListEnd(TSerializationNode) {}

// ---------------------------------------------------------------------------
// Reading

TSerializationNode TOmniXMLSerializationContext::GetElementInfo(TSerializationNode node,
                                                                TSerializationChildElementInfo& info) {
  const pugi::xml_node element = NodeOf(node);
  info.Name = ShortName(DecodeElementName(element.name()));
  info.Attr = {};
  info.Count = CountChildElements(element);
  return Handle(element);
}

TSerializationNode TOmniXMLSerializationContext::GetChildElementInfo(TSerializationNode node, int32_t index,
                                                                     TSerializationChildElementInfo& info) {
  const pugi::xml_node child = ChildElement(node, index);
  if (!child) return nullptr;
  return GetElementInfo(Handle(child), info);
}

bool TOmniXMLSerializationContext::IsElementEmpty(TSerializationNode node) { return !NodeOf(node).first_child(); }

TSerializationNode TOmniXMLSerializationContext::ReadBlockBegin(TSerializationNode node) {
  return Handle(NodeOf(node));
}

void TOmniXMLSerializationContext::ReadBlockEnd(TSerializationNode) {}

TSerializationNode TOmniXMLSerializationContext::ReadListBegin(TSerializationNode node, std::string_view name,
                                                               int32_t& count) {
  const pugi::xml_node list = FirstChildElementNamed(NodeOf(node), name);
  count = list ? CountChildElements(list) : 0;
  return Handle(list);
}

TSerializationNode TOmniXMLSerializationContext::ReadListElementBegin(TSerializationNode list, int32_t index) {
  return Handle(ChildElement(list, index));
}

void TOmniXMLSerializationContext::ReadListElementEnd(TSerializationNode) {}

void TOmniXMLSerializationContext::ReadListEnd(TSerializationNode) {}

TSerializationNode TOmniXMLSerializationContext::ReadBoolean(TSerializationNode node, int32_t index, bool& value) {
  const pugi::xml_node child = ChildElement(node, index);
  if (child) value = ParseBoolean(TextOf(child));
  return Handle(child);
}

TSerializationNode TOmniXMLSerializationContext::ReadInt32(TSerializationNode node, int32_t index, int32_t& value) {
  const pugi::xml_node child = ChildElement(node, index);
  if (child) value = ParseInteger<int32_t>(TextOf(child));
  return Handle(child);
}

TSerializationNode TOmniXMLSerializationContext::ReadUInt32(TSerializationNode node, int32_t index,
                                                            uint32_t& value) {
  const pugi::xml_node child = ChildElement(node, index);
  if (child) value = ParseInteger<uint32_t>(TextOf(child));
  return Handle(child);
}

TSerializationNode TOmniXMLSerializationContext::ReadInt64(TSerializationNode node, int32_t index, int64_t& value) {
  const pugi::xml_node child = ChildElement(node, index);
  if (child) value = ParseInteger<int64_t>(TextOf(child));
  return Handle(child);
}

TSerializationNode TOmniXMLSerializationContext::ReadUInt64(TSerializationNode node, int32_t index,
                                                            uint64_t& value) {
  const pugi::xml_node child = ChildElement(node, index);
  if (child) value = ParseInteger<uint64_t>(TextOf(child));
  return Handle(child);
}

TSerializationNode TOmniXMLSerializationContext::ReadDateTime(TSerializationNode node, int32_t index,
                                                              TDateTime& value) {
  const pugi::xml_node child = ChildElement(node, index);
  if (child) ISO8601ToDate(TextOf(child), value);
  return Handle(child);
}

TSerializationNode TOmniXMLSerializationContext::ReadDouble(TSerializationNode node, int32_t index, double& value) {
  const pugi::xml_node child = ChildElement(node, index);
  if (child) value = ParseDouble(TextOf(child));
  return Handle(child);
}

TSerializationNode TOmniXMLSerializationContext::ReadAnsiChar(TSerializationNode node, int32_t index, char& value) {
  const pugi::xml_node child = ChildElement(node, index);
  if (child) {
    const std::u16string text = Utf8ToUtf16(TextOf(child));
    value = text.empty() ? '\0' : text.front() <= 0xFF ? static_cast<char>(text.front()) : '?';
  }
  return Handle(child);
}

TSerializationNode TOmniXMLSerializationContext::ReadWideChar(TSerializationNode node, int32_t index,
                                                              char16_t& value) {
  const pugi::xml_node child = ChildElement(node, index);
  if (child) {
    const std::u16string text = Utf8ToUtf16(TextOf(child));
    value = text.empty() ? u'\0' : text.front();
  }
  return Handle(child);
}

TSerializationNode TOmniXMLSerializationContext::ReadAnsiString(TSerializationNode node, int32_t index,
                                                                std::string& value) {
  return ReadUnicodeString(node, index, value);
}

TSerializationNode TOmniXMLSerializationContext::ReadUnicodeString(TSerializationNode node, int32_t index,
                                                                   std::string& value) {
  const pugi::xml_node child = ChildElement(node, index);
  if (child) value = TextOf(child);
  return Handle(child);
}

TSerializationNode TOmniXMLSerializationContext::ReadWideString(TSerializationNode node, int32_t index,
                                                                std::string& value) {
  return ReadUnicodeString(node, index, value);
}

TSerializationNode TOmniXMLSerializationContext::ReadBinary(TSerializationNode node, int32_t index,
                                                            std::vector<uint8_t>& value) {
  const pugi::xml_node child = ChildElement(node, index);
  value = child ? HexBytes(TextOf(child)) : std::vector<uint8_t>();
  return Handle(child);
}

namespace {

Variant ReadVariantElement(pugi::xml_node element, int depth);

Variant ReadVariantArray(pugi::xml_node element, TVarType elementType, int depth) {
  if (IsTextType(elementType) || elementType == varVariant) {
    if (elementType == varVariant && depth >= kMaxVariantDepth)
      throw Exception("Serialization: variant arrays nested too deeply");
    const int32_t count = CountChildElements(element);
    Variant array = Variant::CreateArray(elementType == varVariant ? varVariant : varOleStr, 0, count - 1);
    int32_t i = 0;
    for (pugi::xml_node child = element.first_child(); child && i < count; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      array.SetElement(i++, elementType == varVariant ? ReadVariantElement(child, depth + 1)
                                                      : Variant::WideText(TextOf(child)));
    }
    return array;
  }
  const std::size_t size = RawElementSize(elementType);
  if (size == 0) RaiseUnsupportedVariantType();
  const std::vector<uint8_t> bytes = HexBytes(TextOf(element));
  const std::size_t count = bytes.size() / size;
  Variant array = Variant::CreateArray(elementType, 0, static_cast<int32_t>(count) - 1);
  if (count > 0) std::memcpy(array.MutableArrayData(), bytes.data(), count * size);
  return array;
}

Variant ReadVariantElement(pugi::xml_node element, int depth) {
  const pugi::xml_attribute kindAttribute = AttributeNamed(element, "kind");
  const pugi::xml_attribute typeAttribute = AttributeNamed(element, "type");
  const std::string_view kind = kindAttribute ? kindAttribute.value() : "value";
  const TVarType type = TypeOfName(typeAttribute ? typeAttribute.value() : "string");
  if (kind == "array") return ReadVariantArray(element, type, depth);

  const std::string text = TextOf(element);
  switch (type) {
    case varEmpty:
      return Variant();
    case varNull:
      return Variant::Null();
    // Integers keep the low bits of the parsed value.
    case varSmallint:
      return Variant(static_cast<int16_t>(ParseInteger<int64_t>(text)));
    case varInteger:
      return Variant(static_cast<int32_t>(ParseInteger<int64_t>(text)));
    case varShortInt:
      return Variant(static_cast<int8_t>(ParseInteger<int64_t>(text)));
    case varByte:
      return Variant(static_cast<uint8_t>(ParseInteger<int64_t>(text)));
    case varWord:
      return Variant(static_cast<uint16_t>(ParseInteger<int64_t>(text)));
    case varUInt32:
    case varInt64:
      return Variant(ParseInteger<int64_t>(text));
    case varUInt64:
      return Variant(ParseInteger<uint64_t>(text));
    case varSingle:
    case varDouble:
    case varCurrency:
      return Variant(ParseDouble(text));
    case varDate: {
      TDateTime date = 0;
      return ISO8601ToDate(text, date) ? Variant::FromDateTime(date) : Variant();
    }
    case varBoolean:
      return Variant(ParseBoolean(text));
    case varOleStr:
      return Variant::WideText(text);
    case varString:
      return Variant::ByteText(text);
    case varUString:
      return Variant(text);
    default:  // "variant" outside an array
      RaiseUnsupportedVariantType();
  }
}

}  // namespace

TSerializationNode TOmniXMLSerializationContext::ReadVariant(TSerializationNode node, int32_t index,
                                                             Variant& value) {
  const pugi::xml_node child = ChildElement(node, index);
  if (child) value = ReadVariantElement(child, 0);
  return Handle(child);
}

}  // namespace kz
