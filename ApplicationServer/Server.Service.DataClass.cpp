#include "Server.Service.DataClass.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Sorting.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Server.DataClass.h"

namespace kz {

namespace {

constexpr std::string_view kClassClass = "SYS$CLASS";
constexpr std::string_view kTexts = "SYS$BINARIES";
constexpr std::string_view kDependencies = "SYS$DEPENDENCY";

// The kinds of class texts in SYS$BINARIES.
constexpr int64_t kDefinitionText = 0;
constexpr int64_t kLayoutText = 1;
constexpr int64_t kScriptText = 2;

// A TYP cell as a number: integers as they are, floating values truncated
// toward zero, a decimal text parsed; -1 for anything else, so that an
// unreadable kind is skipped rather than failing the read.
int64_t TextKind(const Variant& cell) {
  try {
    switch (cell.VarType()) {
      case varShortInt:
      case varSmallint:
      case varInteger:
      case varInt64:
      case varByte:
      case varWord:
      case varUInt32:
      case varUInt64:
        return cell.AsInt64();
      case varSingle:
      case varDouble:
      case varCurrency: {
        const double value = std::trunc(cell.AsDouble());
        return std::isfinite(value) && std::fabs(value) < 9.2e18 ? static_cast<int64_t>(value) : -1;
      }
      case varOleStr:
      case varString:
      case varUString: {
        const std::string_view text = cell.TextView();
        int64_t value = -1;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && end == text.data() + text.size() && !text.empty() ? value : -1;
      }
      default:
        return -1;
    }
  } catch (const std::exception&) {
    return -1;
  }
}

[[noreturn]] void NotAvailable(const std::string& className, const char* operation) {
  throw EServerError(className, operation, 0, TErrorSeverity::esError,
                     fmt::format("{} is not available in this server.", operation));
}

}  // namespace

TDataClassService::TDataClassService(const Ref<IkzServer>& server, const Ref<IServerSession>& session)
    : TDocumentService(server, session) {}

Ref<IDataClass> TDataClassService::ClassClass(const std::string& method) const {
  const Ref<IServerDataClasses> classes = Server() ? Server()->GetDataClasses() : nullptr;
  Ref<IDataClass> found = classes ? classes->GetByName(std::string(kClassClass)) : nullptr;
  if (!found)
    throw EServerError(ServiceClassName(), method, 0, TErrorSeverity::esError,
                       fmt::format("Data class {} does not exist!", kClassClass));
  return found;
}

Ref<IData> TDataClassService::DataClassesRead(const Ref<ITransaction>& transaction, bool allClasses) {
  const std::vector<Ref<IData>> results = RecordsRead(transaction, ClassClass("DataClassesRead"), nullptr, false,
                                                      nullptr, nullptr, -1, !allClasses);
  return results.empty() ? nullptr : results.front();
}

Ref<IClassMetadatas> TDataClassService::DataClassGetMetadata(const Ref<ITransaction>& transaction,
                                                             const Ref<IDataClass>& dataClass,
                                                             TDateTime modifiedAfter) {
  const Ref<TClassMetadatas> result = New<TClassMetadatas>();
  const Ref<IStorage> storage = ClassClass("DataClassGetMetadata")->GetPrimaryStorage();
  if (!storage)
    throw EServerError(ServiceClassName(), "DataClassGetMetadata", 0, TErrorSeverity::esError,
                       fmt::format("Cannot read records as data-class {} does not have any working storage attached!",
                                   kClassClass));
  InTransactionLevel(transaction, [&] {
    const Ref<IQuery> query = transaction->Query({storage}, kTexts, "", true);
    const std::string key = fmt::format("{}.ID", kTexts);
    if (modifiedAfter != 0) {
      query->Join("SYS$DATA", "", "inner join")->On(key, "SYS$DATA.ID");
      query->Where("SYS$DATA.MDAT", TConditionOperator::coGreaterThan, Variant::FromDateTime(modifiedAfter), {});
    }
    if (dataClass) {
      if (modifiedAfter != 0) query->And();
      query->Where(key, TConditionOperator::coEqual, Variant(dataClass->GetID()), {});
    }
    query->OrderBy(key, "asc");
    const std::vector<Ref<IData>> found = query->Select({fmt::format("{}.*", kTexts)});

    if (!found.empty() && found.front()) {
      const Ref<IData>& rows = found.front();
      std::string currentID;
      TClassMetadata* current = nullptr;
      for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) {
        // Only the three class texts make an entry: other objects (saved
        // searches) keep texts of their own kinds in the same table.
        const int64_t kind = TextKind(rows->GetValueByName(row, "TYP"));
        if (kind != kDefinitionText && kind != kLayoutText && kind != kScriptText) continue;
        const std::string id = ClassRowText(rows->GetValueByName(row, "ID"));
        if (!current || id != currentID) {
          currentID = id;
          current = result->Add();
          current->SetId(id);
        }
        std::string text = TVarUtils::VariantToString(rows->GetValueByName(row, "BIN"));
        if (kind == kDefinitionText) current->SetDefinition(std::move(text));
        if (kind == kLayoutText) current->SetLayout(std::move(text));
        if (kind == kScriptText) current->SetScript(std::move(text));
      }
    }
  });
  return Ref<IClassMetadatas>(result.get());
}

void TDataClassService::DataClassAdd(const Ref<ITransaction>&, const std::string&, const Ref<IParameters>&, TStream*,
                                     TStream*, TStream*, const Ref<IFileTransfer>&) {
  NotAvailable(ServiceClassName(), "DataClassAdd");
}

void TDataClassService::DataClassEdit(const Ref<ITransaction>&, const std::string&, const std::string&,
                                      const Ref<IParameters>&, TStream*, TStream*, TStream*,
                                      const Ref<IFileTransfer>&) {
  NotAvailable(ServiceClassName(), "DataClassEdit");
}

void TDataClassService::DataClassDelete(const Ref<ITransaction>&, const std::string&, const std::string&) {
  NotAvailable(ServiceClassName(), "DataClassDelete");
}

void TDataClassService::DataClassSetMetadata(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&,
                                             const std::string&, const std::string&) {
  NotAvailable(ServiceClassName(), "DataClassSetMetadata");
}

void TDataClassService::DataClassSaveScript(const Ref<ITransaction>&, const Ref<IDataClass>&, TStream*) {
  NotAvailable(ServiceClassName(), "DataClassSaveScript");
}

Ref<IStorage> TDataClassService::ClassStorage(const std::string& method) const {
  const Ref<IStorage> storage = ClassClass(method)->GetPrimaryStorage();
  if (!storage)
    throw EServerError(
        ServiceClassName(), method, 0, TErrorSeverity::esError,
        fmt::format("Cannot read records as data-class {} does not have any working storage attached!", kClassClass));
  return storage;
}

Ref<IData> TDataClassService::DataClassDependencysRead(const Ref<ITransaction>& transaction,
                                                       const Ref<IDataClass>& dataClass,
                                                       TDataClassTypes::DependencyRelation relation) {
  return InTransactionLevel(transaction, [&]() -> Ref<IData> {
    const Ref<IQuery> query = transaction->Query({ClassStorage("DataClassDependencysRead")}, kDependencies, "", true);
    const bool mine = relation == TDataClassTypes::DependencyRelation::IDependOnClasses;
    query->Where(mine ? "CLASS_NAME" : "REF_CLASS_NAME", TConditionOperator::coEqual, Variant(dataClass->GetName()),
                 {});
    query->OrderBy("POS", "asc");
    const std::vector<Ref<IData>> found =
        mine ? query->Select(TArrayString{"CLASS_NAME", "FIELD_NAME", "REF_CLASS_NAME", "REF_FIELD_NAME", "LABEL", "JS",
                                          "REF_TYPE", "POS"})
             : query->Select(TArrayString{"REF_CLASS_NAME AS CLASS_NAME", "REF_FIELD_NAME AS FIELD_NAME",
                                          "CLASS_NAME AS REF_CLASS_NAME", "FIELD_NAME AS REF_FIELD_NAME", "LABEL", "JS",
                                          "REF_TYPE", "POS"});
    return found.empty() ? nullptr : found.front();
  });
}

void TDataClassService::DataClassDependencyEdit(const Ref<ITransaction>& transaction, const std::string& label,
                                                const std::string& jsName, const Ref<IDataClass>& dataClass,
                                                const std::string& fieldName, const Ref<IDataClass>& refDataClass,
                                                const std::string& refFieldName, TDataClassTypes::DependencyType type,
                                                TDataClassTypes::DependencyRelation relation, int32_t position) {
  InTransactionLevel(transaction, [&] {
    const bool mine = relation == TDataClassTypes::DependencyRelation::IDependOnClasses;
    // A row always stands the dependent side first.
    const std::string dependent = (mine ? dataClass : refDataClass)->GetName();
    const std::string& dependentField = mine ? fieldName : refFieldName;
    const std::string target = (mine ? refDataClass : dataClass)->GetName();
    const std::string& targetField = mine ? refFieldName : fieldName;
    const Ref<IStorage> storage = ClassStorage("DataClassDependencyEdit");
    transaction->Query({storage}, kDependencies, "", true)
        ->Where("CLASS_NAME", TConditionOperator::coEqual, Variant(dependent), {})
        ->And("FIELD_NAME", TConditionOperator::coEqual, Variant(dependentField), {})
        ->Delete();
    transaction->Query({storage}, kDependencies, "", true)
        ->Insert(std::vector<TParameterRec>{{"CLASS_NAME", Variant(dependent)},
                                            {"FIELD_NAME", Variant(dependentField)},
                                            {"REF_CLASS_NAME", Variant(target)},
                                            {"REF_FIELD_NAME", Variant(targetField)},
                                            {"LABEL", Variant(label)},
                                            {"JS", Variant(jsName)},
                                            {"REF_TYPE", Variant(static_cast<int32_t>(type))},
                                            {"POS", Variant(position)}});
  });
}

void TDataClassService::DataClassDependenciesEdit(const Ref<ITransaction>& transaction,
                                                  const Ref<IDataClass>& dataClass, const Ref<IData>& oldDependencies) {
  if (!dataClass) return;
  const TClassDefinition* definition = dataClass->GetDefinition();
  if (!definition) return;
  const std::vector<TDataClassDependence> dependences = definition->Dependences();
  const Ref<IServerDataClasses> classes = Server() ? Server()->GetDataClasses() : nullptr;
  for (std::size_t i = 0; i < dependences.size(); ++i) {
    const TDataClassDependence& dependence = dependences[i];
    std::string label, jsName;
    int32_t position = static_cast<int32_t>(i);
    if (oldDependencies)
      for (int32_t row = 0; row < oldDependencies->GetRecordsCount(); ++row) {
        if (!SameText(ClassRowText(oldDependencies->GetValueByName(row, "FIELD_NAME")), dependence.SrcField)) continue;
        label = ClassRowText(oldDependencies->GetValueByName(row, "LABEL"));
        jsName = ClassRowText(oldDependencies->GetValueByName(row, "JS"));
        position = static_cast<int32_t>(ValueAsInteger(oldDependencies->GetValueByName(row, "POS"), position));
      }
    const Ref<IDataClass> refClass = classes ? classes->GetByName(dependence.RefClass) : nullptr;
    if (!refClass) {
      Log()->LogError(fmt::format("Warning: the dependency of data class {} through field {} on the unknown data "
                                  "class {} is not written",
                                  dataClass->GetName(), dependence.SrcField, dependence.RefClass),
                      "");
      continue;
    }
    DataClassDependencyEdit(transaction, label, jsName, dataClass, dependence.SrcField, refClass, dependence.RefField,
                            dependence.Type, TDataClassTypes::DependencyRelation::IDependOnClasses, position);
  }
}

}  // namespace kz
