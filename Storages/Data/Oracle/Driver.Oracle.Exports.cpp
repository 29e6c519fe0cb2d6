// The exports of the Oracle driver library.
#include "Driver.Exports.h"
#include "Driver.Oracle.h"

namespace kz {

// Names the Oracle driver, transaction and query types and forwards each step to them, so the
// export macro below can work without knowing Oracle. Both factories hand ownership to the caller
// through a unique_ptr.
struct TOracleBinding {
  using Driver = TOracleDataDriver;
  using Transaction = TOracleTransaction;
  using Result = TOraQuery;

  static std::unique_ptr<TOracleDataDriver> NewDriver(const TDriverCreateParameters& parameters) {
    return std::make_unique<TOracleDataDriver>(parameters);
  }
  static std::unique_ptr<TOracleTransaction> NewTransaction(TOracleDataDriver& driver) {
    return std::make_unique<TOracleTransaction>(driver);
  }
  // The destructor rolls back an open branch.
  static void Abandon(TOracleTransaction&) noexcept {}
  static void SetError(TOracleTransaction& transaction, const std::string& message) { transaction.SetError(message); }
  static int32_t Start(TOracleTransaction& transaction) { return transaction.Start(); }
  // The first phase of a two-phase commit is TryCommit and the second is Commit, so Phase1 has to
  // come first; Rollback is the way out instead of Phase2.
  static bool Phase1(TOracleTransaction& transaction) { return transaction.TryCommit(); }
  static bool Phase2(TOracleTransaction& transaction) { return transaction.Commit(); }
  static bool Rollback(TOracleTransaction& transaction) { return transaction.Rollback(); }
};

}  // namespace kz

KZ_DRIVER_EXPORTS(TOracleBinding)
