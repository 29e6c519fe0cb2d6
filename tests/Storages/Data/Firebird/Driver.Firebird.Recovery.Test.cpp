// Branches of distributed transactions left in limbo in embedded Firebird
// databases: the global identifier they carry, listing and resolving them
// from another driver as the coordinator's recovery does, and the flag of a
// connection that is lost for good.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "FirebirdTestSupport.h"

namespace kz::firebird_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "kz-00000000000000a1-";
constexpr const char* kOtherPrefix = "kz-00000000000000a2-";

class FirebirdRecovery : public TEmbeddedTest {
 protected:
  // A new database holding the table T.
  std::string Database(const std::string& name) {
    const std::string path = PathOf(name);
    Ddl(ServerDriver(path), "CREATE TABLE T (ID INTEGER)");
    return path;
  }

  // A transaction named `globalID` that inserted `id`, prepared when asked.
  Ref<IDataDriverTransaction> Branch(const Ref<TDataDriver>& driver, const std::string& globalID, int32_t id,
                                     bool prepare) {
    Ref<IDataDriverTransaction> transaction = Transaction(driver);
    transaction->SetGlobalID(globalID);
    transaction->Start();
    transaction->ExecuteSQL("INSERT INTO T (ID) VALUES (:ID)", Parameters({{"ID", id}}));
    if (prepare) transaction->TryCommit();
    return transaction;
  }

  std::vector<int64_t> Ids(const Ref<TDataDriver>& driver) {
    const Ref<IData> rows = Sql(driver, "SELECT ID FROM T ORDER BY ID");
    std::vector<int64_t> ids;
    for (int32_t i = 0; i < rows->GetRecordsCount(); ++i) ids.push_back(rows->GetValue(i, 0).AsInt64());
    return ids;
  }

  // The lines of `gfix -list` that name a limbo transaction; nullopt without
  // gfix. The database must have no attachment in this process.
  static std::optional<std::vector<std::string>> GfixLimbo(const std::string& path) {
    if (!fs::exists("/usr/bin/gfix")) return std::nullopt;
    FILE* gfix = ::popen(("/usr/bin/gfix -list -user SYSDBA '" + path + "' 2>&1").c_str(), "r");
    if (!gfix) return std::nullopt;
    std::string output;
    std::vector<std::string> lines;
    char line[512];
    while (std::fgets(line, sizeof line, gfix)) {
      output += line;
      if (std::string(line).find("is in limbo") != std::string::npos) lines.emplace_back(line);
    }
    EXPECT_EQ(::pclose(gfix), 0) << output;
    return lines;
  }
};

TEST_F(FirebirdRecovery, ABranchLeftPreparedByACrashIsListedUnderItsGlobalIDAndResolved) {
  const struct {
    const char* name;
    bool commit;
    std::vector<int64_t> ids;
  } cases[] = {{"commit", true, {7}}, {"rollback", false, {}}};
  for (const auto& c : cases) {
    const std::string path = Database(std::string(c.name) + ".fdb");
    const std::string globalID = std::string(kPrefix) + "00000000000000b2-" + c.name;
    // As a crash leaves it: prepared, then both handles gone, nothing ended.
    Branch(ServerDriver(path), globalID, 7, true);

    if (const auto before = GfixLimbo(path)) {
      EXPECT_EQ(before->size(), 1u) << c.name;
    }
    Ref<TDataDriver> driver = ServerDriver(path);
    try {
      Ids(driver);
      ADD_FAILURE() << c.name << ": the row of a limbo transaction was read";
    } catch (const EServerError& e) {
      EXPECT_NE(std::string(e.what()).find("stuck in limbo"), std::string::npos) << e.what();
    }
    const std::vector<TInDoubtBranch> branches = driver->InDoubtTransactions(kPrefix);
    ASSERT_EQ(branches.size(), 1u) << c.name;
    EXPECT_EQ(branches[0].GlobalID, globalID);
    EXPECT_EQ(branches[0].Branch.find_first_not_of("0123456789"), std::string::npos) << branches[0].Branch;
    EXPECT_TRUE(driver->InDoubtTransactions(kOtherPrefix).empty()) << c.name;

    driver->ResolveInDoubtTransaction(branches[0].Branch, c.commit);
    EXPECT_EQ(Ids(driver), c.ids) << c.name;
    EXPECT_TRUE(driver->InDoubtTransactions(kPrefix).empty()) << c.name;
    // The transaction is no longer in limbo for the engine either.
    EXPECT_THROW(driver->ResolveInDoubtTransaction(branches[0].Branch, c.commit), EServerError) << c.name;
    driver = nullptr;
    if (const auto after = GfixLimbo(path)) {
      EXPECT_EQ(*after, std::vector<std::string>{}) << c.name;
    }
  }
}

TEST_F(FirebirdRecovery, AFreedBranchStaysInDoubtOnlyOnceItIsPrepared) {
  const struct {
    bool prepare;
    std::vector<int64_t> ids;  // after every listed branch is committed
  } cases[] = {{true, {1}}, {false, {}}};
  for (const auto& c : cases) {
    const std::string path = Database(c.prepare ? "prepared.fdb" : "started.fdb");
    Ref<TDataDriver> driver = ServerDriver(path);
    Branch(driver, std::string(kPrefix) + "freed", 1, c.prepare);  // freed; the driver lives on

    Ref<TDataDriver> recovering = ServerDriver(path);
    const std::vector<TInDoubtBranch> branches = recovering->InDoubtTransactions(kPrefix);
    EXPECT_EQ(branches.size(), c.prepare ? 1u : 0u);
    for (const TInDoubtBranch& branch : branches) recovering->ResolveInDoubtTransaction(branch.Branch, true);
    // The driver that let go of the branch goes on working.
    EXPECT_EQ(Ids(driver), c.ids) << c.prepare;
  }
}

TEST_F(FirebirdRecovery, AnExplicitRollbackOfAPreparedBranchStillRollsItBack) {
  const std::string path = Database("explicit.fdb");
  Ref<TDataDriver> driver = ServerDriver(path);
  Branch(driver, std::string(kPrefix) + "explicit", 1, true)->Rollback();
  EXPECT_TRUE(driver->InDoubtTransactions(kPrefix).empty());
  EXPECT_EQ(Ids(driver), std::vector<int64_t>{});
}

TEST_F(FirebirdRecovery, ABranchTextInDoubtTransactionsCannotHaveNamedIsRefusedBeforeTheDatabase) {
  // The driver has no database at all: only the check can answer.
  TRawDriver invalid(PathOf("no-such-folder/db.fdb"));
  ASSERT_FALSE(invalid.Info.Valid);
  for (const char* branch :
       {"", "0", "007", "-7", "+7", " 7", "7 ", "7;DELETE FROM T", "1.2", "0x10", "18446744073709551616", "abc"}) {
    PWideChar text = nullptr;
    const std::u16string wide = Utf8ToUtf16(branch);
    EXPECT_FALSE(Raw().ResolveInDoubtTransaction(invalid.Handle(), wide.c_str(), true, &text)) << branch;
    EXPECT_EQ(Text(text), "\"" + std::string(branch) + "\" names no limbo transaction of a Firebird database");
  }
  // A well-formed number that is no limbo transaction is the engine's to refuse.
  Ref<TDataDriver> driver = ServerDriver(Database("numbers.fdb"));
  EXPECT_THROW(driver->ResolveInDoubtTransaction("123456", false), EServerError);
}

TEST_F(FirebirdRecovery, AGlobalIDIsPrintableASCIIWithoutQuotesOfAtMost64Bytes) {
  const struct {
    std::string id;
    bool accepted;
  } cases[] = {
      {"kz-0123456789abcdef-0123456789abcdef-42", true},
      {std::string(64, 'x'), true},
      {"", true},  // names none
      {" !#$%&()*+,-./:;<=>?@[\\]^_`{|}~", true},
      {std::string(65, 'x'), false},
      {"kz-'1", false},
      {"kz-\"1", false},
      {"kz-\t1", false},
      {"kz-\n1", false},
      {"kz-\x7f", false},
      {"kz-\xC3\xA9", false},  // é
  };
  Ref<TDataDriver> driver = ServerDriver(PathOf("ids.fdb"));
  for (const auto& c : cases) {
    const Ref<IDataDriverTransaction> transaction = Transaction(driver);
    if (c.accepted) {
      EXPECT_NO_THROW(transaction->SetGlobalID(c.id)) << c.id;
      continue;
    }
    try {
      transaction->SetGlobalID(c.id);
      ADD_FAILURE() << "accepted " << c.id;
    } catch (const EServerError& e) {
      EXPECT_NE(std::string(e.what()).find("printable ASCII without quotes, at most 64 bytes"), std::string::npos)
          << e.what();
    }
  }
}

TEST_F(FirebirdRecovery, AConnectionIsLostWhileItCannotBeMadeAgain) {
  const std::string path = Database("lost.fdb");
  Ref<TDataDriver> driver = ServerDriver(path);
  EXPECT_FALSE(driver->ConnectionLost());
  // Another attachment shuts this driver's attachment down, and the file is
  // gone when the driver tries to attach again.
  Sql(ServerDriver(path),
      "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0");
  fs::rename(path, path + ".away");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(Ids(driver), EServerError);
    EXPECT_TRUE(driver->ConnectionLost()) << attempt;
  }
  fs::rename(path + ".away", path);
  EXPECT_EQ(Ids(driver), std::vector<int64_t>{});
  EXPECT_FALSE(driver->ConnectionLost());
}

}  // namespace
}  // namespace kz::firebird_test
