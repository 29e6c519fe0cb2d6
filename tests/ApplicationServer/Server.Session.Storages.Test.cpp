// The session's storage and schema operations over recording stand-ins:
// the log line comes first, then the storage-management check on the
// administration, then one call of a new storage service whose result comes
// back unchanged; the lists take the basic access check, and no password
// reaches the session's log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "../Support/PrivateTestRoots.h"
#include "../Support/SessionFacadeFakes.h"
#include "Common.Data.h"
#include "Common.Log.h"
#include "Common.Query.Schema.h"
#include "Common.StringList.h"

namespace kz {
namespace {

using testing::TCalls;

// Notes "Operation arg ..." in the fixture's call list; adds the message
// "note of <operation>" wherever the caller gave a list, then raises when
// fFailure is set.
class RecordingStorages final : public testing::FakeStorageServiceBase {
 public:
  // Keeps a bare pointer and owns nothing; the list must outlive this object.
  explicit RecordingStorages(TCalls* calls) : fCalls(calls) {}

  // Returns the same record set object on each call, so a test can compare pointers to prove that
  // the session neither copied nor replaced it.
  Ref<IData> StoragesRead() override {
    Note("StoragesRead", nullptr);
    return fRows;
  }
  // Differs from the form without an argument by the ID in the note, which shows which overload
  // the session chose.
  Ref<IData> StoragesRead(const std::string& dataClassID) override {
    Note("StoragesRead " + dataClassID, nullptr);
    return fRows;
  }
  // Both passwords are noted on purpose, to prove that they reach the service as given while the
  // log stays free of them. The two pool sizes are noted as well, so swapped arguments would show.
  // Unnamed parameters are not recorded, and a mix-up among them would go unnoticed here.
  void StorageAdd(const std::string& id, const std::string& type, const std::string& name, const std::string&,
                  const std::string&, bool, bool, const std::string&, const std::string& dataName,
                  const std::string& dataHost, const std::string&, const std::string& dataPassword,
                  const std::string&, bool, const std::string& dataDriver, int32_t dataPool, const std::string&,
                  const std::string&, const std::string&, const std::string& filePassword, const std::string&,
                  int32_t filePool) override {
    Note("StorageAdd " + id + " " + type + " " + name + " " + dataName + "@" + dataHost + " " + dataPassword + " " +
             dataDriver + " " + std::to_string(dataPool) + " " + filePassword + " " + std::to_string(filePool),
         nullptr);
  }
  // Notes fewer values than the add: the ID, the new name and the two passwords.
  void StorageEdit(const std::string& id, const std::string&, const std::string& name, const std::string&,
                   const std::string&, bool, bool, const std::string&, const std::string&, const std::string&,
                   const std::string&, const std::string& dataPassword, const std::string&, bool, const std::string&,
                   int32_t, const std::string&, const std::string&, const std::string&,
                   const std::string& filePassword, const std::string&, int32_t) override {
    Note("StorageEdit " + id + " " + name + " " + dataPassword + " " + filePassword, nullptr);
  }
  void StorageDelete(const std::string& id) override { Note("StorageDelete " + id, nullptr); }
  // The connection tests answer true and the backups false, so a session that returned a constant
  // instead of the service's answer would fail one of the two groups.
  bool StorageTestFileStorageConnection(const std::string& id) override {
    Note("StorageTestFileStorageConnection " + id, nullptr);
    return true;
  }
  bool StorageTestDataStorageConnection(const std::string& id) override {
    Note("StorageTestDataStorageConnection " + id, nullptr);
    return true;
  }
  bool StorageBackupDataStorage(const std::string& id, const std::string& path) override {
    Note("StorageBackupDataStorage " + id + " " + path, nullptr);
    return false;
  }
  bool StorageBackupFileStorage(const std::string& id, const std::string& path) override {
    Note("StorageBackupFileStorage " + id + " " + path, nullptr);
    return false;
  }
  // The two flags are noted in parameter order, createSchema then active; " yes no" therefore
  // means create the schema but do not activate.
  Ref<ISchemaVerifies> DataClassStorageAttach(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                              bool createSchema, bool active, TArrayString* messages) override {
    Note(Named("DataClassStorageAttach", dataClass, storage) + Flag(createSchema) + Flag(active), messages);
    return fVerifies;
  }
  bool DataClassStorageDetach(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage, bool deleteSchema,
                              TArrayString* messages) override {
    Note(Named("DataClassStorageDetach", dataClass, storage) + Flag(deleteSchema), messages);
    return true;
  }
  // The kinds are noted as their bit mask. A set of table and indices reads kinds=33, and table
  // alone reads kinds=1, so the indices account for 32.
  Ref<ISchemaVerifies> DataClassStorageCreate(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                              TSchemaKinds kinds, TArrayString* messages) override {
    Note(Named("DataClassStorageCreate", dataClass, storage) + " kinds=" + std::to_string(kinds.Bits()), messages);
    return fVerifies;
  }
  // Takes no message list, so its result is the text alone. It differs from the text of the alter
  // form, which exposes a session that forwards to the wrong one.
  std::string DataClassStorageCreateDDL(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                        TSchemaKinds kinds) override {
    Note(Named("DataClassStorageCreateDDL", dataClass, storage) + " kinds=" + std::to_string(kinds.Bits()), nullptr);
    return "create DDL";
  }
  std::string DataClassStorageAlterDDL(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                       TSchemaKinds kinds) override {
    Note(Named("DataClassStorageAlterDDL", dataClass, storage) + " kinds=" + std::to_string(kinds.Bits()), nullptr);
    return "alter DDL";
  }
  void DataClassStorageUpdate(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage, bool active) override {
    Note(Named("DataClassStorageUpdate", dataClass, storage) + Flag(active), nullptr);
  }
  // Fields come first and indices second, each in its own brackets, so {"TEXT"} passed as an index
  // would read "[] [TEXT]" and not match. The drop and rebuild forms below keep the same layout.
  Ref<ISchemaVerifies> DataClassSchemaAlter(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                            const TArrayString& fields, const TArrayString& indices,
                                            TArrayString* messages) override {
    Note(Named("DataClassSchemaAlter", dataClass, storage) + Names(fields) + Names(indices), messages);
    return fVerifies;
  }
  Ref<ISchemaVerifies> DataClassSchemaDrop(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                           const TArrayString& fields, const TArrayString& indices,
                                           TArrayString* messages) override {
    Note(Named("DataClassSchemaDrop", dataClass, storage) + Names(fields) + Names(indices), messages);
    return fVerifies;
  }
  Ref<ISchemaVerifies> DataClassSchemaRebuild(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                              const TArrayString& fields, const TArrayString& indices,
                                              TArrayString* messages) override {
    Note(Named("DataClassSchemaRebuild", dataClass, storage) + Names(fields) + Names(indices), messages);
    return fVerifies;
  }
  // Has no message list; the shared verify object is all that comes back.
  Ref<ISchemaVerifies> DataClassStorageVerify(const Ref<IDataClass>& dataClass,
                                              const Ref<IStorage>& storage) override {
    Note(Named("DataClassStorageVerify", dataClass, storage), nullptr);
    return fVerifies;
  }
  void DataClassDocumentSchema(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) override {
    Note(Named("DataClassDocumentSchema", dataClass, storage), nullptr);
  }
  void DataClassAccessSchema(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) override {
    Note(Named("DataClassAccessSchema", dataClass, storage), nullptr);
  }

  Ref<IData> fRows = testing::NewRecordSet({"ID"}, {});
  // All operations that return verifies hand out this one object, again for comparison by pointer.
  Ref<ISchemaVerifies> fVerifies = kz::New<TSchemaVerifies>(nullptr, nullptr, nullptr);
  // Stays on until a test resets it, and affects every operation because they all go through Note.
  bool fFailure = false;

 private:
  // The order matters: the call is noted, then the message is added, and the exception comes last,
  // so a failing operation still leaves both behind. The operation name has to be cut out before
  // the string is moved away. Without a space, find gives npos and the whole text is the name, as
  // for "StoragesRead".
  void Note(std::string call, TArrayString* messages) {
    const std::string operation = call.substr(0, call.find(' '));
    fCalls->push_back(std::move(call));
    if (messages) messages->push_back("note of " + operation);
    if (fFailure) throw EServerError("injected failure");
  }
  // A null class or storage is written as "-", so the note keeps its number of words and a lost
  // argument is visible.
  static std::string Named(const char* operation, const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) {
    return std::string(operation) + " " + (dataClass ? dataClass->GetName() : "-") + " " +
           (storage ? storage->GetName() : "-");
  }
  static std::string Flag(bool value) { return value ? " yes" : " no"; }
  // The text starts as " [", two characters long, so a longer text means a name is already there
  // and a comma is due. {"TEXT", "NOTE"} gives " [TEXT,NOTE]" and an empty list gives " []".
  static std::string Names(const TArrayString& names) {
    std::string text = " [";
    for (const std::string& name : names) text += (text.size() > 2 ? "," : "") + name;
    return text + "]";
  }
  TCalls* fCalls;  // the fixture's
};

class SessionStoragesTest : public testing::SessionFacadeTest {
 protected:
  // The base is set up first and torn down last, so the class is added and removed while the
  // base's registry is in place.
  void SetUp() override {
    SessionFacadeTest::SetUp();
    fRecorder = kz::New<RecordingStorages>(&fCalls);
    // fStorages and fRecorder are the same object: one is the interface view handed to the base,
    // the other keeps the switches and results in reach of the tests.
    fStorages = Ref<IStorageService>(fRecorder.get());
    fNotes = AddClass("0000000000000000000000000000A0A0", "NOTES", "Notes");
  }
  void TearDown() override {
    // Takes out the class that SetUp registered under this ID before the base cleans up.
    fClasses->Delete("0000000000000000000000000000A0A0");
    SessionFacadeTest::TearDown();
  }

  Ref<RecordingStorages> fRecorder;
  Ref<IDataClass> fNotes;
  Ref<IStorage> fMain = kz::New<testing::FakeStorage>("MAIN");
};

// One row per operation: its log line (empty for none), whether the
// storage-management right guards it, and the service call it forwards to.
struct TOperation {
  const char* name;
  // Takes bare pointers and wraps them inside the call, so a row depends on no fixture and can be
  // run against any session.
  std::function<void(TServerSession&, IDataClass*, IStorage*)> call;
  // Compared letter for letter, so the text must follow the session's wording and spelling
  // exactly.
  const char* logLine;
  bool guarded;
  // The full note that RecordingStorages makes, arguments included, not just the name of the
  // method.
  const char* serviceCall;
};

// Both tests that walk the table call this again for each session or run, so the rows hold no
// state. An expectation inside a row's lambda is reached when the call returns; when the guard
// raises it is skipped, and the refusal is judged by the test instead.
std::vector<TOperation> Operations() {
  using enum TSchemaKind;
  // These helpers capture nothing, and the rows copy them by value, so the rows stay valid after
  // this function has returned.
  const auto cls = [](IDataClass* c) { return Ref<IDataClass>(c); };
  const auto sto = [](IStorage* s) { return Ref<IStorage>(s); };
  return {
      {"StoragesRead", [](TServerSession& s, IDataClass*, IStorage*) { s.StoragesRead(); }, "", false,
       "StoragesRead"},
      {"StoragesRead of a class", [](TServerSession& s, IDataClass*, IStorage*) { s.StoragesRead("C1"); }, "",
       false, "StoragesRead C1"},
      {"StorageAdd",
       [](TServerSession& s, IDataClass*, IStorage*) {
         // The passwords differ from each other, and so do the pool sizes 4 and 2, so exchanging
         // the data and file arguments would change the expected note.
         s.StorageAdd("S1", "W", "ARCHIVE", "Archive", "d", false, false, "", "db", "host", "user", "pw-data", "UTF8",
                      true, "korvella.mysql.so", 4, "", "", "", "pw-file", "builtin", 2);
       },
       "Storage Adding: ARCHIVE", true, "StorageAdd S1 W ARCHIVE db@host pw-data korvella.mysql.so 4 pw-file 2"},
      {"StorageEdit",
       [](TServerSession& s, IDataClass*, IStorage*) {
         // The row of asterisks must arrive at the service untouched: the session forwards it like
         // any other password and does not interpret it.
         s.StorageEdit("S1", "W", "ARCHIVE2", "Archive", "d", false, false, "", "db", "host", "user", "******",
                       "UTF8", true, "korvella.mysql.so", 4, "", "", "", "pw-file", "builtin", 2);
       },
       "Storage Changing: ARCHIVE2", true, "StorageEdit S1 ARCHIVE2 ****** pw-file"},
      {"StorageDelete", [](TServerSession& s, IDataClass*, IStorage*) { s.StorageDelete("S1"); },
       "Storage Delete: S1", true, "StorageDelete S1"},
      {"StorageTestFileStorageConnection",
       [](TServerSession& s, IDataClass*, IStorage*) { EXPECT_TRUE(s.StorageTestFileStorageConnection("S1")); }, "",
       true, "StorageTestFileStorageConnection S1"},
      {"StorageTestDataStorageConnection",
       [](TServerSession& s, IDataClass*, IStorage*) { EXPECT_TRUE(s.StorageTestDataStorageConnection("S1")); }, "",
       true, "StorageTestDataStorageConnection S1"},
      {"StorageBackupDataStorage",
       [](TServerSession& s, IDataClass*, IStorage*) { EXPECT_FALSE(s.StorageBackupDataStorage("S1", "/b")); }, "",
       true, "StorageBackupDataStorage S1 /b"},
      {"StorageBackupFileStorage",
       [](TServerSession& s, IDataClass*, IStorage*) { EXPECT_FALSE(s.StorageBackupFileStorage("S1", "/b")); }, "",
       true, "StorageBackupFileStorage S1 /b"},
      {"DataClassStorageAttach",
       [=](TServerSession& s, IDataClass* c, IStorage* t) { s.DataClassStorageAttach(cls(c), sto(t), true, false, nullptr); },
       "Attach Class NOTES to storage MAIN", true, "DataClassStorageAttach NOTES MAIN yes no"},
      {"DataClassStorageDetach",
       [=](TServerSession& s, IDataClass* c, IStorage* t) {
         EXPECT_TRUE(s.DataClassStorageDetach(cls(c), sto(t), true, nullptr));
       },
       "DETACH Class NOTES from storage MAIN", true, "DataClassStorageDetach NOTES MAIN yes"},
      {"DataClassStorageCreate",
       [=](TServerSession& s, IDataClass* c, IStorage* t) {
         // Two kinds at once check that the whole set is passed on: 1 for the table plus 32 for
         // the indices is 33.
         s.DataClassStorageCreate(cls(c), sto(t), {sdkTable, sdkIndices}, nullptr);
       },
       "", true, "DataClassStorageCreate NOTES MAIN kinds=33"},
      {"DataClassStorageCreateDDL",
       [=](TServerSession& s, IDataClass* c, IStorage* t) {
         EXPECT_EQ(s.DataClassStorageCreateDDL(cls(c), sto(t), {sdkTable}), "create DDL");
       },
       "", true, "DataClassStorageCreateDDL NOTES MAIN kinds=1"},
      {"DataClassStorageAlterDDL",
       [=](TServerSession& s, IDataClass* c, IStorage* t) {
         // Uses a kind that the DDL row above does not, bit value 2, so the two rows cannot pass
         // by a fixed mask.
         EXPECT_EQ(s.DataClassStorageAlterDDL(cls(c), sto(t), {sdkPrimaryKeys}), "alter DDL");
       },
       "", true, "DataClassStorageAlterDDL NOTES MAIN kinds=2"},
      {"DataClassStorageUpdate",
       [=](TServerSession& s, IDataClass* c, IStorage* t) { s.DataClassStorageUpdate(cls(c), sto(t), true); },
       "Update Class NOTES on storage MAIN", true, "DataClassStorageUpdate NOTES MAIN yes"},
      {"DataClassSchemaAlter",
       [=](TServerSession& s, IDataClass* c, IStorage* t) {
         s.DataClassSchemaAlter(cls(c), sto(t), {"TEXT"}, {"IX_NOTES"}, nullptr);
       },
       "", true, "DataClassSchemaAlter NOTES MAIN [TEXT] [IX_NOTES]"},
      {"DataClassSchemaDrop",
       [=](TServerSession& s, IDataClass* c, IStorage* t) {
         // Two fields and no index cover the comma and the empty list in one row.
         s.DataClassSchemaDrop(cls(c), sto(t), {"TEXT", "NOTE"}, {}, nullptr);
       },
       "", true, "DataClassSchemaDrop NOTES MAIN [TEXT,NOTE] []"},
      {"DataClassSchemaRebuild",
       [=](TServerSession& s, IDataClass* c, IStorage* t) {
         // The reverse case, no fields and one index, shows that an empty first list does not
         // shift the second into its place.
         s.DataClassSchemaRebuild(cls(c), sto(t), {}, {"IX_NOTES"}, nullptr);
       },
       "Schma Rebuild Class NOTES on storage MAIN", true, "DataClassSchemaRebuild NOTES MAIN [] [IX_NOTES]"},
      {"DataClassStorageVerify",
       [=](TServerSession& s, IDataClass* c, IStorage* t) { s.DataClassStorageVerify(cls(c), sto(t)); }, "", true,
       "DataClassStorageVerify NOTES MAIN"},
      {"DataClassDocumentSchema",
       [=](TServerSession& s, IDataClass* c, IStorage* t) { s.DataClassDocumentSchema(cls(c), sto(t)); }, "", true,
       "DataClassDocumentSchema NOTES MAIN"},
      {"DataClassAccessSchema",
       [=](TServerSession& s, IDataClass* c, IStorage* t) { s.DataClassAccessSchema(cls(c), sto(t)); }, "", true,
       "DataClassAccessSchema NOTES MAIN"},
  };
}

// A user with the basic access but without "s": every guarded operation
// logs its line, is refused on the administration as a whole and reaches no
// service; the two lists go through. With "s" every one goes through.
TEST_F(SessionStoragesTest, EveryOperationLogsThenChecksThenForwardsOnce) {
  const std::string whole(kWhole);
  for (const TOperation& op : Operations()) {
    SCOPED_TRACE(op.name);
    // A new session for each row, so its log lines start empty and belong to this operation alone.
    const Ref<testing::FacadeSession> bob = Session("bob");
    fSecurity->fAccess = {whole};
    // Every right but "s" is allowed on the whole, so a guard that asked for c, w or d instead
    // would let the call through and fail the test.
    fSecurity->fAllowed = {whole + "/c", whole + "/w", whole + "/d"};
    // The first character decides: an empty log line means that no line at all is expected, not
    // one empty line.
    const TCalls logged = *op.logLine ? TCalls{op.logLine} : TCalls{};
    // The note expected from the security side: a guarded operation asks for "s" on the
    // administration as a whole, a list asks for access on the same object.
    const std::string check = op.guarded ? "s? " + whole : "access? " + whole;

    const std::string outcome = Outcome([&] { op.call(*bob, fNotes.get(), fMain.get()); });
    if (op.guarded) {
      EXPECT_EQ(outcome, "You do not have 'Manage storages' right granted on Users and Groups");
      // The check is the sole entry, so the refused operation never got to the service. Taken also
      // empties the list, which is why the second run below starts from nothing.
      EXPECT_EQ(Taken(), TCalls{check});
    } else {
      EXPECT_EQ(outcome, "done");
      EXPECT_EQ(Taken(), (TCalls{check, op.serviceCall}));
    }
    // The line is there even after a refusal, which proves that it is written before the check.
    EXPECT_EQ(bob->fLog->Lines, logged);

    // Replaces the set, so "s" is now the single right left. The access entry stays and keeps the
    // lists readable.
    fSecurity->fAllowed = {whole + "/s"};
    // The same session runs again, and its first line would otherwise be counted twice.
    bob->fLog->Lines.clear();
    EXPECT_EQ(Outcome([&] { op.call(*bob, fNotes.get(), fMain.get()); }), "done");
    // Check first, then one forward. A second service call or a repeated check would make the list
    // longer and fail here.
    EXPECT_EQ(Taken(), (TCalls{check, op.serviceCall}));
    EXPECT_EQ(bob->fLog->Lines, logged);
  }
}

// Administrators and sessions with security off pass every guard without
// a question to the security service; a session without the basic access
// does not even read the lists.
TEST_F(SessionStoragesTest, AdministratorsAndUnsecuredSessionsPassAndOthersNeedAccessToRead) {
  // With both sets empty, any question would be answered no, so a session can pass here just by
  // not asking.
  fSecurity->fAccess.clear();
  fSecurity->fAllowed.clear();
  const Ref<testing::FacadeSession> unsecured = Session("server", {}, "0000000000000000000000000000000F");
  // Has to follow the creation of the session, which is what makes this user exempt; neither its
  // name nor its groups do so in this test.
  unsecured->SetEnableSecurity(false);
  for (const Ref<testing::FacadeSession>& session : {Administrator(), unsecured}) {
    for (const TOperation& op : Operations()) {
      SCOPED_TRACE(std::string(op.name) + " by " + session->GetName());
      EXPECT_EQ(Outcome([&] { op.call(*session, fNotes.get(), fMain.get()); }), "done");
      // No check stands before the service call, so the security service was not asked at all.
      EXPECT_EQ(Taken(), TCalls{op.serviceCall});
    }
  }
  const Ref<testing::FacadeSession> anonymous = Session("anonymous", {}, kAnonymousID);
  EXPECT_EQ(Outcome([&] { anonymous->StoragesRead(); }), "You do not have 'Access' right granted on Users and Groups");
  // Reading the storages of one class is still checked on the administration, not on that class,
  // so the message names Users and Groups and not Notes.
  EXPECT_EQ(Outcome([&] { anonymous->StoragesRead(fNotes->GetID()); }),
            "You do not have 'Access' right granted on Users and Groups");
  // Two access questions on the whole and no read: both lists were refused before the service was
  // called.
  EXPECT_EQ(Taken(), (TCalls{std::string("access? ") + kWhole, std::string("access? ") + kWhole}));
}

// The service's messages reach a caller's list, also when the service then
// raises; without a list the service is given none. Results come back as
// the service answered them.
TEST_F(SessionStoragesTest, MessagesAndResultsPassThroughUnchanged) {
  const Ref<testing::FacadeSession> admin = Administrator();
  TStringList messages;
  // Compares the bare pointers, so an equal copy would not do; the session has to return the very
  // object it got.
  EXPECT_EQ(admin->DataClassStorageAttach(fNotes, fMain, true, true, &messages).get(), fRecorder->fVerifies.get());
  EXPECT_EQ(admin->DataClassSchemaRebuild(fNotes, fMain, {}, {}, &messages).get(), fRecorder->fVerifies.get());
  EXPECT_EQ(admin->StoragesRead().get(), fRecorder->fRows.get());
  // From here each service call raises after it has left its message, as Note does.
  fRecorder->fFailure = true;
  // The text of the service's exception comes out unchanged, neither wrapped nor swallowed by the
  // session.
  EXPECT_EQ(Outcome([&] { admin->DataClassStorageDetach(fNotes, fMain, false, &messages); }), "injected failure");
  // Three operations wrote into one list: messages are appended in call order, and the failing
  // detach still added its own.
  EXPECT_EQ(messages.ToStringArray(), (std::vector<std::string>{"note of DataClassStorageAttach",
                                                                "note of DataClassSchemaRebuild",
                                                                "note of DataClassStorageDetach"}));
  fRecorder->fFailure = false;
  // Drops the calls noted so far, so the next comparison sees just the alter.
  Taken();
  // With a null list the recorder adds no message, and the call has to finish normally all the
  // same.
  EXPECT_EQ(Outcome([&] { admin->DataClassSchemaAlter(fNotes, fMain, {"TEXT"}, {}, nullptr); }), "done");
  EXPECT_EQ(Taken(), TCalls{"DataClassSchemaAlter NOTES MAIN [TEXT] []"});
}

// The log lines as the session's log file holds them: the names of add and
// edit, never a password given to either, refused or not.
TEST_F(SessionStoragesTest, TheSessionLogFileNamesTheStorageButNoPassword) {
  // The process log loads the log settings when first asked for; that
  // comes first, so the level set here holds.
  Log();
  // The level is shared by all logs of the process, so it is saved here and put back once the file
  // has been written.
  const TLogLevels saved = TLog::LogLevel();
  TLog::SetLogLevel(TLogLevels({TLogLevel::llError, TLogLevel::llOperation}));
  // Ends in a slash because it is handed over as a folder prefix.
  const std::string folder = testing::PrivateTestRoot() + "storage-facade-log/";
  std::filesystem::create_directories(folder);
  const Ref<TLog> log = kz::New<TLog>("storage-facade", folder, "korvella.test");
  const std::string whole(kWhole);
  // The refused round comes first and the allowed one second, so the file covers both, and the
  // last call noted is the allowed edit.
  for (const bool allowed : {false, true}) {
    const Ref<testing::FacadeSession> bob = Session("bob");
    // Both sessions write to the same log object, so one file collects the lines of both rounds.
    bob->fRealLog = Ref<ILog>(log.get());
    fSecurity->fAllowed = allowed ? std::set<std::string>{whole + "/s"} : std::set<std::string>{};
    // The outcome is ignored on purpose: the first round is refused, the second is not, and the
    // file is what counts.
    Outcome([&] {
      // The four passwords of this test are all different, so a leaked one points to the operation
      // and the argument it came from.
      bob->StorageAdd("S1", "W", "LEDGER", "Ledger", "", false, false, "", "db", "host", "user", "Data-Secret-1",
                      "UTF8", true, "korvella.mysql.so", 2, "", "", "", "File-Secret-2", "builtin", 1);
    });
    Outcome([&] {
      bob->StorageEdit("S1", "W", "LEDGER2", "Ledger", "", false, false, "", "db", "host", "user", "Data-Secret-3",
                       "UTF8", true, "korvella.mysql.so", 2, "", "", "", "File-Secret-4", "builtin", 1);
    });
  }
  // Must come before the file is read, or lines still held in memory could be missing.
  log->Save();
  TLog::SetLogLevel(saved);
  std::ifstream file(TLog::LogFileName(folder, "korvella.test", "storage-facade"));
  // Reads the whole file. If it could not be opened the text would be empty, and the counts below
  // would then fail, so the search for passwords cannot succeed on nothing.
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::size_t adds = 0, edits = 0;
  // Each hit moves the start one character on, so the next search finds the following line. The
  // line break in the pattern makes sure that nothing is written after the name.
  for (std::size_t at = 0; (at = text.find("Storage Adding: LEDGER\n", at)) != std::string::npos; ++at) ++adds;
  for (std::size_t at = 0; (at = text.find("Storage Changing: LEDGER2\n", at)) != std::string::npos; ++at) ++edits;
  // Two lines for each operation: one from the refused round and one from the allowed round.
  EXPECT_EQ(adds, 2u) << text;
  EXPECT_EQ(edits, 2u) << text;
  for (const char* secret : {"Data-Secret-1", "File-Secret-2", "Data-Secret-3", "File-Secret-4"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // The service got them as given.
  EXPECT_NE(Taken().back().find("Data-Secret-3"), std::string::npos);
}

}  // namespace
}  // namespace kz
