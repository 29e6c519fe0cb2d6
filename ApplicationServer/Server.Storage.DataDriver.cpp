/*
 * Loads a storage driver library, binds its exports into a function table, creates one driver
 * instance and passes the server's calls on to it. Construction has a fixed order: name check,
 * library, exports, parameters, instance. A failure in the first three steps throws, while an
 * instance that cannot be created or is not valid leaves an object whose Error gives the driver's
 * text and whose CheckDriver raises it. Text is converted to UTF-16 for the driver and back to
 * UTF-8 for the server. Transactions are counted when acquired and again when released, which also
 * runs the callback given at construction.
 */
#include "Server.Storage.DataDriver.h"

#include <fmt/format.h>

#include <cstdlib>

#include "Common.Clock.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Text.h"
#include "Server.Storage.DataDriver.Transaction.h"
#include "Server.Storage.DriverLibrary.h"

namespace kz {

namespace {

constexpr std::string_view kClassName = "TDataDriver";
constexpr std::string_view kLoadMethod = "DataStorage.LoadDriver";

}  // namespace

TDataDriver::TDataDriver(std::string_view driverName, std::string storageName, std::string_view host,
                         std::string_view user, std::string_view password, std::string_view charset, bool dateTimeIsUTC,
                         int32_t poolSize, std::string_view config, std::function<void()> releaseTransaction)
    : fStorageName(std::move(storageName)),
      fLoadedAt(SystemTickCount()),
      fDateTimeIsUTC(dateTimeIsUTC),
      fReleaseTransaction(std::move(releaseTransaction)) {
  // Checked before Open, so that a name with path parts is never loaded. The message shows the
  // name only up to its first NUL; without one, find returns npos and substr keeps the whole name.
  if (!IsPlainDriverName(driverName))
    throw EServerError(kClassName, kLoadMethod, 0, TErrorSeverity::esCritical,
                       "Data storage driver name is not a plain file name: " +
                           std::string(driverName.substr(0, driverName.find('\0'))));
  if (!fLibrary.Open(driverName))
    throw EServerError(kClassName, kLoadMethod, 0, TErrorSeverity::esCritical,
                       "Failed to load data storage driver: " + Environment().StorageDriverDir() +
                           std::string(driverName));
  BindExports();

  // The converted texts are members because fCreateParameters keeps raw pointers into them.
  // Changing one of these strings after its c_str() was taken would leave a dangling pointer
  // there.
  fName = Utf8ToUtf16(fStorageName);
  fHost = Utf8ToUtf16(host);
  fUser = Utf8ToUtf16(user);
  fPassword = Utf8ToUtf16(password);
  fCharset = Utf8ToUtf16(charset);
  fConfig = Utf8ToUtf16(config);
  fCreateParameters.AllocMemory = DriverAllocMemory;
  fCreateParameters.ReallocMemory = DriverReallocMemory;
  fCreateParameters.FreeMemory = DriverFreeMemory;
  fCreateParameters.Name = fName.c_str();
  fCreateParameters.Host = fHost.c_str();
  fCreateParameters.User = fUser.c_str();
  fCreateParameters.Password = fPassword.c_str();
  fCreateParameters.Charset = fCharset.c_str();
  fCreateParameters.PoolSize = poolSize;
  fCreateParameters.Config = fConfig.c_str();

  // Defaults set before the call, so that a driver which returns without filling the structure
  // counts as invalid, with no flags and no error text.
  fInfo.Flags = 0;
  fInfo.Valid = false;
  fInfo.Error = nullptr;
  fInfo.Syntax = nullptr;
  // A null handle or a cleared Valid does not throw here; CheckDriver reports it on first use,
  // together with the driver's own error text.
  fHandle = fExports.DataDriverCreate(fName.c_str(), &fCreateParameters, &fInfo);
  // A usable driver may still have something to say (a database it had to
  // create, a character set it does not like). The driver works, so that is
  // news for the process log, not an error.
  if (fHandle && fInfo.Valid) {
    const std::string notice = WideText(fInfo.Error);
    if (!notice.empty()) Log()->LogInfo("Data storage driver of storage " + fStorageName + ": " + notice);
  }
}

TDataDriver::~TDataDriver() {
  // The destructor body runs before the members are destroyed, so fLibrary still exists while its
  // export is called. A handle the driver marked as not valid is freed as well.
  if (fHandle) fExports.DataDriverFree(std::exchange(fHandle, nullptr));
}

void TDataDriver::BindExports() {
  // In the order of the interface's table; lookup stops at the first
  // missing required export.
  auto bind = [this](const char* name, auto& slot, bool required) {
    // A missing optional export leaves its slot null, so code that uses such a slot has to test it
    // first.
    void* symbol = fLibrary.Symbol(name);
    if (!symbol && required)
      throw EServerError(kClassName, kLoadMethod, 0, TErrorSeverity::esCritical,
                         std::string("Data storage driver is missing ") + name + " method!");
    // The function type comes from the slot's declaration, not from the library. That declaration
    // must therefore match the driver's export exactly, as a mismatch goes unnoticed here.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  TDriverExports& e = fExports;
  // The string is the name looked up in the library and need not resemble the slot: "GetSchema"
  // fills DataDriverSchema. Renaming a string breaks existing drivers.
  bind("CreateDriver", e.DataDriverCreate, true);
  bind("FreeDriver", e.DataDriverFree, true);
  bind("CreateTransaction", e.DataDriverCreateTransaction, true);
  bind("FreeTransaction", e.DataDriverFreeTransaction, true);
  bind("StartTransaction", e.DataDriverStartTransaction, true);
  bind("CommitTransactionPhase1", e.DataDriverCommitTransactionPhase1, true);
  bind("CommitTransactionPhase2", e.DataDriverCommitTransactionPhase2, true);
  bind("RollbackTransaction", e.DataDriverRollbackTransaction, true);
  bind("TransactionError", e.DataDriverTransactionError, true);
  bind("ExecuteSQL", e.DataDriverExecuteSQL, true);
  bind("ExecuteProcedure", e.DataDriverExecuteProcedure, true);
  bind("ExecuteDDL", e.DataDriverExecuteDDL, false);
  bind("ReadSQLResult", e.DataDriverReadSQLResult, true);
  bind("FreeSQLResult", e.DataDriverFreeSQLResult, true);
  bind("NextSequenceValue", e.DataDriverNextSequenceValue, false);
  bind("GetSchema", e.DataDriverSchema, true);
  bind("FreeSchema", e.DataDriverSchemaFree, true);
  bind("SetTransactionGlobalID", e.DataDriverSetTransactionGlobalID, false);
  bind("InDoubtTransactions", e.DataDriverInDoubtTransactions, false);
  bind("ResolveInDoubtTransaction", e.DataDriverResolveInDoubtTransaction, false);
  bind("ConnectionLost", e.DataDriverConnectionLost, false);
}

// False also covers a driver that was not created or lacks this export, so it does not prove that
// the connection is alive.
bool TDataDriver::ConnectionLost() {
  return fHandle && fExports.DataDriverConnectionLost && fExports.DataDriverConnectionLost(fHandle);
}

// Both exports are required, since a listed branch that cannot be resolved would be of no use to
// recovery.
bool TDataDriver::CanRecover() const noexcept {
  return fExports.DataDriverInDoubtTransactions && fExports.DataDriverResolveInDoubtTransaction;
}

// The driver returns one text with a line per branch, holding the branch and, after a tab, its
// global id. "b1\tg1\n\nb2" yields b1 with g1, skips the blank line, and yields b2 with an empty
// GlobalID. The prefix is only handed to the driver; the lines are not filtered again here.
std::vector<TInDoubtBranch> TDataDriver::InDoubtTransactions(std::string_view prefix) {
  constexpr std::string_view method = "DataDriver.InDoubtTransactions";
  CheckDriver();
  if (!CanRecover())
    throw EServerError(kClassName, method, 0, TErrorSeverity::esError,
                       "Data storage driver of storage " + fStorageName + " cannot list in-doubt transactions");
  const std::u16string widePrefix = Utf8ToUtf16(prefix);
  PWideChar text = nullptr;
  const bool listed = fExports.DataDriverInDoubtTransactions(fHandle, widePrefix.c_str(), &text);
  // Converted before the result is tested because the same output carries the list on success and
  // the error text on failure.
  const std::string lines = WideText(text);
  if (!listed)
    throw EServerError(kClassName, method, 0, TErrorSeverity::esError,
                       "Cannot list the in-doubt transactions of storage " + fStorageName + ": " + lines);
  std::vector<TInDoubtBranch> branches;
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find('\n', at);
    // The last line needs no newline: at then moves past the size and ends the loop.
    if (end == std::string::npos) end = lines.size();
    const std::string_view line = std::string_view(lines).substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    const std::size_t tab = line.find('\t');
    TInDoubtBranch branch;
    // Without a tab the count is npos, so the whole line becomes the branch.
    branch.Branch = std::string(line.substr(0, tab));
    if (tab != std::string_view::npos) branch.GlobalID = std::string(line.substr(tab + 1));
    branches.push_back(std::move(branch));
  }
  return branches;
}

// Settles one branch, committing it when commit is true and rolling it back otherwise. A normal
// return means the driver reported success; a refusal raises an error with the driver's text.
void TDataDriver::ResolveInDoubtTransaction(std::string_view branch, bool commit) {
  constexpr std::string_view method = "DataDriver.ResolveInDoubtTransaction";
  CheckDriver();
  if (!CanRecover())
    throw EServerError(kClassName, method, 0, TErrorSeverity::esError,
                       "Data storage driver of storage " + fStorageName + " cannot resolve in-doubt transactions");
  const std::u16string wideBranch = Utf8ToUtf16(branch);
  PWideChar text = nullptr;
  if (!fExports.DataDriverResolveInDoubtTransaction(fHandle, wideBranch.c_str(), commit, &text))
    throw EServerError(kClassName, method, 0, TErrorSeverity::esError,
                       fmt::format("Cannot {} the in-doubt transaction {} of storage {}: {}",
                                   commit ? "commit" : "roll back", branch, fStorageName, WideText(text)));
}

std::string TDataDriver::Kind() {
  // The scan is bounded by the array size because a kind that fills the whole array has no
  // terminating zero.
  std::size_t length = 0;
  while (length < std::size(fInfo.Kind) && fInfo.Kind[length] != 0) ++length;
  return Utf16ToUtf8(std::u16string_view(fInfo.Kind, length));
}

Variant TDataDriver::NextSequenceValue(std::string_view name) {
  CheckDriver();
  // Tested after CheckDriver, so an invalid driver is reported as such rather than as one without
  // sequences.
  if (!fExports.DataDriverNextSequenceValue)
    throw EServerError(kClassName, "DataDriver.NextSequenceValue", 0, TErrorSeverity::esError,
                       "Data storage driver of storage " + fStorageName + " has no NextSequenceValue method!");
  const std::u16string wideName = Utf8ToUtf16(name);
  return VarDataToVariant(fExports.DataDriverNextSequenceValue(fHandle, wideName.c_str()));
}

bool TDataDriver::PoolConnections() {
  return (fInfo.Flags & static_cast<int32_t>(TDriverInfoFlags::PoolConnections)) != 0;
}

bool TDataDriver::ReadSchema() const { return (fInfo.Flags & static_cast<int32_t>(TDriverInfoFlags::ReadSchema)) != 0; }

std::string TDataDriver::Error() { return WideText(fInfo.Error); }

void TDataDriver::CheckDriver() const {
  // Both tests are needed, as a driver may return a handle and still mark itself invalid.
  if (!fHandle || !fInfo.Valid)
    throw EServerError(kClassName, "DataDriver.CheckDriver", 0, TErrorSeverity::esError,
                       "Driver for storage " + fStorageName + " is invalid. Error: " + WideText(fInfo.Error) + ")");
}

Ref<IDataDriverTransaction> TDataDriver::AcquireTransaction(const Ref<ILog>& log) {
  // Counted only once created: a transaction that fails to create never
  // reports its release.
  Ref<IDataDriverTransaction> transaction = New<TTransaction>(this, log);
  fOpenTransactions.fetch_add(1);
  return transaction;
}

void TDataDriver::TransactionReleased() {
  // Lowered before the callback runs, so a callback that looks at the count no longer sees this
  // transaction. The callback may be empty, and calling an empty std::function would throw.
  fOpenTransactions.fetch_sub(1);
  if (fReleaseTransaction) fReleaseTransaction();
}

}  // namespace kz
