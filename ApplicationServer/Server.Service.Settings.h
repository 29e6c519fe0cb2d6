// The settings service: the NAME/VAL rows of SYS$META in the system
// storage, read through the service's session (the root session for the
// server's one instance) and cached until the next change.
//
// Threads: every public call may come from any connection thread. One
// reader/writer lock, not re-entrant, guards the cache: reads of a filled
// cache share it; filling it, updates and deletes hold it exclusively, so
// changes are serialised and a read never sees a half-done change.
#pragma once

#include <shared_mutex>
#include <string>

#include "Server.Interfaces.h"
#include "Server.Service.h"

namespace kz {

class TSettingsService final : public TBaseService, public ISettingsService {
 public:
  TSettingsService(const Ref<IkzServer>& server, const Ref<IServerSession>& session);

  // Raises what the database raises; nothing is cached then.
  Ref<IData> SettingsRead() override;
  void SettingsUpdate(const std::string& name, const std::string& value) override;
  void SettingsDelete(const std::string& name) override;

 private:
  // Raises EServerError when there is no session to work in.
  Ref<ITransaction> AcquireTransaction();
  Ref<IQuery> Meta(const Ref<ITransaction>& transaction);

  Ref<IData> fSettingsData;  // empty after creation and after every change
  std::shared_mutex fSynchronizer;
};

}  // namespace kz
