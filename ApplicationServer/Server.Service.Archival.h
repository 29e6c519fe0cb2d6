// The archival service: one pass that moves the records of the classes with
// archive storages out of each class's primary storage into every archive
// storage whose period has begun: the records whose MDAT lies between the
// period's start and its end plus one day, in batches of 1000 records with
// one transaction each, 10 ms apart.
//
// Only the records of root classes without documents and without access
// records are moved: the pass deletes from the root table alone, and the
// companion rows of a document or monitored class, or the own rows of a
// derived class, would be lost with it. Such classes are skipped with one
// log line.
//
// The pass ends after the last class, once the server is no longer started
// (the batch so far is kept), or at the first batch that fails (rolled back
// and logged).
//
// Ownership and threads: the constructor starts the pass on a thread of the
// object's own ("Archival"); the destructor waits for it to end, so the
// object lives as long as its pass. Nothing in the server creates the
// service.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "Common.Clock.h"
#include "Common.Data.h"
#include "Common.Parameters.h"
#include "Server.Interfaces.h"
#include "Server.Service.h"

namespace kz {

class TArchivalService final : public TBaseService, public IArchivalService {
 public:
  static constexpr int32_t kBatchSize = 1000;
  static constexpr uint32_t kPauseMs = 10;  // after each moved record

  // `clock` paces the pass (an empty entry: the system's).
  TArchivalService(const Ref<IkzServer>& server, const Ref<IServerSession>& session, TClock clock = {});
  ~TArchivalService() override;
  TArchivalService(const TArchivalService&) = delete;
  TArchivalService& operator=(const TArchivalService&) = delete;

  // Waits until the pass has ended.
  void WaitForPass();

 private:
  // The pass over every class with an archive storage; false when it ended
  // early.
  void RunArchival();
  // One class, storage by storage; false when the pass must end.
  bool RunDataClassArchival(const Ref<IDataClass>& dataClass);
  // The row's fields as parameters, in field order, in the pass's list.
  Ref<IParameters> _AttributesFromRecord(const Ref<IData>& rows, int32_t row);

  TClock fClock;
  Ref<IParameters> fParams;
  std::thread fThread;
};

}  // namespace kz
