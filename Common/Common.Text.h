// Text helpers: UTF-8 decoding, checking and conversion to and from UTF-16,
// ASCII case folding, trimming, replacing and the decimal layout of floats.
//
// Text is UTF-8 inside the server; UTF-16 appears only where UTF-16 units are
// counted or encoded. Decoding never fails: every ill-formed UTF-8 sequence
// (overlong forms, encoded surrogates, code points above U+10FFFF, truncated
// sequences, stray continuation bytes) becomes one U+FFFD per maximal
// ill-formed subpart, and an unpaired UTF-16 surrogate becomes U+FFFD.
//
// "Ignoring case" in this system always means ASCII folding: only A-Z and
// a-z are related, every other byte (including all of UTF-8's multi-byte
// sequences) compares as itself. All functions here are pure and thread-safe.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kz {

// Decodes the code point that starts at text[pos] (pos < text.size()) and
// moves pos past it. An ill-formed sequence gives false and U+FFFD, and pos
// moves past its maximal subpart that could start a valid sequence (at least
// one byte), so the byte that broke the sequence is decoded afresh.
bool DecodeUtf8(std::string_view text, std::size_t& pos, char32_t& codePoint) noexcept;
// The offset of the first ill-formed sequence, std::string_view::npos when
// the whole text is well-formed UTF-8.
std::size_t FindIllFormedUtf8(std::string_view text) noexcept;
inline bool IsValidUtf8(std::string_view text) noexcept { return FindIllFormedUtf8(text) == std::string_view::npos; }
// The text with each ill-formed sequence (each maximal subpart, as
// DecodeUtf8 steps over it) replaced by U+FFFD; well-formed text comes back
// unchanged. The same bytes as converting to UTF-16 and back.
std::string MakeValidUtf8(std::string_view text);

// UTF-8 text as UTF-16 code units (surrogate pairs above U+FFFF).
std::u16string Utf8ToUtf16(std::string_view text);
// UTF-16 code units as UTF-8 text.
std::string Utf16ToUtf8(std::u16string_view text);
// The number of UTF-16 code units Utf8ToUtf16(text) gives, without building it.
std::size_t Utf16Length(std::string_view text) noexcept;
// Appends the UTF-8 form of one code point; surrogates and values above
// U+10FFFF append U+FFFD.
void AppendUtf8(std::string& out, char32_t codePoint);

constexpr char AsciiLowerChar(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }
constexpr char AsciiUpperChar(char c) noexcept { return (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c; }

std::string AsciiLowerCase(std::string_view text);
std::string AsciiUpperCase(std::string_view text);
// Equal ignoring ASCII case.
bool SameText(std::string_view a, std::string_view b) noexcept;
// <0, 0, >0 comparing the ASCII-lower-cased bytes as unsigned; a proper
// prefix orders first.
int CompareText(std::string_view a, std::string_view b) noexcept;
// A hash that agrees with SameText: texts that are SameText hash alike.
std::size_t HashTextIgnoringCase(std::string_view text) noexcept;

// Functors for containers keyed by text ignoring case. Transparent, so a
// std::string_view looks up a std::string key without a copy (C++20
// heterogeneous lookup for unordered containers).
struct TTextHashIgnoringCase {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return HashTextIgnoringCase(text); }
};
struct TTextEqualIgnoringCase {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return SameText(a, b); }
};
struct TTextLessIgnoringCase {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return CompareText(a, b) < 0; }
};

// A NUL-terminated UTF-16 text (as a driver library hands it over) as
// UTF-8; a null pointer is the empty text.
std::string WideText(const char16_t* text);

// Space, tab, CR and LF: the blanks that may stand around a number's text.
inline constexpr std::string_view kWhiteSpace = " \t\r\n";
// The text without the leading and trailing characters that are among
// `blanks`; TrimRight only at the end.
std::string_view Trim(std::string_view text, std::string_view blanks = " \t") noexcept;
std::u16string_view Trim(std::u16string_view text, std::u16string_view blanks) noexcept;
std::string_view TrimRight(std::string_view text, std::string_view blanks = " \t") noexcept;

// Replaces every occurrence of `what` (not empty) in `text` from the left;
// an inserted `with` is not searched again, so "a" -> "aa" ends. An empty
// `what` leaves the text as it is. Neither view may point into `text`.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with);

// One "${NAME}" placeholder of a template and the text that takes its place.
struct TTemplateValue {
  std::string_view Name;
  std::string_view Value;
};
// Fills the template's "${NAME}" placeholders name after name in the order
// given, each by ReplaceAll over what the earlier names left: a value that
// holds a placeholder of a later name gets that one filled too. Placeholders
// without a value stay in the text as they are.
void ExpandTemplate(std::string& text, std::initializer_list<TTemplateValue> values);

// How LayOutDecimal writes a float's decimal digits: in fixed notation while
// the decimal exponent lies in LowestFixedExponent .. ScientificFrom - 1
// ("0.00125", "125", "125.0" with PointAfterWhole), else as one digit, the
// others after a point and "E" with the exponent ("1.25E-7", "1E20").
struct TDecimalLayout {
  int LowestFixedExponent;
  int ScientificFrom;
  bool PointAfterWhole;  // a whole number in fixed notation ends in ".0"
};
// The room LayOutDecimal needs at the most, for layouts whose fixed range
// lies within -16 .. 23 and for up to 24 digits.
constexpr std::size_t kDecimalLayoutSize = 48;
// Lays out `scientific`, std::to_chars's scientific form of a finite value
// ("-d.ddde+XX"), at `out` (room for kDecimalLayoutSize bytes) and returns
// the end. Trailing zeros of the digits are dropped.
char* LayOutDecimal(std::string_view scientific, const TDecimalLayout& layout, char* out) noexcept;

}  // namespace kz
