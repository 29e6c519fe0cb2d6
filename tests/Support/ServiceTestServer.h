// The test server of the record and class services: a FakeServer with the
// real storage and data-class registries, a root session and sessions of
// other grantees, class tables made through the schema layer from small
// definitions, and the grantee and rights tables with the shipped view
// V_RIGHTS (ID, GRANTEE, ACL) over them. Storages come from a factory, so
// one test body runs on embedded Firebird and on MariaDB alike.
//
// Ownership: the server owns the registries and its root session; the
// sessions made here are held by the harness. Call Close() at the end of a
// test: the registry holds the server and transactions hold sessions.
// Test-only; not thread-safe.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.Query.Interfaces.h"
#include "Common.Query.Schema.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "ErrorOf.h"
#include "FakeServer.h"
#include "Server.DataClass.h"
#include "Server.DataClasses.h"
#include "Server.Service.Data.h"
#include "Server.Service.DataClass.h"
#include "Server.Service.SecurityManagement.h"
#include "Server.Service.Storage.h"
#include "Server.Storage.FileArchive.h"
#include "Server.Storage.h"

namespace kz::testing {

// What the security-management service does to grant rights on a record,
// in the class's working storages: the grantee's SYS$GRANTEE_RIGHTS row and
// the record's SYS$ACL row are replaced, inside the transaction's own start
// and commit (rolled back and raised again on failure).
class FakeSecurityManagementService final : public TInterfacedObject {
 public:
  void RightsOnObjectGrant(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                           const std::string& objectID, const std::string& granteeID, const std::string& acl) {
    const std::vector<Ref<IStorage>> storages = dataClass->GetWorkingStorages()->ToArray();
    transaction->Start();
    try {
      transaction->Query(storages, "SYS$GRANTEE_RIGHTS", "", false)
          ->Where("GRANTEE", TConditionOperator::coEqual, Variant(granteeID), {})
          ->And("ID", TConditionOperator::coEqual, Variant(objectID), {})
          ->Delete();
      transaction->Query(storages, "SYS$GRANTEE_RIGHTS", "", false)
          ->Insert(std::vector<TParameterRec>{{"ID", Variant(objectID)}, {"GRANTEE", Variant(granteeID)}});
      transaction->Query(storages, "SYS$ACL", "", false)
          ->Where("ID", TConditionOperator::coEqual, Variant(objectID), {})
          ->Delete();
      transaction->Query(storages, "SYS$ACL", "", false)
          ->Insert(std::vector<TParameterRec>{{"ID", Variant(objectID)}, {"ACL", Variant(acl)}});
      transaction->Commit();
    } catch (...) {
      transaction->Rollback();
      throw;
    }
  }
};

class TServiceTestServer {
 public:
  using StorageFactory = std::function<Ref<IStorage>(const std::string& name)>;
  using DataType = TDataClassField::DataType;
  using Kind = TDataClassField::Kind;

  static constexpr int32_t kSecured = 1024;
  static constexpr int32_t kCustom = 8192;

  explicit TServiceTestServer(StorageFactory newStorage) : fNewStorage(std::move(newStorage)) {
    fServer->fDataClasses = Ref<IServerDataClasses>(fClasses.get());
    fServer->fStorages = Ref<IServerStorages>(New<TStorages>(fServer.get()).get());
    IkzServer* server = fServer.get();
    FakeServerSession* root = fServer->fSession.get();
    root->fMakeDataService = [server, root] {
      return Ref<IDataService>(New<TDataService>(Ref<IkzServer>(server), Ref<IServerSession>(root)).get());
    };
    ServeSecurity(*root);
  }
  ~TServiceTestServer() { Close(); }

  void Close() {
    for (const Ref<FakeServerSession>& session : fSessions) session->fTransactions->Clear();
    fSessions.clear();
    if (fServer->fSession) fServer->fSession->fTransactions->Clear();
    fServer->fDataClasses = nullptr;
  }

  // The root session hands out the real data-class service and reads the
  // class definitions through it, as the server's start-up does.
  void ServeClassesFromStorage() {
    IkzServer* server = fServer.get();
    FakeServerSession* root = fServer->fSession.get();
    const auto service = [server, root] {
      return New<TDataClassService>(Ref<IkzServer>(server), Ref<IServerSession>(root));
    };
    root->fMakeDataClassService = [service] { return Ref<IDataClassService>(service().get()); };
    root->fOnDataClassGetMetadata = [service](const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                              TDateTime modifiedAfter) {
      return service()->DataClassGetMetadata(transaction, dataClass, modifiedAfter);
    };
  }

  // The session's service creator hands out the real storage service,
  // working for that session.
  void ServeStorages(FakeServerSession& session) {
    IkzServer* server = fServer.get();
    FakeServerSession* raw = &session;
    session.fMakeStorageService = [server, raw] {
      return Ref<IStorageService>(New<TStorageService>(Ref<IkzServer>(server), Ref<IServerSession>(raw)).get());
    };
  }

  // The session's service creator hands out the real security-management
  // service, working for that session.
  void ServeSecurity(FakeServerSession& session) {
    IkzServer* server = fServer.get();
    FakeServerSession* raw = &session;
    session.fMakeSecurityService = [server, raw] {
      return Ref<ISecurityManagementService>(
          New<TSecurityManagementService>(Ref<IkzServer>(server), Ref<IServerSession>(raw)).get());
    };
  }

  FakeServer& Server() { return *fServer; }
  Ref<IkzServer> ServerRef() { return Ref<IkzServer>(fServer.get()); }
  const Ref<FakeServerSession>& Root() { return fServer->fSession; }
  TDataClasses& Classes() { return *fClasses; }

  // A storage of that type on a database of its own; the first becomes the
  // system storage.
  Ref<IStorage> NewStorage(const std::string& name, const std::string& type = "W") {
    Ref<IStorage> storage = fNewStorage(name);
    storage->SetType(type);
    if (!fServer->fSystemStorage) fServer->fSystemStorage = storage;
    return storage;
  }

  // A session of another grantee; its record service works in it, and its
  // transactions write their SQL log to `log` when one is given.
  Ref<FakeServerSession> NewSession(const std::string& granteeID, const std::string& name,
                                    bool administrator = false, Ref<ILog> log = nullptr) {
    const Ref<FakeServerSession> session = New<FakeServerSession>(fServer.get(), std::move(log));
    session->SetGrantee(granteeID, name, administrator);
    IkzServer* server = fServer.get();
    FakeServerSession* raw = session.get();
    session->fMakeDataService = [server, raw] {
      return Ref<IDataService>(New<TDataService>(Ref<IkzServer>(server), Ref<IServerSession>(raw)).get());
    };
    ServeSecurity(*raw);
    fSessions.push_back(session);
    return session;
  }
  Ref<TDataService> Service(const Ref<FakeServerSession>& session) {
    return New<TDataService>(ServerRef(), Ref<IServerSession>(session.get()));
  }

  // Registers a class read from `definition` (whose name is set here).
  Ref<IDataClass> AddClass(const std::string& name, TClassDefinition& definition, int32_t flags = 0,
                           const std::string& base = {}) {
    definition.SetName(name);
    TStringStream stream(definition.ToString());
    const std::string id = fmt::format("{:032X}", ++fClassSerial);
    return fClasses->Add(id, base, name, name, flags, &stream);
  }
  // A class with plain text fields.
  Ref<IDataClass> AddClass(const std::string& name, const std::vector<std::string>& fields, int32_t flags = 0,
                           const std::string& base = {}) {
    TClassDefinition definition;
    for (const std::string& field : fields) AddField(definition, field);
    return AddClass(name, definition, flags, base);
  }
  static TClassField* AddField(TClassDefinition& definition, const std::string& name,
                               DataType type = DataType::dtVarString, Kind kind = Kind::Data) {
    return definition.GetFields()->Add(name, "", name, kind, type, Variant(), type == DataType::dtInteger ? 0 : 80);
  }

  // The fields of a document root: the record system and version columns.
  static void AddDocumentRootFields(TClassDefinition& root) {
    AddField(root, "ID", DataType::dtFixString);
    for (const char* column : {"CLS", "VER", "VERC", "WVER", "WVERC"}) AddField(root, column);
    for (const char* column : {"VERD", "WVERD", "MDAT"}) AddField(root, column, DataType::dtDateTime);
    for (const char* column : {"STATUS", "MAJOR", "MINOR"}) AddField(root, column, DataType::dtInteger);
  }

  // Makes `folder` (ending "/", created here) a built-in archive with the
  // one archive type FILES and returns the file storage "FILES" over it.
  static Ref<IFileStorage> NewBuiltinArchive(const std::string& folder) {
    std::filesystem::create_directories(folder);
    TFileDriverFileSystemConfiguration configuration(folder + "meta");
    configuration.GetArchiveTypes()->Add("FILES");
    configuration.Save();
    const Ref<TFileStorage> files = New<TFileStorage>(nullptr);
    files->SetName("FILES");
    files->SetDriver("builtin");
    files->SetPoolSize(1);
    files->SetHostName(folder.substr(0, folder.size() - 1));
    files->LoadDrivers();
    return Ref<IFileStorage>(files.get());
  }
  static void SetFileStorage(const Ref<IStorage>& storage, const Ref<IFileStorage>& files) {
    dynamic_cast<TStorage&>(*storage).SetFileStorage(files);
  }

  // A lookup over the ID of `target`, showing its field `display`.
  static TClassField* AddLookup(TClassDefinition& definition, const std::string& name, const Ref<IDataClass>& target,
                                const std::string& display, bool byReference = true) {
    TClassField* field = AddField(definition, name, DataType::dtFixString, Kind::LookUp);
    field->GetLookUp()->SetDataClass(target->GetName());
    field->GetLookUp()->SetKeyField("ID");
    field->GetLookUp()->SetByReference(byReference);
    field->GetLookUp()->GetFields()->Add(*target->GetFields()->ByName(display));
    return field;
  }

  // Attaches the class to the storage (by its type) and creates the class's
  // table there.
  void Attach(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage, bool createTable = true) {
    (storage->GetType() == "A" ? dataClass->GetArchiveStorages() : dataClass->GetWorkingStorages())->Append(storage);
    if (createTable) CreateTable(dataClass, storage);
  }
  void CreateTable(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) {
    const Ref<ISchema> schema = Root()->AcquireTransaction()->Schema(storage, dataClass);
    schema->Schema_Create(kAllSchemaKinds);
    schema->Write();
  }
  // A plain table with text columns (the first is the key) outside the
  // class registry.
  void CreatePlainTable(const Ref<IStorage>& storage, const std::string& table,
                        const std::vector<std::string>& columns) {
    const Ref<ISchema> schema = Root()->AcquireTransaction()->Schema(storage, New<FakeDataClass>(table));
    const Ref<ISchemaTable> created = schema->AddCreateTable(table);
    for (const std::string& column : columns) created->AddField(column, DataType::dtVarString, 255, 0, false, Variant());
    schema->Write();
  }
  // The grantee and rights tables and the rights view V_RIGHTS (ID,
  // GRANTEE, ACL) as the installation's script of the storage's database
  // kind creates it. The view pairs records only with grantees that have a
  // SYS$GRANTEE row, as the system's foreign keys ensure for every rights
  // and membership row: a test inserts the rows of the grantees it grants.
  void CreateRights(const Ref<IStorage>& storage) {
    CreatePlainTable(storage, "SYS$GRANTEE", {"ID", "NAME", "PWD"});
    CreatePlainTable(storage, "SYS$GRANTEE_RIGHTS", {"ID", "GRANTEE"});
    CreatePlainTable(storage, "SYS$ACL", {"ID", "ACL"});
    CreatePlainTable(storage, "SYS$GRANTEE_RELATION", {"GRANTEE", "GRANTEE_PARENT"});
    CreateRightsView(storage);
  }
  // V_RIGHTS alone, over rights tables the storage has already.
  void CreateRightsView(const Ref<IStorage>& storage) {
    // DDL on a driver transaction of its own: a server transaction would
    // run it inside a distributed branch, where MariaDB refuses DDL.
    const Ref<IDataDriverTransaction> driver =
        Supports<IServerDataStorage>(storage->GetDataStorage())->AcquireTransaction(nullptr);
    driver->ExecuteDDL(ShippedRightsView(driver->Kind()), nullptr);
  }
  // The statement of V_RIGHTS in install/dbinit/<kind>.sql.
  static std::string ShippedRightsView(const std::string& kind) { return ShippedStatement(kind, "V_RIGHTS"); }
  // The first statement of install/dbinit/<kind>.sql, whose statements end
  // at lines of "^", that holds `text`.
  static std::string ShippedStatement(const std::string& kind, const std::string& text) {
    std::ifstream in(std::string(KZ_INSTALL_DIR) + "/dbinit/" + AsciiLowerCase(kind) + ".sql");
    std::string statement;
    for (std::string line; std::getline(in, line);) {
      if (line != "^") {
        statement += line + "\n";
        continue;
      }
      if (statement.find(text) != std::string::npos) return statement;
      statement.clear();
    }
    throw Exception("The script of " + kind + " has no statement with " + text);
  }
  void Grant(const Ref<IDataClass>& dataClass, const std::string& objectID, const std::string& granteeID,
             const std::string& acl) {
    New<FakeSecurityManagementService>()->RightsOnObjectGrant(Root()->AcquireTransaction(), dataClass, objectID,
                                                              granteeID, acl);
  }

  // Inserts one row into the table (of a class level or a plain table) in
  // the storage, through its own statement.
  void Insert(const Ref<IStorage>& storage, const std::string& table, const std::vector<TParameterRec>& row) {
    Root()->AcquireTransaction()->Query({storage}, table, "", false)->Insert(row);
  }
  // The columns of every row of `table` in the storage, "A=x B=y", in the
  // order of the first column.
  std::vector<std::string> Rows(const Ref<IStorage>& storage, const std::string& table,
                                const std::vector<std::string>& columns) {
    const std::vector<Ref<IData>> results = Root()
                                                ->AcquireTransaction()
                                                ->Query({storage}, table, "", false)
                                                ->OrderBy(columns.front(), "")
                                                ->Select(TArrayString(columns.begin(), columns.end()));
    std::vector<std::string> rows;
    for (int32_t row = 0; !results.empty() && row < results.front()->GetRecordsCount(); ++row) {
      std::string text;
      for (const std::string& column : columns)
        text += (text.empty() ? "" : " ") + column + "=" + VarToStr(results.front()->GetValueByName(row, column));
      rows.push_back(text);
    }
    return rows;
  }

 private:
  StorageFactory fNewStorage;
  Ref<FakeServer> fServer = New<FakeServer>();
  Ref<TDataClasses> fClasses = New<TDataClasses>(Ref<IkzServer>(fServer.get()));
  std::vector<Ref<FakeServerSession>> fSessions;
  int fClassSerial = 0;
};

}  // namespace kz::testing
