/*
 * Adds, changes, removes and draws from database sequences that are listed as rows of
 * SYS$GENERATOR. Sequence statements run in a driver transaction of their own and row statements
 * in a session transaction, so no rollback covers both; add and edit make up for this by creating
 * the new sequence first and dropping it again in a catch block. Edit and delete take the name of
 * the sequence to drop from the stored row, not from the caller. A draw looks the name up in the
 * table before it touches the sequence.
 */
#include "Server.Service.Generator.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "Common.ClassFields.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Query.Interfaces.h"
#include "Common.Utils.h"
#include "Server.Service.Document.h"
#include "Server.Storage.Interfaces.h"

namespace kz {

namespace {

constexpr const char* kGeneratorTable = "SYS$GENERATOR";
// The driver layer's refusal on a dialect without an increment statement;
// its restart has run by then.
constexpr const char* kNoIncrementStatement = "Cannot alter sequence increment. Database does not suport it";

// A value that is an array, an interface or not convertible gives the empty text instead of
// raising. An unreadable NAME therefore matches no name that passed RequireName.
std::string StoredText(const Variant& value) {
  try {
    if (value.IsArray() || value.VarType() == varUnknown || value.VarType() == varDispatch) return {};
    return TVarUtils::VariantToString(value, "");
  } catch (...) {
    return {};
  }
}

std::string MessageOf(const std::exception& error) {
  if (const auto* structured = dynamic_cast<const EBaseError*>(&error)) return structured->Description();
  return error.what();
}

}  // namespace

void TGeneratorService::Fail(const std::string& operation, const std::string& message) const {
  throw EServerError(ClassNameOf(typeid(*this)), operation, 0, TErrorSeverity::esError, message);
}

void TGeneratorService::RequireName(const std::string& operation, const std::string& name) const {
  if (!TClassField::IsPlainIdentifier(name))
    Fail(operation, fmt::format("Invalid generator name \"{}\": use letters, digits, _ and $, not a digit first, at "
                                "most {} characters.",
                                name, TClassField::kMaxNameLength));
}

Ref<IQuery> TGeneratorService::Rows(const Ref<ITransaction>& transaction) const {
  return transaction->Query({Server()->GetSystemStorage()}, kGeneratorTable, "", true);
}

TGeneratorService::TStoredRow TGeneratorService::RowWhere(const Ref<ITransaction>& transaction, const char* column,
                                                          const std::string& value) const {
  const std::vector<Ref<IData>> results =
      Rows(transaction)->Where(column, TConditionOperator::coEqual, Variant(value), {})->Select(TArrayString{"*"});
  TStoredRow row;
  if (results.empty() || !results.front()) return row;
  const Ref<IData>& data = results.front();
  // The string_view makes this compare the characters; comparing the two pointers directly would
  // compare addresses.
  const bool byName = std::string_view(column) == "NAME";
  for (int32_t index = 0; index < data->GetRecordsCount(); ++index) {
    const std::string name = StoredText(data->GetValueByName(index, "NAME"));
    // A lookup of "Orders" in a database that ignores case may deliver "ORDERS" first; that row is
    // passed over and the scan goes on to the exact one. For a lookup by ID the first record is
    // taken.
    if (byName && name != value) continue;
    row.Found = true;
    row.Name = name;
    row.Start = ValueAsInteger(data->GetValueByName(index, "STARTWITH"), 0);
    row.Increment = ValueAsInteger(data->GetValueByName(index, "INCREMENTBY"), 0);
    break;
  }
  return row;
}

Ref<IDataDriverTransaction> TGeneratorService::SequenceStatements() const {
  const Ref<IServerDataStorage> data = Supports<IServerDataStorage>(Server()->GetSystemStorage()->GetDataStorage());
  if (!data) Fail("GeneratorService", "The system storage has no data storage");
  return data->AcquireTransaction(Log());
}

int64_t TGeneratorService::DrawNumber(const std::string& operation, const std::string& sequence) const {
  const Ref<IServerDataStorage> data = Supports<IServerDataStorage>(Server()->GetSystemStorage()->GetDataStorage());
  if (!data) Fail(operation, "The system storage has no data storage");
  const Variant value = data->NextSequenceValue(sequence);
  // Tested before the conversion, because ValueAsInteger would turn an answer that is no number
  // into the fallback 0, and a rename would then restart the new sequence at 0.
  if (!VarTypeIsNumeric(value.VarType()))
    Fail(operation, fmt::format("Cannot draw the next value of the sequence {}", sequence));
  return ValueAsInteger(value, 0);
}

void TGeneratorService::DropQuietly(const std::string& sequence) const noexcept {
  try {
    SequenceStatements()->SequenceDrop(sequence);
  } catch (const std::exception& error) {
    // Writing to the log can raise as well, and an exception leaving this noexcept function would
    // end the process.
    try {
      Log()->LogError(fmt::format("Error deleting generator/sequence {} ignored", sequence), MessageOf(error));
    } catch (...) {
      // The log is all this could do.
    }
  }
}

Ref<IData> TGeneratorService::GeneratorsRead() {
  const std::vector<Ref<IData>> results = Rows(Session()->AcquireTransaction())->Select(TArrayString{"*"});
  return results.empty() ? nullptr : results.front();
}

void TGeneratorService::GeneratorAdd(const std::string& id, const std::string& name, const std::string& code,
                                     int32_t start, int32_t increment) {
  RequireName("GeneratorAdd", name);
  // Stands outside the try block: when a sequence of this name exists already, the call fails
  // here, and the catch block must not drop a sequence it did not create.
  SequenceStatements()->SequenceAdd(name);
  try {
    // A start of 0 with increment 1 leaves the sequence as it was created; start 0 with increment
    // 5, or start 100 with increment 1, restarts it.
    if (start > 0 || increment > 1) SequenceStatements()->SequenceAlter(name, start, increment);
    Rows(Session()->AcquireTransaction())
        ->Insert(std::vector<TParameterRec>{{"ID", Variant(id)},
                                            {"NAME", Variant(name)},
                                            {"STARTWITH", Variant(start)},
                                            {"INCREMENTBY", Variant(increment)},
                                            {"CODE", Variant(code)}});
  } catch (...) {
    // No row names the new sequence: it must not stay behind.
    DropQuietly(name);
    throw;
  }
}

void TGeneratorService::GeneratorEdit(const std::string& id, const std::string& name, const std::string& code,
                                      int32_t start, int32_t increment, bool forceUpdate) {
  RequireName("GeneratorEdit", name);
  const Ref<ITransaction> transaction = Session()->AcquireTransaction();
  const TStoredRow stored = RowWhere(transaction, "ID", id);
  if (!stored.Found) throw EServerError(fmt::format("Cannot change generator {}. It does not exist.", name));

  // The comparison is exact, so a change of case alone, "orders" to "Orders", is handled as a
  // rename.
  const bool renamed = stored.Name != name;
  // Fails when a sequence of the new name exists: nothing has changed yet.
  if (renamed) SequenceStatements()->SequenceAdd(name);
  try {
    if (renamed) {
      // The counter goes on where the old sequence stands, so no number is
      // handed out twice.
      const int64_t next = DrawNumber("GeneratorEdit", stored.Name);
      // SequenceAlter is given a 32-bit start. A next value of 2147483647 still passes, while
      // 2147483648 is refused here instead of being cut to a negative number by the cast below.
      if (next < INT32_MIN || next > INT32_MAX)
        Fail("GeneratorEdit", fmt::format("The next value {} of generator {} is out of range", next, stored.Name));
      const int32_t storedIncrement = static_cast<int32_t>(stored.Increment);
      // One failure is passed over: the missing increment statement when the stored increment is
      // not 1. With a stored increment of 10 on such a dialect the rename goes on; with 1, or with
      // a different message, the error is raised again.
      try {
        SequenceStatements()->SequenceAlter(name, static_cast<int32_t>(next), storedIncrement);
      } catch (const EBaseError& error) {
        // A dialect without an increment statement has restarted the
        // sequence and keeps its own increment.
        if (storedIncrement == 1 || error.Description() != kNoIncrementStatement) throw;
      }
    }
    // Runs after the counter was carried over, so a changed start or increment replaces the
    // carried value. Renaming with start 100 and increment 1 unchanged keeps the counter; passing
    // start 200 restarts the sequence at 200.
    if (forceUpdate || stored.Start != start || stored.Increment != increment)
      SequenceStatements()->SequenceAlter(name, start, increment);
    Rows(transaction)
        ->Where("ID", TConditionOperator::coEqual, Variant(id), {})
        ->Update(std::vector<TParameterRec>{{"NAME", Variant(name)},
                                            {"STARTWITH", Variant(start)},
                                            {"INCREMENTBY", Variant(increment)},
                                            {"CODE", Variant(code)}});
  } catch (...) {
    // Without a rename `name` is the sequence the row already uses and must stay; only one created
    // by this call is dropped.
    if (renamed) DropQuietly(name);
    throw;
  }
  // Comes last, once the row names the new sequence. A failure to drop the old one is logged and
  // the edit stands.
  if (renamed) DropQuietly(stored.Name);
}

void TGeneratorService::GeneratorDelete(const std::string& id, const std::string&) {
  const Ref<ITransaction> transaction = Session()->AcquireTransaction();
  const TStoredRow stored = RowWhere(transaction, "ID", id);
  if (!stored.Found) return;
  // Needs the name read above, since the row is gone after the next statement. As a failing drop
  // does not raise, a row whose sequence no longer exists can still be deleted.
  DropQuietly(stored.Name);
  Rows(transaction)->Where("ID", TConditionOperator::coEqual, Variant(id), {})->Delete();
}

Variant TGeneratorService::GeneratorNextValue(const std::string& name) {
  RequireName("GeneratorNextValue", name);
  if (!RowWhere(Session()->AcquireTransaction(), "NAME", name).Found)
    Fail("GeneratorNextValue", fmt::format("Generator {} does not exist.", name));
  const Ref<IServerDataStorage> data = Supports<IServerDataStorage>(Server()->GetSystemStorage()->GetDataStorage());
  if (!data) Fail("GeneratorNextValue", "The system storage has no data storage");
  const Variant value = data->NextSequenceValue(name);
  if (!VarTypeIsNumeric(value.VarType()))
    Fail("GeneratorNextValue", fmt::format("Cannot draw the next value of generator {}", name));
  // Handed back in the type the database gave; unlike DrawNumber, nothing is converted.
  return value;
}

}  // namespace kz
