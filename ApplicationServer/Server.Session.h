// The server side of a logged-in client (TServerSession), the server's own
// session (TServerRootSession), the list of live sessions (TServerSessions)
// and a session's service factory (TServerServiceCreator).
//
// Ownership: a session holds the server, its service creator, its event
// dispatcher and its transaction list counted; the creator and the
// dispatcher point back to the session without counting (the session owns
// them). The list is owned by the server object (not counted) and holds its
// sessions counted; services and explicitly started transactions hold their
// session counted, which is why removal from the list ends the session's
// transactions.
//
// Threads: see each class. The state of TServerSession is safe to read and
// write from any thread; its subscriber list is guarded by the session's
// reader/writer lock, which is not re-entrant.
//
// TServerSession's members live in Server.Session.cpp; the facade operations
// in one file per group: Server.Session.Rights.cpp, .Grantees.cpp,
// .Records.cpp, .Remarks.cpp, .Documents.cpp, .Classes.cpp, .Storages.cpp,
// .Apps.cpp and .Utilities.cpp. TServerServiceCreator is in
// Server.Session.ServiceCreator.cpp, TServerSessions and TServerRootSession
// in Server.Session.List.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "Common.Classes.h"
#include "Common.Clock.h"
#include "Common.Data.h"
#include "Common.Log.h"
#include "Server.Interfaces.h"

namespace kz {

class TProcessCommunicator;
class TServerServiceCreator;
class TServerSession;
class TServerTransactions;

// Threads: every getter may run at once from any thread; the service objects
// it makes serve the calling thread.
class TServerServiceCreator final : public TInterfacedObject, public IServiceCreator, public IServiceCreatorNew {
 public:
  // `session` is not counted: the session owns the creator.
  explicit TServerServiceCreator(TServerSession* session) : fSession(session) {}

  Ref<IServiceCreatorNew> New() override { return this; }

  Ref<IDocumentService> DocumentService() override;
  Ref<IDataService> DataService() override;
  Ref<IDataClassService> DataClassService() override;
  Ref<IGeneratorService> GeneratorService() override;
  Ref<ILockService> LockService() override;
  Ref<IStorageService> StorageService() override;
  Ref<IRemarkService> RemarkService() override;
  Ref<IGranteeService> GranteeService() override;
  Ref<ISearchService> SearchService() override;
  Ref<ISecurityManagementService> SecurityManagementService() override;
  Ref<ITrackChangeService> TrackChangeService() override { return nullptr; }
  Ref<ISystemStatisticsService> SystemStatisticsService() override;
  Ref<ILogService> LogService() override;
  Ref<ISettingsService> SettingsService() override;

 private:
  Ref<IServerSession> Session() const;

  TServerSession* fSession;  // not counted, see the constructor
};

class TServerSession : public TInterfacedObject, public virtual IServerSession, public virtual ISessionGrantee {
 public:
  // The subscribers of one session. Guarded by the session's lock: the
  // session takes it for writing around Subscribe / Unsubscribe and for
  // reading around DoServerMessage.
  class TEventDispatcher final : public TInterfacedObject, public ISessionEventDispatcher {
   public:
    // `session` is not counted: the session owns its dispatcher.
    explicit TEventDispatcher(TServerSession* session) : fSession(session) {}
    void Subscribe(const Ref<IInterface>& subscriber) override;
    void Unsubscribe(const Ref<IInterface>& subscriber) override;
    void DoServerMessage(const Ref<IServerMessage>& message) override;

   private:
    std::vector<Ref<IInterface>> fEventList;
    TServerSession* fSession;  // not counted, see the constructor
  };

  // The process-wide change stamps (UTC, 0 at start): grantees, data classes
  // and stored applications changed at.
  static std::atomic<TDateTime> fGranteesChangedAt;
  static std::atomic<TDateTime> fClassesChangedAt;
  static std::atomic<TDateTime> fAppsChangedAt;

  // Time-out from the configuration's SessionTimeout; security off, no
  // grantee. `clock` entries left empty take the system's.
  TServerSession(const Ref<IkzServer>& server, int64_t sessionID, TClock clock = {});
  // With no holder left, releases the session's record locks; always frees
  // the runner channel. Nothing raised on the way leaves it.
  ~TServerSession() override;

  Ref<IkzServer> GetServer() const { return fServer; }
  // The session's reader/writer lock; not re-entrant.
  void Lock(bool read);
  void Unlock(bool read);
  const TClock& Clock() const noexcept { return fClock; }

  // The grantee of a login, and its clearing at logout. Both reset the
  // administrator and developer caches. `passwordDigest` is a keyed digest,
  // never the password itself.
  struct TGranteeFields {
    std::string ID, Name, PasswordDigest, DistinguishedName, Label, Computer, ComputerUID, Email, ApplicationType,
        Language;
    TDateTime LastLoginAt = 0;
    std::vector<std::string> MemberOfIDs, MemberOfNames;
    std::vector<Ref<IData>> Data;
  };
  void SetGranteeFields(TGranteeFields fields);
  void ClearGranteeFields();
  // A copy, read under the session's state lock.
  TGranteeFields GetGranteeFields();
  // Rolls back and drops the explicitly started transactions: they hold the
  // session, so the session cannot go while they are in its list.
  void EndTransactions();
  // The runner channel, owned by the session; null for none.
  TProcessCommunicator* GetProcessCommunicator() const noexcept { return fProcessCommunicator.get(); }
  void SetProcessCommunicator(std::unique_ptr<TProcessCommunicator> communicator);

  // ISessionGrantee
  std::string GetID() override;
  std::string GetName() override;
  void SetName(const std::string&) override {}
  std::string GetLabel() override;
  void SetLabel(const std::string&) override {}
  std::string GetDistinguishedName() override;
  void SetDistinguishedName(const std::string&) override {}
  bool GetEnabled() override { return true; }
  void SetEnabled(bool) override {}
  std::string GetDescription() override { return {}; }
  void SetDescription(const std::string&) override {}
  uint16_t GetGranteeType() override { return 1; }
  void SetGranteeType(uint16_t) override {}
  std::string GetEMail() override;
  void SetEMail(const std::string&) override {}
  bool IsMemberOf(const std::string& groupName) override;
  bool IsAdministrator() override;
  bool IsDeveloper() override;
  bool IsAnonymous() override;
  std::string GetGranteeComputer() override;
  std::string GetGranteeComputerUID() override;
  std::string GetGranteeApplicationType() override;
  TDateTime GetGranteeLastLoginAt() override;

  // ISession / IServerSession, in interface order
  int64_t ID() override { return fSessionID; }
  int64_t CreatedAt() override { return fCreatedAt; }
  std::string System() override { return "localhost"; }
  Ref<INamedProperties> ServerInfo() override;
  TDateTime ServerTime() override { return fClock.UtcNow(); }
  Ref<IGrantee> Grantee() override { return Ref<IGrantee>(static_cast<ISessionGrantee*>(this)); }
  Ref<ISessionDiagnostics> GetDiagnostics() override;
  void SetDiagnostics(const Ref<ISessionDiagnostics>& value) override;
  Ref<IData> ExecuteSQL(const Ref<ITransaction>& transaction, const std::vector<Ref<IStorage>>& storages,
                        const std::string& sql, const Ref<IParameters>& sqlParams) override;
  Ref<IData> ExecuteSQLProcedure(const Ref<ITransaction>& transaction, const std::vector<Ref<IStorage>>& storages,
                                 const std::string& sqlProc, const Ref<IParameters>& sqlParams) override;
  // Storages and schemas: Server.Session.Storages.cpp. Each writes the
  // operation's log line first (where it has one), then checks the right.
  Ref<IData> StoragesRead() override;
  Ref<IData> StoragesRead(const std::string& dataClassID) override;
  void StorageAdd(const std::string& id, const std::string& storageType, const std::string& name,
                  const std::string& displayLabel, const std::string& descripiton, bool replicateGrantees,
                  bool readonly, const std::string& options, const std::string& dataStorageName,
                  const std::string& dataStorageHostName, const std::string& dataStorageUserName,
                  const std::string& dataStoragePassword, const std::string& dataStorageCharset, bool dataStorageUTC,
                  const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                  const std::string& fileStorageName, const std::string& fileStorageHostName,
                  const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                  const std::string& fileStorageDriver, int32_t fileStoragePoolSize) override;
  void StorageEdit(const std::string& id, const std::string& storageType, const std::string& name,
                   const std::string& displayLabel, const std::string& descripiton, bool replicateGrantees,
                   bool readonly, const std::string& options, const std::string& dataStorageName,
                   const std::string& dataStorageHostName, const std::string& dataStorageUserName,
                   const std::string& dataStoragePassword, const std::string& dataStorageCharset, bool dataStorageUTC,
                   const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                   const std::string& fileStorageName, const std::string& fileStorageHostName,
                   const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                   const std::string& fileStorageDriver, int32_t fileStoragePoolSize) override;
  void StorageDelete(const std::string& id) override;
  bool StorageTestFileStorageConnection(const std::string& storageID) override;
  bool StorageTestDataStorageConnection(const std::string& storageID) override;
  bool StorageBackupDataStorage(const std::string& id, const std::string& path) override;
  bool StorageBackupFileStorage(const std::string& id, const std::string& path) override;
  Ref<ISchemaVerifies> DataClassStorageAttach(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                              bool createSchema, bool active, TStrings* messages) override;
  bool DataClassStorageDetach(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage, bool dleteSchema,
                              TStrings* messages) override;
  Ref<ISchemaVerifies> DataClassStorageCreate(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                              TSet<TSchemaKind> createKinds, TStrings* messages) override;
  std::string DataClassStorageCreateDDL(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                        TSet<TSchemaKind> createKinds) override;
  std::string DataClassStorageAlterDDL(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                       TSet<TSchemaKind> alterKinds) override;
  void DataClassStorageUpdate(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage, bool active) override;
  Ref<ISchemaVerifies> DataClassSchemaAlter(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                            const std::vector<std::string>& fields,
                                            const std::vector<std::string>& indices, TStrings* messages) override;
  Ref<ISchemaVerifies> DataClassSchemaDrop(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                           const std::vector<std::string>& fields,
                                           const std::vector<std::string>& indices, TStrings* messages) override;
  Ref<ISchemaVerifies> DataClassSchemaRebuild(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                              const std::vector<std::string>& fields,
                                              const std::vector<std::string>& indices, TStrings* messages) override;
  Ref<ISchemaVerifies> DataClassStorageVerify(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) override;
  void DataClassDocumentSchema(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) override;
  void DataClassAccessSchema(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) override;
  // Generators and saved searches: Server.Session.Remarks.cpp
  Ref<IData> GeneratorsRead() override;
  void GeneratorAdd(const std::string& id, const std::string& name, const std::string& code, int64_t start,
                    int64_t increment) override;
  void GeneratorEdit(const std::string& id, const std::string& name, const std::string& code, int64_t start,
                     int64_t increment, bool forceUpdate) override;
  void GeneratorDelete(const std::string& id, const std::string& name) override;
  Variant GeneratorNextValue(const std::string& name) override;
  Ref<IData> SearchesRead(const std::string& granteeID) override;
  void SearchAdd(const std::string& searchID, const Ref<IParameters>& attributes, TStream* queries) override;
  void SearchEdit(const std::string& searchID, const Ref<IParameters>& attributes, TStream* queries) override;
  void SearchDelete(const std::string& searchID) override;
  void SearchGetDefinition(const std::string& searchID, TStream* queries) override;
  void SearchSetDefinition(const std::string& searchID, TStream* queries) override;
  // Grantees and the login: Server.Session.Grantees.cpp
  Ref<IData> GranteesRead() override;
  Ref<IData> GranteesRead(uint16_t granteeType) override;
  void GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                  const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                  const std::string& description, const std::string& occupation, const std::string& title,
                  const std::string& email, int32_t lockingPeriod) override;
  void GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                   const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                   const std::string& description, const std::string& occupation, const std::string& title,
                   const std::string& email, int32_t lockingPeriod) override;
  void GranteeDelete(const std::string& id) override;
  Ref<IData> GranteeMembersRead(const std::string& granteeID, const std::string& dsDN) override;
  Ref<IData> GranteeMemberOfRead(const std::string& granteeID, const std::string& dsDN) override;
  void GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) override;
  void GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) override;
  // Under the session's write lock for the whole login. A login that
  // yields no grantee clears every grantee field; a raising one changes
  // nothing.
  std::vector<Ref<IData>> GranteeLogin(const std::string& system, const std::string& userName,
                                       const std::string& password, const std::string& computer,
                                       const std::string& computerUID, const std::string& applicationType) override;
  void GranteeLogOut() override;
  void GranteeChangePassword(const std::string& id, const std::string& password,
                             const std::string& oldPassword) override;
  void GranteeResetPassword(const std::string& id, const std::string& password) override;
  void GranteeChangeLanguage(const std::string& id, const std::string& language) override;
  std::string CheckForOpenedSessions() override;
  void EndSession(int64_t sessionID) override;
  // Rights on objects: Server.Session.Rights.cpp
  std::string RightsOnObjectRead(const Ref<IDataClass>& dataClass, const std::string& objectID) override;
  void RightsOnObjectGrant(const Ref<IDataClass>& dataClass, const std::string& objectID,
                           const std::string& granteeID, const std::string& acl) override;
  void RightsOnObjectRevoke(const Ref<IDataClass>& dataClass, const std::string& objectID,
                            const std::string& granteeID, const std::string& acl) override;
  // Data classes: Server.Session.Classes.cpp
  void DataClassAdd(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                    const Ref<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                    TStream* script, const Ref<IFileTransfer>& fileTransfer,
                    const Ref<ILogAttributes>& changeLog) override;
  void DataClassEdit(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                     const std::string& dataClassVersionID, const Ref<IParameters>& attributes, TStream* definition,
                     TStream* attributesLayout, TStream* script, const Ref<IFileTransfer>& fileTransfer,
                     bool unlockRecord, const Ref<ILogAttributes>& changeLog) override;
  void DataClassDelete(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                       const std::string& dataClassName, const Ref<ILogAttributes>& changeLog) override;
  Ref<IClassMetadatas> DataClassGetMetadata(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                            TDateTime since) override;
  void DataClassSetMetadata(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            TStream* definition, TStream* attributesLayout, TStream* script) override;
  void DataClassSaveScript(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                           TStream* script) override;
  Ref<IData> DataClassDependencysRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      TDataClassTypes::DependencyRelation relation) override;
  void DataClassDependencyEdit(const Ref<ITransaction>& transaction, const std::string& label,
                               const std::string& jsName, const Ref<IDataClass>& dataClass,
                               const std::string& fieldName, const Ref<IDataClass>& refDataClass,
                               const std::string& refFieldName, TDataClassTypes::DependencyType type,
                               TDataClassTypes::DependencyRelation relation, int32_t position) override;
  // Records: Server.Session.Records.cpp
  Ref<IData> RecordRead(const Ref<ITransaction>& transaction, const Ref<IStorage>& storage,
                        const std::string& id) override;
  Ref<IData> RecordRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                        const Ref<IStorage>& storage, const std::string& id) override;
  Ref<IData> RecordRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, bool searchArchive,
                        const std::string& id) override;
  std::vector<Ref<IData>> RecordsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      const Ref<IStorage>& storage, bool searchArchive,
                                      const Ref<ICondition>& condition, const Ref<ISorting>& sorting,
                                      int32_t maxRecordCount, bool checkSecurity) override;
  void RecordAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                 const Ref<IParameters>& attributes, const Ref<ILogAttributes>& changeLog) override;
  void RecordEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                  const Ref<IParameters>& attributes, bool unlockRecord, const Ref<ILogAttributes>& changeLog) override;
  void RecordDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                    bool unlockRecord, const Ref<ILogAttributes>& changeLog) override;
  void RecordReplace(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                     const std::string& newID, bool takeOverDetails) override;
  void RecordMarkAsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                        TDateTime accessDate) override;
  void RecordFinalize(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                      const std::string& id) override;
  bool RecordsLock(const Ref<IRecordLockInfos>& lockInfos) override;
  bool RecordsUnlock(bool force, const Ref<IRecordLockInfos>& lockInfos) override;
  // Documents: Server.Session.Documents.cpp
  std::string DocumentAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                          const std::string& id, const Ref<IParameters>& attributes,
                          const Ref<IFileTransfer>& fileTransfer, bool checkIn,
                          const Ref<ILogAttributes>& changeLog) override;
  void DocumentEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                    const std::string& versionID, const Ref<IParameters>& attributes,
                    const Ref<IFileTransfer>& fileTransfer, bool checkIn, bool unlockRecord,
                    const Ref<ILogAttributes>& changeLog) override;
  void DocumentDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                      bool unlockRecord, const Ref<ILogAttributes>& changeLog) override;
  void DocumentCheckIn(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                       const std::string& workingVersionID, int32_t versionMajor, int32_t versionMinor,
                       const std::string& versionComment) override;
  Ref<IData> DocumentCheckOut(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                              const std::string& id, const std::string& versionID,
                              const std::string& workingVersionID, const std::string& displayLabel) override;
  void DocumentUndoCheckOut(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            const std::string& id, const std::string& workingVersionID) override;
  void DocumentFinalize(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                        const std::vector<std::string>& versionIDs) override;
  void DocumentPack(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                    const std::vector<std::string>& versionIDs) override;
  std::vector<Ref<IData>> DocumentVersionsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                               const Ref<IStorage>& storage, const std::string& id) override;
  Ref<IData> FilesRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                       const Ref<IStorage>& storage, const std::string& versionID) override;
  Ref<IData> FileVersionsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                              const Ref<IStorage>& storage, const std::string& fileID) override;
  void FileRetrieve(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                    const Ref<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                    bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                    TDocumentFileFlags& fileFlags) override;
  // Apps and web: Server.Session.Apps.cpp
  void AppRun(const std::string& appID, const std::string& appName, const std::string& args,
              const std::string& langs, bool wait, std::string& result, std::string& meta) override;
  // Resetting restarts every session's worker: "w" on the app class as a
  // whole.
  void ResetAppRunners() override;
  // Remarks: Server.Session.Remarks.cpp
  void RemarkAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& recordID,
                 TDateTime date, const std::string& remarkText) override;
  void RemarkDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                    const std::string& recordID, TDateTime date) override;
  Ref<IData> RemarksRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                         const Ref<IStorage>& storage, const std::string& recordID) override;
  // Settings and server utilities: Server.Session.Utilities.cpp
  void SettingsUpdate(const std::string& name, const std::string& value) override;
  void SettingsDelete(const std::string& name) override;
  Ref<IData> SettingsRead() override;
  TDateTime GetLastRequestAt() override { return fLastRequestAt.load(); }
  void SetLastRequestAt(TDateTime value) override { fLastRequestAt.store(value); }
  Ref<IRecordLockInfos> GetLockedRecords() override;
  Ref<ILoggedUsers> GetLoggedUsers() override;
  void PostServerMessage(int64_t sessionID, const std::string& granteeName, const std::string& computer,
                         const Ref<IServerMessage>& message, bool propagated) override;
  void ServerRestart() override;
  void SchedulerRecheck() override;
  Ref<ISessionEventDispatcher> GetEventDispatcher() override;

  Ref<ITransactions> Transactions() override;
  Ref<ITransaction> AcquireTransaction() override;
  Ref<IServiceCreator> Service() override;
  int32_t GetGranteesReferenceCount() override { return fGranteesReferenceCount.load(); }
  void SetGranteesReferenceCount(int32_t value) override { fGranteesReferenceCount.store(value); }
  bool GetEnableSecurity() override { return fEnableSecurity.load(); }
  void SetEnableSecurity(bool value) override { fEnableSecurity.store(value); }
  Ref<ILog> GetLog() override;
  int64_t GetBytesReceived() override { return fBytesReceived.load(); }
  int64_t GetBytesSent() override { return fBytesSent.load(); }
  int32_t GetTimeout() override { return fTimeout.load(); }
  void SetTimeout(int32_t value) override { fTimeout.store(value); }
  std::string GetIPAddress() override;
  void SetIPAddress(const std::string& value) override;
  bool Expired() override;
  void IncBytesSent(int64_t bytesSent) override { fBytesSent.fetch_add(bytesSent); }
  void IncBytesReceived(int64_t bytesReceived) override { fBytesReceived.fetch_add(bytesReceived); }
  // Web retrieve and the rights checks: Server.Session.Web.cpp and
  // Server.Session.Rights.cpp
  TWebRetrieveResult WebRetrieve(const Ref<ITransaction>& transaction, const std::string& appName,
                                 const std::string& fileName, bool checkRights, std::string& appID,
                                 std::string& filePath) override;
  void CheckAccessRight(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                        const std::string& objectID) override;
  void CheckRight(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& objectID,
                  const std::string& right, bool ignoreUnknownRights) override;
  void CheckAnyRight(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                     const std::string& objectID, const std::vector<std::string>& rights,
                     bool ignoreUnknownRights) override;
  // The silent forms answer false where the raising forms raise; the
  // class-ID forms look the class up ignoring case and deny an unknown ID.
  bool CheckAccessRightSilent(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                              const std::string& objectID);
  bool CheckRightSilent(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                        const std::string& objectID, const std::string& right, bool ignoreUnknownRights);
  bool CheckAnyRightSilent(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                           const std::string& objectID, const std::vector<std::string>& rights,
                           bool ignoreUnknownRights);
  void CheckAccessRight(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                        const std::string& objectID);
  void CheckRight(const Ref<ITransaction>& transaction, const std::string& dataClassID, const std::string& objectID,
                  const std::string& right, bool ignoreUnknownRights);
  void CheckAnyRight(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                     const std::string& objectID, const std::vector<std::string>& rights, bool ignoreUnknownRights);
  // The ID a client chose for a new object of the class, upper-cased; under
  // the exemption it is returned unchanged. Raises EServerError "ID %s
  // cannot be used for a new object" for anything but 32 hex digits, a
  // registered class's ID, or an ID holding an ACL row on the class's
  // primary storage, since such an ID would borrow an existing ACL.
  std::string CheckNewObjectID(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                               const std::string& id);
  // The same check for every caller, in `transaction`.
  static std::string NewObjectID(const Ref<ITransaction>& transaction, IkzServer* server,
                                 const Ref<IDataClass>& dataClass, const std::string& id);
  // Steps after a facade's check: runs `work`, then releases the record's
  // lock when asked, writes the change log when one is given (action "C",
  // "M", "D", ...) and sets `stamp` (may be null) to now. Returns `work`'s
  // result; catches nothing.
  template <class F>
  auto FacadeWork(F&& work, const Ref<IDataClass>& dataClass, const std::string& recordID, bool unlockRecord,
                  const std::string& action, const Ref<ILogAttributes>& changeLog,
                  std::atomic<TDateTime>* stamp = nullptr) -> decltype(work()) {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      AfterFacadeWork(dataClass, recordID, unlockRecord, action, changeLog, stamp);
    } else {
      auto result = work();
      AfterFacadeWork(dataClass, recordID, unlockRecord, action, changeLog, stamp);
      return result;
    }
  }
  void Subscribe(const Ref<IInterface>& subscriber) override;
  void Unsubscribe(const Ref<IInterface>& subscriber) override;
  void DispatchServerMessage(const Ref<IServerMessage>& message) override;

  // True when `moment` lies strictly after the last request plus the
  // time-out; the session list compares all its sessions with one moment.
  bool ExpiredAt(TDateTime moment);

 protected:
  // The guard of the storage administration: the storage-management right
  // on the administration as a whole, unknown rights ignored.
  void CheckStorageManagement();
  // A storage service for one call.
  Ref<IStorageService> NewStorageService();
  // Stamps a change of grantees: every session's next login asks the
  // grantee service again.
  void GranteesChanged();
  // The exemption every rights check starts with: security off or an
  // administrator passes without asking anybody. No class is not exempt.
  bool ExemptFromRightsChecks();
  // SYS$CLASS and SYS$DATA take record and document writes from exempt
  // sessions only: EAccessDenied "Data class definitions change only
  // through the data-class requests" for anyone else.
  void RefuseClassDefinitionWrite(const Ref<IDataClass>& dataClass);
  // The file reads of a secured class: the access check on every document
  // that the class's file rows with `column` = `value` belong to. A row
  // whose version row is gone belongs to no document and is refused too.
  void CheckFileDocumentsAccess(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                const Ref<IStorage>& storage, const char* column, const std::string& value);
  void AfterFacadeWork(const Ref<IDataClass>& dataClass, const std::string& recordID, bool unlockRecord,
                       const std::string& action, const Ref<ILogAttributes>& changeLog,
                       std::atomic<TDateTime>* stamp);
  Ref<ISecurityManagementService> Security();
  // Grant or revoke: the object must belong to the class; Manage decides.
  void RightsOnObject(const Ref<IDataClass>& dataClass, const std::string& objectID, const std::string& granteeID,
                      const std::string& acl, bool grant);
  Ref<ITransaction> CheckTransaction(const Ref<ITransaction>& transaction);
  // Starts the runner for an app AppRun has found and checked, one run of
  // this session at a time. The outputs may be null.
  void AppRunInternal(const std::string& appID, const std::string& appName, const std::string& args,
                      const std::string& langs, bool wait, std::string* result, std::string* meta,
                      std::string* error);
  // One grantee field, read under the state lock.
  template <class T>
  T ReadGrantee(T TGranteeFields::*field) {
    std::lock_guard<std::mutex> hold(fStateLock);
    return fGrantee.*field;
  }

  std::shared_mutex fLock;
  const int64_t fSessionID;
  const TClock fClock;
  const int64_t fCreatedAt;
  Ref<IkzServer> fServer;
  Ref<TServerServiceCreator> fServiceCreator;
  std::atomic<int32_t> fGranteesReferenceCount{0};
  std::atomic<bool> fEnableSecurity{false};
  Ref<ILog> fLog;  // guarded by fStateLock: a login replaces it
  std::atomic<int64_t> fBytesReceived{0};
  std::atomic<int64_t> fBytesSent{0};
  std::atomic<int32_t> fTimeout{0};
  Ref<TServerTransactions> fTransactions;
  std::atomic<TDateTime> fLastRequestAt{0};
  Ref<TEventDispatcher> fEventDispatcher;
  std::unique_ptr<TProcessCommunicator> fProcessCommunicator;
  // Serialises the app runs of this session.
  std::mutex fAppRunLock;

  // Guards the IP text, the grantee fields and the group caches.
  std::mutex fStateLock;
  std::string fIPAddress;
  TGranteeFields fGrantee;
  bool fGranteeIsAdministratorGroupInitialized = false;
  bool fGranteeIsAdministratorGroup = false;
  bool fGranteeIsDeveloperGroupInitialized = false;
  bool fGranteeIsDeveloperGroup = false;
};

// The basic access check: access on the administration class as a whole
// (EDataClass::Administration with EDataClass::WholeClass), through the
// session's own check, no transaction. A server without that class hands
// the check no class. Raises what the check raises.
void CheckBasicAccess(IServerSession& session, IkzServer* server);

// Whether `id` is 32 hexadecimal digits, the form of object and version IDs.
bool IsHexID(const std::string& id);

// Deletes the argument files of one-shot app runs that an earlier run of
// the server left in the temporary folder.
void RemoveLeftoverAppArgsFiles();

// The server's own session: ID 0, grantee "server", rights checks off. Not
// entered in the session list.
class TServerRootSession final : public TServerSession {
 public:
  static constexpr const char* kGranteeID = "0000000000000000000000000000000F";
  static constexpr const char* kGranteeName = "server";
  explicit TServerRootSession(const Ref<IkzServer>& server, TClock clock = {});
};

// The live client sessions, in insertion order; the server holds the list. None of Add, Delete,
// DeleteExpired, Count and Get takes the lock: the caller holds it around
// the whole sequence (read for lookups, write for changes), and it is not
// re-entrant. Removed sessions are dropped by the write-mode Unlock after the
// lock is released, so no session destructor ever runs under it.
class TServerSessions final : public TInterfacedObject, public IServerSessions {
 public:
  // `clock` entries left empty take the system's; the sessions made by Add
  // share it.
  explicit TServerSessions(const Ref<IkzServer>& server, TClock clock = {});
  // Drops every session; those that connections still hold live on.
  ~TServerSessions() override;

  void Lock(bool read) override;
  void Unlock(bool read) override;
  Ref<IServerSession> Add(int64_t id) override;
  void Delete(int64_t id) override;
  void DeleteSession(const Ref<IServerSession>& session) override;
  void DeleteExpired() override;
  int32_t Count() override { return static_cast<int32_t>(fList.size()); }
  // The index must lie in 0 .. Count() - 1.
  Ref<IServerSession> Get(int32_t index) override;

 private:
  void Remove(std::size_t index);

  std::shared_mutex fLock;
  std::vector<Ref<TServerSession>> fList;
  // Removed under the write lock, dropped by Unlock(false).
  std::vector<Ref<TServerSession>> fRemoved;
  Ref<IkzServer> fKzServer;
  const TClock fClock;
};

}  // namespace kz
