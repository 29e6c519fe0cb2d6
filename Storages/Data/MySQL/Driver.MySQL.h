// The MySQL driver library over MariaDB Connector/C: one connection per
// driver object (a missing database is created on first connection), its
// dialect record, transactions as XA branches on that connection,
// statements prepared with every value bound, sequences emulated by tables
// with an AUTO_INCREMENT column, and the INFORMATION_SCHEMA reader.
// Thread-safety: as the framework; one thread at a time per driver object,
// except ConnectionLost, which any thread may ask. The branch counter is the
// only state shared between driver objects.
#pragma once

#include <mysql.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Driver.Framework.h"

namespace kz {

// Raises the connection's last error.
[[noreturn]] void RaiseMySQLError(MYSQL* connection);

class TMySQLDriver final : public TSqlDriver {
 public:
  // Connects; never raises for a connection failure, which leaves the
  // driver not Connected with the failure as its error text.
  explicit TMySQLDriver(const TDriverCreateParameters& parameters);
  ~TMySQLDriver() override;

  const char16_t* Kind() const override { return u"MySQL"; }
  bool Connected() const override { return fConnection != nullptr; }
  std::unique_ptr<TSqlTransaction> NewTransaction() override;
  std::string SequenceAdvance(std::string_view name) const override;
  std::string SequenceQuery(std::string_view name) const override;

  // The server's prepared XA branches whose gtrid starts with the prefix.
  // XA RECOVER answers for the whole server, so the branches of every
  // database there are listed. A branch is "<formatID>.<gtrid>.<bqual>",
  // the two parts in lower-case hexadecimal.
  std::string InDoubt(std::string_view prefix) override;
  void Resolve(std::string_view branch, bool commit) override;
  bool ConnectionLost() const noexcept override { return fLost; }

  // Raises when the driver is not connected.
  MYSQL* Connection();
  // Runs one statement without parameters directly on the connection.
  void Execute(const std::string& sql);
  // Marks the connection lost when the client's error `number` says so.
  void NoteClientError(unsigned int number) noexcept;
  // Replaces the connection by one opened as the first was. When that
  // fails, raises an error naming the database, and ConnectionLost stays
  // true until a later call succeeds.
  void Reconnect();
  const std::string& DatabaseName() const noexcept { return fDatabaseName; }
  unsigned long ServerVersion() const noexcept { return fServerVersion; }

 private:
  struct TTarget {
    std::string Server;
    unsigned int Port = 3306;
    std::string User;
    std::string Password;
    std::string Charset;
  };

  // Opens a connection to `database` (none when empty); on failure returns
  // nil with the client's error number and text.
  MYSQL* Open(const std::string& database, unsigned int& errorNumber, std::string& errorText) const;
  void CreateDatabase();

  MYSQL* fConnection = nullptr;
  std::atomic<bool> fLost{false};
  unsigned long fServerVersion = 0;
  std::string fDatabaseName;
  TTarget fTarget;
};

// An XA branch on the driver's connection. The identifier is 'vl<n>' with
// the process-wide branch number n, qualified by a token of this library
// load, so that branches of other processes and earlier runs never clash.
// A branch named after a global identifier has that identifier as its
// gtrid and 'b<n>.<token>' as its bqual, format 1.
class TMySQLTransaction final : public TSqlTransaction {
 public:
  explicit TMySQLTransaction(TMySQLDriver& driver) : TSqlTransaction(driver), fDriver(driver) {}
  ~TMySQLTransaction() override { Abandon(); }

  bool Active() const override { return fID != 0; }
  bool NeedsOwnTransaction() const override { return false; }
  bool Reconnect() override {
    fDriver.Reconnect();
    return true;
  }
  int64_t TransactionID() const noexcept { return fID; }
  // The XA identifier of branch `id` without a global identifier, as
  // written in the XA statements.
  static std::string Xid(int64_t id);

 protected:
  int32_t DoStart() override;
  void DoPrepare() override;
  void DoCommit() override;
  void DoRollback() override;
  void DoDetach() override;
  std::unique_ptr<TSqlStatement> Prepare(const std::string& text) override;
  std::unique_ptr<TSqlStatement> PrepareProcedure(const std::string& name,
                                                  std::vector<std::string>& markerNames) override;
  bool ReadTableSchema(const std::string& table, TSqlSchema& schema) override;

 private:
  void Reset() noexcept;
  std::string BranchXid() const;
  void ExecuteXa(const char* verb, const char* tail = "");
  void EndBranch();

  TMySQLDriver& fDriver;
  int64_t fID = 0;
  std::string fXid;  // as written in the XA statements
  bool fBeginCalled = false;
  bool fEndCalled = false;
  bool fPrepareCalled = false;
};

// One prepared statement on a connection, its rows all read at Execute.
std::unique_ptr<TSqlStatement> PrepareMySQLStatement(MYSQL* connection, const std::string& text);
// A prepared CALL with a marker for every parameter. When the procedure
// `hasOutputs` (OUT or INOUT parameters), Execute delivers their values as
// one row whose columns are named after the parameters, typed as declared.
std::unique_ptr<TSqlStatement> PrepareMySQLCall(MYSQL* connection, const std::string& text, bool hasOutputs);

// Quotes a name with backquotes, doubling the backquotes inside it.
std::string QuotedIdentifier(std::string_view name);

}  // namespace kz
