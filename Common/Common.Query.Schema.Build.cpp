/*
 * Turns a data class definition into the column, constraint and index entries of a schema table.
 * Both BuildSchemaTable overloads drive one TTableBuilder, which checks a name against the
 * identifier rule before it adds the entry that carries it. One overload selects by schema kind
 * and accepts a class without a definition; the other selects by field and index name and throws
 * for a name the class does not define itself. CalcLookupKeyFieldSource and IsDetailsMasterField
 * supply the target table and the delete rule of lookup foreign keys.
 */
#include "Common.Query.Schema.h"

#include <fmt/format.h>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.ClassIndices.h"
#include "Common.Text.h"

namespace kz {

namespace {

using TDataType = TDataClassField::DataType;
using enum TSchemaKind;

// No key built here asks for an update action. Cascading deletes are kept for the link to the base
// class and for the master field of a detail class.
constexpr auto kUpdateNoAction = TSchemaConstraintUpdateRule::scrUpdateNoAction;
constexpr auto kDeleteNoAction = TSchemaConstraintDeleteRule::scrDeleteNoAction;
constexpr auto kDeleteCascade = TSchemaConstraintDeleteRule::scrDeleteCascade;

// What the build of one class's table checks and adds.
class TTableBuilder {
 public:
  // The class name is checked before anything is added, so SetName and the constraint entries can
  // use it unchecked. The builder keeps references to the class and the table, and both must
  // outlive it.
  TTableBuilder(IDataClass& dataClass, TSchemaTable& table)
      : fClassName(dataClass.GetName()), fDataClass(dataClass), fTable(table) {
    Check("table", fClassName);
  }

  const std::string& ClassName() const { return fClassName; }

  void SetName() { fTable.SetTableName(fClassName); }

  void AddColumn(const std::string& name, TDataType type, int32_t size, int32_t scale, bool must,
                 const Variant& defaultValue) {
    Check("column", name);
    fTable.GetFields()->Add(name, type, size, scale, must, defaultValue);
  }

  // The three flags in a constraint entry mean primary, foreign and unique, in that order. The key
  // is on "ID" whether or not the column itself is added in the same build.
  void AddPrimaryKey(const std::string& name) {
    Check("constraint", name);
    fTable.GetConstraints()->Add(name, fClassName, "ID", true, false, false, "", "", kUpdateNoAction, kDeleteNoAction);
  }

  // The target names come from another class, so they are checked here along with the key's own
  // name and column.
  void AddForeignKey(const std::string& name, const std::string& field, const std::string& refTable,
                     const std::string& refField, TSchemaConstraintDeleteRule deleteRule) {
    Check("constraint", name);
    Check("column", field);
    Check("referenced table", refTable);
    Check("referenced column", refField);
    fTable.GetConstraints()->Add(name, fClassName, field, false, true, false, refTable, refField, kUpdateNoAction,
                                 deleteRule);
  }

  void AddUniqueKey(const std::string& name, const std::string& field) {
    Check("constraint", name);
    Check("column", field);
    fTable.GetConstraints()->Add(name, fClassName, field, false, false, true, "", "", kUpdateNoAction, kDeleteNoAction);
  }

  // Columns are checked while they are collected, so one bad column name throws before the index
  // is added. Their order is kept.
  void AddIndex(const TClassIndex& index) {
    Check("index", index.GetName());
    TArrayString columns;
    const TStrings& fields = index.GetFields();
    for (int32_t i = 0; i < fields.Count(); ++i) {
      Check("index column", fields.Get(i));
      columns.push_back(fields.Get(i));
    }
    fTable.GetIndices()->Add(index.GetName(), index.IsUnique(), columns);
  }

  // The column of a field (when `column`), its lookup foreign key and its
  // unique key, with constraint names built on `prefix`.
  void AddField(const TClassField& field, const std::string& prefix, bool column, bool foreignKeys, bool uniqueKeys) {
    // With a lookup CUSTOMER that shows NAME and is not held by reference, the record gets
    // CUSTOMER and CUSTOMER_NAME. The display copy is nullable and has no default, even when the
    // lookup itself must have a value.
    const std::string& name = field.GetName();
    if (column)
      AddColumn(name, field.GetDataType(), field.GetSize(), field.GetScale(), field.IsMust(), field.GetDefaultValue());
    // A lookup not held by reference keeps its display values in the record,
    // under the names of the class's normalized fields.
    if (column && field.IsLookup() && !field.IsLookupByReference() && !field.IsSystem())
      for (const TClassField* shown : *field.GetLookUp()->GetFields())
        AddColumn(name + "_" + shown->GetName(), shown->GetDataType(), shown->GetSize(), shown->GetScale(), false,
                  Variant());
    // Prefix ORDERS and field CUSTOMER give FK_ORDERS_CUSTOMER. The joined name goes through
    // Check, so the length limit applies to the whole of it and not just to the field name.
    if (foreignKeys && field.IsLookupByReference()) {
      const TClassFieldLookupDefinition& lookup = *field.GetLookUp();
      AddForeignKey("FK_" + prefix + "_" + name, name, CalcLookupKeyFieldSource(field), lookup.GetKeyField(),
                    IsDetailsMasterField(fDataClass, field) ? kDeleteCascade : kDeleteNoAction);
    }
    // Exactly "ID": another spelling is not the identifier column.
    if (uniqueKeys && field.IsUnique() && name != "ID") AddUniqueKey("UK_" + prefix + "_" + name, name);
  }

 private:
  // Every name that reaches DDL text passes the one identifier rule.
  void Check(std::string_view what, const std::string& name) const {
    if (TClassField::IsPlainIdentifier(name)) return;
    throw Exception(fmt::format(
        "Schema of data class {}: the {} name \"{}\" is not a valid SQL identifier; use letters, digits, _ and $, "
        "not a digit first, at most {} characters.",
        fClassName, what, name, TClassField::kMaxNameLength));
  }

  std::string fClassName;
  IDataClass& fDataClass;
  TSchemaTable& fTable;
};

}  // namespace

// The order matters: SYS$A$B becomes A$B and then A_B. Replacing every $ first would leave no SYS$
// to remove and give SYS_A_B.
std::string SchemaConstraintStem(std::string_view className) {
  std::string stem(className);
  ReplaceAll(stem, "SYS$", "");
  ReplaceAll(stem, "$", "_");
  return stem;
}

// Finds the table a lookup's foreign key must point to. Each class table has its own "ID", so that
// key is in the lookup class's table; for another key the field's own source decides.
std::string CalcLookupKeyFieldSource(const TClassField& field) {
  const TClassFieldLookupDefinition* lookup = field.GetLookUp();
  if (!lookup) throw EAssertionFailed(fmt::format("Field {} has no lookup definition", field.GetName()));
  if (lookup->GetKeyField() == "ID") return lookup->GetDataClass();
  // The class object is needed only for keys other than "ID", so an "ID" lookup resolves even
  // while its class is not initialized.
  Ref<IDataClass> lookupClass = lookup->GetDataClassObject();
  if (!lookupClass)
    throw EAssertionFailed("LookUp.DataClass object not initialized. Expecting class " + lookup->GetDataClass());
  TClassFields* fields = lookupClass->GetFields();
  const TClassField* key = fields ? fields->ByName(lookup->GetKeyField()) : nullptr;
  if (!key)
    throw Exception(fmt::format("Key field {} for lookup {} does not exist in lookup class {}", lookup->GetKeyField(),
                                field.GetName(), lookup->GetDataClass()));
  return key->GetSource();
}

// Walks from the class itself towards its root and returns the nearest class that knows the field,
// or null when none does.
Ref<IDataClass> GetFieldDataClass(const Ref<IDataClass>& dataClass, std::string_view fieldName) {
  for (Ref<IDataClass> current = dataClass; current; current = current->GetBaseClass()) {
    TClassFields* fields = current->GetFields();
    if (fields && fields->ByName(fieldName)) return current;
  }
  return nullptr;
}

// The match is on the target class and key, not on the field's name, so two by-reference lookups
// to the same master and key both count as master fields.
bool IsDetailsMasterField(IDataClass& dataClass, const TClassField& field) {
  if (!field.IsLookupByReference()) return false;
  const TClassFieldLookupDefinition& lookup = *field.GetLookUp();
  Ref<IDataClassDependencies> dependencies = dataClass.GetIDependOnClasses();
  if (!dependencies) return false;
  const int32_t count = dependencies->Count();
  for (int32_t i = 0; i < count; ++i) {
    Ref<IDataClassDependency> dependency = dependencies->Get(i);
    if (dependency->Type() == TDataClassTypes::DependencyType::MasterDetailDependency &&
        dependency->RefDataClass() == lookup.GetDataClass() && dependency->RefField() == lookup.GetKeyField())
      return true;
  }
  return false;
}

// sdkConstraints stands for all three sorts of key, while the single kinds pick one sort each.
// Columns and indices have kinds of their own.
void BuildSchemaTable(IDataClass& dataClass, TSchemaTable& table, TSchemaKinds kinds) {
  TTableBuilder builder(dataClass, table);
  const std::string& className = builder.ClassName();
  const std::string stem = SchemaConstraintStem(className);
  const bool columns = kinds.Contains(sdkTable);
  const bool all = kinds.Contains(sdkConstraints);
  const bool primaryKeys = all || kinds.Contains(sdkPrimaryKeys);
  const bool foreignKeys = all || kinds.Contains(sdkForeignKeys);
  const bool uniqueKeys = all || kinds.Contains(sdkUniqueKeys);

  // Without sdkTable neither the name nor a column is written, and the table keeps the name it
  // came with.
  if (columns) builder.SetName();
  // A class named SYS$USER gets the key PK_USER. The link to a base class below is FK_USER, and
  // its cascade removes the derived row when the base row with the same ID is deleted.
  if (primaryKeys) builder.AddPrimaryKey("PK_" + stem);
  if (foreignKeys)
    if (Ref<IDataClass> base = dataClass.GetBaseClass())
      builder.AddForeignKey("FK_" + stem, "ID", base->GetName(), "ID", kDeleteCascade);
  // Fixed, whatever the definition says about its own "ID".
  if (columns) builder.AddColumn("ID", TDataType::dtFixString, 32, 0, true, Variant());

  // A class without a definition is no error here: it keeps the name, keys and ID column added
  // above.
  const TClassDefinition* definition = dataClass.GetDefinition();
  if (!definition) return;
  for (const TClassField* field : *definition->GetFields())
    if (!field->IsCalculated()) builder.AddField(*field, stem, columns, foreignKeys, uniqueKeys);
  if (kinds.Contains(sdkIndices))
    for (const TClassIndex* index : *definition->GetIndices()) builder.AddIndex(*index);
}

void BuildSchemaTable(IDataClass& dataClass, TSchemaTable& table, const TArrayString& fieldNames,
                      const TArrayString& indexNames) {
  TTableBuilder builder(dataClass, table);
  const std::string& className = builder.ClassName();
  builder.SetName();
  const TClassDefinition* definition = dataClass.GetDefinition();
  // Without a definition both lists are null, so any requested name ends in an exception below,
  // while empty requests still give a named table.
  const TClassFields* fields = definition ? definition->GetFields() : nullptr;
  const TClassIndices* indices = definition ? definition->GetIndices() : nullptr;

  for (const std::string& name : fieldNames) {
    const TClassField* field = fields ? fields->ByName(name) : nullptr;
    if (!field) {
      // The request fails either way. The search through the base classes only decides whether the
      // message can say which class to edit.
      Ref<IDataClass> owner = GetFieldDataClass(Ref<IDataClass>(&dataClass), name);
      if (!owner)
        throw Exception(
            fmt::format("Schema alter is not possible. The field {} does not exist in data class {}", name, className));
      throw Exception(fmt::format(
          "Schema alter is not possible. The field {} does not exist in data class {}. It belongs to base data class. "
          "To change it, please edit {}",
          name, className, owner->GetName()));
    }
    // The named form names its keys after the raw class name, not the stem.
    builder.AddField(*field, className, true, true, true);
  }
  // Indices are looked up in the class's own definition only, with no search for an owner among
  // the base classes.
  for (const std::string& name : indexNames) {
    const TClassIndex* index = indices ? indices->GetByName(name) : nullptr;
    if (!index)
      throw Exception(
          fmt::format("Schema alter is not possible. The index {} does not exist in data class {}", name, className));
    builder.AddIndex(*index);
  }
}

}  // namespace kz
