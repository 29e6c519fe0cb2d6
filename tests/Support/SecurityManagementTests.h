// The security management service and the session's rights facade on a
// real database, written once and run on every database: a class on two
// storages (writes go to both, reads to the primary), the grantee table on
// the primary, and a session of bob with security on. A fixture derives
// from its database's test base and from TSecurityManagementTests, calls
// Open with its storage factory in SetUp and Close in TearDown, and expands
// KZ_SECURITY_MANAGEMENT_TESTS(fixture). Test-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common.Data.h"
#include "Common.Security.h"
#include "Common.Text.h"
#include "Server.Service.SecurityManagement.h"
#include "Server.Session.h"
#include "ServiceTestServer.h"

namespace kz::testing {

class TSecurityManagementTests {
 protected:
  static constexpr const char* kBob = "B0B00000000000000000000000000000";
  static constexpr const char* kAlice = "A11CE000000000000000000000000000";
  static constexpr const char* kGroup = "60000000000000000000000000000000";
  static constexpr const char* kRecord = "1EC0D000000000000000000000000001";
  static constexpr const char* kOrder = "0EDE0000000000000000000000000001";
  static constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  static constexpr const char* kAdministration = "00000000000000000000000000000004";

  void Open(TServiceTestServer::StorageFactory newStorage) {
    fHarness = std::make_unique<TServiceTestServer>(std::move(newStorage));
    fPrimary = H().NewStorage("MAIN");
    fSecond = H().NewStorage("SECOND");
    fClass = H().AddClass("INVOICE", {"NAME"});
    for (const Ref<IStorage>& storage : {fPrimary, fSecond}) {
      H().Attach(fClass, storage, false);
      H().CreateRights(storage);
    }
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {kBob, "bob"}, {kAlice, "alice"}, {kGroup, "G"}})
      H().Insert(fPrimary, "SYS$GRANTEE", {{"ID", Variant(id)}, {"NAME", Variant(name)}});
  }
  void Close() {
    if (fHarness) fHarness->Close();
    fHarness.reset();
  }
  TServiceTestServer& H() { return *fHarness; }

  Ref<TSecurityManagementService> Service() {
    return New<TSecurityManagementService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()));
  }
  void Grant(const std::string& object, const std::string& acl, const Ref<IDataClass>& on = nullptr) {
    Service()->RightsOnObjectGrant(H().Root()->AcquireTransaction(), on ? on : fClass, object, kBob, acl);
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
  // "GRANTEE/ID" of every index row, or "ID=ACL" of every ACL row, on a
  // storage, in the order of their IDs.
  std::vector<std::string> Rows(const Ref<IStorage>& storage, const std::string& table) {
    const bool acl = table == "SYS$ACL";
    const std::vector<Ref<IData>> results = H().Root()->AcquireTransaction()->Query({storage}, table, "", false)
                                                ->OrderBy("ID", "")
                                                ->Select(acl ? TArrayString{"ID", "ACL"} : TArrayString{"GRANTEE", "ID"});
    std::vector<std::string> rows;
    for (int32_t row = 0; results.size() && row < results.front()->GetRecordsCount(); ++row)
      rows.push_back(acl ? VarToStr(results.front()->GetValueByName(row, "ID")) + "=" +
                               VarToStr(results.front()->GetValueByName(row, "ACL"))
                         : VarToStr(results.front()->GetValueByName(row, "GRANTEE")) + "/" +
                               VarToStr(results.front()->GetValueByName(row, "ID")));
    return rows;
  }
  // A real session of bob with security on, over the harness's server.
  Ref<TServerSession> Bob() {
    const Ref<TServerSession> session = New<TServerSession>(H().ServerRef(), 5);
    TServerSession::TGranteeFields fields;
    fields.ID = kBob;
    fields.Name = "bob";
    session->SetGranteeFields(fields);
    session->SetEnableSecurity(true);
    return session;
  }
  // The class ORDERS on the primary storage, with its record kOrder known
  // to SYS$DATA as the record service finds records by ID.
  Ref<IDataClass> OrdersWithARecord() {
    const Ref<IDataClass> orders = H().AddClass("ORDERS", {"NAME"});
    H().Attach(orders, fPrimary);
    H().CreatePlainTable(fPrimary, "SYS$DATA", {"ID", "CLS"});
    H().Insert(fPrimary, "ORDERS", {{"ID", Variant(kOrder)}, {"NAME", Variant("first order")}});
    H().Insert(fPrimary, "SYS$DATA", {{"ID", Variant(kOrder)}, {"CLS", Variant("ORDERS")}});
    return orders;
  }

  void AGrantWritesBothStoragesAndChecksReadThePrimary() {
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

  void RecordAclsInheritFromAndOverrideTheClassAcl() {
    Grant(kWhole, "bob:w");
    EXPECT_EQ(Rows(fPrimary, "SYS$ACL"), (std::vector<std::string>{fClass->GetID() + "=bob:w"}));
    EXPECT_TRUE(Can(kBob, "bob", kRecord, "w"));  // no record ACL: the class ACL judges
    Grant(kRecord, "bob:-w");
    EXPECT_FALSE(Can(kBob, "bob", kRecord, "w"));
    EXPECT_FALSE(Can(kBob, "bob", "1ec0d000000000000000000000000001", "w"));  // lower case finds the row
    EXPECT_FALSE(Access(kBob, "bob", kRecord));  // only a denial: no index row
  }

  void GroupsAndRevokesFollowTheText() {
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

  void BadTextsAndUnknownGranteesWriteNothing() {
    Grant(kRecord, "bob:w");
    for (const char* acl : {"bob", "nobody:w", ":w", "bob:w:c"})
      EXPECT_THROW(Grant(kRecord, acl), EServerError) << acl;
    EXPECT_EQ(Rows(fPrimary, "SYS$ACL"), (std::vector<std::string>{std::string(kRecord) + "=bob:w"}));
  }

  void LowerCaseIDsFindTheSameClassAndRows() {
    Grant(kWhole, "bob:w");
    Grant(kRecord, "bob:-w");
    const Ref<TServerSession> bob = Bob();
    const std::string lowerClass = AsciiLowerCase(fClass->GetID());
    EXPECT_THROW(bob->CheckRight(nullptr, lowerClass, "1ec0d000000000000000000000000001", "w", true), EAccessDenied);
    EXPECT_NO_THROW(bob->CheckRight(nullptr, lowerClass, "1EC0D000000000000000000000000002", "w", true));
    bob->EndTransactions();
  }

  void NewObjectIDsThatWouldBorrowAnAclAreRefused() {
    Grant(kRecord, "bob:w");
    H().Insert(fPrimary, "SYS$ACL", {{"ID", Variant(kAdministration)}, {"ACL", Variant("admin:Full")}});
    const Ref<TServerSession> bob = Bob();
    for (const std::string& id : {std::string(kAdministration), std::string(kRecord), fClass->GetID(),
                                  std::string("12AB"), std::string("G0000000000000000000000000000000")})
      EXPECT_THROW(bob->CheckNewObjectID(nullptr, fClass, id), EServerError) << id;
    EXPECT_EQ(bob->CheckNewObjectID(nullptr, fClass, "abcdef00000000000000000000000009"),
              "ABCDEF00000000000000000000000009");
    bob->EndTransactions();
  }

  // Bob holds Full on INVOICE, as its creator would; none of these objects
  // is INVOICE's, so each grant is refused and no ACL or index row moves.
  void AGrantOnAnotherClassesObjectIsRefusedAndWritesNothing() {
    const Ref<IDataClass> orders = OrdersWithARecord();
    Grant(kWhole, "bob:Full");
    Grant(kOrder, "alice:Full", orders);
    H().Insert(fPrimary, "SYS$ACL", {{"ID", Variant(kAdministration)}, {"ACL", Variant("admin:Full")}});
    const std::vector<std::string> acls = Rows(fPrimary, "SYS$ACL");
    const std::vector<std::string> index = Rows(fPrimary, "SYS$GRANTEE_RIGHTS");
    const Ref<TServerSession> bob = Bob();
    for (const std::string& object : {std::string(kOrder), AsciiLowerCase(kOrder), orders->GetID(),
                                      std::string(kAdministration), std::string(kAlice)}) {
      EXPECT_THROW(bob->RightsOnObjectGrant(fClass, object, kBob, "bob:Full"), EAccessDenied) << object;
      EXPECT_THROW(bob->RightsOnObjectRevoke(fClass, object, kBob, "bob:Full"), EAccessDenied) << object;
    }
    EXPECT_EQ(Rows(fPrimary, "SYS$ACL"), acls);
    EXPECT_EQ(Rows(fPrimary, "SYS$GRANTEE_RIGHTS"), index);
    bob->EndTransactions();
  }

  // Through the facade, the whole-class ID is written as the class's own
  // row, which the next check of any record reads; a record of a derived
  // class is managed under its own class.
  void AWholeClassGrantThroughTheSessionIsReadByTheNextCheck() {
    Grant(kWhole, "bob:Full");
    const Ref<TServerSession> bob = Bob();
    bob->RightsOnObjectGrant(fClass, AsciiLowerCase(kWhole), kBob, "bob:Full;alice:w");
    bob->EndTransactions();
    for (const Ref<IStorage>& storage : {fPrimary, fSecond})
      EXPECT_EQ(Rows(storage, "SYS$ACL"), (std::vector<std::string>{fClass->GetID() + "=bob:Full;alice:w"}));
    EXPECT_TRUE(Can(kAlice, "alice", kRecord, "w"));
    EXPECT_TRUE(Access(kAlice, "alice", fClass->GetID()));
    EXPECT_FALSE(Can(kAlice, "alice", kRecord, "d"));
  }

  // Grantees keep their access lists as objects of SYS$CLASS: a grantee's
  // ID is an object there, but no record ID that is not a grantee's.
  void AGranteesIDIsAnObjectOfTheClassRegistrysClass() {
    const Ref<IDataClass> classes = H().AddClass("SYS$CLASS", {"NAME"});
    H().Attach(classes, fPrimary, false);
    H().CreatePlainTable(fPrimary, "SYS$DATA", {"ID", "CLS"});
    Grant(kWhole, "bob:m", classes);
    const Ref<TServerSession> bob = Bob();
    bob->RightsOnObjectGrant(classes, AsciiLowerCase(kAlice), kBob, "alice:w");
    EXPECT_THROW(bob->RightsOnObjectGrant(classes, kRecord, kBob, "alice:w"), EAccessDenied);
    bob->EndTransactions();
    EXPECT_EQ(Rows(fPrimary, "SYS$ACL"),
              (std::vector<std::string>{classes->GetID() + "=bob:m", std::string(kAlice) + "=alice:w"}));
    EXPECT_EQ(Rows(fPrimary, "SYS$GRANTEE_RIGHTS"),
              (std::vector<std::string>{std::string(kBob) + "/" + classes->GetID(),
                                        std::string(kAlice) + "/" + kAlice}));
  }

  // Access answers are kept between checks; every write of the rights
  // index through this server, by the service or by free SQL, is seen by
  // the next check once its transaction has ended, and a transaction sees
  // its own change before that.
  void ARevokeOrGrantTakesEffectOnTheNextCheck() {
    Grant(kRecord, "bob:w");
    EXPECT_TRUE(Access(kBob, "bob", kRecord));
    EXPECT_TRUE(Access(kBob, "bob", kRecord));
    EXPECT_FALSE(Access(kAlice, "alice", kRecord));
    Service()->RightsOnObjectRevoke(H().Root()->AcquireTransaction(), fClass, kRecord, kBob, "alice:w");
    EXPECT_FALSE(Access(kBob, "bob", kRecord)) << "the revoke";
    EXPECT_TRUE(Access(kAlice, "alice", kRecord)) << "the grant in the same text";

    const Ref<ITransaction> free = H().Root()->AcquireTransaction();
    free->ExecuteSQL({fPrimary}, "delete from SYS$GRANTEE_RIGHTS where GRANTEE = :GRANTEE",
                     std::vector<TParameterRec>{{"GRANTEE", Variant(kAlice)}});
    EXPECT_FALSE(Access(kAlice, "alice", kRecord)) << "a delete by free SQL";

    Grant(kRecord, "bob:w");
    EXPECT_TRUE(Access(kBob, "bob", kRecord));
    const Ref<ITransaction> open = H().Root()->AcquireTransaction();
    open->Start();
    Service()->RightsOnObjectRevoke(open, fClass, kRecord, kBob, "alice:w");
    const Ref<IServerSession> bob = H().NewSession(kBob, "bob");
    EXPECT_FALSE(Service()->CheckAccessRight(open, bob->Grantee(), {}, fClass, kRecord)) << "its own change";
    EXPECT_TRUE(Access(kBob, "bob", kRecord)) << "nobody else sees it before the commit";
    open->Commit();
    EXPECT_FALSE(Access(kBob, "bob", kRecord)) << "after the commit";
  }

  std::unique_ptr<TServiceTestServer> fHarness;
  Ref<IStorage> fPrimary, fSecond;
  Ref<IDataClass> fClass;
};

#define KZ_SECURITY_MANAGEMENT_TEST(fixture, name) \
  TEST_F(fixture, name) { name(); }

#define KZ_SECURITY_MANAGEMENT_TESTS(fixture)                                               \
  KZ_SECURITY_MANAGEMENT_TEST(fixture, AGrantWritesBothStoragesAndChecksReadThePrimary)     \
  KZ_SECURITY_MANAGEMENT_TEST(fixture, RecordAclsInheritFromAndOverrideTheClassAcl)         \
  KZ_SECURITY_MANAGEMENT_TEST(fixture, GroupsAndRevokesFollowTheText)                       \
  KZ_SECURITY_MANAGEMENT_TEST(fixture, BadTextsAndUnknownGranteesWriteNothing)              \
  KZ_SECURITY_MANAGEMENT_TEST(fixture, LowerCaseIDsFindTheSameClassAndRows)                 \
  KZ_SECURITY_MANAGEMENT_TEST(fixture, NewObjectIDsThatWouldBorrowAnAclAreRefused)          \
  KZ_SECURITY_MANAGEMENT_TEST(fixture, AGrantOnAnotherClassesObjectIsRefusedAndWritesNothing) \
  KZ_SECURITY_MANAGEMENT_TEST(fixture, AWholeClassGrantThroughTheSessionIsReadByTheNextCheck) \
  KZ_SECURITY_MANAGEMENT_TEST(fixture, AGranteesIDIsAnObjectOfTheClassRegistrysClass)       \
  KZ_SECURITY_MANAGEMENT_TEST(fixture, ARevokeOrGrantTakesEffectOnTheNextCheck)

}  // namespace kz::testing
