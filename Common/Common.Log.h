// The server's text log files: the process log Log() and one log per name
// Log(name). Records are collected in memory and appended to the file at
// once or in batches; a file past 5 MiB is moved aside under a dated name and
// only the five newest moved-aside files of that log remain. Which records
// are written is chosen in "<LogDir><ApplicationName>.log.cfg", section "Log".
//
// Thread-safe: any thread may log at any time. Adding a record holds one
// short lock; writes of one log to its file never interleave. Secrets must be
// masked by the caller: the log writes what it is given.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.h"
#include "Common.Types.h"

namespace kz {

enum class TLogLevel : uint8_t { llError, llOperation, llInfo };
using TLogLevels = TSet<TLogLevel>;

class ILog : public virtual IBaseInterface {
 public:
  // Adds a record whatever the level.
  virtual void Log(std::string_view text) = 0;
  // With llError: "ERROR: " + message + LF, then "DESCRIPTION: " +
  // description + LF when there is one; written to the file at once.
  virtual void LogError(std::string_view message, std::string_view description) = 0;
  virtual void LogOperation(std::string_view text) = 0;
  virtual void LogInfo(std::string_view text) = 0;
  // Writes every pending record now.
  virtual void Save() = 0;
  virtual std::string FileName() const = 0;

  // Formatted forms (at least one argument; without, the text is taken
  // unchanged); the text is only formatted when the level is on.
  template <class Arg, class... Args>
  void LogOperation(fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args);
  template <class Arg, class... Args>
  void LogInfo(fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args);

 protected:
  ~ILog() = default;
};

class TLog final : public TInterfacedObject, public ILog {
 public:
  static constexpr int64_t kFileSizeLimit = 5'242'880;
  static constexpr int kKeptOldFiles = 5;
  using TTickSource = std::function<uint32_t()>;

  // A log writing to `logDir` + `applicationName` (+ "@" + name) + ".log".
  // `ticks` gives milliseconds (wrapping); tests inject their own clock.
  TLog(std::string name, const std::string& logDir, const std::string& applicationName,
       TTickSource ticks = nullptr);
  // Writes what is pending (errors are dropped: nothing may leave a
  // destructor) and leaves the registry of named logs.
  ~TLog() override;

  void Log(std::string_view text) override;
  void LogError(std::string_view message, std::string_view description) override;
  void LogOperation(std::string_view text) override;
  void LogInfo(std::string_view text) override;
  using ILog::LogInfo;
  using ILog::LogOperation;
  void Save() override;
  std::string FileName() const override { return fFileName; }
  const std::string& SessionName() const noexcept { return fSessionName; }

  // Process-wide settings, read at start-up from the configuration file.
  static TLogLevels LogLevel() noexcept { return TLogLevels::FromBits(sLogLevel.load(std::memory_order_relaxed)); }
  static void SetLogLevel(TLogLevels levels) noexcept { sLogLevel.store(levels.Bits(), std::memory_order_relaxed); }
  static int32_t LogHistoryLevel() noexcept { return sLogHistoryLevel.load(std::memory_order_relaxed); }
  static bool LogBuffered() noexcept { return sLogBuffered.load(std::memory_order_relaxed); }
  static void SetLogBuffered(bool value) noexcept { sLogBuffered.store(value, std::memory_order_relaxed); }
  // Every accepted record is also written as a line to standard output (the
  // server runs as a console program until it detaches).
  static bool ConsoleOutput() noexcept { return sConsoleOutput.load(std::memory_order_relaxed); }
  static void SetConsoleOutput(bool value) noexcept { sConsoleOutput.store(value, std::memory_order_relaxed); }

  // Reads the settings from the configuration file, or writes the file with
  // its defaults and hints when it is missing. A "LogLevel" value that names
  // an unknown level raises kz::Exception naming the value.
  static void LoadSettings(const std::string& configFileName);
  // "[Error, Info]" -> {llError, llInfo}; raises for an unknown name.
  static TLogLevels ParseLogLevel(std::string_view text);

  // The file name of the log `name` ("" for the process log); "/" and
  // leading dots of the name are replaced so it stays inside `logDir`.
  static std::string LogFileName(const std::string& logDir, const std::string& applicationName,
                                 std::string_view name);

 private:
  void Add(std::string_view message, bool console);
  void AddAndApplyBatching(std::string_view message);
  void MoveAside();
  void DeleteOldFiles();

  std::vector<std::string> fList;  // pending records, guarded by fSync
  std::mutex fSync;                // guards fList, fLogCounter, fLastLogAt
  std::mutex fSaveSync;            // serialises the writes to the file
  int32_t fLogCounter = 0;
  uint32_t fLastLogAt = 0;
  const std::string fSessionName;
  const std::string fLogDir;
  const std::string fBaseName;  // "<app>" or "<app>@<name>"
  const std::string fFileName;
  const TTickSource fTicks;

  static std::atomic<uint64_t> sLogLevel;
  static std::atomic<int32_t> sLogHistoryLevel;
  static std::atomic<bool> sLogBuffered;
  static std::atomic<bool> sConsoleOutput;
};

// The process log, created by the first call (which also reads the log
// configuration).
Ref<ILog> Log();
// The log registered under `name`, or a new one. A log whose destruction has
// begun counts as absent.
Ref<ILog> Log(const std::string& name);

template <class Arg, class... Args>
void ILog::LogOperation(fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args) {
  if (TLog::LogLevel().Contains(TLogLevel::llOperation))
    LogOperation(std::string_view(fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...)));
}

template <class Arg, class... Args>
void ILog::LogInfo(fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args) {
  if (TLog::LogLevel().Contains(TLogLevel::llInfo))
    LogInfo(std::string_view(fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...)));
}

}  // namespace kz
