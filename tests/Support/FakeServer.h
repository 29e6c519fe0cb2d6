// Stand-ins for the server object and what the storages reach through it:
// the configuration (settable, with the defaults of a new installation), the
// root session with a real transaction list, its service factory and a
// storage service that answers a record set the test fills.
//
// Ownership: the server holds counted references to its registry,
// configuration, session and system storage; the session points back to the
// server without counting (the server owns its session). Transactions in
// the session's list hold the session: clear the list at the end.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.ServerMessage.h"
#include "Common.Query.Schema.h"
#include "FakeDataClass.h"
#include "Server.Interfaces.h"
#include "Server.Storage.h"
#include "Server.Transaction.h"

namespace kz::testing {

// The settings side of a data storage for stand-ins: a name and fixed
// answers for everything else. Mix it into a class that adds the rest.
class FakeDataStorageSettings : public virtual IDataStorage {
 public:
  // IDataStorage is a virtual base, so a class that mixes this in and also reaches the interface
  // by another path still has one IDataStorage, and these overrides serve it.
  explicit FakeDataStorageSettings(std::string name) : fName(std::move(name)) {}
  // For the server data storages built on these settings.
  TAccessAnswers& Answers() { return *fAnswers; }

  std::string GetDriver() override { return "fake"; }
  // The setters drop their value, except SetName, so the paired getter keeps its fixed answer:
  // after SetPoolSize(8), GetPoolSize() still returns 1. A test that needs a setting to stick has
  // to override both sides.
  void SetDriver(const std::string&) override {}
  void SetName(const std::string& value) override { fName = value; }
  std::string GetName() override { return fName; }
  void SetPassword(const std::string&) override {}
  std::string GetPassword() override { return {}; }
  void SetUserName(const std::string&) override {}
  std::string GetUserName() override { return {}; }
  void SetHostName(const std::string&) override {}
  std::string GetHostName() override { return {}; }
  void SetCharset(const std::string&) override {}
  std::string GetCharset() override { return {}; }
  bool GetUTC() override { return true; }
  void SetUTC(bool) override {}
  void SetPoolSize(uint32_t) override {}
  uint32_t GetPoolSize() override { return 1; }
  // Both operations report failure by returning false, without raising. A derived class must
  // override them before a test can follow a caller's success path.
  bool TestConnection() override { return false; }
  bool Backup(const std::string&) override { return false; }

 protected:
  std::string fName;
  // Made with the object, so Answers() can dereference it without a test, and each storage has its
  // own. The reference Answers() returns stays valid only while this object or another counted
  // reference keeps the answers alive.
  Ref<TAccessAnswers> fAnswers = New<TAccessAnswers>();
};

// Getters that name a field read it afresh at each call, so a test changes a setting by assigning
// the public field, and the next call sees it. Getters with a literal cannot be changed, as the
// class is final. Apart from the atomic fMaxLogAgeInDays the fields have no protection: assign
// them before other threads read the configuration.
class FakeServerConfiguration final : public TInterfacedObject, public IkzServerConfiguration {
 public:
  std::string DataStorageDriver() override { return fDataStorageDriver; }
  std::string DataStorageHost() override { return fDataStorageHost; }
  std::string DataStorageName() override { return fDataStorageName; }
  std::string DataStorageCharset() override { return fDataStorageCharset; }
  std::string DataStorageUserName() override { return fDataStorageUserName; }
  std::string DataStoragePassword() override { return fDataStoragePassword; }
  bool DataStorageUTC() override { return fDataStorageUTC; }
  std::string FileStorageDriver() override { return fFileStorageDriver; }
  std::string FileStorageHost() override { return fFileStorageHost; }
  std::string FileStorageName() override { return fFileStorageName; }
  std::string FileStorageUserName() override { return fFileStorageUserName; }
  std::string FileStoragePassword() override { return fFileStoragePassword; }
  std::string FileStorageCharset() override { return fFileStorageCharset; }
  bool FileStorageUTC() override { return fFileStorageUTC; }
  int32_t DataStoragePoolSize() override { return fDataStoragePoolSize; }
  // The rest answer the defaults of a new installation.
  std::string Name() override { return "Korvella"; }
  std::string Type() override { return "P"; }
  uint16_t Port() override { return 8090; }
  uint16_t HttpPort() override { return 0; }
  uint16_t HttpsPort() override { return 0; }
  std::string WebRoot() override { return {}; }
  std::string WebStatic() override { return {}; }
  std::string Web404() override { return {}; }
  std::vector<std::string> WebResponseHeaders() override { return {}; }
  std::string Cert() override { return {}; }
  std::string CertPassword() override { return {}; }
  std::string CertKey() override { return {}; }
  std::string RootCert() override { return {}; }
  uint32_t SessionTimeout() override { return 15; }
  std::string LoadBalancing() override { return {}; }
  std::string CommandReadAccess() override { return fCommandReadAccess; }
  std::string CommandWriteAccess() override { return fCommandWriteAccess; }
  bool CommandUseDllHost() override { return false; }
  int32_t MaxLogAgeInDays() override { return fMaxLogAgeInDays; }
  std::string MainServer() override { return {}; }
  std::string MainServerUser() override { return {}; }
  std::string MainServerPassword() override { return {}; }
  std::string LetsEncrypt() override { return {}; }
  int32_t FileStoragePoolSize() override { return 1; }
  // The size limits are powers of two: 16777216 is 2^24, 1073741824 is 2^30 and 67108864 is 2^26.
  // They are returned as int64_t, so callers can add or multiply them without leaving the 32-bit
  // range by accident.
  int64_t MaxFrameSize() override { return 16777216; }
  int64_t MaxFramePayloads() override { return 1024; }
  int64_t MaxFramePayloadSize() override { return 1073741824; }
  int64_t MaxHttpBodySize() override { return 67108864; }
  int64_t MaxUnpackedFileSize() override { return fMaxUnpackedFileSize; }
  int64_t MaxWebPackageSize() override { return fMaxWebPackageSize; }
  int64_t MaxWebPackageUnpackedSize() override { return fMaxWebPackageUnpackedSize; }
  int64_t MaxWebPackageEntries() override { return fMaxWebPackageEntries; }
  int32_t LoginSecretLifetime() override { return fLoginSecretLifetime; }
  int32_t AppArgsFileLifetime() override { return fAppArgsFileLifetime; }
  int32_t AppRunTimeout() override { return fAppRunTimeout; }
  std::string BindAddress() override { return "127.0.0.1"; }
  int32_t MaxConnections() override { return 2000; }
  int32_t MaxConnectionsPerAddress() override { return 64; }
  std::string TrustedProxies() override { return {}; }
  std::string AllowedOrigins() override { return {}; }
  bool AllowPlainNodeLinks() override { return false; }

  // The initializers give every new configuration the same start, so a change made by one test
  // does not reach an object made by the next. The strings without an initializer start empty.
  std::string fDataStorageDriver = "korvella.firebird";
  std::string fDataStorageHost = "localhost";
  std::string fDataStorageName = "KZSYSTEM";
  std::string fDataStorageCharset = "utf8";
  std::string fDataStorageUserName = "SYSDBA";
  std::string fDataStoragePassword;
  bool fDataStorageUTC = true;
  std::string fFileStorageDriver = "builtin";
  std::string fFileStorageHost = "korvella.archive";
  std::string fFileStorageName = "SYSTEM";
  std::string fFileStorageUserName;
  std::string fFileStoragePassword;
  std::string fFileStorageCharset = "utf8";
  bool fFileStorageUTC = true;
  int32_t fDataStoragePoolSize = 1;
  // MaxLogAge: 0, the key absent.
  std::atomic<int32_t> fMaxLogAgeInDays{0};
  // A test can assign a small number here to reach a limit without building large data. At the
  // defaults the unpacked web package limit, 1073741824, is four times the package limit,
  // 268435456; nothing here keeps that ratio when only one of them is changed.
  int64_t fMaxUnpackedFileSize = 268435456;
  int64_t fMaxWebPackageSize = 268435456;
  int64_t fMaxWebPackageUnpackedSize = 1073741824;
  int64_t fMaxWebPackageEntries = 100000;
  int32_t fLoginSecretLifetime = 60;
  int32_t fAppArgsFileLifetime = 300;
  int32_t fAppRunTimeout = 600;
  std::string fCommandReadAccess;
  std::string fCommandWriteAccess;
};

// Raises for every storage-service operation; a stand-in derives from it
// and answers what its test needs.
class FakeStorageServiceBase : public TInterfacedObject, public virtual IStorageService {
 public:
  // Both overloads raise. A derived class that overrides only one of them hides the other by C++
  // name lookup and needs a using-declaration to keep both callable on its own type.
  Ref<IData> StoragesRead() override { Refuse(); }
  Ref<IData> StoragesRead(const std::string&) override { Refuse(); }
  void StorageAdd(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                  bool, bool, const std::string&, const std::string&, const std::string&, const std::string&,
                  const std::string&, const std::string&, bool, const std::string&, int32_t, const std::string&,
                  const std::string&, const std::string&, const std::string&, const std::string&, int32_t) override {
    Refuse();
  }
  void StorageEdit(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                   bool, bool, const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, const std::string&, bool, const std::string&, int32_t, const std::string&,
                   const std::string&, const std::string&, const std::string&, const std::string&, int32_t) override {
    Refuse();
  }
  void StorageDelete(const std::string&) override { Refuse(); }
  bool StorageTestFileStorageConnection(const std::string&) override { Refuse(); }
  bool StorageTestDataStorageConnection(const std::string&) override { Refuse(); }
  bool StorageBackupDataStorage(const std::string&, const std::string&) override { Refuse(); }
  bool StorageBackupFileStorage(const std::string&, const std::string&) override { Refuse(); }
  Ref<IData> DataClassStoragesRead() override { Refuse(); }
  // The exception leaves before anything is written, so the caller's TArrayString is untouched
  // here and in the other operations that take one.
  Ref<ISchemaVerifies> DataClassStorageAttach(const Ref<IDataClass>&, const Ref<IStorage>&, bool, bool,
                                              TArrayString*) override {
    Refuse();
  }
  bool DataClassStorageDetach(const Ref<IDataClass>&, const Ref<IStorage>&, bool, TArrayString*) override { Refuse(); }
  Ref<ISchemaVerifies> DataClassStorageCreate(const Ref<IDataClass>&, const Ref<IStorage>&, TSchemaKinds,
                                              TArrayString*) override {
    Refuse();
  }
  std::string DataClassStorageCreateDDL(const Ref<IDataClass>&, const Ref<IStorage>&, TSchemaKinds) override {
    Refuse();
  }
  std::string DataClassStorageAlterDDL(const Ref<IDataClass>&, const Ref<IStorage>&, TSchemaKinds) override {
    Refuse();
  }
  void DataClassStorageUpdate(const Ref<IDataClass>&, const Ref<IStorage>&, bool) override { Refuse(); }
  Ref<ISchemaVerifies> DataClassSchemaAlter(const Ref<IDataClass>&, const Ref<IStorage>&, const TArrayString&,
                                            const TArrayString&, TArrayString*) override {
    Refuse();
  }
  Ref<ISchemaVerifies> DataClassSchemaDrop(const Ref<IDataClass>&, const Ref<IStorage>&, const TArrayString&,
                                           const TArrayString&, TArrayString*) override {
    Refuse();
  }
  Ref<ISchemaVerifies> DataClassSchemaRebuild(const Ref<IDataClass>&, const Ref<IStorage>&, const TArrayString&,
                                              const TArrayString&, TArrayString*) override {
    Refuse();
  }
  Ref<ISchemaVerifies> DataClassStorageVerify(const Ref<IDataClass>&, const Ref<IStorage>&) override { Refuse(); }
  void DataClassDocumentSchema(const Ref<IDataClass>&, const Ref<IStorage>&) override { Refuse(); }
  void DataClassAccessSchema(const Ref<IDataClass>&, const Ref<IStorage>&) override { Refuse(); }
  Ref<ISchema> GranteeSchema(const Ref<IStorage>&) override { Refuse(); }
  Ref<ISchema> DocumentSchema(const Ref<IStorage>&, const std::string&) override { Refuse(); }
  Ref<ISchema> AccessSchema(const Ref<IStorage>&, const std::string&) override { Refuse(); }
  Ref<ISchema> SystemSchema(const Ref<IStorage>&, TSchemaKinds) override { Refuse(); }

 private:
  // The overrides above that return a value have no return statement and rely on [[noreturn]]: if
  // this function could come back, they would run off their end, which is undefined behaviour.
  // Keep it throwing on every path.
  [[noreturn]] static void Refuse() { throw EServerError("This storage-service operation is not in this test"); }
};

// Answers fRows, or raises fError when it is set. fOnRead runs first.
class FakeStorageService final : public FakeStorageServiceBase {
 public:
  using FakeStorageServiceBase::StoragesRead;
  // The order matters: the count goes up first, so fReads includes reads that raise, and the hook
  // runs before fError and fRows are looked at, so a hook that sets either one changes the answer
  // of this same call. With fRows unset the answer is a null reference, unlike
  // DataClassStoragesRead, which makes an empty record set. The overload that takes a name still
  // raises, from the base.
  Ref<IData> StoragesRead() override {
    ++fReads;
    if (fOnRead) fOnRead();
    if (fError) throw EServerError(*fError);
    return fRows;
  }
  // Answers fClassStorageRows (an empty record set when unset).
  Ref<IData> DataClassStoragesRead() override {
    ++fClassStorageReads;
    // A new empty set is made for each call, so callers do not share it. Once fClassStorageRows is
    // set, every call hands out that same object, and a change to it shows to all who hold it.
    if (!fClassStorageRows) return kz::New<TData>();
    return fClassStorageRows;
  }

  // Answers fOnSystemSchema's schema; raises without one.
  Ref<ISchema> SystemSchema(const Ref<IStorage>& storage, TSchemaKinds kinds) override {
    // Counted before the test for a handler, so a call that raises is counted too.
    ++fSystemSchemas;
    if (!fOnSystemSchema) throw EServerError("No system schema in this test");
    return fOnSystemSchema(storage, kinds);
  }

  Ref<IData> fRows;
  // Being set is what counts, not the text: an empty message still makes the read raise. Call
  // reset() to let reads succeed again.
  std::optional<std::string> fError;
  std::function<void()> fOnRead;
  // The counters, hooks and rows of this class are plain members without a lock. Set them before
  // the service is used from another thread, and read the counters after that thread is done.
  int fReads = 0;
  Ref<IData> fClassStorageRows;
  int fClassStorageReads = 0;
  std::function<Ref<ISchema>(const Ref<IStorage>& storage, TSchemaKinds kinds)> fOnSystemSchema;
  int fSystemSchemas = 0;
};

// Answers fClassRows, and the dependency rows filed under the class name
// and the relation (an empty record set for none). The first
// fDependencyFailures dependency reads raise instead.
class FakeDataClassService final : public TInterfacedObject, public IDataClassService {
 public:
  using Relation = TDataClassTypes::DependencyRelation;

  // Ignores the transaction and the flag. The hook runs before fClassRows is read, so it can swap
  // the rows for this very call, or throw to make the read fail; the read is counted in either
  // case.
  Ref<IData> DataClassesRead(const Ref<ITransaction>&, bool) override {
    ++fClassReads;
    if (fOnClassesRead) fOnClassesRead();
    if (!fClassRows) return kz::New<TData>();
    return fClassRows;
  }
  // Failures are used up before the lookup. With fDependencyFailures at 2, the first two reads
  // raise and bring it down to 0, the third answers, and fDependencyReads then stands at 3. A
  // retry in the calling code can be checked from these two numbers.
  Ref<IData> DataClassDependencysRead(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass,
                                      Relation relation) override {
    ++fDependencyReads;
    if (fDependencyFailures > 0) {
      --fDependencyFailures;
      throw EServerError("The dependencies cannot be read");
    }
    // The class must not be null here, as its name is half of the key. The match is exact, so the
    // same class asked for another relation is a separate entry and may come back empty.
    const auto found = fDependencies.find({dataClass->GetName(), relation});
    if (found == fDependencies.end()) return kz::New<TData>();
    return found->second;
  }
  // The writing operations and the metadata read do nothing here.
  void DataClassAdd(const Ref<ITransaction>&, const std::string&, const Ref<IParameters>&, TStream*, TStream*,
                    TStream*, const Ref<IFileTransfer>&) override {}
  void DataClassEdit(const Ref<ITransaction>&, const std::string&, const std::string&, const Ref<IParameters>&,
                     TStream*, TStream*, TStream*, const Ref<IFileTransfer>&) override {}
  void DataClassDelete(const Ref<ITransaction>&, const std::string&, const std::string&) override {}
  // A null reference, not an empty list. Definitions for a test come from
  // FakeServerSession::DataClassGetMetadata instead.
  Ref<IClassMetadatas> DataClassGetMetadata(const Ref<ITransaction>&, const Ref<IDataClass>&, TDateTime) override {
    return {};
  }
  void DataClassSetMetadata(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&,
                            const std::string&) override {}
  void DataClassSaveScript(const Ref<ITransaction>&, const Ref<IDataClass>&, TStream*) override {}
  void DataClassDependencyEdit(const Ref<ITransaction>&, const std::string&, const std::string&,
                               const Ref<IDataClass>&, const std::string&, const Ref<IDataClass>&, const std::string&,
                               TDataClassTypes::DependencyType, TDataClassTypes::DependencyRelation,
                               int32_t) override {}

  Ref<IData> fClassRows;
  std::function<void()> fOnClassesRead;
  int fClassReads = 0;
  // The key pairs the class name with the relation. File one record set per pair; assigning to a
  // pair already there replaces its rows.
  std::map<std::pair<std::string, Relation>, Ref<IData>> fDependencies;
  int fDependencyReads = 0;
  int fDependencyFailures = 0;
};

// Neutral answers (no service) for every getter; a stand-in derives from
// it and hands out what its test needs.
class FakeServiceCreatorNewBase : public TInterfacedObject, public virtual IServiceCreatorNew {
 public:
  // The empty braces make a null reference, here and in the getters below, so code that uses a
  // service without testing it needs a derived class that supplies one.
  Ref<IDocumentService> DocumentService() override { return {}; }
  Ref<IDataService> DataService() override { return {}; }
  Ref<IDataClassService> DataClassService() override { return {}; }
  Ref<IGeneratorService> GeneratorService() override { return {}; }
  Ref<ILockService> LockService() override { return {}; }
  Ref<IStorageService> StorageService() override { return {}; }
  Ref<IRemarkService> RemarkService() override { return {}; }
  Ref<IGranteeService> GranteeService() override { return {}; }
  Ref<ISearchService> SearchService() override { return {}; }
  Ref<ISecurityManagementService> SecurityManagementService() override { return {}; }
  Ref<ITrackChangeService> TrackChangeService() override { return {}; }
  Ref<ISystemStatisticsService> SystemStatisticsService() override { return {}; }
  Ref<ILogService> LogService() override { return {}; }
  Ref<ISettingsService> SettingsService() override { return {}; }
};

// Supplies four of the services and leaves the others null from the base. The storage and
// data-class services are finished objects, the same at each call; the data and security services
// come from factories that run again at each call.
class FakeServiceCreatorNew final : public FakeServiceCreatorNewBase {
 public:
  using DataServiceFactory = std::function<Ref<IDataService>()>;
  using SecurityServiceFactory = std::function<Ref<ISecurityManagementService>()>;

  FakeServiceCreatorNew(Ref<IStorageService> storageService, Ref<IDataClassService> dataClassService,
                        DataServiceFactory makeDataService = {}, SecurityServiceFactory makeSecurityService = {})
      : fStorageService(std::move(storageService)),
        fDataClassService(std::move(dataClassService)),
        fMakeDataService(std::move(makeDataService)),
        fMakeSecurityService(std::move(makeSecurityService)) {}
  Ref<IStorageService> StorageService() override { return fStorageService; }
  Ref<IDataClassService> DataClassService() override { return fDataClassService; }
  // The test for an empty factory is needed: calling an empty std::function throws
  // std::bad_function_call, whereas a test that set no factory should just get null.
  // SecurityManagementService follows the same pattern.
  Ref<IDataService> DataService() override { return fMakeDataService ? fMakeDataService() : nullptr; }
  Ref<ISecurityManagementService> SecurityManagementService() override {
    return fMakeSecurityService ? fMakeSecurityService() : nullptr;
  }

 private:
  Ref<IStorageService> fStorageService;
  Ref<IDataClassService> fDataClassService;
  DataServiceFactory fMakeDataService;
  SecurityServiceFactory fMakeSecurityService;
};

// Carries the services and factories from the session to the objects that New() makes. It holds
// the services counted but keeps no reference to the session, so holding a creator does not by
// itself keep the session alive.
class FakeServiceCreator final : public TInterfacedObject, public IServiceCreator {
 public:
  FakeServiceCreator(Ref<IStorageService> storageService, Ref<IDataClassService> dataClassService,
                     FakeServiceCreatorNew::DataServiceFactory makeDataService = {},
                     FakeServiceCreatorNew::SecurityServiceFactory makeSecurityService = {})
      : fStorageService(std::move(storageService)),
        fDataClassService(std::move(dataClassService)),
        fMakeDataService(std::move(makeDataService)),
        fMakeSecurityService(std::move(makeSecurityService)) {}
  // Each call makes a separate object with copies of the references and factories. The two
  // services are shared between those objects, while a factory's by-value captures are copied
  // along with it.
  Ref<IServiceCreatorNew> New() override {
    return kz::New<FakeServiceCreatorNew>(fStorageService, fDataClassService, fMakeDataService, fMakeSecurityService);
  }

 private:
  Ref<IStorageService> fStorageService;
  Ref<IDataClassService> fDataClassService;
  FakeServiceCreatorNew::DataServiceFactory fMakeDataService;
  FakeServiceCreatorNew::SecurityServiceFactory fMakeSecurityService;
};

// Neutral answers for every server-session operation (empty results, no
// effect, no service creator), on top of FakeSessionBase; a stand-in
// derives from it and answers what its test needs.
class FakeServerSessionBase : public FakeSessionBase, public virtual IServerSession {
 public:
  // Empty braces give the neutral value of each return type: a null reference, 0, false or an
  // empty string. Security therefore reads as off and the session as not expired until a derived
  // class says otherwise.
  Ref<ITransactions> Transactions() override { return {}; }
  Ref<ITransaction> AcquireTransaction() override { return {}; }
  Ref<IServiceCreator> Service() override { return {}; }
  int32_t GetGranteesReferenceCount() override { return {}; }
  void SetGranteesReferenceCount(int32_t) override {}
  bool GetEnableSecurity() override { return {}; }
  void SetEnableSecurity(bool) override {}
  Ref<ILog> GetLog() override { return {}; }
  int64_t GetBytesReceived() override { return {}; }
  int64_t GetBytesSent() override { return {}; }
  int32_t GetTimeout() override { return {}; }
  void SetTimeout(int32_t) override {}
  std::string GetIPAddress() override { return {}; }
  void SetIPAddress(const std::string&) override {}
  bool Expired() override { return {}; }
  void IncBytesSent(int64_t) override {}
  void IncBytesReceived(int64_t) override {}
  // Leaves the two output strings as the caller passed them; only the result says that nothing was
  // found.
  TWebRetrieveResult WebRetrieve(const Ref<ITransaction>&, const std::string&, const std::string&, bool, std::string&,
                                 std::string&) override {
    return TWebRetrieveResult::wrrNone;
  }
  // The checks return nothing and could refuse only by raising, which they do not do here. A test
  // of refused rights has to override them.
  void CheckAccessRight(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&) override {}
  void CheckRight(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&, bool) override {}
  void CheckAnyRight(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::vector<std::string>&, bool) override {}
  void Subscribe(const Ref<IInterface>&) override {}
  void Unsubscribe(const Ref<IInterface>&) override {}
  void DispatchServerMessage(const Ref<IServerMessage>&) override {}
};

// The logged-in user of a FakeServerSession: settable, a root administrator
// until a test logs someone else in.
class FakeSessionGrantee final : public FakeGranteeBase, public virtual ISessionGrantee {
 public:
  // The string getters return a copy made under the lock, because Set or SetIdentity may replace
  // the string from another thread; a reference would be used after the lock is gone. Each getter
  // is consistent in itself, but two calls in a row, such as GetName and then IsAdministrator, may
  // fall on either side of a change.
  std::string GetID() override {
    std::lock_guard<std::mutex> hold(fLock);
    return fID;
  }
  std::string GetName() override {
    std::lock_guard<std::mutex> hold(fLock);
    return fName;
  }
  // Needs no lock, as the flag is atomic.
  bool IsAdministrator() override { return fAdministrator; }
  // An exact, case-sensitive comparison with the groups given to Set. The list starts empty, so
  // the initial root user is a member of no group although it is an administrator.
  bool IsMemberOf(const std::string& groupName) override {
    std::lock_guard<std::mutex> hold(fLock);
    return std::find(fGroups.begin(), fGroups.end(), groupName) != fGroups.end();
  }
  std::string GetGranteeComputer() override {
    std::lock_guard<std::mutex> hold(fLock);
    return fComputer;
  }
  std::string GetGranteeComputerUID() override {
    std::lock_guard<std::mutex> hold(fLock);
    return fComputerUID;
  }
  std::string GetGranteeApplicationType() override { return {}; }
  TDateTime GetGranteeLastLoginAt() override { return 0; }
  // Replaces the name, computer and groups but leaves the ID and the administrator flag. On a
  // fresh grantee, Set with the name "anna" gives a user called "anna" who still has the ID of 32
  // zeros and is still an administrator; SetIdentity changes those two.
  void Set(std::string name, std::string computer, std::string computerUID, std::vector<std::string> groups) {
    std::lock_guard<std::mutex> hold(fLock);
    fName = std::move(name);
    fComputer = std::move(computer);
    fComputerUID = std::move(computerUID);
    fGroups = std::move(groups);
  }
  // Replaces ID, name and administrator flag, and keeps the computer and groups of an earlier Set.
  // Both methods write the name, so the later call decides it.
  void SetIdentity(std::string id, std::string name, bool administrator) {
    std::lock_guard<std::mutex> hold(fLock);
    fID = std::move(id);
    fName = std::move(name);
    fAdministrator = administrator;
  }

 private:
  // Guards the strings and the group list. It is not recursive, so a method that holds it must not
  // call one of the locking getters.
  std::mutex fLock;
  std::atomic<bool> fAdministrator{true};
  // The parentheses matter: they pick the constructor that repeats '0' 32 times. With braces the
  // two values would be taken as a list of characters and give a string of length two.
  std::string fID = std::string(32, '0');
  std::string fName = "root";
  std::string fComputer, fComputerUID;
  std::vector<std::string> fGroups;
};

// The session side the message routing reads and writes: id, IP address,
// login count, and the messages dispatched to it (recorded). Threads: every
// call may run at once.
class FakeSessionRouting : public FakeServerSessionBase {
 public:
  int64_t ID() override { return fID; }
  std::string GetIPAddress() override {
    std::lock_guard<std::mutex> hold(fRoutingLock);
    return fIPAddress;
  }
  int32_t GetGranteesReferenceCount() override { return fReferenceCount; }
  void SetGranteesReferenceCount(int32_t count) override { fReferenceCount = count; }
  // Keeps the reference and does not copy the message, so a test sees the same object the sender
  // passed. All waiters are woken because each may wait for a different count; each one checks the
  // size again once it gets the lock.
  void DispatchServerMessage(const Ref<IServerMessage>& message) override {
    std::lock_guard<std::mutex> hold(fRoutingLock);
    fDispatched.push_back(message);
    fDispatchedChanged.notify_all();
  }

  void SetIPAddress(const std::string& address) override {
    std::lock_guard<std::mutex> hold(fRoutingLock);
    fIPAddress = address;
  }
  // Returns a copy of the list, so a test can walk through it while other threads go on
  // dispatching.
  std::vector<Ref<IServerMessage>> Dispatched() {
    std::lock_guard<std::mutex> hold(fRoutingLock);
    return fDispatched;
  }
  // Waits up to `bound` until `count` messages were dispatched.
  bool WaitForDispatched(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    // The predicate is tested first and after each wake-up, so messages that came before the call
    // count, and spurious wake-ups do no harm. With count 2 and one message recorded, it sleeps
    // until the second arrives and returns true, or returns false when the bound runs out. The
    // list is not emptied, so count is the total since the session was made.
    std::unique_lock<std::mutex> hold(fRoutingLock);
    return fDispatchedChanged.wait_for(hold, bound, [&] { return fDispatched.size() >= count; });
  }

  int64_t fID = 0;  // set before the session is shared
  std::atomic<int32_t> fReferenceCount{0};
  // Setting this does not change Expired(), which keeps the answer of FakeServerSessionBase,
  // false.
  std::atomic<bool> fExpired{false};  // FakeServerSessions::DeleteExpired drops it

 private:
  // Guards fIPAddress and fDispatched, and is the mutex fDispatchedChanged waits on. Any change to
  // fDispatched must be made under it, or a waiter could miss the wake-up.
  std::mutex fRoutingLock;
  std::condition_variable fDispatchedChanged;
  std::string fIPAddress;
  std::vector<Ref<IServerMessage>> fDispatched;
};

class FakeServerSession final : public FakeSessionRouting {
 public:
  // `server` is not counted; it may be null for a session without one.
  explicit FakeServerSession(IkzServer* server, Ref<ILog> log = nullptr, int64_t id = 0)
      : fServer(server), fLog(std::move(log)), fGrantee(kz::New<FakeSessionGrantee>()) {
    // Assigned in the body because fID is a member of the base class, which an initializer list
    // cannot name.
    fID = id;
  }

  // Every call refers to the one grantee made in the constructor, so a later SetGrantee or LogIn
  // also shows to code that already holds it.
  Ref<IGrantee> Grantee() override { return Ref<IGrantee>(fGrantee.get()); }
  // The session's grantee instead of "root" (32 zeros, administrator).
  void SetGrantee(const std::string& id, const std::string& name, bool administrator = false) {
    fGrantee->SetIdentity(id, name, administrator);
  }
  // Fills the grantee as a login would.
  void LogIn(std::string name, std::string computer, std::string computerUID, std::vector<std::string> groups = {}) {
    fGrantee->Set(std::move(name), std::move(computer), std::move(computerUID), std::move(groups));
  }
  // Makes a new transaction at each call and passes it counted references to the server and to
  // this session, plus the log, which may be null. A transaction that is still held can therefore
  // keep both alive.
  Ref<ITransaction> AcquireTransaction() override {
    return kz::New<TServerTransaction>(Ref<IkzServer>(fServer), Ref<IServerSession>(this), fLog);
  }
  Ref<ITransactions> Transactions() override { return fTransactions; }
  Ref<ILog> GetLog() override { return fLog; }
  Ref<IServiceCreator> Service() override {
    // The storage and data-class factories run here, once for each Service() call, while the data
    // and security factories are passed on and run at each request. One Service() followed by two
    // New()->DataService() calls runs fMakeStorageService once and fMakeDataService twice. A
    // factory assigned later affects only creators made after that. The explicit Ref conversions
    // give both branches of each choice the same type.
    return kz::New<FakeServiceCreator>(
        fMakeStorageService ? fMakeStorageService() : Ref<IStorageService>(fStorageService),
        fMakeDataClassService ? fMakeDataClassService() : Ref<IDataClassService>(fDataClassService), fMakeDataService,
        fMakeSecurityService);
  }
  // The definition text filed under the class name, as a one-entry list
  // (an empty list for none). The first fMetadataFailures reads raise.
  // With fOnDataClassGetMetadata set, its answer instead.
  Ref<IClassMetadatas> DataClassGetMetadata(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                            TDateTime modifiedAfter) override {
    // Returns before the counting, so calls answered by the hook change neither fMetadataReads nor
    // fMetadataFailures.
    if (fOnDataClassGetMetadata) return fOnDataClassGetMetadata(transaction, dataClass, modifiedAfter);
    ++fMetadataReads;
    // Counts down to 0 and stays there: with 1 set, the first read raises and the second answers,
    // and fMetadataReads is 2.
    if (fMetadataFailures > 0) {
      --fMetadataFailures;
      throw EServerError("The metadata cannot be read");
    }
    const Ref<TClassMetadatas> list = kz::New<TClassMetadatas>();
    const auto found = fMetadata.find(dataClass->GetName());
    // The modification time is ignored here, so a filed definition is returned however recent the
    // caller's own copy is.
    if (found != fMetadata.end()) list->Add()->SetDefinition(found->second);
    return list;
  }
  // fClock, or the real UTC time while it is unset.
  TDateTime ServerTime() override { return fClock ? fClock() : NowUtc(); }
  // Records the call, then raises fAppRunError when it is set.
  void AppRun(const std::string& appID, const std::string& appName, const std::string& args,
              const std::string& langs, bool wait, std::string&, std::string&) override {
    // Recorded before the error is raised, so failed runs appear in fAppRuns too. The two output
    // strings are left as they were, and `wait` is only noted: nothing is started or waited for.
    fAppRuns.push_back({appID, appName, args, langs, wait});
    if (fAppRunError) throw EServerError(*fAppRunError);
  }

  // AppRun fills this by position, so the order of the members must match the order of its braces.
  // Swapping two of the strings would still compile and would file the values under the wrong
  // names.
  struct TAppRunCall {
    std::string AppID, AppName, Args, Langs;
    bool Wait = false;
  };

  // Held by its concrete type so a test can set rows and read counters directly. It is handed out
  // only while fMakeStorageService is empty; fDataClassService and fMakeDataClassService work in
  // the same way.
  Ref<FakeStorageService> fStorageService = kz::New<FakeStorageService>();
  // When set, the storage service the creator hands out, under the same
  // rule as fMakeDataService.
  std::function<Ref<IStorageService>()> fMakeStorageService;
  Ref<FakeDataClassService> fDataClassService = kz::New<FakeDataClassService>();
  // When set, the data-class service the creator hands out.
  std::function<Ref<IDataClassService>()> fMakeDataClassService;
  std::function<Ref<IClassMetadatas>(const Ref<ITransaction>&, const Ref<IDataClass>&, TDateTime)>
      fOnDataClassGetMetadata;
  // Class name to definition text. A name that is filed with an empty text still yields a
  // one-entry list; only a name that is absent yields an empty one.
  std::map<std::string, std::string> fMetadata;
  int fMetadataReads = 0;
  int fMetadataFailures = 0;
  Ref<TServerTransactions> fTransactions = kz::New<TServerTransactions>();
  // Let it return a fixed or stepped value to make time-dependent code repeatable. It is called
  // afresh for each ServerTime().
  std::function<TDateTime()> fClock;
  std::vector<TAppRunCall> fAppRuns;
  std::optional<std::string> fAppRunError;
  // Makes the record service of Service()->New(); it must not hold this
  // session counted (the session would then keep itself alive).
  FakeServiceCreatorNew::DataServiceFactory fMakeDataService;
  // Makes the security-management service of Service()->New(), under the
  // same rule.
  FakeServiceCreatorNew::SecurityServiceFactory fMakeSecurityService;

 private:
  // Must point to a living server whenever AcquireTransaction is called, as a counted reference is
  // made from it there.
  IkzServer* fServer;  // not counted, see the constructor
  Ref<ILog> fLog;
  Ref<FakeSessionGrantee> fGrantee;
};

// The server operations that the storages, classes and transactions do not
// call, answering empty; a fake server derives from this and answers the
// rest.
class FakeServerBase : public TInterfacedObject, public IkzServer {
 public:
  // Null, empty, zero or false throughout, and the operations without a result have no effect.
  // Start() in particular does not make IsStarted() true.
  Ref<IServerSessions> GetSessions() override { return nullptr; }
  std::string GetSystemId() override { return {}; }
  void SetSystemId(const std::string&) override {}
  std::string GetSystemName() override { return {}; }
  void SetSystemName(const std::string&) override {}
  std::string GetSystemVersion() override { return {}; }
  void SetSystemVersion(const std::string&) override {}
  std::string GetInstanceName() override { return {}; }
  void SetInstanceName(const std::string&) override {}
  Ref<IStorages> GetStoragesByNames(const std::vector<std::string>&) override { return nullptr; }
  Ref<IStorage> GetDirectoryServicesStorage() override { return nullptr; }
  Ref<ILockService> GetLockService() override { return nullptr; }
  Ref<ISettingsService> GetSettingsService() override { return nullptr; }
  void Start() override {}
  void Stop() override {}
  bool IsStarted() override { return false; }
  uint32_t StartedAt() override { return 0; }
  bool IsEmbedded() override { return false; }
  void ForceSchedulerCheck() override {}
  // Answers null whatever the arguments, so no session is registered or counted and ReleaseSession
  // has nothing to undo.
  Ref<IServerSession> AcquireSession(int64_t, const std::string&, const std::string&, const std::string&) override {
    return nullptr;
  }
  void ReleaseSession(const Ref<IServerSession>&) override {}
  std::string LoadBalancingRedirect() override { return {}; }
  void ProcessServerMessage(const Ref<IServerSession>&, int64_t, const std::string&, const std::string&,
                            const Ref<IServerMessage>&, bool) override {}
};

// Hands out its public members, which a test fills before use. The configuration and the session
// exist from the start; the registries and storages are null until assigned, and the getters pass
// that null on.
class FakeServer final : public FakeServerBase {
 public:
  Ref<IServerStorages> GetStorages() override { return fStorages; }
  Ref<IkzServerConfiguration> GetConfiguration() override { return fConfiguration; }
  Ref<IServerSession> GetSession() override { return fSession; }
  Ref<IStorage> GetSystemStorage() override { return fSystemStorage; }
  Ref<IServerDataClasses> GetDataClasses() override { return fDataClasses; }
  Ref<IStorage> GetDirectoryServicesStorage() override { return fDirectoryServicesStorage; }
  bool IsStarted() override { return fStarted; }
  // As the server: the registered storages of those names, in the names'
  // order; a name of none is skipped.
  Ref<IStorages> GetStoragesByNames(const std::vector<std::string>& names) override {
    // Without a registry the answer is null, which differs from the empty list returned when none
    // of the names is registered. With A and B registered, the names B, X, A append B and then A.
    // A name given twice is looked up and passed to Append twice.
    if (!fStorages) return nullptr;
    const Ref<TStorages> found = kz::New<TStorages>(this);
    for (const std::string& name : names)
      if (const Ref<IStorage> storage = fStorages->GetByName(name)) found->Append(storage);
    // The interface reference is made while `found` still holds the list, so the list survives the
    // end of this function.
    return Ref<IStorages>(found.get());
  }

  Ref<IServerStorages> fStorages;
  // Set by the test itself: Start() and Stop() come from the base and do not touch it. Atomic, so
  // it can be switched while other threads ask IsStarted().
  std::atomic<bool> fStarted{false};
  // The registry holds the server: empty this at the end of a test.
  Ref<IServerDataClasses> fDataClasses;
  Ref<FakeServerConfiguration> fConfiguration = kz::New<FakeServerConfiguration>();
  // `this` is passed while the server is still being constructed. That works because the session's
  // constructor only stores the pointer; it must not start calling the server there.
  Ref<FakeServerSession> fSession = kz::New<FakeServerSession>(this);
  Ref<IStorage> fSystemStorage;
  Ref<IStorage> fDirectoryServicesStorage;
};

// A session list of FakeServerSession objects bound to one server. The
// lock is a plain reader/writer lock, as the real list's.
class FakeServerSessions final : public TInterfacedObject, public IServerSessions {
 public:
  // `server` is not counted: the server holds the list.
  explicit FakeServerSessions(IkzServer* server) : fServer(server) {}

  // The caller does the locking: the methods below do not take the lock themselves. Hold it with
  // read = false around Add and the deletions, and with read = true around Count and Get.
  // std::shared_mutex is not recursive, so a thread that holds it must not lock again, and Unlock
  // must get the same flag as its Lock, on the same thread.
  void Lock(bool read) override { read ? fLock.lock_shared() : fLock.lock(); }
  void Unlock(bool read) override { read ? fLock.unlock_shared() : fLock.unlock(); }
  // Does not look for an existing id: adding 5 twice keeps two sessions, and Delete(5) then
  // removes both. The session has no log. The caller's reference is counted separately, so the
  // session outlives its removal while the caller holds it.
  Ref<IServerSession> Add(int64_t id) override {
    const Ref<FakeServerSession> session = kz::New<FakeServerSession>(fServer, nullptr, id);
    fSessions.emplace_back(id, Ref<IServerSession>(session.get()));
    return fSessions.back().second;
  }
  void Delete(int64_t id) override {
    // An id that is not in the list changes nothing.
    std::erase_if(fSessions, [id](const auto& entry) { return entry.first == id; });
  }
  void DeleteSession(const Ref<IServerSession>& session) override {
    // Compares the objects, not the ids, so of two sessions with the same id only the one passed
    // in goes.
    std::erase_if(fSessions, [&session](const auto& entry) { return entry.second.get() == session.get(); });
  }
  // Drops the sessions whose fExpired is set.
  void DeleteExpired() override {
    // The list stores interface references, so the cast is needed to reach fExpired. A session of
    // a type without that flag would give null and be kept.
    std::erase_if(fSessions, [](const auto& entry) {
      const auto* session = dynamic_cast<FakeSessionRouting*>(entry.second.get());
      return session && session->fExpired;
    });
  }
  int32_t Count() override { return static_cast<int32_t>(fSessions.size()); }
  // at() checks the range: an index equal to Count() throws std::out_of_range, and so does -1,
  // which becomes a very large unsigned number. Positions shift when an earlier session is
  // removed, so keep the lock from Count through the last Get of a loop.
  Ref<IServerSession> Get(int32_t index) override { return fSessions.at(static_cast<std::size_t>(index)).second; }

 private:
  IkzServer* fServer;  // not counted, see the constructor
  std::shared_mutex fLock;
  // In the order of adding, which is also the order Get() counts in.
  std::vector<std::pair<int64_t, Ref<IServerSession>>> fSessions;
};

// A record set with these columns and rows (each row as long as `fields`).
inline Ref<IData> NewRecordSet(const std::vector<std::string>& fields, const std::vector<std::vector<Variant>>& rows) {
  // Columns come first, then the number of records, then the cells, because SetValue addresses a
  // cell by record and column index. Two fields and three rows make three records and six SetValue
  // calls; no rows make a set that has its columns and a record count of 0.
  const Ref<TData> data = kz::New<TData>();
  for (const std::string& field : fields) data->GetFields().Add(field);
  data->SetRecordsCount(static_cast<int32_t>(rows.size()));
  // The inner loop follows the length of the row, not the number of fields, so a longer row would
  // write to a column index that was never added. That is why the rows must match `fields`.
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t f = 0; f < rows[r].size(); ++f)
      data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(f), rows[r][f]);
  return data;
}

}  // namespace kz::testing
