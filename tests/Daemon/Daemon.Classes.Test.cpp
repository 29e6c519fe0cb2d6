// The data-class requests in this process: real connections and sessions
// over a started server object on an embedded system database initialised
// as the run script does it. Before the tests, root registers the class
// SECRET (below SYS$DATA, one text field TEXT) and the user bob, who holds
// "c" on SYS$CLASS as a whole and nothing on SECRET. Classes bob adds are
// his ("Full"); root attaches them to the system storage, where their
// rights live.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.Data.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.Streams.h"
#include "DaemonHarness.h"
#include "InProcessServer.h"
#include "Server.Session.h"
#include "Server.Socket.ServerConnection.h"
#include "Server.h"
#include "Socket.Request.h"

namespace kz {
namespace {

using testing::ErrorOf;
using testing::TInProcessServer;
using testing::TNamedValues;

constexpr const char* kRootPassword = "Root-Secret-9";
constexpr const char* kBobPassword = "Bob-Secret-6";
constexpr const char* kBobID = "B0B00000000000000000000000000002";
constexpr const char* kSecretID = "0000000000000000000000000000EE01";
// As the object of a grant, this ID means the class itself instead of one of its records; bob's
// right on SYS$CLASS is given this way.
constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

// The object is only borrowed: AttributesText keeps its own reference until the text has been
// made.
std::string Serialized(TObject* object) { return ObjectToString(object, TParameter::kParameterOptions); }

// A definition text of the class with one text field per name.
std::string DefinitionText(const std::string& name, const std::vector<std::string>& fields = {"TEXT"}) {
  TClassDefinition definition;
  definition.SetName(name);
  // Field names go in as given, with no check here. The INJECTED case below relies on this to put
  // a malformed name before the server.
  for (const std::string& field : fields)
    definition.GetFields()->Add(field, "", field, TDataClassField::Kind::Data, TDataClassField::DataType::dtVarString,
                                Variant(), 80);
  return definition.ToString();
}

// The name doubles as the label. An empty base is passed on as it is, which the LOG$DEFAULT case
// uses.
std::string AttributesText(const std::string& name, const std::string& base, int32_t flags = 0) {
  const Ref<TParameters> list = New<TParameters>();
  list->Add("NAME", Variant(name));
  list->Add("BASE", Variant(base));
  list->Add("LABEL", Variant(name));
  list->Add("FLAGS", Variant(flags));
  return Serialized(list.get());
}

// A fixed log of one entry, whatever the request changes. Add sends it as "changedFields", while
// Delete sends it as "fields", the key under which Add and Edit send the class attributes.
std::string ChangeLogText() {
  const Ref<TLogAttributes> entry = New<TLogAttributes>();
  entry->AddOrUpdate("NAME", Variant("new"), Variant(""));
  return entry->ToString(false);
}

// The server and its database live for the whole suite, the two logins for one test. Classes a
// test leaves behind, such as ORDERS and PARTS, are still there for the next one, so each test
// needs class IDs and names of its own. The change stamp is static in the session class and thus
// shared as well: a test clears it just before the step it wants to observe.
class DataClassRequests : public ::testing::Test {
 protected:
  using TConnection = TKzSocketServerConnection;

  static void SetUpTestSuite() {
    fSystem = new testing::TInProcessSystem("data-class-requests", kRootPassword);
    fServer = &fSystem->Server();
    fServer->AddTextClass(kSecretID, "SECRET", 0);
    const Ref<IServerSession> root = fServer->Root();
    const Ref<IServiceCreatorNew> services = root->Service()->New();
    // The grantee must exist before its password can be set by ID. The password goes through
    // CryptPassword here, whereas SetUp logs in with the plain text.
    root->GranteeAdd(kBobID, "bob", "bob", "", true, 1, "", "", "", "", 0);
    services->GranteeService()->GranteeResetPassword(kBobID, CryptPassword(kBobPassword));
    services->SecurityManagementService()->RightsOnObjectGrant(root->AcquireTransaction(), fServer->Class("SYS$CLASS"),
                                                               kWhole, kBobID, "bob:c");
  }
  static void TearDownTestSuite() {
    // This pointer refers into fSystem, so it is dropped before its owner is deleted.
    fServer = nullptr;
    delete fSystem;
    fSystem = nullptr;
  }
  void SetUp() override {
    fConnections = std::make_unique<testing::TInProcessConnections>(fServer->Server());
    fBob = fConnections->LoggedIn("bob", kBobPassword, "bob-PC");
    fRoot = fConnections->LoggedIn("root", kRootPassword, "root-PC");
  }
  void TearDown() override {
    // The logouts are sent while fConnections still exists; the reset after them ends what carries
    // the connections.
    for (const Ref<TConnection>& connection : {fBob, fRoot}) Send(*connection, TRequests::Grantee::Logout, {});
    fConnections.reset();
  }

  // The caller owns the answer. In the nested form Failure(*Send(...)) it lives until the full
  // expression ends, which is enough because Failure returns its text by value.
  static std::unique_ptr<TSocketResponse> Send(TConnection& connection, int32_t number, const TNamedValues& params) {
    return testing::TInProcessConnections::Send(connection, number, 0, params);
  }
  // The answer's error description; empty when it succeeded.
  static std::string Failure(TSocketResponse& response) {
    // An answer that carries no "success" at all counts as failed, since the default is false.
    return response.Result("success", Variant(false)).AsBoolean() ? std::string() : ErrorOf(response).Description;
  }
  static std::string Add(TConnection& connection, const std::string& id, const std::string& name,
                         const std::string& base = "SYS$DATA", std::string definition = {}, int32_t flags = 0) {
    // An empty definition means the standard one with the single field TEXT. Layout and script are
    // derived from the name, so adding NOTES stores "layout of NOTES" and "script of NOTES", the
    // texts the first test expects back.
    if (definition.empty()) definition = DefinitionText(name);
    return Failure(*Send(connection, TRequests::DataClass::Add,
                         {{"ID", Variant(id)},
                          {"fields", Variant(AttributesText(name, base, flags))},
                          {"definition", Variant(definition)},
                          {"layout", Variant("layout of " + name)},
                          {"SCRIPT", Variant("script of " + name)},
                          {"changedFields", Variant(ChangeLogText())}}));
  }
  // The class's document version, as SYS$CLASS keeps it.
  static std::string Version(const std::string& id) {
    // Read through a root session, so the result does not depend on what bob may see. No row, or
    // more than one, gives an empty text.
    const Ref<IServerSession> root = fServer->Root();
    const Ref<IDataClass> definitions = fServer->Class("SYS$CLASS");
    const Ref<IData> row = root->RecordRead(root->AcquireTransaction(), definitions, false, id);
    return row && row->GetRecordsCount() == 1 ? VarToStr(row->GetValueByName(0, "VER")) : std::string();
  }
  // Rests on Version giving an empty text unless exactly one row is found.
  static bool HasClassRecord(const std::string& id) { return !Version(id).empty(); }
  // Attached to the system storage, where the rights of the class live.
  static void Attach(const std::string& name) {
    // The class is looked up by name, so it must have been added before. A failed assertion leaves
    // only this helper; the calling test goes on.
    const Ref<IDataClass> added = fServer->Class(name);
    ASSERT_TRUE(added) << name;
    fServer->Root()->Service()->New()->StorageService()->DataClassStorageAttach(
        added, fServer->Server().GetSystemStorage(), true, true, nullptr);
  }
  static Ref<TClassMetadatas> Metadata(TConnection& connection, const TNamedValues& params = {}) {
    // Without parameters this asks for every class the caller may read, with "ID" for a single
    // one. A failed request is reported here and yields an empty list, so Entry then finds
    // nothing.
    const auto answer = Send(connection, TRequests::DataClass::Metadata, params);
    EXPECT_EQ(Failure(*answer), "");
    const Ref<TClassMetadatas> list = New<TClassMetadatas>();
    list->FromString(VarToStr(answer->Result("meta", Variant("[]"))));
    return list;
  }
  // The result points into the list and is null when the ID is absent. Keep the list in a variable
  // if the entry is used beyond one expression.
  static TClassMetadata* Entry(TClassMetadatas& list, const std::string& id) {
    for (int32_t i = 0; i < list.Count(); ++i)
      if (list.Get(i)->GetId() == id) return list.Get(i);
    return nullptr;
  }
  static TDateTime Stamp() { return TServerSession::fClassesChangedAt.load(); }
  // Zero serves as "no change since": after clearing, a value above zero proves that the step in
  // between stamped, and zero that it did not.
  static void ClearStamp() { TServerSession::fClassesChangedAt.store(0); }

  static inline testing::TInProcessSystem* fSystem = nullptr;
  static inline TInProcessServer* fServer = nullptr;  // fSystem's
  std::unique_ptr<testing::TInProcessConnections> fConnections;
  Ref<TConnection> fBob, fRoot;
};

// The steps build on each other: the class added first is the one then read, locked, edited and
// finally deleted.
TEST_F(DataClassRequests, BobAddsEditsAndDeletesHisOwnClass) {
  const std::string id = "0000000000000000000000000000AB01";
  ClearStamp();
  ASSERT_EQ(Add(*fBob, id, "NOTES"), "");
  EXPECT_GT(Stamp(), 0);
  ASSERT_TRUE(fServer->Class("NOTES"));
  Attach("NOTES");

  // His class's texts; SECRET's are not his to read, root reads them.
  const Ref<TClassMetadatas> bobs = Metadata(*fBob);
  ASSERT_TRUE(Entry(*bobs, id));
  EXPECT_EQ(Entry(*bobs, id)->GetLayout(), "layout of NOTES");
  EXPECT_EQ(Entry(*bobs, id)->GetScript(), "script of NOTES");
  EXPECT_FALSE(Entry(*bobs, kSecretID));
  EXPECT_TRUE(Entry(*Metadata(*fRoot), kSecretID));
  // In a full listing a class bob may not read is silently left out; asked for by its ID, it is
  // refused with an error.
  EXPECT_EQ(Failure(*Send(*fBob, TRequests::DataClass::Metadata, {{"ID", Variant(kSecretID)}})),
            "You do not have 'Access' right granted on SECRET");

  // The edit releases bob's own lock on the class record.
  const Ref<ILockService> locks = fServer->Server().GetLockService();
  // The lock is entered under the holder's session ID, which is what tells bob's lock from root's
  // later on. IsLocked is asked by record ID alone and does not say who holds it.
  const auto lockClassRecord = [&](const Ref<TConnection>& holder) {
    const Ref<TRecordLockInfos> entry = New<TRecordLockInfos>();
    entry->Add()->SetID(id);
    const Ref<IServerSession> session = holder->GetSession();
    ASSERT_TRUE(locks->RecordsLock(session->ID(), session->Grantee()->GetName(), "PC", "127.0.0.1",
                                   Ref<IRecordLockInfos>(entry.get())));
  };
  // The version is read anew on each call, so edits in a row each send the one stored at that
  // moment. The definition adds the field NOTE to the TEXT the class began with.
  const auto edit = [&](const TNamedValues& more, const std::string& label) {
    TNamedValues params = {{"ID", Variant(id)},
                           {"VER", Variant(Version(id))},
                           {"fields", Variant(AttributesText("NOTES", "SYS$DATA"))},
                           {"definition", Variant(DefinitionText("NOTES", {"TEXT", "NOTE"}))},
                           {"layout", Variant(label)}};
    params.insert(params.end(), more.begin(), more.end());
    return Failure(*Send(*fBob, TRequests::DataClass::Edit, params));
  };
  lockClassRecord(fBob);
  ClearStamp();
  // With "unlock" false the edit is stored but bob's lock stays. The next edit leaves the
  // parameter out, and that releases the same lock.
  ASSERT_EQ(edit({{"unlock", Variant(false)}}, "second"), "");
  EXPECT_TRUE(locks->IsLocked(id));
  EXPECT_GT(Stamp(), 0);
  ASSERT_EQ(edit({}, "third"), "");
  EXPECT_FALSE(locks->IsLocked(id));
  EXPECT_EQ(Entry(*Metadata(*fBob, {{"ID", Variant(id)}}), id)->GetLayout(), "third");
  // Another session's lock stays for bob.
  lockClassRecord(fRoot);
  ASSERT_EQ(edit({}, "fourth"), "");
  EXPECT_TRUE(locks->IsLocked(id));
  // Root's lock would otherwise still be held when the class is deleted below.
  locks->RecordUnlock(id);

  // A rename onto a system table is refused and changes nothing.
  const auto renamed = Send(*fBob, TRequests::DataClass::Edit,
                            {{"ID", Variant(id)},
                             {"VER", Variant(Version(id))},
                             {"fields", Variant(AttributesText("SYS$GRANTEE", "SYS$DATA"))},
                             {"definition", Variant(DefinitionText("NOTES"))}});
  // Only the attributes ask for the new name, the definition still says NOTES; the error therefore
  // comes from checking the name in the attributes.
  EXPECT_EQ(Failure(*renamed), "You do not have access to table SYS$GRANTEE");
  EXPECT_TRUE(fServer->Class("NOTES"));

  ClearStamp();
  ASSERT_EQ(Failure(*Send(*fBob, TRequests::DataClass::Delete,
                          {{"ID", Variant(id)}, {"NAME", Variant("NOTES")}, {"fields", Variant(ChangeLogText())}})),
            "");
  EXPECT_GT(Stamp(), 0);
  // The server's registered classes and the stored SYS$CLASS record are checked separately, as one
  // could go without the other.
  EXPECT_FALSE(fServer->Class("NOTES"));
  EXPECT_FALSE(HasClassRecord(id));
}

// No plain user's class lies over a system or change-log table; a class
// over SYS$DATA is fine, and an administrator is not held to the rule.
// Names that the identifier rule refuses write nothing either.
TEST_F(DataClassRequests, SystemTablesAndBadNamesWriteNothing) {
  // An empty definition lets Add build the standard one; an empty error means that only part of
  // the message is compared. The lower-case row shows that the check ignores case but repeats the
  // name as sent, and OVERLAY has a harmless name and fails by its base alone.
  const struct {
    const char* name;
    const char* base;
    std::string definition;
    std::string error;
  } refused[] = {
      {"SYS$ACL", "SYS$DATA", "", "You do not have access to table SYS$ACL"},
      {"sys$acl", "SYS$DATA", "", "You do not have access to table sys$acl"},
      {"LOG$DEFAULT", "", "", "You do not have access to table LOG$DEFAULT"},
      {"OVERLAY", "SYS$GRANTEE", "", "You do not have access to table SYS$GRANTEE"},
      {"A$V", "SYS$DATA", "", "The data class name A$V ends in $V, which names a version, file or access table."},
      {"INJECTED", "SYS$DATA", DefinitionText("INJECTED", {"x\"; drop table y; --"}), ""},
  };
  int serial = 0;
  for (const auto& c : refused) {
    // Each row gets its own 32-digit ID, the first ending in BC01 and the sixth in BC06, so a
    // record written by one row cannot be mistaken for another's.
    const std::string id = fmt::format("0000000000000000000000000000BC{:02X}", ++serial);
    // Cleared for each row, so that the zero expected at the end of the loop speaks for this row
    // alone.
    ClearStamp();
    const std::string error = Add(*fBob, id, c.name, c.base, c.definition);
    if (c.error.empty())
      EXPECT_NE(error.find("is not a valid"), std::string::npos) << c.name << ": " << error;
    else
      EXPECT_EQ(error, c.error) << c.name;
    EXPECT_FALSE(fServer->Class(c.name)) << c.name;
    EXPECT_FALSE(HasClassRecord(id)) << c.name;
    EXPECT_EQ(Stamp(), 0) << c.name;
  }

  const std::string documents = "0000000000000000000000000000BD01", system = "0000000000000000000000000000BD02";
  EXPECT_EQ(Add(*fBob, documents, "LETTERS", "SYS$DATA", "", 0x200), "");
  EXPECT_TRUE(fServer->Class("LETTERS"));
  // The base defaults to SYS$DATA, so only the SYS$ prefix is at issue, the one bob was refused
  // for above.
  EXPECT_EQ(Add(*fRoot, system, "SYS$X"), "");
  EXPECT_TRUE(fServer->Class("SYS$X"));
  // The database outlives the test, so both classes are removed again. Root deletes bob's class
  // too, and neither request sends a change log.
  for (const auto& [id, name] : {std::pair{documents, "LETTERS"}, std::pair{system, "SYS$X"}})
    EXPECT_EQ(Failure(*Send(*fRoot, TRequests::DataClass::Delete, {{"ID", Variant(id)}, {"NAME", Variant(name)}})), "")
        << name;
}

// Dependencies and the metadata and script writes of a class bob owns; the
// reads and the dependency edit leave the stamp alone.
TEST_F(DataClassRequests, DependenciesMetadataAndScript) {
  const std::string orders = "0000000000000000000000000000CD01", parts = "0000000000000000000000000000CD02";
  ASSERT_EQ(Add(*fBob, orders, "ORDERS"), "");
  ASSERT_EQ(Add(*fBob, parts, "PARTS"), "");
  Attach("ORDERS");
  Attach("PARTS");

  // The two adds have stamped already. Cleared here, the stamp must still be zero after the
  // dependency edit, both dependency reads and the metadata read.
  ClearStamp();
  const auto edited = Send(*fBob, TRequests::DataClass::DependencyEdit,
                           {{"CLASS_NAME", Variant("ORDERS")},
                            {"REF_CLASS_NAME", Variant("PARTS")},
                            {"LABEL", Variant("Part")},
                            {"JS", Variant("part")},
                            {"FIELD_NAME", Variant("TEXT")},
                            {"REF_FIELD_NAME", Variant("ID")},
                            {"REF_TYPE", Variant(1)},
                            {"DEPEND_RELATION", Variant(0)},
                            {"POS", Variant(4)}});
  ASSERT_EQ(Failure(*edited), "");
  // Relation 0 lists the references the class makes, relation 1 those made to it, seen from its
  // own side. The one stored link thus reads "ORDERS.TEXT -> PARTS.ID 1 4" for ORDERS and, with
  // the ends swapped, "PARTS.ID -> ORDERS.TEXT 1 4" for PARTS; type and position stay the same.
  const auto rows = [&](const char* cls, int relation) {
    const auto answer = Send(*fBob, TRequests::DataClass::DependencyRead,
                             {{"CLASS_NAME", Variant(cls)}, {"DEPEND_RELATION", Variant(relation)}});
    EXPECT_EQ(Failure(*answer), "");
    std::vector<std::string> found;
    // Anything but exactly one data set gives an empty list, so the comparison fails instead of
    // the test reading a part that is not there.
    if (answer->GetData().Count() != 1) return found;
    TStream* stream = answer->GetData().Get(0)->GetStream();
    // Loading starts at the current position, so the stream is first set back to its beginning.
    stream->SetPosition(0);
    const Ref<TData> data = New<TData>();
    data->LoadFromStream(*stream, TDataSerializationFormat::dsfBinary);
    for (int32_t row = 0; row < data->GetRecordsCount(); ++row)
      found.push_back(fmt::format(
          "{}.{} -> {}.{} {} {}", VarToStr(data->GetValueByName(row, "CLASS_NAME")),
          VarToStr(data->GetValueByName(row, "FIELD_NAME")), VarToStr(data->GetValueByName(row, "REF_CLASS_NAME")),
          VarToStr(data->GetValueByName(row, "REF_FIELD_NAME")), VarToStr(data->GetValueByName(row, "REF_TYPE")),
          VarToStr(data->GetValueByName(row, "POS"))));
    return found;
  };
  EXPECT_EQ(rows("ORDERS", 0), std::vector<std::string>{"ORDERS.TEXT -> PARTS.ID 1 4"});
  EXPECT_EQ(rows("PARTS", 1), std::vector<std::string>{"PARTS.ID -> ORDERS.TEXT 1 4"});
  // The list is not needed; the call is made to show that reading metadata leaves the stamp at
  // zero.
  Metadata(*fBob);
  EXPECT_EQ(Stamp(), 0);

  ASSERT_EQ(Failure(*Send(*fBob, TRequests::DataClass::MetadataSet,
                          {{"ID", Variant(orders)},
                           {"definition", Variant(DefinitionText("ORDERS"))},
                           {"layout", Variant("set layout")},
                           {"SCRIPT", Variant("set script")}})),
            "");
  EXPECT_GT(Stamp(), 0);
  ClearStamp();
  ASSERT_EQ(
      Failure(*Send(*fBob, TRequests::DataClass::Script, {{"ID", Variant(orders)}, {"SCRIPT", Variant("saved")}})), "");
  EXPECT_GT(Stamp(), 0);
  // The script request sent no layout, so the stored pair must be the layout of the first write
  // and the script of the second.
  const Ref<TClassMetadatas> metadata = Metadata(*fBob, {{"ID", Variant(orders)}});
  TClassMetadata* stored = Entry(*metadata, orders);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->GetLayout(), "set layout");
  EXPECT_EQ(stored->GetScript(), "saved");

  // SECRET is not bob's to change.
  EXPECT_EQ(Failure(*Send(*fBob, TRequests::DataClass::Script, {{"ID", Variant(kSecretID)}, {"SCRIPT", Variant("x")}})),
            "You do not have 'Change SECRET' right granted on SECRET");
  // No class has this ID, so the message can only repeat the ID, unlike the missing right on
  // SECRET, which is reported by name.
  EXPECT_EQ(Failure(*Send(*fBob, TRequests::DataClass::Script,
                          {{"ID", Variant("0000000000000000000000000000FFFE")}, {"SCRIPT", Variant("x")}})),
            "Data class 0000000000000000000000000000FFFE does not exist!");
}

}  // namespace
}  // namespace kz
