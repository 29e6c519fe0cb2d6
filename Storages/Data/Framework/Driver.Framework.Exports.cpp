// The exports of a SQL driver library built on the framework's objects, the
// optional recovery exports included.
// Compiled into each library (the framework's archive would not pull them
// in).
#include "Driver.Exports.h"

namespace kz {

struct TSqlBinding {
  using Driver = TSqlDriver;
  using Transaction = TSqlTransaction;
  using Result = TSqlResult;

  static std::unique_ptr<TSqlDriver> NewDriver(const TDriverCreateParameters& parameters) {
    std::unique_ptr<TSqlDriver> driver = CreateDatabaseDriver(parameters);
    driver->Statements().SetCapacity(StatementCacheSizeSetting(WideToUtf8(parameters.Config)));
    return driver;
  }
  static std::unique_ptr<TSqlTransaction> NewTransaction(TSqlDriver& driver) { return driver.NewTransaction(); }
  static void Abandon(TSqlTransaction& transaction) noexcept { transaction.Abandon(); }
  static void SetError(TSqlTransaction& transaction, const std::string& message) {
    transaction.SetError(DriverErrorText(message));
  }
  static int32_t Start(TSqlTransaction& transaction) { return transaction.Start(); }
  static bool Phase1(TSqlTransaction& transaction) {
    transaction.CommitPhase1();
    return true;
  }
  static bool Phase2(TSqlTransaction& transaction) {
    transaction.CommitPhase2();
    return true;
  }
  static bool Rollback(TSqlTransaction& transaction) {
    transaction.Rollback();
    return true;
  }
};

}  // namespace kz

KZ_DRIVER_EXPORTS(TSqlBinding)
KZ_DRIVER_RECOVERY_EXPORTS(TSqlBinding)
