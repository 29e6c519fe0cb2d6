// The schema requests (360 read, 361 write, 362 DDL) over the request
// family harness; the bodies that run on every database kind are methods
// here. The class NOTES (ID, TEXT) is attached to the storage MAIN, whose
// table holds it; OTHER is registered but holds no class. root is an
// administrator, dave a member of "dev", bob neither. Each session's
// transactions log their statements, so a test sees what reached a
// database. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "RequestFamilyTests.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.RequestConsts.h"
#include "Server.Session.h"
#include "Server.Socket.ServerConnection.h"
#include "Socket.Request.h"
#include "Socket.Server.Connections.h"

namespace kz::testing {

// The connection, with the schema family in reach and a login of its own.
class TSchemaConnection final : public TKzSocketServerConnection {
 public:
  using TKzSocketServerConnection::ProcessSchemaRequests;
  using TKzSocketServerConnection::TKzSocketServerConnection;
  void LogIn(const Ref<IServerSession>& session) { SetLoggedIn(session, "user", "digest"); }
};

class TSchemaRequestTests : public TRequestFamilyTests<TSchemaConnection> {
 protected:
  using Schema = TRequests::Schema;

  static constexpr const char* kReadRefused = "Reading a storage schema is reserved for Administrators and Developers only.";
  static constexpr const char* kWriteRefused = "Modifying a storage reserved for Administrators and Developers only.";

  // What a request answered: the error it raised and its results.
  struct TAnswer {
    std::string error;
    std::shared_ptr<TSocketResponse> response = std::make_shared<TSocketResponse>();
    bool HasSchema() const { return response->GetResults().Exists("SCHDATA"); }
    std::string SchemaText() const { return VarToStr(response->GetResults().Value("SCHDATA")); }
  };

  void Open(TServiceTestServer::StorageFactory newStorage) {
    OpenHarness(std::move(newStorage));
    fMain = H().NewStorage("MAIN");
    fOther = H().NewStorage("OTHER");
    for (const Ref<IStorage>& storage : {fMain, fOther}) H().Server().fStorages->Append(storage);
    TClassDefinition notes;
    TServiceTestServer::AddField(notes, "ID", DataType::dtFixString);
    TServiceTestServer::AddField(notes, "TEXT");
    fNotes = H().AddClass("NOTES", notes);
    H().Attach(fNotes, fMain);
  }
  Ref<TLoggedSession> Root() { return Session("2007C000000000000000000000000000", "root"); }
  Ref<TLoggedSession> Developer() { return Session("DA7E0000000000000000000000000000", "dave", {"dev"}); }
  Ref<TLoggedSession> Bob() { return Session("B0B00000000000000000000000000000", "bob", {"staff"}); }

  TAnswer Send(const Ref<TLoggedSession>& session, int32_t number, const Params& params) {
    TSchemaConnection& connection = Connection(session);
    TSocketRequest request;
    Fill(request, number, params);
    TAnswer answer;
    try {
      connection.ProcessSchemaRequests(request, *answer.response);
    } catch (const std::exception& error) {
      answer.error = error.what();
    }
    return answer;
  }
  static Params Keys(const std::string& storage, const std::string& schema = {}) {
    Params params{{"SCHCLS", Variant("NOTES")}, {"SCHSTORAGE", Variant(storage)}};
    if (!schema.empty()) params.emplace_back("SCHDATA", Variant(schema));
    return params;
  }

  // A schema text that adds one text column `column` to NOTES.
  std::string AddingColumn(const std::string& column) {
    const Ref<TSchema> schema = New<TSchema>(fNotes);
    schema->AddAlterTable("NOTES")->AddField(column, DataType::dtVarString, 40, 0, false, Variant());
    return schema->SaveToString();
  }
  // The columns of NOTES in the storage as the database holds them.
  Lines Columns(const Ref<IStorage>& storage) {
    const Ref<ISchema> schema = H().Root()->AcquireTransaction()->Schema(storage, fNotes);
    schema->Read();
    Lines columns;
    const Ref<TSchema> read = New<TSchema>(fNotes);
    read->LoadFromString(schema->SaveToString());
    if (TSchemaTable* table = read->GetTables()->Find("NOTES"))
      for (int32_t i = 0; i < table->GetFields()->Count(); ++i) columns.push_back(table->GetFields()->Get(i)->GetName());
    return columns;
  }
  static bool Has(const Lines& lines, const std::string& wanted) {
    for (const std::string& line : lines)
      if (line == wanted) return true;
    return false;
  }

  // ---------------------------------------------------------------------
  // Bodies shared by every database kind

  // 360 answers the schema the database holds, as a text that loads and
  // saves unchanged; a storage the class is not attached to, or an unknown
  // class, answers success without one.
  void ReadAnswersTheStoredSchema() {
    const TAnswer read = Send(Developer(), Schema::Read, Keys("MAIN"));
    ASSERT_EQ(read.error, "");
    ASSERT_TRUE(read.HasSchema());
    const Ref<TSchema> loaded = New<TSchema>(fNotes);
    loaded->LoadFromString(read.SchemaText());
    EXPECT_EQ(loaded->SaveToString(), read.SchemaText());
    TSchemaTable* table = loaded->GetTables()->Find("NOTES");
    ASSERT_NE(table, nullptr) << read.SchemaText();
    EXPECT_TRUE(table->GetFields()->Find("TEXT")) << read.SchemaText();

    for (const Params& params : {Keys("OTHER"), Keys("NOWHERE"),
                                 Params{{"SCHCLS", Variant("NOSUCH")}, {"SCHSTORAGE", Variant("MAIN")}}}) {
      const TAnswer none = Send(Root(), Schema::Read, params);
      EXPECT_EQ(none.error, "");
      EXPECT_FALSE(none.HasSchema());
    }
    EXPECT_EQ(Send(Root(), Schema::Read, {{"SCHCLS", Variant("NOTES")}}).error,
              "Mandatory parameter SCHSTORAGE is missing");
  }

  // 361 by a developer alters the table and logs the write; what 360 reads
  // afterwards holds the new column.
  void ADeveloperWritesTheSchema() {
    const Ref<TLoggedSession> dave = Developer();
    const TAnswer write = Send(dave, Schema::Write, Keys("MAIN", AddingColumn("EXTRA")));
    ASSERT_EQ(write.error, "");
    EXPECT_TRUE(Has(Columns(fMain), "EXTRA"));
    EXPECT_TRUE(Has(dave->fLog->Lines, "Schema Write Class NOTES on storage MAIN by dave"));

    const Ref<TSchema> reread = New<TSchema>(fNotes);
    reread->LoadFromString(Send(Root(), Schema::Read, Keys("MAIN")).SchemaText());
    ASSERT_NE(reread->GetTables()->Find("NOTES"), nullptr);
    EXPECT_TRUE(reread->GetTables()->Find("NOTES")->GetFields()->Find("EXTRA"));
    // A storage the class is not attached to: nothing is written.
    EXPECT_EQ(Send(Root(), Schema::Write, Keys("OTHER", AddingColumn("OTHER_EXTRA"))).error, "");
    EXPECT_FALSE(Has(Columns(fOther), "OTHER_EXTRA"));
  }

  // A user who is neither administrator nor developer is refused every one
  // of the three before any key is read; nothing reaches a database.
  void PlainUsersAreRefusedBeforeAnyKey() {
    const Lines before = Columns(fMain);
    const struct {
      int32_t number;
      Params params;
      const char* error;
    } cases[] = {
        {Schema::Write, {}, kWriteRefused},
        {Schema::Write, Keys("MAIN", AddingColumn("BOBS")), kWriteRefused},
        {Schema::Read, {}, kReadRefused},
        {Schema::Read, Keys("MAIN"), kReadRefused},
        {Schema::DDL, Keys("MAIN", AddingColumn("BOBS")), kReadRefused},
    };
    for (const auto& c : cases) {
      const Ref<TLoggedSession> bob = Bob();
      const TAnswer answer = Send(bob, c.number, c.params);
      EXPECT_EQ(answer.error, c.error) << c.number;
      EXPECT_FALSE(answer.HasSchema()) << c.number;
      EXPECT_EQ(bob->fLog->Lines, Lines{}) << c.number;
    }
    EXPECT_EQ(Columns(fMain), before);
    // Another number of the range does nothing, whoever asks.
    EXPECT_EQ(Send(Bob(), 350, Keys("MAIN")).error, "");
  }

  // 362 against a registered storage that holds no NOTES answers the SQL
  // text for it and changes neither storage.
  void DDLOfARegisteredStorageChangesNothing() {
    const Lines main = Columns(fMain);
    const Ref<TLoggedSession> root = Root();
    const TAnswer ddl = Send(root, Schema::DDL, Keys("OTHER", AddingColumn("PREVIEW")));
    ASSERT_EQ(ddl.error, "");
    ASSERT_TRUE(ddl.HasSchema());
    EXPECT_NE(ddl.SchemaText().find("NOTES"), std::string::npos) << ddl.SchemaText();
    EXPECT_NE(ddl.SchemaText().find("PREVIEW"), std::string::npos) << ddl.SchemaText();
    EXPECT_EQ(root->Mentions("PREVIEW"), 0);
    EXPECT_EQ(Columns(fOther), Lines{});
    EXPECT_EQ(Columns(fMain), main);
    EXPECT_FALSE(Send(root, Schema::DDL, Keys("NOWHERE", AddingColumn("PREVIEW"))).HasSchema());
    EXPECT_EQ(Send(root, Schema::DDL, Keys("MAIN")).error, "Mandatory parameter SCHDATA is missing");
  }

  // A column name that would end the statement is refused by 361 and 362
  // before any DDL text exists.
  void AnIdentifierThatIsNoNameIsRefused() {
    const std::string hostile = AddingColumn("x\"; drop table y; --");
    const Lines main = Columns(fMain);
    for (const int32_t number : {Schema::DDL, Schema::Write}) {
      const Ref<TLoggedSession> root = Root();
      const TAnswer answer = Send(root, number, Keys("MAIN", hostile));
      EXPECT_NE(answer.error.find("is not a valid SQL identifier"), std::string::npos) << number << answer.error;
      EXPECT_FALSE(answer.HasSchema());
      EXPECT_EQ(root->Mentions("drop table"), 0) << number;
    }
    EXPECT_EQ(Columns(fMain), main);
  }

  Ref<IStorage> fMain, fOther;
  Ref<IDataClass> fNotes;
};

}  // namespace kz::testing
