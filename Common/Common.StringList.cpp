/*
 * Keeps a list of text lines and converts it to and from broken text, delimited text, name and
 * value pairs, streams and files. TStrings does this through Count, Get, Put, Insert and Delete,
 * while TStringList stores the lines in fItems and checks the indexes. Loading takes bytes through
 * DecodeText to SetText, which replaces the list; saving writes what GetText builds. Joining and
 * splitting follow the same delimiter, quote and strict settings, so a change to one side needs
 * its match in the other.
 */
#include "Common.StringList.h"

#include <limits>

#include "Common.Streams.h"
#include "Common.Text.h"

namespace kz {

namespace {

// Outside strict delimiting, every byte up to the blank separates items; NUL
// counts among them so that it can never stall the scan.
constexpr bool IsBlank(char c) noexcept { return static_cast<unsigned char>(c) <= ' '; }

// The bytes 0x41 0x00 give the unit 0x0041 in little-endian order and 0x4100 in big-endian order.
std::u16string Utf16Units(std::string_view bytes, bool bigEndian) {
  std::u16string units;
  units.reserve(bytes.size() / 2 + 1);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a)));
  }
  // A lone last byte cannot form a unit, so a replacement character marks the loss. The extra unit
  // reserved above is room for it.
  if (bytes.size() % 2 != 0) units.push_back(u'\uFFFD');
  return units;
}

std::string JoinDelimited(const TStrings& lines, char delimiter, char quoteChar, bool strict) {
  // A single empty item is written as two quotes, since empty text would split into no items at
  // all.
  if (lines.Count() == 1 && lines.Get(0).empty()) return std::string(2, quoteChar);
  std::string result;
  for (int32_t i = 0; i < lines.Count(); ++i) {
    if (i > 0) result += delimiter;
    const std::string& item = lines.Get(i);
    bool quote = false;
    // These are the bytes at which SplitDelimited would end or misread an unquoted item, so the
    // two tests have to agree.
    for (char c : item)
      if (c == quoteChar || c == delimiter || (!strict && IsBlank(c))) {
        quote = true;
        break;
      }
    if (!quote) {
      result += item;
      continue;
    }
    result += quoteChar;
    for (char c : item) {
      result += c;
      // Quotes inside an item are doubled, so a"b becomes "a""b" when the quote character is ".
      if (c == quoteChar) result += c;
    }
    result += quoteChar;
  }
  return result;
}

// Outside strict mode blanks separate items too. With a comma and double quotes, the text a
// b,"c,d", gives four items: a, then b, then c,d and an empty one.
void SplitDelimited(TStrings& lines, std::string_view text, char delimiter, char quoteChar, bool strict) {
  lines.Clear();
  const size_t n = text.size();
  size_t at = 0;
  const auto skipBlanks = [&] {
    if (!strict)
      while (at < n && IsBlank(text[at])) ++at;
  };
  skipBlanks();
  while (at < n) {
    std::string item;
    if (text[at] == quoteChar) {
      ++at;
      while (at < n) {
        // A doubled quote stands for one quote character, and a single one closes the item.
        // Without a closing quote, the item runs to the end of the text.
        if (text[at] != quoteChar) {
          item += text[at++];
        } else if (at + 1 < n && text[at + 1] == quoteChar) {
          item += quoteChar;
          at += 2;
        } else {
          ++at;
          break;
        }
      }
    } else {
      const size_t start = at;
      while (at < n && text[at] != delimiter && (strict || !IsBlank(text[at]))) ++at;
      item.assign(text.substr(start, at - start));
    }
    lines.Add(std::move(item));
    skipBlanks();
    if (at < n && text[at] == delimiter) {
      // A delimiter as the last byte stands before one more, empty item, which the loop would end
      // without adding.
      if (at + 1 == n) lines.Add(std::string());
      ++at;
      skipBlanks();
    }
  }
}

}  // namespace

// A byte order mark outranks the encoding argument and is removed before decoding. The argument
// decides just for bytes that carry no mark.
std::string DecodeText(std::string_view bytes, TTextEncoding encoding) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    encoding = TTextEncoding::teUTF8;
  } else if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    encoding = TTextEncoding::teUTF16LE;
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    encoding = TTextEncoding::teUTF16BE;
  }
  switch (encoding) {
    case TTextEncoding::teUTF16LE: return Utf16ToUtf8(Utf16Units(bytes, false));
    case TTextEncoding::teUTF16BE: return Utf16ToUtf8(Utf16Units(bytes, true));
    case TTextEncoding::teUTF8: break;
  }
  return MakeValidUtf8(bytes);
}

// ---------------------------------------------------------------------------
// TStrings

bool TStrings::SameStrings(std::string_view a, std::string_view b) const noexcept {
  return fCaseSensitive ? a == b : SameText(a, b);
}

int32_t TStrings::Add(std::string text) {
  // Taken before the insertion, the count is the index the new line will have.
  const int32_t index = Count();
  Insert(index, std::move(text));
  return index;
}

void TStrings::AddStrings(const TStrings& source) {
  if (&source == this) {
    // Adding from the list itself would raise Count() with each line, and the loop below would not
    // reach its end, so a copy is walked instead.
    const std::vector<std::string> copy = ToStringArray();
    for (const std::string& line : copy) Add(line);
    return;
  }
  SetCapacity(Count() + source.Count());
  for (int32_t i = 0; i < source.Count(); ++i) Add(source.Get(i));
}

void TStrings::Assign(const TStrings& source) {
  // Clearing first would wipe the source when it is this same list.
  if (&source == this) return;
  Clear();
  AddStrings(source);
}

std::vector<std::string> TStrings::ToStringArray() const {
  std::vector<std::string> result;
  result.reserve(static_cast<size_t>(Count()));
  for (int32_t i = 0; i < Count(); ++i) result.push_back(Get(i));
  return result;
}

int32_t TStrings::IndexOf(std::string_view text) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (SameStrings(Get(i), text)) return i;
  return -1;
}

int32_t TStrings::IndexOfName(std::string_view name) const {
  for (int32_t i = 0; i < Count(); ++i) {
    const std::string& line = Get(i);
    const size_t at = line.find(fNameValueSeparator);
    // Lines without a separator have no name and are passed over; the first match wins.
    if (at != std::string::npos && SameStrings(std::string_view(line).substr(0, at), name)) return i;
  }
  return -1;
}

std::string TStrings::GetName(int32_t index) const {
  const std::string& line = Get(index);
  const size_t at = line.find(fNameValueSeparator);
  return at == std::string::npos ? std::string() : line.substr(0, at);
}

std::string TStrings::GetValueFromIndex(int32_t index) const {
  const std::string& line = Get(index);
  const size_t at = line.find(fNameValueSeparator);
  // The first separator splits the line: with '=' as the separator, a=b=c has the name a and the
  // value b=c.
  return at == std::string::npos ? std::string() : line.substr(at + 1);
}

std::string TStrings::GetValue(std::string_view name) const {
  const int32_t index = IndexOfName(name);
  // A missing name and a name with an empty value give the same result here; IndexOfName tells
  // them apart.
  return index < 0 ? std::string() : GetValueFromIndex(index);
}

void TStrings::SetValue(std::string_view name, std::string_view value) {
  int32_t index = IndexOfName(name);
  // Setting an empty value removes the line, and does nothing for an unknown name.
  if (value.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  // A new name first gets an empty line at the end, so that both cases finish through Put.
  if (index < 0) index = Add(std::string());
  std::string line;
  line.reserve(name.size() + 1 + value.size());
  line.append(name).push_back(fNameValueSeparator);
  line.append(value);
  Put(index, std::move(line));
}

std::string TStrings::GetText() const {
  std::string result;
  for (int32_t i = 0; i < Count(); ++i) {
    if (i > 0) result += fLineBreak;
    result += Get(i);
  }
  // Breaks otherwise stand just between lines. An empty list gives empty text whatever the flag
  // says.
  if (fTrailingLineBreak && Count() > 0) result += fLineBreak;
  return result;
}

void TStrings::SetText(std::string_view text) {
  Clear();
  const size_t n = text.size();
  // With this line break, a lone CR or LF ends a line as well as the pair does: "a\rb\n\nc" gives
  // a, b, an empty line and c. A break at the very end opens no further line.
  if (fLineBreak == "\r\n") {
    size_t at = 0;
    while (at < n) {
      const size_t start = at;
      while (at < n && text[at] != '\r' && text[at] != '\n') ++at;
      Add(std::string(text.substr(start, at - start)));
      if (at < n && text[at] == '\r') ++at;
      if (at < n && text[at] == '\n') ++at;
    }
    return;
  }
  // An empty break would be found at once without moving on, and the loop below would not end.
  if (fLineBreak.empty()) {
    if (n > 0) Add(std::string(text));
    return;
  }
  size_t at = 0;
  while (at < n) {
    // Other breaks must match exactly: with "\n", the text "a\r\nb" gives a line that keeps its
    // CR, then b.
    const size_t found = text.find(fLineBreak, at);
    if (found == std::string_view::npos) {
      Add(std::string(text.substr(at)));
      break;
    }
    Add(std::string(text.substr(at, found - at)));
    at = found + fLineBreak.size();
  }
}

std::string TStrings::GetDelimitedText() const {
  return JoinDelimited(*this, fDelimiter, fQuoteChar, fStrictDelimiter);
}

void TStrings::SetDelimitedText(std::string_view text) {
  SplitDelimited(*this, text, fDelimiter, fQuoteChar, fStrictDelimiter);
}

// Comma text uses fixed settings, whatever delimiter, quote character and strictness the list has.
std::string TStrings::GetCommaText() const { return JoinDelimited(*this, ',', '"', false); }

void TStrings::SetCommaText(std::string_view text) { SplitDelimited(*this, text, ',', '"', false); }

void TStrings::LoadFromStream(TStream& stream, TTextEncoding encoding) {
  // Loading starts at the stream's current position. A position beyond the end gives a negative
  // count, which becomes 0 and leaves the list empty.
  const int64_t count = stream.GetSize() - stream.GetPosition();
  std::string bytes(static_cast<size_t>(std::max<int64_t>(count, 0)), '\0');
  stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Reading and decoding finish before SetText clears the list, so a failed read keeps the old
  // lines.
  SetText(DecodeText(bytes, encoding));
}

// Writes the text's bytes as they are, with no byte order mark in front.
void TStrings::SaveToStream(TStream& stream) const {
  const std::string text = GetText();
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

void TStrings::LoadFromFile(const std::string& fileName, TTextEncoding encoding) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file, encoding);
}

void TStrings::SaveToFile(const std::string& fileName) const {
  TFileStream file(fileName, fmCreate);
  SaveToStream(file);
}

// ---------------------------------------------------------------------------
// TStringList

const std::string& TStringList::Get(int32_t index) const {
  if (index < 0 || index >= Count()) throw EArgumentOutOfRangeException();
  return fItems[static_cast<size_t>(index)];
}

void TStringList::Put(int32_t index, std::string text) {
  if (index < 0 || index >= Count()) throw EArgumentOutOfRangeException();
  fItems[static_cast<size_t>(index)] = std::move(text);
}

void TStringList::Insert(int32_t index, std::string text) {
  // The count itself is a valid index here, unlike in Get, Put and Delete: it appends.
  if (index < 0 || index > Count()) throw EArgumentOutOfRangeException();
  // Indexes and counts are 32-bit, so one more line would no longer fit them.
  if (Count() == std::numeric_limits<int32_t>::max()) throw EArgumentOutOfRangeException("String list is full");
  fItems.insert(fItems.begin() + index, std::move(text));
}

void TStringList::Delete(int32_t index) {
  if (index < 0 || index >= Count()) throw EArgumentOutOfRangeException();
  fItems.erase(fItems.begin() + index);
}

void TStringList::SetCapacity(int32_t capacity) {
  // Reserving can grow the storage but does not shrink it, and the lines stay as they are.
  if (capacity > 0) fItems.reserve(static_cast<size_t>(capacity));
}

}  // namespace kz
