// The session's record operations on embedded Firebird against real access
// lists: real sessions over the test server, the real record and security
// services and the shipped rights view. The classes sit below a SYS$DATA
// root with the system columns, as the system's own classes do, beside a
// secured root class of their own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../Support/ErrorOf.h"
#include "../Support/ServiceOnFirebird.h"
#include "Common.Attributes.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Security.h"
#include "Server.Service.SecurityManagement.h"
#include "Server.Session.h"

namespace kz {
namespace {

using testing::ErrorOf;
using testing::TServiceTestServer;
using Lines = std::vector<std::string>;
using DataType = TDataClassField::DataType;

class TRecordFacadeTests {
 protected:
  static constexpr const char* kBob = "B0B00000000000000000000000000000";
  static constexpr const char* kAlice = "A11CE000000000000000000000000000";
  static constexpr const char* kCarol = "CA201000000000000000000000000000";
  static constexpr const char* kRootGrantee = "2007C000000000000000000000000000";
  static constexpr const char* kAdministration = "00000000000000000000000000000004";
  static constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  static constexpr const char* kSecretsID = "0000000000000000000000000000A001";
  static constexpr const char* kVaultID = "0000000000000000000000000000A002";
  static constexpr const char* kNoFinalID = "0000000000000000000000000000A003";
  static constexpr const char* kAlphaID = "0000000000000000000000000000A004";
  static constexpr const char* kBobsRecord = "1EC0D000000000000000000000000001";
  static constexpr const char* kAlicesRecord = "1EC0D000000000000000000000000002";
  static constexpr const char* kMissing = "1EC0D000000000000000000000000009";

  void Open(TServiceTestServer::StorageFactory newStorage) {
    fHarness = std::make_unique<TServiceTestServer>(std::move(newStorage));
    fMain = H().NewStorage("MAIN");
    TClassDefinition root;
    SystemColumns(root);
    fDataRoot = AddClass("0000000000000000000000000000D001", "SYS$DATA", root);
    TClassDefinition classes;
    TServiceTestServer::AddField(classes, "NAME");
    fClassRegistry = AddClass("0000000000000000000000000000D002", "SYS$CLASS", classes, kSecured, "SYS$DATA");
    TClassDefinition secrets;
    TServiceTestServer::AddField(secrets, "TEXT");
    fSecrets = AddClass(kSecretsID, "SECRETS", secrets, kSecured, "SYS$DATA");
    TClassDefinition vault;
    SystemColumns(vault);
    fVault = AddClass(kVaultID, "VAULT", vault, kSecured);
    TClassDefinition noFinal;
    TServiceTestServer::AddField(noFinal, "TEXT");
    for (const char* right : {"c", "w", "d"}) noFinal.GetRights()->Add(right, right);
    fNoFinal = AddClass(kNoFinalID, "NOFINAL", noFinal, kSecured, "SYS$DATA");
    for (const Ref<IDataClass>& dataClass : {fDataRoot, fClassRegistry, fSecrets, fVault, fNoFinal})
      H().Attach(dataClass, fMain);
    H().CreateRights(fMain);
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {kBob, "bob"}, {kAlice, "alice"}, {kCarol, "carol"}, {kRootGrantee, "root"}})
      H().Insert(fMain, "SYS$GRANTEE", {{"ID", Variant(id)}, {"NAME", Variant(name)}});

    // Bob and alice may use SECRETS; each holds one record of it.
    Grant(fSecrets, kWhole, kBob, "bob:Full;alice:Full");
    Add(fSecrets, kBobsRecord, {{"TEXT", Variant("bob's")}});
    Add(fSecrets, kAlicesRecord, {{"TEXT", Variant("alice's")}});
    Grant(fSecrets, kBobsRecord, kBob, "bob:Full");
    Grant(fSecrets, kAlicesRecord, kAlice, "alice:Full");
  }
  void Close() {
    for (const Ref<TServerSession>& session : fSessions) session->EndTransactions();
    fSessions.clear();
    if (fHarness) fHarness->Close();
    fHarness.reset();
  }
  TServiceTestServer& H() { return *fHarness; }

  static constexpr int32_t kSecured = TServiceTestServer::kSecured;

  static void SystemColumns(TClassDefinition& definition) {
    TServiceTestServer::AddField(definition, "ID", DataType::dtFixString);
    for (const char* column : {"OUSR", "CUSR", "CLS", "VER", "VERC", "MUSR"})
      TServiceTestServer::AddField(definition, column);
    for (const char* column : {"CDAT", "VERD", "MDAT"})
      TServiceTestServer::AddField(definition, column, DataType::dtDateTime);
    for (const char* column : {"STATUS", "MAJOR", "MINOR"})
      TServiceTestServer::AddField(definition, column, DataType::dtInteger);
  }
  Ref<IDataClass> AddClass(const std::string& id, const std::string& name, TClassDefinition& definition,
                           int32_t flags = 0, const std::string& base = {}) {
    definition.SetName(name);
    TStringStream stream(definition.ToString());
    return H().Classes().Add(id, base, name, name, flags, &stream);
  }
  void Grant(const Ref<IDataClass>& dataClass, const std::string& object, const std::string& granteeID,
             const std::string& acl) {
    New<TSecurityManagementService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()))
        ->RightsOnObjectGrant(H().Root()->AcquireTransaction(), dataClass, object, granteeID, acl);
  }
  // Added by the server itself, which grants nobody.
  void Add(const Ref<IDataClass>& dataClass, const std::string& id, const std::vector<TParameterRec>& values) {
    H().Service(H().Root())->RecordAdd(H().Root()->AcquireTransaction(), dataClass, id, ParametersFromArray(values));
  }
  // A real session with security on; "root" is an administrator.
  Ref<TServerSession> Session(const std::string& id, const std::string& name) {
    const Ref<TServerSession> session = New<TServerSession>(H().ServerRef(), 20 + int64_t(fSessions.size()));
    TServerSession::TGranteeFields fields;
    fields.ID = id;
    fields.Name = name;
    session->SetGranteeFields(fields);
    session->SetEnableSecurity(true);
    fSessions.push_back(session);
    return session;
  }
  Ref<TServerSession> Bob() { return Session(kBob, "bob"); }
  Ref<TServerSession> Administrator() { return Session(kRootGrantee, "root"); }

  // The columns of every row of `table`, "A=x B=y", in ID order.
  Lines Rows(const std::string& table, const Lines& columns) { return H().Rows(fMain, table, columns); }
  static Lines Ids(const std::vector<Ref<IData>>& results) {
    Lines ids;
    for (const Ref<IData>& data : results)
      for (int32_t row = 0; data && row < data->GetRecordsCount(); ++row)
        ids.push_back(VarToStr(data->GetValueByName(row, "ID")));
    return ids;
  }
  static int32_t Count(const Ref<IData>& data) { return data ? data->GetRecordsCount() : 0; }

  std::unique_ptr<TServiceTestServer> fHarness;
  Ref<IStorage> fMain;
  Ref<IDataClass> fDataRoot, fClassRegistry, fSecrets, fVault, fNoFinal;
  std::vector<Ref<TServerSession>> fSessions;
};

class SessionRecordsOnFirebirdTest : public testing::TServiceOnFirebirdTest<TRecordFacadeTests> {};

// A plain user who asks for no record security still reads only what his
// access list allows; an administrator may turn it off. Without access to
// the class nothing is read.
TEST_F(SessionRecordsOnFirebirdTest, RecordsReadKeepsRecordSecurityForPlainUsers) {
  const auto read = [&](const Ref<TServerSession>& session) {
    return Ids(session->RecordsRead(session->AcquireTransaction(), fSecrets, fMain, false, nullptr, nullptr, 0, false));
  };
  EXPECT_EQ(read(Bob()), Lines{kBobsRecord});
  EXPECT_EQ(read(Administrator()), (Lines{kBobsRecord, kAlicesRecord}));
  EXPECT_THROW(read(Session(kCarol, "carol")), EAccessDenied);
}

TEST_F(SessionRecordsOnFirebirdTest, ARecordTheUserMayNotAccessIsNotReturned) {
  const Ref<TServerSession> bob = Bob();
  const Ref<ITransaction> transaction = bob->AcquireTransaction();
  EXPECT_EQ(Count(bob->RecordRead(transaction, fMain, kBobsRecord)), 1);
  EXPECT_EQ(Count(bob->RecordRead(transaction, fSecrets, fMain, kBobsRecord)), 1);
  EXPECT_EQ(Count(bob->RecordRead(transaction, fMain, kMissing)), 0);
  EXPECT_THROW(bob->RecordRead(transaction, fMain, kAlicesRecord), EAccessDenied);
  EXPECT_THROW(bob->RecordRead(transaction, fSecrets, fMain, kAlicesRecord), EAccessDenied);
  EXPECT_THROW(bob->RecordRead(transaction, fSecrets, false, kAlicesRecord), EAccessDenied);
}

// The administration class's ID holds its access list in the same SYS$ACL
// table: a record may neither be created under it, which would grant its
// creator "Full" there, nor deleted, which would drop that list.
TEST_F(SessionRecordsOnFirebirdTest, TheAdministrationClassesIDIsNoRecordOfAnotherClass) {
  H().Insert(fMain, "SYS$ACL", {{"ID", Variant(kAdministration)}, {"ACL", Variant("root:Full")}});
  H().Insert(fMain, "SYS$GRANTEE_RIGHTS", {{"ID", Variant(kAdministration)}, {"GRANTEE", Variant(kRootGrantee)}});
  Grant(fVault, kWhole, kBob, "bob:Full");
  const Lines acls = Rows("SYS$ACL", {"ID", "ACL"});
  const Lines index = Rows("SYS$GRANTEE_RIGHTS", {"ID", "GRANTEE"});
  const Ref<TServerSession> bob = Bob();
  EXPECT_EQ(ErrorOf([&] {
              bob->RecordAdd(bob->AcquireTransaction(), fVault, kAdministration, ParametersFromArray({}), nullptr);
            }),
            std::string("ID ") + kAdministration + " cannot be used for a new object");
  // Bob's class-wide "Full" lets the delete through the check; the record
  // service finds no VAULT record of that ID and leaves its rows alone.
  bob->RecordDelete(bob->AcquireTransaction(), fVault, kAdministration, false, nullptr);
  EXPECT_EQ(Rows("SYS$ACL", {"ID", "ACL"}), acls);
  EXPECT_EQ(Rows("SYS$GRANTEE_RIGHTS", {"ID", "GRANTEE"}), index);

  // A fresh ID goes through, in upper case, and grants its creator.
  bob->RecordAdd(bob->AcquireTransaction(), fVault, "abcdef00000000000000000000000001", ParametersFromArray({}),
                 nullptr);
  EXPECT_EQ(Rows("VAULT", {"ID"}), Lines{"ID=ABCDEF00000000000000000000000001"});
  EXPECT_EQ(Rows("SYS$ACL", {"ID", "ACL"}).size(), acls.size() + 1);
}

// Bob created class ALPHA and holds "Full" on its SYS$CLASS record; he still
// cannot rename it through a record edit on SYS$CLASS or on its root.
TEST_F(SessionRecordsOnFirebirdTest, AClassCreatorCannotRewriteItsClassRecord) {
  Add(fClassRegistry, kAlphaID, {{"NAME", Variant("ALPHA")}});
  Grant(fClassRegistry, kWhole, kBob, "bob:Full");
  Grant(fClassRegistry, kAlphaID, kBob, "bob:Full");
  const Ref<TServerSession> bob = Bob();
  const Ref<IParameters> rename = ParametersFromArray({{"NAME", Variant("SYS$ACL")}});
  for (const Ref<IDataClass>& dataClass : {fClassRegistry, fDataRoot}) {
    try {
      bob->RecordEdit(bob->AcquireTransaction(), dataClass, kAlphaID, rename, false, nullptr);
      ADD_FAILURE() << dataClass->GetName();
    } catch (const EAccessDenied& error) {
      EXPECT_STREQ(error.what(), "Data class definitions change only through the data-class requests");
    }
  }
  EXPECT_EQ(Rows("SYS$CLASS", {"ID", "NAME"}), Lines{std::string("ID=") + kAlphaID + " NAME=ALPHA"});

  const Ref<TServerSession> root = Administrator();
  root->RecordEdit(root->AcquireTransaction(), fClassRegistry, kAlphaID, rename, false, nullptr);
  EXPECT_EQ(Rows("SYS$CLASS", {"ID", "NAME"}), Lines{std::string("ID=") + kAlphaID + " NAME=SYS$ACL"});
}

TEST_F(SessionRecordsOnFirebirdTest, FinalizeNeedsTheFinalizeRightOfTheCatalogue) {
  const Ref<TServerSession> bob = Bob();
  const Ref<TServerSession> carol = Session(kCarol, "carol");
  EXPECT_EQ(ErrorOf([&] { carol->RecordFinalize(carol->AcquireTransaction(), fSecrets, kBobsRecord); }),
            "You do not have 'Finalize SECRETS' right granted on SECRETS");
  bob->RecordFinalize(bob->AcquireTransaction(), fSecrets, kBobsRecord);
  EXPECT_EQ(Rows("SYS$DATA", {"ID", "STATUS"}).front(), std::string("ID=") + kBobsRecord + " STATUS=8");

  Add(fNoFinal, kMissing, {{"TEXT", Variant("final?")}});
  Grant(fNoFinal, kWhole, kBob, "bob:Full");
  Grant(fNoFinal, kMissing, kBob, "bob:Full");
  EXPECT_EQ(ErrorOf([&] { bob->RecordFinalize(bob->AcquireTransaction(), fNoFinal, kMissing); }),
            "Right 'f' is not defined for NOFINAL");
}

}  // namespace
}  // namespace kz
