// The session's saved-search, generator and remark operations over
// recording stand-ins: which right on which object each one asks for, that
// a refusal leaves the service uncalled, and what reaches the service.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../Support/SessionFacadeFakes.h"
#include "Common.Streams.h"

namespace kz {
namespace {

// This has to be a usable new ID, 32 hex digits that name no class, or the add cases would fail
// before the right is asked for. Its letters also give the lower-case add something to convert.
constexpr const char* kSearch = "5EA2C000000000000000000000000001";
constexpr const char* kRecord = "1EC0D000000000000000000000000001";

// Each table row is tried from both sides: with everything granted except what the operation
// needs, then with only that. The first run catches an operation that settles for another right or
// object, the second one that asks for too much.
class SessionRemarksTest : public testing::SessionFacadeTest {
 protected:
  void SetUp() override {
    // The base has to run first, since the next steps change the class list it sets up.
    SessionFacadeTest::SetUp();
    // Saved searches carry an access list each.
    fClasses->Delete(kSavedSearch);
    // The class returns under the same ID, now with the security flag and a working storage.
    AddClass(kSavedSearch, "SYS$SEARCH", "Saved searches", EDataClassFlags::HasSecurity)
        ->GetWorkingStorages()
        ->Append(New<testing::FakeStorage>("SYSTEM"));
  }

  // `access` holds object IDs and `allowed` holds pairs such as kSearch + "/w"; `serviceCall` is
  // the last call expected in the record.
  struct Case {
    const char* what;
    std::set<std::string> access, allowed;  // exactly what the operation needs
    std::function<void(TServerSession&)> call;
    std::string serviceCall;
  };
  // Every access and every right of `rights` on every object of `objects`
  // but the ones the case needs is refused; with just those it is done and
  // the service sees the call.
  void ExpectEachNeedsItsOwn(const std::vector<Case>& cases, const std::vector<std::string>& objects,
                             const std::vector<std::string>& rights) {
    const Ref<testing::FacadeSession> bob = Session("bob");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      fSecurity->fAccess.clear();
      fSecurity->fAllowed.clear();
      // For the search edit, with two objects and three rights, this grants access to both objects
      // and five of the six pairs; only "w" on the search is left out.
      for (const std::string& object : objects) {
        if (!c.access.count(object)) fSecurity->fAccess.insert(object);
        for (const std::string& right : rights)
          if (!c.allowed.count(object + "/" + right)) fSecurity->fAllowed.insert(object + "/" + right);
      }
      // Only the failure counts here, since the message differs from case to case.
      EXPECT_NE(Outcome([&] { c.call(*bob); }), "done");
      // Taken() hands over the calls recorded so far and starts afresh, so the second run sees
      // only its own.
      for (const std::string& call : Taken()) EXPECT_NE(call, c.serviceCall) << "the refused call reached the service";

      // Assigning the sets replaces them whole, which removes everything granted for the first
      // run.
      fSecurity->fAccess = c.access;
      fSecurity->fAllowed = c.allowed;
      EXPECT_EQ(Outcome([&] { c.call(*bob); }), "done");
      const testing::TCalls calls = Taken();
      // Calling back() on an empty list would be undefined. A failure here also leaves the helper,
      // so the remaining cases are not run.
      ASSERT_FALSE(calls.empty());
      // Rights questions are recorded in the same list ahead of the service call, so only the last
      // entry is compared.
      EXPECT_EQ(calls.back(), c.serviceCall);
    }
  }
};

TEST_F(SessionRemarksTest, EachSearchOperationNeedsItsRightOnItsObject) {
  const std::string whole = kWhole, search = kSearch;
  TStringStream queries("{}");
  const std::vector<Case> cases = {
      {"list: create on the whole class, change will not do",
       {},
       {whole + "/c"},
       [](TServerSession& s) { s.SearchesRead("G1"); },
       "SearchesRead G1"},
      {"add: create on the whole class; the ID arrives upper-cased",
       {},
       {whole + "/c"},
       [&](TServerSession& s) { s.SearchAdd(AsciiLowerCase(kSearch), nullptr, &queries); },
       "SearchAdd " + search + " <stream>"},
      {"edit: change on the search",
       {},
       {search + "/w"},
       [&](TServerSession& s) { s.SearchEdit(kSearch, nullptr, &queries); },
       "SearchEdit " + search + " <stream>"},
      {"delete: delete on the search",
       {},
       {search + "/d"},
       [](TServerSession& s) { s.SearchDelete(kSearch); },
       "SearchDelete " + search},
      {"read the definition: access to the search",
       {search},
       {},
       [&](TServerSession& s) { s.SearchGetDefinition(kSearch, &queries); },
       "SearchGetDefinition " + search + " <stream>"},
      {"store the definition: change on the search",
       {},
       {search + "/w"},
       [&](TServerSession& s) { s.SearchSetDefinition(kSearch, &queries); },
       "SearchSetDefinition " + search + " <stream>"},
  };
  // Both objects are offered so that the right on the wrong one is tried too: "c" on the single
  // search does not open the list, nor does "w" on the whole class allow an edit.
  ExpectEachNeedsItsOwn(cases, {whole, search}, {"c", "w", "d"});
}

// The ID check comes first: an ID that names a class or is not one of ours
// is refused before any right is asked for, so it cannot borrow a list.
TEST_F(SessionRemarksTest, ANewSearchIDIsCheckedBeforeTheRight) {
  // The create right is granted beforehand, so a refusal below can only be due to the ID.
  fSecurity->fAllowed = {std::string(kWhole) + "/c"};
  const Ref<testing::FacadeSession> bob = Session("bob");
  for (const std::string& id : {std::string(kAdministration), std::string(kSavedSearch), std::string("not-an-id")}) {
    EXPECT_EQ(Outcome([&] { bob->SearchAdd(id, nullptr, nullptr); }), "ID " + id + " cannot be used for a new object");
    // Neither the question "c?" nor the service call may be recorded.
    EXPECT_EQ(Taken(), testing::TCalls{}) << id;
  }
  EXPECT_EQ(Outcome([&] { bob->SearchAdd(kSearch, nullptr, nullptr); }), "done");
  EXPECT_EQ(Taken(), (testing::TCalls{std::string("c? ") + kWhole, std::string("SearchAdd ") + kSearch + " <none>"}));
}

TEST_F(SessionRemarksTest, WithoutTheSavedSearchClassEverySearchOperationIsRefused) {
  fClasses->Delete(kSavedSearch);
  // Access and all three rights are granted on both objects, so only the missing class can cause
  // the refusals.
  fSecurity->fAccess = {kWhole, kSearch};
  for (const char* right : {"c", "w", "d"})
    for (const std::string& object : {std::string(kWhole), std::string(kSearch)})
      fSecurity->fAllowed.insert(object + "/" + right);
  const std::vector<std::function<void(TServerSession&)>> calls = {
      [](TServerSession& s) { s.SearchesRead(""); },
      [](TServerSession& s) { s.SearchAdd(kSearch, nullptr, nullptr); },
      [](TServerSession& s) { s.SearchEdit(kSearch, nullptr, nullptr); },
      [](TServerSession& s) { s.SearchDelete(kSearch); },
      [](TServerSession& s) { s.SearchGetDefinition(kSearch, nullptr); },
      [](TServerSession& s) { s.SearchSetDefinition(kSearch, nullptr); },
  };
  const Ref<testing::FacadeSession> bob = Session("bob");
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_NE(Outcome([&] { calls[i](*bob); }), "done") << i;
  // Even the rights question is left out, because there is no class to ask it about.
  EXPECT_EQ(Taken(), testing::TCalls{});
  // Administrators are not asked.
  const Ref<testing::FacadeSession> carol = Administrator();
  for (const auto& call : calls) EXPECT_EQ(Outcome([&] { call(*carol); }), "done");
  // One entry for each call means that only the service was called and no right was asked for.
  EXPECT_EQ(Taken().size(), calls.size());
}

TEST_F(SessionRemarksTest, GeneratorChangesNeedStorageManagementOnTheAdministration) {
  const std::string whole = kWhole;
  // The three changes need "s" on the whole object, while reading and drawing a number need only
  // access to it. The edit also shows that a negative increment is passed on and that its last
  // argument, true, arrives as "force".
  const std::vector<Case> cases = {
      {"add",
       {},
       {whole + "/s"},
       [](TServerSession& s) { s.GeneratorAdd("G1", "INVOICE_NO", "INV", 1000, 2); },
       "GeneratorAdd G1 INVOICE_NO INV 1000 2"},
      {"edit",
       {},
       {whole + "/s"},
       [](TServerSession& s) { s.GeneratorEdit("G1", "INVOICE_NO", "INV", 5, -1, true); },
       "GeneratorEdit G1 INVOICE_NO INV 5 -1 force"},
      {"delete",
       {},
       {whole + "/s"},
       [](TServerSession& s) { s.GeneratorDelete("G1", "INVOICE_NO"); },
       "GeneratorDelete G1 INVOICE_NO"},
      {"read: the basic access", {whole}, {}, [](TServerSession& s) { s.GeneratorsRead(); }, "GeneratorsRead"},
      {"next value: the basic access",
       {whole},
       {},
       [](TServerSession& s) { s.GeneratorNextValue("INVOICE_NO"); },
       "GeneratorNextValue INVOICE_NO"},
  };
  // Adding a generator is thus refused to a user who holds access, "c", "w", "d" and "sql" but not
  // "s".
  ExpectEachNeedsItsOwn(cases, {whole}, {"c", "w", "d", "sql", "s"});
}

TEST_F(SessionRemarksTest, DrawingAGeneratorValueNeedsTheBasicAccess) {
  const Ref<testing::FacadeSession> anonymous = Session("anonymous", {}, kAnonymousID);
  // Drawing a number changes the generator, yet access is what it asks for; without it the service
  // is not called.
  EXPECT_EQ(Outcome([&] { anonymous->GeneratorNextValue("INVOICE_NO"); }),
            "You do not have 'Access' right granted on Users and Groups");
  EXPECT_EQ(Taken(), testing::TCalls{std::string("access? ") + kWhole});
  fSecurity->fAccess = {kWhole};
  EXPECT_EQ(VarToStr(Session("bob")->GeneratorNextValue("INVOICE_NO")), "42");
  // Security off asks nobody.
  const Ref<testing::FacadeSession> root = Session("server");
  root->SetEnableSecurity(false);
  // No access is left, so the add below can succeed only because its session asks for none.
  fSecurity->fAccess.clear();
  root->GeneratorAdd("G2", "ORDER_NO", "", 1, 1);
  // The first two entries are bob's, as nothing was taken since. The two spaces after ORDER_NO
  // enclose the empty third argument.
  EXPECT_EQ(Taken(), (testing::TCalls{std::string("access? ") + kWhole, "GeneratorNextValue INVOICE_NO",
                                      "GeneratorAdd G2 ORDER_NO  1 1"}));
}

TEST_F(SessionRemarksTest, GeneratorNumbersBeyondThirtyTwoBitsAreRefused) {
  const Ref<testing::FacadeSession> carol = Administrator();
  // The value must be int64_t before the shift, as shifting a 32-bit int by 32 is undefined. An
  // administrator is used so that no missing right gets in the way.
  EXPECT_EQ(Outcome([&] { carol->GeneratorAdd("G1", "N", "", int64_t(1) << 32, 1); }),
            "Generator start 4294967296 is out of range");
  // This is one below the smallest 32-bit number, -2147483648.
  EXPECT_EQ(Outcome([&] { carol->GeneratorEdit("G1", "N", "", 1, -(int64_t(1) << 31) - 1, false); }),
            "Generator increment -2147483649 is out of range");
  EXPECT_EQ(Taken(), testing::TCalls{});
}

// A remark needs access to its record, whatever it does: deleting one
// another user wrote included.
TEST_F(SessionRemarksTest, RemarksNeedAccessToTheirRecord) {
  const Ref<IDataClass> invoices =
      AddClass("0000000000000000000000000000A001", "INVOICE", "Invoices", EDataClassFlags::HasSecurity);
  const Ref<IStorage> main = New<testing::FakeStorage>("MAIN");
  // The time 46000.5 is recorded with six decimals, as "46000.500000".
  const std::vector<Case> cases = {
      {"add",
       {kRecord},
       {},
       [&](TServerSession& s) { s.RemarkAdd(nullptr, invoices, kRecord, 46000.5, "call back"); },
       std::string("RemarkAdd INVOICE ") + kRecord + " 46000.500000 call back"},
      {"delete",
       {kRecord},
       {},
       [&](TServerSession& s) { s.RemarkDelete(nullptr, invoices, kRecord, 46000.5); },
       std::string("RemarkDelete INVOICE ") + kRecord + " 46000.500000"},
      {"read",
       {kRecord},
       {},
       [&](TServerSession& s) { s.RemarksRead(nullptr, invoices, main, kRecord); },
       std::string("RemarksRead INVOICE MAIN ") + kRecord},
  };
  // In the refused run the user has access to the whole class and "c", "w" and "d" on both
  // objects. None of it replaces access to the record itself.
  ExpectEachNeedsItsOwn(cases, {kWhole, kRecord}, {"c", "w", "d"});
}

}  // namespace
}  // namespace kz
