// Distributed transactions that survive a crash: the coordinator's durable
// decision records and the recovery of branches left in doubt.
//
// A server transaction over two or more storages prepares every branch, then
// writes a decision record naming its global identifier and its storages
// (flushed to disk, file and folder, before any branch commits), commits the
// branches and removes the record once all of them committed. No record
// means the decision was rollback (presumed abort). When a storage comes up,
// its in-doubt branches that this server created are committed when a record
// names their global identifier and rolled back otherwise; a storage whose
// database cannot be reached keeps its part of the record for the next try.
//
// Global identifiers are "kz-<node>-<run>-<transaction id>": the node part
// is made once per records folder (a file "node" in it) and tells this
// server's branches from those of other servers using the same databases;
// the run part is new for every process.
//
// Thread-safety: TDecisionLog is thread-safe; records are files of their
// own, written whole and renamed into place.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Server.Interfaces.h"

namespace kz {

struct TDecisionBranch {
  std::string DataStorage;  // "<host>:<name>" of the data storage
  std::string Storage;      // the storage's name, for the log
};

struct TDecisionRecord {
  std::string GlobalID;
  std::vector<TDecisionBranch> Branches;
};

class TDecisionLog {
 public:
  // `folder` ends with "/"; it is created (mode 0700) on first write.
  explicit TDecisionLog(std::string folder);

  const std::string& Folder() const noexcept { return fFolder; }
  // The identifier of a server transaction of this process.
  std::string GlobalID(int64_t transactionID);
  // "kz-<node>-": the start of every identifier this server hands out; empty
  // while the folder has no node file (no identifier was ever handed out).
  std::string OwnPrefix();

  // Written, flushed and renamed into place before it returns; raises
  // EServerError when any step fails (nothing is then left under the
  // record's name).
  void Write(const TDecisionRecord& record);
  void Remove(std::string_view globalID);
  // Every complete record; unreadable files are left alone and logged.
  std::vector<TDecisionRecord> Records();
  bool HasRecord(std::string_view globalID);
  // The data storage's part of a record is done: rewritten without it, or
  // removed when nothing remains.
  void BranchDone(std::string_view globalID, std::string_view dataStorage);

  // Between the first prepare and the end of phase two a transaction is the
  // coordinator's own business: recovery leaves its branches alone.
  void BeginFlight(const std::string& globalID);
  void EndFlight(const std::string& globalID);
  bool InFlight(std::string_view globalID);

  static std::string DataStorageKey(IDataStorage& dataStorage);

 private:
  std::string Path(std::string_view globalID) const;
  const std::string& Node();
  void WriteLocked(const TDecisionRecord& record);

  std::string fFolder;
  std::mutex fLock;
  std::string fNode;  // under fLock
  std::string fRun;
  std::set<std::string, std::less<>> fInFlight;  // under fLock
};

// The process's log: in "transactions/" of the server's data folder unless
// SetDecisionLogFolder chose another (at start-up, before transactions run).
TDecisionLog& DecisionLog();
void SetDecisionLogFolder(std::string folder);

struct TRecoveryOutcome {
  int32_t Committed = 0;
  int32_t RolledBack = 0;
  int32_t Failed = 0;
  bool Skipped = false;  // the library cannot recover, or the database was not reached
};

// Resolves the in-doubt branches of this server in the data storage's
// database, over a connection of its own, and logs each outcome. Never
// raises: what fails is logged and tried again at the next call.
TRecoveryOutcome RecoverInDoubtTransactions(IDataStorage& dataStorage, TDecisionLog& log = DecisionLog());

}  // namespace kz
