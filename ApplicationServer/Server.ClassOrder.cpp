// GetClassDeps and SortClasses (see Server.ClassOrder.h).
#include "Server.ClassOrder.h"

#include <algorithm>

#include "Common.Containers.h"
#include "Common.Data.h"
#include "Common.Text.h"
#include "Common.Variant.h"

namespace kz {

namespace {

// The text of a cell: empty for no value and for a value that has no text.
std::string CellText(const Ref<IData>& rows, int32_t row, std::string_view field) {
  try {
    return VarToDisplayText(rows->GetValueByName(row, field));
  } catch (const Exception&) {
    return {};
  }
}

}  // namespace

std::vector<std::string> GetClassDeps(const Ref<IDataClass>& dataClass, const Ref<IData>& dependencyRows) {
  std::vector<std::string> names;
  // The list is still empty here, so the base class needs no test for a repetition.
  if (const Ref<IDataClass> base = dataClass->GetBaseClass()) names.push_back(base->GetName());
  if (!dependencyRows) return names;
  const std::string className = dataClass->GetName();
  for (int32_t row = 0; row < dependencyRows->GetRecordsCount(); ++row) {
    // The owner is matched without letter case, but the repetition test below compares exactly:
    // with a base class "Doc", a row naming "Doc" adds nothing, while "DOC" becomes a second
    // entry.
    if (!SameText(CellText(dependencyRows, row, "CLASS_NAME"), className)) continue;
    std::string referenced = CellText(dependencyRows, row, "REF_CLASS_NAME");
    if (std::find(names.begin(), names.end(), referenced) == names.end()) names.push_back(std::move(referenced));
  }
  return names;
}

void SortClasses(const Ref<IDataClasses>& classes, const Ref<IData>& dependencyRows,
                 std::vector<Ref<IDataClass>>& list) {
  TNamedTopologicalSort<Ref<IDataClass>> sort;
  const int32_t count = classes->Count();
  // Every class becomes a node before the first dependency is added, so a class may depend on one
  // that stands later in the registry.
  for (int32_t index = 0; index < count; ++index) {
    const Ref<IDataClass> dataClass = classes->Get(index);
    sort.AddNode(dataClass->GetName(), dataClass);
  }
  for (int32_t index = 0; index < count; ++index) {
    const Ref<IDataClass> dataClass = classes->Get(index);
    // GetClassDeps keeps an empty name for a row without REF_CLASS_NAME. It is dropped here, since
    // the sort would otherwise report it as an unknown class.
    for (const std::string& name : GetClassDeps(dataClass, dependencyRows))
      if (!name.empty()) sort.AddDependency(dataClass->GetName(), name);
  }
  sort.Sort(list);
}

}  // namespace kz
