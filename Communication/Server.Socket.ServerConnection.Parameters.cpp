/*
 * Each helper looks its key up in the caller's list and hands the value to one conversion, so the
 * choice of helper decides how blank or unreadable input is treated. The defaulted helpers test
 * Exists first and use the fallback only for an absent key; a key that is present goes through the
 * conversion even when its value is blank.
 */
#include "Server.Socket.ServerConnection.Parameters.h"

#include <limits>
#include <utility>

#include "Server.Service.Document.h"

namespace kz {

// The display text is the blank-value rule but for arrays, which it refuses.
std::string BlankRuleText(const Variant& value) { return value.IsArray() ? std::string() : VarToDisplayText(value); }

// VarToStr reads null as ""; the conversion to a text kind refuses it.
std::string DirectText(const Variant& value) { return VarToStr(VarAsType(value, varUString)); }

std::string TolerantText(const Variant& value) noexcept {
  // The function is noexcept, so a conversion error that got past this handler would end the
  // process.
  try {
    return BlankRuleText(value);
  } catch (...) {
    return {};
  }
}

std::string MandatoryTolerantText(TParameters& params, std::string_view key) {
  // Value runs before TolerantText is entered, so a missing key still raises to the caller.
  return TolerantText(params.Value(key));
}

std::string DefaultedTolerantText(TParameters& params, std::string_view key, std::string fallback) {
  return params.Exists(key) ? TolerantText(params.Value(key)) : std::move(fallback);
}

int32_t VersionNumber(const Variant& value) noexcept {
  // The range is tested in 64 bits before narrowing: 2147483648 gives 0 instead of wrapping to a
  // negative version.
  const int64_t number = ValueAsInteger(value, 0);
  return number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()
             ? 0
             : static_cast<int32_t>(number);
}

std::string MandatoryText(TParameters& params, std::string_view key) { return BlankRuleText(params.Value(key)); }

std::string DefaultedText(TParameters& params, std::string_view key, std::string fallback) {
  return params.Exists(key) ? BlankRuleText(params.Value(key)) : std::move(fallback);
}

std::string MandatoryDirectText(TParameters& params, std::string_view key) { return DirectText(params.Value(key)); }

bool MandatoryBoolean(TParameters& params, std::string_view key) { return params.Value(key).AsBoolean(); }

bool DefaultedBoolean(TParameters& params, std::string_view key, bool fallback) {
  return params.Exists(key) ? params.Value(key).AsBoolean() : fallback;
}

bool DefaultedLenientBoolean(TParameters& params, std::string_view key, bool fallback) {
  // The false given here is separate from the fallback: a present but unreadable value gives false
  // even when fallback is true.
  return params.Exists(key) ? V2Bool(params.Value(key), false) : fallback;
}

int32_t DefaultedInteger(TParameters& params, std::string_view key, int32_t fallback) {
  return params.Exists(key) ? params.Value(key).AsInteger() : fallback;
}

TDateTime MandatoryDateTime(TParameters& params, std::string_view key) { return params.Value(key).AsDateTime(); }

TDateTime DefaultedDateTime(TParameters& params, std::string_view key, TDateTime fallback) {
  return params.Exists(key) ? params.Value(key).AsDateTime() : fallback;
}

}  // namespace kz
