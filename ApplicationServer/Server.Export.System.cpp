// TKzServer::ExportSystemDBAndArchive: the installation's own package from
// the system-owned rows and archived files (see Server.Export.h).
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Query.Interfaces.h"
#include "Common.Text.h"
#include "Common.Variant.h"
#include "Server.Export.h"
#include "Server.Package.h"
#include "Server.Storage.FileArchive.h"
#include "Server.h"

namespace kz {

namespace {

namespace fs = std::filesystem;
using enum TConditionOperator;

// Keys of the system's own rows begin with nineteen "0".
const std::string kSystemOwned = std::string(19, '0') + "%";
const std::string kSystemArchiveFilePrefix = "00000000";

using TSelection = void (*)(TExportRun& run, const Ref<IQuery>& query);

// Adds one LIKE condition, which holds for a value whose first nineteen characters are "0",
// whatever follows. The field is not the row's own ID in each table: the entries below also pass
// GRANTEE, VER and CLS.
void KeyIsSystemOwned(const char* field, const Ref<IQuery>& query) {
  query->Where(field, coLike, Variant(kSystemOwned), {});
}

// The tables of the package, in order, with their selections.
const struct {
  const char* table;
  // A plain function pointer, so the lambdas below can capture nothing; that is why the run, which
  // SYS$DEPENDENCY needs to build its subqueries, comes in as a parameter.
  TSelection select;
} kSystemTables[] = {
    {"SYS$GRANTEE", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"SYS$GRANTEE_RIGHTS", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"SYS$GRANTEE_RELATION", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("GRANTEE", q); }},
    {"SYS$DATA", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"SYS$DATA$V", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("VER", q); }},
    {"SYS$DATA$F", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("VER", q); }},
    {"SYS$CLASS",
     [](TExportRun&, const Ref<IQuery>& q) {
       KeyIsSystemOwned("ID", q);
       q->And();
       q->Where("NAME", coNotEqual, Variant("SYS$NODE"), {});
     }},
    {"SYS$DEPENDENCY",
     [](TExportRun& run, const Ref<IQuery>& q) {
       // Both ends of the dependency are system classes.
       const auto systemClassNamed = [&](const char* field) {
         // The subquery is tied to the outer row: the Field flag makes "SYS$CLASS.NAME" a column
         // to compare with, not a text. Without this condition one system class anywhere would
         // satisfy the test for every dependency.
         const Ref<IQuery> classes = run.NewQuery("SYS$CLASS");
         classes->Where(std::string("SYS$DEPENDENCY.") + field, coEqual, Variant("SYS$CLASS.NAME"),
                        {TConditionValue::Flag::Field});
         classes->And();
         classes->Where("SYS$CLASS.ID", coLike, Variant(kSystemOwned), {});
         return classes;
       };
       q->WhereExists(systemClassNamed("CLASS_NAME"));
       q->And();
       q->WhereExists(systemClassNamed("REF_CLASS_NAME"));
     }},
    {"SYS$CLASS_STORAGE",
     [](TExportRun&, const Ref<IQuery>& q) {
       KeyIsSystemOwned("CLS", q);
       q->And();
       q->Where("STORAGE", coIn,
                Variant::ArrayOf({Variant(std::string(32, '0')), Variant("00000000000000000000000000001000")}), {});
     }},
    {"SYS$BINARIES", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"SYS$APP",
     [](TExportRun&, const Ref<IQuery>& q) {
       // No pattern for "2" and "81": those applications stay with their
       // installation.
       const std::string zeros(26, '0');
       bool first = true;
       for (const char* next : {"1", "3", "4", "5", "6", "7", "80", "9"}) {
         // Or goes between two patterns, not before the first. A pattern is 26 zeros, then the
         // digits, then "%", so "80" accepts an ID going on with "80" after the zeros, while one
         // going on with "81" or "2" matches none of the eight.
         if (!first) q->Or();
         first = false;
         q->Where("ID", coLike, Variant(zeros + next + "%"), {});
       }
     }},
    {"SYS$ACL", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"SYS$ICON", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"SYS$VIEWER", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"SYS$LOCAL", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"SYS$OCR", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"SYS$NOTF", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"SYS$SCHEDULER", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"SYS$CERT", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"COUNTRY", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"CURRENCY", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"HOLIDAY", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"DEPART", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
    {"PARTNR", [](TExportRun&, const Ref<IQuery>& q) { KeyIsSystemOwned("ID", q); }},
};

// The shipped package carries no installation's password hashes.
void ClearPasswords(const Ref<IData>& rows) {
  // Blanks the column in the record set between the select and WriteTable, so the hashes do not
  // reach the package. A table without a PWD column passes unchanged.
  const TStrings& fields = rows->GetFields();
  for (int32_t field = 0; field < rows->GetFieldsCount(); ++field) {
    if (!SameText(fields[field], "PWD")) continue;
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) rows->SetValue(row, field, Variant(std::string()));
  }
}

}  // namespace

// Runs in two stages: the selected rows are written inside one transaction, then the archived
// files are copied after it has ended. Nothing shows in dbinit until the final Commit; an
// exception before that lets the staged package's destructor drop the half-built folder.
void TExportRun::ExportSystemDBAndArchive() {
  CompleteServer();
  StartTransaction();
  const std::string target = Environment().ApplicationDir() + "dbinit";
  std::error_code error;
  // The staging folder is created with mode 0700, so the mode of the present folder is kept to be
  // set on the new one. With no folder there yet, the owner alone gets access.
  const fs::perms mode = fs::is_directory(target, error) ? fs::status(target, error).permissions()
                                                         : fs::perms::owner_all;
  TStagedPackage package(target, true);
  fExportDir = package.Folder();
  TPackageWriter writer(fExportDir);
  try {
    for (const auto& entry : kSystemTables) {
      const Ref<IQuery> query = NewQuery(entry.table);
      entry.select(*this, query);
      const Ref<IData> rows = SelectAll(query);
      if (std::string_view(entry.table) == "SYS$GRANTEE") ClearPasswords(rows);
      writer.WriteTable(entry.table, rows);
    }
    writer.WriteTableList();
    fTransaction->Commit();
  } catch (...) {
    try {
      fTransaction->Rollback();
    } catch (...) {
      // The export's own failure is the one to report.
    }
    fTransaction = nullptr;
    // The inner handler has ended here, so this rethrows the export's own exception and not one of
    // Rollback.
    throw;
  }
  fTransaction = nullptr;

  // The system's own archived files: archive ids of type "0000", folder
  // "0000", beginning with eight "0".
  const std::string source = ExportArchiveRoot(fServer) + "SYSTEM/0000/";
  const std::string archiveFolder = fExportDir + "archive/SYSTEM/0000/";
  fs::create_directories(archiveFolder);
  // This iterator throws when the source folder cannot be opened, and copy_file below throws too:
  // unlike in ExportArchive, a failure here gives up the whole package.
  for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kSystemArchiveFilePrefix) || !IsArchiveID(name) || !entry.is_regular_file()) continue;
    RunExportCopyHook(entry.path().string());
    const std::string copy = archiveFolder + name;
    // The staging folder began as a copy of the target, so the file may already be there and
    // read-only; overwriting needs the write permission.
    if (fs::exists(fs::symlink_status(copy)))
      fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing);
  }
  // Set on the staging folder just before Commit, as the rename carries the mode along to the
  // target.
  fs::permissions(package.Folder(), mode);
  package.Commit();
}

void TKzServer::ExportSystemDBAndArchive() { TExportRun(*this).ExportSystemDBAndArchive(); }

}  // namespace kz
