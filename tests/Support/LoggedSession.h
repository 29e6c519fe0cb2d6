// A real session whose transactions write their SQL log where the test reads
// it, so a test sees which statements reached a database. Test-only.
#pragma once

#include <string>

#include "FakeLog.h"
#include "Server.Session.h"

namespace kz::testing {

class TLoggedSession final : public TServerSession {
 public:
  using TServerSession::TServerSession;
  Ref<ILog> GetLog() override { return Ref<ILog>(fLog.get()); }
  // The logged statements that mention `text`.
  int Mentions(const std::string& text) const {
    int count = 0;
    for (const std::string& line : fLog->Lines) count += line.find(text) != std::string::npos;
    return count;
  }
  Ref<FakeLog> fLog = New<FakeLog>();
};

}  // namespace kz::testing
