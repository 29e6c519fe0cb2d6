// A query as the SQL generators read it, assembled directly from plain
// values: condition trees, FROM entries with join predicates, select fields,
// GROUP BY, ORDER BY and written tables. No data class is needed, so a test
// can present any name, bind or operator, also ones the query builder would
// refuse. Test-only; not thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.Classes.h"
#include "Common.Exception.h"
#include "Common.Query.Interfaces.h"
#include "Common.Text.h"
#include "Common.Variant.h"

namespace kz::testing {

namespace detail {
// Takes the signed index of the reader interfaces and checks it before the cast, so a list of
// three accepts 0 to 2 and raises EArgumentOutOfRangeException for -1 and 3. The result refers
// into the vector and may become invalid when the vector grows.
template <class T>
T& At(std::vector<T>& items, int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(items.size()))
    throw EArgumentOutOfRangeException("Index out of range");
  return items[static_cast<size_t>(index)];
}
}  // namespace detail

// One class plays root, bracket, leaf and EXISTS node, and apart from fRoot no member names the
// role. A reader tells the others apart by what is filled: children for a bracket, fExists for a
// sub-query, table and field for a leaf. Cond, Group and ExistsNode each fill one of these sets.
class FakeWhere final : public TInterfacedObject, public IWhereReader {
 public:
  std::string Table() override { return fTable; }
  std::string Field() override { return fField; }
  TConditionOperator Condition() override { return fCondition; }
  Variant Value() override { return fValue; }
  // Points at the node's own value, so a write through it is seen by the next Value() call, and
  // the pointer is good as long as the node lives. Value() returns a copy.
  Variant* PValue() override { return &fValue; }
  std::string Bind() override { return fBind; }
  bool IsValueCaseInsensitive() override { return fCaseInsensitive; }
  bool IsValueFieldName() override { return fValueIsFieldName; }
  // True for each node that is not the root, leaves included, so it does not by itself mean that
  // the node has children.
  bool IsSubWhere() override { return !fRoot; }
  int32_t Count() override { return static_cast<int32_t>(fChildren.size()); }
  Ref<IWhereReader> ByIndex(int32_t index) override { return Ref<IWhereReader>(detail::At(fChildren, index)); }
  Ref<IQueryReader> Exists() override { return fExists; }
  bool IsSecret() override { return fSecret; }

  std::string fTable, fField, fBind;
  TConditionOperator fCondition = TConditionOperator::coEqual;
  Variant fValue;
  bool fCaseInsensitive = false;
  bool fValueIsFieldName = false;
  bool fRoot = false;
  // Cond has no parameter for this; set it on the node it returns.
  bool fSecret = false;
  std::vector<Ref<FakeWhere>> fChildren;
  Ref<IQueryReader> fExists;
};

// The root of a where or having tree.
inline Ref<FakeWhere> WhereRoot(std::initializer_list<Ref<FakeWhere>> children = {}) {
  Ref<FakeWhere> node = New<FakeWhere>();
  node->fRoot = true;
  node->fChildren = children;
  return node;
}

// A condition leaf; `field` may be "T.F"-free: the qualifier goes in `table`.
inline Ref<FakeWhere> Cond(std::string bind, std::string table, std::string field, TConditionOperator op,
                           Variant value = Variant(), bool caseInsensitive = false, bool valueIsFieldName = false) {
  Ref<FakeWhere> node = New<FakeWhere>();
  node->fBind = std::move(bind);
  node->fTable = std::move(table);
  node->fField = std::move(field);
  node->fCondition = op;
  node->fValue = std::move(value);
  node->fCaseInsensitive = caseInsensitive;
  node->fValueIsFieldName = valueIsFieldName;
  return node;
}

// A bracket holding `children`.
inline Ref<FakeWhere> Group(std::string bind, std::initializer_list<Ref<FakeWhere>> children) {
  // An empty `children` list leaves a node without children and without fExists, which a reader
  // can distinguish from a leaf only by its empty table and field.
  Ref<FakeWhere> node = New<FakeWhere>();
  node->fBind = std::move(bind);
  node->fChildren = children;
  return node;
}

// Wraps a complete query as a condition. The node holds a counted reference, so the query may go
// on being filled after this call and a reader sees the additions.
inline Ref<FakeWhere> ExistsNode(std::string bind, Ref<IQueryReader> query) {
  Ref<FakeWhere> node = New<FakeWhere>();
  node->fBind = std::move(bind);
  node->fExists = std::move(query);
  return node;
}

class FakePredicate final : public TInterfacedObject, public IQueryFromJoinOnPredicateReader {
 public:
  FakePredicate(std::string bind, std::string left, std::string right)
      : fBind(std::move(bind)), fLeft(std::move(left)), fRight(std::move(right)) {}
  std::string Bind() override { return fBind; }
  std::string Left() override { return fLeft; }
  std::string Right() override { return fRight; }

  std::string fBind, fLeft, fRight;
};

// An ON part with no predicates is still an object with Count() 0, which a generator can tell from
// the null Join() of the first FROM entry.
class FakeJoinOn final : public TInterfacedObject, public IQueryFromJoinOnReader {
 public:
  int32_t Count() override { return static_cast<int32_t>(fPredicates.size()); }
  Ref<IQueryFromJoinOnPredicateReader> Get(int32_t index) override {
    return Ref<IQueryFromJoinOnPredicateReader>(detail::At(fPredicates, index));
  }

  std::vector<Ref<FakePredicate>> fPredicates;
};

// Braced input for Joined, in positional order: {"", "a.ID", "b.RefID"} becomes a predicate with
// an empty bind, Left "a.ID" and Right "b.RefID". The texts are passed on as written.
struct FakePredicateSpec {
  std::string Bind, Left, Right;
};

class FakeFrom final : public TInterfacedObject, public IQueryFromReader {
 public:
  std::string Table() override { return fTable; }
  std::string Alias() override { return fAlias; }
  Ref<IQueryFromJoinOnReader> Join() override { return fJoin; }
  std::string JoinType() override { return fJoinType; }

  std::string fTable, fAlias, fJoinType;
  Ref<FakeJoinOn> fJoin;  // empty for the first entry
};

// The first FROM entry of a query (no join).
inline Ref<FakeFrom> From(std::string table, std::string alias = {}) {
  Ref<FakeFrom> from = New<FakeFrom>();
  from->fTable = std::move(table);
  from->fAlias = std::move(alias);
  return from;
}

// A joined FROM entry; `predicates` may be empty (a join without ON part).
inline Ref<FakeFrom> Joined(std::string joinType, std::string table, std::string alias,
                            std::initializer_list<FakePredicateSpec> predicates) {
  Ref<FakeFrom> from = From(std::move(table), std::move(alias));
  from->fJoinType = std::move(joinType);
  from->fJoin = New<FakeJoinOn>();
  for (const FakePredicateSpec& p : predicates) from->fJoin->fPredicates.push_back(New<FakePredicate>(p.Bind, p.Left, p.Right));
  return from;
}

// Entries come back in the order they were added, and nothing here checks that the first is one
// without a join.
class FakeFroms final : public TInterfacedObject, public IQueryFromsReader {
 public:
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  Ref<IQueryFromReader> ByIndex(int32_t index) override { return Ref<IQueryFromReader>(detail::At(fItems, index)); }

  std::vector<Ref<FakeFrom>> fItems;
};

class FakeSelectField final : public TInterfacedObject, public IQuerySelectFieldReader {
 public:
  std::string Table() override { return fTable; }
  std::string Name() override { return fName; }
  std::string Alias() override { return fAlias; }
  std::string Aggregate() override { return fAggregate; }

  std::string fTable, fName, fAlias, fAggregate;
};

class FakeSelectFields final : public TInterfacedObject, public IQuerySelectFieldsReader {
 public:
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  Ref<IQuerySelectFieldReader> ByIndex(int32_t index) override {
    return Ref<IQuerySelectFieldReader>(detail::At(fItems, index));
  }

  std::vector<Ref<FakeSelectField>> fItems;
};

class FakeGroupByField final : public TInterfacedObject, public IQueryGroupByFieldReader {
 public:
  explicit FakeGroupByField(std::string field) : fField(std::move(field)) {}
  std::string Field() override { return fField; }

  std::string fField;
};

class FakeGroupBy final : public TInterfacedObject, public IQueryGroupByReader {
 public:
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  Ref<IQueryGroupByFieldReader> ByIndex(int32_t index) override {
    return Ref<IQueryGroupByFieldReader>(detail::At(fItems, index));
  }

  std::vector<Ref<FakeGroupByField>> fItems;
};

// The sort text is passed on as given, so a test can present words that are no valid direction.
class FakeOrderByField final : public TInterfacedObject, public IQueryOrderByFieldReader {
 public:
  FakeOrderByField(std::string field, std::string sort) : fField(std::move(field)), fSort(std::move(sort)) {}
  std::string Field() override { return fField; }
  std::string Sort() override { return fSort; }

  std::string fField, fSort;
};

class FakeOrderBy final : public TInterfacedObject, public IQueryOrderByReader {
 public:
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  Ref<IQueryOrderByFieldReader> ByIndex(int32_t index) override {
    return Ref<IQueryOrderByFieldReader>(detail::At(fItems, index));
  }

  std::vector<Ref<FakeOrderByField>> fItems;
};

class FakeValue final : public TInterfacedObject, public IQueryValueReader {
 public:
  FakeValue(std::string name, Variant value, bool secret = false)
      : fName(std::move(name)), fValue(std::move(value)), fSecret(secret) {}
  std::string Name() override { return fName; }
  Variant Value() override { return fValue; }
  Variant* PValue() override { return &fValue; }
  bool IsSecret() override { return fSecret; }

  std::string fName;
  Variant fValue;
  bool fSecret;
};

class FakeValues final : public TInterfacedObject, public IQueryValuesReader {
 public:
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  Ref<IQueryValueReader> ByIndex(int32_t index) override { return Ref<IQueryValueReader>(detail::At(fItems, index)); }
  // Returns the first match, or null when there is none, where ByIndex raises. Duplicates are
  // kept: with two values named Code, this finds the first and ByIndex reaches both.
  Ref<IQueryValueReader> ByName(std::string_view field) override {
    for (const Ref<FakeValue>& v : fItems)
      if (SameText(v->fName, field)) return Ref<IQueryValueReader>(v);
    return nullptr;
  }

  std::vector<Ref<FakeValue>> fItems;
};

// Braced input for AddTable. Secret has a default, so name and value are enough for an ordinary
// field.
struct FakeValueSpec {
  std::string Name;
  Variant Value;
  // As the query marks the value of a password field.
  bool Secret = false;
};

class FakeTable final : public TInterfacedObject, public IQueryTableReader {
 public:
  std::string Table() override { return fTable; }
  std::string Alias() override { return fAlias; }
  Ref<IQueryValuesReader> Values() override { return fValues; }

  std::string fTable, fAlias;
  // Created with the table, so AddTable can push values without a test, and Values() is not null
  // for a table that has none.
  Ref<FakeValues> fValues = New<FakeValues>();
};

class FakeTables final : public TInterfacedObject, public IQueryTablesReader {
 public:
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  Ref<IQueryTableReader> ByIndex(int32_t index) override { return Ref<IQueryTableReader>(detail::At(fItems, index)); }

  std::vector<Ref<FakeTable>> fItems;
};

// The whole query. Fill the public members; every list starts empty.
class FakeQueryReader final : public TInterfacedObject, public IQueryReader {
 public:
  // No lock is taken, so calls that are left out or unpaired go unnoticed with this reader.
  void Lock() override {}
  void Unlock() override {}
  // Refers to the member, so the reference must not outlive the query.
  const TClassDefinitionSQLs& Sql() override { return fSql; }
  bool Distinct() override { return fDistinct; }
  Ref<IQuerySelectFieldsReader> Fields() override { return fFields; }
  Ref<IQueryTablesReader> Tables() override { return fTables; }
  Ref<IQueryFromsReader> From() override { return fFroms; }
  // Returns the live tree: a condition added to fWhere later shows through a reference taken
  // earlier.
  Ref<IWhereReader> Where() override { return fWhere; }
  Ref<IWhereReader> Having() override { return fHaving; }
  Ref<IQueryGroupByReader> GroupBy() override { return fGroupBy; }
  Ref<IQueryOrderByReader> OrderBy() override { return fOrderBy; }
  int32_t Limit() override { return fLimit; }
  int32_t Offset() override { return fOffset; }
  // Fixed, with no member behind it, so a generator that asks for the key field gets ID for every
  // query built here.
  std::string KeyField() override { return "ID"; }
  TRecordRights RecordRights() override { return fRights; }

  // Conveniences for filling the lists.
  FakeQueryReader& AddFrom(Ref<FakeFrom> from) {
    // Returning *this allows chained calls, but the result is a plain reference and keeps nothing
    // alive, so hold the query in a Ref while filling it.
    fFroms->fItems.push_back(std::move(from));
    return *this;
  }
  FakeQueryReader& AddField(std::string table, std::string name, std::string alias = {},
                            std::string aggregate = {}) {
    Ref<FakeSelectField> f = New<FakeSelectField>();
    f->fTable = std::move(table);
    f->fName = std::move(name);
    f->fAlias = std::move(alias);
    f->fAggregate = std::move(aggregate);
    fFields->fItems.push_back(f);
    return *this;
  }
  FakeQueryReader& AddGroupBy(std::string field) {
    fGroupBy->fItems.push_back(New<FakeGroupByField>(std::move(field)));
    return *this;
  }
  FakeQueryReader& AddOrderBy(std::string field, std::string sort) {
    fOrderBy->fItems.push_back(New<FakeOrderByField>(std::move(field), std::move(sort)));
    return *this;
  }
  FakeQueryReader& AddTable(std::string table, std::string alias, std::initializer_list<FakeValueSpec> values) {
    // Each call adds a separate entry with its own value list; naming the same table twice gives
    // two entries and does not merge them.
    Ref<FakeTable> t = New<FakeTable>();
    t->fTable = std::move(table);
    t->fAlias = std::move(alias);
    // Elements of an initializer_list are const, so name and value are copied and not moved.
    for (const FakeValueSpec& v : values) t->fValues->fItems.push_back(New<FakeValue>(v.Name, v.Value, v.Secret));
    fTables->fItems.push_back(t);
    return *this;
  }

  TClassDefinitionSQLs fSql;
  bool fDistinct = false;
  int32_t fLimit = 0;
  int32_t fOffset = 0;
  TRecordRights fRights;
  // The lists exist from the start because the Add methods push into them directly; a test that
  // replaces one must not leave it null.
  Ref<FakeSelectFields> fFields = New<FakeSelectFields>();
  Ref<FakeTables> fTables = New<FakeTables>();
  Ref<FakeFroms> fFroms = New<FakeFroms>();
  // Must stay a node marked as root. A bare Cond assigned here would answer IsSubWhere() true at
  // the top, so wrap it: WhereRoot({Cond(...)}). Without conditions, Where() is a root with
  // Count() 0 and not null.
  Ref<FakeWhere> fWhere = WhereRoot();
  Ref<FakeWhere> fHaving = WhereRoot();
  Ref<FakeGroupBy> fGroupBy = New<FakeGroupBy>();
  Ref<FakeOrderBy> fOrderBy = New<FakeOrderBy>();
};

}  // namespace kz::testing
