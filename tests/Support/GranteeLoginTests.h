// The login of the grantee service on real databases, written once and run
// on every database: the grantee service's fixture plus the system
// storage's AUTHENTICATE_GRANTEE as the installation script of its database
// kind creates it, and a directory-services stand-in "DS" on the scripted
// driver whose script knows the directory users john and mary. A fixture
// derives from its database's test base and from TGranteeLoginTests and
// expands KZ_GRANTEE_LOGIN_TESTS(fixture). Test-only.
#pragma once

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "GranteeServiceTests.h"
#include "LoadedLibrary.h"
#include "ScriptedStorage.h"
#include "Server.LoginSecrets.h"

namespace kz::testing {

// Logs grantees in through fresh sessions and judges the answer by its shape: no data sets for a
// refusal, two for a stored grantee (its row and its groups), one for the built-in anonymous.
// Beside the answer, the tests watch what a login costs and leaves behind: the count of password
// verifications, the calls the directory driver recorded, the log text and the stored PWD. Open
// adds the login procedure to the base fixture's storage, and tests that need a directory call
// UseDirectory before logging in.
class TGranteeLoginTests : public TGranteeServiceTests {
 protected:
  // Names both the driver and its library file, and DirectoryCalls reads the record of that one
  // library.
  static constexpr const char* kDirectoryDriver = "login-ds";

  void Open(TServiceTestServer::StorageFactory newStorage) {
    // The base fixture has to open first, because it provides the fSystem used below.
    TGranteeServiceTests::Open(std::move(newStorage));
    const Ref<IDataDriverTransaction> driver =
        Supports<IServerDataStorage>(fSystem->GetDataStorage())->AcquireTransaction(nullptr);
    std::string statement = TServiceTestServer::ShippedStatement(driver->Kind(), "procedure AUTHENTICATE_GRANTEE (");
    // "set term" is a directive of Firebird's script tool and not SQL, so its line is cut off
    // before the driver sees the text. Without a line break nothing is cut, since npos + 1 wraps
    // to 0.
    if (statement.starts_with("set term")) statement.erase(0, statement.find('\n') + 1);
    driver->ExecuteDDL(statement, nullptr);
  }

  // The stand-in "DS" on a scripted driver of its own name, registered as
  // the server's directory-services storage.
  Ref<IStorage> UseDirectory(const std::string& script, const std::string& driverName = kDirectoryDriver) {
    InstallScriptedDriver(KZ_SCRIPTED_DRIVER_FULL, driverName, script);
    const Ref<IStorage> directory = NewScriptedStorage("DS", driverName, "directory");
    H().Server().fDirectoryServicesStorage = directory;
    // Reading the record also empties it, so the next DirectoryCalls shows just the calls made
    // from here on.
    DirectoryCalls();  // what earlier tests left
    return directory;
  }
  // The calls the scripted drivers recorded since the last time.
  static std::string DirectoryCalls() {
    // Answers an empty text when the library gives none, which reads the same as a driver that was
    // not called.
    return testing_support::LoadedLibraryText(Environment().StorageDriverDir() + kDirectoryDriver + ".so",
                                              "ScriptedDriverCallLog")
        .value_or("");
  }
  void SetPassword(const std::string& id, const std::string& plain) {
    // Takes the service's way, where the password travels in its CryptPassword form and is stored
    // as a hash.
    Root()->GranteeResetPassword(id, CryptPassword(plain));
  }
  void SetStoredPassword(const Ref<IStorage>& storage, const std::string& id, const std::string& stored) {
    // Writes PWD as given into one storage, past the service, so tests can plant values the
    // service would not store itself.
    H().Root()->AcquireTransaction()->Query({storage}, "SYS$GRANTEE", "", false)
        ->Where("ID", TConditionOperator::coEqual, Variant(id), {})
        ->Update(std::vector<TParameterRec>{{"PWD", Variant(stored)}});
  }
  // A login through a fresh session with security on and no grantee.
  std::vector<Ref<IData>> Login(const std::string& name, const std::string& plain) {
    return LoginCrypted(name, CryptPassword(plain));
  }
  std::vector<Ref<IData>> LoginCrypted(const std::string& name, const std::string& crypted) {
    // Sends the password text unchanged, which lets a test pass one that is not in CryptPassword
    // form.
    return ServiceOf(SessionOf("", ""))->GranteeLogin(name, crypted);
  }
  static std::string FieldOf(const Ref<IData>& rows, const char* field, int32_t row = 0) {
    const Variant value = rows->GetValueByName(row, field);
    // Null and unset values get a visible mark, so they cannot be mistaken for an empty text.
    return value.IsNull() || value.IsEmpty() ? "<null>" : VarToStr(value);
  }

  // A directory that answers nothing: every procedure leaves AUTHENTICATED
  // at 0.
  static std::string SilentDirectory() { return "[Driver]\nKind=Scripted\nLogValues=1\n"; }

  // ---------------------------------------------------------------------------

  void LocalPasswordsAreCheckedAgainstTheStoredHash() {
    const TLogLevelsScope levels({TLogLevel::llError, TLogLevel::llOperation});
    UseDirectory(SilentDirectory());
    SetPassword(kAdmin1, "admin1 secret");
    // Both spellings must find the same grantee, and the answer carries the stored spelling of the
    // name.
    for (const char* name : {"admin1", "Admin1"}) {
      const std::vector<Ref<IData>> result = Login(name, "admin1 secret");
      ASSERT_EQ(result.size(), 2u) << name;
      EXPECT_EQ(FieldOf(result[0], "ID"), kAdmin1);
      EXPECT_EQ(FieldOf(result[0], "NAME"), "admin1");
      // The password field comes back masked, so the stored hash does not leave the server with
      // the row.
      EXPECT_EQ(FieldOf(result[0], "PWD"), "******");
      EXPECT_EQ(Names(result[1]), std::vector<std::string>{"admin"}) << "the self relation is no group";
    }
    const uint64_t before = VerifyPasswordCount();
    EXPECT_TRUE(Login("admin1", "wrong").empty());
    // The counter is only compared as a difference, as earlier logins have already raised it.
    EXPECT_EQ(VerifyPasswordCount() - before, 1u);
    EXPECT_EQ(DirectoryCalls(), "") << "a refused local password is never tried against the directory";

    // Disabled: the right password does not help.
    SetPassword(kBob, "bob secret");
    Edit(Admin(), kBob, "bob");  // ENABLED "F"
    EXPECT_EQ(Field(fSystem, kBob, "ENABLED"), "F");
    // Begins after the edit, so it holds the log of the refused login alone.
    const TProcessLogTail disabledLogin;
    EXPECT_TRUE(Login("bob", "bob secret").empty());
    EXPECT_EQ(disabledLogin.Added().find("AUTHENTICATE_GRANTEE"), std::string::npos) << "refused before the procedure";

    // The stored hash, the plain password and its CryptPassword form reach
    // no SQL log line and not the process log.
    const std::string hash = Field(fSystem, kAdmin1, "PWD");
    // Three forms of one secret are searched for: as typed, as sent by the client and as stored.
    const std::vector<std::string> secrets = {"admin1 secret", CryptPassword("admin1 secret"), hash};
    for (const std::string& line : fSqlLog->Lines)
      for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    const std::string processLog = ProcessLogText();
    // Proves that the logins were logged at all; otherwise the search below would pass on an empty
    // log.
    EXPECT_NE(processLog.find("AUTHENTICATE_GRANTEE"), std::string::npos) << "the logins wrote SQL lines";
    for (const std::string& secret : secrets) EXPECT_EQ(processLog.find(secret), std::string::npos) << secret;
  }

  void UnknownNamesCostOneVerificationLikeAWrongPassword() {
    H().Server().fDirectoryServicesStorage = nullptr;
    const std::string noPassword = "C0000000000000000000000000000001";
    // This grantee exists but has no password set, while "nobody" has no row. Both must cost one
    // verification, so the work done does not tell them from a wrong password.
    PlantGrantee(fSystem, noPassword, "nopass", 1);
    for (const char* name : {"nobody", "nopass"}) {
      const uint64_t before = VerifyPasswordCount();
      EXPECT_TRUE(Login(name, "anything").empty()) << name;
      EXPECT_EQ(VerifyPasswordCount() - before, 1u) << name;
    }
  }

  void LegacyPasswordsAreReplacedByAHashEverywhere() {
    const std::string legacy = CryptPassword("pw");
    for (const Ref<IStorage>& storage : Replicas()) SetStoredPassword(storage, kBob, legacy);
    EXPECT_TRUE(Login("bob", "wrong").empty());
    // A refused login must not convert anything: the old form stays in each replica.
    for (const Ref<IStorage>& storage : Replicas()) EXPECT_EQ(Field(storage, kBob, "PWD"), legacy);
    // The successful login is what replaces the value, and the loop below expects the hash in all
    // replicas and not just where the login was checked.
    EXPECT_EQ(Login("bob", "pw").size(), 2u);
    for (const Ref<IStorage>& storage : Replicas()) {
      const std::string stored = Field(storage, kBob, "PWD");
      EXPECT_TRUE(stored.starts_with("$argon2id$")) << storage->GetName() << ": " << stored;
      EXPECT_TRUE(VerifyPassword("pw", stored)) << storage->GetName();
    }
    EXPECT_EQ(Login("bob", "pw").size(), 2u) << "the new hash logs in";
  }

  void NamesAndAnonymous() {
    EXPECT_EQ(ErrorOf([&] { Login("", "x"); }),
              "Grantee Login: Authentication with empty grantee name is not allowd. Use `anonymous` instead.");
    EXPECT_EQ(ErrorOf([&] { Login(std::string(21, 'n'), "x"); }),
              "Grantee Login: Grantee name must not exceed 20 characters in length.");
    // The limit itself is allowed: 20 characters give an ordinary refusal with an empty result, 21
    // raise an error. The outer check makes sure that nothing was raised.
    EXPECT_EQ(ErrorOf([&] { EXPECT_TRUE(Login(std::string(20, 'n'), "x").empty()); }), "");

    // The password of the anonymous login is ignored, even one that cannot be decrypted.
    for (const std::string& password : {CryptPassword("whatever"), std::string("not even encrypted")}) {
      const std::vector<Ref<IData>> anonymous = LoginCrypted("anonymous", password);
      ASSERT_EQ(anonymous.size(), 1u);
      ASSERT_EQ(anonymous[0]->GetRecordsCount(), 1);
      EXPECT_EQ(AsciiUpperCase(anonymous[0]->GetFields().GetCommaText()),
                "ID,NAME,LABEL,DSDN,ENABLED,EMAIL,TITLE,LOCKPER,LANG");
      EXPECT_EQ(FieldOf(anonymous[0], "ID"), "0000000000000000000000000000000B");
      EXPECT_EQ(FieldOf(anonymous[0], "LABEL"), "Anonymous");
      const Variant enabled = anonymous[0]->GetValueByName(0, "ENABLED");
      // A real boolean is expected here, unlike the "F" text that the stored ENABLED column holds.
      EXPECT_EQ(enabled.VarType(), varBoolean);
      EXPECT_TRUE(V2Bool(enabled, false));
      EXPECT_TRUE(anonymous[0]->GetValueByName(0, "EMAIL").IsEmpty());
    }
    // "Anonymous" is a plain name: the stored grantee "anonymous" with its
    // own password.
    const std::string stored = "A0000000000000000000000000000001";
    PlantGrantee(fSystem, stored, "anonymous", 1);
    SetPassword(stored, "anon secret");
    // Only the exact lower-case name gets the built-in answer. Any other spelling goes through the
    // password check, where it finds the stored grantee.
    EXPECT_TRUE(Login("Anonymous", "whatever").empty());
    const std::vector<Ref<IData>> plain = Login("Anonymous", "anon secret");
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(FieldOf(plain[0], "ID"), stored);
  }

  // A grantee with a DSDN is the directory's, whatever the system storage
  // keeps for it.
  void DirectoryGranteesAreVerifiedByTheDirectoryAlone() {
    PlantGrantee(fSystem, kCarol, "carol", 1, "CN=carol,DC=example");
    // A valid hash is planted on purpose: its password would log in if the system storage were
    // asked.
    SetStoredPassword(fSystem, kCarol, HashPassword("stored secret"));
    // The scripted procedure answers 1 only for this name with this password; other calls leave
    // AUTHENTICATED at 0, which is a refusal.
    UseDirectory(SilentDirectory() +
                 "[StatementCarol]\nText=AUTHENTICATE_GRANTEE\nWhen=carol,directory secret\nOutput=1\n");
    const uint64_t before = VerifyPasswordCount();
    EXPECT_TRUE(Login("carol", "stored secret").empty());
    EXPECT_EQ(VerifyPasswordCount(), before) << "the stored hash is not consulted";
    // The directory was asked, and its record shows the password masked.
    EXPECT_NE(DirectoryCalls().find("ExecuteProcedure AUTHENTICATE_GRANTEE | NAME:257:0=carol | PWD:257:0=***"),
              std::string::npos);
    const std::vector<Ref<IData>> result = Login("carol", "directory secret");
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(FieldOf(result[0], "ID"), kCarol);
    EXPECT_EQ(FieldOf(result[0], "PWD"), "******");
    H().Server().fDirectoryServicesStorage = nullptr;
  }
  // A one-time secret of an app run stands in for the password: once, for
  // its own user name, while it lives, from a loopback peer, and never for
  // a disabled grantee.
  void AOneTimeSecretLogsInOnceFromLoopbackOnly() {
    UseDirectory(SilentDirectory());
    SetPassword(kBob, "bob secret");
    const auto loginFrom = [&](const std::string& address, const std::string& name, const std::string& secret) {
      const Ref<TServerSession> session = SessionOf("", "");
      session->SetIPAddress(address);
      // Returns the number of data sets, so 2 stands for a login and 0 for a refusal.
      return ServiceOf(session)->GranteeLogin(name, CryptPassword(secret)).size();
    };
    TLoginSecrets& secrets = LoginSecrets();
    const std::string secret = secrets.Issue("bob", std::chrono::seconds(60));
    // The two refused attempts must not use the secret up, because the third one, with the same
    // secret, has to succeed.
    EXPECT_EQ(loginFrom("10.0.0.5", "bob", secret), 0u) << "not from the runner's host";
    EXPECT_EQ(loginFrom("127.0.0.1", "admin1", secret), 0u) << "another user's name";
    EXPECT_EQ(loginFrom("127.0.0.1", "Bob", secret), 2u);
    EXPECT_EQ(loginFrom("127.0.0.1", "bob", secret), 0u) << "used up";
    EXPECT_EQ(loginFrom("::1", "bob", secrets.Issue("bob", std::chrono::seconds(60))), 2u);

    const std::string expiring = secrets.Issue("bob", std::chrono::seconds(60));
    // One second past the 60-second life. The clock captures the moment by value and so stands
    // still, which avoids a real wait.
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(61);
    secrets.SetClock([later] { return later; });
    EXPECT_EQ(loginFrom("127.0.0.1", "bob", expiring), 0u) << "expired";
    // Takes the fixed clock out again, since the secrets object is shared by reference and would
    // keep it for later logins.
    secrets.SetClock({});

    // Issued while bob is still enabled, so the refusal below comes from his state at login and
    // not at issue.
    const std::string disabled = secrets.Issue("bob", std::chrono::seconds(60));
    Edit(Admin(), kBob, "bob");  // ENABLED "F"
    EXPECT_EQ(loginFrom("127.0.0.1", "bob", disabled), 0u) << "a disabled grantee";
    EXPECT_EQ(Login("bob", "bob secret").size(), 0u);
  }
};

// Lists the tests by hand; a method added to the class runs only once it has an entry here.
#define KZ_GRANTEE_LOGIN_TESTS(Fixture)                                                                 \
  TEST_F(Fixture, AOneTimeSecretLogsInOnceFromLoopbackOnly) { AOneTimeSecretLogsInOnceFromLoopbackOnly(); } \
  TEST_F(Fixture, LocalPasswordsAreCheckedAgainstTheStoredHash) {                                       \
    LocalPasswordsAreCheckedAgainstTheStoredHash();                                                     \
  }                                                                                                     \
  TEST_F(Fixture, UnknownNamesCostOneVerificationLikeAWrongPassword) {                                  \
    UnknownNamesCostOneVerificationLikeAWrongPassword();                                                \
  }                                                                                                     \
  TEST_F(Fixture, LegacyPasswordsAreReplacedByAHashEverywhere) { LegacyPasswordsAreReplacedByAHashEverywhere(); } \
  TEST_F(Fixture, NamesAndAnonymous) { NamesAndAnonymous(); }                                           \
  TEST_F(Fixture, DirectoryGranteesAreVerifiedByTheDirectoryAlone) {                                    \
    DirectoryGranteesAreVerifiedByTheDirectoryAlone();                                                  \
  }

}  // namespace kz::testing
