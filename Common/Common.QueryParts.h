// The parts a query is assembled from: the where/having condition tree
// (TQueryWhere), the FROM list with its join predicates, the select list,
// GROUP BY and ORDER BY, the target tables of an insert, update or delete
// with their values, and the named parameters where conditions can be bound
// to. Each part is reachable through a builder interface (what TQuery fills
// it with) and a read-only reader interface (what the SQL generator walks).
//
// The interfaces (and the reader contract the SQL generator may rely on)
// are in Common.Query.Interfaces.h.
//
// Ownership: lists hold their items by counted references; an item's way
// back to its owner (query, parent node, owning list) is not counted, the
// owner keeps the item alive. A where-exists node holds its sub-query
// counted, except when the sub-query is its own query or one above it
// (following IQueryPartsOwner::OwningQuery), so that no cycle arises.
//
// Not thread-safe: a query and its parts belong to one thread at a time;
// IQueryReader::Lock/Unlock are for callers that share one. Parameter change
// notification is synchronous, on the thread that sets the parameter.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.h"
#include "Common.Condition.h"
#include "Common.Containers.h"
#include "Common.Interfaces.h"
#include "Common.Query.Interfaces.h"
#include "Common.QueryTypes.h"
#include "Common.ScriptObject.h"
#include "Common.Serialization.h"
#include "Common.Types.h"
#include "Common.Variant.h"

namespace kz {

class TClassDefinitionSQLs;
class TClassField;

class TQueryFrom;
class TQueryFromJoinOn;
class TQueryParameter;
class TQuerySelectField;
class TQueryTable;
class TQueryValue;
class TQueryValues;

// The value names of TConditionValue::Flag, for the "flags" member.
const TEnumTypeInfo& EnumTypeInfoOf(TConditionValue::Flag*);

// The key mapping every query part (and the query) serializes with: writing
// strips all leading "_" ("__table" is written "table"), reading puts "__"
// in front of the name found.
std::string QueryPartMapProperty(std::string_view name, bool toStored);

// ---------------------------------------------------------------------------
// Where and having trees

class TQueryWhere final : public Tv8Object,
                          public IListSerialization,
                          public ISerialization,
                          public IWhereReader,
                          public IQueryWhere {
 public:
  // `query` and `parent` are not counted: the query keeps its roots alive,
  // a parent its children. A root has no parent.
  TQueryWhere(IQueryPartsOwner* query, TQueryWhere* parent);
  ~TQueryWhere() override;

  // Splits at the first "." into qualifier and field; without one the
  // qualifier is empty. Nothing is trimmed.
  static void SplitField(std::string_view fieldFullName, std::string& table, std::string& field);

  IQueryPartsOwner* Query() const noexcept { return fQuery; }
  TQueryWhere* Parent() const noexcept { return fParent; }
  // Makes this node keep its query alive and gives up one reference on the
  // node itself: the query then must not release this node when it goes
  // (IsQueryOwner tells it so). For scripts only.
  void TakeQueryOwnership();
  bool IsQueryOwner() const noexcept { return fQueryOwner; }
  // Only the query's where root is one; it travels as a bare array of its
  // children, every other node as an object with "items".
  bool IsRootWhere() const noexcept { return fIsRootWhere; }
  void SetRootWhere(bool value) noexcept { fIsRootWhere = value; }
  // "hasExists": setting true without a sub-query creates an empty one
  // through the query (NewSubQuery) that this node owns; false drops it.
  bool GetHasExists() const { return fExists != nullptr; }
  void SetHasExists(bool value);
  // True when this node holds its sub-query counted.
  bool IsExistsOwner() const noexcept { return static_cast<bool>(fExistsHold); }
  const std::string& NextBind() const noexcept { return fNextBind; }
  TConditionValue::Flags ValueFlags() const noexcept { return fValueFlags; }
  // The parameter the value is bound to, or null.
  TQueryParameter* QueryParameter() const noexcept { return fQueryParameter.get(); }
  // Set on the nodes a client's condition became: their names are resolved
  // against the query's classes before the query runs. Not serialized.
  bool IsClientInput() const noexcept { return fClientInput; }
  void SetClientInput(bool value) noexcept { fClientInput = value; }
  // Raises EArgumentOutOfRangeException outside 0 .. Count() - 1.
  TQueryWhere* Item(int32_t index) const { return fList->Get(index); }

  // Copies of a tree read from a client's text, into another query: what
  // reading the text there would have set. AssignMembers takes the
  // published members only (this node's query, parent, root mark, pending
  // connective and client-input mark stay); AssignChildren replaces the
  // children by such copies, recursively. Both raise for a where-exists
  // node or a node bound to a parameter, whose sub-query or parameter
  // belongs to the source's query.
  void AssignMembers(const TQueryWhere& source);
  void AssignChildren(const TQueryWhere& source);

  // IWhereReader
  std::string Table() override { return fTable; }
  std::string Field() override { return fField; }
  TConditionOperator Condition() override { return fCondition; }
  Variant Value() override { return fValue; }
  Variant* PValue() override { return &fValue; }
  std::string Bind() override { return fBind; }
  bool IsValueCaseInsensitive() override;
  bool IsValueFieldName() override;
  bool IsSubWhere() override { return fParent != nullptr; }
  int32_t Count() override { return fList->GetCount(); }
  Ref<IWhereReader> ByIndex(int32_t index) override { return Ref<IWhereReader>(fList->Get(index)); }
  Ref<IQueryReader> Exists() override;
  // Answered by the query at each call, so that a class joined after the
  // node was added counts too.
  bool IsSecret() override;

  // IQueryWhere
  Ref<IQueryWhere> Not() override { return NextBind(TConditionBinds::Not); }
  Ref<IQueryWhere> And() override { return NextBind(TConditionBinds::And); }
  Ref<IQueryWhere> AndNot() override { return NextBind(TConditionBinds::AndNot); }
  Ref<IQueryWhere> Or() override { return NextBind(TConditionBinds::Or); }
  Ref<IQueryWhere> OrNot() override { return NextBind(TConditionBinds::OrNot); }
  Ref<IQueryWhere> OpenBracket() override;
  Ref<IQueryWhere> CloseBracket() override;
  Ref<IQueryWhere> Where(std::string_view field, TConditionOperator condition, const Variant& value,
                         TConditionValue::Flags valueFlags) override;
  Ref<IQueryWhere> WhereExists(const Ref<IQuery>& query) override;
  Ref<IQueryWhere> Having(std::string_view field, TConditionOperator condition, const Variant& value,
                          TConditionValue::Flags valueFlags) override;

  // IListSerialization: children; Clear keeps the pending connective.
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList->Get(index); }
  void Clear() override { fList->Clear(); }
  bool _IsSimpleList() override { return fIsRootWhere; }

  // ISerialization
  std::string _MapProperty(std::string_view name, bool toStored) override {
    return QueryPartMapProperty(name, toStored);
  }

  // Published: bind, table, field, condition (when not coEqual), value,
  // flags, hasExists, exists.
  const TClassInfo* GetClassInfo() const override;

 private:
  Ref<IQueryWhere> NextBind(std::string_view bind);
  // A child of this node carrying the pending connective; not yet appended.
  Ref<TQueryWhere> NewChild();
  Ref<TQueryWhere> NewCondition(std::string_view field, TConditionOperator condition, const Variant& value,
                                TConditionValue::Flags flags);
  void BindToParameter(TQueryParameter* parameter);
  // True when `query` is this node's query or one it is a sub-query of.
  bool IsOwnOrAncestorQuery(IBaseInterface* query) const;
  void ReleaseExists() noexcept;

  // Published accessors.
  bool IsConditionStored() const { return fCondition != TConditionOperator::coEqual; }
  TConditionOperator PublishedCondition() const { return fCondition; }
  void PublishedSetCondition(TConditionOperator value) { fCondition = value; }
  TObject* PublishedExists() const;

  IQueryPartsOwner* fQuery;         // not counted unless fQueryHold holds it
  Ref<IQueryPartsOwner> fQueryHold;  // set by TakeQueryOwnership
  // Stays set while the held query is released, so that the query, dying
  // with this node, still sees that it must leave the node alone.
  bool fQueryOwner = false;
  TQueryWhere* fParent;             // not counted: the parent holds this node
  // Behind a pointer: a member list of the class itself needs it complete.
  std::unique_ptr<TInterfacedObjectList<TQueryWhere>> fList;
  IQuery* fExists = nullptr;      // counted only through fExistsHold
  Ref<IQuery> fExistsHold;        // empty when the sub-query is this or an ancestor query
  std::string fTable;
  std::string fField;
  Variant fValue;
  TConditionValue::Flags fValueFlags;
  std::string fNextBind;
  std::string fBind;
  TConditionOperator fCondition = TConditionOperator::coEqual;
  Ref<TQueryParameter> fQueryParameter;
  bool fIsRootWhere = false;
  bool fClientInput = false;
};

// ---------------------------------------------------------------------------
// FROM list

class TQueryFromJoinOnPredicate final : public TInterfacedObject,
                                        public ISerialization,
                                        public IQueryFromJoinOnPredicateReader,
                                        public IQueryFromJoinOnPredicate {
 public:
  // `joinOn` is not counted: the list holds its predicates.
  explicit TQueryFromJoinOnPredicate(TQueryFromJoinOn* joinOn) : fJoinOn(joinOn) {}

  TQueryFromJoinOn* JoinOnList() const noexcept { return fJoinOn; }

  std::string Bind() override { return fBind; }
  std::string Left() override { return fLeft; }
  std::string Right() override { return fRight; }

  std::string _MapProperty(std::string_view name, bool toStored) override {
    return QueryPartMapProperty(name, toStored);
  }
  // Published: bind, left, right.
  const TClassInfo* GetClassInfo() const override;

 private:
  friend class TQueryFromJoinOn;

  TQueryFromJoinOn* fJoinOn;
  std::string fBind;
  std::string fLeft;
  std::string fRight;
};

class TQueryFromJoinOn final : public TInterfacedObject,
                               public IListSerialization,
                               public IQueryFromJoinOnReader,
                               public IQueryFromJoinOn {
 public:
  // `from` is not counted: the entry holds its predicate list.
  explicit TQueryFromJoinOn(TQueryFrom* from) : fQuery(from) {}

  TQueryFrom* From() const noexcept { return fQuery; }

  int32_t Count() override { return fJoinOn.GetCount(); }
  Ref<IQueryFromJoinOnPredicateReader> Get(int32_t index) override {
    return Ref<IQueryFromJoinOnPredicateReader>(fJoinOn.Get(index));
  }

  Ref<IQueryFromJoinOn> On(std::string_view left, std::string_view right, std::string_view bind) override;
  Ref<IQueryFromJoinOn> Not(std::string_view left, std::string_view right) override;
  Ref<IQueryFromJoinOn> And(std::string_view left, std::string_view right) override;
  Ref<IQueryFromJoinOn> AndNot(std::string_view left, std::string_view right) override;
  Ref<IQueryFromJoinOn> Or(std::string_view left, std::string_view right) override;
  Ref<IQueryFromJoinOn> OrNot(std::string_view left, std::string_view right) override;

  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fJoinOn.Get(index); }
  void Clear() override { fJoinOn.Clear(); }
  bool _IsSimpleList() override { return true; }

 private:
  TQueryFrom* fQuery;
  TInterfacedObjectList<TQueryFromJoinOnPredicate> fJoinOn;
};

class TQueryFrom final : public Tv8Object, public ISerialization, public IQueryFromReader, public IQueryFrom {
 public:
  // `query` is not counted: the query keeps its FROM list alive.
  explicit TQueryFrom(IQueryPartsOwner* query);

  IQueryPartsOwner* Query() const noexcept { return fQuery; }
  // Appends a predicate to this entry's list and returns the list; raises
  // "Query.on() can be called only after join(...)" on an entry without
  // join type.
  TQueryFromJoinOn* JoinOn(std::string_view left, std::string_view right, std::string_view bind);
  // The predicate list, whatever the join type.
  TQueryFromJoinOn* JoinOnList() const noexcept { return fJoinOn.get(); }
  // The alias when not empty, else the table.
  const std::string& AliasOrTable() const noexcept { return fAlias.empty() ? fTable : fAlias; }

  void SetTable(std::string value) { fTable = std::move(value); }
  void SetAlias(std::string value) { fAlias = std::move(value); }
  void SetJoinType(std::string value) { fJoinType = std::move(value); }

  std::string Table() override { return fTable; }
  std::string Alias() override { return fAlias; }
  Ref<IQueryFromJoinOnReader> Join() override;
  std::string JoinType() override { return fJoinType; }

  std::string _MapProperty(std::string_view name, bool toStored) override {
    return QueryPartMapProperty(name, toStored);
  }
  // Published: table, alias, joinType, joinOn.
  const TClassInfo* GetClassInfo() const override;

 private:
  TQueryFromJoinOn* PublishedJoinOn() const { return fJoinOn.get(); }

  IQueryPartsOwner* fQuery;
  std::string fTable;
  std::string fAlias;
  Ref<TQueryFromJoinOn> fJoinOn;
  std::string fJoinType;
};

class TQueryFroms final : public TInterfacedObject,
                          public IListSerialization,
                          public IQueryFromsReader,
                          public IQueryFroms {
 public:
  explicit TQueryFroms(IQueryPartsOwner* query) : fQuery(query) {}

  IQueryPartsOwner* Query() const noexcept { return fQuery; }
  TQueryFrom* Add(std::string_view table, std::string_view alias, std::string_view joinType);
  // The first entry whose table, alias, or AliasOrTable equals the name
  // ignoring case; null when none.
  TQueryFrom* ByTable(std::string_view table) const;
  TQueryFrom* ByAlias(std::string_view alias) const;
  TQueryFrom* ByAliasOrTable(std::string_view name) const;
  // Get and Swap raise EArgumentOutOfRangeException outside 0 .. Count() - 1.
  TQueryFrom* Get(int32_t index) const { return fList.Get(index); }
  void Swap(int32_t first, int32_t second) { fList.Exchange(first, second); }

  int32_t Count() override { return fList.GetCount(); }
  Ref<IQueryFromReader> ByIndex(int32_t index) override { return Ref<IQueryFromReader>(fList.Get(index)); }

  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  void Clear() override { fList.Clear(); }
  bool _IsSimpleList() override { return true; }

 private:
  IQueryPartsOwner* fQuery;
  TInterfacedObjectList<TQueryFrom> fList;
};

// ---------------------------------------------------------------------------
// Select list, GROUP BY, ORDER BY

class TQuerySelectFields;

class TQuerySelectField final : public TInterfacedObject,
                                public ISerialization,
                                public IQuerySelectFieldReader,
                                public IQuerySelectField {
 public:
  // `parent` is not counted: the list holds its fields.
  explicit TQuerySelectField(TQuerySelectFields* parent) : fParent(parent) {}

  // "q.name AS alias", "q.name", "name AS alias" or "name": the qualifier
  // ends at the first ".", the alias follows the first " as " (any case).
  // Around " as " the name is right-trimmed and the alias trimmed; without
  // " as " nothing is trimmed.
  static void SplitField(std::string_view fieldFullName, std::string& table, std::string& field,
                         std::string& alias);

  TQuerySelectFields* Parent() const noexcept { return fParent; }
  void SetTable(std::string value) { fTable = std::move(value); }
  void SetName(std::string value) { fName = std::move(value); }
  void SetAlias(std::string value) { fAlias = std::move(value); }
  void SetAggregate(std::string value) { fAggregate = std::move(value); }

  std::string Table() override { return fTable; }
  std::string Name() override { return fName; }
  std::string Alias() override { return fAlias; }
  std::string Aggregate() override { return fAggregate; }

  std::string _MapProperty(std::string_view name, bool toStored) override {
    return QueryPartMapProperty(name, toStored);
  }
  // Published: table, name, alias (when it differs from the name, case
  // included), aggr.
  const TClassInfo* GetClassInfo() const override;

 private:
  bool IsAliasStored() const { return fAlias != fName; }

  TQuerySelectFields* fParent;
  std::string fTable;
  std::string fName;
  std::string fAlias;
  std::string fAggregate;
};

class TQuerySelectFields final : public Tv8Object,
                                 public IListSerialization,
                                 public IQuerySelectFieldsReader,
                                 public IQuerySelectFields {
 public:
  explicit TQuerySelectFields(IQueryPartsOwner* query) : fQuery(query) {}

  IQueryPartsOwner* Query() const noexcept { return fQuery; }
  // A new empty field, appended.
  TQuerySelectField* Add();
  // The first field whose table and name both equal the arguments ignoring
  // case; empty when none.
  Ref<IQuerySelectFieldReader> ByName(std::string_view table, std::string_view name) const;
  TQuerySelectField* Get(int32_t index) const { return fList.Get(index); }

  int32_t Count() override { return fList.GetCount(); }
  Ref<IQuerySelectFieldReader> ByIndex(int32_t index) override {
    return Ref<IQuerySelectFieldReader>(fList.Get(index));
  }

  TObject* _Add() override { return Add(); }
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  void Clear() override { fList.Clear(); }
  bool _IsSimpleList() override { return true; }

 private:
  IQueryPartsOwner* fQuery;
  TInterfacedObjectList<TQuerySelectField> fList;
};

class TQueryGroupBy;

class TQueryGroupByField final : public TInterfacedObject,
                                 public ISerialization,
                                 public IQueryGroupByFieldReader,
                                 public IQueryGroupByField {
 public:
  explicit TQueryGroupByField(TQueryGroupBy* groupBy) : fGroupBy(groupBy) {}

  TQueryGroupBy* GroupByList() const noexcept { return fGroupBy; }
  void SetField(std::string value) { fField = std::move(value); }
  std::string Field() override { return fField; }

  std::string _MapProperty(std::string_view name, bool toStored) override {
    return QueryPartMapProperty(name, toStored);
  }
  // Published: field.
  const TClassInfo* GetClassInfo() const override;

 private:
  TQueryGroupBy* fGroupBy;  // not counted: the list holds its fields
  std::string fField;
};

class TQueryGroupBy final : public Tv8Object,
                            public IListSerialization,
                            public IQueryGroupByReader,
                            public IQueryGroupBy {
 public:
  explicit TQueryGroupBy(IQueryPartsOwner* query) : fQuery(query) {}

  IQueryPartsOwner* Query() const noexcept { return fQuery; }
  // Appends the field and returns the owning query.
  Ref<IQuery> GroupBy(std::string_view field);
  // Raises EArgumentOutOfRangeException outside 0 .. Count() - 1.
  TQueryGroupByField* Item(int32_t index) const { return fList.Get(index); }

  int32_t Count() override { return fList.GetCount(); }
  Ref<IQueryGroupByFieldReader> ByIndex(int32_t index) override {
    return Ref<IQueryGroupByFieldReader>(fList.Get(index));
  }

  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  void Clear() override { fList.Clear(); }
  bool _IsSimpleList() override { return true; }

 private:
  IQueryPartsOwner* fQuery;
  TInterfacedObjectList<TQueryGroupByField> fList;
};

class TQueryOrderBy;

class TQueryOrderByField final : public TInterfacedObject,
                                 public ISerialization,
                                 public IQueryOrderByFieldReader,
                                 public IQueryOrderByField {
 public:
  explicit TQueryOrderByField(TQueryOrderBy* orderBy) : fOrderBy(orderBy) {}

  TQueryOrderBy* OrderByList() const noexcept { return fOrderBy; }
  void SetField(std::string value) { fField = std::move(value); }
  void SetSort(std::string value) { fSort = std::move(value); }
  std::string Field() override { return fField; }
  std::string Sort() override { return fSort; }
  // Set on the items a client's sort description became. Not serialized.
  bool IsClientInput() const noexcept { return fClientInput; }
  void SetClientInput(bool value) noexcept { fClientInput = value; }

  std::string _MapProperty(std::string_view name, bool toStored) override {
    return QueryPartMapProperty(name, toStored);
  }
  // Published: field, sort.
  const TClassInfo* GetClassInfo() const override;

 private:
  TQueryOrderBy* fOrderBy;  // not counted: the list holds its fields
  std::string fField;
  std::string fSort;
  bool fClientInput = false;
};

class TQueryOrderBy final : public Tv8Object,
                            public IListSerialization,
                            public IQueryOrderByReader,
                            public IQueryOrderBy {
 public:
  explicit TQueryOrderBy(IQueryPartsOwner* query) : fQuery(query) {}

  IQueryPartsOwner* Query() const noexcept { return fQuery; }
  // Appends the field with its sort text and returns the owning query.
  Ref<IQuery> OrderBy(std::string_view field, std::string_view sort);
  // Raises EArgumentOutOfRangeException outside 0 .. Count() - 1.
  TQueryOrderByField* Item(int32_t index) const { return fList.Get(index); }

  int32_t Count() override { return fList.GetCount(); }
  Ref<IQueryOrderByFieldReader> ByIndex(int32_t index) override {
    return Ref<IQueryOrderByFieldReader>(fList.Get(index));
  }

  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  void Clear() override { fList.Clear(); }
  bool _IsSimpleList() override { return true; }

 private:
  IQueryPartsOwner* fQuery;
  TInterfacedObjectList<TQueryOrderByField> fList;
};

// ---------------------------------------------------------------------------
// Target tables and their values

class TQueryValue final : public TInterfacedObject,
                          public ISerialization,
                          public IQueryValueReader,
                          public IQueryValue {
 public:
  // `values` is not counted: the list holds its values.
  explicit TQueryValue(TQueryValues* values) : fValues(values) {}

  TQueryValues* ValuesList() const noexcept { return fValues; }
  void SetName(std::string value) { fName = std::move(value); }
  void SetValue(const Variant& value) { fValue = value; }
  // Set by the query where it finds the value's field; not serialized.
  void SetSecret(bool value) noexcept { fSecret = value; }

  std::string Name() override { return fName; }
  Variant Value() override { return fValue; }
  Variant* PValue() override { return &fValue; }
  bool IsSecret() override { return fSecret; }

  std::string _MapProperty(std::string_view name, bool toStored) override {
    return QueryPartMapProperty(name, toStored);
  }
  // Published: name, value.
  const TClassInfo* GetClassInfo() const override;

 private:
  TQueryValues* fValues;
  std::string fName;
  Variant fValue;
  bool fSecret = false;
};

class TQueryValues final : public TInterfacedObject,
                           public IListSerialization,
                           public IQueryValuesReader,
                           public IQueryValues {
 public:
  explicit TQueryValues(IQueryPartsOwner* query) : fQuery(query) {}

  IQueryPartsOwner* Query() const noexcept { return fQuery; }
  // With `updateExisting`, a value of that name (ignoring case) keeps its
  // name and position and takes `value`; otherwise a new one is appended.
  TQueryValue* Add(std::string_view name, const Variant& value, bool updateExisting);
  // As Add, but a new value goes to `position` (0 .. Count()) and an existing one
  // moves to `position` (0 .. Count() - 1); raises EArgumentOutOfRangeException
  // outside that, changing nothing.
  TQueryValue* Insert(int32_t position, std::string_view name, const Variant& value, bool updateExisting);
  TQueryValue* Get(int32_t index) const { return fList.Get(index); }

  int32_t Count() override { return fList.GetCount(); }
  Ref<IQueryValueReader> ByIndex(int32_t index) override { return Ref<IQueryValueReader>(fList.Get(index)); }
  Ref<IQueryValueReader> ByName(std::string_view field) override;

  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  void Clear() override { fList.Clear(); }
  bool _IsSimpleList() override { return true; }

 private:
  int32_t IndexOfName(std::string_view name) const;

  IQueryPartsOwner* fQuery;
  TInterfacedObjectList<TQueryValue> fList;
};

class TQueryTable final : public TInterfacedObject,
                          public ISerialization,
                          public IQueryTableReader,
                          public IQueryTable {
 public:
  explicit TQueryTable(IQueryPartsOwner* query);

  IQueryPartsOwner* Query() const noexcept { return fQuery; }
  void SetTable(std::string value) { fTable = std::move(value); }
  void SetAlias(std::string value) { fAlias = std::move(value); }
  TQueryValues* ValuesList() const noexcept { return fValues.get(); }
  // TQueryValues::Add and Insert on this table's values.
  TQueryValue* AddValue(std::string_view name, const Variant& value, bool updateExisting);
  TQueryValue* InsertValue(int32_t position, std::string_view name, const Variant& value, bool updateExisting);

  std::string Table() override { return fTable; }
  std::string Alias() override { return fAlias; }
  Ref<IQueryValuesReader> Values() override { return Ref<IQueryValuesReader>(fValues.get()); }

  std::string _MapProperty(std::string_view name, bool toStored) override {
    return QueryPartMapProperty(name, toStored);
  }
  // Published: table, alias, values.
  const TClassInfo* GetClassInfo() const override;

 private:
  TQueryValues* PublishedValues() const { return fValues.get(); }

  IQueryPartsOwner* fQuery;
  std::string fTable;
  std::string fAlias;
  Ref<TQueryValues> fValues;
};

class TQueryTables final : public TInterfacedObject,
                           public IListSerialization,
                           public IQueryTablesReader,
                           public IQueryTables {
 public:
  explicit TQueryTables(IQueryPartsOwner* query) : fQuery(query) {}

  IQueryPartsOwner* Query() const noexcept { return fQuery; }
  TQueryTable* Add(std::string_view name, std::string_view alias);
  // The first table whose name and alias both equal the arguments ignoring
  // case; null when none.
  TQueryTable* Get(std::string_view name, std::string_view alias) const;
  TQueryTable* GetOrAdd(std::string_view name, std::string_view alias);
  TQueryTable* Item(int32_t index) const { return fList.Get(index); }

  int32_t Count() override { return fList.GetCount(); }
  Ref<IQueryTableReader> ByIndex(int32_t index) override { return Ref<IQueryTableReader>(fList.Get(index)); }

  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  void Clear() override { fList.Clear(); }
  bool _IsSimpleList() override { return true; }

 private:
  IQueryPartsOwner* fQuery;
  TInterfacedObjectList<TQueryTable> fList;
};

// ---------------------------------------------------------------------------
// Parameters

// A named value where conditions can be bound to. Not serialized.
class TQueryParameter final : public Tv8Object, public IQueryParameter {
 public:
  // The change kinds handed to subscribers.
  static constexpr int32_t kValueSet = 2;
  static constexpr int32_t kOperatorChanged = 3;

  TQueryParameter(std::string name, TConditionOperator conditionOperator, const Variant& value,
                  Ref<IDataClass> dataClass = nullptr, TClassField* field = nullptr,
                  const Variant& values = Variant());

  std::string Name() override { return fName; }
  Ref<IDataClass> DataClass() override { return fDataClass; }
  TClassField* Field() override { return fField; }
  TConditionOperator Operator() override { return fOperator; }
  Variant Value() override { return fValue; }
  Variant* PValue() override { return &fValue; }
  Variant Values() override { return fValues; }
  void OnChange(void* target, TQueryParameterChange handler) override;

  // Setting the value always notifies kValueSet, even when unchanged; the
  // operator notifies kOperatorChanged only when it differs; the others
  // notify nobody.
  void Name(std::string value) { fName = std::move(value); }
  void Value(const Variant& value);
  void Field(TClassField* value) noexcept { fField = value; }
  void DataClass(Ref<IDataClass> value) { fDataClass = std::move(value); }
  void Operator(TConditionOperator value);
  // Calls every subscriber with this parameter and `kind`. A subscriber may
  // unsubscribe itself or others meanwhile: those removed are not called.
  void DoChange(int32_t kind);

 private:
  std::string fName;
  Variant fValue;
  Variant fValues;
  Ref<IDataClass> fDataClass;
  TClassField* fField;  // not owned: its data class keeps it
  TConditionOperator fOperator;
  std::map<void*, TQueryParameterChange> fOnChange;
};

class TQueryParameters final : public Tv8Object, public IQueryParameters {
 public:
  TQueryParameters() = default;

  void Add(const Ref<IQueryParameter>& parameter) override;
  Ref<IQueryParameter> AddSelf(const Ref<IQueryParameter>& parameter) override;
  int32_t Count() override { return fList.GetCount(); }
  Ref<IQueryParameter> ByIndex(int32_t index) override { return Ref<IQueryParameter>(fList.Get(index)); }
  Ref<IQueryParameter> ByName(std::string_view field) override;

 private:
  TInterfacedObjectList<TQueryParameter> fList;
};

}  // namespace kz
