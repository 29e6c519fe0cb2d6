/*
 * Initialises an empty database from the shipped dbinit package and checks the outcome. The test
 * copies the package into the application folder, writes an instance file pointing at the
 * fixture's database, then starts a server on it and runs the initialisation. It compares the
 * printed output with the golden text and checks the loaded data and the stored passwords.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "MySQLTestSupport.h"
#include "Support/ShippedFiles.h"
#include "Support/InitDBTestServer.h"
#include "Common.Environment.h"
#include "Common.PasswordHash.h"
#include "Common.Utils.h"
#include "Server.InitDB.h"
#include "Server.h"

namespace kz {
namespace {

namespace fs = std::filesystem;

// The shipped package on an empty MariaDB database.
class InitDBOnMariaDB : public mysql_test::TMySQLTest {
 protected:
  void TearDown() override {
    // The server goes first, while its files and the base fixture's state still exist.
    fKzServer.reset();
    fs::remove_all(Environment().ApplicationDir() + "dbinit");
    TMySQLTest::TearDown();
  }

  std::unique_ptr<TKzServer> fKzServer;
};

TEST_F(InitDBOnMariaDB, TheShippedPackageInitialisesAnEmptyDatabase) {
  const std::string package = Environment().ApplicationDir() + "dbinit";
  // Clears leftovers of an earlier run, because fs::copy without an overwrite option fails on
  // files that already exist.
  fs::remove_all(package);
  fs::copy(std::string(KZ_INSTALL_DIR) + "/dbinit", package, fs::copy_options::recursive);
  const std::string instance = "initdbmysql";
  {
    // The enclosing block closes and so flushes the file before the server is created under this
    // instance name.
    std::ofstream file(Environment().ApplicationDir() + instance + ".vl");
    file << "[Server]\nName=" << instance << "\nDataStorageDriver=" << mysql_test::kDriverName
         << "\nDataStorageHost=" << fServer.Host << "\nDataStorageName=" << fDatabase
         << "\nDataStorageUserName=" << fServer.User << "\nDataStoragePassword=" << CryptPassword(fServer.Password)
         << "\nDataStorageCharset=UTF8\nFileStorageHost=" << Environment().ApplicationDir() << "archive\n";
  }
  testing::InstallShippedFiles();
  fKzServer = std::make_unique<TKzServer>(instance, testing::InitDBTestFactories(true));
  ::setenv("KORVELLA_ADMIN_PASSWORD", "Maria-Pw-2", 1);
  ::testing::internal::CaptureStdout();
  // The result is kept, not asserted here, so that the capture ends and the environment variable
  // is removed before any failure is reported.
  const bool succeeded = TInitDBRun(*fKzServer, "dbinit", false, {}).Execute();
  const std::string output = ::testing::internal::GetCapturedStdout();
  ::unsetenv("KORVELLA_ADMIN_PASSWORD");
  EXPECT_TRUE(succeeded) << output;
  EXPECT_EQ(output, testing::ShippedPackageRunOutput(KZ_GOLDEN_DIR, package + "/"));

  testing::ExpectTheShippedPackageLoaded([&] { return Transaction(); });

  const auto authenticate = [&](const char* name) { return testing::AuthenticateGrantee(Transaction(), name); };
  const std::string stored = authenticate("root");
  EXPECT_TRUE(stored.starts_with("$argon2id$")) << stored;
  EXPECT_TRUE(VerifyPassword("Maria-Pw-2", stored));
  // An unknown name and a grantee without a password both yield this text.
  EXPECT_EQ(authenticate("nobody"), "<null>");
  EXPECT_EQ(authenticate("server"), "<null>") << "shipped without a password";
}

}  // namespace
}  // namespace kz
