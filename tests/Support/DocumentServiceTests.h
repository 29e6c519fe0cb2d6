// The document service's check-out tests, written once and run on every
// database: a fixture derives from its database's test base and from
// TDocumentServiceTests, calls Open with its storage factory in SetUp and
// Close in TearDown, and expands KZ_DOCUMENT_SERVICE_TESTS(fixture). One
// storage with the document root DOCS (classes LETTERS and MEMOS below it)
// for the statement path, and, where a test needs it, the root SYS$DATA
// (class SYSDOCS below it) with the shipped procedures or test procedures
// for the procedure path. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Server.Service.Document.h"
#include "Server.Service.Storage.h"
#include "ServiceTestServer.h"

namespace kz::testing {

// The tests are ordinary protected methods, and the macros at the end wrap each listed one in a
// TEST_F that calls it on the fixture, so they share the harness, storage and class references
// kept in the fields. A test seeds rows through the harness, calls the service as alice or bob,
// and compares the stored rows as text, mostly with Rows and Snapshot. Open has to run before
// anything else here, because the helpers dereference what it creates. The clock is fixed and
// refusals are turned into strings, so whole outcomes can be compared with plain equality.
class TDocumentServiceTests {
 protected:
  using DataType = TDataClassField::DataType;
  using Lines = std::vector<std::string>;
  using TOperation = TDocumentService::TCheckoutOperation;

  static constexpr const char* kAlice = "A11CE000000000000000000000000000";
  static constexpr const char* kBob = "B0B00000000000000000000000000000";
  static constexpr const char* kDocument = "D0C00000000000000000000000000001";
  // Starts with B while the document IDs start with D, so in the sorted output of Rows the working
  // version's line precedes the base version's. The expected lists below depend on that order.
  static constexpr const char* kWorking = "B0220000000000000000000000000001";
  static constexpr const char* kSecondWorking = "B0220000000000000000000000000002";
  // Names no row until a test inserts one under it. Two tests do so later on, which is why this ID
  // must not be taken as absent throughout.
  static constexpr const char* kUnknown = "D0C00000000000000000000000000099";
  static constexpr const char* kAddedCheckedOut = "D0C00000000000000000000000000002";
  static constexpr int32_t kDocumentClass = 0x200;
  // 2026-12-01 12:00 UTC.
  static constexpr TDateTime kNow = 46357.5;

  // DOCS is created before LETTERS and MEMOS, which name it as their parent. The companion tables
  // come last of the schema steps, since they are written for a root that exists and into fMain.
  void Open(TServiceTestServer::StorageFactory newStorage) {
    fHarness = std::make_unique<TServiceTestServer>(std::move(newStorage));
    fMain = H().NewStorage("MAIN");
    // Two check-outs at once need a driver each.
    fMain->GetDataStorage()->SetPoolSize(2);
    fDocs = AddRoot("DOCS");
    fLetters = H().AddClass("LETTERS", std::vector<std::string>{"TOPIC"}, kDocumentClass, "DOCS");
    fMemos = H().AddClass("MEMOS", std::vector<std::string>{"TOPIC"}, kDocumentClass, "DOCS");
    for (const Ref<IDataClass>& dataClass : {fDocs, fLetters, fMemos}) H().Attach(dataClass, fMain);
    Companions("DOCS");
    // Session gives the user sessions the same constant clock, so a date written by a check-out or
    // check-in can be compared exactly with Now().
    H().Root()->fClock = [] { return kNow; };
  }
  // Does nothing when Open never got as far as creating the harness, so TearDown may call it after
  // a failed SetUp, and a second call is harmless too.
  void Close() {
    if (fHarness) fHarness->Close();
    fHarness.reset();
  }
  TServiceTestServer& H() { return *fHarness; }

  // A document root with the record system and version columns.
  Ref<IDataClass> AddRoot(const std::string& name) {
    // A root takes a full class definition, because it carries the system and version columns that
    // AddDocument fills. The classes below it are declared with just their own column, TOPIC.
    TClassDefinition root;
    TServiceTestServer::AddDocumentRootFields(root);
    return H().AddClass(name, root, kDocumentClass);
  }
  // The version and file tables of the root, as the storage service makes
  // them.
  void Companions(const std::string& root) {
    // Writes the tables that AddDocument and Snapshot address as root + "$V" and root + "$F", so a
    // root needs this call before either helper is used on it.
    New<TStorageService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()))->DocumentSchema(fMain, root)->Write();
  }
  // SYS$DATA with its companion tables and the class SYSDOCS below it.
  void AddSystemRoot() {
    // Until this has run, fSystem and fSystemDocs are null, so a test that uses them calls it
    // first.
    fSystem = AddRoot("SYS$DATA");
    fSystemDocs = H().AddClass("SYSDOCS", std::vector<std::string>{"TOPIC"}, kDocumentClass, "SYS$DATA");
    for (const Ref<IDataClass>& dataClass : {fSystem, fSystemDocs}) H().Attach(dataClass, fMain);
    Companions("SYS$DATA");
  }
  // Lower-cased so that the comparison with "firebird" does not depend on how the driver spells
  // its kind.
  std::string Kind() {
    return AsciiLowerCase(Supports<IServerDataStorage>(fMain->GetDataStorage())->AcquireTransaction(nullptr)->Kind());
  }
  void Ddl(const std::string& statement) {
    // DDL on a driver transaction of its own, outside any distributed branch.
    Supports<IServerDataStorage>(fMain->GetDataStorage())->AcquireTransaction(nullptr)->ExecuteDDL(statement, nullptr);
  }
  // The three shipped procedures of the storage's database kind.
  void ShippedProcedures() {
    for (const char* name : {"CHECKOUT", "CHECKIN", "UNDOCHECKOUT"})
      Ddl(TServiceTestServer::ShippedStatement(Kind(), std::string(" procedure ") + name + " "));
  }

  // A checked-in document of `cls` at version 1.0 (its first, ID = the
  // document's) with two files; `status` and `wver` as given.
  void AddDocument(const Ref<IDataClass>& root, const std::string& cls, const std::string& id, int32_t status = 0,
                   const std::string& wver = "") {
    const std::string name = root->GetName();
    // The first version reuses the document's ID, so ID and VER are equal here. The date 1.0 is
    // the one Earlier() renders, far from kNow, which lets a test tell an untouched date from a
    // newly written one.
    std::vector<TParameterRec> row{{"ID", Variant(id)},         {"CLS", Variant(cls)},
                                   {"STATUS", Variant(status)}, {"VER", Variant(id)},
                                   {"VERC", Variant(kAlice)},   {"VERD", Variant::FromDateTime(1.0)},
                                   {"MAJOR", Variant(1)},       {"MINOR", Variant(0)}};
    // WVERD is left unset. Passing the document's own ID as `wver` with status 1 gives a document
    // added checked out: its working version is also its first and only one.
    if (!wver.empty()) row.insert(row.end(), {{"WVER", Variant(wver)}, {"WVERC", Variant(kAlice)}});
    H().Insert(fMain, name, row);
    // A document of a subclass is spread over two tables joined by ID, the root's row and the
    // class's own row. For a document of the root class itself the root row is the whole record.
    if (cls != name) H().Insert(fMain, cls, {{"ID", Variant(id)}, {"TOPIC", Variant("t")}});
    // CMNT is not given, so this row reads back as CMNT=<null>.
    H().Insert(fMain, name + "$V",
               {{"ID", Variant(id)},
                {"VER", Variant(id)},
                {"VERC", Variant(kAlice)},
                {"VERCD", Variant::FromDateTime(1.0)},
                {"VERD", Variant::FromDateTime(1.0)},
                {"MAJOR", Variant(1)},
                {"MINOR", Variant(0)}});
    // The file IDs are the same for every document and differ only in their last letter. The file
    // rows are told apart by the version in VER, which is `id` here.
    for (const char* file : {"A", "B"}) {
      TFileTransferItem item;
      item.SetFileID(std::string("F11E000000000000000000000000000") + file);
      item.SetFileName(std::string(file) + ".txt");
      item.SetArchiveID(std::string("ARCH-") + file);
      // Two flags are set so that copying them can be checked: the check-out test expects FLAG=10
      // on the base version's rows and on the working version's rows alike.
      item.SetFlags(TDocumentFileFlags{TDocumentFileFlag::ffCompressed, TDocumentFileFlag::ffSigned});
      H().Insert(fMain, name + "$F", FileRowOf(item, id));
    }
  }

  // Alice() and Bob() ask for a session on each call, so a test's check-out and its later check-in
  // go through separate requests. What ties them together is the user ID, which the service stores
  // in WVERC.
  Ref<FakeServerSession> Session(const std::string& id, const std::string& name) {
    const Ref<FakeServerSession> session = H().NewSession(id, name);
    session->fClock = [] { return kNow; };
    return session;
  }
  Ref<TDocumentService> ServiceOf(const Ref<FakeServerSession>& session) {
    return New<TDocumentService>(H().ServerRef(), Ref<IServerSession>(session.get()));
  }
  Ref<TDocumentService> Alice() { return ServiceOf(Session(kAlice, "alice")); }
  Ref<TDocumentService> Bob() { return ServiceOf(Session(kBob, "bob")); }
  // Taken from the root session even when the service belongs to alice or bob. The user IDs the
  // tests expect in VERC and WVERC are therefore those of the service's session, not of the
  // transaction's.
  Ref<ITransaction> Transaction() { return H().Root()->AcquireTransaction(); }

  // Every row of `table`, "A=x B=y", sorted.
  Lines Rows(const std::string& table, const Lines& columns, const Ref<IStorage>& storage = nullptr) {
    TArrayString select(columns.begin(), columns.end());
    const std::vector<Ref<IData>> results =
        Transaction()->Query({storage ? storage : fMain}, table, "", false)->Select(select);
    Lines rows;
    // An empty result vector counts as no rows, so the caller gets an empty list instead of an
    // access to a missing first element.
    for (int32_t row = 0; !results.empty() && row < results.front()->GetRecordsCount(); ++row) {
      std::string text;
      for (const std::string& column : columns) {
        const Variant value = results.front()->GetValueByName(row, column);
        // SQL null and an empty value both print as <null>. Databases may differ in which of the
        // two they return, and the tests do not distinguish them: a check-out with an empty
        // comment may store either.
        text +=
            (text.empty() ? "" : " ") + column + "=" + (value.IsNull() || value.IsEmpty() ? "<null>" : VarToStr(value));
      }
      rows.push_back(text);
    }
    // No order is asked of the database, so sorting the finished text is what makes two lists
    // comparable. Columns are printed in the order requested, hence the first one decides the
    // order first.
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The document rows, version rows and file rows under `root`.
  Lines Snapshot(const std::string& root) {
    // The class's own table is not part of this, so a change to TOPIC would go unnoticed. The V
    // and F marks keep the three groups distinct; each group is sorted by itself and they follow
    // in a fixed order, so equal contents give equal lists.
    Lines all = Rows(root, {"ID", "STATUS", "VER", "VERC", "VERD", "WVER", "WVERC", "WVERD", "MAJOR", "MINOR"});
    for (const std::string& row : Rows(root + "$V", {"VER", "ID", "VERC", "VERCD", "VERD", "MAJOR", "MINOR", "CMNT"}))
      all.push_back("V " + row);
    for (const std::string& row : Rows(root + "$F", {"VER", "ID", "ARCHID", "NAME", "FLAG"})) all.push_back("F " + row);
    return all;
  }
  // Goes through VarToStr just as Rows does, so the expected text follows the same date format
  // whatever that is.
  static std::string Now() { return VarToStr(Variant::FromDateTime(kNow)); }
  static std::string Earlier() { return VarToStr(Variant::FromDateTime(1.0)); }

  // "<severity> <message>" of the EServerError `run` raises; "" when it
  // raises nothing, the message of another failure as it is.
  template <class F>
  static std::string Refusal(F&& run) {
    // The more specific handler has to stand first, or the general one would take server errors
    // and drop their severity. Since "" stands for success, a test can compare refusals and
    // successes in the same way, and threads can use this to keep an exception from leaving their
    // function.
    try {
      run();
    } catch (const EServerError& error) {
      return std::string(ErrorSeverityName(error.Severity())) + " " + error.Description();
    } catch (const std::exception& error) {
      return error.what();
    }
    return {};
  }

  // A null result means the working version is open under the ID the caller proposed. A returned
  // record means that nothing was written and the caller should look at the current state, as the
  // later calls here show.
  void CheckOutOpensAWorkingVersionBesideTheCurrentOne() {
    AddDocument(fDocs, "LETTERS", kDocument);
    // A lower-case copy of the base version is the base version.
    EXPECT_EQ(Alice()->DocumentCheckOut(Transaction(), fLetters, kDocument, AsciiLowerCase(kDocument), kWorking, "L"),
              nullptr);
    const std::string document = std::string("ID=") + kDocument;
    // The root row keeps VER and the numbers 1.0 of the base version while the check-out lasts.
    // Only the status and the three WVER columns change.
    EXPECT_EQ(Rows("DOCS", {"ID", "STATUS", "VER", "WVER", "WVERC", "WVERD", "MAJOR", "MINOR"}),
              Lines{document + " STATUS=1 VER=" + kDocument + " WVER=" + kWorking + " WVERC=" + kAlice +
                    " WVERD=" + Now() + " MAJOR=1 MINOR=0"});
    // The working version takes the base's numbers with the minor one raised, 1.0 to 1.1, and has
    // no VERD until it is checked in.
    EXPECT_EQ(Rows("DOCS$V", {"VER", "ID", "VERC", "VERCD", "VERD", "MAJOR", "MINOR", "CMNT"}),
              (Lines{std::string("VER=") + kWorking + " " + document + " VERC=" + kAlice + " VERCD=" + Now() +
                         " VERD=<null> MAJOR=1 MINOR=1 CMNT=<null>",
                     std::string("VER=") + kDocument + " " + document + " VERC=" + kAlice + " VERCD=" + Earlier() +
                         " VERD=" + Earlier() + " MAJOR=1 MINOR=0 CMNT=<null>"}));
    // Both file rows are copied under the new version with the same file and archive IDs, giving
    // four rows for two archived files.
    EXPECT_EQ(Rows("DOCS$F", {"VER", "ID", "ARCHID", "FLAG"}),
              (Lines{std::string("VER=") + kWorking + " ID=F11E000000000000000000000000000A ARCHID=ARCH-A FLAG=10",
                     std::string("VER=") + kWorking + " ID=F11E000000000000000000000000000B ARCHID=ARCH-B FLAG=10",
                     std::string("VER=") + kDocument + " ID=F11E000000000000000000000000000A ARCHID=ARCH-A FLAG=10",
                     std::string("VER=") + kDocument + " ID=F11E000000000000000000000000000B ARCHID=ARCH-B FLAG=10"}));
    const Lines checkedOut = Snapshot("DOCS");

    // Another user is refused; the holder's own check-out again, under
    // another working version or from an old base, changes nothing either.
    EXPECT_EQ(
        Refusal([&] { Bob()->DocumentCheckOut(Transaction(), fLetters, kDocument, kDocument, kSecondWorking, ""); }),
        "esWarning Cannot check-out the document because it has been already checked out by another user.");
    // Repeating the call with the same working version is answered as a success, so a client may
    // send it twice.
    EXPECT_EQ(Alice()->DocumentCheckOut(Transaction(), fLetters, kDocument, kDocument, kWorking, ""), nullptr);
    const Ref<IData> current =
        Alice()->DocumentCheckOut(Transaction(), fLetters, kDocument, kDocument, kSecondWorking, "");
    // Asserted, not expected, because the next lines dereference the result.
    ASSERT_TRUE(current);
    ASSERT_EQ(current->GetRecordsCount(), 1);
    // TOPIC is stored in LETTERS and not in DOCS, so finding it shows that the record is read
    // across both tables.
    EXPECT_EQ(VarToStr(current->GetValueByName(0, "TOPIC")), "t") << "the record as RecordRead reads it";
    EXPECT_EQ(Snapshot("DOCS"), checkedOut);

    // A checked-in document from an old base returns the record and writes
    // nothing; another class's document is no document of this class.
    H().Insert(
        fMain, "DOCS",
        {{"ID", Variant(kUnknown)}, {"CLS", Variant("LETTERS")}, {"STATUS", Variant(0)}, {"VER", Variant(kDocument)}});
    H().Insert(fMain, "LETTERS", {{"ID", Variant(kUnknown)}});
    EXPECT_TRUE(Alice()->DocumentCheckOut(Transaction(), fLetters, kUnknown, kWorking, kSecondWorking, ""));
    // The document exists with CLS LETTERS but is asked for as a memo. The base version does match
    // this time, so the class alone causes the refusal, with the same text as for a missing
    // document.
    EXPECT_EQ(
        Refusal([&] { Alice()->DocumentCheckOut(Transaction(), fMemos, kUnknown, kDocument, kSecondWorking, ""); }),
        "esError Cannot check-out the document because it does not exists!");
    // Both rows come from the first check-out; a third would mean that one of the later calls had
    // written a version.
    EXPECT_EQ(Rows("DOCS$V", {"VER"}).size(), 2u);
  }

  void CheckInByTheHolderMakesTheWorkingVersionCurrent() {
    AddDocument(fDocs, "LETTERS", kDocument);
    Alice()->DocumentCheckOut(Transaction(), fLetters, kDocument, kDocument, kWorking, "");
    const Lines checkedOut = Snapshot("DOCS");
    // Bob passes the correct working version, so this refusal rests on the user alone. In the next
    // one alice is the holder and the version is wrong.
    EXPECT_EQ(Refusal([&] { Bob()->DocumentCheckIn(Transaction(), fLetters, kDocument, kWorking, 2, 0, "x"); }),
              "esWarning Cannot check-in the document because it has been checked out bu another user!");
    EXPECT_EQ(Refusal([&] { Alice()->DocumentCheckIn(Transaction(), fLetters, kDocument, kDocument, 2, 0, "x"); }),
              "esWarning Cannot check-in the document because a newer version exists!");
    EXPECT_EQ(Snapshot("DOCS"), checkedOut);

    // Lower numbers than before are taken as given.
    Alice()->DocumentCheckIn(Transaction(), fLetters, kDocument, AsciiLowerCase(kWorking), 0, 5, "reviewed");
    const std::string document = std::string("ID=") + kDocument;
    // The working version moves into VER and the WVER columns are emptied. The numbers go into the
    // root row and the version row alike, here 0.5 after 1.0.
    EXPECT_EQ(Rows("DOCS", {"ID", "STATUS", "VER", "VERC", "VERD", "WVER", "WVERC", "WVERD", "MAJOR", "MINOR"}),
              Lines{document + " STATUS=0 VER=" + kWorking + " VERC=" + kAlice + " VERD=" + Now() +
                    " WVER=<null> WVERC=<null> WVERD=<null> MAJOR=0 MINOR=5"});
    // VERCD dates from the check-out and VERD from the check-in; both read Now() only because the
    // clock stands still.
    EXPECT_EQ(Rows("DOCS$V", {"VER", "VERC", "VERCD", "VERD", "MAJOR", "MINOR", "CMNT"}),
              (Lines{std::string("VER=") + kWorking + " VERC=" + kAlice + " VERCD=" + Now() + " VERD=" + Now() +
                         " MAJOR=0 MINOR=5 CMNT=reviewed",
                     std::string("VER=") + kDocument + " VERC=" + kAlice + " VERCD=" + Earlier() +
                         " VERD=" + Earlier() + " MAJOR=1 MINOR=0 CMNT=<null>"}));
    EXPECT_EQ(Rows("DOCS$F", {"VER"}).size(), 4u) << "the earlier version keeps its files";
    EXPECT_EQ(Refusal([&] { Alice()->DocumentCheckIn(Transaction(), fLetters, kDocument, kWorking, 1, 0, ""); }),
              "esError Document was already checked-in.");
  }

  void UndoThrowsTheWorkingVersionAwayForAnyUser() {
    AddDocument(fDocs, "LETTERS", kDocument);
    // Taken before the check-out, so the equality after the undo shows that the version row, the
    // copied file rows and the WVER columns are all gone again.
    const Lines checkedIn = Snapshot("DOCS");
    Alice()->DocumentCheckOut(Transaction(), fLetters, kDocument, kDocument, kWorking, "");
    // The user does not matter for an undo, but the working version does: one that is not the open
    // one is refused.
    EXPECT_EQ(Refusal([&] { Bob()->DocumentUndoCheckOut(Transaction(), fLetters, kDocument, kSecondWorking); }),
              "esWarning Cannot undo-check-out the document because a newer version exists!");
    Bob()->DocumentUndoCheckOut(Transaction(), fLetters, kDocument, kWorking);
    EXPECT_EQ(Snapshot("DOCS"), checkedIn);
    EXPECT_EQ(Refusal([&] { Bob()->DocumentUndoCheckOut(Transaction(), fLetters, kDocument, kWorking); }),
              "esError Cannot undo-check-out the document because it has not been checked out!");

    // A document added checked out can only be checked in.
    AddDocument(fDocs, "LETTERS", kUnknown, 1, kUnknown);
    EXPECT_EQ(Refusal([&] { Alice()->DocumentUndoCheckOut(Transaction(), fLetters, kUnknown, kUnknown); }),
              "esWarning Cannot undo-check-out the document's first version!");
  }

  // Unknown documents, and deleted and finalized ones, for each operation.
  void ClosedAndUnknownDocumentsAreRefused() {
    // Status 4 is refused as deleted and status 8 as finalized, as the table of cases shows. The
    // last digit of each ID repeats the status.
    AddDocument(fDocs, "LETTERS", "D0C00000000000000000000000000004", 4);
    AddDocument(fDocs, "LETTERS", "D0C00000000000000000000000000008", 8);
    const Lines before = Snapshot("DOCS");
    const struct {
      const char* id;
      const char* checkOut;
      const char* checkIn;
      const char* undo;
    } cases[] = {
        {kUnknown, "esError Cannot check-out the document because it does not exists!",
         "esError Cannot check-in the document because it does not exists.",
         "esError Cannot undo-check-out the document because it does not exists!"},
        {"D0C00000000000000000000000000004", "esWarning Cannot check-out the document because it has been deleted.",
         "esWarning Cannot check-in the document because it has been deleted!",
         "esWarning Cannot undo-check-out the document because it has been deleted!"},
        {"D0C00000000000000000000000000008", "esWarning Cannot check-out the document because it has been finalized.",
         "esWarning Cannot check-in the document because it has been finalized!",
         "esWarning Cannot undo-check-out the document because it has been finalized!"},
    };
    // kWorking is never opened in this test, yet the messages name the document's state: that
    // state is judged before the working version is compared.
    for (const auto& c : cases) {
      EXPECT_EQ(Refusal([&] { Alice()->DocumentCheckOut(Transaction(), fLetters, c.id, c.id, kWorking, ""); }),
                c.checkOut);
      EXPECT_EQ(Refusal([&] { Alice()->DocumentCheckIn(Transaction(), fLetters, c.id, kWorking, 1, 1, ""); }),
                c.checkIn);
      EXPECT_EQ(Refusal([&] { Alice()->DocumentUndoCheckOut(Transaction(), fLetters, c.id, kWorking); }), c.undo);
    }
    EXPECT_EQ(Snapshot("DOCS"), before);
  }

  // Test procedures answer the code in TEST_CODES; the service maps it.
  void ProcedureCodesAreMappedAndUnknownOnesRaise() {
    AddSystemRoot();
    AddDocument(fSystem, "SYSDOCS", kDocument);
    // The single row is the switch that decides what the test procedure answers. The code is kept
    // as text, which is why both procedure bodies cast it.
    H().CreatePlainTable(fMain, "TEST_CODES", {"CODE"});
    H().Insert(fMain, "TEST_CODES", {{"CODE", Variant("0")}});
    // Both variants declare the same parameters in the same order, ID, WVER, WVERC, WVERD and the
    // outgoing STATUS, and ignore the incoming ones. Any kind other than Firebird gets the second
    // dialect.
    if (Kind() == "firebird")
      Ddl("create or alter procedure CHECKOUT (ID char(32), WVER char(32), WVERC char(32), WVERD timestamp) "
          "returns (STATUS integer) as begin select first 1 cast(CODE as integer) from TEST_CODES into :STATUS; end");
    else
      Ddl("create or replace procedure CHECKOUT (in ID char(32), in WVER char(32), in WVERC char(32), "
          "in WVERD datetime(3), out STATUS integer) begin select cast(CODE as signed) into STATUS from TEST_CODES "
          "limit 1; end");
    // Codes 0 and 1 both yield null and 3 and 4 both yield the record. 7 and 42 are beyond the
    // mapped codes and must raise an error naming the code, not pass as a success.
    const struct {
      int code;
      const char* outcome;  // "nil", "record" or the refusal
    } cases[] = {
        {-1, "esError Cannot check-out the document because it does not exists!"},
        {0, "nil"},
        {1, "nil"},
        {2, "esWarning Cannot check-out the document because it has been already checked out by another user."},
        {3, "record"},
        {4, "record"},
        {5, "esWarning Cannot check-out the document because it has been finalized."},
        {6, "esWarning Cannot check-out the document because it has been deleted."},
        {7, "esError Unexpected status 7 returned by procedure CHECKOUT."},
        {42, "esError Unexpected status 42 returned by procedure CHECKOUT."},
    };
    const Lines before = Snapshot("SYS$DATA");
    for (const auto& c : cases) {
      // The empty condition addresses the whole table, which holds just the one row, so each pass
      // replaces the previous code.
      Transaction()
          ->Query({fMain}, "TEST_CODES", "", false)
          ->Update(std::vector<TParameterRec>{{"CODE", Variant(std::to_string(c.code))}});
      // Declared outside the lambda because Refusal returns only the message, and inside the loop
      // so that no record is left over from the previous case.
      Ref<IData> result;
      const std::string refusal = Refusal(
          [&] { result = Alice()->DocumentCheckOut(Transaction(), fSystemDocs, kDocument, kDocument, kWorking, ""); });
      // A refusal takes precedence, then null, then the record. A result with another row count or
      // another ID becomes a text that equals no expected outcome and so fails the case.
      const std::string outcome =
          !refusal.empty() ? refusal
          : !result        ? "nil"
          : result->GetRecordsCount() == 1 && VarToStr(result->GetValueByName(0, "ID")) == kDocument
              ? "record"
              : "another record set";
      EXPECT_EQ(outcome, c.outcome) << c.code;
    }
    // The test procedure only reads, so any difference would have been written by the service
    // itself.
    EXPECT_EQ(Snapshot("SYS$DATA"), before) << "the service writes nothing of its own on this path";
  }

  // The same calls on a class rooted in DOCS and on one rooted in SYS$DATA
  // with the shipped procedures leave the same rows.
  void ShippedProceduresLeaveTheRowsOfTheStatementPath() {
    AddSystemRoot();
    ShippedProcedures();
    // Has to follow AddSystemRoot, because the class references are copied here and fSystemDocs is
    // null before it.
    const struct {
      Ref<IDataClass> dataClass;
      std::string root;
    } paths[] = {{fLetters, "DOCS"}, {fSystemDocs, "SYS$DATA"}};
    std::vector<Lines> steps[2];
    for (int path = 0; path < 2; ++path) {
      const Ref<IDataClass>& dataClass = paths[path].dataClass;
      // Both roots get the same document ID. The rows live in separate tables, so they do not
      // collide and the snapshots can be compared line by line.
      AddDocument(dataClass->GetRootClass(), dataClass->GetName(), kDocument);
      std::vector<Lines>& seen = steps[path];
      // The snapshot is taken after refusals as well, so the index of an entry in `seen` is the
      // index of the step, and both paths must run the same steps in the same order.
      const auto step = [&](const std::string& refusal, const std::function<void()>& run) {
        EXPECT_EQ(Refusal(run), refusal) << paths[path].root;
        seen.push_back(Snapshot(paths[path].root));
      };
      step("", [&] { Alice()->DocumentCheckOut(Transaction(), dataClass, kDocument, kDocument, kWorking, ""); });
      step("esWarning Cannot check-out the document because it has been already checked out by another user.",
           [&] { Bob()->DocumentCheckOut(Transaction(), dataClass, kDocument, kDocument, kSecondWorking, ""); });
      step("esWarning Cannot check-in the document because it has been checked out bu another user!",
           [&] { Bob()->DocumentCheckIn(Transaction(), dataClass, kDocument, kWorking, 2, 0, "x"); });
      // The wording differs between the two paths, so the expected text depends on the path while
      // the rows must still agree.
      step(path == 0 ? "esWarning Cannot check-in the document because a newer version exists!"
                     : "esWarning Cannot be check-in the document because a newer version exists!",
           [&] { Alice()->DocumentCheckIn(Transaction(), dataClass, kDocument, kDocument, 2, 0, "x"); });
      step("", [&] { Alice()->DocumentCheckIn(Transaction(), dataClass, kDocument, kWorking, 2, 0, "second"); });
      step("esError Document was already checked-in.",
           [&] { Alice()->DocumentCheckIn(Transaction(), dataClass, kDocument, kWorking, 3, 0, ""); });
      // The base is kWorking now, since the check-in two steps earlier made it current. With
      // kDocument the call would return the record and open nothing.
      step("", [&] { Alice()->DocumentCheckOut(Transaction(), dataClass, kDocument, kWorking, kSecondWorking, ""); });
      step("", [&] { Bob()->DocumentUndoCheckOut(Transaction(), dataClass, kDocument, kSecondWorking); });
      step("esError Cannot check-in the document because it does not exists.",
           [&] { Alice()->DocumentCheckIn(Transaction(), dataClass, kUnknown, kWorking, 1, 0, ""); });
      // A document added checked out can only be checked in.
      AddDocument(dataClass->GetRootClass(), dataClass->GetName(), kAddedCheckedOut, 1, kAddedCheckedOut);
      step("esWarning Cannot undo-check-out the document's first version!",
           [&] { Bob()->DocumentUndoCheckOut(Transaction(), dataClass, kAddedCheckedOut, kAddedCheckedOut); });
    }
    // Both lists are indexed with the same counter below, so a difference in length has to end the
    // test here.
    ASSERT_EQ(steps[0].size(), steps[1].size());
    // Entry 0 is the state after the first check-out, and steps 1 to 3 are the refusals that
    // follow it directly. The later refusals are checked only by comparing the two paths.
    for (const std::vector<Lines>& seen : steps)
      for (const size_t refused : {1, 2, 3}) EXPECT_EQ(seen[refused], seen[0]) << "a refusal changes nothing";
    for (size_t i = 0; i < steps[0].size(); ++i) EXPECT_EQ(steps[0][i], steps[1][i]) << "after step " << i + 1;
    // The versions are kDocument, kWorking and kAddedCheckedOut; kSecondWorking went with the
    // undo. With two files each this makes 2 + 3 + 6 = 11 lines.
    EXPECT_EQ(steps[1].back().size(), 2u + 3u + 6u) << "two documents, three versions, two files in each";
  }

  // Holds every statement-path operation after its state read until the
  // other one has read too.
  class TMeetingService final : public TDocumentService {
   public:
    TMeetingService(const Ref<IkzServer>& server, const Ref<IServerSession>& session, std::barrier<>& meet)
        : TDocumentService(server, session), fMeet(meet) {}

   protected:
    // Without the meeting one check-out could finish before the other reads, and the second would
    // be refused on its state read, leaving the race untested. The barrier counts two, so both
    // operations must arrive equally often; one that stopped earlier would leave the other
    // waiting.
    void StateRead(TCheckoutOperation) override { fMeet.arrive_and_wait(); }

   private:
    std::barrier<>& fMeet;
  };

  void TwoCheckOutsAtOnceLeaveOneWorkingVersion() {
    AddSystemRoot();
    ShippedProcedures();
    for (const Ref<IDataClass>& dataClass : {fLetters, fSystemDocs}) {
      const std::string root = dataClass->GetRootClass()->GetName();
      AddDocument(dataClass->GetRootClass(), dataClass->GetName(), kDocument);
      // Declared before the services, which hold a reference to `meet`, so the barriers are
      // destroyed after them. New ones are made for each class.
      std::barrier<> start(2), meet(2);
      const Ref<FakeServerSession> sessions[] = {Session(kAlice, "alice"), Session(kBob, "bob")};
      Ref<TDocumentService> services[2];
      Ref<ITransaction> transactions[2];
      std::string outcomes[2];
      // Services and transactions are made on the main thread, so the threads run nothing but the
      // check-out itself. Each side has its own session and transaction, as two users would.
      for (int i = 0; i < 2; ++i) {
        services[i] = New<TMeetingService>(H().ServerRef(), Ref<IServerSession>(sessions[i].get()), meet);
        transactions[i] = sessions[i]->AcquireTransaction();
      }
      const char* working[] = {kWorking, kSecondWorking};
      std::vector<std::thread> threads;
      for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          outcomes[i] = Refusal(
              [&] { services[i]->DocumentCheckOut(transactions[i], dataClass, kDocument, kDocument, working[i], ""); });
        });
      for (std::thread& thread : threads) thread.join();
      // Which user wins is open, and so is the loser's text. The loser must raise something,
      // though: a returned record would count as "" too and make it two.
      EXPECT_EQ(std::count(std::begin(outcomes), std::end(outcomes), ""), 1)
          << root << ": " << outcomes[0] << " / " << outcomes[1];
      // The base and the winner's version, with two file rows each. A loser that left rows behind
      // would give three versions or six files.
      EXPECT_EQ(Rows(root + "$V", {"VER"}).size(), 2u) << root;
      EXPECT_EQ(Rows(root + "$F", {"VER"}).size(), 4u) << root;
    }
  }

  // Owns the test server; H() is valid only while this is set, between Open and Close.
  std::unique_ptr<TServiceTestServer> fHarness;
  Ref<IStorage> fMain;
  Ref<IDataClass> fDocs, fLetters, fMemos, fSystem, fSystemDocs;
};

// The method is found by its plain name in the fixture's class, so the fixture must inherit it
// from TDocumentServiceTests.
#define KZ_DOCUMENT_SERVICE_TEST(fixture, name) \
  TEST_F(fixture, name) { name(); }

// A test method added above runs only once it is listed here as well; nothing reports one that is
// missing.
#define KZ_DOCUMENT_SERVICE_TESTS(fixture)                                           \
  KZ_DOCUMENT_SERVICE_TEST(fixture, CheckOutOpensAWorkingVersionBesideTheCurrentOne) \
  KZ_DOCUMENT_SERVICE_TEST(fixture, CheckInByTheHolderMakesTheWorkingVersionCurrent) \
  KZ_DOCUMENT_SERVICE_TEST(fixture, UndoThrowsTheWorkingVersionAwayForAnyUser)       \
  KZ_DOCUMENT_SERVICE_TEST(fixture, ClosedAndUnknownDocumentsAreRefused)             \
  KZ_DOCUMENT_SERVICE_TEST(fixture, ProcedureCodesAreMappedAndUnknownOnesRaise)      \
  KZ_DOCUMENT_SERVICE_TEST(fixture, ShippedProceduresLeaveTheRowsOfTheStatementPath) \
  KZ_DOCUMENT_SERVICE_TEST(fixture, TwoCheckOutsAtOnceLeaveOneWorkingVersion)

}  // namespace kz::testing
