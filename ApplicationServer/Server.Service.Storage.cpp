/*
 * Creates, verifies and rebuilds the tables that data classes and the system need in a storage,
 * reads the storages and their attachments, and copies grantees to other storages. Schema work
 * takes a schema from the session's transaction, fills it from the column arrays or definition
 * files below, and then writes it or hands it back unwritten; TSchemaKinds decides which parts go
 * in. A rebuild depends on its order: export the values, drop, recreate, import, verify.
 * Verification results end in the SYS$CLASS_STORAGE row of the class and storage.
 */
#include "Server.Service.Storage.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassUtils.h"
#include "Common.Data.h"
#include "Common.DateUtils.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Query.Interfaces.h"
#include "Common.Streams.h"
#include "Common.System.h"
#include "Common.Text.h"
#include "Server.DataClass.h"

namespace kz {

namespace {

using enum TSchemaKind;
using TDataType = TDataClassField::DataType;
using enum TDataClassField::DataType;
using enum TSchemaConstraintUpdateRule;
using enum TSchemaConstraintDeleteRule;

constexpr const char* kGranteeTable = "SYS$GRANTEE";
constexpr const char* kGranteeRelationTable = "SYS$GRANTEE_RELATION";
constexpr const char* kStorageTable = "SYS$STORAGE";
constexpr const char* kClassStorageTable = "SYS$CLASS_STORAGE";
constexpr const char* kDataTable = "SYS$DATA";
constexpr const char* kClassTable = "SYS$CLASS";

// A column the code defines; `zeroDefault` gives it the default 0.
struct TColumn {
  const char* Name;
  TDataType Type;
  // 0 for the types that take no length here: integers, dates and memos.
  int32_t Size;
  bool IsMust;
  // The member's own default lets a row of four values stand for a column without a default value.
  bool ZeroDefault = false;
};

// DataClassDocumentSchema fills these columns with an insert of its own, which names every must
// column. A further must column without a default would make that insert fail until it is named
// there too.
constexpr TColumn kVersionColumns[] = {
    {"ID", dtFixString, 32, true},  {"VER", dtFixString, 32, true},    {"MAJOR", dtInteger, 0, true},
    {"MINOR", dtInteger, 0, true},  {"CMNT", dtVarString, 255, false}, {"VERC", dtFixString, 32, true},
    {"VERCD", dtDateTime, 0, true}, {"VERD", dtDateTime, 0, false},
};
// ARCHID holds the archive IDs external file drivers return, up to 64
// characters.
constexpr TColumn kFileColumns[] = {
    {"ID", dtFixString, 32, true},      {"VER", dtFixString, 32, true},     {"LINKC", dtVarString, 20, false},
    {"LINKD", dtFixString, 32, false},  {"NAME", dtVarString, 255, false},  {"BUILD", dtInteger, 0, true},
    {"ARCHID", dtVarString, 64, false}, {"FSIZE", dtLargeint, 0, false},    {"FHASH", dtVarString, 64, false},
    {"SHASH", dtVarString, 64, false},  {"FLAG", dtInteger, 0, true, true}, {"SDAT", dtDateTime, 0, false},
    {"LWT", dtDateTime, 0, false},
};
// ACSSTAT must have a value but defaults to 0, so a row can be inserted without naming it.
constexpr TColumn kAccessColumns[] = {
    {"ID", dtFixString, 32, true},
    {"ACSUSR", dtFixString, 32, true},
    {"ACSDAT", dtDateTime, 0, false},
    {"ACSSTAT", dtInteger, 0, true, true},
};
// Grantee passwords are Argon2id hash texts, longer than 65 characters.
constexpr TColumn kPasswordColumn = {"PWD", dtVarString, 128, false};
// One row is one membership: GRANTEE belongs to GRANTEE_PARENT. Both hold IDs of SYS$GRANTEE.
constexpr TColumn kGranteeRelationColumns[] = {{"GRANTEE", dtFixString, 32, true},
                                               {"GRANTEE_PARENT", dtFixString, 32, true}};
constexpr TColumn kGranteeRightsColumns[] = {{"GRANTEE", dtFixString, 32, true}, {"ID", dtFixString, 32, true}};
constexpr TColumn kAclColumns[] = {{"ID", dtFixString, 32, true}, {"ACL", dtVarString, 1024, true}};

constexpr TColumn kMetaColumns[] = {{"NAME", dtVarString, 50, true}, {"VAL", dtVarString, 255, true}};
constexpr TColumn kBinariesColumns[] = {
    {"ID", dtFixString, 32, true}, {"TYP", dtInteger, 0, true}, {"BIN", dtMemo, 0, false}};
// ACTV has the default "T", which no TColumn can say; it is added apart.
constexpr TColumn kClassStorageKeyColumns[] = {{"CLS", dtFixString, 32, true}, {"STORAGE", dtFixString, 32, true}};
// The size of VERIFY has to agree with kVerifyColumnLength, to which RecordVerification cuts its
// text. STATE holds a single letter.
constexpr TColumn kClassStorageStateColumns[] = {{"STATE", dtFixString, 1, false}, {"VERIFY", dtVarString, 512, false}};
// The ID the code appends to some file-described system tables.
constexpr TColumn kAddedIDColumn = {"ID", dtFixString, 32, true};

// What SyncStorageGrantees copies of a grantee, in the order it writes.
constexpr const char* kCopiedGranteeColumns[] = {"ID",      "TYP",         "NAME",       "LABEL", "DSDN",  "PWD",
                                                 "ENABLED", "DESCRIPTION", "OCCUPATION", "TITLE", "EMAIL", "LOCKPER"};

// The scale is 0 for each column, and an empty Variant stands for "no default". The columns keep
// the order of the array.
void AddColumns(ISchemaTable& table, std::span<const TColumn> columns) {
  for (const TColumn& c : columns)
    table.AddField(c.Name, c.Type, c.Size, 0, c.IsMust, c.ZeroDefault ? Variant(int32_t(0)) : Variant());
}

// A table to create with its columns, or, without sdkTable, one to alter.
Ref<ISchemaTable> AddTable(ISchema& schema, const std::string& name, TSchemaKinds kinds,
                           std::span<const TColumn> columns) {
  // The table is taken to exist, so its columns are not added; the entry only carries the keys and
  // indices the caller hangs on it.
  if (!kinds.Contains(sdkTable)) return schema.AddAlterTable(name);
  const Ref<ISchemaTable> table = schema.AddCreateTable(name);
  AddColumns(*table, columns);
  return table;
}

// sdkConstraints stands for all three sorts of key, so callers can ask for the keys together or
// one sort at a time. Giving both flags still adds a key once.
bool WantsPrimaryKey(TSchemaKinds kinds) { return kinds.Contains(sdkPrimaryKeys) || kinds.Contains(sdkConstraints); }
bool WantsForeignKeys(TSchemaKinds kinds) { return kinds.Contains(sdkForeignKeys) || kinds.Contains(sdkConstraints); }
bool WantsUniqueKeys(TSchemaKinds kinds) { return kinds.Contains(sdkUniqueKeys) || kinds.Contains(sdkConstraints); }

void AddPrimaryKey(ISchemaTable& table, const std::string& name, const std::string& tableName,
                   const std::string& columns) {
  // The three flags mean primary, foreign and unique, in that order. Each of these helpers sets
  // exactly one, which keeps the easily swapped values out of the callers.
  table.AddConstraint(name, tableName, columns, true, false, false, "", "", scrUpdateNoAction, scrDeleteNoAction);
}
void AddUniqueKey(ISchemaTable& table, const std::string& name, const std::string& tableName,
                  const std::string& columns) {
  table.AddConstraint(name, tableName, columns, false, false, true, "", "", scrUpdateNoAction, scrDeleteNoAction);
}
void AddForeignKey(ISchemaTable& table, const std::string& name, const std::string& tableName,
                   const std::string& column, const std::string& refTable, const std::string& refColumn,
                   TSchemaConstraintDeleteRule deleteRule) {
  // Only the delete rule is the caller's choice; a change of the referenced value is ruled by "no
  // action" in each foreign key made here.
  table.AddConstraint(name, tableName, column, false, true, false, refTable, refColumn, scrUpdateNoAction, deleteRule);
}

// Key and index names leave out every "$" of the companion table's name.
std::string KeyBase(std::string name) {
  // SYS$DATA$V becomes SYSDATAV, so its primary key is called PK_SYSDATAV.
  name.erase(std::remove(name.begin(), name.end(), '$'), name.end());
  return name;
}

void AddVersionTable(ISchema& schema, const std::string& baseClass, TSchemaKinds kinds) {
  const std::string name = CompanionTableName(baseClass, TCompanionTable::ctVersion);
  const Ref<ISchemaTable> table = AddTable(schema, name, kinds, kVersionColumns);
  const std::string key = KeyBase(name);
  // VER alone is the key, so a version ID is unique over all records. The file table's foreign key
  // refers to this column and depends on it.
  if (WantsPrimaryKey(kinds)) AddPrimaryKey(*table, "PK_" + key, name, "VER");
  // Deleting a record deletes its versions, and through the file table's own cascade their files
  // as well.
  if (WantsForeignKeys(kinds)) AddForeignKey(*table, "FK_" + key, name, "ID", baseClass, "ID", scrDeleteCascade);
}

void AddFileTable(ISchema& schema, const std::string& baseClass, TSchemaKinds kinds) {
  const std::string name = CompanionTableName(baseClass, TCompanionTable::ctFile);
  const std::string versions = CompanionTableName(baseClass, TCompanionTable::ctVersion);
  const Ref<ISchemaTable> table = AddTable(schema, name, kinds, kFileColumns);
  const std::string key = KeyBase(name);
  if (WantsPrimaryKey(kinds)) AddPrimaryKey(*table, "PK_" + key, name, "ID,VER");
  if (WantsForeignKeys(kinds)) AddForeignKey(*table, "FK_" + key, name, "VER", versions, "VER", scrDeleteCascade);
  // The primary key leads with ID, so a search by VER alone, which a cascade from the version
  // table also makes, has an index of its own. LINKD is in no key at all.
  if (kinds.Contains(sdkIndices)) {
    table->AddIndex("IX_" + key + "_VER", false, {"VER"});
    table->AddIndex("IX_" + key + "_LINKD", false, {"LINKD"});
  }
}

// The first record set of a one-storage read; an empty set when the read
// gave none.
Ref<IData> FirstOrEmpty(const std::vector<Ref<IData>>& results) {
  if (!results.empty() && results.front()) return results.front();
  // Callers can count and walk the rows without a null check.
  return New<TData>();
}

std::string Text(IData& data, int32_t row, const char* column) { return VarToStr(data.GetValueByName(row, column)); }

// Copied values are compared as texts, so a value that only changes its
// variant type between two databases (a 16-bit and a 32-bit integer) is
// not an update; null and empty differ.
bool SameValue(const Variant& a, const Variant& b) {
  // Reached when at least one side is null, so the result is true only when both are.
  if (VarIsNull(a) || VarIsNull(b)) return VarIsNull(a) == VarIsNull(b);
  return VarToStr(a) == VarToStr(b);
}

// A name that reaches the text of a statement the service writes itself
// (the migration) passes the identifier rule first.
const std::string& CheckedName(const std::string& name) {
  // A table name cannot be bound as a parameter but is pasted into the statement, so a name that
  // is no plain identifier must stop here.
  if (!TClassField::IsPlainIdentifier(name))
    throw Exception(fmt::format("{} is not a valid table name for a statement.", name));
  // The reference is to the argument, which may be a temporary. The caller has to copy the text in
  // the same statement, as DataClassDocumentSchema does.
  return name;
}

// Runs `work` inside Start and Commit of the transaction; on failure rolls
// back and raises the failure again unchanged.
template <class F>
void Guarded(const Ref<ITransaction>& transaction, F&& work) {
  // Outside the try, because a transaction that did not start has nothing to roll back.
  transaction->Start();
  try {
    work();
    // Inside the try, so a commit that fails is rolled back like a failure of the work itself.
    transaction->Commit();
  } catch (...) {
    try {
      transaction->Rollback();
    } catch (...) {
      // The first failure is the one the caller needs to see.
    }
    // The inner handler has ended by now, so this raises the exception of the work or the commit,
    // not one from the rollback.
    throw;
  }
}

}  // namespace

TStorageService::TStorageService(const Ref<IkzServer>& server, const Ref<IServerSession>& session)
    : TBaseService(server, session) {}

std::string TStorageService::ServiceClassName() const { return ClassNameOf(typeid(*this)); }

// ---------------------------------------------------------------------------
// Reads

Ref<IData> TStorageService::StoragesRead() {
  const Ref<IQuery> query =
      Session()->AcquireTransaction()->Query({Server()->GetSystemStorage()}, kStorageTable, "", true);
  // Both reads send their rows through WithPasswordsShownToTheCaller before returning them, so
  // neither hands out the rows just as they were selected.
  return WithPasswordsShownToTheCaller(FirstOrEmpty(query->Select(TArrayString{"*"})));
}

Ref<IData> TStorageService::StoragesRead(const std::string& dataClassID) {
  const Ref<IQuery> query =
      Session()->AcquireTransaction()->Query({Server()->GetSystemStorage()}, kStorageTable, "", true);
  // The inner join leaves out storages without an attachment and gives one row for each
  // attachment: a storage attached to three classes appears three times when no class is asked
  // for.
  query->Join(kClassStorageTable, "", "inner join")->On("SYS$STORAGE.ID", "SYS$CLASS_STORAGE.STORAGE");
  // An empty ID means no filter, which gives the attachments of all classes.
  if (!dataClassID.empty())
    query->Where("SYS$CLASS_STORAGE.CLS", TConditionOperator::coEqual, Variant(dataClassID), {});
  return WithPasswordsShownToTheCaller(FirstOrEmpty(query->Select(TArrayString{"*"})));
}

// The empty text is passed on purpose. It picks the overload with the join; a call without
// arguments would read the plain storage table.
Ref<IData> TStorageService::DataClassStoragesRead() { return StoragesRead(std::string()); }

// ---------------------------------------------------------------------------
// Verification and rebuild

namespace {

constexpr const char* kExportFolderName = "DataClassExport/";
constexpr const char* kNoSchemaSupport = "Storage does not support schema re-creation.";
constexpr std::size_t kVerifyColumnLength = 512;
// Bounds the search for a free export name; no folder holds that many
// exports of one class in one minute.
constexpr int kMaxExportNameSuffix = 100000;

// The first `length` UTF-16 units of the text (the column counts
// characters), never splitting a surrogate pair.
std::string CutToCharacters(const std::string& text, std::size_t length) {
  // UTF-8 needs at least as many bytes as UTF-16 needs units, so a text this short in bytes fits
  // without being converted. The reverse does not hold: 512 letters "é" take 1024 bytes but 512
  // units, and pass the second test.
  if (text.size() <= length) return text;
  std::u16string wide = Utf8ToUtf16(text);
  if (wide.size() <= length) return text;
  std::size_t cut = length;
  // A high surrogate in the last kept place would lose its other half, so it goes as well. With
  // length 512 and a pair in units 511 and 512, counted from 0, the cut moves to 511.
  if (cut > 0 && wide[cut - 1] >= 0xD800 && wide[cut - 1] <= 0xDBFF) --cut;
  wide.resize(cut);
  return Utf16ToUtf8(wide);
}

std::string Joined(const TArrayString& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::string SystemError(const std::string& what, const std::string& path) {
  // errno is read here, so the text has to be built before another system call can change it.
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// The folder (ending "/") with its missing parents; the folder itself is
// made 0700, as the values it will hold may be secret.
void MakeExportFolder(const std::string& folder) {
  // For a path that ends in "/", parent_path only removes the slash: "/data/DataClassExport/"
  // gives "/data/DataClassExport", and the next line's call gives "/data". Without that slash the
  // folder itself would be cut off.
  const std::filesystem::path path = std::filesystem::path(folder).parent_path();
  // The parents get the default permissions; only the last folder is restricted.
  std::filesystem::create_directories(path.parent_path());
  // A folder left by an earlier export is no failure. It is used again and keeps the mode it has.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw Exception(SystemError("Cannot create the export folder", folder));
}

// Flushes a folder's entries (a new file's name) to disk.
void SyncFolder(const std::string& folder) {
  // Flushing a file makes its contents durable but not its name in the folder, so a crash could
  // still lose a flushed file. Flushing the folder closes that gap.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Exception(SystemError("Cannot open the export folder", folder));
  const int synced = ::fsync(fd);
  ::close(fd);
  if (synced != 0) throw Exception(SystemError("Cannot flush the export folder", folder));
}

// Creates the file exclusively (mode 0600); -1 when a file of that name
// exists. Other failures raise.
int CreateExclusive(const std::string& path) {
  // O_EXCL makes the test and the creation one step, so two rebuilds running at once cannot both
  // get the same name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EEXIST) throw Exception(SystemError("Cannot create the export file", path));
  return fd;
}

// Writes all bytes to the open file, flushes it to disk and closes it.
void WriteAndSync(int fd, const std::string& bytes, const std::string& path) {
  std::size_t done = 0;
  // write may take fewer bytes than it was given, so each round goes on from the bytes already
  // done. Empty text skips the loop and is still flushed.
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    // Zero counts as a failure too; going on would repeat the same call without progress.
    if (written <= 0) {
      // Built before the close, which may replace errno with a result of its own.
      const std::string message = SystemError("Cannot write the export file", path);
      ::close(fd);
      throw Exception(message);
    }
    done += static_cast<std::size_t>(written);
  }
  if (::fsync(fd) != 0) {
    const std::string message = SystemError("Cannot flush the export file", path);
    ::close(fd);
    throw Exception(message);
  }
  // Some file systems report a write error only when the file is closed, so this result counts as
  // well.
  if (::close(fd) != 0) throw Exception(SystemError("Cannot close the export file", path));
}

std::string ReadWholeFile(const std::string& path) {
  TMemoryStream stream;
  stream.LoadFromFile(path);
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<std::size_t>(stream.Size()));
}

Ref<IData> LoadExport(const std::string& bytes) {
  TStringStream stream(bytes);
  const Ref<TData> data = New<TData>();
  data->LoadFromStream(stream, TDataSerializationFormat::dsfJson);
  return Ref<IData>(data.get());
}

// Column lists as the storage and the model write them ("A, B" or "a,b")
// compare alike.
std::string ColumnKey(std::string_view columns) {
  // "Id, Ver" and "ID,VER" both give "ID,VER". The order of the columns stays, so "A,B" and "B,A"
  // are different keys or indices.
  std::string key;
  for (const char c : columns)
    if (c != ' ') key += c;
  return AsciiUpperCase(key);
}

// All three flags have to agree, because a primary and a unique key may cover the same columns and
// must not be taken for each other.
bool SameKind(const TSchemaConstraint& a, const TSchemaConstraint& b) {
  return a.GetIsPrimaryKey() == b.GetIsPrimaryKey() && a.GetIsForeignKey() == b.GetIsForeignKey() &&
         a.GetIsUniqueKey() == b.GetIsUniqueKey();
}

// The stored index the model's one stands for: of the same name, else of
// the same columns; null when the storage has none.
const TSchemaIndex* StoredIndex(const TSchemaTable* stored, const TSchemaIndex& expected) {
  // Null when the storage does not hold the table at all.
  if (!stored) return nullptr;
  // The names are searched to the end before columns count. If the model has IX_A on A and the
  // storage has IX_OLD on A followed by IX_A, the result is IX_A and not the first index that fits
  // by columns.
  for (const TSchemaIndex* index : *stored->GetIndices())
    if (SameText(index->GetName(), expected.GetName())) return index;
  for (const TSchemaIndex* index : *stored->GetIndices())
    if (ColumnKey(index->FieldsText()) == ColumnKey(expected.FieldsText())) return index;
  return nullptr;
}

// The same for a key: of the same name and sort, else of the same sort,
// columns and (for a foreign key) target.
const TSchemaConstraint* StoredConstraint(const TSchemaTable* stored, const TSchemaConstraint& expected) {
  if (!stored) return nullptr;
  for (const TSchemaConstraint* constraint : *stored->GetConstraints())
    if (SameKind(*constraint, expected) && SameText(constraint->GetName(), expected.GetName())) return constraint;
  // Columns alone do not identify a foreign key, since one column may refer to two tables; the
  // target table has to agree as well.
  for (const TSchemaConstraint* constraint : *stored->GetConstraints())
    if (SameKind(*constraint, expected) &&
        ColumnKey(constraint->GetFieldName()) == ColumnKey(expected.GetFieldName()) &&
        (!expected.GetIsForeignKey() || SameText(constraint->GetRefTableName(), expected.GetRefTableName())))
      return constraint;
  return nullptr;
}

// Prepares on `schema` (read from its storage) the drop of the fields with
// their keys and of the indices that the model names, each index and key
// under the name the storage holds it by: the model names them as it
// would create them, which a stored object need not be called. One the
// storage does not hold is left out, as there is nothing to drop.
void PrepareDropByStoredNames(TSchema& schema, const Ref<IDataClass>& dataClass, const TArrayString& fields,
                              const TArrayString& indices) {
  // A second schema, built from the class alone, serves as the list of what a drop would contain.
  // It is never written.
  const Ref<TSchema> model = New<TSchema>(dataClass);
  model->Drop(fields, indices);
  for (const TSchemaTable* expected : *model->GetTablesDrop()) {
    // Null when the storage lacks the table; both searches below then find nothing, and no key or
    // index is added to the drop.
    const TSchemaTable* stored = schema.GetTables()->Find(expected->GetTableName());
    const Ref<ISchemaTable> drop = schema.AddDropTable(expected->GetTableName());
    // The flags come from the model and match the stored key, as the search requires the same
    // sort. The name, columns, target and rules come from the storage.
    for (const TSchemaConstraint* key : *expected->GetConstraints())
      if (const TSchemaConstraint* found = StoredConstraint(stored, *key))
        drop->AddConstraint(found->GetName(), key->GetTableName(), found->GetFieldName(), key->GetIsPrimaryKey(),
                            key->GetIsForeignKey(), key->GetIsUniqueKey(), found->GetRefTableName(),
                            found->GetRefFieldName(), found->GetUpdateRule(), found->GetDeleteRule());
    for (const TSchemaIndex* index : *expected->GetIndices())
      if (const TSchemaIndex* found = StoredIndex(stored, *index))
        drop->AddIndex(found->GetName(), found->GetIsUnique(), found->GetFields());
    // A field is found by its own name, so these need no search and go over as the model gives
    // them. The default value plays no part in a drop.
    for (const TSchemaField* field : *expected->GetFields())
      drop->AddField(field->GetName(), field->GetDataType(), field->GetSize(), field->GetScale(), field->GetIsMust(),
                     Variant());
  }
}

}  // namespace

// Raises on the first name that does not fit and changes nothing, so callers run it before they
// touch a storage. The fields are checked by preparing a drop on a schema that is thrown away.
void TStorageService::CheckSchemaNames(const std::string& operation, const Ref<IDataClass>& dataClass,
                                       const TArrayString& fields, const TArrayString& indices) {
  const std::string className = dataClass->GetName();
  const std::string method = operation + " " + className;
  if (!TClassField::IsPlainIdentifier(className))
    throw EServerError(ServiceClassName(), method, 0, TErrorSeverity::esError,
                       fmt::format("{} is not a valid data class name for a schema change.", className));
  const TClassDefinition* definition = dataClass->GetDefinition();
  // A class without a definition has no indices, so any index named for it is refused.
  for (const std::string& index : indices)
    if (!definition || !definition->GetIndices()->GetByName(index))
      throw EServerError(ServiceClassName(), method, 0, TErrorSeverity::esError,
                         fmt::format("Index {} does not exist in data class {}", index, className));
  // The schema model refuses a field the class lacks with its own message.
  if (!fields.empty()) New<TSchema>(dataClass)->Drop(fields, {});
}

Ref<ISchemaVerifies> TStorageService::RunVerification(const Ref<ISchema>& schema) { return schema->Verify(); }

Ref<ISchemaVerifies> TStorageService::DataClassStorageVerify(const Ref<IDataClass>& dataClass,
                                                             const Ref<IStorage>& storage) {
  return DataClassStorageVerify(dataClass, storage, nullptr);
}

Ref<ISchemaVerifies> TStorageService::DataClassStorageVerify(const Ref<IDataClass>& dataClass,
                                                             const Ref<IStorage>& storage, TArrayString* messages) {
  Ref<ISchemaVerifies> result;
  bool failed = false;
  try {
    result = RunVerification(Session()->AcquireTransaction()->Schema(storage, dataClass));
  } catch (const std::exception& error) {
    // The exception's text becomes the only finding of a result made here, so a verification that
    // could not run is recorded and reported like one that found faults.
    const Ref<TSchemaVerifies> finding = New<TSchemaVerifies>(Ref<ISession>(Session().get()), storage, dataClass);
    finding->Add(dataClass->GetName(), TSchemaVerifyError::mdvNone, error.what(), nullptr);
    result = Ref<ISchemaVerifies>(finding.get());
    // The finding has the kind mdvNone, so the state is not left to what the result says of
    // itself; the flag makes it "I".
    failed = true;
  }
  // Without a result nothing is recorded, and the row keeps its last state.
  if (!result) return nullptr;
  RecordVerification(dataClass, storage, result, failed, messages);
  return result;
}

void TStorageService::RecordVerification(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                         const Ref<ISchemaVerifies>& result, bool failed, TArrayString* messages) {
  // The order of the tests matters. A failed run is "I" whatever the result says, a valid result
  // is "V", one with findings that can still be worked with is "O", and the rest is "I".
  const char* state = failed ? "I" : result->IsValid() ? "V" : result->IsOperational() ? "O" : "I";
  // STATE and VERIFY are written in one update, so the two always describe the same verification.
  Session()
      ->AcquireTransaction()
      ->Query({Server()->GetSystemStorage()}, kClassStorageTable, "", true)
      ->Where("STORAGE", TConditionOperator::coEqual, Variant(storage->GetID()), {})
      ->And("CLS", TConditionOperator::coEqual, Variant(dataClass->GetID()), {})
      ->Update(
          std::vector<TParameterRec>{{"STATE", Variant(std::string(state))},
                                     {"VERIFY", Variant(CutToCharacters(result->Description(), kVerifyColumnLength))}});

  // The messages get each finding in full, while the row holds the description cut to the column.
  // Findings without text are skipped.
  if (messages)
    for (int32_t i = 0; i < result->Count(); ++i)
      if (std::string description = result->ByIndex(i)->Description(); !description.empty())
        messages->push_back(std::move(description));
}

std::string TStorageService::ExportFolder() const {
  // The parts are joined without a separator, so the home folder has to end in "/": "/data/" gives
  // "/data/DataClassExport/", but "/data" would give "/dataDataClassExport/".
  return (fExportHome.empty() ? Environment().MyDocuments() : fExportHome) + kExportFolderName;
}

// Unlike the protected step used for attachments, this one lets exceptions through: a rebuild
// whose drop failed must not go on. False means only that the storage cannot do schemas.
bool TStorageService::SchemaStep(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage, TArrayString* messages,
                                 const std::function<void(const Ref<ISchema>&)>& prepare) {
  const Ref<ISchema> schema = Session()->AcquireTransaction()->Schema(storage, dataClass);
  // Reading tells whether the storage's driver can do schemas, and gives
  // the stored names that a drop must use.
  schema->Read();
  if (!schema->IsSupported()) {
    if (messages) messages->push_back(kNoSchemaSupport);
    return false;
  }
  prepare(schema);
  schema->Write();
  return true;
}

// The order keeps the values recoverable: they are on disk and checked before the drop, and return
// before the indices are built. An exception ends the rebuild where it stands, and the export
// files stay, as nothing here deletes them.
Ref<ISchemaVerifies> TStorageService::DataClassSchemaRebuild(const Ref<IDataClass>& dataClass,
                                                             const Ref<IStorage>& storage, const TArrayString& fields,
                                                             const TArrayString& indices, TArrayString* messages) {
  const std::string className = dataClass->GetName();
  // The lookup goes by the storage's name, and a class that is not attached gets a message and
  // null, not an exception.
  if (!dataClass->GetStorageByName(storage->GetName())) {
    if (messages)
      messages->push_back(
          fmt::format("Data class {} does not have a storage {} attached!", className, storage->GetName()));
    return nullptr;
  }

  // Every name is checked before anything reads, writes a file or changes
  // the table.
  CheckSchemaNames("DataClassSchemaRebuild", dataClass, fields, indices);

  // Export: the values of the fields, durable before the first DDL.
  std::vector<std::string> exported;
  if (!fields.empty()) {
    // ID leads the export because the import finds each row by it. The rows hold no other columns
    // than this and the fields to rebuild.
    TArrayString columns{"ID"};
    columns.insert(columns.end(), fields.begin(), fields.end());
    const std::vector<Ref<IData>> sets =
        Session()->AcquireTransaction()->Query({storage}, className, "", true)->Select(columns);

    const std::string folder = ExportFolder();
    MakeExportFolder(folder);
    const TDateTimeParts now = DecodeDateTime(fClock.UtcNow());
    // On 5 March 2024 at 14:07 UTC a class Order gives "Order_05.03.24-14.07". There are no
    // seconds, so a second rebuild in the same minute meets the same name and needs a suffix.
    const std::string baseName = fmt::format("{}_{:02}.{:02}.{:02}-{:02}.{:02}", className, now.Day, now.Month,
                                             now.Year % 100, now.Hour, now.Minute);
    std::string exportName;
    for (std::size_t set = 0; set < sets.size(); ++set) {
      // A missing set gets no file, so the export name is claimed by the first set that exists,
      // which need not be the one at index 0.
      if (!sets[set]) continue;
      TStringStream stream;
      sets[set]->SaveToStream(stream, TDataSerializationFormat::dsfJson);
      const std::string bytes = stream.DataString();
      std::string path;
      int fd = -1;
      if (exportName.empty()) {
        // The first file claims the export name: never an earlier export's.
        for (int suffix = 1; fd < 0; ++suffix) {
          if (suffix > kMaxExportNameSuffix)
            throw Exception(fmt::format("No free export name for {} in {}", baseName, folder));
          // The first try is the plain name; after it come "_2", "_3" and so on.
          const std::string name = suffix == 1 ? baseName : fmt::format("{}_{}", baseName, suffix);
          path = folder + name + ".xml";
          // -1 says that the name is taken, which sends the loop to the next suffix. Any other
          // failure raises at once.
          fd = CreateExclusive(path);
          if (fd >= 0) exportName = name;
        }
      } else {
        // Later sets share the claimed name and add their index, as in
        // "Order_05.03.24-14.07-1.xml", so the files of one export can be recognised together.
        path = fmt::format("{}{}-{}.xml", folder, exportName, set);
        fd = CreateExclusive(path);
        // No other name is tried here, because a file left under this name would mix two exports.
        if (fd < 0) throw Exception(fmt::format("The export file {} exists already", path));
      }
      exported.push_back(path);
      WriteAndSync(fd, bytes, path);
      SyncFolder(folder);
      // After the drop the file is the only lasting copy of the values, so it is read back and
      // compared byte for byte. A difference raises while the table is still whole.
      if (ReadWholeFile(path) != bytes)
        throw Exception(fmt::format("The export file {} does not read back as written", path));
      // The loaded data is not kept. The call is a trial, so that bytes which cannot be loaded
      // raise now and not during the import.
      LoadExport(bytes);
    }
    std::string names;
    // Each path starts with the folder, which ends in "/", so cutting off its length leaves the
    // bare file name.
    for (const std::string& path : exported) names += (names.empty() ? "" : ", ") + path.substr(folder.size());
    // Whatever the configured levels: an operator restores from these
    // files by hand after a crash between the drop and the re-import.
    if (!exported.empty())
      Log()->Log(fmt::format(
          "Schema rebuild of data class {} in storage {}: the values of {} are exported to the folder {}, files {}",
          className, storage->GetName(), Joined(fields), folder, names));
    // Called before the drop, so the entry naming the files is not left waiting while the table
    // changes.
    Log()->Save();
  }

  if (!fields.empty() || !indices.empty()) {
    SchemaStep(dataClass, storage, messages, [&](const Ref<ISchema>& schema) {
      // The drop needs the stored tables that TSchema keeps. A schema of another type raises
      // std::bad_cast here, before anything is dropped.
      PrepareDropByStoredNames(dynamic_cast<TSchema&>(*schema), dataClass, fields, indices);
    });
    // Runs between the drop and the re-creation when it is set. If it raises, the rebuild stops
    // there and the values are only in the export files.
    if (fAfterDrop) fAfterDrop();
  }

  if (!fields.empty()) {
    SchemaStep(dataClass, storage, messages, [&](const Ref<ISchema>& schema) { schema->Alter(fields, {}); });
    // The values go back whether or not the schema steps ran.
    const Ref<ITransaction> transaction = Session()->AcquireTransaction();
    // One transaction covers the rows of all files, so a failure part of the way leaves none of
    // the values half restored.
    Guarded(transaction, [&] {
      for (const std::string& path : exported) {
        // The values come from the files, not from the sets in memory, so the import takes the
        // same way a restore by hand would.
        const Ref<IData> data = LoadExport(ReadWholeFile(path));
        for (int32_t row = 0; row < data->GetRecordsCount(); ++row) {
          std::vector<TParameterRec> values;
          // ID is the search key of the update and not a value to restore, so it is left out.
          for (int32_t column = 0; column < data->GetFieldsCount(); ++column)
            if (const std::string& name = data->GetFields()[column]; !SameText(name, "ID"))
              values.push_back({name, data->GetValue(row, column)});
          // A row that holds nothing but its ID has nothing to put back, and an update without
          // columns would be no statement.
          if (values.empty()) continue;
          // Rows are updated, not inserted: a record deleted since the export matches nothing and
          // does not come back.
          transaction->Query({storage}, dataClass, "", true)
              ->Where("ID", TConditionOperator::coEqual, data->GetValueByName(row, "ID"), {})
              ->Update(values);
        }
      }
    });
  }

  // The indices wait until the values are back. The updates then need not maintain them, and a
  // unique one is built over the real values, not over columns that are still empty.
  if (!indices.empty())
    SchemaStep(dataClass, storage, messages, [&](const Ref<ISchema>& schema) { schema->Alter({}, indices); });

  return DataClassStorageVerify(dataClass, storage, messages);
}

// ---------------------------------------------------------------------------
// Definition files

Ref<ISchemaTable> TStorageService::Schema_AddTable(const Ref<ISchema>& schema, const std::string& name,
                                                   const std::string& path, TSchemaKinds kinds) {
  const Ref<ISchemaTable> table = kinds.Contains(sdkTable) ? schema->AddCreateTable(name) : schema->AddAlterTable(name);
  TClassDefinition definition;
  // The search stops at the last dot or slash, whichever comes later. In "/app.d/fields" that is
  // the slash, so the dot of the folder does not pass for an extension, and the extension is
  // empty.
  const size_t dot = path.find_last_of("./");
  const std::string extension = dot == std::string::npos || path[dot] != '.' ? std::string() : path.substr(dot);
  if (extension == ".def") {
    // A ".def" file fills the whole definition, indices included; a ".fields" file fills the
    // fields alone, so the index loop below then adds nothing.
    definition.LoadFromFile(path);
  } else if (extension == ".fields") {
    definition.GetFields()->LoadFromFile(path);
  } else if (SameText(extension, ".def") || SameText(extension, ".fields")) {
    // The form is chosen by the exact extension; a wrong case would
    // otherwise give a table without columns unnoticed.
    Log()->LogError(fmt::format("Warning: the definition file {} is not read: its extension is not \".def\" or "
                                "\".fields\" in this letter case",
                                path),
                    "");
  }
  TClassFields& fields = *definition.GetFields();
  // The fields are verified before one of them is added to the table.
  fields.Verify();
  if (kinds.Contains(sdkIndices)) definition.GetIndices()->Verify();
  if (kinds.Contains(sdkTable))
    for (TClassField* field : fields) {
      const std::string source = field->GetSource();
      // A field belongs to this table when it names no source or names this one. In a definition
      // for SYS$CLASS, a field with the source SYS$DATA is left out, because its column lives
      // there.
      if (source.empty() || SameText(source, name))
        table->AddField(field->GetName(), field->GetDataType(), field->GetSize(), field->GetScale(), field->IsMust(),
                        field->GetDefaultValue());
    }
  if (kinds.Contains(sdkIndices))
    for (TClassIndex* index : *definition.GetIndices()) {
      TArrayString columns;
      for (int32_t i = 0; i < index->GetFields().Count(); ++i) columns.push_back(index->GetFields().Get(i));
      table->AddIndex(index->GetName(), index->IsUnique(), columns);
    }
  return table;
}

// ---------------------------------------------------------------------------
// Companion tables

void TStorageService::InternalDocumentSchema(const Ref<ISchema>& schema, const Ref<IStorage>&,
                                             const std::string& baseClass, TSchemaKinds kinds) {
  // The file table's key refers to the version table: versions first.
  AddVersionTable(*schema, baseClass, kinds);
  // Uses the same kinds as the version table, so both are created together or both only get keys
  // and indices.
  AddFileTable(*schema, baseClass, kinds);
}

void TStorageService::InternalAccessSchema(const Ref<ISchema>& schema, const Ref<IStorage>&,
                                           const std::string& baseClass, TSchemaKinds kinds) {
  const std::string name = CompanionTableName(baseClass, TCompanionTable::ctAccess);
  const Ref<ISchemaTable> table = AddTable(*schema, name, kinds, kAccessColumns);
  const std::string key = KeyBase(name);
  // One row for each record and user.
  if (WantsPrimaryKey(kinds)) AddPrimaryKey(*table, "PK_" + key, name, "ID,ACSUSR");
  if (WantsForeignKeys(kinds)) {
    AddForeignKey(*table, "FK_" + key, name, "ID", baseClass, "ID", scrDeleteCascade);
    // The suffix keeps this name apart from the key above. With "no action", a grantee that still
    // has access rows cannot be deleted, while deleting a record removes its access rows.
    AddForeignKey(*table, "FK_" + key + "_USR", name, "ACSUSR", kGranteeTable, "ID", scrDeleteNoAction);
  }
}

// The schema belongs to no class, so it holds just the two tables added here. It comes back
// unwritten, and the caller decides whether to write it.
Ref<ISchema> TStorageService::DocumentSchema(const Ref<IStorage>& storage, const std::string& baseClass) {
  const Ref<ISchema> schema = Session()->AcquireTransaction()->Schema(storage, nullptr);
  InternalDocumentSchema(schema, storage, baseClass, kAllSchemaKinds);
  return schema;
}

Ref<ISchema> TStorageService::AccessSchema(const Ref<IStorage>& storage, const std::string& baseClass) {
  const Ref<ISchema> schema = Session()->AcquireTransaction()->Schema(storage, nullptr);
  InternalAccessSchema(schema, storage, baseClass, kAllSchemaKinds);
  return schema;
}

bool TStorageService::TableExists(const Ref<IStorage>& storage, const std::string& table) {
  // A transient class of that name: reading its schema reads just the one
  // table.
  const Ref<TDataClass> probe = New<TDataClass>(Server());
  // The name is all the read needs; the class is used for this one schema and then dropped.
  probe->SetName(table);
  const Ref<ISchema> schema = Session()->AcquireTransaction()->Schema(storage, Ref<IDataClass>(probe.get()));
  schema->Read();
  const Ref<ISchemaReader> reader = Supports<ISchemaReader>(schema);
  // A schema that cannot be asked as ISchemaReader counts as "no such table", and the callers then
  // go on to create it.
  return reader && reader->Tables()->Count() > 0;
}

void TStorageService::DataClassDocumentSchema(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) {
  if (!dataClass->IsDocumentClass()) return;
  // Only the topmost document class of a line goes on. Below it a base is a document class
  // already, and the tables are shared by way of the root.
  for (Ref<IDataClass> base = dataClass->GetBaseClass(); base; base = base->GetBaseClass())
    if (base->IsDocumentClass()) return;
  // No root class means that the class is its own root.
  const Ref<IDataClass> rootClass = dataClass->GetRootClass();
  const std::string root = CheckedName((rootClass ? rootClass : dataClass)->GetName());
  const std::string versions = CheckedName(CompanionTableName(root, TCompanionTable::ctVersion));

  // The tables are looked up one by one, so a storage that holds only one of them gets the other.
  const bool hasVersions = TableExists(storage, versions);
  const bool hasFiles = TableExists(storage, CompanionTableName(root, TCompanionTable::ctFile));
  if (!hasVersions || !hasFiles) {
    const Ref<ISchema> schema = Session()->AcquireTransaction()->Schema(storage, nullptr);
    if (!hasVersions) AddVersionTable(*schema, root, kAllSchemaKinds);
    if (!hasFiles) AddFileTable(*schema, root, kAllSchemaKinds);
    schema->Write();
  }

  // The version columns of a record, like its creator, creation date and
  // class, live in the root table.
  const std::string update = fmt::format(
      "update {} set VER = ID, VERC = CUSR, VERD = CDAT, MAJOR = 1, MINOR = 0 where VER is null and CLS = :CLS", root);
  // Only the class's records without a version row yet, so a second run
  // adds nothing.
  const std::string insert = fmt::format(
      "insert into {0} (ID, VER, VERC, VERCD, VERD, MAJOR, MINOR) select R.ID, R.ID, R.CUSR, R.CDAT, R.CDAT, 1, 0 "
      "from {1} R where R.CLS = :CLS and not exists (select 1 from {0} V where V.ID = R.ID)",
      versions, root);
  // The class goes in as a parameter; only the checked table names are part of the text. CLS of a
  // record holds the class's name here, while CLS in SYS$CLASS_STORAGE holds its ID.
  const std::vector<TParameterRec> params{{"CLS", Variant(dataClass->GetName())}};
  const Ref<ITransaction> transaction = Session()->AcquireTransaction();
  // Both statements succeed or neither does, so no record is left pointing to a version without a
  // row. A record "A1" without a version gets VER "A1" and a version row with ID and VER "A1",
  // number 1.0.
  Guarded(transaction, [&] {
    transaction->ExecuteSQL({storage}, update, params);
    transaction->ExecuteSQL({storage}, insert, params);
  });
}

void TStorageService::DataClassAccessSchema(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) {
  if (!dataClass->IsMonitoredUserAccess()) return;
  const Ref<IDataClass> rootClass = dataClass->GetRootClass();
  const std::string root = (rootClass ? rootClass : dataClass)->GetName();
  // An existing table is left as it is. There is nothing to carry over, so unlike the document
  // tables this needs no statements for old records.
  if (TableExists(storage, CompanionTableName(root, TCompanionTable::ctAccess))) return;
  AccessSchema(storage, root)->Write();
}

// ---------------------------------------------------------------------------
// Grantee tables

void TStorageService::InternalGranteeSchema(const Ref<ISchema>& schema, const Ref<IStorage>& storage,
                                            TSchemaKinds kinds) {
  // When tables are to be created, an existing SYS$GRANTEE leaves out the whole group, so
  // relations, rights and ACL are not added either. Without sdkTable the method goes on and adds
  // keys and indices for tables that exist.
  if (TableExists(storage, kGranteeTable) && kinds.Contains(sdkTable)) return;

  const Ref<ISchemaTable> grantees =
      Schema_AddTable(schema, kGranteeTable, Environment().ApplicationDir() + "$grantee.def", kinds);
  // The single column is passed as a span of length 1 and comes after the columns of the file. An
  // alter entry gets no columns, hence the test.
  if (kinds.Contains(sdkTable)) AddColumns(*grantees, {&kPasswordColumn, 1});
  if (WantsPrimaryKey(kinds)) AddPrimaryKey(*grantees, "PK_GRANTEE", kGranteeTable, "ID");
  if (WantsUniqueKeys(kinds)) AddUniqueKey(*grantees, "UK_GRANTEE_NAME", kGranteeTable, "NAME");

  const Ref<ISchemaTable> relations = AddTable(*schema, kGranteeRelationTable, kinds, kGranteeRelationColumns);
  if (WantsPrimaryKey(kinds))
    AddPrimaryKey(*relations, "PK_GRANTEE_RELATION", kGranteeRelationTable, "GRANTEE,GRANTEE_PARENT");
  if (WantsForeignKeys(kinds)) {
    // Both ends cascade, so deleting a grantee ends its memberships in others as well as those of
    // its own members.
    AddForeignKey(*relations, "FK_GRANTEE_RELATION", kGranteeRelationTable, "GRANTEE", kGranteeTable, "ID",
                  scrDeleteCascade);
    AddForeignKey(*relations, "FK_GRANTEE_RELATION_PARENT", kGranteeRelationTable, "GRANTEE_PARENT", kGranteeTable,
                  "ID", scrDeleteCascade);
  }

  const Ref<ISchemaTable> rights = AddTable(*schema, "SYS$GRANTEE_RIGHTS", kinds, kGranteeRightsColumns);
  if (WantsPrimaryKey(kinds)) AddPrimaryKey(*rights, "PK_GRANTEE_RIGHTS", "SYS$GRANTEE_RIGHTS", "GRANTEE,ID");
  // A secured read finds the rights of each record it reads by the
  // record's ID (its semi-join on SYS$GRANTEE_RIGHTS, and V_RIGHTS), which
  // the primary key does not lead with.
  if (kinds.Contains(sdkIndices)) rights->AddIndex("IX_GRANTEE_RIGHTS_ID", false, {"ID"});
  if (WantsForeignKeys(kinds))
    AddForeignKey(*rights, "FK_GRANTEE_RIGHTS_TO_GRANTEE", "SYS$GRANTEE_RIGHTS", "GRANTEE", kGranteeTable, "ID",
                  scrDeleteCascade);

  // Has no foreign key, so its rows do not depend on other tables and are not removed with them.
  const Ref<ISchemaTable> acl = AddTable(*schema, "SYS$ACL", kinds, kAclColumns);
  if (WantsPrimaryKey(kinds)) AddPrimaryKey(*acl, "PK_ACL", "SYS$ACL", "ID");
}

Ref<ISchema> TStorageService::GranteeSchema(const Ref<IStorage>& storage) {
  const Ref<ISchema> schema = Session()->AcquireTransaction()->Schema(storage, nullptr);
  InternalGranteeSchema(schema, storage, kAllSchemaKinds);
  return schema;
}

// Brings the grantees and memberships of another storage in line with the system storage. Grantees
// are added and updated but not deleted. Running it again without changes in the source writes
// nothing.
void TStorageService::SyncStorageGrantees(const Ref<IStorage>& storage) {
  const Ref<IStorage> system = Server()->GetSystemStorage();
  const Ref<ITransaction> transaction = Session()->AcquireTransaction();
  Guarded(transaction, [&] {
    // All four sets are read before the first write, so the comparisons below work on the state at
    // the start.
    const auto readAll = [&](const Ref<IStorage>& from, const char* table) {
      return FirstOrEmpty(transaction->Query({from}, table, "", true)->Select(TArrayString{"*"}));
    };
    const Ref<IData> grantees = readAll(system, kGranteeTable);
    const Ref<IData> existing = readAll(storage, kGranteeTable);
    const Ref<IData> relations = readAll(system, kGranteeRelationTable);
    const Ref<IData> existingRelations = readAll(storage, kGranteeRelationTable);

    // IDs compare without regard to case. The search walks all rows for each grantee, so the time
    // grows with the product of both counts.
    const auto findRow = [](IData& data, const std::string& id) {
      for (int32_t row = 0; row < data.GetRecordsCount(); ++row)
        if (SameText(Text(data, row, "ID"), id)) return row;
      return -1;
    };
    std::set<std::string> sourceIDs;
    for (int32_t row = 0; row < grantees->GetRecordsCount(); ++row) {
      const std::string id = Text(*grantees, row, "ID");
      // Stored in upper case, as the set compares exactly while the row search ignores case.
      sourceIDs.insert(AsciiUpperCase(id));
      const int32_t found = findRow(*existing, id);
      std::vector<TParameterRec> values;
      for (const char* column : kCopiedGranteeColumns) {
        const Variant value = grantees->GetValueByName(row, column);
        // A new grantee takes all twelve columns. A known one takes only those that differ, and
        // never the ID: if just EMAIL changed, that is the single column written, and if nothing
        // did, no update runs.
        if (found < 0 ||
            (std::string_view(column) != "ID" && !SameValue(value, existing->GetValueByName(found, column))))
          values.push_back({column, value});
      }
      if (found < 0) {
        transaction->Query({storage}, kGranteeTable, "", true)->Insert(values);
      } else if (!values.empty()) {
        // The ID is taken from the target's own row, as its letter case may differ from the
        // source's.
        transaction->Query({storage}, kGranteeTable, "", true)
            ->Where("ID", TConditionOperator::coEqual, existing->GetValueByName(found, "ID"), {})
            ->Update(values);
      }
    }

    const auto pairOf = [](IData& data, int32_t row) {
      return std::pair{AsciiUpperCase(Text(data, row, "GRANTEE")), AsciiUpperCase(Text(data, row, "GRANTEE_PARENT"))};
    };
    std::set<std::pair<std::string, std::string>> sourcePairs, targetPairs;
    for (int32_t row = 0; row < relations->GetRecordsCount(); ++row) sourcePairs.insert(pairOf(*relations, row));
    for (int32_t row = 0; row < existingRelations->GetRecordsCount(); ++row)
      targetPairs.insert(pairOf(*existingRelations, row));
    // Memberships follow the grantees because their foreign keys need both grantees to exist in
    // the target.
    for (int32_t row = 0; row < relations->GetRecordsCount(); ++row) {
      // insert says whether the pair was new. This also catches a pair that the source holds twice
      // in different letter case, which is then written once.
      if (!targetPairs.insert(pairOf(*relations, row)).second) continue;
      transaction->Query({storage}, kGranteeRelationTable, "", true)
          ->Insert(std::vector<TParameterRec>{{"GRANTEE", relations->GetValueByName(row, "GRANTEE")},
                                              {"GRANTEE_PARENT", relations->GetValueByName(row, "GRANTEE_PARENT")}});
    }
    // A membership the source dropped would keep granting access through
    // the replica's rights view.
    for (int32_t row = 0; row < existingRelations->GetRecordsCount(); ++row) {
      const auto pair = pairOf(*existingRelations, row);
      // Only memberships of grantees the source knows can be removed. If the source has A in G,
      // and the target has A in G, A in H and its own L in G, just A in H goes.
      if (!sourceIDs.count(pair.first) || sourcePairs.count(pair)) continue;
      transaction->Query({storage}, kGranteeRelationTable, "", true)
          ->Where("GRANTEE", TConditionOperator::coEqual, existingRelations->GetValueByName(row, "GRANTEE"), {})
          ->And("GRANTEE_PARENT", TConditionOperator::coEqual, existingRelations->GetValueByName(row, "GRANTEE_PARENT"),
                {})
          ->Delete();
    }
  });
}

// ---------------------------------------------------------------------------
// System tables

const std::vector<std::string>& TStorageService::SystemTableNames() {
  // Built at the first call and kept, so the returned reference stays valid. The order is that of
  // SystemSchema, in which a table comes after the other tables its foreign keys refer to.
  static const std::vector<std::string> names{"SYS$META",
                                              "SYS$GRANTEE",
                                              "SYS$GRANTEE_RELATION",
                                              "SYS$GRANTEE_RIGHTS",
                                              "SYS$ACL",
                                              kStorageTable,
                                              kDataTable,
                                              "SYS$DATA$V",
                                              "SYS$DATA$F",
                                              "SYS$DATA$A",
                                              "SYS$BINARIES",
                                              "SYS$NOTE",
                                              kClassTable,
                                              "SYS$DEPENDENCY",
                                              kClassStorageTable,
                                              "SYS$GENERATOR",
                                              "SYS$LOCAL",
                                              "SYS$VIEWER",
                                              "SYS$APP",
                                              "SYS$ICON",
                                              "SYS$CERT",
                                              "SYS$OCR",
                                              "SYS$SCHEDULER",
                                              "SYS$NOTF"};
  return names;
}

// Collects the system tables in one schema and returns it unwritten. The same code serves to
// create the tables or, without sdkTable, to add keys and indices to existing ones.
Ref<ISchema> TStorageService::SystemSchema(const Ref<IStorage>& storage, TSchemaKinds kinds) {
  const Ref<ISchema> schema = Session()->AcquireTransaction()->Schema(storage, nullptr);
  const bool table = kinds.Contains(sdkTable);
  const bool primary = WantsPrimaryKey(kinds);
  const bool foreign = WantsForeignKeys(kinds);
  const bool unique = WantsUniqueKeys(kinds);
  // A table from its definition file in the application directory, with
  // the code's ID after the file's columns where `addID`.
  const auto fromFile = [&](const std::string& name, const char* file, bool addID) {
    const Ref<ISchemaTable> entry = Schema_AddTable(schema, name, Environment().ApplicationDir() + file, kinds);
    // The ID may only join a table being created; an alter entry carries no columns.
    if (table && addID) AddColumns(*entry, {&kAddedIDColumn, 1});
    return entry;
  };
  // The tables whose only key is the primary key on ID.
  const auto withIDKey = [&](const std::string& name, const char* key, const char* file, bool addID) {
    const Ref<ISchemaTable> entry = fromFile(name, file, addID);
    if (primary) AddPrimaryKey(*entry, key, name, "ID");
    return entry;
  };

  const Ref<ISchemaTable> meta = AddTable(*schema, "SYS$META", kinds, kMetaColumns);
  if (primary) AddPrimaryKey(*meta, "PK_META", "SYS$META", "NAME");

  // Stands before SYS$DATA, whose foreign keys refer to the grantees.
  InternalGranteeSchema(schema, storage, kinds);

  withIDKey(kStorageTable, "PK_STORAGE", "storages.fields", false);

  const Ref<ISchemaTable> data = withIDKey(kDataTable, "PK_DATA", "$data.def", false);
  // These columns refer to grantees, giving FK_DATA_CUSR and its like. With "no action", a grantee
  // that a record names cannot be deleted.
  if (foreign)
    for (const char* column : {"CUSR", "MUSR", "OUSR"})
      AddForeignKey(*data, fmt::format("FK_DATA_{}", column), kDataTable, column, kGranteeTable, "ID",
                    scrDeleteNoAction);
  // Adds the version and file tables of SYS$DATA itself through the code that serves the data
  // classes, so their layout is kept in one place.
  InternalDocumentSchema(schema, storage, kDataTable, kinds);
  InternalAccessSchema(schema, storage, kDataTable, kinds);

  const Ref<ISchemaTable> binaries = AddTable(*schema, "SYS$BINARIES", kinds, kBinariesColumns);
  // A record can have several binaries, one for each TYP; they go with the record.
  if (primary) AddPrimaryKey(*binaries, "PK_BINARIES", "SYS$BINARIES", "ID,TYP");
  if (foreign) AddForeignKey(*binaries, "FK_BINARIES", "SYS$BINARIES", "ID", kDataTable, "ID", scrDeleteCascade);

  const Ref<ISchemaTable> notes = fromFile("SYS$NOTE", "remarks.fields", false);
  // DAT is part of the key, so one ID can have many notes as long as their DAT differs.
  if (primary) AddPrimaryKey(*notes, "PK_NOTE", "SYS$NOTE", "ID,DAT");

  const Ref<ISchemaTable> classes = withIDKey(kClassTable, "PK_CLASS", "$class.def", true);
  if (foreign) {
    // A class is a record of SYS$DATA under the same ID, so deleting that record deletes the
    // class.
    AddForeignKey(*classes, "FK_CLASS", kClassTable, "ID", kDataTable, "ID", scrDeleteCascade);
    // Refers to NAME and not to the primary key, so it needs the unique key added below. A class
    // that others are based on cannot be deleted.
    AddForeignKey(*classes, "FK_CLASS_BASE", kClassTable, "BASE", kClassTable, "NAME", scrDeleteNoAction);
  }
  if (unique) AddUniqueKey(*classes, "UK_CLASS_NAME", kClassTable, "NAME");

  const Ref<ISchemaTable> dependencies = fromFile("SYS$DEPENDENCY", "dependencys.fields", false);
  if (primary) AddPrimaryKey(*dependencies, "PK_DEPENDENCY", "SYS$DEPENDENCY", "CLASS_NAME, FIELD_NAME");
  if (foreign) {
    // A class takes its own dependencies with it, but the next key keeps it from being deleted
    // while another class's dependency refers to it.
    AddForeignKey(*dependencies, "FK_DEPENDENCY_CLASS", "SYS$DEPENDENCY", "CLASS_NAME", kClassTable, "NAME",
                  scrDeleteCascade);
    AddForeignKey(*dependencies, "FK_DEPENDENCY_REF_CLASS", "SYS$DEPENDENCY", "REF_CLASS_NAME", kClassTable, "NAME",
                  scrDeleteNoAction);
  }

  const Ref<ISchemaTable> attachments = AddTable(*schema, kClassStorageTable, kinds, kClassStorageKeyColumns);
  if (table) {
    // Added between the two column arrays, which gives the order CLS, STORAGE, ACTV, STATE,
    // VERIFY.
    attachments->AddField("ACTV", dtFixString, 1, 0, true, Variant(std::string("T")));
    AddColumns(*attachments, kClassStorageStateColumns);
  }
  if (primary) AddPrimaryKey(*attachments, "PK_CLASS_STORAGE", kClassStorageTable, "CLS, STORAGE");
  if (foreign) {
    // Deleting a class ends its attachments, whereas a storage cannot be deleted while a class is
    // attached to it.
    AddForeignKey(*attachments, "FK_CLASS_STORAGE_CLASS", kClassStorageTable, "CLS", kClassTable, "ID",
                  scrDeleteCascade);
    AddForeignKey(*attachments, "FK_CLASS_STORAGE_STORAGE", kClassStorageTable, "STORAGE", kStorageTable, "ID",
                  scrDeleteNoAction);
  }

  const Ref<ISchemaTable> generators = withIDKey("SYS$GENERATOR", "PK_GENERATOR", "generators.fields", false);
  if (unique) AddUniqueKey(*generators, "UK_GENERATOR_NAME", "SYS$GENERATOR", "NAME");

  withIDKey("SYS$LOCAL", "PK_LOCAL", "$local.def", false);
  withIDKey("SYS$VIEWER", "PK_VIEWER", "$viewer.def", true);

  const Ref<ISchemaTable> apps = withIDKey("SYS$APP", "PK_APP", "$app.def", true);
  if (unique) AddUniqueKey(*apps, "UK_APP_NAME", "SYS$APP", "NAME");
  if (foreign) {
    // Built like SYS$CLASS: the app is a record of SYS$DATA with the same ID, and BASE refers to a
    // unique NAME. PARENT, in contrast, refers to an ID.
    AddForeignKey(*apps, "FK_APP", "SYS$APP", "ID", kDataTable, "ID", scrDeleteCascade);
    AddForeignKey(*apps, "FK_APP_BASE", "SYS$APP", "BASE", "SYS$APP", "NAME", scrDeleteNoAction);
    AddForeignKey(*apps, "FK_APP_PARENT", "SYS$APP", "PARENT", "SYS$APP", "ID", scrDeleteNoAction);
  }

  const Ref<ISchemaTable> icons = withIDKey("SYS$ICON", "PK_ICON", "$icon.def", false);
  if (unique) AddUniqueKey(*icons, "UK_ICON_NAME", "SYS$ICON", "NAME");

  // The last four have only the key on ID, and their files do not supply that column, so the code
  // adds it.
  withIDKey("SYS$CERT", "PK_CERT", "$cert.def", true);
  withIDKey("SYS$OCR", "PK_OCR", "$ocr.def", true);
  withIDKey("SYS$SCHEDULER", "PK_SCHEDULER", "$scheduler.def", true);
  withIDKey("SYS$NOTF", "PK_NOTF", "$notf.def", true);
  return schema;
}

}  // namespace kz
