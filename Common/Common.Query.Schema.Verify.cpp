/*
 * Compares the table a data class asks for with the one read from the database, and turns chosen
 * differences into entries for creating, altering and dropping. VerifySchema builds the expected
 * table and hands both to TTableComparison, which walks the expected lists for missing and
 * mismatched items and the actual lists for redundant ones. A missing or mismatched item is
 * recorded with its expected object, a redundant one with its actual object. ApplySchemaDifference
 * later recovers those objects from the findings and files them in the schema's lists.
 */
#include "Common.Query.Schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "Common.ClassUtils.h"
#include "Common.Text.h"

namespace kz {

namespace {

using TDataType = TDataClassField::DataType;
using enum TSchemaVerifyError;
using enum TDataClassField::DataType;

std::string TypeText(TDataType type) { return TDataClassField::DataTypeToStr(type); }

// Keys of the system tables that no class defines and that are never
// reported as redundant.
bool IsBuiltInKeyName(std::string_view name) {
  // Both redundancy passes consult this list, so it covers an index as well as a constraint with
  // one of these names.
  static constexpr std::array<std::string_view, 4> kNames{"FK_CLASS", "FK_CLASS_BASE", "FK_APP", "FK_APP_BASE"};
  return std::any_of(kNames.begin(), kNames.end(),
                     [name](std::string_view builtIn) { return SameText(builtIn, name); });
}

// The constraint as the findings show it.
std::string ConstraintText(const TSchemaConstraint& c) {
  // The stem is for display only: FK_SYS$USER_ROLE is shown as FK_USER_ROLE, while the finding
  // itself is recorded under the full name.
  const std::string name = SchemaConstraintStem(c.GetName());
  std::string text;
  // A constraint that is none of the three sorts throws, since there is no text to show for it.
  if (c.GetIsPrimaryKey())
    text = fmt::format("CONSTRAINT {} PRIMARY KEY ({})", name, c.GetFieldName());
  else if (c.GetIsForeignKey())
    text = fmt::format("CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {} ({})", name, c.GetFieldName(), c.GetRefTableName(),
                       c.GetRefFieldName());
  else if (c.GetIsUniqueKey())
    text = fmt::format("CONSTRAINT {} UNIQUE KEY ({})", name, c.GetFieldName());
  else
    throw Exception(fmt::format("Constraint {} is of unsupported type", c.GetName()));
  // No action is what SQL assumes when the clause is absent, so it adds nothing to the text. The
  // delete rule below is treated the same way.
  switch (c.GetUpdateRule()) {
    case TSchemaConstraintUpdateRule::scrUpdateNoAction:
      break;
    case TSchemaConstraintUpdateRule::scrUpdateCascade:
      text += " ON UPDATE CASCADE";
      break;
    case TSchemaConstraintUpdateRule::scrUpdateSetNull:
      text += " ON UPDATE SET NULL";
      break;
    case TSchemaConstraintUpdateRule::scrUpdateSetDefault:
      text += " ON UPDATE SET DEFAULT";
      break;
    case TSchemaConstraintUpdateRule::scrUpdateRestrict:
      text += " ON UPDATE RESTRICT";
      break;
  }
  switch (c.GetDeleteRule()) {
    case TSchemaConstraintDeleteRule::scrDeleteNoAction:
      break;
    case TSchemaConstraintDeleteRule::scrDeleteCascade:
      text += " ON DELETE CASCADE";
      break;
    case TSchemaConstraintDeleteRule::scrDeleteSetNull:
      text += " ON DELETE SET NULL";
      break;
    case TSchemaConstraintDeleteRule::scrDeleteSetDefault:
      text += " ON DELETE SET DEFAULT";
      break;
    case TSchemaConstraintDeleteRule::scrDeleteRestrict:
      text += " ON DELETE RESTRICT";
      break;
  }
  return text;
}

// Two rules differ in a way that matters: neither side leaves the choice to
// the database (no action, restrict).
template <class R>
bool RulesDiffer(R expected, R actual) {
  // The casts tie this test to the numeric values 0 and 4 in both rule enums, so reordering either
  // enum changes which rules count as lenient. Expected cascade against actual set null differs;
  // expected cascade against actual no action does not.
  auto lenient = [](R rule) { return static_cast<int>(rule) == 0 || static_cast<int>(rule) == 4; };
  return expected != actual && !lenient(expected) && !lenient(actual);
}

// Constraints match by what they are about: primary and unique keys by
// their column, foreign keys by their target alone.
TSchemaConstraint* FindMatchingConstraint(const TSchemaConstraint& c, const TSchemaConstraints& list) {
  // The test treats both sides alike, so it serves to look for an expected constraint among the
  // actual ones and the reverse. The first match wins: several foreign keys with the same target
  // all pair with the same entry.
  for (TSchemaConstraint* x : list) {
    if (x->GetIsPrimaryKey() && c.GetIsPrimaryKey() && SameText(x->GetFieldName(), c.GetFieldName())) return x;
    if (x->GetIsUniqueKey() && c.GetIsUniqueKey() && SameText(x->GetFieldName(), c.GetFieldName())) return x;
    if (x->GetIsForeignKey() && c.GetIsForeignKey() && SameText(x->GetRefTableName(), c.GetRefTableName()) &&
        SameText(x->GetRefFieldName(), c.GetRefFieldName()))
      return x;
  }
  return nullptr;
}

// Indices correspond by their ordered columns; names do not matter.
TSchemaIndex* FindCorrespondingIndex(const TSchemaIndex& index, const TSchemaIndices& list) {
  // Uniqueness is left out of the match on purpose of the callers: Indices can then report a
  // unique and a not-unique index on the same columns as mismatched and not as missing.
  const std::string columns = index.FieldsText();
  for (TSchemaIndex* x : list)
    if (SameText(x->FieldsText(), columns)) return x;
  return nullptr;
}

// The constraint the database made the index for.
bool StandsFor(const TSchemaConstraint& x, const TSchemaIndex& a) {
  // Such an index bears the constraint's name and covers just its one column. For a unique key the
  // index must be unique as well; for the other two sorts that is not asked.
  return (x.GetIsPrimaryKey() || x.GetIsForeignKey() || (x.GetIsUniqueKey() && a.GetIsUnique())) &&
         SameText(x.GetName(), a.GetName()) && a.GetFields().size() == 1 &&
         SameText(a.GetFields().front(), x.GetFieldName());
}

// Accepted gives no finding and Compatible has a finding kind of its own. The other four all
// become a mismatched type and differ only in the sizes or scales their message shows.
enum class TTypeVerdict : uint8_t { Accepted, Compatible, General, Size, NumericScale, CurrencyScale };

// The test has a direction, from the expected type to what may stand in for it: an expected date
// accepts a date-time column, but an expected date-time does not accept a date.
TTypeVerdict CompareTypes(const TSchemaField& e, const TSchemaField& a) {
  const TDataType type = a.GetDataType();
  auto either = [type](std::initializer_list<TDataType> types) {
    return std::find(types.begin(), types.end(), type) != types.end();
  };
  auto accepted = [](bool ok, TTypeVerdict otherwise) { return ok ? TTypeVerdict::Accepted : otherwise; };
  switch (e.GetDataType()) {
    case dtBoolean:
      // A fixed string of exactly one character can hold a boolean, so it counts as a full match.
      return accepted(type == dtBoolean || (type == dtFixString && a.GetSize() == 1), TTypeVerdict::Size);
    case dtInteger:
      if (type == dtInteger) return TTypeVerdict::Accepted;
      // The largest 32-bit integer, 2147483647, has ten digits, so a numeric of size 10 is
      // compatible and one of size 9 is not.
      return type == dtNumeric && a.GetSize() > 9 ? TTypeVerdict::Compatible : TTypeVerdict::General;
    case dtLargeint:
      if (type == dtLargeint) return TTypeVerdict::Accepted;
      // The same reasoning with 64 bits: 9223372036854775807 has 19 digits, so size 18 is too
      // small.
      return type == dtNumeric && a.GetSize() > 18 ? TTypeVerdict::Compatible : TTypeVerdict::General;
    case dtNumeric:
      // A larger column is fine as long as neither number shrinks: for expected size 10 and scale
      // 2, an actual 12 and 4 passes, while 12 and 1 fails on the scale.
      return accepted(type == dtNumeric && a.GetScale() >= e.GetScale() && a.GetSize() >= e.GetSize(),
                      TTypeVerdict::NumericScale);
    case dtCurrency:
      return accepted(type == dtCurrency || (type == dtNumeric && a.GetScale() == 4), TTypeVerdict::CurrencyScale);
    case dtFloat:
      return accepted(either({dtFloat, dtDouble}), TTypeVerdict::General);
    case dtDouble:
      return accepted(type == dtDouble, TTypeVerdict::General);
    case dtDate:
      return accepted(either({dtDate, dtDateTime}), TTypeVerdict::General);
    case dtTime:
      return accepted(either({dtTime, dtDateTime}), TTypeVerdict::General);
    case dtDateTime:
      return accepted(type == dtDateTime, TTypeVerdict::General);
    case dtFixString:
      // Unlike numerics, strings must have exactly the expected size; a longer column is reported
      // too.
      return accepted(type == dtFixString && a.GetSize() == e.GetSize(), TTypeVerdict::Size);
    case dtVarString:
    case dtPassword:
    case dtHyperLink:
      return accepted(either({dtVarString, dtPassword, dtHyperLink}) && a.GetSize() == e.GetSize(), TTypeVerdict::Size);
    case dtMemo:
    case dtRichText:
      // This does not hold in reverse: a memo may be stored in a blob column, but an expected blob
      // or image does not accept a memo.
      return accepted(either({dtMemo, dtRichText, dtBlob, dtImage}), TTypeVerdict::General);
    case dtBlob:
    case dtImage:
      return accepted(either({dtBlob, dtImage}), TTypeVerdict::General);
    case dtSpec:
    case dtFMTBcd:
    case dtObject:
      break;
  }
  // An expected type of dtSpec, dtFMTBcd or dtObject ends here whatever the actual type is, and
  // the exception stops the whole comparison.
  throw Exception(fmt::format("DB driver. Field {} data type is not supported.", a.GetName()));
}

// The comparison of the expected table E with the actual table A.
class TTableComparison {
 public:
  TTableComparison(TSchemaTable& expected, TSchemaTable& actual, TSchemaVerifies& result)
      : fE(expected), fA(actual), fResult(result) {}

  // Constraints must run before RedundantConstraints, which relies on the entries it leaves in
  // fDealt. That list is never cleared, so a comparison object is meant for one run.
  void Run() {
    Columns();
    RedundantColumns();
    Indices();
    RedundantIndices();
    Constraints();
    RedundantConstraints();
  }

 private:
  template <class T>
  void Add(const std::string& name, TSchemaVerifyError kind, const std::string& text, T* object) {
    // The object travels with the finding as a plain interface reference; ApplySchemaDifference
    // casts it back to the column, index or constraint it needs.
    fResult.Add(name, kind, text, Ref<IBaseInterface>(object));
  }

  const std::string& EName() const { return fE.GetTableName(); }
  const std::string& AName() const { return fA.GetTableName(); }

  void Columns() {
    for (TSchemaField* e : *fE.GetFields()) {
      // A missing column gives one finding and is then skipped, as there is nothing to compare it
      // with.
      const TSchemaField* a = fA.GetFields()->Find(e->GetName());
      if (!a) {
        Add(e->GetName(), mdvMissingField,
            fmt::format("Table {} expected field {} ({}) is missing", EName(), e->GetName(), e->GetSize()), e);
        continue;
      }
      // Nullability and type are judged separately, so one column can produce two findings. A
      // difference is reported in both directions.
      if (!e->GetIsMust() && a->GetIsMust())
        Add(e->GetName(), mdvMismatchedFieldMust,
            fmt::format("Table {} expected field {} is nullable (can be without a value), \nbut the actual field is "
                        "not nullable (must have a value)!",
                        EName(), e->GetName()),
            e);
      else if (e->GetIsMust() && !a->GetIsMust())
        Add(e->GetName(), mdvMismatchedFieldMust,
            fmt::format("Table {} expected field {} is not nullable (must have a value), \nbut the actual field is "
                        "nullable (can be without a value)!",
                        EName(), e->GetName()),
            e);
      ColumnType(*e, *a);
    }
  }

  void ColumnType(TSchemaField& e, const TSchemaField& a) {
    const std::string et = TypeText(e.GetDataType());
    const std::string at = TypeText(a.GetDataType());
    switch (CompareTypes(e, a)) {
      case TTypeVerdict::Accepted:
        return;
      case TTypeVerdict::Compatible:
        return Add(e.GetName(), mdvCompatibleFieldType,
                   fmt::format("Table {} expected field {} type is {}, \nbut the actual type is {} (actual type is "
                               "compatible, but might cause problems)",
                               EName(), e.GetName(), et, at),
                   &e);
      case TTypeVerdict::General:
        return Add(e.GetName(), mdvMismatchedFieldType,
                   fmt::format("Table {} expected field {} type is {}, \nbut the actual type is {}", EName(),
                               e.GetName(), et, at),
                   &e);
      case TTypeVerdict::Size:
        return Add(e.GetName(), mdvMismatchedFieldType,
                   fmt::format("Table {} expected field {} type is {} ({}), \nbut the actual type is {} ({})", EName(),
                               e.GetName(), et, e.GetSize(), at, a.GetSize()),
                   &e);
      case TTypeVerdict::NumericScale:
        return Add(e.GetName(), mdvMismatchedFieldType,
                   fmt::format("Table {} expected field {} type is {} (scale {}), but the actual type is {} (scale {})",
                               EName(), e.GetName(), et, e.GetScale(), at, a.GetScale()),
                   &e);
      case TTypeVerdict::CurrencyScale:
        return Add(
            e.GetName(), mdvMismatchedFieldType,
            fmt::format("Table {} expected field {} type is {} (scale 4), \nbut the actual type is {} (scale {})",
                        EName(), e.GetName(), et, at, a.GetScale()),
            &e);
    }
  }

  void RedundantColumns() {
    // The password column of the grantee tables is written by the sessions
    // subsystem, not defined by the class.
    const bool grantees = SameText(EName(), "SYS$GRANTEE") || SameText(EName(), "SYS$DSGRANTEE");
    for (TSchemaField* a : *fA.GetFields()) {
      // Presence is all that counts here, since columns found on both sides were already compared
      // in Columns.
      if (fE.GetFields()->Find(a->GetName())) continue;
      if (grantees && SameText(a->GetName(), "PWD")) continue;
      Add(a->GetName(), mdvRedundantField, fmt::format("Table {} has redundant field {}", EName(), a->GetName()), a);
    }
  }

  void Indices() {
    for (TSchemaIndex* e : *fE.GetIndices()) {
      // Only the columns decide whether an index is present, so an index under another name is not
      // a finding.
      const TSchemaIndex* a = FindCorrespondingIndex(*e, *fA.GetIndices());
      if (!a) {
        Add(e->GetName(), mdvMissingIndex,
            fmt::format("Table {} is missing index {} on field(s) {}", EName(), e->GetName(), e->FieldsText()), e);
      } else if (e->GetIsUnique() != a->GetIsUnique()) {
        Add(e->GetName(), mdvMismatchedIndex,
            fmt::format("Table's {} index {} on field(s) {} is mismatched. ", EName(), e->GetName(), e->FieldsText()) +
                (e->GetIsUnique() ? "Expected unique index, while actual index is not-unique"
                                  : "Expected not-unique index, while actual index is unique"),
            e);
      }
    }
  }

  void RedundantIndices() {
    for (TSchemaIndex* a : *fA.GetIndices()) {
      if (FindCorrespondingIndex(*a, *fE.GetIndices())) continue;
      const TSchemaConstraints& expected = *fE.GetConstraints();
      // The expected constraints are searched, not the actual ones. An index PK_ORDERS on ID is
      // therefore passed over while the class wants that key, but the index of a key the class no
      // longer has is still reported.
      if (std::any_of(expected.begin(), expected.end(), [a](const TSchemaConstraint* x) { return StandsFor(*x, *a); }))
        continue;
      if (IsBuiltInKeyName(a->GetName())) continue;
      Add(a->GetName(), mdvRedundantIndex,
          fmt::format("Table {} has redundant index {} on field(s) {}", AName(), a->GetName(), a->FieldsText()), a);
    }
  }

  bool Dealt(const TSchemaConstraint* c) const { return std::find(fDealt.begin(), fDealt.end(), c) != fDealt.end(); }

  void Constraints() {
    for (TSchemaConstraint* e : *fE.GetConstraints()) {
      // The matching constraint may have a different name, and the name is not compared
      // afterwards, so a renamed key by itself gives no finding.
      TSchemaConstraint* a = FindMatchingConstraint(*e, *fA.GetConstraints());
      if (!a) {
        Add(e->GetName(), mdvMissingConstraint,
            fmt::format("Table {} is missing expected {}.", EName(), ConstraintText(*e)), e);
        fDealt.push_back(e);
        continue;
      }
      // A matched pair already shares a sort of key, so in practice the update and delete rules
      // decide, with the leniency of RulesDiffer.
      const bool mismatched =
          e->GetIsPrimaryKey() != a->GetIsPrimaryKey() || e->GetIsForeignKey() != a->GetIsForeignKey() ||
          e->GetIsUniqueKey() != a->GetIsUniqueKey() || RulesDiffer(e->GetUpdateRule(), a->GetUpdateRule()) ||
          RulesDiffer(e->GetDeleteRule(), a->GetDeleteRule());
      if (mismatched)
        Add(e->GetName(), mdvMismatchedConstraint,
            fmt::format("Table {} constraint {} is mismatched.\nExpected constraint is {}\nActual constraint is   {}",
                        EName(), e->GetName(), ConstraintText(*e), ConstraintText(*a)),
            e);
      // Both partners are recorded, even when they are mismatched, so that a reported pair is not
      // reported again as redundant.
      fDealt.push_back(a);
      fDealt.push_back(e);
    }
  }

  void RedundantConstraints() {
    const TSchemaIndices& expectedIndices = *fE.GetIndices();
    for (TSchemaConstraint* a : *fA.GetConstraints()) {
      if (FindMatchingConstraint(*a, *fE.GetConstraints())) continue;
      // A unique constraint does the work of a unique index: when the class expects a unique index
      // on CODE, an actual UNIQUE KEY (CODE) is not redundant.
      if (a->GetIsUniqueKey() &&
          std::any_of(expectedIndices.begin(), expectedIndices.end(), [a](const TSchemaIndex* e) {
            return e->GetIsUnique() && SameText(e->FieldsText(), a->GetFieldName());
          }))
        continue;
      // Dealt compares pointers, so it skips this very constraint and not another one that merely
      // looks the same.
      if (Dealt(a) || IsBuiltInKeyName(a->GetName())) continue;
      Add(a->GetName(), mdvRedundantConstraint, fmt::format("Table {} has redundant {}.", AName(), ConstraintText(*a)),
          a);
      fDealt.push_back(a);
    }
  }

  TSchemaTable& fE;
  TSchemaTable& fA;
  TSchemaVerifies& fResult;
  // Constraints already reported or matched, by identity.
  std::vector<const TSchemaConstraint*> fDealt;
};

// Only the presence of the table is checked, not its columns. The finding has no object, and
// ApplySchemaDifference passes over both companion kinds.
void CheckCompanionTable(TSchema& schema, TSchemaVerifies& result, const std::string& name, TSchemaVerifyError kind) {
  if (schema.GetTables()->Find(name)) return;
  result.Add(name, kind, fmt::format("Expected table {} is missing", name), nullptr);
}

// The search starts at the base and leaves out the class itself, which lets VerifySchema recognize
// the topmost document class of a chain.
bool AnyBaseIsDocumentClass(IDataClass& dataClass) {
  for (Ref<IDataClass> base = dataClass.GetBaseClass(); base; base = base->GetBaseClass())
    if (base->IsDocumentClass()) return true;
  return false;
}

// What a finding asks of the difference, once `kinds` has selected it.
struct TChange {
  // The pointers are borrowed from the findings, which must stay alive while the changes are
  // applied. Only the pointer that suits Kind is used.
  TSchemaVerifyError Kind = mdvNone;
  TSchemaField* Field = nullptr;
  TSchemaIndex* Index = nullptr;
  TSchemaConstraint* Constraint = nullptr;
};

template <class T, class I>
T* ObjectBehind(const Ref<I>& ref) {
  // The cast gives null for an object of another type, which the caller then treats like a finding
  // without an object.
  return dynamic_cast<T*>(ObjectOf(ref));
}

// The general kind takes every constraint; otherwise the sort of key must have been asked for.
// With only sdkForeignKeys chosen, a missing primary key is passed over.
bool TakesConstraint(TSchemaKinds kinds, const TSchemaConstraint* c) {
  using enum TSchemaKind;
  if (kinds.Contains(sdkConstraints)) return true;
  // Without its object the sort of key is unknown: any constraint kind
  // selects the finding, which then cannot be applied.
  if (!c) return kinds.Contains(sdkPrimaryKeys) || kinds.Contains(sdkForeignKeys) || kinds.Contains(sdkUniqueKeys);
  return (c->GetIsPrimaryKey() && kinds.Contains(sdkPrimaryKeys)) ||
         (c->GetIsForeignKey() && kinds.Contains(sdkForeignKeys)) ||
         (c->GetIsUniqueKey() && kinds.Contains(sdkUniqueKeys));
}

}  // namespace

// Returns null when the schema is not supported, which differs from an empty list, the sign that
// no difference was found.
Ref<ISchemaVerifies> VerifySchema(TSchema& schema) {
  // Tables that are already loaded are compared as they stand; the database is read only when
  // there are none.
  if (schema.GetTables()->Count() == 0) schema.Read();
  if (!schema.IsSupported()) return nullptr;
  const Ref<IDataClass>& dataClass = schema.GetDataClass();
  if (!dataClass) throw EAssertionFailed("Cannot initialize Schema form Data Class without data class!");
  Ref<TSchemaVerifies> result = New<TSchemaVerifies>(schema.GetSession(), schema.Storage(), dataClass);
  const std::string className = dataClass->GetName();

  // With the table itself missing, one finding says it all: no column is listed as missing and the
  // companion tables are not looked at.
  TSchemaTable* actual = schema.GetTables()->Find(className);
  if (!actual) {
    result->Add(className, mdvMissingTable, fmt::format("Expected table {} is missing", className), nullptr);
    return Ref<ISchemaVerifies>(result.get());
  }
  // Lives as long as the findings that hold its columns, keys and indices.
  Ref<TSchemaTable> expected = New<TSchemaTable>(&schema);
  // All kinds are requested, because anything left out of the expected table would show up as
  // redundant in the actual one.
  schema.SchemaFromDataClass(*expected, kAllSchemaKinds);
  TTableComparison(*expected, *actual, *result).Run();

  // Only the topmost document class of a chain is checked for the version and file tables; a class
  // derived from another document class is not.
  if (dataClass->IsDocumentClass() && !AnyBaseIsDocumentClass(*dataClass)) {
    CheckCompanionTable(schema, *result, CompanionTableName(dataClass, TCompanionTable::ctVersion),
                        mdvMissingVersionTable);
    // A missing file table is reported under the same kind as a missing version table, so the name
    // in the finding tells them apart.
    CheckCompanionTable(schema, *result, CompanionTableName(dataClass, TCompanionTable::ctFile), mdvMissingVersionTable);
  }
  // The access table depends on this class's own monitoring flag, whether or not it is a document
  // class.
  if (dataClass->IsMonitoredUserAccess())
    CheckCompanionTable(schema, *result, CompanionTableName(dataClass, TCompanionTable::ctAccess),
                        mdvMissingAccessTable);
  return Ref<ISchemaVerifies>(result.get());
}

void ApplySchemaDifference(TSchema& schema, ISchemaVerifies& verifies, TSchemaKinds kinds) {
  using enum TSchemaKind;
  // Everything is checked before anything is added, so a refused difference
  // leaves the lists as they were.
  std::vector<TChange> changes;
  const int32_t count = verifies.Count();
  for (int32_t i = 0; i < count; ++i) {
    Ref<ISchemaVerify> finding = verifies.ByIndex(i);
    TChange change{finding->Kind(), ObjectBehind<TSchemaField>(finding->Field()),
                   ObjectBehind<TSchemaIndex>(finding->Index()),
                   ObjectBehind<TSchemaConstraint>(finding->Constraint())};
    // Two separate questions: taken says whether the chosen kinds select the finding, hasObject
    // whether there is something to apply it with.
    bool taken = false;
    bool hasObject = false;
    switch (change.Kind) {
      case mdvMissingTable:
        // A missing table is taken whatever the kinds are and needs no object, since it is built
        // from the class; the kinds then decide what goes into it.
        taken = hasObject = true;
        break;
      case mdvNone:
      case mdvMissingVersionTable:
      case mdvMissingAccessTable:
        break;
      case mdvMissingField:
      case mdvRedundantField:
      case mdvCompatibleFieldType:
      case mdvMismatchedFieldType:
      case mdvMismatchedFieldMust:
        taken = kinds.Contains(sdkTable);
        hasObject = change.Field != nullptr;
        break;
      case mdvMissingIndex:
      case mdvRedundantIndex:
      case mdvMismatchedIndex:
        taken = kinds.Contains(sdkIndices);
        hasObject = change.Index != nullptr;
        break;
      case mdvMissingConstraint:
      case mdvRedundantConstraint:
      case mdvMismatchedConstraint:
        taken = TakesConstraint(kinds, change.Constraint);
        hasObject = change.Constraint != nullptr;
        break;
    }
    // Selection comes first, so a finding without its object is refused only when the caller
    // actually asked for it.
    if (!taken) continue;
    if (!hasObject)
      throw Exception(fmt::format(
          "Schema difference is not possible. The finding {} ({}) has no column, index or constraint; verify the "
          "schema again",
          finding->Name(), EnumTypeInfo<TSchemaVerifyError>().NameOf(static_cast<int64_t>(change.Kind))));
    changes.push_back(change);
  }
  // With nothing selected the function ends before it asks for the data class or touches a list.
  if (changes.empty()) return;

  const Ref<IDataClass>& dataClass = schema.GetDataClass();
  if (!dataClass) throw EAssertionFailed("Cannot initialize Schema form Data Class without data class!");
  const std::string className = dataClass->GetName();
  // The table entry is requested only when a change needs it, so a list that receives no change
  // gets no entry for this class.
  auto alter = [&]() -> TSchemaTable& { return *schema.GetTablesAlter()->AddNamed(className); };
  auto drop = [&]() -> TSchemaTable& { return *schema.GetTablesDrop()->AddNamed(className); };

  for (const TChange& change : changes) {
    switch (change.Kind) {
      case mdvMissingTable:
        schema.SchemaFromDataClass(*schema.GetTablesCreate()->Add(), kinds);
        break;
      // A changed type is altered in place, never dropped and added again:
      // that would lose the column's values.
      case mdvMissingField:
      case mdvMismatchedFieldMust:
      case mdvCompatibleFieldType:
      case mdvMismatchedFieldType:
        // The finding carries the expected column, so the alter list receives the definition the
        // class wants.
        alter().AppendField(change.Field);
        break;
      case mdvRedundantField:
        // Here the object is the actual column, as the class has none to offer.
        drop().AppendField(change.Field);
        break;
      case mdvMissingIndex:
        alter().AppendIndex(change.Index);
        break;
      case mdvRedundantIndex:
        drop().AppendIndex(change.Index);
        break;
      case mdvMismatchedIndex:
        // An index holds no values of its own, so unlike a column it can be replaced: it is filed
        // both for dropping and for adding.
        drop().AppendIndex(change.Index);
        alter().AppendIndex(change.Index);
        break;
      case mdvMissingConstraint:
        alter().AppendConstraint(change.Constraint);
        break;
      case mdvRedundantConstraint:
        drop().AppendConstraint(change.Constraint);
        break;
      case mdvMismatchedConstraint:
        // A key whose rules differ is replaced in the same way, with one entry in each list.
        drop().AppendConstraint(change.Constraint);
        alter().AppendConstraint(change.Constraint);
        break;
      // The first pass never takes these kinds; they are listed so that the switch names every
      // kind.
      case mdvNone:
      case mdvMissingVersionTable:
      case mdvMissingAccessTable:
        break;
    }
  }
}

}  // namespace kz
