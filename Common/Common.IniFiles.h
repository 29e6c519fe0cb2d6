// INI files held in memory: "[Section]" headers and "Key=Value" lines.
// Section and key names are trimmed of surrounding blanks wherever they are
// read, written or looked up, and match ignoring ASCII case; values are kept as text,
// exactly as written after the first "=" (surrounding blanks trimmed). Lines
// that are not entries (comments starting with ";" or "#", blank lines,
// anything else) and the order of everything are kept when the file is
// written again. UpdateFile replaces the file atomically: a reader sees the
// old content or the new one, never a mix, and a failed write leaves the old
// file as it was.
//
// Not thread-safe: one owner at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common.System.h"

namespace kz {

// A file that cannot be read or written as an INI file.
class EIniFileException : public Exception {
 public:
  using Exception::Exception;
};

class TIniFile {
 public:
  // Loads the file when it exists; a missing file gives an empty INI whose
  // UpdateFile creates it. An unreadable file or one that is not UTF-8 text
  // raises EIniFileException naming the file.
  explicit TIniFile(std::string fileName);
  virtual ~TIniFile() = default;

  const std::string& FileName() const noexcept { return fFileName; }

  std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
  // The default when the key is missing or its value is not a whole number.
  int64_t ReadInteger(std::string_view section, std::string_view key, int64_t defaultValue) const;
  // A whole number: 0 is false, any other true; otherwise the default.
  bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

  // Replaces the value of the first entry of that key, or appends the entry
  // at the end of the section (creating the section at the end of the file).
  // Keys and values must not hold line breaks; a key must not hold "=" and
  // must not start with "[" (EIniFileException).
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int64_t value);
  // Written as "1" or "0".
  void WriteBool(std::string_view section, std::string_view key, bool value);

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // The keys of a section in file order (first occurrence of each).
  std::vector<std::string> ReadSection(std::string_view section) const;
  std::vector<std::string> ReadSections() const;
  void EraseSection(std::string_view section);
  void DeleteKey(std::string_view section, std::string_view key);

  // The whole content as it would be written.
  std::string GetText() const;
  void SetText(std::string_view text);

  // Writes the content to FileName: a temporary file beside it, flushed to
  // disk, then renamed over the old one (whose permissions it keeps).
  void UpdateFile();

 protected:
  // Runs after the temporary file is complete and before it replaces the
  // file; a throwing override stops the update (tests use it).
  virtual void BeforeReplace(const std::string& temporaryPath);

 private:
  struct TLine {
    std::string text;  // the line as read or as composed by a write
    std::string key;   // empty when the line is not an entry
    std::string value;
  };
  struct TSection {
    std::string name;    // empty for the lines before the first header
    std::string header;  // the header line as read
    std::vector<TLine> lines;
  };

  const TSection* FindSection(std::string_view section) const;
  TSection* FindSection(std::string_view section);
  static const TLine* FindEntry(const TSection& section, std::string_view key);

  std::string fFileName;
  std::vector<TSection> fSections;  // fSections[0] holds the lines before any header
};

}  // namespace kz
