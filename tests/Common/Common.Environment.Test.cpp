/*
 * Builds TKzEnvironment objects over a scratch folder tree and checks which paths they derive,
 * which folders they create and how they cope when a folder cannot be used. Tests adjust the
 * fixture's roots or the disk first and construct the object afterwards, since its constructor
 * does the folder work. A failed step there is not thrown; it shows up later as a fallback path, a
 * trace on stdout or an exception from TemporaryFile. The last test instead touches the
 * process-wide instance.
 */
#include "Common.Environment.h"

#include <gtest/gtest.h>

#include "../Support/TestFolder.h"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "Common.System.h"

namespace kz {
namespace {

namespace fs = std::filesystem;

class EnvironmentTest : public testing_support::TTempFolderTest {
 protected:
  void SetUp() override {
    TTempFolderTest::SetUp();
    fRoot = fDir;
    // Names are appended without a separator throughout, so fRoot has to end in a slash.
    fs::create_directories(fRoot + "bin");
    // An empty file is enough to stand for the program, and the temporary stream closes it at the
    // end of the statement.
    std::ofstream(fRoot + "bin/korvella.server") << "";
    fRoots.ProgramPath = fRoot + "bin/korvella.server";
    fRoots.SystemTempDir = fRoot + "tmp/";
    fRoots.RunDataRoot = fRoot + "run/korvella/";
    fRoots.LogDir = fRoot + "log/korvella/";
    fRoots.HomeDir = fRoot + "home/";
    fRoots.Language = "";
  }
  std::string fRoot;
  TEnvironmentRoots fRoots;
};

// The program's file name, with its dot and ending kept, becomes the sub-folder under the
// temporary and data roots, but not under the log root.
TEST_F(EnvironmentTest, FoldersFollowFromTheRoots) {
  TKzEnvironment env(fRoots);
  EXPECT_EQ(env.ApplicationName(), "korvella.server");
  EXPECT_EQ(env.ApplicationDir(), fRoot + "bin/");
  EXPECT_EQ(env.TemporaryDir(), fRoot + "tmp/korvella.server/");
  EXPECT_EQ(env.ApplicationDataDir(), fRoot + "run/korvella/korvella.server/");
  EXPECT_EQ(env.CommonApplicationDataDir(), env.ApplicationDataDir());
  EXPECT_EQ(env.DebuggerDataDir(), env.ApplicationDataDir() + "debugger/");
  EXPECT_EQ(env.LogDir(), fRoot + "log/korvella/");
  EXPECT_EQ(env.StorageDriverDir(), fRoot + "bin/drivers/");
  EXPECT_EQ(env.ApplicationHelpPath(), fRoot + "bin/help/");
  EXPECT_EQ(env.CacheRootDirDefault(), fRoot + "home/");
  EXPECT_EQ(env.CacheRootDir(), fRoot + "home/Korvella/");
  EXPECT_EQ(env.ApplicationLanguage(), "en-US");
  EXPECT_EQ(env.ComputerUID(), "");
  EXPECT_EQ(env.VSCodePath(), "");
  EXPECT_EQ(env.CommandPath(), "") << "no runner anywhere";
  EXPECT_TRUE(fs::is_directory(env.LogDir()));
  struct stat st {};
  // An assertion, because st says nothing about the folder if the call fails. The folder must be
  // open to its owner alone.
  ASSERT_EQ(::stat(env.TemporaryDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(EnvironmentTest, TemporaryFileNames) {
  TKzEnvironment env(fRoots);
  const std::string dir = env.TemporaryDir();
  const struct {
    const char* suffix;
    const char* ending;
  } cases[] = {{"", ".~tmp"}, {"txt", ".txt"}, {".xml", ".xml"}};
  for (const auto& c : cases) {
    const std::string name = env.TemporaryFile(c.suffix);
    // The whole name has to match, which fixes the length at 32 digits. Dots in the ending are
    // escaped so they match only themselves, and "txt" and ".xml" both end up with exactly one.
    EXPECT_TRUE(std::regex_match(name, std::regex(dir + "[0-9A-F]{32}" + std::regex_replace(c.ending, std::regex("\\."), "\\."))))
        << name;
  }
  EXPECT_NE(env.TemporaryFile(), env.TemporaryFile());
  EXPECT_TRUE(env.TemporaryFile("run/", "").starts_with(dir + "run/"));
  EXPECT_FALSE(fs::exists(dir + "run")) << "the sub-folder is not created";
}

TEST_F(EnvironmentTest, DataFolderFallsBackToTheHomeFolder) {
  // A regular file in the path makes creating folders below it fail even for root, whom permission
  // bits would not stop.
  std::ofstream(fRoot + "blocked") << "a file where a folder should be";
  fRoots.RunDataRoot = fRoot + "blocked/korvella/";
  TKzEnvironment env(fRoots);
  EXPECT_EQ(env.ApplicationDataDir(), fRoot + "home/Korvella/korvella.server/");
  EXPECT_EQ(env.CommonApplicationDataDir(), env.ApplicationDataDir());
  EXPECT_EQ(env.StorageDriverDir(), fRoot + "bin/drivers/") << "later steps still run";
}

TEST_F(EnvironmentTest, FailingLogFolderDoesNotStopTheOtherSteps) {
  std::ofstream(fRoot + "blocked") << "";
  fRoots.LogDir = fRoot + "blocked/log/";
  // Capturing must begin before construction, because the constructor reports the failure on
  // stdout and carries on.
  testing::internal::CaptureStdout();
  TKzEnvironment env(fRoots);
  const std::string traced = testing::internal::GetCapturedStdout();
  EXPECT_NE(traced.find("blocked/log"), std::string::npos) << traced;
  EXPECT_EQ(env.StorageDriverDir(), fRoot + "bin/drivers/");
  EXPECT_EQ(env.CacheRootDir(), fRoot + "home/Korvella/");
}

TEST_F(EnvironmentTest, CacheRootDerivesClassAndAppFolders) {
  TKzEnvironment env(fRoots);
  // From one root ending in a slash, the class folder comes out without a trailing slash and the
  // apps folder with one; callers appending names must mind the difference.
  env.SetCacheRootDir("/srv/cache/");
  EXPECT_EQ(env.ClassRootDir(), "/srv/cache/Classes");
  EXPECT_EQ(env.AppsRootDir(), "/srv/cache/Apps/");
  EXPECT_EQ(env.AppsRootDirNoTrailingDelimiter(), "/srv/cache/Apps");
  env.SetCacheRootDirDefault("/other/");
  EXPECT_EQ(env.ClassRootDir(), "/srv/cache/Classes") << "derived folders follow CacheRootDir only";
  env.SetApplicationLanguage("de-DE");
  EXPECT_EQ(env.ApplicationLanguage(), "de-DE");
}

TEST_F(EnvironmentTest, CommandRunnerIsFoundBesideOrInTheSiblingFolder) {
  fs::create_directories(fRoot + "Command");
  std::ofstream(fRoot + "Command/korvella.command") << "";
  EXPECT_EQ(TKzEnvironment(fRoots).CommandPath(), fRoot + "Command/korvella.command") << "absolute, without ..";
  // Both runners exist now, so this shows that the one beside the program wins over the one in the
  // sibling folder. A new object is built to search again.
  std::ofstream(fRoot + "bin/korvella.command") << "";
  EXPECT_EQ(TKzEnvironment(fRoots).CommandPath(), fRoot + "bin/korvella.command");
}

TEST_F(EnvironmentTest, UnsafeTemporaryFolderIsRefused) {
  fs::create_directories(fRoot + "elsewhere");
  fs::create_directories(fRoot + "tmp");
  // The link takes the exact path the environment will use, so it has to be in place before
  // construction.
  fs::create_directory_symlink(fRoot + "elsewhere", fRoot + "tmp/korvella.server");
  testing::internal::CaptureStdout();
  TKzEnvironment env(fRoots);
  testing::internal::GetCapturedStdout();
  // Written out instead of EXPECT_THROW so that the message can be checked too. FAIL returns from
  // the test and is not caught below.
  try {
    env.TemporaryFile();
    FAIL() << "a linked temporary folder must be refused";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
  }

  if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  // Removes the link itself and leaves its target; a real folder replaces it, so only the foreign
  // owner can cause the second refusal.
  fs::remove(fRoot + "tmp/korvella.server");
  fs::create_directory(fRoot + "tmp/korvella.server");
  ASSERT_EQ(::chown((fRoot + "tmp/korvella.server").c_str(), 65534, 65534), 0);
  testing::internal::CaptureStdout();
  TKzEnvironment foreign(fRoots);
  testing::internal::GetCapturedStdout();
  EXPECT_THROW(foreign.TemporaryFile(), Exception);
}

TEST(EnvironmentRoots, CannotChangeOnceCreated) {
  (void)Environment();
  EXPECT_THROW(SetEnvironmentRoots(TEnvironmentRoots::FromProcess()), Exception);
}

}  // namespace
}  // namespace kz
