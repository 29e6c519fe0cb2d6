/*
 * Runs commands in a separate runner process and passes text both ways through a shared memory
 * block and two named semaphores. The server side creates them, starts the runner, fills in a
 * command and posts; the runner's loop reads it, calls back, writes the answer with a status and
 * posts in return. The posts hand the block over, so fields are written before a post and read
 * after a wait. Texts too long for the block travel in exchange files, deleted by their reader.
 * While the server waits, a dead runner is replaced and the command left in the block is posted
 * again.
 */
#include "Common.ProcessCommunication.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "Common.Environment.h"
#include "Common.Log.h"
#include "Common.System.h"
#include "Common.Text.h"
#include "Common.Utils.h"

namespace kz {

namespace {

// Access for the owner alone, so server and runner normally run as the same user.
constexpr mode_t kChannelMode = 0600;
constexpr std::string_view kExchangeSuffix = ".~tmp";

using TFlag = TSharedData::TFlag;
using TStatus = TSharedData::TStatus;

// TFlag values are bit positions, not masks, and must stay below 8 to fit the byte.
constexpr uint8_t Bit(TFlag flag) noexcept { return uint8_t(1u << static_cast<unsigned>(flag)); }

// The block's pid is written by one process and read by the other without a
// lock.
std::atomic_ref<int32_t> PidOf(TSharedData& data) noexcept { return std::atomic_ref<int32_t>(data.pid); }

// Both sides build the names from the id and so must use the same one: "abc" gives "/abcCommand"
// and "/abcResult".
std::string CommandSemaphoreName(const std::string& id) { return "/" + id + "Command"; }
std::string ResultSemaphoreName(const std::string& id) { return "/" + id + "Result"; }

// Copies at most capacity - 1 units and ends the field with a 0 unit.
void WriteField(char16_t* field, std::size_t capacity, std::u16string_view text) noexcept {
  // Needs a capacity of at least 1, since capacity - 1 wraps for 0. With capacity 4 the text
  // "quit" is cut to min(4, 3) = 3 units, "qui", and the 0 unit.
  const std::size_t count = std::min(text.size(), capacity - 1);
  std::copy_n(text.data(), count, field);
  field[count] = 0;
}
void WriteField(char16_t* field, std::size_t capacity, std::string_view text) {
  // The converted string lives until the call returns, so the view stays valid.
  WriteField(field, capacity, std::u16string_view(Utf8ToUtf16(text)));
}

std::string ReadField(const char16_t* field, std::size_t capacity) {
  // Without a 0 unit the search stops at the capacity, so a field the other process did not end is
  // never read past its size.
  const char16_t* end = std::find(field, field + capacity, char16_t(0));
  return Utf16ToUtf8(std::u16string_view(field, std::size_t(end - field)));
}

enum class TWaitResult { Signaled, TimedOut, Failed };

// -1 waits without limit, 0 only tests; interruptions are retried.
TWaitResult WaitFor(sem_t* semaphore, int timeoutMs) noexcept {
  timespec deadline{};
  // sem_timedwait takes an absolute CLOCK_REALTIME time. It is computed once, outside the loop, so
  // interruptions do not lengthen the wait.
  if (timeoutMs > 0) {
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += long(timeoutMs % 1000) * 1000000L;
    // sem_timedwait refuses nanoseconds of a full second or more. With 1500 ms at 10.7 s, the sums
    // are 11 s and 1200000000 ns, carried to 12 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  for (;;) {
    int rc = timeoutMs < 0    ? ::sem_wait(semaphore)
             : timeoutMs == 0 ? ::sem_trywait(semaphore)
                              : ::sem_timedwait(semaphore, &deadline);
    if (rc == 0) return TWaitResult::Signaled;
    if (errno == EINTR) continue;
    // sem_trywait reports a zero count as EAGAIN, which here means the same as a passed deadline.
    if (errno == ETIMEDOUT || (timeoutMs == 0 && errno == EAGAIN)) return TWaitResult::TimedOut;
    return TWaitResult::Failed;
  }
}

// Takes posts without blocking until the count is 0; a failed wait ends the loop too.
void Drain(sem_t* semaphore) noexcept {
  while (WaitFor(semaphore, 0) == TWaitResult::Signaled) {
  }
}

// A new exchange file in `folder` holding `text`; returns its path.
std::string WriteExchangeFile(const std::string& folder, std::string_view text) {
  // Joined without a separator, so `folder` must end in "/", which IsExchangeFilePath demands as
  // well.
  std::string path = folder + NewUnicodeGuid() + std::string(kExchangeSuffix);
  TFileHelper::WriteAllTextEx(path, text);
  return path;
}

// Reads and deletes an exchange file named by the other process.
std::string TakeExchangeFile(const std::string& path, const std::string& folder) {
  // The path was written by the other process, so it must prove to be an exchange file before it
  // is read and deleted.
  if (!IsExchangeFilePath(path, folder))
    throw Exception(fmt::format("ProcessCommunicator => Refused exchange file \"{}\"!", path));
  std::string text = TFileHelper::ReadAllTextEx(path);
  ::unlink(path.c_str());
  return text;
}

}  // namespace

bool IsExchangeFilePath(std::string_view path, std::string_view folder) {
  if (folder.empty() || path.size() <= folder.size() || path.substr(0, folder.size()) != folder) return false;
  // Without the closing slash, "/tmp/ab/f" would pass the prefix test for the folder "/tmp/a".
  if (folder.back() != '/') return false;
  if (path.size() < kExchangeSuffix.size() || path.substr(path.size() - kExchangeSuffix.size()) != kExchangeSuffix)
    return false;
  // Refuses two dots anywhere, even inside a name such as "a..b.~tmp".
  if (path.find("..") != std::string_view::npos) return false;
  // Every component below the folder is checked without following links: a
  // link anywhere on the way could lead the read and the delete outside.
  std::string current(folder.substr(0, folder.size() - 1));
  std::string_view rest = path.substr(folder.size());
  struct stat info {};
  for (;;) {
    const size_t slash = rest.find('/');
    // At the last component `slash` is npos, and substr then takes the whole rest, the file name.
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == ".") return false;
    current += '/';
    current += component;
    if (::lstat(current.c_str(), &info) != 0) return false;
    if (slash == std::string_view::npos) break;
    // lstat describes a link itself, so a link to a folder is not a directory here and is refused.
    if (!S_ISDIR(info.st_mode)) return false;
    rest.remove_prefix(slash + 1);
  }
  // `info` still describes the last component: links, folders, pipes and devices are refused.
  if (!S_ISREG(info.st_mode)) return false;
  // The folder itself may be reached through a link (a temporary folder often
  // is); what counts is that the resolved file lies inside the resolved folder.
  char resolvedFolder[PATH_MAX], resolvedFile[PATH_MAX];
  if (!::realpath(std::string(folder).c_str(), resolvedFolder) || !::realpath(current.c_str(), resolvedFile))
    return false;
  const std::string_view inside(resolvedFolder);
  const std::string_view file(resolvedFile);
  const size_t prefix = inside == "/" ? 0 : inside.size();
  // The slash test keeps sibling folders out. For "/tmp/kz" the prefix is 7: "/tmp/kz/a.~tmp" has
  // "/" at position 7, "/tmp/kzz/a.~tmp" has "z".
  return file.size() > prefix + 1 && file.substr(0, prefix) == inside && file[prefix] == '/';
}

// ---------------------------------------------------------------------------
// Server side

TProcessCommunicator::TProcessCommunicator(std::string id) : fID(std::move(id)), fProcessRunAt(NowUtc()) {
  fSharedDataHandle = ::shm_open(fID.c_str(), O_RDWR | O_CREAT, kChannelMode);
  if (fSharedDataHandle < 0)
    throw Exception(fmt::format("Failed to create shared memory at \"{}\". Error: {}", fID, errno));
  // A new shared memory object has size 0, and touching a mapping beyond its end would raise
  // SIGBUS.
  if (::ftruncate(fSharedDataHandle, sizeof(TSharedData)) != 0) {
    // Saved first, as the cleanup calls may overwrite errno.
    const int code = errno;
    ::close(fSharedDataHandle);
    ::shm_unlink(fID.c_str());
    throw Exception(fmt::format("Failed to create shared memory at \"{}\". Error: {}", fID, code));
  }
  void* mapped = ::mmap(nullptr, sizeof(TSharedData), PROT_READ | PROT_WRITE, MAP_SHARED, fSharedDataHandle, 0);
  if (mapped == MAP_FAILED) {
    const int code = errno;
    ::close(fSharedDataHandle);
    ::shm_unlink(fID.c_str());
    throw Exception(fmt::format("Failed to create shared memory at \"{}\". Error: {}", fID, code));
  }
  fSharedData = static_cast<TSharedData*>(mapped);
  // O_CREAT also opens an object that already exists under this name; clearing it sets the pid to
  // 0, which means no runner.
  std::memset(fSharedData, 0, sizeof(TSharedData));

  const std::string commandName = CommandSemaphoreName(fID), resultName = ResultSemaphoreName(fID);
  fCmdSync = ::sem_open(commandName.c_str(), O_CREAT, kChannelMode, 0u);
  // Opened only after the first succeeded, so errno below belongs to the call that failed.
  if (fCmdSync != SEM_FAILED) fResultSync = ::sem_open(resultName.c_str(), O_CREAT, kChannelMode, 0u);
  if (fCmdSync == SEM_FAILED || fResultSync == SEM_FAILED) {
    const int code = errno;
    // A constructor that throws gets no destructor call, so what was made so far is released here.
    if (fCmdSync != SEM_FAILED) {
      ::sem_close(fCmdSync);
      ::sem_unlink(commandName.c_str());
    }
    ::munmap(fSharedData, sizeof(TSharedData));
    ::close(fSharedDataHandle);
    ::shm_unlink(fID.c_str());
    throw Exception(
        fmt::format("Failed to create named events/semaphores \"{}:{}\". Error: {}", commandName, resultName, code));
  }
}

TProcessCommunicator::~TProcessCommunicator() {
  // Posts a quit but does not wait for the runner. One that has opened the memory and semaphores
  // keeps its own access after the names are unlinked.
  EndProcess(true);
  ::sem_close(fCmdSync);
  ::sem_unlink(CommandSemaphoreName(fID).c_str());
  ::sem_close(fResultSync);
  ::sem_unlink(ResultSemaphoreName(fID).c_str());
  ::munmap(fSharedData, sizeof(TSharedData));
  ::close(fSharedDataHandle);
  ::shm_unlink(fID.c_str());
}

pid_t TProcessCommunicator::GetProcessId() const noexcept { return PidOf(*fSharedData).load(); }

void TProcessCommunicator::SendCommand(const std::string& program, const std::vector<std::string>& programArgs,
                                       std::string_view command, std::string_view args, bool wait, std::string* result,
                                       std::string* meta, std::string* error) {
  // Kept for restarts within Post. They take effect when a runner is started; one already running
  // goes on with its own program and arguments.
  fProgram = program;
  fProgramArgs = programArgs;
  Post(command, args, wait, result != nullptr, meta != nullptr, error != nullptr);
  if (wait) TakeOutputs(result, meta, error);
}

void TProcessCommunicator::Post(std::string_view command, std::string_view args, bool wait, bool needResult,
                                bool needMeta, bool needError) {
  TSharedData& data = *fSharedData;
  uint8_t flags = 0;
  if (needResult) flags |= Bit(TFlag::NeedResult);
  if (needMeta) flags |= Bit(TFlag::NeedMeta);
  if (needError) flags |= Bit(TFlag::NeedError);
  WriteField(data.command, TSharedData::kCommandUnits, command);
  std::u16string argsUnits = Utf8ToUtf16(args);
  // The limit counts UTF-16 units, the form used in the block, while the file receives the
  // original UTF-8 text.
  if (argsUnits.size() > TSharedData::kInMemoryLimit) {
    flags |= Bit(TFlag::ArgsInFile);
    WriteField(data.args, TSharedData::kArgsUnits, WriteExchangeFile(Environment().TemporaryDir(), args));
  } else {
    flags |= Bit(TFlag::ArgsInMemory);
    WriteField(data.args, TSharedData::kArgsUnits, std::u16string_view(argsUnits));
  }
  data.flags = flags;

  int timeout = fCheckTimeout;
  // Only a pid of 0 counts as no runner here. One that died without clearing its pid is noticed in
  // the wait loop below.
  if (PidOf(data).load() == 0) {
    RunProcess();
    timeout = fStartTimeout;
  }
  // An answer post left by a command sent without waiting, or by a runner
  // that ended, must not be taken as this command's answer.
  Drain(fResultSync);
  // Must come before the post: afterwards the runner may write its answer at any moment, and this
  // would erase it.
  data.status = uint8_t(TStatus::None);
  ::sem_post(fCmdSync);
  if (!wait) return;

  int restarts = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(fAnswerTimeout);
  // Each turn waits at most `timeout` ms. An answer ends the loop, a living runner gets another
  // wait of fCheckTimeout, and a dead one is replaced, so a long command only meets repeated
  // checks. With fAnswerTimeout at 0 or below there is no overall limit.
  for (;;) {
    bool dead = false;
    if (fAnswerTimeout > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        // The runner still works on the command: it goes, so that its late
        // answer can never be taken for the next command's.
        if (const pid_t pid = PidOf(data).load(); pid > 0) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
        // Clears the pid, so the next command starts a new runner.
        EndProcess(false);
        throw Exception(fmt::format("{} did not answer within {} ms and was stopped", fProgram, fAnswerTimeout));
      }
      // Keeps one wait from running past the deadline: with a timeout of 5000 and 1200 ms left, it
      // waits 1200.
      timeout = static_cast<int>(std::min<int64_t>(timeout, left));
    }
    const TWaitResult outcome = WaitFor(fResultSync, timeout);
    if (outcome == TWaitResult::Failed)
      throw Exception(fmt::format("ProcessCommunicator => Waiting for \"{}\" failed. Error: {}", fProgram, errno));
    if (outcome == TWaitResult::Signaled) {
      const auto status = TStatus(data.status);
      if (status == TStatus::ResultInMemory || status == TStatus::ResultInFile || status == TStatus::ErrorInMemory ||
          status == TStatus::Terminate)
        return;
      // The runner asks to be replaced. Resetting the count keeps such requests from using up the
      // attempts allowed for deaths. A post with another status, such as None, is no answer and
      // the wait goes on.
      if (status == TStatus::Restart) {
        dead = true;
        restarts = 0;
      }
    } else {
      dead = !IsProcessAlive();
    }
    if (!dead) {
      timeout = fCheckTimeout;
      continue;
    }
    // Allows two replacements in a row: the count goes 0, 1, 2, and the next death throws.
    if (restarts == 2) throw Exception(fmt::format("{} wroker process is dead and cannot be restarted!", fProgram));
    ++restarts;
    // Not graceful, because a quit would overwrite the command and arguments that the replacement
    // has to read.
    EndProcess(false);
    RunProcess();
    // The replacement runner takes up the command left in the block; a post
    // the dead runner never consumed is dropped so it runs only once.
    Drain(fCmdSync);
    Drain(fResultSync);
    data.status = uint8_t(TStatus::None);
    ::sem_post(fCmdSync);
    timeout = fStartTimeout;
  }
}

void TProcessCommunicator::TakeOutputs(std::string* result, std::string* meta, std::string* error) {
  const TSharedData& data = *fSharedData;
  switch (TStatus(data.status)) {
    // An error leaves `result` and `meta` as the caller passed them.
    case TStatus::ErrorInMemory:
      if (error) *error = ReadField(data.result, TSharedData::kResultUnits);
      break;
    case TStatus::ResultInMemory:
      if (meta) *meta = ReadField(data.meta, TSharedData::kMetaUnits);
      if (result) *result = ReadField(data.result, TSharedData::kResultUnits);
      break;
    case TStatus::ResultInFile: {
      if (meta) *meta = ReadField(data.meta, TSharedData::kMetaUnits);
      // Taken even when no result is wanted, because taking the file is what deletes it.
      std::string text =
          TakeExchangeFile(ReadField(data.result, TSharedData::kResultUnits), Environment().TemporaryDir());
      if (result) *result = std::move(text);
      break;
    }
    // Terminate arrives here: the runner left without an answer, and the outputs stay untouched.
    default:
      break;
  }
}

void TProcessCommunicator::RunProcess() {
  // The runner needs the id to open the same memory and semaphores.
  std::vector<std::string> args{"-apprunner", fID};
  args.insert(args.end(), fProgramArgs.begin(), fProgramArgs.end());
  // When the spawn throws, nothing is stored and the pid stays 0, so a later command tries to
  // start a runner again.
  PidOf(*fSharedData).store(RunProcess(fProgram, args));
  fProcessRunAt = NowUtc();
}

pid_t TProcessCommunicator::RunProcess(const std::string& program, const std::vector<std::string>& args) {
  std::string line = "ProcessCommunicator.RunProcess \"" + program + "\"";
  for (std::size_t i = 0; i < args.size(); ++i) {
    line += ' ';
    // Masks the value after "-logintoken" in the log only; the process gets the real one.
    line += (i > 0 && args[i - 1] == "-logintoken") ? std::string("******") : args[i];
  }
  Log()->LogOperation(std::string_view(line));

  std::vector<char*> argv;
  // Two more entries: the program name in front and the closing null pointer. The entries point
  // into `program` and `args`, which outlive the spawn.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The runner inherits no environment variables.
  char* environment[] = {nullptr};
  pid_t pid = 0;
  // posix_spawn does not search PATH, so `program` must be a path, and it returns its error code
  // rather than relying on errno.
  const int code = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environment);
  if (code != 0)
    throw Exception(
        fmt::format("ProcessCommunicator => Failed to create process \"{}\". Error: {}", program, std::strerror(code)));
  return pid;
}

bool TProcessCommunicator::IsProcessAlive() {
  const pid_t pid = PidOf(*fSharedData).load();
  if (pid == 0) return false;
  // An exited child of ours stays a zombie, to which signals can still be
  // sent, until it is reaped.
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return false;
  // Signal 0 sends nothing and only tests for existence; EPERM means the process exists but may
  // not be signalled.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void TProcessCommunicator::EndProcess(bool graceful) {
  if (fSharedData) {
    if (PidOf(*fSharedData).load() != 0 && graceful) {
      Drain(fResultSync);
      WriteField(fSharedData->command, TSharedData::kCommandUnits, std::string_view("quit"));
      fSharedData->flags = Bit(TFlag::ArgsInMemory);
      // An empty text, to match the ArgsInMemory flag.
      fSharedData->args[0] = 0;
      fSharedData->status = uint8_t(TStatus::None);
      ::sem_post(fCmdSync);
    }
    // Done in both modes: a runner whose pid is cleared is no longer checked or waited for.
    PidOf(*fSharedData).store(0);
  }
  fProcessRunAt = 0;
}

// ---------------------------------------------------------------------------
// Runner side

TProcessCommunicatorListener::TProcessCommunicatorListener(std::string id, std::string exchangeFolder)
    : fID(std::move(id)), fExchangeFolder(std::move(exchangeFolder)) {
  // Opened without O_CREAT: the server must have made the block first, otherwise this fails.
  fSharedDataHandle = ::shm_open(fID.c_str(), O_RDWR, 0);
  // Starting at MAP_FAILED lets one test below cover both a failed open and a failed mapping.
  void* mapped = MAP_FAILED;
  if (fSharedDataHandle >= 0)
    mapped = ::mmap(nullptr, sizeof(TSharedData), PROT_READ | PROT_WRITE, MAP_SHARED, fSharedDataHandle, 0);
  if (mapped == MAP_FAILED) {
    const int code = errno;
    if (fSharedDataHandle >= 0) ::close(fSharedDataHandle);
    throw Exception(fmt::format("Failed to create shared memory at \"{}\". Error: {}", fID, code));
  }
  fSharedData = static_cast<TSharedData*>(mapped);
  fCmdSync = ::sem_open(CommandSemaphoreName(fID).c_str(), 0);
  if (fCmdSync != SEM_FAILED) fResultSync = ::sem_open(ResultSemaphoreName(fID).c_str(), 0);
  if (fCmdSync == SEM_FAILED || fResultSync == SEM_FAILED) {
    const int code = errno;
    // Only closes its own handles; removing the names is left to the server side.
    if (fCmdSync != SEM_FAILED) ::sem_close(fCmdSync);
    ::munmap(fSharedData, sizeof(TSharedData));
    ::close(fSharedDataHandle);
    throw Exception(fmt::format("Failed to create named events/semaphores for \"{}\". Error: {}", fID, code));
  }
}

TProcessCommunicatorListener::~TProcessCommunicatorListener() {
  // The pid and status are written before the unmapping and the post comes after them, so a
  // waiting server wakes to Terminate and its next command finds no runner.
  PidOf(*fSharedData).store(0);
  fSharedData->status = uint8_t(TStatus::Terminate);
  ::munmap(fSharedData, sizeof(TSharedData));
  ::close(fSharedDataHandle);
  ::sem_post(fResultSync);
  ::sem_close(fResultSync);
  ::sem_close(fCmdSync);
}

// Posts an answer of its own. OnCommand posts after each command too, so a call from inside the
// callback would give one command two posts.
void TProcessCommunicatorListener::SendError(std::string_view message) {
  fSharedData->status = uint8_t(TStatus::ErrorInMemory);
  WriteField(fSharedData->result, TSharedData::kResultUnits, message);
  ::sem_post(fResultSync);
}

void TProcessCommunicatorListener::OnCommand(const TCommandCallback& callback) {
  TSharedData& data = *fSharedData;
  for (;;) {
    // Sleeps until a command comes; a failed wait ends the loop without an answer.
    if (WaitFor(fCmdSync, -1) != TWaitResult::Signaled) return;
    const std::string command = ReadField(data.command, TSharedData::kCommandUnits);
    Log()->LogOperation(std::string_view("Processing Command: " + command));
    const bool quit = SameText(command, "quit");
    if (quit) {
      data.status = uint8_t(TStatus::Terminate);
    } else {
      std::string error, meta;
      try {
        // Read once, so all the tests below see the same bits.
        const uint8_t flags = data.flags;
        std::string args;
        if (flags & Bit(TFlag::ArgsInMemory))
          args = ReadField(data.args, TSharedData::kArgsUnits);
        else if (flags & Bit(TFlag::ArgsInFile))
          args = TakeExchangeFile(ReadField(data.args, TSharedData::kArgsUnits), fExchangeFolder);
        std::string result;
        // A null pointer tells the callback that the server did not ask for that output.
        callback(command, args, (flags & Bit(TFlag::NeedResult)) ? &result : nullptr,
                 (flags & Bit(TFlag::NeedMeta)) ? &meta : nullptr, (flags & Bit(TFlag::NeedError)) ? &error : nullptr);
        if (error.empty()) {
          // Measured in UTF-16 units, as in Post, because `result` is UTF-8: "é" is two bytes but
          // one unit.
          if (Utf16Length(result) > TSharedData::kInMemoryLimit) {
            WriteField(data.result, TSharedData::kResultUnits, WriteExchangeFile(fExchangeFolder, result));
            data.status = uint8_t(TStatus::ResultInFile);
          } else {
            WriteField(data.result, TSharedData::kResultUnits, result);
            data.status = uint8_t(TStatus::ResultInMemory);
          }
        }
      } catch (const std::exception& e) {
        // Failures in taking the arguments, in the callback or in writing the result file all
        // become an error answer, even without NeedError, and the runner goes on to the next
        // command.
        error = e.what();
      }
      if (!error.empty()) {
        WriteField(data.result, TSharedData::kResultUnits, error);
        data.status = uint8_t(TStatus::ErrorInMemory);
      }
      // Written after the status, which does no harm: the server reads the block only after the
      // post below.
      WriteField(data.meta, TSharedData::kMetaUnits, meta);
    }
    ::sem_post(fResultSync);
    // A quit is answered as well before the loop ends.
    if (quit) return;
  }
}

}  // namespace kz
