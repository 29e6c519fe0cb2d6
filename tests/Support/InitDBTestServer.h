// The server side of whole InitDB runs in tests: a root session
// (FakeServerSession, logging to the process log) whose storage service
// answers a small system schema and no storage rows.
#pragma once

#include <string>
#include <vector>

#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Variant.h"
#include "Common.Query.Schema.h"
#include "FakeServer.h"
#include "Server.h"

namespace kz::testing {

using enum TDataClassField::DataType;

// The system tables of these runs: a few columns of the real ones, enough
// for the version rows, the storage rows and the loaders.
inline Ref<ISchema> TestSystemSchema(const Ref<ISchema>& schema, TSchemaKinds kinds) {
  struct TColumn {
    const char* name;
    TDataClassField::DataType type;
    int32_t size;
  };
  static const struct {
    const char* table;
    const char* key;
    std::vector<TColumn> columns;
  } kTables[] = {
      {"SYS$META", "NAME", {{"NAME", dtVarString, 40}, {"VAL", dtVarString, 255}}},
      {"SYS$STORAGE", "ID",
       {{"ID", dtVarString, 32},         {"TYP", dtVarString, 1},         {"NAME", dtVarString, 40},
        {"LABEL", dtVarString, 80},      {"DESCRIPTION", dtVarString, 255}, {"REPLG", dtVarString, 1},
        {"READONLY", dtVarString, 1},    {"OPT", dtVarString, 255},        {"DSNAME", dtVarString, 255},
        {"DSHOST", dtVarString, 255},    {"DSUSER", dtVarString, 80},      {"DSPWD", dtVarString, 255},
        {"DSCHARSET", dtVarString, 20},  {"DSUTC", dtVarString, 1},        {"DSDRIVER", dtVarString, 80},
        {"DSPOOL_SIZE", dtInteger, 0},   {"FSNAME", dtVarString, 255},     {"FSHOST", dtVarString, 255},
        {"FSUSER", dtVarString, 80},     {"FSPWD", dtVarString, 255},      {"FSDRIVER", dtVarString, 80},
        {"FSPOOL_SIZE", dtInteger, 0},   {"APS", dtDateTime, 0}}},
      {"SYS$GRANTEE", "ID",
       {{"ID", dtVarString, 32},          {"TYP", dtInteger, 0},          {"NAME", dtVarString, 80},
        {"LABEL", dtVarString, 80},       {"DSDN", dtVarString, 255},     {"ENABLED", dtVarString, 1},
        {"DESCRIPTION", dtVarString, 255}, {"OCCUPATION", dtVarString, 80}, {"TITLE", dtVarString, 80},
        {"EMAIL", dtVarString, 80},       {"LOCKPER", dtInteger, 0},      {"PWD", dtVarString, 255}}},
      {"SYS$GRANTEE_RELATION", "", {{"GRANTEE", dtVarString, 32}, {"GRANTEE_PARENT", dtVarString, 32}}},
      {"SYS$CLASS_STORAGE", "", {{"CLS", dtVarString, 32}, {"STORAGE", dtVarString, 32}, {"NOTE", dtVarString, 80}}},
      {"SYS$DEPENDENCY", "", {{"CLASS_NAME", dtVarString, 40}, {"FIELD_NAME", dtVarString, 40},
                              {"REF_CLASS_NAME", dtVarString, 40}}},
  };
  for (const auto& table : kTables) {
    if (kinds.Contains(TSchemaKind::sdkTable)) {
      const Ref<ISchemaTable> created = schema->AddCreateTable(table.table);
      for (const TColumn& column : table.columns)
        created->AddField(column.name, column.type, column.size, 0, std::string_view(column.name) == table.key,
                          Variant());
    }
    if (kinds.Contains(TSchemaKind::sdkPrimaryKeys) && *table.key)
      schema->AddAlterTable(table.table)
          ->AddConstraint(std::string("PK_") + table.table, table.table, table.key, true, false, false, "", "",
                          TSchemaConstraintUpdateRule::scrUpdateNoAction,
                          TSchemaConstraintDeleteRule::scrDeleteNoAction);
  }
  return schema;
}

// What AUTHENTICATE_GRANTEE answers for the login name: the stored PWD,
// "<null>" for none.
inline std::string AuthenticateGrantee(const Ref<IDataDriverTransaction>& transaction, const char* name) {
  const Ref<IParameters> params = ParametersFromArray({{"NAME", Variant(name)}});
  params->Add("PWD", Variant::Null(), "out");
  transaction->ExecuteProcedure("AUTHENTICATE_GRANTEE", params);
  const Variant value = params->Get("PWD")->GetValue();
  return value.IsNull() || value.IsEmpty() ? std::string("<null>") : VarToStr(value);
}

// The factories of a TKzServer whose runs use TestSystemSchema.
inline TKzServer::TFactories InitDBTestFactories() {
  TKzServer::TFactories factories;
  factories.Sessions = [](IkzServer& server) { return Ref<IServerSessions>(kz::New<FakeServerSessions>(&server)); };
  factories.RootSession = [](IkzServer& server) {
    // The root session writes its SQL records to the process log.
    const Ref<FakeServerSession> root = kz::New<FakeServerSession>(&server, Log());
    FakeServerSession* session = root.get();  // owns the service that holds this
    root->fStorageService->fOnSystemSchema = [session](const Ref<IStorage>& storage, TSchemaKinds kinds) {
      return TestSystemSchema(session->AcquireTransaction()->Schema(storage, nullptr), kinds);
    };
    root->fStorageService->fRows = NewRecordSet({"ID"}, {});
    return Ref<IServerSession>(root.get());
  };
  return factories;
}

}  // namespace kz::testing
