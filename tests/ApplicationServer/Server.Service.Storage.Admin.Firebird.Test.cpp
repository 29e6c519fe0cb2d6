// The storage rows and class attachments on embedded Firebird: the system
// storage and every added storage a database file of its own.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../Support/ServiceOnFirebird.h"
#include "../Support/StorageAdminTests.h"
#include "Common.Environment.h"

namespace kz {
namespace {

class StorageAdminOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TStorageAdminTests> {};

KZ_STORAGE_ADMIN_TESTS(StorageAdminOnFirebirdTest)

// A storage whose files go to an external file driver: the test answers
// whether that driver is loaded.
TEST_F(StorageAdminOnFirebirdTest, TheFileTestOfAnExternalDriverAsksWhetherItIsLoaded) {
  OpenSystem();
  const std::string folder = Environment().StorageDriverDir();
  std::filesystem::create_directories(folder);
  const std::string name = "kzstoragefiles" + std::to_string(::getpid());
  std::filesystem::copy_file(KZ_TEST_FILE_DRIVER_FULL, folder + name + ".so",
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream(folder + name + ".ini") << "Flags=0\n";
  TStorageArgs args = OnNewDatabase(Id('S', 2), "EXTERNAL");
  args.FileDriver = name;
  args.FileHost = PathOf("external-files");
  std::filesystem::create_directories(args.FileHost);
  Add(args);
  const Ref<IStorage> storage = Registered(args.ID);
  ASSERT_TRUE(storage);
  EXPECT_TRUE(Service()->StorageTestFileStorageConnection(args.ID));
  const Ref<TFileStorage> unloaded = New<TFileStorage>(nullptr);
  unloaded->SetDriver(name);
  dynamic_cast<TStorage&>(*storage).SetFileStorage(unloaded);
  EXPECT_FALSE(Service()->StorageTestFileStorageConnection(args.ID)) << "a file storage without a loaded driver";
}

}  // namespace
}  // namespace kz
