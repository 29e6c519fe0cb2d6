/*
 * Keeps the server's certificate current through a driver library. AcmeRenewalLoop builds a
 * TAcmeRenewal, whose Check sleeps, asks IsRenewalDue and runs RequestCertificate. That pass gives
 * the library its memory and HTTP callbacks, lets it write a certificate and key to temporary
 * files, installs them by staged renames and then stores the issue date that IsRenewalDue reads
 * next time. The HTTP callbacks build one curl client per call and return their answers in blocks
 * from __AllocMem, to be released through __FreeMem. The block count and the trusted certificates
 * file are globals shared by all instances.
 */
#include "Server.Acme.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "Common.Environment.h"
#include "Common.IniFiles.h"
#include "Common.Log.h"
#include "Common.System.h"
#include "Common.Utils.h"
#include "Server.Interfaces.h"
#include "Server.Socket.Daemon.h"
#include "Server.Storage.DriverLibrary.h"
#include "Server.h"

namespace kz {
namespace {

namespace fs = std::filesystem;

// Applied twice: NewClient gives it to curl, which refuses a larger announced length, and
// CollectBody counts the bytes that arrive, for answers that announce none.
constexpr std::size_t kMaxResponseBody = 1024 * 1024;
constexpr long kMaxRedirects = 10;
constexpr long kCallTimeoutSeconds = 60;
constexpr int32_t kTransportFailure = 500;

std::atomic<int64_t> gOutstandingBlocks = 0;

std::mutex gTrustedLock;
std::string gTrustedCertificatesFile;

// The calendar month after `value`, the day clamped to that month's length.
TDateTime NextMonth(TDateTime value) {
  TDateTimeParts parts = DecodeDateTime(value);
  if (++parts.Month > 12) {
    parts.Month = 1;
    ++parts.Year;
  }
  // Days lost to the clamp do not come back: 31 January 2027 becomes 28 February, and a second
  // call then gives 28 March.
  parts.Day = std::min(parts.Day, DaysInMonth(parts.Year, parts.Month));
  return EncodeDateTime(parts);
}

// A configured certificate file, relative to the program's folder unless
// absolute.
std::string InstalledPath(const std::string& configured, const char* key) {
  if (configured.empty()) throw Exception(fmt::format("No {} file is configured to install the new one", key));
  return fs::path(configured).is_absolute() ? configured : Environment().ApplicationDir() + configured;
}

// The process's file-creation mask for the scope: files the library and the
// pass create are the owner's only.
class TPrivateFilesScope {
 public:
  // umask returns the mask it replaces, and the destructor puts it back on every way out of the
  // scope.
  TPrivateFilesScope() : fSaved(::umask(077)) {}
  ~TPrivateFilesScope() { ::umask(fSaved); }
  TPrivateFilesScope(const TPrivateFilesScope&) = delete;
  TPrivateFilesScope& operator=(const TPrivateFilesScope&) = delete;

 private:
  mode_t fSaved;
};

// A copy of a file beside its target under a fresh name, flushed to disk
// with its final mode, that replaces the target only on Commit; removed
// otherwise.
class TStagedFile {
 public:
  // Copies the whole source into the staged file or throws. The destructor does not run for an
  // object whose constructor threw, so a failed write goes through Fail, which removes the file
  // itself.
  TStagedFile(const std::string& source, std::string target, mode_t mode) : fTarget(std::move(target)) {
    std::ifstream in(source, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    if (!in.good() && !in.eof()) throw Exception(fmt::format("Cannot read {}", source));
    // In the target's own folder, because rename replaces a file atomically only within one file
    // system.
    fStaged = fTarget + "." + NewUnicodeGuid() + ".~tmp";
    const int fd = ::open(fStaged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) Fail("create", std::exchange(fStaged, {}));
    // The mode given to open is cut by the process mask: under TPrivateFilesScope 0644 would
    // become 0600. fchmod ignores the mask and sets the mode as asked.
    bool written = ::fchmod(fd, mode) == 0;
    // write may take only part of the data, so `at` moves on by what was taken. An interrupted
    // call is repeated; a result of 0 counts as failure, which keeps the loop from spinning.
    for (std::size_t at = 0; written && at < content.size();) {
      const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) at += static_cast<std::size_t>(n);
    }
    // Flushed before Commit can rename it, so the target's name does not come to stand for data
    // still only in memory.
    written = written && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written) Fail("write", fStaged);
  }
  ~TStagedFile() {
    if (!fStaged.empty()) ::unlink(fStaged.c_str());
  }
  TStagedFile(const TStagedFile&) = delete;
  TStagedFile& operator=(const TStagedFile&) = delete;

  void Commit() {
    if (::rename(fStaged.c_str(), fTarget.c_str()) != 0) Fail("rename into place", fStaged);
    fStaged.clear();
  }

 private:
  [[noreturn]] void Fail(const char* what, const std::string& file) {
    const std::string reason = std::strerror(errno);
    if (!file.empty()) ::unlink(file.c_str());
    // Callers may pass fStaged itself as `file`; clearing it then empties `file` as well, and the
    // message names fTarget.
    fStaged.clear();
    throw Exception(fmt::format("Cannot {} {}: {}", what, file.empty() ? fTarget : file, reason));
  }

  std::string fTarget;
  std::string fStaged;
};

void ReplaceWithCopy(const std::string& source, const std::string& target, mode_t mode) {
  TStagedFile(source, target, mode).Commit();
}

// The account key the library reads or creates stays the owner's only, an
// older world-readable one too.
void ProtectAccountKey() {
  std::error_code ignored;
  if (fs::exists(TAcmeRenewal::AccountKeyFileName(), ignored))
    fs::permissions(TAcmeRenewal::AccountKeyFileName(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ignored);
}

// Hands `text` to the library as a NUL-terminated block of its allocator.
void HandOut(const std::string& text, char** block, int32_t* size) {
  if (!block || !size) return;
  auto* copy = static_cast<char*>(TAcmeRenewal::__AllocMem(static_cast<int64_t>(text.size()) + 1));
  if (!copy) return;
  std::memcpy(copy, text.data(), text.size());
  *block = copy;
  *size = static_cast<int32_t>(text.size());
}

struct TCurlResponse {
  std::string body;
  std::vector<std::string> headerLines;
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<TCurlResponse*>(user);
  const size_t bytes = size * count;
  // Answering fewer bytes than given makes the transfer fail.
  if (response->body.size() + bytes > kMaxResponseBody) return 0;
  response->body.append(data, bytes);
  return bytes;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<TCurlResponse*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts the headers of a further response (after a
  // redirect or an interim answer): only the last response's are kept.
  if (line.starts_with("HTTP/"))
    response->headerLines.clear();
  else if (!line.empty())
    response->headerLines.emplace_back(line);
  // Counts the line end too: curl takes any number other than the one it passed as an error, so
  // the shortened `line` must not be measured here.
  return bytes;
}

using TCurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using THeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Applies the settings that both HTTP callbacks share; a null handle means curl could not make
// one. curl keeps the address of `response`, so the callers declare it before the handle and it is
// destroyed after it.
TCurlHandle NewClient(const char* url, TCurlResponse& response) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  TCurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return curl;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The option above covers the first address, this one the addresses redirected to; both are set
  // so that a redirect cannot leave HTTPS.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  {
    // curl copies the string, so the lock need not outlast the call. With no file set, curl keeps
    // its default trust store.
    std::lock_guard<std::mutex> hold(gTrustedLock);
    if (!gTrustedCertificatesFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, gTrustedCertificatesFile.c_str());
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kCallTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBody));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
  return curl;
}

// Runs the prepared call and hands out its answer; 500 without touching the
// outputs when the transfer failed.
int32_t Perform(CURL* curl, TCurlResponse& response, char** body, int32_t* bodySize, char** headers,
                int32_t* headersSize) {
  // CURLOPT_FAILONERROR is not set, so a 4xx or 5xx answer still counts as CURLE_OK and is handed
  // out below.
  if (curl_easy_perform(curl) != CURLE_OK) return kTransportFailure;
  long status = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0) return kTransportFailure;
  std::string headerText;
  for (const std::string& line : response.headerLines) {
    if (!headerText.empty()) headerText += "\r\n";
    headerText += line;
  }
  HandOut(response.body, body, bodySize);
  HandOut(headerText, headers, headersSize);
  return static_cast<int32_t>(status);
}

}  // namespace

TAcmeClock TAcmeClock::System() {
  TAcmeClock clock;
  clock.LocalNow = [] { return UtcToLocal(NowUtc()); };
  clock.SleepStep = [](std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any woken;
    std::unique_lock<std::mutex> hold(lock);
    // The predicate stays false, so a spurious wake-up does not shorten the step: only the
    // time-out or a stop request ends it. The mutex and condition belong to this call alone, as
    // nothing else notifies them.
    woken.wait_for(hold, stop, std::chrono::seconds(1), [] { return false; });
  };
  return clock;
}

TAcmeRenewal::TAcmeRenewal(IkzServerConfiguration& configuration, bool forced, TAcmeClock clock)
    : fConfiguration(configuration), fForced(forced), fClock(std::move(clock)) {}

void TAcmeRenewal::Check(std::stop_token stop, const std::function<void()>& successAction) {
  fCheckCounter = -1;
  while (!stop.stop_requested()) {
    fClock.SleepStep(stop);
    if (stop.stop_requested()) break;
    if (fCheckCounter == -1 || fCheckCounter > kStepsBetweenDecisions) {
      // Reset before the attempt, so a decision that throws also waits the full interval. With the
      // increment below, the counter equals the steps slept since: 1 to 1800 pass by, 1801
      // decides.
      fCheckCounter = 0;
      try {
        if (IsRenewalDue() && RequestCertificate() && successAction) successAction();
      } catch (const std::exception& error) {
        Log()->LogError("LetsEncrypt error:", error.what());
      }
    }
    ++fCheckCounter;
  }
}

bool TAcmeRenewal::IsRenewalDue() {
  const std::string file = AcmeTimeFileName();
  std::error_code ignored;
  if (fForced || !fs::exists(file, ignored)) return true;
  TDateTime issued = 0;
  try {
    issued = ReadIssuedDate(TIniFile(file).ReadString("ACME", "CertIssuedDate", ""));
  } catch (const EIniFileException&) {
    // A broken file counts as issued on day 0. The due date is then 28 February 1900, so the
    // renewal waits only for the night window.
    issued = 0;
  }
  // A certificate issued on 16 October at 21:30 is due after 16 December 21:30, hence in the
  // window of the 17th.
  const TDateTime due = NextMonth(NextMonth(issued));
  const TDateTime now = fClock.LocalNow();
  const int hour = DecodeDateTime(now).Hour;
  // The two hours hold about four decisions, one every 1801 one-second steps, so a pass that
  // failed gets another try the same night.
  return now > due && hour >= 1 && hour < 3;
}

bool TAcmeRenewal::RequestCertificate() {
  TDriverLibrary library;
  if (!library.Open("korvella.acme")) {
    // Read at once, because dlerror reports the latest failure and then clears it; it may also
    // answer null.
    const char* reason = ::dlerror();
    Log()->LogError(
        fmt::format("LetsEncrypt libkorvella.acme lib cannot be loaded. Error: {}", reason ? reason : "unknown"), "");
    return false;
  }
  const auto init = reinterpret_cast<TAcmeInit>(library.Symbol("Init"));
  const auto issue = reinterpret_cast<TAcmeIssueCertificate>(library.Symbol("IssueCertificate"));
  // Looked up for a library that offers its last error; not called.
  (void)library.Symbol("LastError");
  if (!init || !issue) {
    Log()->LogError(fmt::format("LetsEncrypt libkorvella.acme lib cannot be loaded. Error: the library lacks {}",
                                init ? "IssueCertificate" : "Init"),
                    "");
    return false;
  }
  Log()->LogOperation("LetsEncrypt start...");

  TPrivateFilesScope privateFiles;
  bool result = false;
  // Declared outside the try block so that the clean-up below sees them after an exception; they
  // are still empty if it came before they were named.
  std::string certOutput, keyOutput;
  try {
    const std::string challengeDir = ChallengeDir();
    fs::create_directories(challengeDir);
    init(&__AllocMem, &__FreeMem, &IndyHTTPGet, &IndyHttpPost, challengeDir.c_str());
    certOutput = Environment().TemporaryFile("cert", ".pem");
    keyOutput = Environment().TemporaryFile("key", ".pem");
    const std::string domain = fConfiguration.LetsEncrypt();
    issue(AccountKeyFileName().c_str(), domain.c_str(), certOutput.c_str(), keyOutput.c_str());
    ProtectAccountKey();
    std::error_code ignored;
    // The outcome is read from the files the library left, not from the call; either file alone is
    // a failure.
    const bool haveCert = fs::exists(certOutput, ignored), haveKey = fs::exists(keyOutput, ignored);
    if (haveCert && haveKey) {
      result = true;
      Log()->LogOperation("LetsEncrypt was successful. Key and Cert are generated.");
      InstallCertificate(certOutput, keyOutput);
      // Stored after the installation, so an exception there leaves the old date, or no file, and
      // a later decision tries again.
      TIniFile times(AcmeTimeFileName());
      times.WriteString("ACME", "CertIssuedDate", IssuedDateText(fClock.LocalNow()));
      times.UpdateFile();
    } else {
      for (const auto& [present, path] : {std::pair{haveCert, certOutput}, std::pair{haveKey, keyOutput}})
        if (!present) Log()->LogError(fmt::format("LetsEncrypt was NOT successful. {} does not exist", path), "");
    }
  } catch (const std::exception& error) {
    Log()->LogError("LetsEncrypt error:", error.what());
  } catch (...) {
    Log()->LogError("LetsEncrypt error:", "an exception of an unknown kind");
  }
  ProtectAccountKey();
  // A key the pass did not install does not stay behind.
  std::error_code ignored;
  // The installation only copies these files, so both of them, the private key included, have to
  // be removed after a success too.
  if (!certOutput.empty()) fs::remove(certOutput, ignored);
  if (!keyOutput.empty()) fs::remove(keyOutput, ignored);
  return result;
}

// The new pair is staged beside its targets and renamed over them, the key
// first and the certificate last, so no crash leaves a half-written file or
// a certificate installed without its key.
void TAcmeRenewal::InstallCertificate(const std::string& newCert, const std::string& newKey) {
  const std::string cert = InstalledPath(fConfiguration.Cert(), "Cert");
  const std::string key = InstalledPath(fConfiguration.CertKey(), "CertKey");
  std::error_code ignored;
  // Backups are staged as well, so an earlier one survives until its replacement is complete.
  if (fs::exists(cert, ignored)) ReplaceWithCopy(cert, cert + ".bkp", 0644);
  if (fs::exists(key, ignored)) ReplaceWithCopy(key, key + ".bkp", 0600);
  // Both copies are written before either is committed: a full disk at this point leaves the
  // installed pair as it was, and what was staged is removed.
  TStagedFile stagedKey(newKey, key, 0600);
  TStagedFile stagedCert(newCert, cert, 0644);
  stagedKey.Commit();
  stagedCert.Commit();
}

std::string TAcmeRenewal::AcmeTimeFileName() { return Environment().ApplicationDir() + "acme-time"; }

std::string TAcmeRenewal::AccountKeyFileName() { return Environment().ApplicationDir() + "acme-account-key.pem"; }

std::string TAcmeRenewal::ChallengeDir() { return Environment().TemporaryDir() + ".well-known/acme-challenge/"; }

std::string TAcmeRenewal::IssuedDateText(TDateTime local) {
  const TDateTimeParts p = DecodeDateTime(local);
  const int32_t offset = LocalUtcOffsetAtLocal(local);
  // The sign is taken off before dividing, so that both parts stay positive: -12600 seconds give
  // 210 minutes, written "-03:30".
  const int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                     p.Second, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

TDateTime TAcmeRenewal::ReadIssuedDate(const std::string& text) {
  TDateTime utc = 0;
  return ISO8601ToDate(text, utc) ? UtcToLocal(utc) : 0;
}

void* TAcmeRenewal::__AllocMem(int64_t size) {
  void* block = DriverAllocMemory(size);
  if (block) gOutstandingBlocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void TAcmeRenewal::__FreeMem(void* block) {
  // Null was never counted, so it must not lower the count.
  if (!block) return;
  gOutstandingBlocks.fetch_sub(1, std::memory_order_relaxed);
  DriverFreeMemory(block);
}

int64_t TAcmeRenewal::OutstandingBlocks() noexcept { return gOutstandingBlocks.load(std::memory_order_relaxed); }

void TAcmeRenewal::SetTrustedCertificatesFile(std::string file) {
  std::lock_guard<std::mutex> hold(gTrustedLock);
  gTrustedCertificatesFile = std::move(file);
}

int32_t TAcmeRenewal::IndyHTTPGet(const char* url, char** response, int32_t* responseSize, char** headers,
                                  int32_t* headersSize) {
  if (!url) return kTransportFailure;
  TCurlResponse answer;
  TCurlHandle curl = NewClient(url, answer);
  if (!curl) return kTransportFailure;
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  return Perform(curl.get(), answer, response, responseSize, headers, headersSize);
}

int32_t TAcmeRenewal::IndyHttpPost(const char* url, const char* contentType, const char* body,
                                   const char* const* headers, int32_t headerCount, char** response,
                                   int32_t* responseSize, char** responseHeaders, int32_t* responseHeadersSize) {
  if (!url) return kTransportFailure;
  TCurlResponse answer;
  TCurlHandle curl = NewClient(url, answer);
  if (!curl) return kTransportFailure;
  THeaderList lines(nullptr, curl_slist_free_all);
  const auto add = [&lines](const std::string& line) {
    // The result is the head of the list, new for the first line and unchanged afterwards. Null
    // leaves the old list intact and still owned by `lines`.
    curl_slist* grown = curl_slist_append(lines.get(), line.c_str());
    if (!grown) return false;
    (void)lines.release();
    // The old pointer is released first, since `grown` is usually the same one and reset alone
    // would free the list just extended.
    lines.reset(grown);
    return true;
  };
  // No "Expect: 100-continue" round trip before larger bodies.
  bool built = add(std::string("Content-Type: ") + (contentType ? contentType : "")) && add("Expect:");
  // A null array, a null entry or a count below 1 adds nothing; the first failed append ends the
  // loop.
  for (int32_t i = 0; built && headers && i < headerCount; ++i)
    if (headers[i]) built = add(headers[i]);
  if (!built) return kTransportFailure;
  // An empty text, not a null pointer: curl would read the body elsewhere.
  const std::string_view content = body ? std::string_view(body) : std::string_view("");
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
  // curl keeps this pointer without copying the text, so the caller's `body` has to stay valid
  // until Perform returns.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, content.data());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, lines.get());
  return Perform(curl.get(), answer, response, responseSize, responseHeaders, responseHeadersSize);
}

void AcmeRenewalLoop(std::stop_token stop, TkzService& service) {
  TKzServer* server = service.Server();
  if (!server) return;
  // Holding the reference here keeps the configuration alive for `renewal`, which is destroyed
  // before it.
  const Ref<IkzServerConfiguration> configuration = server->GetConfiguration();
  TAcmeRenewal renewal(*configuration, TkzService::CommandLine().Has("acme-renew"));
  renewal.Check(std::move(stop), [&service] { service.RestartSocketServer(); });
}

}  // namespace kz
