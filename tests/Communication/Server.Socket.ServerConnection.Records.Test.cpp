// The record requests of the connection, driven through the dispatcher with
// the real request objects against a session that records the arguments
// each record operation receives, over a registry with one class.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FamilyTestSupport.h"
#include "Common.Attributes.h"
#include "Common.Data.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.Serialization.h"
#include "Common.Streams.h"
#include "Common.Utils.h"
#include "ErrorText.h"
#include "Server.Socket.ServerConnection.h"
#include "Server.Socket.h"
#include "Socket.HTTP.h"
#include "Socket.Request.h"
#include "Socket.Server.MIME.h"

namespace kz::testing {
namespace {

// Sends numbered record requests through ProcessRequest of a connection and checks what reaches
// the session behind it. RecordingSession turns each record call into one line of text, so a test
// compares a whole call, arguments included, with one expected string. Native builds a request,
// runs it and returns the answer, and Outcome reduces such a run to the single recorded call or
// the error description. Tests set the session's answer fields before a request and read fCalls,
// fLastTransaction and fFreshTransactions after it. The call list and the counter run on between
// requests, so a test clears them, compares differences or expects the running total.
constexpr const char* kClassError = "Mandatory parameter CLS is missing!";
// The error for a null key in a handler that converts it straight to text. Handlers that let a
// null ID pass as empty text reach the session instead, so this message tells the two ways of
// reading apart.
constexpr const char* kNullText = "Could not convert variant of type (Null) into type (UnicodeString)";

// Records "Operation argument ..." per record operation with the
// transaction it ran in; reads answer what the test set.
class RecordingSession final : public FakeServerSessionBase {
 public:
  // Hands out the list itself, so a transaction a test appends to fTransactions can be found by
  // the id in a request.
  Ref<ITransactions> Transactions() override { return fTransactions; }
  // Counts each demand for a new transaction. The number given is always 0, so tests tell a fresh
  // transaction from a listed one by this counter and by the object's address, not by its number.
  Ref<ITransaction> AcquireTransaction() override {
    ++fFreshTransactions;
    return New<NumberedTransaction>(0);
  }

  // Condition and sorting are noted just as present or absent, because the tests check that the
  // keys became objects, not what these contain. The answer is a copy of fRecordSets, null entries
  // included, so the handler has to cope with them.
  std::vector<Ref<IData>> RecordsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      const Ref<IStorage>& storage, bool archive, const Ref<ICondition>& condition,
                                      const Ref<ISorting>& sort, int32_t maxCount, bool security) override {
    Note(transaction,
         fmt::format("RecordsRead {} storage={} archive={} condition={} sort={} max={} security={}", Name(dataClass),
                     Name(storage), archive, Has(condition), Has(sort), maxCount, security));
    return fRecordSets;
  }
  // The two RecordRead overloads differ in the third argument. The word "storage=" or "archive="
  // in the noted text shows which of them the handler picked.
  Ref<IData> RecordRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                        const Ref<IStorage>& storage, const std::string& id) override {
    Note(transaction, fmt::format("RecordRead {} storage={} id={}", Name(dataClass), Name(storage), id));
    return fRecordSet;
  }
  Ref<IData> RecordRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, bool archive,
                        const std::string& id) override {
    Note(transaction, fmt::format("RecordRead {} archive={} id={}", Name(dataClass), archive, id));
    return fRecordSet;
  }
  Ref<IData> RemarksRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                         const Ref<IStorage>& storage, const std::string& id) override {
    Note(transaction, fmt::format("RemarksRead {} storage={} id={}", Name(dataClass), Name(storage), id));
    return fRecordSet;
  }
  // Fields shrink to their count and changes to their log ID, which is enough to prove that the
  // objects arrived. A null pointer gives "none", while an empty field list would give "0".
  void RecordAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                 const Ref<IParameters>& fields, const Ref<ILogAttributes>& changes) override {
    Note(transaction,
         fmt::format("RecordAdd {} id={} fields={} changes={}", Name(dataClass), id, Count(fields), LogID(changes)));
  }
  void RecordEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                  const Ref<IParameters>& fields, bool unlock, const Ref<ILogAttributes>& changes) override {
    Note(transaction, fmt::format("RecordEdit {} id={} fields={} unlock={} changes={}", Name(dataClass), id,
                                  Count(fields), unlock, LogID(changes)));
  }
  void RecordDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                    bool unlock, const Ref<ILogAttributes>& changes) override {
    Note(transaction,
         fmt::format("RecordDelete {} id={} unlock={} changes={}", Name(dataClass), id, unlock, LogID(changes)));
  }
  void RecordReplace(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                     const std::string& newID, bool takeOver) override {
    Note(transaction, fmt::format("RecordReplace {} id={} new={} takeover={}", Name(dataClass), id, newID, takeOver));
  }
  void RecordMarkAsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                        TDateTime date) override {
    Note(transaction, fmt::format("RecordMarkAsRead {} id={} date={}", Name(dataClass), id, date));
  }
  void RecordFinalize(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                      const std::string& id) override {
    Note(transaction, fmt::format("RecordFinalize {} id={}", Name(dataClass), id));
  }
  void RemarkAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                 TDateTime date, const std::string& text) override {
    Note(transaction, fmt::format("RemarkAdd {} id={} date={} note={}", Name(dataClass), id, date, text));
  }
  void RemarkDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                    TDateTime date) override {
    Note(transaction, fmt::format("RemarkDelete {} id={} date={}", Name(dataClass), id, date));
  }
  // Lock operations get no transaction, so a null one is noted and fLastTransaction is reset. The
  // count has to be taken before LockAnswer, which may empty the same list; in the other order the
  // text would read "locks=0".
  bool RecordsLock(const Ref<IRecordLockInfos>& locks) override {
    Note(nullptr, fmt::format("RecordsLock locks={}", locks->Count()));
    return LockAnswer(locks);
  }
  bool RecordsUnlock(bool force, const Ref<IRecordLockInfos>& locks) override {
    Note(nullptr, fmt::format("RecordsUnlock force={} locks={}", force, locks->Count()));
    return LockAnswer(locks);
  }

  // One text per call, in call order. Nothing in the session clears it.
  std::vector<std::string> fCalls;
  // Holds a reference and not a bare address, so the object a test compares after the request is
  // still the one the operation ran in.
  Ref<ITransaction> fLastTransaction;
  // Never reset by the session; a test expects 0 for its whole run or takes the difference around
  // one request.
  int fFreshTransactions = 0;
  Ref<TServerTransactions> fTransactions = New<TServerTransactions>();
  // The answer of RecordsRead, handed on in this order.
  std::vector<Ref<IData>> fRecordSets;
  // Shared by both RecordRead overloads and RemarksRead; null stands for a record that was not
  // found.
  Ref<IData> fRecordSet;
  // The lock operations empty the list first when fLocksTaken is set, and
  // raise when fLockFailure is.
  bool fLocksTaken = false;
  // Checked before fLocksTaken, so when both are set the operation raises and the list keeps its
  // entries.
  bool fLockFailure = false;

 private:
  // The one place that records, which keeps the last transaction and the last text in step. The
  // text is taken by value and moved, since callers pass a temporary.
  void Note(const Ref<ITransaction>& transaction, std::string call) {
    fLastTransaction = transaction;
    fCalls.push_back(std::move(call));
  }
  // Works on the caller's own list, which is how the handler learns what is left. True comes with
  // an emptied list, false with an untouched one.
  bool LockAnswer(const Ref<IRecordLockInfos>& locks) {
    // By now the call has been noted, so a lock failure leaves an entry in fCalls. Outcome expects
    // no call beside an error, which is why the failure test goes through Native.
    if (fLockFailure) throw EServerError("Record is locked by another user");
    if (fLocksTaken) locks->Clear();
    return fLocksTaken;
  }
  // These helpers give "none" for a null pointer, so an expected text can state that a handler
  // passed no object.
  static std::string Name(const Ref<IDataClass>& dataClass) { return dataClass ? dataClass->GetName() : "none"; }
  static std::string Name(const Ref<IStorage>& storage) { return storage ? storage->GetName() : "none"; }
  static const char* Has(const Ref<IInterface>& object) { return object ? "yes" : "none"; }
  static std::string Count(const Ref<IParameters>& fields) { return fields ? std::to_string(fields->Count()) : "none"; }
  static std::string LogID(const Ref<ILogAttributes>& changes) { return changes ? changes->GetLogID() : "none"; }
};

// Builds the text a client sends under "locks", with IDs counted from 1 and padded to 32
// hexadecimal digits. For a count of 2 the second entry's ID is 31 zeros followed by 2, which lets
// a test recognise the entry when it comes back.
std::string LocksText(int32_t count) {
  const Ref<TRecordLockInfos> locks = New<TRecordLockInfos>();
  for (int32_t i = 0; i < count; ++i) {
    // The list makes the entry and gives out a plain pointer to fill in; the entry stays with the
    // list.
    IRecordLockInfo* lock = locks->Add();
    lock->SetCls("Invoice");
    lock->SetID(fmt::format("{:032X}", i + 1));
  }
  return locks->ToString();
}

// Sets up a connection and a recording session through the base, with "Invoice" as the one class
// in the registry. Any other class name is therefore unknown to the requests.
class RecordRequestsTest : public TFamilyTest<RecordingSession> {
 protected:
  // The second Ref takes its own reference from the plain pointer before the temporary from New
  // goes away at the end of the expression.
  RecordRequestsTest() : TFamilyTest(Ref<IDataClass>(New<ArchivedClass>("Invoice").get())) {}

  // Runs one request over the native protocol without a socket. A transaction id of 0, the
  // default, names no listed transaction in these tests, so such a request gets a fresh one if it
  // needs any.
  TAnswer Native(int32_t number, const Params& params, int64_t transactionID = 0) {
    TSocketRequest request;
    request.SetRequestID(number);
    request.SetTID(transactionID);
    for (const auto& [name, value] : params) request.AddParam(name, value);
    TSocketResponse response;
    connection->ProcessRequest(request, response);
    const TAnswer answer = AnswerOf(response);
    // Set anew by each request, so it is null when the answer carried no list and cannot show one
    // left from an earlier request. The reference outlives the response, which goes away when
    // Native returns.
    lastLocks = response.GetResults().Exists("locks")
                    ? Supports<IRecordLockInfos>(response.Result("locks").AsInterface())
                    : nullptr;
    return answer;
  }
  // The session's only call, or the description of the error.
  std::string Outcome(int32_t number, const Params& params) {
    // Without this, calls from an earlier row would be counted and the result would read "2 calls"
    // instead of the text.
    session->fCalls.clear();
    const TAnswer answer = Native(number, params);
    if (!answer.error.empty()) {
      // A request that fails on its keys must not have touched the session, so each handler has to
      // convert everything it needs before it calls a record operation.
      EXPECT_TRUE(session->fCalls.empty()) << number << ": " << answer.error;
      return answer.Description();
    }
    // Any count but one gives a text such as "0 calls", which matches no expected outcome and
    // shows the count in the failure message.
    return session->fCalls.size() == 1 ? session->fCalls.front() : fmt::format("{} calls", session->fCalls.size());
  }

  Ref<IRecordLockInfos> lastLocks;
  // Needed to construct the HTTP response; native requests do without it.
  TMimeTable mime;
};

const Variant kInvoice("Invoice");

// Every request on one class checks it before it takes a transaction or
// reads another key: a bad "maxRecordsCount" or a missing "ID" is never
// reached.
TEST_F(RecordRequestsTest, ClassIsCheckedBeforeAnythingElse) {
  // Neither text converts to a number or a date. A handler that read them ahead of the class would
  // answer a conversion error instead of the expected description.
  const Params bad = {{"maxRecordsCount", Variant("x")}, {"DAT", Variant("x")}};
  // The numbers whose handlers work on a class. The lock requests 117 and 118 are left out because
  // they do not check it.
  for (const int32_t number : {100, 101, 109, 110, 111, 112, 113, 115, 116, 119, 121}) {
    SCOPED_TRACE(number);
    // Two ways to fail: no class name at all, and a name the registry does not know. The messages
    // differ, so each is paired with its own.
    for (const auto& [cls, description] : {std::pair<Params, std::string>{{}, kClassError},
                                           {{{"CLS", Variant("Nope")}}, "Data class Nope does not exist!"}}) {
      Params params = cls;
      params.insert(params.end(), bad.begin(), bad.end());
      session->fCalls.clear();
      const TAnswer answer = Native(number, params);
      EXPECT_EQ(ErrorTextValue(answer.error, "ExceptionClass"), "EServerError");
      EXPECT_EQ(ErrorTextValue(answer.error, "Class"), "TKzSocketServerConnection");
      EXPECT_EQ(ErrorTextValue(answer.error, "Method"), "ServerSession.ProcessRecordRequests");
      EXPECT_EQ(ErrorTextValue(answer.error, "ErrorCode"), "0");
      EXPECT_EQ(ErrorTextValue(answer.error, "Severity"), "esError");
      EXPECT_EQ(answer.Description(), description);
      EXPECT_TRUE(session->fCalls.empty());
      // The counter is not reset between rounds, so 0 here covers all requests sent so far.
      EXPECT_EQ(session->fFreshTransactions, 0);
    }
  }
  // A class that exists lets the request go on to its own keys.
  EXPECT_EQ(Native(121, {{"CLS", Variant("invoice")}}).error, "Mandatory parameter ID is missing");
}

// The class name is converted before the number is looked at, so a null
// one fails even where no class is used.
TEST_F(RecordRequestsTest, NullClassNameFailsForEveryNumber) {
  // A mix of one class request, both lock requests and two numbers without a handler. The list of
  // locks is sent along so that 117 and 118 cannot fail for want of it.
  for (const int32_t number : {109, 117, 118, 105, 139})
    EXPECT_EQ(Native(number, {{"CLS", Variant::Null()}, {"locks", Variant(LocksText(1))}}).Description(), kNullText)
        << number;
  EXPECT_TRUE(session->fCalls.empty());
}

TEST_F(RecordRequestsTest, NumbersWithoutHandlerDoNothing) {
  // Numbers in the gaps between the handled ones and beyond them. Each runs once without keys and
  // once with valid ones: the first shows that no key is demanded, the second that usable keys
  // start nothing.
  for (const int32_t number : {99, 102, 105, 108, 114, 120, 122, 130, 139, 149})
    for (const Params& params : {Params{}, Params{{"CLS", kInvoice}, {"ID", Variant("R1")}}}) {
      const TAnswer answer = Native(number, params);
      EXPECT_EQ(answer.error, "") << number;
      // The results compared here leave out "success", so an empty list means that the handler
      // added nothing of its own.
      EXPECT_TRUE(answer.results.empty()) << number;
      EXPECT_EQ(answer.payloads, 0) << number;
    }
  EXPECT_TRUE(session->fCalls.empty());
  EXPECT_EQ(session->fFreshTransactions, 0);
}

// Each returned record set is one payload, in the order returned, in the
// connection's format: binary and marked encoded natively, JSON and not
// marked over HTTP. Nothing goes into the results.
TEST_F(RecordRequestsTest, RecordSetsTravelAsPayloadsInTheConnectionsFormat) {
  // The row counts 1 and 2 identify the sets, and the null between them must be skipped. Two
  // payloads remain, and payload i has to hold i + 1 rows.
  session->fRecordSets = {RecordSet(1), nullptr, RecordSet(2)};

  // Built by hand rather than with Native, because the checks need the payload objects and not
  // just their number.
  TSocketRequest request;
  request.SetRequestID(109);
  request.AddParam("CLS", kInvoice);
  TSocketResponse native;
  connection->ProcessRequest(request, native);
  ASSERT_EQ(native.GetData().Count(), 2);
  EXPECT_EQ(native.GetResults().Count(), 1) << "only success";
  for (int32_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(native.GetData().Get(i)->GetEncoded());
    EXPECT_EQ(RowsOf(*native.GetData().Get(i), TDataSerializationFormat::dsfBinary), i + 1);
  }

  // The same connection and the same prepared sets go on to HTTP, so any difference in the answer
  // comes from the protocol.
  connection->SetIsHTTP(true);
  THTTPRequest http;
  // An HTTP request names its operation by path instead of by number.
  http.SetDocument("/record/read");
  http.GetParams().Add("CLS", kInvoice);
  TDiscardedOutput output;
  THTTPResponse web(output, http, mime);
  connection->ProcessRequest(http, web);
  ASSERT_EQ(web.GetData().Count(), 2);
  // Unlike the native answer, which carries "success", an HTTP answer has no result entry here.
  EXPECT_EQ(web.GetResults().Count(), 0);
  for (int32_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(web.GetData().Get(i)->GetEncoded());
    EXPECT_EQ(RowsOf(*web.GetData().Get(i), TDataSerializationFormat::dsfJson), i + 1);
  }
}

// Separates an empty record set from no record set: RecordSet(0) still travels as one payload, so
// the client gets its columns, while null sends nothing and is not an error.
TEST_F(RecordRequestsTest, PayloadCountFollowsWhatTheReadReturned) {
  const Params get = {{"CLS", kInvoice}, {"ID", Variant("R1")}};
  const struct {
    int32_t number;
    Params params;
    std::vector<Ref<IData>> sets;  // the answer of RecordsRead
    Ref<IData> set;                // the answer of RecordRead and RemarksRead
    int32_t payloads;
  } cases[] = {
      {109, {{"CLS", kInvoice}}, {}, nullptr, 0},
      {109, {{"CLS", kInvoice}}, {nullptr}, nullptr, 0},
      {121, get, {}, RecordSet(0), 1},
      {121, get, {}, nullptr, 0},
      {113, get, {}, RecordSet(0), 1},
      {113, get, {}, nullptr, 0},
  };
  for (const auto& c : cases) {
    // Both answer fields are set for each row, so a set from the row before cannot slip into a
    // request that should find none.
    session->fRecordSets = c.sets;
    session->fRecordSet = c.set;
    const TAnswer answer = Native(c.number, c.params);
    EXPECT_EQ(answer.error, "") << c.number;
    EXPECT_EQ(answer.payloads, c.payloads) << c.number;
    EXPECT_TRUE(answer.results.empty()) << c.number;
  }
}

// How each handler converts its keys and what it passes for a missing one.
TEST_F(RecordRequestsTest, KeysAreConvertedAndDefaultedPerHandler) {
  // Two entries, which is what "fields=2" in the RecordAdd row stands for.
  const Ref<TParameters> fields = New<TParameters>();
  fields->Add("NAME", Variant("n"));
  fields->Add("TOTAL", Variant(int32_t(3)));
  const Ref<TLogAttributes> changes = New<TLogAttributes>();
  changes->SetLogID("L1");
  const Ref<TSorting> sort = New<TSorting>();
  sort->Add("NAME", "ASC");
  const Variant null = Variant::Null();
  // The whole part counts days and the fraction is the time of day, so the half shows that a
  // handler keeps the time instead of cutting the value to a date.
  const Variant day = Variant::FromDateTime(45000.5);
  // Puts the class in front of the row's own keys. The lock rows are written out in full because
  // they need no class.
  const auto with = [](Params extra) {
    Params params = {{"CLS", kInvoice}};
    params.insert(params.end(), extra.begin(), extra.end());
    return params;
  };
  const std::string read = "RecordsRead Invoice storage=none archive=";
  // Each outcome is either the full recorded call or the error description. An unsuitable value is
  // not always an error: includeArchive sent as the integer 1 leaves the flag at false, whereas
  // maxRecordsCount sent as "many" fails. A changed default or conversion therefore shows up as a
  // different text in one row.
  const struct {
    int32_t number;
    Params params;
    std::string outcome;
  } cases[] = {
      // 109: includeArchive reads Booleans and texts only; storage by name.
      {109, with({}), read + "false condition=none sort=none max=0 security=true"},
      {109, with({{"includeArchive", Variant(int32_t(1))}}),
       read + "false condition=none sort=none max=0 security=true"},
      {109, with({{"includeArchive", Variant("T")}}), read + "true condition=none sort=none max=0 security=true"},
      {109, with({{"includeArchive", Variant(true)}}), read + "true condition=none sort=none max=0 security=true"},
      {109,
       with({{"storage", Variant("Archive")},
             {"condition", Variant(ObjectText(New<TCondition>().get()))},
             {"sort", Variant(ObjectText(sort.get()))},
             {"maxRecordsCount", Variant("25")},
             {"security", Variant(false)}}),
       "RecordsRead Invoice storage=Archive archive=false condition=yes sort=yes max=25 security=false"},
      {109, with({{"storage", Variant("Elsewhere")}}), read + "false condition=none sort=none max=0 security=true"},
      {109, with({{"maxRecordsCount", Variant("many")}}),
       "Could not convert variant of type (UnicodeString) into type (Integer)"},
      // 121: with "storage" the archive flag is not read.
      {121, with({{"ID", Variant("r1")}, {"includeArchive", Variant(int32_t(1))}}),
       "RecordRead Invoice archive=false id=r1"},
      {121, with({{"ID", Variant("r1")}, {"includeArchive", Variant("T")}}), "RecordRead Invoice archive=true id=r1"},
      {121, with({{"ID", Variant("r1")}, {"storage", Variant("Archive")}, {"includeArchive", Variant("x")}}),
       "RecordRead Invoice storage=Archive id=r1"},
      // 113: no storage name finds no storage.
      {113, with({{"ID", Variant("r1")}}), "RemarksRead Invoice storage=none id=r1"},
      {113, with({{"ID", Variant("r1")}, {"storage", Variant("Archive")}}),
       "RemarksRead Invoice storage=Archive id=r1"},
      // 100, 101: ID as direct text; objects none when missing.
      {100, with({{"ID", null}}), kNullText},
      {101, with({{"ID", null}}), kNullText},
      {100, with({{"ID", Variant("r1")}}), "RecordAdd Invoice id=r1 fields=none changes=none"},
      {100,
       with({{"ID", Variant("r1")},
             {"fields", Variant(ObjectText(fields.get()))},
             {"changedFields", Variant(changes->ToString(false))}}),
       "RecordAdd Invoice id=r1 fields=2 changes=L1"},
      {101, with({{"ID", Variant("r1")}}), "RecordEdit Invoice id=r1 fields=none unlock=true changes=none"},
      {101, with({{"ID", Variant("r1")}, {"unlock", Variant("False")}}),
       "RecordEdit Invoice id=r1 fields=none unlock=false changes=none"},
      {101, with({{"ID", Variant("r1")}, {"unlock", Variant("maybe")}}),
       "Could not convert variant of type (UnicodeString) into type (Boolean)"},
      // The others read ID by the blank-value rule.
      {110, with({{"ID", null}}), "RecordDelete Invoice id= unlock=true changes=none"},
      {110, with({{"ID", Variant("r1")}, {"unlock", Variant(false)}}),
       "RecordDelete Invoice id=r1 unlock=false changes=none"},
      {111, with({{"ID", null}, {"DAT", day}, {"NOTE", Variant("seen")}}),
       "RemarkAdd Invoice id= date=45000.5 note=seen"},
      {111, with({{"ID", Variant("r1")}, {"DAT", day}}), "Mandatory parameter NOTE is missing"},
      {111, with({{"DAT", day}}), "Mandatory parameter ID is missing"},
      {111, with({{"ID", Variant("r1")}, {"DAT", day}, {"NOTE", null}}), kNullText},
      {111, with({{"ID", Variant("r1")}, {"DAT", Variant("soon")}, {"NOTE", Variant("x")}}),
       "Could not convert variant of type (UnicodeString) into type (Date)"},
      {112, with({{"ID", null}, {"DAT", day}}), "RemarkDelete Invoice id= date=45000.5"},
      {115, with({{"ID", null}, {"NEW_ID", Variant("r2")}, {"takeoverDetails", Variant(true)}}),
       "RecordReplace Invoice id= new=r2 takeover=true"},
      {115, with({{"ID", Variant("r1")}, {"NEW_ID", Variant("r2")}}), "Mandatory parameter takeoverDetails is missing"},
      {116, with({{"ID", null}}), "RecordMarkAsRead Invoice id= date=0"},
      {116, with({{"ID", Variant("r1")}, {"ACSDAT", day}}), "RecordMarkAsRead Invoice id=r1 date=45000.5"},
      {119, with({{"ID", null}}), "RecordFinalize Invoice id="},
      {119, with({{"ID", Variant("")}}), "RecordFinalize Invoice id="},
      // 118: force is false unless sent.
      {118, {{"locks", Variant(LocksText(1))}}, "RecordsUnlock force=false locks=1"},
      {118, {{"locks", Variant(LocksText(2))}, {"force", Variant(true)}}, "RecordsUnlock force=true locks=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.number, c.params), c.outcome) << c.number;
}

// The lock requests skip the class check and the transaction, need their
// list, and answer the list only when it still holds entries.
TEST_F(RecordRequestsTest, LockRequestsNeedTheirListAndAnswerWhatIsLeft) {
  // The class and the force flag are both present, so the list is the one thing that can be
  // lacking.
  for (const int32_t number : {117, 118}) {
    const TAnswer answer = Native(number, {{"CLS", kInvoice}, {"force", Variant(true)}});
    EXPECT_EQ(ErrorTextValue(answer.error, "ExceptionClass"), "EServerError") << number;
    EXPECT_EQ(answer.Description(), "Mandatory parameter locks is missing!") << number;
  }
  EXPECT_TRUE(session->fCalls.empty());

  const struct {
    int32_t number;
    bool taken;  // the session took every lock (and emptied the list)
    std::vector<std::string> results;
  } cases[] = {
      {117, true, {"locked"}},
      {117, false, {"locked", "locks"}},
      {118, true, {"unlocked"}},
      {118, false, {"unlocked", "locks"}},
  };
  for (const auto& c : cases) {
    session->fLocksTaken = c.taken;
    // A class of no name in the registry does not stop a lock request.
    const TAnswer answer = Native(c.number, {{"CLS", Variant("Nope")}, {"locks", Variant(LocksText(2))}});
    EXPECT_EQ(answer.error, "") << c.number;
    // Compared as an ordered list, so the flag has to come first and the remaining locks after it.
    EXPECT_EQ(answer.results, c.results) << c.number;
    EXPECT_EQ(answer.payloads, 0);
    if (!c.taken) {
      // Stops the test here on null, since the next two checks use the pointer.
      ASSERT_TRUE(lastLocks) << c.number;
      EXPECT_EQ(lastLocks->Count(), 2);
      // Index 1 is the second entry, whose ID LocksText made from the number 2; the rest of the
      // list came back unchanged and in order.
      EXPECT_EQ(lastLocks->Get(1)->GetID(), fmt::format("{:032X}", 2));
    }
  }
  EXPECT_EQ(session->fFreshTransactions, 0);
  // Four rows with one call each and no clearing between them; the two refused requests before
  // them added none.
  EXPECT_EQ(session->fCalls.size(), 4u);

  // fLocksTaken is still false from the last row, but that has no effect since the failure is
  // raised first.
  session->fLockFailure = true;
  for (const int32_t number : {117, 118}) {
    const TAnswer answer = Native(number, {{"locks", Variant(LocksText(1))}});
    EXPECT_EQ(answer.Description(), "Record is locked by another user") << number;
    // An answer with an error must not also say "locked" or "unlocked", or a client could take the
    // locks as held.
    EXPECT_TRUE(answer.results.empty()) << number;
  }
}

// A request runs in the session's open transaction that its id names, and
// otherwise in a fresh one.
TEST_F(RecordRequestsTest, TransactionIdChoosesTheOpenTransactionOrAFreshOne) {
  // The number is what a request names as its transaction id, so 42 must find this object.
  const Ref<ITransaction> open(New<NumberedTransaction>(42).get());
  session->fTransactions->Append(open);
  const struct {
    // 42 is listed, 7 names a transaction the session does not have, and 0 is what a request sends
    // when it names none. The last two both lead to a fresh transaction instead of an error.
    int64_t id;
    bool joinsOpen;
  } cases[] = {{42, true}, {7, false}, {0, false}};
  for (const auto& c : cases) {
    // The counter runs on through the rows, so just the growth during this one request counts.
    const int fresh = session->fFreshTransactions;
    EXPECT_EQ(Native(119, {{"CLS", kInvoice}, {"ID", Variant("r1")}}, c.id).error, "");
    // Compares addresses, because the request has to run in this very object and not in another
    // one with the same number.
    EXPECT_EQ(session->fLastTransaction.get() == open.get(), c.joinsOpen) << c.id;
    EXPECT_EQ(session->fFreshTransactions - fresh, c.joinsOpen ? 0 : 1) << c.id;
  }
  EXPECT_EQ(session->fTransactions->Count(), 1) << "the open transaction stays listed";
}

}  // namespace
}  // namespace kz::testing
