/*
 * Drives TFileArchive through its whole life on a real folder tree: opening a type, moving files
 * in, reading them back, deleting and restarting. The file meta lists the types, and working.data
 * in a type's folder records the last folder and counter handed out. An id joins a four-digit
 * type, a four-digit folder and an eight-digit hexadecimal counter, and the document's path
 * follows from it. Tests that need a special state write or remove these two files before they
 * open the archive that is to see it. The last tests add threads, a second file system and a child
 * process killed halfway.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../Support/TestFolder.h"
#include "Common.Streams.h"
#include "Server.Storage.FileArchive.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
using TConfiguration = TFileDriverFileSystemConfiguration;

// Sources and copies lie beside the archive folder, not in it, and by default share its file
// system, so a plain rename can move them.
class FileArchiveTest : public testing_support::TTempFolderTest {
 protected:
  std::string Root() const { return fDir + "archive/"; }

  std::unique_ptr<TFileArchive> Open(const std::string& name) const {
    return std::make_unique<TFileArchive>(name, Root());
  }

  // A new file holding `content`, outside the archive.
  std::string Source(const std::string& content, const std::string& folder = {}) {
    // A given folder must end in a slash, because the name is simply appended. The running number
    // keeps sources apart when several wait at once.
    const std::string path = (folder.empty() ? fDir : folder) + "in" + std::to_string(++fSources);
    WriteFile(path, content);
    return path;
  }

  // The source is used up by the call; what remains is the archived file under the returned id.
  std::string Archive(TFileArchive& archive, const std::string& content) {
    std::string id;
    archive.FileArchive(Source(content), id);
    return id;
  }

  // Writes "meta" with one type; `edit` changes it before it is saved.
  void WriteType(const std::string& name, const std::function<void(TConfiguration::TArchiveType&)>& edit) const {
    // The root does not exist before the first Open, so it is created here for meta to be saved
    // into.
    fs::create_directories(Root());
    TConfiguration configuration(Root() + "meta");
    edit(*configuration.GetArchiveTypes()->Add(name));
    configuration.Save();
  }

  // The message of the plain Exception `call` raises.
  template <class F>
  static std::string MessageOf(F&& call) {
    // Another exception type passes through and fails the test, while a call that raises nothing
    // yields a text that matches no expected message.
    try {
      call();
    } catch (const Exception& e) {
      return e.Message();
    }
    return "(nothing raised)";
  }

  int fSources = 0;
};

TEST_F(FileArchiveTest, FreshRootGetsOneTypeAndItsFirstIdsPerType) {
  const auto system = Open("SYSTEM");
  {
    // Read from disk through a second configuration object, which shows that opening the type has
    // already saved it.
    const TConfiguration meta(Root() + "meta");
    ASSERT_EQ(meta.GetArchiveTypes()->Count(), 1);
    const auto& type = *meta.GetArchiveTypes()->Get(0);
    EXPECT_EQ(type.GetID(), "0000");
    EXPECT_EQ(type.GetName(), "SYSTEM");
    EXPECT_EQ(type.GetPath(), "SYSTEM");
    EXPECT_FALSE(type.GetTemporary());
    EXPECT_EQ(type.GetDocumentsPerFolder(), 16384);
  }
  EXPECT_NE(ReadFile(Root() + "meta").find("\"ArchiveTypes\""), std::string::npos);

  // Type 0000, folder 0001, counter 00000000. The type numbered 0000 starts in folder 0001,
  // whereas Docs below, numbered 0001, starts in folder 0000.
  EXPECT_EQ(Archive(*system, "first"), "0000000100000000");
  EXPECT_EQ(ReadFile(Root() + "SYSTEM/0001/0000000100000000"), "first");
  // The file holds the last id handed out, not the next one: ID=0 after the first document.
  EXPECT_EQ(ReadFile(Root() + "SYSTEM/working.data"), "[SYSTEM]\nDIR=1\nID=0\n");

  const auto docs = Open("Docs");
  EXPECT_EQ(docs->ArchiveType().GetID(), "0001");
  EXPECT_EQ(Archive(*docs, "second"), "0001000000000000");
  EXPECT_EQ(ReadFile(Root() + "Docs/0000/0001000000000000"), "second");
  EXPECT_EQ(TConfiguration(Root() + "meta").GetArchiveTypes()->Count(), 2);

  // The name is matched ignoring case, and the counters survive a restart.
  const auto again = Open("system");
  EXPECT_EQ(again->ArchiveType().GetID(), "0000");
  EXPECT_EQ(Archive(*again, "third"), "0000000100000001");
}

TEST_F(FileArchiveTest, NewTypeTakesTheLowestFreeNumberFromTheCount) {
  const struct {
    std::vector<std::string> existing;
    const char* want;
  } cases[] = {
      {{}, "0000"},
      {{"0000", "0002"}, "0003"},
      {{"0001"}, "0002"},
      {{"0000", "0001"}, "0002"},
      {{"0007"}, "0001"},
  };
  // The search starts at the number of existing types and goes up, so lower gaps stay open. With
  // 0000 and 0002 the count is 2, which is taken, hence 0003; with 0007 alone the count is 1,
  // which is free, hence 0001.
  for (const auto& c : cases) {
    TConfiguration configuration(PathOf("none"));
    auto& types = *configuration.GetArchiveTypes();
    for (const std::string& id : c.existing) types.Add()->SetID(id);
    EXPECT_EQ(types.Add("NEW")->GetID(), c.want) << c.existing.size();
    EXPECT_EQ(types.GetByName("new")->GetPath(), "NEW");
  }

  TConfiguration broken(PathOf("none"));
  // Existing ids are read as decimal numbers, so one with a letter makes Add fail instead of being
  // passed over.
  broken.GetArchiveTypes()->Add()->SetID("00A0");
  EXPECT_EQ(MessageOf([&] { broken.GetArchiveTypes()->Add("NEW"); }), "'00A0' is not a valid integer value");
}

TEST_F(FileArchiveTest, CountersRollIntoTheNextFolder) {
  // The limit is the highest counter, not the number of files: with 2, a folder takes counters 0,
  // 1 and 2, and the fourth document opens folder 0002.
  WriteType("SMALL", [](auto& type) { type.SetDocumentsPerFolder(2); });
  const auto small = Open("SMALL");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Archive(*small, "x"));
  EXPECT_EQ(ids, (std::vector<std::string>{"0000000100000000", "0000000100000001", "0000000100000002",
                                           "0000000200000000"}));
  EXPECT_TRUE(fs::exists(Root() + "SMALL/0002/0000000200000000"));
  EXPECT_EQ(ReadFile(Root() + "SMALL/working.data"), "[SMALL]\nDIR=2\nID=0\n");

  // With the default a folder holds the counters 0 to 16384.
  Open("BIG");  // adds the type and its folder
  // Written as the last id handed out, this makes the next counter 16384, which is 4000 in
  // hexadecimal and still fits. The one after it rolls over to folder 0001. The archive is opened
  // again so that it starts from these numbers.
  WriteFile(Root() + "BIG/working.data", "[BIG]\nDIR=0\nID=16383\n");
  const auto reopened = Open("BIG");
  EXPECT_EQ(Archive(*reopened, "a"), "0001000000004000");
  EXPECT_EQ(Archive(*reopened, "b"), "0001000100000000");
}

TEST_F(FileArchiveTest, ArchiveMovesTheFileAndSkipsIdsThatAreTaken) {
  const auto archive = Open("SYSTEM");
  const std::string source = Source("moved");
  std::string id;
  archive->FileArchive(source, id);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(ReadFile(archive->GetPathFromID(id)), "moved");

  fs::remove(Root() + "SYSTEM/working.data");  // the counters are lost
  const auto restarted = Open("SYSTEM");
  // Numbering starts over at folder 0001, counter 0, where the first document still lies. The
  // archive steps on to counter 1 instead of overwriting it.
  EXPECT_EQ(Archive(*restarted, "next"), "0000000100000001");
  EXPECT_EQ(ReadFile(archive->GetPathFromID(id)), "moved");
}

TEST_F(FileArchiveTest, RetrieveHandsOutThePathOrACopyThatOverwritesNothing) {
  const auto archive = Open("SYSTEM");
  const std::string id = Archive(*archive, "document");

  // An empty target asks for the path of the archived file itself; a filled one asks for a copy at
  // that place. Writing to the returned path would change the archived document.
  std::string inPlace;
  archive->FileRetrieve(id, inPlace);
  EXPECT_EQ(inPlace, Root() + "SYSTEM/0001/" + id);

  std::string copy = PathOf("copy");
  archive->FileRetrieve(id, copy);
  EXPECT_EQ(ReadFile(copy), "document");

  WriteFile(PathOf("taken"), "keep me");
  std::string taken = PathOf("taken");
  EXPECT_THROW(archive->FileRetrieve(id, taken), EInOutError);
  EXPECT_EQ(ReadFile(taken), "keep me");

  // Both ways of retrieving report an unknown id alike, and the copy must not leave an empty
  // target behind.
  for (std::string target : {std::string(), PathOf("never")}) {
    EXPECT_EQ(MessageOf([&] { archive->FileRetrieve("0000000100000009", target); }),
              "Document with archive id 0000000100000009 does not exist");
    EXPECT_FALSE(fs::exists(PathOf("never")));
  }
}

TEST_F(FileArchiveTest, DeleteRemovesOnlyFilesOfTemporaryTypes) {
  WriteType("SCRATCH", [](auto& type) { type.SetTemporary(true); });
  for (const bool temporary : {false, true}) {
    const auto archive = Open(temporary ? "SCRATCH" : "KEPT");
    const std::string id = Archive(*archive, "x");
    // For a type that is not temporary the call returns quietly and the file stays, so a caller
    // cannot take a silent return as proof of removal.
    archive->FileDelete(id);
    EXPECT_EQ(fs::exists(archive->GetPathFromID(id)), !temporary) << temporary;
    archive->FileDelete(id);  // gone or kept: nothing to report either way
  }
}

TEST_F(FileArchiveTest, MalformedIdsAreRefusedBeforeAnyPathIsBuilt) {
  // The type is temporary because FileDelete would really remove a file here; with a kept type the
  // final checks would hold in any case.
  WriteType("SCRATCH", [](auto& type) { type.SetTemporary(true); });
  const auto archive = Open("SCRATCH");
  // Files where the malformed ids would lead if they were used as paths.
  fs::create_directories(Root() + "SCRATCH/0001");
  // This file exists under the very name of one id, so its refusal must come from the lowercase
  // digits and not from a missing file.
  WriteFile(Root() + "SCRATCH/0001/00000001000000ab", "lower");
  WriteFile(fDir + "x", "outside");

  // Two of the ids miss the length by one, with 15 and 17 characters. The last four have exactly
  // 16, so a length check alone would let them through: lowercase digits, a letter in the type
  // number, dots and slashes, and an embedded zero byte.
  const std::string ids[] = {"../x",
                             "/..//../../some/file",
                             "",
                             "000000010000000",
                             "00000001000000000",
                             "00000001000000ab",
                             "000A000100000000",
                             "0000/../../../.x",
                             std::string("00000001000000") + '\0' + "0"};
  for (const std::string& id : ids) {
    // Joined as std::string, so the message is expected to carry the zero byte of the last id too.
    const std::string want = "Document with archive id " + id + " does not exist";
    std::string empty, target = PathOf("target");
    EXPECT_EQ(MessageOf([&] { archive->FileRetrieve(id, empty); }), want);
    EXPECT_EQ(MessageOf([&] { archive->FileRetrieve(id, target); }), want);
    EXPECT_EQ(MessageOf([&] { archive->FileDelete(id); }), want);
    EXPECT_EQ(empty, "");
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_EQ(ReadFile(Root() + "SCRATCH/0001/00000001000000ab"), "lower");
  EXPECT_EQ(ReadFile(fDir + "x"), "outside");
}

TEST_F(FileArchiveTest, TypeWithAnAbsolutePathKeepsItsFilesThere) {
  const std::string elsewhere = fDir + "elsewhere";
  WriteType("EXT", [&](auto& type) { type.SetPath(elsewhere); });
  const auto archive = Open("EXT");
  // The absolute path replaces the root instead of being appended to it, and gains the closing
  // slash that later paths build on.
  EXPECT_EQ(archive->ArchiveDirectory(), elsewhere + "/");
  const std::string id = Archive(*archive, "abroad");
  EXPECT_EQ(ReadFile(elsewhere + "/0001/" + id), "abroad");
  EXPECT_FALSE(fs::exists(Root() + "EXT"));
}

TEST_F(FileArchiveTest, ConcurrentArchivesGetDistinctIds) {
  const auto archive = Open("SYSTEM");
  constexpr int kThreads = 4, kFiles = 10;
  std::vector<std::string> sources;
  for (int i = 0; i < kThreads * kFiles; ++i) sources.push_back(Source(std::to_string(i)));
  // One list per thread, sized before the threads start, so no two threads touch the same list and
  // no lock is needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // emplace_back returns the new string for the archive to fill. The reference holds because
      // the list does not grow again until the call is over.
      for (int i = 0; i < kFiles; ++i) archive->FileArchive(sources[t * kFiles + i], ids[t].emplace_back());
    });
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kFiles; ++i) {
      distinct.insert(ids[t][i]);
      // Distinct ids alone would not show swapped files. Thread 2 with i = 3 moved source 23, so
      // its id must lead to the text 23.
      EXPECT_EQ(ReadFile(archive->GetPathFromID(ids[t][i])), std::to_string(t * kFiles + i));
    }
  EXPECT_EQ(distinct.size(), std::size_t(kThreads * kFiles));
}

// A folder on another file system than the test folder, or empty.
std::string OtherFileSystemFolder(const std::string& than) {
  struct stat here {}, there {};
  // Equal device numbers mean a rename would work, which is not the case wanted here. A failed
  // stat gives an empty result too, and callers then skip.
  if (::stat(than.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) return {};
  // mkdtemp replaces the X characters in place, so it needs this writable string. The caller
  // removes the folder.
  std::string folder = "/dev/shm/kz-test-XXXXXX";
  if (!::mkdtemp(folder.data())) return {};
  return folder + "/";
}

TEST_F(FileArchiveTest, MoveAcrossFileSystemsCopiesThenDeletes) {
  const std::string other = OtherFileSystemFolder(fDir);
  if (other.empty()) GTEST_SKIP() << "no second file system";
  const auto archive = Open("SYSTEM");
  const std::string content(200000, 'q');
  const std::string source = Source(content, other);
  std::string id;
  archive->FileArchive(source, id);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(ReadFile(archive->GetPathFromID(id)), content);
  // Nothing but the archived file is left in its folder.
  std::vector<std::string> names;
  // A rename cannot cross file systems, so the content is copied; the listing shows that no
  // intermediate file outlives the copy.
  for (const auto& entry : fs::directory_iterator(archive->GetFolderFromID(id)))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{id});
  fs::remove_all(other);
}

// Every archive file under the type folder, by id.
std::vector<std::string> ArchivedIds(const std::string& typeFolder) {
  std::vector<std::string> ids;
  for (const auto& entry : fs::recursive_directory_iterator(typeFolder)) {
    const std::string name = entry.path().filename();
    // Sixteen characters without a dot leaves out working.data and names with a suffix. Ids have a
    // fixed width, so sorting them as text orders them by folder and then by counter.
    if (entry.is_regular_file() && name.size() == 16 && name.find('.') == std::string::npos) ids.push_back(name);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(FileArchiveTest, ProcessKilledInTheMiddleOfArchivingLeavesAConsistentArchive) {
  const std::string other = OtherFileSystemFolder(fDir);
  // The child is stopped at the named step of the archiving. Copying is paired with the second
  // file system, as a rename within one has no content to copy.
  const struct {
    const char* step;
    bool acrossFileSystems;
  } cases[] = {{"counters", false}, {"placing", false}, {"copying", true}, {"placing", true}};
  const std::string content(300000, 'c');  // more than one copy block
  int round = 0;
  for (const auto& c : cases) {
    if (c.acrossFileSystems && other.empty()) continue;
    // A type of its own per round keeps documents of earlier rounds out of the counts below.
    const std::string name = "T" + std::to_string(++round);
    const std::string trace = std::string(c.step) + (c.acrossFileSystems ? " across" : "");
    auto archive = Open(name);
    // This finished document has to survive the kill, and its id is the lowest of the type.
    const std::string before = Archive(*archive, content);
    const std::string source = Source(content, c.acrossFileSystems ? other : std::string());

    // Through ready the child reports that it reached the step. On hold it then waits for a byte
    // the parent does not send, so it stands still at that step until it is killed.
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      archive->SetStepHook([&](std::string_view step) {
        if (step != c.step) return;
        const char signal = '!';
        if (::write(ready[1], &signal, 1) != 1) ::_exit(2);
        char never;
        // The read repeats when it fails, for instance on a signal. It returns 0 once the write
        // end is closed everywhere, which is why the child closed its own copy above; a child
        // whose parent died then ends by itself.
        while (::read(hold[0], &never, 1) < 0) {
        }
        ::_exit(3);  // the parent went away
      });
      std::string id;
      // The child leaves through _exit on each path, so it does not run the fixture's cleanup or
      // the remaining tests. The differing codes tell in the status what went wrong.
      try {
        archive->FileArchive(source, id);
      } catch (...) {
        ::_exit(4);
      }
      ::_exit(5);  // the step was never reached
    }
    ::close(ready[1]);
    ::close(hold[0]);
    // With the parent's write end closed, a child that exits early wakes the poll at once with a
    // hang-up instead of using up the 20 seconds. POLLIN tells a real report from that.
    pollfd wait{ready[0], POLLIN, 0};
    const bool reached = ::poll(&wait, 1, 20000) == 1 && (wait.revents & POLLIN);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ::close(hold[1]);
    ASSERT_TRUE(reached) << trace << ": child status " << status;
    // Death by signal proves that the child was still halted at the step and had not finished.
    ASSERT_TRUE(WIFSIGNALED(status)) << trace;

    // No new file, or a complete one; the source is still there when the
    // file did not get its name.
    const std::vector<std::string> ids = ArchivedIds(archive->ArchiveDirectory());
    ASSERT_FALSE(ids.empty()) << trace;
    EXPECT_EQ(ids.front(), before) << trace;
    EXPECT_LE(ids.size(), 2u) << trace;
    for (const std::string& id : ids) EXPECT_EQ(ReadFile(archive->GetPathFromID(id)), content) << trace << id;
    // With two documents nothing is claimed about the source: across file systems the copy can
    // have its name before the source is deleted.
    if (ids.size() == 1) {
      EXPECT_EQ(ReadFile(source), content) << trace;
    }

    // The next start hands out an id no file has.
    archive.reset();
    const auto restarted = Open(name);
    const std::string after = Archive(*restarted, "after");
    // Greater, not the direct successor, because the interrupted attempt may have used up a number
    // without leaving a file.
    EXPECT_GT(after, ids.back()) << trace;
    EXPECT_EQ(ReadFile(restarted->GetPathFromID(after)), "after") << trace;
  }
  if (!other.empty()) fs::remove_all(other);
}

}  // namespace
}  // namespace kz
