/*
 * Keeps a durable file for each transaction decided for commit across several storages, and uses
 * those files to settle branches a database still holds in doubt. An identifier joins a node part
 * stored in the folder, a run part drawn per log object and the transaction number. A decision is
 * written before it counts, and each storage is struck off as its branch finishes. Recovery lists
 * the in-doubt branches under this node's prefix, commits those with a record, rolls back those
 * without, then tidies the records. One mutex in the log guards the folder, the cached node and
 * the in-flight identifiers.
 */
#include "Server.Transaction.Recovery.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Server.Storage.DataDriver.h"
#include "Server.Storage.DriverLibrary.h"

namespace kz {

namespace {

constexpr std::string_view kClassName = "TDecisionLog";
constexpr std::string_view kHeader = "korvella transaction decision 1";
constexpr std::string_view kCommit = "commit ";
constexpr std::string_view kBranch = "branch ";
// Closes every record. A file that stops before this line fails to parse, so a cut-off list of
// branches is not taken for a whole one.
constexpr std::string_view kEnd = "end";
constexpr std::string_view kSuffix = ".decision";
constexpr std::string_view kNodeFile = "node";

// The error number comes in as an argument because cleanup between the failed call and the report
// may overwrite errno.
[[noreturn]] void Raise(std::string_view what, const std::string& path, int error) {
  throw EServerError(kClassName, "DecisionLog.Write", 0, TErrorSeverity::esCritical,
                     fmt::format("Cannot {} the transaction decision record {}: {}", what, path, std::strerror(error)));
}

// 16 random hexadecimal digits, lower case.
std::string RandomPart() { return AsciiLowerCase(NewUnicodeGuid().substr(0, 16)); }

bool IsPart(std::string_view text) {
  return text.size() == 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Only identifiers of this shape name files; anything else read from a
// database is never turned into a path.
bool IsGlobalID(std::string_view id) {
  // The shortest valid form has 39 characters: "kz-", 16 digits, a dash, 16 digits, a dash and one
  // digit. Checking this first keeps the fixed positions 19 and 36 below in range.
  if (id.size() < 3 + 16 + 1 + 16 + 2 || id.substr(0, 3) != "kz-") return false;
  if (!IsPart(id.substr(3, 16)) || id[19] != '-' || !IsPart(id.substr(20, 16)) || id[36] != '-') return false;
  const std::string_view number = id.substr(37);
  // Nineteen digits are enough for the largest signed 64-bit number, 9223372036854775807.
  return !number.empty() && number.size() <= 19 &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  // A write may take only part of the bytes: if 60 of 100 are accepted, the next pass sends the
  // remaining 40. An interrupted call is repeated with nothing removed.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      Raise("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Raise("open the folder of", folder, errno);
  const int synced = ::fsync(fd);
  // Saved before the close, which may set errno itself.
  const int error = errno;
  ::close(fd);
  if (synced != 0) Raise("flush the folder of", folder, error);
}

void MakeFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) Raise("create the folder of", folder, error.value());
  ::chmod(folder.c_str(), 0700);
}

// Written whole to a temporary name, flushed, renamed into place and the
// folder flushed: after a crash the file is either complete or absent.
void WriteDurably(const std::string& folder, const std::string& path, std::string_view text) {
  MakeFolder(folder);
  const std::string temporary = path + ".tmp";
  // Truncation discards what an interrupted earlier write left under this name, and a symbolic
  // link in its place is refused rather than followed. Only the owner may read or write the file.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) Raise("create", temporary, errno);
  try {
    WriteAll(fd, text, temporary);
    if (::fsync(fd) != 0) Raise("flush", temporary, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  // The rename replaces an existing record in one step, so a reader finds either the old content
  // or the new. The content must already be flushed, or the final name could survive a crash
  // without its data.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    Raise("rename", temporary, error);
  }
  SyncFolder(folder);
}

std::string RecordText(const TDecisionRecord& record) {
  std::string text = std::string(kHeader) + "\n" + std::string(kCommit) + record.GlobalID + "\n";
  for (const TDecisionBranch& branch : record.Branches)
    text += std::string(kBranch) + branch.DataStorage + "\t" + branch.Storage + "\n";
  return text + std::string(kEnd) + "\n";
}

// False for a file that is not a complete record.
bool ParseRecord(const std::string& text, TDecisionRecord& record) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kHeader) return false;
  if (!std::getline(lines, line) || !line.starts_with(kCommit)) return false;
  record.GlobalID = line.substr(kCommit.size());
  if (!IsGlobalID(record.GlobalID)) return false;
  while (std::getline(lines, line)) {
    if (line == kEnd) return true;
    if (!line.starts_with(kBranch)) return false;
    const std::string rest = line.substr(kBranch.size());
    const std::size_t tab = rest.find('\t');
    // Without a tab the whole rest becomes the data storage and the storage stays empty: "h:db"
    // gives "h:db" and "", while "h:db", tab, "s" gives "h:db" and "s".
    record.Branches.push_back({rest.substr(0, tab), tab == std::string::npos ? std::string() : rest.substr(tab + 1)});
  }
  return false;
}

// Names reach the record one per line.
std::string OneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return text;
}

}  // namespace

// The run part is new for each log object, so a transaction number that comes up again after a
// restart still gives a different identifier.
TDecisionLog::TDecisionLog(std::string folder) : fFolder(std::move(folder)), fRun(RandomPart()) {
  if (!fFolder.empty() && fFolder.back() != '/') fFolder += '/';
}

// Callers check the identifier with IsGlobalID first, as it goes into the path unchanged.
std::string TDecisionLog::Path(std::string_view globalID) const {
  return fFolder + std::string(globalID) + std::string(kSuffix);
}

// Passes through the same OneLine as the names in Write. Recovery compares the two as strings, so
// both sides must keep the same cleaning.
std::string TDecisionLog::DataStorageKey(IDataStorage& dataStorage) {
  return OneLine(dataStorage.GetHostName() + ":" + dataStorage.GetName());
}

// The caller holds fLock. The node is read from its file once and then cached; a missing or
// malformed file is replaced by a newly drawn part.
const std::string& TDecisionLog::Node() {
  if (!fNode.empty()) return fNode;
  const std::string path = fFolder + std::string(kNodeFile);
  std::string node;
  std::ifstream(path) >> node;
  if (!IsPart(node)) {
    node = RandomPart();
    try {
      WriteDurably(fFolder, path, node + "\n");
    } catch (const std::exception& error) {
      // Transactions over one storage need no record; those over several
      // fail at their decision record and roll back.
      Log()->LogError("The transaction decision folder " + fFolder + " cannot be written", error.what());
      // The node is kept in memory even so, which gives all identifiers of this object the same
      // node part.
      return fNode = node;
    }
  }
  return fNode = node;
}

std::string TDecisionLog::GlobalID(int64_t transactionID) {
  std::lock_guard hold(fLock);
  return fmt::format("kz-{}-{}-{}", Node(), fRun, transactionID < 0 ? 0 : transactionID);
}

// Unlike Node, this never creates a node: empty means that none is stored or cached yet.
std::string TDecisionLog::OwnPrefix() {
  std::lock_guard hold(fLock);
  if (fNode.empty()) {
    std::string node;
    std::ifstream(fFolder + std::string(kNodeFile)) >> node;
    if (!IsPart(node)) return {};
    fNode = node;
  }
  // The run part is left out on purpose, so branches left behind by earlier runs match as well.
  return "kz-" + fNode + "-";
}

// The caller holds fLock; the lock is not taken again here.
void TDecisionLog::WriteLocked(const TDecisionRecord& record) {
  if (!IsGlobalID(record.GlobalID))
    throw EServerError(kClassName, "DecisionLog.Write", 0, TErrorSeverity::esCritical,
                       "Invalid global transaction identifier \"" + record.GlobalID + "\"");
  WriteDurably(fFolder, Path(record.GlobalID), RecordText(record));
}

void TDecisionLog::Write(const TDecisionRecord& record) {
  TDecisionRecord clean = record;
  for (TDecisionBranch& branch : clean.Branches) {
    branch.DataStorage = OneLine(branch.DataStorage);
    branch.Storage = OneLine(branch.Storage);
  }
  std::lock_guard hold(fLock);
  WriteLocked(clean);
}

void TDecisionLog::Remove(std::string_view globalID) {
  if (!IsGlobalID(globalID)) return;
  std::lock_guard hold(fLock);
  // Not flushed: a record that outlives its branches only makes recovery
  // look for branches it will not find, and then go.
  ::unlink(Path(globalID).c_str());
}

std::vector<TDecisionRecord> TDecisionLog::Records() {
  std::lock_guard hold(fLock);
  std::vector<TDecisionRecord> records;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fFolder, error)) {
    const std::string name = entry.path().filename().string();
    // The suffix test passes over the node file and temporary files, whose names end in ".tmp".
    if (!name.ends_with(kSuffix) || !entry.is_regular_file(error)) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    TDecisionRecord record;
    // The name must agree with the content because the other methods find a record by building its
    // file name from the identifier.
    if (ParseRecord(text.str(), record) && name == record.GlobalID + std::string(kSuffix))
      records.push_back(std::move(record));
    else
      Log()->LogError("Unreadable transaction decision record " + entry.path().string(), "It is left in place.");
  }
  return records;
}

// Existence alone is the commit decision; the content is not read.
bool TDecisionLog::HasRecord(std::string_view globalID) {
  if (!IsGlobalID(globalID)) return false;
  std::lock_guard hold(fLock);
  std::error_code error;
  return std::filesystem::is_regular_file(Path(globalID), error);
}

// With branches on A and B, finishing A rewrites the record with B alone, and finishing B deletes
// it. All entries for the same data storage go together, and a missing or unreadable record is
// left as it is.
void TDecisionLog::BranchDone(std::string_view globalID, std::string_view dataStorage) {
  if (!IsGlobalID(globalID)) return;
  std::lock_guard hold(fLock);
  std::ifstream file(Path(globalID), std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  file.close();
  TDecisionRecord record;
  if (!ParseRecord(text.str(), record)) return;
  std::erase_if(record.Branches, [&](const TDecisionBranch& branch) { return branch.DataStorage == dataStorage; });
  if (record.Branches.empty())
    ::unlink(Path(globalID).c_str());
  else
    WriteLocked(record);
}

void TDecisionLog::BeginFlight(const std::string& globalID) {
  std::lock_guard hold(fLock);
  fInFlight.insert(globalID);
}

void TDecisionLog::EndFlight(const std::string& globalID) {
  std::lock_guard hold(fLock);
  if (const auto found = fInFlight.find(globalID); found != fInFlight.end()) fInFlight.erase(found);
}

bool TDecisionLog::InFlight(std::string_view globalID) {
  std::lock_guard hold(fLock);
  return fInFlight.find(globalID) != fInFlight.end();
}

namespace {

std::mutex gDecisionLogLock;
std::unique_ptr<TDecisionLog> gDecisionLog;

}  // namespace

TDecisionLog& DecisionLog() {
  std::lock_guard hold(gDecisionLogLock);
  if (!gDecisionLog)
    gDecisionLog = std::make_unique<TDecisionLog>(Environment().ApplicationDataDir() + "transactions/");
  return *gDecisionLog;
}

void SetDecisionLogFolder(std::string folder) {
  std::lock_guard hold(gDecisionLogLock);
  // The previous log is destroyed here, so references obtained earlier from DecisionLog must no
  // longer be in use.
  gDecisionLog = std::make_unique<TDecisionLog>(std::move(folder));
}

// ---------------------------------------------------------------------------
// Recovery

namespace {

bool LibraryCanRecover(const std::string& driverName) {
  // The name is checked before it is used to open a library.
  if (!IsPlainDriverName(driverName)) return false;
  TDriverLibrary library;
  return library.Open(driverName) && library.Symbol("InDoubtTransactions") &&
         library.Symbol("ResolveInDoubtTransaction");
}

}  // namespace

TRecoveryOutcome RecoverInDoubtTransactions(IDataStorage& dataStorage, TDecisionLog& log) {
  TRecoveryOutcome outcome;
  const std::string key = TDecisionLog::DataStorageKey(dataStorage);
  const std::string prefix = log.OwnPrefix();
  // No identifier was ever handed out from this folder: nothing of ours can
  // be in doubt anywhere.
  if (prefix.empty()) return outcome;
  const std::string driverName = dataStorage.GetDriver();
  if (!LibraryCanRecover(driverName)) {
    Log()->LogInfo("Data storage driver {} of storage {} cannot recover in-doubt transactions; recovery skipped",
                   driverName, key);
    outcome.Skipped = true;
    return outcome;
  }
  try {
    // A connection of its own: the pool's drivers stay with their users.
    const Ref<TDataDriver> driver =
        New<TDataDriver>(driverName, dataStorage.GetName(), dataStorage.GetHostName(), dataStorage.GetUserName(),
                         dataStorage.GetPassword(), dataStorage.GetCharset(), dataStorage.GetUTC(), 1, "", nullptr);
    const std::vector<TInDoubtBranch> branches = driver->InDoubtTransactions(prefix);
    std::set<std::string> stillInDoubt;
    for (const TInDoubtBranch& branch : branches) {
      // The coordinator of this process is still at work on it.
      if (log.InFlight(branch.GlobalID)) {
        stillInDoubt.insert(branch.GlobalID);
        continue;
      }
      // Asked only after the in-flight check: a coordinator still at work may not have written its
      // decision yet, and the missing record would read as a rollback.
      const bool commit = log.HasRecord(branch.GlobalID);
      try {
        driver->ResolveInDoubtTransaction(branch.Branch, commit);
        (commit ? outcome.Committed : outcome.RolledBack)++;
        Log()->LogInfo("In-doubt transaction {} (branch {}) of storage {} {}", branch.GlobalID, branch.Branch, key,
                       commit ? "committed" : "rolled back");
      } catch (const std::exception& error) {
        ++outcome.Failed;
        // Keeps the record for the next attempt. If one branch of a transaction commits here and
        // another fails, the record must go on naming this storage, or the failed branch would
        // later be rolled back.
        stillInDoubt.insert(branch.GlobalID);
        Log()->LogError(fmt::format("Cannot resolve in-doubt transaction {} (branch {}) of storage {}", branch.GlobalID,
                                    branch.Branch, key),
                        error.what());
      }
    }
    // Handles records whose branches are already settled here, for instance when a crash came
    // after the commit but before the record was updated. Records in flight or still in doubt are
    // passed over.
    for (const TDecisionRecord& record : log.Records()) {
      if (log.InFlight(record.GlobalID) || stillInDoubt.count(record.GlobalID)) continue;
      const bool names = std::any_of(record.Branches.begin(), record.Branches.end(),
                                     [&](const TDecisionBranch& branch) { return branch.DataStorage == key; });
      if (names) log.BranchDone(record.GlobalID, key);
    }
  } catch (const std::exception& error) {
    // Counts gathered before the failure stay in the outcome, so a skipped recovery may still
    // report resolved branches.
    outcome.Skipped = true;
    Log()->LogError("Cannot recover the in-doubt transactions of storage " + key + "; they are tried again later",
                    error.what());
  }
  return outcome;
}

}  // namespace kz
