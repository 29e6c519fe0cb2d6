// The document service: the document model, check-out, check-in and undo
// check-out (see Server.Service.Document.h).
#include "Server.Service.Document.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "Common.ClassUtils.h"
#include "Common.Exception.h"
#include "Common.Query.h"
#include "Common.Text.h"
#include "Common.Variant.h"
#include "Server.DataClass.h"

namespace kz {

namespace {

using TOperation = TDocumentService::TCheckoutOperation;

// The root class's name that sends the three operations to the database's
// procedures, compared exactly.
constexpr const char* kProcedureRoot = "SYS$DATA";

// Names the operation in the call text that Refuse builds, for example "Checkin" followed by the
// class name. The empty text after the switch is reached only by a value that no case lists.
const char* MethodOf(TOperation operation) {
  switch (operation) {
    case TOperation::opCheckOut:
      return "Checkout";
    case TOperation::opCheckIn:
      return "Checkin";
    case TOperation::opUndoCheckOut:
      return "UndoCheckout";
  }
  return "";
}

// The database procedure that RunProcedure executes for an operation. CheckoutOutcome also puts
// this name into its "Unexpected status" message, on the statement path as well.
const char* ProcedureOf(TOperation operation) {
  switch (operation) {
    case TOperation::opCheckOut:
      return "CHECKOUT";
    case TOperation::opCheckIn:
      return "CHECKIN";
    case TOperation::opUndoCheckOut:
      return "UNDOCHECKOUT";
  }
  return "";
}

// One row of an operation's outcome table. A code without a row is a
// success on no path.
struct TOutcome {
  // Either the STATUS that the procedure gave back or the result of _CheckoutStatus. Both paths
  // share one numbering, so a new code must fit both.
  int32_t Code;
  // False makes CheckoutOutcome throw with the row's message and severity.
  bool Success;
  // Read for successes only: true tells DocumentCheckOut to return the document's record instead
  // of null. Only check-out codes 3 and 4 set it.
  bool CurrentRecord;
  // Read for failures only. In a success row the value is a filler and has no effect.
  TErrorSeverity Severity;
  const char* ProcedureMessage;
  const char* StatementMessage;  // nullptr: as on the procedure path
};

constexpr TErrorSeverity esW = TErrorSeverity::esWarning;
constexpr TErrorSeverity esE = TErrorSeverity::esError;

// On the statement path 0 is the only code that goes on to write. Code 1 means that the caller
// already holds the document under this working version, 3 that another version than the requested
// one is current, and 4 that the caller holds it under another working version. The last two
// succeed with the current record and change nothing.
constexpr TOutcome kCheckOutOutcomes[] = {
    {-1, false, false, esE, "Cannot check-out the document because it does not exists!", nullptr},
    {0, true, false, esE, "", nullptr},
    {1, true, false, esE, "", nullptr},
    {2, false, false, esW, "Cannot check-out the document because it has been already checked out by another user.",
     nullptr},
    {3, true, true, esE, "", nullptr},
    {4, true, true, esE, "", nullptr},
    {5, false, false, esW, "Cannot check-out the document because it has been finalized.", nullptr},
    {6, false, false, esW, "Cannot check-out the document because it has been deleted.", nullptr},
};
// Code 1 has two sources on the statement path: the state read was already checked in, or the
// second read in DocumentCheckIn showed that the release did not take. Code 3 comes from the
// procedure only, as _CheckoutStatus gives 3 for check-out alone.
constexpr TOutcome kCheckInOutcomes[] = {
    {-1, false, false, esE, "Cannot check-in the document because it does not exists.", nullptr},
    {0, true, false, esE, "", nullptr},
    {1, false, false, esE, "Document was already checked-in.", nullptr},
    {2, false, false, esW, "Cannot check-in the document because it has been checked out bu another user!", nullptr},
    {3, false, false, esW, "Cannot be check-in the document because a newer version exists!",
     "Cannot check-in the document because a newer version exists!"},
    {4, false, false, esW, "Cannot be check-in the document because a newer version exists!",
     "Cannot check-in the document because a newer version exists!"},
    {5, false, false, esW, "Cannot be check-in the document because it has been finalized!",
     "Cannot check-in the document because it has been finalized!"},
    {6, false, false, esW, "Cannot be check-in the document because it has been deleted!",
     "Cannot check-in the document because it has been deleted!"},
};
// Codes 2 and 3 come from the procedure only. Code 4 differs by path: this row's text holds for
// the procedure, while CheckoutOutcome replaces both text and severity on the statement path.
constexpr TOutcome kUndoOutcomes[] = {
    {-1, false, false, esE, "Cannot undo-check-out the document because it does not exists!", nullptr},
    {0, true, false, esE, "", nullptr},
    {1, false, false, esE, "Cannot undo-check-out the document because it has not been checked out!", nullptr},
    {2, true, false, esE, "", nullptr},
    {3, false, false, esW, "Cannot undo-check-out the document because a newer version exists!", nullptr},
    {4, false, false, esE, "Cannot undo-check-out the document because it does not exists!", nullptr},
    {5, false, false, esW, "Cannot undo-check-out the document because it has been finalized!", nullptr},
    {6, false, false, esW, "Cannot undo-check-out the document because it has been deleted!", nullptr},
    {7, false, false, esW, "Cannot undo-check-out the document's first version!", nullptr},
};

// Returns a pointer into one of the constant tables, so it stays valid for good, or nullptr for a
// code without a row.
const TOutcome* FindOutcome(TOperation operation, int32_t code) {
  // Generic because the three tables differ in length: taking the array by reference keeps its
  // size, which the range loop needs.
  const auto find = [code](const auto& table) -> const TOutcome* {
    for (const TOutcome& outcome : table)
      if (outcome.Code == code) return &outcome;
    return nullptr;
  };
  switch (operation) {
    case TOperation::opCheckOut:
      return find(kCheckOutOutcomes);
    case TOperation::opCheckIn:
      return find(kCheckInOutcomes);
    case TOperation::opUndoCheckOut:
      return find(kUndoOutcomes);
  }
  return nullptr;
}

// Reads the first row only. A null state or one without rows gives a default Variant, so the
// second reads after an update can be compared without a check that the row is still there.
Variant Value(const Ref<IData>& state, const char* column) {
  return state && state->GetRecordsCount() > 0 ? state->GetValueByName(0, column) : Variant();
}

// A condition that the column still holds what was read: Null as "is null".
void AndAsRead(IQuery& query, const char* column, const Variant& read) {
  // In SQL a comparison with null is not true, so "STATUS = null" would match no row and the
  // guarded update would change nothing. An empty string that was read is handled as null too.
  if (read.IsNull() || (VarTypeIsStr(read.VarType()) && read.TextView().empty()))
    query.And(column, TConditionOperator::coIsNull, Variant(), {});
  else
    query.And(column, TConditionOperator::coEqual, read, {});
}

}  // namespace

// ---------------------------------------------------------------------------
// The document model

TDocumentTables DocumentTablesOf(const Ref<IDataClass>& dataClass) {
  // A class without a root class is taken as its own root. All classes under one root therefore
  // share the same three tables, which is why ReadState also adds a condition on the class.
  const Ref<IDataClass> root = dataClass->GetRootClass();
  const std::string name = (root ? root : dataClass)->GetName();
  return {name, CompanionTableName(name, TCompanionTable::ctVersion),
          CompanionTableName(name, TCompanionTable::ctFile)};
}

// Keeps the low five bits only: 0x25 is stored as 0x05. FileFlagsFromNumber uses the same mask, so
// a flag above the fifth bit would need both masks widened.
int32_t FileFlagsToNumber(TDocumentFileFlags flags) noexcept { return static_cast<int32_t>(flags.Bits() & 0x1F); }

// The cast to unsigned comes before the mask, so a negative number is defined too: -1 gives all
// five flags.
TDocumentFileFlags FileFlagsFromNumber(int64_t number) noexcept {
  return TDocumentFileFlags::FromBits(static_cast<uint64_t>(number) & 0x1F);
}

// Duplicates the file rows of version :VER under version :WVER and keeps every other column, the
// file's ID included. The versions are bound as parameters, but the root name is joined into the
// text, so the caller must have checked that it is an identifier.
std::string CopyFilesStatement(const std::string& root) {
  return "insert into " + root +
         "$F (ID, VER, LINKC, LINKD, NAME, BUILD, ARCHID, FSIZE, FHASH, SHASH, FLAG, SDAT, LWT) "
         "select ID, :WVER, LINKC, LINKD, NAME, BUILD, ARCHID, FSIZE, FHASH, SHASH, FLAG, SDAT, LWT from " +
         root + "$F where VER = :VER ";
}

// Builds the row for the file table. The version comes from the argument, not from the item. The
// thirteen columns are the same ones that CopyFilesStatement lists; a column added here but not
// there would be left out when a check-out copies the files.
std::vector<TParameterRec> FileRowOf(const TFileTransferItem& item, const std::string& versionID) {
  return {{"ID", Variant(item.GetFileID())},
          {"BUILD", Variant(item.GetBuild())},
          {"VER", Variant(versionID)},
          {"LINKC", Variant(item.GetLinkClass())},
          {"LINKD", Variant(item.GetLinkID())},
          {"NAME", Variant(item.GetFileName())},
          {"ARCHID", Variant(item.GetArchiveID())},
          {"FSIZE", Variant(static_cast<int64_t>(item.GetSize()))},
          {"FHASH", Variant(item.GetHash())},
          {"SHASH", Variant(item.GetSignedHash())},
          {"SDAT", Variant::FromDateTime(item.GetSignTime())},
          {"FLAG", Variant(FileFlagsToNumber(item.GetFlags()))},
          {"LWT", Variant::FromDateTime(item.GetLastWriteTime())}};
}

int64_t ValueAsInteger(const Variant& value, int64_t fallback) noexcept {
  try {
    const TVarType type = value.VarType();
    // Tested first, so a boolean gets the fallback even if the ordinal test would accept it.
    if (type == varBoolean) return fallback;
    if (VarTypeIsOrdinal(type)) return value.AsInt64();
    if (VarTypeIsFloat(type)) {
      const double number = std::trunc(value.AsDouble());
      // Converting a double outside the int64 range is undefined behaviour. The bounds lie just
      // inside that range, which ends near 9.22e18, and the finite test catches NaN, which would
      // pass both comparisons.
      if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18) return fallback;
      return static_cast<int64_t>(number);
    }
    if (VarTypeIsStr(type)) {
      const std::string text = value.AsString();
      std::string_view digits(text);
      // std::from_chars accepts a leading minus but not a leading plus.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      int64_t number = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      // The whole text must be used up: "12a" stops at the letter and is not taken as 12. A number
      // too large for 64 bits sets the error and ends at the fallback as well.
      if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return number;
    }
  } catch (...) {
    // Not convertible: the fallback.
  }
  return fallback;
}

// ---------------------------------------------------------------------------
// State and outcomes

int32_t TDocumentService::_CheckoutStatus(TCheckoutOperation operation, const Ref<IData>& state,
                                          const TCheckoutRequest& request) {
  // ReadState also filters by class, so a document of another class under the same root counts as
  // not existing.
  if (!state || state->GetRecordsCount() == 0) return -1;
  // A STATUS that is null or not a number is judged like a stored 0.
  const int64_t status = ValueAsInteger(Value(state, "STATUS"), 0);
  // The callers select different columns: check-in reads no VER and undo no WVERC. The branches of
  // each operation compare only columns that its caller selected; a new comparison here needs its
  // column added there.
  const std::string ver = ClassRowText(Value(state, "VER"));
  const std::string wver = ClassRowText(Value(state, "WVER"));
  const std::string wverc = ClassRowText(Value(state, "WVERC"));
  switch (status) {
    case dsCheckedIn:
      // With V2 stored as current, a request for V2 gives 0, and a request for V1 gives 3, which
      // hands the caller the current record in place of a check-out.
      if (operation == TCheckoutOperation::opCheckOut) return SameText(ver, request.VersionID) ? 0 : 3;
      return 1;
    case dsCheckedOut:
      switch (operation) {
        case TCheckoutOperation::opCheckOut:
          // The holder is compared before the version, so a document held by someone else gives 2
          // whichever working version is named.
          if (!SameText(wverc, request.Caller)) return 2;
          return SameText(wver, request.WorkingVersionID) ? 1 : 4;
        case TCheckoutOperation::opCheckIn:
          if (!SameText(wverc, request.Caller)) return 2;
          // For a check-in the request's VersionID is the working version being checked in, so it
          // is compared with WVER and not with VER.
          return SameText(wver, request.VersionID) ? 0 : 4;
        case TCheckoutOperation::opUndoCheckOut:
          // A working version whose ID is the document's own ID counts as the first version. This
          // must come before the next comparison, which would otherwise accept it and let the undo
          // delete that version's rows.
          if (SameText(wver, request.ID)) return 7;
          return SameText(wver, request.WorkingVersionID) ? 0 : 4;
      }
      return 0;
    // Deleted and finalized documents refuse all three operations alike, whoever asks and
    // whichever version is named.
    case dsDeleted:
      return 6;
    case dsFinalized:
      return 5;
    default:
      return 0;
  }
}

// Turns a code into a return or an exception. For check-out, 1 returns false, 4 returns true and 2
// throws. Check-in and undo can ignore the result, since no row of theirs sets CurrentRecord; for
// them, returning at all means success.
bool TDocumentService::CheckoutOutcome(TCheckoutOperation operation, bool procedurePath, int32_t code,
                                       const Ref<IDataClass>& dataClass) const {
  const TOutcome* outcome = FindOutcome(operation, code);
  // An unknown code means a broken procedure, never a success.
  if (!outcome)
    Refuse(operation, dataClass, TErrorSeverity::esError,
           fmt::format("Unexpected status {} returned by procedure {}.", code, ProcedureOf(operation)));
  if (outcome->Success) return outcome->CurrentRecord;
  TErrorSeverity severity = outcome->Severity;
  const char* message = outcome->ProcedureMessage;
  // Only the check-in rows 3 to 6 have a text of their own for the statement path; the others use
  // the same text on both.
  if (!procedurePath && outcome->StatementMessage) message = outcome->StatementMessage;
  // Undo 4 on the statement path: the working version named is not the
  // document's.
  if (!procedurePath && operation == TCheckoutOperation::opUndoCheckOut && code == 4) {
    severity = TErrorSeverity::esWarning;
    message = "Cannot undo-check-out the document because a newer version exists!";
  }
  // Refuse always throws, so control does not run off the end of this function without a value.
  Refuse(operation, dataClass, severity, message);
}

void TDocumentService::Refuse(TCheckoutOperation operation, const Ref<IDataClass>& dataClass, TErrorSeverity severity,
                              const std::string& message) const {
  throw EServerError(ServiceClassName(), fmt::format("{} {}", MethodOf(operation), dataClass->GetName()), 0, severity,
                     message);
}

// Does nothing here. Each statement path calls it after the state read was accepted and before the
// first write, the interval in which another transaction can still change the row and which the
// guarded updates cover.
void TDocumentService::StateRead(TCheckoutOperation) {}

// The operations call this before they enter the transaction level, so a class without a primary
// storage is refused before anything is read or written.
Ref<IStorage> TDocumentService::RequirePrimaryStorage(const Ref<IDataClass>& dataClass,
                                                      TCheckoutOperation operation) const {
  const Ref<IStorage> primary = dataClass->GetPrimaryStorage();
  if (!primary)
    Refuse(operation, dataClass, TErrorSeverity::esError,
           fmt::format("Data class {} does not have any working storage attached!", dataClass->GetName()));
  return primary;
}

// Runs the procedure with the inputs and returns its STATUS as a code, without judging it; that is
// left to CheckoutOutcome.
int32_t TDocumentService::RunProcedure(const Ref<ITransaction>& transaction, const Ref<IStorage>& primary,
                                       const char* procedure, const std::vector<TParameterRec>& inputs) const {
  const Ref<IParameters> parameters = New<TParameters>();
  for (const TParameterRec& input : inputs) parameters->Add(input.Name, input.Value, false);
  // The procedure answers through this parameter, which is read back from the same list after the
  // call.
  parameters->Add("STATUS", Variant(0), "out");
  transaction->ExecuteProcedure({primary}, procedure, parameters);
  const int64_t status = ValueAsInteger(parameters->Value("STATUS"), 0);
  // Beyond 32 bits no table lists it either.
  return status < std::numeric_limits<int32_t>::min() || status > std::numeric_limits<int32_t>::max()
             ? std::numeric_limits<int32_t>::max()
             : static_cast<int32_t>(status);
}

// Used twice on each statement path: first for the state to judge, then after the guarded update
// to see whether it took. The caller must list every column that it reads from the result.
Ref<IData> TDocumentService::ReadState(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                       const Ref<IStorage>& primary, const std::string& id,
                                       const TArrayString& columns) const {
  const std::string root = DocumentTablesOf(dataClass).Root;
  const Ref<IQuery> query = transaction->Query({primary}, root, "", true);
  query->Where(root + ".ID", TConditionOperator::coEqual, Variant(id), {});
  AndOfClass(*query, dataClass);
  const std::vector<Ref<IData>> results = query->Select(columns);
  // No result set gives nullptr, which Value and _CheckoutStatus treat like a result without rows.
  return results.empty() ? nullptr : results.front();
}

// ---------------------------------------------------------------------------
// Check-out, check-in, undo

Ref<IData> TDocumentService::DocumentCheckOut(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                              const std::string& id, const std::string& versionID,
                                              const std::string& workingVersionID, const std::string&) {
  constexpr TCheckoutOperation operation = TCheckoutOperation::opCheckOut;
  const Ref<IStorage> primary = RequirePrimaryStorage(dataClass, operation);
  // Taken once, so the check-out date on the root row and the creation date on the new version row
  // are equal.
  const TDateTime now = Session()->ServerTime();
  const std::string caller = Session()->Grantee()->GetID();
  const TDocumentTables tables = DocumentTablesOf(dataClass);
  return InTransactionLevel(transaction, [&]() -> Ref<IData> {
    if (tables.Root == kProcedureRoot) {
      // The version ID that the caller asked for is not passed to the procedure. Its STATUS alone
      // decides between the record, null and an exception.
      const int32_t code = RunProcedure(transaction, primary, ProcedureOf(operation),
                                        {{"ID", Variant(id)},
                                         {"WVER", Variant(workingVersionID)},
                                         {"WVERC", Variant(caller)},
                                         {"WVERD", Variant::FromDateTime(now)}});
      return CheckoutOutcome(operation, true, code, dataClass) ? RecordRead(transaction, dataClass, false, id)
                                                               : nullptr;
    }
    // The file table's name reaches the copy statement's text.
    if (!IsQueryIdentifier(tables.Files))
      Refuse(operation, dataClass, TErrorSeverity::esError, fmt::format("Invalid table name \"{}\"", tables.Files));
    // MAJOR and MINOR play no part in the status; they are read for the version row inserted
    // below.
    const Ref<IData> state =
        ReadState(transaction, dataClass, primary, id, {"VER", "WVER", "WVERC", "MAJOR", "MINOR", "STATUS"});
    const int32_t code = _CheckoutStatus(operation, state, {id, versionID, workingVersionID, caller});
    // Codes 3 and 4 leave here with the current record and code 1 leaves just below with null, so
    // only 0 reaches the writes.
    if (CheckoutOutcome(operation, false, code, dataClass)) return RecordRead(transaction, dataClass, false, id);
    // Already checked out by the caller under this working version.
    if (code != 0) return nullptr;
    StateRead(operation);

    // Only while nobody holds the document and its state is as read.
    const Ref<IQuery> claim = transaction->Query({primary}, tables.Root, "", true);
    claim->Where("ID", TConditionOperator::coEqual, Variant(id), {});
    claim->And("WVER", TConditionOperator::coIsNull, Variant(), {});
    AndAsRead(*claim, "STATUS", Value(state, "STATUS"));
    claim->Update(std::vector<TParameterRec>{{"STATUS", Variant(static_cast<int32_t>(dsCheckedOut))},
                                             {"WVER", Variant(workingVersionID)},
                                             {"WVERC", Variant(caller)},
                                             {"WVERD", Variant::FromDateTime(now)}});
    // The update does not tell here whether it matched a row, so the row is read again. If A and B
    // both read the document as free and A's update sets W1, B's condition on WVER no longer
    // holds. B then finds W1 and A instead of its own values and is refused with code 2.
    const Ref<IData> claimed = ReadState(transaction, dataClass, primary, id, {"WVER", "WVERC"});
    if (!SameText(ClassRowText(Value(claimed, "WVER")), workingVersionID) ||
        !SameText(ClassRowText(Value(claimed, "WVERC")), caller))
      CheckoutOutcome(operation, false, 2, dataClass);

    // Inserted only after the claim is confirmed, so the loser of a race leaves no version row.
    // The new version starts one minor step up: 2.3 gives 2.4, and a null MINOR gives 1. VERD and
    // CMNT stay null until check-in fills them.
    transaction->Query({primary}, tables.Versions, "", true)
        ->Insert(std::vector<TParameterRec>{{"ID", Variant(id)},
                                            {"VER", Variant(workingVersionID)},
                                            {"VERC", Variant(caller)},
                                            {"VERCD", Variant::FromDateTime(now)},
                                            {"VERD", Variant::Null()},
                                            {"MAJOR", Value(state, "MAJOR")},
                                            {"MINOR", Variant(ValueAsInteger(Value(state, "MINOR"), 0) + 1)},
                                            {"CMNT", Variant::Null()}});
    // Gives the working version its own copy of the current version's file rows. With V1 current
    // and W1 new, the rows of V1 are repeated under W1, and V1 keeps its own. An undo deletes the
    // copies again.
    transaction->ExecuteSQL(
        {primary}, CopyFilesStatement(tables.Root),
        std::vector<TParameterRec>{{"WVER", Variant(workingVersionID)}, {"VER", Value(state, "VER")}});
    // A fresh check-out returns no record; a record tells the caller that the stored document
    // differs from what was asked for.
    return nullptr;
  });
}

void TDocumentService::DocumentCheckIn(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                       const std::string& id, const std::string& versionID, int32_t versionMajor,
                                       int32_t versionMinor, const std::string& versionComment) {
  constexpr TCheckoutOperation operation = TCheckoutOperation::opCheckIn;
  const Ref<IStorage> primary = RequirePrimaryStorage(dataClass, operation);
  const TDateTime now = Session()->ServerTime();
  const std::string caller = Session()->Grantee()->GetID();
  const TDocumentTables tables = DocumentTablesOf(dataClass);
  InTransactionLevel(transaction, [&] {
    if (tables.Root == kProcedureRoot) {
      const int32_t code = RunProcedure(transaction, primary, ProcedureOf(operation),
                                        {{"ID", Variant(id)},
                                         {"VER", Variant(versionID)},
                                         {"VERC", Variant(caller)},
                                         {"VERD", Variant::FromDateTime(now)},
                                         {"MAJOR", Variant(versionMajor)},
                                         {"MINOR", Variant(versionMinor)},
                                         {"CMNT", Variant(versionComment)}});
      CheckoutOutcome(operation, true, code, dataClass);
      return;
    }
    const Ref<IData> state = ReadState(transaction, dataClass, primary, id, {"WVER", "WVERC", "STATUS"});
    // The working version is left empty because the check-in branches compare VersionID with WVER
    // instead.
    const int32_t code = _CheckoutStatus(operation, state, {id, versionID, "", caller});
    // Returns only for code 0 here, so everything below runs for a document that the caller holds
    // under this version.
    CheckoutOutcome(operation, false, code, dataClass);
    StateRead(operation);

    // Only while the working version is the one read. The writes name the
    // version as stored, which the caller's ID equals ignoring case.
    const Variant working = Value(state, "WVER");
    const Ref<IQuery> release = transaction->Query({primary}, tables.Root, "", true);
    release->Where("ID", TConditionOperator::coEqual, Variant(id), {});
    AndAsRead(*release, "WVER", working);
    // The working version becomes the current one: VER V1 with WVER W1 turns into VER W1 with WVER
    // null. MAJOR and MINOR come from the caller and replace the numbers proposed at check-out.
    release->Update(std::vector<TParameterRec>{{"STATUS", Variant(static_cast<int32_t>(dsCheckedIn))},
                                               {"VER", working},
                                               {"VERC", Variant(caller)},
                                               {"VERD", Variant::FromDateTime(now)},
                                               {"WVER", Variant::Null()},
                                               {"WVERC", Variant::Null()},
                                               {"WVERD", Variant::Null()},
                                               {"MAJOR", Variant(versionMajor)},
                                               {"MINOR", Variant(versionMinor)}});
    // If the guarded update matched no row, the old or a newer WVER, or another VER, is still
    // there, and the check-in ends with code 1 before the version row is touched.
    const Ref<IData> released = ReadState(transaction, dataClass, primary, id, {"VER", "WVER"});
    if (!ClassRowText(Value(released, "WVER")).empty() || !SameText(ClassRowText(Value(released, "VER")), versionID))
      CheckoutOutcome(operation, false, 1, dataClass);

    // Completes the row that check-out inserted, found by its version ID alone. The file rows need
    // no change, since they already carry this ID and become the current version's files with it.
    transaction->Query({primary}, tables.Versions, "", true)
        ->Where("VER", TConditionOperator::coEqual, working, {})
        ->Update(std::vector<TParameterRec>{{"MAJOR", Variant(versionMajor)},
                                            {"MINOR", Variant(versionMinor)},
                                            {"VERD", Variant::FromDateTime(now)},
                                            {"CMNT", Variant(versionComment)}});
  });
}

void TDocumentService::DocumentUndoCheckOut(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                            const std::string& id, const std::string& workingVersionID) {
  constexpr TCheckoutOperation operation = TCheckoutOperation::opUndoCheckOut;
  const Ref<IStorage> primary = RequirePrimaryStorage(dataClass, operation);
  const TDocumentTables tables = DocumentTablesOf(dataClass);
  InTransactionLevel(transaction, [&] {
    if (tables.Root == kProcedureRoot) {
      const int32_t code = RunProcedure(transaction, primary, ProcedureOf(operation),
                                        {{"ID", Variant(id)}, {"WVER", Variant(workingVersionID)}});
      CheckoutOutcome(operation, true, code, dataClass);
      return;
    }
    // VER besides WVER and STATUS: the check below tells this undo
    // from a check-in that ended the same check-out meanwhile.
    const Ref<IData> state = ReadState(transaction, dataClass, primary, id, {"VER", "WVER", "STATUS"});
    // The fields left empty are those that the undo branches do not compare.
    const int32_t code = _CheckoutStatus(operation, state, {id, "", workingVersionID, ""});
    CheckoutOutcome(operation, false, code, dataClass);
    StateRead(operation);

    const Ref<IQuery> release = transaction->Query({primary}, tables.Root, "", true);
    release->Where("ID", TConditionOperator::coEqual, Variant(id), {});
    AndAsRead(*release, "WVER", Value(state, "WVER"));
    // VER, MAJOR and MINOR are not written, so the document falls back to the version that was
    // current before the check-out.
    release->Update(std::vector<TParameterRec>{{"STATUS", Variant(static_cast<int32_t>(dsCheckedIn))},
                                               {"WVER", Variant::Null()},
                                               {"WVERC", Variant::Null()},
                                               {"WVERD", Variant::Null()}});
    // Starting from VER V1 and WVER W1, a completed undo shows V1 and null. A check-in that came
    // first shows W1 and null: WVER alone would look right, and the deletes below would then
    // remove the rows of the version that has just become current.
    const Ref<IData> released = ReadState(transaction, dataClass, primary, id, {"VER", "WVER"});
    if (!ClassRowText(Value(released, "WVER")).empty() ||
        !SameText(ClassRowText(Value(released, "VER")), ClassRowText(Value(state, "VER"))))
      CheckoutOutcome(operation, false, 1, dataClass);

    // Runs only after the release is confirmed, and deletes the file rows before the version row
    // they belong to. The ID comes from the first read, because the root row's WVER is null by
    // now.
    for (const std::string& table : {tables.Files, tables.Versions})
      transaction->Query({primary}, table, "", true)
          ->Where("VER", TConditionOperator::coEqual, Value(state, "WVER"), {})
          ->Delete();
  });
}

}  // namespace kz
