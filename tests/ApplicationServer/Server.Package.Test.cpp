/*
 * The tests write the parts of a database package into a temporary folder and read them back: the
 * table list, record sets as XML, and the archive tree with its type.date files. Paths are built
 * by RecordSetPath and ArchiveFilePath, which refuse bad names before anything is created. Files
 * reach their final name through a hidden temporary file, so many tests check both the finished
 * file and the hidden names left beside it. A TPackageWriter collects table names in memory, and
 * WriteTableList has to come last, because the list is what readers start from. The last test
 * kills a real child process to show that the older file survives.
 */
#include "Server.Package.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../Support/FakeServer.h"
#include "../Support/TestFolder.h"
#include "Common.Exception.h"
#include "Common.IniFiles.h"
#include "Common.Streams.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
using testing::NewRecordSet;

class PackageTest : public testing_support::TTempFolderTest {
 protected:
  // The names in the folder that begin with ".": temporary files.
  std::vector<std::string> HiddenFiles(const std::string& folder) const {
    // Looks at one folder level only. The iterator leaves out "." and "..", and it throws if the
    // folder does not exist, so the folder has to be made first.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().starts_with('.')) names.push_back(entry.path().filename().string());
    return names;
  }
  // The values sit on the edges of the XML form: a non-ASCII letter, an empty string, a negative
  // number, a zero, date 0 and a column that is null in both rows.
  Ref<IData> SmallRows() const {
    return NewRecordSet({"ID", "NAME", "N", "X", "AT", "NOTHING"},
                        {{"1", "Ähre", int32_t(7), 2.5, Variant::FromDateTime(45000.25), Variant::Null()},
                         {"2", "", int32_t(-1), 0.0, Variant::FromDateTime(0), Variant::Null()}});
  }
};

TEST_F(PackageTest, TheTableListIsOneNamePerLineEachEndedByOneLineFeed) {
  TPackageWriter writer(fDir);
  for (const char* name : {"A", "B", "C"}) writer.ListTable(name);
  EXPECT_FALSE(fs::exists(PathOf("table.list"))) << "written only at the end";
  writer.WriteTableList();
  EXPECT_EQ(ReadFile(PathOf("table.list")), "A\nB\nC\n");
  EXPECT_EQ(ReadTableList(fDir), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(HiddenFiles(fDir).empty());
  // A folder without a list, even one that does not exist, reads as an empty list instead of an
  // error.
  EXPECT_TRUE(ReadTableList(PathOf("missing")).empty());
}

TEST_F(PackageTest, AWriterThatFailsMidwayLeavesNoListAndAnOlderListAsItWas) {
  const struct {
    const char* folder;
    const char* oldList;  // nullptr: none
  } cases[] = {{"new", nullptr}, {"old", "OLD\n"}};
  for (const auto& c : cases) {
    // The slash is added because file names are appended directly to the folder, as in folder +
    // "table.list".
    const std::string folder = PathOf(c.folder) + "/";
    fs::create_directories(folder);
    if (c.oldList) WriteFile(folder + "table.list", c.oldList);
    try {
      TPackageWriter writer(folder);
      // A good table goes first, so that the failure comes when the package already holds a file.
      writer.WriteTable("SYS$A", SmallRows());
      writer.WriteTable("SYS$../x", SmallRows());
      writer.WriteTableList();
      ADD_FAILURE() << "the bad name was written";
    } catch (const EServerError& error) {
      EXPECT_STREQ(error.what(), "Invalid name \"SYS$../x\" in a database package");
    }
    // Table files written before the failure stay where they are. Only the list tells a complete
    // package from a broken one, so it must be absent or still the old one.
    EXPECT_TRUE(fs::exists(folder + "SYS$A.xml")) << c.folder;
    if (c.oldList)
      EXPECT_EQ(ReadFile(folder + "table.list"), c.oldList);
    else
      EXPECT_FALSE(fs::exists(folder + "table.list"));
  }
}

TEST_F(PackageTest, ARecordSetReadsBackEqual) {
  const Ref<IData> rows = SmallRows();
  WriteRecordSet(RecordSetPath(fDir, "SYS$META"), rows);
  const Ref<IData> read = ReadRecordSet(PathOf("SYS$META.xml"));
  ASSERT_EQ(read->GetFieldsCount(), rows->GetFieldsCount());
  ASSERT_EQ(read->GetRecordsCount(), rows->GetRecordsCount());
  for (int32_t field = 0; field < rows->GetFieldsCount(); ++field) {
    EXPECT_EQ(read->GetFields()[field], rows->GetFields()[field]);
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) {
      const Variant want = rows->GetValue(row, field), got = read->GetValue(row, field);
      // The XML form leaves out values without value (null, a zero date).
      if (!VarHasValue(want)) {
        EXPECT_FALSE(VarHasValue(got)) << row << "/" << field;
        continue;
      }
      // The type is compared as well as the text, since an integer 7 and a string "7" would
      // display alike.
      EXPECT_EQ(got.VarType(), want.VarType()) << row << "/" << field;
      EXPECT_EQ(VarToDisplayText(got), VarToDisplayText(want)) << row << "/" << field;
    }
  }
  // An empty table keeps its columns.
  WriteRecordSet(RecordSetPath(fDir, "EMPTY"), NewRecordSet({"ID"}, {}));
  const Ref<IData> empty = ReadRecordSet(PathOf("EMPTY.xml"));
  // With no record to show the element names, the column can only come back if the file describes
  // its fields separately from its rows.
  EXPECT_EQ(empty->GetFieldsCount(), 1);
  EXPECT_EQ(empty->GetRecordsCount(), 0);
}

TEST_F(PackageTest, FieldNamesThatAreNoXmlNamesTravelEscapedAndReadBackExactly) {
  const std::string path = RecordSetPath(fDir, "T");
  // "$" is character 0x24, so "A$B" becomes "A_x0024_B". The name "_x0041_" would read back as "A"
  // if written plainly, so its first underscore is escaped to "_x005F_", which gives
  // "_x005F_x0041_".
  const std::vector<std::string> names{"A$B", "$X", "_x0041_", "N"};
  WriteRecordSet(path, NewRecordSet(names, {{"1", "2", "3", "4"}}));
  const std::string xml = ReadFile(path);
  EXPECT_NE(xml.find("<A_x0024_B>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<_x0024_X>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<_x005F_x0041_>"), std::string::npos) << "a name that looks escaped is escaped itself";

  const Ref<IData> read = ReadRecordSet(path);
  ASSERT_EQ(read->GetFieldsCount(), 4);
  for (int32_t field = 0; field < 4; ++field) {
    EXPECT_EQ(read->GetFields()[field], names[static_cast<size_t>(field)]);
    // Each value is its field's position plus one, so field 2 must answer "3"; a swapped or
    // wrongly decoded name would show here.
    EXPECT_EQ(VarToStr(read->GetValueByName(0, names[static_cast<size_t>(field)])), std::to_string(field + 1));
  }
}

TEST_F(PackageTest, AFieldTheXmlFormCannotNameIsRefusedNamingTheFile) {
  const std::string path = RecordSetPath(fDir, "T");
  try {
    // An empty field name has no character that could be escaped, so the write fails after the
    // target path is known, and the error can name it.
    WriteRecordSet(path, NewRecordSet({""}, {{"x"}}));
    FAIL() << "written";
  } catch (const EServerError& error) {
    EXPECT_STREQ(error.what(),
                 ("Cannot write \"" + path + "\": Serialization: \"\" is not a valid XML element name").c_str());
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(HiddenFiles(fDir).empty()) << "the temporary file is removed";
}

TEST_F(PackageTest, NamesThatWouldLeaveTheirFolderAreRefused) {
  // The last name is built with an explicit length of 3. Without it the string would end at the
  // NUL and be "a", which is a valid name.
  for (const std::string& name : std::vector<std::string>{"SYS$../x", "..", ".", "", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_THROW(RecordSetPath(fDir, name), EServerError) << name;
    EXPECT_THROW(WriteTypeDate(fDir, name, "0001", "x", 1), EServerError) << name;
  }
  EXPECT_FALSE(fs::exists(PathOf("archive"))) << "nothing made on the way";
  // A "$" is an ordinary character in a table name and stays unescaped in the file name, unlike in
  // an XML element name.
  EXPECT_EQ(RecordSetPath(fDir, "SYS$DATA$V"), fDir + "SYS$DATA$V.xml");
}

TEST_F(PackageTest, ArchivedFilesLieInTheirTypeAndFolder) {
  // The folder is made of the fifth to eighth characters of the ID: 0000 0a1b 00000001 goes into
  // "0a1b".
  EXPECT_EQ(ArchiveFilePath(fDir, "SYSTEM", "00000a1b00000001"), fDir + "archive/SYSTEM/0a1b/00000a1b00000001");
  // The first two IDs are one character too long and one too short. The other three have the right
  // length of 16 but carry dots, a slash or a NUL in the part that becomes the folder name.
  for (const std::string& id : std::vector<std::string>{"0000000000000001x", "000000000000001", "0000../000000001",
                                                        "0000/a1b00000001", std::string("0000\0a1b00000001", 16)})
    EXPECT_THROW(ArchiveFilePath(fDir, "SYSTEM", id), EServerError) << id;
  EXPECT_THROW(ArchiveFilePath(fDir, "..", "00000a1b00000001"), EServerError);
  EXPECT_TRUE(IsArchiveFileName("00000a1b00000001"));
  EXPECT_FALSE(IsArchiveFileName("type.date"));
  // A temporary file left in an archive folder must not be taken for an archived document.
  EXPECT_FALSE(IsArchiveFileName(".00000a1b00000001.partial-00000000000000000000000000000000"));
}

TEST_F(PackageTest, TypeDateSetsItsKeysAndKeepsEverythingElse) {
  EXPECT_FALSE(ReadTypeDate(fDir, "Docs").ID.has_value()) << "no file";
  fs::create_directories(PathOf("archive/Docs"));
  // The type's own section starts with an outdated ID and a foreign key, next to another section.
  // Writing has to replace the ID and leave the rest in place.
  WriteFile(PathOf("archive/Docs/type.date"), "[Other]\nKey=Value\n[Docs]\nExtra=1\nID=9999\n");
  WriteTypeDate(fDir, "Docs", "0001", "Dokumente", 16384);

  const TTypeDate read = ReadTypeDate(fDir, "Docs");
  EXPECT_EQ(read.ID, "0001");
  EXPECT_EQ(read.Name, "Dokumente");
  EXPECT_EQ(read.DocumentsPerFolder, 16384);
  const TIniFile ini(PathOf("archive/Docs/type.date"));
  EXPECT_EQ(ini.ReadString("Other", "Key", ""), "Value");
  EXPECT_EQ(ini.ReadString("Docs", "Extra", ""), "1");
  EXPECT_TRUE(HiddenFiles(PathOf("archive/Docs")).empty());

  WriteFile(PathOf("archive/Docs/type.date"), "[Docs]\nDocumentsPerFolder=many\n");
  const TTypeDate partial = ReadTypeDate(fDir, "Docs");
  // A number that cannot be parsed counts as unset, just like the two keys that are missing, and
  // raises no error.
  EXPECT_FALSE(partial.ID || partial.Name || partial.DocumentsPerFolder);
}

// A child process writes a 10 MiB record set over an older file and is
// killed while the bytes are on their way.
TEST_F(PackageTest, AWriterKilledMidwayLeavesTheOlderFileAndNothingAReaderTakes) {
  const std::string path = RecordSetPath(fDir, "BIG");
  WriteRecordSet(path, SmallRows());
  const std::string before = ReadFile(path);
  // 10 * 1024 rows of 1024 characters make the 10 MiB, so the hook's limit of 5 MiB falls well
  // inside the write.
  std::vector<std::vector<Variant>> values(10 * 1024, std::vector<Variant>{Variant(std::string(1024, 'x'))});
  const Ref<IData> big = NewRecordSet({"TEXT"}, values);

  int signal[2];
  ASSERT_EQ(::pipe(signal), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(signal[0]);
    // The hook is set after the fork and so exists in the child alone; the parent's own writes are
    // not held up.
    SetPackageWriteHook([&](const std::string&, int64_t written) {
      if (written < 5 * 1024 * 1024) return;
      const char byte = 'k';
      if (::write(signal[1], &byte, 1) != 1) ::_exit(3);
      // pause returns after a handled signal, so the loop keeps the child in the middle of the
      // write until SIGKILL comes.
      for (;;) ::pause();
    });
    // The child leaves through _exit, so it never runs the rest of the test program. A child that
    // throws or finishes ends normally, and WIFSIGNALED below is then false.
    try {
      WriteRecordSet(path, big);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(1);
  }
  ::close(signal[1]);
  pollfd ready{signal[0], POLLIN, 0};
  // The parent has closed its own write end, so a child that dies early shows up as a hangup
  // without POLLIN instead of a wait for the full 60 seconds.
  const bool midway = ::poll(&ready, 1, 60000) == 1 && (ready.revents & POLLIN);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(signal[0]);
  // Checked only after the kill and waitpid, because a failed assertion returns at once and would
  // otherwise leave the child behind.
  ASSERT_TRUE(midway) << "the child never reached the middle";
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(ReadFile(path), before) << "byte-identical";
  const std::vector<std::string> left = HiddenFiles(fDir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".BIG.xml.partial-")) << left[0];
  // Archive file names are 16 characters long, so a leftover of another length cannot pass for
  // one.
  EXPECT_NE(left[0].size(), 16u) << "never an archive file name";
  EXPECT_GT(fs::file_size(fDir + left[0]), 1024u * 1024u) << "the child did write";
  EXPECT_EQ(ReadRecordSet(path)->GetRecordsCount(), 2);

  // Constructing a writer is enough to clear leftovers; no table has to be written first.
  TPackageWriter next(fDir);
  EXPECT_TRUE(HiddenFiles(fDir).empty()) << "the next writer of the folder removes it";
}

}  // namespace
}  // namespace kz
