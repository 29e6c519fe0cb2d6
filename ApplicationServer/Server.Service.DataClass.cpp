#include "Server.Service.DataClass.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Sorting.h"
#include "Common.Utils.h"
#include "Server.DataClass.h"

namespace kz {

namespace {

constexpr std::string_view kClassClass = "SYS$CLASS";
constexpr std::string_view kTexts = "SYS$BINARIES";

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
    : TDataService(server, session) {}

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

Ref<IData> TDataClassService::DataClassDependencysRead(const Ref<ITransaction>&, const Ref<IDataClass>&,
                                                       TDataClassTypes::DependencyRelation) {
  NotAvailable(ServiceClassName(), "DataClassDependencysRead");
}

void TDataClassService::DataClassDependencyEdit(const Ref<ITransaction>&, const std::string&, const std::string&,
                                                const Ref<IDataClass>&, const std::string&, const Ref<IDataClass>&,
                                                const std::string&, TDataClassTypes::DependencyType,
                                                TDataClassTypes::DependencyRelation, int32_t) {
  NotAvailable(ServiceClassName(), "DataClassDependencyEdit");
}

}  // namespace kz
