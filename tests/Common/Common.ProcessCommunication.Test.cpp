/*
 * Drives a command channel between this process and a separate runner process, and checks what
 * both sides see of it. The fixture owns a channel with a fresh id; the first command starts the
 * runner and later ones reuse it until it ends or is stopped. Short texts travel in a
 * shared-memory block and longer ones in exchange files, so some tests read the block or the
 * temporary folder directly. The channel has to be destroyed before its runner is reaped. Further
 * tests cover a listener without a channel, the log line of a started process, and the path check
 * for exchange files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Support/TestFolder.h"
#include "Common.Environment.h"
#include "Common.Log.h"
#include "Common.ProcessCommunication.h"
#include "Common.System.h"
#include "Common.Text.h"
#include "Common.Utils.h"

namespace kz {
namespace {

namespace fs = std::filesystem;

const std::string kRunner = KZ_TEST_COMMAND_RUNNER;

// Looks at the temporary folder itself and not at its sub-folders. Any leftover with this
// extension counts, so a test that leaves a file behind would break the emptiness checks of
// others.
std::vector<std::string> ExchangeFiles() {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(Environment().TemporaryDir()))
    if (entry.path().extension() == ".~tmp") files.push_back(entry.path().string());
  return files;
}

// Reaps a runner the test started so none outlives the test.
void Reap(pid_t pid) {
  // For pid 0, waitpid would wait for any child in the process group. A pid that was already
  // reaped makes it fail at once, which is ignored, so a test may wait for the runner itself.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

// A read-only mapping of a channel's block, as the runner sees it.
class TBlockView {
 public:
  explicit TBlockView(const std::string& id) {
    const int handle = ::shm_open(id.c_str(), O_RDONLY, 0);
    if (handle < 0) throw Exception("no block " + id);
    // The mapping keeps the block reachable on its own, so the handle can be closed right away,
    // before the result is checked, and the throw below leaks nothing.
    void* mapped = ::mmap(nullptr, sizeof(TSharedData), PROT_READ, MAP_SHARED, handle, 0);
    ::close(handle);
    if (mapped == MAP_FAILED) throw Exception("cannot map " + id);
    fBlock = static_cast<const volatile TSharedData*>(mapped);
  }
  ~TBlockView() { ::munmap(const_cast<TSharedData*>(fBlock), sizeof(TSharedData)); }
  // A copy would unmap the same address a second time.
  TBlockView(const TBlockView&) = delete;
  TBlockView& operator=(const TBlockView&) = delete;
  // Hands out the live mapping, not a snapshot: two reads of one field can differ while the runner
  // is writing.
  const TSharedData* operator->() const { return const_cast<const TSharedData*>(fBlock); }

 private:
  const volatile TSharedData* fBlock;
};

// A channel with a fresh id served by the test runner.
class ProcessCommunicatorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test that destroyed the channel itself has also done its own reaping.
    if (!fChannel) return;
    // The pid must be read while the channel exists. The reset comes before the reaping because
    // waitpid has no time limit and would hang on a runner that is still serving.
    const pid_t pid = fChannel->GetProcessId();
    fChannel.reset();
    Reap(pid);
  }

  void Send(std::string_view command, std::string_view args, std::string* result, std::string* meta = nullptr,
            std::string* error = nullptr) {
    fChannel->SendCommand(kRunner, fRunnerArgs, command, args, true, result, meta, error);
  }

  // Members are initialized in the order of declaration, so the id must stay above the channel
  // that is built from it.
  const std::string fID = NewUnicodeGuid();
  const std::vector<std::string> fRunnerArgs{"-exchangedir", Environment().TemporaryDir()};
  std::unique_ptr<TProcessCommunicator> fChannel = std::make_unique<TProcessCommunicator>(fID);
};

TEST_F(ProcessCommunicatorTest, ChannelObjectsAreOwnerOnlyAndGoneAfterDestroy) {
  // Linux shows shared-memory objects and named semaphores as files under /dev/shm, the semaphores
  // with the prefix "sem.".
  const std::string names[] = {"/dev/shm/" + fID, "/dev/shm/sem." + fID + "Command", "/dev/shm/sem." + fID + "Result"};
  for (const auto& name : names) {
    struct stat info {};
    ASSERT_EQ(::stat(name.c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }
  // Pins the size of the block. Both processes map the same layout, so a changed field in
  // TSharedData has to reach both of them.
  EXPECT_EQ(fs::file_size(names[0]), 573456u);

  std::string result;
  Send("echo", "hi", &result);
  const pid_t pid = fChannel->GetProcessId();
  fChannel.reset();
  Reap(pid);
  for (const auto& name : names) EXPECT_FALSE(fs::exists(name)) << name;
}

TEST_F(ProcessCommunicatorTest, FirstCommandStartsTheRunnerAndLaterOnesReuseIt) {
  EXPECT_EQ(fChannel->GetProcessId(), 0);
  std::string result, meta, error = "untouched";
  Send("echo", "h\xC3\xA9llo \xF0\x9F\x98\x80", &result, &meta, &error);
  EXPECT_EQ(result, "h\xC3\xA9llo \xF0\x9F\x98\x80");
  // The metadata counts UTF-8 bytes: 1 for h, 2 for the accented e, 3 for "llo", 1 for the space
  // and 4 for the emoji make 11, while UTF-16 would need 8 units.
  EXPECT_EQ(meta, "11");
  EXPECT_EQ(error, "untouched") << "no error output on success";
  const pid_t pid = fChannel->GetProcessId();
  EXPECT_NE(pid, 0);
  EXPECT_TRUE(fChannel->IsProcessAlive());
  EXPECT_NE(fChannel->GetProcessRunAt(), 0.0);

  Send("echo", "", &result, &meta);
  EXPECT_EQ(result, "");
  EXPECT_EQ(meta, "0");
  EXPECT_EQ(fChannel->GetProcessId(), pid) << "the running runner serves the next command";
}

TEST_F(ProcessCommunicatorTest, TextsAboveTheInMemoryLimitTravelThroughDeletedFiles) {
  // The largest text that still fits in the block, the first that does not, and one far above.
  const std::size_t sizes[] = {131072, 131073, 300000};
  for (std::size_t size : sizes) {
    std::string args(size, 'a');
    // A different last character proves that the tail arrived, not just the right number of equal
    // characters.
    args[size - 1] = 'z';
    std::string result;
    Send("echo", args, &result);
    EXPECT_EQ(result, args) << size;
    // The same size in the other direction: a short argument and a long answer.
    Send("big", std::to_string(size), &result);
    EXPECT_EQ(result, std::string(size, 'x')) << size;
    EXPECT_TRUE(ExchangeFiles().empty()) << size;
  }
  // A result file is read and deleted also when no result was asked for.
  fChannel->SendCommand(kRunner, fRunnerArgs, "big", "200000", true, nullptr, nullptr, nullptr);
  EXPECT_TRUE(ExchangeFiles().empty());
}

// The in-memory limit counts UTF-16 units: 65,537 two-unit characters are
// too many for the block.
TEST_F(ProcessCommunicatorTest, ArgumentLimitCountsUtf16Units) {
  std::string args;
  // 65,537 characters of two units make 131,074 units, two more than the 131,072 that fit. A count
  // of characters would take the text for short enough.
  for (int i = 0; i < 65537; ++i) args += "\xF0\x9F\x98\x80";
  std::string result;
  Send("echo", args, &result);
  EXPECT_EQ(result, args);
  EXPECT_TRUE(ExchangeFiles().empty());
}

TEST_F(ProcessCommunicatorTest, ErrorAnswerFillsOnlyTheErrorOutput) {
  // The seeded values reveal an output that was cleared as well as one that was filled.
  std::string result = "kept", meta = "kept", error;
  Send("fail", "bad input", &result, &meta, &error);
  EXPECT_EQ(error, "failed: bad input");
  EXPECT_EQ(result, "kept");
  EXPECT_EQ(meta, "kept");
}

TEST_F(ProcessCommunicatorTest, UpperCaseQuitEndsTheRunnerWithTerminate) {
  std::string result;
  Send("echo", "x", &result);
  const pid_t pid = fChannel->GetProcessId();
  result = "kept";
  Send("QUIT", "", &result);
  EXPECT_EQ(result, "kept") << "Terminate carries no result";
  int status = -1;
  // Waits here to get the exit status, which can be collected only once.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the listener's loop ended normally";
}

TEST_F(ProcessCommunicatorTest, RunnerIsRestartedTwiceThenTheCommandFails) {
  fChannel->SetTimeouts(300, 20);
  std::string result;
  try {
    Send("exit", "", &result);
    // FAIL records the failure and returns from the test; by default it throws nothing, so the
    // handler below does not swallow it.
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), kRunner + " wroker process is dead and cannot be restarted!");
  }
  // The channel stays usable: the next command replaces the dead runner.
  Send("echo", "again", &result);
  EXPECT_EQ(result, "again");
}

// A runner that does not answer within the limit is stopped and the
// command raises; the next command starts a new runner.
TEST_F(ProcessCommunicatorTest, ARunnerThatDoesNotAnswerInTimeIsStopped) {
  std::string result;
  Send("echo", "first", &result);
  const pid_t slow = fChannel->GetProcessId();
  // Set after the first answer, so the short limit does not include the start of the runner.
  fChannel->SetAnswerTimeout(300);
  try {
    Send("sleep", "20000", &result);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), kRunner + " did not answer within 300 ms and was stopped");
  }
  // Signal 0 sends nothing and only tests whether the process exists. A zombie still exists, so
  // this also proves that the channel has reaped the runner.
  EXPECT_NE(::kill(slow, 0), 0) << "the runner is gone";
  EXPECT_EQ(fChannel->GetProcessId(), 0);
  // The new runner's start under a loaded or instrumented build may take
  // longer than the short limit the slow command needed.
  fChannel->SetAnswerTimeout(0);
  Send("echo", "again", &result);
  EXPECT_EQ(result, "again");
  EXPECT_NE(fChannel->GetProcessId(), slow);
}

// The answer post of a command sent without waiting is still pending when
// the next command is sent; it must not be taken as that command's answer.
TEST_F(ProcessCommunicatorTest, StaleAnswerIsNotTakenForTheNextCommand) {
  std::string result;
  Send("echo", "warm-up", &result);
  TBlockView view(fID);
  fChannel->SendCommand(kRunner, fRunnerArgs, "echo", "first", false, &result, nullptr, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The status alone does not tell which command it belongs to, hence the check of the text. The
  // deadline turns a silent runner into a failed assertion instead of an endless loop.
  while (!(view->status == 1 && Utf16ToUtf8(view->result) == "first") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(Utf16ToUtf8(view->result), "first") << "the runner answered the first command";
  Send("echo", "second", &result);
  EXPECT_EQ(result, "second");
}

// The block as the runner finds it, read through a mapping of our own; the
// started program ignores the channel.
TEST_F(ProcessCommunicatorTest, ArgumentsBeyondTheLimitArePostedAsAFilePath) {
  TBlockView view(fID);
  const TSharedData& block = *view.operator->();
  // Reads up to the first zero unit, so the field must be terminated.
  auto text = [](const char16_t* field) { return Utf16ToUtf8(std::u16string_view(field)); };
  const uint8_t inMemory = 1u << 0, inFile = 1u << 1, needResult = 1u << 3;

  // The program exits without touching the block, and the call does not wait for an answer, so the
  // block stays as it was posted. Without a result pointer the needResult bit is not set.
  fChannel->SendCommand("/bin/true", {}, "echo", std::string(131072, 'm'), false, nullptr, nullptr, nullptr);
  Reap(fChannel->GetProcessId());
  EXPECT_EQ(block.flags, inMemory);
  EXPECT_EQ(text(block.args), std::string(131072, 'm'));
  EXPECT_EQ(text(block.command), "echo");

  std::string result;
  fChannel->SendCommand("/bin/true", {}, "echo", std::string(131073, 'f'), false, &result, nullptr, nullptr);
  EXPECT_EQ(block.flags, inFile | needResult);
  const std::string path = text(block.args);
  EXPECT_TRUE(IsExchangeFilePath(path, Environment().TemporaryDir())) << path;
  EXPECT_EQ(TFileHelper::ReadAllTextEx(path), std::string(131073, 'f'));
  // No runner consumes this file, so the test has to delete it.
  fs::remove(path);
}

TEST(ProcessCommunicatorListener, MissingChannelIsReported) {
  try {
    TProcessCommunicatorListener listener("NOSUCHCHANNEL" + NewUnicodeGuid(), "/tmp/");
    FAIL() << "no error";
  } catch (const Exception& e) {
    // A search from the end limited to position 0 can match only at the start, so this tests the
    // prefix; the id behind it changes with each run.
    EXPECT_EQ(e.Message().rfind("Failed to create shared memory at \"NOSUCHCHANNEL", 0), 0u) << e.Message();
    EXPECT_NE(e.Message().find("\". Error: 2"), std::string::npos) << e.Message();
  }
}

TEST(ProcessCommunicatorRunProcess, LogLineMasksTheLoginTokenAndSpawnFailureIsRaised) {
  Ref<ILog> log = Log();
  // The level is shared by the whole process and has to be put back for later tests.
  const TLogLevels saved = TLog::LogLevel();
  TLog::SetLogLevel({TLogLevel::llError, TLogLevel::llOperation});
  const pid_t pid = TProcessCommunicator::RunProcess("/bin/true", {"-apprunner", "ID1", "-logintoken", "s3cret", "-x"});
  Reap(pid);
  log->Save();
  TLog::SetLogLevel(saved);
  std::ifstream in(log->FileName());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("ProcessCommunicator.RunProcess \"/bin/true\" -apprunner "
                      "ID1 -logintoken ****** -x"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);

  try {
    TProcessCommunicator::RunProcess("/no/such/runner", {});
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(),
              "ProcessCommunicator => Failed to create process "
              "\"/no/such/runner\". Error: No such file or directory");
  }
}

class ExchangeFilePathTest : public testing_support::TTempFolderTest {};

TEST_F(ExchangeFilePathTest, AcceptsOnlyPlainTemporaryFilesInsideTheFolder) {
  fs::create_directories(PathOf("sub"));
  fs::create_directories(PathOf("dir.~tmp"));
  for (const char* name : {"a.~tmp", "sub/b.~tmp", "a.txt"}) std::ofstream(PathOf(name)) << "x";
  const std::string outside = (fs::temp_directory_path() / ("outside-" + NewUnicodeGuid() + ".~tmp")).string();
  std::ofstream(outside) << "x";
  fs::create_symlink(outside, PathOf("link.~tmp"));
  // The path "sub/../a.~tmp" leads to the accepted file "a.~tmp" and is refused for its spelling
  // alone.
  const struct {
    std::string path;
    bool accepted;
  } cases[] = {
      {PathOf("a.~tmp"), true},
      {PathOf("sub/b.~tmp"), true},
      {PathOf("a.txt"), false},
      {PathOf("missing.~tmp"), false},
      {PathOf("dir.~tmp"), false},
      {PathOf("link.~tmp"), false},
      {outside, false},
      {PathOf("sub/../a.~tmp"), false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsExchangeFilePath(c.path, fDir), c.accepted) << c.path;
  EXPECT_FALSE(IsExchangeFilePath(PathOf("a.~tmp"), fDir.substr(0, fDir.size() - 1))) << "folder without separator";
  // Lies outside the fixture's folder, so it is removed here.
  fs::remove(outside);
}

// A link on the way is refused wherever it stands and wherever it points,
// even to a sub-folder of the exchange folder itself.
TEST_F(ExchangeFilePathTest, RefusesPathsThroughSymbolicLinks) {
  const fs::path outsideDir = fs::temp_directory_path() / ("outside-" + NewUnicodeGuid());
  fs::create_directories(outsideDir / "deeper");
  const std::string outsideFile = (outsideDir / "x.~tmp").string();
  std::ofstream(outsideFile) << "keep";
  std::ofstream(outsideDir / "deeper" / "y.~tmp") << "keep";
  fs::create_directories(PathOf("sub/inner"));
  std::ofstream(PathOf("sub/b.~tmp")) << "x";
  std::ofstream(PathOf("sub/inner/c.~tmp")) << "x";
  fs::create_directory_symlink(outsideDir, PathOf("out"));
  fs::create_directory_symlink(PathOf("sub"), PathOf("alias"));
  fs::create_directory_symlink(outsideDir, PathOf("sub/out"));
  fs::create_symlink(PathOf("sub/b.~tmp"), PathOf("file.~tmp"));
  // As plain text "out/../sub/b.~tmp" shortens to an accepted file, but the system follows the
  // link first and ends up beside the outside folder.
  const struct {
    std::string path;
    bool accepted;
  } cases[] = {
      {PathOf("sub/b.~tmp"), true},
      {PathOf("sub/inner/c.~tmp"), true},
      {PathOf("out/x.~tmp"), false},
      {PathOf("out/deeper/y.~tmp"), false},
      {PathOf("sub/out/x.~tmp"), false},
      {PathOf("alias/b.~tmp"), false},
      {PathOf("alias/inner/c.~tmp"), false},
      {PathOf("file.~tmp"), false},
      {PathOf("out/../sub/b.~tmp"), false},
      {PathOf("sub/./b.~tmp"), false},
      {PathOf("sub//b.~tmp"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsExchangeFilePath(c.path, fDir), c.accepted) << c.path;
  EXPECT_EQ(ReadFile(outsideFile), "keep");
  fs::remove_all(outsideDir);
}

}  // namespace
}  // namespace kz
