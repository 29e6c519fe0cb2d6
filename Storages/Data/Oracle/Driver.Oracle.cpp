/*
 * Connects to Oracle through ODPI-C and drives distributed transactions through begin, prepare,
 * commit and rollback. The driver constructor loads the library, then creates the context, then
 * the pool, and each step that fails leaves a message and no pool. A transaction borrows one
 * session for its whole life; Start opens a branch on it, TryCommit optionally prepares that
 * branch, and Commit or Rollback ends it. A nonzero fID marks an open branch, and the later calls
 * test it. Failure text is fetched through the driver's context straight after the failing call.
 */
#include "Driver.Oracle.h"

#include <algorithm>
#include <atomic>

#include "Common.Text.h"
#include "Driver.Oracle.Dialect.h"

namespace kz {

namespace {

using namespace odpi;

constexpr long kXidFormat = 1000;
constexpr char kBranchQualifier[] = "kzbq";
// Passed to tpcBegin with the "new" flag, where it limits how many seconds the branch may sit
// inactive before the database ends it.
constexpr uint32_t kBranchTimeoutSeconds = 60;

// Transaction numbers of this library load; the first transaction is 1.
std::atomic<int32_t> gTransactionCounter{0};

// Building a std::string from a null pointer is undefined, so a null name or action becomes empty
// text.
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

std::string OracleErrorText(const dpiErrorInfo& info) {
  // ODPI-C's own failures (a missing client library among them) carry code
  // 0 but a message; only a failure without any message has no text.
  if (!info.message || info.messageLength == 0) return {};
  // The message is copied by its stated length instead of relying on a terminator.
  return "Oracle Error: Function: " + Text(info.fnName) + ", Action: " + Text(info.action) +
         ", Message: " + std::string(info.message, info.messageLength);
}

bool IsOracleProcedureName(std::string_view name) {
  // all_of is true for an empty range, hence the separate empty test. "PKG.RUN$1" passes; a space,
  // quote, semicolon or any byte of a non-ASCII UTF-8 character fails.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '#' || c == '.';
  });
}

// TOracleDataDriver

TOracleDataDriver::TOracleDataDriver(const TDriverCreateParameters& parameters) : fUser(WideToUtf8(parameters.User)) {
  std::string loadError;
  fApi = OdpiApi(loadError);
  if (!fApi) {
    // LastError needs a context, which does not exist yet, so the text is built here in the same
    // shape as OracleErrorText.
    fError = Utf8ToUtf16("Oracle Error: Function: dpiContext_createWithParams, Action: load ODPI-C library, Message: " +
                         loadError);
    return;
  }
  // Creation reports its failure through this record, because there is no context to ask.
  dpiErrorInfo contextError{};
  if (fApi->dpiContext_createWithParams(DPI_MAJOR_VERSION, DPI_MINOR_VERSION, nullptr, &fContext, &contextError) !=
      DPI_SUCCESS) {
    fContext = nullptr;
    fError = Utf8ToUtf16(OracleErrorText(contextError));
    return;
  }
  fSyntax = OracleSyntax();

  std::string password = WideToUtf8(parameters.Password);
  const std::string charset = WideToUtf8(parameters.Charset);
  // Host "db1" and name "ORCL" give "db1/ORCL".
  const std::string connect = WideToUtf8(parameters.Host) + "/" + WideToUtf8(parameters.Name);
  if (!charset.empty() && !SameText(charset, "UTF8")) fError = u"Oracle driver requires UTF8 character set specified.";
  // The create parameters keep only a pointer to this text, so it has to live until dpiPool_create
  // returns.
  const std::string encoding = charset.empty() ? std::string("UTF8") : charset;

  TCommonCreateParamsBlock common{};
  TPoolCreateParamsBlock pool{};
  // The init calls fill in the library's defaults and must run before the assignments below, which
  // they would otherwise overwrite.
  bool ready = fApi->dpiContext_initCommonCreateParams(fContext, &common.Params) == DPI_SUCCESS &&
               fApi->dpiContext_initPoolCreateParams(fContext, &pool.Params) == DPI_SUCCESS;
  if (ready) {
    common.Params.createMode = DPI_MODE_CREATE_THREADED;
    common.Params.encoding = encoding.c_str();
    common.Params.nencoding = encoding.c_str();
    // The client library keeps the prepared statements of each session.
    common.Params.stmtCacheSize =
        static_cast<uint32_t>(std::min<std::size_t>(StatementCacheSizeSetting(WideToUtf8(parameters.Config)), UINT32_MAX));
    // With no minimum, sessions are opened on demand, one at a time.
    pool.Params.minSessions = 0;
    // A pool size of 0 or -5 becomes 1; without the lower bound, a negative size would turn into a
    // huge unsigned one.
    pool.Params.maxSessions = static_cast<uint32_t>(std::max<int32_t>(parameters.PoolSize, 1));
    pool.Params.sessionIncrement = 1;
    // Every session uses the pool's own login, which is why transactions acquire theirs with a
    // null user and password.
    pool.Params.homogeneous = 1;
    pool.Params.getMode = DPI_MODE_POOL_GET_WAIT;
    ready = fApi->dpiPool_create(fContext, fUser.data(), static_cast<uint32_t>(fUser.size()), password.data(),
                                 static_cast<uint32_t>(password.size()), connect.data(),
                                 static_cast<uint32_t>(connect.size()), &common.Params, &pool.Params,
                                 &fPool) == DPI_SUCCESS;
  }
  std::fill(password.begin(), password.end(), '\0');
  if (!ready) {
    fPool = nullptr;
    // The context stays alive here: LastError reads from it, and the destructor destroys it.
    fError = Utf8ToUtf16(LastError());
    return;
  }
  // One session now, so that a pool that cannot reach its database shows
  // it early in the client's own trace; its failure is the first
  // transaction's to report.
  TOracleTransaction probe(*this);
}

TOracleDataDriver::~TOracleDataDriver() {
  // The pool was created from the context, so it goes first. Either pointer being set implies that
  // fApi was loaded.
  if (fPool) fApi->dpiPool_release(fPool);
  if (fContext) fApi->dpiContext_destroy(fContext);
}

void TOracleDataDriver::Describe(TDriverInfo& info) const {
  static constexpr char16_t kKind[] = u"Oracle";
  std::fill(std::begin(info.Kind), std::end(info.Kind), u'\0');
  // The terminator is left out of the copy; the zero fill above supplies it.
  std::copy(std::begin(kKind), std::end(kKind) - 1, info.Kind);
  info.Flags = static_cast<int32_t>(TDriverInfoFlags::PoolConnections) |
               static_cast<int32_t>(TDriverInfoFlags::ReadSchema) | 8;
  info.Valid = Valid();
  // This pointer and the syntax pointer refer to the driver's own members, so the record must not
  // be used after the driver is gone.
  info.Error = ErrorText();
  info.Syntax = &fSyntax;
}

std::string TOracleDataDriver::LastError() const {
  if (!fContext) return {};
  dpiErrorInfo info{};
  fApi->dpiContext_getError(fContext, &info);
  return OracleErrorText(info);
}

// TOracleTransaction

TOracleTransaction::TOracleTransaction(TOracleDataDriver& driver) : fDriver(driver) {
  if (!driver.Pool()) {
    SetError("The Oracle driver has no session pool: " + WideToUtf8(driver.ErrorText()));
    return;
  }
  if (driver.Api().dpiPool_acquireConnection(driver.Pool(), nullptr, 0, nullptr, 0, nullptr, &fConnection) !=
      DPI_SUCCESS) {
    // A null connection is what Start, the other calls and the destructor check.
    fConnection = nullptr;
    TakeLastError();
  }
}

TOracleTransaction::~TOracleTransaction() {
  if (!fConnection) return;
  // A branch still open goes back with its session otherwise, and would
  // hold its locks until the database times it out. A prepared branch that
  // had nothing to commit is already over.
  if (fID != 0 && !fReadOnly) fDriver.Api().dpiConn_tpcRollback(fConnection, &fXid);
  fDriver.Api().dpiConn_release(fConnection);
}

int32_t TOracleTransaction::Start() {
  fNeedsCommit = 0;
  fTwoPhase = false;
  fReadOnly = false;
  if (!fConnection) {
    // An error kept from the failed acquisition says more, so it is not replaced.
    if (!HasError()) SetError("No Oracle session to start a transaction on");
    return 0;
  }
  // fetch_add returns the old value, so the first call gives 0 + 1 = 1. A number is used up even
  // if the begin fails.
  const int32_t id = gTransactionCounter.fetch_add(1) + 1;
  fIDString = "kzt-" + std::to_string(id) + "." + LibraryLoadToken();
  fXid.formatId = kXidFormat;
  // fXid points into fIDString, which must stay unchanged while the branch is open.
  fXid.globalTransactionId = fIDString.c_str();
  fXid.globalTransactionIdLength = static_cast<uint32_t>(fIDString.size());
  fXid.branchQualifier = kBranchQualifier;
  // sizeof counts the terminator: 5 - 1 = 4 bytes.
  fXid.branchQualifierLength = sizeof kBranchQualifier - 1;
  if (fDriver.Api().dpiConn_tpcBegin(fConnection, &fXid, kBranchTimeoutSeconds, DPI_TPC_BEGIN_NEW) != DPI_SUCCESS) {
    TakeLastError();
    fID = 0;
    return 0;
  }
  ClearError();
  fID = id;
  return id;
}

bool TOracleTransaction::TryCommit() {
  fTwoPhase = true;
  if (!fConnection || fID == 0) {
    SetError("No Oracle transaction to prepare");
    return false;
  }
  if (fDriver.Api().dpiConn_tpcPrepare(fConnection, &fXid, &fNeedsCommit) != DPI_SUCCESS) {
    TakeLastError();
    return false;
  }
  // If nothing needs committing, the prepare has already ended the branch, and Commit and Rollback
  // then succeed without calling the library.
  fReadOnly = fNeedsCommit == 0;
  return true;
}

bool TOracleTransaction::Commit() {
  bool committed = true;
  if (!fConnection || fID == 0) {
    SetError("No Oracle transaction to commit");
    committed = false;
  } else if (!fReadOnly) {
    // The last argument asks for a one-phase commit: 1 when TryCommit was not called, 0 after it.
    committed = fDriver.Api().dpiConn_tpcCommit(fConnection, &fXid, fTwoPhase ? 0 : 1) == DPI_SUCCESS;
    if (!committed) TakeLastError();
  }
  // Cleared whatever the outcome, so another Commit or Rollback fails until the next Start.
  fID = 0;
  return committed;
}

bool TOracleTransaction::Rollback() {
  bool rolledBack = true;
  if (!fConnection || fID == 0) {
    SetError("No Oracle transaction to roll back");
    rolledBack = false;
  } else if (!fReadOnly) {
    // A prepared branch that had nothing to commit is already over.
    rolledBack = fDriver.Api().dpiConn_tpcRollback(fConnection, &fXid) == DPI_SUCCESS;
    if (!rolledBack) TakeLastError();
  }
  fID = 0;
  return rolledBack;
}

void TOracleTransaction::SetError(std::string_view utf8) { fError = Utf8ToUtf16(utf8); }

void TOracleTransaction::TakeLastError() {
  const std::string text = fDriver.LastError();
  // HasError only tests for text, so a failure without a message still needs some.
  SetError(text.empty() ? std::string("Oracle Error: the client library reported a failure without a message") : text);
}

}  // namespace kz
