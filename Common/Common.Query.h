// The query object through which services read and change the records of
// data classes and tables. A caller creates it for a root table or data
// class, adds joins, conditions, grouping, ordering, paging and a select
// list, and finishes with one run (select, insert, update, delete) or asks
// for its SQL texts. Creating it for a data class binds it to the class's
// metadata: one FROM entry per level of the class chain, the security join
// that limits rows to what the session's grantee may see, the access-record
// join of a monitored class; selected lookup fields bring their joins, and
// the parameters of an insert or update become one target table per level.
//
// The terminals (ReadSQLs ... Exists) are carried out by the storage
// subsystem's query class, which overrides the protected Do* operations;
// the public terminals first resolve every client-supplied name in the
// query (VerifyClientInput), so no unchecked client text reaches SQL.
//
// Client input. A query a client sent in its serialized form is read with
// FromClientString, never FromString: its SQL texts and target tables are
// dropped, its FROM list is rebuilt from the server's own entries (so the
// security joins stay the server's), its "security": false counts only for
// an administrator, and every bind, join type, aggregate and sort direction
// must come from the fixed vocabularies below; every table, alias and field
// must resolve against the query's classes. A client condition
// (Where(ICondition)) and sort description (OrderBy(ISorting)) are checked
// the same way. The pattern for client objects: read them into a fresh
// object, check them there, and copy into the server's object only what is
// accepted, so that a refusal leaves the server's object as it was and a
// new server member needs no repair list.
//
// Ownership: the query holds its parts counted; the parts point back to it
// uncounted. A query is reference-counted (create it with New<TQuery>).
// Not thread-safe: built and run by one thread; Lock/Unlock are offered to
// readers that share it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Condition.h"
#include "Common.Interfaces.h"
#include "Common.QueryParts.h"
#include "Common.QueryTypes.h"
#include "Common.ScriptObject.h"
#include "Common.Serialization.h"
#include "Common.Sorting.h"

namespace kz {

// Members live in Common.Query.cpp (construction, building, terminals,
// serialized form), Common.QueryResolve.cpp (class chains, security and
// lookup joins, insert/update parameters, password columns,
// Where(ICondition), the Verify* checks) and Common.QueryValidation.cpp
// (FromClientString, VerifyClientInput).
class TQuery : public Tv8Object, public IQuery, public IQueryReader, public IQueryPartsOwner, public ISerialization {
 public:
  // The key field of every class table.
  static constexpr std::string_view kKeyField = "ID";

  // An empty query: no session, storages, FROM entry or data class;
  // security on.
  TQuery();
  // A query over a plain table: its first FROM entry, no security joins.
  TQuery(Ref<ISession> session, std::vector<Ref<IStorage>> storages, std::string_view table,
         std::string_view alias, bool checkSecurity);
  // A query over a data class: refuses a memory class; a custom class takes
  // the SQL texts of its definition and gets no FROM entry; any other class
  // gets its class chain and its security and access joins.
  TQuery(Ref<ISession> session, std::vector<Ref<IStorage>> storages, const Ref<IDataClass>& dataClass,
         std::string_view alias, bool checkSecurity);
  // As above, on the class's primary storage followed, with `searchArchive`,
  // by its archive storages.
  TQuery(Ref<ISession> session, const Ref<IDataClass>& dataClass, std::string_view alias, bool searchArchive,
         bool checkSecurity);
  ~TQuery() override;

  TQuery(const TQuery&) = delete;
  TQuery& operator=(const TQuery&) = delete;

  using IQuery::PrepareSelect;
  using IQuery::Select;
  using IQuery::SelectDistinct;

  // IQuery -----------------------------------------------------------------
  Ref<IQuery> Join(std::string_view table, std::string_view alias, std::string_view joinType) override;
  Ref<IQuery> Join(const Ref<IDataClass>& dataClass, std::string_view alias, std::string_view joinType) override;
  // Raises "Query.on() can be called only after join(...)" before any Join,
  // and "Query.on() field %s not found in any of joined classes" when both
  // operands are qualified and a qualifier names no FROM entry.
  Ref<IQuery> On(std::string_view left, std::string_view right, std::string_view bind) override;
  Ref<IQuery> On(std::string_view left, std::string_view right) override;
  Ref<IQuery> NotOn(std::string_view left, std::string_view right) override;
  Ref<IQuery> AndOn(std::string_view left, std::string_view right) override;
  Ref<IQuery> AndNotOn(std::string_view left, std::string_view right) override;
  Ref<IQuery> OrOn(std::string_view left, std::string_view right) override;
  Ref<IQuery> OrNotOn(std::string_view left, std::string_view right) override;

  // Raises "Query.where() is missing a bind and/or/andNot/orNot" for a
  // second condition at one level without a connective.
  Ref<IQuery> Where(std::string_view field, TConditionOperator condition, const Variant& value,
                    Flags valueFlags) override;
  // The condition's items go to the current node: brackets become brackets,
  // leaves conditions; one parameter is the value, several an array, none
  // null. Raises for a bind outside the fixed list or a field name (or the
  // value of a field-name condition) that is not "name" or
  // "qualifier.name"; the names are resolved before the query runs.
  Ref<IQuery> Where(const Ref<ICondition>& condition) override;
  Ref<IQuery> WhereExists(const Ref<IQuery>& query) override;
  // Raises "Query.openBracket is missing a bind and/or/andNot/orNot" after
  // a condition without a connective.
  Ref<IQuery> OpenBracket() override;
  Ref<IQuery> OpenBracket(std::string_view field, TConditionOperator condition, const Variant& value,
                          Flags valueFlags) override;
  Ref<IQuery> CloseBracket() override;
  Ref<IQuery> Not() override;
  // Raises "Query.not can be only used for the first condition" when the
  // current node already has a child.
  Ref<IQuery> Not(std::string_view field, TConditionOperator condition, const Variant& value,
                  Flags valueFlags) override;
  Ref<IQuery> And() override;
  Ref<IQuery> And(std::string_view field, TConditionOperator condition, const Variant& value,
                  Flags valueFlags) override;
  Ref<IQuery> AndNot() override;
  Ref<IQuery> AndNot(std::string_view field, TConditionOperator condition, const Variant& value,
                     Flags valueFlags) override;
  Ref<IQuery> Or() override;
  Ref<IQuery> Or(std::string_view field, TConditionOperator condition, const Variant& value,
                 Flags valueFlags) override;
  Ref<IQuery> OrNot() override;
  Ref<IQuery> OrNot(std::string_view field, TConditionOperator condition, const Variant& value,
                    Flags valueFlags) override;

  Ref<IQuery> GroupBy(std::string_view field) override;
  Ref<IQuery> OrderBy(std::string_view field, std::string_view sort) override;
  // Raises for a direction other than "", "asc" or "desc" (any case) or a
  // malformed field name; names are resolved before the query runs.
  Ref<IQuery> OrderBy(const Ref<ISorting>& sorting) override;
  Ref<IQuery> Limit(int32_t limit) override;
  Ref<IQuery> Offset(int32_t offset) override;
  Ref<IQuery> Having(std::string_view field, TConditionOperator condition, const Variant& value,
                     Flags valueFlags) override;

  void PrepareSelect(const TArrayString& fields) override;
  // Ensures the joins of every selected lookup field held by reference.
  void PrepareSelect(const std::vector<TQuerySelect>& fields) override;

  // Each raises "A Query object can be executed only once. To execute it
  // again you need to create a new Query" on an executed query; a run that
  // raised leaves the query runnable.
  std::vector<Ref<IData>> Select(const TArrayString& fields) override;
  std::vector<Ref<IData>> Select(const std::vector<TQuerySelect>& fields) override;
  std::vector<Ref<IData>> SelectDistinct(const TArrayString& fields) override;
  std::vector<Ref<IData>> SelectDistinct(const std::vector<TQuerySelect>& fields) override;
  void Insert(const Ref<IParameters>& params) override;
  void Insert(const std::vector<TParameterRec>& params) override;
  void Update(const Ref<IParameters>& params) override;
  void Update(const std::vector<TParameterRec>& params) override;
  // Every FROM entry, last first, becomes a target table.
  void Delete() override;
  // Raises "Query.SQLs can be called only on data class Query" without a
  // root data class. Neither checks nor sets the executed mark.
  TSQLs SQLs() override;

  // The terminals: VerifyClientInput, then the Do* operation below.
  TSQLs ReadSQLs() final;
  Ref<IData> ReadData() final;
  std::vector<Ref<IData>> ReadDataMany() final;
  void UpdateData() final;
  void InsertData() final;
  void DeleteData() final;
  bool Exists() final;

  std::vector<Ref<IStorage>> Storages() override { return fStorages; }
  // Reads text the server wrote (ToString) into this query: every list is
  // replaced by the one read; session, data classes and build positions
  // stay.
  void FromString(std::string_view s, const std::vector<Ref<IStorage>>& storages) override;
  // JSON, prefer text, without defaults and empty values.
  std::string ToString() override;
  // The first data class; empty for a query over a plain table.
  Ref<IDataClass> RootDataClass() override;
  std::vector<Ref<IDataClass>> DataClasses() override { return fDataClasses; }
  // Created at the first call.
  Ref<IQueryParameters> Parameters() override;

  // Client input ----------------------------------------------------------
  // Reads a query a client sent into this query, which the server created
  // for the data class(es) the request is entitled to. Ignores the text's
  // SQL texts and target tables (the server's stay); keeps the server's
  // FROM entries (with the security and access joins recomputed for the
  // resulting security flag) and accepts of the client's entries only those that are joins of the
  // query's lookups, with the server's join types and predicates; accepts
  // "security": false only from an administrator's session; refuses
  // negative limit or offset, where-exists nodes, and any name that
  // VerifyClientInput refuses. Raises naming the first refused item; a
  // refused text changes nothing but the client-query mark. A part the
  // text leaves out (select list, where, having, order, group) stays the
  // server's and is checked with the rest.
  void FromClientString(std::string_view s, const std::vector<Ref<IStorage>>& storages);
  // Resolves the client-supplied names of the query (all of it after
  // FromClientString; otherwise the nodes of client conditions and the
  // items of client sort descriptions): every qualifier must name a FROM
  // entry, every field a column of that entry's table, or, unqualified, a
  // column of a FROM table, a field of the query's classes or a select
  // alias; binds, join types, aggregates and sort directions must be in
  // the fixed lists. Raises naming the first item that does not resolve.
  void VerifyClientInput();
  bool IsClientQuery() const noexcept { return fClientQuery; }

  // Query resolution --------------------------------------------------------
  // Refuses a memory data class: "%s (%s) is a memory data class. Query
  // methods do not support memory data classes." (label, name).
  static void CheckDataClass(const Ref<IDataClass>& dataClass);
  void CheckIfExecuted() const;
  // Adds the class chain, base class first: the root level with `joinType`,
  // each further level by "inner join" on the key field. With an alias X
  // the levels are aliased X_<class name>. Returns the entry of `dataClass`.
  TQueryFrom* InternalJoin(const Ref<IDataClass>& dataClass, std::string_view alias, std::string_view joinType);
  TQueryFrom* InternalJoin(std::string_view table, std::string_view alias, std::string_view joinType);
  // A class read through its query text writes to its tables wherever its
  // definition gives no text for the write: the FROM list, empty until
  // then, takes the class's table chain.
  void WriteThroughTables(const TArrayString& ownTexts);
  // The SYS$ACL left outer join of a secured root class, with its record
  // rights (RecordRights) when security is on, and the access-record join
  // of a monitored one. Raises when a join needs the grantee and the session
  // has none, or its identifier is not 32 hexadecimal digits.
  void ProcessSecurityAndAccess();
  // The joins of one selected lookup field held by reference (and of its
  // display lookups): S the select field's source, N its name, A its
  // result alias.
  void EnsureLookupJoins(TClassField* field, std::string_view source, std::string_view name,
                         std::string_view alias);
  // Name checks of the select list, join predicates and where tree; run by
  // PrepareSelect and ProcessParameters only with VerifyQuery set.
  void VerifySelect();
  void VerifyJoins();
  void VerifyWhere();
  // Fills the target tables of an insert (true) or update (false), one per
  // class level, each starting with the key when a parameter names it.
  // Raises "Invalid parameter! Paramemter %s in Query.values(...) does not
  // exists in data class %s passed to Query.update(...)".
  void ProcessParameters(const std::vector<TParameterRec>& params, bool isInsert);

  // State -------------------------------------------------------------------
  bool IsSubQuery() const noexcept { return fQuery != nullptr; }
  bool HasJoins() const noexcept { return fHasJoins; }
  bool HasDataClasssJoins() const noexcept { return fDataClasses.size() > 1; }
  // The class whose tables a client's bare field names are qualified by:
  // the query's own class when it reads its tables, none otherwise.
  Ref<IDataClass> ClientFieldClass() const;
  bool IsExecuted() const noexcept { return fExecuted; }
  bool IsWhereStored() const;
  bool IsOrderByStored() const;
  bool IsGroupByStored() const;
  bool IsHavingStored() const;
  bool GetVerifyQuery() const noexcept { return fVerifyQuery; }
  void SetVerifyQuery(bool value) noexcept { fVerifyQuery = value; }
  const Ref<ISession>& Session() const noexcept { return fSession; }
  const std::vector<std::string>& DataClassAliases() const noexcept { return fDataClassAliases; }

  // The parts, for the resolution and the storage's query class.
  TQuerySelectFields* FieldsList() const noexcept { return fFields.get(); }
  TQueryFroms* FromsList() const noexcept { return fFroms.get(); }
  TQueryWhere* WhereRoot() const noexcept { return fWhere.get(); }
  TQueryWhere* HavingRoot() const noexcept { return fHaving.get(); }
  TQueryGroupBy* GroupByList() const noexcept { return fGroupBy.get(); }
  TQueryOrderBy* OrderByList() const noexcept { return fOrderBy.get(); }
  TQueryTables* TablesList() const noexcept { return fTables.get(); }
  TClassDefinitionSQLs& SqlTexts() noexcept { return fSql; }
  TQueryWhere* CurrentWhere() const noexcept { return fCurrentWhere; }
  TQueryFrom* CurrentFrom() const noexcept { return fCurrentFrom; }
  int32_t GetLimit() const noexcept { return fLimit; }
  int32_t GetOffset() const noexcept { return fOffset; }
  void SetSecurity(bool value) noexcept { fSecurity = value; }

  // IQueryReader ------------------------------------------------------------
  void Lock() override { fLock.lock(); }
  void Unlock() override { fLock.unlock(); }
  const TClassDefinitionSQLs& Sql() override { return fSql; }
  bool Distinct() override { return fDistinct; }
  Ref<IQuerySelectFieldsReader> Fields() override;
  Ref<IQueryTablesReader> Tables() override;
  Ref<IQueryFromsReader> From() override;
  Ref<IWhereReader> Where() override;
  Ref<IWhereReader> Having() override;
  Ref<IQueryGroupByReader> GroupBy() override;
  Ref<IQueryOrderByReader> OrderBy() override;
  int32_t Limit() override { return fLimit; }
  int32_t Offset() override { return fOffset; }
  std::string KeyField() override { return std::string(kKeyField); }
  TRecordRights RecordRights() override { return fRights; }
  // For a statement that is kept and run again (TRecordRights::SelfContained).
  void KeepRecordRightsSelfContained() noexcept { fRights.SelfContained = true; }

  // IQueryPartsOwner --------------------------------------------------------
  IQueryPartsOwner* OwningQuery() override { return fQuery; }
  bool Security() override { return fSecurity; }
  // An empty query of the same class family whose owning query is this one.
  Ref<IQuery> NewSubQuery() override;
  // A sub-query read from the serialized form, which has no classes of its
  // own, also asks the query that owns it.
  bool IsPasswordColumn(std::string_view qualifier, std::string_view column) override;

  // ISerialization: published names carry "__", written without it.
  std::string _MapProperty(std::string_view name, bool toStored) override {
    return QueryPartMapProperty(name, toStored);
  }
  // Published: sql, fields, distinct, limit, offset, from, tables, where
  // (when stored), order, group, having (when stored), security.
  const TClassInfo* GetClassInfo() const override;

 protected:
  // What the storage's query class carries out; here each raises
  // "TQuery.<name> is not implemented in " followed by the class name.
  virtual TSQLs DoReadSQLs();
  virtual Ref<IData> DoReadData();
  virtual std::vector<Ref<IData>> DoReadDataMany();
  virtual void DoUpdateData();
  virtual void DoInsertData();
  virtual void DoDeleteData();
  virtual bool DoExists();

  // The query a where-exists node of `owner` owns: used by NewSubQuery.
  void SetOwningQuery(TQuery* owner) noexcept { fQuery = owner; }

 private:
  // Fills the complete field lists of a class and its bases (SQLs).
  void PrepareClassSQLs(const Ref<IDataClass>& dataClass);
  // The connective check of Where and OpenBracket.
  void CheckBind(const char* message) const;
  // Ends the predicate list an On opened.
  void EndJoinOn() noexcept { fCurrentJoinOn = nullptr; }

  // Published accessors.
  TClassDefinitionSQLs* PublishedSql() const { return const_cast<TClassDefinitionSQLs*>(&fSql); }
  TQuerySelectFields* PublishedFields() const { return fFields.get(); }
  TQueryFroms* PublishedFroms() const { return fFroms.get(); }
  TQueryTables* PublishedTables() const { return fTables.get(); }
  TQueryWhere* PublishedWhere() const { return fWhere.get(); }
  TQueryOrderBy* PublishedOrderBy() const { return fOrderBy.get(); }
  TQueryGroupBy* PublishedGroupBy() const { return fGroupBy.get(); }
  TQueryWhere* PublishedHaving() const { return fHaving.get(); }

  void* _jsDataClass = nullptr;
  void* _jsParameters = nullptr;
  int32_t _jsFlages = 0;
  TQuery* fQuery = nullptr;  // the owning query of a restored sub-query; not counted
  Ref<ISession> fSession;
  TClassDefinitionSQLs fSql;
  bool fDistinct = false;
  Ref<TQuerySelectFields> fFields;
  Ref<TQueryFroms> fFroms;
  Ref<TQueryWhere> fWhere;
  Ref<TQueryGroupBy> fGroupBy;
  Ref<TQueryOrderBy> fOrderBy;
  Ref<TQueryWhere> fHaving;
  int32_t fLimit = 0;
  int32_t fOffset = 0;
  std::vector<Ref<IStorage>> fStorages;
  bool fHasJoins = false;
  std::vector<Ref<IDataClass>> fDataClasses;
  std::vector<std::string> fDataClassAliases;
  Ref<TQueryTables> fTables;
  bool fVerifyQuery = false;
  Ref<TQueryParameters> fParameters;
  bool fSecurity = true;
  // Set with the security joins: the record security of a secured root
  // class read with security on.
  TRecordRights fRights;
  TQueryFrom* fCurrentFrom = nullptr;          // an entry of fFroms
  TQueryFromJoinOn* fCurrentJoinOn = nullptr;  // the list of an entry of fFroms
  TQueryWhere* fCurrentWhere = nullptr;        // a node of the where tree
  std::recursive_mutex fLock;
  bool fExecuted = false;
  bool fClientQuery = false;
};

// Select records for services' select lists.
TQuerySelect Select(TClassField* field, std::string_view fieldSource, std::string_view fieldName,
                    std::string_view fieldAlias, std::string_view fieldAliasJS, std::string_view function);
// The select records of a lookup's display fields: read through the lookup
// joins when the lookup is held by reference, else from `source` itself.
std::vector<TQuerySelect> SelectLookup(TClassField* field, std::string_view source, std::string_view name,
                                       std::string_view alias);
// The first field of that name (ignoring case) in the class's own fields,
// else in its base classes; null when none has it.
TClassField* FindClassField(const Ref<IDataClass>& dataClass, std::string_view name);

// ---------------------------------------------------------------------------
// The fixed vocabularies of client input. Each check compares ignoring case
// and raises a plain Exception that names the refused text.

// "", "and", "or", "not", "and not", "or not".
void CheckClientBind(std::string_view bind);
// "inner join", "join", "left join", "left outer join", "right join",
// "right outer join", "full join", "full outer join".
void CheckClientJoinType(std::string_view joinType);
// "", "count", "sum", "min", "max", "avg".
void CheckClientAggregate(std::string_view aggregate, std::string_view field);
// "", "asc", "desc".
void CheckClientSortDirection(std::string_view sort, std::string_view field);
// A name of a table, alias or field as SQL may see it: a letter, "_" or
// "$", then letters, digits, "_" and "$"; at most 255 bytes.
bool IsQueryIdentifier(std::string_view name) noexcept;
// True for a custom class whose definition gives a select text: it is read
// through that text. A custom class without one is read and written as its
// table chain, as any other class is (a class's name is its table's name).
bool ReadsThroughQueryText(IDataClass& dataClass);
// "name" or "qualifier.name" with both parts query identifiers; raises
// "Invalid field name \"%s\"." otherwise.
void CheckClientFieldName(std::string_view fieldName);

}  // namespace kz
