// The free queries of the record family (131 to 138): a query a client sent
// in its text form, run by a query of the request's transaction, and raw
// SQL statements and procedures run through the session.
//
// A client's text never becomes the query that runs. It is first read into
// a bare query object, which has no transaction and cannot run, only to
// learn which tables and classes it names. Those names are checked: a plain
// user may name only registered data classes, never a SYS$ table, and only
// storages of the classes he names; every class named, with its ancestors,
// must grant him access (or the request's right). The query that runs is
// then built by the server for those classes (their class chains, with
// record security on), and the client's text is read into it with
// FromClientString, which keeps the server's FROM entries and checks every
// name the text uses. Target tables are never taken from the text: an
// insert or update gets them from the class definitions through the values
// the text carries, a delete from the class chain.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Query.h"
#include "Common.RequestConsts.h"
#include "Common.Security.h"
#include "Common.Text.h"
#include "Common.Types.h"
#include "Common.Utils.h"
#include "Server.Socket.ServerConnection.Parameters.h"
#include "Server.Socket.ServerConnection.h"

namespace kz {

namespace {

using Record = TRequests::Record;

constexpr std::string_view kSystemTablePrefix = "SYS$";
using namespace RightCodes;

// Checks are off for the root session, and administrators pass them all.
bool IsAdministrator(IServerSession& session) {
  if (!session.GetEnableSecurity()) return true;
  const Ref<IGrantee> grantee = session.Grantee();
  return grantee && grantee->IsAdministrator();
}

bool IsSystemTable(std::string_view table) {
  return table.size() >= kSystemTablePrefix.size() &&
         SameText(table.substr(0, kSystemTablePrefix.size()), kSystemTablePrefix);
}

struct TJoinPredicate {
  std::string Bind;
  std::string Left;
  std::string Right;
};

// A FROM or target-table entry of the client's text.
struct TNamedTable {
  std::string Table;
  std::string Alias;
  std::string JoinType;
  std::vector<TJoinPredicate> Predicates;
  bool IsFrom = false;
};

// The client's text read into a query that has no transaction: its
// terminals raise, so nothing of it can run.
Ref<TQuery> ReadScratchQuery(std::string_view text) {
  Ref<TQuery> scratch = New<TQuery>();
  scratch->FromString(text, {});
  return scratch;
}

// The table entries, then the FROM entries, of the text.
std::vector<TNamedTable> NamedTables(TQuery& scratch) {
  std::vector<TNamedTable> named;
  TQueryTables& tables = *scratch.TablesList();
  for (int32_t i = 0; i < tables.Count(); ++i)
    named.push_back({tables.Item(i)->Table(), tables.Item(i)->Alias(), {}, {}, false});
  TQueryFroms& froms = *scratch.FromsList();
  for (int32_t i = 0; i < froms.Count(); ++i) {
    TQueryFrom* from = froms.Get(i);
    TNamedTable entry{from->Table(), from->Alias(), from->JoinType(), {}, true};
    TQueryFromJoinOn* predicates = from->JoinOnList();
    for (int32_t j = 0; j < predicates->Count(); ++j) {
      const Ref<IQueryFromJoinOnPredicateReader> predicate = predicates->Get(j);
      entry.Predicates.push_back({predicate->Bind(), predicate->Left(), predicate->Right()});
    }
    named.push_back(std::move(entry));
  }
  return named;
}

bool SameClass(const Ref<IDataClass>& a, const Ref<IDataClass>& b) { return SameText(a->GetID(), b->GetID()); }

bool InChain(const Ref<IDataClass>& dataClass, const Ref<IDataClass>& level) {
  for (Ref<IDataClass> at = dataClass; at; at = at->GetBaseClass())
    if (SameClass(at, level)) return true;
  return false;
}

// The data classes the entries name, less each class that is an ancestor
// of a class named after it. A class named twice is there twice.
std::vector<Ref<IDataClass>> TopmostClasses(IDataClasses& registry, const std::vector<TNamedTable>& named) {
  std::vector<Ref<IDataClass>> classes;
  for (const TNamedTable& entry : named) {
    const Ref<IDataClass> dataClass = registry.GetByName(entry.Table);
    if (!dataClass) continue;
    classes.push_back(dataClass);
    for (Ref<IDataClass> base = dataClass->GetBaseClass(); base; base = base->GetBaseClass()) {
      const auto found =
          std::find_if(classes.begin(), classes.end(), [&](const Ref<IDataClass>& c) { return SameClass(c, base); });
      if (found != classes.end()) classes.erase(found);
    }
  }
  return classes;
}

// Every class to check: each topmost class followed by its ancestors, each
// class once. An ancestor that a query names before its descendant is
// checked as well as one it names after it.
std::vector<Ref<IDataClass>> CheckedClasses(const std::vector<Ref<IDataClass>>& topmost) {
  std::vector<Ref<IDataClass>> checked;
  for (const Ref<IDataClass>& dataClass : topmost)
    for (Ref<IDataClass> level = dataClass; level; level = level->GetBaseClass())
      if (std::none_of(checked.begin(), checked.end(), [&](const Ref<IDataClass>& c) { return SameClass(c, level); }))
        checked.push_back(level);
  return checked;
}

// A plain user names registered data classes only, and no SYS$ table even
// where one is registered as a class.
void CheckNamedTables(IDataClasses& registry, const std::vector<TNamedTable>& named) {
  for (const TNamedTable& entry : named)
    if (IsSystemTable(entry.Table) || !registry.GetByName(entry.Table))
      throw EAccessDenied(fmt::format("You do not have access to table {}", entry.Table));
}

// The storage names of "storage", or the system storage's without it.
std::vector<std::string> StorageNames(IkzServer& server, TParameters& params) {
  if (params.Exists("storage")) return TVarUtils::VariantToStringArray(params.Value("storage"));
  if (const Ref<IStorage> system = server.GetSystemStorage()) return {system->GetName()};
  return {};
}

// The storages of those names; a name of no storage is skipped.
std::vector<Ref<IStorage>> StoragesByNames(IkzServer& server, const std::vector<std::string>& names) {
  const Ref<IStorages> storages = server.GetStoragesByNames(names);
  return storages ? storages->ToArray() : std::vector<Ref<IStorage>>{};
}

// A plain user runs his query only on storages of the classes it names:
// not on "DS" or the system storage unless a class of his is kept there.
void CheckStorages(const std::vector<Ref<IStorage>>& storages, const std::vector<Ref<IDataClass>>& classes) {
  for (const Ref<IStorage>& storage : storages) {
    const std::string name = storage->GetName();
    if (std::none_of(classes.begin(), classes.end(),
                     [&](const Ref<IDataClass>& c) { return SameObject(c->GetStorageByName(name), storage); }))
      throw EAccessDenied(fmt::format("You do not have access to storage {}", name));
  }
}

// The alias a class chain was built with: its levels are aliased
// <alias>_<class>, so the prefix of the entry's alias; the entry's alias
// itself when it has no such suffix (FromClientString then refuses it).
std::string ChainAlias(const TNamedTable& entry) {
  const std::string suffix = "_" + entry.Table;
  const std::string& alias = entry.Alias;
  if (alias.size() > suffix.size() && SameText(std::string_view(alias).substr(alias.size() - suffix.size()), suffix))
    return alias.substr(0, alias.size() - suffix.size());
  return alias;
}

// One part of the server's query: a class chain or (administrators only) a
// plain table, with the client's join type and ON predicates of the entry
// it came from.
struct TQueryUnit {
  Ref<IDataClass> DataClass;
  std::string Table;
  std::string Alias;
  const TNamedTable* Entry;
};

std::vector<TQueryUnit> QueryUnits(IDataClasses& registry, const std::vector<TNamedTable>& named,
                                   const std::vector<Ref<IDataClass>>& topmost) {
  const bool hasFrom = std::any_of(named.begin(), named.end(), [](const TNamedTable& e) { return e.IsFrom; });
  std::vector<TQueryUnit> units;
  for (const TNamedTable& entry : named) {
    // Without FROM entries the first target table stands for the query.
    if (hasFrom ? !entry.IsFrom : !units.empty()) continue;
    TQueryUnit unit{nullptr, entry.Table, entry.Alias, &entry};
    if (const Ref<IDataClass> level = registry.GetByName(entry.Table)) {
      const auto owner =
          std::find_if(topmost.begin(), topmost.end(), [&](const Ref<IDataClass>& c) { return InChain(c, level); });
      unit.DataClass = owner != topmost.end() ? *owner : level;
      unit.Table = unit.DataClass->GetName();
      unit.Alias = ChainAlias(entry);
    }
    const bool known = std::any_of(units.begin(), units.end(), [&](const TQueryUnit& u) {
      return static_cast<bool>(u.DataClass) == static_cast<bool>(unit.DataClass) && SameText(u.Table, unit.Table) &&
             SameText(u.Alias, unit.Alias);
    });
    if (!known) units.push_back(unit);
  }
  return units;
}

// The server's own query for the parts the text names, with record
// security on. The client's ON predicates go only to a joined entry that
// the server left without any, after their names and binds passed the
// client checks. Record security joins only the query's first class, so a
// plain user joins no other class that keeps it.
Ref<IQuery> ServerQuery(ITransaction& transaction, IDataClasses& registry, const std::vector<Ref<IStorage>>& storages,
                        const std::vector<TNamedTable>& named, bool administrator) {
  const std::vector<TQueryUnit> units = QueryUnits(registry, named, TopmostClasses(registry, named));
  if (units.empty()) throw Exception("The query names no table.");
  Ref<IQuery> query;
  for (const TQueryUnit& unit : units) {
    if (!query) {
      query = unit.DataClass ? transaction.Query(storages, unit.DataClass, unit.Alias, true)
                             : transaction.Query(storages, unit.Table, unit.Alias, true);
      continue;
    }
    if (!administrator && unit.DataClass && unit.DataClass->HasSecurity())
      throw EAccessDenied(fmt::format("You do not have access to table {}", unit.DataClass->GetName()));
    const std::string& joinType = unit.Entry->JoinType;
    if (!joinType.empty()) CheckClientJoinType(joinType);
    if (unit.DataClass)
      query->Join(unit.DataClass, unit.Alias, joinType);
    else
      query->Join(unit.Table, unit.Alias, joinType);
  }
  TQuery* server = dynamic_cast<TQuery*>(query.get());
  if (!server) throw Exception("The transaction's query does not read client input.");
  TQueryFroms& froms = *server->FromsList();
  for (const TNamedTable& entry : named) {
    if (!entry.IsFrom || entry.Predicates.empty()) continue;
    for (int32_t i = 1; i < froms.Count(); ++i) {
      TQueryFrom* from = froms.Get(i);
      if (!SameText(from->Table(), entry.Table) || !SameText(from->Alias(), entry.Alias) ||
          from->JoinOnList()->Count() > 0)
        continue;
      for (const TJoinPredicate& predicate : entry.Predicates) {
        CheckClientBind(predicate.Bind);
        CheckClientFieldName(predicate.Left);
        CheckClientFieldName(predicate.Right);
      }
      for (const TJoinPredicate& predicate : entry.Predicates)
        from->JoinOnList()->On(predicate.Left, predicate.Right, predicate.Bind);
      break;
    }
  }
  return query;
}

TQuery& ClientQuery(const Ref<IQuery>& query) { return dynamic_cast<TQuery&>(*query); }

// The values the text's target tables carry, each name once (its first
// value): the server's insert or update places them by the definitions.
std::vector<TParameterRec> TextValues(TQuery& scratch) {
  std::vector<TParameterRec> values;
  TQueryTables& tables = *scratch.TablesList();
  for (int32_t i = 0; i < tables.Count(); ++i) {
    TQueryValues& list = *tables.Item(i)->ValuesList();
    for (int32_t j = 0; j < list.Count(); ++j) {
      const std::string name = list.Get(j)->Name();
      if (!IsQueryIdentifier(name)) throw Exception(fmt::format("Invalid field name \"{}\".", name));
      if (std::none_of(values.begin(), values.end(), [&](const TParameterRec& v) { return SameText(v.Name, name); }))
        values.push_back({name, list.Get(j)->Value()});
    }
  }
  return values;
}

// The keys of the records the query's condition matches, read with the
// query's record security.
std::vector<std::string> MatchedKeys(const Ref<IQuery>& query) {
  TQuery& keys = ClientQuery(query);
  keys.FieldsList()->Clear();
  keys.GroupByList()->Clear();
  keys.OrderByList()->Clear();
  keys.HavingRoot()->Clear();
  keys.Limit(0);
  keys.Offset(0);
  TQueryFrom* first = keys.FromsList()->Count() > 0 ? keys.FromsList()->Get(0) : nullptr;
  TQuerySelectField* key = keys.FieldsList()->Add();
  if (first) key->SetTable(first->AliasOrTable());
  key->SetName(std::string(TQuery::kKeyField));
  const Ref<IData> data = keys.ReadData();
  std::vector<std::string> ids;
  for (int32_t row = 0; data && row < data->GetRecordsCount(); ++row) ids.push_back(VarToStr(data->GetValue(row, 0)));
  return ids;
}

}  // namespace

void TKzSocketServerConnection::ProcessQueryRequests(IRequest& request, IResponse& response) {
  const int32_t number = request.GetRequestID();
  if (number < Record::QuerySelect || number > Record::QuerySQLs) return;
  TParameters& params = request.GetParams();
  const Ref<IServerSession> session = LoggedInSession();
  const Ref<IkzServer> server = GetServer();

  if (number == Record::QueryRunSQL || number == Record::QueryRunProc) {
    const Ref<TParameters> sqlParams = New<TParameters>();
    if (params.Exists("params")) sqlParams->FromString(BlankRuleText(params.Value("params")));
    const Ref<ITransaction> transaction = AcquireTransaction(request.GetTransactionID());
    const std::vector<Ref<IStorage>> storages = StoragesByNames(*server, StorageNames(*server, params));
    const std::string sql = MandatoryDirectText(params, "sql");
    const Ref<IParameters> list(sqlParams.get());
    const Ref<IData> data = number == Record::QueryRunSQL
                                ? session->ExecuteSQL(transaction, storages, sql, list)
                                : session->ExecuteSQLProcedure(transaction, storages, sql, list);
    if (data) AddRecordSet(response, data);
    if (sqlParams->Count() > 0) response.GetResults().Add("params", Variant(sqlParams->ToString()));
    return;
  }

  static constexpr const char* kTextKeys[] = {"select", "insert", "update", "delete", "select", "", "", "sqls"};
  const Ref<ITransaction> transaction = AcquireTransaction(request.GetTransactionID());
  const std::string text = MandatoryText(params, kTextKeys[number - Record::QuerySelect]);
  const bool storageNamed = params.Exists("storage");
  const std::vector<Ref<IStorage>> storages = StoragesByNames(*server, StorageNames(*server, params));

  const Ref<IServerDataClasses> registry = server->GetDataClasses();
  if (!registry) throw Exception("The server has no data classes.");
  const bool administrator = IsAdministrator(*session);
  const Ref<TQuery> scratch = ReadScratchQuery(text);
  const std::vector<TNamedTable> named = NamedTables(*scratch);
  if (!administrator) CheckNamedTables(*registry, named);
  const std::vector<Ref<IDataClass>> classes = CheckedClasses(TopmostClasses(*registry, named));
  if (!administrator && storageNamed) CheckStorages(storages, classes);

  const auto loaded = [&] {
    const Ref<IQuery> query = ServerQuery(*transaction, *registry, storages, named, administrator);
    ClientQuery(query).FromClientString(text, storages);
    return query;
  };
  const Ref<IQuery> query = loaded();

  const auto checkRight = [&](const std::string& right) {
    for (const Ref<IDataClass>& dataClass : classes)
      session->CheckRight(transaction, dataClass, std::string(EDataClass::WholeClass), right, true);
  };
  if (number == Record::QueryInsert || number == Record::QueryUpdate || number == Record::QueryDelete) {
    const std::string right = number == Record::QueryInsert   ? kCreate
                              : number == Record::QueryUpdate ? kChange
                                                              : kDelete;
    checkRight(right);
    // Record security limits what a plain user's write reaches; every
    // record it reaches must grant him the right, or nothing is written.
    const Ref<IDataClass> root = query->RootDataClass();
    if (!administrator && number != Record::QueryInsert && root && root->HasSecurity())
      for (const std::string& id : MatchedKeys(loaded())) session->CheckRight(transaction, root, id, right, true);
    if (number == Record::QueryInsert)
      query->Insert(TextValues(*scratch));
    else if (number == Record::QueryUpdate)
      query->Update(TextValues(*scratch));
    else
      query->Delete();
    return;
  }

  for (const Ref<IDataClass>& dataClass : classes)
    session->CheckAccessRight(transaction, dataClass, std::string(EDataClass::WholeClass));
  if (number == Record::QuerySelect) {
    if (DefaultedBoolean(params, "selectMany", false)) {
      for (const Ref<IData>& data : query->ReadDataMany())
        if (data) AddRecordSet(response, data);
    } else if (const Ref<IData> data = query->ReadData()) {
      AddRecordSet(response, data);
    }
  } else if (number == Record::QueryExists) {
    // The existence test selects "*" itself, which no engine takes beside
    // the columns of a select list; only whether a row comes counts.
    ClientQuery(query).FieldsList()->Clear();
    response.GetResults().Add("exists", Variant(query->Exists()));
  } else {
    const TSQLs sqls = query->ReadSQLs();
    TParameters& results = response.GetResults();
    results.Add("sqls_select", Variant(sqls.SelectSQL()));
    results.Add("sqls_inserts", TVarUtils::StringArrayToVariantArray(sqls.InsertSQLs()));
    results.Add("sqls_updates", TVarUtils::StringArrayToVariantArray(sqls.UpdateSQLs()));
    results.Add("sqls_deletes", TVarUtils::StringArrayToVariantArray(sqls.DeleteSQLs()));
  }
}

}  // namespace kz
