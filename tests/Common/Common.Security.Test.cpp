/*
 * Tests rights lists, the catalogue of rights that a class offers, and the evaluation that turns
 * an ACL text and a grantee into effective rights. FakeDataClass supplies the name, label and
 * document flag from which TRightInfos::Init builds a catalogue; FakeSecurity reads its ACL text
 * against that catalogue and asks FakeGrantee about group membership. Grants of an object and its
 * parent add up, and denials from either are then taken away, unless the grantee is an
 * administrator. The tests keep catalogue, grantee and parent alive while a security uses them,
 * except where losing the grantee is the point.
 */
#include "Common.Security.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../Support/FakeDataClass.h"
#include "Common.ClassDefinition.h"

namespace kz {
namespace {

// ---------------------------------------------------------------------------
// Fakes

class FakeDataClass final : public testing::FakeDataClassBase {
 public:
  FakeDataClass(std::string name, std::string label, bool isDocument) : FakeDataClassBase(std::move(name)) {
    // These fields belong to the base class, so they can be assigned in the body but not named in
    // the initialiser list.
    fLabel = std::move(label);
    fSecurity = true;
    fDocument = isDocument;
  }

  // The data class keeps ownership. Null is a regular answer, so Init has to build a catalogue for
  // a class without a definition, as it does in Catalogue().
  TClassDefinition* GetDefinition() override { return fDefinition.get(); }

  std::unique_ptr<TClassDefinition> fDefinition;  // none unless a test sets one
};

class FakeGrantee final : public kz::testing::FakeGranteeBase {
 public:
  FakeGrantee(std::string name, std::set<std::string> groups, bool isAdministrator = false)
      : fGroups(std::move(groups)), fName(std::move(name)), fIsAdministrator(isAdministrator) {}

  // Every fake grantee has the same ID, so tests can tell grantees apart by name and groups but
  // not by ID.
  std::string GetID() override { return "0123456789ABCDEF0123456789ABCDEF"; }
  std::string GetName() override { return fName; }
  bool IsAdministrator() override { return fIsAdministrator; }

  // Public so that a test can change the membership after a security was built, as
  // EffectiveRightsAreKeptOnceFound does.
  std::set<std::string> fGroups;  // the group resolver's answer for this grantee

 private:
  std::string fName;
  bool fIsAdministrator;
};

// The group test asks the fake grantee; the ACL text is fixed at creation.
class FakeSecurity final : public TSecurity {
 public:
  FakeSecurity(std::string acl, TRightInfos* catalogue, const Ref<IGrantee>& grantee, TSecurity* parent = nullptr)
      : TSecurity(parent, catalogue, grantee), fAclText(std::move(acl)) {
    // Called here and not from the base constructor: during base construction a virtual call does
    // not reach the Acl() of this class, and fAclText does not exist yet.
    Load();
  }

  bool IsMemberOf(IGrantee* grantee, std::string_view groupName) override {
    // Lets a test prove that no group was looked up at all.
    ++fMembershipQueries;
    // The tests hand in FakeGrantee objects, on which the cast relies. The set compares
    // std::string keys and has no lookup by string_view, hence the temporary string.
    return dynamic_cast<FakeGrantee*>(grantee)->fGroups.contains(std::string(groupName));
  }
  std::string Acl() override { return fAclText; }

  int fMembershipQueries = 0;

 private:
  std::string fAclText;
};

// Builds the catalogue that a class of this name and kind gets. The local reference to the data
// class ends with the function, so a caller has just the catalogue to keep.
Ref<TRightInfos> Catalogue(const char* name, bool isDocument, const char* label = "Orders") {
  Ref<TRightInfos> catalogue = New<TRightInfos>();
  Ref<FakeDataClass> dataClass = New<FakeDataClass>(name, label, isDocument);
  catalogue->Init(dataClass.get());
  return catalogue;
}

// Puts a ';' after each code, as in "Full;c;w;", so that one comparison checks both the codes and
// their order.
std::string Codes(TRightInfos& catalogue) {
  std::string text;
  for (int32_t i = 0; i < catalogue.Count(); ++i) text += catalogue.Get(i)->GetRight() + ";";
  return text;
}

// ---------------------------------------------------------------------------
// TRights

TEST(TRights, AddAppendsOnlyMissingNonEmptyCodes) {
  const struct {
    TRights left, right;
    const char* want;
  } cases[] = {
      {"c,w", "fc", "c,w,fc"},
      {"c,w", "w,c", "c,w"},
      {"c,w", "", "c,w"},
      {"", ",c,,", "c"},
      {"", "x,x", "x"},  // a code added once is held
      {"c,", "w", "c,w"},
      {",c", "w", ",c,w"},  // the left text is kept as it stands
      {"c", "C", "c,C"},    // case-sensitive
  };
  // Compared as text because operator== of TRights ignores the order of the codes, and the order
  // is part of what is tested here.
  for (const auto& c : cases) EXPECT_EQ((c.left + c.right).ToString(), c.want) << c.left._Rights << " + " << c.right._Rights;
  EXPECT_EQ((TRights("c,w") + "").ToString(), "c,w");
  EXPECT_EQ((TRights("c") + std::string("d")).ToString(), "c,d");
  EXPECT_EQ(TRights::FromArray({"c", "w", "c"}).ToString(), "c,w");
  EXPECT_TRUE(TRights::FromArray({}).IsClear());
}

TEST(TRights, SubtractKeepsTheOrderOfTheLeftList) {
  EXPECT_EQ((TRights("c,w,d") - "c").ToString(), "w,d");
  EXPECT_EQ((TRights("c,w,c,d") - "c").ToString(), "w,d") << "every occurrence goes";
  EXPECT_EQ((TRights("c,w,d") - "x").ToString(), "c,w,d");
  EXPECT_EQ((TRights("c,w,d,fc") - TRights("fc,w,x")).ToString(), "c,d");
  // Subtracting a list also tidies the left side: the empty entries go and the repeated "c" is
  // left once.
  EXPECT_EQ((TRights(",c,,c,w") - TRights("w")).ToString(), "c");
  EXPECT_TRUE((TRights("c") - TRights("c")).IsClear());
}

TEST(TRights, MembershipAndComparisonAreExact) {
  // Codes match as whole entries. A plain substring search would find "c" inside "fc" and grant a
  // right that was not given.
  EXPECT_FALSE(TRights("fc").Have("c"));
  EXPECT_TRUE(TRights(",c,,").Have("c"));
  EXPECT_FALSE(TRights(",c,,").Have("")) << "empty entries are not codes";
  EXPECT_FALSE(TRights("c,w").Check("W"));
  EXPECT_TRUE(TRights("c,w").CheckAny("d,w"));
  EXPECT_FALSE(TRights("c,w").CheckAny("d,fc"));
  EXPECT_FALSE(TRights("c,w").CheckAny(""));

  EXPECT_TRUE(TRights("c,w") == TRights("w,c"));
  EXPECT_FALSE(TRights("c,w") == TRights("c,d"));
  EXPECT_FALSE(TRights("c,w") == TRights("c,w,"));  // same codes, other length

  // The result follows the order of the left list: "c,w,d,fc" with "fc,x,c" gives "c,fc" and not
  // "fc,c".
  EXPECT_EQ(TRights("c,w,d,fc").Intersect("fc,x,c").ToString(), "c,fc");
  EXPECT_TRUE(TRights("c").Intersect("w").IsClear());
}

// An empty entry between two codes survives, and a text without codes gives one empty entry
// instead of an empty vector, so users of the array must expect "" in it.
TEST(TRights, ToArrayTrimsOuterCommasOnly) {
  const struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {",c,,", {"c"}},
      {"c,,w", {"c", "", "w"}},
      {"", {""}},
      {",,,", {""}},
      {"Full", {"Full"}},
  };
  for (const auto& c : cases) EXPECT_EQ(TRights(c.text).ToArray(), c.want) << c.text;
}

// The first character alone decides: "1A" is no group although it contains an upper-case letter.
// An empty text has no first character and is no group either.
TEST(TRights, GroupsStartWithAnUpperCaseLetter) {
  EXPECT_TRUE(TRights::IsRightsGroup("Full"));
  EXPECT_TRUE(TRights::IsRightsGroup("E"));
  EXPECT_FALSE(TRights::IsRightsGroup("full"));
  EXPECT_FALSE(TRights::IsRightsGroup("1A"));
  EXPECT_FALSE(TRights::IsRightsGroup(""));
  EXPECT_TRUE(TRights::None.IsClear());
  EXPECT_EQ(TRights::All.ToString(), "Full");
}

// ---------------------------------------------------------------------------
// TRightInfos

TEST(TRightInfos, CatalogueFollowsTheClassKindAndName) {
  // Compared with ORDERS, SYS$APP has "x" in place of "f" and SYS$GRANTEE has "sql" and "spl"
  // there. The document flag appends the file codes for ORDERS and SYS$GRANTEE, while SYS$APP
  // stays without them even when the flag is set.
  const struct {
    const char* name;
    bool isDocument;
    const char* want;
  } cases[] = {
      {"ORDERS", false, "Full;c;w;d;f;m;o;"},
      {"ORDERS", true, "Full;c;w;d;f;m;o;fw;fa;fc;fd;fe;fi;fp;"},
      {"SYS$APP", true, "Full;c;w;d;x;m;o;"},
      {"SYS$GRANTEE", false, "Full;c;w;d;sql;spl;m;o;s;p;"},
      {"SYS$GRANTEE", true, "Full;c;w;d;sql;spl;m;o;s;p;fw;fa;fc;fd;fe;fi;fp;"},
      {"sys$app", false, "Full;c;w;d;f;m;o;"},  // names compare exactly
  };
  for (const auto& c : cases) {
    Ref<TRightInfos> catalogue = Catalogue(c.name, c.isDocument);
    EXPECT_EQ(Codes(*catalogue), c.want) << c.name;
    // Full stands for every other code, in catalogue order.
    std::string others = Codes(*catalogue).substr(5);
    // The leading "Full;" is five characters long and was cut off above. Replacing the separators
    // and dropping the last one turns "c;w;" into "c,w", the form that ToString gives.
    std::replace(others.begin(), others.end(), ';', ',');
    others.pop_back();
    EXPECT_EQ(catalogue->MaximumRights().ToString(), others) << c.name;
    EXPECT_TRUE(catalogue->Get(0)->IsRightsGroup());
  }
}

// The labels of c, w, d and f end with the label of the data class, here "Orders"; the other
// labels are fixed texts. Each entry also points back to the catalogue that holds it.
TEST(TRightInfos, LabelsNameTheClass) {
  Ref<TRightInfos> plain = Catalogue("ORDERS", true, "Orders");
  const struct {
    const char* code;
    const char* label;
  } cases[] = {
      {"Full", "Full rights"},     {"c", "Create Orders"},    {"w", "Change Orders"},
      {"d", "Delete Orders"},      {"f", "Finalize Orders"},  {"m", "Manage rights"},
      {"o", "Manage ownership"},   {"fw", "File Change (Check in/out)"},
      {"fa", "File Access"},       {"fc", "File Create"},     {"fd", "File Delete"},
      {"fe", "File Export"},       {"fi", "File Import"},     {"fp", "File Print"},
  };
  for (const auto& c : cases) {
    TRightInfo* entry = plain->GetByRight(c.code);
    ASSERT_NE(entry, nullptr) << c.code;
    EXPECT_EQ(entry->GetLabel(), c.label);
    EXPECT_EQ(entry->GetRightInfos(), plain.get());
  }
  // The lookup is case-sensitive, and an unknown code gives null instead of an error, so callers
  // have to test the result.
  EXPECT_EQ(plain->GetByRight("F"), nullptr);

  Ref<TRightInfos> app = Catalogue("SYS$APP", false);
  EXPECT_EQ(app->GetByRight("x")->GetLabel(), "Execute");
  Ref<TRightInfos> grantee = Catalogue("SYS$GRANTEE", false);
  EXPECT_EQ(grantee->GetByRight("sql")->GetLabel(), "Execute SQL/DDL");
  EXPECT_EQ(grantee->GetByRight("spl")->GetLabel(), "Save Password Locally");
  EXPECT_EQ(grantee->GetByRight("s")->GetLabel(), "Manage storages");
  EXPECT_EQ(grantee->GetByRight("p")->GetLabel(), "Manage paswords");
}

TEST(TRightInfos, AdditionalRightsOfTheDefinitionComeLastAndJoinFull) {
  Ref<FakeDataClass> dataClass = New<FakeDataClass>("ORDERS", "Orders", false);
  // The definition belongs to the data class. The reference taken next points into it, so entries
  // added through the reference are the ones that Init finds.
  dataClass->fDefinition = std::make_unique<TClassDefinition>();
  TRightInfos& additional = *dataClass->fDefinition->GetRightsAdditional();
  additional.Add("Approve", "ap");
  additional.Add("Review", "Review", "c,rv");
  // Two entries exist at this point, so index 2 appends. The empty effective text stays empty in
  // this list; the catalogue built from it fills in the code "b".
  additional.Insert(2, "Bare", "b", "");

  Ref<TRightInfos> catalogue = New<TRightInfos>();
  catalogue->Init(dataClass.get());
  EXPECT_EQ(Codes(*catalogue), "Full;c;w;d;f;m;o;ap;Review;b;");
  EXPECT_EQ(catalogue->GetByRight("Review")->GetLabel(), "Review");
  EXPECT_EQ(catalogue->GetByRight("Review")->GetEffective(), "c,rv");
  EXPECT_EQ(catalogue->GetByRight("b")->GetEffective(), "b") << "added with its own code";
  // Groups are expanded before they join Full: Review stands for "c,rv", and since c is already in
  // the list, just rv is added.
  EXPECT_EQ(catalogue->MaximumRights().ToString(), "c,w,d,f,m,o,ap,rv,b");
  EXPECT_EQ(catalogue->GetEffectiveRight("Review,x").ToString(), "c,rv,x");
}

// A second Init starts from an empty list. If it appended, the "f" of ORDERS would remain beside
// the "x" of SYS$APP.
TEST(TRightInfos, InitReplacesTheEntries) {
  Ref<TRightInfos> catalogue = Catalogue("ORDERS", false);
  Ref<FakeDataClass> app = New<FakeDataClass>("SYS$APP", "Applications", false);
  catalogue->Init(app.get());
  EXPECT_EQ(Codes(*catalogue), "Full;c;w;d;x;m;o;");
  EXPECT_THROW(catalogue->Init(nullptr), Exception);
}

// The maximum rights are the expansion of the entry at index 0, which must be Full. An empty
// catalogue breaks that rule, and so does one that has Full at index 1.
TEST(TRightInfos, MaximumRightsNeedsFullFirst) {
  Ref<TRightInfos> catalogue = New<TRightInfos>();
  EXPECT_THROW(catalogue->MaximumRights(), EAssertionFailed) << "empty catalogue";
  catalogue->Add("Create", "c");
  catalogue->Add("Full rights", "Full", "c");
  try {
    catalogue->MaximumRights();
    FAIL() << "no exception";
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "Full right group must be first in AvailableRights list.");
  }
  // Now two entries have the code Full. The one in front answers, so the result is "c,w" and not
  // the "c" of the later one.
  catalogue->Insert(0, "Full rights", "Full", "c,w");
  EXPECT_EQ(catalogue->MaximumRights().ToString(), "c,w");
}

TEST(TRightInfos, AddDefaultsTheEffectiveRightsButInsertDoesNot) {
  Ref<TRightInfos> catalogue = New<TRightInfos>();
  catalogue->Add("Create", "c");
  catalogue->Add("Edit", "Edit", "c,w");
  catalogue->Insert(0, "Bare", "b", "");
  EXPECT_EQ(catalogue->Get(1)->GetEffective(), "c");
  EXPECT_EQ(catalogue->Get(2)->GetEffective(), "c,w");
  EXPECT_TRUE(catalogue->Get(0)->GetEffectiveRights().IsClear());
  // Joins the effective rights of the entries: b adds nothing, Create adds c, and from the "c,w"
  // of Edit just w is new.
  EXPECT_EQ(catalogue->FullRights().ToString(), "c,w");
  // With three entries, 3 is the last index at which Insert can append and 2 is the last that Get
  // can read.
  EXPECT_THROW(catalogue->Insert(4, "Late", "l", ""), EArgumentOutOfRangeException);
  EXPECT_THROW(catalogue->Get(3), EArgumentOutOfRangeException);

  Ref<TRightInfos> copy = New<TRightInfos>();
  copy->Add("Old", "old");
  // Assign drops the old entry first. Because a copied entry gets its own code where the effective
  // text is empty, the copy of b has the effective right "b" while the source has none.
  copy->Assign(*catalogue);
  EXPECT_EQ(Codes(*copy), "b;c;Edit;");
  EXPECT_EQ(copy->Get(0)->GetEffective(), "b") << "Assign goes through Add";
  EXPECT_EQ(copy->Get(0)->GetRightInfos(), copy.get());
}

// A group met again while it is being expanded adds nothing, which ends the cycle. For Ping the
// list is "Pong,p": Pong stands for "Ping,q", where Ping is dropped and q stays, then p follows,
// giving "q,p". A code already in the result is not repeated, so "w,Edit" gives "w,c".
TEST(TRightInfos, GroupsExpandRecursivelyAndTerminate) {
  Ref<TRightInfos> catalogue = New<TRightInfos>();
  catalogue->Add("Create", "c");
  catalogue->Add("Change", "w");
  catalogue->Add("Edit", "Edit", "c,w");
  catalogue->Add("Work", "Work", "Edit,x");
  catalogue->Add("Self", "Self", "Self,d");
  catalogue->Add("Ping", "Ping", "Pong,p");
  catalogue->Add("Pong", "Pong", "Ping,q");
  const struct {
    TRights rights;
    const char* want;
  } cases[] = {
      {"Work", "c,w,x"},
      {"w,Edit", "w,c"},
      {"Self", "d"},
      {"Ping", "q,p"},
      {"Unknown,c", "Unknown,c"},  // a group outside the catalogue stays as it is
      {",zz,,", "zz"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(catalogue->GetEffectiveRight(c.rights).ToString(), c.want) << c.rights._Rights;
}

// The JSON text is a bare array, with no object around it and without the back pointer of the
// entries. Reading therefore has to set that pointer to the new catalogue, which the last line
// checks.
TEST(TRightInfos, TravelsAsAPlainListOfEntries) {
  Ref<TRightInfos> catalogue = New<TRightInfos>();
  catalogue->Add("Full rights", "Full", "c,w");
  catalogue->Add("Create", "c");
  const std::string text = ObjectToString(catalogue.get(), kJsonWriteOptions);
  EXPECT_EQ(text, R"([{"Label":"Full rights","Right":"Full","Effective":"c,w"},)"
                  R"({"Label":"Create","Right":"c","Effective":"c"}])");

  Ref<TRightInfos> read = New<TRightInfos>();
  StringToObject(text, read.get(), kJsonReadOptions);
  ASSERT_EQ(read->Count(), 2);
  EXPECT_EQ(read->Get(0)->GetLabel(), "Full rights");
  EXPECT_EQ(read->MaximumRights().ToString(), "c,w");
  EXPECT_EQ(read->Get(1)->GetRightInfos(), read.get());
}

// ---------------------------------------------------------------------------
// TAclUtils

TEST(TAclUtils, FindAddAndDelimiter) {
  TAcl acl;
  TAclUtils::AceAdd(acl, "jane")->Allow = "c";
  // AceAdd does not search for an existing entry, so the list now has two for jane, and AceFind
  // answers with the earlier one.
  TAclUtils::AceAdd(acl, "jane")->Allow = "w";
  ASSERT_NE(TAclUtils::AceFind(acl, "jane"), nullptr);
  EXPECT_EQ(TAclUtils::AceFind(acl, "jane")->Allow.ToString(), "c") << "the first entry";
  EXPECT_EQ(TAclUtils::AceFind(acl, "Jane"), nullptr);

  const struct {
    const char* text;
    const char* want;
  } cases[] = {{"", ""}, {"c", "c,"}, {"c,", "c,"}};
  for (const auto& c : cases) {
    std::string text = c.text;
    // Changes the text in place. An empty text gets no comma, so a code appended later does not
    // follow an empty entry.
    TAclUtils::AddTrailingRightDelimiter(text);
    EXPECT_EQ(text, c.want) << c.text;
  }
}

// ---------------------------------------------------------------------------
// TSecurity

class TSecurityTest : public ::testing::Test {
 protected:
  // fFull is computed from fCatalogue. Members are initialised in the order of their declaration,
  // so this one has to stay first.
  Ref<TRightInfos> fCatalogue = Catalogue("ORDERS", true);
  const std::string fFull = fCatalogue->MaximumRights().ToString();  // c,w,d,f,m,o,fw,...,fp

  Ref<FakeGrantee> Grantee(const char* name, std::set<std::string> groups = {}, bool isAdministrator = false) {
    return New<FakeGrantee>(name, std::move(groups), isAdministrator);
  }
  // The security lives for one call, so no kept result can pass from one table row to the next.
  std::string Effective(const char* acl, const Ref<FakeGrantee>& grantee) {
    FakeSecurity security(acl, fCatalogue.get(), grantee);
    return security.EffectiveRights().ToString();
  }
};

TEST_F(TSecurityTest, ExampleAclGivesEachGranteeItsRights) {
  const char* acl = "grp:c,w,-d;jane:Full;joe:-fd";
  // Taking d out of the text leaves the other codes in catalogue order, which is the order in
  // which effective rights are listed.
  const std::string fullWithoutD = (TRights(fFull) - "d").ToString();
  const struct {
    const char* name;
    std::set<std::string> groups;
    std::string want;
  } cases[] = {
      {"ann", {"grp"}, "c,w"},
      {"jane", {}, fFull},
      {"jane", {"grp"}, fullWithoutD},  // the group's denial beats her own Full
      {"joe", {}, ""},
      {"Jane", {"GRP"}, ""},  // names and groups match exactly
  };
  for (const auto& c : cases) EXPECT_EQ(Effective(acl, Grantee(c.name, c.groups)), c.want) << c.name;

  Ref<FakeGrantee> ann = Grantee("ann", {"grp"});
  FakeSecurity security(acl, fCatalogue.get(), ann);
  // The names come back in the order of the ACL text, whether or not they concern the current
  // grantee.
  EXPECT_EQ(security.GranteesInACL(), (std::vector<std::string>{"grp", "jane", "joe"}));
  const TAce grp = security.ACE("grp");
  EXPECT_EQ(grp.Allow.ToString(), "c,w");
  EXPECT_EQ(grp.Deny.ToString(), "d");
  const TAce jane = security.ACE("jane");
  // Allow keeps the code as it was written, while AllowEffective has the group expanded.
  EXPECT_EQ(jane.Allow.ToString(), "Full");
  EXPECT_EQ(jane.AllowEffective.ToString(), fFull);
  EXPECT_EQ(security.ACE("joe").DenyEffective.ToString(), "fd");
  // An unknown name is no error: the answer is an entry with an empty Grantee, by which a caller
  // can recognise it.
  EXPECT_TRUE(security.ACE("nobody").Grantee.empty());
  EXPECT_TRUE(security.CheckRight("w"));
  EXPECT_FALSE(security.CheckRight("d"));
  // One granted code is enough, here c. In the next check d is denied and fd was not granted to
  // her, so nothing is left to match.
  EXPECT_TRUE(security.CheckAnyRight("d,c"));
  EXPECT_FALSE(security.CheckAnyRight("d,fd"));
}

TEST_F(TSecurityTest, AclGrammarEdgeCases) {
  // Plus signs are stripped from a code and a leading minus makes it a denial, so "+w+" grants w
  // and "--w-" denies it. Signs without a code, as in "a:-", have no effect.
  const struct {
    const char* acl;
    const char* grantee;
    std::string want;
  } cases[] = {
      {"root:-c", "root", fFull},  // the codes of root and admin entries are ignored
      {"admin:c", "admin", fFull},
      {"Root:c", "Root", "c"},  // the special names are case-sensitive
      {"Root:c", "root", ""},
      {"a", "a", ""},  // no ":" — an empty slot
      {"a:", "a", ""},
      {"a:c:Full", "a", "c"},  // a third part is ignored
      {"a:,c,,+w+", "a", "c,w"},
      {"a:c,w,--w-", "a", "c"},
      {"a:-", "a", ""},
      {"a:zz,Unknown", "a", "zz,Unknown"},  // unknown codes and groups stay as written
      {"a:c;;a:w", "a", "c,w"},             // every entry naming the grantee counts
      {"", "a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Effective(c.acl, Grantee(c.grantee)), c.want) << c.acl;

  Ref<FakeGrantee> b = Grantee("b");
  FakeSecurity slots("a;b:c;", fCatalogue.get(), b);
  // An entry without ":" keeps its slot but has an empty name, and the empty text after the last
  // ";" counts as a slot too, so "a;b:c;" gives three.
  EXPECT_EQ(slots.GranteesInACL(), (std::vector<std::string>{"", "b", ""})) << "one slot per entry";
  FakeSecurity none("", fCatalogue.get(), b);
  EXPECT_TRUE(none.GranteesInACL().empty());
}

TEST_F(TSecurityTest, RecordAclNarrowsTheClassAcl) {
  // A row reads as the grants of both levels minus the denials of both. In the third row the
  // grants are c and d and the class denies d, so c remains: a record can add grants but cannot
  // lift a denial made by the class.
  const struct {
    const char* classAcl;
    const char* recordAcl;
    std::set<std::string> groups;
    const char* want;
  } cases[] = {
      {"joe:c,w", "joe:-w", {}, "c"},
      {"joe:c", "joe:w", {}, "c,w"},           // grants add up along the chain
      {"joe:-d", "joe:c,d", {}, "c"},          // a class denial holds in the record
      {"staff:c,w", "joe:-c", {"staff"}, "w"},  // group grant, personal denial
      {"joe:c,w", "staff:-w", {"staff"}, "c"},
  };
  for (const auto& c : cases) {
    Ref<FakeGrantee> joe = Grantee("joe", c.groups);
    FakeSecurity classSecurity(c.classAcl, fCatalogue.get(), joe);
    FakeSecurity recordSecurity(c.recordAcl, fCatalogue.get(), joe, &classSecurity);
    EXPECT_EQ(recordSecurity.EffectiveRights().ToString(), c.want) << c.classAcl << " / " << c.recordAcl;
  }

  // The parent is not consulted for what the entries of the object say.
  Ref<FakeGrantee> joe = Grantee("joe", {"staff"});
  FakeSecurity classSecurity("staff:c,-d;joe:w", fCatalogue.get(), joe);
  FakeSecurity recordSecurity("staff:Full,-fd;joe:m,-o;joe:f", fCatalogue.get(), joe, &classSecurity);
  // In these queries "inherited" means by way of a group, here staff, and not from the parent. The
  // codes are returned as written, so Full is not expanded.
  EXPECT_EQ(recordSecurity.InheritedAllowedRights(joe.get()).ToString(), "Full");
  EXPECT_EQ(recordSecurity.InheritedDeniedRights(joe.get()).ToString(), "fd");
  // Two entries name joe, and the first one answers this query: "m", without the "f" of the
  // second.
  EXPECT_EQ(recordSecurity.AllowedRights(joe.get()).ToString(), "m");
  EXPECT_EQ(recordSecurity.DeniedRights(joe.get()).ToString(), "o");
  EXPECT_TRUE(recordSecurity.AllowedRights(Grantee("ann").get()).IsClear());
  // This query does include the parent: d comes from the class, fd through staff in the record,
  // and o from joe's own record entry.
  EXPECT_EQ(recordSecurity.EffectiveDeniedRights(joe.get()).ToString(), "d,fd,o");
}

TEST_F(TSecurityTest, AdministratorsPassEveryCheck) {
  Ref<FakeGrantee> boss = Grantee("boss", {"grp"}, true);
  // The denials sit at both levels, on the name and on the group, so each of them would take a
  // right away if the administrator flag were not looked at first.
  FakeSecurity classSecurity("boss:-c,-Full;grp:-w", fCatalogue.get(), boss);
  FakeSecurity security("boss:-d", fCatalogue.get(), boss, &classSecurity);
  EXPECT_TRUE(security.CheckRight("c"));
  // A code that no catalogue entry has still passes, so the answer cannot come from a search in
  // the effective rights.
  EXPECT_TRUE(security.CheckRight("not-in-catalogue"));
  EXPECT_TRUE(security.CheckAnyRight("zz"));
  EXPECT_EQ(security.EffectiveRights().ToString(), fFull);
  EXPECT_TRUE(security.EffectiveDeniedRights(boss.get()).IsClear());
  EXPECT_EQ(security.MaximumRights().ToString(), fFull);
  EXPECT_EQ(security.AvailableRights(), fCatalogue.get());

  // Without "Full" first the maximum rights cannot be told, but checks pass.
  Ref<TRightInfos> broken = New<TRightInfos>();
  broken->Add("Create", "c");
  FakeSecurity brokenSecurity("", broken.get(), boss);
  EXPECT_TRUE(brokenSecurity.CheckRight("c"));
  EXPECT_THROW(brokenSecurity.EffectiveRights(), EAssertionFailed);
}

TEST_F(TSecurityTest, SelfContainingGroupsTerminate) {
  Ref<TRightInfos> catalogue = New<TRightInfos>();
  catalogue->Add("Create", "c");
  catalogue->Add("Loop", "Loop", "Loop,c");
  catalogue->Add("Ping", "Ping", "Pong,w");
  catalogue->Add("Pong", "Pong", "Ping,d");
  catalogue->Insert(0, "Full rights", "Full", "Full,Ping,c");
  Ref<FakeGrantee> a = Grantee("a");
  FakeSecurity security("a:Loop,Ping;b:Full,-Pong", catalogue.get(), a);
  // Loop leaves c, because its own name is dropped inside it. Ping stands for "Pong,w" and Pong
  // for "Ping,d", so Ping gives d and then w. Together that is "c,d,w". For b the expansion starts
  // at Full or Pong, which changes the order of the codes.
  EXPECT_EQ(security.EffectiveRights().ToString(), "c,d,w");
  EXPECT_EQ(security.ACE("b").AllowEffective.ToString(), "d,w,c");
  EXPECT_EQ(security.ACE("b").DenyEffective.ToString(), "w,d");
}

TEST_F(TSecurityTest, EffectiveRightsAreKeptOnceFound) {
  Ref<FakeGrantee> ann = Grantee("ann", {"grp"});
  FakeSecurity security("grp:c", fCatalogue.get(), ann);
  EXPECT_EQ(security.EffectiveRights().ToString(), "c");
  // From here on ann is in no group. The kept answer must not follow that change, while the
  // overload with a grantee must.
  ann->fGroups.clear();
  EXPECT_EQ(security.EffectiveRights().ToString(), "c");
  EXPECT_EQ(security.EffectiveRights(ann.get()).ToString(), "") << "the overload with a grantee computes afresh";

  // An empty answer is asked again.
  Ref<FakeGrantee> bob = Grantee("bob");
  FakeSecurity empty("grp:c", fCatalogue.get(), bob);
  EXPECT_TRUE(empty.EffectiveRights().IsClear());
  bob->fGroups.insert("grp");
  EXPECT_EQ(empty.EffectiveRights().ToString(), "c");
}

TEST_F(TSecurityTest, ChecksFailOnceTheGranteeIsGone) {
  Ref<FakeGrantee> ann = Grantee("ann");
  FakeSecurity security("ann:c", fCatalogue.get(), ann);
  // This drops the last counted reference, so the security must not have taken one of its own.
  // From then on it has nobody to check and refuses.
  ann.Reset();
  EXPECT_FALSE(security.CheckRight("c"));
  EXPECT_TRUE(security.EffectiveRights().IsClear());
  // Neither loading the ACL nor the checks asked for a group: the missing grantee is noticed
  // before any membership test.
  EXPECT_EQ(security.fMembershipQueries, 0);
  // A security without a catalogue is refused at construction, not at the first check.
  EXPECT_THROW(FakeSecurity("", nullptr, Grantee("a")), Exception);
}

}  // namespace
}  // namespace kz
