/*
 * Runs one server transaction over several storages, giving each enlisted storage one driver
 * transaction, and ends them together. A data operation enlists its storages, builds its
 * statements one after another, runs them per storage in parallel and, if it started the
 * transaction itself, commits or rolls back at the end. Storages, driver transactions and data
 * storage keys are kept in three lists that share one index, and a level counter lets calls nest
 * so that the outermost one decides. With two or more storages, Commit prepares all branches and
 * writes a decision record before any of them commits. Query and schema objects hold the
 * transaction and pass their work back to it.
 */
#include "Server.Transaction.h"

#include <exception>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "Common.Exception.h"
#include "Common.Threading.h"
#include "Server.Storage.h"
#include "Server.Transaction.Recovery.h"

namespace kz {

namespace {

// Each storage's record set in storage order, merged by column position into
// the first one there is; nil when there is none.
Ref<IData> MergeData(const std::vector<Ref<IData>>& slots) {
  // The first set found is itself extended and returned, not copied. For slots {nil, A, B} the
  // result is A with the content of B appended.
  Ref<IData> result;
  for (const Ref<IData>& data : slots) {
    if (!data) continue;
    if (!result)
      result = data;
    else
      result->Append(data);
  }
  return result;
}

// The result has the order of the input, so index i in the parallel steps means the same storage
// in both.
std::vector<std::string> NamesOf(const std::vector<Ref<IStorage>>& storages) {
  std::vector<std::string> names;
  names.reserve(storages.size());
  for (const Ref<IStorage>& storage : storages) names.push_back(storage->GetName());
  return names;
}

// A copy that keeps every entry with its name, value, kind and secret mark,
// so that the copy's entries line up with the original's by position.
Ref<IParameters> CopyParameters(const Ref<IParameters>& params) {
  // No list stays no list, which lets a call without parameters go through the same path as one
  // with them.
  if (!params) return nullptr;
  Ref<TParameters> copy = New<TParameters>();
  for (int32_t k = 0; k < params->Count(); ++k) static_cast<TParameter*>(copy->_Add())->Assign(params->Get(k));
  return copy;
}

// The values a driver may have written (entries with a kind) go back into
// the caller's list.
void CopyOutputValues(const Ref<IParameters>& from, const Ref<IParameters>& to) {
  // Entries are matched by position alone, so `from` must be a CopyParameters copy of `to` whose
  // entries still line up. When several copies are written back in turn, the later one overwrites
  // the earlier.
  for (int32_t k = 0; k < from->Count(); ++k) {
    const Ref<IParameter> entry = from->Get(k);
    if (!entry->GetKind().empty()) to->Get(k)->SetValue(entry->GetValue());
  }
}

}  // namespace

// One counter for all transactions of the process. Start increments before it reads, so the first
// ID given out is 2. It is atomic because transactions of different sessions can start at once.
std::atomic<int64_t> TServerTransaction::_ID{1};
TServerTransaction::TCommitStepHook TServerTransaction::fCommitStepHook;

// The session is held so that it can end before the transaction does. Code that needs it goes
// through LiveSession or locks fSession itself.
TServerTransaction::TServerTransaction(Ref<IkzServer> server, Ref<IServerSession> session, Ref<ILog> log)
    : fServer(std::move(server)), fSession(session), fLog(std::move(log)) {}

// A driver transaction still open gives its handle back to its pool without
// a commit when its last reference goes with the list.
TServerTransaction::~TServerTransaction() { EndFlight(); }

std::string TServerTransaction::Name() { return std::to_string(fID); }

// The returned reference keeps the session alive while the caller works with it, which a mere
// check that it exists would not do.
Ref<IServerSession> TServerTransaction::LiveSession() const {
  Ref<IServerSession> session = fSession.Lock();
  if (!session)
    throw EServerError("TServerTransaction", "Session", 0, TErrorSeverity::esError,
                       fmt::format("The session of transaction {} has ended.", fID));
  return session;
}

// Only the step from level 0 to 1 begins anything; a nested Start just raises the level and needs
// its own Commit or Rollback. LiveSession comes first, so an ended session raises before the ID or
// the level has changed.
void TServerTransaction::Start() {
  if (fLevel == 0) {
    const Ref<IServerSession> session = LiveSession();
    fID = ++_ID;
    fGlobalID.clear();  // made when the first storage is enlisted
    // Start reads fAutoStartTransaction here, so TransactionAutoStart has to set it beforehand. An
    // auto-started transaction is not put on the session's list.
    if (!fAutoStartTransaction) session->Transactions()->Append(Ref<ITransaction>(this));
  }
  ++fLevel;
}

// An ended session took its list with it: there is nothing to leave.
void TServerTransaction::LeaveSessionList() {
  // An auto-started transaction was not appended by Start, so there is no entry to remove.
  if (fAutoStartTransaction) return;
  if (const Ref<IServerSession> session = fSession.Lock()) session->Transactions()->Remove(Ref<ITransaction>(this));
}

// An exception from the hook counts as a failure of the step that called it. The branch steps call
// it from within a parallel loop, so a hook must cope with calls at the same time. The storage
// name is empty for Prepared and Decided, which concern the transaction as a whole.
void TServerTransaction::CommitStep(TCommitStep step, const std::string& storage) const {
  if (fCommitStepHook) fCommitStepHook(step, storage);
}

// May be called repeatedly: the flag makes the second call do nothing. Commit, Rollback and the
// destructor rely on this, as they call it without knowing whether Prepare ever ran.
void TServerTransaction::EndFlight() {
  if (!fInFlight) return;
  fInFlight = false;
  DecisionLog().EndFlight(fGlobalID);
}

// Phase one, then the decision record; a failure of either leaves the
// transaction as it was for the caller's rollback (no record: presumed
// abort, also for a recovery that meets the prepared branches later).
void TServerTransaction::Prepare() {
  // The flight must begin before the first TryCommit. Otherwise a recovery running at that moment
  // could meet a prepared branch, find no record and roll it back while the other branches go on
  // to commit.
  if (!fInFlight) {
    DecisionLog().BeginFlight(fGlobalID);
    fInFlight = true;
  }
  SmartParalelFor([](int32_t, const Ref<IDataDriverTransaction>& transaction) { transaction->TryCommit(); });
  CommitStep(TCommitStep::Prepared, {});
  // This point is reached only when every TryCommit succeeded, since SmartParalelFor raises if one
  // failed. The record therefore never names a branch that was not prepared.
  TDecisionRecord record;
  record.GlobalID = fGlobalID;
  for (int32_t i = 0; i < fStoragesInTransaction.Count(); ++i)
    record.Branches.push_back({fDataStorageKeys[static_cast<std::size_t>(i)], fStoragesInTransaction.Get(i)->GetName()});
  DecisionLog().Write(record);
  // Set only after the record is written. It makes Commit take the path through CommitDecided,
  // where a failed branch is left to recovery instead of being rolled back.
  fDecided = true;
  CommitStep(TCommitStep::Decided, {});
}

// Phase two after the decision: every branch is tried; the record stays
// until all of them committed.
void TServerTransaction::CommitDecided() {
  const TDriverTransactions transactions = fStorageTransactions.ToArray();
  const std::vector<std::string> names = NamesOf(fStoragesInTransaction.ToArray());
  // Each parallel step writes only its own slot, so no lock is needed. The flags are char because
  // std::vector<bool> packs its elements into shared words, where writes to neighbouring elements
  // from several threads would collide.
  std::vector<std::string> errors(transactions.size());
  std::vector<char> committed(transactions.size(), 0);
  ParallelFor(static_cast<int32_t>(transactions.size()), [&](int32_t i) {
    const auto at = static_cast<std::size_t>(i);
    // The error is caught inside the step, so one failing branch does not keep the others from
    // being tried.
    try {
      CommitStep(TCommitStep::BranchCommitting, names[at]);
      transactions[at]->Commit();
      // Set before the next hook call, so an exception from that hook cannot make a committed
      // branch count as in doubt.
      committed[at] = 1;
      CommitStep(TCommitStep::BranchCommitted, names[at]);
    } catch (const std::exception& error) {
      errors[at] = std::string(error.what()) + "\r\n";
    }
  });
  // The flight ends while the record still stands. From here on recovery may take up a remaining
  // branch, and it finds the decision to commit it.
  fDecided = false;
  EndFlight();
  std::string done, inDoubt, messages;
  // Sorts the names by outcome. If B fails among A, B and C, `done` becomes "A, C", `inDoubt`
  // becomes "B" and `messages` holds the error of B.
  for (std::size_t i = 0; i < transactions.size(); ++i) {
    std::string& list = committed[i] ? done : inDoubt;
    list += (list.empty() ? "" : ", ") + names[i];
    messages += errors[i];
  }
  // The record may go only when no branch is in doubt. Removed earlier, it would turn the decision
  // into a presumed abort, and a branch still prepared would be rolled back although others had
  // committed.
  if (inDoubt.empty()) {
    DecisionLog().Remove(fGlobalID);
    return;
  }
  // What committed needs no recovery; a failure here only leaves recovery
  // a storage to look at for nothing.
  for (std::size_t i = 0; i < transactions.size(); ++i) {
    // Branches in doubt keep their part of the record. With A and C committed and B failed, the
    // record ends up naming B alone.
    if (!committed[i]) continue;
    try {
      DecisionLog().BranchDone(fGlobalID, fDataStorageKeys[i]);
    } catch (const std::exception&) {
    }
  }
  // The caller gets an error although the decision to commit stands: the work must not simply be
  // repeated, because recovery still completes the remaining branches.
  throw EServerError("TServerTransaction", "Commit", 0, TErrorSeverity::esCritical,
                     fmt::format("The commit of transaction {} is partial: committed on {}; in doubt on {}. "
                                 "The server completes the commit on {} by recovery.\r\n{}",
                                 fID, done.empty() ? std::string("no storage") : "storages " + done,
                                 "storages " + inDoubt, inDoubt, messages));
}

// Only the outermost call commits: from level 3, the first two calls lower the level to 1 and
// touch no storage. A single branch needs no agreement with others, so it commits directly without
// prepare or record.
void TServerTransaction::Commit() {
  // Prepare runs before the level is lowered. If it raises, the level is still 1, so the caller's
  // Rollback brings it to 0 and really rolls the branches back.
  if (fLevel == 1 && fStorageTransactions.Count() >= 2) Prepare();
  --fLevel;
  if (fLevel != 0) return;
  try {
    // With a decision on disk each branch has to be pushed through to commit; without one there is
    // at most a single branch, whose error passes on unchanged.
    if (fDecided)
      CommitDecided();
    else
      SmartParalelFor([](int32_t, const Ref<IDataDriverTransaction>& transaction) { transaction->Commit(); });
  } catch (...) {
    // What a failed or partial commit left must not be followed up.
    fAfterCommit.clear();
    throw;
  }
  EndFlight();
  fStorageTransactions.Clear();
  fStoragesInTransaction.Clear();
  fDataStorageKeys.clear();
  // The actions come last, after the lists are empty and the session's list has been left, so that
  // work they start on this transaction enlists its storages afresh.
  LeaveSessionList();
  RunAfterCommit();
}

// Inside a transaction the action waits for the outermost commit, and a rollback or failed commit
// drops it. Outside one there is nothing to wait for, so it runs before this method returns. An
// empty function is ignored, as calling it later would raise.
void TServerTransaction::AfterCommit(std::function<void()> action) {
  if (!action) return;
  fAfterCommit.push_back(std::move(action));
  if (fLevel == 0) RunAfterCommit();
}

void TServerTransaction::RunAfterCommit() {
  // An action may start new work on this transaction; it finds the list
  // empty.
  std::vector<std::function<void()>> actions;
  actions.swap(fAfterCommit);
  for (const std::function<void()>& action : actions) {
    // Each action has its own guard: the data is already committed, so a failing action is logged
    // as a warning and neither stops the next one nor makes the commit look failed.
    try {
      action();
    } catch (const std::exception& error) {
      try {
        (fLog ? fLog : Log())
            ->LogError(fmt::format("Warning: work after the commit of transaction {} failed", fID), error.what());
      } catch (...) {
        // Nothing is left to tell.
      }
    }
  }
}

// A nested rollback only lowers the level. From 2 to 1 no branch is touched, so the outer caller
// has to roll back as well if the work is to be undone.
void TServerTransaction::Rollback() {
  --fLevel;
  if (fLevel != 0) return;
  fDecided = false;
  fAfterCommit.clear();
  // The branches end before the flight does, so that no recovery meets a
  // prepared branch of this transaction while its rollback is under way.
  try {
    SmartParalelFor([](int32_t, const Ref<IDataDriverTransaction>& transaction) { transaction->Rollback(); });
  } catch (...) {
    // The flight ends on failure too. A prepared branch that could not be rolled back is then open
    // to recovery, which would otherwise go on leaving it alone.
    EndFlight();
    throw;
  }
  EndFlight();
  fStorageTransactions.Clear();
  fStoragesInTransaction.Clear();
  fDataStorageKeys.clear();
  LeaveSessionList();
}

// ---------------------------------------------------------------------------
// Enlisting

int32_t TServerTransaction::IndexOfStorage(const Ref<IStorage>& storage) const {
  // Compares object identity, not names. The index found is valid for the driver transactions and
  // the data storage keys as well; -1 means not enlisted.
  for (int32_t i = 0; i < fStoragesInTransaction.Count(); ++i)
    if (SameObject(fStoragesInTransaction.Get(i), storage)) return i;
  return -1;
}

// Only returns the driver transaction; enlisting and starting it is up to the caller. The key is
// needed just for the decision record, so reads outside a transaction and schema calls leave it
// out.
Ref<IDataDriverTransaction> TServerTransaction::AcquireDriverTransaction(const Ref<IStorage>& storage,
                                                                          std::string* dataStorageKey) {
  const Ref<IServerDataStorage> dataStorage = ServerDataStorageOf(fServer.get(), storage);
  if (!dataStorage) throw Exception("Storage " + storage->GetName() + " has no data storage to start a transaction on");
  if (dataStorageKey) *dataStorageKey = TDecisionLog::DataStorageKey(*dataStorage);
  return dataStorage->AcquireTransaction(fLog);
}

// Also serves a transaction that is already running, in which case it only enlists storages not
// yet in it. It has to run before GetStorageTransactions, which raises for a storage it does not
// find.
void TServerTransaction::TransactionAutoStart(const std::vector<Ref<IStorage>>& storages) {
  if (!InTransaction()) {
    fAutoStartTransaction = true;
    Start();
  }
  for (const Ref<IStorage>& storage : storages) {
    Ref<IDataDriverTransaction> transaction;
    // A storage already enlisted keeps its branch, so later operations see the earlier work of the
    // same transaction. A storage named twice in one call is found here the second time.
    if (const int32_t index = IndexOfStorage(storage); index >= 0) {
      transaction = fStorageTransactions.Get(index);
    } else {
      std::string key;
      // Acquiring can raise, so it comes before the first Add. The three lists then either all
      // grow by one or stay as they were, and their indexes keep matching.
      transaction = AcquireDriverTransaction(storage, &key);
      fStoragesInTransaction.Add(storage);
      fStorageTransactions.Add(transaction);
      fDataStorageKeys.push_back(std::move(key));
    }
    if (!transaction->InTransaction()) {
      // The identifier is made once, for the first branch, and given to all later ones, so that a
      // single record name covers every branch. The branch receives it before it starts.
      if (fGlobalID.empty()) fGlobalID = DecisionLog().GlobalID(fID);
      transaction->SetGlobalID(fGlobalID);
      transaction->Start();
    }
  }
}

// When the caller started the transaction, this does nothing: the operation's work stays open
// until the caller's own Commit.
void TServerTransaction::TransactionAutoCommit() {
  if (fAutoStartTransaction) Commit();
}

void TServerTransaction::TransactionAutoRollback() {
  if (fAutoStartTransaction) Rollback();
}

// The result follows the order of the request, not of enlisting. With A and B enlisted, a request
// for {B, A} gives the transaction of B first, so result[i] belongs to storages[i].
TServerTransaction::TDriverTransactions TServerTransaction::GetStorageTransactions(
    const std::vector<Ref<IStorage>>& storages) {
  TDriverTransactions result;
  result.reserve(storages.size());
  for (const Ref<IStorage>& storage : storages) {
    const int32_t index = IndexOfStorage(storage);
    if (index < 0) throw Exception("Storage " + storage->GetName() + " is not enlisted in the transaction");
    result.push_back(fStorageTransactions.Get(index));
  }
  return result;
}

// ---------------------------------------------------------------------------
// Per-storage steps

void TServerTransaction::SmartParalelFor(const TIteratorEvent& event) {
  SmartParalelFor(fStorageTransactions.ToArray(), event);
}

// A single item runs on the calling thread and its exception keeps its type. With several items
// all are tried, and their errors come back as one plain Exception, so callers cannot rely on a
// specific type there.
void TServerTransaction::SmartParalelFor(const TDriverTransactions& items, const TIteratorEvent& event) {
  const auto count = static_cast<int32_t>(items.size());
  if (count == 0) return;
  if (count == 1) {
    event(0, items[0]);
    return;
  }
  // One slot per item needs no lock, while hasErrors is shared by all steps and is therefore
  // atomic.
  std::vector<std::string> errors(items.size());
  std::atomic<bool> hasErrors{false};
  ParallelFor(count, [&](int32_t i) {
    try {
      event(i, items[static_cast<size_t>(i)]);
    } catch (const std::exception& error) {
      errors[static_cast<size_t>(i)] = std::string(error.what()) + "\r\n";
      hasErrors = true;
    }
  });
  if (!hasErrors) return;
  std::string message;
  // Joined in item order, whichever step failed first. If items 0 and 2 of three fail, the text is
  // the error of 0, then that of 2, each ending in a line break.
  for (const std::string& error : errors) message += error;
  throw Exception(std::move(message));
}

// Wraps the work of an operation so that a transaction it auto-started is ended on both paths. The
// commit lies inside the try, so a failed prepare also leads to the rollback.
template <class Work>
auto TServerTransaction::Guarded(Work&& work) -> decltype(work()) {
  try {
    // A void result cannot be stored in a variable, so that case needs a branch of its own, chosen
    // at compile time.
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      TransactionAutoCommit();
    } else {
      // The result is held back until the commit has succeeded; if the commit raises, the caller
      // gets the error and no data.
      auto result = work();
      TransactionAutoCommit();
      return result;
    }
  } catch (...) {
    // The operation's own error is the one to report; a rollback that fails
    // as well has released its driver transactions already.
    try {
      TransactionAutoRollback();
    } catch (const std::exception&) {
    }
    throw;
  }
}

// ---------------------------------------------------------------------------
// Data operations

// Outside a started transaction, an operation that only reads takes a
// driver transaction of its own per storage and leaves it unstarted: each
// select runs as the database's own unit, and no start, prepare or commit
// goes to any storage. Inside one, the reads join its branches.
TServerTransaction::TDriverTransactions TServerTransaction::Readers(const std::vector<Ref<IStorage>>& storages) {
  TDriverTransactions readers;
  readers.reserve(storages.size());
  for (const Ref<IStorage>& storage : storages) readers.push_back(AcquireDriverTransaction(storage));
  return readers;
}

TSQLs TServerTransaction::ReadSQLs(const Ref<IStorage>& storage, const Ref<IQueryReader>& query, bool shortSQL) {
  // The temporary list keeps the driver transaction alive until the whole expression is done.
  // Inside a transaction the storage must already be enlisted, because this method does not enlist
  // it and GetStorageTransactions would raise.
  if (!InTransaction()) return Readers({storage})[0]->ReadSQLs(query, shortSQL);
  return GetStorageTransactions({storage})[0]->ReadSQLs(query, shortSQL);
}

template <class Work>
auto TServerTransaction::Reading(const std::vector<Ref<IStorage>>& storages, Work&& work) -> decltype(work(TDriverTransactions())) {
  if (!InTransaction()) return work(Readers(storages));
  // The transaction is already running here, so this call can only add storages to it.
  TransactionAutoStart(storages);
  return Guarded([&] { return work(GetStorageTransactions(storages)); });
}

Ref<IData> TServerTransaction::ReadData(const std::vector<Ref<IStorage>>& storages,
                                        const Ref<IQueryReader>& query) {
  return Reading(storages, [&](const TDriverTransactions& transactions) {
    std::vector<Ref<IData>> results(storages.size());
    // The statements are built in sequence because all driver transactions read the same query
    // object. Only the executions run in parallel, each on its own statement and its own result
    // slot.
    std::vector<TSQL> statements;
    for (const Ref<IDataDriverTransaction>& transaction : transactions)
      statements.push_back(transaction->ReadDataSQL(query, true));
    SmartParalelFor(transactions, [&](int32_t i, const Ref<IDataDriverTransaction>& transaction) {
      const TSQL& statement = statements[static_cast<size_t>(i)];
      results[static_cast<size_t>(i)] =
          transaction->ExecuteRead(statement.SQL, statement.Params, statement.AdditionalParams);
    });
    // The slots are in storage order, so the merged rows do not depend on which storage answered
    // first.
    return MergeData(results);
  });
}

std::vector<Ref<IData>> TServerTransaction::ReadManyData(const std::vector<Ref<IStorage>>& storages,
                                                         const Ref<IQueryReader>& query) {
  return ReadManyData(storages, [&query](IDataDriverTransaction& transaction) {
    return transaction.ReadDataSQL(query, true);
  });
}

std::vector<Ref<IData>> TServerTransaction::ReadManyData(const std::vector<Ref<IStorage>>& storages,
                                                         const TStatementSource& statement) {
  // Takes the first storage whatever its type, and of the rest only those of type "A". For the
  // types B, A, C, A these are the storages at 0, 1 and 3.
  std::vector<Ref<IStorage>> chosen;
  for (size_t i = 0; i < storages.size(); ++i)
    if (i == 0 || storages[i]->GetType() == "A") chosen.push_back(storages[i]);
  return Reading(chosen, [&](const TDriverTransactions& transactions) {
    std::vector<Ref<IData>> results(chosen.size());
    const std::vector<std::string> names = NamesOf(chosen);
    std::vector<TSQL> statements;
    statements.reserve(transactions.size());
    for (const Ref<IDataDriverTransaction>& transaction : transactions) statements.push_back(statement(*transaction));
    SmartParalelFor(transactions, [&](int32_t i, const Ref<IDataDriverTransaction>& transaction) {
      const TSQL& ready = statements[static_cast<size_t>(i)];
      Ref<IData> data = transaction->ExecuteRead(ready.SQL, ready.Params, ready.AdditionalParams);
      // The sets stay separate, and the source name tells which storage each came from. That
      // matters because positions can shift when empty slots are removed.
      if (data) data->SetSource(names[static_cast<size_t>(i)]);
      results[static_cast<size_t>(i)] = std::move(data);
    });
    // Done only after all steps have finished, since they address their slots by index. The result
    // can be shorter than the list of chosen storages, or empty.
    std::erase_if(results, [](const Ref<IData>& data) { return !data; });
    return results;
  });
}

void TServerTransaction::WriteData(const std::vector<Ref<IStorage>>& storages, const Ref<IQueryReader>& query,
                                   const TStatementsBuilder& build) {
  // Enlisting comes before Guarded, so the driver transactions are started by the time the
  // statements are built on them.
  TransactionAutoStart(storages);
  Guarded([&] {
    const TDriverTransactions transactions = GetStorageTransactions(storages);
    std::vector<std::vector<TSQL>> statements;
    for (const Ref<IDataDriverTransaction>& transaction : transactions)
      statements.push_back(build(*transaction, query));
    SmartParalelFor(transactions, [&](int32_t i, const Ref<IDataDriverTransaction>& transaction) {
      // The statements of one storage run in the order they were built, and an exception skips the
      // rest for that storage. Different storages run side by side.
      for (const TSQL& statement : statements[static_cast<size_t>(i)])
        transaction->ExecuteSQL(statement.SQL, statement.Params, statement.AdditionalParams);
    });
  });
}

void TServerTransaction::InsertData(const std::vector<Ref<IStorage>>& storages, const Ref<IQueryReader>& query) {
  WriteData(storages, query,
            [](IDataDriverTransaction& transaction, const Ref<IQueryReader>& q) { return transaction.InsertDataSQL(q, true); });
}

void TServerTransaction::UpdateData(const std::vector<Ref<IStorage>>& storages, const Ref<IQueryReader>& query) {
  WriteData(storages, query,
            [](IDataDriverTransaction& transaction, const Ref<IQueryReader>& q) { return transaction.UpdateDataSQL(q, true); });
}

void TServerTransaction::DeleteData(const std::vector<Ref<IStorage>>& storages, const Ref<IQueryReader>& query) {
  WriteData(storages, query,
            [](IDataDriverTransaction& transaction, const Ref<IQueryReader>& q) { return transaction.DeleteDataSQL(q, true); });
}

Ref<IData> TServerTransaction::ExecuteOnStorages(const std::vector<Ref<IStorage>>& storages,
                                                 const Ref<IParameters>& params, const TCall& call) {
  TransactionAutoStart(storages);
  std::vector<Ref<IData>> results(storages.size());
  return Guarded([&] {
    const TDriverTransactions transactions = GetStorageTransactions(storages);
    const std::vector<std::string> names = NamesOf(storages);
    // Steps that run at once must not write into one list.
    std::vector<Ref<IParameters>> lists(storages.size(), params);
    if (storages.size() > 1)
      for (Ref<IParameters>& list : lists) list = CopyParameters(params);
    SmartParalelFor(transactions, [&](int32_t i, const Ref<IDataDriverTransaction>& transaction) {
      Ref<IData> data = call(*transaction, lists[static_cast<size_t>(i)]);
      if (data) data->SetSource(names[static_cast<size_t>(i)]);
      results[static_cast<size_t>(i)] = std::move(data);
    });
    // Copied back after all steps are done and in storage order, so the last storage wins. If two
    // storages return 5 and 7 for the same output entry, the caller sees 7.
    if (params && storages.size() > 1)
      for (const Ref<IParameters>& list : lists) CopyOutputValues(list, params);
    return MergeData(results);
  });
}

Ref<IData> TServerTransaction::ExecuteProcedure(const std::vector<Ref<IStorage>>& storages,
                                                std::string_view procedure, const Ref<IParameters>& params) {
  return ExecuteOnStorages(storages, params,
                           [procedure](IDataDriverTransaction& transaction, const Ref<IParameters>& list) {
                             return transaction.ExecuteProcedure(procedure, list);
                           });
}

Ref<IData> TServerTransaction::ExecuteProcedure(const std::vector<Ref<IStorage>>& storages,
                                                std::string_view procedure, const std::vector<TParameterRec>& params) {
  // The list is made for this call only, so output values written into it do not reach the caller.
  // The overload taking IParameters is the one for those.
  return ExecuteProcedure(storages, procedure, ParametersFromArray(params));
}

Ref<IData> TServerTransaction::ExecuteSQL(const std::vector<Ref<IStorage>>& storages, std::string_view sql,
                                          const Ref<IParameters>& params) {
  return ExecuteOnStorages(storages, params, [sql](IDataDriverTransaction& transaction, const Ref<IParameters>& list) {
    return transaction.ExecuteSQL(sql, list);
  });
}

Ref<IData> TServerTransaction::ExecuteSQL(const std::vector<Ref<IStorage>>& storages, std::string_view sql,
                                          const std::vector<TParameterRec>& params) {
  return ExecuteSQL(storages, sql, ParametersFromArray(params));
}

// ---------------------------------------------------------------------------
// Queries

Ref<IQuery> TServerTransaction::Query() { return Query({}, std::string_view(), std::string_view(), true); }

Ref<IQuery> TServerTransaction::Query(const std::vector<Ref<IStorage>>& storages, std::string_view table,
                                      std::string_view alias, bool checkSecurity) {
  // The query holds a counted reference to the transaction, which therefore lives at least as long
  // as the query. LiveSession makes this raise when the session has already ended.
  return New<TQuery>(Ref<TServerTransaction>(this), LiveSession(), storages, table, alias, checkSecurity);
}

Ref<IQuery> TServerTransaction::Query(const std::vector<Ref<IStorage>>& storages, const Ref<IDataClass>& dataClass,
                                      std::string_view alias, bool checkSecurity) {
  return New<TQuery>(Ref<TServerTransaction>(this), LiveSession(), storages, dataClass, alias, checkSecurity);
}

TServerTransaction::TQuery::TQuery(Ref<TServerTransaction> transaction, Ref<ISession> session,
                                   std::vector<Ref<IStorage>> storages, std::string_view table,
                                   std::string_view alias, bool checkSecurity)
    : kz::TQuery(std::move(session), std::move(storages), table, alias, checkSecurity),
      fTransaction(std::move(transaction)) {}

TServerTransaction::TQuery::TQuery(Ref<TServerTransaction> transaction, Ref<ISession> session,
                                   std::vector<Ref<IStorage>> storages, const Ref<IDataClass>& dataClass,
                                   std::string_view alias, bool checkSecurity)
    : kz::TQuery(std::move(session), std::move(storages), dataClass, alias, checkSecurity),
      fTransaction(std::move(transaction)) {}

TSQLs TServerTransaction::TQuery::DoReadSQLs() {
  const std::vector<Ref<IStorage>> storages = Storages();
  // Calling front() on an empty vector is undefined behaviour, hence the check. Only the first
  // storage is asked for its statements, even when the query covers several.
  if (storages.empty()) throw Exception("Cannot read SQLs from a data class without any storage.");
  return fTransaction->ReadSQLs(storages.front(), Ref<IQueryReader>(this), true);
}

Ref<IData> TServerTransaction::TQuery::DoReadData() {
  return fTransaction->ReadData(Storages(), Ref<IQueryReader>(this));
}

std::vector<Ref<IData>> TServerTransaction::TQuery::DoReadDataMany() {
  return fTransaction->ReadManyData(Storages(), Ref<IQueryReader>(this));
}

void TServerTransaction::TQuery::DoUpdateData() { fTransaction->UpdateData(Storages(), Ref<IQueryReader>(this)); }

void TServerTransaction::TQuery::DoInsertData() { fTransaction->InsertData(Storages(), Ref<IQueryReader>(this)); }

void TServerTransaction::TQuery::DoDeleteData() { fTransaction->DeleteData(Storages(), Ref<IQueryReader>(this)); }

bool TServerTransaction::TQuery::DoExists() {
  // The limit is set on this query itself and is not lifted afterwards, so use a separate query
  // for reading the rows.
  Limit(1);
  const std::vector<Ref<IData>> sets = Select(TArrayString{"*"});
  return !sets.empty() && sets.front()->GetRecordsCount() > 0;
}

// ---------------------------------------------------------------------------
// TServerTransactions

Ref<ITransaction> TServerTransactions::GetByID(int64_t id) {
  // Auto-started transactions are not put on a session's list by Start, so they cannot be looked
  // up there by ID.
  return fList.Find([id](const Ref<ITransaction>& transaction) { return transaction->ID() == id; });
}

// Returns the index the transaction had, or -1 when it was not in the list, which callers may
// treat as nothing to do.
int32_t TServerTransactions::Remove(const Ref<ITransaction>& transaction) {
  // The walk and the deletion under one write lock, which Delete re-enters.
  struct TWriteHold {
    TThreadInterfaceList<ITransaction>& List;
    // The destructor unlocks on every way out, including the early return and an exception from
    // the list.
    explicit TWriteHold(TThreadInterfaceList<ITransaction>& list) : List(list) { List.Lock(false); }
    ~TWriteHold() { List.Unlock(false); }
  } hold(fList);
  // Without one lock around search and deletion, another thread could remove entry 0 after a match
  // at 2, and deleting at 2 would then hit the following transaction.
  for (int32_t i = 0; i < fList.Count(); ++i)
    if (SameObject(fList.Get(i), transaction)) {
      fList.Delete(i);
      return i;
    }
  return -1;
}

// ---------------------------------------------------------------------------
// Schemas

Ref<ISchema> TServerTransaction::Schema(const Ref<IStorage>& storage, const Ref<IDataClass>& dataClass) {
  return New<TSchema>(Ref<TServerTransaction>(this), LiveSession(), storage, dataClass);
}

// The driver transaction is a temporary: released as each call returns.
void TServerTransaction::SchemaRead(const Ref<IStorage>& storage, const Ref<ISchema>& schema) {
  AcquireDriverTransaction(storage)->SchemaRead(schema);
}

void TServerTransaction::SchemaCreate(const Ref<IStorage>& storage, const Ref<ISchemaReader>& schema) {
  // The driver transaction is not enlisted, so schema changes are no part of this transaction: its
  // Commit and Rollback do not reach them, and they leave no trace in a decision record.
  AcquireDriverTransaction(storage)->SchemaCreate(schema);
}

void TServerTransaction::SchemaAlter(const Ref<IStorage>& storage, const Ref<ISchemaReader>& schema) {
  AcquireDriverTransaction(storage)->SchemaAlter(schema);
}

void TServerTransaction::SchemaDelete(const Ref<IStorage>& storage, const Ref<ISchemaReader>& schema) {
  AcquireDriverTransaction(storage)->SchemaDelete(schema);
}

void TServerTransaction::SchemaDrop(const Ref<IStorage>& storage, const Ref<ISchemaReader>& schema) {
  AcquireDriverTransaction(storage)->SchemaDrop(schema);
}

std::string TServerTransaction::SchemaDDL(const Ref<IStorage>& storage, const Ref<ISchemaReader>& schema) {
  return AcquireDriverTransaction(storage)->SchemaDDL(schema);
}

TServerTransaction::TSchema::TSchema(Ref<TServerTransaction> transaction, Ref<ISession> session, Ref<IStorage> storage,
                                     Ref<IDataClass> dataClass)
    : kz::TSchema(std::move(session), std::move(storage), std::move(dataClass)),
      fTransaction(std::move(transaction)) {}

void TServerTransaction::TSchema::Read() { fTransaction->SchemaRead(Storage(), Ref<ISchema>(this)); }

// The four steps run in this fixed order, each over a driver transaction of its own. If one
// raises, the later ones do not run and the earlier ones are not undone here.
void TServerTransaction::TSchema::Write() {
  const Ref<ISchemaReader> self(this);
  fTransaction->SchemaDrop(Storage(), self);
  fTransaction->SchemaDelete(Storage(), self);
  fTransaction->SchemaCreate(Storage(), self);
  fTransaction->SchemaAlter(Storage(), self);
}

std::string TServerTransaction::TSchema::DDL() { return fTransaction->SchemaDDL(Storage(), Ref<ISchemaReader>(this)); }

}  // namespace kz
