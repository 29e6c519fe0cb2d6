/*
 * Maps file extensions to MIME types, starting from built-in pairs that mime.types files can
 * extend. Loading has two stages with opposite precedence: LoadMIME parses a file into a string
 * list, where a repeated extension overwrites, and LoadServerMimeTable then feeds that list to
 * TMimeTable::Add, where the first entry wins. KeyOf normalises extensions both when they are
 * stored and when they are looked up, so that the two meet in the map. fLock is held shared for
 * reading and exclusively for adding.
 */
#include "Socket.Server.MIME.h"

#include <filesystem>
#include <mutex>

#include "Common.System.h"
#include "Common.StringList.h"
#include "Common.Text.h"

namespace kz {

namespace {

// The types a web server needs without any mime.types file on the system.
constexpr struct {
  const char* Extension;
  const char* MimeType;
} kBuiltInTypes[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".json", "application/json"},
    {".xml", "application/xml"},
    {".txt", "text/plain"},
    {".csv", "text/csv"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".ico", "image/vnd.microsoft.icon"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".tar", "application/x-tar"},
    {".wasm", "application/wasm"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".rtf", "application/rtf"},
    {".bin", "application/octet-stream"},
};

// The table's key: lower-case with a leading ".".
std::string KeyOf(std::string_view extension) {
  std::string key = AsciiLowerCase(extension);
  // "HTML", "html" and ".Html" all become ".html". An empty extension stays empty rather than
  // turning into a lone ".".
  if (!key.empty() && key.front() != '.') key.insert(key.begin(), '.');
  return key;
}

// Blank-separated words; runs of blanks give no empty words.
std::vector<std::string_view> Words(std::string_view line) {
  // The words are views into the caller's text, which must outlive them and stay unchanged while
  // they are used.
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    // For "text/html  html htm" the passes cut 0 to 9, 11 to 15 and 16 to 19; blanks at the end
    // leave through the break.
    const std::size_t from = line.find_first_not_of(' ', at);
    if (from == std::string_view::npos) break;
    std::size_t to = line.find(' ', from);
    if (to == std::string_view::npos) to = line.size();
    words.push_back(line.substr(from, to - from));
    at = to;
  }
  return words;
}

bool IsMimeTraceSwitch(std::string_view argument) {
  // The size test comes first because front() on an empty argument is undefined; a lone "-" is
  // refused too.
  return argument.size() > 1 && (argument.front() == '-' || argument.front() == '/') &&
         SameText(argument.substr(1), "mime-trace");
}

}  // namespace

// ---------------------------------------------------------------------------
// TMimeTable

TMimeTable::TMimeTable() {
  for (const auto& entry : kBuiltInTypes) fTypes.emplace(entry.Extension, entry.MimeType);
}

bool TMimeTable::Add(std::string_view extension, std::string_view mimeType) {
  if (extension.empty() || mimeType.empty()) return false;
  std::string key = KeyOf(extension);
  // The key is built before the lock is taken, so readers wait only for the insertion itself.
  std::unique_lock hold(fLock);
  // try_emplace leaves an existing entry untouched: a file that gives ".js" another type cannot
  // displace the built-in "text/javascript".
  return fTypes.try_emplace(std::move(key), mimeType).second;
}

std::string TMimeTable::MimeTypeOfExtension(std::string_view extension) const {
  if (extension.empty()) return {};
  const std::string key = KeyOf(extension);
  std::shared_lock hold(fLock);
  const auto found = fTypes.find(key);
  return found == fTypes.end() ? std::string() : found->second;
}

std::string TMimeTable::MimeTypeOfFile(std::string_view fileName) const {
  // The path is cut first, so that a dot in a folder name does not count: "site.d/readme" has no
  // extension, while "site.d/a.tar.gz" gives ".gz".
  const std::size_t segment = fileName.find_last_of('/');
  const std::string_view name = segment == std::string_view::npos ? fileName : fileName.substr(segment + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return MimeTypeOfExtension(name.substr(dot));
}

std::vector<std::string> TMimeTable::List() const {
  std::shared_lock hold(fLock);
  std::vector<std::string> lines;
  lines.reserve(fTypes.size());
  for (const auto& [extension, mimeType] : fTypes) lines.push_back(extension + "=" + mimeType);
  return lines;
}

// ---------------------------------------------------------------------------
// Loading

void LoadMIME(const std::string& fileName, TStrings& list, std::ostream& out) {
  out << "Loading MIME: " << fileName << '\n';
  std::error_code missing;
  // With an error code the test does not throw: a path that cannot be examined counts as missing.
  if (!std::filesystem::exists(fileName, missing)) return;
  TStringList lines;
  try {
    lines.LoadFromFile(fileName);
  } catch (const std::exception&) {
    return;  // an unreadable file is as good as none
  }
  for (int32_t i = 0; i < lines.Count(); ++i) {
    std::string line = lines[i];
    // Words splits at blanks only, so tabs have to become blanks before it runs.
    for (char& c : line)
      if (c == '\t') c = ' ';
    if (const std::size_t comment = line.find('#'); comment != std::string::npos) line.resize(comment);
    // Trimming "\r" matters for files with CRLF line ends, where it would otherwise stick to the
    // last extension.
    const std::vector<std::string_view> words = Words(Trim(line, " \r\n"));
    if (words.empty()) continue;
    const std::string mimeType = AsciiLowerCase(words.front());
    // Word 0 is the type itself; a type listed without extensions therefore adds nothing.
    for (std::size_t w = 1; w < words.size(); ++w) {
      // One extension the list refuses does not cost the others.
      try {
        list.SetValue(KeyOf(words[w]), mimeType);
      } catch (const Exception&) {
      }
    }
  }
}

const std::vector<std::string>& SystemMimeTypeFiles() {
  static const std::vector<std::string> files = {"/etc/mime.types", "/etc/htdig/mime.types",
                                                 "/etc/usr/share/webmin/mime.types"};
  return files;
}

void LoadServerMimeTable(TMimeTable& table, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& files, std::ostream& out) {
  TStringList pairs;
  // The files share one list, so overwriting works across files before the table sees any pair.
  for (const std::string& file : files) LoadMIME(file, pairs, out);
  for (int32_t i = 0; i < pairs.Count(); ++i) {
    const std::string& line = pairs[i];
    const std::size_t separator = line.find('=');
    if (separator == std::string::npos) continue;
    table.Add(line.substr(0, separator), line.substr(separator + 1));
  }
  for (const std::string& argument : arguments) {
    // The listing comes after the additions and so shows the merged table; the break below prints
    // it once even if the switch is repeated.
    if (!IsMimeTraceSwitch(argument)) continue;
    for (const std::string& line : table.List()) out << "MIME: " << line << '\n';
    break;
  }
}

}  // namespace kz
