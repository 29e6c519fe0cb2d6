// The server side of the export tests: the InitDB test server with every
// table an export reads in its system schema, and a root session whose
// class rows hold the classes of the fixture (roots, a base with derived
// classes and a chain, a document class, and the classes a full export
// leaves out).
#pragma once

#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "FakeServer.h"
#include "InitDBTestServer.h"
#include "Server.h"

namespace kz::testing {

// Tables of these runs beside TestSystemSchema's; all but the key-less
// ones have "ID" as key and a "NAME".
inline Ref<ISchema> ExportTestSchema(const Ref<ISchema>& schema, TSchemaKinds kinds) {
  struct TTable {
    const char* table;
    std::vector<const char*> columns;
  };
  static const TTable kTables[] = {
      {"SYS$BINARIES", {"ID", "TYP", "NAME"}}, {"SYS$ACL", {"ID", "NAME"}},
      {"SYS$GRANTEE_RIGHTS", {"GRANTEE", "ID", "NAME"}}, {"SYS$ICON", {"ID", "NAME"}},
      {"SYS$VIEWER", {"ID", "NAME"}}, {"SYS$LOCAL", {"ID", "NAME"}}, {"SYS$OCR", {"ID", "NAME"}},
      {"SYS$NOTF", {"ID", "NAME"}}, {"SYS$SCHEDULER", {"ID", "NAME"}}, {"SYS$CERT", {"ID", "NAME"}},
      {"SYS$DATA", {"ID", "NAME"}}, {"SYS$DATA$V", {"VER", "ID"}}, {"SYS$DATA$F", {"ID", "VER", "ARCHID"}},
      {"SYS$CLASS", {"ID", "NAME"}}, {"SYS$APP", {"ID", "NAME"}}, {"SYS$NODE", {"ID", "NAME"}},
      // Companion tables of the fixture's document and monitored classes.
      {"DOC$V", {"VER", "ID", "NAME"}}, {"DOC$F", {"ID", "VER", "ARCHID"}}, {"DOC$A", {"ID", "ACSUSR"}},
      {"NOTE$A", {"ID", "ACSUSR"}},
  };
  std::vector<std::string_view> own;
  for (const TTable& table : kTables) own.emplace_back(table.table);
  TestSystemSchema(schema, kinds, own);
  // Like the real schema, every table is in every call: without sdkTable
  // as an entry to alter.
  if (!kinds.Contains(TSchemaKind::sdkTable)) {
    for (const auto& table : kTables) schema->AddAlterTable(table.table);
    return schema;
  }
  for (const auto& table : kTables) {
    const Ref<ISchemaTable> created = schema->AddCreateTable(table.table);
    for (const char* column : table.columns)
      created->AddField(column, TDataClassField::DataType::dtVarString, 40, 0, false, Variant());
  }
  return schema;
}

// One class of the fixture: id, base name, name, flags.
struct TExportTestClass {
  const char* ID;
  const char* Base;
  const char* Name;
  int32_t Flags;
};

inline constexpr int32_t kDocumentClass = 0x200;
inline constexpr int32_t kMonitoredClass = 0x1000;
inline constexpr int32_t kCustomClass = 0x2000;

// PARTNR refers to COUNTRY (a SYS$DEPENDENCY row of the fixture); D1 and
// D2 derive from B, D1X from D1; NOTE derives from the document class DOC.
inline const std::vector<TExportTestClass>& ExportTestClasses() {
  static const std::vector<TExportTestClass> classes = {
      {"000000000000000000000000000000C1", "", "PARTNR", 0},
      {"000000000000000000000000000000C2", "", "COUNTRY", 0},
      {"000000000000000000000000000000C3", "", "B", 0},
      {"000000000000000000000000000000C4", "B", "D1", 0},
      {"000000000000000000000000000000C5", "B", "D2", 0},
      {"000000000000000000000000000000C6", "D1", "D1X", 0},
      {"000000000000000000000000000000C7", "", "DOC", kDocumentClass | kMonitoredClass},
      {"000000000000000000000000000000C8", "DOC", "NOTE", kDocumentClass | kMonitoredClass},
      {"000000000000000000000000000000C9", "", "CUSTOMX", kCustomClass},
      {"000000000000000000000000000000CA", "", "LOG$X", 0},
      {"000000000000000000000000000000CB", "", "SYS$VERSION", 0},
      {"000000000000000000000000000000CC", "", "SYS$DSGRANTEE", 0},
      {"000000000000000000000000000000CD", "", "SYS$NODE", 0},
      {"000000000000000000000000000000CE", "", "CURRENCY", 0},
      {"000000000000000000000000000000CF", "", "HOLIDAY", 0},
      {"000000000000000000000000000000D0", "", "DEPART", 0},
  };
  return classes;
}

// The InitDB test server with the export schema and the fixture's classes,
// each with one field NAME (PARTNR also COUNTRY).
inline TKzServer::TFactories ExportTestFactories() {
  TKzServer::TFactories factories = InitDBTestFactories();
  factories.RootSession = [](IkzServer& server) {
    const Ref<FakeServerSession> root = kz::New<FakeServerSession>(&server, Log());
    FakeServerSession* session = root.get();  // owns the service that holds this
    root->fStorageService->fOnSystemSchema = [session](const Ref<IStorage>& storage, TSchemaKinds kinds) {
      return ExportTestSchema(session->AcquireTransaction()->Schema(storage, nullptr), kinds);
    };
    root->fStorageService->fRows = NewRecordSet({"ID"}, {});
    std::vector<std::vector<Variant>> rows;
    for (const TExportTestClass& c : ExportTestClasses()) {
      rows.push_back({Variant(c.ID), Variant(c.Base), Variant(c.Name), Variant(c.Name), Variant(c.Flags)});
      TClassDefinition definition;
      definition.SetName(c.Name);
      std::vector<std::string> fields = {"NAME"};
      if (std::string_view(c.Name) == "PARTNR") fields.push_back("COUNTRY");
      for (const std::string& field : fields)
        definition.GetFields()->Add(field, "", field, TDataClassField::Kind::Data, TDataClassField::DataType::dtVarString,
                                    Variant(), 40);
      root->fMetadata[c.Name] = definition.ToString();
    }
    root->fDataClassService->fClassRows = NewRecordSet({"ID", "BASE", "NAME", "LABEL", "FLAGS"}, rows);
    return Ref<IServerSession>(root.get());
  };
  return factories;
}

}  // namespace kz::testing
