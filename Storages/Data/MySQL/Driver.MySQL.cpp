#include "Driver.MySQL.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <mutex>

#include "Common.Text.h"
#include "Driver.MySQL.Dialect.h"

namespace kz {

namespace {

constexpr unsigned int kUnknownDatabase = 1049;

// The server's "utf8" is the three-byte subset; a storage's "UTF8" is all
// of UTF-8.
constexpr const char* kFullUtf8 = "utf8mb4";

// Run by the client library on every connection it makes, reconnections
// included: a quote inside a literal is escaped by doubling it, as the
// server's SQL generation writes literals, and a backslash is an ordinary
// character (LIKE patterns aside: see the dialect's operators). The
// session's other modes stay.
constexpr const char* kSessionSetup =
    "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'NO_BACKSLASH_ESCAPES')";

// Branch numbers of this library load; the first branch is 1.
std::atomic<int32_t> gBranchCounter{0};

// The format of the XA identifiers named after a global identifier.
constexpr long kGlobalFormatID = 1;
// The most an XA gtrid or bqual holds.
constexpr std::size_t kXidPartBytes = 64;

bool IsConnectionLostError(unsigned int number) {
  static constexpr unsigned int kLost[] = {
      CR_CONNECTION_ERROR, CR_CONN_HOST_ERROR,      CR_SERVER_GONE_ERROR,    CR_SERVER_LOST,
      CR_SERVER_LOST_EXTENDED, CR_ERR_NET_READ,     CR_ERR_NET_WRITE,        ER_CONNECTION_KILLED,
      ER_SERVER_SHUTDOWN,  ER_NET_READ_ERROR,       ER_NET_READ_INTERRUPTED, ER_NET_ERROR_ON_WRITE,
      ER_NET_WRITE_INTERRUPTED};
  return std::find(std::begin(kLost), std::end(kLost), number) != std::end(kLost);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return hex;
}

// The bytes `hex` spells, or false for anything but pairs of hexadecimal
// digits.
bool FromHex(std::string_view hex, std::string& bytes) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

// An XA identifier as the XA statements take it, any bytes written as hex
// literals.
class TXid {
 public:
  long FormatID = kGlobalFormatID;
  std::string Gtrid;
  std::string Bqual;

  std::string Literal() const {
    return "X'" + Hex(Gtrid) + "',X'" + Hex(Bqual) + "'," + std::to_string(FormatID);
  }
  // The branch text InDoubt hands out.
  std::string Branch() const { return std::to_string(FormatID) + "." + Hex(Gtrid) + "." + Hex(Bqual); }
  // The identifier a branch text names; raises for any other text.
  static TXid FromBranch(std::string_view branch) {
    TXid xid;
    if (!xid.ReadBranch(branch))
      throw EDriverError("\"" + std::string(branch) + "\" names no XA branch of a MySQL database");
    return xid;
  }

 private:
  bool ReadBranch(std::string_view branch) {
    const std::size_t first = branch.find('.');
    const std::size_t second = first == std::string_view::npos ? first : branch.find('.', first + 1);
    if (second == std::string_view::npos) return false;
    // Digits only: no sign, no space.
    const std::string_view digits = branch.substr(0, first);
    unsigned long format = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), format);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || format > INT32_MAX)
      return false;
    FormatID = static_cast<long>(format);
    return FromHex(branch.substr(first + 1, second - first - 1), Gtrid) && FromHex(branch.substr(second + 1), Bqual) &&
           !Gtrid.empty() && Gtrid.size() <= kXidPartBytes && Bqual.size() <= kXidPartBytes;
  }
};

// Fails with the connection's error, marking the driver lost when the error
// says so.
[[noreturn]] void RaiseClientError(TMySQLDriver& driver, MYSQL* connection) {
  driver.NoteClientError(mysql_errno(connection));
  RaiseMySQLError(connection);
}

// A statement whose failures are checked for a lost connection; the
// client reports a statement's failure on its connection too.
class TWatchedStatement final : public TSqlStatement {
 public:
  TWatchedStatement(TMySQLDriver& driver, MYSQL* connection, std::unique_ptr<TSqlStatement> statement)
      : fDriver(driver), fConnection(connection), fStatement(std::move(statement)) {}

  TCommandKind Kind() const override { return fStatement->Kind(); }
  int32_t MarkerCount() const override { return fStatement->MarkerCount(); }
  void Bind(int32_t marker, const TValue& value) override { fStatement->Bind(marker, value); }
  void Execute(TRowSet& rows) override {
    try {
      fStatement->Execute(rows);
    } catch (...) {
      fDriver.NoteClientError(mysql_errno(fConnection));
      throw;
    }
  }
  const std::vector<TColumn>& Columns() const override { return fStatement->Columns(); }

 private:
  TMySQLDriver& fDriver;
  MYSQL* fConnection;
  std::unique_ptr<TSqlStatement> fStatement;
};

void InitializeClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) throw EDriverError("The MySQL client library failed to start");
  });
}

}  // namespace

void RaiseMySQLError(MYSQL* connection) {
  const char* text = connection ? mysql_error(connection) : nullptr;
  throw EDriverError(text && *text ? text : "Unknown MySQL error");
}

std::string QuotedIdentifier(std::string_view name) { return QuotedName(name, '`'); }

// TMySQLDriver

TMySQLDriver::TMySQLDriver(const TDriverCreateParameters& parameters) {
  const std::string host = WideToUtf8(parameters.Host);
  const std::size_t colon = host.find(':');
  fTarget.Server = host.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    char* end = nullptr;
    const unsigned long value = std::strtoul(port.c_str(), &end, 10);
    fTarget.Port = !port.empty() && *end == '\0' && value <= 65535 ? static_cast<unsigned int>(value) : 0;
  }
  fTarget.User = WideToUtf8(parameters.User);
  fTarget.Password = WideToUtf8(parameters.Password);
  fTarget.Charset = WideToUtf8(parameters.Charset);
  if (SameText(fTarget.Charset, "UTF8")) fTarget.Charset = kFullUtf8;
  fDatabaseName = WideToUtf8(parameters.Name);
  try {
    InitializeClientLibrary();
    if (fTarget.Port == 0) throw EDriverError("Invalid port in host \"" + host + "\"");
    unsigned int number = 0;
    std::string text;
    fConnection = Open(fDatabaseName, number, text);
    if (!fConnection) {
      if (number != kUnknownDatabase) throw EDriverError(text);
      CreateDatabase();
    }
    fServerVersion = mysql_get_server_version(fConnection);
    fSyntax = MySQLSyntax();
  } catch (const std::exception& e) {
    if (fConnection) mysql_close(fConnection);
    fConnection = nullptr;
    fSyntax = TDriverSyntax{};
    SetError(DriverErrorText(e.what()));
  }
}

TMySQLDriver::~TMySQLDriver() {
  // Statements are closed on their connection, before it goes.
  CloseStatements();
  if (fConnection) mysql_close(fConnection);
}

MYSQL* TMySQLDriver::Open(const std::string& database, unsigned int& errorNumber, std::string& errorText) const {
  MYSQL* connection = mysql_init(nullptr);
  if (!connection) throw std::bad_alloc();
  if (!fTarget.Charset.empty()) mysql_optionsv(connection, MYSQL_SET_CHARSET_NAME, fTarget.Charset.c_str());
  if (mysql_optionsv(connection, MYSQL_INIT_COMMAND, kSessionSetup) != 0) {
    mysql_close(connection);
    throw std::bad_alloc();
  }
  if (mysql_real_connect(connection, fTarget.Server.c_str(), fTarget.User.c_str(), fTarget.Password.c_str(),
                         database.empty() ? nullptr : database.c_str(), fTarget.Port, nullptr, 0))
    return connection;
  errorNumber = mysql_errno(connection);
  errorText = mysql_error(connection);
  mysql_close(connection);
  return nullptr;
}

void TMySQLDriver::CreateDatabase() {
  unsigned int number = 0;
  std::string text;
  fConnection = Open({}, number, text);
  if (!fConnection) throw EDriverError(text);
  const std::string database = QuotedIdentifier(fDatabaseName);
  Execute("CREATE DATABASE " + database + (fTarget.Charset == kFullUtf8 ? " CHARACTER SET utf8mb4" : ""));
  // The account the server sees, never a user or host text pasted in.
  Execute("GRANT ALL PRIVILEGES ON " + database + ".* TO CURRENT_USER()");
  mysql_close(fConnection);
  fConnection = Open(fDatabaseName, number, text);
  if (!fConnection) throw EDriverError(text);
}

MYSQL* TMySQLDriver::Connection() {
  if (!fConnection) throw EDriverError("The database is not connected");
  return fConnection;
}

void TMySQLDriver::Execute(const std::string& sql) {
  MYSQL* connection = Connection();
  if (mysql_real_query(connection, sql.data(), sql.size()) != 0) RaiseClientError(*this, connection);
  // A statement that returns rows anyway must not block the next one.
  if (MYSQL_RES* rows = mysql_store_result(connection)) mysql_free_result(rows);
}

void TMySQLDriver::NoteClientError(unsigned int number) noexcept {
  if (IsConnectionLostError(number)) fLost = true;
}

void TMySQLDriver::Reconnect() {
  // The kept statements belong to the connection being closed.
  ForgetStatements();
  if (fConnection) mysql_close(fConnection);
  fConnection = nullptr;
  unsigned int number = 0;
  std::string text;
  fConnection = Open(fDatabaseName, number, text);
  fLost = fConnection == nullptr;
  if (!fConnection)
    throw EDriverError("The connection to the MySQL database " + fDatabaseName +
                       " is lost and could not be re-established: " + text);
}

std::string TMySQLDriver::InDoubt(std::string_view prefix) {
  if (fLost) Reconnect();
  MYSQL* connection = Connection();
  static constexpr std::string_view kRecover = "XA RECOVER";
  if (mysql_real_query(connection, kRecover.data(), kRecover.size()) != 0) RaiseClientError(*this, connection);
  const std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> rows(mysql_store_result(connection), mysql_free_result);
  if (!rows) RaiseClientError(*this, connection);
  // formatID, gtrid_length, bqual_length, and data: gtrid and bqual joined.
  if (mysql_num_fields(rows.get()) != 4) throw EDriverError("Unexpected columns in the answer to XA RECOVER");
  const auto number = [](const char* text, unsigned long length, long long& value) {
    return text && std::from_chars(text, text + length, value) == std::from_chars_result{text + length, std::errc()};
  };
  std::string lines;
  while (MYSQL_ROW row = mysql_fetch_row(rows.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(rows.get());
    long long format = 0, gtridLength = 0, bqualLength = 0;
    if (!number(row[0], lengths[0], format) || !number(row[1], lengths[1], gtridLength) ||
        !number(row[2], lengths[2], bqualLength) || !row[3] || format < 0 || format > INT32_MAX ||
        gtridLength < 1 || bqualLength < 0 || static_cast<std::size_t>(gtridLength) > kXidPartBytes ||
        static_cast<std::size_t>(bqualLength) > kXidPartBytes ||
        static_cast<long long>(lengths[3]) != gtridLength + bqualLength)
      continue;
    TXid xid;
    xid.FormatID = static_cast<long>(format);
    xid.Gtrid.assign(row[3], static_cast<std::size_t>(gtridLength));
    xid.Bqual.assign(row[3] + gtridLength, static_cast<std::size_t>(bqualLength));
    // A gtrid that no coordinator could have written is not ours.
    if (!xid.Gtrid.starts_with(prefix) || !IsGlobalIDText(xid.Gtrid)) continue;
    lines += xid.Branch() + '\t' + xid.Gtrid + '\n';
  }
  return lines;
}

void TMySQLDriver::Resolve(std::string_view branch, bool commit) {
  const TXid xid = TXid::FromBranch(branch);
  if (fLost) Reconnect();
  Execute((commit ? "XA COMMIT " : "XA ROLLBACK ") + xid.Literal());
}

std::unique_ptr<TSqlTransaction> TMySQLDriver::NewTransaction() { return std::make_unique<TMySQLTransaction>(*this); }

std::string TMySQLDriver::SequenceAdvance(std::string_view name) const {
  return "INSERT INTO " + QuotedIdentifier(name) + " () VALUES ()";
}

std::string TMySQLDriver::SequenceQuery(std::string_view) const { return "SELECT LAST_INSERT_ID() AS next_val"; }

// TMySQLTransaction

std::string TMySQLTransaction::Xid(int64_t id) { return "'vl" + std::to_string(id) + "','" + LibraryLoadToken() + "'"; }

std::string TMySQLTransaction::BranchXid() const {
  const std::string& global = BranchGlobalID();
  if (global.empty()) return Xid(fID);
  TXid xid;
  xid.Gtrid = global;
  // Several storages on one server take part in one global transaction:
  // the branch number tells their branches apart.
  xid.Bqual = "b" + std::to_string(fID);
  if (xid.Bqual.size() + 1 + LibraryLoadToken().size() <= kXidPartBytes) xid.Bqual += "." + LibraryLoadToken();
  return xid.Literal();
}

void TMySQLTransaction::Reset() noexcept {
  fID = 0;
  fXid.clear();
  fBeginCalled = fEndCalled = fPrepareCalled = false;
}

void TMySQLTransaction::ExecuteXa(const char* verb, const char* tail) {
  fDriver.Execute(std::string("XA ") + verb + " " + fXid + tail);
}

void TMySQLTransaction::EndBranch() {
  if (fEndCalled) return;
  ExecuteXa("END");
  fEndCalled = true;
}

int32_t TMySQLTransaction::DoStart() {
  Reset();
  // A connection known to be lost is made again first; one lost since its
  // last use shows when XA START fails, and is made again then. Nothing has
  // run in the branch yet either way.
  const bool wasLost = fDriver.ConnectionLost();
  if (wasLost)
    fDriver.Reconnect();
  else
    fDriver.Connection();
  fID = gBranchCounter.fetch_add(1) + 1;
  fXid = BranchXid();
  try {
    try {
      ExecuteXa("START");
    } catch (...) {
      if (wasLost || !fDriver.ConnectionLost()) throw;
      fDriver.Reconnect();
      ExecuteXa("START");
    }
  } catch (...) {
    // No branch was opened: nothing is left to end or roll back.
    Reset();
    throw;
  }
  fBeginCalled = true;
  return static_cast<int32_t>(fID);
}

void TMySQLTransaction::DoPrepare() {
  EndBranch();
  if (!fPrepareCalled) {
    ExecuteXa("PREPARE");
    fPrepareCalled = true;
  }
}

void TMySQLTransaction::DoCommit() {
  if (fPrepareCalled) {
    ExecuteXa("COMMIT");
  } else {
    // Alone in its transaction: committed without a prepared state that a
    // crash could leave in doubt.
    EndBranch();
    ExecuteXa("COMMIT", " ONE PHASE");
  }
  Reset();
}

void TMySQLTransaction::DoRollback() {
  EndBranch();
  ExecuteXa("ROLLBACK");
  Reset();
}

void TMySQLTransaction::DoDetach() {
  // A session holding a prepared branch refuses everything but its end.
  // Closing it hands the branch to the server, which keeps it in doubt for
  // recovery; the driver goes on with a new connection.
  Reset();
  fDriver.Reconnect();
}

std::unique_ptr<TSqlStatement> TMySQLTransaction::Prepare(const std::string& text) {
  MYSQL* connection = fDriver.Connection();
  try {
    return std::make_unique<TWatchedStatement>(fDriver, connection, PrepareMySQLStatement(connection, text));
  } catch (...) {
    fDriver.NoteClientError(mysql_errno(connection));
    throw;
  }
}

// Every parameter gets its marker, in declared order, and the outputs come
// back through the prepared-statement protocol for OUT parameters: typed as
// declared (session variables would turn a date-time into text) and with no
// session state to name or clear.
std::unique_ptr<TSqlStatement> TMySQLTransaction::PrepareProcedure(const std::string& name,
                                                                   std::vector<std::string>& markerNames) {
  static constexpr std::string_view kParameters =
      "SELECT PARAMETER_NAME, PARAMETER_MODE FROM INFORMATION_SCHEMA.PARAMETERS WHERE SPECIFIC_SCHEMA = :SCHEMA AND "
      "SPECIFIC_NAME = :NAME AND ROUTINE_TYPE = 'PROCEDURE' ORDER BY ORDINAL_POSITION";
  const TRowSet parameters = Query(kParameters, {{"SCHEMA", fDriver.DatabaseName()}, {"NAME", name}});
  std::string sql = "CALL " + QuotedIdentifier(name) + "(";
  bool hasOutputs = false;
  markerNames.clear();
  for (int32_t i = 0; i < parameters.Count(); ++i) {
    markerNames.push_back(CellText(parameters.Row(i)[0]));
    hasOutputs = hasOutputs || !SameText(CellText(parameters.Row(i)[1]), "IN");
    sql += i == 0 ? "?" : ", ?";
  }
  return PrepareMySQLCall(fDriver.Connection(), sql + ")", hasOutputs);
}

std::unique_ptr<TSqlDriver> CreateDatabaseDriver(const TDriverCreateParameters& parameters) {
  return std::make_unique<TMySQLDriver>(parameters);
}

}  // namespace kz
