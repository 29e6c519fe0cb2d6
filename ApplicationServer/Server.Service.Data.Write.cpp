// The record service's writes: add, edit, delete, finalize and read marks
// (see Server.Service.Data.h).
#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "Common.ClassFields.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Security.h"
#include "Common.Text.h"
#include "Common.Variant.h"
#include "Server.Service.Data.h"

namespace kz {

namespace {

// A document's working version, set only by check-out, check-in and undo.
const std::set<std::string> kCheckOutColumns = {"WVER", "WVERC", "WVERD"};

constexpr const char* kMask = "******";

std::vector<Ref<IStorage>> WorkingStoragesOf(const Ref<IDataClass>& dataClass) {
  return dataClass->GetWorkingStorages()->ToArray();
}

Ref<IDataClass> RootOf(const Ref<IDataClass>& dataClass) {
  const Ref<IDataClass> root = dataClass->GetRootClass();
  return root ? root : dataClass;
}

bool DeclaresField(const Ref<IDataClass>& dataClass, std::string_view name) {
  TClassFields* fields = dataClass->GetFields();
  if (!fields) return false;
  for (TClassField* field : *fields)
    if (SameText(field->GetName(), name)) return true;
  return false;
}

// Adds `name` with `value` unless the list holds it, when the root class
// declares such a field.
void FillDefault(IParameters& attributes, const Ref<IDataClass>& root, std::string_view name, const Variant& value) {
  if (!attributes.Exists(name) && DeclaresField(root, name)) attributes.Add(name, value, false);
}

// As FillDefault, but a value the caller gave is replaced: the column is
// the server's.
void SetServerValue(IParameters& attributes, const Ref<IDataClass>& root, std::string_view name, const Variant& value) {
  if (attributes.Exists(name)) attributes.Delete(name);
  FillDefault(attributes, root, name, value);
}

bool IsGranteeClass(const Ref<IDataClass>& dataClass) {
  for (Ref<IDataClass> level = dataClass; level; level = level->GetBaseClass())
    if (SameText(level->GetName(), "SYS$GRANTEE")) return true;
  return false;
}

bool IsMask(const Variant& value) {
  try {
    return !value.IsNull() && !value.IsEmpty() && VarToStr(value) == kMask;
  } catch (const Exception&) {
    return false;
  }
}

// The statement's list: the caller's without the columns in `leftOut`, and
// without a secret column that holds only the mask a read shows, so a row
// read and sent back keeps its stored secret.
Ref<IParameters> StatementValues(IParameters& attributes, const std::set<std::string>& secrets,
                                 const std::set<std::string>& leftOut) {
  std::vector<TParameterRec> values;
  for (int32_t index = 0; index < attributes.Count(); ++index) {
    const Ref<IParameter> parameter = attributes.Get(index);
    const std::string name = AsciiUpperCase(parameter->GetName());
    if (leftOut.count(name)) continue;
    if (secrets.count(name) && IsMask(parameter->GetValue())) continue;
    values.push_back({parameter->GetName(), parameter->GetValue()});
  }
  // The statement builders mark the values of secret columns for the log.
  return ParametersFromArray(values);
}

// The access date of a read mark: the list's MDAT, else now.
TDateTime MarkDate(IParameters& attributes, TDateTime now) {
  if (!attributes.Exists("MDAT")) return now;
  const Variant value = attributes.Get("MDAT")->GetValue();
  if (value.IsNull() || value.IsEmpty()) return now;
  try {
    return value.AsDateTime();
  } catch (const Exception&) {
    return now;
  }
}

}  // namespace

std::set<std::string> TDataService::SecretColumnsOf(const Ref<IDataClass>& dataClass) {
  std::set<std::string> secrets{"PWD", "PASSWORD", "DSPWD", "FSPWD"};
  for (Ref<IDataClass> level = dataClass; level; level = level->GetBaseClass())
    if (TClassFields* fields = level->GetFields())
      for (TClassField* field : *fields)
        if (field->GetDataType() == TDataClassField::DataType::dtPassword)
          secrets.insert(AsciiUpperCase(field->GetName()));
  return secrets;
}

void TDataService::RequireWorkingStorage(const Ref<IDataClass>& dataClass, const char* operation,
                                         const char* verb) const {
  if (!dataClass)
    throw EServerError(ServiceClassName(), operation, 0, TErrorSeverity::esError,
                       fmt::format("Record cannot be {} without a data class.", verb));
  if (dataClass->GetWorkingStorages()->Count() > 0) return;
  throw EServerError(ServiceClassName(), fmt::format("{} {}", operation, dataClass->GetName()), 0,
                     TErrorSeverity::esError,
                     fmt::format("Record cannot be {} as data-class does not have any working storage attached!", verb));
}

void TDataService::RefuseGranteePasswords(const Ref<IDataClass>& dataClass, IParameters& attributes) const {
  if (IsRootSession() || !IsGranteeClass(dataClass) || !attributes.Exists("PWD")) return;
  if (IsMask(attributes.Get("PWD")->GetValue())) return;
  throw EServerError(ServiceClassName(), "Record " + dataClass->GetName(), 0, TErrorSeverity::esError,
                     "Passwords of users and groups change only through the grantee service.");
}

Ref<IQuery> TDataService::OwnRecord(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                    const Ref<IDataClass>& queried, const std::string& id, TRecordUse use) const {
  // Without the rights join: the caller checked the right to change the
  // record, and a grantee whose right comes from the class's ACL holds no
  // row of the record in the rights view, so the change would be dropped
  // while it seemed done.
  const Ref<IQuery> query = transaction->Query(WorkingStoragesOf(dataClass), queried, "", false);
  // Qualified by the root table (below the root every level has an ID), as
  // the query names it where it reads or writes.
  const std::string qualifier = use == TRecordUse::Read ? RootQualifier(queried) : RootOf(dataClass)->GetName();
  query->Where(qualifier + ".ID", TConditionOperator::coEqual, Variant(id), {});
  AndOfClass(*query, dataClass, qualifier);
  return query;
}

void TDataService::AndOfClass(IQuery& query, const Ref<IDataClass>& dataClass, const std::string& qualifier) const {
  // Through a class rooted in a table of many classes, only the records of
  // this class and of the classes derived from it.
  const Ref<IDataClass> root = RootOf(dataClass);
  if (root.get() == dataClass.get() || !DeclaresField(root, "CLS")) return;
  std::vector<Variant> names;
  const Ref<IServerDataClasses> registry = Server() ? Server()->GetDataClasses() : nullptr;
  for (int32_t index = 0; registry && index < registry->Count(); ++index) {
    const Ref<IDataClass> candidate = registry->Get(index);
    for (Ref<IDataClass> level = candidate; level; level = level->GetBaseClass())
      if (level.get() == dataClass.get()) {
        names.emplace_back(candidate->GetName());
        break;
      }
  }
  if (names.empty()) names.emplace_back(dataClass->GetName());
  query.And((qualifier.empty() ? root->GetName() : qualifier) + ".CLS", TConditionOperator::coIn,
            Variant::ArrayOf(names), {});
}

void TDataService::RecordAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                             const std::string& id, const Ref<IParameters>& attributes) {
  RequireWorkingStorage(dataClass, "RecordAdd", "added");
  // No list is an empty one; the filled values then go to a list of its own.
  const Ref<IParameters> given = attributes ? attributes : ParametersFromArray({});
  IParameters& values = *given;
  RefuseGranteePasswords(dataClass, values);
  const bool trusted = IsRootSession();
  if (!trusted && values.Exists("ID") && !SameText(VarToStr(values.Get("ID")->GetValue()), id))
    throw EServerError(ServiceClassName(), "RecordAdd " + dataClass->GetName(), 0, TErrorSeverity::esError,
                       fmt::format("The record's ID {} differs from the ID {} it is added under.",
                                   VarToStr(values.Get("ID")->GetValue()), id));
  InTransactionLevel(transaction, [&] {
    if (!values.Exists("ID")) values.Add("ID", Variant(id), false);
    const Ref<IDataClass> root = RootOf(dataClass);
    const Ref<IGrantee> grantee = Session()->Grantee();
    const Variant granteeID(grantee->GetID());
    const auto serverValue = [&](std::string_view name, const Variant& value) {
      trusted ? FillDefault(values, root, name, value) : SetServerValue(values, root, name, value);
    };
    serverValue("OUSR", granteeID);
    serverValue("CUSR", granteeID);
    serverValue("CDAT", Variant::FromDateTime(Session()->ServerTime()));
    serverValue("CLS", Variant(dataClass->GetName()));
    FillDefault(values, root, "STATUS", Variant(0));
    FillDefault(values, root, "VER", Variant(id));
    FillDefault(values, root, "VERC", granteeID);
    FillDefault(values, root, "VERD", Variant::FromDateTime(Session()->ServerTime()));
    FillDefault(values, root, "MAJOR", Variant(1));
    FillDefault(values, root, "MINOR", Variant(1));

    // The check-out columns describe a document's working version, which
    // only the document operations set: a caller's values for them on a
    // record of any other class are not written.
    std::set<std::string> leftOut;
    if (!trusted && !dataClass->IsDocumentClass()) leftOut = kCheckOutColumns;
    transaction->Query(WorkingStoragesOf(dataClass), dataClass, "", true)
        ->Insert(StatementValues(values, SecretColumnsOf(dataClass), leftOut));
    if (dataClass->IsMonitoredUserAccess())
      RecordMarkAsRead(transaction, dataClass, id, MarkDate(values, Session()->ServerTime()));
    if (dataClass->HasSecurity() && grantee->GetName() != "root")
      Session()->Service()->New()->SecurityManagementService()->RightsOnObjectGrant(
          transaction, dataClass, id, grantee->GetID(), CreatorAcl(grantee->GetName()));
  });
}

void TDataService::RecordEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                              const std::string& id, const Ref<IParameters>& attributes) {
  RequireWorkingStorage(dataClass, "RecordEdit", "changed");
  // No list is an empty one; the filled values then go to a list of its own.
  const Ref<IParameters> given = attributes ? attributes : ParametersFromArray({});
  IParameters& values = *given;
  RefuseGranteePasswords(dataClass, values);
  const bool trusted = IsRootSession();
  InTransactionLevel(transaction, [&] {
    const Ref<IDataClass> root = RootOf(dataClass);
    const Variant granteeID(Session()->Grantee()->GetID());
    const Variant now = Variant::FromDateTime(Session()->ServerTime());
    if (trusted) {
      FillDefault(values, root, "MUSR", granteeID);
      FillDefault(values, root, "MDAT", now);
    } else {
      SetServerValue(values, root, "MUSR", granteeID);
      SetServerValue(values, root, "MDAT", now);
    }
    std::set<std::string> leftOut;
    if (!trusted) {
      // The check-out columns change only through check-out, check-in and
      // undo, whatever the class; a document's version columns as well.
      leftOut = {"ID", "CLS", "OUSR", "CUSR", "CDAT"};
      leftOut.insert(kCheckOutColumns.begin(), kCheckOutColumns.end());
      if (dataClass->IsDocumentClass()) leftOut.insert({"STATUS", "VER", "VERC", "VERD"});
    }
    const Ref<IParameters> statement = StatementValues(values, SecretColumnsOf(dataClass), leftOut);
    if (statement->Count() > 0) OwnRecord(transaction, dataClass, dataClass, id, TRecordUse::Write)->Update(statement);
    if (dataClass->IsMonitoredUserAccess())
      RecordMarkAsRead(transaction, dataClass, id, MarkDate(values, Session()->ServerTime()));
  });
}

void TDataService::RecordDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                const std::string& id) {
  RequireWorkingStorage(dataClass, "RecordDelete", "deleted");
  InTransactionLevel(transaction, [&] {
    const std::vector<Ref<IStorage>> storages = WorkingStoragesOf(dataClass);
    // A record of another class is left alone, as an unknown ID is.
    if (!OwnRecord(transaction, dataClass, RootOf(dataClass), id, TRecordUse::Read)->Exists()) return;
    if (dataClass->HasSecurity())
      for (const char* table : {"SYS$ACL", "SYS$GRANTEE_RIGHTS"})
        transaction->Query(storages, table, "", false)
            ->Where("ID", TConditionOperator::coEqual, Variant(id), {})
            ->Delete();
    OwnRecord(transaction, dataClass, RootOf(dataClass), id, TRecordUse::Write)->Delete();
  });
}

void TDataService::RecordReplace(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&,
                                 const std::string&, bool) {}

void TDataService::RecordMarkAsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                    const std::string& id, TDateTime accessDate) {
  if (!dataClass)
    throw EServerError(ServiceClassName(), "RecordMarkAsRead", 0, TErrorSeverity::esError,
                       "Record cannot be marked as read without a data class.");
  InTransactionLevel(transaction, [&] {
    const std::vector<Ref<IStorage>> storages = WorkingStoragesOf(dataClass);
    const std::string table = RootOf(dataClass)->GetName() + "$A";
    const Variant grantee(Session()->Grantee()->GetID());
    transaction->Query(storages, table, "", true)
        ->Where("ID", TConditionOperator::coEqual, Variant(id), {})
        ->And("ACSUSR", TConditionOperator::coEqual, grantee, {})
        ->Delete();
    transaction->Query(storages, table, "", true)
        ->Insert(std::vector<TParameterRec>{
            {"ID", Variant(id)}, {"ACSUSR", grantee}, {"ACSDAT", Variant::FromDateTime(accessDate)}});
  });
}

void TDataService::RecordFinalize(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                  const std::string& id) {
  RequireWorkingStorage(dataClass, "RecordFinalize", "finalized");
  OwnRecord(transaction, dataClass, RootOf(dataClass), id, TRecordUse::Write)
      ->Update(std::vector<TParameterRec>{{"STATUS", Variant(8)},
                                          {"MDAT", Variant::FromDateTime(Session()->ServerTime())}});
}

}  // namespace kz
