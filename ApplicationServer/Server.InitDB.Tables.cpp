// The system- and class-table steps and the storage rows of an InitDB run
// (see Server.InitDB.h).
//
// Everything a package names reaches SQL text or a path only after two
// checks: the name is a plain upper-case identifier, and it is one the
// system knows (a table of the system schema, a registered class, a column
// the target table has). Row values travel as bound parameters.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>

#include "Common.ClassFields.h"
#include "Common.Query.Interfaces.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.PasswordHash.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Common.Variant.h"
#include "Server.ClassOrder.h"
#include "Server.InitDB.h"
#include "Server.Package.h"
#include "Server.h"

namespace kz {

namespace {

namespace fs = std::filesystem;

using Keys = std::vector<std::string>;

// Builds the system and class tables in the system storage, fills them from a package's record
// sets, and writes the storage rows and root's first password. Tables, keys and foreign keys are
// separate steps, so rows can be loaded between them. The class steps share fClassOrder, which
// PrepareClassOrder must fill first. The loaders share fLoadTransaction and the column cache
// fTableColumns, and send their rows through _UpdateOrInsert. That method logs a bad row and goes
// on, whereas Fail records a failure of the run.
const std::string kSystemTablePrefix = "SYS$";
const std::string kStorageTable = "SYS$STORAGE";

// The key columns of a system table.
Keys SystemTableKeys(std::string_view table) {
  static const struct {
    const char* table;
    Keys keys;
  } kKeys[] = {{"SYS$CLASS_STORAGE", {"CLS", "STORAGE"}},
               {"SYS$DEPENDENCY", {"CLASS_NAME", "FIELD_NAME"}},
               {"SYS$GRANTEE_RELATION", {"GRANTEE", "GRANTEE_PARENT"}},
               {"SYS$GRANTEE_RIGHTS", {"GRANTEE", "ID"}},
               {"SYS$BINARIES", {"ID", "TYP"}}};
  for (const auto& entry : kKeys)
    if (SameText(entry.table, table)) return entry.keys;
  // A table not listed above is keyed by ID alone. A table with another key needs an entry, or its
  // rows would be matched by the wrong column.
  return {"ID"};
}

// Package names become SQL identifiers and file names: upper-case letters,
// digits, "_" and "$", not starting with a digit, within the identifier
// length of the system storage's database.
bool IsPackageIdentifier(std::string_view name) noexcept {
  if (!TClassField::IsPlainIdentifier(name)) return false;
  // Rejects lower case on top of the plain-identifier check: "INVOICE" passes and "Invoice" does
  // not.
  return std::all_of(name.begin(), name.end(), [](char c) { return c < 'a' || c > 'z'; });
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& entry) { return SameText(entry, name); });
}

// False for a column that is absent, null or unassigned. KeyCondition reads the key entries
// without a check, so this has to hold for each key before it is called.
bool HasKeyValue(const Ref<IParameters>& row, std::string_view key) {
  const Ref<IParameter> entry = row->Get(key);
  return entry && !entry->GetValue().IsNull() && !entry->GetValue().IsEmpty();
}

// "Error inserting/updating to table: " + table + the keys joined by "," +
// ": " + each key's value followed by ",", the trailing commas removed.
std::string RowDescription(const std::string& table, const Keys& keys, const Ref<IParameters>& row) {
  // Runs while a failure is being handled, so a value that cannot be shown becomes empty text
  // instead of raising again. Values 7 and a missing second key give "7,<no value>"; values 7 and
  // an empty text give "7,,", which is trimmed to "7".
  std::string values;
  for (const std::string& key : keys) {
    const Ref<IParameter> entry = row->Get(key);
    if (!entry) {
      values += "<no value>,";
    } else {
      std::string text;
      try {
        text = VarToDisplayText(entry->GetValue());
      } catch (const Exception&) {
      }
      values += text + ",";
    }
  }
  while (!values.empty() && values.back() == ',') values.pop_back();
  std::string joined;
  for (const std::string& key : keys) joined += (joined.empty() ? "" : ",") + key;
  return "Error inserting/updating to table: " + table + joined + ": " + values;
}

// The row of one record: every field whose value is not unassigned (a null
// stays a null).
Ref<IParameters> RecordRow(const Ref<IData>& rows, int32_t record) {
  const Ref<IParameters> row = New<TParameters>();
  const int32_t fields = rows->GetFieldsCount();
  for (int32_t field = 0; field < fields; ++field) {
    const Variant value = rows->GetValue(record, field);
    // Leaving the field out means an update keeps the stored value and an insert takes the
    // column's default, whereas a null is written as null.
    if (value.IsEmpty()) continue;
    row->Add(rows->GetFields()[field], value, false);
  }
  return row;
}

// " where K1 = :K0 and K2 = :K1", the key values added to `params`.
std::string KeyCondition(const Keys& keys, const Ref<IParameters>& row, const Ref<IParameters>& params) {
  std::string text;
  for (std::size_t index = 0; index < keys.size(); ++index) {
    // The K names stay apart from the P names of the set list, so both sorts can share one
    // parameter object in an update. Key names go into the text as they are and must have been
    // checked before.
    const std::string name = fmt::format("K{}", index);
    text += (index == 0 ? " where " : " and ") + keys[index] + " = :" + name;
    params->Add(name, row->Get(keys[index])->GetValue(), false);
  }
  return text;
}

// The row's value as parameter `name`; a secret stays marked as secret.
void AddRowValue(const Ref<IParameters>& params, const std::string& name, const Ref<IParameter>& entry) {
  params->Add(name, entry->GetValue(), false);
  // The statement parameter is called P0, P1 and so on, so its column name no longer shows that it
  // is secret. The mark is therefore carried over from the entry or derived from the original
  // name.
  if (entry->IsSecret() || IsSecretParameterName(entry->GetName())) params->Get(name)->SetSecret(true);
}

constexpr std::string_view kRootPasswordFileName = "initial-root-password";
constexpr std::size_t kRootPasswordLength = 24;

// Writes the text to a new file of mode 0600: an old file (or a link planted
// in its place) is removed first and never followed.
void WriteOwnerOnlyFile(const std::string& folder, const std::string& path, std::string_view text) {
  // An existing folder is accepted as it is; the mode 0700 applies only when the folder is created
  // here.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw EServerError(fmt::format("Cannot create folder \"{}\": {}", folder, std::strerror(errno)));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw EServerError(fmt::format("Cannot remove \"{}\": {}", path, std::strerror(errno)));
  // O_EXCL makes the call fail if something reappears under the name after the unlink, so the text
  // goes only into a file created by this call.
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) throw EServerError(fmt::format("Cannot create \"{}\": {}", path, std::strerror(errno)));
  // The process umask can take bits away from the mode given to open; fchmod sets exactly 0600.
  bool written = ::fchmod(file, 0600) == 0;
  // Continues after a short write from `done` and repeats an interrupted one. A count of zero or
  // an error ends the loop as a failure.
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t count = ::write(file, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    written = count > 0;
    if (written) done += static_cast<std::size_t>(count);
  }
  written = ::fsync(file) == 0 && written;
  const int error = errno;
  ::close(file);
  // A partly written file is removed, so what remains under this name is either complete or
  // absent.
  if (!written) {
    ::unlink(path.c_str());
    throw EServerError(fmt::format("Cannot write \"{}\": {}", path, std::strerror(error)));
  }
}

// The failure that led here is the one reported.
void RollBackQuietly(const Ref<ITransaction>& transaction) {
  // A rollback that raises is swallowed, because callers have already captured the first exception
  // and report that one.
  try {
    transaction->Rollback();
  } catch (...) {
  }
}

}  // namespace

// Raises instead of returning null, so callers can use the result at once.
Ref<IServerSession> TInitDBRun::RootSession() {
  const Ref<IServerSession> session = fServer.GetSession();
  if (!session) throw EServerError("The server has no root session.");
  return session;
}

void TInitDBRun::WriteSystemSchema(TSchemaKinds kinds, std::string_view step) {
  try {
    RootSession()->Service()->New()->StorageService()->SystemSchema(fServer.GetSystemStorage(), kinds)->Write();
  } catch (const std::exception& error) {
    // The failure is recorded here and then passed on, so callers only need to decide whether to
    // continue. That is why their handlers for it are empty or just return.
    Fail(std::string(step) + ": " + error.what());
    throw;
  }
}

void TInitDBRun::_InitSysTables() {
  Print(fAction + " System Tables (with no constaraints)...");
  try {
    WriteSystemSchema({TSchemaKind::sdkTable}, "Creating the system tables");
  } catch (const std::exception&) {
    // The inserts below need SYS$META, so nothing more is tried when the tables could not be
    // created.
    return;
  }
  try {
    const Ref<IServerDataStorage> dataStorage = SystemDataStorage();
    for (const std::string& sql :
         {fmt::format("insert into SYS$META (NAME, VAL) values ('version', '{}')", kSystemSchemaVersion),
          std::string("insert into SYS$META (NAME, VAL) values ('openai-auth', '')"),
          std::string("insert into SYS$META (NAME, VAL) values ('check-update', 'true')")})
      dataStorage->AcquireTransaction(Log())->ExecuteSQL(sql, nullptr);
    // Set only after all three inserts went through; a failure in any of them leaves the flag as
    // it was.
    fVersionWrittenAtCreation = true;
  } catch (...) {
    Fail(MessageOf(std::current_exception()));
  }
}

void TInitDBRun::_InitSysTableKeys() {
  Print(fAction + " System Tables Keys/Indices...");
  try {
    // Needs the tables of the previous step. A failure is already recorded by WriteSystemSchema
    // and does not stop the caller.
    WriteSystemSchema({TSchemaKind::sdkPrimaryKeys, TSchemaKind::sdkUniqueKeys, TSchemaKind::sdkIndices},
                      "Creating the keys of the system tables");
  } catch (const std::exception&) {
  }
}

void TInitDBRun::_InitSysTableConstraints() {
  Print(fAction + " System Tables Constaraints...");
  try {
    // Foreign keys refer to primary or unique keys of other tables, so those must exist before
    // this step runs.
    WriteSystemSchema({TSchemaKind::sdkForeignKeys}, "Creating the foreign keys of the system tables");
  } catch (const std::exception&) {
  }
}

// Queries a table once and then answers from the cache, under the upper-case name. It reads
// through fLoadTransaction, so a load must be under way. The returned reference points into the
// cache, which each loader clears at its start. A table that gives no result is cached with no
// columns, and _UpdateOrInsert then refuses its rows.
const std::vector<std::string>& TInitDBRun::TableColumns(const std::string& table) {
  const std::string name = AsciiUpperCase(table);
  const auto found = fTableColumns.find(name);
  if (found != fTableColumns.end()) return found->second;
  std::vector<std::string> columns;
  const std::vector<Ref<IData>> result =
      fLoadTransaction->Query({fServer.GetSystemStorage()}, name, "", false)->Limit(1)->Select(TArrayString{"*"});
  if (!result.empty() && result[0]) {
    TStrings& fields = result[0]->GetFields();
    for (int32_t index = 0; index < result[0]->GetFieldsCount(); ++index)
      columns.push_back(AsciiUpperCase(fields[index]));
  }
  return fTableColumns.emplace(name, std::move(columns)).first->second;
}

// Looks through the load's own transaction, so it also finds rows written earlier in the same
// load. A record that occurs twice in a package is thus updated or skipped the second time, not
// inserted again. The names in the statement must already have been checked by the caller.
bool TInitDBRun::_Exists(const std::string& table, const Keys& keys, const Ref<IParameters>& row) {
  if (keys.empty()) return false;
  const Ref<IParameters> params = New<TParameters>();
  const std::string sql = "select " + keys[0] + " from " + table + KeyCondition(keys, row, params);
  const Ref<IData> rows = fLoadTransaction->ExecuteSQL({fServer.GetSystemStorage()}, sql, params);
  return rows && rows->GetRecordsCount() > 0;
}

// Checks the keys and names first, then looks for a stored row and builds an update or an insert.
// A failure is logged with the row's key values and not raised, so the loaders carry on with the
// next record.
void TInitDBRun::_UpdateOrInsert(const std::string& table, const Keys& keys, const Ref<IParameters>& row,
                                 bool overwrite) {
  try {
    // A key-less row would match every stored row; a name that is no
    // column of the table must never reach the statement.
    for (const std::string& key : keys)
      if (!HasKeyValue(row, key)) throw EServerError(fmt::format("The row has no value for the key {}.", key));
    // Must come before TableColumns, which puts the table name into a query of its own.
    if (!IsPackageIdentifier(table)) throw EServerError(fmt::format("\"{}\" is no table name.", table));
    const std::vector<std::string>& columns = TableColumns(table);
    for (int32_t index = 0; index < row->Count(); ++index) {
      const std::string name = row->Get(index)->GetName();
      if (!IsPackageIdentifier(name) || !Contains(columns, name))
        throw EServerError(fmt::format("The table {} has no column \"{}\".", table, name));
    }
    for (const std::string& key : keys)
      if (!IsPackageIdentifier(key) || !Contains(columns, key))
        throw EServerError(fmt::format("The table {} has no column \"{}\".", table, key));

    const Ref<IParameters> params = New<TParameters>();
    std::string sql;
    if (_Exists(table, keys, row)) {
      // Without overwrite a stored row wins and the package's row is dropped silently.
      if (!overwrite) return;
      // For a row with ID and NAME keyed by ID this gives "update T set ID = :P0, NAME = :P1 where
      // ID = :K0". The key columns are set too, to the values they already match.
      for (int32_t index = 0; index < row->Count(); ++index) {
        const Ref<IParameter> entry = row->Get(index);
        const std::string name = fmt::format("P{}", index);
        sql += (index == 0 ? "" : ", ") + entry->GetName() + " = :" + name;
        AddRowValue(params, name, entry);
      }
      sql = "update " + table + " set " + sql + KeyCondition(keys, row, params);
    } else {
      std::string names;
      std::string values;
      // Names and placeholders grow in step, so the n-th column gets the n-th parameter: "insert
      // into T (ID, NAME) values (:P0, :P1)".
      for (int32_t index = 0; index < row->Count(); ++index) {
        const Ref<IParameter> entry = row->Get(index);
        const std::string name = fmt::format("P{}", index);
        names += (index == 0 ? "" : ", ") + entry->GetName();
        values += (index == 0 ? ":" : ", :") + name;
        AddRowValue(params, name, entry);
      }
      sql = "insert into " + table + " (" + names + ") values (" + values + ")";
    }
    fLoadTransaction->ExecuteSQL({fServer.GetSystemStorage()}, sql, params);
  } catch (...) {
    Log()->LogError(MessageOf(std::current_exception()), RowDescription(table, keys, row));
  }
}

void TInitDBRun::_UpdateOrInsert(const std::string& table, const Keys& keys, const std::vector<TParameterRec>& row,
                                 bool overwrite) {
  _UpdateOrInsert(table, keys, ParametersFromArray(row), overwrite);
}

void TInitDBRun::_LoadSysTables(const std::string& path, bool overwrite) {
  std::error_code error;
  // A package without a table list has no system rows to load, which is not an error.
  if (!fs::exists(path + std::string(kTableListFileName), error)) return;
  fLoadTransaction = RootSession()->AcquireTransaction();
  fLoadTransaction->Start();
  // An update folder's script may have changed the tables since.
  fTableColumns.clear();
  try {
    // Only tables of the system schema are loaded. Asked with no kind, the
    // schema names every system table, as an empty entry to alter; with
    // sdkTable it would leave out the grantee tables, which exist by now.
    std::vector<std::string> knownTables;
    const Ref<ISchemaReader> schema = Supports<ISchemaReader>(
        RootSession()->Service()->New()->StorageService()->SystemSchema(fServer.GetSystemStorage(), {}));
    // If the schema offers no reader, the list stays empty and each SYS$ table of the package is
    // refused.
    if (schema)
      for (int32_t index = 0; index < schema->TablesAlter()->Count(); ++index)
        knownTables.push_back(schema->TablesAlter()->ByIndex(index)->TableName());
    const std::string systemStorageID = fServer.GetSystemStorage()->GetID();

    for (const std::string& table : ReadTableList(path)) {
      // Other entries are skipped without a message; the tables of classes are loaded by
      // _LoadDataClassesData.
      if (!table.starts_with(kSystemTablePrefix)) continue;
      if (!IsPackageIdentifier(table) || !Contains(knownTables, table)) {
        Log()->LogError(fmt::format("\"{}\" of {} is no system table; it is not loaded.", table, kTableListFileName),
                        "");
        continue;
      }
      const std::string file = RecordSetPath(path, table);
      // A listed table need not have a record set, so a missing file is passed over.
      if (!fs::exists(file, error)) continue;
      Print("Initializing " + table + "...");
      const Ref<IData> rows = ReadRecordSet(file);
      const Keys keys = SystemTableKeys(table);
      for (int32_t record = 0; record < rows->GetRecordsCount(); ++record) {
        const Ref<IParameters> row = RecordRow(rows, record);
        if (SameText(table, kStorageTable)) {
          const Ref<IParameter> id = row->Get("ID");
          // The package's row for the system storage would replace this server's own connection
          // settings. _InitStorages writes that row from the running configuration.
          if (id && !id->GetValue().IsNull() && SameText(VarToStr(id->GetValue()), systemStorageID)) continue;
        }
        _UpdateOrInsert(table, keys, row, overwrite);
      }
    }
    // All system tables share one transaction: an exception that reaches the handler below undoes
    // the whole load, while a row that _UpdateOrInsert logged does not prevent the commit.
    fLoadTransaction->Commit();
  } catch (...) {
    // Captured before the rollback, so the message reported is that of the original failure.
    const std::exception_ptr failure = std::current_exception();
    RollBackQuietly(fLoadTransaction);
    Fail(MessageOf(failure));
  }
}

// Loads both registries and sorts the classes by the rows of SYS$DEPENDENCY, so the system tables
// must exist and be filled by now. Without a result the dependency rows are null, and the sort
// still runs.
void TInitDBRun::PrepareClassOrder() {
  fServer.GetStorages()->Init();
  fServer.GetDataClasses()->Init();
  const std::vector<Ref<IData>> result = RootSession()
                                             ->AcquireTransaction()
                                             ->Query({fServer.GetSystemStorage()}, "SYS$DEPENDENCY", "", true)
                                             ->Select(TArrayString{"*"});
  fDependencyRows = result.empty() ? nullptr : result[0];
  fClassOrder.clear();
  SortClasses(fServer.GetDataClasses(), fDependencyRows, fClassOrder);
}

// Compares each class with its table and writes the difference, limited to the given kinds. Each
// class has its own try block, so one that fails does not hold up the others. With failRun a
// failure counts against the run, otherwise it is only logged.
void TInitDBRun::WriteClassSchemas(TSchemaKinds kinds, std::string_view suffix, bool failRun) {
  for (const Ref<IDataClass>& dataClass : fClassOrder) {
    const std::string name = dataClass->GetName();
    // Classes on SYS$ tables are left out, since the system schema steps create those tables.
    if (name.starts_with(kSystemTablePrefix)) continue;
    Print(fAction + " " + name + std::string(suffix));
    try {
      if (!IsPackageIdentifier(name)) throw EServerError(fmt::format("\"{}\" is no table name.", name));
      const Ref<ISchema> schema = RootSession()->AcquireTransaction()->Schema(fServer.GetSystemStorage(), dataClass);
      const Ref<ISchemaVerifies> verifies = schema->Verify();
      // No verification result means there is nothing to compare, so the class is left as it is.
      if (!verifies) continue;
      schema->Difference(verifies, kinds, false);
      schema->Write();
    } catch (...) {
      if (failRun)
        Fail(MessageOf(std::current_exception()));
      else
        Log()->LogError(MessageOf(std::current_exception()), "");
    }
  }
}

// Fills fClassOrder, on which the key and constraint steps rely, so it runs before them. A class
// without its table fails the run.
void TInitDBRun::_InitDataClassesTables() {
  PrepareClassOrder();
  WriteClassSchemas({TSchemaKind::sdkTable}, "(with no constraints)...", true);
}

// Uses the order set up by the table step. Failures are logged only, so a class may end up without
// some of its keys while the run goes on.
void TInitDBRun::_InitDataClassesTableKeys() {
  WriteClassSchemas({TSchemaKind::sdkPrimaryKeys, TSchemaKind::sdkUniqueKeys, TSchemaKind::sdkIndices},
                    " Keys/Indices...", false);
}

// Comes after the keys of all classes, because a foreign key may point to a table that stands
// later in the order.
void TInitDBRun::_InitDataClassesTableConstraints() {
  WriteClassSchemas({TSchemaKind::sdkForeignKeys}, " Constraints...", false);
}

void TInitDBRun::_LoadDataClassesData(const std::string& path, bool overwrite) {
  // When the run had no table step the registry is still empty, and the class order is prepared
  // here instead.
  if (fServer.GetDataClasses()->Count() == 0) PrepareClassOrder();
  // Maps each record set of a class to the key of its rows: a class INVOICE loads INVOICE by ID,
  // INVOICE$V by VER, INVOICE$F by ID and VER, and INVOICE$A by ID and ACSUSR.
  static const struct {
    const char* suffix;
    Keys keys;
  } kTables[] = {{"", {"ID"}}, {"$V", {"VER"}}, {"$F", {"ID", "VER"}}, {"$A", {"ID", "ACSUSR"}}};
  for (const Ref<IDataClass>& dataClass : fClassOrder) {
    const std::string name = dataClass->GetName();
    if (name.starts_with(kSystemTablePrefix)) continue;
    Print(fAction + " " + name + " Data...");
    // The name becomes file names and table names.
    if (!IsPackageIdentifier(name)) {
      Log()->LogError(fmt::format("\"{}\" is no table name; its data is not loaded.", name), "");
      continue;
    }
    for (const auto& table : kTables) {
      const std::string file = RecordSetPath(path, name + table.suffix);
      std::error_code error;
      // A record set that is absent is skipped, so a package may carry just some of the four.
      if (fs::exists(file, error)) _LoadDataClassData(file, name + table.suffix, table.keys, overwrite);
    }
  }
}

// Each file gets its own transaction. If reading or committing raises, only this table's rows are
// rolled back, the failure is logged and the next table is still loaded.
void TInitDBRun::_LoadDataClassData(const std::string& file, const std::string& table, const Keys& keys,
                                    bool overwrite) {
  fLoadTransaction = RootSession()->AcquireTransaction();
  fLoadTransaction->Start();
  // Columns remembered from an earlier load may be out of date, so they are read again for this
  // one.
  fTableColumns.clear();
  try {
    const Ref<IData> rows = ReadRecordSet(file);
    for (int32_t record = 0; record < rows->GetRecordsCount(); ++record)
      _UpdateOrInsert(table, keys, RecordRow(rows, record), overwrite);
    fLoadTransaction->Commit();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    RollBackQuietly(fLoadTransaction);
    Log()->LogError(MessageOf(failure), "");
  }
}

void TInitDBRun::_InitStorages() {
  // _UpdateOrInsert works on fLoadTransaction, so it has to be started even for these two rows.
  fLoadTransaction = RootSession()->AcquireTransaction();
  fLoadTransaction->Start();
  Print("Initializing SYS$STORAGE...");
  try {
    const Ref<IStorage> storage = fServer.GetSystemStorage();
    const Ref<IDataStorage> data = storage->GetDataStorage();
    // A storage may have no file part; its FS columns then get empty texts instead of a null being
    // read.
    const Ref<IFileStorage> files = storage->GetFileStorage();
    const std::string name = storage->GetName();
    // Describes the storage the server is running on, from its live configuration. The pool size
    // has a floor of 10: a configured 4 is stored as 10, a configured 25 stays 25. Passwords go
    // through CryptPassword before they reach the row.
    const Ref<IParameters> system = ParametersFromArray({
        {"ID", Variant(storage->GetID())},
        {"TYP", Variant(storage->GetType())},
        {"NAME", Variant(name)},
        {"LABEL", Variant(name)},
        {"DESCRIPTION", Variant(name)},
        {"REPLG", Variant("F")},
        {"READONLY", Variant("F")},
        {"OPT", Variant("")},
        {"DSNAME", Variant(data->GetName())},
        {"DSHOST", Variant(data->GetHostName())},
        {"DSUSER", Variant(data->GetUserName())},
        {"DSPWD", Variant(CryptPassword(data->GetPassword()))},
        {"DSCHARSET", Variant(data->GetCharset())},
        // Stored as "T" whatever the configuration says.
        {"DSUTC", Variant("T")},
        {"DSDRIVER", Variant(data->GetDriver())},
        {"DSPOOL_SIZE", Variant(std::max<int32_t>(10, static_cast<int32_t>(data->GetPoolSize())))},
        {"FSNAME", Variant(files ? files->GetName() : std::string())},
        {"FSHOST", Variant(files ? files->GetHostName() : std::string())},
        {"FSUSER", Variant(files ? files->GetUserName() : std::string())},
        {"FSPWD", Variant(CryptPassword(files ? files->GetPassword() : std::string()))},
        {"FSDRIVER", Variant(files ? files->GetDriver() : std::string())},
        {"FSPOOL_SIZE", Variant(int32_t(0))},
    });
    // A fixed read-only entry for directory services. Its constant ID lets a later run find the
    // row again and update it instead of adding a second one.
    const Ref<IParameters> directoryServices = ParametersFromArray({
        {"ID", Variant("00000000000000000000000000001000")},
        {"TYP", Variant("W")},
        {"NAME", Variant("DS")},
        {"LABEL", Variant("Directory Services Storage")},
        {"DESCRIPTION", Variant("Directory Services Storage")},
        {"REPLG", Variant("F")},
        {"READONLY", Variant("T")},
        {"OPT", Variant("readonly,")},
        {"DSNAME", Variant("")},
        {"DSHOST", Variant("ldap:")},
        {"DSUSER", Variant("")},
        {"DSPWD", Variant("")},
        {"DSCHARSET", Variant("utf8")},
        {"DSUTC", Variant("T")},
        {"DSDRIVER", Variant("korvella.directoryservices")},
        {"DSPOOL_SIZE", Variant(int32_t(1))},
        {"FSNAME", Variant("")},
        {"FSHOST", Variant("")},
        {"FSUSER", Variant("")},
        {"FSPWD", Variant("")},
        {"FSDRIVER", Variant("")},
        {"FSPOOL_SIZE", Variant(int32_t(0))},
    });
    // The statement builders know PWD and PASSWORD only.
    for (const Ref<IParameters>& row : {system, directoryServices}) {
      // Both marks must be set before the row is written, because AddRowValue copies them to the
      // statement's parameters.
      row->Get("DSPWD")->SetSecret(true);
      row->Get("FSPWD")->SetSecret(true);
      // Overwrites, so a repeated run brings the stored rows in line with the current
      // configuration.
      _UpdateOrInsert(kStorageTable, {"ID"}, row, true);
    }
    fLoadTransaction->Commit();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    RollBackQuietly(fLoadTransaction);
    Fail(MessageOf(failure));
  }
}

void TInitDBRun::_InitRootPassword() {
  try {
    const std::vector<Ref<IStorage>> system{fServer.GetSystemStorage()};
    const Ref<ITransaction> transaction = RootSession()->AcquireTransaction();
    const Ref<IData> rows = transaction->ExecuteSQL(
        system, "select ID, PWD from SYS$GRANTEE where NAME = :NAME", ParametersFromArray({{"NAME", Variant("root")}}));
    // Without a row for root there is no place for a password, and the step ends without a
    // failure.
    if (!rows || rows->GetRecordsCount() == 0) return;
    const Variant stored = rows->GetValue(0, 1);
    // A password that is already set is kept, so running the step again does not lock out root.
    if (!stored.IsNull() && !stored.IsEmpty() && !VarToStr(stored).empty()) return;

    const char* configured = std::getenv("KORVELLA_ADMIN_PASSWORD");
    // A variable that is set but empty counts as not set, so root never gets an empty password
    // from it.
    const bool generated = configured == nullptr || *configured == '\0';
    const std::string password = generated ? RandomPassword(kRootPasswordLength) : std::string(configured);
    const std::string folder = Environment().ApplicationDir() + "data/";
    const std::string file = folder + std::string(kRootPasswordFileName);
    // Written before the database is changed: if the file cannot be created, the step fails here
    // and root does not get a password that nobody has seen.
    if (generated) WriteOwnerOnlyFile(folder, file, password + "\n");

    // Only the hash goes to the database, and it is marked secret like other password parameters.
    const Ref<IParameters> params =
        ParametersFromArray({{"PWD", Variant(HashPassword(password))}, {"ID", rows->GetValue(0, 0)}});
    params->Get("PWD")->SetSecret(true);
    try {
      transaction->ExecuteSQL(system, "update SYS$GRANTEE set PWD = :PWD where ID = :ID", params);
    } catch (...) {
      // A password that was never stored must not look like root's.
      if (generated) ::unlink(file.c_str());
      throw;
    }
    // Printed only after the update succeeded, and only for a generated password; one taken from
    // the environment is neither shown nor written to a file.
    if (generated)
      std::cout << "The first password of root is " << password << " (also written to " << file << ")."
                << std::endl;
  } catch (...) {
    Fail("Setting the first password of root: " + MessageOf(std::current_exception()));
  }
}

}  // namespace kz
