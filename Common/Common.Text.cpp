/*
 * Converts between UTF-8 and UTF-16, repairs ill-formed UTF-8, and compares, trims, fills and
 * formats text. The UTF-8 readers step through DecodeUtf8, which moves the caller's position by at
 * least one byte per call, so their loops end on broken input too. In the other direction
 * Utf16ToUtf8 joins surrogate pairs and leaves the encoding to AppendUtf8. Comparison and hashing
 * fold case the same way, so they agree on which texts are equal. No state is kept between calls.
 */
#include "Common.Text.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace kz {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Length of the leading run of ASCII bytes, which convert one to one;
// eight bytes at a time while no high bit shows, the last eight (which may
// overlap those before) at once too.
std::size_t AsciiPrefix(std::string_view text) noexcept {
  constexpr uint64_t kHighBits = 0x8080808080808080;
  const auto ascii = [&text](std::size_t at) {
    uint64_t word;
    // Copied with memcpy because the text may start at any alignment.
    std::memcpy(&word, text.data() + at, sizeof word);
    return (word & kHighBits) == 0;
  };
  // With 13 ASCII bytes the first loop stops at 8, then the word at offset 5 covers bytes 5 to 12
  // and the result is 13.
  std::size_t i = 0;
  while (i + 8 <= text.size() && ascii(i)) i += 8;
  // Fewer than eight bytes left, all after ASCII ones.
  if (i + 8 > text.size() && i < text.size() && text.size() >= 8 && ascii(text.size() - 8)) return text.size();
  while (i < text.size() && static_cast<uint8_t>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool DecodeUtf8(std::string_view text, std::size_t& pos, char32_t& codePoint) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    codePoint = lead;
    return true;
  }
  int length;
  // The allowed range of the second byte excludes overlong forms, encoded
  // surrogates and values above U+10FFFF.
  uint8_t secondLow = 0x80, secondHigh = 0xBF;
  // C0 and C1 could only start overlong forms, 80 to BF are continuation bytes and F5 upwards
  // exceeds U+10FFFF; they all end in the last branch as one bad byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    // The narrowed bounds put the smallest three-byte value at U+0800 and, for lead ED, the
    // largest at U+D7FF, just below the surrogates. Likewise F0 90 starts at U+10000 and F4 8F
    // ends at U+10FFFF.
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    ++pos;
    codePoint = kReplacementCharacter;
    return false;
  }
  std::size_t i = pos + 1;
  for (int k = 1; k < length; ++k, ++i) {
    const uint8_t low = k == 1 ? secondLow : 0x80;
    const uint8_t high = k == 1 ? secondHigh : 0xBF;
    if (i >= text.size() || byte(i) < low || byte(i) > high) {
      // The byte that broke the sequence isn't consumed: for E2 82 41, pos stops at 41, which the
      // next call decodes as "A".
      pos = i;
      codePoint = kReplacementCharacter;
      return false;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return true;
}

std::size_t FindIllFormedUtf8(std::string_view text) noexcept {
  // Starting after the ASCII run is sound because an ASCII byte is a whole code point, so decoding
  // begins on a boundary.
  std::size_t pos = AsciiPrefix(text);
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t codePoint;
    if (!DecodeUtf8(text, pos, codePoint)) return start;
  }
  return std::string_view::npos;
}

std::string MakeValidUtf8(std::string_view text) {
  std::size_t bad = FindIllFormedUtf8(text);
  if (bad == std::string_view::npos) return std::string(text);
  std::string out;
  // U+FFFD takes three bytes, so replacing a single bad byte grows the text by two; more
  // replacements may reallocate.
  out.reserve(text.size() + 2);
  std::size_t pos = 0;
  while (bad != std::string_view::npos) {
    out.append(text.substr(pos, bad - pos));
    out.append("\xEF\xBF\xBD");
    char32_t codePoint;
    DecodeUtf8(text, bad, codePoint);  // past the ill-formed subpart
    pos = bad;
    // The search runs on the rest of the text, so its offset is relative to pos; npos has to pass
    // through unchanged to end the loop.
    const std::size_t next = FindIllFormedUtf8(text.substr(pos));
    bad = next == std::string_view::npos ? next : pos + next;
  }
  out.append(text.substr(pos));
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: no sequence gives more units than it has bytes, as four bytes give two
  // units and shorter ones give one.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    DecodeUtf8(text, pos, cp);
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::size_t Utf16Length(std::string_view text) noexcept {
  std::size_t pos = AsciiPrefix(text);
  std::size_t count = pos;
  while (pos < text.size()) {
    char32_t cp;
    DecodeUtf8(text, pos, cp);
    count += cp < 0x10000 ? 1 : 2;
  }
  return count;
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Checked before the length is chosen, so a surrogate can't reach the three-byte branch and be
  // written as ill-formed UTF-8.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    // A high surrogate counts only with a low one right after it; otherwise just this unit is
    // replaced and the next is examined on its own.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, unit);  // an unpaired surrogate becomes U+FFFD there
  }
  return out;
}

std::string AsciiLowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLowerChar(c);
  return out;
}

std::string AsciiUpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpperChar(c);
  return out;
}

bool SameText(std::string_view a, std::string_view b) noexcept {
  // Folding never changes the length, so texts of different sizes can't match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
  return true;
}

int CompareText(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so that bytes from 0x80 up order after ASCII even where char is
    // signed.
    const auto x = static_cast<uint8_t>(AsciiLowerChar(a[i]));
    const auto y = static_cast<uint8_t>(AsciiLowerChar(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::size_t HashTextIgnoringCase(std::string_view text) noexcept {
  // 64-bit FNV-1a over the folded bytes.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    // Must fold exactly as SameText does; otherwise equal keys could land in different buckets of
    // an unordered container.
    hash ^= static_cast<uint8_t>(AsciiLowerChar(c));
    hash *= 0x100000001b3ULL;
  }
  return static_cast<std::size_t>(hash);
}

std::string WideText(const char16_t* text) { return text ? Utf16ToUtf8(std::u16string_view(text)) : std::string(); }

namespace {

template <class Char>
std::basic_string_view<Char> TrimBoth(std::basic_string_view<Char> text, std::basic_string_view<Char> blanks) noexcept {
  const std::size_t first = text.find_first_not_of(blanks);
  // Text made up of blanks alone ends here, so the search from the end below is sure to find a
  // character.
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string_view Trim(std::string_view text, std::string_view blanks) noexcept { return TrimBoth(text, blanks); }

std::u16string_view Trim(std::u16string_view text, std::u16string_view blanks) noexcept {
  return TrimBoth(text, blanks);
}

std::string_view TrimRight(std::string_view text, std::string_view blanks) noexcept {
  const std::size_t last = text.find_last_not_of(blanks);
  return last == text.npos ? std::string_view() : text.substr(0, last + 1);
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // Searching resumes behind the inserted text, so a match formed across the seam stays: removing
  // "ab" from "aabb" leaves "ab".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

void ExpandTemplate(std::string& text, std::initializer_list<TTemplateValue> values) {
  std::string placeholder;
  for (const TTemplateValue& value : values) {
    placeholder.assign("${").append(value.Name).append("}");
    ReplaceAll(text, placeholder, value.Value);
  }
}

// Collects the significant digits without point or trailing zeros, reads the exponent, then picks
// one of four layouts from the exponent and the digit count. The input must contain an 'e', since
// the digit loop stops only there.
char* LayOutDecimal(std::string_view scientific, const TDecimalLayout& layout, char* out) noexcept {
  // These limits keep the result within the buffer: at exponent -16, a sign, "0.", 15 zeros and 24
  // digits take 42 bytes.
  assert(layout.LowestFixedExponent >= -16 && layout.ScientificFrom <= 24);
  const char* p = scientific.data();
  const char* end = p + scientific.size();
  char* o = out;
  if (*p == '-') *o++ = *p++;
  char digits[24];
  int count = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') {
      assert(count < int(sizeof digits));
      digits[count++] = *p;
    }
  while (count > 1 && digits[count - 1] == '0') --count;
  ++p;  // past 'e'
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so the plus is skipped first.
  std::from_chars(p + (*p == '+'), end, exponent);

  if (exponent < layout.LowestFixedExponent || exponent >= layout.ScientificFrom) {
    *o++ = digits[0];
    if (count > 1) {
      *o++ = '.';
      o = std::copy(digits + 1, digits + count, o);
    }
    *o++ = 'E';
    o = std::to_chars(o, out + kDecimalLayoutSize, exponent).ptr;
  } else if (exponent < 0) {
    *o++ = '0';
    *o++ = '.';
    // 1.25e-03 writes "0.", then two zeros, then 125, giving 0.00125.
    o = std::fill_n(o, -exponent - 1, '0');
    o = std::copy(digits, digits + count, o);
  } else if (count <= exponent + 1) {
    // The digits end at or before the point, so zeros fill the gap: 1e+02 becomes 1 and two zeros.
    // Zero itself keeps its single digit and comes out as "0" or "0.0".
    o = std::copy(digits, digits + count, o);
    o = std::fill_n(o, exponent + 1 - count, '0');
    if (layout.PointAfterWhole) {
      *o++ = '.';
      *o++ = '0';
    }
  } else {
    // 1.25e+01 splits after two digits into 12.5; the branch before ensures that at least one
    // digit follows the point.
    o = std::copy(digits, digits + exponent + 1, o);
    *o++ = '.';
    o = std::copy(digits + exponent + 1, digits + count, o);
  }
  return o;
}

}  // namespace kz
