/*
 * Builds the complete field list of a data class and names the companion tables that go with its
 * root class. The list starts as a copy of the direct base's normalized fields, takes in the
 * class's own definition, and last gets the version and access system fields if they are not there
 * yet. The base chain, walked once at the start, supplies both the direct base and the root.
 */
#include "Common.ClassUtils.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.Exception.h"
#include "Common.Resources.h"

namespace kz {

namespace {

using DataType = TDataClassField::DataType;
using Kind = TDataClassField::Kind;
using Visibility = TDataClassField::Visibility;

struct TSystemField {
  std::string_view name;
  std::string_view jsName;
  std::string_view label;
  Kind kind;
  DataType dataType;
  int32_t size;
  bool must;
  bool inSearch;
  std::string_view description;
};

// CreateNormalizedFields looks only for VER to decide whether this whole group is present, so that
// row must stay; ACSUSR plays the same part in the access table.
const TSystemField kVersionFields[] = {
    {"VER", "", resDocumentVersionID, Kind::Data, DataType::dtFixString, 32, true, false, ""},
    {"VERC", "versionCreator", resDocumentVersionCreatorID, Kind::Data, DataType::dtFixString, 32, false, true, ""},
    {"VERD", "versionDate", resDocumentVersionDate, Kind::Data, DataType::dtDateTime, 0, true, false, ""},
    {"WVER", "", resDocumentWorkingVersionID, Kind::Data, DataType::dtFixString, 32, true, false, ""},
    {"WVERC", "", resDocumentWorkingVersionCreatorID, Kind::Data, DataType::dtFixString, 32, false, true, ""},
    {"WVERD", "", resDocumentWorkingVersionDate, Kind::Data, DataType::dtDateTime, 0, true, false, ""},
    {"MAJOR", "versionMajor", resVersionMajor, Kind::Data, DataType::dtInteger, 0, true, true, ""},
    {"MINOR", "versionMinor", resVersionMinor, Kind::Data, DataType::dtInteger, 0, true, true, ""},
};

const TSystemField kAccessFields[] = {
    {"ACSUSR", "", resRecordAccessUser, Kind::Data, DataType::dtFixString, 32, false, false, resRecordAccessUser},
    {"ACSDAT", "", resRecordAccessDate, Kind::Data, DataType::dtDateTime, 0, false, false, resRecordAccessDate},
    {"ACSSTAT", "", resRecordAccessStatus, Kind::Calculated, DataType::dtInteger, 0, false, false,
     resRecordAccessStatus},
};

void AppendSystemField(TClassFields& list, const TSystemField& field, const std::string& source) {
  Visibility visibility;
  if (field.inSearch) visibility = Visibility{TDataClassField::VisibilityFlag::inSearch};
  // Only the access status has a default.
  const Variant defaultValue = field.kind == Kind::Calculated ? Variant(int32_t(0)) : Variant();
  list.Add(std::string(field.name), std::string(field.jsName), std::string(field.label), field.kind, field.dataType,
           defaultValue, field.size, 0, field.must, false, -1, visibility, std::string(field.description), false,
           source, false);
}

}  // namespace

// Returns the class itself first and its root last: for C based on B based on A the result is C,
// B, A. A null class gives an empty chain.
std::vector<Ref<IDataClass>> BaseClassChain(const Ref<IDataClass>& dataClass) {
  std::vector<Ref<IDataClass>> chain;
  std::unordered_set<const TObject*> seen;
  for (Ref<IDataClass> current = dataClass; current; current = current->GetBaseClass()) {
    // Meeting the same object twice means a cycle, which would otherwise keep the loop running
    // forever. With A based on B and B on A, the third step finds A again and raises.
    if (!seen.insert(current->_obj()).second)
      throw EServerError("TDataClass", "BaseClass", 0, TErrorSeverity::esError,
                         "The base classes of data class " + dataClass->GetName() + " form a cycle through " +
                             current->GetName());
    chain.push_back(current);
  }
  return chain;
}

Ref<TClassFields> CreateNormalizedFields(const Ref<IDataClass>& dataClass) {
  const std::vector<Ref<IDataClass>> chain = BaseClassChain(dataClass);
  const std::string name = dataClass->GetName();
  Ref<TClassFields> list = TClassFields::NewCounted(name);
  if (chain.size() > 1) {
    list->Assign(*chain[1]->GetNormalizedFields());
    // Set after the copy, so that the list carries this class's name and not the base's.
    list->SetDataClass(name);
  }
  TClassDefinition* definition = dataClass->GetDefinition();
  // Runs before the system fields are tested for, so a VER or ACSUSR field from the class's own
  // definition also keeps its group from being added.
  TClassFields::NormalizeFields(definition->GetName(), *definition->GetFields(), *list);

  if (dataClass->IsDocumentClass() && !list->ByName("VER")) {
    std::string source;
    for (const Ref<IDataClass>& link : chain)
      if (link->IsDocumentClass()) {
        source = link->GetName();
        break;
      }
    for (const TSystemField& field : kVersionFields) AppendSystemField(*list, field, source);
  }
  if (dataClass->IsMonitoredUserAccess() && !list->ByName("ACSUSR")) {
    // Access fields name the root's companion table as their source, so a class derived from root
    // DOC gets the same table as DOC itself.
    const std::string source = CompanionTableName(chain.back()->GetName(), TCompanionTable::ctAccess);
    for (const TSystemField& field : kAccessFields) AppendSystemField(*list, field, source);
  }
  return list;
}

std::string CompanionTableName(std::string_view rootTable, TCompanionTable kind) {
  static constexpr std::string_view kSuffixes[] = {"$V", "$F", "$A"};
  std::string name(rootTable);
  // The enum value is the array index, so the values of TCompanionTable must run from 0 to 2 in
  // suffix order. Root DOC with value 2 gives DOC$A.
  name += kSuffixes[static_cast<size_t>(kind)];
  return name;
}

std::string CompanionTableName(const Ref<IDataClass>& dataClass, TCompanionTable kind) {
  const Ref<IDataClass> root = dataClass->GetRootClass();
  // A class that reports no root counts as its own root.
  return CompanionTableName((root ? root : dataClass)->GetName(), kind);
}

}  // namespace kz
