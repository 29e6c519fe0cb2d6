/*
 * Tests the document service and its model without a database. Two tests cover the halves of a
 * check-out decision: _CheckoutStatus() turns a state row and a request into a number, and
 * CheckoutOutcome() turns such a number into a plain success, a success that returns the current
 * record, or an EServerError with its own text and severity. Another checks that a class without a
 * working storage is refused while the transaction is still untouched. The last ones check the
 * rows, flags, table names and copy statement for document files, all computed in memory.
 */
#include "Server.Service.Document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../Support/ServiceTestServer.h"
#include "Common.Data.h"

namespace kz {
namespace {

using testing::TServiceTestServer;
using TOperation = TDocumentService::TCheckoutOperation;
constexpr TOperation kOut = TOperation::opCheckOut;
constexpr TOperation kIn = TOperation::opCheckIn;
constexpr TOperation kUndo = TOperation::opUndoCheckOut;

// Each ID contains letters, so its lower-case form differs from it. The state table uses this to
// show that IDs are compared without regard to case.
constexpr const char* kDocument = "D0C00000000000000000000000000001";
constexpr const char* kBase = "BA5E0000000000000000000000000001";
constexpr const char* kWorking = "B0220000000000000000000000000001";
constexpr const char* kCaller = "A11CE000000000000000000000000000";
constexpr const char* kOther = "B0B00000000000000000000000000000";

std::string Lower(std::string text) { return AsciiLowerCase(text); }

// One state row with STATUS as given and the three IDs (nullptr: Null).
Ref<IData> StateRow(const Variant& status, const char* ver, const char* wver, const char* wverc) {
  const Ref<TData> data = New<TData>();
  // A null pointer has to become a Null value and not an empty text, because the rows stand for
  // columns that hold no version or user.
  const auto text = [](const char* value) { return value ? Variant(value) : Variant::Null(); };
  for (const char* column : {"STATUS", "VER", "WVER", "WVERC"}) data->GetFields().Add(column);
  data->SetRecordsCount(1);
  data->SetValueByName(0, "STATUS", status);
  data->SetValueByName(0, "VER", text(ver));
  data->SetValueByName(0, "WVER", text(wver));
  data->SetValueByName(0, "WVERC", text(wverc));
  return Ref<IData>(data.get());
}

// Each state row is evaluated three times, once per operation, against a fixed request. Only the
// row changes between cases, so a differing number can be traced to its STATUS, VER, WVER or
// WVERC.
TEST(DocumentCheckoutStatus, EvaluatesEveryStateForEachOperation) {
  // The request: base kBase, working kWorking, by kCaller; check-in names
  // kWorking as its version.
  const TDocumentService::TCheckoutRequest out{kDocument, kBase, kWorking, kCaller};
  const TDocumentService::TCheckoutRequest in{kDocument, kWorking, "", kCaller};
  // Undo gives neither a base version nor a user, which is why a check-out by someone else does
  // not stop it.
  const TDocumentService::TCheckoutRequest undo{kDocument, "", kWorking, ""};
  const std::string lowerWorking = Lower(kWorking), lowerCaller = Lower(kCaller), lowerBase = Lower(kBase);
  // Undo gives 7 where the row holds kDocument, the document's own ID, as its version and working
  // version. With kBase in both columns it gives 4, so equal versions alone do not make a first
  // version.
  const struct {
    Variant status;
    const char *ver, *wver, *wverc;
    // The expected numbers are the codes that the outcome test below turns into messages: among
    // them 2 for another user, 5 for finalized and 6 for deleted. Code 1 differs by operation: for
    // check-out the caller already has the document, for check-in and undo it is not checked out.
    int out, in, undo;
  } cases[] = {
      // Checked in: check-out needs the base version.
      {Variant(0), kBase, nullptr, nullptr, 0, 1, 1},
      {Variant(0), lowerBase.c_str(), nullptr, nullptr, 0, 1, 1},
      {Variant(0), kDocument, nullptr, nullptr, 3, 1, 1},
      // Checked out by the caller under the named working version.
      {Variant(1), kBase, kWorking, kCaller, 1, 0, 0},
      {Variant(1), kBase, lowerWorking.c_str(), lowerCaller.c_str(), 1, 0, 0},
      // ... under another working version.
      {Variant(1), kBase, kBase, kCaller, 4, 4, 4},
      // ... by another user; undo does not ask who.
      {Variant(1), kBase, kWorking, kOther, 2, 2, 0},
      {Variant(1), kBase, kWorking, nullptr, 2, 2, 0},
      // Added checked out: the working version is the first one.
      {Variant(1), kDocument, kDocument, kCaller, 4, 4, 7},
      {Variant(4), kBase, nullptr, nullptr, 6, 6, 6},
      {Variant(8), kBase, nullptr, nullptr, 5, 5, 5},
      // No state of its own.
      {Variant(3), kDocument, nullptr, nullptr, 0, 0, 0},
      // Read as integers: Null 0, 1.9 and "1" 1, a text of no number 0.
      {Variant::Null(), kBase, nullptr, nullptr, 0, 1, 1},
      {Variant(1.9), kBase, kWorking, kCaller, 1, 0, 0},
      {Variant("1"), kBase, kWorking, kCaller, 1, 0, 0},
      {Variant("x"), kDocument, nullptr, nullptr, 3, 1, 1},
  };
  for (const auto& c : cases) {
    const Ref<IData> row = StateRow(c.status, c.ver, c.wver, c.wverc);
    // Names the row in a failure message, with "-" for a Null column, since the loop gives no
    // other hint of the case.
    const std::string label = VarToStr(c.status) + " " + (c.ver ? c.ver : "-") + " " + (c.wver ? c.wver : "-") + " " +
                              (c.wverc ? c.wverc : "-");
    EXPECT_EQ(TDocumentService::_CheckoutStatus(kOut, row, out), c.out) << "check-out " << label;
    EXPECT_EQ(TDocumentService::_CheckoutStatus(kIn, row, in), c.in) << "check-in " << label;
    EXPECT_EQ(TDocumentService::_CheckoutStatus(kUndo, row, undo), c.undo) << "undo " << label;
  }
  // No row, or no record set: the document does not exist.
  for (const TOperation operation : {kOut, kIn, kUndo}) {
    // With no row there is nothing to compare, so the check-out request can serve for all three
    // operations.
    EXPECT_EQ(TDocumentService::_CheckoutStatus(operation, nullptr, out), -1);
    EXPECT_EQ(TDocumentService::_CheckoutStatus(operation, Ref<IData>(New<TData>().get()), out), -1);
  }
}

class DocumentServiceTest : public ::testing::Test {
 protected:
  Ref<TDocumentService> Service() {
    return New<TDocumentService>(fHarness.ServerRef(), Ref<IServerSession>(fHarness.Root().get()));
  }

  // The factory hands out null storages, so these tests can only reach code that works without
  // one.
  TServiceTestServer fHarness{[](const std::string&) -> Ref<IStorage> { return nullptr; }};
  // Must stay declared after fHarness: members are initialized in the order of their declaration,
  // and this one calls into the harness.
  Ref<IDataClass> fDocs = fHarness.AddClass("DOCS", std::vector<std::string>{"NAME"});
};

// Texts are compared to the letter, so a changed wording in the service needs the same change
// here. A code without a meaning for its operation must give an error that names the code and the
// procedure: 7 is unexpected for check-out, yet for undo it stands for the first version.
TEST_F(DocumentServiceTest, OutcomesMapToTheMessagesOfEachPath) {
  constexpr auto W = TErrorSeverity::esWarning;
  constexpr auto E = TErrorSeverity::esError;
  const struct {
    TOperation operation;
    // Tells whether the code came from the stored procedure or from the statement path, which can
    // change the outcome. For undo, code 4 is an error saying that the document does not exist
    // when it comes from the procedure, but a warning about a newer version from the statement.
    bool procedure;
    int code;
    std::optional<TErrorSeverity> severity;  // none: a success
    const char* message;                     // a success: "record" when the current record is returned
  } cases[] = {
      {kOut, true, -1, E, "Cannot check-out the document because it does not exists!"},
      {kOut, false, -1, E, "Cannot check-out the document because it does not exists!"},
      {kOut, true, 0, {}, ""},
      {kOut, true, 1, {}, ""},
      {kOut, false, 1, {}, ""},
      {kOut, true, 2, W, "Cannot check-out the document because it has been already checked out by another user."},
      {kOut, false, 2, W, "Cannot check-out the document because it has been already checked out by another user."},
      {kOut, true, 3, {}, "record"},
      {kOut, false, 4, {}, "record"},
      {kOut, true, 5, W, "Cannot check-out the document because it has been finalized."},
      {kOut, false, 6, W, "Cannot check-out the document because it has been deleted."},
      {kOut, true, 7, E, "Unexpected status 7 returned by procedure CHECKOUT."},
      {kOut, true, 42, E, "Unexpected status 42 returned by procedure CHECKOUT."},
      {kIn, true, -1, E, "Cannot check-in the document because it does not exists."},
      {kIn, false, 0, {}, ""},
      {kIn, true, 1, E, "Document was already checked-in."},
      {kIn, false, 1, E, "Document was already checked-in."},
      {kIn, true, 2, W, "Cannot check-in the document because it has been checked out bu another user!"},
      {kIn, false, 2, W, "Cannot check-in the document because it has been checked out bu another user!"},
      {kIn, true, 3, W, "Cannot be check-in the document because a newer version exists!"},
      {kIn, true, 4, W, "Cannot be check-in the document because a newer version exists!"},
      {kIn, false, 4, W, "Cannot check-in the document because a newer version exists!"},
      {kIn, true, 5, W, "Cannot be check-in the document because it has been finalized!"},
      {kIn, false, 5, W, "Cannot check-in the document because it has been finalized!"},
      {kIn, true, 6, W, "Cannot be check-in the document because it has been deleted!"},
      {kIn, false, 6, W, "Cannot check-in the document because it has been deleted!"},
      {kIn, true, -2, E, "Unexpected status -2 returned by procedure CHECKIN."},
      {kIn, true, 7, E, "Unexpected status 7 returned by procedure CHECKIN."},
      {kUndo, true, -1, E, "Cannot undo-check-out the document because it does not exists!"},
      {kUndo, false, 0, {}, ""},
      {kUndo, true, 1, E, "Cannot undo-check-out the document because it has not been checked out!"},
      {kUndo, false, 1, E, "Cannot undo-check-out the document because it has not been checked out!"},
      {kUndo, true, 2, {}, ""},
      {kUndo, true, 3, W, "Cannot undo-check-out the document because a newer version exists!"},
      {kUndo, true, 4, E, "Cannot undo-check-out the document because it does not exists!"},
      {kUndo, false, 4, W, "Cannot undo-check-out the document because a newer version exists!"},
      {kUndo, true, 5, W, "Cannot undo-check-out the document because it has been finalized!"},
      {kUndo, false, 6, W, "Cannot undo-check-out the document because it has been deleted!"},
      {kUndo, true, 7, W, "Cannot undo-check-out the document's first version!"},
      {kUndo, false, 7, W, "Cannot undo-check-out the document's first version!"},
      {kUndo, true, 8, E, "Unexpected status 8 returned by procedure UNDOCHECKOUT."},
  };
  const Ref<TDocumentService> service = Service();
  for (const auto& c : cases) {
    const std::string label = std::to_string(static_cast<int>(c.operation)) +
                              (c.procedure ? " procedure " : " statement ") + std::to_string(c.code);
    try {
      // The result tells whether the current record is to be returned. Check-out with code 3 or 4
      // gives true; a plain success such as code 0 gives false.
      const bool record = service->CheckoutOutcome(c.operation, c.procedure, c.code, fDocs);
      // Reached only when nothing was raised, so a case that expects a severity has failed here.
      EXPECT_FALSE(c.severity) << label << " succeeded";
      EXPECT_EQ(record, std::string(c.message) == "record") << label;
    } catch (const EServerError& error) {
      // Fatal, because *c.severity below may only be read when the case holds one.
      ASSERT_TRUE(c.severity) << label << " raised " << error.Description();
      EXPECT_EQ(error.Description(), c.message) << label;
      EXPECT_EQ(error.Severity(), *c.severity) << label;
      EXPECT_EQ(error.Class_(), "TDocumentService") << label;
      // The method name in the error ends with the name of the class, here DOCS, so the message
      // shows which documents were meant.
      const char* method = c.operation == kOut  ? "Checkout DOCS"
                           : c.operation == kIn ? "Checkin DOCS"
                                                : "UndoCheckout DOCS";
      EXPECT_EQ(error.Method(), method) << label;
    }
  }
}

// DOCS is never attached to a storage. Each entry point must notice this before it starts the
// transaction, since a caller would otherwise be left with a level to close.
TEST_F(DocumentServiceTest, AClassWithoutWorkingStorageIsRefusedBeforeTheTransactionStarts) {
  const Ref<TDocumentService> service = Service();
  // One transaction serves all the cases, so each call must leave it as it found it for the next
  // check to mean anything.
  const Ref<ITransaction> transaction = fHarness.Root()->AcquireTransaction();
  const struct {
    const char* method;
    std::function<void()> run;
  } cases[] = {
      {"Checkout DOCS", [&] { service->DocumentCheckOut(transaction, fDocs, kDocument, kBase, kWorking, ""); }},
      {"Checkin DOCS", [&] { service->DocumentCheckIn(transaction, fDocs, kDocument, kWorking, 1, 1, ""); }},
      {"UndoCheckout DOCS", [&] { service->DocumentUndoCheckOut(transaction, fDocs, kDocument, kWorking); }},
      {"RecordsRead DOCS",
       [&] { service->RecordsRead(transaction, fDocs, nullptr, false, nullptr, nullptr, 0, true); }},
  };
  for (const auto& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.method;
    } catch (const EServerError& error) {
      EXPECT_EQ(error.Method(), c.method);
      EXPECT_EQ(error.Class_(), "TDocumentService") << c.method;
      // The loop compares only the end of the text; the full sentence with the class name is
      // checked once, after the loop.
      EXPECT_NE(error.Description().find("does not have any working storage attached!"), std::string::npos)
          << error.Description();
    }
    EXPECT_FALSE(transaction->InTransaction()) << c.method;
  }
  // The loop has already shown that this call raises, so only the wording is left to check.
  try {
    service->DocumentCheckOut(transaction, fDocs, kDocument, kBase, kWorking, "");
  } catch (const EServerError& error) {
    EXPECT_EQ(error.Description(), "Data class DOCS does not have any working storage attached!");
  }
}

// Fills an item, turns it into a row and reads each column back, then checks the flag conversion
// in both directions.
TEST(DocumentModel, FileRowsCarryTheItemAndItsFlagsAsANumber) {
  TFileTransferItem item;
  item.SetFileID("F11E0000000000000000000000000001");
  item.SetFileName("a.txt");
  item.SetLinkClass("DOCS");
  item.SetLinkID(kDocument);
  // Greater than 2147483647, the largest signed 32-bit number, so a size squeezed into one would
  // not come back as 4000000000.
  item.SetSize(4000000000u);
  item.SetArchiveID("ARCH-1");
  item.SetBuild(-3);
  item.SetHash("AB");
  item.SetSignedHash("sig");
  // This time and the next are sums of powers of two, so they can be compared for equality after
  // the conversion.
  item.SetSignTime(2.5);
  item.SetLastWriteTime(3.25);
  // Two flags whose bits are 2 and 8, hence the 10 expected in the FLAG column.
  item.SetFlags(TDocumentFileFlags{TDocumentFileFlag::ffCompressed, TDocumentFileFlag::ffSigned});
  // The version is not part of the item: it is passed separately and fills the VER column.
  const Ref<IParameters> row = ParametersFromArray(FileRowOf(item, kWorking));
  const struct {
    const char* column;
    std::string value;
  } cases[] = {{"ID", "F11E0000000000000000000000000001"},
               {"BUILD", "-3"},
               {"VER", kWorking},
               {"LINKC", "DOCS"},
               {"LINKD", kDocument},
               {"NAME", "a.txt"},
               {"ARCHID", "ARCH-1"},
               {"FSIZE", "4000000000"},
               {"FHASH", "AB"},
               {"SHASH", "sig"},
               {"FLAG", "10"}};
  for (const auto& c : cases) EXPECT_EQ(VarToStr(row->Value(c.column)), c.value) << c.column;
  EXPECT_EQ(row->Value("SDAT").AsDateTime(), 2.5);
  EXPECT_EQ(row->Value("LWT").AsDateTime(), 3.25);
  // Eleven columns compared as text plus the two times make 13, so a column added to the row
  // without a check here fails the test.
  EXPECT_EQ(row->Count(), 13);

  EXPECT_EQ(FileFlagsFromNumber(10),
            (TDocumentFileFlags{TDocumentFileFlag::ffCompressed, TDocumentFileFlag::ffSigned}));
  // The numbers 0 to 31 are all the combinations of five flags, so each set of flags survives the
  // way there and back.
  for (int64_t number = 0; number < 32; ++number) EXPECT_EQ(FileFlagsToNumber(FileFlagsFromNumber(number)), number);
  // 48 is 32 + 16; the bit of 32 belongs to no flag and is lost, which leaves 16.
  EXPECT_EQ(FileFlagsToNumber(FileFlagsFromNumber(32 + 16)), 16) << "bits beyond the five members are dropped";
}

TEST(DocumentModel, TablesComeFromTheRootClassAndTheCopyStatementNamesItTwice) {
  // The copies take :WVER as their version while the rows are picked by :VER; the other columns
  // are carried over unchanged, the file's ID included.
  const std::string copy = CopyFilesStatement("DOCS");
  EXPECT_EQ(copy,
            "insert into DOCS$F (ID, VER, LINKC, LINKD, NAME, BUILD, ARCHID, FSIZE, FHASH, SHASH, FLAG, SDAT, LWT) "
            "select ID, :WVER, LINKC, LINKD, NAME, BUILD, ARCHID, FSIZE, FHASH, SHASH, FLAG, SDAT, LWT from DOCS$F "
            "where VER = :VER ");
  // The length counts the trailing blank after :VER.
  EXPECT_EQ(copy.size(), 221u);

  TServiceTestServer harness([](const std::string&) -> Ref<IStorage> { return nullptr; });
  harness.AddClass("DOCS", std::vector<std::string>{"NAME"});
  // LETTERS derives from DOCS, so its versions and files belong in DOCS$V and DOCS$F, not in
  // tables named after LETTERS itself.
  const Ref<IDataClass> derived = harness.AddClass("LETTERS", std::vector<std::string>{"TOPIC"}, 0, "DOCS");
  const TDocumentTables tables = DocumentTablesOf(derived);
  EXPECT_EQ(tables.Root, "DOCS");
  EXPECT_EQ(tables.Versions, "DOCS$V");
  EXPECT_EQ(tables.Files, "DOCS$F");
  harness.Close();
}

}  // namespace
}  // namespace kz
