// The grantee service's tests on real databases, written once and run on
// every database: a system storage and two more storages that replicate
// grantees (all three with the grantee tables and the shipped membership
// views), a fourth that does not and has no tables, the class SYS$CLASS on
// the system storage, the built-in groups and an administrator "admin1".
// Callers are real sessions with security on. The root session writes its
// SQL log to fSqlLog. A fixture derives from its database's test base and
// from TGranteeServiceTests, calls Open with its storage factory in SetUp
// and Close in TearDown, and expands KZ_GRANTEE_SERVICE_TESTS(fixture).
// Test-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.PasswordHash.h"
#include "Common.Security.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "ErrorOf.h"
#include "FakeLog.h"
#include "ProcessLog.h"
#include "Server.Service.Grantee.h"
#include "Server.Service.Storage.h"
#include "Server.Session.h"
#include "ServiceTestServer.h"
#include "ShippedFiles.h"

namespace kz::testing {

class TGranteeServiceTests {
 protected:
  // A grantee added with type 1 is expected to get a relation row to this group; one added with
  // type 2 is not.
  static constexpr const char* kAllUsers = "0000000000000000000000000000000E";
  static constexpr const char* kAdminGroup = "AD000000000000000000000000000000";
  static constexpr const char* kDevGroup = "DE000000000000000000000000000000";
  static constexpr const char* kAdmin1 = "AD000000000000000000000000000001";
  static constexpr const char* kBob = "B0B00000000000000000000000000000";
  static constexpr const char* kCarol = "CA000000000000000000000000000000";
  // Stands for an ordinary object that has an ACL but no grantee row. Tests that need its ACL
  // insert it themselves.
  static constexpr const char* kRecord = "1EC0D000000000000000000000000001";
  static constexpr const char* kAdministration = "00000000000000000000000000000004";

  // Order matters here: the root session must be in place before CreateGranteeTables and the later
  // reads, since both work through H().Root(), and the tables must exist before any grantee is
  // planted.
  void Open(TServiceTestServer::StorageFactory newStorage) {
    InstallShippedFiles();
    fHarness = std::make_unique<TServiceTestServer>(std::move(newStorage));
    const Ref<FakeServerSession> root = New<FakeServerSession>(&H().Server(), Ref<ILog>(fSqlLog.get()));
    H().Server().fSession = root;
    H().ServeSecurity(*root);
    fSystem = H().NewStorage("SYS");
    fCopy = H().NewStorage("COPY");
    fThird = H().NewStorage("THIRD");
    const Ref<IStorage> plain = H().NewStorage("PLAIN");
    plain->SetReplicateGrantees(false);
    H().Server().fStorages = Ref<IServerStorages>(New<TStorages>(&H().Server()).get());
    // PLAIN sits between COPY and THIRD on purpose of coverage: a write to all replicas has to
    // pass over it and still reach THIRD. As it has no grantee tables, a grantee statement sent
    // there would fail.
    for (const Ref<IStorage>& storage : {fSystem, fCopy, plain, fThird}) H().Server().fStorages->Append(storage);
    for (const Ref<IStorage>& storage : Replicas()) CreateGranteeTables(storage);
    fClass = H().AddClass("SYS$CLASS", {"NAME"});
    // The class is attached to the system storage alone, which is why the tests expect ACL rows
    // for new grantees in fSystem and none in fCopy.
    H().Attach(fClass, fSystem, false);
    for (const Ref<IStorage>& storage : Replicas()) {
      PlantGrantee(storage, kAllUsers, "users", 2);
      PlantGrantee(storage, kAdminGroup, "admin", 2);
      PlantGrantee(storage, kDevGroup, "dev", 2);
      PlantGrantee(storage, kAdmin1, "admin1", 1);
      PlantGrantee(storage, kBob, "bob", 1);
      // The only planted membership besides the self relations: admin1 is in the admin group,
      // while bob starts in no group.
      H().Insert(storage, "SYS$GRANTEE_RELATION",
                 {{"GRANTEE", Variant(kAdmin1)}, {"GRANTEE_PARENT", Variant(kAdminGroup)}});
    }
  }
  // Transactions are ended while the server still exists, then the sessions are released, and only
  // then is the harness closed. The null check lets this run when Open failed before creating the
  // harness, and lets it run twice.
  void Close() {
    for (const Ref<TServerSession>& session : fSessions) session->EndTransactions();
    fSessions.clear();
    if (fHarness) fHarness->Close();
    fHarness.reset();
  }
  TServiceTestServer& H() { return *fHarness; }
  std::vector<Ref<IStorage>> Replicas() { return {fSystem, fCopy, fThird}; }

  // The tables come from the storage service's own grantee schema and the views from the shipped
  // SQL for this driver's kind, so the tests run against the shipped definitions and not against
  // copies kept here.
  void CreateGranteeTables(const Ref<IStorage>& storage) {
    New<TStorageService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()))->GranteeSchema(storage)->Write();
    const Ref<IDataDriverTransaction> driver =
        Supports<IServerDataStorage>(storage->GetDataStorage())->AcquireTransaction(nullptr);
    for (const char* view : {"V_GRANTEE_MEMBERS", "V_GRANTEE_MEMBER_OF"}) {
      std::string statement = TServiceTestServer::ShippedStatement(driver->Kind(), view);
      // A statement that starts with a "set term" line loses that line, leaving the text after the
      // first newline for the driver. If there were no newline, npos + 1 would wrap to 0 and
      // nothing would be erased.
      if (statement.starts_with("set term")) statement.erase(0, statement.find('\n') + 1);
      driver->ExecuteDDL(statement, nullptr);
    }
  }
  // Inserts rows directly, past the service: no name check, no ACL and no password. That allows
  // states the service would refuse, such as a grantee present in one storage only.
  void PlantGrantee(const Ref<IStorage>& storage, const std::string& id, const std::string& name, int typ,
                    const std::string& dn = {}) {
    H().Insert(storage, "SYS$GRANTEE",
               {{"ID", Variant(id)}, {"NAME", Variant(name)}, {"TYP", Variant(int16_t(typ))},
                {"ENABLED", Variant(std::string("T"))}, {"DSDN", Variant(dn)}});
    // Every planted grantee is its own parent, the same self relation that GranteeAdd is expected
    // to write. The membership reads must filter it out again.
    H().Insert(storage, "SYS$GRANTEE_RELATION", {{"GRANTEE", Variant(id)}, {"GRANTEE_PARENT", Variant(id)}});
  }

  // A session with security on, of a grantee of these groups.
  Ref<TServerSession> SessionOf(const std::string& id, const std::string& name,
                                std::vector<std::string> groups = {}) {
    // Numbers follow the count of sessions kept so far: the first gets 10, the next 11. They stay
    // distinct because fSessions only grows until Close.
    const Ref<TServerSession> session = New<TServerSession>(H().ServerRef(), int64_t(fSessions.size() + 10));
    TServerSession::TGranteeFields fields;
    fields.ID = id;
    fields.Name = name;
    // Membership is given to the session as group names and is not looked up in
    // SYS$GRANTEE_RELATION. A caller is therefore an administrator because "admin" is passed here,
    // whatever the tables say.
    fields.MemberOfNames = std::move(groups);
    session->SetGranteeFields(fields);
    session->SetEnableSecurity(true);
    fSessions.push_back(session);
    return session;
  }
  // Goes through the session's service facade, so the facade's own checks apply before those of
  // the grantee service.
  Ref<IGranteeService> ServiceOf(const Ref<TServerSession>& session) {
    return session->Service()->New()->GranteeService();
  }
  // Every call opens a new session, so two consecutive Admin() calls share no session state.
  Ref<IGranteeService> Admin() { return ServiceOf(SessionOf(kAdmin1, "admin1", {"admin"})); }
  Ref<IGranteeService> Bob() { return ServiceOf(SessionOf(kBob, "bob")); }
  // Builds the service directly on the root session, without the facade. Its statements go to
  // fSqlLog, which the password test searches afterwards.
  Ref<IGranteeService> Root() {
    return New<TGranteeService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()));
  }
  static void Add(const Ref<IGranteeService>& service, const std::string& id, const std::string& name,
                  uint16_t typ = 1) {
    service->GranteeAdd(id, name, "Label " + name, "", true, typ, "description", "occupation", "title",
                        name + "@example.org", 7);
  }
  // Sends a full set of values, not just the name. Leaving out dn passes an empty one, which
  // counts as a change for a grantee that has a DSDN.
  static void Edit(const Ref<IGranteeService>& service, const std::string& id, const std::string& name,
                   const std::string& dn = {}) {
    service->GranteeEdit(id, name, "New label", dn, false, 1, "d", "o", "t", "e", 3);
  }

  // Reads one storage as root, so the rows of the replicas never mix. An empty column name means
  // no condition, and the whole table is returned.
  Ref<IData> Select(const Ref<IStorage>& storage, const std::string& table, const std::string& column,
                    const std::string& value, const TArrayString& columns = {"*"}) {
    const Ref<IQuery> query = H().Root()->AcquireTransaction()->Query({storage}, table, "", false);
    if (!column.empty()) query->Where(column, TConditionOperator::coEqual, Variant(value), {});
    const std::vector<Ref<IData>> found = query->Select(columns);
    // An empty TData stands in when the query returns no data object, so callers can ask for the
    // record count without a null check.
    return found.empty() ? New<TData>() : found.front();
  }
  // Tells a missing row ("<no row>") from a row whose column holds nothing ("<null>"); a test for
  // a rolled-back insert needs the first, one for an unset password the second.
  std::string Field(const Ref<IStorage>& storage, const std::string& id, const std::string& column) {
    const Ref<IData> rows = Select(storage, "SYS$GRANTEE", "ID", id, {column});
    if (rows->GetRecordsCount() == 0) return "<no row>";
    const Variant value = rows->GetValueByName(0, column);
    return value.IsNull() || value.IsEmpty() ? "<null>" : VarToStr(value);
  }
  // "GRANTEE>GRANTEE_PARENT" of the grantee's relation rows, sorted.
  std::vector<std::string> Relations(const Ref<IStorage>& storage, const std::string& id) {
    const Ref<IData> rows = Select(storage, "SYS$GRANTEE_RELATION", "GRANTEE", id);
    std::vector<std::string> found;
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row)
      found.push_back(VarToStr(rows->GetValueByName(row, "GRANTEE")) + ">" +
                      VarToStr(rows->GetValueByName(row, "GRANTEE_PARENT")));
    // The query asks for no order, so sorting keeps the comparison independent of how each
    // database returns its rows.
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string Acl(const Ref<IStorage>& storage, const std::string& id) {
    const Ref<IData> rows = Select(storage, "SYS$ACL", "ID", id);
    return rows->GetRecordsCount() == 0 ? "<none>" : VarToStr(rows->GetValueByName(0, "ACL"));
  }
  int Count(const Ref<IStorage>& storage, const std::string& table, const std::string& column = {},
            const std::string& value = {}) {
    return Select(storage, table, column, value)->GetRecordsCount();
  }
  // Keeps the order of the rows, so comparing the result also checks the order the service
  // returned. A null data object gives an empty list.
  static std::vector<std::string> Names(const Ref<IData>& rows) {
    std::vector<std::string> names;
    for (int32_t row = 0; rows && row < rows->GetRecordsCount(); ++row)
      names.push_back(VarToStr(rows->GetValueByName(row, "NAME")));
    return names;
  }

  // ---------------------------------------------------------------------------

  void AnAddReachesEveryReplicatingStorageWithTheCreatorsAcl() {
    Add(Admin(), "0a000000000000000000000000000001", "JoHn");
    // The name begins with a UTF-8 encoded capital A umlaut. Its bytes must come back unchanged,
    // because lowering applies to ASCII letters only.
    Add(Admin(), "0A000000000000000000000000000002", "\xC3\x84rzte", 2);
    const std::string john = "0A000000000000000000000000000001", group = "0A000000000000000000000000000002";
    for (const Ref<IStorage>& storage : Replicas()) {
      SCOPED_TRACE(storage->GetName());
      EXPECT_EQ(Field(storage, john, "NAME"), "john") << "stored upper-case, name lowered";
      EXPECT_EQ(Field(storage, john, "ENABLED"), "T");
      EXPECT_EQ(Field(storage, john, "PWD"), "<null>");
      EXPECT_EQ(Field(storage, john, "EMAIL"), "JoHn@example.org");
      // The parent that starts with "00" sorts before the one that starts with "0A", so the users
      // group comes first in the expected list.
      EXPECT_EQ(Relations(storage, john), (std::vector<std::string>{john + ">" + kAllUsers, john + ">" + john}));
      EXPECT_EQ(Field(storage, group, "NAME"), "\xC3\x84rzte") << "only A to Z are lowered";
      EXPECT_EQ(Relations(storage, group), (std::vector<std::string>{group + ">" + group}));
    }
    EXPECT_EQ(Acl(fSystem, john), "admin1:Full");
    // One index row in SYS$GRANTEE_RIGHTS goes with the one ACL entry, "admin1:Full".
    EXPECT_EQ(Count(fSystem, "SYS$GRANTEE_RIGHTS", "ID", john), 1);
    EXPECT_EQ(Acl(fCopy, john), "<none>") << "SYS$CLASS works on the system storage alone";

    // A duplicate planted in the third storage fails the add everywhere.
    const std::string dup = "0A000000000000000000000000000003";
    // The first two replicas have no row with this ID and could take it on their own. Finding
    // nothing in them afterwards shows that a conflict in the third leaves no partial add behind.
    PlantGrantee(fThird, dup, "planted", 1);
    EXPECT_NE(ErrorOf([&] { Add(Admin(), dup, "dave"); }), "");
    EXPECT_EQ(Field(fSystem, dup, "NAME"), "<no row>");
    EXPECT_EQ(Field(fCopy, dup, "NAME"), "<no row>");
    EXPECT_EQ(Field(fThird, dup, "NAME"), "planted");
    EXPECT_EQ(Acl(fSystem, dup), "<none>");
  }

  // Both entry points, add and edit, must reject a bad name with the same message and without
  // touching a database.
  void NamesAreRefusedBeforeAnyStatement() {
    // Operations are logged for the length of this test; with them switched off, an empty log
    // would prove nothing.
    const TLogLevelsScope levels({TLogLevel::llError, TLogLevel::llOperation});
    const Ref<FakeLog> log = New<FakeLog>();
    const Ref<FakeServerSession> logged = H().NewSession(kAdmin1, "admin1", true, Ref<ILog>(log.get()));
    const Ref<IGranteeService> service = New<TGranteeService>(H().ServerRef(), Ref<IServerSession>(logged.get()));
    const std::string id = "0B000000000000000000000000000001";
    // The separators matter because an ACL is text like "admin1:w;bob:w,r": a name such as
    // "x:Full" would read as an entry of its own. The literals with \x85 are split before the "b"
    // because b is a hex digit and would otherwise become part of the escape.
    const struct {
      std::string name;
      const char* message;
    } cases[] = {
        {std::string(21, 'n'), "Grantee name length must not exceed 20 characters: nnnnnnnnnnnnnnnnnnnnn"},
        {"a;b", "Grantee name contains characters that are not allowed: a;b"},
        {"x:Full", "Grantee name contains characters that are not allowed: x:Full"},
        {"a,b", "Grantee name contains characters that are not allowed: a,b"},
        {"a#b", "Grantee name contains characters that are not allowed: a#b"},
        {"../x", "Grantee name contains characters that are not allowed: ../x"},
        {"..", "Grantee name contains characters that are not allowed: .."},
        {".", "Grantee name contains characters that are not allowed: ."},
        {"a\\b", "Grantee name contains characters that are not allowed: a\\b"},
        {"a\tb", "Grantee name contains characters that are not allowed: a\tb"},
        {"a\xC2\x85" "b", "Grantee name contains characters that are not allowed: a\xC2\x85" "b"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(ErrorOf([&] { Add(service, id, c.name); }), c.message) << c.name;
      EXPECT_EQ(ErrorOf([&] { Edit(service, kBob, c.name); }), c.message) << c.name;
    }
    EXPECT_EQ(log->Lines, std::vector<std::string>{}) << "no statement ran";
    // Twenty characters is the longest name accepted, against 21 in the first case. The ID is the
    // one used in the refused adds, so success also shows that none of them left a row.
    Add(service, id, std::string(20, 'n'));
    EXPECT_EQ(Field(fThird, id, "NAME"), std::string(20, 'n'));
    // This session came from H().NewSession and is not in fSessions, so Close would not end its
    // transactions.
    logged->fTransactions->Clear();
  }

  // Reserved names are compared without regard to case, while the message repeats the name as the
  // caller wrote it ("Admin").
  void ReservedNamesAreAdministratorsOnly() {
    for (const char* name : {"root", "Admin"}) {
      EXPECT_EQ(ErrorOf([&] { Add(Bob(), "0C000000000000000000000000000001", name); }),
                std::string("Grantee name ") + name + " is reserved for administrators");
      // No row exists for kCarol in this test, so the refusal depends on the requested name alone.
      EXPECT_EQ(ErrorOf([&] { Edit(Bob(), kCarol, name); }),
                std::string("Grantee name ") + name + " is reserved for administrators");
    }
    EXPECT_EQ(Field(fSystem, "0C000000000000000000000000000001", "NAME"), "<no row>");
    // Here the new name is free, but the stored one is reserved. The message names "admin", the
    // current name, and so renaming cannot be used to take the group's name away.
    EXPECT_EQ(ErrorOf([&] { Edit(Bob(), kAdminGroup, "admins"); }),
              "Grantee name admin is reserved for administrators");
    EXPECT_EQ(Field(fSystem, kAdminGroup, "NAME"), "admin");
    Add(Admin(), "0C000000000000000000000000000001", "root");
    Edit(Admin(), kAdminGroup, "Admin");
    EXPECT_EQ(Field(fThird, "0C000000000000000000000000000001", "NAME"), "root");
  }

  void BothReadsMaskEveryPassword() {
    // Gives bob a real stored password to hide. The other grantees have none and must still show
    // the same mask, so a read does not reveal who has a password.
    Root()->GranteeResetPassword(kBob, CryptPassword("bob's secret"));
    const Ref<IData> all = Admin()->GranteesRead();
    const Ref<IData> users = Admin()->GranteesRead(1);
    // Five names, not fifteen: the grantees are read from one storage although three hold them.
    // With type 1 the groups drop out.
    EXPECT_EQ(Names(all), (std::vector<std::string>{"admin", "admin1", "bob", "dev", "users"}));
    EXPECT_EQ(Names(users), (std::vector<std::string>{"admin1", "bob"}));
    for (const Ref<IData>& rows : {all, users})
      for (int32_t row = 0; row < rows->GetRecordsCount(); ++row)
        EXPECT_EQ(VarToStr(rows->GetValueByName(row, "PWD")), "******") << row;
  }

  // The admin group has a self relation as well as admin1 as a member, so a read that kept self
  // relations would list "admin" too.
  void MembershipReadsGiveTheTenColumnsWithoutTheSelfRelation() {
    const Ref<IData> members = Admin()->GranteeMembersRead(kAdminGroup, "ignored");
    EXPECT_EQ(Names(members), std::vector<std::string>{"admin1"});
    // Names accepts a null result, but the next statement dereferences it, so the test stops here
    // if there is none.
    ASSERT_TRUE(members);
    // Upper-cased first, since databases differ in the case they report for column names.
    EXPECT_EQ(AsciiUpperCase(members->GetFields().GetCommaText()),
              "ID,NAME,DSDN,LABEL,ENABLED,TYP,DESCRIPTION,OCCUPATION,TITLE,LOCKPER");
    EXPECT_EQ(Names(Admin()->GranteeMemberOfRead(AsciiLowerCase(kAdmin1), "")), std::vector<std::string>{"admin"});
    // A non-empty directory name sends the lookup to directory services, of which this server has
    // none configured, even though the ID is valid.
    EXPECT_EQ(ErrorOf([&] { Admin()->GranteeMemberOfRead(kAdmin1, "CN=admin1,DC=example"); }),
              "No directory-services storage is configured");
  }

  // An ACL is found by object ID alone. A new grantee created under an ID that already has one
  // would take over its rights, so such IDs are refused for administrators as well.
  void IDsThatWouldBorrowAnAclAreRefused() {
    H().Insert(fSystem, "SYS$ACL", {{"ID", Variant(kAdministration)}, {"ACL", Variant("admin:Full")}});
    H().Insert(fSystem, "SYS$ACL", {{"ID", Variant(kRecord)}, {"ACL", Variant("bob:w")}});
    for (const auto& service : {Bob(), Admin()})
      for (const std::string& id : {std::string(kAdministration), std::string(kRecord), std::string("12AB"),
                                    AsciiLowerCase(kRecord), fClass->GetID()})
        EXPECT_EQ(ErrorOf([&] { Add(service, id, "eve"); }), "ID " + id + " cannot be used for a new object");
    EXPECT_EQ(Acl(fSystem, kAdministration), "admin:Full");
    EXPECT_EQ(Acl(fSystem, kRecord), "bob:w");
    EXPECT_EQ(Count(fSystem, "SYS$GRANTEE", "NAME", "eve"), 0);
  }

  // Two kinds of protection are tested: relations to reserved groups cannot be changed, and
  // neither can the accounts of administrators or a grantee's directory name.
  void PlainSessionsCannotTouchAdministratorsAccounts() {
    // Bob may write the administration class, so the facade lets him
    // through: the service still refuses.
    EXPECT_EQ(ErrorOf([&] { Bob()->GranteeRelationAdd(kBob, kAdminGroup); }),
              "Grantee name admin is reserved for administrators");
    // The ID is passed in lower case and still resolves to "dev", so a different spelling does not
    // get past the check on the group's name.
    EXPECT_EQ(ErrorOf([&] { Bob()->GranteeRelationAdd(kBob, AsciiLowerCase(kDevGroup)); }),
              "Grantee name dev is reserved for administrators");
    EXPECT_EQ(ErrorOf([&] { Bob()->GranteeRelationDelete(kAdmin1, kAdminGroup); }),
              "Grantee name admin is reserved for administrators");
    EXPECT_EQ(Relations(fSystem, kBob), (std::vector<std::string>{std::string(kBob) + ">" + kBob}));
    const std::string refused = "Only members of Administrators group can change this grantee!";
    EXPECT_EQ(ErrorOf([&] { Edit(Bob(), kAdmin1, "admin1"); }), refused);
    EXPECT_EQ(ErrorOf([&] { Bob()->GranteeDelete(kAdmin1); }), refused);
    EXPECT_EQ(ErrorOf([&] { Bob()->GranteeDelete(kAdminGroup); }), refused);
    // Carol is planted in the system storage only, so her fields are read from there below.
    PlantGrantee(fSystem, kCarol, "carol", 1, "CN=carol");
    // Clearing the directory name and replacing it are both refused. Further down the same edit
    // with the unchanged "CN=carol" passes, which shows that the change of DSDN is what needs an
    // administrator.
    for (const char* dn : {"", "CN=other"})
      EXPECT_EQ(ErrorOf([&] { Edit(Bob(), kCarol, "carol", dn); }), refused) << dn;
    EXPECT_EQ(Field(fSystem, kAdmin1, "LABEL"), "<null>");
    EXPECT_EQ(Field(fSystem, kCarol, "DSDN"), "CN=carol");
    Edit(Bob(), kCarol, "carol", "CN=carol");
    EXPECT_EQ(Field(fSystem, kCarol, "LABEL"), "New label");
    // An administrator may do all of it.
    Admin()->GranteeRelationAdd(kBob, kDevGroup);
    Edit(Admin(), kCarol, "carol", "");
    // Compared by inequality because a cleared value may read back as null or as an empty string,
    // depending on the database.
    EXPECT_NE(Field(fSystem, kCarol, "DSDN"), "CN=carol");
    EXPECT_EQ(Relations(fThird, kBob), (std::vector<std::string>{std::string(kBob) + ">" + kBob,
                                                                 std::string(kBob) + ">" + kDevGroup}));
    EXPECT_NE(ErrorOf([&] { Admin()->GranteeRelationAdd(kBob, kDevGroup); }), "") << "a duplicate relation";
    Admin()->GranteeRelationDelete(kBob, kDevGroup);
    Admin()->GranteeRelationDelete(kBob, kDevGroup);  // a missing one: nothing to do
    EXPECT_EQ(Relations(fCopy, kBob), (std::vector<std::string>{std::string(kBob) + ">" + kBob}));
  }

  void ADeleteCascadesAndClearsTheGranteesAclEntries() {
    // Bob has two entries, a grant and a denial, around which admin1's must survive: after the
    // delete the ACL has to read exactly "admin1:w".
    H().Insert(fSystem, "SYS$ACL", {{"ID", Variant(kRecord)}, {"ACL", Variant("admin1:w;bob:w,r;bob:-d")}});
    // Both index rows belong to the record, which gives the count of 2 expected after the delete
    // with the record's own ID.
    for (const char* grantee : {kAdmin1, kBob})
      H().Insert(fSystem, "SYS$GRANTEE_RIGHTS", {{"GRANTEE", Variant(grantee)}, {"ID", Variant(kRecord)}});
    // A record's ID is no grantee: its ACL and index stay.
    Admin()->GranteeDelete(kRecord);
    EXPECT_EQ(Count(fSystem, "SYS$GRANTEE_RIGHTS", "ID", kRecord), 2);

    Admin()->GranteeDelete(AsciiLowerCase(kBob));
    for (const Ref<IStorage>& storage : Replicas()) {
      SCOPED_TRACE(storage->GetName());
      EXPECT_EQ(Field(storage, kBob, "NAME"), "<no row>");
      EXPECT_EQ(Count(storage, "SYS$GRANTEE_RELATION", "GRANTEE", kBob), 0);
      EXPECT_EQ(Count(storage, "SYS$GRANTEE_RIGHTS", "GRANTEE", kBob), 0);
    }
    EXPECT_EQ(Acl(fSystem, kRecord), "admin1:w");
    // ACL entries name grantees by name, not by ID. A leftover "bob:w" would therefore pass to
    // this new bob although his ID differs.
    Add(Admin(), "B0B00000000000000000000000000002", "bob");
    EXPECT_EQ(Acl(fSystem, kRecord).find("bob"), std::string::npos) << "the new bob inherits nothing";
    Admin()->GranteeDelete("FFFF0000000000000000000000000000");  // unknown: nothing happens
  }

  // Passwords travel to the service in CryptPassword form and are stored as Argon2id hashes. The
  // test follows that through reset, change and older stored values, then searches the logs for
  // every form of the secrets.
  void PasswordsAreHashedEverywhereAndChecked() {
    const TLogLevelsScope levels({TLogLevel::llError, TLogLevel::llOperation});
    PlantGrantee(fSystem, kCarol, "carol", 1);
    const std::string first = CryptPassword("first secret"), second = CryptPassword("second secret");
    Root()->GranteeResetPassword(kBob, first);
    Root()->GranteeResetPassword(kCarol, first);
    std::vector<std::string> stored;
    for (const Ref<IStorage>& storage : Replicas()) {
      stored.push_back(Field(storage, kBob, "PWD"));
      EXPECT_TRUE(stored.back().starts_with("$argon2id$")) << storage->GetName() << ": " << stored.back();
      EXPECT_TRUE(VerifyPassword("first secret", stored.back()));
    }
    // Both were reset with the same password, so equal values would mean a shared salt or none.
    EXPECT_NE(Field(fSystem, kCarol, "PWD"), Field(fSystem, kBob, "PWD")) << "a salt each";

    // The new password comes second and the old one third. Bob's password is "second secret"
    // afterwards, so the next call fails when it offers the first as the old one.
    Root()->GranteeChangePassword(kBob, second, first);
    EXPECT_TRUE(VerifyPassword("second secret", Field(fThird, kBob, "PWD")));
    EXPECT_EQ(ErrorOf([&] { Root()->GranteeChangePassword(kBob, first, first); }),
              "You can not change the pasword! Old password does not match!");
    // A password an older installation kept reversibly still counts.
    H().Root()->AcquireTransaction()->Query({fSystem}, "SYS$GRANTEE", "", false)
        ->Where("ID", TConditionOperator::coEqual, Variant(kCarol), {})
        ->Update(std::vector<TParameterRec>{{"PWD", Variant(CryptPassword("legacy secret"))}});
    Root()->GranteeChangePassword(kCarol, second, CryptPassword("legacy secret"));
    // The value planted above was not a hash; after the change the stored one verifies as a hash,
    // so changing a password also moves the account to the new format.
    EXPECT_TRUE(VerifyPassword("second secret", Field(fSystem, kCarol, "PWD")));

    // Dirk has a directory name and no stored password. The message he gets shows that the
    // directory check comes before the comparison of old passwords.
    PlantGrantee(fSystem, "D5000000000000000000000000000000", "dirk", 1, "CN=dirk");
    EXPECT_EQ(ErrorOf([&] { Root()->GranteeChangePassword("D5000000000000000000000000000000", first, first); }),
              "You can not change the pasword of an Active Directory user. Contact your Network Administrator!");
    EXPECT_EQ(ErrorOf([&] { Root()->GranteeResetPassword("D5000000000000000000000000000000", first); }),
              "You can not reset the pasword of an Active Directory user. Contact your Network Administrator!");
    EXPECT_EQ(ErrorOf([&] { Root()->GranteeResetPassword("FFFF0000000000000000000000000000", first); }),
              "User with id FFFF0000000000000000000000000000 does not exist");
    // No password yet: no old one matches, a reset sets the first.
    PlantGrantee(fSystem, "E0000000000000000000000000000000", "erin", 1);
    // The last two old values are an encrypted empty password and no value at all; neither may
    // count as a match for a password that was never set.
    for (const std::string& old : {first, CryptPassword(""), std::string()})
      EXPECT_EQ(ErrorOf([&] { Root()->GranteeChangePassword("E0000000000000000000000000000000", first, old); }),
                "You can not change the pasword! Old password does not match!");
    Root()->GranteeResetPassword("E0000000000000000000000000000000", first);
    EXPECT_TRUE(VerifyPassword("first secret", Field(fSystem, "E0000000000000000000000000000000", "PWD")));

    const std::string hash = Field(fSystem, kBob, "PWD");
    // Searched for are the plain secrets, their CryptPassword forms and bob's stored hash, since a
    // statement could expose any of them through its parameters.
    for (const std::string& line : fSqlLog->Lines)
      for (const std::string& secret :
           {std::string("first secret"), std::string("second secret"), first, second, hash})
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    // Without this, the loop above would pass on an empty log.
    EXPECT_FALSE(fSqlLog->Lines.empty()) << "the SQL log was written";
    // Nor the process log's file.
    const std::string processLog = ProcessLogText();
    for (const std::string& secret : {std::string("first secret"), std::string("second secret"), first, second, hash})
      EXPECT_EQ(processLog.find(secret), std::string::npos) << secret;
  }

  // An unknown ID changes nothing and raises no error here, unlike GranteeResetPassword, which
  // reports that the user does not exist.
  void ALanguageReachesEveryReplicatingStorage() {
    Root()->GranteeChangeLanguage(AsciiLowerCase(kBob), "de");
    for (const Ref<IStorage>& storage : Replicas()) EXPECT_EQ(Field(storage, kBob, "LANG"), "de");
    Root()->GranteeChangeLanguage("FFFF0000000000000000000000000000", "fr");
    EXPECT_EQ(Count(fSystem, "SYS$GRANTEE", "LANG", "fr"), 0);
  }

  std::unique_ptr<TServiceTestServer> fHarness;
  // Created with the fixture, before Open, because Open hands it to the root session.
  Ref<FakeLog> fSqlLog = New<FakeLog>();
  Ref<IStorage> fSystem, fCopy, fThird;
  Ref<IDataClass> fClass;
  // Holds only sessions made by SessionOf, and keeps them alive after the service call that used
  // them so that Close can end their transactions.
  std::vector<Ref<TServerSession>> fSessions;
};

// Each TEST_F becomes a class derived from the fixture and can therefore call the protected method
// of the same name. A new test method needs an entry here as well; without one it compiles but
// never runs.
#define KZ_GRANTEE_SERVICE_TESTS(Fixture)                                                              \
  TEST_F(Fixture, AnAddReachesEveryReplicatingStorageWithTheCreatorsAcl) {                             \
    AnAddReachesEveryReplicatingStorageWithTheCreatorsAcl();                                           \
  }                                                                                                    \
  TEST_F(Fixture, NamesAreRefusedBeforeAnyStatement) { NamesAreRefusedBeforeAnyStatement(); }          \
  TEST_F(Fixture, ReservedNamesAreAdministratorsOnly) { ReservedNamesAreAdministratorsOnly(); }        \
  TEST_F(Fixture, BothReadsMaskEveryPassword) { BothReadsMaskEveryPassword(); }                        \
  TEST_F(Fixture, MembershipReadsGiveTheTenColumnsWithoutTheSelfRelation) {                            \
    MembershipReadsGiveTheTenColumnsWithoutTheSelfRelation();                                          \
  }                                                                                                    \
  TEST_F(Fixture, IDsThatWouldBorrowAnAclAreRefused) { IDsThatWouldBorrowAnAclAreRefused(); }          \
  TEST_F(Fixture, PlainSessionsCannotTouchAdministratorsAccounts) {                                    \
    PlainSessionsCannotTouchAdministratorsAccounts();                                                  \
  }                                                                                                    \
  TEST_F(Fixture, ADeleteCascadesAndClearsTheGranteesAclEntries) {                                     \
    ADeleteCascadesAndClearsTheGranteesAclEntries();                                                   \
  }                                                                                                    \
  TEST_F(Fixture, PasswordsAreHashedEverywhereAndChecked) { PasswordsAreHashedEverywhereAndChecked(); } \
  TEST_F(Fixture, ALanguageReachesEveryReplicatingStorage) { ALanguageReachesEveryReplicatingStorage(); }

}  // namespace kz::testing
