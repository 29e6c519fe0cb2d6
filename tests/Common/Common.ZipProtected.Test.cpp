/*
 * Checks TEncryptedZipFile and the streams TEncryptStream and TDecryptStream, both against
 * themselves and against the zip and unzip tools and libzip. A typical test builds files in a
 * temporary folder, writes an archive with one side, reads it with the other and compares bytes,
 * names or error messages. Some tests patch header or data bytes in between, using HeaderOf and
 * DataOf to find the spot. WriteWithLibzip supplies archives that owe nothing to the writer under
 * test. The stream tests at the end need no files and work on strings in memory.
 */
#include "Common.ZipProtected.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "../Support/TestFolder.h"

namespace kz {
namespace {

namespace fs = std::filesystem;

class ZipProtectedTest : public testing_support::TTempFolderTest {
 protected:
  // Runs a shell command line and returns its exit status; its output goes to
  // PathOf("out.txt").
  int Run(const std::string& commandLine) {
    // The parentheses make the redirection cover a whole chain such as "cd ... && zip ...", while
    // a redirect inside the command still wins for its own output. Input from /dev/null keeps a
    // tool that asks for a password from waiting at a terminal. A shell that did not exit normally
    // gives -1, which no exit status can equal.
    const int status = std::system(("(" + commandLine + ") >'" + PathOf("out.txt") + "' 2>&1 </dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Holds the output of the latest Run only, because the next call overwrites the same file.
  std::string Output() { return ReadFile(PathOf("out.txt")); }

  // A small tree with text, empty, incompressible and large files.
  std::map<std::string, std::string> MakeTree(const std::string& root) {
    // The fixed seed gives the same noise in each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string noise(5000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::map<std::string, std::string> files = {
        {"top.txt", "top level\n"},
        {"a/b.txt", "nested text"},
        {"a/empty.dat", ""},
        {"a/c/deep/noise.bin", noise},
        {"a/c/large.txt", std::string(300000, 'x') + "end"},
    };
    for (const auto& [name, bytes] : files) {
      fs::create_directories(fs::path(root + name).parent_path());
      WriteFile(root + name, bytes);
    }
    return files;
  }
};

TEST_F(ZipProtectedTest, ZippedFolderPassesUnzipWithRelativePathsAndSkipsLinks) {
  const std::string root = PathOf("src/");
  const auto files = MakeTree(root);
  fs::create_directories(PathOf("outside"));
  WriteFile(PathOf("outside/secret.txt"), "secret");
  // Both links point outside the tree. Following either one would put secret.txt or its content
  // into the archive and break the listing and the entry count below.
  fs::create_symlink(PathOf("outside/secret.txt"), root + "a/link.txt");
  fs::create_directory_symlink(PathOf("outside"), root + "linked-folder");
  const std::string archive = PathOf("out.zip");
  WriteFile(archive, "an older archive that must be replaced");

  TEncryptedZipFile::ZipDirectoryContents(archive, root, "pw");

  ASSERT_EQ(Run("unzip -P pw -t '" + archive + "'"), 0) << Output();
  ASSERT_EQ(Run("unzip -Z1 '" + archive + "'"), 0) << Output();
  std::string expected;
  // The listing is compared as one string, so the order of entries counts too: the archive must
  // hold them in the sorted order of the map.
  for (const auto& [name, bytes] : files) expected += name + "\n";
  EXPECT_EQ(Output(), expected);
  // The status of a pipeline is that of its last command, and grep exits with 1 when it counts no
  // match. The count itself is left in the output and is compared next.
  ASSERT_EQ(Run("zipinfo -v '" + archive + "' | grep -c 'file security status: *encrypted'"), 0) << Output();
  EXPECT_EQ(std::atoi(Output().c_str()), static_cast<int>(files.size())) << Output();

  TEncryptedZipFile zip("pw");
  zip.OpenForReading(archive);
  for (const auto& [name, bytes] : files) EXPECT_EQ(zip.Read(name), bytes) << name;
}

TEST_F(ZipProtectedTest, WrongOrMissingPasswordIsRefused) {
  const std::string root = PathOf("src/");
  fs::create_directories(root);
  // Six entries make it practically impossible that a wrong password passes the check byte of them
  // all, which would leave the counter below at zero.
  for (int i = 0; i < 6; ++i) WriteFile(root + "f" + std::to_string(i), "content " + std::to_string(i));
  TEncryptedZipFile::ZipDirectoryContents(PathOf("out.zip"), root, "pw");

  TEncryptedZipFile wrong("other");
  wrong.OpenForReading(PathOf("out.zip"));
  // The check byte matches a wrong password once in 256 times; the CRC then
  // still refuses the entry.
  int checkByteRefusals = 0;
  for (const std::string& name : wrong.FileNames()) {
    try {
      wrong.Read(name);
      ADD_FAILURE() << name << " was read with a wrong password";
    } catch (const EZipInvalidPassword& e) {
      // Caught ahead of EZipException, so that refusals by the check byte are counted apart from
      // those by the CRC.
      EXPECT_STREQ(e.what(), "Invalid archive password!");
      ++checkByteRefusals;
    } catch (const EZipException&) {
    }
  }
  EXPECT_GT(checkByteRefusals, 0);

  TEncryptedZipFile none;
  none.OpenForReading(PathOf("out.zip"));
  try {
    // Reading is what fails here: opening the archive and finding its entries needs no password.
    none.Read("f0");
    FAIL() << "read without a password";
  } catch (const EZipNoPassword& e) {
    EXPECT_STREQ(e.what(), "Archive requires password!");
  }
}

TEST_F(ZipProtectedTest, ArchivesOfTheZipToolReadBackByteForByte) {
  const std::string root = PathOf("src/");
  const auto files = MakeTree(root);
  // A seekable target gets sizes in the local headers; a pipe makes the tool
  // put them in data descriptors, where the check byte comes from the time.
  const struct { const char* how; const char* redirect; } targets[] = {
      {"file", "-r -P pw ../tool.zip ."},
      {"pipe", "-r -P pw - . > ../tool.zip"},
  };
  for (const auto& t : targets) {
    // The zip tool adds to an archive that already exists, so the one from the previous round has
    // to go first.
    fs::remove(PathOf("tool.zip"));
    // Running inside the root makes the entry names relative to it, and "../tool.zip" lies beside
    // the tree, so the archive cannot pack itself.
    ASSERT_EQ(Run("cd '" + root + "' && zip -q " + t.redirect), 0) << t.how << Output();
    TEncryptedZipFile zip("pw");
    zip.OpenForReading(PathOf("tool.zip"));
    // Only the files of the tree are looked up, because "zip -r" also stores entries for the
    // folders.
    for (const auto& [name, bytes] : files) EXPECT_EQ(zip.Read(name), bytes) << t.how << " " << name;
  }
}

TEST_F(ZipProtectedTest, EmptyPasswordWritesPlainEntries) {
  const std::string root = PathOf("src/");
  const auto files = MakeTree(root);
  const std::string archive = PathOf("plain.zip");
  TEncryptedZipFile::ZipDirectoryContents(archive, root, "");

  int error = 0;
  // libzip serves as a second reader, so a mistake shared by the writer and the reader of
  // TEncryptedZipFile cannot hide itself.
  zip_t* other = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(other, nullptr) << error;
  ASSERT_EQ(zip_get_num_entries(other, 0), static_cast<zip_int64_t>(files.size()));
  for (zip_uint64_t i = 0; i < files.size(); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(other, i, 0, &st), 0);
    EXPECT_EQ(st.encryption_method, ZIP_EM_NONE) << st.name;
    // This holds for a/empty.dat as well: an entry without content is still marked as deflated.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string bytes(st.size, '\0');
    zip_file_t* entry = zip_fopen_index(other, i, 0);
    ASSERT_NE(entry, nullptr) << st.name;
    EXPECT_EQ(zip_fread(entry, bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(entry);
    // An entry name that is not in the map makes at() throw, which fails the test.
    EXPECT_EQ(bytes, files.at(st.name)) << st.name;
  }
  zip_close(other);
  EXPECT_FALSE(TEncryptedZipFile::HasPassword(nullptr));
  TEncryptedZipFile plain, locked("pw");
  EXPECT_FALSE(TEncryptedZipFile::HasPassword(&plain));
  EXPECT_TRUE(TEncryptedZipFile::HasPassword(&locked));
}

TEST_F(ZipProtectedTest, EntrySizeBeyondWhatItsBytesCanHoldIsRefused) {
  const std::string archive = PathOf("lying.zip");
  // All ones is also the marker of a ZIP64 size, whose extra field is missing
  // here: libzip refuses the directory as soon as the archive is opened.
  const struct { std::string claimed; bool opens; } claims[] = {
      {std::string(4, '\xFF'), false},
      {std::string("\xFE\xFF\xFF\xFF", 4), true},
  };
  for (const auto& c : claims) {
    {
      // A fresh archive is made in each round, since the previous one was patched. The block ends
      // before the file is read back.
      TEncryptedZipFile zip;
      zip.Create(archive);
      zip.Add("a.txt", std::string(100, 'a'));
      zip.Close();
    }
    // Claim 4 GiB uncompressed in the local header and the directory entry.
    std::string bytes = ReadFile(archive);
    // The uncompressed size lies 22 bytes into a local header and 24 bytes into a directory entry.
    // Both are changed alike, so the refusal cannot come from the two disagreeing.
    for (const auto& [signature, sizeAt] : {std::pair{std::string("PK\x03\x04", 4), 22},
                                            std::pair{std::string("PK\x01\x02", 4), 24}}) {
      const size_t at = bytes.find(signature);
      ASSERT_NE(at, std::string::npos);
      bytes.replace(at + sizeAt, 4, c.claimed);
    }
    WriteFile(archive, bytes);

    TEncryptedZipFile zip;
    // An archive that should open is opened outside the try block, where an exception fails the
    // test instead of passing for the expected refusal by Read.
    if (c.opens) zip.OpenForReading(archive);
    try {
      if (!c.opens) zip.OpenForReading(archive);
      zip.Read("a.txt");
      ADD_FAILURE() << "nothing raised";
    } catch (const EZipException& e) {
      // Deflate expands its input by a factor of little more than a thousand, so the few packed
      // bytes of 100 letters cannot yield 4294967294. That lets the claim be refused by comparing
      // sizes, with no buffer of that length.
      EXPECT_EQ(e.Message(), "Zip: archive is truncated or corrupt!") << "refused before inflating";
    }
  }
}

// An archive in memory reads as its file does. The output bound refuses
// an entry whose stored size is beyond it before anything is unpacked; an
// entry whose data goes on past its stored size never yields more than
// that size.
TEST_F(ZipProtectedTest, ArchivesInMemoryReadWithinAnOutputBound) {
  const std::string archive = PathOf("bound.zip");
  const std::string content(1 << 20, 'z');
  {
    TEncryptedZipFile zip;
    zip.Create(archive);
    zip.Add("big.txt", content);
    zip.Close();
  }
  const std::string bytes = ReadFile(archive);
  // Shows that the entry really is packed: 1048576 equal letters shrink to under 10000 bytes, so
  // the bounds below concern the unpacked size and not the archive's.
  ASSERT_LT(bytes.size(), 10000u);

  TEncryptedZipFile zip;
  // The second argument stands in for a file name; the last check of this test shows it quoted in
  // the error message.
  zip.OpenBytesForReading(bytes, "A1");
  EXPECT_EQ(zip.FileNames(), std::vector<std::string>{"big.txt"});
  // The bound is inclusive: 1048576 bytes pass a bound of 1048576, while the call with 1048575
  // below is refused.
  EXPECT_EQ(zip.Read("big.txt", content.size()), content);
  EXPECT_EQ(zip.Read("big.txt"), content);
  try {
    zip.Read("big.txt", content.size() - 1);
    ADD_FAILURE() << "nothing raised";
  } catch (const EZipEntryTooLarge& e) {
    EXPECT_EQ(e.Message(), "Zip: entry \"big.txt\" unpacks to more than 1048575 bytes!");
  }

  // The headers claim 1000 bytes; the data holds a MiB.
  std::string lying = bytes;
  for (const auto& [signature, sizeAt] :
       {std::pair{std::string("PK\x03\x04", 4), 22}, std::pair{std::string("PK\x01\x02", 4), 24}}) {
    const size_t at = lying.find(signature);
    ASSERT_NE(at, std::string::npos);
    // The bytes E8 03 00 00 read as 0x3E8, which is 1000. The explicit length is needed because
    // the literal contains NUL characters.
    lying.replace(at + sizeAt, 4, std::string("\xE8\x03\0\0", 4));
  }
  TEncryptedZipFile short_;
  short_.OpenBytesForReading(lying, "A2");
  // The bound of 2000 lies above the claimed 1000, so the bound check has no ground to refuse. The
  // error has to come from the data running on past its stored size.
  EXPECT_THROW(short_.Read("big.txt", 2000), EZipException);

  TEncryptedZipFile none;
  try {
    none.OpenBytesForReading(std::string(100, 'x'), "A3");
    ADD_FAILURE() << "nothing raised";
  } catch (const EZipException& e) {
    EXPECT_EQ(e.Message(), "Zip: \"A3\" is not a ZIP archive!");
  }
}

// Writes an archive with libzip alone; a non-empty password encrypts the
// entry with the traditional cipher.
struct TLibzipEntry {
  const char* name;
  std::string data;
  int32_t method;
  // Must point to a string, empty for a plain entry; it is dereferenced without a null check.
  const char* password;
};
// Uses ASSERT macros, which need a void function and return from this helper alone; the calling
// test carries on after a failure here.
void WriteWithLibzip(const std::string& path, const std::vector<TLibzipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << error;
  for (const TLibzipEntry& e : entries) {
    // With a last argument of 0 libzip neither copies nor frees the buffer, and it reads it only
    // in zip_close. The entries must therefore live until that call.
    zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, e.name, source, 0);
    ASSERT_GE(index, 0) << zip_strerror(archive);
    ASSERT_EQ(zip_set_file_compression(archive, index, e.method, 0), 0);
    if (*e.password) {
      ASSERT_EQ(zip_file_set_encryption(archive, index, ZIP_EM_TRAD_PKWARE, e.password), 0);
    }
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// The offset of the entry's local header (central == false) or directory
// entry in an archive's bytes.
size_t HeaderOf(const std::string& bytes, const std::string& name, bool central) {
  const std::string signature = central ? std::string("PK\x01\x02", 4) : std::string("PK\x03\x04", 4);
  const size_t nameAt = central ? 46 : 30;
  for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
    const size_t lengthAt = central ? 28 : 26;
    // The length is a 16-bit little-endian number. The casts keep a byte of 0x80 or more from
    // turning negative where char is signed.
    const size_t length = static_cast<uint8_t>(bytes[at + lengthAt]) | static_cast<uint8_t>(bytes[at + lengthAt + 1]) << 8;
    if (bytes.compare(at + nameAt, length, name) == 0) return at;
  }
  return std::string::npos;
}

// Where the entry's stored bytes begin.
size_t DataOf(const std::string& bytes, const std::string& name) {
  const size_t at = HeaderOf(bytes, name, false);
  const auto field = [&](size_t offset) {
    return static_cast<size_t>(static_cast<uint8_t>(bytes[at + offset]) | static_cast<uint8_t>(bytes[at + offset + 1]) << 8);
  };
  return at + 30 + field(26) + field(28);
}

TEST_F(ZipProtectedTest, UnzipExtractsWhatWasAddedWithThePassword) {
  if (!fs::exists("/usr/bin/unzip")) GTEST_SKIP() << "/usr/bin/unzip is not installed";
  const std::string root = PathOf("src/");
  const auto files = MakeTree(root);
  const std::string archive = PathOf("out.zip");
  {
    // The space and the quote in the password show that its bytes reach the cipher unchanged; the
    // command line below wraps it in double quotes for the same reason.
    TEncryptedZipFile zip("p w'd");
    zip.Create(archive);
    for (const auto& [name, bytes] : files) zip.Add(name, bytes);
    zip.Close();
  }
  ASSERT_EQ(Run("/usr/bin/unzip -q -P \"p w'd\" '" + archive + "' -d '" + PathOf("unpacked") + "'"), 0) << Output();
  size_t unpacked = 0;
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(PathOf("unpacked"))) {
    if (!item.is_regular_file()) continue;
    const std::string name = item.path().lexically_relative(PathOf("unpacked")).generic_string();
    ASSERT_TRUE(files.count(name)) << name;
    EXPECT_EQ(ReadFile(item.path().string()), files.at(name)) << name;
    EXPECT_EQ(item.status().permissions() & fs::perms::all, fs::perms(0644)) << name;
    ++unpacked;
  }
  // Each unpacked name was found in the map and paths are unique, so equal counts mean that no
  // file is missing.
  EXPECT_EQ(unpacked, files.size());
}

TEST_F(ZipProtectedTest, EachEntryKeepsThePasswordItWasAddedWith) {
  const std::string archive = PathOf("out.zip");
  {
    TEncryptedZipFile zip("first");
    zip.Create(archive);
    zip.Add("one.txt", "one");
    // The password applies to entries added from here on. An empty one, set further down, makes
    // the next entry plain, so a single archive can mix passwords and unencrypted entries.
    zip.SetPassword("second");
    zip.Add("two.txt", "two");
    zip.SetPassword("");
    zip.Add("three.txt", "three");
    zip.Close();
  }
  // A plain entry reads with any password set, as "first" on three.txt shows. Both a wrong and a
  // missing password count as "refused", whichever exception reports them.
  const struct { const char* password; const char* entry; const char* want; } cases[] = {
      {"first", "one.txt", "one"},       {"second", "two.txt", "two"},
      {"", "three.txt", "three"},        {"first", "three.txt", "three"},
      {"first", "two.txt", "refused"},   {"", "one.txt", "refused"},
  };
  for (const auto& c : cases) {
    TEncryptedZipFile zip(c.password);
    zip.OpenForReading(archive);
    std::string got;
    try {
      got = zip.Read(c.entry);
    } catch (const EZipException&) {
      got = "refused";
    }
    EXPECT_EQ(got, c.want) << c.entry << " with \"" << c.password << "\"";
  }
}

TEST_F(ZipProtectedTest, NamesAndEmptyArchivesAsOtherReadersSeeThem) {
  const std::string archive = PathOf("out.zip");
  // The literals are split before "e.txt" because a hex escape takes in all hex digits that
  // follow, and "e" is one. The second name holds the bytes FC DF, which are not valid UTF-8.
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e.txt", latin1 = "Gr\xFC\xDF" "e.txt";
  {
    TEncryptedZipFile zip;
    zip.Create(archive);
    zip.Add("plain.txt", "a");
    zip.Add(utf8, "b");
    zip.Add(latin1, "c");
    zip.Close();
  }
  // The name bytes stay as given; only valid UTF-8 carries the UTF-8 flag.
  const std::string bytes = ReadFile(archive);
  const struct { std::string name; bool utf8Flag; } names[] = {{"plain.txt", false}, {utf8, true}, {latin1, false}};
  for (const auto& n : names) {
    const size_t local = HeaderOf(bytes, n.name, false), central = HeaderOf(bytes, n.name, true);
    ASSERT_NE(local, std::string::npos) << n.name;
    ASSERT_NE(central, std::string::npos) << n.name;
    // The UTF-8 flag is bit 11, or 0x0800, of a little-endian field, so it shows as 0x08 in the
    // upper byte. The flags start at 6 in a local header and at 8 in a directory entry, which puts
    // that byte at 7 and 9.
    EXPECT_EQ((static_cast<uint8_t>(bytes[local + 7]) & 0x08) != 0, n.utf8Flag) << n.name;
    EXPECT_EQ((static_cast<uint8_t>(bytes[central + 9]) & 0x08) != 0, n.utf8Flag) << n.name;
  }
  TEncryptedZipFile reader;
  reader.OpenForReading(archive);
  EXPECT_EQ(reader.FileNames(), (std::vector<std::string>{"plain.txt", utf8, latin1}));
  EXPECT_EQ(reader.Read(latin1), "c");

  // No entries still makes an archive: the end record alone.
  fs::create_directories(PathOf("empty"));
  // Replaces the archive from above, and the same reader object is then opened again on the new
  // file. An end record without a comment is 22 bytes long.
  TEncryptedZipFile::ZipDirectoryContents(archive, PathOf("empty"), "pw");
  EXPECT_EQ(fs::file_size(archive), 22u);
  reader.OpenForReading(archive);
  EXPECT_TRUE(reader.FileNames().empty());
  int error = 0;
  // ZIP_CHECKCONS asks libzip for stricter consistency checks than a plain open makes.
  zip_t* other = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(other, nullptr) << error;
  EXPECT_EQ(zip_get_num_entries(other, 0), 0);
  zip_close(other);
}

TEST_F(ZipProtectedTest, AddRefusesWhatTheArchiveCannotHold) {
  TEncryptedZipFile zip("pw");
  zip.Create(PathOf("out.zip"));
  zip.Add("a.txt", "first");
  // The lengths given with the literals keep the characters after the NUL. The last name has 65536
  // characters, one more than the 16-bit length field of a ZIP header can express.
  const struct { std::string name; std::string password; std::string want; } cases[] = {
      {"a.txt", "pw", "Zip: entry \"a.txt\" is already in the archive!"},
      {std::string("b\0.txt", 6), "pw", "Zip: entry name contains a NUL character!"},
      {"c.txt", std::string("p\0w", 3), "Zip: password contains a NUL character!"},
      {std::string(0x10000, 'n'), "pw", "Zip: entry too large for a classic ZIP archive!"},
  };
  for (const auto& c : cases) {
    // Outside the try block, so a password with a NUL must be accepted here and refused only by
    // Add.
    zip.SetPassword(c.password);
    try {
      zip.Add(c.name, "second");
      ADD_FAILURE() << c.want << " was not raised";
    } catch (const EZipException& e) {
      EXPECT_EQ(e.Message(), c.want);
    }
  }
  zip.SetPassword("pw");
  zip.Close();
  TEncryptedZipFile reader("pw");
  reader.OpenForReading(PathOf("out.zip"));
  // A refused Add leaves nothing behind: the archive can still be closed, and it holds the first
  // entry with its first content.
  EXPECT_EQ(reader.FileNames(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(reader.Read("a.txt"), "first");
}

TEST_F(ZipProtectedTest, DamagedArchivesRaiseTheirOwnMessages) {
  const std::string archive = PathOf("damaged.zip");
  const std::string stored = "stored content, long enough to flip a byte", packed(2000, 'p');
  // The wanted text is either the entry's content or the error message, since both end up in the
  // same variable. The undamaged cases prove that the unaltered archive reads, so the other
  // results are due to the damage. Flipping the lowest bit of the fourth stored byte turns
  // "stored" into "stosed", which only the CRC can reveal. A first deflate byte of FF has both
  // block type bits set, a type that deflate reserves as an error.
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* entry;
    std::string want;
  } cases[] = {
      {"intact", [](std::string&) {}, "stored.txt", stored},
      {"intact", [](std::string&) {}, "packed.txt", packed},
      {"unknown entry", [](std::string&) {}, "missing.txt", "Zip: no entry \"missing.txt\" in the archive!"},
      {"flipped stored byte", [](std::string& b) { b[DataOf(b, "stored.txt") + 3] ^= 1; }, "stored.txt",
       "Zip: CRC error in entry \"stored.txt\"!"},
      {"broken deflate block", [](std::string& b) { b[DataOf(b, "packed.txt")] = '\xFF'; }, "packed.txt",
       "Zip: compressed data is corrupt!"},
      {"unknown method",
       [](std::string& b) {
         // The method is a 16-bit field whose upper byte is already zero, so one byte is enough.
         // It changes in both headers to keep them in agreement.
         b[HeaderOf(b, "packed.txt", false) + 8] = 12;
         b[HeaderOf(b, "packed.txt", true) + 10] = 12;
       },
       "packed.txt", "Zip: compression method 12 is not supported!"},
      {"not an archive", [](std::string& b) { b = "just some text, no end record"; }, "packed.txt",
       "Zip: \"" + archive + "\" is not a ZIP archive!"},
      {"empty file", [](std::string& b) { b.clear(); }, "packed.txt", "Zip: \"" + archive + "\" is not a ZIP archive!"},
  };
  for (const auto& c : cases) {
    // Builds the archive anew for each case, so the damage does not add up.
    WriteWithLibzip(archive, {{"stored.txt", stored, ZIP_CM_STORE, ""}, {"packed.txt", packed, ZIP_CM_DEFLATE, ""}});
    std::string bytes = ReadFile(archive);
    c.damage(bytes);
    WriteFile(archive, bytes);
    std::string got;
    try {
      TEncryptedZipFile zip;
      zip.OpenForReading(archive);
      got = zip.Read(c.entry);
    } catch (const EZipException& e) {
      got = e.Message();
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// Only an entry made on Unix carries a file mode; the same bits from
// another system say nothing about links.
TEST_F(ZipProtectedTest, SymbolicLinksAreToldByTheUnixModeOfTheEntry) {
  const std::string archive = PathOf("links.zip");
  const struct {
    const char* name;
    zip_uint8_t system;
    // Octal, with the file type in the upper bits: 0120000 is a link, 0100000 a regular file and
    // 0140000 a socket. These three share the bit 0100000, so the whole type has to be compared;
    // testing for a nonzero "mode & 0120000" would take the file and the socket for links.
    zip_uint32_t mode;
    bool link;
  } cases[] = {
      {"file.txt", ZIP_OPSYS_UNIX, 0100644, false},
      {"link", ZIP_OPSYS_UNIX, 0120777, true},
      {"dir/", ZIP_OPSYS_UNIX, 040755, false},
      {"socket", ZIP_OPSYS_UNIX, 0140777, false},
      {"dos", ZIP_OPSYS_DOS, 0120777, false},
  };
  int error = 0;
  zip_t* writer = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(writer, nullptr) << error;
  for (const auto& c : cases) {
    zip_source_t* source = zip_source_buffer(writer, "target", 6, 0);
    const zip_int64_t index = zip_file_add(writer, c.name, source, 0);
    ASSERT_GE(index, 0) << zip_strerror(writer);
    // The upper 16 bits of the external attributes hold the Unix mode, hence the shift.
    ASSERT_EQ(zip_file_set_external_attributes(writer, index, 0, c.system, c.mode << 16), 0);
  }
  ASSERT_EQ(zip_close(writer), 0);

  TEncryptedZipFile zip;
  EXPECT_THROW(zip.IsSymbolicLink(0), EZipException) << "not open";
  zip.OpenForReading(archive);
  ASSERT_EQ(zip.FileNames().size(), std::size(cases));
  // The index counts entries in the order they were added, and the first index past the end is
  // refused.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(zip.IsSymbolicLink(i), cases[i].link) << cases[i].name;
  EXPECT_THROW(zip.IsSymbolicLink(std::size(cases)), EZipException);
}

TEST_F(ZipProtectedTest, DecryptStreamReadsAnEntryEncryptedByLibzip) {
  const std::string archive = PathOf("libzip.zip");
  std::string plain;
  for (int i = 0; i < 3000; ++i) plain += std::to_string(i) + ",";
  WriteWithLibzip(archive, {{"entry.txt", plain, ZIP_CM_STORE, "secret"}});
  const std::string bytes = ReadFile(archive);
  const size_t local = HeaderOf(bytes, "entry.txt", false);
  // Reads a little-endian number from the local header, starting with its highest byte: the bytes
  // 34 12 give 0x12, then 0x1234.
  const auto field = [&](size_t offset, int size) {
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[local + offset + i]);
    return value;
  };
  // The stream takes its check byte from the CRC or, when the sizes are in a data descriptor, from
  // the time. The flags decide which, so the header needs all three fields as libzip wrote them.
  TZipHeader header;
  header.Flag = static_cast<uint16_t>(field(6, 2));
  header.ModifiedTime = static_cast<uint16_t>(field(10, 2));
  header.CRC32 = field(14, 4);
  // The entry is stored without compression, so its size is that of the text plus the 12-byte
  // encryption header: 13890 + 12 = 13902.
  header.CompressedSize = plain.size() + 12;
  ASSERT_NE(header.Flag & 1, 0);

  TStringStream source(bytes.substr(DataOf(bytes, "entry.txt"), header.CompressedSize));
  TDecryptStream reader(source, "secret", header);
  std::string got(plain.size(), '\0');
  reader.ReadBuffer(got.data(), static_cast<int64_t>(got.size()));
  EXPECT_EQ(got, plain);
}

// An entry's encrypted bytes, made with the writing stream.
std::string Encrypt(const std::string& plain, const TZipHeader& header) {
  TStringStream target;
  TEncryptStream cipher(target, "pw", header);
  cipher.WriteBuffer(plain.data(), static_cast<int64_t>(plain.size()));
  return target.DataString();
}

TEST(ZipCipherStreams, DecryptStreamSeeksForwardBackAndFromTheEnd) {
  std::string plain;
  // The letters repeat after 26 places, so a read that is off by the 12 header bytes gives other
  // letters.
  for (int i = 0; i < 70000; ++i) plain.push_back(static_cast<char>('a' + i % 26));
  TZipHeader header;
  // Not the real CRC of the text: the stream uses only the top byte, AB, as its check byte and
  // does not verify the content.
  header.CRC32 = 0xAB000000u;
  const std::string cipher = Encrypt(plain, header);
  ASSERT_EQ(cipher.size(), plain.size() + 12);
  header.CompressedSize = cipher.size();

  TStringStream source(cipher);
  TDecryptStream reader(source, "pw", header);
  // Positions count the encryption header, while offsets from the beginning count plain bytes:
  // seeking to 65000 returns 65012.
  const auto readAt = [&](int64_t offset, TSeekOrigin origin, int64_t count) {
    const int64_t position = reader.Seek(offset, origin);
    std::string got(static_cast<size_t>(count), '\0');
    reader.ReadBuffer(got.data(), count);
    return std::make_pair(position, got);
  };
  EXPECT_EQ(readAt(65000, TSeekOrigin::soBeginning, 10), std::make_pair(int64_t{65012}, plain.substr(65000, 10)));
  // The keys of this cipher depend on all the bytes before, so going back means decrypting again
  // from the start.
  EXPECT_EQ(readAt(3, TSeekOrigin::soBeginning, 5), std::make_pair(int64_t{15}, plain.substr(3, 5)));
  // The previous read ended at 15 + 5 = 20, so 100 further on is 120, which is plain byte 108.
  EXPECT_EQ(readAt(100, TSeekOrigin::soCurrent, 5), std::make_pair(int64_t{120}, plain.substr(108, 5)));
  // The end is at 70012, so -4 gives 70008, the last four letters.
  EXPECT_EQ(readAt(-4, TSeekOrigin::soEnd, 4), std::make_pair(int64_t(cipher.size() - 4), plain.substr(plain.size() - 4)));
}

TEST(ZipCipherStreams, MisuseIsAnInvalidOperation) {
  TZipHeader header;
  const std::string cipher = Encrypt("some data", header);
  header.CompressedSize = cipher.size();
  TStringStream encrypted(cipher), target;
  TDecryptStream reader(encrypted, "pw", header);
  TEncryptStream writer(target, "pw", header);
  char byte = 0;
  // The writing stream only moves forward by writing, and the reading stream cannot be changed.
  // Even a seek of the writer to the beginning with offset 0 is refused.
  const std::function<void()> misuses[] = {
      [&] { writer.Read(&byte, 1); },
      [&] { writer.Seek(1, TSeekOrigin::soCurrent); },
      [&] { writer.Seek(0, TSeekOrigin::soBeginning); },
      [&] { writer.SetSize(0); },
      [&] { reader.Write(&byte, 1); },
      [&] { reader.SetSize(0); },
  };
  for (size_t i = 0; i < std::size(misuses); ++i) {
    try {
      misuses[i]();
      ADD_FAILURE() << "misuse " << i << " was accepted";
    } catch (const EZipInvalidOperation& e) {
      EXPECT_STREQ(e.what(), "Zip: invalid stream operation!") << i;
    }
  }
  // A seek by 0 from the current place only asks for the position and is allowed. It gives 12
  // because the constructor has already written the encryption header and the refused calls moved
  // nothing.
  EXPECT_EQ(writer.Seek(0, TSeekOrigin::soCurrent), 12);
  TStringStream empty;
  EXPECT_THROW(TEncryptStream(empty, "", header), EZipNoPassword);
}

}  // namespace
}  // namespace kz
