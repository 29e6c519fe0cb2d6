// The server transaction: one unit of work of a session over any number of
// storages, and a session's list of its explicitly started transactions.
//
// A server transaction enlists a storage, with one driver transaction from
// the storage's pool, the first time one of its operations touches it, and
// ends all of them together: one storage commits in one phase, two or more
// are prepared before any is committed. Data operations start the
// transaction themselves when nobody did and then commit it at their end or
// roll it back when they fail; inside an explicitly started transaction they
// do neither. A read outside a started transaction starts nothing: each
// storage answers its select as a unit of its own.
//
// Ownership: the transaction counts its server and refers to its session
// weakly; the session's list counts an explicitly started transaction while
// it is open, and every query handed out counts the transaction and the
// session, so each lives as long as its longest user. No cycle runs through
// the session: a session that goes without a logout (a dropped connection)
// frees its list, and with it every open transaction, whose driver
// transactions go back to their pools without a commit.
//
// Thread-safety: a server transaction has no lock; its owner uses it from one
// thread at a time. Only the per-storage steps of one call run on the shared
// pool, each on its own driver transaction, while the caller waits.
// TServerTransactions is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Containers.h"
#include "Common.Data.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Query.h"
#include "Common.Query.Schema.h"
#include "Server.Interfaces.h"

namespace kz {

class TServerTransaction final : public TInterfacedObject, public ITransaction {
 public:
  class TQuery;
  class TSchema;

  using TDriverTransactions = std::vector<Ref<IDataDriverTransaction>>;
  // The steps of a commit over two or more storages, for fault tests that
  // stop a process at one of them.
  enum class TCommitStep { Prepared, Decided, BranchCommitting, BranchCommitted };
  using TCommitStepHook = std::function<void(TCommitStep step, const std::string& storage)>;
  using TIteratorEvent = std::function<void(int32_t index, const Ref<IDataDriverTransaction>& transaction)>;

  // `log` is the session's log; every driver transaction acquired writes its
  // SQL log there.
  TServerTransaction(Ref<IkzServer> server, Ref<IServerSession> session, Ref<ILog> log);
  ~TServerTransaction() override;

  // ITransaction ------------------------------------------------------------
  int64_t ID() override { return fID; }
  std::string Name() override;
  bool InTransaction() override { return fLevel > 0; }
  // From level 0 the transaction takes a new process-wide ID and, unless a
  // data operation started it, enters the session's list.
  void Start() override;
  // Over two or more storages: every branch is prepared, the decision
  // record is written and flushed, then each branch commits, and the record
  // goes once all did. A failed prepare or record leaves the level and every
  // enlisted storage as they were (the caller rolls back); a failed final
  // commit leaves the level at 0 with the lists and the session's entry
  // still in place. When some branches fail to commit after the decision,
  // the error says the commit is partial and names the storages that
  // committed and those left in doubt, which recovery completes.
  void Commit() override;
  void Rollback() override;
  Ref<IQuery> Query() override;
  Ref<IQuery> Query(const std::vector<Ref<IStorage>>& storages, std::string_view table, std::string_view alias,
                    bool checkSecurity) override;
  Ref<IQuery> Query(const std::vector<Ref<IStorage>>& storages, const Ref<IDataClass>& dataClass,
                    std::string_view alias, bool checkSecurity) override;
  // Over several storages each storage works on its own copy of `params`;
  // afterwards the output values are written back in storage order, so the
  // last storage's values remain.
  Ref<IData> ExecuteProcedure(const std::vector<Ref<IStorage>>& storages, std::string_view procedure,
                              const Ref<IParameters>& params) override;
  Ref<IData> ExecuteProcedure(const std::vector<Ref<IStorage>>& storages, std::string_view procedure,
                              const std::vector<TParameterRec>& params) override;
  Ref<IData> ExecuteSQL(const std::vector<Ref<IStorage>>& storages, std::string_view sql,
                        const Ref<IParameters>& params) override;
  Ref<IData> ExecuteSQL(const std::vector<Ref<IStorage>>& storages, std::string_view sql,
                        const std::vector<TParameterRec>& params) override;
  Ref<ISchema> Schema(const Ref<IStorage>& storage, const Ref<IDataClass>& dataClass) override;
  void AfterCommit(std::function<void()> action) override;

  // The session the transaction belongs to; nil once it has ended.
  Ref<IServerSession> Session() const { return fSession.Lock(); }

  // For the data and schema operations --------------------------------------
  // Starts the transaction (as a data operation's) when it is not in
  // progress, then enlists each storage not yet enlisted (by object
  // identity) and starts its driver transaction when that is not in
  // progress. A failure leaves enlisted what was enlisted before it.
  void TransactionAutoStart(const std::vector<Ref<IStorage>>& storages);
  // Commit / Rollback, only when a data operation started the transaction.
  void TransactionAutoCommit();
  void TransactionAutoRollback();
  // The enlisted driver transaction of each storage, in the given order.
  TDriverTransactions GetStorageTransactions(const std::vector<Ref<IStorage>>& storages);

  // For fault tests only; set while no transaction runs.
  static void SetCommitStepHook(TCommitStepHook hook) { fCommitStepHook = std::move(hook); }

  // Runs `event` for every item: one item on the calling thread, its error
  // unchanged; several on the shared pool, every item running even when
  // others fail, and then one Exception whose message is each failed item's
  // message followed by CR LF, in item order.
  void SmartParalelFor(const TIteratorEvent& event);
  static void SmartParalelFor(const TDriverTransactions& items, const TIteratorEvent& event);

  // The query's terminals ---------------------------------------------------
  TSQLs ReadSQLs(const Ref<IStorage>& storage, const Ref<IQueryReader>& query, bool shortSQL);
  // The record sets of the storages merged by column position, storage
  // after storage; nil when no storage gave one.
  Ref<IData> ReadData(const std::vector<Ref<IStorage>>& storages, const Ref<IQueryReader>& query);
  // The first storage and every further archive storage ("A"), one record
  // set each with its Source set to the storage's name; storages that gave
  // none are left out.
  std::vector<Ref<IData>> ReadManyData(const std::vector<Ref<IStorage>>& storages, const Ref<IQueryReader>& query);
  // The same run with statements the caller has ready: `statement` gives
  // each chosen storage's statement from that storage's driver transaction,
  // all before any runs.
  using TStatementSource = std::function<TSQL(IDataDriverTransaction&)>;
  std::vector<Ref<IData>> ReadManyData(const std::vector<Ref<IStorage>>& storages, const TStatementSource& statement);
  void InsertData(const std::vector<Ref<IStorage>>& storages, const Ref<IQueryReader>& query);
  void UpdateData(const std::vector<Ref<IStorage>>& storages, const Ref<IQueryReader>& query);
  void DeleteData(const std::vector<Ref<IStorage>>& storages, const Ref<IQueryReader>& query);

  // The schema's operations. Each takes a driver transaction of its own
  // from the storage's pool and gives it back on return; none enlists the
  // storage, starts or ends this transaction, and what they change is done
  // when they return. Errors pass unchanged.
  void SchemaRead(const Ref<IStorage>& storage, const Ref<ISchema>& schema);
  void SchemaCreate(const Ref<IStorage>& storage, const Ref<ISchemaReader>& schema);
  void SchemaAlter(const Ref<IStorage>& storage, const Ref<ISchemaReader>& schema);
  void SchemaDelete(const Ref<IStorage>& storage, const Ref<ISchemaReader>& schema);
  void SchemaDrop(const Ref<IStorage>& storage, const Ref<ISchemaReader>& schema);
  std::string SchemaDDL(const Ref<IStorage>& storage, const Ref<ISchemaReader>& schema);

 private:
  using TStatementsBuilder = std::function<std::vector<TSQL>(IDataDriverTransaction&, const Ref<IQueryReader>&)>;
  using TCall = std::function<Ref<IData>(IDataDriverTransaction&, const Ref<IParameters>&)>;

  // Enlisting order of `storage` by object identity; -1 when not enlisted.
  int32_t IndexOfStorage(const Ref<IStorage>& storage) const;
  // The driver transaction; the key of the data storage it came from goes to
  // `dataStorageKey` when given.
  Ref<IDataDriverTransaction> AcquireDriverTransaction(const Ref<IStorage>& storage,
                                                       std::string* dataStorageKey = nullptr);
  // Runs `work` inside the data operations' rollback guard and commits
  // after it when the operation started the transaction.
  template <class Work>
  auto Guarded(Work&& work) -> decltype(work());
  // Driver transactions for reading outside a started transaction: one per
  // storage, from its pool, not enlisted and never started.
  TDriverTransactions Readers(const std::vector<Ref<IStorage>>& storages);
  // Runs `work` on the storages' readers outside a started transaction, else
  // on their enlisted branches as a data operation.
  template <class Work>
  auto Reading(const std::vector<Ref<IStorage>>& storages, Work&& work) -> decltype(work(TDriverTransactions()));
  void WriteData(const std::vector<Ref<IStorage>>& storages, const Ref<IQueryReader>& query,
                 const TStatementsBuilder& build);
  Ref<IData> ExecuteOnStorages(const std::vector<Ref<IStorage>>& storages, const Ref<IParameters>& params,
                               const TCall& call);

  // Program start sets it to 1: the first start in the process takes 2.
  static std::atomic<int64_t> _ID;
  static TCommitStepHook fCommitStepHook;

  void CommitStep(TCommitStep step, const std::string& storage) const;
  void Prepare();
  void CommitDecided();
  void EndFlight();
  void RunAfterCommit();

  // The session, or raises EServerError once it has ended.
  Ref<IServerSession> LiveSession() const;
  void LeaveSessionList();

  Ref<IkzServer> fServer;
  Weak<IServerSession> fSession;
  int64_t fID = 0;
  int32_t fLevel = 0;
  bool fAutoStartTransaction = false;
  // Parallel lists: entry i of the second is the driver transaction of
  // storage i of the first.
  TInterfaceList<IStorage> fStoragesInTransaction;
  TInterfaceList<IDataDriverTransaction> fStorageTransactions;
  std::vector<std::string> fDataStorageKeys;  // parallel too
  Ref<ILog> fLog;
  // The identifier every branch carries; set at each start from level 0.
  std::string fGlobalID;
  bool fInFlight = false;  // from the first prepare to the end of phase two
  bool fDecided = false;   // the decision record is written
  // Run once the outermost level has committed; dropped on a rollback.
  std::vector<std::function<void()>> fAfterCommit;
};

// A query whose terminals run in the transaction that handed it out, on the
// query's storages. Counts that transaction for its whole life.
class TServerTransaction::TQuery final : public kz::TQuery {
 public:
  TQuery(Ref<TServerTransaction> transaction, Ref<ISession> session, std::vector<Ref<IStorage>> storages,
         std::string_view table, std::string_view alias, bool checkSecurity);
  TQuery(Ref<TServerTransaction> transaction, Ref<ISession> session, std::vector<Ref<IStorage>> storages,
         const Ref<IDataClass>& dataClass, std::string_view alias, bool checkSecurity);

 protected:
  // Raises "Cannot read SQLs from a data class without any storage." for a
  // query without storages; otherwise the texts of its first storage.
  TSQLs DoReadSQLs() override;
  Ref<IData> DoReadData() override;
  std::vector<Ref<IData>> DoReadDataMany() override;
  void DoUpdateData() override;
  void DoInsertData() override;
  void DoDeleteData() override;
  // Runs the query with limit 1 and "*"; true when the first storage's
  // record set has a record.
  bool DoExists() override;

 private:
  Ref<TServerTransaction> fTransaction;
};

// A schema whose Read, Write and DDL run on its storage through the
// transaction that handed it out. Counts that transaction for its whole life.
class TServerTransaction::TSchema final : public kz::TSchema {
 public:
  TSchema(Ref<TServerTransaction> transaction, Ref<ISession> session, Ref<IStorage> storage,
          Ref<IDataClass> dataClass);

  void Read() override;
  // Drop, delete, create, alter, in this order; a failed step ends it and
  // the steps before stay done.
  void Write() override;
  std::string DDL() override;

 private:
  Ref<TServerTransaction> fTransaction;
};

// A session's explicitly started transactions, in the order of their start.
// Counts each; thread-safe through the list's re-entrant reader/writer lock.
class TServerTransactions final : public TInterfacedObject, public ITransactions {
 public:
  int32_t Count() override { return fList.Count(); }
  // The index must lie in 0 .. Count() - 1.
  Ref<ITransaction> Get(int32_t index) override { return fList.Get(index); }
  Ref<ITransaction> GetByID(int64_t id) override;
  // No check for a duplicate.
  void Append(const Ref<ITransaction>& transaction) override { fList.Add(transaction); }
  // By object identity.
  int32_t Remove(const Ref<ITransaction>& transaction) override;
  void Clear() { fList.Clear(); }

 private:
  TThreadInterfaceList<ITransaction> fList;
};

}  // namespace kz
