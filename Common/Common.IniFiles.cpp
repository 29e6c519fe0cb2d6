/*
 * Parses INI text into sections of lines, answers lookups by scanning them, and writes the whole
 * back through a temporary file. Each line keeps its original text beside the parsed key and
 * value, so comments and unknown lines survive a rewrite. An empty key marks a line that is not an
 * entry, and section 0 exists even in an empty INI and holds what precedes the first header.
 * Writes and deletions change memory only; nothing reaches the disk until UpdateFile.
 */
#include "Common.IniFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "Common.Text.h"

namespace kz {

namespace {

bool IsComment(std::string_view trimmed) { return !trimmed.empty() && (trimmed[0] == ';' || trimmed[0] == '#'); }

std::string ErrnoText(int code) { return std::strerror(code); }

// A break inside a name or value would turn one entry into several lines at the next load.
void CheckNoLineBreak(std::string_view text, const char* what) {
  if (text.find_first_of("\r\n") != std::string_view::npos)
    throw EIniFileException(std::string("An INI ") + what + " cannot hold a line break");
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : fFileName(std::move(fileName)) {
  // Section 0 must exist before the early return for a missing file, because the other methods
  // count on it.
  fSections.push_back(TSection{});
  const int fd = ::open(fFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw EIniFileException("Cannot open file \"" + fFileName + "\": " + ErrnoText(errno));
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first, since close may overwrite it.
      const int error = errno;
      ::close(fd);
      throw EIniFileException("Cannot read file \"" + fFileName + "\": " + ErrnoText(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Drops a UTF-8 byte order mark, which would otherwise become part of the first line and hide a
  // header there. UpdateFile writes the file without it.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  if (!IsValidUtf8(text)) throw EIniFileException("File \"" + fFileName + "\" is not UTF-8 text");
  SetText(text);
}

// Replaces all content. A final line break does not produce an extra empty line: "a=1" with or
// without one gives a single line.
void TIniFile::SetText(std::string_view text) {
  fSections.assign(1, TSection{});
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end;
    // One line break: CR LF, LF or CR.
    if (start < text.size() && text[start] == '\r') ++start;
    if (start < text.size() && text[start] == '\n' && (start == end || text[end] == '\r')) ++start;

    const std::string_view trimmed = Trim(line);
    // The size test also protects front and back from an empty line. "[ Main ]" gets the name
    // "Main" but keeps its header text as read. A repeated header starts another section of the
    // same name, and lookups use the first.
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
      fSections.push_back(TSection{std::string(Trim(trimmed.substr(1, trimmed.size() - 2))), std::string(line), {}});
      continue;
    }
    TLine entry{std::string(line), {}, {}};
    const size_t equals = trimmed.find('=');
    // Splits at the first "=": "a = b=c" gives key "a" and value "b=c". A line starting with "="
    // is kept as plain text, so a parsed key is never empty.
    if (!IsComment(trimmed) && equals != std::string_view::npos && equals > 0) {
      entry.key = std::string(Trim(trimmed.substr(0, equals)));
      entry.value = std::string(Trim(trimmed.substr(equals + 1)));
    }
    fSections.back().lines.push_back(std::move(entry));
  }
}

// Ends every line with a single LF, whatever break it was read with, and adds one to a last line
// that had none.
std::string TIniFile::GetText() const {
  std::string text;
  for (size_t i = 0; i < fSections.size(); ++i) {
    const TSection& section = fSections[i];
    if (i > 0) text += (section.header.empty() ? "[" + section.name + "]" : section.header) + "\n";
    for (const TLine& line : section.lines) text += line.text + "\n";
  }
  return text;
}

// The search starts at 1, so the lines before the first header cannot be reached by name, not even
// by an empty one.
const TIniFile::TSection* TIniFile::FindSection(std::string_view section) const {
  section = Trim(section);
  for (size_t i = 1; i < fSections.size(); ++i)
    if (SameText(fSections[i].name, section)) return &fSections[i];
  return nullptr;
}

// The cast is sound because the object itself is not const here. The pointer is valid only until a
// section is added or removed.
TIniFile::TSection* TIniFile::FindSection(std::string_view section) {
  return const_cast<TSection*>(std::as_const(*this).FindSection(section));
}

// Returns the first match, so the earlier of two equal keys wins. The empty-key test keeps a blank
// key from matching comments and blank lines.
const TIniFile::TLine* TIniFile::FindEntry(const TSection& section, std::string_view key) {
  key = Trim(key);
  for (const TLine& line : section.lines)
    if (!line.key.empty() && SameText(line.key, key)) return &line;
  return nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
  if (const TSection* found = FindSection(section))
    if (const TLine* entry = FindEntry(*found, key)) return entry->value;
  return std::string(defaultValue);
}

int64_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int64_t defaultValue) const {
  const std::string text = ReadString(section, key, "");
  int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars accepts a minus sign but no plus sign, so "+5" needs this step to read as 5. "12x"
  // stops before the end, and a number beyond 64 bits reports an error; both give the default.
  if (first != last && *first == '+') ++first;
  auto [end, error] = std::from_chars(first, last, value);
  if (text.empty() || error != std::errc() || end != last) return defaultValue;
  return value;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
  // "2" is true, while the word "true" is not a number and gives the default.
  return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // All checks come before the first change, so a rejected call leaves the content untouched.
  CheckNoLineBreak(section, "section name");
  CheckNoLineBreak(key, "key");
  CheckNoLineBreak(value, "value");
  const std::string_view trimmedKey = Trim(key);
  // A leading "[" could turn the entry into a header: key "[a" with value "b]" would be written as
  // "[a=b]". An "=" in the key would move the split on reload.
  if (trimmedKey.empty() || trimmedKey.find('=') != std::string_view::npos || trimmedKey.front() == '[')
    throw EIniFileException("Invalid INI key \"" + std::string(key) + "\"");
  if (section.find(']') != std::string_view::npos)
    throw EIniFileException("Invalid INI section name \"" + std::string(section) + "\"");

  // Written as the reader gives it back, so the name found after a reload is
  // the one written.
  const std::string_view trimmedSection = Trim(section);
  TSection* target = FindSection(trimmedSection);
  if (!target) {
    fSections.push_back(TSection{std::string(trimmedSection), "[" + std::string(trimmedSection) + "]", {}});
    // Taken after push_back, which may move the sections in memory.
    target = &fSections.back();
  }
  if (auto* entry = const_cast<TLine*>(FindEntry(*target, trimmedKey))) {
    // The key keeps the spelling already in the file: writing "NAME" over "name = x" gives "name="
    // and the new value. The stored value is trimmed, so reading it now and after a reload gives
    // the same.
    entry->text = entry->key + "=" + std::string(value);
    entry->value = std::string(Trim(value));
    return;
  }
  // A key starting with ";" or "#" makes a comment line, stored with an empty key just as SetText
  // would read it, so lookups do not find it.
  TLine line{std::string(trimmedKey) + "=" + std::string(value), IsComment(trimmedKey) ? std::string() : std::string(trimmedKey), std::string(Trim(value))};
  // Append after the last non-blank line of the section, so a blank line that
  // separates it from the next section stays at its end.
  auto at = target->lines.end();
  while (at != target->lines.begin() && Trim((at - 1)->text).empty()) --at;
  // In a section with nothing but blank lines the entry lands directly under the header.
  target->lines.insert(at, std::move(line));
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

bool TIniFile::SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }

// Tells an entry with an empty value from a missing one, which ReadString with an empty default
// cannot.
bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  const TSection* found = FindSection(section);
  return found && FindEntry(*found, key);
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  const TSection* found = FindSection(section);
  if (!found) return keys;
  for (const TLine& line : found->lines) {
    if (line.key.empty()) continue;
    bool seen = false;
    // With "A=1" and "a=2" only "A" is listed, matching the entry that ReadString finds.
    for (const auto& key : keys) seen = seen || SameText(key, line.key);
    if (!seen) keys.push_back(line.key);
  }
  return keys;
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> names;
  // Repeated headers are not merged, so a name can appear more than once.
  for (size_t i = 1; i < fSections.size(); ++i) names.push_back(fSections[i].name);
  return names;
}

// Removes each section of that name, since a remaining duplicate would become the one lookups
// find. After an erase the next section moves to index i, so i advances only when nothing was
// removed.
void TIniFile::EraseSection(std::string_view section) {
  for (size_t i = 1; i < fSections.size();) {
    if (SameText(fSections[i].name, section))
      fSections.erase(fSections.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
}

void TIniFile::DeleteKey(std::string_view section, std::string_view key) {
  TSection* found = FindSection(section);
  if (!found) return;
  // Duplicates of the key go too; otherwise a later one would take the place of the deleted value.
  std::erase_if(found->lines, [&](const TLine& line) { return !line.key.empty() && SameText(line.key, key); });
}

void TIniFile::BeforeReplace(const std::string&) {}

void TIniFile::UpdateFile() {
  const std::string text = GetText();
  // Being in the same directory keeps the temporary file on the same file system, which rename
  // requires.
  std::string temporary = fFileName + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw EIniFileException("Cannot create a temporary file for \"" + fFileName + "\": " + ErrnoText(errno));

  // Removes the temporary file unless the rename took it.
  struct TCleanup {
    const std::string& path;
    bool done = false;
    ~TCleanup() {
      if (!done) ::unlink(path.c_str());
    }
  } cleanup{temporary};

  struct stat existing {};
  // mkstemp creates the file readable by its owner only, so the mode is set explicitly: that of
  // the old file, or 0644 for a new one.
  const mode_t mode = ::stat(fFileName.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : mode_t(0644);
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t written = 0; ok && written < text.size();) {
    // write may take only part of the data, so the loop continues from the count already written.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that the final name does not come to stand for data still
  // unwritten after a crash.
  ok = ok && ::fsync(fd) == 0;
  const int writeError = errno;
  ::close(fd);
  if (!ok) throw EIniFileException("Cannot write file \"" + fFileName + "\": " + ErrnoText(writeError));

  // If this throws, TCleanup removes the temporary file and the old file stays in place.
  BeforeReplace(temporary);
  if (::rename(temporary.c_str(), fFileName.c_str()) != 0)
    throw EIniFileException("Cannot replace file \"" + fFileName + "\": " + ErrnoText(errno));
  cleanup.done = true;
}

}  // namespace kz
