/*
 * Implements the in-memory schema model: columns, indices, constraints and tables, the five table
 * lists of a schema, and the findings of a verification. A build starts at a schema method, which
 * picks a list, puts a table into it and hands that table to BuildSchemaTable; verification and
 * difference are passed on to VerifySchema and ApplySchemaDifference. Text travels another way:
 * StringToObject and ObjectToString work on the properties named in the GetClassInfo methods, and
 * lists gain items through _Add. Lists count their items, while the pointers back to a list or
 * schema are plain and have to be cleared by the destructors and Clear methods here.
 */
#include "Common.Query.Schema.h"

#include <utility>

#include "Common.Text.h"
#include "Common.Utils.h"

namespace kz {

namespace {

using TDataType = TDataClassField::DataType;

// The value names of the enumerations of Common.Types that schema objects
// publish. They are kept here, not behind a public EnumTypeInfoOf, so that
// the types' own unit stays free to give them one.
const TEnumTypeInfo kDataTypeNames{
    "TDataClassField.DataType",
    {"dtSpec",     "dtBoolean",   "dtInteger", "dtLargeint", "dtNumeric",  "dtCurrency",  "dtFloat",
     "dtDouble",   "dtFMTBcd",    "dtDate",    "dtTime",     "dtDateTime", "dtFixString", "dtVarString",
     "dtPassword", "dtHyperLink", "dtMemo",    "dtRichText", "dtBlob",     "dtImage",     "dtObject"}};
// Position is the value: EnumMember hands over bare ordinals, so the names have to stand in the
// order of the enumeration's values, counted from 0. A name inserted or moved shifts the meaning
// of those after it.
const TEnumTypeInfo kUpdateRuleNames{
    "TSchemaConstraintUpdateRule",
    {"scrUpdateNoAction", "scrUpdateCascade", "scrUpdateSetNull", "scrUpdateSetDefault", "scrUpdateRestrict"}};
const TEnumTypeInfo kDeleteRuleNames{
    "TSchemaConstraintDeleteRule",
    {"scrDeleteNoAction", "scrDeleteCascade", "scrDeleteSetNull", "scrDeleteSetDefault", "scrDeleteRestrict"}};

// A published enumeration held in a data member, under the given names.
template <class C, class E>
TPropertyInfo EnumMember(std::string name, E C::*member, const TEnumTypeInfo& type) {
  // Needed for enumerations without an EnumTypeInfoOf of their own: the property is put together
  // by hand from a member pointer and a name table, and values cross as int64_t ordinals.
  TPropertyInfo p;
  p.Name = std::move(name);
  p.Kind = TPropertyKind::tkEnumeration;
  // Only the address is kept, so the name table must outlive the property. The tables above are
  // namespace-scope constants and do.
  p.EnumType = &type;
  // The member pointer is captured by value because the lambda runs long after this call has
  // returned. The static_cast does not check the object: the property may only be used on a C.
  p.GetOrdinal = [member](const TObject& o) -> int64_t {
    return static_cast<int64_t>(static_cast<const C&>(o).*member);
  };
  // No range check takes place here, so v must already be a valid ordinal of E.
  p.SetOrdinal = [member](TObject& o, int64_t v) { static_cast<C&>(o).*member = static_cast<E>(v); };
  return p;
}

}  // namespace

// The pointer parameter is unnamed and never read; its type alone selects this overload, so a null
// pointer will do. The names follow the declaration of TSchemaVerifyError, from mdvNone at 0 to
// mdvMismatchedConstraint at 14, and a new kind has to be added at the same place in both.
const TEnumTypeInfo& EnumTypeInfoOf(TSchemaVerifyError*) {
  static const TEnumTypeInfo info{
      "TSchemaVerifyError",
      {"mdvNone", "mdvMissingTable", "mdvMissingVersionTable", "mdvMissingAccessTable", "mdvMissingField",
       "mdvRedundantField", "mdvCompatibleFieldType", "mdvMismatchedFieldType", "mdvMismatchedFieldMust",
       "mdvMissingIndex", "mdvRedundantIndex", "mdvMismatchedIndex", "mdvMissingConstraint", "mdvRedundantConstraint",
       "mdvMismatchedConstraint"}};
  return info;
}

// ---------------------------------------------------------------------------
// Items

TSchemaField::TSchemaField(TDataType dataType, std::string name, int32_t size, int32_t scale, bool isMust,
                           const Variant& defaultValue, std::string description)
    : fSchemaFields(nullptr),
      fDataType(dataType),
      fName(std::move(name)),
      fDescription(std::move(description)),
      fScale(scale),
      fSize(size),
      fIsMust(isMust),
      fDefault(defaultValue) {}

// The property table is a function-local static, built on the first call and shared by all
// columns. fDescription is not among the properties, so a column's description does not travel
// with them.
const TClassInfo* TSchemaField::GetClassInfo() const {
  using F = TSchemaField;
  static const TClassInfo info(nullptr, {
                                            EnumMember("__dataType", &F::fDataType, kDataTypeNames),
                                            Published<F>("__name", &F::fName, &F::fName),
                                            Published<F>("__scale", &F::fScale, &F::fScale),
                                            Published<F>("__size", &F::fSize, &F::fSize),
                                            Published<F>("__isMust", &F::fIsMust, &F::fIsMust),
                                            Published<F>("__default", &F::fDefault, &F::fDefault),
                                        });
  return &info;
}

// Column order counts in the result: the columns A and B give "A,B", while B and A give "B,A".
std::string TSchemaIndex::FieldsText() const { return TStringArrayHelper::Join(fFields, ","); }

Variant TSchemaIndex::GetFieldsArray() const {
  // An index without columns is published as an empty Variant, not as an array of length zero.
  if (fFields.empty()) return Variant();
  return TVarUtils::StringArrayToVariantArray(fFields);
}

// Takes the property value in three shapes: no value leaves the index without columns, a single
// value becomes its one column, and an array gives one column per element in array order.
void TSchemaIndex::SetFieldsArray(const Variant& value) {
  // Emptied before the value is looked at, so the new columns replace the old ones and a missing
  // value still clears them.
  fFields.clear();
  if (!VarHasValue(value)) return;
  if (!value.IsArray()) {
    fFields.push_back(VarToStr(value));
    return;
  }
  // Both bounds are inclusive and come from the array itself, so it need not start at 0: bounds 1
  // and 3 give three columns. A high bound below the low one adds nothing.
  for (int32_t i = value.ArrayLowBound(), high = value.ArrayHighBound(); i <= high; ++i)
    fFields.push_back(VarToStr(value.GetElement(i)));
}

const TClassInfo* TSchemaIndex::GetClassInfo() const {
  using I = TSchemaIndex;
  // The columns go through the accessor pair because the property carries a Variant, while fFields
  // is an array of strings.
  static const TClassInfo info(nullptr,
                               {
                                   Published<I>("__name", &I::fName, &I::fName),
                                   Published<I>("__fields", &I::GetFieldsArray, &I::SetFieldsArray).AsDynArray(),
                                   Published<I>("__isUnique", &I::fIsUnique, &I::fIsUnique),
                               });
  return &info;
}

// Both rules use EnumMember with the name tables at the top of the file. The three key flags are
// independent properties, and nothing here enforces that just one of them is set.
const TClassInfo* TSchemaConstraint::GetClassInfo() const {
  using C = TSchemaConstraint;
  static const TClassInfo info(nullptr, {
                                            Published<C>("__name", &C::fName, &C::fName),
                                            Published<C>("__tableName", &C::fTableName, &C::fTableName),
                                            Published<C>("__fieldName", &C::fFieldName, &C::fFieldName),
                                            Published<C>("__refTableName", &C::fRefTableName, &C::fRefTableName),
                                            Published<C>("__refFieldName", &C::fRefFieldName, &C::fRefFieldName),
                                            EnumMember("__updateRule", &C::fUpdateRule, kUpdateRuleNames),
                                            EnumMember("__deleteRule", &C::fDeleteRule, kDeleteRuleNames),
                                            Published<C>("__isPrimaryKey", &C::fIsPrimaryKey, &C::fIsPrimaryKey),
                                            Published<C>("__isForeignKey", &C::fIsForeignKey, &C::fIsForeignKey),
                                            Published<C>("__isUniqueKey", &C::fIsUniqueKey, &C::fIsUniqueKey),
                                        });
  return &info;
}

// ---------------------------------------------------------------------------
// Lists

TObject* TSchemaFields::_Add() {
  // The new column is bound to this list and holds the defaults of its class; the caller fills it
  // afterwards. The returned pointer is not counted, the list's own reference keeps the column
  // alive.
  TSchemaField* field = Create<TSchemaField>(this);
  fList.Add(field);
  return field;
}

TSchemaField* TSchemaFields::Find(std::string_view name) const {
  // A linear search in insertion order, so the first match wins. Columns that came in through
  // Append are searched too, although they name another list as theirs.
  for (TSchemaField* field : fList)
    if (SameText(field->GetName(), name)) return field;
  return nullptr;
}

TSchemaField* TSchemaFields::Add(std::string_view name, TDataClassField::DataType dataType, int32_t size, int32_t scale,
                                 bool isMust, const Variant& defaultValue) {
  // The other arguments are ignored when the name is taken: adding "id" as a string after "ID" as
  // an integer returns the integer column. A caller that needs the new values must check what it
  // gets back.
  if (TSchemaField* existing = Find(name)) return existing;
  TSchemaField* field = Create<TSchemaField>(this);
  field->fName = std::string(name);
  field->fDataType = dataType;
  field->fSize = size;
  field->fScale = scale;
  field->fIsMust = isMust;
  field->fDefault = defaultValue;
  fList.Add(field);
  return field;
}

TObject* TSchemaIndices::_Add() {
  TSchemaIndex* index = Create<TSchemaIndex>(this);
  fList.Add(index);
  return index;
}

TSchemaIndex* TSchemaIndices::Add(std::string_view name, bool isUnique, const TArrayString& fields) {
  // No search for the name comes first, unlike with columns, so two calls with the same name leave
  // two indices.
  TSchemaIndex* index = Create<TSchemaIndex>(this);
  index->fName = std::string(name);
  index->fIsUnique = isUnique;
  index->fFields = fields;
  fList.Add(index);
  return index;
}

TObject* TSchemaConstraints::_Add() {
  TSchemaConstraint* constraint = Create<TSchemaConstraint>(this);
  fList.Add(constraint);
  return constraint;
}

TSchemaConstraint* TSchemaConstraints::Add(std::string_view name, std::string_view tableName,
                                           std::string_view fieldName, bool isPrimaryKey, bool isForeignKey,
                                           bool isUniqueKey, std::string_view refTableName,
                                           std::string_view refFieldName, TSchemaConstraintUpdateRule updateRule,
                                           TSchemaConstraintDeleteRule deleteRule) {
  // The list knows its schema but not the table it belongs to, so tableName is stored as passed
  // and not compared with anything. The key flags and referenced names are likewise taken as they
  // come.
  TSchemaConstraint* constraint = Create<TSchemaConstraint>(this);
  constraint->fName = std::string(name);
  constraint->fTableName = std::string(tableName);
  constraint->fFieldName = std::string(fieldName);
  constraint->fIsPrimaryKey = isPrimaryKey;
  constraint->fIsForeignKey = isForeignKey;
  constraint->fIsUniqueKey = isUniqueKey;
  constraint->fRefTableName = std::string(refTableName);
  constraint->fRefFieldName = std::string(refFieldName);
  constraint->fUpdateRule = updateRule;
  constraint->fDeleteRule = deleteRule;
  fList.Add(constraint);
  return constraint;
}

TSchemaTable* TSchemaTables::Find(std::string_view name) const {
  for (TSchemaTable* table : fList)
    if (SameText(table->GetTableName(), name)) return table;
  return nullptr;
}

TSchemaTable* TSchemaTables::AddNamed(std::string_view name) {
  // Keeps a list at one entry per name when it is filled by name: "Orders" followed by "ORDERS"
  // yields the same table, still called "Orders", and later additions collect in it.
  if (TSchemaTable* existing = Find(name)) return existing;
  TSchemaTable* table = Add();
  table->SetTableName(std::string(name));
  return table;
}

TSchemaTable* TSchemaTables::Add() {
  // A table is bound to the schema, not to this list, unlike columns, indices and constraints.
  // Once the schema has gone, fSchema is null and a table made here starts out unbound.
  TSchemaTable* table = Create<TSchemaTable>(fSchema);
  fList.Add(table);
  return table;
}

// ---------------------------------------------------------------------------
// TSchemaTable

TSchemaTable::TSchemaTable(TSchema* schema)
    : fSchema(schema),
      fFields(New<TSchemaFields>(schema)),
      fIndices(New<TSchemaIndices>(schema)),
      fConstraints(New<TSchemaConstraints>(schema)) {}

// Delegates to the pointer constructor, which creates the three lists, so a stand-alone table can
// be filled like any other; the typed null says which constructor is meant.
TSchemaTable::TSchemaTable(std::string name) : TSchemaTable(static_cast<TSchema*>(nullptr)) {
  fTableName = std::move(name);
}

TSchemaTable::~TSchemaTable() = default;

// Each of the three lists got its own copy of the schema pointer when the table was constructed,
// so clearing fSchema alone would leave them pointing at a destroyed schema.
void TSchemaTable::ForgetSchema() noexcept {
  fSchema = nullptr;
  fFields->ForgetSchema();
  fIndices->ForgetSchema();
  fConstraints->ForgetSchema();
}

Ref<ISchemaField> TSchemaTable::AddField(std::string_view name, TDataClassField::DataType dataType, int32_t size,
                                         int32_t scale, bool isMust, const Variant& defaultValue) {
  // Wrapping the pointer gives the caller a counted reference of its own beside the list's, so the
  // column stays usable even if the list is cleared.
  return Ref<ISchemaField>(fFields->Add(name, dataType, size, scale, isMust, defaultValue));
}

Ref<ISchemaIndex> TSchemaTable::AddIndex(std::string_view name, bool isUnique, const TArrayString& fields) {
  return Ref<ISchemaIndex>(fIndices->Add(name, isUnique, fields));
}

Ref<ISchemaConstraint> TSchemaTable::AddConstraint(std::string_view name, std::string_view tableName,
                                                   std::string_view fieldName, bool isPrimaryKey, bool isForeignKey,
                                                   bool isUniqueKey, std::string_view refTableName,
                                                   std::string_view refFieldName,
                                                   TSchemaConstraintUpdateRule updateRule,
                                                   TSchemaConstraintDeleteRule deleteRule) {
  return Ref<ISchemaConstraint>(fConstraints->Add(name, tableName, fieldName, isPrimaryKey, isForeignKey, isUniqueKey,
                                                  refTableName, refFieldName, updateRule, deleteRule));
}

const TClassInfo* TSchemaTable::GetClassInfo() const {
  using T = TSchemaTable;
  // The three lists are published with a getter only. They cannot be exchanged through a property;
  // their contents change inside the list objects made by the constructor.
  static const TClassInfo info(nullptr, {
                                            Published<T>("__table", &T::fTableName, &T::fTableName),
                                            Published<T>("__fields", &T::GetFields),
                                            Published<T>("__indices", &T::GetIndices),
                                            Published<T>("__constraints", &T::GetConstraints),
                                        });
  return &info;
}

// ---------------------------------------------------------------------------
// TSchema

TSchema::TSchema(Ref<IDataClass> dataClass)
    : fDataClass(std::move(dataClass)),
      fTables(New<TSchemaTables>(this)),
      fTablesCreate(New<TSchemaTables>(this)),
      fTablesAlter(New<TSchemaTables>(this)),
      fTablesDrop(New<TSchemaTables>(this)),
      fTablesDelete(New<TSchemaTables>(this)) {}

// The delegated constructor creates the five lists. C++ allows no further member initializers
// beside a delegation, hence the assignments in the body.
TSchema::TSchema(Ref<ISession> session, Ref<IStorage> storage, Ref<IDataClass> dataClass)
    : TSchema(std::move(dataClass)) {
  fSession = std::move(session);
  fStorage = std::move(storage);
}

TSchema::~TSchema() {
  // The lists and their tables may be held on by readers after the schema.
  for (TSchemaTables* list :
       {fTables.get(), fTablesCreate.get(), fTablesAlter.get(), fTablesDrop.get(), fTablesDelete.get()}) {
    list->ForgetSchema();
    // This has to happen in the destructor body, while the member references still hold the lists
    // and the tables in them. The test spares a table that was appended from another schema, since
    // Append leaves its back pointer alone.
    for (TSchemaTable* table : *list)
      if (table->GetSchema() == this) table->ForgetSchema();
  }
}

void TSchema::Read() { throw Exception("Schema.Read is not implemented use TransactionSchema.Read"); }

void TSchema::Write() { throw Exception("Schema.Write is not implemented use TransactionSchema.Write"); }

std::string TSchema::DDL() { throw Exception("Schema.DDL is not implemented use TransactionSchema.CreateDDL"); }

template <class F>
void TSchema::ResetTo(TSchemaTables& list, F fill) {
  // Clearing first means that a repeated call replaces the earlier result instead of adding to it.
  list.Clear();
  // The table is in the list before fill runs, so when fill raises, the list keeps that table with
  // whatever it had received, and the former contents are gone.
  fill(*list.Add());
}

// Capturing kinds by reference is fine, as ResetTo calls the function before it returns and does
// not keep it.
void TSchema::Schema_Create(TSchemaKinds kinds) {
  ResetTo(*fTablesCreate, [&](TSchemaTable& table) { SchemaFromDataClass(table, kinds); });
}

void TSchema::Alter(TSchemaKinds kinds) {
  ResetTo(*fTablesAlter, [&](TSchemaTable& table) { SchemaFromDataClass(table, kinds); });
}

void TSchema::Alter(const TArrayString& fieldNames, const TArrayString& indexNames) {
  ResetTo(*fTablesAlter, [&](TSchemaTable& table) { SchemaFromDataClass(table, fieldNames, indexNames); });
}

// The content is built just as for the named form of Alter; only the list it lands in makes it a
// removal.
void TSchema::Drop(const TArrayString& fieldNames, const TArrayString& indexNames) {
  ResetTo(*fTablesDrop, [&](TSchemaTable& table) { SchemaFromDataClass(table, fieldNames, indexNames); });
}

// Does not go through ResetTo, so earlier entries stay: two calls leave two tables, each built in
// full.
void TSchema::Delete() { SchemaFromDataClass(*fTablesDelete->Add(), kAllSchemaKinds); }

void TSchema::SchemaFromDataClass(TSchemaTable& table, TSchemaKinds kinds) {
  // BuildSchemaTable takes the class by reference, so an empty one has to be stopped before the
  // dereference. By then the callers in this class have already put the new, still empty table
  // into its list.
  if (!fDataClass) throw EAssertionFailed("Cannot initialize Schema form Data Class without data class!");
  BuildSchemaTable(*fDataClass, table, kinds);
}

void TSchema::SchemaFromDataClass(TSchemaTable& table, const TArrayString& fieldNames, const TArrayString& indexNames) {
  if (!fDataClass) throw EAssertionFailed("Cannot initialize Schema form Data Class without data class!");
  BuildSchemaTable(*fDataClass, table, fieldNames, indexNames);
}

Ref<ISchemaVerifies> TSchema::Verify() { return VerifySchema(*this); }

Ref<ISchema> TSchema::Difference(const Ref<ISchemaVerifies>& verifies, TSchemaKinds kinds, bool /*flag*/) {
  // Empty verifies is a valid argument that changes nothing. Verify returns just that for an
  // unsupported schema, so its result can be passed on without a test.
  if (verifies) ApplySchemaDifference(*this, *verifies, kinds);
  return Ref<ISchema>(this);
}

void TSchema::LoadFromString(std::string_view text) {
  // Lists the text leaves out (empty ones are not written) must not keep
  // what they held.
  for (TSchemaTables* list :
       {fTables.get(), fTablesCreate.get(), fTablesAlter.get(), fTablesDrop.get(), fTablesDelete.get()})
    list->Clear();
  // Runs after the lists were emptied, so if reading raises, the former tables are not restored.
  // fSupported is not reset beforehand.
  StringToObject(text, this, kJsonReadOptions);
}

std::string TSchema::SaveToString() { return ObjectToString(this, kJsonWriteOptions); }

const TClassInfo* TSchema::GetClassInfo() const {
  using S = TSchema;
  // Session, storage and data class are not published: a schema loaded from text goes on with
  // those it was constructed with.
  static const TClassInfo info(nullptr, {
                                            Published<S>("__supported", &S::fSupported, &S::fSupported),
                                            Published<S>("__tables", &S::GetTables),
                                            Published<S>("__create", &S::GetTablesCreate),
                                            Published<S>("__alter", &S::GetTablesAlter),
                                            Published<S>("__drop", &S::GetTablesDrop),
                                            Published<S>("__delete", &S::GetTablesDelete),
                                        });
  return &info;
}

// ---------------------------------------------------------------------------
// Verification results

const TClassInfo* TSchemaVerify::GetClassInfo() const {
  using V = TSchemaVerify;
  // The column, index or constraint of a finding is not published, which is why findings read back
  // from text have none. The kind can use Published directly because its enumeration has an
  // EnumTypeInfoOf.
  static const TClassInfo info(nullptr, {
                                            Published<V>("__name", &V::fName, &V::fName),
                                            Published<V>("__kind", &V::fKind, &V::fKind),
                                            Published<V>("__description", &V::fDescription, &V::fDescription),
                                        });
  return &info;
}

TSchemaVerifies::TSchemaVerifies(Ref<ISession> session, Ref<IStorage> storage, Ref<IDataClass> dataClass)
    : fSession(std::move(session)), fStorage(std::move(storage)), fDataClass(std::move(dataClass)) {}

// Findings may be held by others beyond the life of this list, so they must drop their pointer to
// it before it goes.
TSchemaVerifies::~TSchemaVerifies() { Clear(); }

void TSchemaVerifies::Clear() {
  // Has to come before fList.Clear(), which gives up the list's references and may destroy the
  // findings.
  for (TSchemaVerify* finding : fList)
    if (finding->fSchemaVerifies == this) finding->ForgetList();
  fList.Clear();
}

// Records one finding and sorts the object it concerns into the typed reference that fits. That
// reference is counted, so the column, index or constraint lives as long as the finding, even when
// its own list is cleared.
Ref<ISchemaVerify> TSchemaVerifies::Add(std::string_view name, TSchemaVerifyError kind, std::string_view description,
                                        const Ref<IBaseInterface>& object) {
  TSchemaVerify* finding = Create<TSchemaVerify>(this);
  fList.Add(finding);
  finding->fName = std::string(name);
  finding->fKind = kind;
  finding->fDescription = std::string(description);
  TObject* target = ObjectOf(object);
  // The three classes are final and unrelated, so at most one cast succeeds. A null target fails
  // them all and leaves the finding without an object.
  if (auto* field = dynamic_cast<TSchemaField*>(target))
    finding->fField = Ref<ISchemaField>(field);
  else if (auto* index = dynamic_cast<TSchemaIndex*>(target))
    finding->fIndex = Ref<ISchemaIndex>(index);
  else if (auto* constraint = dynamic_cast<TSchemaConstraint*>(target))
    finding->fConstraint = Ref<ISchemaConstraint>(constraint);
  return Ref<ISchemaVerify>(finding);
}

// One blocking finding is enough, and the search stops there. With mdvMissingIndex and
// mdvMismatchedFieldMust the result is true; add mdvMissingField and it is false. Without findings
// it is true.
bool TSchemaVerifies::IsOperational() {
  using enum TSchemaVerifyError;
  for (TSchemaVerify* finding : fList) {
    switch (finding->GetKind()) {
      case mdvMissingTable:
      case mdvMissingVersionTable:
      case mdvMissingAccessTable:
      case mdvMissingField:
      case mdvMismatchedFieldType:
        return false;
      // Kinds not listed above count as harmless to operation, and so would a newly added one
      // until it gets a case here.
      default:
        break;
    }
  }
  return true;
}

std::string TSchemaVerifies::Description() {
  std::string text;
  for (TSchemaVerify* finding : fList) {
    text += finding->GetDescription();
    // Added after the last description too, so "A" and "B" give "A\r\nB\r\n", and a finding with
    // an empty description still takes up a line.
    text += "\r\n";
  }
  return text;
}

void TSchemaVerifies::Difference(const Ref<ISchema>& schema, TSchemaKinds kinds, bool flag) {
  // The work is done by the schema given, which need not be the one these findings came from. An
  // empty reference is ignored, and the schema returned by the call is dropped.
  if (schema) schema->Difference(Ref<ISchemaVerifies>(this), kinds, flag);
}

void TSchemaVerifies::LoadFromString(std::string_view text) {
  // Loading fills the list through _Add, which only appends, so the old findings have to go first.
  Clear();
  StringToObject(text, this, kJsonReadOptions);
}

std::string TSchemaVerifies::SaveToString() { return ObjectToString(this, kJsonWriteOptions); }

TObject* TSchemaVerifies::_Add() {
  // Starts as mdvNone with empty texts and no object; name, kind and description are set
  // afterwards through the published properties.
  TSchemaVerify* finding = Create<TSchemaVerify>(this);
  fList.Add(finding);
  return finding;
}

}  // namespace kz
