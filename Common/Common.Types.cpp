/*
 * Translates field and condition enums to texts and back through constant tables indexed by enum
 * ordinal, so a table and its enum must keep the same order. The conversions to text that take an
 * integer code or a Variant exist beside those taking an enum; a Variant without a value gives an
 * empty text before any number is read from it. Reading a text back scans the same table from the
 * start. An unknown field text falls back to a default, while an unknown condition operator
 * raises. Two switches map data types to Variant types and to script names, and nothing here keeps
 * mutable state.
 */
#include "Common.Types.h"

#include <array>

#include "Common.Text.h"

namespace kz {
namespace {

using DataType = TDataClassField::DataType;
using Kind = TDataClassField::Kind;
using VisibilityFlag = TDataClassField::VisibilityFlag;

// Indexed by DataType ordinal. dtFMTBcd has no text, so no text reads as it.
constexpr std::array<std::string_view, 21> kDataTypeTexts = {
    "Reserved",
    "Yes/No",
    "Whole number",
    "Large whole number",
    "Decimal number",
    "Currency",
    "Floating-point numbers",
    "Floating-point numbers(double precision)",
    "",
    "Date",
    "Time",
    "Date and time",
    "Fixed length text",
    "Variable length text",
    "Masked text",
    "HyperLink",
    "Large text",
    "Large rich text",
    "Binary",
    "Image",
    "Object",
};

// Indexed by Kind ordinal.
constexpr std::array<std::string_view, 5> kKindTexts = {
    "Data", "Lookup", "Fixed lookup", "Auto generated", "Calculated",
};

// Indexed by VisibilityFlag ordinal; "Atribute" is the system's spelling.
constexpr std::array<std::string_view, 3> kVisibilityTexts = {"Search", "Result", "Atribute"};

// Only the first text is ever written out; both are accepted when read. So "is null" reads as the
// same operator as "null" and is written back as "null".
struct TConditionOperatorName {
  std::string_view written;
  std::string_view alternative;  // also accepted when read; empty for none
};

// Indexed by TConditionOperator ordinal. Besides these, the empty text reads
// as coEqual.
constexpr std::array<TConditionOperatorName, 35> kConditionOperatorNames = {{
    {"equal", "="},
    {"not equal", "!="},
    {"greater than", ">"},
    {"less than", "<"},
    {"greater than or equal", ">="},
    {"less than or equal", "<="},
    {"null", "is null"},
    {"not null", "is not null"},
    {"in", ""},
    {"between", ""},
    {"containing", ""},
    {"like", ""},
    {"starts with", ""},
    {"ends with", ""},
    {"yesterday", ""},
    {"today", ""},
    {"tomorrow", ""},
    {"last week", ""},
    {"last month", ""},
    {"last year", ""},
    {"this week", ""},
    {"this month", ""},
    {"this year", ""},
    {"next week", ""},
    {"next month", ""},
    {"next year", ""},
    {"(", ""},
    {")", ""},
    {"last n days", ""},
    {"next n days", ""},
    {"until today", ""},
    {"from today", ""},
    {"user", "current user"},
    {"until now", ""},
    {"from now", ""},
}};

// Empty, null, or an interface Variant without object: what the conversions
// read as "no value".
bool IsClearOrNull(const Variant& v) {
  // The type test comes before AsInterface, so only a Variant of type varUnknown is asked for its
  // interface.
  return v.IsEmpty() || v.IsNull() || (v.VarType() == varUnknown && !v.AsInterface());
}

// Gives an enum's ordinal through its underlying type, for use as a table index. A negative value
// would wrap to a huge index, so callers still check the range.
template <class E>
constexpr std::size_t OrdinalOf(E value) noexcept {
  return static_cast<std::size_t>(static_cast<std::underlying_type_t<E>>(value));
}

// Ordinals outside the table give an empty text instead of an error, since codes may come in as
// plain integers. With the 21 data type texts, 20 gives "Object" and 21 gives "".
template <std::size_t N>
std::string TextAt(const std::array<std::string_view, N>& texts, int64_t ordinal) {
  // The comparison is made on signed 64-bit values, before the cast, so neither a negative code
  // nor a very large one can wrap into the valid range.
  if (ordinal < 0 || ordinal >= static_cast<int64_t>(N)) return {};
  return std::string(texts[static_cast<std::size_t>(ordinal)]);
}

}  // namespace

std::string TDataClassField::DataTypeToStr(DataType dataType) {
  return TextAt(kDataTypeTexts, static_cast<int64_t>(OrdinalOf(dataType)));
}

std::string TDataClassField::DataTypeToStr(int64_t code) { return TextAt(kDataTypeTexts, code); }

// A missing code gives an empty text; read as 0 it would wrongly show "Reserved".
std::string TDataClassField::DataTypeToStr(const Variant& code) {
  return IsClearOrNull(code) ? std::string() : DataTypeToStr(code.AsInt64());
}

// Ignores ASCII case and returns the first match. Any text not in the table, the empty one
// included, becomes dtVarString, so a caller cannot tell an unknown text from a real "Variable
// length text".
TDataClassField::DataType TDataClassField::StrToDataType(std::string_view text) {
  for (std::size_t code = 0; code < kDataTypeTexts.size(); ++code) {
    // Without the test for an empty entry, an empty input would match the blank slot at index 8
    // instead of reaching the default.
    if (!kDataTypeTexts[code].empty() && SameText(text, kDataTypeTexts[code])) {
      return static_cast<DataType>(code);
    }
  }
  return DataType::dtVarString;
}

std::string TDataClassField::FieldKindToStr(Kind kind) {
  return TextAt(kKindTexts, static_cast<int64_t>(OrdinalOf(kind)));
}

std::string TDataClassField::FieldKindToStr(int64_t ordinal) { return TextAt(kKindTexts, ordinal); }

std::string TDataClassField::FieldKindToStr(const Variant& ordinal) {
  return IsClearOrNull(ordinal) ? std::string() : FieldKindToStr(ordinal.AsInt64());
}

// Unlike StrToDataType, the match is case-sensitive: "Lookup" is found, but "lookup" falls through
// to Data.
TDataClassField::Kind TDataClassField::StrToKindType(std::string_view text) {
  for (std::size_t ordinal = 0; ordinal < kKindTexts.size(); ++ordinal) {
    if (text == kKindTexts[ordinal]) return static_cast<Kind>(ordinal);
  }
  return Kind::Data;
}

// Takes the ordinal of a single flag, 0 to 2. A number that packs a whole set of flags belongs in
// FieldVisibilityToStr.
std::string TDataClassField::FieldVisibleToStr(int64_t ordinal) { return TextAt(kVisibilityTexts, ordinal); }

std::string TDataClassField::FieldVisibleToStr(const Variant& ordinal) {
  return IsClearOrNull(ordinal) ? std::string() : FieldVisibleToStr(ordinal.AsInt64());
}

// Lists the flags in ordinal order, separated by commas without spaces, whatever order they were
// added in. A set of the first and third gives "Search,Atribute", and an empty set gives "".
std::string TDataClassField::FieldVisibilityToStr(Visibility visibility) {
  std::string result;
  for (std::size_t ordinal = 0; ordinal < kVisibilityTexts.size(); ++ordinal) {
    if (!visibility.Contains(static_cast<VisibilityFlag>(ordinal))) continue;
    if (!result.empty()) result += ',';
    result += kVisibilityTexts[ordinal];
  }
  return result;
}

// The number is a set of flags, not one ordinal. The cast to unsigned keeps the bit pattern, even
// of a negative value.
std::string TDataClassField::FieldVisibilityToStr(int64_t bits) {
  return FieldVisibilityToStr(Visibility::FromBits(static_cast<uint64_t>(bits)));
}

std::string TDataClassField::FieldVisibilityToStr(const Variant& bits) {
  return IsClearOrNull(bits) ? std::string() : FieldVisibilityToStr(bits.AsInt64());
}

// asText matters for dtBoolean only, which then travels as a string. The switch has no default, so
// a compiler can warn when a new data type is left out.
TVarType TDataClassField::DataTypeToVarType(DataType dataType, bool asText) {
  switch (dataType) {
    case DataType::dtSpec:
    case DataType::dtFMTBcd:
      return varEmpty;
    case DataType::dtBoolean:
      return asText ? varUString : varBoolean;
    case DataType::dtInteger:
      return varInteger;
    case DataType::dtLargeint:
      return varInt64;
    case DataType::dtNumeric:
    case DataType::dtFloat:
    case DataType::dtDouble:
      return varDouble;
    case DataType::dtCurrency:
      return varCurrency;
    case DataType::dtDate:
    case DataType::dtTime:
    case DataType::dtDateTime:
      return varDate;
    case DataType::dtFixString:
    case DataType::dtVarString:
    case DataType::dtPassword:
    case DataType::dtHyperLink:
    case DataType::dtMemo:
    case DataType::dtRichText:
      return varUString;
    case DataType::dtBlob:
    case DataType::dtImage:
      // The two flags are combined into one code, an array of bytes; the OR yields a plain
      // integer, hence the cast back.
      return static_cast<TVarType>(varArray | varByte);
    case DataType::dtObject:
      return varObject;
  }
  // Reached only by a value that is none of the enumerators, such as an unchecked cast from a
  // stored code.
  return varEmpty;
}

// Groups the data types just as DataTypeToVarType does, so a new type must be added to both. There
// is no text variant for booleans here.
std::string TDataClassField::DataTypeToVarTypeJSText(DataType dataType) {
  switch (dataType) {
    case DataType::dtBoolean:
      return "AttributeRawType.Boolean";
    case DataType::dtInteger:
      return "AttributeRawType.Integer";
    case DataType::dtLargeint:
      return "AttributeRawType.Integer64";
    case DataType::dtNumeric:
    case DataType::dtFloat:
    case DataType::dtDouble:
      return "AttributeRawType.Double";
    case DataType::dtCurrency:
      return "AttributeRawType.Currency";
    case DataType::dtDate:
    case DataType::dtTime:
    case DataType::dtDateTime:
      return "AttributeRawType.Date";
    case DataType::dtFixString:
    case DataType::dtVarString:
    case DataType::dtPassword:
    case DataType::dtHyperLink:
    case DataType::dtMemo:
    case DataType::dtRichText:
      return "AttributeRawType.String";
    case DataType::dtBlob:
    case DataType::dtImage:
      return "AttributeRawType.ByteArray";
    case DataType::dtObject:
      return "AttributeRawType.Object";
    case DataType::dtSpec:
    case DataType::dtFMTBcd:
      break;
  }
  return "AttributeRawType.Empty";
}

// An ordinal beyond the table raises instead of giving an empty text, because the empty text would
// read back as coEqual and silently change the condition.
std::string ConditionOperatorToSerializationString(TConditionOperator conditionOperator) {
  const std::size_t ordinal = OrdinalOf(conditionOperator);
  if (ordinal >= kConditionOperatorNames.size()) throw EAssertionFailed("fix enum");
  return std::string(kConditionOperatorNames[ordinal].written);
}

// Accepts both spellings, so a round trip may change the text but not the operator: "=" reads as
// coEqual and is written as "equal".
TConditionOperator SerializationStringToConditionOperator(std::string_view text) {
  if (text.empty()) return TConditionOperator::coEqual;
  // The symbols ("(", "=", "!=" ...) hold no letters, so comparing every name
  // ignoring ASCII case also compares the symbols exactly.
  for (std::size_t ordinal = 0; ordinal < kConditionOperatorNames.size(); ++ordinal) {
    const TConditionOperatorName& name = kConditionOperatorNames[ordinal];
    if (SameText(text, name.written) || (!name.alternative.empty() && SameText(text, name.alternative))) {
      return static_cast<TConditionOperator>(ordinal);
    }
  }
  // There is no fallback here: a guessed operator would change what a condition selects.
  throw EAssertionFailed("fix enum");
}

// No separator follows the last element, and an empty array gives an empty text.
std::string TStringArrayHelper::Join(const TArrayString& array, std::string_view separator) {
  std::string result;
  for (std::size_t i = 0; i < array.size(); ++i) {
    // The test is on the index and not on whether the result is empty, so empty elements keep
    // their place: "" and "a" joined by "," give ",a".
    if (i > 0) result += separator;
    result += array[i];
  }
  return result;
}

// Compares whole elements one after another, so the cost grows with the array; ignoreCase switches
// from exact comparison to SameText.
bool TStringArrayHelper::Contains(const TArrayString& array, std::string_view text, bool ignoreCase) noexcept {
  for (const std::string& element : array) {
    if (ignoreCase ? SameText(element, text) : element == text) return true;
  }
  return false;
}

}  // namespace kz
