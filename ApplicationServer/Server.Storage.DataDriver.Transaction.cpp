#include "Server.Storage.DataDriver.Transaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "Common.ClassFields.h"
#include "Common.Exception.h"
#include "Common.Text.h"
#include "Server.Storage.DataDriver.SQL.h"
#include "Server.Storage.DataDriver.Values.h"

namespace kz {

namespace {

constexpr std::string_view kClassName = "TTransaction";
constexpr std::size_t kLoggedValueLength = 512;  // UTF-16 units

[[noreturn]] void Raise(std::string_view method, std::string message) {
  throw EServerError(kClassName, method, 0, TErrorSeverity::esError, std::move(message));
}

int32_t ParameterCount(const Ref<IParameters>& parameters) { return parameters ? parameters->Count() : 0; }

std::string LoggedValue(IParameter& parameter) {
  const Variant& value = *parameter.GetPValue();
  const TVarType type = value.VarType();
  if (value.IsArray()) return "=<value display is not possible>";
  if (value.IsNull() || (type == varDate && (value.AsDateTime() == 0 || value.AsDateTime() == NullDate)))
    return "=<null>";
  if (parameter.IsSecret() || IsSecretParameterName(parameter.GetName())) return "=**********";
  if (type == varDispatch || type == varUnknown || type == varObject || (type >= 0x200 && type <= 0x205)) return "=";
  std::string text = VarToStr(value);
  if (Utf16Length(text) > kLoggedValueLength) {
    std::u16string units = Utf8ToUtf16(text);
    units.resize(kLoggedValueLength);
    if (units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();  // half a pair
    text = Utf16ToUtf8(units);
  }
  return "=" + text;
}

// Whether a statement may change the rights index: any statement but a
// read that names the rights or grantee tables, or a view over them.
// Deleting a grantee removes his rights rows through the foreign key.
bool IsRead(std::string_view sql) {
  std::size_t start = 0;
  while (start < sql.size() && std::isspace(static_cast<unsigned char>(sql[start]))) ++start;
  return SameText(sql.substr(start, 6), "select");
}

bool MayChangeRights(std::string_view sql) {
  if (IsRead(sql)) return false;
  const std::string upper = AsciiUpperCase(sql);
  return upper.find("RIGHTS") != std::string::npos || upper.find("GRANTEE") != std::string::npos;
}

}  // namespace

// The driver-side array of one call: names and converted values, alive
// until the call has returned. The cells borrow the parameters' values.
class TTransaction::TDriverParameters {
 public:
  TDriverParameters(const Ref<IParameters>& first, const Ref<IParameters>& second, bool shiftToLocal, bool withKinds) {
    const int32_t count = ParameterCount(first) + ParameterCount(second);
    fElements.resize(count);
    fTexts.resize(count);
    int32_t i = 0;
    for (const Ref<IParameters>* list : {&first, &second}) {
      for (int32_t k = 0; k < ParameterCount(*list); ++k, ++i) {
        const Ref<IParameter> parameter = (*list)->Get(k);
        fTexts[i].Name = Utf8ToUtf16(parameter->GetName());
        TDriverParameter& element = fElements[i];
        element.Name = fTexts[i].Name.c_str();
        element.Kind = dpkInput;
        if (withKinds) {
          const std::string kind = parameter->GetKind();
          element.Kind = kind.empty() ? dpkInput : kind == "out" ? dpkOutput : dpkInputOutput;
        }
        ValueFromVariant(element.Value, *parameter->GetPValue(), shiftToLocal, fTexts[i].Value);
      }
    }
  }

  TDriverParameter* Data() { return fElements.empty() ? nullptr : fElements.data(); }
  int32_t Count() const { return static_cast<int32_t>(fElements.size()); }
  const TDriverParameter& operator[](int32_t i) const { return fElements[i]; }

 private:
  // The UTF-16 texts an element points at: its name and a text value.
  struct TTexts {
    std::u16string Name;
    std::u16string Value;
  };

  std::vector<TDriverParameter> fElements;  // zero-filled by resize
  std::vector<TTexts> fTexts;
};

namespace {

// Frees a result handle on every path, the failing ones included.
struct TResultGuard {
  TFreeSQLResultFunc Free;
  void* Handle;
  ~TResultGuard() { Free(Handle); }
};

// The rows of a result handle; nil for a handle without columns. The field
// names are converted only where they differ from `knownNames`, which then
// holds this result's.
Ref<IData> ReadRows(const TDataDriver& driver, void* result, const TDriverResult& info, bool shiftToLocal,
                    std::vector<TKnownFieldName>& knownNames) {
  if (!result || info.FieldCount < 1) return nullptr;
  const int32_t fieldCount = info.FieldCount;
  const int32_t rows = std::max(info.Fetched, 0);
  Ref<TData> data = New<TData>();
  TStrings& fields = data->GetFields();
  fields.SetCapacity(fieldCount);
  knownNames.resize(static_cast<std::size_t>(fieldCount));
  for (int32_t j = 0; j < fieldCount; ++j) {
    TKnownFieldName& known = knownNames[static_cast<std::size_t>(j)];
    const PWideChar name = info.Fields[j].Name ? info.Fields[j].Name : u"";
    // One pass over the name; the known one never holds a zero unit.
    std::size_t i = 0;
    while (i < known.Wide.size() && name[i] == known.Wide[i]) ++i;
    if (i != known.Wide.size() || name[i] != 0) {
      known.Wide = name;
      known.Utf8 = WideText(name);
    }
    fields.Add(known.Utf8);
  }
  if (rows == 0) return data;
  // Rows of a few columns are read without an allocation.
  constexpr int32_t kFewColumns = 16;
  TValue fewCells[kFewColumns];
  std::vector<TValue> manyCells(fieldCount > kFewColumns ? fieldCount : 0);
  TValue* const cells = fieldCount > kFewColumns ? manyCells.data() : fewCells;
  // The table is made value by value and then handed to the set: no value
  // is written twice.
  std::vector<Variant> values = data->NewTable(rows);
  for (int32_t r = 0; r < rows; ++r) {
    // A cell the driver leaves alone must not hand on a pointer from the
    // previous row, which the driver may already have freed.
    std::fill_n(cells, fieldCount, TValue{});
    int32_t fetched = rows;
    driver.Exports().DataDriverReadSQLResult(result, cells, &fetched);
    for (int32_t j = 0; j < fieldCount; ++j) values.push_back(CellVariant(cells[j], shiftToLocal));
  }
  data->TakeValues(std::move(values), rows);
  return data;
}

}  // namespace

TTransaction::TTransaction(TDataDriver* driver, Ref<ILog> log) : fDriver(driver), fLog(std::move(log)) {
  fDriver->CheckDriver();
  const TDriverExports& exports = fDriver->Exports();
  fHandle = exports.DataDriverCreateTransaction(fDriver->Handle());
  if (!fHandle) Raise("DataStorage.CreateTransaction", "Failed to create transaction on " + fDriver->StorageName());
  if (std::string error = TransactionErrorText(); !error.empty()) {
    exports.DataDriverFreeTransaction(std::exchange(fHandle, nullptr));
    Raise("DataStorage.CreateTransaction", std::move(error));
  }
}

TTransaction::~TTransaction() { ReleaseTransaction(); }

std::string TTransaction::Kind() { return fDriver->Kind(); }

std::string TTransaction::TransactionErrorText() const {
  return WideText(fDriver->Exports().DataDriverTransactionError(fHandle));
}

void TTransaction::ReleaseTransaction() {
  if (!fHandle) return;
  fDriver->Exports().DataDriverFreeTransaction(std::exchange(fHandle, nullptr));
  NoteEnded();
  fDriver->TransactionReleased();
}

void TTransaction::NoteEnded() {
  if (std::exchange(fRightsMayChange, false)) fDriver->RightsChanged();
}

void TTransaction::Start() {
  if (fLevel.load() == 0) {
    if (!fHandle)
      Raise("DataStorage.StartTransaction",
            "Cannot start a transaction on already commited transaction on " + fDriver->StorageName());
    const int32_t id = fDriver->Exports().DataDriverStartTransaction(fHandle);
    if (id == 0) Raise("DataStorage.StartTransaction", TransactionErrorText());
    fID = id;
  }
  fLevel.fetch_add(1);
}

void TTransaction::TryCommit() {
  if (fLevel.load() != 1) return;
  if (!fDriver->Exports().DataDriverCommitTransactionPhase1(fHandle))
    Raise("DataStorage.CommitTransactionPhase1", TransactionErrorText());
}

void TTransaction::SetGlobalID(std::string_view id) {
  const TSetTransactionGlobalIDFunc setGlobalID = fDriver->Exports().DataDriverSetTransactionGlobalID;
  if (!setGlobalID || !fHandle) return;
  const std::u16string wideID = Utf8ToUtf16(id);
  if (!setGlobalID(fHandle, wideID.c_str())) Raise("DataStorage.SetTransactionGlobalID", TransactionErrorText());
}

void TTransaction::Commit() {
  if (fLevel.load() == 0) return;
  if (fLevel.fetch_sub(1) != 1) return;
  const bool committed = fDriver->Exports().DataDriverCommitTransactionPhase2(fHandle);
  const std::string error = committed ? std::string() : TransactionErrorText();
  ReleaseTransaction();
  if (!committed) Raise("DataStorage.CommitTransactionPhase2", error);
}

void TTransaction::Rollback() {
  if (fLevel.load() == 0) return;
  if (fLevel.fetch_sub(1) != 1) return;
  const bool rolledBack = fDriver->Exports().DataDriverRollbackTransaction(fHandle);
  const std::string error = rolledBack ? std::string() : TransactionErrorText();
  ReleaseTransaction();
  if (!rolledBack) Raise("DataStorage.RollbackTransaction", error);
}

void TTransaction::RollbackAfterFailure() noexcept {
  // The failure being raised says more than a failing rollback would.
  try {
    Rollback();
  } catch (...) {
  }
}

Ref<IData> TTransaction::ExecuteSQL(std::string_view sql, const Ref<IParameters>& parameters) {
  return ExecuteSQL(sql, parameters, nullptr);
}

Ref<IData> TTransaction::ExecuteSQL(std::string_view sql, const Ref<IParameters>& parameters,
                                    const Ref<IParameters>& additionalParameters) {
  const bool shift = !fDriver->DateTimeIsUTC();
  TDriverParameters array(parameters, additionalParameters, shift, false);
  const std::u16string& wideSql = WideStatementText(sql);
  Start();
  try {
    if (MayChangeRights(sql)) fRightsMayChange = true;
    Ref<IData> data = RunStatement(sql, wideSql, array, parameters, additionalParameters);
    Commit();
    return data;
  } catch (...) {
    RollbackAfterFailure();
    throw;
  }
}

Ref<IData> TTransaction::ExecuteRead(std::string_view sql, const Ref<IParameters>& parameters,
                                     const Ref<IParameters>& additionalParameters) {
  if (fLevel.load() > 0 || !IsRead(sql)) return ExecuteSQL(sql, parameters, additionalParameters);
  if (!fHandle) Raise("DataStorage.ExecuteSQL", "Cannot read on already commited transaction on " + fDriver->StorageName());
  TDriverParameters array(parameters, additionalParameters, !fDriver->DateTimeIsUTC(), false);
  return RunStatement(sql, WideStatementText(sql), array, parameters, additionalParameters);
}

Ref<IData> TTransaction::RunStatement(std::string_view sql, const std::u16string& wideSql, TDriverParameters& array,
                                      const Ref<IParameters>& parameters, const Ref<IParameters>& additionalParameters) {
  DoPerformSQL("SQL", sql, parameters, additionalParameters);
  const TDriverExports& exports = fDriver->Exports();
  TDriverResult info{};
  void* result = exports.DataDriverExecuteSQL(fHandle, wideSql.c_str(), array.Data(), array.Count(), &info);
  const std::string error = WideText(info.Error);
  Ref<IData> data;
  if (result) {
    TResultGuard guard{exports.DataDriverFreeSQLResult, result};
    data = ReadRows(*fDriver, result, info, !fDriver->DateTimeIsUTC(), fKnownFieldNames);
  }
  if (!error.empty()) Raise("DataStorage.ExecuteSQL", "Error executing SQL: " + std::string(sql) + "\r\n" + error);
  return data;
}

const std::u16string& TTransaction::WideStatementText(std::string_view sql) {
  if (sql != fStatementText) {
    fWideStatementText = Utf8ToUtf16(sql);
    fStatementText = sql;
  }
  return fWideStatementText;
}

Ref<IData> TTransaction::ExecuteProcedure(std::string_view name, const Ref<IParameters>& parameters) {
  // The driver puts the name into its SQL text.
  if (!TClassField::IsPlainIdentifier(name))
    Raise("DataStorage.ExecuteProcedure", fmt::format("Invalid procedure name \"{}\"", name));
  const bool shift = !fDriver->DateTimeIsUTC();
  TDriverParameters array(parameters, nullptr, shift, true);
  const std::u16string wideName = Utf8ToUtf16(name);
  Start();
  try {
    // What a procedure writes is not known here.
    fRightsMayChange = true;
    DoPerformSQL("SQL", "EXECUTE PROCEDURE " + std::string(name), parameters, nullptr);
    const TDriverExports& exports = fDriver->Exports();
    TDriverResult info{};
    void* result = exports.DataDriverExecuteProcedure(fHandle, wideName.c_str(), array.Data(), array.Count(), &info);
    Ref<IData> data;
    {
      // Output values may point into the result: copied before it is freed.
      TResultGuard guard{exports.DataDriverFreeSQLResult, result};
      const std::string error = WideText(info.Error);
      if (!error.empty())
        Raise("DataStorage.ExecuteProcedure", "Error executing PROCEDURE: " + std::string(name) + "\r\n" + error);
      data = ReadRows(*fDriver, result, info, shift, fKnownFieldNames);
      for (int32_t i = 0; i < array.Count(); ++i) {
        if (array[i].Kind == dpkInput) continue;
        if (const Ref<IParameter> parameter = parameters->Get(WideText(array[i].Name)))
          ValueToVariant(array[i].Value, *parameter->GetPValue(), shift);
      }
    }
    Commit();
    return data;
  } catch (...) {
    RollbackAfterFailure();
    throw;
  }
}

void TTransaction::ExecuteDDL(std::string_view sql, const Ref<IParameters>& parameters) {
  const TExecuteDDLFunc executeDDL = fDriver->Exports().DataDriverExecuteDDL;
  if (!executeDDL)
    Raise("DataStorage.ExecuteDDL", fmt::format("Storage {} does not support DDL", fDriver->StorageName()));
  // An ended transaction has given its handle back; the driver must never
  // see a nil one.
  if (!fHandle)
    Raise("DataStorage.ExecuteDDL", "Cannot execute DDL on already commited transaction on " + fDriver->StorageName());
  TDriverParameters array(parameters, nullptr, !fDriver->DateTimeIsUTC(), false);
  const std::u16string wideSql = Utf8ToUtf16(sql);
  DoPerformSQL("DDL", sql, parameters, nullptr);
  executeDDL(fHandle, wideSql.c_str(), array.Data(), array.Count());
  // The driver commits DDL itself, and a table's change may be the rights
  // index's.
  fDriver->RightsChanged();
  if (const std::string error = TransactionErrorText(); !error.empty())
    Raise("DataStorage.ExecuteDDL", "Error executing DDL: " + std::string(sql) + "\r\n" + error);
}

void TTransaction::DoPerformSQL(std::string_view identifier, std::string_view text, const Ref<IParameters>& parameters,
                                const Ref<IParameters>& additionalParameters) {
  if (!fLog || !TLog::LogLevel().Contains(TLogLevel::llOperation)) return;
  std::string line = fmt::format("{}: [{}] {} {}", identifier, fDriver->StorageName(), "\n", text);
  for (const Ref<IParameters>* list : {&parameters, &additionalParameters}) {
    for (int32_t k = 0; k < ParameterCount(*list); ++k) {
      const Ref<IParameter> parameter = (*list)->Get(k);
      const std::string name = parameter->GetName();
      line += "\n  " + name;
      try {
        line += LoggedValue(*parameter);
      } catch (const std::exception&) {
        line += "=<can not read value>";
      }
    }
  }
  fLog->LogOperation(line);
}

std::string TTransaction::SequenceStatement(PWideChar sqlTemplate, std::string_view name, std::string_view method,
                                            std::initializer_list<TTemplateValue> values) const {
  // The name reaches SQL text: only plain identifiers are let through.
  if (!name.empty() && !TClassField::IsPlainIdentifier(name))
    Raise(method, fmt::format("Invalid sequence name \"{}\"", name));
  const TDriverCreateParameters& parameters = fDriver->CreateParameters();
  const std::string sql = WideText(sqlTemplate);
  std::string quoted;
  if (!name.empty()) {
    const std::string quote = Utf16ToUtf8(std::u16string(1, fDriver->Syntax()->QuotedChar));
    std::string inner(name);
    ReplaceAll(inner, quote, quote + quote);
    quoted = quote + inner + quote;
  }
  // The storage's settings reach the text too, where the dialect asks for
  // them.
  const std::string database = WideText(parameters.Name), user = WideText(parameters.User),
                    host = WideText(parameters.Host);
  if (const std::string refused = RefusedStorageSetting(sql, {database, user, host}); !refused.empty())
    Raise(method, fmt::format("Invalid {} for a sequence statement", refused));
  std::vector<TTemplateValue> all(values);
  all.insert(all.end(), {{"SEQUENCE", quoted}, {"DATABASE", database}, {"USER", user}, {"HOST", host}});
  return FillTemplate(sql, all);
}

void TTransaction::SequenceAdd(std::string_view name) {
  if (!fDriver->Syntax()) Raise("DataStorage.SequenceAdd", "Storage " + fDriver->StorageName() + " has no SQL dialect");
  const TDriverSequence& sequence = fDriver->Syntax()->Sequence;
  ExecuteDDL(SequenceStatement(sequence.Create, name, "DataStorage.SequenceAdd"), nullptr);
  // A dialect whose login user owns what it creates has no grant to give.
  if (const std::string grant = SequenceStatement(sequence.Grant, name, "DataStorage.SequenceAdd"); !grant.empty())
    ExecuteDDL(grant, nullptr);
}

void TTransaction::SequenceAlter(std::string_view name, int32_t start, int32_t increment) {
  if (!fDriver->Syntax())
    Raise("DataStorage.SequenceAlter", "Storage " + fDriver->StorageName() + " has no SQL dialect");
  const TDriverSequence& sequence = fDriver->Syntax()->Sequence;
  ExecuteDDL(
      SequenceStatement(sequence.AlterStart, name, "DataStorage.SequenceAlter", {{"START", std::to_string(start)}}),
      nullptr);
  if (!WideText(sequence.AlterIncrement).empty()) {
    ExecuteDDL(SequenceStatement(sequence.AlterIncrement, name, "DataStorage.SequenceAlter",
                                 {{"INCREMENT", std::to_string(increment)}}),
               nullptr);
  } else if (increment != 1) {
    Raise("DataStorage.SequenceAlter", "Cannot alter sequence increment. Database does not suport it");
  }
}

void TTransaction::SequenceDrop(std::string_view name) {
  if (!fDriver->Syntax())
    Raise("DataStorage.SequenceDrop", "Storage " + fDriver->StorageName() + " has no SQL dialect");
  ExecuteDDL(SequenceStatement(fDriver->Syntax()->Sequence.Drop, name, "DataStorage.SequenceDrop"), nullptr);
}

namespace {

// The grantee and the groups it is a member of, in this storage; empty
// when SYS$GRANTEE has no such grantee, whose reads then find nothing.
std::vector<std::string> ReachableGrantees(IDataDriverTransaction& transaction, const std::string& grantee) {
  const Ref<IParameters> params = New<TParameters>();
  params->Add("P0", Variant(grantee), false);
  const Ref<IData> rows = transaction.ExecuteSQL(
      "select SYS$GRANTEE_RELATION.GRANTEE_PARENT from SYS$GRANTEE"
      " left join SYS$GRANTEE_RELATION on SYS$GRANTEE_RELATION.GRANTEE = SYS$GRANTEE.ID"
      " where SYS$GRANTEE.ID = :P0",
      params);
  std::vector<std::string> grantees;
  const int32_t count = rows ? rows->GetRecordsCount() : 0;
  if (count > 0) grantees.push_back(grantee);
  for (int32_t i = 0; i < count; ++i) {
    const Variant parent = rows->GetValue(i, 0);
    if (parent.IsNull()) continue;
    std::string id = VarToStr(parent);
    if (std::find(grantees.begin(), grantees.end(), id) == grantees.end()) grantees.push_back(std::move(id));
  }
  return grantees;
}

}  // namespace

TSQL TTransaction::ReadDataSQL(const Ref<IQueryReader>& query, bool shortSQL) {
  // Firebird runs the sub-select of the grantee's groups once per rights row
  // of every record read, and MariaDB builds it anew for each statement;
  // both cost more than one read of the groups in this transaction, bound
  // into the statement. Only inside a transaction: a statement built
  // outside one keeps the sub-select, as does one that is kept and run
  // again. The Oracle text is not run here and keeps it too.
  const TRecordRights rights = query->RecordRights();
  const std::string kind = Kind();
  const bool firebird = SameText(kind, "Firebird");
  if (!rights.Empty() && !rights.SelfContained && InTransaction() && (firebird || SameText(kind, "MySQL"))) {
    TBoundRightsGrantees grantees{StorageGroups(rights.Grantee, firebird), firebird};
    if (!grantees.Grantees.empty()) return kz::ReadDataSQL(fDriver->Syntax(), query, shortSQL, &grantees);
  }
  return kz::ReadDataSQL(fDriver->Syntax(), query, shortSQL);
}

std::vector<std::string> TTransaction::StorageGroups(const std::string& grantee, bool readCommitted) {
  // The storage keeps what the committed tables say, as a statement of a
  // read-committed transaction sees them; one of a snapshot may be older.
  // A transaction that may have changed them reads its own view.
  TAccessAnswers* kept = readCommitted && !fRightsMayChange ? fDriver->AccessAnswers() : nullptr;
  if (!kept) return ReachableGrantees(*this, grantee);
  if (std::optional<std::vector<std::string>> groups = kept->FindGroups(grantee)) return std::move(*groups);
  const uint64_t generation = kept->Generation();
  std::vector<std::string> groups = ReachableGrantees(*this, grantee);
  kept->KeepGroups(grantee, groups, generation);
  return groups;
}

TSQLs TTransaction::ReadSQLs(const Ref<IQueryReader>& query, bool shortSQL) {
  return kz::ReadSQLs(fDriver->Syntax(), query, shortSQL);
}

std::vector<TSQL> TTransaction::InsertDataSQL(const Ref<IQueryReader>& insert, bool shortSQL) {
  return kz::InsertDataSQL(fDriver->Syntax(), insert, shortSQL);
}

std::vector<TSQL> TTransaction::UpdateDataSQL(const Ref<IQueryReader>& update, bool shortSQL) {
  return kz::UpdateDataSQL(fDriver->Syntax(), update, shortSQL);
}

std::vector<TSQL> TTransaction::DeleteDataSQL(const Ref<IQueryReader>& del, bool shortSQL) {
  return kz::DeleteDataSQL(fDriver->Syntax(), del, shortSQL);
}

}  // namespace kz
