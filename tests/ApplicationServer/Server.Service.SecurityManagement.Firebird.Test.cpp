// The security management service on embedded Firebird: a class on two
// database files, writes to both, reads from the primary.
#include "Server.Service.SecurityManagement.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../Support/EmbeddedFirebird.h"
#include "../Support/FirebirdStorage.h"
#include "../Support/ServiceTestServer.h"
#include "Common.Data.h"
#include "Common.Text.h"
#include "Server.Session.h"

namespace kz {
namespace {

using testing::TServiceTestServer;

constexpr const char* kBob = "B0B00000000000000000000000000000";
constexpr const char* kAlice = "A11CE000000000000000000000000000";
constexpr const char* kGroup = "60000000000000000000000000000000";
constexpr const char* kRecord = "1EC0D000000000000000000000000001";

class SecurityManagementOnFirebirdTest : public testing::TEmbeddedFirebirdTest {
 protected:
  void SetUp() override {
    TEmbeddedFirebirdTest::SetUp();
    if (HasFatalFailure()) return;
    fHarness = std::make_unique<TServiceTestServer>(
        [this](const std::string& name) { return testing::NewEmbeddedFirebirdStorage(name, PathOf(name + ".fdb")); });
    fPrimary = H().NewStorage("MAIN");
    fSecond = H().NewStorage("SECOND");
    fClass = H().AddClass("INVOICE", {"NAME"});
    for (const Ref<IStorage>& storage : {fPrimary, fSecond}) {
      H().Attach(fClass, storage, false);
      H().CreateRights(storage);
      H().CreatePlainTable(storage, "SYS$GRANTEE", {"ID", "NAME"});
    }
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {kBob, "bob"}, {kAlice, "alice"}, {kGroup, "G"}})
      H().Insert(fPrimary, "SYS$GRANTEE", {{"ID", Variant(id)}, {"NAME", Variant(name)}});
  }
  void TearDown() override {
    if (fHarness) fHarness->Close();
    fHarness.reset();
    TTempFolderTest::TearDown();
  }
  TServiceTestServer& H() { return *fHarness; }

  Ref<TSecurityManagementService> Service() {
    return New<TSecurityManagementService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()));
  }
  void Grant(const std::string& object, const std::string& acl) {
    Service()->RightsOnObjectGrant(H().Root()->AcquireTransaction(), fClass, object, kBob, acl);
  }
  bool Can(const std::string& id, const std::string& name, const std::string& object, const std::string& right,
           std::vector<std::string> groups = {}) {
    const Ref<IServerSession> session = H().NewSession(id, name);
    return Service()->CheckRight(session->AcquireTransaction(), session->Grantee(), groups, fClass, object, right);
  }
  bool Access(const std::string& id, const std::string& name, const std::string& object,
              std::vector<std::string> groupIDs = {}) {
    const Ref<IServerSession> session = H().NewSession(id, name);
    return Service()->CheckAccessRight(session->AcquireTransaction(), session->Grantee(), groupIDs, fClass, object);
  }
  // "GRANTEE/ID" of every index row, or "ID=ACL" of every ACL row, on a storage.
  std::vector<std::string> Rows(const Ref<IStorage>& storage, const std::string& table) {
    const bool acl = table == "SYS$ACL";
    const std::vector<Ref<IData>> results = H().Root()->AcquireTransaction()->Query({storage}, table, "", false)
                                                ->Select(acl ? TArrayString{"ID", "ACL"} : TArrayString{"GRANTEE", "ID"});
    std::vector<std::string> rows;
    for (int32_t row = 0; results.size() && row < results.front()->GetRecordsCount(); ++row)
      rows.push_back(acl ? VarToStr(results.front()->GetValueByName(row, "ID")) + "=" +
                               VarToStr(results.front()->GetValueByName(row, "ACL"))
                         : VarToStr(results.front()->GetValueByName(row, "GRANTEE")) + "/" +
                               VarToStr(results.front()->GetValueByName(row, "ID")));
    return rows;
  }

  std::unique_ptr<TServiceTestServer> fHarness;
  Ref<IStorage> fPrimary, fSecond;
  Ref<IDataClass> fClass;
};

TEST_F(SecurityManagementOnFirebirdTest, AGrantWritesBothStoragesAndChecksReadThePrimary) {
  Grant(kRecord, "bob:w");
  for (const Ref<IStorage>& storage : {fPrimary, fSecond}) {
    EXPECT_EQ(Rows(storage, "SYS$GRANTEE_RIGHTS"), (std::vector<std::string>{std::string(kBob) + "/" + kRecord}));
    EXPECT_EQ(Rows(storage, "SYS$ACL"), (std::vector<std::string>{std::string(kRecord) + "=bob:w"}));
  }
  EXPECT_TRUE(Can(kBob, "bob", kRecord, "w"));
  EXPECT_FALSE(Can(kAlice, "alice", kRecord, "w"));
  EXPECT_TRUE(Access(kBob, "bob", kRecord));
  EXPECT_FALSE(Access(kAlice, "alice", kRecord));
  // The second storage alone changes nothing a check reads.
  H().Insert(fSecond, "SYS$ACL", {{"ID", Variant(fClass->GetID())}, {"ACL", Variant("alice:w")}});
  EXPECT_FALSE(Can(kAlice, "alice", kRecord, "w"));
}

TEST_F(SecurityManagementOnFirebirdTest, RecordAclsInheritFromAndOverrideTheClassAcl) {
  Grant("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "bob:w");
  EXPECT_EQ(Rows(fPrimary, "SYS$ACL"), (std::vector<std::string>{fClass->GetID() + "=bob:w"}));
  EXPECT_TRUE(Can(kBob, "bob", kRecord, "w"));  // no record ACL: the class ACL judges
  Grant(kRecord, "bob:-w");
  EXPECT_FALSE(Can(kBob, "bob", kRecord, "w"));
  EXPECT_FALSE(Can(kBob, "bob", "1ec0d000000000000000000000000001", "w"));  // lower case finds the row
  EXPECT_FALSE(Access(kBob, "bob", kRecord));  // only a denial: no index row
}

TEST_F(SecurityManagementOnFirebirdTest, GroupsAndRevokesFollowTheText) {
  Grant(kRecord, "G:w");
  EXPECT_TRUE(Access(kAlice, "alice", kRecord, {kGroup}));
  EXPECT_FALSE(Access(kAlice, "alice", kRecord));
  EXPECT_TRUE(Can(kAlice, "alice", kRecord, "w", {"G"}));
  Grant(kRecord, "bob:w;G:w");
  EXPECT_TRUE(Access(kBob, "bob", kRecord));
  Service()->RightsOnObjectRevoke(H().Root()->AcquireTransaction(), fClass, kRecord, kBob, "G:w");
  EXPECT_FALSE(Access(kBob, "bob", kRecord));
  EXPECT_EQ(Rows(fSecond, "SYS$GRANTEE_RIGHTS"), (std::vector<std::string>{std::string(kGroup) + "/" + kRecord}));
}

TEST_F(SecurityManagementOnFirebirdTest, BadTextsAndUnknownGranteesWriteNothing) {
  Grant(kRecord, "bob:w");
  for (const char* acl : {"bob", "nobody:w", ":w", "bob:w:c"})
    EXPECT_THROW(Grant(kRecord, acl), EServerError) << acl;
  EXPECT_EQ(Rows(fPrimary, "SYS$ACL"), (std::vector<std::string>{std::string(kRecord) + "=bob:w"}));
}

// A real session of bob with security on, over the harness's server.
class SessionOnFirebirdTest : public SecurityManagementOnFirebirdTest {
 protected:
  Ref<TServerSession> Bob() {
    const Ref<TServerSession> session = New<TServerSession>(H().ServerRef(), 5);
    TServerSession::TGranteeFields fields;
    fields.ID = kBob;
    fields.Name = "bob";
    session->SetGranteeFields(fields);
    session->SetEnableSecurity(true);
    return session;
  }
};

TEST_F(SessionOnFirebirdTest, LowerCaseIDsFindTheSameClassAndRows) {
  Grant("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "bob:w");
  Grant(kRecord, "bob:-w");
  const Ref<TServerSession> bob = Bob();
  const std::string lowerClass = AsciiLowerCase(fClass->GetID());
  EXPECT_THROW(bob->CheckRight(nullptr, lowerClass, "1ec0d000000000000000000000000001", "w", true), EAccessDenied);
  EXPECT_NO_THROW(bob->CheckRight(nullptr, lowerClass, "1EC0D000000000000000000000000002", "w", true));
  bob->EndTransactions();
}

TEST_F(SessionOnFirebirdTest, NewObjectIDsThatWouldBorrowAnAclAreRefused) {
  Grant(kRecord, "bob:w");
  H().Insert(fPrimary, "SYS$ACL", {{"ID", Variant("00000000000000000000000000000004")}, {"ACL", Variant("admin:Full")}});
  const Ref<TServerSession> bob = Bob();
  for (const std::string& id : {std::string("00000000000000000000000000000004"), std::string(kRecord),
                                fClass->GetID(), std::string("12AB"), std::string("G0000000000000000000000000000000")})
    EXPECT_THROW(bob->CheckNewObjectID(nullptr, fClass, id), EServerError) << id;
  EXPECT_EQ(bob->CheckNewObjectID(nullptr, fClass, "abcdef00000000000000000000000009"),
            "ABCDEF00000000000000000000000009");
  bob->EndTransactions();
}

TEST_F(SessionOnFirebirdTest, AGrantOnAnotherClassesObjectIsRefusedAndWritesNothing) {
  const Ref<IDataClass> other = H().AddClass("ORDERS", {"NAME"});
  H().Attach(other, fPrimary, false);
  Grant("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "bob:Full");
  const std::vector<std::string> before = Rows(fPrimary, "SYS$ACL");
  const Ref<TServerSession> bob = Bob();
  EXPECT_THROW(bob->RightsOnObjectGrant(fClass, other->GetID(), kBob, "bob:Full"), EAccessDenied);
  EXPECT_EQ(Rows(fPrimary, "SYS$ACL"), before);
  bob->EndTransactions();
}

}  // namespace
}  // namespace kz
