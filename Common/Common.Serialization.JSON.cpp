/*
 * Turns property values into JSON text and back for a walker that passes opaque node handles.
 * Writing appends to one buffer, fText: Clear puts the root brace, BeginChild starts members,
 * BeginContainer opens blocks and lists as entries of fLevels, and Write or WriteToString closes
 * whatever is still open. Read parses a whole text into fIndex, where the readers then find
 * members by position and convert their text. A handle is thus a TLevel while writing and an index
 * entry after Read, and fWriting tells which. Clear must run before a second text is written.
 */
#include "Common.Serialization.JSON.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "Common.Text.h"

namespace kz {

namespace {

using enum TSerializationOption;

// Texts from this size on are handed to an empty memory stream whole;
// smaller ones are copied, so that the buffer's block stays with the thread
// for the next writer.
constexpr std::size_t kHandOverSize = std::size_t{1} << 20;

// These helpers are noreturn, so functions and switch cases that end in one of them need neither a
// return nor a break.
[[noreturn]] void UnsupportedVariantType() { throw Exception("Serialization: Unsupported variant type"); }
[[noreturn]] void UnsupportedNestedInterface() {
  throw Exception("Serialization: Unsupported nested variant IUnknown type");
}
[[noreturn]] void InvalidInteger(std::string_view text) {
  throw Exception(fmt::format("'{}' is not a valid integer value", text));
}
[[noreturn]] void InvalidFloat(std::string_view text) {
  throw Exception(fmt::format("'{}' is not a valid floating point value", text));
}

// ---- Texts of values ----------------------------------------------------------

// What the reading rules take as the text of a member of that kind, whose
// number or string text is `text`.
std::string_view KindText(TJsonKind kind, std::string_view text) noexcept {
  // Arrays and objects have no text of their own and give an empty view. A string member that
  // holds null therefore reads as the four letters null, while an integer member that holds null
  // or an object fails to parse and throws.
  switch (kind) {
    case TJsonKind::jkNull:
      return "null";
    case TJsonKind::jkFalse:
      return "false";
    case TJsonKind::jkTrue:
      return "true";
    case TJsonKind::jkNumber:
    case TJsonKind::jkString:
      return text;
    default:
      return {};
  }
}

// Gives a value of the tree the same text that EntryText gives an index entry, so nested values
// and plain members are read by one set of rules.
std::string_view ValueText(const TJsonValue& value) noexcept { return KindText(value.Kind(), value.Text()); }

// The first UTF-16 unit of a non-empty text.
char16_t FirstUnit(std::string_view text) { return Utf8ToUtf16(text.substr(0, 4)).front(); }

// from_chars takes no leading plus, so one is dropped first: "+5" gives 5. The plus stays in
// "+-5", which then fails instead of reading as -5. The whole text must be used up, so "12a", an
// empty text and a value beyond 64 bits all give false.
bool ParseInt64(std::string_view text, int64_t& value) noexcept {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The first character after an optional plus must be a digit, which turns away the empty text and
// every negative number before from_chars sees them. The full range up to 18446744073709551615 is
// accepted.
bool ParseUInt64(std::string_view text, uint64_t& value) noexcept {
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

int64_t ToInt64(std::string_view text) {
  int64_t value;
  if (!ParseInt64(text, value)) InvalidInteger(text);
  return value;
}

// Parses as 64 bits and then checks the range of T, so a value that does not fit throws instead of
// wrapping: "300" as uint8_t and "-1" as uint16_t are both errors that quote the text.
template <class T>
T ToInteger(std::string_view text) {
  const int64_t value = ToInt64(text);
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) InvalidInteger(text);
  return static_cast<T>(value);
}

// "." as decimal separator, an optional exponent, and the texts FloatToStrEx
// gives for values that are not finite.
bool ParseDouble(std::string_view text, double& value) noexcept {
  // Only these exact upper-case spellings stand for values that are not finite; they are the ones
  // FloatChars writes, so such values survive a round trip.
  if (text == "NAN") {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (text == "INF" || text == "-INF") {
    value = text.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  // As in ParseInt64, a leading plus is dropped unless a minus follows it, so "+1.5" is read and
  // "+-1.5" is refused.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  // from_chars would also take "inf", "nan" and their variants.
  const std::string_view digits = text.substr(!text.empty() && text.front() == '-');
  // After an optional minus there must be a digit or a point: "-.5" passes, while "-", "-inf" and
  // "nan" are refused here.
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.'))
    return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

double ToDouble(std::string_view text) {
  double value;
  if (!ParseDouble(text, value)) InvalidFloat(text);
  return value;
}

// A text that is neither word is tried as a number, where everything but zero is true: "0" and
// "0.0" give false, "2.5" gives true, and so does "NAN", because NaN compares unequal to 0. Other
// texts throw.
bool ToBoolean(std::string_view text) {
  if (SameText(text, "true")) return true;
  if (SameText(text, "false")) return false;
  double number;
  if (ParseDouble(text, number)) return number != 0;
  throw Exception(fmt::format("'{}' is not a valid boolean value", text));
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The length of "2024-03-05T07:08:09.012Z". The buffers of this size hold no terminating zero, so
// the length always has to be passed along with them.
constexpr std::size_t kDateTextSize = 24;

// DateToISO8601 without its general formatting, which costs more than the
// rest of writing a date element. False for years outside 0..9999, which are
// left to it.
bool DateChars(TDateTime value, char* text) {
  // Built at compile time: the two digits of n stand at 2 * n, so 7 finds "07" at offset 14 and 42
  // finds "42" at offset 84.
  static constexpr auto kTwoDigits = [] {
    std::array<char, 200> table{};
    for (int i = 0; i < 100; ++i) {
      table[2 * i] = static_cast<char>('0' + i / 10);
      table[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return table;
  }();
  const TDateTimeParts p = DecodeDateTime(value);
  // The check comes before anything is written, so the caller can fall back with its buffer
  // untouched. It also keeps both halves of the year within 0..99, the range of the digit table.
  if (p.Year < 0 || p.Year > 9999) return false;
  const auto put = [text](int at, int number) { std::memcpy(text + at, &kTwoDigits[2 * number], 2); };
  put(0, p.Year / 100);
  put(2, p.Year % 100);
  text[4] = '-';
  put(5, p.Month);
  text[7] = '-';
  put(8, p.Day);
  text[10] = 'T';
  put(11, p.Hour);
  text[13] = ':';
  put(14, p.Minute);
  text[16] = ':';
  put(17, p.Second);
  text[19] = '.';
  // Milliseconds have three digits, so the hundreds are written alone and the rest as a pair: 12
  // gives '0' and then "12".
  text[20] = static_cast<char>('0' + p.Millisecond / 100);
  put(21, p.Millisecond % 100);
  text[23] = 'Z';
  return true;
}

std::string DateText(TDateTime value) {
  char text[kDateTextSize];
  if (!DateChars(value, text)) return DateToISO8601(value);
  return std::string(text, kDateTextSize);
}

// Two upper-case digits per byte, the high half first: the bytes 0x1F 0xA0 become "1FA0". With
// size 0 the data pointer is not touched and the text is empty.
std::string ToHex(const void* data, std::size_t size) {
  std::string text(size * 2, '\0');
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
  return text;
}

// Takes both letter cases although ToHex writes upper case only; -1 marks a character that is no
// hexadecimal digit.
int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The reverse of ToHex: "1FA0" gives the bytes 0x1F and 0xA0. A character that is no digit in any
// pair throws with the whole text in the message, and the empty text gives no bytes.
std::vector<uint8_t> FromHex(std::string_view text) {
  std::vector<uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) throw Exception(fmt::format("'{}' is not a valid hexadecimal value", text));
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

// ---- Variant type names ---------------------------------------------------------

struct TTypeName {
  std::string_view Name;
  TVarType Code;
};
// Used in both directions, and the first match wins. Several names may share a code, as "string"
// and "oleString" do, so the name to be written for a code must stand before its other names.
constexpr TTypeName kTypeNames[] = {
    {"empty", varEmpty},     {"null", varNull},       {"small", varSmallint},    {"int", varInteger},
    {"single", varSingle},   {"double", varDouble},   {"currency", varCurrency}, {"date", varDate},
    {"string", varUString},  {"oleString", varUString}, {"ansiString", varString}, {"bool", varBoolean},
    {"variant", varVariant}, {"short", varShortInt},  {"byte", varByte},         {"word", varWord},
    {"uint32", varUInt32},   {"int64", varInt64},     {"uint64", varUInt64},
};

// The name written for a type code; empty when the code has none.
std::string_view TypeNameOf(TVarType code) noexcept {
  // Both codes need this line: the table has no entry for varOleStr, and for varString it would
  // give "ansiString". The names "oleString" and "ansiString" are thus understood when reading but
  // not written.
  if (code == varOleStr || code == varString) return "string";
  for (const TTypeName& t : kTypeNames)
    if (t.Code == code) return t.Name;
  return {};
}

// The comparison is exact, including letter case, and an unknown name throws instead of falling
// back to a default type.
TVarType TypeCodeOf(std::string_view name) {
  for (const TTypeName& t : kTypeNames)
    if (t.Name == name) return t.Code;
  UnsupportedVariantType();
}

std::size_t RawElementSize(TVarType code) noexcept { return static_cast<std::size_t>(VarRawElementSize(code)); }

// A JSON number by its text: with ".", "e" or "E" a double, or the 64-bit
// integer of a value without fraction; without them a 64-bit integer, or an
// unsigned one beyond the signed range.
Variant NumberVariant(std::string_view text) {
  // The spelling picks the route and the value picks the type: "1.5" gives a double, "1e3" the
  // integer 1000 and "1e19" a double, since it is beyond the signed range. Without point or
  // exponent, "9223372036854775808" fails as signed and is taken as unsigned.
  if (text.find_first_of(".eE") != std::string_view::npos) {
    double value;
    if (ParseDouble(text, value)) {
      // Whole values beyond the 64-bit range stay doubles.
      if (value != std::trunc(value) || !(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
        return Variant(value);
      // The bounds test above keeps this cast within int64_t. Its upper bound is exclusive because
      // 2^63 can be held by a double but not by int64_t.
      return Variant(static_cast<int64_t>(value));
    }
    InvalidInteger(text);
  }
  int64_t signedValue;
  if (ParseInt64(text, signedValue)) return Variant(signedValue);
  uint64_t unsignedValue;
  if (ParseUInt64(text, unsignedValue)) return Variant(unsignedValue);
  InvalidInteger(text);
}

// JsonToVariant for a value of that kind other than an array or object,
// whose number or string text is `text`; false for arrays and objects.
bool ScalarVariant(TJsonKind kind, std::string_view text, Variant& value) {
  switch (kind) {
    case TJsonKind::jkNumber:
      value = NumberVariant(text);
      return true;
    case TJsonKind::jkString:
      value = Variant(text);
      return true;
    case TJsonKind::jkNull:
      value = Variant::Null();
      return true;
    case TJsonKind::jkFalse:
    case TJsonKind::jkTrue:
      value = Variant(kind == TJsonKind::jkTrue);
      return true;
    default:
      return false;
  }
}

// A "value" string converted by the "type" name; a "date" text that does not
// parse leaves `value` as it was.
void TypedStringVariant(std::string_view type, std::string_view text, Variant& value) {
  // An unknown type name throws before the text is looked at. For "empty" and "null" the text is
  // ignored altogether.
  switch (TypeCodeOf(type)) {
    case varEmpty:
      value = Variant();
      return;
    case varNull:
      value = Variant::Null();
      return;
    case varSmallint:
      value = Variant(ToInteger<int16_t>(text));
      return;
    case varInteger:
      value = Variant(ToInteger<int32_t>(text));
      return;
    case varShortInt:
      value = Variant(ToInteger<int8_t>(text));
      return;
    case varByte:
      value = Variant(ToInteger<uint8_t>(text));
      return;
    case varWord:
      value = Variant(ToInteger<uint16_t>(text));
      return;
    // The three types all come back as a variant made from a double, so the distinction between
    // them is not kept when reading.
    case varSingle:
    case varDouble:
    case varCurrency:
      value = Variant(ToDouble(text));
      return;
    case varDate: {
      TDateTime date;
      if (!ISO8601ToDate(text, date)) return;
      value = Variant::FromDateTime(date);
      return;
    }
    case varBoolean:
      value = Variant(ToBoolean(text));
      return;
    // An unsigned 32-bit value comes back as a 64-bit integer, which holds its whole range.
    case varUInt32:
    case varInt64:
      value = Variant(ToInt64(text));
      return;
    case varUInt64: {
      uint64_t number;
      if (!ParseUInt64(text, number)) InvalidInteger(text);
      value = Variant(number);
      return;
    }
    case varString:
      value = Variant::ByteText(text);
      return;
    case varVariant:
      value = Variant::WideText(text);
      return;
    default:  // "string", "oleString"
      value = Variant(text);
      return;
  }
}

// A "kind": "array" object's value as an array of the element type.
void ReadVarArray(TVarType elementType, const TJsonValue& json, Variant& value) {
  // The element type decides what the JSON value must be: an array for texts and variants, a
  // hexadecimal string of the raw element memory for the other types. A text or variant type whose
  // value is no array leaves the variant as it was.
  switch (elementType) {
    case varUString:
    case varString:
    case varOleStr: {
      if (!json.IsArray()) return;
      const auto& elements = json.Elements();
      Variant array = Variant::CreateArray(varOleStr, 0, static_cast<int32_t>(elements.size()) - 1);
      // Elements are taken by their text whatever their kind, so the number 5 becomes "5" and null
      // becomes "null". All three text types end up in an array of varOleStr.
      for (std::size_t i = 0; i < elements.size(); ++i)
        array.SetElement(static_cast<int32_t>(i), Variant::WideText(ValueText(elements[i])));
      value = std::move(array);
      return;
    }
    case varVariant: {
      if (!json.IsArray()) return;
      const auto& elements = json.Elements();
      Variant array = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(elements.size()) - 1);
      for (std::size_t i = 0; i < elements.size(); ++i) {
        Variant element;
        TJSONSerializationContext::JsonToVariant(elements[i], element);
        array.SetElement(static_cast<int32_t>(i), element);
      }
      value = std::move(array);
      return;
    }
    default: {
      const std::size_t size = RawElementSize(elementType);
      // A size of 0 means elements that have no fixed memory form; the check also protects the
      // division below.
      if (size == 0) UnsupportedVariantType();
      // Null stands for an array without elements. Any other value is taken by its text, so an
      // object or array here, having none, gives an empty array too.
      const std::vector<uint8_t> bytes = json.IsNull() ? std::vector<uint8_t>() : FromHex(ValueText(json));
      // Only whole elements count: 10 bytes of a 4-byte type make 2 elements, and the copy below
      // takes 8 bytes.
      const std::size_t count = bytes.size() / size;
      Variant array = Variant::CreateArray(elementType, 0, static_cast<int32_t>(count) - 1);
      // The bytes are copied as they stand, so the text must have been written with the same
      // element layout and byte order as this machine uses. An empty array skips the copy and
      // needs no data pointer.
      if (count) std::memcpy(array.MutableArrayData(), bytes.data(), count * size);
      value = std::move(array);
      return;
    }
  }
}

}  // namespace

// ---- FloatToStrEx -------------------------------------------------------------

namespace {

// FloatToStrEx's text at `out` (room for kFloatTextSize bytes); returns its
// end.
constexpr std::size_t kFloatTextSize = kDecimalLayoutSize;
// Fixed notation for decimal exponents -4 .. 14; whole numbers keep ".0".
constexpr TDecimalLayout kFloatLayout{-4, 15, true};

// The usual values of records (amounts, prices, rates) are decimals with a
// few fraction digits. For one of up to kShortFractionDigits fraction digits
// and 15 significant digits in all that reads back as the value, that
// decimal is FloatToStrEx's rounding to 15 digits: the value is closer to
// it than half a unit in its 15th digit. Its fixed text is written at `out`;
// nullptr when the value is no such decimal.
constexpr int kShortFractionDigits = 6;
char* ShortDecimalChars(double value, char* out) {
  static constexpr double kPowers[kShortFractionDigits + 1] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  const double magnitude = std::fabs(value);
  // Written in the negated form so that NaN fails it as well. Zero is also below the lower bound
  // and goes the general way in FloatChars.
  if (!(magnitude >= 1e-4 && magnitude < 1e15)) return nullptr;
  // The smallest fraction count that fits wins, which leaves no trailing zeros. For 12.5, 0 places
  // give 13, which does not read back; 1 place gives 125 and 125 / 10 is 12.5, so the text is
  // "12.5".
  for (int fraction = 0; fraction <= kShortFractionDigits; ++fraction) {
    const double scaled = magnitude * kPowers[fraction];
    if (!(scaled < 1e15)) return nullptr;
    // Adding 0.5 rounds to the nearest integer and so absorbs the small error the multiplication
    // may have left in the scaled value.
    const auto number = static_cast<int64_t>(scaled + 0.5);
    // Integer and power of ten are both exact as doubles, so the division is rounded only once and
    // gives the double nearest to the decimal, just as parsing its text would. Comparing the
    // scaled values instead would not prove that.
    if (static_cast<double>(number) / kPowers[fraction] != magnitude) continue;
    // The digits of the integer with the point `fraction` places from the
    // right, and at least one digit on each side of it.
    char digits[24];
    const int count = static_cast<int>(fmt::format_to(digits, FMT_COMPILE("{}"), number) - digits);
    char* o = out;
    if (value < 0) *o++ = '-';
    // The number of digits before the point; zero or less when the value is below 1. For 0.05 the
    // digits are "5", the fraction is 2 and this is -1.
    const int whole = count - fraction;
    if (whole > 0) {
      o = std::copy(digits, digits + whole, o);
    } else {
      *o++ = '0';
    }
    *o++ = '.';
    if (fraction == 0) {
      *o++ = '0';
      return o;
    }
    // Fills the zeros between the point and the first digit: 0.05 has whole = -1, so one zero is
    // put in before the "5".
    if (whole < 0) o = std::fill_n(o, -whole, '0');
    return std::copy(digits + std::max(whole, 0), digits + count, o);
  }
  return nullptr;
}

// Tries the cheap ways first and returns the end of the text, without a terminating zero. `out`
// must have room for kFloatTextSize bytes.
char* FloatChars(double value, char* out) {
  const auto put = [out](std::string_view text) { return std::copy(text.begin(), text.end(), out); };
  // NaN and the infinities have no digits to lay out; the three texts are the ones ParseDouble
  // takes back.
  if (std::isnan(value)) return put("NAN");
  if (std::isinf(value)) return put(value < 0 ? "-INF" : "INF");
  if (char* end = ShortDecimalChars(value, out)) return end;
  // Rounded to 15 significant digits: "-d.dddddddddddddde+XXX". The
  // shortest text that reads back is much cheaper to get, and when it has
  // at most 15 digits it is that rounding: a double is closer to it than
  // half a unit in the 15th digit.
  char scientific[32];
  const char* end =
      std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  // With 15 digits the 'e' stands at offset 16: one digit, the point and 14 more, plus one for a
  // minus. Further right means more digits, as in 3.0000000000000004e-01 with 'e' at 18, and the
  // value is formatted again with 14 places after the point.
  if (std::find<const char*>(scientific, end, 'e') - scientific > 16 + (scientific[0] == '-'))
    end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific, 14).ptr;
  return LayOutDecimal(std::string_view(scientific, static_cast<std::size_t>(end - scientific)), kFloatLayout, out);
}

}  // namespace

// The string is built from two pointers, begin and end, not from a pointer and a length.
std::string FloatToStrEx(double value) {
  char text[kFloatTextSize];
  return std::string(text, FloatChars(value, text));
}

// ---- Context --------------------------------------------------------------------

TJSONSerializationContext::TJSONSerializationContext(TSerializationOptions options)
    : TSerializationContext(options),
      fStyle(options.Contains(soPrettyJSON) ? TJsonStyle::jsIndented : TJsonStyle::jsCompact) {
  // The root level must exist before Clear, which resets the first entry of fLevels.
  fLevels.emplace_back();
  Clear();
}

TSerializationOptions TJSONSerializationContext::SupportedOptions() const {
  // Asked for every property written.
  static constexpr TSerializationOptions kSupported{soPreferText, soIgnoreDefaults, soIgnoreEmptyValues};
  return kSupported;
}

void TJSONSerializationContext::SetSignature(const TSerializationSignature& signature) {
  if (!Options().Contains(soSignature)) return;
  // A null node is the root, so the record becomes a member of the outermost object, where
  // GetSignature looks for it. Being a member, it also keeps FinishText from giving a list as a
  // bare array.
  TSerializationNode record = WriteBlockBegin(nullptr, "signature", 2, {});
  WriteUnicodeString(record, "version", MakeValidUtf8(signature.Version), {});
  WriteUnicodeString(record, "className", MakeValidUtf8(signature.ClassName), {});
  WriteBlockEnd(record, "signature");
}

// ---- Writing the text -------------------------------------------------------------

namespace {

// Both errors come from a handle used in the wrong place or too late. They throw because the text
// is only appended to, and a member for an earlier place could no longer be inserted.
[[noreturn]] void WrittenUnderValue() { throw Exception("JSON: an element was written under a value"); }
[[noreturn]] void WrittenIntoClosedBlock() { throw Exception("JSON: an element was written into a closed block"); }

}  // namespace

// Turns a handle into its level: null means the root, and fValueElement is the shared handle that
// all plain values return, under which nothing can be written. Anything else must be an address
// that BeginContainer returned.
inline TJSONSerializationContext::TLevel& TJSONSerializationContext::Level(TSerializationNode node) {
  if (!node) return fLevels.front();
  if (node == &fValueElement) WrittenUnderValue();
  return *static_cast<TLevel*>(node);
}

// Must be called for the innermost open level only, since it appends the bracket at the end of the
// text and makes the parent current. An empty container gets no line break and stays "{}" or "[]".
// Closing the root sets fDepth to -1, so later writes are refused.
void TJSONSerializationContext::Close(TLevel& level) {
  if (fStyle == TJsonStyle::jsIndented && level.Count) {
    fText.Put('\n');
    fText.Fill(' ', static_cast<std::size_t>(level.Depth) * 4);
  }
  fText.Put(level.IsArray ? ']' : '}');
  level.Open = false;
  fDepth = level.Depth - 1;
}

void TJSONSerializationContext::CloseDeeper(int32_t depth) {
  while (fDepth > depth) Close(fLevels[static_cast<std::size_t>(fDepth)]);
}

// The common case inline: a member of the open object of the compact text
// written last, under the walker's own property name, quoted once for its
// class.
inline void TJSONSerializationContext::BeginChild(TLevel& parent, std::string_view name) {
  // The names are compared by address and length, not by content: only the walker's own view of
  // the property name shows that the prepared quoted form belongs to it. An equal name from
  // elsewhere takes the slow way and gives the same text.
  const TWrittenProperty* property = WrittenProperty();
  if (fDepth == parent.Depth && parent.Open && !parent.IsArray && property && property->JsonNameSize &&
      name.data() == property->Property->Name.data() && name.size() == property->Property->Name.size() &&
      fStyle == TJsonStyle::jsCompact) {
    // Taken before the comma, so that DeleteBlock removes the comma together with the member.
    // After {"a":1 the next member starts at 6 and its name at 7.
    const std::size_t start = fText.Size();
    // Room for the whole of JsonName and a comma, though only JsonNameSize bytes of it are
    // committed. The comma is stored in any case; for a first member the name is copied over it.
    char* at = fText.Reserve(property->JsonName.size() + 1);
    const std::size_t comma = parent.Count ? 1 : 0;
    *at = ',';
    std::memcpy(at + comma, property->JsonName.data(), property->JsonName.size());
    fText.Commit(at + comma + property->JsonNameSize);
    parent.LastStart = start;
    parent.LastNameAt = start + comma;
    // The place of the first member is kept because FinishText may need to cut its value out of
    // the root. FirstIsArray is provisional; BeginContainer corrects it for a list.
    if (parent.Count == 0) {
      parent.FirstNameAt = parent.LastNameAt;
      parent.FirstValueAt = fText.Size();
      parent.FirstIsArray = false;
    }
    parent.LastRemovable = true;
    ++parent.Count;
    fWriting = true;
    return;
  }
  BeginChildSlow(parent, name);
}

// Does the same as BeginChild for all the other cases: indented text, arrays, names without a
// prepared form, and deeper levels that are still open. The bookkeeping of the two must stay
// alike, as DeleteBlock and FinishText rely on it whichever ran.
void TJSONSerializationContext::BeginChildSlow(TLevel& parent, std::string_view name) {
  // Writing into an outer level ends the blocks inside it that were left open, innermost first. A
  // block closed this way refuses further members.
  if (fDepth > parent.Depth) CloseDeeper(parent.Depth);
  if (!parent.Open) WrittenIntoClosedBlock();
  fWriting = true;
  parent.LastStart = fText.Size();
  if (parent.Count) fText.Put(',');
  const bool indented = fStyle == TJsonStyle::jsIndented;
  if (indented) {
    fText.Put('\n');
    fText.Fill(' ', static_cast<std::size_t>(parent.Depth + 1) * 4);
  }
  if (!parent.IsArray) {
    parent.LastNameAt = fText.Size();
    const TWrittenProperty* property = WrittenProperty();
    // The prepared name holds its colon without a blank, so it cannot serve the indented style,
    // which writes a colon and a space.
    if (!indented && property && property->JsonNameSize && name.data() == property->Property->Name.data() &&
        name.size() == property->Property->Name.size()) {
      char* at = fText.Reserve(property->JsonName.size());
      std::memcpy(at, property->JsonName.data(), property->JsonName.size());
      fText.Commit(at + property->JsonNameSize);
    } else {
      fText.PutString(name, fStyle);
      if (indented)
        fText.Put(": ", 2);
      else
        fText.Put(':');
    }
  }
  if (parent.Count == 0) {
    parent.FirstNameAt = parent.LastNameAt;
    parent.FirstValueAt = fText.Size();
    parent.FirstIsArray = false;
  }
  parent.LastRemovable = true;
  ++parent.Count;
}

// Handles are addresses of entries in fLevels, so growing it must not move the existing ones.
// There is one entry per depth, used again by the next container at that depth: a handle is good
// only until then, after which it stands for the newer container.
TSerializationNode TJSONSerializationContext::BeginContainer(TSerializationNode node, std::string_view name,
                                                             bool isArray) {
  TLevel& parent = Level(node);
  BeginChild(parent, name);
  // Has to follow BeginChild, which counts the member and sets the flag to false. Later members
  // find a count above 1 and leave the first one's flag alone.
  if (parent.Count == 1) parent.FirstIsArray = isArray;
  fText.Put(isArray ? '[' : '{');
  const int32_t depth = parent.Depth + 1;
  if (fLevels.size() <= static_cast<std::size_t>(depth)) fLevels.emplace_back();
  TLevel& level = fLevels[static_cast<std::size_t>(depth)];
  // Wipes the counters and text positions of the container that used this depth before.
  level = TLevel{};
  level.IsArray = isArray;
  level.Open = true;
  level.Depth = depth;
  fDepth = depth;
  return &level;
}

// Ending a block twice, or one that a write to an outer level has already closed, does nothing.
// Blocks still open inside it are closed first so that the brackets pair up.
void TJSONSerializationContext::End(TSerializationNode node) {
  TLevel& level = Level(node);
  if (level.Depth == 0 || !level.Open) return;  // the root closes in Write
  CloseDeeper(level.Depth);
  Close(level);
}

TSerializationNode TJSONSerializationContext::PutText(TSerializationNode node, std::string_view name,
                                                      std::string_view text) {
  BeginChild(Level(node), name);
  fText.PutString(text, fStyle);
  return &fValueElement;
}

// For integers only: the longest 64-bit texts, such as -9223372036854775808, have 20 characters
// and fit the reserved 24. Floats go through PutFloat instead.
template <class T>
TSerializationNode TJSONSerializationContext::PutNumber(TSerializationNode node, std::string_view name, T value) {
  BeginChild(Level(node), name);
  constexpr std::size_t kDigits = 24;
  fText.Commit(fmt::format_to(fText.Reserve(kDigits), FMT_COMPILE("{}"), value));
  return &fValueElement;
}

// Quotes the name in the style of the text and compares the bytes, since the text holds names in
// their escaped form. The closing quote is part of the comparison, so "Item" does not match at
// "Items".
bool TJSONSerializationContext::NameAt(std::size_t at, std::string_view name) const {
  std::string quoted;
  TJsonValue::String(name).AppendTo(quoted, fStyle);
  if (at + quoted.size() > fText.Size()) return false;
  return fText.View(at, at + quoted.size()) == quoted;
}

TSerializationNode TJSONSerializationContext::WriteBoolean(TSerializationNode node, std::string_view name,
                                                           bool value, TSerializationAtributes) {
  BeginChild(Level(node), name);
  fText.Put(value ? std::string_view("true") : std::string_view("false"));
  return &fValueElement;
}

TSerializationNode TJSONSerializationContext::WriteInt32(TSerializationNode node, std::string_view name,
                                                         int32_t value, TSerializationAtributes) {
  return PutNumber(node, name, value);
}

TSerializationNode TJSONSerializationContext::WriteUInt32(TSerializationNode node, std::string_view name,
                                                          uint32_t value, TSerializationAtributes) {
  return PutNumber(node, name, value);
}

TSerializationNode TJSONSerializationContext::WriteInt64(TSerializationNode node, std::string_view name,
                                                         int64_t value, TSerializationAtributes) {
  return PutNumber(node, name, value);
}

TSerializationNode TJSONSerializationContext::WriteUInt64(TSerializationNode node, std::string_view name,
                                                          uint64_t value, TSerializationAtributes) {
  return PutNumber(node, name, value);
}

// Dates and floats are ASCII without characters to escape: their quoted
// text is written as it is.
TSerializationNode TJSONSerializationContext::WriteDateTime(TSerializationNode node, std::string_view name,
                                                            TDateTime value, TSerializationAtributes) {
  char text[kDateTextSize];
  // Tried before BeginChild, because PutText begins the member itself; in the other order the
  // fallback would write the name twice.
  if (!DateChars(value, text)) return PutText(node, name, DateToISO8601(value));
  BeginChild(Level(node), name);
  PutQuotedAscii(std::string_view(text, kDateTextSize));
  return &fValueElement;
}

TSerializationNode TJSONSerializationContext::WriteDouble(TSerializationNode node, std::string_view name,
                                                          double value, TSerializationAtributes) {
  BeginChild(Level(node), name);
  PutFloat(value);
  return &fValueElement;
}

void TJSONSerializationContext::PutQuotedAscii(std::string_view text) {
  char* at = fText.Reserve(text.size() + 2);
  *at++ = '"';
  at = std::copy(text.begin(), text.end(), at);
  *at++ = '"';
  fText.Commit(at);
}

// Floats are written as JSON strings, 12.5 as "12.5" in quotes, which also gives NAN and INF a
// valid place in the text. ReadDouble takes strings and plain numbers alike.
void TJSONSerializationContext::PutFloat(double value) {
  char* at = fText.Reserve(kFloatTextSize + 2);
  *at++ = '"';
  at = FloatChars(value, at);
  *at++ = '"';
  fText.Commit(at);
}

TSerializationNode TJSONSerializationContext::WriteAnsiChar(TSerializationNode node, std::string_view name,
                                                            char value, TSerializationAtributes) {
  // A single byte from 0x80 on is no valid UTF-8 by itself, so it is converted before it reaches
  // the text.
  return PutText(node, name, MakeValidUtf8(std::string_view(&value, 1)));
}

TSerializationNode TJSONSerializationContext::WriteWideChar(TSerializationNode node, std::string_view name,
                                                            char16_t value, TSerializationAtributes) {
  return PutText(node, name, Utf16ToUtf8(std::u16string_view(&value, 1)));
}

TSerializationNode TJSONSerializationContext::WriteAnsiString(TSerializationNode node, std::string_view name,
                                                              std::string_view value, TSerializationAtributes) {
  return PutText(node, name, MakeValidUtf8(value));
}

TSerializationNode TJSONSerializationContext::WriteUnicodeString(TSerializationNode node, std::string_view name,
                                                                 std::string_view value, TSerializationAtributes) {
  return PutText(node, name, value);
}

TSerializationNode TJSONSerializationContext::WriteWideString(TSerializationNode node, std::string_view name,
                                                              std::string_view value, TSerializationAtributes) {
  return PutText(node, name, value);
}

// The values that go straight into the text rather than through
// VariantToJson, which gives the same text for them.
bool TJSONSerializationContext::IsDirectVariant(const Variant& value) const noexcept {
  const bool simple = Options().Contains(soSimpleVariant);
  const TVarType type = value.VarType();
  // Simple-form arrays of fixed-size elements: their hexadecimal text.
  if (value.IsArray())
    return simple && value.ArrayElementType() != varUnknown && RawElementSize(value.ArrayElementType()) > 0;
  // Must agree with PutDirectVariant: a type let through here needs a case there. In the full form
  // a date is an object with "type" and "value", so only the simple form may write it directly.
  switch (type) {
    case varDate:
      return simple;
    case varBoolean:
    case varString:
    case varUString:
      return true;
    // Relies on the numeric order of the type codes. varDate lies within the first range and is
    // therefore decided by its own case above.
    default:
      // Empty to wide text, and the integers from 8-bit signed on.
      return type <= varOleStr || (type >= varShortInt && type <= varUInt64);
  }
}

void TJSONSerializationContext::PutDirectVariant(const Variant& value) {
  switch (value.VarType()) {
    case varEmpty:
    case varNull:
      fText.Put("null", 4);
      return;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varUInt32:
    case varInt64:
      fText.Commit(fmt::format_to(fText.Reserve(24), FMT_COMPILE("{}"), value.AsInt64()));
      return;
    case varUInt64:
      fText.Commit(fmt::format_to(fText.Reserve(24), FMT_COMPILE("{}"), value.AsUInt64()));
      return;
    case varSingle:
    case varDouble:
    case varCurrency:
      PutFloat(value.AsDouble());
      return;
    case varOleStr:
    case varUString:
      fText.PutString(value.TextView(), fStyle);
      return;
    case varString:
      fText.PutString(MakeValidUtf8(value.TextView()), fStyle);
      return;
    case varBoolean:
      fText.Put(value.AsBoolean() ? std::string_view("true") : std::string_view("false"));
      return;
    case varDate: {
      const TDateTime date = value.AsDateTime();
      char text[kDateTextSize];
      // Zero and NullDate both stand for no date and are written as null, as VariantValue does.
      if (date == 0 || date == NullDate)
        fText.Put("null", 4);
      else if (DateChars(date, text))
        PutQuotedAscii(std::string_view(text, kDateTextSize));
      else
        fText.PutString(DateText(date), fStyle);
      return;
    }
    // Callers ask IsDirectVariant first, so what arrives here is an array of fixed-size elements
    // in the simple form.
    default: {
      const std::size_t size = RawElementSize(value.ArrayElementType()) * value.ArrayCount();
      // Two digits for each byte and the two quotes. The text is written in place instead of
      // through a ToHex string, which would need a second copy.
      char* at = fText.Reserve(2 * size + 2);
      *at++ = '"';
      const auto* bytes = static_cast<const uint8_t*>(value.ArrayData());
      for (std::size_t i = 0; i < size; ++i) {
        *at++ = kHexDigits[bytes[i] >> 4];
        *at++ = kHexDigits[bytes[i] & 0xF];
      }
      *at++ = '"';
      fText.Commit(at);
      return;
    }
  }
}

TSerializationNode TJSONSerializationContext::WriteVariant(TSerializationNode node, std::string_view name,
                                                           const Variant& value, TSerializationAtributes) {
  // Interfaces are written as nested objects here. This comes before the conversion because
  // VariantToJson throws for them.
  if (value.VarType() == varUnknown) return WritePropertyObject(node, name, ObjectOf(value.AsInterface()));
  if (IsDirectVariant(value)) {
    BeginChild(Level(node), name);
    PutDirectVariant(value);
    return &fValueElement;
  }
  // Converted first: an unsupported type must leave no member behind.
  const TJsonValue json = VariantToJson(value);
  TLevel& parent = Level(node);
  BeginChild(parent, name);
  // The depth passed is that of the new member, so that the lines of an indented object or array
  // line up below it.
  fText.PutValue(json, fStyle, parent.Depth + 1);
  return &fValueElement;
}

// Writes `count` objects from one flat run of values, row after row: with 3 names, the second row
// starts at values[3]. Empty and null values are left out, but the pointer still moves past them,
// or all later values would land under the wrong names.
void TJSONSerializationContext::WriteListElements(TSerializationNode list, std::span<const std::string> names,
                                                  const Variant* values, int32_t count) {
  constexpr TSerializationAtributes kValue{TSerializationAtribute::saValue};
  const std::size_t fields = names.size();
  if (fStyle != TJsonStyle::jsCompact) {
    for (int32_t index = 0; index < count; ++index) {
      TSerializationNode element = WriteListElementBegin(list, {}, index, {TSerializationAtribute::saCollectionItem});
      for (std::size_t field = 0; field < fields; ++field, ++values)
        if (!(values->IsEmpty() || values->IsNull())) WriteVariant(element, names[field], *values, kValue);
      WriteListElementEnd(element);
    }
    return;
  }
  // Each name quoted once, with its colon.
  std::vector<std::string> quoted(fields);
  for (std::size_t field = 0; field < fields; ++field) {
    std::string& text = quoted[field];
    // QuotedRoom gives the space to reserve for the quoted name, and the extra byte is for the
    // colon; the string is cut to its real length afterwards.
    text.resize(TJsonTextBuffer::QuotedRoom(names[field].size()) + 1);
    char* end = TJsonTextBuffer::QuoteTo(text.data(), names[field], fStyle);
    *end++ = ':';
    text.resize(static_cast<std::size_t>(end - text.data()));
  }
  for (int32_t index = 0; index < count; ++index) {
    TSerializationNode element = WriteListElementBegin(list, {}, index, {TSerializationAtribute::saCollectionItem});
    // The handle just came from BeginContainer, so the checks in Level can be skipped. No second
    // element is begun before this one ends, so the reference stays good for the whole row.
    TLevel& level = *static_cast<TLevel*>(element);
    for (std::size_t field = 0; field < fields; ++field, ++values) {
      const Variant& value = *values;
      if (value.IsEmpty() || value.IsNull()) continue;
      if (!IsDirectVariant(value)) {
        WriteVariant(element, names[field], value, kValue);
        continue;
      }
      // As BeginChild would begin the member, without its bookkeeping for
      // DeleteBlock, which never removes a list element's values.
      if (fDepth > level.Depth) CloseDeeper(level.Depth);
      const std::string& name = quoted[field];
      // The extra byte is for the comma, which a row's first written member does not get; that
      // need not be the first field, as leading empty values are skipped.
      char* at = fText.Reserve(name.size() + 1);
      if (level.Count) *at++ = ',';
      std::memcpy(at, name.data(), name.size());
      fText.Commit(at + name.size());
      ++level.Count;
      // The start of this member was not recorded. With the flag left true by an earlier
      // WriteVariant in the row, DeleteBlock could cut the text at that older member.
      level.LastRemovable = false;
      PutDirectVariant(value);
    }
    WriteListElementEnd(element);
  }
}

TSerializationNode TJSONSerializationContext::WriteBinary(TSerializationNode node, std::string_view name,
                                                          std::span<const uint8_t> value, TSerializationAtributes) {
  return PutText(node, name, ToHex(value.data(), value.size()));
}

TSerializationNode TJSONSerializationContext::WriteBlockBegin(TSerializationNode node, std::string_view name,
                                                              int32_t, TSerializationAtributes) {
  return BeginContainer(node, name, false);
}

void TJSONSerializationContext::WriteBlockEnd(TSerializationNode block, std::string_view) { End(block); }

// Takes back the member written last, for a block that turned out to have no content. Open levels
// inside it are closed first, and the text is then cut before the member's comma.
void TJSONSerializationContext::DeleteBlock(TSerializationNode node, std::string_view name) {
  TLevel& parent = Level(node);
  CloseDeeper(parent.Depth);
  // The name is checked so that nothing is lost when the member was never written or another one
  // came after it; the call then changes nothing in the parent.
  if (parent.IsArray || !parent.LastRemovable || !NameAt(parent.LastNameAt, name)) return;
  fText.Truncate(parent.LastStart);
  --parent.Count;
  // Only one start position is kept for each level, so a second removal is not possible until
  // another member has been begun.
  parent.LastRemovable = false;
}

TSerializationNode TJSONSerializationContext::WriteListBegin(TSerializationNode node, std::string_view name,
                                                             int32_t, TSerializationAtributes) {
  return BeginContainer(node, name, true);
}

TSerializationNode TJSONSerializationContext::WriteListElementBegin(TSerializationNode list, std::string_view,
                                                                    int32_t, TSerializationAtributes) {
  // List elements are objects without a name. The root is an object, so a null handle for the list
  // throws here as well.
  if (!Level(list).IsArray) throw Exception("JSON: a list element was written outside a list");
  return BeginContainer(list, {}, false);
}

void TJSONSerializationContext::WriteListElementEnd(TSerializationNode element) { End(element); }
void TJSONSerializationContext::WriteListEnd(TSerializationNode list) { End(list); }

// ---- Reading the tree -------------------------------------------------------------

void TJSONSerializationContext::GetSignature(TSerializationSignature& signature) {
  // Reads from the root what SetSignature writes. Without the record, or without one of its two
  // members, the fields concerned keep their values.
  const TJsonIndex::TEntry* record = fIndex.Find(fIndex.Root(), "signature");
  if (!record) return;
  if (const TJsonIndex::TEntry* version = fIndex.Find(*record, "version")) signature.Version = EntryText(*version);
  if (const TJsonIndex::TEntry* className = fIndex.Find(*record, "className"))
    signature.ClassName = EntryText(*className);
}

namespace {

// Handles are not const, while index entries are. The readers take a handle back as a const entry
// and do not change it; a null entry gives a null handle.
TSerializationNode Handle(const TJsonIndex::TEntry* entry) noexcept { return const_cast<TJsonIndex::TEntry*>(entry); }

// Caps the count at 2147483647 instead of letting a larger one turn negative.
int32_t CountOf(std::size_t count) noexcept {
  return static_cast<int32_t>(std::min<std::size_t>(count, std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::string_view TJSONSerializationContext::EntryText(const TJsonIndex::TEntry& entry) const noexcept {
  return KindText(TJsonIndex::Kind(entry), fIndex.Text(entry));
}

// The values of records take the first cases; arrays and objects, which
// only variants in the full form and nested values are, are read through
// the value they stand for.
void TJSONSerializationContext::EntryToVariant(const TJsonIndex::TEntry& entry, Variant& value) const {
  // Scalars are converted straight from the index. A tree is built only for arrays and objects,
  // and the conversion can throw on a number that fits no type.
  if (!ScalarVariant(TJsonIndex::Kind(entry), fIndex.Text(entry), value))
    JsonToVariant(fIndex.ToValue(entry), value);
}

TSerializationNode TJSONSerializationContext::GetElementInfo(TSerializationNode node,
                                                             TSerializationChildElementInfo& info) {
  const TJsonIndex::TEntry& value = Node(node);
  info.Count = CountOf(TJsonIndex::Count(value));
  info.Attr = {};
  return Handle(&value);
}

// The index is the position among the members of the object, not a name; the walker gets the names
// from GetChildElementInfo. A negative index or a node that is no object gives nullptr, which the
// readers pass on as a member not present.
const TJsonIndex::TEntry* TJSONSerializationContext::Member(TSerializationNode node, int32_t index) const noexcept {
  const TJsonIndex::TEntry& object = Node(node);
  if (TJsonIndex::Kind(object) != TJsonKind::jkObject || index < 0) return nullptr;
  return fIndex.Child(object, static_cast<std::size_t>(index));
}

TSerializationNode TJSONSerializationContext::GetChildElementInfo(TSerializationNode node, int32_t index,
                                                                  TSerializationChildElementInfo& info) {
  const TJsonIndex::TEntry* member = Member(node, index);
  if (!member) return nullptr;
  const std::string_view name = fIndex.Name(*member);
  // Names are cut to 255 bytes, so longer ones reach the walker shortened.
  info.Name.assign(name.data(), std::min<std::size_t>(name.size(), 255));
  info.Attr = {};
  info.Count = CountOf(TJsonIndex::Count(*member));
  return Handle(member);
}

// The handle is an index entry after Read and a TLevel once something has been written, so the
// flag must be right before the handle is looked at. Clear and Read reset it, and beginning a
// member sets it. While writing, a plain value counts as empty, having no children.
bool TJSONSerializationContext::IsElementEmpty(TSerializationNode node) {
  if (!fWriting) return TJsonIndex::Count(Node(node)) == 0;
  return node == &fValueElement || Level(node).Count == 0;
}

TSerializationNode TJSONSerializationContext::ReadBlockBegin(TSerializationNode node) { return Handle(&Node(node)); }
void TJSONSerializationContext::ReadBlockEnd(TSerializationNode) {}

TSerializationNode TJSONSerializationContext::ReadListBegin(TSerializationNode node, std::string_view name,
                                                            int32_t& count) {
  // Lists are found by name, unlike the members read by index.
  const TJsonIndex::TEntry* list = fIndex.Find(Node(node), name);
  if (!list) return nullptr;
  // A member that is no array, such as null, gives a valid handle with no elements. Only a missing
  // member gives nullptr, and then `count` keeps its value.
  count = TJsonIndex::Kind(*list) == TJsonKind::jkArray ? CountOf(list->Size) : 0;
  return Handle(list);
}

TSerializationNode TJSONSerializationContext::ReadListElementBegin(TSerializationNode list, int32_t index) {
  const TJsonIndex::TEntry& array = Node(list);
  if (TJsonIndex::Kind(array) != TJsonKind::jkArray || index < 0) return nullptr;
  return Handle(fIndex.Child(array, static_cast<std::size_t>(index)));
}

void TJSONSerializationContext::ReadListElementEnd(TSerializationNode) {}
void TJSONSerializationContext::ReadListEnd(TSerializationNode) {}

// Stricter than ToBoolean: only JSON true and false set the value. A string such as "true" leaves
// it alone, yet the member's handle is still returned.
TSerializationNode TJSONSerializationContext::ReadBoolean(TSerializationNode node, int32_t index, bool& value) {
  const TJsonIndex::TEntry* member = Member(node, index);
  if (member && (TJsonIndex::Kind(*member) == TJsonKind::jkTrue || TJsonIndex::Kind(*member) == TJsonKind::jkFalse))
    value = TJsonIndex::Kind(*member) == TJsonKind::jkTrue;
  return Handle(member);
}

TSerializationNode TJSONSerializationContext::ReadInt32(TSerializationNode node, int32_t index, int32_t& value) {
  const TJsonIndex::TEntry* member = Member(node, index);
  if (!member) return nullptr;
  value = ToInteger<int32_t>(EntryText(*member));
  return Handle(member);
}

TSerializationNode TJSONSerializationContext::ReadUInt32(TSerializationNode node, int32_t index, uint32_t& value) {
  const TJsonIndex::TEntry* member = Member(node, index);
  if (!member) return nullptr;
  // Keeps the low 32 bits of the signed number, so a text of -1 reads as 4294967295.
  value = static_cast<uint32_t>(ToInt64(EntryText(*member)));
  return Handle(member);
}

TSerializationNode TJSONSerializationContext::ReadInt64(TSerializationNode node, int32_t index, int64_t& value) {
  const TJsonIndex::TEntry* member = Member(node, index);
  if (!member) return nullptr;
  value = ToInt64(EntryText(*member));
  return Handle(member);
}

TSerializationNode TJSONSerializationContext::ReadUInt64(TSerializationNode node, int32_t index, uint64_t& value) {
  const TJsonIndex::TEntry* member = Member(node, index);
  if (!member) return nullptr;
  const std::string_view text = EntryText(*member);
  // Has its own parser because the upper half of the unsigned range does not fit the signed 64
  // bits of ToInt64.
  if (!ParseUInt64(text, value)) InvalidInteger(text);
  return Handle(member);
}

TSerializationNode TJSONSerializationContext::ReadDateTime(TSerializationNode node, int32_t index,
                                                           TDateTime& value) {
  const TJsonIndex::TEntry* member = Member(node, index);
  if (!member) return nullptr;
  // A text that is no date, null among them, gives 0 rather than an error; the numeric readers
  // throw in that case.
  if (!ISO8601ToDate(EntryText(*member), value)) value = 0;
  return Handle(member);
}

TSerializationNode TJSONSerializationContext::ReadDouble(TSerializationNode node, int32_t index, double& value) {
  const TJsonIndex::TEntry* member = Member(node, index);
  if (!member) return nullptr;
  value = ToDouble(EntryText(*member));
  return Handle(member);
}

TSerializationNode TJSONSerializationContext::ReadAnsiChar(TSerializationNode node, int32_t index, char& value) {
  const TJsonIndex::TEntry* member = Member(node, index);
  if (!member) return nullptr;
  const std::string_view text = EntryText(*member);
  // Keeps the low byte of the first UTF-16 unit: the character U+00E9 gives 0xE9. An empty text
  // leaves the value alone.
  if (!text.empty()) value = static_cast<char>(FirstUnit(text) & 0xFF);
  return Handle(member);
}

TSerializationNode TJSONSerializationContext::ReadWideChar(TSerializationNode node, int32_t index,
                                                           char16_t& value) {
  const TJsonIndex::TEntry* member = Member(node, index);
  if (!member) return nullptr;
  const std::string_view text = EntryText(*member);
  // A character outside the basic plane takes two units, of which only the first is kept: U+1F600
  // gives 0xD83D.
  if (!text.empty()) value = FirstUnit(text);
  return Handle(member);
}

// Every text kind reads the member's text; 8-bit texts are UTF-8 here.
TSerializationNode TJSONSerializationContext::ReadAnsiString(TSerializationNode node, int32_t index,
                                                             std::string& value) {
  return ReadUnicodeString(node, index, value);
}

TSerializationNode TJSONSerializationContext::ReadUnicodeString(TSerializationNode node, int32_t index,
                                                                std::string& value) {
  const TJsonIndex::TEntry* member = Member(node, index);
  if (!member) return nullptr;
  value = EntryText(*member);
  return Handle(member);
}

TSerializationNode TJSONSerializationContext::ReadWideString(TSerializationNode node, int32_t index,
                                                             std::string& value) {
  return ReadUnicodeString(node, index, value);
}

TSerializationNode TJSONSerializationContext::ReadVariant(TSerializationNode node, int32_t index, Variant& value) {
  const TJsonIndex::TEntry* member = Member(node, index);
  if (!member) return nullptr;
  EntryToVariant(*member, value);
  return Handle(member);
}

TSerializationNode TJSONSerializationContext::ReadBinary(TSerializationNode node, int32_t index,
                                                         std::vector<uint8_t>& value) {
  const TJsonIndex::TEntry* member = Member(node, index);
  if (!member) return nullptr;
  value = FromHex(EntryText(*member));
  return Handle(member);
}

// ---- Variants -------------------------------------------------------------------

TJsonValue TJSONSerializationContext::VariantToJson(const Variant& value) const { return VariantValue(value, false); }

// Builds the value as a tree, in the simple form as plain JSON and in the full form with the type
// beside it where JSON alone would lose it. `nested` is true for the elements of a variant array
// and only selects the error raised for an interface.
TJsonValue TJSONSerializationContext::VariantValue(const Variant& value, bool nested) const {
  const bool simple = Options().Contains(soSimpleVariant);
  const TVarType type = value.VarType();
  if (value.IsArray()) {
    const TVarType elementType = value.ArrayElementType();
    const std::string_view typeName = TypeNameOf(elementType);
    // The full form names the element type, so a type without a name cannot be written in it. The
    // simple form writes no name and can go on.
    if (!simple && typeName.empty()) UnsupportedVariantType();
    TJsonValue array;
    switch (elementType) {
      case varOleStr:
      case varString:
      case varUString: {
        array = TJsonValue::Array(value.ArrayCount());
        const auto* elements = static_cast<const Variant*>(value.ArrayData());
        for (std::size_t i = 0; i < value.ArrayCount(); ++i) {
          const std::string_view text = elements[i].TextView();
          array.Append(TJsonValue::String(elementType == varString ? MakeValidUtf8(text) : std::string(text)));
        }
        break;
      }
      case varVariant: {
        array = TJsonValue::Array(value.ArrayCount());
        const auto* elements = static_cast<const Variant*>(value.ArrayData());
        // Elements follow the same options, so in the full form an array within an array carries
        // its own "kind" and "type".
        for (std::size_t i = 0; i < value.ArrayCount(); ++i) array.Append(VariantValue(elements[i], true));
        break;
      }
      case varUnknown:
        UnsupportedNestedInterface();
      default: {
        // The raw element memory; element types without a name (simple form
        // only) with the size the array stores them in.
        std::size_t bytes = RawElementSize(elementType) * value.ArrayCount();
        if (bytes == 0 && value.ArrayCount() != 0) {
          const int64_t size = GetVarTypeSize(value);
          if (size <= 0) UnsupportedVariantType();
          bytes = static_cast<std::size_t>(size);
        }
        // On a little-endian machine the 32-bit integers 1 and 2 become "0100000002000000". In the
        // full form this is the text ReadVarArray turns back into elements.
        array = TJsonValue::String(ToHex(value.ArrayData(), bytes));
        break;
      }
    }
    if (simple) return array;
    TJsonValue wrapped = TJsonValue::Object(3);
    wrapped.Add("kind", TJsonValue::String("array"));
    wrapped.Add("type", TJsonValue::String(std::string(typeName)));
    wrapped.Add("value", std::move(array));
    return wrapped;
  }

  switch (type) {
    case varEmpty:
    case varNull:
      return TJsonValue();
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varUInt32:
    case varInt64:
      return TJsonValue::Number(value.AsInt64());
    case varUInt64:
      return TJsonValue::Number(value.AsUInt64());
    case varSingle:
    case varDouble:
    case varCurrency:
      return TJsonValue::String(FloatToStrEx(value.AsDouble()));
    case varDate: {
      const TDateTime date = value.AsDateTime();
      // No date is plain null even in the full form, so it reads back as a null variant and not as
      // a date.
      if (date == 0 || date == NullDate) return TJsonValue();
      TJsonValue text = TJsonValue::String(DateText(date));
      if (simple) return text;
      TJsonValue wrapped = TJsonValue::Object(2);
      wrapped.Add("type", TJsonValue::String("date"));
      wrapped.Add("value", std::move(text));
      return wrapped;
    }
    case varOleStr:
    case varUString:
      return TJsonValue::String(std::string(value.TextView()));
    case varString:
      return TJsonValue::String(MakeValidUtf8(value.TextView()));
    case varBoolean:
      return TJsonValue::Boolean(value.AsBoolean());
    case varUnknown:
      if (nested) UnsupportedNestedInterface();
      UnsupportedVariantType();
    default:
      UnsupportedVariantType();
  }
}

// Reads both forms, deciding by the shape of the JSON alone, as it has no access to the options.
// Some shapes leave `value` untouched, so callers should pass a variant that already holds the
// default they want.
void TJSONSerializationContext::JsonToVariant(const TJsonValue& json, Variant& value) {
  if (ScalarVariant(json.Kind(), json.Text(), value)) return;
  switch (json.Kind()) {
    case TJsonKind::jkArray: {
      const auto& elements = json.Elements();
      // Only the first element decides: [[1],[2]] is kept as its JSON text, while [1,[2]] becomes
      // an array whose second element is an array again.
      if (!elements.empty() && (elements.front().IsArray() || elements.front().IsObject())) {
        value = Variant(json.ToString());
        return;
      }
      // Bounds are inclusive, so the upper one is the count less 1; an empty JSON array gives 0 ..
      // -1, an array without elements.
      Variant array = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(elements.size()) - 1);
      for (std::size_t i = 0; i < elements.size(); ++i) {
        Variant element;
        JsonToVariant(elements[i], element);
        array.SetElement(static_cast<int32_t>(i), element);
      }
      value = std::move(array);
      return;
    }
    case TJsonKind::jkObject: {
      const TJsonValue* inner = json.Find("value");
      // Without a "value" member the object is not the full form of a variant, and it is kept
      // whole as JSON text.
      if (!inner) {
        value = Variant(json.ToString());
        return;
      }
      const TJsonValue* type = json.Find("type");
      const TJsonValue* kind = json.Find("kind");
      // The kind is tested before the shape of "value", because an array of numbers carries a
      // string there that would otherwise be converted as a single value. Without a "type" the
      // elements are taken as texts.
      if (kind && ValueText(*kind) == "array") {
        ReadVarArray(type ? TypeCodeOf(ValueText(*type)) : varUString, *inner, value);
        return;
      }
      // The type name is applied to strings only: {"type":"int","value":"5"} gives a 32-bit 5, but
      // with a plain 5 the type is ignored and the number becomes a 64-bit integer. A string
      // without a type stays a string.
      switch (inner->Kind()) {
        case TJsonKind::jkString:
          TypedStringVariant(type ? ValueText(*type) : std::string_view("string"), inner->Text(), value);
          return;
        // An array or object as value without "kind": "array" fits no form, and the variant keeps
        // what it had.
        case TJsonKind::jkArray:
        case TJsonKind::jkObject:
          return;
        default:
          JsonToVariant(*inner, value);
          return;
      }
    }
    default:  // the scalars, read above
      return;
  }
}

// ---- Text -------------------------------------------------------------------------

void TJSONSerializationContext::Prepare(TStream&, TObject*) {}

// Leaves the index empty unless the text holds an object, or an array for an object that is read
// as a bare list. Handles from an earlier Read are void from here on.
void TJSONSerializationContext::Read(TStream& stream, TObject* object) {
  fWriting = false;
  fIndex.Clear();
  const int64_t size = stream.GetSize();
  const int64_t position = stream.GetPosition();
  auto* memory = dynamic_cast<TMemoryStream*>(&stream);

  char first = 0;
  // Looks at the first character without consuming it: directly in the memory of a memory stream,
  // otherwise by reading one byte and stepping back.
  if (position < size) {
    if (memory) {
      first = static_cast<char>(memory->Memory()[position]);
    } else {
      stream.Read(&first, 1);
      stream.Seek(-1, TSeekOrigin::soCurrent);
    }
  }
  // Both must hold: the text begins with an array, and the object is one whose list may stand
  // alone. An array for any other object ends up as an empty index below.
  const bool wrap = first == '[' && IsBareList(object);

  std::string buffer;
  std::string_view text;
  if (memory) {
    const int64_t from = wrap ? position : 0;
    text = std::string_view(reinterpret_cast<const char*>(memory->Memory()) + from, static_cast<std::size_t>(size - from));
  } else if (size > position) {
    buffer.resize(static_cast<std::size_t>(size - position));
    // The stream may deliver fewer bytes than asked for, so the buffer is cut to what arrived;
    // otherwise zero bytes would follow the text.
    buffer.resize(static_cast<std::size_t>(stream.Read(buffer.data(), static_cast<int64_t>(buffer.size()))));
    text = buffer;
  }

  // The empty text reads as an empty object, as does a text of blanks.
  std::string_view content = text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
  // Returning here keeps a blank text from reaching the parser; the index was cleared above. The
  // byte order mark is left off for this test only, and the parser is given the text with it.
  if (content.find_first_not_of(" \t\r\n") == std::string_view::npos) return;

  fIndex.Parse(text);
  // Gives the array the name of the object's list, so that the walker finds it as a member just as
  // in the written-out form. Any other root that is no object, such as 42, is dropped.
  if (wrap)
    fIndex.WrapRoot(ItemsName(object));
  else if (TJsonIndex::Kind(fIndex.Root()) != TJsonKind::jkObject)
    fIndex.Clear();
}

// Completes the text and returns a view into fText, good until the buffer changes. A second call
// finds the root closed and gives the same view again.
std::string_view TJSONSerializationContext::FinishText(TObject* object) {
  TLevel& root = fLevels.front();
  CloseDeeper(0);
  if (root.Open) Close(root);
  std::size_t from = 0;
  std::size_t to = fText.Size();
  // A bare array is given only when the root has that one member and nothing else. With a list
  // named Items, {"Items":[{}]} has its value at 9 and a length of 14, so the view from 9 to 13 is
  // [{}].
  if (root.Count == 1 && root.FirstIsArray && IsBareList(object) && NameAt(root.FirstNameAt, ItemsName(object))) {
    // The array as it stands in the root's text, up to the root's closing
    // brace (indented: with the line break before it).
    from = root.FirstValueAt;
    to -= 1;
  }
  return fText.View(from, to);
}

void TJSONSerializationContext::Write(TStream& stream, TObject* object) {
  const std::string_view text = FinishText(object);
  // A large text that is the whole buffer goes to an empty memory stream
  // as the buffer's block itself instead of as a copy.
  auto* memory = dynamic_cast<TMemoryStream*>(&stream);
  // The two sizes differ when FinishText cut a bare array out of the root; that text does not
  // begin where the block begins and has to be copied. The stream must be empty and at its start,
  // since the block becomes its whole content.
  if (memory && text.size() >= kHandOverSize && text.size() == fText.Size() && memory->Size() == 0 &&
      memory->GetPosition() == 0) {
    std::size_t capacity = 0;
    // From here the buffer has given its block away. Of `text` only the length is used afterwards,
    // and Clear must run before anything is written again.
    char* block = fText.ReleaseBlock(capacity);
    memory->AdoptBlock(block, static_cast<int64_t>(text.size()), static_cast<int64_t>(capacity));
    return;
  }
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

std::string TJSONSerializationContext::WriteToString(TStringStream&, TObject* object) {
  // The text is copied, so the result does not depend on the buffer and outlives the next Clear.
  return std::string(FinishText(object));
}

// Starts a new text with the root's opening brace already in it, so every context begins inside an
// object. Entries of fLevels below the root stay allocated and are reset when BeginContainer uses
// them again. Handles from earlier writing or reading must not be used after this.
void TJSONSerializationContext::Clear() {
  fText.Clear();
  fText.Put('{');
  TLevel& root = fLevels.front();
  root = TLevel{};
  root.Open = true;
  fDepth = 0;
  fWriting = false;
  fIndex.Clear();
}

}  // namespace kz
