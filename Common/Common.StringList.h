// Ordered lists of texts: the abstract TStrings with its text forms (lines,
// delimited and comma text, name=value lines) and the TStringList that holds
// them in memory. Lists are plain objects used by one thread at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "Common.System.h"

namespace kz {

class TStream;

// Encodings of text files; a byte-order mark at the start overrides the one
// given.
enum class TTextEncoding : uint8_t { teUTF8, teUTF16LE, teUTF16BE };

// The bytes of a text file as UTF-8 text: a UTF-8 or UTF-16 byte-order mark
// decides the encoding and is dropped, otherwise `encoding` applies. Never
// fails: ill-formed UTF-8, an unpaired surrogate or an odd last UTF-16 byte
// becomes U+FFFD.
std::string DecodeText(std::string_view bytes, TTextEncoding encoding = TTextEncoding::teUTF8);

// The text operations over any list of texts. Indices are 0-based; an index
// out of range raises EArgumentOutOfRangeException.
//
// Settings and what they mean:
// - LineBreak ("\r\n"): ends every line of GetText. SetText splits at CR LF,
//   LF or CR while it is "\r\n", otherwise only at LineBreak itself.
// - TrailingLineBreak (true): whether GetText ends the last line too.
// - Delimiter (','), QuoteChar ('"'), StrictDelimiter (false): the delimited
//   text. Unless strict, blanks and control characters separate items too.
// - NameValueSeparator ('='): splits name=value lines.
// - CaseSensitive (false): IndexOf and IndexOfName compare ignoring ASCII
//   case unless set.
class TStrings : public TObject {
 public:
  TStrings() = default;
  TStrings(const TStrings&) = default;
  TStrings& operator=(const TStrings&) = default;

  virtual int32_t Count() const noexcept = 0;
  virtual const std::string& Get(int32_t index) const = 0;
  virtual void Put(int32_t index, std::string text) = 0;
  // 0 <= index <= Count().
  virtual void Insert(int32_t index, std::string text) = 0;
  virtual void Delete(int32_t index) = 0;
  virtual void Clear() noexcept = 0;
  // A hint for the number of lines to come; never drops lines.
  virtual void SetCapacity(int32_t capacity) = 0;

  const std::string& operator[](int32_t index) const { return Get(index); }
  bool IsEmpty() const noexcept { return Count() == 0; }

  // Appends; returns the new line's index.
  int32_t Add(std::string text);
  void AddStrings(const TStrings& source);
  // Replaces the lines by those of `source`; this list's settings stay.
  void Assign(const TStrings& source);
  std::vector<std::string> ToStringArray() const;

  // First index of the text, -1 when absent.
  int32_t IndexOf(std::string_view text) const;

  // Name=value lines. A line without the separator has the empty name and the
  // empty value. GetValue of a missing name is the empty text; SetValue with
  // the empty value deletes the line, otherwise replaces the first line of
  // that name or appends one.
  int32_t IndexOfName(std::string_view name) const;
  std::string GetName(int32_t index) const;
  std::string GetValue(std::string_view name) const;
  void SetValue(std::string_view name, std::string_view value);
  // The text after the first separator of the line; empty without one.
  std::string GetValueFromIndex(int32_t index) const;

  std::string GetText() const;
  // Replaces all lines. The empty text gives no lines; a text that ends with
  // a line break gives no empty line after it.
  void SetText(std::string_view text);

  // Items joined by Delimiter. An item holding the delimiter, the quote
  // character or (unless strict) a blank or control character is quoted,
  // quotes inside doubled; a list of one empty item gives two quotes.
  std::string GetDelimitedText() const;
  // Replaces all lines by the items of the text; a quoted item ends at its
  // closing quote (an unclosed one at the end of the text), two quotes inside
  // stand for one; a delimiter at the end adds an empty item.
  void SetDelimitedText(std::string_view text);
  // The delimited text with ',' and '"', never strict.
  std::string GetCommaText() const;
  void SetCommaText(std::string_view text);

  // LoadFromStream reads from the position to the end (see DecodeText);
  // SaveToStream writes GetText as UTF-8 without a byte-order mark.
  void LoadFromStream(TStream& stream, TTextEncoding encoding = TTextEncoding::teUTF8);
  void SaveToStream(TStream& stream) const;
  void LoadFromFile(const std::string& fileName, TTextEncoding encoding = TTextEncoding::teUTF8);
  void SaveToFile(const std::string& fileName) const;

  const std::string& GetLineBreak() const noexcept { return fLineBreak; }
  void SetLineBreak(std::string lineBreak) { fLineBreak = std::move(lineBreak); }
  bool GetTrailingLineBreak() const noexcept { return fTrailingLineBreak; }
  void SetTrailingLineBreak(bool value) noexcept { fTrailingLineBreak = value; }
  char GetDelimiter() const noexcept { return fDelimiter; }
  void SetDelimiter(char value) noexcept { fDelimiter = value; }
  char GetQuoteChar() const noexcept { return fQuoteChar; }
  void SetQuoteChar(char value) noexcept { fQuoteChar = value; }
  bool GetStrictDelimiter() const noexcept { return fStrictDelimiter; }
  void SetStrictDelimiter(bool value) noexcept { fStrictDelimiter = value; }
  char GetNameValueSeparator() const noexcept { return fNameValueSeparator; }
  void SetNameValueSeparator(char value) noexcept { fNameValueSeparator = value; }
  bool GetCaseSensitive() const noexcept { return fCaseSensitive; }
  void SetCaseSensitive(bool value) noexcept { fCaseSensitive = value; }

 protected:
  bool SameStrings(std::string_view a, std::string_view b) const noexcept;

  std::string fLineBreak = "\r\n";
  bool fTrailingLineBreak = true;
  char fDelimiter = ',';
  char fQuoteChar = '"';
  bool fStrictDelimiter = false;
  char fNameValueSeparator = '=';
  bool fCaseSensitive = false;
};

// Lines in insertion order, duplicates allowed. Copies copy lines and
// settings.
class TStringList final : public TStrings {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> lines) : fItems(lines) {}

  int32_t Count() const noexcept override { return static_cast<int32_t>(fItems.size()); }
  const std::string& Get(int32_t index) const override;
  void Put(int32_t index, std::string text) override;
  void Insert(int32_t index, std::string text) override;
  void Delete(int32_t index) override;
  void Clear() noexcept override { fItems.clear(); }
  void SetCapacity(int32_t capacity) override;

  auto begin() const noexcept { return fItems.begin(); }
  auto end() const noexcept { return fItems.end(); }

 private:
  std::vector<std::string> fItems;
};

}  // namespace kz
