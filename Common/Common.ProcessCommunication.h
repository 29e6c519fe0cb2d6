// The channel between the server and one command-runner process: a block of
// POSIX shared memory holding one command and its answer, and two named
// semaphores (the server posts "Command" when a command is ready, the runner
// posts "Result" when the answer is ready). Both objects are owner-only
// (0600). Texts longer than the in-memory limit travel through ".~tmp" files
// in the exchange folder; a path received from the other process is accepted
// only inside that folder.
//
// Thread-safety: one TProcessCommunicator serves one conversation at a time;
// its callers send their commands one after the other. The same holds for a
// listener and its command loop.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common.DateUtils.h"

namespace kz {

// The shared block; both processes map the same bytes (little-endian).
struct TSharedData {
  enum class TFlag : uint8_t { ArgsInMemory, ArgsInFile, NeedMeta, NeedResult, NeedError };
  enum class TStatus : uint8_t { None, ResultInMemory, ResultInFile, ErrorInMemory, Restart, Terminate };

  static constexpr std::size_t kCommandUnits = 16385;
  static constexpr std::size_t kArgsUnits = 131073;
  static constexpr std::size_t kResultUnits = 131073;
  static constexpr std::size_t kMetaUnits = 8193;
  // Texts with more UTF-16 units than this travel through a file.
  static constexpr std::size_t kInMemoryLimit = kArgsUnits - 1;

  int32_t pid;    // the runner's process id; 0 when no runner is known
  uint8_t flags;  // bit n = TFlag value n
  uint8_t status;
  char16_t command[kCommandUnits];
  char16_t args[kArgsUnits];
  char16_t result[kResultUnits];
  char16_t meta[kMetaUnits];
  uint8_t padding[2];
};

static_assert(sizeof(TSharedData) == 573456);
static_assert(offsetof(TSharedData, pid) == 0);
static_assert(offsetof(TSharedData, flags) == 4);
static_assert(offsetof(TSharedData, status) == 5);
static_assert(offsetof(TSharedData, command) == 6);
static_assert(offsetof(TSharedData, args) == 32776);
static_assert(offsetof(TSharedData, result) == 294922);
static_assert(offsetof(TSharedData, meta) == 557068);
static_assert(offsetof(TSharedData, padding) == 573454);

// The server side. Creates the channel (and removes its names again when
// destroyed), starts the runner on demand and restarts a runner that dies
// while a command waits, at most twice per command.
class TProcessCommunicator {
 public:
  // Raises kz::Exception when the block or a semaphore cannot be created.
  explicit TProcessCommunicator(std::string id);
  ~TProcessCommunicator();
  TProcessCommunicator(const TProcessCommunicator&) = delete;
  TProcessCommunicator& operator=(const TProcessCommunicator&) = delete;

  // Outputs left null are not asked for and not touched. With `wait`, raises
  // when the runner cannot be started, keeps dying, or waiting fails.
  void SendCommand(const std::string& program, const std::vector<std::string>& programArgs, std::string_view command,
                   std::string_view args, bool wait, std::string* result, std::string* meta, std::string* error);

  // Starts fProgram with "-apprunner", the id and the program arguments.
  void RunProcess();
  // Logs the call (the value after "-logintoken" masked) and spawns the
  // program with an empty environment.
  static pid_t RunProcess(const std::string& program, const std::vector<std::string>& args);

  // Also reaps the runner when it is our child that has exited, so that a
  // dead runner is not mistaken for a live zombie.
  bool IsProcessAlive();
  // Sends "quit" without waiting when `graceful` and a runner is known;
  // never waits for or kills the runner.
  void EndProcess(bool graceful);

  TDateTime GetProcessRunAt() const noexcept { return fProcessRunAt; }
  // The known runner's process id, 0 for none.
  pid_t GetProcessId() const noexcept;

  // Wait time-outs in milliseconds: after a (re)start and between checks.
  // The defaults are 10000 and 1000; tests shorten them.
  void SetTimeouts(int startTimeout, int checkTimeout) noexcept {
    fStartTimeout = startTimeout;
    fCheckTimeout = checkTimeout;
  }
  // The longest a waiting command waits for its answer, in milliseconds
  // (0: as long as the runner lives). A runner that takes longer is killed
  // and the command raises; the next command starts a new runner.
  void SetAnswerTimeout(int64_t milliseconds) noexcept { fAnswerTimeout = milliseconds; }

 private:
  void Post(std::string_view command, std::string_view args, bool wait, bool needResult, bool needMeta, bool needError);
  void TakeOutputs(std::string* result, std::string* meta, std::string* error);

  std::string fID;
  std::string fProgram;
  std::vector<std::string> fProgramArgs;
  TDateTime fProcessRunAt = 0;
  TSharedData* fSharedData = nullptr;
  int fSharedDataHandle = -1;
  sem_t* fCmdSync = SEM_FAILED;
  sem_t* fResultSync = SEM_FAILED;
  int fStartTimeout = 10000;
  int fCheckTimeout = 1000;
  int64_t fAnswerTimeout = 0;
};

// The runner side: opens an existing channel, runs a callback per command and
// writes the answer.
class TProcessCommunicatorListener {
 public:
  // Outputs are null when the server did not ask for them. An error output
  // left empty means success.
  using TCommandCallback = std::function<void(const std::string& command, const std::string& args, std::string* result,
                                              std::string* meta, std::string* error)>;

  // `exchangeFolder` is where argument files are accepted from and result
  // files are written (the server's temporary folder; it ends with "/").
  // Raises kz::Exception when the block or a semaphore cannot be opened.
  TProcessCommunicatorListener(std::string id, std::string exchangeFolder);
  // Posts the result semaphore so that a waiting server sees Terminate. The
  // names are left to the server, so a restarted runner can open them.
  ~TProcessCommunicatorListener();
  TProcessCommunicatorListener(const TProcessCommunicatorListener&) = delete;
  TProcessCommunicatorListener& operator=(const TProcessCommunicatorListener&) = delete;

  // The command loop; returns after "quit" or when waiting fails.
  void OnCommand(const TCommandCallback& callback);
  void SendError(std::string_view message);

 private:
  std::string fID;
  std::string fExchangeFolder;
  TSharedData* fSharedData = nullptr;
  int fSharedDataHandle = -1;
  sem_t* fCmdSync = SEM_FAILED;
  sem_t* fResultSync = SEM_FAILED;
};

// True when `path` names a plain file directly or below `folder`, ends with
// ".~tmp", contains no "..", and no component below the folder (sub-folder or
// the file itself) is a symbolic link, so that the resolved file lies inside
// the resolved folder. Only then is an exchange file read and deleted.
bool IsExchangeFilePath(std::string_view path, std::string_view folder);

}  // namespace kz
