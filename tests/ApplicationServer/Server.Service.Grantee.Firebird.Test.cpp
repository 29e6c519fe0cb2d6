// The grantee service on embedded Firebird: the system storage and two
// more replicating grantees, one database file each; the directory-services
// storage "DS" on the scripted driver.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../Support/GranteeServiceTests.h"
#include "../Support/LoadedLibrary.h"
#include "../Support/ServiceOnFirebird.h"
#include "Common.Environment.h"

namespace kz {
namespace {

class GranteeServiceOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TGranteeServiceTests> {};

KZ_GRANTEE_SERVICE_TESTS(GranteeServiceOnFirebirdTest)

// With a distinguished name the groups come from the directory: the system
// storage, which knows admin1 as a member of "admin", is not asked.
TEST_F(GranteeServiceOnFirebirdTest, MemberOfByDistinguishedNameAsksTheDirectoryStorage) {
  const std::string folder = Environment().StorageDriverDir();
  std::filesystem::create_directories(folder);
  const std::string library = folder + "grantee-ds.so";
  std::filesystem::copy_file(KZ_SCRIPTED_DRIVER_FULL, library, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(folder + "grantee-ds.ini") << "[Driver]\nKind=Scripted\n";
  const Ref<TDataStorage> data = New<TDataStorage>(nullptr);
  data->SetDriver("grantee-ds");
  data->SetName("directory");
  data->SetPoolSize(1);
  const Ref<TStorage> directory = New<TStorage>(nullptr);
  directory->SetName("DS");
  directory->SetDataStorage(data);
  H().Server().fDirectoryServicesStorage = directory;

  const Ref<IData> groups = Admin()->GranteeMemberOfRead(kAdmin1, "CN=admin1,DC=example");
  EXPECT_EQ(Names(groups), std::vector<std::string>{}) << "not the system storage's answer";
  const std::string log = testing_support::LoadedLibraryText(library, "ScriptedDriverCallLog").value_or("");
  EXPECT_NE(log.find("V_GRANTEE_MEMBER_OF"), std::string::npos) << log;
  H().Server().fDirectoryServicesStorage = nullptr;
}

}  // namespace
}  // namespace kz
