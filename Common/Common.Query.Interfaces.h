// The query interfaces: the fluent builder a service fills (IQuery), what
// the query's parts need of their owner (IQueryPartsOwner), the read-only
// reader interfaces the SQL generator walks (IQueryReader and the readers
// of each part), and the builder interfaces of the parts (IQueryWhere,
// IQueryFromJoinOn, IQueryParameter ...). The classes behind them are in
// Common.QueryParts.h and Common.Query.h.
//
// The reader contract. The SQL generator may rely on:
//  1. every list answers its items in insertion order (TQueryFroms::Swap and
//     TQueryValues::Insert being the only ways to reorder);
//  2. strings and variants come back as copies; PValue is the stored value
//     itself; "empty" means an empty reference;
//  3. ByIndex and Get take 0 .. Count() - 1 and raise
//     EArgumentOutOfRangeException outside it;
//  4. names, qualifiers, aliases, operators, binds, join texts, aggregates
//     and sort texts are exactly as the builder received them: nothing here
//     checks them, so they must pass the identifier allow-list and the fixed
//     tables of joins, binds, aggregates and sort directions before any of
//     them reaches SQL text;
//  5. binds are "", "and", "or", "not", "and not" or "or not" when built
//     through the builder operations (a serialized query may carry others).
//
// Threads: none of these interfaces may be called at once from two threads
// on one query or any of its parts; a query belongs to one thread at a
// time, and IQueryReader::Lock/Unlock are for callers that share one.
// Parameter change notification is synchronous, on the thread that sets the
// parameter.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.h"
#include "Common.Interfaces.h"
#include "Common.Types.h"
#include "Common.Variant.h"

namespace kz {

// Declared in Common.Condition.h, Common.Sorting.h, Common.Data.h,
// Common.Parameters.h, Common.ClassDefinition.h and Common.QueryTypes.h;
// callers that use them include those.
class ICondition;
class ISorting;
class IData;
class IParameters;
class TClassDefinitionSQLs;
class TClassField;
struct TQuerySelect;
struct TSQLs;

class IQueryReader;
class IQueryParameter;
class IQueryParameters;

// ---------------------------------------------------------------------------
// The query as its parts see it

// The fluent query builder (implemented by TQuery). Every builder operation
// returns the query itself so that calls chain. `value` is the value a
// condition compares with, `valueFlags` says how (case-insensitively, or as
// a field name).
class IQuery : public virtual IBaseInterface {
 public:
  using Flags = TConditionValue::Flags;

  // Joins: the next On attaches to the entry just joined.
  virtual Ref<IQuery> Join(std::string_view table, std::string_view alias, std::string_view joinType) = 0;
  virtual Ref<IQuery> Join(const Ref<IDataClass>& dataClass, std::string_view alias,
                           std::string_view joinType) = 0;
  virtual Ref<IQuery> On(std::string_view left, std::string_view right, std::string_view bind) = 0;
  virtual Ref<IQuery> On(std::string_view left, std::string_view right) = 0;
  virtual Ref<IQuery> NotOn(std::string_view left, std::string_view right) = 0;
  virtual Ref<IQuery> AndOn(std::string_view left, std::string_view right) = 0;
  virtual Ref<IQuery> AndNotOn(std::string_view left, std::string_view right) = 0;
  virtual Ref<IQuery> OrOn(std::string_view left, std::string_view right) = 0;
  virtual Ref<IQuery> OrNotOn(std::string_view left, std::string_view right) = 0;

  // Conditions, added to the current where node.
  virtual Ref<IQuery> Where(std::string_view field, TConditionOperator condition, const Variant& value,
                            Flags valueFlags) = 0;
  // A condition tree, typically a client's: its binds and field names are
  // checked, and its names resolved before the query runs.
  virtual Ref<IQuery> Where(const Ref<ICondition>& condition) = 0;
  virtual Ref<IQuery> WhereExists(const Ref<IQuery>& query) = 0;
  virtual Ref<IQuery> OpenBracket() = 0;
  virtual Ref<IQuery> OpenBracket(std::string_view field, TConditionOperator condition, const Variant& value,
                                  Flags valueFlags) = 0;
  virtual Ref<IQuery> CloseBracket() = 0;
  virtual Ref<IQuery> Not() = 0;
  virtual Ref<IQuery> Not(std::string_view field, TConditionOperator condition, const Variant& value,
                          Flags valueFlags) = 0;
  virtual Ref<IQuery> And() = 0;
  virtual Ref<IQuery> And(std::string_view field, TConditionOperator condition, const Variant& value,
                          Flags valueFlags) = 0;
  virtual Ref<IQuery> AndNot() = 0;
  virtual Ref<IQuery> AndNot(std::string_view field, TConditionOperator condition, const Variant& value,
                             Flags valueFlags) = 0;
  virtual Ref<IQuery> Or() = 0;
  virtual Ref<IQuery> Or(std::string_view field, TConditionOperator condition, const Variant& value,
                         Flags valueFlags) = 0;
  virtual Ref<IQuery> OrNot() = 0;
  virtual Ref<IQuery> OrNot(std::string_view field, TConditionOperator condition, const Variant& value,
                            Flags valueFlags) = 0;

  virtual Ref<IQuery> GroupBy(std::string_view field) = 0;
  virtual Ref<IQuery> OrderBy(std::string_view field, std::string_view sort) = 0;
  // A sort description, typically a client's: directions are checked, and
  // field names resolved before the query runs.
  virtual Ref<IQuery> OrderBy(const Ref<ISorting>& sorting) = 0;
  virtual Ref<IQuery> Limit(int32_t limit) = 0;
  virtual Ref<IQuery> Offset(int32_t offset) = 0;
  virtual Ref<IQuery> Having(std::string_view field, TConditionOperator condition, const Variant& value,
                             Flags valueFlags) = 0;

  // Select lists: "q.name AS alias" texts, or records naming the field.
  virtual void PrepareSelect(const TArrayString& fields) = 0;
  virtual void PrepareSelect(const std::vector<TQuerySelect>& fields) = 0;
  void PrepareSelect(std::initializer_list<std::string_view> fields) { PrepareSelect(ToArrayString(fields)); }

  // Runs: each query runs once through these.
  virtual std::vector<Ref<IData>> Select(const TArrayString& fields) = 0;
  virtual std::vector<Ref<IData>> Select(const std::vector<TQuerySelect>& fields) = 0;
  // Out of line (Common.Query.Interfaces.cpp): the result's destructor needs
  // IData, which this header only declares.
  std::vector<Ref<IData>> Select(std::initializer_list<std::string_view> fields);
  virtual std::vector<Ref<IData>> SelectDistinct(const TArrayString& fields) = 0;
  virtual std::vector<Ref<IData>> SelectDistinct(const std::vector<TQuerySelect>& fields) = 0;
  std::vector<Ref<IData>> SelectDistinct(std::initializer_list<std::string_view> fields);
  virtual void Insert(const Ref<IParameters>& params) = 0;
  virtual void Insert(const std::vector<TParameterRec>& params) = 0;
  virtual void Update(const Ref<IParameters>& params) = 0;
  virtual void Update(const std::vector<TParameterRec>& params) = 0;
  virtual void Delete() = 0;
  // The statements of the root data class's complete field lists.
  virtual TSQLs SQLs() = 0;

  // The terminals that the storage's query class carries out.
  virtual TSQLs ReadSQLs() = 0;
  virtual Ref<IData> ReadData() = 0;
  virtual std::vector<Ref<IData>> ReadDataMany() = 0;
  virtual void UpdateData() = 0;
  virtual void InsertData() = 0;
  virtual void DeleteData() = 0;
  virtual bool Exists() = 0;

  virtual std::vector<Ref<IStorage>> Storages() = 0;
  // Reads the serialized form into this query, as the server itself wrote
  // it. A client's text goes through TQuery::FromClientString instead.
  virtual void FromString(std::string_view s, const std::vector<Ref<IStorage>>& storages) = 0;
  virtual std::string ToString() = 0;
  virtual Ref<IDataClass> RootDataClass() = 0;
  virtual std::vector<Ref<IDataClass>> DataClasses() = 0;
  virtual Ref<IQueryParameters> Parameters() = 0;

 protected:
  ~IQuery() = default;

 private:
  static TArrayString ToArrayString(std::initializer_list<std::string_view> texts) {
    return TArrayString(texts.begin(), texts.end());
  }
};

// What the parts need of the query that owns them; the query builder's
// class implements it beside IQuery and IQueryReader.
class IQueryPartsOwner : public virtual IBaseInterface {
 public:
  // The query whose where-exists node owns this query (a sub-query restored
  // from the serialized form); null otherwise. Not counted.
  virtual IQueryPartsOwner* OwningQuery() = 0;
  // Whether access rights are enforced for the query.
  virtual bool Security() = 0;
  // A new empty query, as the query's default constructor makes it, whose
  // OwningQuery is this query and whose security flag is this query's.
  virtual Ref<IQuery> NewSubQuery() = 0;
  // Whether `column` holds the value of a password field (dtPassword) of
  // the query's classes, of their base classes or of the classes their
  // lookups join, or the copy of such a display field that a record keeps
  // as <lookup>_<display>. `qualifier` is a FROM entry's alias or table, or
  // a table name; when it is empty, a column of any of those tables counts.
  virtual bool IsPasswordColumn(std::string_view qualifier, std::string_view column) = 0;

 protected:
  ~IQueryPartsOwner() = default;
};

// ---------------------------------------------------------------------------
// Reader interfaces

class IQueryFromJoinOnPredicateReader : public virtual IBaseInterface {
 public:
  virtual std::string Bind() = 0;
  virtual std::string Left() = 0;
  virtual std::string Right() = 0;

 protected:
  ~IQueryFromJoinOnPredicateReader() = default;
};

class IQueryFromJoinOnReader : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  virtual Ref<IQueryFromJoinOnPredicateReader> Get(int32_t index) = 0;

 protected:
  ~IQueryFromJoinOnReader() = default;
};

class IQueryFromReader : public virtual IBaseInterface {
 public:
  virtual std::string Table() = 0;
  // May be empty.
  virtual std::string Alias() = 0;
  // The ON predicates when the entry is joined (JoinType not empty), else
  // empty.
  virtual Ref<IQueryFromJoinOnReader> Join() = 0;
  // Such as "inner join" or "left outer join"; empty for the first entry.
  virtual std::string JoinType() = 0;

 protected:
  ~IQueryFromReader() = default;
};

class IQueryFromsReader : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  virtual Ref<IQueryFromReader> ByIndex(int32_t index) = 0;

 protected:
  ~IQueryFromsReader() = default;
};

class IQuerySelectFieldReader : public virtual IBaseInterface {
 public:
  virtual std::string Table() = 0;
  virtual std::string Name() = 0;
  // The output alias; may be empty.
  virtual std::string Alias() = 0;
  // An aggregate function name; may be empty.
  virtual std::string Aggregate() = 0;

 protected:
  ~IQuerySelectFieldReader() = default;
};

class IQuerySelectFieldsReader : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  virtual Ref<IQuerySelectFieldReader> ByIndex(int32_t index) = 0;

 protected:
  ~IQuerySelectFieldsReader() = default;
};

class IQueryGroupByFieldReader : public virtual IBaseInterface {
 public:
  virtual std::string Field() = 0;

 protected:
  ~IQueryGroupByFieldReader() = default;
};

class IQueryGroupByReader : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  virtual Ref<IQueryGroupByFieldReader> ByIndex(int32_t index) = 0;

 protected:
  ~IQueryGroupByReader() = default;
};

class IQueryOrderByFieldReader : public virtual IBaseInterface {
 public:
  virtual std::string Field() = 0;
  // Such as "asc", as the caller passed it.
  virtual std::string Sort() = 0;

 protected:
  ~IQueryOrderByFieldReader() = default;
};

class IQueryOrderByReader : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  virtual Ref<IQueryOrderByFieldReader> ByIndex(int32_t index) = 0;

 protected:
  ~IQueryOrderByReader() = default;
};

class IQueryValueReader : public virtual IBaseInterface {
 public:
  virtual std::string Name() = 0;
  virtual Variant Value() = 0;
  virtual Variant* PValue() = 0;
  // The value is that of a password field: its statement parameter is
  // marked secret, so that no log shows it.
  virtual bool IsSecret() = 0;

 protected:
  ~IQueryValueReader() = default;
};

class IQueryValuesReader : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  virtual Ref<IQueryValueReader> ByIndex(int32_t index) = 0;
  // The first value of that name ignoring case; empty when none.
  virtual Ref<IQueryValueReader> ByName(std::string_view field) = 0;

 protected:
  ~IQueryValuesReader() = default;
};

class IQueryTableReader : public virtual IBaseInterface {
 public:
  virtual std::string Table() = 0;
  virtual std::string Alias() = 0;
  virtual Ref<IQueryValuesReader> Values() = 0;

 protected:
  ~IQueryTableReader() = default;
};

class IQueryTablesReader : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  virtual Ref<IQueryTableReader> ByIndex(int32_t index) = 0;

 protected:
  ~IQueryTablesReader() = default;
};

// One node of a where or having tree: a root (no condition), a condition
// leaf (field, operator, value), a bracket (children, empty field) or a
// where-exists node (Exists() set).
class IWhereReader : public virtual IBaseInterface {
 public:
  // The field's qualifier (table or alias); empty when it had none.
  virtual std::string Table() = 0;
  virtual std::string Field() = 0;
  // coEqual for roots, brackets and where-exists nodes.
  virtual TConditionOperator Condition() = 0;
  virtual Variant Value() = 0;
  // The stored value itself; the caller may read or replace it in place.
  virtual Variant* PValue() = 0;
  // The connective in front of this node.
  virtual std::string Bind() = 0;
  virtual bool IsValueCaseInsensitive() = 0;
  // The value is a field name, not a literal.
  virtual bool IsValueFieldName() = 0;
  // False only for a root node.
  virtual bool IsSubWhere() = 0;
  virtual int32_t Count() = 0;
  virtual Ref<IWhereReader> ByIndex(int32_t index) = 0;
  // The sub-query of a where-exists node; empty for other nodes.
  virtual Ref<IQueryReader> Exists() = 0;
  // The node tests a password field of its query's classes: the
  // parameters of its values are marked secret, so that no log shows them.
  virtual bool IsSecret() = 0;

 protected:
  ~IWhereReader() = default;
};

// The read side of a finished query.
// The record security of a read: records of the root table, keyed by the
// qualified column `Key`, are kept only when a SYS$GRANTEE_RIGHTS row names
// the grantee `Grantee` or a group it is a member of (SYS$GRANTEE_RELATION),
// and the grantee is in SYS$GRANTEE: the rows the rights view V_RIGHTS pairs
// with the grantee. Both empty when the query reads past record security.
struct TRecordRights {
  std::string Key;
  std::string Grantee;
  // The statement is kept and run again: it finds the grantee's groups
  // itself and never carries them as values read before it was built.
  bool SelfContained = false;
  bool Empty() const noexcept { return Key.empty(); }
};

class IQueryReader : public virtual IBaseInterface {
 public:
  // The query's own lock, for callers that share a query between threads;
  // the query never takes it itself.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // The SQL texts of a custom data class (or read from the serialized
  // form); empty for other queries. Owned by the query.
  virtual const TClassDefinitionSQLs& Sql() = 0;
  virtual bool Distinct() = 0;
  virtual Ref<IQuerySelectFieldsReader> Fields() = 0;
  // The targets of an insert, update or delete.
  virtual Ref<IQueryTablesReader> Tables() = 0;
  // First entry the root table; empty for a query over a custom class.
  virtual Ref<IQueryFromsReader> From() = 0;
  virtual Ref<IWhereReader> Where() = 0;
  virtual Ref<IWhereReader> Having() = 0;
  virtual Ref<IQueryGroupByReader> GroupBy() = 0;
  virtual Ref<IQueryOrderByReader> OrderBy() = 0;
  // 0: no limit, no offset.
  virtual int32_t Limit() = 0;
  virtual int32_t Offset() = 0;
  // Always "ID".
  virtual std::string KeyField() = 0;
  // The record security that the statements selecting rows (reads, the key
  // sub-select of writes, where-exists sub-selects) put in front of the
  // where tree.
  virtual TRecordRights RecordRights() = 0;

 protected:
  ~IQueryReader() = default;
};

// ---------------------------------------------------------------------------
// Builder interfaces

class IQueryWhere : public virtual IBaseInterface {
 public:
  // Choose the connective of every later child of this node until another
  // is chosen; return this node.
  virtual Ref<IQueryWhere> Not() = 0;
  virtual Ref<IQueryWhere> And() = 0;
  virtual Ref<IQueryWhere> AndNot() = 0;
  virtual Ref<IQueryWhere> Or() = 0;
  virtual Ref<IQueryWhere> OrNot() = 0;
  // Appends a bracket and returns it, so that the next calls add inside it.
  virtual Ref<IQueryWhere> OpenBracket() = 0;
  // The parent node; raises "To Query.closeBracket in QueryWhere, you must
  // call openBracket first" on a root.
  virtual Ref<IQueryWhere> CloseBracket() = 0;
  // Appends a condition and returns this node. `field` is "field" or
  // "qualifier.field". A value holding a TQueryParameter binds the condition
  // to it; relative-date operators store the bounds computed now instead of
  // the value.
  virtual Ref<IQueryWhere> Where(std::string_view field, TConditionOperator condition, const Variant& value,
                                 TConditionValue::Flags valueFlags) = 0;
  // Appends a where-exists node; raises "Incorect subQuery parameter!
  // Where.exists( subQuery ) cannot be called with unassigned parameter."
  // for an empty query.
  virtual Ref<IQueryWhere> WhereExists(const Ref<IQuery>& query) = 0;
  // As Where, with the value stored as passed (no binding, no dates).
  virtual Ref<IQueryWhere> Having(std::string_view field, TConditionOperator condition, const Variant& value,
                                  TConditionValue::Flags valueFlags) = 0;

 protected:
  ~IQueryWhere() = default;
};

class IQueryFromJoinOn : public virtual IBaseInterface {
 public:
  // Each appends one predicate and returns this list; the named forms use
  // the binds "not", "and", "and not", "or", "or not".
  virtual Ref<IQueryFromJoinOn> On(std::string_view left, std::string_view right, std::string_view bind) = 0;
  virtual Ref<IQueryFromJoinOn> Not(std::string_view left, std::string_view right) = 0;
  virtual Ref<IQueryFromJoinOn> And(std::string_view left, std::string_view right) = 0;
  virtual Ref<IQueryFromJoinOn> AndNot(std::string_view left, std::string_view right) = 0;
  virtual Ref<IQueryFromJoinOn> Or(std::string_view left, std::string_view right) = 0;
  virtual Ref<IQueryFromJoinOn> OrNot(std::string_view left, std::string_view right) = 0;

 protected:
  ~IQueryFromJoinOn() = default;
};

// Markers: the builder side of parts filled through their classes.
class IQueryFrom : public virtual IBaseInterface {};
class IQueryFroms : public virtual IBaseInterface {};
class IQueryFromJoinOnPredicate : public virtual IBaseInterface {};
class IQuerySelectField : public virtual IBaseInterface {};
class IQuerySelectFields : public virtual IBaseInterface {};
class IQueryGroupByField : public virtual IBaseInterface {};
class IQueryGroupBy : public virtual IBaseInterface {};
class IQueryOrderByField : public virtual IBaseInterface {};
class IQueryOrderBy : public virtual IBaseInterface {};
class IQueryTables : public virtual IBaseInterface {};
class IQueryValues : public virtual IBaseInterface {};

class IQueryTable : public virtual IBaseInterface {
 public:
  virtual std::string Table() = 0;
  virtual std::string Alias() = 0;
  virtual Ref<IQueryValuesReader> Values() = 0;

 protected:
  ~IQueryTable() = default;
};

class IQueryValue : public virtual IBaseInterface {
 public:
  virtual std::string Name() = 0;
  virtual Variant Value() = 0;
  virtual Variant* PValue() = 0;

 protected:
  ~IQueryValue() = default;
};

// Receives the parameter and the kind of change: TQueryParameter::kValueSet
// or kOperatorChanged.
using TQueryParameterChange = std::function<void(const Ref<IQueryParameter>& parameter, int32_t kind)>;

class IQueryParameter : public virtual IBaseInterface {
 public:
  virtual std::string Name() = 0;
  virtual Ref<IDataClass> DataClass() = 0;
  // Not owned; may be null.
  virtual TClassField* Field() = 0;
  virtual TConditionOperator Operator() = 0;
  virtual Variant Value() = 0;
  virtual Variant* PValue() = 0;
  // A second value given at creation; the query does not interpret it.
  virtual Variant Values() = 0;
  // With a handler: subscribes under the key `target` (one subscription per
  // key; a second raises). Without: removes the key's subscription, if any.
  virtual void OnChange(void* target, TQueryParameterChange handler) = 0;

 protected:
  ~IQueryParameter() = default;
};

class IQueryParameters : public virtual IBaseInterface {
 public:
  // Appends the TQueryParameter behind `parameter`; raises for anything else.
  virtual void Add(const Ref<IQueryParameter>& parameter) = 0;
  virtual Ref<IQueryParameter> AddSelf(const Ref<IQueryParameter>& parameter) = 0;
  virtual int32_t Count() = 0;
  virtual Ref<IQueryParameter> ByIndex(int32_t index) = 0;
  // The first parameter of that name ignoring case; empty when none.
  virtual Ref<IQueryParameter> ByName(std::string_view field) = 0;

 protected:
  ~IQueryParameters() = default;
};

}  // namespace kz
