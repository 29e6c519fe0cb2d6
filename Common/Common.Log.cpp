/*
 * Collects log records in memory and appends them to a file, at once or in batches. Add puts a
 * stamped record into fList under fSync; Save swaps the list out, writes it as one block under
 * fSaveSync, and has a file that grew past the limit renamed and the oldest renamed files deleted.
 * The two Log functions load the shared settings once, then hand out the process log or a named
 * one. Named logs are shared through a registry of weak references, which a log leaves in its
 * destructor.
 */
#include "Common.Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>

#include "Common.Environment.h"
#include "Common.IniFiles.h"
#include "Common.Text.h"

namespace kz {

// These settings apply to all logs of the process; the values here hold until LoadSettings
// replaces them.
std::atomic<uint64_t> TLog::sLogLevel{TLogLevels{TLogLevel::llError}.Bits()};
std::atomic<int32_t> TLog::sLogHistoryLevel{10};
std::atomic<bool> TLog::sLogBuffered{false};
std::atomic<bool> TLog::sConsoleOutput{true};

namespace {

namespace fs = std::filesystem;

constexpr size_t kInitialCapacity = 50;
// The counter must exceed this, so the 51st record since the last save triggers the next one.
constexpr int32_t kBatchSize = 50;
constexpr uint32_t kBatchMilliseconds = 5001;

// The 32-bit count wraps after about 49.7 days. Callers must compare by unsigned subtraction,
// which survives the wrap: 0x100 - 0xFFFFFF00 gives 0x200, 512 ms.
uint32_t MonotonicTicks() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Local time as "dd/mm/yyyy hh:nn:ss.zzz".
std::string RecordTime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}.{:03}", local.tm_mday, local.tm_mon + 1,
                     local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1'000'000);
}

// Local time as "dd.mm.yy-hh.mm", the stamp of a moved-aside file.
std::string MoveAsideTime() {
  const time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900, so 2025 is 125 and prints as 25.
  return fmt::format("{:02}.{:02}.{:02}-{:02}.{:02}", local.tm_mday, local.tm_mon + 1, local.tm_year % 100,
                     local.tm_hour, local.tm_min);
}

std::string ErrnoText(int code) { return std::strerror(code); }

// The registry of named logs; it does not own them. An entry whose log is
// being destroyed cannot be promoted and counts as absent.
struct TNamedLog {
  // Compared by address only, to tell whether an entry still belongs to a given log; access goes
  // through weak.
  TLog* raw;
  Weak<ILog> weak;
};
std::mutex gRegistryMutex;
std::map<std::string, TNamedLog>& Registry() {
  static auto* registry = new std::map<std::string, TNamedLog>();  // outlives every log
  return *registry;
}

std::once_flag gSettingsLoaded;

void LoadSettingsOnce() {
  // If loading raises, call_once stays unset and the next caller tries again.
  std::call_once(gSettingsLoaded, [] {
    const TKzEnvironment& env = Environment();
    TLog::LoadSettings(env.LogDir() + env.ApplicationName() + ".log.cfg");
  });
}

}  // namespace

namespace {
// "<app>" for the process log, "<app>@<name>" for a named one; "/", NUL and
// leading dots of the name are replaced so the file stays in the log folder.
std::string BaseName(const std::string& applicationName, std::string_view name) {
  if (name.empty()) return applicationName;
  std::string safe(name);
  for (char& c : safe)
    if (c == '/' || c == '\0') c = '_';
  // Only the leading run of dots changes: "../a" is ".._a" after the first loop and "___a" after
  // this one, while "a.b" keeps its dot.
  for (char& c : safe) {
    if (c != '.') break;
    c = '_';
  }
  return applicationName + "@" + safe;
}
}  // namespace

// The later initialisers read fSessionName because name has been moved from, so fSessionName must
// be declared before them. An empty tick source selects MonotonicTicks.
TLog::TLog(std::string name, const std::string& logDir, const std::string& applicationName, TTickSource ticks)
    : fSessionName(std::move(name)),
      fLogDir(logDir),
      fBaseName(BaseName(applicationName, fSessionName)),
      fFileName(LogFileName(logDir, applicationName, fSessionName)),
      fTicks(ticks ? std::move(ticks) : TTickSource(MonotonicTicks)) {
  fList.reserve(kInitialCapacity);
}

TLog::~TLog() {
  // Save may raise, and an exception leaving a destructor would end the process.
  try {
    Save();
  } catch (...) {
  }
  if (!fSessionName.empty()) {
    std::lock_guard guard(gRegistryMutex);
    auto& registry = Registry();
    // A new log of the same name may have taken over the entry while this one was dying; the
    // address check keeps that entry.
    if (auto at = registry.find(fSessionName); at != registry.end() && at->second.raw == this) registry.erase(at);
  }
}

std::string TLog::LogFileName(const std::string& logDir, const std::string& applicationName, std::string_view name) {
  return logDir + BaseName(applicationName, name) + ".log";
}

void TLog::Add(std::string_view message, bool console) {
  std::string record = "[" + RecordTime() + "] [" + std::to_string(CurrentThreadId()) + "] ";
  record.reserve(record.size() + message.size());
  // A tab after each line break marks continuation lines, so only a record's first line starts
  // with "[".
  for (char c : message) {
    record += c;
    if (c == '\n') record += '\t';
  }
  // Console output happens before fSync is taken, so a slow console does not hold up other
  // threads' records; the order there may differ from the file's.
  if (console && ConsoleOutput()) {
    std::string line(message);
    line += '\n';
    std::cout << line << std::flush;
  }
  std::lock_guard guard(fSync);
  fList.push_back(std::move(record));
  ++fLogCounter;
}

void TLog::AddAndApplyBatching(std::string_view message) {
  Add(message, true);
  bool save;
  {
    std::lock_guard guard(fSync);
    const uint32_t now = fTicks();
    // fLastLogAt is the time of the previous record, not of the last save, so the time test
    // measures a pause. Buffered records arriving one second apart never reach 5001 ms and are
    // saved by count.
    save = !LogBuffered() || fLogCounter > kBatchSize || static_cast<uint32_t>(now - fLastLogAt) >= kBatchMilliseconds;
    fLastLogAt = now;
  }
  // Save locks fSync itself, so it runs after the guard above is gone.
  if (save) Save();
}

void TLog::Log(std::string_view text) { AddAndApplyBatching(text); }

void TLog::LogError(std::string_view message, std::string_view description) {
  if (!LogLevel().Contains(TLogLevel::llError)) return;
  std::string text = "ERROR: " + std::string(message) + "\n";
  if (!description.empty()) text += "DESCRIPTION: " + std::string(description) + "\n";
  Add(text, true);
  // Errors skip batching, and this save also writes the records buffered before them.
  Save();
}

void TLog::LogOperation(std::string_view text) {
  if (LogLevel().Contains(TLogLevel::llOperation)) AddAndApplyBatching(text);
}

void TLog::LogInfo(std::string_view text) {
  if (LogLevel().Contains(TLogLevel::llInfo)) AddAndApplyBatching(text);
}

void TLog::Save() {
  std::vector<std::string> taken;
  {
    std::lock_guard guard(fSync);
    // Taking the whole list by swap keeps fSync free during the disk work, so other threads can go
    // on adding.
    taken.swap(fList);
    fList.reserve(kInitialCapacity);
  }
  std::lock_guard saving(fSaveSync);
  if (taken.empty()) return;

  std::string block;
  for (const std::string& record : taken) (block += record) += '\n';
  // Opening by name for each save lets a new file appear after MoveAside has renamed the old one.
  const int fd = ::open(fFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw Exception("Cannot open log file \"" + fFileName + "\": " + ErrnoText(errno));
  int error = 0;
  for (size_t written = 0; written < block.size();) {
    const ssize_t n = ::write(fd, block.data() + written, block.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes counts as EIO, so the loop cannot spin; errno is kept because close
      // may overwrite it.
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<size_t>(n);
  }
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  ::close(fd);
  {
    std::lock_guard guard(fSync);
    fLogCounter = 0;
  }
  // Raised only now, so that the descriptor is already closed.
  if (error != 0) throw Exception("Cannot write log file \"" + fFileName + "\": " + ErrnoText(error));
  // fSaveSync is still held, so no other save of this log writes during the rename.
  if (sized && st.st_size > kFileSizeLimit) MoveAside();
}

void TLog::MoveAside() {
  // Two moves within one minute would get the same name; a number keeps the
  // earlier file from being replaced.
  const std::string stamp = MoveAsideTime();
  std::string target;
  for (int attempt = 0;; ++attempt) {
    // Gives for example "app(05.03.25-14.07).old.log", then "app(05.03.25-14.07-1).old.log".
    target = fLogDir + fBaseName + "(" + stamp + (attempt ? "-" + std::to_string(attempt) : "") + ").old.log";
    if (::access(target.c_str(), F_OK) != 0) break;
  }
  // A failed rename leaves the file in place; the next write tries again.
  if (::rename(fFileName.c_str(), target.c_str()) != 0) return;
  DeleteOldFiles();
}

void TLog::DeleteOldFiles() {
  // The "(" keeps the files of "app@db" out of the clean-up for "app".
  const std::string prefix = fBaseName + "(";
  const std::string suffix = ").old.log";
  std::vector<std::pair<fs::file_time_type, fs::path>> old;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fLogDir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
        entry.is_regular_file(error))
      old.emplace_back(entry.last_write_time(error), entry.path());
  }
  if (old.size() <= static_cast<size_t>(kKeptOldFiles)) return;
  std::stable_sort(old.begin(), old.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Deletes from the oldest end: with 7 files and a limit of 5, i takes 0 and 1.
  for (size_t i = 0; i + kKeptOldFiles < old.size(); ++i) fs::remove(old[i].second, error);
}

TLogLevels TLog::ParseLogLevel(std::string_view text) {
  // The first occurrence of each word becomes the level's value name.
  std::string spelled(text);
  const std::pair<const char*, const char*> words[] = {
      {"error", "llError"}, {"operation", "llOperation"}, {"info", "llInfo"}};
  const std::string lower = AsciiLowerCase(spelled);
  std::vector<std::pair<size_t, size_t>> replaced;  // (position, word index), applied from the end
  for (size_t w = 0; w < std::size(words); ++w)
    if (size_t at = lower.find(words[w].first); at != std::string::npos) replaced.emplace_back(at, w);
  // Sorting the reversed range puts the highest position first, so a replacement does not shift
  // those still to come. In "[Error, Info]" position 8 is replaced before position 1, giving
  // "[llError, llInfo]".
  std::sort(replaced.rbegin(), replaced.rend());
  for (const auto& [at, w] : replaced) spelled.replace(at, std::strlen(words[w].first), words[w].second);

  std::string_view body = spelled;
  body = Trim(body);
  // Brackets are optional, and "[]" yields an empty set.
  if (!body.empty() && body.front() == '[') {
    if (body.back() != ']') throw Exception("Invalid log level set '" + std::string(text) + "'");
    body = Trim(body.substr(1, body.size() - 2));
  }
  TLogLevels levels;
  while (!body.empty()) {
    const size_t comma = body.find(',');
    const std::string_view item = Trim(body.substr(0, comma));
    if (item == "llError")
      levels.Include(TLogLevel::llError);
    else if (item == "llOperation")
      levels.Include(TLogLevel::llOperation);
    else if (item == "llInfo")
      levels.Include(TLogLevel::llInfo);
    else
      throw Exception("Invalid log level '" + std::string(item) + "' in '" + std::string(text) + "'");
    // A trailing comma is accepted because the loop then ends on an empty body; an empty item
    // between two commas raises.
    if (comma == std::string_view::npos) break;
    body.remove_prefix(comma + 1);
  }
  return levels;
}

void TLog::LoadSettings(const std::string& configFileName) {
  TIniFile ini(configFileName);
  if (::access(configFileName.c_str(), F_OK) == 0) {
    SetLogLevel(ParseLogLevel(ini.ReadString("Log", "LogLevel", "[Error]")));
    sLogHistoryLevel.store(static_cast<int32_t>(ini.ReadInteger("Log", "LogHistoryLevel", 10)));
    SetLogBuffered(ini.ReadBool("Log", "Buffered", false));
    return;
  }
  // Without a file the defaults take effect first and are then written out as a template to edit.
  SetLogLevel(TLogLevels{TLogLevel::llError});
  sLogHistoryLevel.store(10);
  SetLogBuffered(false);
  ini.WriteString("Log", "LogLevel", "[Error]");
  ini.WriteString("Log", ";LogLevel", "[Error, Operation, Info]");
  ini.WriteInteger("Log", "LogHistoryLevel", 10);
  ini.WriteString("Log", ";Buffered", "enable to increase server performance, but operations might not be logged after a crash");
  ini.WriteBool("Log", "Buffered", false);
  ini.UpdateFile();
}

Ref<ILog> Log() {
  // The static reference keeps the process log alive until exit, when its release lets the
  // destructor save what is still buffered.
  static const Ref<ILog> log = [] {
    LoadSettingsOnce();
    const TKzEnvironment& env = Environment();
    return Ref<ILog>(New<TLog>("", env.LogDir(), env.ApplicationName()));
  }();
  return log;
}

Ref<ILog> Log(const std::string& name) {
  LoadSettingsOnce();
  // Held from lookup to insertion, so two threads asking for one name get the same log.
  std::lock_guard guard(gRegistryMutex);
  auto& registry = Registry();
  if (auto at = registry.find(name); at != registry.end())
    if (Ref<ILog> alive = at->second.weak.Lock()) return alive;
  const TKzEnvironment& env = Environment();
  Ref<TLog> log = New<TLog>(name, env.LogDir(), env.ApplicationName());
  // Also overwrites an entry whose log could no longer be promoted.
  registry[name] = TNamedLog{log.get(), Weak<ILog>(Ref<ILog>(log))};
  return log;
}

}  // namespace kz
