// The Firebird driver library over the client library's C API: one
// attachment per driver object (an empty host opens the database file with
// the embedded engine), its dialect record, transactions with two-phase
// commit, statements with all rows fetched at once, the schema reader, and
// the recovery of limbo transactions.
// Thread-safety: as the framework; one thread at a time per driver object,
// except ConnectionLost, which any thread may ask.
#pragma once

#include <ibase.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Driver.Framework.h"

namespace kz {

// The status vector of the client calls; Check raises the failure's text.
class TFirebirdStatus {
 public:
  ISC_STATUS* Vector() noexcept { return fVector; }
  bool Failed() const noexcept { return fVector[0] == 1 && fVector[1] != 0; }
  // The messages as the client's tools print them: one per line, every
  // line after the first starting with "-".
  std::string Text() const;
  // The open of a database file failed because the file does not exist.
  bool FileNotFound() const noexcept;
  // The attachment is gone: the server shut it down or the network failed.
  bool ConnectionLost() const noexcept;
  void Check() const {
    if (Failed()) throw EDriverError(Text());
  }

 private:
  // Calls `visit(kind, value)` for each argument of the vector.
  template <class F>
  void ForEachArgument(F&& visit) const noexcept;

  ISC_STATUS_ARRAY fVector{};
};

class TFirebirdDriver final : public TSqlDriver {
 public:
  // Opens the database; never raises for a connection failure, which
  // leaves the driver not Connected with the failure as its error text.
  explicit TFirebirdDriver(const TDriverCreateParameters& parameters);
  ~TFirebirdDriver() override;

  const char16_t* Kind() const override { return u"Firebird"; }
  bool Connected() const override { return fDatabase != 0; }
  std::unique_ptr<TSqlTransaction> NewTransaction() override;
  std::string SequenceQuery(std::string_view name) const override;

  // Limbo transactions whose RDB$TRANSACTIONS description (the message
  // of their prepare) starts with the prefix; the branch is the
  // transaction number in decimal.
  std::string InDoubt(std::string_view prefix) override;
  void Resolve(std::string_view branch, bool commit) override;
  bool ConnectionLost() const noexcept override { return fLost; }
  // A prepared statement keeps its tables' existence locks: a drop waits
  // for it, and it runs on with the table's format it was prepared with.
  bool StatementsHoldTheSchema() const override { return true; }

  isc_db_handle* Database() noexcept { return &fDatabase; }
  // Attaches again as the constructor did, after the connection was lost;
  // ConnectionLost is true from a failed attempt until one succeeds.
  void Reconnect();
  // Runs the client call `call(status)` on the attachment. When it fails
  // because the connection is lost, or the attachment is already gone
  // after a lost connection, attaches again once and repeats it: only for
  // calls that did nothing in the database when they failed. Raises the
  // failure. Defined in Driver.Firebird.cpp, for the calls made there.
  template <class F>
  void CallReconnecting(F&& call);
  // major * 100000000 + minor * 1000000 + release * 10000; 0 when unknown.
  int64_t ServerVersion() const noexcept { return fServerVersion; }

 private:
  // Returns the text that the connection adds to the error text.
  std::string Connect(const TDriverCreateParameters& parameters, const std::string& charset, bool passCharset);
  void ReadServerVersion();
  // The numbers of the database's limbo transactions.
  std::vector<int64_t> LimboTransactions();

  isc_db_handle fDatabase = 0;
  std::atomic<bool> fLost{false};
  int64_t fServerVersion = 0;
  // What the attachment was made with, for Reconnect.
  std::string fTarget;
  std::string fAttachParameters;
};

class TFirebirdTransaction final : public TSqlTransaction {
 public:
  // `ignoreLimbo`: reads skip the record versions of limbo transactions
  // instead of failing on them.
  explicit TFirebirdTransaction(TFirebirdDriver& driver, bool ignoreLimbo = false)
      : TSqlTransaction(driver), fDriver(driver), fIgnoreLimbo(ignoreLimbo) {}
  ~TFirebirdTransaction() override { Abandon(); }

  bool Active() const override { return fHandle != 0; }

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
  void Adopt(TSqlStatement& statement) override;

 private:
  TFirebirdDriver& fDriver;
  bool fIgnoreLimbo;
  isc_tr_handle fHandle = 0;
};

// Quotes a name as an identifier, doubling the double quotes inside it.
std::string QuotedIdentifier(std::string_view name);

}  // namespace kz
