// How the request families read their parameters. Keys match ignoring case
// (TParameters). A mandatory key that is missing raises the plain
// exception "Mandatory parameter %s is missing"; a defaulted key that is
// missing gives its fallback. Values that do not convert to the kind a key
// needs raise the conversion error unchanged.
//
// The families read text by different rules, and each keeps its own:
// - the record family and the login read text by the blank-value rule
//   (BlankRuleText) and let a failed conversion raise;
// - the document family reads the same rule but takes a value that does
//   not convert as the empty text (TolerantText);
// - the grantee administration converts plainly (VarToStr: null is "").
// Some record keys are direct text (DirectText): no blank-value rule, and
// a null value fails.
//
// Plain functions over the caller's list; nothing is kept.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "Common.Containers.h"
#include "Common.DateUtils.h"
#include "Common.Parameters.h"
#include "Common.Variant.h"

namespace kz {

// Null, unassigned and empty values, the dates 0 and NullDate, and
// interface, object and array values are the empty text; anything else is
// its standard text.
std::string BlankRuleText(const Variant& value);
// The value converted to text as it stands: a null value raises "Could not
// convert variant of type (Null) into type (UnicodeString)".
std::string DirectText(const Variant& value);

// The document family's text: BlankRuleText, but a value whose conversion
// fails is the empty text too. Never raises.
std::string TolerantText(const Variant& value) noexcept;
std::string MandatoryTolerantText(TParameters& params, std::string_view key);
std::string DefaultedTolerantText(TParameters& params, std::string_view key, std::string fallback);

// A version number (MAJOR, MINOR): integers as they are, floating-point
// values truncated toward zero, a text holding a decimal integer parsed;
// anything else, and anything beyond 32 bits, is 0. Never raises.
int32_t VersionNumber(const Variant& value) noexcept;

// BlankRuleText of a mandatory or defaulted key.
std::string MandatoryText(TParameters& params, std::string_view key);
std::string DefaultedText(TParameters& params, std::string_view key, std::string fallback);
// DirectText of a mandatory key.
std::string MandatoryDirectText(TParameters& params, std::string_view key);

// The standard Boolean conversion (texts "True"/"False" or numbers).
bool MandatoryBoolean(TParameters& params, std::string_view key);
bool DefaultedBoolean(TParameters& params, std::string_view key, bool fallback);
// A Boolean value, or a text read as one ("True"/"False", a number, "T"/"F");
// any other value (a number included) is false. Never raises.
bool DefaultedLenientBoolean(TParameters& params, std::string_view key, bool fallback);

int32_t DefaultedInteger(TParameters& params, std::string_view key, int32_t fallback);

// Day counts with a fractional day.
TDateTime MandatoryDateTime(TParameters& params, std::string_view key);
TDateTime DefaultedDateTime(TParameters& params, std::string_view key, TDateTime fallback);

// A new object of class Object filled from the key's text by the
// serializer, as its Interface; none when the key is missing.
template <class Object, class Interface>
Ref<Interface> ObjectParameter(TParameters& params, std::string_view key) {
  static_assert(std::is_base_of_v<TInterfacedObject, Object>, "the interface must keep the object alive");
  const TSmartPointer<Object> object = params.Object<Object>(key);
  return Ref<Interface>(object.get());
}

}  // namespace kz
