/*
 * Checks that giving TSQLs a new statement text, for the select or for a statement list, replaces
 * the whole TSQL record, so parameters bound to the old statement are not carried over to the new
 * one. IDataArrayHelper is checked for empty and filled arrays.
 */
#include "Common.QueryTypes.h"

#include <gtest/gtest.h>

namespace kz {
namespace {

TEST(TSQLs, SelectTextDropsTheOldParameters) {
  TSQLs sqls;
  sqls.Select = TSQL{"select 1", New<TParameters>(), New<TParameters>()};
  sqls.SelectSQL("select 2");
  EXPECT_EQ(sqls.SelectSQL(), "select 2");
  EXPECT_FALSE(sqls.Select.Params);
  EXPECT_FALSE(sqls.Select.AdditionalParams);
}

TEST(TSQLs, StatementListsTakeOneStatementPerTextInOrder) {
  // The getter and setter share one overloaded name; the declared type of each pointer picks the
  // overload, so a single loop covers the three lists.
  const struct {
    TArrayString (TSQLs::*get)() const;
    void (TSQLs::*set)(const TArrayString&);
    std::vector<TSQL> TSQLs::*list;
    const char* what;
  } lists[] = {
      {&TSQLs::InsertSQLs, &TSQLs::InsertSQLs, &TSQLs::Insert, "insert"},
      {&TSQLs::UpdateSQLs, &TSQLs::UpdateSQLs, &TSQLs::Update, "update"},
      {&TSQLs::DeleteSQLs, &TSQLs::DeleteSQLs, &TSQLs::Delete, "delete"},
  };
  for (const auto& l : lists) {
    TSQLs sqls;
    EXPECT_TRUE((sqls.*l.get)().empty()) << l.what;
    (sqls.*l.list).push_back(TSQL{"old", New<TParameters>(), nullptr});
    (sqls.*l.set)({"a", "b"});
    EXPECT_EQ((sqls.*l.get)(), (TArrayString{"a", "b"})) << l.what;
    for (const TSQL& statement : sqls.*l.list) {
      EXPECT_FALSE(statement.Params) << l.what;
      EXPECT_FALSE(statement.AdditionalParams) << l.what;
    }
    (sqls.*l.set)({});
    // An empty list of texts clears the statements and does not leave the previous two.
    EXPECT_TRUE((sqls.*l.list).empty()) << l.what;
  }
}

TEST(IDataArrayHelper, FirstOfAnEmptyArrayIsEmpty) {
  std::vector<Ref<IData>> array;
  EXPECT_TRUE(IDataArrayHelper::IsEmpty(array));
  EXPECT_FALSE(IDataArrayHelper::First(array));
  Ref<IData> first = New<TData>();
  array = {first, New<TData>()};
  EXPECT_FALSE(IDataArrayHelper::IsEmpty(array));
  EXPECT_TRUE(SameObject(IDataArrayHelper::First(array), first));
}

}  // namespace
}  // namespace kz
