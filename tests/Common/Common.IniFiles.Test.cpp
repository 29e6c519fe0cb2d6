/*
 * Checks an INI file that is edited as a list of text lines. Reads and writes work on the copy in
 * memory, and only UpdateFile touches the disk, by way of a temporary file that takes the place of
 * the old one. Comments, unknown keys and the order of lines therefore have to survive a rewrite.
 * Most tests change the object and compare either GetText or the file on disk, and many open the
 * path again to prove that the result can be read.
 */
#include "Common.IniFiles.h"

#include <gtest/gtest.h>

#include "../Support/TestFolder.h"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kz {
namespace {

namespace fs = std::filesystem;

class IniFileTest : public testing_support::TTempFolderTest {
 protected:
  std::string Path(const char* name) const { return PathOf(name); }
  static void Write(const std::string& path, const std::string& text) { WriteFile(path, text); }
  static std::string Read(const std::string& path) { return ReadFile(path); }
};

TEST_F(IniFileTest, RewriteKeepsCommentsOrderAndUnknownKeys) {
  const std::string path = Path("server.vl");
  // CR LF line ends and blanks around the equals sign are deliberate. The rewrite ends every line
  // with a bare LF and drops the blanks only where a key is set.
  Write(path,
        "; written by hand\r\n"
        "[Server]\r\n"
        "Port = 8090\r\n"
        "; the next key is ours\r\n"
        "Unknown=keep me\r\n"
        "\r\n"
        "[Other]\r\n"
        "x=1\r\n");
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("server", "PORT", ""), "8090") << "sections and keys ignore case";
  ini.WriteInteger("Server", "Port", 9000);
  // A new key goes after the last filled line of its section, ahead of the blank line that
  // separates it from the next one.
  ini.WriteString("Server", "WebRoot", "/srv/web");
  // A missing section is added at the end. The value holds equals signs, so reading has to split
  // the line at the first one only.
  ini.WriteString("New", "Key", "v=with=equals");
  ini.UpdateFile();

  EXPECT_EQ(Read(path),
            "; written by hand\n"
            "[Server]\n"
            "Port=9000\n"
            "; the next key is ours\n"
            "Unknown=keep me\n"
            "WebRoot=/srv/web\n"
            "\n"
            "[Other]\n"
            "x=1\n"
            "[New]\n"
            "Key=v=with=equals\n");
  TIniFile again(path);
  EXPECT_EQ(again.ReadString("new", "key", ""), "v=with=equals");
  EXPECT_EQ(again.ReadSection("Server"), (std::vector<std::string>{"Port", "Unknown", "WebRoot"}));
  EXPECT_EQ(again.ReadSections(), (std::vector<std::string>{"Server", "Other", "New"}));
}

TEST_F(IniFileTest, TypedReadsFallBackToTheDefault) {
  TIniFile ini(Path("missing.ini"));
  // SetText fills the object directly, so the file named above need not exist.
  ini.SetText("[S]\nnum=42\nneg=-7\nbad=12abc\nempty=\non=1\noff=0\nword=yes\n");
  const struct {
    const char* key;
    // The whole value has to be a number: 12abc gives the default 5 and not 12.
    int64_t want;
  } integers[] = {{"num", 42}, {"neg", -7}, {"bad", 5}, {"empty", 5}, {"absent", 5}};
  for (const auto& c : integers) EXPECT_EQ(ini.ReadInteger("S", c.key, 5), c.want) << c.key;
  EXPECT_TRUE(ini.ReadBool("S", "on", false));
  EXPECT_FALSE(ini.ReadBool("S", "off", true));
  // The word yes is neither 1 nor 0. Asking with both defaults shows that the default is returned
  // and the word is not interpreted.
  EXPECT_TRUE(ini.ReadBool("S", "word", true));
  EXPECT_FALSE(ini.ReadBool("S", "word", false));
  ini.WriteBool("S", "flag", false);
  EXPECT_EQ(ini.ReadString("S", "flag", ""), "0");
}

TEST_F(IniFileTest, CommentedKeysAreHintsNotEntries) {
  TIniFile ini(Path("log.cfg"));
  ini.WriteString("Log", "LogLevel", "[Error]");
  // A key that starts with a semicolon is written as a comment line below the real key. It neither
  // replaces that key nor can be found afterwards.
  ini.WriteString("Log", ";LogLevel", "[Error, Operation, Info]");
  EXPECT_EQ(ini.GetText(), "[Log]\nLogLevel=[Error]\n;LogLevel=[Error, Operation, Info]\n");
  EXPECT_EQ(ini.ReadString("Log", "LogLevel", ""), "[Error]");
  EXPECT_FALSE(ini.ValueExists("Log", ";LogLevel"));
}

TEST_F(IniFileTest, DeleteAndErase) {
  TIniFile ini(Path("x.ini"));
  // Section A occurs twice in different case, and key k twice within the first of them.
  ini.SetText("[A]\nk=1\nK=2\nj=3\n[B]\nk=4\n[a]\nm=5\n");
  EXPECT_EQ(ini.ReadString("A", "k", ""), "1") << "the first of duplicate keys wins";
  // Deletes both k=1 and K=2. Removing just the first would let the second one become visible with
  // its old value.
  ini.DeleteKey("a", "K");
  EXPECT_FALSE(ini.ValueExists("A", "k"));
  EXPECT_TRUE(ini.ValueExists("A", "j"));
  // Erasing removes both [A] and [a], which leaves B alone.
  ini.EraseSection("A");
  EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"B"});
}

TEST_F(IniFileTest, MissingFileIsEmptyAndUpdateCreatesIt) {
  const std::string path = Path("new.vl");
  // Opening a path without a file is no error and gives an empty object.
  TIniFile ini(path);
  EXPECT_FALSE(ini.SectionExists("Server"));
  ini.WriteString("Server", "Host", "127.0.0.1");
  ini.UpdateFile();
  EXPECT_EQ(Read(path), "[Server]\nHost=127.0.0.1\n");
}

TEST_F(IniFileTest, UpdateKeepsPermissionsOfTheOldFile) {
  const std::string path = Path("secret.vl");
  Write(path, "[Server]\n");
  // The replacement is a new file, which would normally get its mode from the process umask, for
  // example 0644. The mode of the old file has to be carried over explicitly.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  TIniFile ini(path);
  ini.WriteString("Server", "DataStoragePassword", "encrypted");
  ini.UpdateFile();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits, which stat returns in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Fails the update at the last moment, after the new text is fully written.
class TInterruptedIniFile : public TIniFile {
 public:
  using TIniFile::TIniFile;
  // Kept so that the test can look for the temporary file after the failed update.
  std::string fTemporary;

 protected:
  void BeforeReplace(const std::string& temporaryPath) override {
    fTemporary = temporaryPath;
    throw Exception("interrupted");
  }
};

TEST_F(IniFileTest, InterruptedRewriteLeavesTheOldFileIntact) {
  const std::string path = Path("server.vl");
  Write(path, "[Server]\nPort=8090\n");
  TInterruptedIniFile ini(path);
  ini.WriteString("Server", "Port", "1");
  EXPECT_THROW(ini.UpdateFile(), Exception);
  EXPECT_EQ(Read(path), "[Server]\nPort=8090\n");
  EXPECT_FALSE(fs::exists(ini.fTemporary)) << "the temporary file is removed";
  // The folder may hold the original file and nothing else, which also catches leftovers under
  // another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(fDir), fs::directory_iterator()), 1);
}

TEST_F(IniFileTest, BadInputIsRefusedClearly) {
  const std::string path = Path("binary.vl");
  // The byte C3 announces a two-byte character, but 28 is no continuation byte.
  Write(path, "[Server]\nName=\xC3\x28\n");
  try {
    TIniFile ini(path);
    FAIL() << "expected an encoding error";
  } catch (const EIniFileException& e) {
    EXPECT_NE(std::string(e.what()).find("is not UTF-8 text"), std::string::npos) << e.what();
  }
  // If the mark were kept, the first line would not begin with a bracket and the section would not
  // be found.
  Write(path, "\xEF\xBB\xBF[Server]\nName=\xC3\xA9\n");
  EXPECT_EQ(TIniFile(path).ReadString("Server", "Name", ""), "\xC3\xA9") << "a byte-order mark is skipped";

  TIniFile ini(Path("w.ini"));
  // Each of these would read back as something else: a line feed splits the value into two lines,
  // an equals sign moves the end of the key, and a bracket closes the header early.
  EXPECT_THROW(ini.WriteString("S", "k", "two\nlines"), EIniFileException);
  EXPECT_THROW(ini.WriteString("S", "a=b", "v"), EIniFileException);
  EXPECT_THROW(ini.WriteString("S", "", "v"), EIniFileException);
  EXPECT_THROW(ini.WriteString("S]x", "k", "v"), EIniFileException);
  // The braces matter: with round brackets the statement would declare a new TIniFile variable
  // called fDir and open nothing.
  EXPECT_THROW(TIniFile{fDir}, EIniFileException) << "a folder is not a file";
}

// Names are trimmed in writing, reading and looking up alike, so a name
// with blanks finds after a reload what it wrote, a second write under
// another blank form lands in the same section, and files whose headers and
// keys other programs padded with blanks stay readable.
TEST_F(IniFileTest, NamesWithSurroundingBlanksMeanTheTrimmedName) {
  const struct {
    const char *section, *key, *again;
  } cases[] = {
      {" Main ", "Key", "Main "},
      {"Main", " Key\t", "\tMain"},
      {"\tMain", "Key ", " main "},
      {"Main", "Key", "Main"},
  };
  for (const auto& c : cases) {
    const std::string path = Path("blanks.ini");
    // Each case starts without a file, so the text found later can only come from its own write.
    fs::remove(path);
    {
      TIniFile ini(path);
      ini.WriteString(c.section, c.key, "v");
      ini.UpdateFile();
    }
    EXPECT_EQ(Read(path), "[Main]\nKey=v\n") << c.section;
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "missing"), "v") << c.section;
    EXPECT_EQ(ini.ReadString("Main", "Key", "missing"), "v") << c.section;
    EXPECT_TRUE(ini.ValueExists(c.again, c.key)) << c.section;
    // Changes the copy in memory only, so the comparisons that follow use the object and not the
    // file.
    ini.WriteString(c.again, c.key, "w");
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Main"})) << c.section;
    EXPECT_EQ(ini.ReadSection(c.section), (std::vector<std::string>{"Key"})) << c.section;
    EXPECT_EQ(ini.GetText(), "[Main]\nKey=w\n") << c.section;
  }

  const std::string path = Path("padded.ini");
  Write(path, "[ Main ]\n  Key = v \n");
  TIniFile padded(path);
  EXPECT_EQ(padded.ReadString("Main", "Key", ""), "v");
  EXPECT_EQ(padded.ReadString(" Main ", " Key ", ""), "v");
  // The key line is written anew in its trimmed form, while the header, which was only looked up,
  // keeps its blanks.
  padded.WriteString("Main ", "Key", "w");
  EXPECT_EQ(padded.GetText(), "[ Main ]\nKey=w\n") << "the header as read stays";
}

}  // namespace
}  // namespace kz
