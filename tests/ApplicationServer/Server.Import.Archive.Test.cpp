// The archive import on its own: a package's "archive/" tree and an archive
// root with "meta", no database; and an import killed in the middle of a
// copy, in a child process.
#include "Server.Import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../Support/ChildProcess.h"
#include "../Support/FakeServer.h"
#include "../Support/PrivateTestRoots.h"
#include "../Support/TestFolder.h"
#include "Server.Package.h"
#include "Server.Storage.FileArchive.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class ImportArchiveTest : public testing_support::TTempFolderTest {
 protected:
  void SetUp() override {
    TTempFolderTest::SetUp();
    fRoot = PathOf("archive/");
    fPackage = PathOf("package/");
    fs::create_directories(fRoot);
    fs::create_directories(fPackage + "archive");
  }
  void AddType(const std::string& name, const std::string& path) {
    TFileDriverFileSystemConfiguration configuration(fRoot + "meta");
    configuration.GetArchiveTypes()->Add(name)->SetPath(path);
    configuration.Save();
  }
  // A file of the package's type folder `folder`.
  std::string PackageFile(const std::string& folder, const std::string& id, const std::string& bytes) {
    const std::string path = ArchiveFilePath(fPackage, folder, id);
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, bytes);
    return path;
  }
  Lines Import(const Lines& ids) {
    std::vector<std::vector<Variant>> rows;
    for (const std::string& id : ids) rows.push_back({id == "<null>" ? Variant::Null() : Variant(id)});
    ::testing::internal::CaptureStdout();
    ImportArchive(fRoot, fPackage, testing::NewRecordSet({"ARCHID"}, rows));
    std::istringstream output(::testing::internal::GetCapturedStdout());
    Lines lines;
    for (std::string line; std::getline(output, line);) lines.push_back(line);
    return lines;
  }
  // "<ID> <name> <path> <documents per folder>" of every type of the root.
  Lines Types() {
    const TFileDriverFileSystemConfiguration configuration(fRoot + "meta");
    Lines types;
    for (int32_t index = 0; index < configuration.GetArchiveTypes()->Count(); ++index) {
      const auto* type = configuration.GetArchiveTypes()->Get(index);
      types.push_back(type->GetID() + " " + type->GetName() + " " + type->GetPath() + " " +
                      std::to_string(type->GetDocumentsPerFolder()));
    }
    return types;
  }
  // Every file below the root but "meta", by relative path, with its bytes.
  std::map<std::string, std::string> Archived() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(fRoot))
      if (entry.is_regular_file() && entry.path().filename() != "meta")
        files[fs::relative(entry.path(), fRoot).string()] = ReadFile(entry.path().string());
    return files;
  }

  std::string fRoot, fPackage;
};

TEST_F(ImportArchiveTest, TypesMatchByIDClashByNameOrAreAddedAndOnlyNamedFilesAreCopied) {
  AddType("SYSTEM", "SYSTEM");      // 0000
  AddType("invoices", "invoices");  // 0001
  PackageFile("Whatever", "0001000000000001", "known type");
  PackageFile("Invoices", "0003000000000001", "clashing name");
  PackageFile("InvoicesOld", "0002000000000001", "new type, next free id");
  PackageFile("Scans", "0006000000000001", "new type, another id");
  PackageFile("Reports", "0009000A00000001", "described type");
  WriteFile(ArchiveTypeFolder(fPackage, "Reports") + "type.date",
            "[Reports]\nID=0009\nName=Monthly reports\nDocumentsPerFolder=50\n");
  const std::string vanishing = PackageFile("Whatever", "0001000000000002", "gone before its copy");
  SetImportCopyHook([&](const std::string&, int64_t) { fs::remove(vanishing); });

  const Lines ids = {"0001000000000001", "0003000000000001", "0002000000000001", "0006000000000001",
                     "0009000A00000001", "0001000000000002", "",                 "<null>",
                     "000100000000001",  "0001000000000099", "0001abcdef000001"};
  const Lines first = Import(ids);
  SetImportCopyHook(nullptr);
  EXPECT_EQ(first, (Lines{"Archive type Invoices (ID:0003) already exists in the system as invoices (ID:0001)",
                          "0001000000000002 does not exist in archive. Expected location is " + fPackage +
                              "archive/Whatever/0000/0001000000000002"}));
  EXPECT_EQ(Types(), (Lines{"0000 SYSTEM SYSTEM 16384", "0001 invoices invoices 16384",
                            "0002 InvoicesOld InvoicesOld 16384", "0003 Scans Scans 16384",
                            "0009 Monthly reports Reports 50"}));
  const std::map<std::string, std::string> copied = {
      {"invoices/0000/0001000000000001", "known type"},
      {"InvoicesOld/0000/0002000000000001", "new type, next free id"},
      {"Reports/000A/0009000A00000001", "described type"}};
  EXPECT_EQ(Archived(), copied);

  // Again: the same file over the earlier copy, a read-only one, and no
  // type twice.
  const std::string readOnly = fRoot + "invoices/0000/0001000000000001";
  fs::permissions(readOnly, fs::perms::owner_read);
  PackageFile("Whatever", "0001000000000001", "known type, newer");
  Import({"0001000000000001"});
  EXPECT_EQ(Types().size(), 5u);
  EXPECT_EQ(ReadFile(readOnly), "known type, newer");
}

TEST_F(ImportArchiveTest, APackageCannotWriteOrReadOutsideTheArchiveThroughPathsOrLinks) {
  // A "meta" whose type folders leave the root: only the sound type comes.
  {
    TFileDriverFileSystemConfiguration offered(fPackage + "archive/meta");
    offered.GetArchiveTypes()->Add("DOCS")->SetPath("docs");
    offered.GetArchiveTypes()->Add("ETC")->SetPath("/etc");
    offered.GetArchiveTypes()->Add("UP")->SetPath("../up");
    offered.Save();
  }
  ::testing::internal::CaptureStdout();
  SeedArchiveConfiguration(fRoot, fPackage);
  const std::string seeded = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(seeded.find("Archive type ETC (ID:0001) of the package has the folder \"/etc\" outside the archive"),
            std::string::npos)
      << seeded;
  EXPECT_NE(seeded.find("Archive type UP (ID:0002)"), std::string::npos) << seeded;
  EXPECT_EQ(Types(), Lines{"0000 DOCS docs 16384"});

  // A package file that is a link to a file outside the package, and a type
  // folder of the target that is a link, copy nothing through them.
  WriteFile(PathOf("secret"), "outside the package");
  fs::create_directories(fPackage + "archive/DOCS/0000");
  fs::create_symlink(PathOf("secret"), fPackage + "archive/DOCS/0000/0000000000000001");
  PackageFile("DOCS", "0000000000000002", "planted folder");
  fs::create_directories(PathOf("elsewhere"));
  fs::create_symlink(PathOf("elsewhere"), fRoot + "docs");
  // A type.date whose ID is no type ID adds no type.
  PackageFile("Odd", "0012000000000001", "odd");
  WriteFile(ArchiveTypeFolder(fPackage, "Odd") + "type.date", "[Odd]\nID=12\n");

  const Lines lines = Import({"0000000000000001", "0000000000000002", "0012000000000001"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], fPackage + "archive/DOCS/0000/0000000000000001 is not a regular file and is not imported");
  EXPECT_EQ(lines[1], "Archive type Odd has the ID \"12\", which is not four digits; it is not imported");
  EXPECT_TRUE(lines[2].starts_with("Error exporting 0000000000000002: \"" + fRoot + "docs/\" is no folder of the archive"))
      << lines[2];
  EXPECT_TRUE(fs::is_empty(PathOf("elsewhere")));
  EXPECT_EQ(Types(), Lines{"0000 DOCS docs 16384"});
  EXPECT_FALSE(fs::exists(PathOf("up")));
}

TEST_F(ImportArchiveTest, AFreshRootTakesThePackagesMetaAsItIs) {
  {
    TFileDriverFileSystemConfiguration offered(fPackage + "archive/meta");
    offered.GetArchiveTypes()->Add("DOCS")->SetPath("docs");
    offered.Save();
  }
  SeedArchiveConfiguration(fRoot, fPackage);
  EXPECT_EQ(ReadFile(fRoot + "meta"), ReadFile(fPackage + "archive/meta"));
  // A root that has its own "meta" keeps it.
  AddType("MORE", "more");
  SeedArchiveConfiguration(fRoot, fPackage);
  EXPECT_EQ(Types(), (Lines{"0000 DOCS docs 16384", "0001 MORE more 16384"}));
}

// An import killed in the middle of a 10 MiB copy leaves no file under the
// id; the next run copies it whole.
TEST_F(ImportArchiveTest, AnImportKilledInTheMiddleOfACopyLeavesNoFileUnderTheID) {
  AddType("DOCS", "docs");
  const std::string id = "0000000000000001";
  std::string bytes(10 << 20, '\0');
  for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>(at * 7 % 251);
  PackageFile("DOCS", id, bytes);

  const int status = testing::RunChild(
      {KZ_EXPORT_CHILD, testing::PrivateTestRoot(), "import", "importarchive", fPackage, fRoot, id});
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  const std::string target = fRoot + "docs/0000/" + id;
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_EQ(Archived().size(), 1u) << "only the killed copy's temporary file";

  EXPECT_EQ(Import({id}), Lines{});
  EXPECT_EQ(Archived(), (std::map<std::string, std::string>{{"docs/0000/" + id, bytes}}))
      << "copied whole, the leftover removed";
}

}  // namespace
}  // namespace kz
