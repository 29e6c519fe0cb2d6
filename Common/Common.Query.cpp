#include "Common.Query.h"

#include <fmt/format.h>

#include "Common.Text.h"

namespace kz {

namespace {

[[noreturn]] void NotBuiltYet(const char* what) { throw Exception(fmt::format("{} is not built yet", what)); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TQuery::TQuery()
    : fFields(New<TQuerySelectFields>(this)),
      fFroms(New<TQueryFroms>(this)),
      fWhere(New<TQueryWhere>(this, nullptr)),
      fGroupBy(New<TQueryGroupBy>(this)),
      fOrderBy(New<TQueryOrderBy>(this)),
      fHaving(New<TQueryWhere>(this, nullptr)),
      fTables(New<TQueryTables>(this)) {
  fWhere->SetRootWhere(true);
  fCurrentWhere = fWhere.get();
}

TQuery::~TQuery() {
  fTables.Reset();
  fFroms.Reset();
  fFields.Reset();
  // A where root that took ownership of this query is dying with it and is
  // not ours to release.
  if (fWhere && fWhere->IsQueryOwner())
    (void)fWhere.Detach();
  else
    fWhere.Reset();
  fGroupBy.Reset();
  fOrderBy.Reset();
  fHaving.Reset();
  fParameters.Reset();
}

Ref<IQuery> TQuery::NewSubQuery() {
  Ref<TQuery> sub = New<TQuery>();
  sub->SetOwningQuery(this);
  sub->SetSecurity(fSecurity);
  return sub;
}

// ---------------------------------------------------------------------------
// Reader accessors

Ref<IQuerySelectFieldsReader> TQuery::Fields() { return fFields; }
Ref<IQueryTablesReader> TQuery::Tables() { return fTables; }
Ref<IQueryFromsReader> TQuery::From() { return fFroms; }
Ref<IWhereReader> TQuery::Where() { return fWhere; }
Ref<IWhereReader> TQuery::Having() { return fHaving; }
Ref<IQueryGroupByReader> TQuery::GroupBy() { return fGroupBy; }
Ref<IQueryOrderByReader> TQuery::OrderBy() { return fOrderBy; }

bool TQuery::IsWhereStored() const { return fWhere->Count() > 0; }
bool TQuery::IsOrderByStored() const { return fOrderBy->Count() > 0; }
bool TQuery::IsGroupByStored() const { return fGroupBy->Count() > 0; }
bool TQuery::IsHavingStored() const { return fHaving->Count() > 0; }

const TClassInfo* TQuery::GetClassInfo() const {
  using C = TQuery;
  static const TClassInfo info(
      nullptr, {
                   Published<C>("__sql", &C::PublishedSql),
                   Published<C>("__fields", &C::PublishedFields),
                   Published<C>("__distinct", &C::fDistinct, &C::fDistinct),
                   Published<C>("__limit", &C::fLimit, &C::fLimit),
                   Published<C>("__offset", &C::fOffset, &C::fOffset),
                   Published<C>("__from", &C::PublishedFroms),
                   Published<C>("__tables", &C::PublishedTables),
                   Published<C>("__where", &C::PublishedWhere).Stored(&C::IsWhereStored),
                   Published<C>("__order", &C::PublishedOrderBy).Stored(&C::IsOrderByStored),
                   Published<C>("__group", &C::PublishedGroupBy).Stored(&C::IsGroupByStored),
                   Published<C>("__having", &C::PublishedHaving).Stored(&C::IsHavingStored),
                   Published<C>("__security", &C::fSecurity, &C::fSecurity),
               });
  return &info;
}

// ---------------------------------------------------------------------------
// Not built yet

TQuery::TQuery(Ref<ISession>, std::vector<Ref<IStorage>>, std::string_view, std::string_view, bool) : TQuery() {
  NotBuiltYet("TQuery(table)");
}
TQuery::TQuery(Ref<ISession>, std::vector<Ref<IStorage>>, const Ref<IDataClass>&, std::string_view, bool)
    : TQuery() {
  NotBuiltYet("TQuery(data class)");
}
TQuery::TQuery(Ref<ISession>, const Ref<IDataClass>&, std::string_view, bool, bool) : TQuery() {
  NotBuiltYet("TQuery(data class, archive)");
}
Ref<IQuery> TQuery::Join(std::string_view, std::string_view, std::string_view) { NotBuiltYet("Join"); }
Ref<IQuery> TQuery::Join(const Ref<IDataClass>&, std::string_view, std::string_view) { NotBuiltYet("Join"); }
Ref<IQuery> TQuery::On(std::string_view, std::string_view, std::string_view) { NotBuiltYet("On"); }
Ref<IQuery> TQuery::On(std::string_view, std::string_view) { NotBuiltYet("On"); }
Ref<IQuery> TQuery::NotOn(std::string_view, std::string_view) { NotBuiltYet("NotOn"); }
Ref<IQuery> TQuery::AndOn(std::string_view, std::string_view) { NotBuiltYet("AndOn"); }
Ref<IQuery> TQuery::AndNotOn(std::string_view, std::string_view) { NotBuiltYet("AndNotOn"); }
Ref<IQuery> TQuery::OrOn(std::string_view, std::string_view) { NotBuiltYet("OrOn"); }
Ref<IQuery> TQuery::OrNotOn(std::string_view, std::string_view) { NotBuiltYet("OrNotOn"); }
Ref<IQuery> TQuery::Where(std::string_view, TConditionOperator, const Variant&, Flags) { NotBuiltYet("Where"); }
Ref<IQuery> TQuery::WhereExists(const Ref<IQuery>&) { NotBuiltYet("WhereExists"); }
Ref<IQuery> TQuery::OpenBracket() { NotBuiltYet("OpenBracket"); }
Ref<IQuery> TQuery::OpenBracket(std::string_view, TConditionOperator, const Variant&, Flags) {
  NotBuiltYet("OpenBracket");
}
Ref<IQuery> TQuery::CloseBracket() { NotBuiltYet("CloseBracket"); }
Ref<IQuery> TQuery::Not() { NotBuiltYet("Not"); }
Ref<IQuery> TQuery::Not(std::string_view, TConditionOperator, const Variant&, Flags) { NotBuiltYet("Not"); }
Ref<IQuery> TQuery::And() { NotBuiltYet("And"); }
Ref<IQuery> TQuery::And(std::string_view, TConditionOperator, const Variant&, Flags) { NotBuiltYet("And"); }
Ref<IQuery> TQuery::AndNot() { NotBuiltYet("AndNot"); }
Ref<IQuery> TQuery::AndNot(std::string_view, TConditionOperator, const Variant&, Flags) { NotBuiltYet("AndNot"); }
Ref<IQuery> TQuery::Or() { NotBuiltYet("Or"); }
Ref<IQuery> TQuery::Or(std::string_view, TConditionOperator, const Variant&, Flags) { NotBuiltYet("Or"); }
Ref<IQuery> TQuery::OrNot() { NotBuiltYet("OrNot"); }
Ref<IQuery> TQuery::OrNot(std::string_view, TConditionOperator, const Variant&, Flags) { NotBuiltYet("OrNot"); }
Ref<IQuery> TQuery::GroupBy(std::string_view) { NotBuiltYet("GroupBy"); }
Ref<IQuery> TQuery::OrderBy(std::string_view, std::string_view) { NotBuiltYet("OrderBy"); }
Ref<IQuery> TQuery::OrderBy(const Ref<ISorting>&) { NotBuiltYet("OrderBy"); }
Ref<IQuery> TQuery::Limit(int32_t) { NotBuiltYet("Limit"); }
Ref<IQuery> TQuery::Offset(int32_t) { NotBuiltYet("Offset"); }
Ref<IQuery> TQuery::Having(std::string_view, TConditionOperator, const Variant&, Flags) { NotBuiltYet("Having"); }
void TQuery::PrepareSelect(const TArrayString&) { NotBuiltYet("PrepareSelect"); }
void TQuery::PrepareSelect(const std::vector<TQuerySelect>&) { NotBuiltYet("PrepareSelect"); }
std::vector<Ref<IData>> TQuery::Select(const TArrayString&) { NotBuiltYet("Select"); }
std::vector<Ref<IData>> TQuery::Select(const std::vector<TQuerySelect>&) { NotBuiltYet("Select"); }
std::vector<Ref<IData>> TQuery::SelectDistinct(const TArrayString&) { NotBuiltYet("SelectDistinct"); }
std::vector<Ref<IData>> TQuery::SelectDistinct(const std::vector<TQuerySelect>&) { NotBuiltYet("SelectDistinct"); }
void TQuery::Insert(const Ref<IParameters>&) { NotBuiltYet("Insert"); }
void TQuery::Insert(const std::vector<TParameterRec>&) { NotBuiltYet("Insert"); }
void TQuery::Update(const Ref<IParameters>&) { NotBuiltYet("Update"); }
void TQuery::Update(const std::vector<TParameterRec>&) { NotBuiltYet("Update"); }
void TQuery::Delete() { NotBuiltYet("Delete"); }
TSQLs TQuery::SQLs() { NotBuiltYet("SQLs"); }
TSQLs TQuery::ReadSQLs() { NotBuiltYet("ReadSQLs"); }
Ref<IData> TQuery::ReadData() { NotBuiltYet("ReadData"); }
std::vector<Ref<IData>> TQuery::ReadDataMany() { NotBuiltYet("ReadDataMany"); }
void TQuery::UpdateData() { NotBuiltYet("UpdateData"); }
void TQuery::InsertData() { NotBuiltYet("InsertData"); }
void TQuery::DeleteData() { NotBuiltYet("DeleteData"); }
bool TQuery::Exists() { NotBuiltYet("Exists"); }
void TQuery::FromString(std::string_view, const std::vector<Ref<IStorage>>&) { NotBuiltYet("FromString"); }
std::string TQuery::ToString() { NotBuiltYet("ToString"); }
Ref<IDataClass> TQuery::RootDataClass() { NotBuiltYet("RootDataClass"); }
Ref<IQueryParameters> TQuery::Parameters() { NotBuiltYet("Parameters"); }
TSQLs TQuery::DoReadSQLs() { NotBuiltYet("DoReadSQLs"); }
Ref<IData> TQuery::DoReadData() { NotBuiltYet("DoReadData"); }
std::vector<Ref<IData>> TQuery::DoReadDataMany() { NotBuiltYet("DoReadDataMany"); }
void TQuery::DoUpdateData() { NotBuiltYet("DoUpdateData"); }
void TQuery::DoInsertData() { NotBuiltYet("DoInsertData"); }
void TQuery::DoDeleteData() { NotBuiltYet("DoDeleteData"); }
bool TQuery::DoExists() { NotBuiltYet("DoExists"); }
void TQuery::PrepareClassSQLs(const Ref<IDataClass>&) { NotBuiltYet("PrepareClassSQLs"); }
void TQuery::CheckBind(const char*) const { NotBuiltYet("CheckBind"); }

}  // namespace kz
