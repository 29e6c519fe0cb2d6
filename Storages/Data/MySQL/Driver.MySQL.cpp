#include "Driver.MySQL.h"

#include <atomic>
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
  if (mysql_real_query(connection, sql.data(), sql.size()) != 0) RaiseMySQLError(connection);
  // A statement that returns rows anyway must not block the next one.
  if (MYSQL_RES* rows = mysql_store_result(connection)) mysql_free_result(rows);
}

std::unique_ptr<TSqlTransaction> TMySQLDriver::NewTransaction() { return std::make_unique<TMySQLTransaction>(*this); }

std::string TMySQLDriver::SequenceAdvance(std::string_view name) const {
  return "INSERT INTO " + QuotedIdentifier(name) + " () VALUES ()";
}

std::string TMySQLDriver::SequenceQuery(std::string_view) const { return "SELECT LAST_INSERT_ID() AS next_val"; }

// TMySQLTransaction

std::string TMySQLTransaction::Xid(int64_t id) { return "'vl" + std::to_string(id) + "','" + LibraryLoadToken() + "'"; }

void TMySQLTransaction::Reset() noexcept {
  fID = 0;
  fBeginCalled = fEndCalled = fPrepareCalled = false;
}

void TMySQLTransaction::ExecuteXa(const char* verb) { fDriver.Execute(std::string("XA ") + verb + " " + Xid(fID)); }

int32_t TMySQLTransaction::DoStart() {
  Reset();
  fDriver.Connection();
  fID = gBranchCounter.fetch_add(1) + 1;
  try {
    ExecuteXa("START");
  } catch (...) {
    // No branch was opened: nothing is left to end or roll back.
    Reset();
    throw;
  }
  fBeginCalled = true;
  return static_cast<int32_t>(fID);
}

void TMySQLTransaction::DoPrepare() {
  if (!fEndCalled) {
    ExecuteXa("END");
    fEndCalled = true;
  }
  if (!fPrepareCalled) {
    ExecuteXa("PREPARE");
    fPrepareCalled = true;
  }
}

void TMySQLTransaction::DoCommit() {
  DoPrepare();
  ExecuteXa("COMMIT");
  Reset();
}

void TMySQLTransaction::DoRollback() {
  if (!fEndCalled) {
    ExecuteXa("END");
    fEndCalled = true;
  }
  ExecuteXa("ROLLBACK");
  Reset();
}

std::unique_ptr<TSqlStatement> TMySQLTransaction::Prepare(const std::string& text) {
  return PrepareMySQLStatement(fDriver.Connection(), text);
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
