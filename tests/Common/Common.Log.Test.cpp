/*
 * Checks a file log whose level set, buffering and console switch are static and so shared by all
 * logs in the process, while each TLog object has its own file and pending records. A call is
 * first filtered by level, then written at once or held back, and a file that grows past its limit
 * is moved aside. The tests write through a log in a temporary folder and read the file back as
 * lines. Buffering is tested with a tick source under the test's control, so no test has to wait.
 */
#include "Common.Log.h"

#include <gtest/gtest.h>

#include "../Support/TestFolder.h"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "Common.Environment.h"

namespace kz {
namespace {

namespace fs = std::filesystem;

class LogTest : public testing_support::TTempFolderTest {
 protected:
  void SetUp() override {
    TTempFolderTest::SetUp();
    // These settings outlive a single log, so they are saved here and put back in TearDown.
    // Otherwise a test that loads a configuration would change the ones that run after it.
    fSavedLevel = TLog::LogLevel();
    fSavedBuffered = TLog::LogBuffered();
    TLog::SetConsoleOutput(false);
    TLog::SetLogLevel({TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo});
    // Without buffering a record is in the file when the call returns, which lets the tests read
    // it right away.
    TLog::SetLogBuffered(false);
  }
  void TearDown() override {
    TLog::SetLogLevel(fSavedLevel);
    TLog::SetLogBuffered(fSavedBuffered);
    TLog::SetConsoleOutput(true);
    TTempFolderTest::TearDown();
  }

  Ref<TLog> NewLog(const std::string& name = "", TLog::TTickSource ticks = nullptr) {
    return New<TLog>(name, fDir, "korvella.server", std::move(ticks));
  }
  // A file that does not exist gives an empty list, and the final line feed adds no extra line.
  static std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The message part of a record line: after "[time] [tid] ".
  static std::string MessageOf(const std::string& line) {
    std::smatch m;
    // An expectation and not an assertion, because an assertion can only be used in a function
    // that returns nothing. A line that does not match therefore gives an empty message.
    EXPECT_TRUE(std::regex_match(line, m, std::regex(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\] \[\d+\] (.*))")))
        << line;
    return m.size() > 1 ? m[1].str() : "";
  }

  TLogLevels fSavedLevel;
  bool fSavedBuffered = false;
};

TEST_F(LogTest, FirstStartWritesTheConfigurationAndLogsErrorsOnly) {
  const std::string config = fDir + "korvella.server.log.cfg";
  // With no file at this path, LoadSettings writes the defaults and applies them, replacing the
  // levels chosen in SetUp.
  TLog::LoadSettings(config);
  std::ifstream in(config);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "[Log]\n"
            "LogLevel=[Error]\n"
            ";LogLevel=[Error, Operation, Info]\n"
            "LogHistoryLevel=10\n"
            ";Buffered=enable to increase server performance, but operations might not be logged after a crash\n"
            "Buffered=0\n");
  EXPECT_EQ(TLog::LogLevel(), TLogLevels{TLogLevel::llError});

  Ref<TLog> log = NewLog();
  log->LogOperation("an operation");
  log->LogInfo("some info");
  log->LogError("it broke", "");
  // The message ends with its own line feed, which the record continues
  // with a tab like every other line feed.
  const auto lines = Lines(log->FileName());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(MessageOf(lines[0]), "ERROR: it broke") << "no DESCRIPTION part for an empty description";
  EXPECT_EQ(lines[1], "\t");
}

TEST_F(LogTest, LevelSetChoosesTheRecords) {
  const std::string config = fDir + "levels.cfg";
  // The temporary stream is closed at the end of the statement, so the text is complete on disk
  // before it is loaded.
  std::ofstream(config) << "[Log]\nLogLevel=[error, INFO]\nBuffered=1\n";
  TLog::LoadSettings(config);
  EXPECT_EQ(TLog::LogLevel(), (TLogLevels{TLogLevel::llError, TLogLevel::llInfo}));
  EXPECT_TRUE(TLog::LogBuffered());
  // The loaded file switched buffering on, and the records below have to be readable without a
  // Save.
  TLog::SetLogBuffered(false);

  Ref<TLog> log = NewLog();
  log->LogOperation("op {}", 1);
  log->LogInfo("info {}", 2);
  log->LogError("err", "why");
  const auto lines = Lines(log->FileName());
  // The operation is filtered out. One line comes from the info record and three from the error:
  // its message, its description and the tab line after the final line feed.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(MessageOf(lines[0]), "info 2");
  EXPECT_EQ(MessageOf(lines[1]), "ERROR: err");
  EXPECT_EQ(lines[2], "\tDESCRIPTION: why");

  // Brackets are optional and an empty set is allowed, but an unknown or repeated level is
  // refused.
  const struct {
    const char* text;
    bool valid;
  } sets[] = {{"[Error, Operation, Info]", true}, {"[]", true}, {"Error", true}, {"[Error, Warn]", false},
              {"[Error, Error]", false}};
  for (const auto& c : sets) {
    if (c.valid)
      EXPECT_NO_THROW(TLog::ParseLogLevel(c.text)) << c.text;
    else
      EXPECT_THROW(TLog::ParseLogLevel(c.text), Exception) << c.text;
  }
  std::ofstream(config) << "[Log]\nLogLevel=[Error, Warn]\n";
  try {
    TLog::LoadSettings(config);
    FAIL() << "an unknown level stops the start";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Warn"), std::string::npos) << e.what();
  }
}

TEST_F(LogTest, MultiLineMessageContinuesWithATab) {
  Ref<TLog> log = NewLog();
  log->Log("first\nsecond");
  const auto lines = Lines(log->FileName());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(MessageOf(lines[0]), "first");
  // The tab marks a continuation, so a line that starts with a bracket begins a new record.
  EXPECT_EQ(lines[1], "\tsecond");
}

TEST_F(LogTest, BufferedRecordsAreWrittenInBatches) {
  TLog::SetLogBuffered(true);
  // Stands in for a millisecond clock. The log reads it through a reference, so it is declared
  // first and outlives the log.
  uint32_t now = 1'000'000;
  Ref<TLog> log = NewLog("", [&] { return now; });
  const std::string file = log->FileName();
  log->LogOperation("warm-up");  // the first record comes long after tick 0
  ASSERT_EQ(Lines(file).size(), 1u);

  // Fifty steps of 10 ms make 500 ms, so the time limit plays no part in this batch.
  for (int i = 1; i <= 50; ++i) {
    now += 10;
    log->LogOperation("op");
  }
  EXPECT_EQ(Lines(file).size(), 1u) << "50 records within 5 s stay pending";
  now += 10;
  log->LogOperation("op");
  EXPECT_EQ(Lines(file).size(), 52u) << "the 51st record writes the batch";

  now += 10;
  log->LogOperation("quick");
  // One millisecond over the limit, so the late record is written together with the quick one
  // before it.
  now += 5001;
  log->LogOperation("late");
  EXPECT_EQ(Lines(file).size(), 54u) << "a record after a 5 s pause writes at once";

  now += 10;
  log->LogOperation("pending");
  EXPECT_EQ(Lines(file).size(), 54u);
  log->Save();
  EXPECT_EQ(Lines(file).size(), 55u);
  now += 10;
  log->LogInfo("released");
  // The log is gone after this, which is why its file name was fetched beforehand.
  log.Reset();
  EXPECT_EQ(Lines(file).size(), 56u) << "releasing the log writes what is pending";
}

TEST_F(LogTest, RotationKeepsTheFiveNewestOfThatLogOnly) {
  Ref<TLog> log = NewLog();
  // Seven moved-aside files of this log and two of a named log, with
  // distinct ages.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // The files are one minute apart in age, with the lowest number the oldest, so it is known which
  // ones have to go.
  for (int i = 0; i < 7; ++i) {
    const std::string name = fDir + "korvella.server(01.01.26-10.0" + std::to_string(i) + ").old.log";
    std::ofstream(name) << i;
    fs::last_write_time(name, base + std::chrono::minutes(i));
  }
  for (int i = 0; i < 2; ++i) {
    const std::string name = fDir + "korvella.server@s1(01.01.26-09.0" + std::to_string(i) + ").old.log";
    std::ofstream(name) << i;
    // Older than all files of the unnamed log. If the cleanup took them for its own, they would be
    // the first to be deleted.
    fs::last_write_time(name, base - std::chrono::hours(1));
  }
  const std::string big(1'000'000, 'x');
  // Five records make a little over 5,000,000 bytes, still below the limit of 5,242,880, and the
  // sixth exceeds it.
  for (int i = 0; i < 5; ++i) log->Log(big);
  ASSERT_LE(fs::file_size(log->FileName()), static_cast<uintmax_t>(TLog::kFileSizeLimit));
  // The record is written first and the size checked afterwards, so it ends up in the file that is
  // moved aside and no current file remains.
  log->Log(big);
  EXPECT_FALSE(fs::exists(log->FileName())) << "moved aside past 5,242,880 bytes";

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(fDir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left.count("korvella.server(01.01.26-10.00).old.log"), 0u);
  EXPECT_EQ(left.count("korvella.server(01.01.26-10.01).old.log"), 0u);
  EXPECT_EQ(left.count("korvella.server(01.01.26-10.02).old.log"), 0u) << "the new file is one of the five";
  EXPECT_EQ(left.count("korvella.server(01.01.26-10.06).old.log"), 1u);
  EXPECT_EQ(left.count("korvella.server@s1(01.01.26-09.00).old.log"), 1u);
  EXPECT_EQ(left.count("korvella.server@s1(01.01.26-09.01).old.log"), 1u);
  // Four of the seven prepared files, the one just moved aside and the two of the named log.
  EXPECT_EQ(left.size(), 7u);
  const std::regex dated(R"(korvella\.server\(\d\d\.\d\d\.\d\d-\d\d\.\d\d\)\.old\.log)");
  int datedToday = 0;
  // The prepared names match the pattern as well, so they are excluded by their fixed date.
  for (const auto& name : left)
    if (std::regex_match(name, dated) && !name.starts_with("korvella.server(01.01.26")) ++datedToday;
  EXPECT_EQ(datedToday, 1) << "the moved file carries the time of the move";

  log->Log("fresh file");
  EXPECT_EQ(Lines(log->FileName()).size(), 1u) << "the next record starts a new file";
}

TEST_F(LogTest, ConcurrentWritersLoseAndInterleaveNothing) {
  Ref<TLog> log = NewLog("threads");
  constexpr int kThreads = 8, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each record carries its thread, its number and 40 copies of one letter that belongs to the
      // thread, so a mixture of two records would show a foreign letter.
      for (int i = 0; i < kRecords; ++i) log->LogInfo("t{} r{} {}", t, i, std::string(40, char('a' + t)));
    });
  for (auto& t : threads) t.join();
  const auto lines = Lines(log->FileName());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  std::set<std::string> seen;
  for (const auto& line : lines) {
    const std::string message = MessageOf(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m, std::regex(R"(t(\d) r(\d+) ([a-h]{40}))"))) << message;
    EXPECT_EQ(m[3].str(), std::string(40, char('a' + std::stoi(m[1].str()))));
    seen.insert(m[1].str() + "/" + m[2].str());
  }
  // Together with the line count this proves that no record is missing behind a duplicate.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

TEST_F(LogTest, NamedLogsAreSharedWhileHeldAndStayInTheLogFolder) {
  // This log comes from the shared lookup by name and writes to the log folder of the environment,
  // not to the temporary one.
  Ref<ILog> first = Log("session-1");
  Ref<ILog> second = Log("session-1");
  EXPECT_TRUE(SameObject(first, second));
  EXPECT_EQ(first->FileName(), Environment().LogDir() + Environment().ApplicationName() + "@session-1.log");
  first->Log("one");
  second->Log("two");
  EXPECT_EQ(Lines(first->FileName()).size(), 2u) << "both write to the one file";
  // Both references have to go before the name is free again.
  first.Reset();
  second.Reset();
  EXPECT_TRUE(Log("session-1")) << "a released name gives a new log";

  const struct {
    const char* name;
    const char* file;
  } names[] = {{"../../etc/x", "@___.._etc_x.log"}, {".hidden", "@_hidden.log"}, {"a/b", "@a_b.log"}};
  // Every leading dot and every slash becomes an underscore, so ../../etc/x turns into ___.._etc_x
  // and cannot leave the folder. Dots further inside stay.
  for (const auto& c : names)
    EXPECT_EQ(TLog::LogFileName("/logs/", "app", c.name), std::string("/logs/app") + c.file) << c.name;
  EXPECT_EQ(TLog::LogFileName("/logs/", "app", ""), "/logs/app.log");
}

TEST_F(LogTest, WriteErrorsReachTheCallerAndTheLogStaysUsable) {
  // Creating the log does not fail without its folder. The error arrives with the first write.
  Ref<TLog> log = New<TLog>("", fDir + "missing-folder/", "korvella.server");
  EXPECT_THROW(log->Log("lost"), Exception);
  fs::create_directory(fDir + "missing-folder");
  log->Log("kept");
  const auto lines = Lines(log->FileName());
  // The failed record is not written later, so the file holds only the second one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(MessageOf(lines[0]), "kept");
}

}  // namespace
}  // namespace kz
