// The schema model: the physical tables of one data class in one storage.
// Its members live in Common.Query.Schema.cpp (the model),
// Common.Query.Schema.Build.cpp (the tables a class implies) and
// Common.Query.Schema.Verify.cpp (verification and difference).
// A schema holds five table lists: the tables as they exist (`Tables`, filled
// by a derived schema's Read or by AddTable) and four change lists
// (`TablesCreate`, `TablesAlter`, `TablesDrop`, `TablesDelete`). A table holds
// columns (fields), indices and constraints (primary, foreign, unique keys).
//
// The DDL generator reads the lists only through the reader interfaces
// (ISchemaReader and what it hands out); it may rely on:
//  1. every list and every table's columns, indices and constraints come out
//     in insertion order;
//  2. TablesCreate and TablesDelete hold whole tables as their kinds selected
//     them; a table built without sdkTable has no name and no columns, and
//     its constraints carry the table name;
//  3. TablesAlter and TablesDrop hold one entry per table name (found
//     ignoring case) with only the columns, indices and constraints to add or
//     change, respectively to remove. A column whose type changes stands in
//     TablesAlter only, never also in TablesDrop: the generator alters it in
//     place where the database can convert it and otherwise refuses the
//     change naming table and column, so stored values are never lost;
//  4. a change table's name is the data-class name; a constraint carries its
//     own table name and, for a foreign key, the referenced table and column;
//  5. every identifier the model builds from a data class (table, column,
//     constraint and index names, referenced tables and columns) has passed
//     TClassField::IsPlainIdentifier.
// Write applies the lists in the order drop, delete, create, alter.
//
// The plain TSchema does no physical work: Read, Write and DDL raise. The
// storage subsystem derives the schema that talks to a database.
//
// Ownership: lists hold their items by reference count; an item may be held
// by several lists (AppendField ...) and by findings. Back pointers (item to
// list, list and table to schema) are not counted and are cleared when their
// target goes, so they are either valid or null.
//
// Not thread-safe: a schema and a verification result belong to the request
// that builds them (only reference counting is atomic).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Common.Classes.h"
#include "Common.Containers.h"
#include "Common.Interfaces.h"
#include "Common.ScriptObject.h"
#include "Common.Serialization.h"
#include "Common.Types.h"
#include "Common.Variant.h"

namespace kz {

class TClassField;

// Which parts of a schema are built from a data class or turned into
// changes: the table with its columns, the constraints of one sort, all
// constraints, the indices.
enum class TSchemaKind : uint8_t {
  sdkTable,
  sdkPrimaryKeys,
  sdkForeignKeys,
  sdkUniqueKeys,
  sdkConstraints,
  sdkIndices,
};
using TSchemaKinds = TSet<TSchemaKind>;
inline constexpr TSchemaKinds kAllSchemaKinds{TSchemaKind::sdkTable,       TSchemaKind::sdkPrimaryKeys,
                                              TSchemaKind::sdkForeignKeys, TSchemaKind::sdkUniqueKeys,
                                              TSchemaKind::sdkConstraints, TSchemaKind::sdkIndices};

// The kind of a verification finding. Missing tables, a missing column and a
// column type that cannot hold the values block operation.
enum class TSchemaVerifyError : uint8_t {
  mdvNone,
  mdvMissingTable,
  mdvMissingVersionTable,
  mdvMissingAccessTable,
  mdvMissingField,
  mdvRedundantField,
  mdvCompatibleFieldType,
  mdvMismatchedFieldType,
  mdvMismatchedFieldMust,
  mdvMissingIndex,
  mdvRedundantIndex,
  mdvMismatchedIndex,
  mdvMissingConstraint,
  mdvRedundantConstraint,
  mdvMismatchedConstraint,
};
const TEnumTypeInfo& EnumTypeInfoOf(TSchemaVerifyError*);

// ---------------------------------------------------------------------------
// Reader side: what the DDL generator and the verification read. Results are
// the live objects, not copies. ByIndex raises EArgumentOutOfRangeException
// outside 0 .. Count() - 1.

class ISchemaFieldReader : public virtual IBaseInterface {
 public:
  virtual std::string Name() = 0;
  virtual TDataClassField::DataType DataType() = 0;
  virtual int32_t Size() = 0;
  virtual int32_t Scale() = 0;
  // True: the column must have a value (not nullable).
  virtual bool IsMust() = 0;
  // The empty Variant when the column has no default.
  virtual Variant Default() = 0;
  virtual std::string Description() = 0;
};

class ISchemaFieldsReader : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  virtual Ref<ISchemaFieldReader> ByIndex(int32_t index) = 0;
};

class ISchemaIndexReader : public virtual IBaseInterface {
 public:
  virtual std::string Name() = 0;
  // Column names in index order.
  virtual TArrayString Fields() = 0;
  virtual bool IsUnique() = 0;
};

class ISchemaIndicesReader : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  virtual Ref<ISchemaIndexReader> ByIndex(int32_t index) = 0;
};

class ISchemaConstraintReader : public virtual IBaseInterface {
 public:
  virtual std::string Name() = 0;
  virtual std::string TableName() = 0;
  virtual std::string FieldName() = 0;
  // Empty unless the constraint is a foreign key.
  virtual std::string RefTableName() = 0;
  virtual std::string RefFieldName() = 0;
  // Exactly one of the three is true for a constraint the model builds.
  virtual bool IsPrimaryKey() = 0;
  virtual bool IsForeignKey() = 0;
  virtual bool IsUniqueKey() = 0;
  virtual TSchemaConstraintUpdateRule UpdateRule() = 0;
  virtual TSchemaConstraintDeleteRule DeleteRule() = 0;
};

class ISchemaConstraintsReader : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  virtual Ref<ISchemaConstraintReader> ByIndex(int32_t index) = 0;
};

class ISchemaTableReader : public virtual IBaseInterface {
 public:
  virtual std::string TableName() = 0;
  virtual Ref<ISchemaFieldsReader> Fields() = 0;
  virtual Ref<ISchemaIndicesReader> Indices() = 0;
  virtual Ref<ISchemaConstraintsReader> Constraints() = 0;
};

class ISchemaTablesReader : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  virtual Ref<ISchemaTableReader> ByIndex(int32_t index) = 0;
};

class ISchemaReader : public virtual IBaseInterface {
 public:
  virtual Ref<ISchemaTablesReader> Tables() = 0;
  virtual Ref<ISchemaTablesReader> TablesCreate() = 0;
  virtual Ref<ISchemaTablesReader> TablesAlter() = 0;
  virtual Ref<ISchemaTablesReader> TablesDrop() = 0;
  virtual Ref<ISchemaTablesReader> TablesDelete() = 0;
};

// ---------------------------------------------------------------------------
// Builder side

class ISchemaField : public virtual IBaseInterface {
 public:
  virtual std::string Name() = 0;
};

class ISchemaIndex : public virtual IBaseInterface {
 public:
  virtual std::string Name() = 0;
};

class ISchemaConstraint : public virtual IBaseInterface {
 public:
  virtual std::string Name() = 0;
};

class ISchemaFields : public virtual IBaseInterface {};
class ISchemaIndices : public virtual IBaseInterface {};
class ISchemaConstraints : public virtual IBaseInterface {};

class ISchemaTable : public virtual IBaseInterface {
 public:
  // Returns the column of that name (ignoring case) unchanged when the table
  // has one; otherwise appends a new column with these values.
  virtual Ref<ISchemaField> AddField(std::string_view name, TDataClassField::DataType dataType, int32_t size,
                                     int32_t scale, bool isMust, const Variant& defaultValue) = 0;
  // Always appends, also under a name the table already has.
  virtual Ref<ISchemaIndex> AddIndex(std::string_view name, bool isUnique, const TArrayString& fields) = 0;
  virtual Ref<ISchemaConstraint> AddConstraint(std::string_view name, std::string_view tableName,
                                               std::string_view fieldName, bool isPrimaryKey, bool isForeignKey,
                                               bool isUniqueKey, std::string_view refTableName,
                                               std::string_view refFieldName, TSchemaConstraintUpdateRule updateRule,
                                               TSchemaConstraintDeleteRule deleteRule) = 0;
};

class ISchemaTables : public virtual IBaseInterface {
 public:
  // The first table named `name` ignoring case (it keeps the name it was
  // first given), else a new table of that name, appended.
  virtual Ref<ISchemaTable> Add(std::string_view name) = 0;
};

class ISchemaVerifies;

class ISchema : public virtual IBaseInterface {
 public:
  virtual void Read() = 0;
  virtual void Write() = 0;
  // Replace TablesCreate by one unnamed table built from the data class by
  // `kinds`.
  virtual void Schema_Create(TSchemaKinds kinds) = 0;
  // The same on TablesAlter.
  virtual void Alter(TSchemaKinds kinds) = 0;
  // Replace TablesAlter (TablesDrop) by one table holding the named columns
  // with their keys and the named indices. A name the class does not define
  // raises; what was added for earlier names stays.
  virtual void Alter(const TArrayString& fieldNames, const TArrayString& indexNames) = 0;
  virtual void Drop(const TArrayString& fieldNames, const TArrayString& indexNames) = 0;
  // Appends (never clears) one whole table built with all kinds to
  // TablesDelete.
  virtual void Delete() = 0;
  // Reads the actual tables first when Tables is empty. An empty reference
  // when the storage cannot read table schemas.
  virtual Ref<ISchemaVerifies> Verify() = 0;
  // Adds change tables for the findings that `kinds` selects; clears
  // nothing. `flag` has no effect. Returns this schema.
  virtual Ref<ISchema> Difference(const Ref<ISchemaVerifies>& verifies, TSchemaKinds kinds, bool flag) = 0;
  virtual std::string DDL() = 0;
  // Add(name) on Tables, TablesCreate, TablesAlter, TablesDelete, TablesDrop.
  virtual Ref<ISchemaTable> AddTable(std::string_view name) = 0;
  virtual Ref<ISchemaTable> AddCreateTable(std::string_view name) = 0;
  virtual Ref<ISchemaTable> AddAlterTable(std::string_view name) = 0;
  virtual Ref<ISchemaTable> AddDeleteTable(std::string_view name) = 0;
  virtual Ref<ISchemaTable> AddDropTable(std::string_view name) = 0;
  virtual Ref<IDataClass> DataClass() = 0;
  virtual Ref<IStorage> Storage() = 0;
  virtual bool IsSupported() = 0;
  virtual void SetSupported(bool value) = 0;
  // JSON text; loading replaces the five lists' contents.
  virtual void LoadFromString(std::string_view text) = 0;
  virtual std::string SaveToString() = 0;
};

// ---------------------------------------------------------------------------
// Verification side

class ISchemaVerify : public virtual IBaseInterface {
 public:
  // The table, column, index or constraint the finding is about.
  virtual std::string Name() = 0;
  virtual TSchemaVerifyError Kind() = 0;
  virtual std::string Description() = 0;
  // At most one of the three is set. Findings read from text carry none.
  virtual Ref<ISchemaField> Field() = 0;
  virtual Ref<ISchemaIndex> Index() = 0;
  virtual Ref<ISchemaConstraint> Constraint() = 0;
};

class ISchemaVerifies : public virtual IBaseInterface {
 public:
  // `object` is a column, index or constraint of the schema model, or empty;
  // anything else is dropped.
  virtual Ref<ISchemaVerify> Add(std::string_view name, TSchemaVerifyError kind, std::string_view description,
                                 const Ref<IBaseInterface>& object) = 0;
  virtual int32_t Count() = 0;
  virtual Ref<ISchemaVerify> ByIndex(int32_t index) = 0;
  virtual Ref<IStorage> Storage() = 0;
  virtual Ref<IDataClass> DataClass() = 0;
  // No findings at all.
  virtual bool IsValid() = 0;
  // No finding of a kind that blocks operation.
  virtual bool IsOperational() = 0;
  // Every finding's description followed by CR LF; empty without findings.
  virtual std::string Description() = 0;
  // schema->Difference(this, kinds, flag).
  virtual void Difference(const Ref<ISchema>& schema, TSchemaKinds kinds, bool flag) = 0;
  // The findings as a JSON list (name, kind, description).
  virtual void LoadFromString(std::string_view text) = 0;
  virtual std::string SaveToString() = 0;
};

// ---------------------------------------------------------------------------
// Classes

class TSchema;
class TSchemaFields;
class TSchemaIndices;
class TSchemaConstraints;
class TSchemaVerifies;
template <class T>
class TSchemaList;

class TSchemaField final : public TInterfacedObject, public ISchemaFieldReader, public ISchemaField {
 public:
  using TDataType = TDataClassField::DataType;

  // An empty column bound to `list` (may be null).
  explicit TSchemaField(TSchemaFields* list) noexcept : fSchemaFields(list) {}
  // A stand-alone column.
  TSchemaField(TDataType dataType, std::string name, int32_t size, int32_t scale, bool isMust,
               const Variant& defaultValue, std::string description);

  std::string Name() override { return fName; }
  TDataType DataType() override { return fDataType; }
  int32_t Size() override { return fSize; }
  int32_t Scale() override { return fScale; }
  bool IsMust() override { return fIsMust; }
  Variant Default() override { return fDefault; }
  std::string Description() override { return fDescription; }

  const std::string& GetName() const noexcept { return fName; }
  TDataType GetDataType() const noexcept { return fDataType; }
  int32_t GetSize() const noexcept { return fSize; }
  int32_t GetScale() const noexcept { return fScale; }
  bool GetIsMust() const noexcept { return fIsMust; }
  // The list the column was first added to; null once that list is gone.
  TSchemaFields* GetList() const noexcept { return fSchemaFields; }

  const TClassInfo* GetClassInfo() const override;

 private:
  friend class TSchemaFields;
  template <class>
  friend class TSchemaList;
  void ForgetList() noexcept { fSchemaFields = nullptr; }

  TSchemaFields* fSchemaFields;  // not counted; cleared by the list when it goes
  TDataType fDataType = TDataType::dtSpec;
  std::string fName;
  std::string fDescription;
  int32_t fScale = 0;
  int32_t fSize = 0;
  bool fIsMust = false;
  Variant fDefault;
};

class TSchemaIndex final : public TInterfacedObject, public ISchemaIndexReader, public ISchemaIndex {
 public:
  explicit TSchemaIndex(TSchemaIndices* list) noexcept : fSchemaIndices(list) {}

  std::string Name() override { return fName; }
  TArrayString Fields() override { return fFields; }
  bool IsUnique() override { return fIsUnique; }

  const std::string& GetName() const noexcept { return fName; }
  const TArrayString& GetFields() const noexcept { return fFields; }
  bool GetIsUnique() const noexcept { return fIsUnique; }
  // The columns joined with ",": what indices are compared by.
  std::string FieldsText() const;
  TSchemaIndices* GetList() const noexcept { return fSchemaIndices; }

  const TClassInfo* GetClassInfo() const override;

 private:
  friend class TSchemaIndices;
  template <class>
  friend class TSchemaList;
  void ForgetList() noexcept { fSchemaIndices = nullptr; }
  // The columns travel as an array of texts.
  Variant GetFieldsArray() const;
  void SetFieldsArray(const Variant& value);

  TSchemaIndices* fSchemaIndices;  // not counted; cleared by the list when it goes
  std::string fName;
  bool fIsUnique = false;
  TArrayString fFields;
};

class TSchemaConstraint final : public TInterfacedObject, public ISchemaConstraintReader, public ISchemaConstraint {
 public:
  explicit TSchemaConstraint(TSchemaConstraints* list) noexcept : fSchemaConstrains(list) {}

  std::string Name() override { return fName; }
  std::string TableName() override { return fTableName; }
  std::string FieldName() override { return fFieldName; }
  std::string RefTableName() override { return fRefTableName; }
  std::string RefFieldName() override { return fRefFieldName; }
  bool IsPrimaryKey() override { return fIsPrimaryKey; }
  bool IsForeignKey() override { return fIsForeignKey; }
  bool IsUniqueKey() override { return fIsUniqueKey; }
  TSchemaConstraintUpdateRule UpdateRule() override { return fUpdateRule; }
  TSchemaConstraintDeleteRule DeleteRule() override { return fDeleteRule; }

  const std::string& GetName() const noexcept { return fName; }
  const std::string& GetTableName() const noexcept { return fTableName; }
  const std::string& GetFieldName() const noexcept { return fFieldName; }
  const std::string& GetRefTableName() const noexcept { return fRefTableName; }
  const std::string& GetRefFieldName() const noexcept { return fRefFieldName; }
  bool GetIsPrimaryKey() const noexcept { return fIsPrimaryKey; }
  bool GetIsForeignKey() const noexcept { return fIsForeignKey; }
  bool GetIsUniqueKey() const noexcept { return fIsUniqueKey; }
  TSchemaConstraintUpdateRule GetUpdateRule() const noexcept { return fUpdateRule; }
  TSchemaConstraintDeleteRule GetDeleteRule() const noexcept { return fDeleteRule; }
  TSchemaConstraints* GetList() const noexcept { return fSchemaConstrains; }

  const TClassInfo* GetClassInfo() const override;

 private:
  friend class TSchemaConstraints;
  template <class>
  friend class TSchemaList;
  void ForgetList() noexcept { fSchemaConstrains = nullptr; }

  TSchemaConstraints* fSchemaConstrains;  // not counted; cleared by the list when it goes
  std::string fName;
  std::string fTableName;
  std::string fFieldName;
  std::string fRefTableName;
  std::string fRefFieldName;
  TSchemaConstraintUpdateRule fUpdateRule = TSchemaConstraintUpdateRule::scrUpdateNoAction;
  TSchemaConstraintDeleteRule fDeleteRule = TSchemaConstraintDeleteRule::scrDeleteNoAction;
  bool fIsPrimaryKey = false;
  bool fIsForeignKey = false;
  bool fIsUniqueKey = false;
};

// The common part of the four lists: the schema they were made for and the
// counted items in insertion order. Each list's Clear, which also runs when
// the list goes, makes the items that name it as theirs forget it.
template <class T>
class TSchemaList : public TInterfacedObject, public IListSerialization {
 public:
  explicit TSchemaList(TSchema* schema) noexcept : fSchema(schema) {}

  int32_t Count() override { return fList.GetCount(); }
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  bool _IsSimpleList() override { return true; }

  // 0 .. Count() - 1, else EArgumentOutOfRangeException.
  T* Get(int32_t index) const { return fList.Get(index); }
  auto begin() const noexcept { return fList.begin(); }
  auto end() const noexcept { return fList.end(); }
  // Appends an existing item; its back pointer stays as it is.
  void Append(T* item) { fList.Add(item); }
  bool Contains(const T* item) const { return fList.IndexOf(const_cast<T*>(item)) >= 0; }

  TSchema* GetSchema() const noexcept { return fSchema; }
  void ForgetSchema() noexcept { fSchema = nullptr; }

 protected:
  // Drops every item; those whose back pointer is `self` forget it.
  template <class L>
  void ClearItemsOf(L* self) noexcept {
    for (T* item : fList)
      if (item->GetList() == self) item->ForgetList();
    fList.Clear();
  }

  TSchema* fSchema;  // not counted; cleared by the schema when it goes
  TInterfacedObjectList<T> fList;
};

class TSchemaFields final : public TSchemaList<TSchemaField>, public ISchemaFieldsReader, public ISchemaFields {
 public:
  using TSchemaList::TSchemaList;
  ~TSchemaFields() override { Clear(); }

  int32_t Count() override { return TSchemaList::Count(); }
  void Clear() override { ClearItemsOf(this); }
  Ref<ISchemaFieldReader> ByIndex(int32_t index) override { return Ref<ISchemaFieldReader>(Get(index)); }
  TObject* _Add() override;

  // The column named `name` ignoring case, or null.
  TSchemaField* Find(std::string_view name) const;
  // Find(name) unchanged when there is one, else a new column, appended.
  TSchemaField* Add(std::string_view name, TDataClassField::DataType dataType, int32_t size, int32_t scale, bool isMust,
                    const Variant& defaultValue);
};

class TSchemaIndices final : public TSchemaList<TSchemaIndex>, public ISchemaIndicesReader, public ISchemaIndices {
 public:
  using TSchemaList::TSchemaList;
  ~TSchemaIndices() override { Clear(); }

  int32_t Count() override { return TSchemaList::Count(); }
  void Clear() override { ClearItemsOf(this); }
  Ref<ISchemaIndexReader> ByIndex(int32_t index) override { return Ref<ISchemaIndexReader>(Get(index)); }
  TObject* _Add() override;

  // Always appends.
  TSchemaIndex* Add(std::string_view name, bool isUnique, const TArrayString& fields);
};

class TSchemaConstraints final : public TSchemaList<TSchemaConstraint>,
                                 public ISchemaConstraintsReader,
                                 public ISchemaConstraints {
 public:
  using TSchemaList::TSchemaList;
  ~TSchemaConstraints() override { Clear(); }

  int32_t Count() override { return TSchemaList::Count(); }
  void Clear() override { ClearItemsOf(this); }
  Ref<ISchemaConstraintReader> ByIndex(int32_t index) override { return Ref<ISchemaConstraintReader>(Get(index)); }
  TObject* _Add() override;

  // Always appends.
  TSchemaConstraint* Add(std::string_view name, std::string_view tableName, std::string_view fieldName,
                         bool isPrimaryKey, bool isForeignKey, bool isUniqueKey, std::string_view refTableName,
                         std::string_view refFieldName, TSchemaConstraintUpdateRule updateRule,
                         TSchemaConstraintDeleteRule deleteRule);
};

class TSchemaTable final : public Tv8Object, public ISchemaTableReader, public ISchemaTable {
 public:
  // An unnamed table whose lists are bound to `schema` (may be null).
  explicit TSchemaTable(TSchema* schema);
  // A stand-alone table (no schema).
  explicit TSchemaTable(std::string name);
  ~TSchemaTable() override;

  std::string TableName() override { return fTableName; }
  Ref<ISchemaFieldsReader> Fields() override { return Ref<ISchemaFieldsReader>(fFields.get()); }
  Ref<ISchemaIndicesReader> Indices() override { return Ref<ISchemaIndicesReader>(fIndices.get()); }
  Ref<ISchemaConstraintsReader> Constraints() override { return Ref<ISchemaConstraintsReader>(fConstraints.get()); }

  Ref<ISchemaField> AddField(std::string_view name, TDataClassField::DataType dataType, int32_t size, int32_t scale,
                             bool isMust, const Variant& defaultValue) override;
  Ref<ISchemaIndex> AddIndex(std::string_view name, bool isUnique, const TArrayString& fields) override;
  Ref<ISchemaConstraint> AddConstraint(std::string_view name, std::string_view tableName, std::string_view fieldName,
                                       bool isPrimaryKey, bool isForeignKey, bool isUniqueKey,
                                       std::string_view refTableName, std::string_view refFieldName,
                                       TSchemaConstraintUpdateRule updateRule,
                                       TSchemaConstraintDeleteRule deleteRule) override;

  // Append an existing item: it is then held by both lists and still names
  // its first list as its own.
  void AppendField(TSchemaField* field) { fFields->Append(field); }
  void AppendIndex(TSchemaIndex* index) { fIndices->Append(index); }
  void AppendConstraint(TSchemaConstraint* constraint) { fConstraints->Append(constraint); }

  const std::string& GetTableName() const noexcept { return fTableName; }
  void SetTableName(std::string name) { fTableName = std::move(name); }
  TSchemaFields* GetFields() const { return fFields.get(); }
  TSchemaIndices* GetIndices() const { return fIndices.get(); }
  TSchemaConstraints* GetConstraints() const { return fConstraints.get(); }
  TSchema* GetSchema() const noexcept { return fSchema; }
  // Also unbinds the three lists.
  void ForgetSchema() noexcept;

  const TClassInfo* GetClassInfo() const override;

 private:
  TSchema* fSchema;  // not counted; cleared by the schema when it goes
  std::string fTableName;
  Ref<TSchemaFields> fFields;
  Ref<TSchemaIndices> fIndices;
  Ref<TSchemaConstraints> fConstraints;
};

class TSchemaTables final : public TSchemaList<TSchemaTable>, public ISchemaTablesReader, public ISchemaTables {
 public:
  using TSchemaList::TSchemaList;

  int32_t Count() override { return TSchemaList::Count(); }
  void Clear() override { fList.Clear(); }
  Ref<ISchemaTableReader> ByIndex(int32_t index) override { return Ref<ISchemaTableReader>(Get(index)); }
  Ref<ISchemaTable> Add(std::string_view name) override { return Ref<ISchemaTable>(AddNamed(name)); }
  TObject* _Add() override { return Add(); }

  // The table named `name` ignoring case, or null.
  TSchemaTable* Find(std::string_view name) const;
  // ISchemaTables::Add as the object.
  TSchemaTable* AddNamed(std::string_view name);
  // Always appends a new unnamed table.
  TSchemaTable* Add();
};

class TSchema : public Tv8Object, public ISchemaReader, public ISchema {
 public:
  // `dataClass` may be empty only for a schema filled by hand; everything
  // that builds from the class then raises EAssertionFailed.
  explicit TSchema(Ref<IDataClass> dataClass);
  TSchema(Ref<ISession> session, Ref<IStorage> storage, Ref<IDataClass> dataClass);
  ~TSchema() override;

  // ISchemaReader
  Ref<ISchemaTablesReader> Tables() override { return Ref<ISchemaTablesReader>(fTables.get()); }
  Ref<ISchemaTablesReader> TablesCreate() override { return Ref<ISchemaTablesReader>(fTablesCreate.get()); }
  Ref<ISchemaTablesReader> TablesAlter() override { return Ref<ISchemaTablesReader>(fTablesAlter.get()); }
  Ref<ISchemaTablesReader> TablesDrop() override { return Ref<ISchemaTablesReader>(fTablesDrop.get()); }
  Ref<ISchemaTablesReader> TablesDelete() override { return Ref<ISchemaTablesReader>(fTablesDelete.get()); }

  // ISchema. Read, Write and DDL raise a plain Exception here ("Schema.Read
  // is not implemented use TransactionSchema.Read" ...).
  void Read() override;
  void Write() override;
  std::string DDL() override;
  void Schema_Create(TSchemaKinds kinds) override;
  void Alter(TSchemaKinds kinds) override;
  void Alter(const TArrayString& fieldNames, const TArrayString& indexNames) override;
  void Drop(const TArrayString& fieldNames, const TArrayString& indexNames) override;
  void Delete() override;
  Ref<ISchemaVerifies> Verify() override;
  // Findings read from text carry no object; when `kinds` selects such a
  // finding of a column, index or constraint, it raises before anything is
  // added.
  Ref<ISchema> Difference(const Ref<ISchemaVerifies>& verifies, TSchemaKinds kinds, bool flag) override;
  Ref<ISchemaTable> AddTable(std::string_view name) override { return fTables->Add(name); }
  Ref<ISchemaTable> AddCreateTable(std::string_view name) override { return fTablesCreate->Add(name); }
  Ref<ISchemaTable> AddAlterTable(std::string_view name) override { return fTablesAlter->Add(name); }
  Ref<ISchemaTable> AddDeleteTable(std::string_view name) override { return fTablesDelete->Add(name); }
  Ref<ISchemaTable> AddDropTable(std::string_view name) override { return fTablesDrop->Add(name); }
  Ref<IDataClass> DataClass() override { return fDataClass; }
  Ref<IStorage> Storage() override { return fStorage; }
  bool IsSupported() override { return fSupported; }
  void SetSupported(bool value) override { fSupported = value; }
  void LoadFromString(std::string_view text) override;
  std::string SaveToString() override;

  // Fills `table` with the class's main table as `kinds` select (class
  // form), or with the named columns and indices (named form). Columns are
  // added through TSchemaFields::Add (an existing name wins), keys and
  // indices always appended. Raises EAssertionFailed without a data class, a
  // plain Exception for names the class does not define or that fail the
  // identifier rule; what was added before the failure stays.
  void SchemaFromDataClass(TSchemaTable& table, TSchemaKinds kinds);
  void SchemaFromDataClass(TSchemaTable& table, const TArrayString& fieldNames, const TArrayString& indexNames);

  const Ref<ISession>& GetSession() const noexcept { return fSession; }
  const Ref<IDataClass>& GetDataClass() const noexcept { return fDataClass; }
  TSchemaTables* GetTables() const { return fTables.get(); }
  TSchemaTables* GetTablesCreate() const { return fTablesCreate.get(); }
  TSchemaTables* GetTablesAlter() const { return fTablesAlter.get(); }
  TSchemaTables* GetTablesDrop() const { return fTablesDrop.get(); }
  TSchemaTables* GetTablesDelete() const { return fTablesDelete.get(); }

  const TClassInfo* GetClassInfo() const override;

 private:
  // Empties `list`, then fills the one new table it is to hold.
  template <class F>
  void ResetTo(TSchemaTables& list, F fill);

  Ref<ISession> fSession;
  Ref<IStorage> fStorage;
  Ref<IDataClass> fDataClass;
  bool fSupported = true;
  Ref<TSchemaTables> fTables;
  Ref<TSchemaTables> fTablesCreate;
  Ref<TSchemaTables> fTablesAlter;
  Ref<TSchemaTables> fTablesDrop;
  Ref<TSchemaTables> fTablesDelete;
};

// One verification finding.
class TSchemaVerify final : public TInterfacedObject, public ISchemaVerify {
 public:
  explicit TSchemaVerify(TSchemaVerifies* list) noexcept : fSchemaVerifies(list) {}

  std::string Name() override { return fName; }
  TSchemaVerifyError Kind() override { return fKind; }
  std::string Description() override { return fDescription; }
  Ref<ISchemaField> Field() override { return fField; }
  Ref<ISchemaIndex> Index() override { return fIndex; }
  Ref<ISchemaConstraint> Constraint() override { return fConstraint; }

  const std::string& GetName() const noexcept { return fName; }
  TSchemaVerifyError GetKind() const noexcept { return fKind; }
  const std::string& GetDescription() const noexcept { return fDescription; }
  TSchemaVerifies* GetList() const noexcept { return fSchemaVerifies; }

  const TClassInfo* GetClassInfo() const override;

 private:
  friend class TSchemaVerifies;
  void ForgetList() noexcept { fSchemaVerifies = nullptr; }

  TSchemaVerifies* fSchemaVerifies;  // not counted; cleared by the list when it goes
  std::string fName;
  TSchemaVerifyError fKind = TSchemaVerifyError::mdvNone;
  std::string fDescription;
  Ref<ISchemaField> fField;
  Ref<ISchemaIndex> fIndex;
  Ref<ISchemaConstraint> fConstraint;
};

// The result of one verification, in the order the findings were added.
// Travels as a bare list of findings.
class TSchemaVerifies final : public TInterfacedObject, public ISchemaVerifies, public IListSerialization {
 public:
  TSchemaVerifies(Ref<ISession> session, Ref<IStorage> storage, Ref<IDataClass> dataClass);
  ~TSchemaVerifies() override;

  Ref<ISchemaVerify> Add(std::string_view name, TSchemaVerifyError kind, std::string_view description,
                         const Ref<IBaseInterface>& object) override;
  int32_t Count() override { return fList.GetCount(); }
  Ref<ISchemaVerify> ByIndex(int32_t index) override { return Ref<ISchemaVerify>(fList.Get(index)); }
  Ref<IStorage> Storage() override { return fStorage; }
  Ref<IDataClass> DataClass() override { return fDataClass; }
  bool IsValid() override { return fList.GetCount() == 0; }
  bool IsOperational() override;
  std::string Description() override;
  void Difference(const Ref<ISchema>& schema, TSchemaKinds kinds, bool flag) override;
  void LoadFromString(std::string_view text) override;
  std::string SaveToString() override;

  // IListSerialization
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  void Clear() override;
  bool _IsSimpleList() override { return true; }

  TSchemaVerify* Get(int32_t index) const { return fList.Get(index); }
  const Ref<ISession>& GetSession() const noexcept { return fSession; }

 private:
  Ref<ISession> fSession;
  Ref<IStorage> fStorage;
  Ref<IDataClass> fDataClass;
  TInterfacedObjectList<TSchemaVerify> fList;
};


// ---------------------------------------------------------------------------
// Building the expected tables (Common.Query.Schema.Build.cpp)
//
// The expected main table of a data class: its columns, primary key,
// base-class and lookup foreign keys, unique keys and indices, built from the
// class's own definition. TSchema::SchemaFromDataClass is the entry point;
// the helpers are public for the storage service, which names the companion
// tables of a class the same way.
//
// Every identifier put into a table here passes TClassField::IsPlainIdentifier
// or the build raises a plain Exception naming it, so no name built from class
// and field names reaches DDL unchecked.
//
// Pure functions of their arguments; they read data classes only.
// The class name with every "SYS$" removed, then every "$" made "_" (exact,
// case-sensitive): "SYS$GRANTEE" gives "GRANTEE". Constraint names of the
// class form are built on it.
std::string SchemaConstraintStem(std::string_view className);

// The table that holds the key column of a lookup field: the lookup class
// when the key is exactly "ID", else the source of that key field in the
// lookup class's own fields. Raises EAssertionFailed when the lookup class is
// not resolved, a plain Exception when it lacks the key field.
std::string CalcLookupKeyFieldSource(const TClassField& field);

// The first class along dataClass, its base, that base's base ... whose own
// fields hold `fieldName` (ignoring case); empty when none does.
Ref<IDataClass> GetFieldDataClass(const Ref<IDataClass>& dataClass, std::string_view fieldName);

// True for a lookup held by reference whose class depends on the lookup's
// class and key field (both compared exactly) by a master-detail dependency.
bool IsDetailsMasterField(IDataClass& dataClass, const TClassField& field);

// The class form and the named form of TSchema::SchemaFromDataClass.
void BuildSchemaTable(IDataClass& dataClass, TSchemaTable& table, TSchemaKinds kinds);
void BuildSchemaTable(IDataClass& dataClass, TSchemaTable& table, const TArrayString& fieldNames,
                      const TArrayString& indexNames);

// ---------------------------------------------------------------------------
// Verification and difference (Common.Query.Schema.Verify.cpp)
//
// Verification of a data class's tables against those a storage holds, and
// the difference that turns the findings into change tables. TSchema::Verify
// and TSchema::Difference are the entry points.
//
// Names compare ignoring case; flags and rules exactly. A column whose type
// differs becomes a change in TablesAlter only, never a drop, so stored values
// are never lost by a difference.

// Reads the schema first when its Tables are empty; an empty reference when
// the schema is not supported. Raises a plain Exception for an expected
// column of type dtSpec, dtFMTBcd or dtObject that the table holds.
Ref<ISchemaVerifies> VerifySchema(TSchema& schema);

// Adds to the schema's change lists what the findings that `kinds` selects
// call for. Raises before adding anything when a selected finding of a
// column, index or constraint carries no object (one read back from text).
void ApplySchemaDifference(TSchema& schema, ISchemaVerifies& verifies, TSchemaKinds kinds);

}  // namespace kz
