/*
 * Exercises how the server finds, reads, logs and writes its configuration file, and what a read
 * puts in force for the whole process. A test usually writes a [Server] section to the file of its
 * own instance, lets ReadConfig take it in and checks the result through Configuration(). The
 * encryption keys and the password hash cost are process-wide state that a read changes, so the
 * fixture's TearDown puts the defaults back. For the other direction Configure runs WriteConfig
 * with fixed arguments, and the tests read the file back. The last fixture adds a storage driver
 * of its own to follow the pool sizes into real storage objects.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../Support/FakeServer.h"
#include "../Support/PrivateTestRoots.h"
#include "../Support/ProcessLog.h"
#include "Common.Consts.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.IniFiles.h"
#include "Common.Log.h"
#include "Common.PasswordHash.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Server.Storage.h"
#include "Server.h"

namespace kz {
namespace {

namespace fs = std::filesystem;

// Returns the bytes of the file unchanged, so comparisons cover comments and line ends too. A file
// that cannot be opened gives an empty text.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask drops the file type bits, so a regular file with st_mode 0100600 gives 0600. A failed
// stat gives 0, a mode that none of the tests expects.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : mode_t(0);
}

// Each test works on a configuration file of an instance of its own, with
// the operation level on and the built-in keys back in force afterwards.
class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    fInstance = "config" + std::to_string(++counter);
    fs::create_directories(Environment().ApplicationDir());
  }
  void TearDown() override {
    // The keys belong to the process, not to a server, so without this a later test would encrypt
    // under the keys that an earlier test's file had set.
    SetPasswordKey(cDefaultPasswordKey, cDefaultPasswordIV);
    SetFileEncryptKey(cDefaultFileEncryptKey, cDefaultFileEncryptIV);
    SetPasswordHashCost({});
  }

  // Has to name the same file as the server's ConfigurationFileName(). That holds because
  // fInstance contains no dot, after which the server would cut the name.
  std::string Path() const { return Environment().ApplicationDir() + fInstance + ".vl"; }
  // Replaces the whole file. The text lands in [Server] until it opens another section itself, and
  // it needs its own line ends.
  void WriteServerSection(const std::string& lines) const {
    std::ofstream(Path(), std::ios::binary) << "[Server]\n" << lines;
  }
  // A server of this test's instance that has read `lines` as its section.
  std::unique_ptr<TKzServer> ReadServer(const std::string& lines) const {
    WriteServerSection(lines);
    auto server = std::make_unique<TKzServer>(fInstance);
    // Reads without starting the server. The read also sets the keys and the hash cost of the
    // process, which is why some tests call this and drop the result.
    server->ReadConfig();
    return server;
  }
  // Only the database kind and the database password vary. The other arguments differ from one
  // another, so that a value written under the wrong key shows up when the file is read back.
  void Configure(TKzServer& server, const std::string& kind = "Firebird", const std::string& password = "pw") {
    server.WriteConfig("Sys", 8091, 81, 443, kind, "dbhost", "KZ", "admin", password, "archive", "n1;n2", "/r",
                       "/w", "main:8090", "mainuser", "mainpass");
  }

  testing::TLogLevelsScope fLevels{{TLogLevel::llError, TLogLevel::llOperation}};
  std::string fInstance;
};

// ---------------------------------------------------------------------------
// Where the file is

TEST_F(ConfigurationTest, FileNameFollowsTheInstanceName) {
  const std::string dir = Environment().ApplicationDir();
  // The text after the last dot gives way to .vl, so prod.x becomes prod.vl and a.b.c becomes
  // a.b.vl, while an empty name becomes server.vl. Embedded is decided by the whole name ignoring
  // case, which is why embedded2 does not count.
  const struct {
    const char* instance;
    std::string want;
    bool embedded;
  } cases[] = {{"", dir + "server.vl", false},
               {"prod", dir + "prod.vl", false},
               {"prod.x", dir + "prod.vl", false},
               {"a.b.c", dir + "a.b.vl", false},
               {"EMBEDDED", dir + "EMBEDDED.vl", true},
               {"embedded", dir + "embedded.vl", true},
               {"embedded2", dir + "embedded2.vl", false}};
  for (const auto& c : cases) {
    TKzServer server(c.instance);
    EXPECT_EQ(server.ConfigurationFileName(), c.want) << c.instance;
    EXPECT_EQ(server.IsEmbedded(), c.embedded) << c.instance;
  }
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(ConfigurationTest, MissingFileLogsOnceAndChangesNothing) {
  // No file has been written for this instance. The values set beforehand differ from both the
  // empty state and the defaults, so a read that reset or filled them would show.
  TKzServer server(fInstance);
  server.Configuration().SetPort(1234);
  server.Configuration().SetName("Before");
  server.SetSystemName("Before");
  const testing::TProcessLogTail log;

  server.ReadConfig();

  const std::string added = log.Added();
  EXPECT_EQ(testing::Occurrences(added, "Server configuration file " + Path() + " does not exist.\r\n"), 1) << added;
  // The heading of the configuration log stays out, since there is no text to show.
  EXPECT_EQ(testing::Occurrences(added, "Server configuration:"), 0);
  EXPECT_EQ(server.Configuration().Port(), 1234);
  EXPECT_EQ(server.Configuration().Name(), "Before");
  EXPECT_EQ(server.GetSystemName(), "Before");
}

// The defaults come from the read, not from the constructor: until then the port is 0 instead of
// 8090 and the session timeout 0 instead of 15.
TEST_F(ConfigurationTest, BeforeTheFirstReadEverythingIsEmpty) {
  TKzServer server(fInstance);
  TKzServer::TConfiguration& config = server.Configuration();
  EXPECT_EQ(config.Name(), "");
  EXPECT_EQ(config.Port(), 0);
  EXPECT_EQ(config.SessionTimeout(), 0u);
  EXPECT_EQ(config.MaxConnections(), 0);
  EXPECT_FALSE(config.DataStorageUTC());
  EXPECT_FALSE(config.FileStorageUTC());
  EXPECT_TRUE(config.WebResponseHeaders().empty());
}

// Each case pairs the text of the section with a function that reads one setting as text, so that
// numbers, flags and lists share one table.
TEST_F(ConfigurationTest, KeysReadByTheirTypesRules) {
  using Configuration = TKzServer::TConfiguration;
  const auto port = [](Configuration& c) { return std::to_string(c.Port()); };
  const auto timeout = [](Configuration& c) { return std::to_string(c.SessionTimeout()); };
  // For this flag 0 means false, while 7 and the word yes both mean true. CommandUseDllHost below
  // also takes 7 as true but yes as false.
  const auto utc = [](Configuration& c) { return std::string(c.DataStorageUTC() ? "true" : "false"); };
  const auto dllHost = [](Configuration& c) { return std::string(c.CommandUseDllHost() ? "true" : "false"); };
  // A missing key and an empty one differ here: without the key the host is localhost, with an
  // empty value it is empty.
  const auto host = [](Configuration& c) { return c.DataStorageHost(); };
  // The separator in the file is a backslash followed by the letter n, not a line break, and
  // blanks after it are dropped.
  const auto headers = [](Configuration& c) { return fmt::format("{}", fmt::join(c.WebResponseHeaders(), "|")); };
  const auto connections = [](Configuration& c) { return std::to_string(c.MaxConnections()); };
  const auto perAddress = [](Configuration& c) { return std::to_string(c.MaxConnectionsPerAddress()); };
  // Numbers may be decimal or hexadecimal with 0x or $: 1F90 is 4096 + 3840 + 144 = 8080. A port
  // that is empty, not a number or above 65535, such as 70000, falls back to 8090. A session
  // timeout below 2 is raised to 2 and does not fall back to its default of 15. For the connection
  // limits, zero, negative or unreadable values give the defaults of 2000 and 64.
  const struct {
    const char* lines;
    std::function<std::string(Configuration&)> read;
    const char* want;
  } cases[] = {
      {"", port, "8090"},
      {"Port=8091\n", port, "8091"},
      {"Port=0x1F90\n", port, "8080"},
      {"Port=$1F90\n", port, "8080"},
      {"Port=abc\n", port, "8090"},
      {"Port=\n", port, "8090"},
      {"Port=70000\n", port, "8090"},
      {"SessionTimeout=1\n", timeout, "2"},
      {"SessionTimeout=-5\n", timeout, "2"},
      {"SessionTimeout=0\n", timeout, "2"},
      {"SessionTimeout=30\n", timeout, "30"},
      {"", timeout, "15"},
      {"DataStorageUTC=0\n", utc, "false"},
      {"DataStorageUTC=7\n", utc, "true"},
      {"DataStorageUTC=yes\n", utc, "true"},
      {"CommandUseDllHost=7\n", dllHost, "true"},
      {"CommandUseDllHost=yes\n", dllHost, "false"},
      {"", host, "localhost"},
      {"DataStorageHost=\n", host, ""},
      {"DataStorageHost=db.example\n", host, "db.example"},
      {"WebResponseHeaders=A: 1\\n B: 2\n", headers, "A: 1|B: 2"},
      {"WebResponseHeaders=A: 1\\nB: 2\n", headers, "A: 1|B: 2"},
      {"WebResponseHeaders=\n", headers, ""},
      {"MaxConnections=0x10\n", connections, "16"},
      {"MaxConnections=0\n", connections, "2000"},
      {"MaxConnections=many\n", connections, "2000"},
      {"MaxConnectionsPerAddress=3\n", perAddress, "3"},
      {"MaxConnectionsPerAddress=-1\n", perAddress, "64"},
  };
  for (const auto& c : cases) {
    const auto server = ReadServer(c.lines);
    EXPECT_EQ(c.read(server->Configuration()), c.want) << c.lines;
  }
  const auto server = ReadServer("WebResponseHeaders=A: 1\\n B: 2\n");
  // The table compares joined text, which could not tell two headers from a single one with a bar
  // in it, so the list itself is compared once.
  EXPECT_EQ(server->Configuration().WebResponseHeaders(), (std::vector<std::string>{"A: 1", "B: 2"}));
}

// An empty [Server] section is enough for the defaults to apply, unlike a missing file, which
// leaves the settings as they were.
TEST_F(ConfigurationTest, AFileWithoutAKeyReadsTheDefaults) {
  const auto server = ReadServer("");
  TKzServer::TConfiguration& c = server->Configuration();
  EXPECT_EQ(c.Name(), "Korvella");
  // The read hands the name to the server's system name as well, which is kept apart from the
  // configuration.
  EXPECT_EQ(server->GetSystemName(), "Korvella");
  EXPECT_EQ(c.Type(), "P");
  EXPECT_EQ(c.HttpPort(), 0);
  EXPECT_EQ(c.HttpsPort(), 0);
  EXPECT_EQ(c.DataStorageDriver(), "korvella.firebird");
  EXPECT_EQ(c.DataStorageName(), "KZSYSTEM");
  EXPECT_EQ(c.DataStorageCharset(), "utf8");
  EXPECT_EQ(c.DataStorageUserName(), "SYSDBA");
  EXPECT_EQ(c.FileStorageDriver(), "builtin");
  EXPECT_EQ(c.FileStorageHost(), "korvella.archive");
  EXPECT_EQ(c.FileStorageName(), "SYSTEM");
  EXPECT_TRUE(c.FileStorageUTC());
  EXPECT_EQ(c.MaxLogAgeInDays(), 0);
  EXPECT_EQ(c.DataStoragePoolSize(), 1);
  EXPECT_EQ(c.FileStoragePoolSize(), 1);
  // The limits are whole binary sizes: 16 MiB for a frame, 1 GiB for a frame payload and 64 MiB
  // for an HTTP body.
  EXPECT_EQ(c.MaxFrameSize(), 16777216);
  EXPECT_EQ(c.MaxFramePayloads(), 1024);
  EXPECT_EQ(c.MaxFramePayloadSize(), 1073741824);
  EXPECT_EQ(c.MaxHttpBodySize(), 67108864);
  EXPECT_EQ(c.BindAddress(), "0.0.0.0");
  EXPECT_EQ(c.MaxConnections(), 2000);
  EXPECT_EQ(c.MaxConnectionsPerAddress(), 64);
  EXPECT_EQ(c.TrustedProxies(), "");
  EXPECT_EQ(c.AllowedOrigins(), "");
  EXPECT_FALSE(c.AllowPlainNodeLinks());
}

// Most values differ from the defaults and from each other, so a setting that took its value from
// another key would be noticed.
TEST_F(ConfigurationTest, EveryKeyReachesItsSetting) {
  const auto server = ReadServer(
      "Name=Sys\nType=Q\nHttpPort=80\nHttpsPort=443\nWebRoot=/w\nWebStatic=/s\nWeb404=404.html\nCert=c.pem\n"
      "RootCert=r.pem\nCertKey=k.pem\nCertPassword=cp\nLoadBalancing=a;b\nDataStorageName=/db/k.fdb\n"
      "DataStorageUserName=u\nDataStorageCharset=UTF8\nFileStorageUserName=fu\nFileStorageCharset=latin1\n"
      "FileStorageUTC=0\nCommandReadAccess=/r,/s\nCommandWriteAccess=/w;/x\nMaxLogAge=$10\nMainServer=m:1\n"
      "MainServerUser=mu\nMainServerPassword=mp\nLetsEncrypt=example.org\nDataStoragePoolSize=0\n"
      "FileStoragePoolSize=-3\nMaxFrameSize=100\nMaxFramePayloads=0x10\nMaxFramePayloadSize=200\n"
      "MaxHttpBodySize=300\nBindAddress=127.0.0.1\nTrustedProxies=10.0.0.1;10.0.0.2\nAllowPlainNodeLinks=1\n"
      "AllowedOrigins=https://a.example;https://b.example:8443\n"
      "MaxConnections=500\nMaxConnectionsPerAddress=8\n");
  TKzServer::TConfiguration& c = server->Configuration();
  EXPECT_EQ(c.Name(), "Sys");
  EXPECT_EQ(server->GetSystemName(), "Sys");
  EXPECT_EQ(c.Type(), "Q");
  EXPECT_EQ(c.HttpPort(), 80);
  EXPECT_EQ(c.HttpsPort(), 443);
  EXPECT_EQ(c.WebRoot(), "/w");
  EXPECT_EQ(c.WebStatic(), "/s");
  EXPECT_EQ(c.Web404(), "404.html");
  EXPECT_EQ(c.Cert(), "c.pem");
  EXPECT_EQ(c.RootCert(), "r.pem");
  EXPECT_EQ(c.CertKey(), "k.pem");
  EXPECT_EQ(c.CertPassword(), "cp");
  // Lists such as this one and the access paths are held as the text in the file, with commas or
  // semicolons untouched.
  EXPECT_EQ(c.LoadBalancing(), "a;b");
  EXPECT_EQ(c.DataStorageName(), "/db/k.fdb");
  EXPECT_EQ(c.DataStorageUserName(), "u");
  EXPECT_EQ(c.DataStorageCharset(), "UTF8");
  EXPECT_EQ(c.FileStorageUserName(), "fu");
  EXPECT_EQ(c.FileStorageCharset(), "latin1");
  EXPECT_FALSE(c.FileStorageUTC());
  EXPECT_EQ(c.CommandReadAccess(), "/r,/s");
  EXPECT_EQ(c.CommandWriteAccess(), "/w;/x");
  // The file says $10, which is hexadecimal for 16.
  EXPECT_EQ(c.MaxLogAgeInDays(), 16);
  EXPECT_EQ(c.MainServer(), "m:1");
  EXPECT_EQ(c.MainServerUser(), "mu");
  EXPECT_EQ(c.MainServerPassword(), "mp");
  EXPECT_EQ(c.LetsEncrypt(), "example.org");
  // The file asks for 0 here and for -3 below; a pool has at least one entry, so both become 1.
  EXPECT_EQ(c.DataStoragePoolSize(), 1);
  EXPECT_EQ(c.FileStoragePoolSize(), 1);
  EXPECT_EQ(c.MaxFrameSize(), 100);
  EXPECT_EQ(c.MaxFramePayloads(), 16);
  EXPECT_EQ(c.MaxFramePayloadSize(), 200);
  EXPECT_EQ(c.MaxHttpBodySize(), 300);
  EXPECT_EQ(c.BindAddress(), "127.0.0.1");
  EXPECT_EQ(c.MaxConnections(), 500);
  EXPECT_EQ(c.MaxConnectionsPerAddress(), 8);
  EXPECT_EQ(c.TrustedProxies(), "10.0.0.1;10.0.0.2");
  EXPECT_EQ(c.AllowedOrigins(), "https://a.example;https://b.example:8443");
  EXPECT_TRUE(c.AllowPlainNodeLinks());
}

// Only the two storage passwords are stored encrypted. The main server's password stands in the
// file as plain text and is taken over unchanged.
TEST_F(ConfigurationTest, StoredPasswordsAreHeldDecrypted) {
  const auto server = ReadServer("DataStoragePassword=" + CryptPassword("db secret") +
                                 "\nFileStoragePassword=" + CryptPassword("file secret") +
                                 "\nMainServerPassword=plain\n");
  EXPECT_EQ(server->Configuration().DataStoragePassword(), "db secret");
  EXPECT_EQ(server->Configuration().FileStoragePassword(), "file secret");
  EXPECT_EQ(server->Configuration().MainServerPassword(), "plain");
  // A text that cannot be decrypted gives an empty password and no exception, so the read goes on.
  EXPECT_EQ(ReadServer("DataStoragePassword=not a cipher text\n")->Configuration().DataStoragePassword(), "");
}

// ---------------------------------------------------------------------------
// The configuration log

TEST_F(ConfigurationTest, LogShowsTheFileWithEverySecretMasked) {
  // The keys and IVs are longer than the required 32 and 16 characters, and each starts
  // differently, so a failed search at the end tells which one reached the log.
  const std::string passwordKey = "PK-0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string passwordIV = "PIV-0123456789abc";
  const std::string fileKey = "FK-0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string fileIV = "FIV-0123456789abc";
  // The two passwords are encrypted under the key that the file will name, then the built-in key
  // is put back. The server can therefore decrypt them only if it applies the file's key before it
  // reads the passwords.
  SetPasswordKey(passwordKey, passwordIV);
  const std::string dataPassword = CryptPassword("data-plain-secret");
  const std::string filePassword = CryptPassword("file-plain-secret");
  SetPasswordKey(cDefaultPasswordKey, cDefaultPasswordIV);
  // Holds the stored passwords both encrypted and in plain text, as neither form may appear in the
  // log.
  const std::vector<std::string> secrets = {passwordKey,  passwordIV,         fileKey,
                                            fileIV,       dataPassword,       filePassword,
                                            "cert-secret", "main-secret",     "data-plain-secret",
                                            "file-plain-secret"};
  // Key names vary in case, one has blanks around its equals sign and the last line ends in a bare
  // line feed, so that masking is tested on uneven input. The comment line names a secret key but
  // is no setting and stays readable.
  const std::string text =
      "; a comment: PasswordKey=shown as it stands\r\n"
      "[Server]\r\n"
      "Name=Sys\r\n"
      "passwordkey=" + passwordKey + "\r\n"
      "PASSWORDIV = " + passwordIV + "\r\n"
      "FileEncryptKey=" + fileKey + "\r\n"
      "fileencryptiv=" + fileIV + "\r\n"
      "DataStoragePassword=" + dataPassword + "\r\n"
      "FileStoragePassword=" + filePassword + "\r\n"
      "CertPassword=cert-secret\r\n"
      "MainServerPassword=main-secret\r\n"
      "Unknown=kept\r\n"
      "[Other]\r\n"
      "Key=value\n";
  std::ofstream(Path(), std::ios::binary) << text;
  const testing::TProcessLogTail log;

  TKzServer server(fInstance);
  server.ReadConfig();

  EXPECT_EQ(server.Configuration().DataStoragePassword(), "data-plain-secret");
  // The mask has ten stars whatever the length of the value, so it does not give the length away.
  // Everything up to the equals sign is kept as typed, while the blank after it goes with the
  // value.
  const std::string want =
      "Server configuration:\r\n"
      "; a comment: PasswordKey=shown as it stands\r\n"
      "[Server]\r\n"
      "Name=Sys\r\n"
      "passwordkey=**********\r\n"
      "PASSWORDIV =**********\r\n"
      "FileEncryptKey=**********\r\n"
      "fileencryptiv=**********\r\n"
      "DataStoragePassword=**********\r\n"
      "FileStoragePassword=**********\r\n"
      "CertPassword=**********\r\n"
      "MainServerPassword=**********\r\n"
      "Unknown=kept\r\n"
      "[Other]\r\n"
      "Key=value\n";
  // The log indents the lines of a record after its first.
  std::string recorded = want;
  ReplaceAll(recorded, "\n", "\n\t");
  const std::string added = log.Added();
  EXPECT_NE(added.find(recorded), std::string::npos) << added;
  // The search covers the whole log of the process and not just the new part, so a secret logged
  // before the tail was opened would be found too.
  const std::string whole = testing::ProcessLogText();
  for (const std::string& secret : secrets) EXPECT_EQ(whole.find(secret), std::string::npos) << secret;
}

TEST_F(ConfigurationTest, AFileOthersMayReadIsWarnedAbout) {
  // Read permission for the group (0640) or for others (0604) is enough for one warning; 0600
  // gives none.
  const struct {
    mode_t mode;
    int warnings;
  } cases[] = {{0600, 0}, {0640, 1}, {0604, 1}};
  for (const auto& c : cases) {
    WriteServerSection("Name=Sys\n");
    // Sets the mode explicitly, because that of a newly written file depends on the umask of the
    // process.
    ASSERT_EQ(::chmod(Path().c_str(), c.mode), 0);
    const testing::TProcessLogTail log;
    TKzServer(fInstance).ReadConfig();
    const std::string added = log.Added();
    EXPECT_EQ(testing::Occurrences(added, "can be read by other users"), c.warnings) << std::oct << c.mode << "\n" << added;
  }
}

// ---------------------------------------------------------------------------
// The encryption keys

TEST_F(ConfigurationTest, AKeyOrIVTooShortFailsTheStartNamingTheSetting) {
  // A key needs 32 characters and an IV 16. The last two cases miss that by one, with 31 and 15,
  // and the next test passes with exactly 32 and 16.
  const std::string longKey(40, 'k');
  const std::string longIV(20, 'v');
  const struct {
    std::string lines;
    const char* setting;
  } cases[] = {{"PasswordKey=" + std::string(20, 'k') + "\n", "PasswordKey"},
               {"PasswordKey=" + longKey + "\nPasswordIV=short\n", "PasswordIV"},
               {"FileEncryptKey=" + std::string(31, 'k') + "\n", "FileEncryptKey"},
               {"FileEncryptIV=" + std::string(15, 'v') + "\n", "FileEncryptIV"}};
  // Encrypting the same text gives the same result under the same key and IV, so this value serves
  // as a fingerprint of the keys in force.
  const std::string before = CryptPassword("kept");
  for (const auto& c : cases) {
    WriteServerSection(c.lines);
    TKzServer server(fInstance);
    try {
      // Start reads the configuration itself, so a bad key stops it before the server counts as
      // started. ADD_FAILURE, unlike FAIL, lets the remaining cases run.
      server.Start();
      ADD_FAILURE() << "started with " << c.lines;
    } catch (const EServerError& error) {
      EXPECT_NE(std::string(error.what()).find(c.setting), std::string::npos) << error.what();
    }
    EXPECT_FALSE(server.IsStarted());
    EXPECT_EQ(server.Configuration().Name(), "") << "nothing read";
    // In the second case the key is long enough and only the IV is short. That key must not be
    // applied either, so the lengths are checked before anything is set.
    EXPECT_EQ(CryptPassword("kept"), before) << "the keys in force stay: " << c.lines;
  }
}

TEST_F(ConfigurationTest, ConfiguredKeysReplaceTheBuiltInOnes) {
  const std::string passwordKey(32, 'p');
  const std::string passwordIV(16, 'i');
  const std::string fileKey(32, 'f');
  const std::string fileIV(16, 'j');
  // The server is dropped at once, yet its keys stay in force, because they are set for the
  // process.
  ReadServer("PasswordKey=" + passwordKey + "\nPasswordIV=" + passwordIV + "\nFileEncryptKey=" + fileKey +
             "\nFileEncryptIV=" + fileIV + "\n");
  EXPECT_EQ(CryptPassword("x"), Encrypt("x", passwordKey, passwordIV));
  EXPECT_EQ(GetFileEncryptKey().Key, fileKey);
  EXPECT_EQ(GetFileEncryptKey().IV, fileIV);

  // A file without keys brings the built-in ones back and does not leave those of the previous
  // read in place.
  ReadServer("");
  EXPECT_EQ(CryptPassword("x"), Encrypt("x", cDefaultPasswordKey, cDefaultPasswordIV));
  EXPECT_EQ(GetFileEncryptKey().Key, cDefaultFileEncryptKey);
}

TEST_F(ConfigurationTest, PasswordHashCostComesFromTwoSettingsWithDefaults) {
  // The cases build on each other: the second leaves 3 passes and 8 MiB behind, so the third shows
  // that a refused value returns to the defaults and not to the previous cost.
  const struct {
    const char* lines;
    uint64_t iterations;
    std::size_t memoryMiB;
  } cases[] = {
      {"", 2, 19},
      {"PasswordHashIterations=3\nPasswordHashMemory=8\n", 3, 8},
      {"PasswordHashIterations=0\n", 2, 19},  // no pass: the defaults stay
      {"PasswordHashMemory=99999999999999\n", 2, 19},
  };
  for (const auto& c : cases) {
    ReadServer(c.lines);
    EXPECT_EQ(GetPasswordHashCost().Iterations, c.iterations) << c.lines;
    // The setting counts in MiB and the cost in bytes, so 19 becomes 19 << 20 = 19922944.
    EXPECT_EQ(GetPasswordHashCost().MemoryBytes, c.memoryMiB << 20) << c.lines;
  }
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(ConfigurationTest, WriteConfigWritesTheInstallationAndKeepsTheRest) {
  // The old file mixes keys that WriteConfig sets again, such as CertPassword and SessionTimeout,
  // with a comment, unknown keys and another section that it has to carry over.
  WriteServerSection(
      "; kept comment\nCertPassword=old\nSessionTimeout=40\nWebRoot=/web\nUnknownKey=stays\n"
      "[Other]\nA=1\n");
  TKzServer server(fInstance);
  std::string firstId;
  // The first run finds no ID and creates one of 32 upper-case hexadecimal digits. The second
  // works on the file that the first wrote and must keep it, so that reinstalling does not change
  // the identity.
  for (int run = 0; run < 2; ++run) {
    Configure(server);
    const TIniFile ini(Path());
    const std::string id = ini.ReadString("Server", "ID", "");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    if (run == 0) firstId = id;
    EXPECT_EQ(id, firstId) << "the second run keeps the ID";
    // CertPassword becomes empty and SessionTimeout goes from 40 back to 15, although neither is
    // an argument of WriteConfig. WebRoot and UnknownKey keep their old values.
    const struct {
      const char* key;
      const char* want;
    } keys[] = {{"Name", "Sys"},
                {"Port", "8091"},
                {"HttpPort", "81"},
                {"HttpsPort", "443"},
                {"Cert", "cert.pem"},
                {"CertKey", "key.pem"},
                {"CertPassword", ""},
                {"SessionTimeout", "15"},
                {"DataStorageDriver", "korvella.firebird"},
                {"DataStorageHost", "dbhost"},
                {"DataStorageName", "KZ"},
                {"DataStorageUserName", "admin"},
                {"FileStorageDriver", "builtin"},
                {"FileStorageHost", "archive"},
                {"LoadBalancing", "n1;n2"},
                {"CommandReadAccess", "/r"},
                {"CommandWriteAccess", "/w"},
                {"MainServer", "main:8090"},
                {"MainServerUser", "mainuser"},
                {"MainServerPassword", "mainpass"},
                {"WebRoot", "/web"},
                {"UnknownKey", "stays"}};
    // The default text tells a missing key from an empty one, which matters for CertPassword: it
    // has to be present and empty.
    for (const auto& k : keys) EXPECT_EQ(ini.ReadString("Server", k.key, "<absent>"), k.want) << k.key;
    // The database password is stored encrypted, so it is decrypted before the comparison; the
    // main server's password above is compared as it stands.
    EXPECT_EQ(DecryptPassword(ini.ReadString("Server", "DataStoragePassword", "")), "pw");
    EXPECT_EQ(ini.ReadString("Other", "A", ""), "1");
    const std::string text = FileText(Path());
    EXPECT_NE(text.find("; kept comment"), std::string::npos);
    // Settings that the installation does not choose are not added, so a later read takes their
    // defaults.
    for (const char* never : {"PasswordKey", "PasswordIV", "FileEncryptKey", "FileEncryptIV", "DataStoragePoolSize"})
      EXPECT_EQ(text.find(never), std::string::npos) << never;
    EXPECT_EQ(ModeOf(Path()), 0600);
  }
}

TEST_F(ConfigurationTest, WriteConfigMakesTheDriverNameFromTheKind) {
  // The kind is put in lower case behind a fixed prefix, so ORACLE gives korvella.oracle. The
  // cases share one file, and each write replaces the driver of the one before.
  const struct {
    const char* kind;
    const char* want;
  } cases[] = {{"Firebird", "korvella.firebird"}, {"MySQL", "korvella.mysql"}, {"ORACLE", "korvella.oracle"}};
  for (const auto& c : cases) {
    TKzServer server(fInstance);
    Configure(server, c.kind);
    EXPECT_EQ(TIniFile(Path()).ReadString("Server", "DataStorageDriver", ""), c.want) << c.kind;
  }
}

TEST_F(ConfigurationTest, WriteConfigRestrictsAnOlderFileToTheOwner) {
  WriteServerSection("Name=Old\n");
  // Starts from a file that others can read, to show that the mode of the old file is not carried
  // over.
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  TKzServer server(fInstance);
  Configure(server);
  EXPECT_EQ(ModeOf(Path()), 0600);

  // Without an old file WriteConfig has to create one, and the result must not depend on the
  // umask.
  fs::remove(Path());
  Configure(server);
  EXPECT_EQ(ModeOf(Path()), 0600) << "a new file";
}

TEST_F(ConfigurationTest, AFailedWriteLeavesTheOldFileAsItWas) {
  // Throws from the hook that runs before the old file is replaced, which stands for a failure at
  // the last moment, when the new text is ready but not yet in place.
  class TFailingServer final : public TKzServer {
   public:
    using TKzServer::TKzServer;

   protected:
    void BeforeConfigurationReplace(const std::string&) override { throw EServerError("disk full"); }
  };
  WriteServerSection("Name=Old\nCertPassword=old\n");
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  const std::string before = FileText(Path());

  TFailingServer server(fInstance);
  EXPECT_THROW(Configure(server), EServerError);

  EXPECT_EQ(FileText(Path()), before);
  // The mode is still 0644: the restriction to the owner comes with the new file and is not
  // applied to the old one in advance.
  EXPECT_EQ(ModeOf(Path()), 0644);
  // Collects the files whose names begin with this instance, so a temporary file left behind by
  // the failed write would be listed next to the .vl file.
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(Environment().ApplicationDir()))
    if (entry.path().filename().string().starts_with(fInstance)) beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{fInstance + ".vl"});
}

TEST_F(ConfigurationTest, APasswordWrittenUnderTheFilesKeyReadsBack) {
  const std::string passwordKey = "custom-key-0123456789-0123456789-x";
  const std::string passwordIV = "custom-iv-012345";
  WriteServerSection("PasswordKey=" + passwordKey + "\nPasswordIV=" + passwordIV + "\n");
  const std::string password(60, 'z');  // long enough for a Base64 text of more than one line
  {
    // The writer has not read the file, so WriteConfig itself must take the key from it. With the
    // key in force at this point, the built-in one, the server could not read the password back
    // later.
    TKzServer writer(fInstance);
    Configure(writer, "Firebird", password);
  }
  const TIniFile ini(Path());
  EXPECT_EQ(ini.ReadString("Server", "PasswordKey", ""), passwordKey) << "kept as it stood";
  const std::string stored = ini.ReadString("Server", "DataStoragePassword", "");
  EXPECT_EQ(Decrypt(stored, passwordKey, passwordIV), password);

  // Writing may have changed the key of the process. Going back to the built-in one makes sure
  // that the reader gets the right key from the file.
  SetPasswordKey(cDefaultPasswordKey, cDefaultPasswordIV);
  TKzServer reader(fInstance);
  reader.ReadConfig();
  EXPECT_EQ(reader.Configuration().DataStoragePassword(), password);
}

// For the database only the parent folder is created, as the path names a file that does not exist
// yet. The file storage path is itself a folder and is created in full.
TEST_F(ConfigurationTest, WriteConfigCreatesTheFoldersOfAbsolutePaths) {
  const std::string root = kz::testing::PrivateTestRoot() + fInstance + "/";
  TKzServer server(fInstance);
  server.WriteConfig("Sys", 8090, 0, 0, "Firebird", "", root + "db/sys.fdb", "SYSDBA", "", root + "files/archive",
                     "", "", "", "", "", "");
  EXPECT_TRUE(fs::is_directory(root + "db"));
  EXPECT_FALSE(fs::exists(root + "db/sys.fdb"));
  EXPECT_TRUE(fs::is_directory(root + "files/archive"));
}

// ---------------------------------------------------------------------------
// The system storage's pools, through the real storage registry

class ConfigurationPoolTest : public ConfigurationTest {
 protected:
  void SetUp() override {
    // The base part comes first, because it sets the instance name from which the driver's name is
    // made.
    ConfigurationTest::SetUp();
    fDriver = fInstance + ".scripted";
    const std::string dir = Environment().StorageDriverDir();
    fs::create_directories(dir);
    // Places a copy of the scripted driver in the folder where the server looks for storage
    // drivers. The file name without .so is what DataStorageDriver has to say.
    fs::copy_file(KZ_SCRIPTED_DRIVER_FULL, dir + fDriver + ".so", fs::copy_options::overwrite_existing);
  }
  std::string fDriver;
};

TEST_F(ConfigurationPoolTest, PoolSizesReachTheSystemStorage) {
  const struct {
    // The case text comes first in the section and ends its own lines, since the driver and
    // storage settings are appended to it. In the last case a size of 0 is raised to 1 on its way
    // to the file storage.
    const char* lines;
    uint32_t data, file;
  } cases[] = {{"", 1, 1}, {"DataStoragePoolSize=4\nFileStoragePoolSize=3\n", 4, 3}, {"FileStoragePoolSize=0\n", 1, 1}};
  // Gives each case a database name and an archive folder of its own, so that the storages of one
  // case do not meet those of another.
  int n = 0;
  for (const auto& c : cases) {
    const std::string archive = kz::testing::PrivateTestRoot() + fInstance + "-archive" + std::to_string(++n);
    const auto server = ReadServer(std::string(c.lines) + "DataStorageDriver=" + fDriver +
                                   "\nDataStorageName=pool" + std::to_string(n) + "\nFileStorageHost=" + archive + "\n");
    // The storages are built on a plain pointer to the server. The server is declared first and is
    // therefore destroyed after them.
    const Ref<TStorages> storages = New<TStorages>(server.get());
    const Ref<IStorage> system = storages->AddSystemStorage();
    EXPECT_EQ(system->GetDataStorage()->GetPoolSize(), c.data) << c.lines;
    EXPECT_EQ(system->GetFileStorage()->GetPoolSize(), c.file) << c.lines;
  }
}

}  // namespace
}  // namespace kz
