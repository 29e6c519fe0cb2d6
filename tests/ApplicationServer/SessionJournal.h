// A real TServerSession over stand-ins that note every call in one
// journal, for the record and document facade tests: the security, record,
// document and change-log services are recorders, the lock service is the
// real one behind a noting wrapper, and the classes are real classes of a
// registry over a fake server. Test-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../Support/FakeServer.h"
#include "../Support/SessionFacadeFakes.h"
#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.RecordLockInfo.h"
#include "Common.Security.h"
#include "Common.Streams.h"
#include "Server.DataClasses.h"
#include "Server.Service.Lock.h"
#include "Server.Session.h"

namespace kz::testing {

using Journal = TCalls;

inline constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
// SetUp registers a class under this ID, without flags, but keeps no reference to it in the
// fixture.
inline constexpr const char* kAdministration = "00000000000000000000000000000004";
inline constexpr const char* kInvoices = "0000000000000000000000000000A001";
inline constexpr const char* kDataRoot = "0000000000000000000000000000D001";
inline constexpr const char* kClassRegistry = "0000000000000000000000000000D002";
// SetUp registers no class under this ID.
inline constexpr const char* kUnregistered = "0000000000000000000000000000DEAD";
// The record on which ExpectClassDefinitionWritesRefused grants its rights.
inline constexpr const char* kRecord = "1EC0D000000000000000000000000001";
// Of the classes made by SetUp, only the invoices carry this flag.
inline constexpr int32_t kSecured = 1024;

// Notes each call; the reads answer fRead and, by storage, report fFound.
class JournalData final : public TInterfacedObject, public IDataService {
 public:
  explicit JournalData(Journal* journal) : fJournal(journal) {}
  // Unlike the single reads, this one ignores fRead and answers an empty list. Only the security
  // switch reaches the journal, so a test can see whether the session asked for the check but not
  // which condition or sorting it passed.
  std::vector<Ref<IData>> RecordsRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, bool,
                                      const Ref<ICondition>&, const Ref<ISorting>&, int32_t,
                                      bool checkSecurity) override {
    fJournal->push_back(std::string("RecordsRead security=") + (checkSecurity ? "on" : "off"));
    return {};
  }
  // The three RecordRead overloads use different wording, so the journal shows which one the
  // session chose.
  Ref<IData> RecordRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&,
                        const std::string& id) override {
    fJournal->push_back("RecordRead by class " + id);
    return fRead;
  }
  // The caller's dataClass is overwritten even when fFound is null, so a test that needs a class
  // from this read has to set fFound as well as fRead.
  Ref<IData> RecordRead(const Ref<ITransaction>&, const Ref<IStorage>&, const std::string& id,
                        Ref<IDataClass>& dataClass) override {
    fJournal->push_back("RecordRead by storage " + id);
    dataClass = fFound;
    return fRead;
  }
  Ref<IData> RecordRead(const Ref<ITransaction>&, const Ref<IDataClass>&, bool, const std::string& id) override {
    fJournal->push_back("RecordRead archive " + id);
    return fRead;
  }
  // The write calls only leave a line: the parameters are dropped and fRead stays as it is, so a
  // read after a write does not show the change.
  void RecordAdd(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id,
                 const Ref<IParameters>&) override {
    fJournal->push_back("RecordAdd " + id);
  }
  void RecordEdit(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id,
                  const Ref<IParameters>&) override {
    fJournal->push_back("RecordEdit " + id);
  }
  void RecordDelete(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id) override {
    fJournal->push_back("RecordDelete " + id);
  }
  void RecordReplace(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id, const std::string& newID,
                     bool) override {
    // The old ID comes first, then the new one.
    fJournal->push_back("RecordReplace " + id + " " + newID);
  }
  void RecordMarkAsRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id, TDateTime) override {
    fJournal->push_back("RecordMarkAsRead " + id);
  }
  void RecordFinalize(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id) override {
    fJournal->push_back("RecordFinalize " + id);
  }
  // Null until a test sets it, so by default the single reads answer a null reference.
  Ref<IData> fRead;
  Ref<IDataClass> fFound;

 private:
  Journal* fJournal;  // not counted: the fixture's
};

// Notes every entry as "log action record name=value/old ...".
class JournalLog final : public TInterfacedObject, public ILogService {
 public:
  explicit JournalLog(Journal* journal) : fJournal(journal) {}
  void LogChanges(const Ref<IDataClass>&, const std::string& recordID, const std::string& action,
                  const Ref<ILogAttributes>& entry) override {
    // The new value stands before the slash and the old one after it. An action "edit" on record
    // "R1" that turns NAME from "a" into "b" gives "log edit R1 NAME=b/a". An entry without
    // attributes ends after the record ID, and the class is not noted.
    std::string line = "log " + action + " " + recordID;
    for (int32_t i = 0; i < entry->Count(); ++i)
      line += " " + entry->Get(i)->GetName() + "=" + VarToStr(entry->Get(i)->GetValue()) + "/" +
              VarToStr(entry->Get(i)->GetOldValue());
    fJournal->push_back(line);
    // Keeps the entry itself, for checks that the text line cannot serve. Each call replaces the
    // one before.
    fLast = entry;
  }
  Ref<ILogAttributes> fLast;  // the last entry written

 private:
  Journal* fJournal;  // not counted: the fixture's
};

// The real lock service; lock and unlock calls are noted first.
class JournalLocks final : public TInterfacedObject, public ILockService {
 public:
  JournalLocks(Journal* journal, Ref<TLockService> locks) : fJournal(journal), fLocks(std::move(locks)) {}
  bool RecordsLock(int64_t sessionID, const std::string& user, const std::string& computer,
                   const std::string& ipAddress, const Ref<IRecordLockInfos>& lockInfos) override {
    // Noted before the real service decides, so a lock that is turned down leaves the same line as
    // one that is granted. A test has to look at the result to tell them apart.
    fJournal->push_back("lock" + Ids(lockInfos));
    return fLocks->RecordsLock(sessionID, user, computer, ipAddress, lockInfos);
  }
  bool RecordsUnlock(int64_t sessionID, const std::string& user, bool force,
                     const Ref<IRecordLockInfos>& lockInfos) override {
    fJournal->push_back("unlock" + Ids(lockInfos) + (force ? " forced" : ""));
    return fLocks->RecordsUnlock(sessionID, user, force, lockInfos);
  }
  // This call carries neither session nor user, hence the different wording from "unlock" with a
  // list.
  void RecordUnlock(const std::string& id) override {
    fJournal->push_back("unlock anyone's " + id);
    fLocks->RecordUnlock(id);
  }
  // From here on the calls are passed through without a line. A test that expects an exact journal
  // therefore does not see lock queries, nor the release of a whole session's or grantee's locks.
  void SessionUnlock(int64_t sessionID) override { fLocks->SessionUnlock(sessionID); }
  void GranteeUnlock(const std::string& name) override { fLocks->GranteeUnlock(name); }
  bool IsLocked(const std::string& id) override { return fLocks->IsLocked(id); }
  Ref<IRecordLockInfos> GetLockedRecords() override { return fLocks->GetLockedRecords(); }
  Ref<IRecordLockInfos> GetLockedRecords(const std::string& name) override { return fLocks->GetLockedRecords(name); }

 private:
  // Puts a space before each ID, so two records give "lock A B" and an empty list gives plain
  // "lock".
  static std::string Ids(const Ref<IRecordLockInfos>& list) {
    std::string ids;
    for (int32_t i = 0; i < list->Count(); ++i) ids += " " + list->Get(i)->GetID();
    return ids;
  }
  Journal* fJournal;  // not counted: the fixture's
  Ref<TLockService> fLocks;
};

// Notes each document call; the reads answer fVersions and fRead, a
// check-out fRead.
class JournalDocuments final : public TInterfacedObject, public IDocumentService {
 public:
  explicit JournalDocuments(Journal* journal) : fJournal(journal) {}
  // The " checkin" suffix appears only when the flag is set; the parameters and the file transfer
  // are not noted.
  void DocumentAdd(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id, const Ref<IParameters>&,
                   const Ref<IFileTransfer>&, bool checkIn) override {
    Note("DocumentAdd " + id + (checkIn ? " checkin" : ""));
  }
  void DocumentEdit(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id,
                    const std::string& versionID, const Ref<IParameters>&, const Ref<IFileTransfer>&,
                    bool checkIn) override {
    Note("DocumentEdit " + id + " " + versionID + (checkIn ? " checkin" : ""));
  }
  void DocumentDelete(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id) override {
    Note("DocumentDelete " + id);
  }
  // The versions are joined by a dot, so major 2 and minor 1 end the line with "2.1". The last
  // text argument is left out.
  void DocumentCheckIn(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id,
                       const std::string& versionID, int32_t major, int32_t minor, const std::string&) override {
    Note("DocumentCheckIn " + id + " " + versionID + " " + std::to_string(major) + "." + std::to_string(minor));
  }
  // Of the version arguments only the working version's ID is noted.
  Ref<IData> DocumentCheckOut(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id,
                              const std::string&, const std::string& workingVersionID, const std::string&) override {
    Note("DocumentCheckOut " + id + " " + workingVersionID);
    return fRead;
  }
  void DocumentUndoCheckOut(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id,
                            const std::string&) override {
    Note("DocumentUndoCheckOut " + id);
  }
  void DocumentFinalize(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id,
                        const std::vector<std::string>&) override {
    Note("DocumentFinalize " + id);
  }
  void DocumentPack(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id,
                    const std::vector<std::string>&) override {
    Note("DocumentPack " + id);
  }
  std::vector<Ref<IData>> DocumentVersionsRead(const Ref<ITransaction>&, const Ref<IDataClass>&,
                                               const Ref<IStorage>&, const std::string& id) override {
    Note("DocumentVersionsRead " + id);
    return fVersions;
  }
  Ref<IData> FilesRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&,
                       const std::string& versionID) override {
    Note("FilesRead " + versionID);
    return fRead;
  }
  Ref<IData> FileVersionsRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&,
                              const std::string& fileID) override {
    Note("FileVersionsRead " + fileID);
    return fRead;
  }
  // Only filePath is filled in, as "/archive/" plus the ID; the other output arguments keep what
  // the caller put there. No file is created at that path.
  void FileRetrieve(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&,
                    const std::string& archiveID, std::string& filePath, bool, std::string&, bool,
                    TDocumentFileFlags&) override {
    Note("FileRetrieve " + archiveID);
    filePath = "/archive/" + archiveID;
  }
  // Shared by the check-out, FilesRead and FileVersionsRead. A test that needs different answers
  // has to change it between the calls.
  Ref<IData> fRead;
  std::vector<Ref<IData>> fVersions;

 private:
  void Note(std::string call) { fJournal->push_back(std::move(call)); }
  Journal* fJournal;  // not counted: the fixture's
};

// The members have the concrete types, so tests can reach fields such as fRead or fAllowed that
// the interfaces do not offer. Copying the struct copies only references: the fixture, Creator and
// Services all work on the same objects, and an answer set in the fixture is seen by sessions made
// earlier. The fixture initialises the members by position, so their order matters.
struct StandIns {
  Ref<FacadeSecurity> security;
  Ref<JournalData> data;
  Ref<JournalLog> log;
  Ref<JournalLocks> locks;
  Ref<JournalDocuments> documents;
};

class Services final : public FakeServiceCreatorNewBase {
 public:
  explicit Services(const StandIns& services) : fServices(services) {}
  Ref<ISecurityManagementService> SecurityManagementService() override {
    return Ref<ISecurityManagementService>(fServices.security.get());
  }
  Ref<IDataService> DataService() override { return Ref<IDataService>(fServices.data.get()); }
  Ref<IDocumentService> DocumentService() override { return Ref<IDocumentService>(fServices.documents.get()); }
  Ref<ILogService> LogService() override { return Ref<ILogService>(fServices.log.get()); }
  Ref<ILockService> LockService() override { return Ref<ILockService>(fServices.locks.get()); }
  StandIns fServices;
};

class Creator final : public TInterfacedObject, public IServiceCreator {
 public:
  explicit Creator(StandIns services) : fServices(std::move(services)) {}
  Ref<IServiceCreatorNew> New() override { return kz::New<Services>(fServices); }
  StandIns fServices;
};

// Runs the code of the real TServerSession and replaces only where its services come from.
class RecordSession final : public TServerSession {
 public:
  // The base constructor runs before fCreator exists, and a virtual call made from it would not
  // reach the override of Service() below.
  RecordSession(const Ref<IkzServer>& server, int64_t sessionID, const StandIns& services)
      : TServerSession(server, sessionID), fCreator(kz::New<Creator>(services)) {}
  Ref<IServiceCreator> Service() override { return Ref<IServiceCreator>(fCreator.get()); }
  Ref<Creator> fCreator;
};

// A test makes a session with Session(), grants rights with Allow(), sets the answers in
// fServices, calls the session and then compares fJournal with the lines it expects. The order of
// the lines is the order of the calls, across all recorders, because they write to one journal.
class TSessionJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fServer->fDataClasses = Ref<IServerDataClasses>(fClasses.get());
    // Reads fNow at each call, so a test moves time on by assigning fNow, even after the session
    // has been made.
    fServer->fSession->fClock = [this] { return fNow; };
    fInvoices = Register(kInvoices, "", "INVOICE", kSecured);
    Register(kAdministration, "", "ADMINISTRATION", 0);
    // Has to come before SYS$CLASS, which names SYS$DATA as its base.
    fDataRoot = Register(kDataRoot, "", "SYS$DATA", 0);
    fClassRegistry = Register(kClassRegistry, "SYS$DATA", "SYS$CLASS", 0);
  }
  // The server refers to the registry, and the registry was made with a reference to the server.
  // Dropping one side keeps the two from holding each other alive after the test.
  void TearDown() override { fServer->fDataClasses = nullptr; }

  // With no definition, the class has the default right catalogue.
  Ref<IDataClass> Register(const std::string& id, const std::string& base, const std::string& name, int32_t flags,
                           TClassDefinition* definition = nullptr) {
    TClassDefinition plain;
    if (!definition) definition = &plain;
    // Writes the name into the caller's own definition, which is therefore changed after the call.
    definition->SetName(name);
    // The registry takes the definition as text from a stream, so it is written out first;
    // changing the object later does not alter this stream.
    TStringStream stream(definition->ToString());
    return fClasses->Add(id, base, name, name, flags, &stream);
  }

  // A session of `name` with security on; "root" is an administrator.
  Ref<RecordSession> Session(const std::string& name, int64_t sessionID = 7) {
    const Ref<RecordSession> session = New<RecordSession>(Ref<IkzServer>(fServer.get()), sessionID, fServices);
    TServerSession::TGranteeFields fields;
    // The same grantee ID for every name: sessions made here differ by name, not by this ID.
    fields.ID = "000000000000000000000000000000B0";
    fields.Name = name;
    session->SetGranteeFields(fields);
    session->SetEnableSecurity(true);
    return session;
  }
  // The key is "object/right", so Allow(kRecord, "w") adds kRecord followed by "/w". It names no
  // user, and it stays until the test removes it or ends.
  void Allow(const std::string& object, const std::string& right) {
    fServices.security->fAllowed.insert(object + "/" + right);
  }
  // A write of the class's record kRecord by the session.
  using TClassWrite = std::function<void(TServerSession&, const Ref<IDataClass>&)>;
  // Each write on SYS$CLASS and on SYS$DATA: a plain user holding every
  // right on the record is refused before anything happens, an
  // administrator's write reaches the one service call.
  void ExpectClassDefinitionWritesRefused(const std::vector<std::pair<const char*, TClassWrite>>& writes) {
    // With these rights granted, a refusal cannot be put down to a right that bob lacks on the
    // record.
    for (const char* right : {"c", "w", "d", "f"}) Allow(kRecord, right);
    for (const Ref<IDataClass>& dataClass : {fClassRegistry, fDataRoot})
      for (const auto& [what, write] : writes) {
        // Cleared for each pair of class and write, so the checks below count only this pair's
        // calls. Three writes on the two classes make six rounds.
        fJournal.clear();
        const Ref<RecordSession> bob = Session("bob");
        EXPECT_EQ(Outcome([&] { write(*bob, dataClass); }),
                  "refused: Data class definitions change only through the data-class requests")
            << what << " on " << dataClass->GetName();
        EXPECT_TRUE(fJournal.empty()) << what << " on " << dataClass->GetName();
        const Ref<RecordSession> root = Session("root");
        // The journal was just found empty after bob's attempt, so the single line expected next
        // comes from this call alone.
        EXPECT_EQ(Outcome([&] { write(*root, dataClass); }), "done") << what << " on " << dataClass->GetName();
        EXPECT_EQ(fJournal.size(), 1u) << what << " on " << dataClass->GetName();
      }
  }
  // Builds the list in the order given, which is also the order in which the journal names the
  // IDs.
  static Ref<IRecordLockInfos> LockList(const std::vector<std::pair<std::string, std::string>>& entries) {
    const Ref<TRecordLockInfos> list = New<TRecordLockInfos>();
    for (const auto& [cls, id] : entries) {
      // A plain pointer, used only within this round while the list is held by its reference.
      IRecordLockInfo* entry = list->Add();
      entry->SetCls(cls);
      entry->SetID(id);
    }
    return Ref<IRecordLockInfos>(list.get());
  }
  // Makes rows with a single field "ID" and sets no values. Rows(0) is a data object without rows,
  // which is not the same as the null reference that an unset fRead gives.
  static Ref<IData> Rows(int32_t count) {
    const Ref<TData> data = New<TData>();
    data->GetFields().Add("ID");
    data->SetRecordsCount(count);
    return Ref<IData>(data.get());
  }
  // "refused: message", or "done".
  static std::string Outcome(const std::function<void()>& call) {
    // Access errors are caught first, so a refusal is reported as such even if its type derives
    // from EServerError, whose other errors read "failed: message". Exceptions of further types
    // pass through and fail the test in GoogleTest.
    try {
      call();
    } catch (const EAccessDenied& error) {
      return std::string("refused: ") + error.what();
    } catch (const EServerError& error) {
      return std::string("failed: ") + error.what();
    }
    return "done";
  }

  // Declared first so that it is destroyed last: the recorders hold plain pointers to it.
  Journal fJournal;
  TDateTime fNow = 46357.5;
  // Has to stand before fClasses and fLocks, whose initialisers already use the server and its
  // session.
  Ref<FakeServer> fServer = New<FakeServer>();
  Ref<TDataClasses> fClasses = New<TDataClasses>(Ref<IkzServer>(fServer.get()));
  // Kept here besides its wrapper, so a test can take or inspect a lock directly without adding a
  // line to the journal.
  Ref<TLockService> fLocks =
      New<TLockService>(Ref<IkzServer>(fServer.get()), Ref<IServerSession>(fServer->fSession.get()));
  StandIns fServices{New<FacadeSecurity>(&fJournal), New<JournalData>(&fJournal), New<JournalLog>(&fJournal),
                     New<JournalLocks>(&fJournal, fLocks), New<JournalDocuments>(&fJournal)};
  // Null until SetUp has registered the classes, so they cannot be used in a derived fixture's
  // constructor.
  Ref<IDataClass> fInvoices, fDataRoot, fClassRegistry;
};

}  // namespace kz::testing
