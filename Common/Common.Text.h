// Text helpers: UTF-8 <-> UTF-16 conversion and ASCII case folding.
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
#include <string>
#include <string_view>

namespace kz {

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

}  // namespace kz
