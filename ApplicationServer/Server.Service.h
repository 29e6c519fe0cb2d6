// The base of every service: the server it works for and the session on
// whose behalf it works.
//
// Ownership: a service holds its session counted, so the session lives as
// long as the service, also after it has left the session list. It holds
// the server through IkzServer too; the server object is not counted, so
// that reference never keeps it alive.
//
// Threads: the two references are set once by the constructor; reading them
// may happen from any thread.
#pragma once

#include <type_traits>

#include "Common.Classes.h"
#include "Server.Interfaces.h"

namespace kz {

class TBaseService : public TInterfacedObject {
 public:
  // A null session stands for the server's root session (GetSession).
  TBaseService(const Ref<IkzServer>& server, const Ref<IServerSession>& session);

  const Ref<IkzServer>& Server() const noexcept { return fServer; }
  const Ref<IServerSession>& Session() const noexcept { return fSession; }

 private:
  Ref<IkzServer> fServer;
  Ref<IServerSession> fSession;
};

// Runs `work` inside one level of `transaction`: Start, `work`, Commit. On a
// failure the level is rolled back and the failure propagates; one of the
// rollback itself is dropped, as the first is the one the caller needs.
template <class F>
auto InTransactionLevel(const Ref<ITransaction>& transaction, F&& work) -> decltype(work()) {
  transaction->Start();
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      transaction->Commit();
    } else {
      auto result = work();
      transaction->Commit();
      return result;
    }
  } catch (...) {
    try {
      transaction->Rollback();
    } catch (...) {
      // Dropped: the caller sees the failure of `work`.
    }
    throw;
  }
}

}  // namespace kz
