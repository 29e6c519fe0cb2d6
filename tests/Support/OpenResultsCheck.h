// A check every SQL driver with a statement cache must pass: results of one
// cached statement, all still held, keep their own rows.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "Common.Interfaces.h"
#include "Server.Storage.Interfaces.h"

namespace kz::testing {

// `pointSelect` reads NAME of table T by :ID, whose rows 1 and 2 are named
// "one" and "two"; `idParameters` makes the parameters for an id.
inline void ExpectOpenResultsKeepTheirOwnRows(const Ref<IDataDriverTransaction>& transaction, const char* pointSelect,
                                              const std::function<Ref<IParameters>(int32_t)>& idParameters) {
  transaction->Start();
  const Ref<IData> first = transaction->ExecuteSQL(pointSelect, idParameters(1));
  const Ref<IData> second = transaction->ExecuteSQL(pointSelect, idParameters(2));
  const Ref<IData> all = transaction->ExecuteSQL("SELECT NAME FROM T ORDER BY ID", nullptr);
  const Ref<IData> again = transaction->ExecuteSQL("SELECT NAME FROM T ORDER BY ID", nullptr);
  transaction->Commit();
  EXPECT_EQ(first->GetValue(0, 0).AsString(), "one");
  EXPECT_EQ(second->GetValue(0, 0).AsString(), "two");
  ASSERT_EQ(all->GetRecordsCount(), 2);
  ASSERT_EQ(again->GetRecordsCount(), 2);
  EXPECT_EQ(all->GetValue(1, 0).AsString(), "two");
  EXPECT_EQ(again->GetValue(0, 0).AsString(), "one");
}

}  // namespace kz::testing
