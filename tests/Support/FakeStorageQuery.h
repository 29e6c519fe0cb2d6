// A query whose terminals record that they were reached instead of running
// anything, as the storage's query class would run them. Test-only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Common.Query.h"

namespace kz::testing {

class FakeStorageQuery final : public TQuery {
 public:
  using TQuery::TQuery;

  // The names of the terminals reached, in order ("ReadDataMany" ...).
  std::vector<std::string> fReached;
  // What DoReadDataMany and DoReadData answer.
  std::vector<Ref<IData>> fAnswer;
  bool fExistsAnswer = false;

 protected:
  TSQLs DoReadSQLs() override {
    fReached.emplace_back("ReadSQLs");
    return {};
  }
  Ref<IData> DoReadData() override {
    fReached.emplace_back("ReadData");
    return fAnswer.empty() ? Ref<IData>() : fAnswer.front();
  }
  std::vector<Ref<IData>> DoReadDataMany() override {
    fReached.emplace_back("ReadDataMany");
    return fAnswer;
  }
  void DoUpdateData() override { fReached.emplace_back("UpdateData"); }
  void DoInsertData() override { fReached.emplace_back("InsertData"); }
  void DoDeleteData() override { fReached.emplace_back("DeleteData"); }
  bool DoExists() override {
    fReached.emplace_back("Exists");
    return fExistsAnswer;
  }
};

}  // namespace kz::testing
