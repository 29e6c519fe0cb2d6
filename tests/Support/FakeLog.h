// A log that keeps the operation records it is given (the SQL log of the
// driver transactions) and drops the rest. Records may come from several
// threads at once (one statement runs on every storage in parallel); read
// Lines once the logging calls have returned. Test-only.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Log.h"

namespace kz::testing {

class FakeLog final : public TInterfacedObject, public ILog {
 public:
  void Log(std::string_view) override {}
  void LogError(std::string_view, std::string_view) override {}
  void LogOperation(std::string_view text) override {
    std::lock_guard<std::mutex> hold(fLock);
    Lines.emplace_back(text);
  }
  void LogInfo(std::string_view) override {}
  void Save() override {}
  std::string FileName() const override { return {}; }

  std::vector<std::string> Lines;

 private:
  std::mutex fLock;
};

}  // namespace kz::testing
