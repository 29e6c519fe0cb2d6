// The storage rows and class attachments of the storage service on real
// databases, written once and run on every database like
// TStorageServiceTests: the system storage holds every system table, the
// registry loads through the root session's real storage service, and an
// added storage lies on a database of its own (a second file, a second
// MariaDB database). Expand KZ_STORAGE_ADMIN_TESTS(fixture). Test-only.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Common.Streams.h"
#include "Common.Utils.h"
#include "FakeSessionSecurity.h"
#include "Server.Session.h"
#include "FakeLog.h"
#include "ProcessLog.h"
#include "Server.Storage.FileArchive.h"
#include "Server.Storage.h"
#include "StorageServiceTests.h"

namespace kz::testing {

// A real session whose rights checks ask a table (FacadeSecurity) and whose
// storage service is the real one, working for this session.
class TStorageFacadeSession final : public TServerSession {
 public:
  // Sessions built with the same security object share its table of rights, so a test can change
  // the table between two calls and the next check of an open session sees the change.
  TStorageFacadeSession(const Ref<IkzServer>& server, int64_t id, Ref<FacadeSecurity> security)
      : TServerSession(server, id), fServerRef(server), fSecurity(std::move(security)) {}
  // A new creator comes out at each call, and its New() builds new services in turn. Nothing is
  // kept in either between calls; the lasting state is in the session, which the creator and the
  // services reach through a plain pointer.
  Ref<IServiceCreator> Service() override { return Ref<IServiceCreator>(New<TCreator>(this).get()); }
  Ref<ILog> GetLog() override { return Ref<ILog>(fLog.get()); }
  Ref<FakeLog> fLog = New<FakeLog>();

 private:
  // Just two services are supplied here. A request for another kind of service ends in the base
  // class.
  class TServices final : public FakeServiceCreatorNewBase {
   public:
    explicit TServices(TStorageFacadeSession* session) : fSession(session) {}
    Ref<ISecurityManagementService> SecurityManagementService() override {
      return Ref<ISecurityManagementService>(fSession->fSecurity.get());
    }
    // The storage service is built for this very session, so what it shows or refuses follows the
    // rights of the session that was asked. The temporary from New lives until the end of the
    // return statement, by which time the returned reference holds the object.
    Ref<IStorageService> StorageService() override {
      return Ref<IStorageService>(
          New<TStorageService>(fSession->fServerRef, Ref<IServerSession>(fSession)).get());
    }

   private:
    TStorageFacadeSession* fSession;  // outlives the call
  };
  class TCreator final : public TInterfacedObject, public IServiceCreator {
   public:
    explicit TCreator(TStorageFacadeSession* session) : fSession(session) {}
    Ref<IServiceCreatorNew> New() override { return kz::New<TServices>(fSession); }

   private:
    TStorageFacadeSession* fSession;  // outlives the call
  };
  // Kept so that each storage service can be handed the server together with the session.
  Ref<IkzServer> fServerRef;
  Ref<FacadeSecurity> fSecurity;
};

// The bodies of the storage cases; the macro at the end turns them into tests of a concrete
// fixture. A typical case calls OpenSystem first, then OnNewDatabase for the arguments and Add for
// the storage, and reads the outcome twice: from the rows (Cell, RowText, Attachments) and from
// the registry in memory (Registered, IDs).
class TStorageAdminTests : public TStorageServiceTests {
 protected:
  // The 22 arguments of StorageAdd and StorageEdit.
  struct TStorageArgs {
    // The defaults make a valid working storage once the ID, the name and the connection are
    // filled in, which OnNewDatabase does. A case then copies the whole set and changes the one or
    // two members it is about, so a refusal can be put down to those.
    std::string ID, Type = "W", Name, Label = "Label", Description = "Description";
    bool ReplicateGrantees = false, Readonly = false;
    std::string Options = "opt", DataName, DataHost, DataUser, DataPassword, DataCharset = "UTF8";
    bool DataUTC = true;
    std::string DataDriver;
    int32_t DataPoolSize = 2;
    std::string FileName, FileHost, FileUser, FilePassword, FileDriver = "builtin";
    int32_t FilePoolSize = 1;
  };

  // The system storage with every system table and two grantees, one a
  // member of the other; the root session hands out the real service.
  Ref<IStorage> OpenSystem() {
    using enum TSchemaKind;
    const Ref<IStorage> system = H().NewStorage("SYSTEM");
    // Three passes in this order: a key or index needs its table, and a foreign key needs both the
    // table it refers to and the key there. Written together with the tables, a foreign key could
    // name a table that does not exist yet.
    Service()->SystemSchema(system, {sdkTable})->Write();
    Service()->SystemSchema(system, {sdkPrimaryKeys, sdkUniqueKeys, sdkIndices})->Write();
    Service()->SystemSchema(system, {sdkForeignKeys})->Write();
    IkzServer* server = &H().Server();
    FakeServerSession* root = H().Root().get();
    // The lambda captures plain pointers. A counted reference to the root session, stored in that
    // session's own member, would be a cycle that keeps the session alive for good. Both objects
    // belong to the test's host and have to outlive the lambda.
    root->fMakeStorageService = [server, root] {
      return Ref<IStorageService>(New<TStorageService>(Ref<IkzServer>(server), Ref<IServerSession>(root)).get());
    };
    // The membership names two grantees by ID, so both rows are written before it. Id('A', 1) is
    // also the creator that RegisterClassRow enters, which is why a case must open the system
    // storage before it registers a class.
    InsertGrantee(system, Id('A', 1), "alice");
    InsertGrantee(system, Id('B', 1), "staff");
    InsertMembership(system, Id('A', 1), Id('B', 1));
    return system;
  }

  // A storage row on a database of its own, with a built-in archive in a
  // folder of its own; the password in its encrypted form.
  TStorageArgs OnNewDatabase(const std::string& id, const std::string& name) {
    // The process number keeps test programs that run side by side apart, the counter keeps the
    // storages of one program apart: process 4321 gets storage-archive-4321-1, then
    // storage-archive-4321-2. One case deletes its archive folder, so no two storages may share
    // one.
    static std::atomic<int> serial{0};
    // The new storage serves to get a database; its connection data are then copied into the
    // arguments. The storage under test is another object, the one that the service makes from
    // these arguments.
    const Ref<IDataStorage> data = H().NewStorage(name + "DB")->GetDataStorage();
    TStorageArgs args;
    args.ID = id;
    args.Name = name;
    args.DataName = data->GetName();
    args.DataHost = data->GetHostName();
    args.DataUser = data->GetUserName();
    // The service refuses a password that is not in its encrypted form, so the plain one of the
    // test database has to be encrypted before it can be passed.
    args.DataPassword = CryptPassword(data->GetPassword());
    args.DataDriver = data->GetDriver();
    args.FileName = name + "FILES";
    args.FileHost = fmt::format("storage-archive-{}-{}", ::getpid(), ++serial);
    return args;
  }

  // Used where the caller matters: the service works for the given session, so a clerk and an
  // administrator can ask the same question and get different answers.
  Ref<TStorageService> ServiceOf(const Ref<FakeServerSession>& session) {
    return New<TStorageService>(H().ServerRef(), Ref<IServerSession>(session.get()));
  }
  // The arguments go by position, and neighbours often have the same type, so two swapped strings
  // or flags would still compile. The order has to stay the same in the four wrappers, Add and
  // Edit here and their session versions below; the column by column check in the first case would
  // show a swap on the adding side.
  static void Add(const Ref<TStorageService>& service, const TStorageArgs& a) {
    service->StorageAdd(a.ID, a.Type, a.Name, a.Label, a.Description, a.ReplicateGrantees, a.Readonly, a.Options,
                        a.DataName, a.DataHost, a.DataUser, a.DataPassword, a.DataCharset, a.DataUTC, a.DataDriver,
                        a.DataPoolSize, a.FileName, a.FileHost, a.FileUser, a.FilePassword, a.FileDriver,
                        a.FilePoolSize);
  }
  static void Edit(const Ref<TStorageService>& service, const TStorageArgs& a) {
    service->StorageEdit(a.ID, a.Type, a.Name, a.Label, a.Description, a.ReplicateGrantees, a.Readonly, a.Options,
                         a.DataName, a.DataHost, a.DataUser, a.DataPassword, a.DataCharset, a.DataUTC, a.DataDriver,
                         a.DataPoolSize, a.FileName, a.FileHost, a.FileUser, a.FilePassword, a.FileDriver,
                         a.FilePoolSize);
  }
  void Add(const TStorageArgs& a) { Add(Service(), a); }
  void Edit(const TStorageArgs& a) { Edit(Service(), a); }
  // Null for an unknown ID, which the cases use as proof that a storage was refused or deleted.
  // Ask again after an edit instead of keeping the earlier result, because the registry may then
  // hold a newly loaded object.
  Ref<IStorage> Registered(const std::string& id) { return H().Server().GetStorages()->GetByID(id); }

  // The order counts: it follows the arguments of StorageAdd, and the first case walks through the
  // logged insert in this order. A new column belongs at the place where the insert writes it.
  static constexpr const char* kWrittenColumns[] = {
      "ID",     "TYP",    "NAME",   "LABEL", "DESCRIPTION", "REPLG",      "READONLY", "OPT",
      "DSNAME", "DSHOST", "DSUSER", "DSPWD", "DSCHARSET",   "DSUTC",      "DSDRIVER", "DSPOOL_SIZE",
      "FSNAME", "FSHOST", "FSUSER", "FSPWD", "FSDRIVER",    "FSPOOL_SIZE"};
  // The written columns of the storage's row, "|"-joined; empty without a
  // row.
  std::string RowText(const Ref<IStorage>& system, const std::string& id) {
    const Ref<IData> rows = Rows(system, "SYS$STORAGE");
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) {
      if (VarToStr(rows->GetValueByName(row, "ID")) != id) continue;
      std::string text;
      // Each value is followed by a bar, an empty one too, so values cannot slide into each
      // other's place. After the ID a row may read "W|SECOND|Label|Description|T|F|opt|" and so
      // on. Comparing two such texts shows a change in any of the written columns.
      for (const char* column : kWrittenColumns) text += VarToStr(rows->GetValueByName(row, column)) + "|";
      return text;
    }
    return {};
  }
  std::string Cell(const Ref<IStorage>& system, const std::string& id, const char* column) {
    const Ref<IData> rows = Rows(system, "SYS$STORAGE");
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row)
      if (VarToStr(rows->GetValueByName(row, "ID")) == id) return VarToStr(rows->GetValueByName(row, column));
    // A text of its own, so that a missing row is not mistaken for an empty column, such as FSUSER
    // in the first case.
    return "<no row>";
  }

  // The class's SYS$DATA and SYS$CLASS rows, which its attachments refer to.
  void RegisterClassRow(const Ref<IStorage>& system, const Ref<IDataClass>& dataClass) {
    // The two rows share the class's ID, and the general SYS$DATA row goes in first. The helpers
    // that add a class put it in the registry; this step is needed as well before the class can be
    // attached to a storage.
    H().Insert(system, "SYS$DATA",
               {{"ID", Variant(dataClass->GetID())}, {"CLS", Variant("SYS$CLASS")}, {"CUSR", Variant(Id('A', 1))}});
    H().Insert(system, "SYS$CLASS", {{"ID", Variant(dataClass->GetID())}, {"NAME", Variant(dataClass->GetName())}});
  }
  // The attachment rows of the class: "STORAGE|ACTV|STATE|VERIFY" each.
  std::vector<std::string> Attachments(const Ref<IStorage>& system, const Ref<IDataClass>& dataClass) {
    std::vector<std::string> lines;
    const Ref<IData> rows = Rows(system, "SYS$CLASS_STORAGE", "STORAGE");
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) {
      if (VarToStr(rows->GetValueByName(row, "CLS")) != dataClass->GetID()) continue;
      std::string line;
      for (const char* column : {"STORAGE", "ACTV", "STATE", "VERIFY"})
        line += (line.empty() ? "" : "|") + VarToStr(rows->GetValueByName(row, column));
      lines.push_back(line);
    }
    return lines;
  }
  // The IDs keep the order of the list, so a comparison checks the order of the storages as well
  // as which ones are there.
  static std::vector<std::string> IDs(const Ref<IStorages>& storages) {
    std::vector<std::string> ids;
    for (const Ref<IStorage>& storage : storages->ToArray()) ids.push_back(storage->GetID());
    return ids;
  }
  // Turns the collected messages into text for a failed expectation, one message to a line.
  static std::string Joined(const TArrayString& texts) {
    std::string all;
    for (const std::string& text : texts) all += text + "\n";
    return all;
  }
  // The code expected in the STATE column. Validity is asked first, so a result that is both valid
  // and operational gives "V". An attachment made without creating the schema has no result to
  // ask, and its row holds "-".
  static const char* StateOf(const Ref<ISchemaVerifies>& result) {
    return result->IsValid() ? "V" : result->IsOperational() ? "O" : "I";
  }
  // A root class with a key, a text field NOTE and an index on it.
  Ref<IDataClass> AddNoteClass(const std::string& name) {
    TClassDefinition definition;
    definition.GetFields()
        ->Add("ID", "", "ID", TDataClassField::Kind::Data, DataType::dtFixString, Variant(), 32)
        ->SetMust(true);
    TServiceTestServer::AddField(definition, "NOTE");
    TClassIndex* index = definition.GetIndices()->Add();
    // The name contains the class name, DDLC giving IX_DDLC_NOTE, and the cases build the same
    // name by hand. It also keeps the indices of several classes on one database apart, which
    // Firebird requires, as an index name there is unique in the whole database.
    index->SetName("IX_" + name + "_NOTE");
    index->SetFieldsText("NOTE");
    return H().AddClass(name, definition);
  }

  // ---------------------------------------------------------------------
  void StorageAddWritesTheRowLoadsTheStorageAndCopiesTheGrantees() {
    const Ref<IStorage> system = OpenSystem();
    // This must live to the end of the case, because the log lines of the later edit are examined
    // as well as those of the add.
    const TLogLevelsScope levels({TLogLevel::llError, TLogLevel::llOperation});
    const Ref<FakeLog> log = New<FakeLog>();
    // The session writes to a log of its own, so the lines searched below come from the work done
    // for this session and not from the set-up.
    const Ref<FakeServerSession> admin = H().NewSession(Id('U', 1), "admin", true, Ref<ILog>(log.get()));
    TStorageArgs args = OnNewDatabase(Id('S', 2), "SECOND");
    // Two letters go in and one comes out: the row and the loaded storage both show "W".
    args.Type = "WX";
    args.ReplicateGrantees = true;
    // A file password is needed here because both passwords are looked for in the log. An empty
    // text is found at the start of any line, so without this the search would fail on the first
    // line.
    args.FilePassword = CryptPassword("file-secret");
    Add(ServiceOf(admin), args);

    const struct {
      const char* column;
      std::string value;
    } columns[] = {
        {"ID", args.ID},
        {"TYP", "W"},
        {"NAME", "SECOND"},
        {"LABEL", "Label"},
        {"DESCRIPTION", "Description"},
        {"REPLG", "T"},
        {"READONLY", "F"},
        {"OPT", "opt"},
        {"DSNAME", args.DataName},
        {"DSHOST", args.DataHost},
        {"DSUSER", args.DataUser},
        {"DSPWD", args.DataPassword},
        {"DSCHARSET", "UTF8"},
        {"DSUTC", "T"},
        {"DSDRIVER", args.DataDriver},
        {"DSPOOL_SIZE", "2"},
        {"FSNAME", "SECONDFILES"},
        {"FSHOST", args.FileHost},
        {"FSUSER", ""},
        {"FSPWD", args.FilePassword},
        {"FSDRIVER", "builtin"},
        {"FSPOOL_SIZE", "1"},
    };
    for (const auto& c : columns) EXPECT_EQ(Cell(system, args.ID, c.column), c.value) << c.column;

    // The insert names the columns in the table's order and logs no
    // password.
    const auto insert = std::find_if(log->Lines.begin(), log->Lines.end(), [](const std::string& line) {
      return AsciiLowerCase(line).find("insert into") != std::string::npos;
    });
    ASSERT_NE(insert, log->Lines.end()) << ::testing::PrintToString(log->Lines);
    std::size_t at = insert->find("SYS$STORAGE");
    // The search moves forward through the statement, starting for each column where the one
    // before was found. When a column is missing, the next search starts again at 0, so one
    // missing name is reported by itself and does not make the rest fail with it.
    for (const char* column : kWrittenColumns) {
      at = insert->find(column, at == std::string::npos ? 0 : at);
      EXPECT_NE(at, std::string::npos) << column << " in " << *insert;
    }
    // Checks two things: that no log line contains either password, even encrypted, and that the
    // first line with the given statement shows two masks. The lines are compared in lower case,
    // so the statement must be passed in lower case.
    const auto secretsMasked = [&](const std::string& statement) {
      for (const std::string& line : log->Lines)
        for (const std::string& secret : {args.DataPassword, args.FilePassword})
          EXPECT_EQ(line.find(secret), std::string::npos) << line;
      const auto found = std::find_if(log->Lines.begin(), log->Lines.end(), [&](const std::string& line) {
        return AsciiLowerCase(line).find(statement) != std::string::npos;
      });
      // A failed ASSERT returns from the lambda alone; the case itself goes on with its next step.
      ASSERT_NE(found, log->Lines.end()) << statement;
      // Both passwords, under whatever names the statement binds them.
      EXPECT_EQ(Occurrences(*found, "=**********"), 2) << *found;
    };
    secretsMasked("insert into");
    // Without this the lines of the insert would still be in the log, and the check of the edit
    // would no longer be about the edit alone.
    log->Lines.clear();
    Edit(ServiceOf(admin), args);
    secretsMasked("update ");

    const Ref<IStorage> second = Registered(args.ID);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->GetType(), "W");
    // The row keeps the encrypted form while the storage in memory holds the plain password, which
    // is what its driver needs for a connection.
    EXPECT_EQ(second->GetDataStorage()->GetPassword(), DecryptPassword(args.DataPassword))
        << "decrypted by the loading";
    EXPECT_TRUE(second->GetReplicateGrantees());
    EXPECT_EQ(Grantees(second), Grantees(system)) << "through the new storage's own drivers";
    EXPECT_EQ(Memberships(second), Memberships(system));

    // The counterpart without the flag. The copying is left out altogether: the grantee table is
    // not created there, instead of being created and left empty.
    const TStorageArgs third = OnNewDatabase(Id('S', 3), "THIRD");
    Add(third);
    ASSERT_TRUE(Registered(third.ID));
    EXPECT_FALSE(ActualTable(Registered(third.ID), "SYS$GRANTEE")) << "no grantee tables without the flag";
    EXPECT_EQ(Cell(system, third.ID, "REPLG"), "F");
  }

  void StorageEditRefusesBadArgumentsAndKeepsAMaskedPassword() {
    const Ref<IStorage> system = OpenSystem();
    TStorageArgs args = OnNewDatabase(Id('S', 2), "SECOND");
    args.ReplicateGrantees = true;
    Add(args);
    const std::string stored = RowText(system, args.ID);
    // RowText gives an empty text when there is no row. Without this check the later comparisons
    // with the stored text could succeed by comparing nothing with nothing.
    ASSERT_NE(stored, "");

    // An edit of an ID that is not there passes without an error and writes nothing: no new row
    // appears, and the row of the other storage stays as it was.
    TStorageArgs unknown = args;
    unknown.ID = Id('Z', 9);
    unknown.Name = "UNKNOWN";
    EXPECT_EQ(ErrorOf([&] { Edit(unknown); }), "");
    EXPECT_EQ(Count(system, "SYS$STORAGE"), 1);
    EXPECT_EQ(RowText(system, args.ID), stored);

    const struct {
      const char* what;
      std::function<void(TStorageArgs&)> change;
      const char* error;
    } refused[] = {
        {"data driver", [](TStorageArgs& a) { a.DataDriver = "../x"; }, "is not a plain file name"},
        {"file driver", [](TStorageArgs& a) { a.FileDriver = "lib/x"; }, "is not a plain file name"},
        {"data password", [](TStorageArgs& a) { a.DataPassword = "plain text"; }, "is not in its encrypted form"},
        {"file password", [](TStorageArgs& a) { a.FilePassword = "QUJD"; }, "is not in its encrypted form"},
        {"nesting name", [](TStorageArgs& a) { a.Name = "a/b"; }, "cannot name a folder"},
        {"backslash name", [](TStorageArgs& a) { a.Name = "a\\b"; }, "cannot name a folder"},
        {"parent name", [](TStorageArgs& a) { a.Name = ".."; }, "cannot name a folder"},
        {"empty pool", [](TStorageArgs& a) { a.DataPoolSize = 0; }, "is not between 1 and 100"},
        {"huge pool", [](TStorageArgs& a) { a.FilePoolSize = 101; }, "is not between 1 and 100"},
    };
    // Each change is tried as an edit of the existing storage and as an add under a new ID. The
    // unchanged row and the count of 1 show that the refusal comes before any writing. The pool
    // sizes 0 and 101 lie just outside the permitted range of 1 to 100.
    for (const auto& c : refused) {
      TStorageArgs edit = args;
      c.change(edit);
      const std::string error = ErrorOf([&] { Edit(edit); });
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
      EXPECT_EQ(RowText(system, args.ID), stored) << c.what;
      TStorageArgs add = edit;
      add.ID = Id('S', 8);
      // The add keeps most of the existing storage's values, often its name too, so it might fail
      // for another reason. Looking for the expected text shows that the changed argument was the
      // cause.
      EXPECT_NE(ErrorOf([&] { Add(add); }).find(c.error), std::string::npos) << c.what;
      EXPECT_EQ(Count(system, "SYS$STORAGE"), 1) << c.what;
    }

    // A masked password sent back keeps the stored one, for the same
    // connection only.
    TStorageArgs masked = args;
    masked.DataPassword = "******";
    masked.Label = "Relabelled";
    Edit(masked);
    EXPECT_EQ(Cell(system, args.ID, "DSPWD"), args.DataPassword);
    EXPECT_EQ(Cell(system, args.ID, "LABEL"), "Relabelled");
    // The password is still the row of asterisks, but the user is now another one. The stored
    // password is not carried over to a different connection: the edit is refused and the old user
    // stays in the row.
    masked.DataUser = "someone-else";
    EXPECT_NE(ErrorOf([&] { Edit(masked); }).find("must be given again"), std::string::npos);
    EXPECT_EQ(Cell(system, args.ID, "DSUSER"), args.DataUser);

    // Every edit with the flag copies the grantees again.
    InsertGrantee(system, Id('C', 1), "carol");
    InsertMembership(system, Id('C', 1), Id('B', 1));
    // These arguments carry the real password and the first label, so this edit also undoes
    // "Relabelled". That is why the whole row can be compared with its first text at the end.
    Edit(args);
    EXPECT_EQ(Grantees(Registered(args.ID)), Grantees(system));
    EXPECT_EQ(Memberships(Registered(args.ID)), Memberships(system));
    EXPECT_EQ(RowText(system, args.ID), stored);
  }

  void StorageReadsShowPasswordsToAdministratorsOnly() {
    const Ref<IStorage> system = OpenSystem();
    const TStorageArgs args = OnNewDatabase(Id('S', 2), "SECOND");
    Add(args);
    const Ref<IDataClass> cls = AddNoteClass("SEEN");
    RegisterClassRow(system, cls);
    // The third argument asks for the tables to be created, the fourth makes the attachment
    // active. The row alone is enough here: it gives the reading by class ID below a storage to
    // find.
    Service()->DataClassStorageAttach(cls, Registered(args.ID), false, true, nullptr);

    const Ref<TStorageService> clerk = ServiceOf(H().NewSession(Id('U', 2), "clerk"));
    const Ref<TStorageService> admin = ServiceOf(H().NewSession(Id('U', 1), "admin", true));
    // Both readings are covered, the one of all storages and the one for a class. FSPWD shows
    // asterisks although no file password was given, so a clerk cannot see from the list whether
    // there is one.
    for (const Ref<IData>& rows : {clerk->StoragesRead(), clerk->StoragesRead(cls->GetID())}) {
      EXPECT_EQ(Column(rows, "DSPWD"), std::vector<std::string>{"******"});
      EXPECT_EQ(Column(rows, "FSPWD"), std::vector<std::string>{"******"});
      EXPECT_EQ(Column(rows, "NAME"), std::vector<std::string>{"SECOND"});
    }
    EXPECT_EQ(Column(admin->StoragesRead(), "DSPWD"), std::vector<std::string>{args.DataPassword});

    // The clerk administers no storage that holds grantees.
    TStorageArgs replicating = args;
    // Turning the flag on is what the clerk is refused; the storage had been added without it, and
    // REPLG stays "F".
    replicating.ReplicateGrantees = true;
    EXPECT_NE(ErrorOf([&] { Edit(clerk, replicating); }).find("only administrators"), std::string::npos);
    EXPECT_EQ(Cell(system, args.ID, "REPLG"), "F");

    // The masked row sent back, and the loading still decrypts the real
    // password.
    TStorageArgs masked = args;
    masked.DataPassword = "******";
    Edit(admin, masked);
    // Loads the storages again from their rows. Had the asterisks been written to the row, the
    // password decrypted here would be wrong; the object from before the edit could not show that.
    H().Server().GetStorages()->Init();
    EXPECT_EQ(Registered(args.ID)->GetDataStorage()->GetPassword(), DecryptPassword(args.DataPassword));
  }

  void ConnectionTestsAnswerAsTheStorageIs() {
    OpenSystem();
    const TStorageArgs args = OnNewDatabase(Id('S', 2), "SECOND");
    Add(args);
    // An unknown ID is answered with false, not with an error. A storage that is known but cannot
    // be reached raises the driver's error instead, as the closed port below shows.
    EXPECT_FALSE(Service()->StorageTestDataStorageConnection(Id('Z', 1)));
    // Pool size 2: three tests in a row each get a slot back.
    for (int call = 1; call <= 3; ++call) EXPECT_TRUE(Service()->StorageTestDataStorageConnection(args.ID)) << call;

    // A database behind a closed port: the driver's error.
    const Ref<TDataStorage> data = New<TDataStorage>(nullptr);
    // The two databases write the port differently, Firebird after a slash and the other driver
    // after a colon. Port 1 is chosen as one where no database listens.
    const bool firebird = SameText(args.DataDriver, "korvella.firebird");
    data->SetDriver(args.DataDriver);
    data->SetName(firebird ? "/nonexistent/closed.fdb" : "closed");
    data->SetHostName(firebird ? "127.0.0.1/1" : "127.0.0.1:1");
    data->SetUserName(args.DataUser);
    data->SetPassword(DecryptPassword(args.DataPassword));
    data->SetPoolSize(1);
    const Ref<TStorage> closed = New<TStorage>(nullptr);
    closed->SetID(Id('C', 9));
    closed->SetName("CLOSED");
    closed->SetDataStorage(data);
    // Placed directly in the registry, without a row and without going through StorageAdd, so the
    // connection test is the step that meets the unreachable database.
    H().Server().GetStorages()->Append(closed);
    EXPECT_NE(ErrorOf([&] { Service()->StorageTestDataStorageConnection(Id('C', 9)); }), "");

    // The file side.
    TStorageArgs noFiles = args;
    noFiles.ID = Id('S', 3);
    noFiles.Name = "NOFILES";
    // Without a name, host and driver the storage has no file side. It can still be added and
    // registered, and its file test answers false.
    noFiles.FileName = noFiles.FileHost = noFiles.FileDriver = "";
    Add(noFiles);
    ASSERT_TRUE(Registered(noFiles.ID));
    EXPECT_TRUE(Service()->StorageTestFileStorageConnection(args.ID));
    EXPECT_FALSE(Service()->StorageTestFileStorageConnection(Id('Z', 1)));
    EXPECT_FALSE(Service()->StorageTestFileStorageConnection(noFiles.ID));
    // The storage stays registered and passed the same test a moment ago. The false that follows
    // shows that the folder is looked at on each call and that no earlier answer is reused.
    std::filesystem::remove_all(ArchiveRootFolder(args.FileHost));
    EXPECT_FALSE(Service()->StorageTestFileStorageConnection(args.ID)) << "its root folder is gone";

    // Both backups answer false, without an error, even for a storage that is registered.
    EXPECT_FALSE(Service()->StorageBackupDataStorage(args.ID, "/tmp"));
    EXPECT_FALSE(Service()->StorageBackupFileStorage(args.ID, "/tmp"));
  }

  void StorageDeleteKeepsAStorageThatClassesUse() {
    const Ref<IStorage> system = OpenSystem();
    const TStorageArgs args = OnNewDatabase(Id('S', 2), "SECOND");
    Add(args);
    const Ref<IDataClass> cls = AddNoteClass("KEPT");
    RegisterClassRow(system, cls);
    Service()->DataClassStorageAttach(cls, Registered(args.ID), false, true, nullptr);

    // The attachment row refers to the storage, so the database refuses to delete the storage's
    // row. The storage must then still be registered and able to connect: a refused delete may not
    // have closed or removed anything on the way.
    EXPECT_NE(ErrorOf([&] { Service()->StorageDelete(args.ID); }), "") << "FK_CLASS_STORAGE_STORAGE";
    ASSERT_TRUE(Registered(args.ID));
    EXPECT_EQ(Count(system, "SYS$STORAGE"), 1);
    EXPECT_TRUE(Service()->StorageTestDataStorageConnection(args.ID)) << "still usable";

    // Removes the attachment without dropping tables, as none were created. With the last
    // reference gone, the same delete now goes through.
    EXPECT_TRUE(Service()->DataClassStorageDetach(cls, Registered(args.ID), false, nullptr));
    EXPECT_EQ(ErrorOf([&] { Service()->StorageDelete(args.ID); }), "");
    EXPECT_FALSE(Registered(args.ID));
    EXPECT_EQ(Count(system, "SYS$STORAGE"), 0);
    EXPECT_EQ(ErrorOf([&] { Service()->StorageDelete(Id('Z', 1)); }), "");
  }

  void AttachRecordsTheRowTheListAndTheTables() {
    const Ref<IStorage> system = OpenSystem();
    TStorageArgs args = OnNewDatabase(Id('S', 2), "SECOND");
    args.ReplicateGrantees = true;  // the access table refers to the grantees
    Add(args);
    const Ref<IStorage> second = Registered(args.ID);

    // The two flags give the class more than its main table: the loop below expects four tables on
    // the new storage.
    const Ref<IDataClass> docs = AddClass("ADOCS", kDocument | kMonitored);
    RegisterClassRow(system, docs);
    TArrayString messages;
    const Ref<ISchemaVerifies> result = Service()->DataClassStorageAttach(docs, second, true, true, &messages);
    ASSERT_TRUE(result) << Joined(messages);
    EXPECT_TRUE(result->IsValid()) << Joined(messages);
    for (const char* table : {"ADOCS", "ADOCS$V", "ADOCS$F", "ADOCS$A"})
      EXPECT_TRUE(ActualTable(second, table)) << table;
    // VERIFY is empty because the check had nothing to report.
    EXPECT_EQ(Attachments(system, docs), std::vector<std::string>{args.ID + "|T|" + StateOf(result) + "|"});
    EXPECT_EQ(IDs(docs->GetWorkingStorages()), std::vector<std::string>{args.ID});

    // Without schema creation: the row and the list only.
    const Ref<IDataClass> plain = AddNoteClass("APLAIN");
    RegisterClassRow(system, plain);
    TArrayString none;
    // No schema is created, so there is no result to return and no message. The row is marked
    // inactive with "F", yet the storage joins the working list all the same.
    EXPECT_FALSE(Service()->DataClassStorageAttach(plain, second, false, false, &none));
    EXPECT_TRUE(none.empty()) << Joined(none);
    EXPECT_EQ(Attachments(system, plain), std::vector<std::string>{args.ID + "|F|-|"});
    EXPECT_FALSE(ActualTable(second, "APLAIN"));
    EXPECT_EQ(IDs(plain->GetWorkingStorages()), std::vector<std::string>{args.ID});

    // The pair again: the key refuses it before the list changes.
    EXPECT_NE(ErrorOf([&] { Service()->DataClassStorageAttach(plain, second, false, true, nullptr); }), "");
    EXPECT_EQ(IDs(plain->GetWorkingStorages()), std::vector<std::string>{args.ID});
    EXPECT_EQ(Attachments(system, plain), std::vector<std::string>{args.ID + "|F|-|"});

    // The type code chooses the list: "A" archive, anything else working.
    const struct {
      int n;
      const char* type;
      bool archive;
    } types[] = {{4, "A", true}, {5, "X", false}};
    for (const auto& c : types) {
      TStorageArgs typed = args;
      typed.ID = Id('S', c.n);
      typed.Name = std::string("TYPE") + c.type;
      typed.Type = c.type;
      // These storages reuse the database of SECOND and need neither grantees nor files, since the
      // case looks just at the list each one lands in.
      typed.ReplicateGrantees = false;
      typed.FileName = typed.FileHost = typed.FileDriver = "";
      Add(typed);
      Service()->DataClassStorageAttach(plain, Registered(typed.ID), false, true, nullptr);
      const std::vector<std::string> list = IDs(c.archive ? plain->GetArchiveStorages() : plain->GetWorkingStorages());
      // A new attachment goes to the end of its list, so the last entry must be the storage
      // attached in this round.
      EXPECT_EQ(list.back(), typed.ID) << c.type;
    }
    EXPECT_EQ(Cell(system, Id('S', 5), "TYP"), "X") << "stored as given";
    EXPECT_EQ(IDs(plain->GetArchiveStorages()), std::vector<std::string>{Id('S', 4)});
    EXPECT_EQ(IDs(plain->GetWorkingStorages()), (std::vector<std::string>{args.ID, Id('S', 5)}));
  }

  // Findings that describe more than the column holds.
  class TLongFindingsService final : public TStorageService {
   public:
    using TStorageService::TStorageService;
    // Replaces the check of the schema and leaves the rest of the attaching as it is. It returns
    // one finding of 600 characters, and the case then follows that text to the two places where
    // it ends up.
    Ref<ISchemaVerifies> RunVerification(const Ref<ISchema>&) override {
      const Ref<TSchemaVerifies> verifies = New<TSchemaVerifies>(Ref<ISession>(Session().get()), nullptr, nullptr);
      verifies->Add("LONG", TSchemaVerifyError::mdvNone, std::string(600, 'x'), nullptr);
      return Ref<ISchemaVerifies>(verifies.get());
    }
  };

  void AttachCutsALongVerificationButKeepsTheFindingWhole() {
    const Ref<IStorage> system = OpenSystem();
    const TStorageArgs args = OnNewDatabase(Id('S', 2), "SECOND");
    Add(args);
    const Ref<IDataClass> cls = AddNoteClass("LONGV");
    RegisterClassRow(system, cls);
    TArrayString messages;
    const Ref<ISchemaVerifies> result =
        New<TLongFindingsService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()))
            ->DataClassStorageAttach(cls, Registered(args.ID), true, true, &messages);
    // The row gets the first 512 of the 600 characters, while the caller's list gets the finding
    // in full. The state is taken from the result, so the case does not depend on how such a
    // finding is rated.
    ASSERT_TRUE(result);
    EXPECT_EQ(Attachments(system, cls),
              std::vector<std::string>{args.ID + "|T|" + StateOf(result) + "|" + std::string(512, 'x')});
    EXPECT_EQ(messages, TArrayString{std::string(600, 'x')});
  }

  void DetachDropsTheTablesAndAlwaysRemovesTheAttachment() {
    const Ref<IStorage> system = OpenSystem();
    const TStorageArgs args = OnNewDatabase(Id('S', 2), "SECOND");
    Add(args);
    const Ref<IStorage> second = Registered(args.ID);
    const Ref<IDataClass> gone = AddNoteClass("DGONE");
    const Ref<IDataClass> kept = AddNoteClass("DKEPT");
    // Both classes get their tables at once and start out alike; the difference in the outcome
    // comes from the table that later refers to DKEPT.
    for (const Ref<IDataClass>& cls : {gone, kept}) {
      RegisterClassRow(system, cls);
      TArrayString messages;
      ASSERT_TRUE(Service()->DataClassStorageAttach(cls, second, true, true, &messages)) << Joined(messages);
    }
    TArrayString messages;
    EXPECT_TRUE(Service()->DataClassStorageDetach(gone, second, true, &messages)) << Joined(messages);
    EXPECT_FALSE(ActualTable(second, "DGONE"));
    EXPECT_TRUE(Attachments(system, gone).empty());
    EXPECT_TRUE(IDs(gone->GetWorkingStorages()).empty());

    // A table whose key refers to DKEPT makes the drop fail.
    const Ref<ISchema> schema = Transaction()->Schema(second, nullptr);
    const Ref<ISchemaTable> refs = schema->AddCreateTable("DREFS");
    refs->AddField("ID", DataType::dtFixString, 32, 0, true, Variant());
    refs->AddField("KEPT", DataType::dtFixString, 32, 0, false, Variant());
    // The first two flags tell a primary from a foreign key, and this is a foreign one: DREFS.KEPT
    // refers to DKEPT.ID. With no action on delete the database does not clear the reference by
    // itself, so it refuses to drop DKEPT.
    refs->AddConstraint("FK_DREFS_KEPT", "DREFS", "KEPT", false, true, false, "DKEPT", "ID",
                        TSchemaConstraintUpdateRule::scrUpdateNoAction, TSchemaConstraintDeleteRule::scrDeleteNoAction);
    schema->Write();
    messages.clear();
    // The failed drop is reported by false and one message, not by an error. The table stays, but
    // the attachment row and the list entry are gone, so the class no longer counts the storage as
    // its own although its table is still there.
    EXPECT_FALSE(Service()->DataClassStorageDetach(kept, second, true, &messages));
    EXPECT_EQ(messages.size(), 1u) << Joined(messages);
    EXPECT_TRUE(ActualTable(second, "DKEPT"));
    EXPECT_TRUE(Attachments(system, kept).empty());
    EXPECT_TRUE(IDs(kept->GetWorkingStorages()).empty());

    // A pair without a row still leaves the list.
    kept->GetWorkingStorages()->Append(second);
    EXPECT_TRUE(Service()->DataClassStorageDetach(kept, second, false, nullptr));
    EXPECT_TRUE(IDs(kept->GetWorkingStorages()).empty());
  }

  void DDLOperationsAndUpdateChangeOnlyWhatTheySay() {
    const Ref<IStorage> system = OpenSystem();
    const TStorageArgs args = OnNewDatabase(Id('S', 2), "SECOND");
    Add(args);
    const Ref<IStorage> second = Registered(args.ID);
    const Ref<IDataClass> cls = AddNoteClass("DDLC");
    RegisterClassRow(system, cls);
    // Attached without creating tables, so a table found later could only come from one of the DDL
    // calls.
    Service()->DataClassStorageAttach(cls, second, false, true, nullptr);
    const std::vector<std::string> attached = Attachments(system, cls);

    // Both calls return the statements as text and run none of them, as the missing table and the
    // unchanged attachment show. The alter text names the index too, since the storage has nothing
    // of the class yet.
    const std::string create = Service()->DataClassStorageCreateDDL(cls, second, kAllSchemaKinds);
    EXPECT_NE(AsciiUpperCase(create).find("CREATE TABLE"), std::string::npos) << create;
    EXPECT_NE(create.find("DDLC"), std::string::npos) << create;
    const std::string alter = Service()->DataClassStorageAlterDDL(cls, second, kAllSchemaKinds);
    EXPECT_NE(alter.find("IX_DDLC_NOTE"), std::string::npos) << alter;
    EXPECT_FALSE(ActualTable(second, "DDLC"));
    EXPECT_EQ(Attachments(system, cls), attached);

    // Only ACTV changes, from "T" to "F" and back; STATE stays "-" because no schema is checked on
    // the way.
    Service()->DataClassStorageUpdate(cls, second, false);
    EXPECT_EQ(Attachments(system, cls), std::vector<std::string>{args.ID + "|F|-|"});
    Service()->DataClassStorageUpdate(cls, second, true);
    EXPECT_EQ(Attachments(system, cls), attached);
    const Ref<IDataClass> loose = AddNoteClass("LOOSE");
    EXPECT_EQ(ErrorOf([&] { Service()->DataClassStorageUpdate(loose, second, true); }), "") << "no row, no change";
  }

  void AlterAndDropChangeTheNamedFieldsOfAnAttachedClass() {
    const Ref<IStorage> system = OpenSystem();
    const TStorageArgs args = OnNewDatabase(Id('S', 2), "SECOND");
    Add(args);
    const Ref<IStorage> second = Registered(args.ID);
    const Ref<IDataClass> cls = AddNoteClass("ALT");
    RegisterClassRow(system, cls);
    TArrayString messages;
    ASSERT_TRUE(Service()->DataClassStorageAttach(cls, second, true, true, &messages)) << Joined(messages);
    // Reads the table from the database at each call, so every comparison is with the columns as
    // they are at that moment.
    const auto columns = [&] { return ColumnNames(ActualTable(second, "ALT")); };
    ASSERT_EQ(columns(), (std::vector<std::string>{"ID", "NOTE"}));

    // The index lies on the column being removed, so the two are named together.
    EXPECT_TRUE(Service()->DataClassSchemaDrop(cls, second, {"NOTE"}, {"IX_ALT_NOTE"}, &messages));
    EXPECT_EQ(columns(), std::vector<std::string>{"ID"});
    messages.clear();
    // The column comes back at the end of the table. As NOTE was the last one before, the order is
    // the same as at the start, and the class counts as valid again.
    const Ref<ISchemaVerifies> back =
        Service()->DataClassSchemaAlter(cls, second, {"NOTE"}, {"IX_ALT_NOTE"}, &messages);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->IsValid()) << Joined(messages);
    EXPECT_EQ(columns(), (std::vector<std::string>{"ID", "NOTE"}));
    EXPECT_EQ(Attachments(system, cls), std::vector<std::string>{args.ID + "|T|V|"});

    // Names the class does not have are refused before any DDL.
    const struct {
      TArrayString fields, indices;
      const char* error;
    } bad[] = {
        {{"NOPE"}, {}, "The field NOPE does not exist in data class ALT"},
        {{}, {"IX_NOPE"}, "Index IX_NOPE does not exist in data class ALT"},
        {{"NOTE; drop table ALT"}, {}, "does not exist in data class ALT"},
    };
    // The names are compared with the class's own fields and indices, so a text that contains a
    // whole statement is just one more unknown name. Altering and dropping must both refuse it and
    // leave the columns alone.
    for (const auto& c : bad) {
      for (const bool drop : {false, true}) {
        const std::string error = ErrorOf([&] {
          drop ? Service()->DataClassSchemaDrop(cls, second, c.fields, c.indices, nullptr)
               : Service()->DataClassSchemaAlter(cls, second, c.fields, c.indices, nullptr);
        });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(columns(), (std::vector<std::string>{"ID", "NOTE"})) << c.error;
      }
    }

    // Not attached there: nothing happens.
    const Ref<IDataClass> other = AddNoteClass("OTHER");
    messages.clear();
    // NOTE is a field of this class, so the names pass and the missing attachment decides. Unlike
    // an unknown name it raises nothing: the answer is false with one message.
    EXPECT_FALSE(Service()->DataClassSchemaDrop(other, second, {"NOTE"}, {}, &messages));
    EXPECT_EQ(messages, TArrayString{"Data class OTHER does not have a storage SECOND attached!"});
    EXPECT_EQ(columns(), (std::vector<std::string>{"ID", "NOTE"}));
  }

  // The primary key goes under the name the storage's reader reports for
  // it, which on MariaDB is not the name the database keeps.
  void APrimaryKeyDropsByItsReportedName() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    CreateRecordTable(storage, "PKT", false);
    const Ref<ISchemaTableReader> table = ActualTable(storage, "PKT");
    ASSERT_TRUE(table);
    // The name is taken from what the reader reports, not written out here, since it differs
    // between databases; MariaDB itself calls every primary key PRIMARY. The writer has to
    // translate the reported name back.
    std::string reported;
    for (int32_t i = 0; i < table->Constraints()->Count(); ++i)
      if (table->Constraints()->ByIndex(i)->IsPrimaryKey()) reported = table->Constraints()->ByIndex(i)->Name();
    ASSERT_NE(reported, "");
    const Ref<ISchema> schema = Transaction()->Schema(storage, nullptr);
    // Lists what to remove from PKT, here its primary key, as the first flag says. The table
    // itself must still be there when it is read again below.
    schema->AddDropTable("PKT")->AddConstraint(reported, "PKT", "ID", true, false, false, "", "",
                                               TSchemaConstraintUpdateRule::scrUpdateNoAction,
                                               TSchemaConstraintDeleteRule::scrDeleteNoAction);
    schema->Write();
    const Ref<ISchemaTableReader> after = ActualTable(storage, "PKT");
    ASSERT_TRUE(after);
    for (int32_t i = 0; i < after->Constraints()->Count(); ++i)
      EXPECT_FALSE(after->Constraints()->ByIndex(i)->IsPrimaryKey()) << after->Constraints()->ByIndex(i)->Name();
  }
  // ---------------------------------------------------------------------
  // Through the session's facade: the guard before the real service.

  static void Add(IServerSession& session, const TStorageArgs& a) {
    // The call enters through the session, so its rights check comes before the storage service.
    // The overload that takes a service skips that step.
    session.StorageAdd(a.ID, a.Type, a.Name, a.Label, a.Description, a.ReplicateGrantees, a.Readonly, a.Options,
                       a.DataName, a.DataHost, a.DataUser, a.DataPassword, a.DataCharset, a.DataUTC, a.DataDriver,
                       a.DataPoolSize, a.FileName, a.FileHost, a.FileUser, a.FilePassword, a.FileDriver,
                       a.FilePoolSize);
  }
  static void Edit(IServerSession& session, const TStorageArgs& a) {
    session.StorageEdit(a.ID, a.Type, a.Name, a.Label, a.Description, a.ReplicateGrantees, a.Readonly, a.Options,
                        a.DataName, a.DataHost, a.DataUser, a.DataPassword, a.DataCharset, a.DataUTC, a.DataDriver,
                        a.DataPoolSize, a.FileName, a.FileHost, a.FileUser, a.FilePassword, a.FileDriver,
                        a.FilePoolSize);
  }
  Ref<TStorageFacadeSession> FacadeSession(const std::string& id, const std::string& name,
                                           std::vector<std::string> groups, const Ref<FacadeSecurity>& security) {
    // Gives each session a number of its own, beginning with 501.
    static int64_t serial = 500;
    return LoggedIn(New<TStorageFacadeSession>(H().ServerRef(), ++serial, security), id, name, std::move(groups));
  }

  void TheSessionFacadeGuardsTheRealService() {
    const Ref<IStorage> system = OpenSystem();
    constexpr const char* kAdministration = "00000000000000000000000000000004";
    const std::string whole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
    TClassDefinition catalogue;
    catalogue.SetName("SYS$GRANTEE");
    TStringStream stream(catalogue.ToString());
    // The rights on storages are asked of this class, so it must be registered before the first
    // guarded call. Its label is part of what the user reads: the refusals below end in "Users and
    // Groups".
    H().Classes().Add(kAdministration, "", "SYS$GRANTEE", "Users and Groups", 0, &stream);
    const Ref<FacadeSecurity> security = New<FacadeSecurity>();
    security->fAccess = {whole};
    // The table grants basic access and nothing more. The administrator can add a storage all the
    // same, while the clerk, with the same table, is refused the connection tests. The anonymous
    // session gets an empty table of its own, so even reading the list is refused.
    const Ref<TStorageFacadeSession> admin = FacadeSession(Id('U', 1), "carol", {"admin"}, security);
    const Ref<TStorageFacadeSession> clerk = FacadeSession(Id('U', 2), "clerk", {"staff"}, security);
    const Ref<TStorageFacadeSession> anonymous = FacadeSession(Id('U', 3), "anonymous", {}, New<FacadeSecurity>());

    const TStorageArgs args = OnNewDatabase(Id('S', 2), "SECOND");
    Add(*admin, args);
    ASSERT_TRUE(Registered(args.ID));
    // The add leaves exactly this one line in the session's log.
    EXPECT_EQ(admin->fLog->Lines, std::vector<std::string>{"Storage Adding: SECOND"});

    // The lists: masked for the clerk, as stored for the administrator,
    // refused without the basic access.
    EXPECT_EQ(Column(clerk->StoragesRead(), "DSPWD"), std::vector<std::string>{"******"});
    EXPECT_EQ(Column(clerk->StoragesRead(), "FSPWD"), std::vector<std::string>{"******"});
    EXPECT_EQ(Column(admin->StoragesRead(), "DSPWD"), std::vector<std::string>{args.DataPassword});
    EXPECT_EQ(ErrorOf([&] { anonymous->StoragesRead(); }),
              "You do not have 'Access' right granted on Users and Groups");

    // The connection tests need "s".
    const std::string refusal = "You do not have 'Manage storages' right granted on Users and Groups";
    EXPECT_EQ(ErrorOf([&] { clerk->StorageTestDataStorageConnection(args.ID); }), refusal);
    EXPECT_EQ(ErrorOf([&] { clerk->StorageTestFileStorageConnection(args.ID); }), refusal);
    // An entry is the object's ID, a slash and the code of the right. The clerk's session is
    // already open and shares this table, so the very next calls pass.
    security->fAllowed = {whole + "/s"};
    EXPECT_TRUE(clerk->StorageTestDataStorageConnection(args.ID));
    EXPECT_TRUE(clerk->StorageTestFileStorageConnection(args.ID));
    EXPECT_FALSE(clerk->StorageBackupDataStorage(args.ID, "/tmp"));
    EXPECT_FALSE(clerk->StorageBackupFileStorage(args.ID, "/tmp"));

    // The masked password sent back keeps the stored one: the reloaded
    // storage still connects.
    TStorageArgs masked = args;
    masked.DataPassword = "******";
    masked.Label = "Relabelled";
    Edit(*admin, masked);
    EXPECT_EQ(Cell(system, args.ID, "DSPWD"), args.DataPassword);
    EXPECT_EQ(Cell(system, args.ID, "LABEL"), "Relabelled");
    // The object in the registry has the real password after the edit, not the asterisks, so the
    // connection test that follows can succeed.
    EXPECT_EQ(Registered(args.ID)->GetDataStorage()->GetPassword(), DecryptPassword(args.DataPassword));
    EXPECT_TRUE(admin->StorageTestDataStorageConnection(args.ID));

    // A driver outside the drivers folder: refused before any row is
    // written or anything is loaded.
    const std::string stored = RowText(system, args.ID);
    // One path is relative and one absolute, and neither is a plain file name. Each is tried as an
    // add under a new ID, which must not be registered, and then as an edit of the existing
    // storage, whose row must stay the same.
    for (const char* driver : {"../x.so", "/tmp/x.so"}) {
      TStorageArgs elsewhere = args;
      elsewhere.ID = Id('S', 7);
      elsewhere.Name = "ELSEWHERE";
      elsewhere.DataDriver = driver;
      EXPECT_NE(ErrorOf([&] { Add(*admin, elsewhere); }).find("is not a plain file name"), std::string::npos)
          << driver;
      EXPECT_FALSE(Registered(elsewhere.ID)) << driver;
      elsewhere.ID = args.ID;
      elsewhere.Name = args.Name;
      EXPECT_NE(ErrorOf([&] { Edit(*admin, elsewhere); }).find("is not a plain file name"), std::string::npos)
          << driver;
      EXPECT_EQ(RowText(system, args.ID), stored) << driver;
    }
    EXPECT_EQ(Count(system, "SYS$STORAGE"), 1);
    H().Classes().Delete(kAdministration);
  }
};

// A case runs only if it is listed here, so a new method needs a line of its own, with a backslash
// on each line but the last. The fixture must derive from TStorageAdminTests, since the names
// refer to its methods.
#define KZ_STORAGE_ADMIN_TESTS(fixture)                                                       \
  KZ_STORAGE_SERVICE_TEST(fixture, StorageAddWritesTheRowLoadsTheStorageAndCopiesTheGrantees) \
  KZ_STORAGE_SERVICE_TEST(fixture, StorageEditRefusesBadArgumentsAndKeepsAMaskedPassword)     \
  KZ_STORAGE_SERVICE_TEST(fixture, StorageReadsShowPasswordsToAdministratorsOnly)             \
  KZ_STORAGE_SERVICE_TEST(fixture, ConnectionTestsAnswerAsTheStorageIs)                       \
  KZ_STORAGE_SERVICE_TEST(fixture, StorageDeleteKeepsAStorageThatClassesUse)                  \
  KZ_STORAGE_SERVICE_TEST(fixture, AttachRecordsTheRowTheListAndTheTables)                    \
  KZ_STORAGE_SERVICE_TEST(fixture, AttachCutsALongVerificationButKeepsTheFindingWhole)        \
  KZ_STORAGE_SERVICE_TEST(fixture, DetachDropsTheTablesAndAlwaysRemovesTheAttachment)         \
  KZ_STORAGE_SERVICE_TEST(fixture, DDLOperationsAndUpdateChangeOnlyWhatTheySay)               \
  KZ_STORAGE_SERVICE_TEST(fixture, AlterAndDropChangeTheNamedFieldsOfAnAttachedClass)         \
  KZ_STORAGE_SERVICE_TEST(fixture, APrimaryKeyDropsByItsReportedName)                        \
  KZ_STORAGE_SERVICE_TEST(fixture, TheSessionFacadeGuardsTheRealService)

}  // namespace kz::testing
