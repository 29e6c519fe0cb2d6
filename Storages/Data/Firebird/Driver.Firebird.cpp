/*
 * Opens one Firebird attachment per driver object and runs transactions, stored procedure lookups
 * and limbo recovery over it. The constructor attaches, or creates a missing local file, then
 * reads the server version, from which the dialect record is built. Client calls report into a
 * TFirebirdStatus, whose Check turns a failure into an exception. Connect saves its target and
 * parameter bytes, so that CallReconnecting can attach again through Reconnect when a start, a
 * limbo listing or a limbo reconnect finds the connection lost. Recovery goes in two steps:
 * InDoubt lists transaction numbers, and Resolve takes one of them back and ends it.
 */
#include "Driver.Firebird.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "Common.Text.h"
#include "Driver.Firebird.Dialect.h"
#include "Driver.Firebird.Statement.h"

namespace kz {

namespace {

// Used when Connect creates a database; an attachment to an existing one takes the page size the
// file already has.
constexpr int32_t kPageSize = 8192;

// The character sets the Firebird engine knows by name.
constexpr std::string_view kCharsets[] = {
    "ASCII",      "BIG_5",       "CP943C",    "CYRL",      "DOS437",    "DOS737",    "DOS775",    "DOS850",
    "DOS852",     "DOS857",      "DOS858",    "DOS860",    "DOS861",    "DOS862",    "DOS863",    "DOS864",
    "DOS865",     "DOS866",      "DOS869",    "EUCJ_0208", "GB18030",   "GBK",       "GB_2312",   "ISO8859_1",
    "ISO8859_13", "ISO8859_2",   "ISO8859_3", "ISO8859_4", "ISO8859_5", "ISO8859_6", "ISO8859_7", "ISO8859_8",
    "ISO8859_9",  "KOI8R",       "KOI8U",     "KSC_5601",  "NEXT",      "NONE",      "OCTETS",    "SJIS_0208",
    "TIS620",     "UNICODE_FSS", "UTF8",      "WIN1250",   "WIN1251",   "WIN1252",   "WIN1253",   "WIN1254",
    "WIN1255",    "WIN1256",     "WIN1257",   "WIN1258"};

// An empty name matches no entry, so the constructor treats a missing character set like an
// unknown one and attaches without it.
bool IsKnownCharset(std::string_view name) {
  return std::any_of(std::begin(kCharsets), std::end(kCharsets),
                     [name](std::string_view known) { return SameText(known, name); });
}

// Doubles each single quote inside the text, so it's becomes 'it''s'. Here it serves the warning
// text about a character set.
std::string SingleQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// A database parameter buffer.
class TParameterBuffer {
 public:
  // The buffer must start with the version byte; the tagged items follow it in the order they are
  // added.
  TParameterBuffer() { fBytes += static_cast<char>(isc_dpb_version1); }
  void AddText(char tag, std::string_view value) {
    // An empty value leaves out the whole item, tag included, so an empty user or password is not
    // sent as a zero-length one.
    if (value.empty()) return;
    // The length goes into a single byte, so 255 is the longest value it can state; a longer one
    // would have its length cut and the rest read as further items.
    if (value.size() > 255) throw EDriverError("Connection parameter too long");
    fBytes += tag;
    fBytes += static_cast<char>(value.size());
    fBytes += value;
  }
  void AddInteger(char tag, int32_t value) {
    fBytes += tag;
    fBytes += static_cast<char>(4);
    // Least significant byte first, whatever the byte order of the machine: 8192 (0x2000) is
    // written as 00 20 00 00. The unsigned cast keeps the shifts well defined for negative values.
    for (int i = 0; i < 4; ++i) fBytes += static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF);
  }
  void AddByte(char tag, char value) {
    fBytes += tag;
    fBytes += static_cast<char>(1);
    fBytes += value;
  }
  const std::string& Bytes() const { return fBytes; }

 private:
  std::string fBytes;
};

// "server/port:path" or "server:path", or the path alone for the embedded
// engine when there is no host.
std::string ConnectionString(const std::string& host, const std::string& path) {
  // With no host there is no prefix at all, and Connect takes the same empty host as the sign that
  // it may create the file.
  if (host.empty()) return path;
  const std::size_t colon = host.find(':');
  if (colon == std::string::npos) return host + ":" + path;
  const std::string server = host.substr(0, colon);
  const std::size_t second = host.find(':', colon + 1);
  // Takes what lies between the first and the second colon and drops the rest: with path
  // /data/a.fdb, both "db:3051" and "db:3051:x" give "db/3051:/data/a.fdb", while "db:" has an
  // empty port and gives "db:/data/a.fdb".
  const std::string port = host.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
  return port.empty() ? server + ":" + path : server + "/" + port + ":" + path;
}

}  // namespace

std::string QuotedIdentifier(std::string_view name) { return QuotedName(name, '"'); }

// TFirebirdStatus

std::string TFirebirdStatus::Text() const {
  std::string text;
  const ISC_STATUS* vector = fVector;
  char line[1024];
  // fb_interpret moves the local pointer on to the next message at each call and returns 0 after
  // the last, so the status vector itself stays unchanged.
  while (fb_interpret(line, sizeof line, &vector) > 0) {
    if (!text.empty()) text += "\n-";
    text += line;
  }
  return text.empty() ? std::string("Unknown Firebird error") : text;
}

template <class F>
void TFirebirdStatus::ForEachArgument(F&& visit) const noexcept {
  // The vector is a run of kind and value pairs ended by isc_arg_end. The i + 1 bound keeps the
  // read of the value inside the array even when no end mark is met.
  for (std::size_t i = 0; i + 1 < std::size(fVector) && fVector[i] != isc_arg_end;) {
    const ISC_STATUS kind = fVector[i];
    visit(kind, fVector[i + 1]);
    i += kind == isc_arg_cstring ? 3 : 2;  // a counted string takes two values
  }
}

bool TFirebirdStatus::FileNotFound() const noexcept {
  bool openFailed = false;
  bool noSuchFile = false;
  // Both arguments are needed: the Firebird code says that an open failed, the system code says
  // why. A file that exists but may not be read gives another system code, and Connect then does
  // not try to create it.
  ForEachArgument([&](ISC_STATUS kind, ISC_STATUS value) {
    if (kind == isc_arg_gds && value == isc_io_open_err) openFailed = true;
    if (kind == isc_arg_unix && value == ENOENT) noSuchFile = true;
  });
  return openFailed && noSuchFile;
}

bool TFirebirdStatus::ConnectionLost() const noexcept {
  static constexpr ISC_STATUS kLost[] = {isc_att_shutdown,  isc_shutdown,  isc_network_error,     isc_net_read_err,
                                         isc_net_write_err, isc_conn_lost, isc_lost_db_connection};
  bool lost = false;
  // Looks through the whole vector, as the code that tells of the loss may come after a more
  // general first error.
  ForEachArgument([&lost](ISC_STATUS kind, ISC_STATUS value) {
    if (kind == isc_arg_gds && std::find(std::begin(kLost), std::end(kLost), value) != std::end(kLost)) lost = true;
  });
  return lost;
}

// TFirebirdDriver

TFirebirdDriver::TFirebirdDriver(const TDriverCreateParameters& parameters) {
  const std::string charset = WideToUtf8(parameters.Charset);
  std::string warning;
  // Any character set but UTF8 earns a warning and is still used if known. The next check replaces
  // this text for an unknown name or NONE.
  if (!SameText(charset, "UTF8")) warning = "Firebird driver requires UTF8 character set specified.";
  const bool known = IsKnownCharset(charset);
  if (!known || SameText(charset, "NONE")) {
    warning = charset.empty() ? std::string("Firebird driver requires character set specified.")
                              : "Firebird driver requires character set specified. " + SingleQuoted(charset) +
                                    " is unknown character set";
  }
  try {
    // An unknown name is left out, as if none had been given.
    const std::string created = Connect(parameters, charset, known);
    // The version comes before the syntax record, which is built from it; a version that could not
    // be parsed is passed on as 0.
    ReadServerVersion();
    fSyntax = FirebirdSyntax(fServerVersion);
    if (!created.empty()) warning = warning.empty() ? created : warning + "\r\n" + created;
    // On success the error text may still hold warnings, so Connected, not an empty text, tells
    // whether the database is open.
    SetError(Utf8ToUtf16(warning));
  } catch (const std::exception& e) {
    // Connect may have succeeded and a later step failed. The attachment is closed and the handle
    // zeroed, so that Connected answers false and the destructor does not detach a second time.
    if (fDatabase) {
      TFirebirdStatus ignored;
      isc_detach_database(ignored.Vector(), &fDatabase);
      fDatabase = 0;
    }
    fSyntax = TDriverSyntax{};
    SetError(DriverErrorText(e.what()));
  }
}

TFirebirdDriver::~TFirebirdDriver() {
  // Statements are freed on their attachment, before it goes.
  CloseStatements();
  if (!fDatabase) return;
  TFirebirdStatus ignored;
  isc_detach_database(ignored.Vector(), &fDatabase);
}

std::string TFirebirdDriver::Connect(const TDriverCreateParameters& parameters, const std::string& charset,
                                     bool passCharset) {
  const std::string host = WideToUtf8(parameters.Host);
  const std::string path = WideToUtf8(parameters.Name);
  const std::string target = ConnectionString(host, path);
  TParameterBuffer attach;
  attach.AddText(isc_dpb_user_name, WideToUtf8(parameters.User));
  attach.AddText(isc_dpb_password, WideToUtf8(parameters.Password));
  // The name goes in as the connection character set here, and again as the default of the new
  // database if one is created below.
  if (passCharset) attach.AddText(isc_dpb_lc_ctype, charset);
  attach.AddByte(isc_dpb_sql_dialect, SQL_DIALECT_V6);
  // Kept before the attach is tried, as Reconnect repeats the attach from these two members alone.
  fTarget = target;
  fAttachParameters = attach.Bytes();
  TFirebirdStatus status;
  isc_attach_database(status.Vector(), 0, fTarget.c_str(), &fDatabase, static_cast<short>(fAttachParameters.size()),
                      fAttachParameters.data());
  if (!status.Failed()) return {};
  // Zeroed before anything can raise, so a failed attach leaves the driver not connected.
  fDatabase = 0;
  // Only a local file is created; a path the server does not find stays
  // an error, so a typing mistake never yields a new, empty database.
  if (!host.empty() || !status.FileNotFound()) status.Check();

  // A copy, so the page size and database character set stay out of fAttachParameters: Reconnect
  // attaches to an existing database and does not create one.
  TParameterBuffer create = attach;
  create.AddInteger(isc_dpb_page_size, kPageSize);
  if (passCharset) create.AddText(isc_dpb_set_db_charset, charset);
  TFirebirdStatus createStatus;
  isc_create_database(createStatus.Vector(), 0, target.c_str(), &fDatabase, static_cast<short>(create.Bytes().size()),
                      create.Bytes().data(), 0);
  if (createStatus.Failed()) {
    fDatabase = 0;
    createStatus.Check();
  }
  // The constructor adds this to its warnings, on a line of its own if there is one already.
  return "Firebird database " + path + " did not exist and was created.";
}

void TFirebirdDriver::Reconnect() {
  // The kept statements belong to the attachment being given up.
  ForgetStatements();
  TFirebirdStatus status;
  if (fDatabase) {
    // A lost attachment may refuse the detach; its handle is given up anyway.
    isc_detach_database(status.Vector(), &fDatabase);
    fDatabase = 0;
  }
  TFirebirdStatus attach;
  isc_attach_database(attach.Vector(), 0, fTarget.c_str(), &fDatabase, static_cast<short>(fAttachParameters.size()),
                      fAttachParameters.data());
  // fLost is set before Check raises. A failed attempt thus leaves the driver without a handle but
  // marked as lost, which is what lets the next CallReconnecting try again.
  if (attach.Failed()) fDatabase = 0;
  fLost = attach.Failed();
  attach.Check();
}

template <class F>
void TFirebirdDriver::CallReconnecting(F&& call) {
  // Allows one new attachment per call: if the connection was made again up front, a second loss
  // is raised instead of starting a loop.
  bool reconnected = false;
  if (!Connected()) {
    // Only an attachment given up after a lost connection is made again.
    if (!fLost) throw EDriverError("The database is not connected");
    Reconnect();
    reconnected = true;
  }
  TFirebirdStatus status;
  call(status);
  if (status.Failed() && status.ConnectionLost() && !reconnected) {
    Reconnect();
    // Cleared so that the final Check judges the repeated call and not the failure that led to it.
    status = TFirebirdStatus();
    call(status);
  }
  status.Check();
}

void TFirebirdDriver::ReadServerVersion() {
  const char items[] = {isc_info_firebird_version, isc_info_end};
  char buffer[256] = {};
  TFirebirdStatus status;
  isc_database_info(status.Vector(), &fDatabase, sizeof items, items, sizeof buffer, buffer);
  status.Check();
  // item, 2-byte length, count, then length-prefixed texts such as
  // "LI-V3.0.11.33703 Firebird 3.0".
  if (static_cast<unsigned char>(buffer[0]) != isc_info_firebird_version) return;
  // Byte 0 is the item, 1 and 2 its length, 3 the count of texts, 4 the length of the first text,
  // and the text starts at 5. Read as unsigned, as a length above 127 would otherwise turn
  // negative.
  const auto length = static_cast<unsigned char>(buffer[4]);
  // Cut to the 251 bytes left in the buffer, so a length byte of up to 255 cannot read past its
  // end.
  const std::string version(buffer + 5, std::min<std::size_t>(length, sizeof buffer - 5));
  const std::size_t v = version.find("-V");
  if (v == std::string::npos) return;
  int64_t parts[3] = {0, 0, 0};
  std::size_t at = v + 2;
  // Reads up to three numbers and stops at the first one not followed by a dot; the parts not
  // reached stay 0. "LI-V3.0.11.33703" gives 3, 0 and 11, thus 300110000 below; the build number
  // is ignored.
  for (int64_t& part : parts) {
    while (at < version.size() && version[at] >= '0' && version[at] <= '9') part = part * 10 + (version[at++] - '0');
    if (at >= version.size() || version[at] != '.') break;
    ++at;
  }
  fServerVersion = parts[0] * 100000000 + parts[1] * 1000000 + parts[2] * 10000;
}

std::vector<int64_t> TFirebirdDriver::LimboTransactions() {
  const char items[] = {isc_info_limbo, isc_info_end};
  // The most the call can fill: about 4,600 transactions.
  std::vector<char> buffer(32767);
  // Asking for information changes nothing in the database, so the call may be repeated on a new
  // attachment.
  CallReconnecting([&](TFirebirdStatus& status) {
    isc_database_info(status.Vector(), &fDatabase, sizeof items, items, static_cast<short>(buffer.size()),
                      buffer.data());
  });
  // Items of a tag, a 2-byte length and the value, up to isc_info_end.
  std::vector<int64_t> numbers;
  for (std::size_t at = 0; at + 3 <= buffer.size();) {
    const auto item = static_cast<unsigned char>(buffer[at]);
    if (item == isc_info_end) break;
    if (item == isc_info_truncated) throw EDriverError("Too many limbo transactions to list them all");
    const auto length = static_cast<std::size_t>(isc_vax_integer(buffer.data() + at + 1, 2));
    if (item != isc_info_limbo || at + 3 + length > buffer.size())
      throw EDriverError("Unexpected answer of the database to the question for its limbo transactions");
    // The value's length comes from the answer, so both short and long transaction numbers are
    // read, least significant byte first.
    numbers.push_back(isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(buffer.data() + at + 3),
                                           static_cast<short>(length)));
    at += 3 + length;
  }
  return numbers;
}

std::string TFirebirdDriver::InDoubt(std::string_view prefix) {
  // The description rows are written by the engine's own transaction and
  // stay after the transaction is resolved (with another state) but are not
  // proof of limbo: the engine's list of limbo transactions is.
  TFirebirdTransaction reader(*this, true);
  const TRowSet described = reader.Query(
      "SELECT RDB$TRANSACTION_ID, RDB$TRANSACTION_DESCRIPTION FROM RDB$TRANSACTIONS "
      "WHERE RDB$TRANSACTION_STATE = 1 ORDER BY RDB$TRANSACTION_ID",
      {});
  // Asked after the descriptions were read: a transaction resolved in between is missing here and
  // is skipped, and one that enters limbo in between is left for the next listing.
  const std::vector<int64_t> limbo = LimboTransactions();
  std::string lines;
  for (int32_t i = 0; i < described.Count(); ++i) {
    const int64_t number = CellInteger(described.Row(i)[0]);
    const std::string description = CellText(described.Row(i)[1]);
    // A description that no coordinator could have written is not ours.
    if (std::find(limbo.begin(), limbo.end(), number) == limbo.end() || !description.starts_with(prefix) ||
        description.empty() || !IsGlobalIDText(description))
      continue;
    // One line per transaction, number and description parted by a tab. The number is the branch
    // that Resolve accepts.
    lines += std::to_string(number) + '\t' + description + '\n';
  }
  return lines;
}

void TFirebirdDriver::Resolve(std::string_view branch, bool commit) {
  // Exactly as InDoubt writes a transaction number.
  uint64_t number = 0;
  // The text must be used up to its end and must print back the same, so "007", "12x", "+5" and
  // "0" are all refused before the database is asked.
  const auto [end, error] = std::from_chars(branch.data(), branch.data() + branch.size(), number);
  if (error != std::errc() || end != branch.data() + branch.size() || number == 0 ||
      std::to_string(number) != branch)
    throw EDriverError("\"" + std::string(branch) + "\" names no limbo transaction of a Firebird database");
  ISC_SCHAR id[8];
  // Numbers that fit in 32 bits go as 4 bytes, larger ones as 8, least significant first: 300
  // (0x12C) becomes 2C 01 00 00.
  const short length = number > 0xFFFFFFFFu ? 8 : 4;
  for (short i = 0; i < length; ++i) id[i] = static_cast<ISC_SCHAR>((number >> (8 * i)) & 0xFF);
  isc_tr_handle handle = 0;
  CallReconnecting([&](TFirebirdStatus& status) {
    // The client call needs a zero handle, also when it is repeated after a new attachment.
    handle = 0;
    isc_reconnect_transaction(status.Vector(), &fDatabase, &handle, length, id);
  });
  // Ending the transaction is kept out of CallReconnecting: a commit may have taken effect
  // although its answer was lost, so it must not be sent twice.
  TFirebirdStatus status;
  if (commit)
    isc_commit_transaction(status.Vector(), &handle);
  else
    isc_rollback_transaction(status.Vector(), &handle);
  if (status.Failed()) {
    // Still in limbo: let go of it, ended by nobody.
    TFirebirdStatus ignored;
    fb_disconnect_transaction(ignored.Vector(), &handle);
    status.Check();
  }
}

std::unique_ptr<TSqlTransaction> TFirebirdDriver::NewTransaction() {
  return std::make_unique<TFirebirdTransaction>(*this);
}

std::string TFirebirdDriver::SequenceQuery(std::string_view name) const {
  // rdb$database holds exactly one row, so the sequence moves on once per query.
  return "select next value for " + QuotedIdentifier(name) + " as next_val from rdb$database";
}

// TFirebirdTransaction

int32_t TFirebirdTransaction::DoStart() {
  static const char kParameters[] = {isc_tpb_version3,    isc_tpb_write, isc_tpb_read_committed,
                                     isc_tpb_rec_version, isc_tpb_wait,  isc_tpb_ignore_limbo};
  // The last item only where asked for.
  const auto length = static_cast<unsigned short>(sizeof kParameters - (fIgnoreLimbo ? 0 : 1));
  // Nothing has run in the transaction yet: a lost connection is made again.
  fDriver.CallReconnecting([this, length](TFirebirdStatus& status) {
    // A repeated start must not begin with the handle of the lost attachment.
    fHandle = 0;
    isc_start_transaction(status.Vector(), &fHandle, 1, fDriver.Database(), length, kParameters);
  });
  TFirebirdStatus status;
  const char items[] = {isc_info_tra_id, isc_info_end};
  char buffer[32] = {};
  isc_transaction_info(status.Vector(), &fHandle, sizeof items, items, sizeof buffer, buffer);
  status.Check();
  int64_t id = 0;
  if (buffer[0] == isc_info_tra_id) {
    // The answer is a tag, a 2-byte length and the id, which therefore starts at byte 3.
    const short length = static_cast<short>(isc_portable_integer(reinterpret_cast<ISC_UCHAR*>(buffer + 1), 2));
    id = isc_portable_integer(reinterpret_cast<ISC_UCHAR*>(buffer + 3), length);
  }
  // Ids above 32 bits keep their low part; 0 means failure to the server.
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(id & 0xFFFFFFFF));
  // An id of 4294967296 has a low part of 0 and is returned as 1. Ids whose bit 31 is set come out
  // negative, so the result is a label and not a number to compare by size.
  return low == 0 ? 1 : low;
}

void TFirebirdTransaction::DoPrepare() {
  // The engine keeps the message as the transaction's description in
  // RDB$TRANSACTIONS, which is how recovery tells the branch's global
  // transaction.
  const std::string& message = BranchGlobalID();
  TFirebirdStatus status;
  // The length goes along with the pointer, so the message needs no end mark; an empty one is
  // passed as a null pointer of length 0.
  isc_prepare_transaction2(status.Vector(), &fHandle, static_cast<ISC_USHORT>(message.size()),
                           message.empty() ? nullptr : reinterpret_cast<const ISC_UCHAR*>(message.data()));
  status.Check();
}

void TFirebirdTransaction::DoCommit() {
  TFirebirdStatus status;
  isc_commit_transaction(status.Vector(), &fHandle);
  status.Check();
  // Reached only after Check. A failed commit keeps the handle, so the transaction stays Active
  // and can still be rolled back or detached.
  fHandle = 0;
}

void TFirebirdTransaction::DoRollback() {
  TFirebirdStatus status;
  isc_rollback_transaction(status.Vector(), &fHandle);
  status.Check();
  fHandle = 0;
}

void TFirebirdTransaction::DoDetach() {
  // The engine leaves a prepared transaction it is no longer attached to in
  // limbo; the handle is gone even when the call fails.
  TFirebirdStatus ignored;
  fb_disconnect_transaction(ignored.Vector(), &fHandle);
  fHandle = 0;
}

std::unique_ptr<TSqlStatement> TFirebirdTransaction::Prepare(const std::string& text) {
  // The statement gets the address of fHandle, not its value. This transaction object must
  // therefore outlive the statement's use, or Adopt of another transaction must have pointed it
  // elsewhere.
  return std::make_unique<TFirebirdStatement>(fDriver, &fHandle, text);
}

void TFirebirdTransaction::Adopt(TSqlStatement& statement) {
  // Only this library's statements reach its driver's cache.
  static_cast<TFirebirdStatement&>(statement).UseTransaction(&fHandle);
}

std::unique_ptr<TSqlStatement> TFirebirdTransaction::PrepareProcedure(const std::string& name,
                                                                      std::vector<std::string>& markerNames) {
  static constexpr std::string_view kProcedure =
      "SELECT RDB$PROCEDURE_TYPE FROM RDB$PROCEDURES WHERE RDB$PROCEDURE_NAME = :NAME";
  static constexpr std::string_view kInputs =
      "SELECT RDB$PARAMETER_NAME FROM RDB$PROCEDURE_PARAMETERS WHERE RDB$PROCEDURE_NAME = :NAME AND "
      "RDB$PARAMETER_TYPE = 0 ORDER BY RDB$PARAMETER_NUMBER";
  // As written first; else as the database keeps a name written unquoted.
  std::string stored = name;
  // The name is tried with its case as given, then in upper case: for "AddUser" the second query
  // looks for ADDUSER. The spelling that was found is also used for the inputs and the quoted
  // name.
  TRowSet procedure = Query(kProcedure, {{"NAME", stored}});
  if (procedure.Count() == 0) {
    stored = AsciiUpperCase(name);
    procedure = Query(kProcedure, {{"NAME", stored}});
  }
  if (procedure.Count() == 0) throw EDriverError("Stored procedure " + name + " does not exist");
  // Type 1 marks a procedure that returns rows through SUSPEND and is read with SELECT; others are
  // run with EXECUTE PROCEDURE.
  const bool selectable = CellInteger(procedure.Row(0)[0]) == 1;
  const TRowSet inputs = Query(kInputs, {{"NAME", stored}});
  std::string sql = (selectable ? "SELECT * FROM " : "EXECUTE PROCEDURE ") + QuotedIdentifier(stored);
  markerNames.clear();
  // Names are gathered in the order of the markers, so markerNames[i] belongs to the i-th "?". A
  // selectable P with two inputs gives SELECT * FROM "P"(?, ?); one with no inputs gets no
  // parentheses.
  for (int32_t i = 0; i < inputs.Count(); ++i) {
    markerNames.push_back(CellText(inputs.Row(i)[0]));
    sql += i == 0 ? "(?" : ", ?";
  }
  if (!markerNames.empty()) sql += ")";
  return Prepare(sql);
}

std::unique_ptr<TSqlDriver> CreateDatabaseDriver(const TDriverCreateParameters& parameters) {
  return std::make_unique<TFirebirdDriver>(parameters);
}

}  // namespace kz
