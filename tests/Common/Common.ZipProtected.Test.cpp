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
    const int status = std::system(("(" + commandLine + ") >'" + PathOf("out.txt") + "' 2>&1 </dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Output() { return ReadFile(PathOf("out.txt")); }

  // A small tree with text, empty, incompressible and large files.
  std::map<std::string, std::string> MakeTree(const std::string& root) {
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
  fs::create_symlink(PathOf("outside/secret.txt"), root + "a/link.txt");
  fs::create_directory_symlink(PathOf("outside"), root + "linked-folder");
  const std::string archive = PathOf("out.zip");
  WriteFile(archive, "an older archive that must be replaced");

  TEncryptedZipFile::ZipDirectoryContents(archive, root, "pw");

  ASSERT_EQ(Run("unzip -P pw -t '" + archive + "'"), 0) << Output();
  ASSERT_EQ(Run("unzip -Z1 '" + archive + "'"), 0) << Output();
  std::string expected;
  for (const auto& [name, bytes] : files) expected += name + "\n";
  EXPECT_EQ(Output(), expected);
  ASSERT_EQ(Run("zipinfo -v '" + archive + "' | grep -c 'file security status: *encrypted'"), 0) << Output();
  EXPECT_EQ(std::atoi(Output().c_str()), static_cast<int>(files.size())) << Output();

  TEncryptedZipFile zip("pw");
  zip.OpenForReading(archive);
  for (const auto& [name, bytes] : files) EXPECT_EQ(zip.Read(name), bytes) << name;
}

TEST_F(ZipProtectedTest, WrongOrMissingPasswordIsRefused) {
  const std::string root = PathOf("src/");
  fs::create_directories(root);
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
      EXPECT_STREQ(e.what(), "Invalid archive password!");
      ++checkByteRefusals;
    } catch (const EZipException&) {
    }
  }
  EXPECT_GT(checkByteRefusals, 0);

  TEncryptedZipFile none;
  none.OpenForReading(PathOf("out.zip"));
  try {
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
    fs::remove(PathOf("tool.zip"));
    ASSERT_EQ(Run("cd '" + root + "' && zip -q " + t.redirect), 0) << t.how << Output();
    TEncryptedZipFile zip("pw");
    zip.OpenForReading(PathOf("tool.zip"));
    for (const auto& [name, bytes] : files) EXPECT_EQ(zip.Read(name), bytes) << t.how << " " << name;
  }
}

TEST_F(ZipProtectedTest, EmptyPasswordWritesPlainEntries) {
  const std::string root = PathOf("src/");
  const auto files = MakeTree(root);
  const std::string archive = PathOf("plain.zip");
  TEncryptedZipFile::ZipDirectoryContents(archive, root, "");

  int error = 0;
  zip_t* other = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(other, nullptr) << error;
  ASSERT_EQ(zip_get_num_entries(other, 0), static_cast<zip_int64_t>(files.size()));
  for (zip_uint64_t i = 0; i < files.size(); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(other, i, 0, &st), 0);
    EXPECT_EQ(st.encryption_method, ZIP_EM_NONE) << st.name;
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string bytes(st.size, '\0');
    zip_file_t* entry = zip_fopen_index(other, i, 0);
    ASSERT_NE(entry, nullptr) << st.name;
    EXPECT_EQ(zip_fread(entry, bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(entry);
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
  {
    TEncryptedZipFile zip;
    zip.Create(archive);
    zip.Add("a.txt", std::string(100, 'a'));
    zip.Close();
  }
  // Claim 4 GiB uncompressed in the local header and the directory entry.
  std::string bytes = ReadFile(archive);
  for (const auto& [signature, sizeAt] : {std::pair{std::string("PK\x03\x04", 4), 22},
                                          std::pair{std::string("PK\x01\x02", 4), 24}}) {
    const size_t at = bytes.find(signature);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at + sizeAt, 4, std::string(4, '\xFF'));
  }
  WriteFile(archive, bytes);

  TEncryptedZipFile zip;
  zip.OpenForReading(archive);
  try {
    zip.Read("a.txt");
    ADD_FAILURE() << "nothing raised";
  } catch (const EZipException& e) {
    EXPECT_EQ(e.Message(), "Zip: archive is truncated or corrupt!") << "refused before inflating";
  }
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
  for (int i = 0; i < 70000; ++i) plain.push_back(static_cast<char>('a' + i % 26));
  TZipHeader header;
  header.CRC32 = 0xAB000000u;
  const std::string cipher = Encrypt(plain, header);
  ASSERT_EQ(cipher.size(), plain.size() + 12);
  header.CompressedSize = cipher.size();

  TStringStream source(cipher);
  TDecryptStream reader(source, "pw", header);
  const auto readAt = [&](int64_t offset, TSeekOrigin origin, int64_t count) {
    const int64_t position = reader.Seek(offset, origin);
    std::string got(static_cast<size_t>(count), '\0');
    reader.ReadBuffer(got.data(), count);
    return std::make_pair(position, got);
  };
  EXPECT_EQ(readAt(65000, TSeekOrigin::soBeginning, 10), std::make_pair(int64_t{65012}, plain.substr(65000, 10)));
  EXPECT_EQ(readAt(3, TSeekOrigin::soBeginning, 5), std::make_pair(int64_t{15}, plain.substr(3, 5)));
  EXPECT_EQ(readAt(100, TSeekOrigin::soCurrent, 5), std::make_pair(int64_t{120}, plain.substr(108, 5)));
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
  EXPECT_EQ(writer.Seek(0, TSeekOrigin::soCurrent), 12);
  TStringStream empty;
  EXPECT_THROW(TEncryptStream(empty, "", header), EZipNoPassword);
}

}  // namespace
}  // namespace kz
