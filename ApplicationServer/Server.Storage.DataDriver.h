// One loaded instance of a data-storage driver library: the library, its
// bound exports and one driver instance made by CreateDriver. A storage's
// driver pool creates it per slot; each transaction on it holds a counted
// reference, and the driver instance is freed and the library unloaded when
// the last one goes (FreeDriver always runs before the unload).
//
// Thread-safety: construction and destruction run on one thread; the getters
// only read what construction wrote. AcquireTransaction, TransactionReleased,
// InTransaction and ConnectionLost may run at once from several threads (a
// pooling driver serves every transaction at once).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.h"
#include "Common.Data.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Query.Interfaces.h"
#include "Common.QueryTypes.h"
#include "Common.Query.Schema.h"
#include "Common.Variant.h"
#include "Server.Storage.AccessAnswers.h"
#include "Server.Storage.DataDriver.Interface.h"
#include "Server.Storage.DriverLibrary.h"
#include "Server.Storage.Interfaces.h"

namespace kz {

// The exports as bound; ExecuteDDL and NextSequenceValue may be nil.
struct TDriverExports {
  TCreateDriverFunc DataDriverCreate = nullptr;
  TFreeDriverFunc DataDriverFree = nullptr;
  TCreateTransactionFunc DataDriverCreateTransaction = nullptr;
  TFreeTransactionFunc DataDriverFreeTransaction = nullptr;
  TStartTransactionFunc DataDriverStartTransaction = nullptr;
  TCommitTransactionPhase1Func DataDriverCommitTransactionPhase1 = nullptr;
  TCommitTransactionPhase2Func DataDriverCommitTransactionPhase2 = nullptr;
  TRollbackTransactionFunc DataDriverRollbackTransaction = nullptr;
  TTransactionErrorFunc DataDriverTransactionError = nullptr;
  TExecuteSQLFunc DataDriverExecuteSQL = nullptr;
  TExecuteProcedureFunc DataDriverExecuteProcedure = nullptr;
  TExecuteDDLFunc DataDriverExecuteDDL = nullptr;
  TReadSQLResultFunc DataDriverReadSQLResult = nullptr;
  TFreeSQLResultFunc DataDriverFreeSQLResult = nullptr;
  TNextSequenceValueFunc DataDriverNextSequenceValue = nullptr;
  TGetSchemaFunc DataDriverSchema = nullptr;
  TFreeSchemaFunc DataDriverSchemaFree = nullptr;
  // Optional.
  TSetTransactionGlobalIDFunc DataDriverSetTransactionGlobalID = nullptr;
  TInDoubtTransactionsFunc DataDriverInDoubtTransactions = nullptr;
  TResolveInDoubtTransactionFunc DataDriverResolveInDoubtTransaction = nullptr;
  TConnectionLostFunc DataDriverConnectionLost = nullptr;
};

// A branch of a distributed transaction left in doubt in a database.
struct TInDoubtBranch {
  std::string Branch;    // as the driver names it
  std::string GlobalID;  // the coordinator's identifier it carries
};

class TDataDriver final : public TInterfacedObject, public IDataDriver {
 public:
  // Loads "<name>.so", else "lib<name>.so", from the environment's drivers
  // folder. `driverName` must be a plain file name: one holding "/", ".." or
  // NUL is refused before anything is loaded. Raises EServerError at
  // esCritical when the library cannot be loaded or lacks a required export.
  // An unusable driver instance raises nothing here: CheckDriver reports it.
  // The texts handed to CreateDriver are copies kept for the object's life.
  // `releaseTransaction` runs whenever a transaction on this driver is
  // released.
  TDataDriver(std::string_view driverName, std::string storageName, std::string_view host, std::string_view user,
              std::string_view password, std::string_view charset, bool dateTimeIsUTC, int32_t poolSize,
              std::string_view config, std::function<void()> releaseTransaction);
  ~TDataDriver() override;

  std::string Kind() override;
  Ref<IDataDriverTransaction> AcquireTransaction(const Ref<ILog>& log) override;
  // Whether any transaction acquired here has not given its handle back yet.
  bool InTransaction() override { return fOpenTransactions.load() > 0; }
  Variant NextSequenceValue(std::string_view name) override;
  bool PoolConnections() override;
  bool Valid() override { return fInfo.Valid; }
  std::string Error() override;
  uint64_t LoadedAt() override { return fLoadedAt; }
  bool ConnectionLost() override;

  // Whether the library can list and resolve in-doubt branches.
  bool CanRecover() const noexcept;
  // Raise EServerError with the driver's text when the driver fails, or
  // when the library cannot recover (CanRecover).
  std::vector<TInDoubtBranch> InDoubtTransactions(std::string_view prefix);
  void ResolveInDoubtTransaction(std::string_view branch, bool commit);

  bool ReadSchema() const;
  // Raises EServerError "Driver for storage <name> is invalid. Error: <text>)"
  // unless a driver instance exists and reports itself valid.
  void CheckDriver() const;

  const TDriverExports& Exports() const noexcept { return fExports; }
  // Called once by each transaction that gave its handle back: counts it
  // closed and runs the release callback.
  void TransactionReleased();
  void* Handle() const noexcept { return fHandle; }
  const TDriverSyntax* Syntax() const noexcept { return fInfo.Syntax; }
  const std::string& StorageName() const noexcept { return fStorageName; }
  bool DateTimeIsUTC() const noexcept { return fDateTimeIsUTC; }
  const TDriverCreateParameters& CreateParameters() const noexcept { return fCreateParameters; }
  // The storage's kept access answers and grantee groups, dropped when a
  // transaction that ran a statement which may have changed the storage's
  // rights index has ended, committed or not. Set before the driver is in
  // use; without them nothing is kept.
  void SetAccessAnswers(Ref<TAccessAnswers> answers) { fAccessAnswers = std::move(answers); }
  TAccessAnswers* AccessAnswers() const noexcept { return fAccessAnswers.get(); }
  void RightsChanged() const {
    if (fAccessAnswers) fAccessAnswers->Drop();
  }

 private:
  void BindExports();

  // Declared before the driver handle, so that the destructor body frees the
  // instance before the library is unloaded.
  TDriverLibrary fLibrary;
  TDriverExports fExports;
  void* fHandle = nullptr;
  TDriverInfo fInfo{};
  std::string fStorageName;
  uint64_t fLoadedAt = 0;
  bool fDateTimeIsUTC = false;
  std::atomic<int32_t> fOpenTransactions{0};
  std::function<void()> fReleaseTransaction;
  Ref<TAccessAnswers> fAccessAnswers;
  // What fCreateParameters points at.
  std::u16string fName, fHost, fUser, fPassword, fCharset, fConfig;
  TDriverCreateParameters fCreateParameters{};
};

}  // namespace kz
