/*
 * Turns parsed request lines and headers into a request object and sends a response object back
 * through an output that hides whether the connection uses TLS. On the request side, raw headers
 * are collected before ProcessHeaders interprets them, and ReadData then merges body and query
 * parameters. On the response side, WriteData either sends a file or stream at once or prepares a
 * JSON text, which WriteContent sends. Each sending path passes through HeaderBlock, which
 * completes and checks the header and refuses to run again after it has succeeded. Date, URL and
 * Basic-credential helpers serve both sides.
 */
#include "Socket.HTTP.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include "Common.Json.h"
#include "Common.Serialization.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Socket.Connection.h"
#include "Socket.Server.MIME.h"

namespace kz {

namespace {

// The unit in which file and stream bodies are copied through memory, so a large body does not
// have to fit there whole.
constexpr int64_t kFileBlock = 65536;
constexpr TSerializationOptions kBodyReadOptions{TSerializationOption::soPreferText, TSerializationOption::soJSON};
constexpr std::string_view kJsonContentType = "application/json";

// Fixed English names, because the date format of HTTP does not follow the locale. Index 0 is
// Sunday, which the weekday arithmetic in FormatHTTPDate relies on.
const std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reason phrases for the status line. SetResponseNo looks codes up here and supplies its own text
// for a code that has no row.
const std::map<int32_t, const char*>& StatusTexts() {
  static const std::map<int32_t, const char*> texts = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Moved Temporarily"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method not allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Long"},
      {414, "Request-URI Too Long. 256 Chars max"},
      {415, "Unsupported Media Type"},
      {417, "Expectation Failed"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway timeout"},
      {505, "HTTP version not supported"},
      {511, "Network Authentication Required"},
  };
  return texts;
}

// The value 0 to 15 of a hexadecimal digit in either case, or -1 for another character.
// DecodeURLText combines two of them: "2F" gives 2 * 16 + 15 = 47, which is "/".
int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLowerChar(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The whole text must be a number: "12x", " 12", "+12" and "" all fail. After a failure such as
// "12x" the value may already hold 12, so callers must go by the result.
bool ReadNumber(std::string_view text, int& value) noexcept {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Compares case-sensitively and returns 1 to 12. The 0 for an unknown name is not an error here;
// ParseHTTPDate rejects it before encoding the date.
int MonthOf(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kMonthNames.size(); ++i)
    if (name == kMonthNames[i]) return static_cast<int>(i) + 1;
  return 0;
}

// "hh:mm:ss"
bool ReadClock(std::string_view text, TDateTimeParts& parts) noexcept {
  // The length test comes first, so the fixed indexes stay within the text. Only the shape is
  // tested: "25:00:00" passes, and its range is left to the later encoding.
  return text.size() == 8 && text[2] == ':' && text[5] == ':' && ReadNumber(text.substr(0, 2), parts.Hour) &&
         ReadNumber(text.substr(3, 2), parts.Minute) && ReadNumber(text.substr(6, 2), parts.Second);
}

// Splits at blanks, and a run of blanks yields no empty word. The date "Sun Nov  6 08:49:37 1994"
// therefore gives five words despite its double blank. The words are views into the text and must
// not outlive it.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] != ' ') ++at;
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  return words;
}

// RFC 9110 token characters.
bool IsToken(std::string_view name) noexcept {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (const char c : name) {
    // Explicit ranges instead of isalnum, so neither the locale nor a byte above 127 can widen the
    // set.
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Guards every line that HeaderBlock writes. A line break inside a value would end its header line
// early and turn the rest into further headers or body.
void CheckHeader(std::string_view name, std::string_view value) {
  if (!IsToken(name)) throw EHTTPHeaderError(fmt::format("Invalid HTTP header name \"{}\"", name));
  // The length 3 is needed because the literal holds a NUL, at which a view built from the plain
  // pointer would end.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw EHTTPHeaderError(fmt::format("HTTP header {} holds a line break or NUL", name));
}

// Replaces all lines of that name, compared without case, by one new line at the end. Headers that
// may occur several times are therefore pushed directly instead.
void SetLine(std::vector<THTTPHeader>& lines, std::string_view name, std::string value) {
  std::erase_if(lines, [name](const THTTPHeader& line) { return SameText(line.Name, name); });
  lines.push_back({std::string(name), std::move(value)});
}

// UTF-8 as ISO-8859-1; characters beyond U+00FF become "?".
std::string Utf8ToLatin1(std::string_view text) {
  std::string latin;
  latin.reserve(text.size());
  // Works on UTF-16 units. U+00E9 becomes the single byte E9, while U+1F600 arrives as D83D DE00:
  // the first unit gives "?" and the second is skipped, so one character leaves one mark.
  for (const char16_t c : Utf8ToUtf16(text)) {
    if (c >= 0xDC00 && c <= 0xDFFF) continue;  // the second half of a pair, already a "?"
    latin += c <= 0xFF ? static_cast<char>(c) : '?';
  }
  return latin;
}

// An empty name counts as UTF-8, so a response without a character set sends its text unchanged.
bool IsUtf8(std::string_view charSet) noexcept {
  return charSet.empty() || SameText(charSet, "utf-8") || SameText(charSet, "utf8");
}

bool IsLatin1(std::string_view charSet) noexcept {
  return SameText(charSet, "iso-8859-1") || SameText(charSet, "latin1") || SameText(charSet, "us-ascii");
}

// Keeps the milliseconds and drops the finer part of the file's modification time. HTTP dates hold
// whole seconds, which is why SmartServeFile compares with a tolerance.
TDateTime FileTime(const struct stat& status) {
  const int64_t milliseconds = int64_t{status.st_mtim.tv_sec} * 1000 + int64_t{status.st_mtim.tv_nsec} / 1'000'000;
  return UnixMillisecondsToDateTime(milliseconds);
}

// The descriptor of a file opened for reading, closed with the holder.
class TOpenFile {
 public:
  TOpenFile() = default;
  // A copy would close the same descriptor twice, and by the second close its number could belong
  // to another file.
  TOpenFile(const TOpenFile&) = delete;
  TOpenFile& operator=(const TOpenFile&) = delete;
  ~TOpenFile() {
    // Also covers a failed Open: when the opened object turns out not to be a regular file, the
    // descriptor is kept until this point.
    if (fDescriptor >= 0) ::close(fDescriptor);
  }
  // False for a missing file and for anything but a regular file; a file
  // that exists but cannot be opened raises EFOpenError. O_NONBLOCK keeps a
  // FIFO without a writer from blocking the open.
  bool Open(const std::string& fileName) {
    fDescriptor = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fDescriptor < 0) {
      // Saved first, since building the message may change errno.
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR || error == ENXIO) return false;
      throw EFOpenError(fmt::format("Cannot open file \"{}\". {}", fileName, std::strerror(error)));
    }
    // Asks the open descriptor rather than the path, so type, size and time belong to the very
    // file that will be sent, even if the path is replaced meanwhile.
    if (::fstat(fDescriptor, &fStatus) != 0 || !S_ISREG(fStatus.st_mode)) return false;
    return true;
  }
  int Descriptor() const noexcept { return fDescriptor; }
  const struct stat& Status() const noexcept { return fStatus; }

 private:
  int fDescriptor = -1;
  // Meaningful once Open has returned true; until then it may be all zeros.
  struct stat fStatus {};
};

}  // namespace

// ---------------------------------------------------------------------------
// Texts of the protocol

std::string FormatHTTPDate(TDateTime utc) {
  const TDateTimeParts parts = DecodeDateTime(utc);
  // Rounds towards minus infinity, so times before day 0 still fall on their own day. Day 34644 is
  // 6 November 1994: (34644 + 6) % 7 = 0, a Sunday. For day -7 the first remainder is -1, and
  // adding 7 brings it to 6, a Saturday.
  const int64_t days = static_cast<int64_t>(std::floor(utc));
  // 1899-12-30 was a Saturday.
  const int64_t weekday = ((days + 6) % 7 + 7) % 7;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDayNames[static_cast<std::size_t>(weekday)],
                     parts.Day, kMonthNames[static_cast<std::size_t>(parts.Month - 1)], parts.Year, parts.Hour,
                     parts.Minute, parts.Second);
}

// Accepts the three date forms of HTTP and tells them apart by their word count: 6, 4 or 5. The
// weekday name is not compared with the date. On false the caller's utc is left as it was.
bool ParseHTTPDate(std::string_view text, TDateTime& utc) noexcept {
  const std::vector<std::string_view> words = Words(Trim(text));
  TDateTimeParts parts;
  if (words.size() == 6 && words[0].size() == 4 && words[0][3] == ',' && words[5] == "GMT") {
    // Sun, 06 Nov 1994 08:49:37 GMT
    parts.Month = MonthOf(words[2]);
    if (words[1].size() != 2 || words[3].size() != 4 || !ReadNumber(words[1], parts.Day) ||
        !ReadNumber(words[3], parts.Year) || !ReadClock(words[4], parts))
      return false;
  } else if (words.size() == 4 && words[0].ends_with(',') && words[3] == "GMT") {
    // Sunday, 06-Nov-94 08:49:37 GMT
    const std::string_view date = words[1];
    if (date.size() != 9 || date[2] != '-' || date[6] != '-' || !ReadNumber(date.substr(0, 2), parts.Day) ||
        !ReadNumber(date.substr(7, 2), parts.Year) || !ReadClock(words[2], parts))
      return false;
    parts.Month = MonthOf(date.substr(3, 3));
    // Two-digit years pivot at 70: 94 becomes 1994, 70 becomes 1970, and 69 becomes 2069.
    parts.Year += parts.Year < 70 ? 2000 : 1900;
  } else if (words.size() == 5 && words[0].size() == 3) {
    // Sun Nov  6 08:49:37 1994
    parts.Month = MonthOf(words[1]);
    // The day may have one digit here, since this form pads it with a blank that Words has
    // removed.
    if (words[2].size() > 2 || words[4].size() != 4 || !ReadNumber(words[2], parts.Day) ||
        !ReadClock(words[3], parts) || !ReadNumber(words[4], parts.Year))
      return false;
  } else {
    return false;
  }
  TDateTime result = 0;
  // An unknown month name from any of the three forms ends here. Encoding into a local result
  // keeps utc untouched when the parts do not form a date.
  if (parts.Month == 0 || !TryEncodeDateTime(parts, result)) return false;
  utc = result;
  return true;
}

// Decodes in a single pass, so "%2541" gives "%41" and is not decoded again. With plusAsSpace,
// "a%20b+c" gives "a b c". The result may hold any byte, including NUL, and is not tested for
// valid UTF-8.
std::string DecodeURLText(std::string_view text, bool plusAsSpace) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape that is cut off or has other characters than hexadecimal digits is kept literally:
    // "100%" and "%zz" come out unchanged.
    if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      decoded += ' ';
    } else {
      decoded += c;
    }
  }
  return decoded;
}

// Splits the credentials without verifying them. Another scheme or undecodable Base64 returns
// false and leaves both outputs unchanged.
bool ParseBasicAuthentication(std::string_view scheme, std::string_view data, std::string& userName,
                              std::string& password) {
  if (!SameText(scheme, "Basic")) return false;
  std::vector<uint8_t> bytes;
  try {
    bytes = DecodeBase64(data);
  } catch (const Exception&) {
    return false;
  }
  // Taken as UTF-8, as browsers send it: read as 7-bit text, every
  // non-ASCII password would collapse into a few question marks.
  const std::string credentials(bytes.begin(), bytes.end());
  // The first colon separates, so a password may contain more of them: "amy:a:b" gives the user
  // "amy" and the password "a:b". Without a colon the whole text is the user name and the password
  // is empty.
  const std::size_t colon = credentials.find(':');
  userName = credentials.substr(0, colon);
  password = colon == std::string::npos ? std::string() : credentials.substr(colon + 1);
  return true;
}

// Builds the value of a Set-Cookie line. Nothing is quoted or escaped; HeaderBlock checks the
// finished text for line breaks.
std::string THTTPCookie::ServerForm() const {
  std::string form = Name + "=" + Value;
  if (!Path.empty()) form += "; Path=" + Path;
  if (!Domain.empty()) form += "; Domain=" + Domain;
  if (Expires != 0) form += "; Expires=" + FormatHTTPDate(Expires);
  // Zero is a real value and is written as "Max-Age=0"; a negative number means the attribute is
  // absent.
  if (MaxAge >= 0) form += fmt::format("; Max-Age={}", MaxAge);
  if (Secure) form += "; Secure";
  if (HttpOnly) form += "; HttpOnly";
  if (!SameSite.empty()) form += "; SameSite=" + SameSite;
  return form;
}

// ---------------------------------------------------------------------------
// Outputs

int64_t THTTPOutput::SendFile(int fileDescriptor, int64_t offset, int64_t count) {
  // The general path, which copies blocks through memory and so works over any Write. A count of
  // 150000 goes out as 65536, 65536 and 18928 bytes if each read is full. The result is below
  // count when the file ends early.
  std::string block;
  int64_t sent = 0;
  while (sent < count) {
    block.resize(static_cast<std::size_t>(std::min(kFileBlock, count - sent)));
    // Reads at an explicit offset and so neither uses nor moves the descriptor's own file
    // position.
    const ssize_t got = ::pread(fileDescriptor, block.data(), block.size(), offset + sent);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw EReadError(fmt::format("File read error. {}", std::strerror(errno)));
    if (got == 0) break;  // the file became shorter
    // A read may return less than was asked for; without this the stale tail of the block would be
    // sent too.
    block.resize(static_cast<std::size_t>(got));
    Write(block);
    sent += got;
  }
  return sent;
}

void TTcpHTTPOutput::Write(std::span<const std::string_view> pieces) { fConnection.Write(pieces); }

int64_t TTcpHTTPOutput::SendFile(int fileDescriptor, int64_t offset, int64_t count) {
  // The kernel's sendfile would put plain file bytes on the socket and bypass the encryption, so a
  // TLS connection takes the copying path.
  if (fConnection.IsTls()) return THTTPOutput::SendFile(fileDescriptor, offset, count);
  // Held for the whole transfer, so that no other thread's write lands in the middle of the body.
  const std::unique_lock<std::recursive_mutex> writes = fConnection.LockWrites();
  if (!fConnection.Connected()) throw ENotConnected("Not Connected");
  const int socket = fConnection.NativeDescriptor();
  // sendfile has no MSG_NOSIGNAL: a peer that went away raises SIGPIPE, so
  // the signal is blocked on this thread for the transfer and a pending one
  // taken back before it is unblocked.
  sigset_t pipe, previous;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  // A SIGPIPE that was already pending belongs to someone else and must not be swallowed by the
  // clean-up below.
  const bool wasPending = [&] {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }();
  int failure = 0;
  off_t position = static_cast<off_t>(offset);
  const off_t end = static_cast<off_t>(offset + count);
  while (position < end) {
    // The call advances position itself, so a partial transfer simply continues with the remaining
    // bytes on the next round.
    const ssize_t sent = ::sendfile(socket, fileDescriptor, &position, static_cast<std::size_t>(end - position));
    if (sent > 0) continue;
    if (sent == 0) break;  // the file became shorter
    if (errno == EINTR) continue;
    // The socket's send buffer is full. The wait has no time limit; a hang-up or socket error also
    // ends it, and the next sendfile then reports the cause.
    if (errno == EAGAIN) {
      pollfd writable{socket, POLLOUT, 0};
      if (::poll(&writable, 1, -1) < 0 && errno != EINTR) {
        failure = errno;
        break;
      }
      continue;
    }
    failure = errno;
    break;
  }
  if (!wasPending) {
    const timespec none{0, 0};
    // The zero time-out makes this take back what is pending without waiting. It has to happen
    // before the mask is restored, or the signal would be delivered then.
    while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Raised only after the signal mask is restored, so an exception does not leave SIGPIPE blocked
  // on this thread. The saved number is used because the calls in between may have changed errno.
  if (failure != 0) {
    if (!fConnection.Connected()) throw ENotConnected("Not Connected");
    throw ESocketError(fmt::format("Socket Error # {}\n{}", failure, std::strerror(failure)), failure);
  }
  return static_cast<int64_t>(position) - offset;
}

// ---------------------------------------------------------------------------
// THTTPRequest

THTTPRequest::THTTPRequest(TTcpConnection* connection)
    : fConnection(connection), fParams(New<TParameters>()), fData(std::make_unique<TLargeDataList>(true)) {}

THTTPRequest::~THTTPRequest() = default;

int32_t THTTPRequest::GetSize() {
  // Bytes already read behind the request are not counted: the connection
  // does not tell how many it holds.
  return static_cast<int32_t>(fPostStream ? fPostStream->GetSize() : 0);
}

// Gives the name from the mapping row, not the path the client sent. An id without a row raises an
// exception.
const std::string& THTTPRequest::GetRequest() const {
  const auto& rows = TRequestMappings::HTTPRequest2String();
  const auto row = rows.find(fRequest);
  if (row == rows.end()) throw Exception("Unrecoginzed THTTPRequest.Request");
  return row->second.Name;
}

// Maps a path to a request id. An exact row wins; otherwise the longest matching wildcard row is
// taken and the rest of the path becomes the request query. Without any match the id stays -1 and
// the body is not decoded.
void THTTPRequest::SetRequest(std::string_view path) {
  fRequest = -1;
  fRequestQuery.clear();
  const auto& exact = TRequestMappings::String2HTTPRequest();
  if (const auto row = exact.find(std::string(path)); row != exact.end()) {
    fRequest = row->second.ID;
    fDecodeBodyToParams = row->second.Options.Contains(TRequestMappingOption::rmoDecodeBodyToParams);
    return;
  }
  fDecodeBodyToParams = false;
  const TRequestMapping* best = nullptr;
  for (const TRequestMapping& row : TRequestMappings::Map()) {
    if (!row.Name.ends_with("/*")) continue;
    const std::string_view prefix = std::string_view(row.Name).substr(0, row.Name.size() - 1);
    if (path.size() < prefix.size() || !SameText(path.substr(0, prefix.size()), prefix)) continue;
    // Being strictly longer is required, so among rows of equal length the first stays.
    if (!best || row.Name.size() > best->Name.size()) best = &row;
  }
  if (!best) return;
  fRequest = best->ID;
  fDecodeBodyToParams = best->Options.Contains(TRequestMappingOption::rmoDecodeBodyToParams);
  fRequestQuery = std::string(path.substr(best->Name.size() - 1));
}

// Keeps arrival order and repeated names. GetHeader returns the first match, while ProcessHeaders
// walks through all Cookie lines.
void THTTPRequest::AddRawHeader(std::string name, std::string value) {
  fRawHeaders.push_back({std::move(name), std::move(value)});
}

// Ignores case in the name. An absent header and one with an empty value both give "", so callers
// cannot tell them apart.
std::string THTTPRequest::GetHeader(std::string_view name) const {
  for (const THTTPHeader& line : fRawHeaders)
    if (SameText(line.Name, name)) return line.Value;
  return {};
}

// Derives the typed fields from the raw headers and therefore has to run after the last
// AddRawHeader. ReadData in turn needs the content type that is set here.
void THTTPRequest::ProcessHeaders() {
  const std::string contentType = GetHeader("Content-Type");
  const std::vector<std::string> parts = SplitString(contentType, ';');
  fContentType = parts.empty() ? std::string() : std::string(Trim(parts[0]));
  fCharSet.clear();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view parameter = Trim(parts[i]);
    // The length test skips a parameter with nothing behind "charset=". Quotes are trimmed as
    // well, so charset="utf-8" gives utf-8.
    if (parameter.size() > 8 && SameText(parameter.substr(0, 8), "charset="))
      fCharSet = Trim(parameter.substr(8), " \t\"");
  }
  fAcceptLanguage = GetHeader("Accept-Language");
  fCacheControl = GetHeader("Cache-Control");
  // A host that is already set takes precedence over the header.
  if (fHost.empty()) fHost = GetHeader("Host");

  const std::string authorization(Trim(GetHeader("Authorization")));
  const std::size_t blank = authorization.find(' ');
  // Scheme and data are separated by the first blank; a value without one is not parsed.
  if (blank != std::string::npos)
    fAuthExists = ParseBasicAuthentication(std::string_view(authorization).substr(0, blank),
                                           Trim(std::string_view(authorization).substr(blank + 1)), fAuthUsername,
                                           fAuthPassword);

  fCookies.clear();
  for (const THTTPHeader& line : fRawHeaders) {
    if (!SameText(line.Name, "Cookie")) continue;
    for (const std::string& pair : SplitString(line.Value, ';')) {
      const std::string_view trimmed = Trim(pair);
      if (trimmed.empty()) continue;
      // The first "=" separates, so "a=b=c" has the value "b=c". A piece without "=" becomes a
      // cookie with that name and an empty value.
      const std::size_t equals = trimmed.find('=');
      THTTPCookie cookie;
      cookie.Name = Trim(trimmed.substr(0, equals));
      if (equals != std::string_view::npos) cookie.Value = Trim(trimmed.substr(equals + 1));
      fCookies.push_back(std::move(cookie));
    }
  }
}

// Appends to fNameValues, from which ReadData fills the parameters. The text is split before
// decoding, so an encoded "%26" or "%3D" stays part of its name or value. "a=1&b&c=" gives a with
// "1", b without a value, and c with an empty one.
void THTTPRequest::DecodeAndSetParams(std::string_view text) {
  for (const std::string& entry : SplitString(text, '&')) {
    if (entry.empty()) continue;
    const std::size_t equals = entry.find('=');
    TNameValue value;
    value.Name = DecodeURLText(std::string_view(entry).substr(0, equals), true);
    if (equals != std::string::npos) {
      value.HasValue = true;
      value.Value = DecodeURLText(std::string_view(entry).substr(equals + 1), true);
    }
    fNameValues.push_back(std::move(value));
  }
}

// Converts a plain object into the name/value list that fParams loads. {"a":1,"transactionId":7}
// becomes [{"name":"a","value":1}], and fTID becomes 7.
void THTTPRequest::ReadPlainBody(const TJsonValue& body) {
  TJsonValue list = TJsonValue::Array();
  const TJsonValue* transactionId = nullptr;
  for (const TJsonMember& member : body.Members()) {
    // Matched without regard to case and kept out of the parameters. If the member is repeated,
    // the last one counts. The pointer refers into body, which outlives its use here.
    if (SameText(member.Name, "transactionId")) {
      transactionId = &member.Value;
      continue;
    }
    TJsonValue entry = TJsonValue::Object(2);
    entry.Add("name", TJsonValue::String(member.Name));
    entry.Add("value", member.Value);
    list.Append(std::move(entry));
  }
  // With no other members than the transaction id, fParams stays as it is.
  if (list.Count() > 0) fParams->FromString(list.ToString());
  fTID = 0;
  if (!transactionId) return;
  const std::string text = transactionId->IsNumber() ? std::string(transactionId->Text()) : transactionId->ToString();
  int64_t id = 0;
  // Accepts nothing but a plain integer: 7 passes, while 7.5, 1e3, the string "7" and a number
  // beyond 64 bits raise the exception below. The parameters have been loaded by then.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (!transactionId->IsNumber() || error != std::errc() || end != text.data() + text.size())
    throw Exception(fmt::format("'{}' is not a valid integer value", text));
  fTID = id;
}

// Fills the parameters, first from the body and then from the collected name/value pairs. The body
// is decoded only for a non-empty POST or PUT whose mapping row asks for it and whose content type
// is JSON; otherwise it stays untouched in the post stream.
void THTTPRequest::ReadData() {
  const bool decodable = fCommandType == THTTPCommandType::hcPOST || fCommandType == THTTPCommandType::hcPUT;
  if (decodable && fPostStream && fPostStream->GetSize() > 0 && fDecodeBodyToParams &&
      SameText(fContentType, kJsonContentType)) {
    std::string text(static_cast<std::size_t>(fPostStream->GetSize()), '\0');
    fPostStream->SetPosition(0);
    fPostStream->ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
    // Rewound so that a later reader of the post stream finds the body from its start.
    fPostStream->SetPosition(0);
    const TJsonValue body = TJsonValue::Parse(text);
    if (!body.IsObject()) throw Exception("Invalid class typecast");
    // A member named "params" marks the internal format; any other object is read as plain
    // name/value members.
    const bool internal = std::any_of(body.Members().begin(), body.Members().end(),
                                      [](const TJsonMember& member) { return SameText(member.Name, "params"); });
    if (internal) {
      // The published properties are exactly the six members a body may
      // set: no header field is reachable from the text.
      StringToObject(text, this, kBodyReadOptions);
      // The response answers in the same format: WriteData chooses its JSON form by this flag.
      fInternalFormat = true;
    } else {
      ReadPlainBody(body);
    }
  }
  for (const TNameValue& entry : fNameValues) {
    // Body parameters come first and win over pairs of the same name. Among repeated pairs the
    // first one is kept.
    if (fParams->Exists(entry.Name)) continue;
    fParams->Add(entry.Name, entry.HasValue ? Variant(entry.Value) : Variant());
  }
}

// Language names ordered by falling quality: "de;q=0.5,en,fr;q=0.8" gives "en,fr,de", since a
// missing quality counts as 1.
std::string THTTPRequest::GetAcceptLanguages() const {
  struct TLanguage {
    std::string Name;
    double Quality;
  };
  std::vector<TLanguage> languages;
  for (const std::string& part : SplitString(fAcceptLanguage, ',')) {
    const std::string_view trimmed = Trim(part);
    // Searching a lower-case copy also finds ";Q=". ASCII lowering keeps the length, so the
    // position is valid in the original text.
    const std::size_t marker = AsciiLowerCase(trimmed).find(";q=");
    if (marker == std::string::npos) {
      languages.push_back({std::string(trimmed), 1.0});
      continue;
    }
    const std::string_view quality = Trim(trimmed.substr(marker + 3));
    double value = 1.0;
    const auto [end, error] = std::from_chars(quality.data(), quality.data() + quality.size(), value);
    // A quality that is not entirely a number counts as 1, and the language is kept.
    if (error != std::errc() || end != quality.data() + quality.size()) value = 1.0;
    languages.push_back({std::string(Trim(trimmed.substr(0, marker))), value});
  }
  // The stable sort preserves the client's order among languages of equal quality.
  std::stable_sort(languages.begin(), languages.end(),
                   [](const TLanguage& a, const TLanguage& b) { return a.Quality > b.Quality; });
  std::string joined;
  for (std::size_t i = 0; i < languages.size(); ++i) {
    if (i > 0) joined += ',';
    joined += languages[i].Name;
  }
  while (!joined.empty() && joined.back() == ',') joined.pop_back();
  return joined;
}

void THTTPRequest::SetDocument(std::string document) {
  fDocument = std::move(document);
  // Uses the field because the parameter has just been moved from.
  SetRequest(fDocument);
}

void THTTPRequest::SetVersion(std::string version, int major, int minor) {
  fVersion = std::move(version);
  fVersionMajor = major;
  fVersionMinor = minor;
}

const TClassInfo* THTTPRequest::GetClassInfo() const {
  using R = THTTPRequest;
  // These names are the keys of the internal JSON format, so renaming one changes what clients
  // must send. The table is built on the first call and shared by all requests.
  static const TClassInfo info(nullptr, {
                                            Published<R>("tid", &R::GetTID, &R::SetTID),
                                            Published<R>("cid", &R::GetCID, &R::SetCID),
                                            Published<R>("sid", &R::GetSID, &R::SetSID),
                                            Published<R>("time", &R::GetServerTime, &R::SetServerTime),
                                            Published<R>("params", &R::GetParamsRef),
                                            Published<R>("data", &R::DataForReading).Stored(&R::IsDataStored),
                                        });
  return &info;
}

// ---------------------------------------------------------------------------
// THTTPResponse

THTTPResponse::THTTPResponse(THTTPOutput& output, THTTPRequest& request, const TMimeTable& mimeTable)
    : fResults(New<TParameters>()), fOutput(output), fRequest(request), fMimeTable(mimeTable) {
  // Goes through the setter so that the code and its reason phrase agree from the start.
  SetResponseNo(200);
}

THTTPResponse::~THTTPResponse() { ReleaseContentStream(); }

TLargeDataList& THTTPResponse::GetData() {
  // Created on first use; WriteData treats a missing list as having no data.
  if (!fData) fData = std::make_unique<TLargeDataList>(true);
  return *fData;
}

int32_t THTTPResponse::GetSize() { return static_cast<int32_t>(fContentLength >= 0 ? fContentLength : fSize); }

// Sets the code and its reason phrase together. A 404 also asks for the connection to be closed,
// and a later change of the code does not take that back.
void THTTPResponse::SetResponseNo(int32_t code) {
  fResponseNo = code;
  const auto& texts = StatusTexts();
  const auto text = texts.find(code);
  fResponseText = text == texts.end() ? "Unknown Response Code" : text->second;
  if (code == 404) SetCloseConnection(true);
}

// The flag and the header text change together, so what the client is told matches what the flag
// says.
void THTTPResponse::SetCloseConnection(bool close) {
  fConnectionHeader = close ? "close" : "keep-alive";
  fCloseConnection = close;
}

void THTTPResponse::Redirect(std::string url) {
  SetResponseNo(302);
  fLocation = std::move(url);
}

// Adds to the cookies already present; it does not replace them.
void THTTPResponse::SetCookies(const std::vector<THTTPCookie>& cookies) {
  fCookies.insert(fCookies.end(), cookies.begin(), cookies.end());
}

void THTTPResponse::ReleaseContentStream() {
  // The stream is deleted only if ownership was handed over. The pointer is cleared in either
  // case, so a second call does nothing.
  if (fFreeContentStream) delete fContentStream;
  fContentStream = nullptr;
}

void THTTPResponse::SetContentStream(TStream* stream, bool freeContentStream) {
  // Setting the same stream again must not delete it; that call just changes who owns it.
  if (stream != fContentStream) ReleaseContentStream();
  fContentStream = stream;
  fFreeContentStream = freeContentStream;
}

// Separates the character set from the type: "text/html; charset=utf-8" is stored as "text/html"
// and "utf-8", and SetHeaders joins them again. Without a charset parameter the earlier character
// set stays in force.
void THTTPResponse::SetContentType(std::string_view contentType) {
  std::string kept;
  for (const std::string& part : SplitString(contentType, ';')) {
    const std::string_view parameter = Trim(part);
    if (parameter.size() > 8 && SameText(parameter.substr(0, 8), "charset=")) {
      fCharSet = Trim(parameter.substr(8), " \t\"");
      continue;
    }
    if (parameter.empty()) continue;
    if (!kept.empty()) kept += "; ";
    kept += parameter;
  }
  fContentType = std::move(kept);
}

// A negative length means not yet known, and HeaderBlock works out the value from the content.
void THTTPResponse::SetContentLength(int64_t length) noexcept {
  fContentLength = length;
  fHasContentLength = length >= 0;
}

// Answers to HEAD and the codes 1xx, 204 and 304 carry a header and no body. Writing one would
// make the client read those bytes as the start of the next response.
bool THTTPResponse::Bodyless() const noexcept {
  return fRequest.GetCommandType() == THTTPCommandType::hcHEAD || (fResponseNo >= 100 && fResponseNo < 200) ||
         fResponseNo == 204 || fResponseNo == 304;
}

// The bytes that go on the wire. Content-Length must be taken from this result, not from
// fContentText, because the conversion changes the length: "é" has two bytes in UTF-8 and one in
// Latin-1.
std::string THTTPResponse::EncodedContentText() const {
  if (IsUtf8(fCharSet)) return fContentText;
  if (IsLatin1(fCharSet)) return Utf8ToLatin1(fContentText);
  throw EHTTPHeaderError(fmt::format("Unsupported response character set \"{}\"", fCharSet));
}

// Collects the header lines without writing them and leaves out fields that are not set. Custom
// lines come last and are added as they are, without replacing a line of the same name.
std::vector<THTTPHeader> THTTPResponse::SetHeaders() {
  std::vector<THTTPHeader> lines;
  if (!fConnectionHeader.empty()) SetLine(lines, "Connection", fConnectionHeader);
  if (!fContentType.empty())
    SetLine(lines, "Content-Type", fCharSet.empty() ? fContentType : fContentType + "; charset=" + fCharSet);
  if (fContentLength >= 0) SetLine(lines, "Content-Length", std::to_string(fContentLength));
  if (fDate > 0) SetLine(lines, "Date", FormatHTTPDate(fDate));
  if (fLastModified > 0) SetLine(lines, "Last-Modified", FormatHTTPDate(fLastModified));
  if (!fLocation.empty()) SetLine(lines, "Location", fLocation);
  // A custom Server line that has a value suppresses the configured one, so the name does not
  // appear twice.
  const bool customServer = std::any_of(fCustomHeaders.begin(), fCustomHeaders.end(), [](const THTTPHeader& line) {
    return SameText(line.Name, "Server") && !line.Value.empty();
  });
  if (!fServer.empty() && !customServer) SetLine(lines, "Server", fServer);
  // Each challenge gets its own line, which is why SetLine is not used. An explicit list takes
  // precedence over the Basic challenge built from the realm.
  if (!fWWWAuthenticate.empty()) {
    std::erase_if(lines, [](const THTTPHeader& line) { return SameText(line.Name, "WWW-Authenticate"); });
    for (const std::string& entry : fWWWAuthenticate) lines.push_back({"WWW-Authenticate", entry});
  } else if (!fAuthRealm.empty()) {
    SetLine(lines, "WWW-Authenticate", "Basic realm=\"" + fAuthRealm + "\"");
  }
  if (!fProxyAuthenticate.empty()) {
    std::erase_if(lines, [](const THTTPHeader& line) { return SameText(line.Name, "Proxy-Authenticate"); });
    for (const std::string& entry : fProxyAuthenticate) lines.push_back({"Proxy-Authenticate", entry});
  }
  if (!fCacheControl.empty()) SetLine(lines, "Cache-Control", fCacheControl);
  if (!fTransferEncoding.empty()) SetLine(lines, "Transfer-Encoding", fTransferEncoding);
  for (const THTTPHeader& line : fCustomHeaders) lines.push_back(line);
  return lines;
}

void THTTPResponse::WriteHeader() { fOutput.Write(HeaderBlock()); }

// Completes the missing fields, checks everything and returns the header with its closing blank
// line. It changes the response: code, type, text, length and date may be filled in here. The
// caller must write the block, since a second call raises an exception.
std::string THTTPResponse::HeaderBlock() {
  if (fHeaderHasBeenWritten) throw EHTTPHeaderError("Header has already been written.");
  const bool hasContent = !fContentText.empty() || fContentStream;
  // A realm turns the response into a 401 whatever code was set before. Content that is already
  // present is kept; otherwise a short HTML text is supplied.
  if (!fAuthRealm.empty()) {
    SetResponseNo(401);
    if (!hasContent) {
      SetContentType("text/html; charset=utf-8");
      fContentText = fmt::format("<HTML><BODY><B>{} {}</B></BODY></HTML>", fResponseNo, fResponseText);
      // Discards any earlier length, so that the length of the new text is computed below.
      SetContentLength(-1);
    }
  }
  if (fContentType.empty() && (!fContentText.empty() || fContentStream)) {
    fContentType = "text/html";
    if (fCharSet.empty()) fCharSet = "utf-8";
  }
  // A length set beforehand is kept, which lets HEAD on a file report the file's size although no
  // body follows. With another transfer encoding than identity no length is derived.
  if (fContentLength == -1 && (fTransferEncoding.empty() || SameText(fTransferEncoding, "identity"))) {
    if (Bodyless()) {
      SetContentLength(0);
    } else if (!fContentText.empty()) {
      SetContentLength(static_cast<int64_t>(EncodedContentText().size()));
    } else if (fContentStream) {
      SetContentLength(fContentStream->GetSize());
    } else {
      SetContentType("application/json; charset=utf-8");
      // With no content at all the status itself becomes the body, for example "404 Not Found",
      // which WriteContent then sends.
      fContentText = fmt::format("{} {}", fResponseNo, fResponseText);
      SetContentLength(static_cast<int64_t>(EncodedContentText().size()));
    }
  }
  if (fDate <= 0) fDate = NowUtc();

  const std::vector<THTTPHeader> lines = SetHeaders();
  std::vector<std::string> cookies;
  cookies.reserve(fCookies.size());
  // All checks run before the block is marked as written, so an exception here leaves the header
  // still open and another response can be sent.
  for (const THTTPHeader& line : lines) CheckHeader(line.Name, line.Value);
  for (const THTTPCookie& cookie : fCookies) {
    cookies.push_back(cookie.ServerForm());
    CheckHeader(cookie.Name, cookies.back());
  }
  CheckHeader("Status", fResponseText);
  if (!fContentText.empty()) EncodedContentText();  // an unsupported charset fails here, not after the header

  std::string block = fmt::format("HTTP/1.1 {} {}\r\n", fResponseNo, fResponseText);
  for (const THTTPHeader& line : lines) block += line.Name + ": " + line.Value + "\r\n";
  for (const std::string& cookie : cookies) block += "Set-Cookie: " + cookie + "\r\n";
  block += "\r\n";
  // Marked before the write: a write that fails has put part of it on the
  // wire, and nothing may follow.
  fHeaderHasBeenWritten = true;
  return block;
}

// Sends the prepared content, preceded by the header if that is still due, and then lets go of the
// content. A content text takes precedence over a content stream.
void THTTPResponse::WriteContent() {
  // A header still to be written leaves together with a content text.
  const bool headerNow = !fHeaderHasBeenWritten;
  std::string header = headerNow ? HeaderBlock() : std::string();
  if (Bodyless() || fContentText.empty()) {
    if (!header.empty()) fOutput.Write(header);
  }
  if (!Bodyless()) {
    if (!fContentText.empty()) {
      const std::string bytes = EncodedContentText();
      // Header and text go out in one write. The header piece is empty when the header was sent
      // earlier.
      const std::string_view pieces[] = {header, bytes};
      fOutput.Write(std::span<const std::string_view>(pieces));
      // Counts UTF-16 units rather than bytes: "é" adds 1, and a character beyond U+FFFF adds 2.
      fSize += static_cast<int64_t>(Utf16Length(fContentText));
    } else if (fContentStream) {
      fContentStream->SetPosition(0);
      const int64_t size = fContentStream->GetSize();
      // Does not exceed the declared length, so no surplus bytes follow the body, nor the stream's
      // size, so it does not ask for more than there is.
      WriteStream(*fContentStream, !fHasContentLength ? size : std::min(fContentLength, size));
      fSize += size;
    } else if (!headerNow) {
      // A header written now has supplied this text itself, or declared the
      // length it has (0).
      fOutput.Write(fmt::format("{} {}", fResponseNo, fResponseText));
    }
  }
  fContentText.clear();
  ReleaseContentStream();
}

// Looks at the first data entry to choose the kind of answer. A file or stream to be served is
// handed on directly; otherwise the results are put into fContentText as JSON and wait for
// WriteContent.
void THTTPResponse::WriteData() {
  TLargeData* first = fData && fData->Count() > 0 ? fData->Get(0) : nullptr;
  if (first && first->GetFileServe()) {
    const auto mimeType = [&] {
      if (!first->GetFileMime().empty()) return first->GetFileMime();
      if (!first->GetFileExt().empty()) return fMimeTable.MimeTypeOfFile(first->GetFileExt());
      return std::string();
    };
    const std::string path = first->GetFilePath();
    struct stat status {};
    // Tests merely whether the path exists. SmartServeFile opens it again and answers 404 if it
    // has gone by then or is not a regular file.
    if (!path.empty() && ::stat(path.c_str(), &status) == 0) {
      const std::string mime = mimeType();
      if (!mime.empty()) fContentType = mime;
      SmartServeFile(path);
      return;
    }
    if (first->IsStreamCreated()) {
      const std::string mime = mimeType();
      if (!mime.empty()) fContentType = mime;
      TStream* stream = first->GetStream();
      // ServeStream sends from the current position, so the stream has to be rewound here.
      stream->SetPosition(0);
      ServeStream(*stream);
      return;
    }
  }
  // Resets the length, because the text below replaces whatever it was meant for.
  SetContentLength(-1);
  SetContentType("application/json; charset=utf-8");
  // For any other code the existing content text is kept, and HeaderBlock supplies the status text
  // if there is none.
  if (fResponseNo == 200)
    fContentText = fRequest.GetInternalFormat() ? TransferToInternalJSON(fTID, "results", *fResults, fData.get())
                                                : TransferToPrettyJSON(fTID, *fResults, fData.get());
  fSize = static_cast<int64_t>(Utf16Length(fContentText));
}

// Serves a file unless the client's copy is current. For 404 and 304 just the code is set and 0
// returned: no header has been written, and the caller still has to send one.
int64_t THTTPResponse::SmartServeFile(const std::string& fileName) {
  TOpenFile file;
  if (!file.Open(fileName)) {
    SetResponseNo(404);
    return 0;
  }
  const TDateTime modified = FileTime(file.Status());
  TDateTime since = 0;
  // Without the header the text is empty and does not parse, so the file is sent. The tolerance
  // absorbs the fraction lost in the header's whole seconds: a difference of 900 ms gives 304,
  // while one of 2000 ms sends the file.
  if (ParseHTTPDate(fRequest.GetHeader("If-Modified-Since"), since) &&
      std::abs(DateTimeToMilliseconds(since) - DateTimeToMilliseconds(modified)) < 2000) {
    SetResponseNo(304);
    return 0;
  }
  fDate = NowUtc();
  fLastModified = modified;
  return ServeOpenFile(file.Descriptor(), file.Status().st_size, fileName);
}

// Like SmartServeFile but without the date comparison, and it sets no Last-Modified.
int64_t THTTPResponse::ServeFile(const std::string& fileName) {
  TOpenFile file;
  if (!file.Open(fileName)) {
    SetResponseNo(404);
    return 0;
  }
  return ServeOpenFile(file.Descriptor(), file.Status().st_size, fileName);
}

// Sends the header and then the file. A content type set earlier wins over the one found by file
// name, and unknown names fall back to a generic binary type. The descriptor stays with the
// caller.
int64_t THTTPResponse::ServeOpenFile(int fileDescriptor, int64_t size, const std::string& fileName) {
  if (fContentType.empty()) fContentType = fMimeTable.MimeTypeOfFile(fileName);
  if (fContentType.empty()) fContentType = "application/octet-stream";
  SetContentLength(size);
  WriteHeader();
  if (Bodyless()) return 0;
  const int64_t sent = fOutput.SendFile(fileDescriptor, 0, size);
  // A file cut short while it was sent leaves the body shorter than its
  // Content-Length: only closing the connection tells the client.
  if (sent < size) SetCloseConnection(true);
  return sent;
}

// Declares the stream's full size and sends that many bytes from the current position, so the
// stream must stand at its start. The stream remains the caller's.
int64_t THTTPResponse::ServeStream(TStream& stream) {
  const int64_t size = stream.GetSize();
  SetContentLength(size);
  WriteHeader();
  if (Bodyless()) return 0;
  WriteStream(stream, size);
  return size;
}

// Copies count bytes in blocks to the output. Progress is counted by the size requested from
// ReadBuffer, and a count of 0 writes nothing.
void THTTPResponse::WriteStream(TStream& stream, int64_t count) {
  std::string block;
  for (int64_t done = 0; done < count;) {
    block.resize(static_cast<std::size_t>(std::min(kFileBlock, count - done)));
    stream.ReadBuffer(block.data(), static_cast<int64_t>(block.size()));
    fOutput.Write(block);
    done += static_cast<int64_t>(block.size());
  }
}

}  // namespace kz
