// A transaction stand-in that is never started and runs nothing: every
// operation raises "not used" until a stand-in derived from it answers what
// its test needs. Test-only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Exception.h"
#include "Server.Interfaces.h"

namespace kz::testing {

class FakeTransactionBase : public TInterfacedObject, public ITransaction {
 public:
  int64_t ID() override { return 0; }
  std::string Name() override { return "0"; }
  bool InTransaction() override { return false; }
  void Start() override {}
  void Commit() override {}
  void Rollback() override {}
  Ref<IQuery> Query() override { NotUsed(); }
  Ref<IQuery> Query(const std::vector<Ref<IStorage>>&, std::string_view, std::string_view, bool) override { NotUsed(); }
  Ref<IQuery> Query(const std::vector<Ref<IStorage>>&, const Ref<IDataClass>&, std::string_view, bool) override {
    NotUsed();
  }
  Ref<IData> ExecuteProcedure(const std::vector<Ref<IStorage>>&, std::string_view, const Ref<IParameters>&) override {
    NotUsed();
  }
  Ref<IData> ExecuteProcedure(const std::vector<Ref<IStorage>>&, std::string_view,
                              const std::vector<TParameterRec>&) override {
    NotUsed();
  }
  Ref<IData> ExecuteSQL(const std::vector<Ref<IStorage>>&, std::string_view, const Ref<IParameters>&) override {
    NotUsed();
  }
  Ref<IData> ExecuteSQL(const std::vector<Ref<IStorage>>&, std::string_view,
                        const std::vector<TParameterRec>&) override {
    NotUsed();
  }
  Ref<ISchema> Schema(const Ref<IStorage>&, const Ref<IDataClass>&) override { NotUsed(); }
  // Raises instead of dropping the callback, so code that relies on work after a commit cannot
  // pass unnoticed.
  void AfterCommit(std::function<void()>) override { NotUsed(); }

 private:
  // Being noreturn lets the overrides with a result type end in this call without a return
  // statement.
  [[noreturn]] static void NotUsed() { throw Exception("not used"); }
};

}  // namespace kz::testing
