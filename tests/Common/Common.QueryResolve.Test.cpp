/*
 * Checks how a TQuery turns data classes, lookups, parameters and condition trees into the
 * structures a statement is built from: FromsList, FieldsList, TablesList and WhereRoot. Fake
 * classes are wired up first and handed to a query, usually through QueryOver. The test then
 * triggers one step and compares the result as text through Describe, SecretValues or the raised
 * Message. Order matters, because constructing a query over a class already joins its class chain
 * and its security and access tables. Traits must therefore be set on the fakes beforehand, unless
 * the test is about changing them later. Refusal tests also look at what the query holds after the
 * exception.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../Support/FakeDataClass.h"
#include "../Support/FakeStorageQuery.h"
#include "../Support/QueryTestSupport.h"
#include "Common.Condition.h"
#include "Common.Query.h"

namespace kz {
namespace {

using kz::testing::Message;
using kz::testing::Describe;

using enum TConditionOperator;
using testing::FakeDataClass;
using testing::FakeSession;
using testing::FakeStorageQuery;
using testing::NewFakeSession;

constexpr const char* kGrantee = "0123456789ABCDEF0123456789ABCDEF";

// The interface reference points at the same object as the fake, so a test can keep its
// FakeDataClass handle and change fields such as fSecurity after a query or a derived class has
// taken the object.
Ref<IDataClass> AsClass(const Ref<FakeDataClass>& dataClass) { return Ref<IDataClass>(dataClass.get()); }

// Constructing the query is itself the step under test in many cases: the class chain is joined
// and the grantee checked before this returns. Refusals of a class or a session therefore surface
// as exceptions from this call, and FromsList can be read straight afterwards.
Ref<TQuery> QueryOver(const Ref<FakeDataClass>& dataClass, std::string_view alias = "", bool security = true,
                      Ref<ISession> session = NewFakeSession()) {
  return New<TQuery>(std::move(session), std::vector<Ref<IStorage>>{}, AsClass(dataClass), alias, security);
}

// One line per target table: "TABLE alias: NAME=value, ...".
std::vector<std::string> Describe(TQueryTables& tables) {
  std::vector<std::string> lines;
  for (int32_t i = 0; i < tables.Count(); ++i) {
    TQueryTable& table = *tables.Item(i);
    std::string line = table.Table();
    if (!table.Alias().empty()) line += " " + table.Alias();
    // The colon is written even when no value follows, so a table that received no parameters
    // reads "DOCUMENT:" and stays distinguishable from a table that was not added at all.
    line += ":";
    TQueryValues& values = *table.ValuesList();
    for (int32_t j = 0; j < values.Count(); ++j)
      line += (j == 0 ? " " : ", ") + values.Get(j)->Name() + "=" + VarToStr(values.Get(j)->Value());
    lines.push_back(std::move(line));
  }
  return lines;
}

// A grantee whose identifier a test can change after the query exists.
class MutableGrantee final : public testing::FakeGranteeBase {
 public:
  explicit MutableGrantee(std::string id) : fID(std::move(id)) {}
  // Reads fID at the time of the call, which is what lets a query built with a good identifier
  // meet a bad one later.
  std::string GetID() override { return fID; }
  std::string GetName() override { return "user"; }
  bool IsAdministrator() override { return false; }
  std::string fID;
};

// ---------------------------------------------------------------------------
// Class chains

TEST(QueryResolveClassChain, DerivedClassJoinsEachLevelOnTheKey) {
  Ref<FakeDataClass> document = New<FakeDataClass>("Document");
  Ref<FakeDataClass> invoice = New<FakeDataClass>("Invoice", AsClass(document));
  Ref<TQuery> query = QueryOver(invoice, "I");
  EXPECT_EQ(Describe(*query->FromsList()),
            (std::vector<std::string>{"Document I_Document",
                                      "inner join Invoice I_Invoice on I_Document.ID = I_Invoice.ID"}));
  EXPECT_EQ(query->CurrentFrom(), query->FromsList()->Get(1)) << "the class's own entry is the current one";
}

TEST(QueryResolveClassChain, ThreeLevelsWithoutAliasKeepTheCallersJoinTypeAtTheRoot) {
  Ref<FakeDataClass> base = New<FakeDataClass>("BASE");
  Ref<FakeDataClass> middle = New<FakeDataClass>("MIDDLE", AsClass(base));
  Ref<FakeDataClass> leaf = New<FakeDataClass>("LEAF", AsClass(middle));
  Ref<TQuery> query = New<TQuery>();
  // Gives the query an entry before the class arrives, so the class chain cannot be the plain
  // first table and the requested join type has somewhere to show.
  query->InternalJoin("ORDERS", "", "");
  // The requested "left outer join" lands on BASE, the root of the chain, while MIDDLE and LEAF
  // are tied to it by inner joins. The root gets no "on" part here. The returned entry is LEAF's,
  // at index 3, so a predicate the caller adds goes to the class that was asked for.
  TQueryFrom* entry = query->InternalJoin(AsClass(leaf), "", "left outer join");
  EXPECT_EQ(Describe(*query->FromsList()), (std::vector<std::string>{
                                               "ORDERS",
                                               "left outer join BASE",
                                               "inner join MIDDLE on BASE.ID = MIDDLE.ID",
                                               "inner join LEAF on MIDDLE.ID = LEAF.ID",
                                           }));
  EXPECT_EQ(entry, query->FromsList()->Get(3));
}

TEST(QueryResolveClassChain, MemoryClassIsRefusedBeforeAnythingIsJoined) {
  Ref<FakeDataClass> cache = New<FakeDataClass>("CACHE");
  cache->fLabel = "Cache";
  cache->fMemory = true;
  const std::string expected = "Cache (CACHE) is a memory data class. Query methods do not support memory data classes.";
  // The refusal is reached by two routes, the constructor here and InternalJoin below, and both
  // must give the same text, built from the label and the table name.
  EXPECT_EQ(Message([&] { QueryOver(cache); }), expected);
  Ref<TQuery> query = New<TQuery>();
  EXPECT_EQ(Message([&] { query->InternalJoin(AsClass(cache), "C", "inner join"); }), expected);
  // The zero count shows that the memory check runs before the first entry is added, so a caller
  // that catches the exception keeps an unchanged query.
  EXPECT_EQ(query->FromsList()->Count(), 0);
}

TEST(QueryResolveClassChain, FindClassFieldSearchesTheClassBeforeItsBases) {
  Ref<FakeDataClass> document = New<FakeDataClass>("DOCUMENT");
  TClassField* baseName = document->Field("NAME");
  TClassField* baseNumber = document->Field("NUMBER");
  Ref<FakeDataClass> invoice = New<FakeDataClass>("INVOICE", AsClass(document));
  // NAME now exists on both levels. The derived class has to win when the search starts at
  // INVOICE, while a search starting at DOCUMENT still finds the base's own field.
  TClassField* ownName = invoice->Field("NAME");
  EXPECT_EQ(FindClassField(AsClass(invoice), "name"), ownName);
  // Field names match without regard to case, and a name missing on the derived level is looked
  // for in its base. An unknown name or a null class gives nullptr rather than an exception.
  EXPECT_EQ(FindClassField(AsClass(invoice), "Number"), baseNumber);
  EXPECT_EQ(FindClassField(AsClass(document), "NAME"), baseName);
  EXPECT_EQ(FindClassField(AsClass(invoice), "AMOUNT"), nullptr);
  EXPECT_EQ(FindClassField(nullptr, "NAME"), nullptr);
}

// ---------------------------------------------------------------------------
// Security and access joins

TEST(QueryResolveSecurity, JoinsFollowTheClassTraitsAndTheSecurityFlag) {
  // The identifier appears in the join text as a quoted literal, not as a parameter, which is why
  // its form is checked so strictly in the tests below.
  const std::string grantee = std::string("'") + kGrantee + "'";
  const std::string acl = "left outer join SYS$ACL on SYS$ACL.ID = I_Document.ID";
  // Each row sets the traits and the security flag and lists the joins expected after the two
  // class levels. The access list join comes before the Document$A join when both apply. Turning
  // security off keeps the access list join but leaves the record rights empty.
  const struct {
    const char* name;
    bool secured, monitored, security;
    std::vector<std::string> extra;
    bool rights;  // the record rights on the root's key
  } cases[] = {
      {"plain", false, false, true, {}, false},
      {"secured, security on", true, false, true, {acl}, true},
      {"secured, security off", true, false, false, {acl}, false},
      {"monitored", false, true, false,
       {"left outer join Document$A on Document$A.ID = I_Document.ID and Document$A.ACSUSR = " + grantee}, false},
      {"secured and monitored", true, true, true,
       {acl, "left outer join Document$A on Document$A.ID = I_Document.ID and Document$A.ACSUSR = " + grantee},
       true},
  };
  for (const auto& c : cases) {
    Ref<FakeDataClass> document = New<FakeDataClass>("Document");
    Ref<FakeDataClass> invoice = New<FakeDataClass>("Invoice", AsClass(document));
    // The traits are set on the derived class, yet the expected joins and the rights key use
    // I_Document.ID, and the access table is named after the root, Document$A. Both levels share
    // one key value, so the root's key stands for the whole record.
    invoice->fSecurity = c.secured;
    invoice->fMonitored = c.monitored;
    Ref<TQuery> query = QueryOver(invoice, "I", c.security);
    std::vector<std::string> expected{"Document I_Document",
                                      "inner join Invoice I_Invoice on I_Document.ID = I_Invoice.ID"};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(Describe(*query->FromsList()), expected) << c.name;
    EXPECT_EQ(query->RecordRights().Key, c.rights ? "I_Document.ID" : "") << c.name;
    EXPECT_EQ(query->RecordRights().Grantee, c.rights ? kGrantee : "") << c.name;
  }
}

TEST(QueryResolveSecurity, UnaliasedRootIsNamedByItsTable) {
  Ref<FakeDataClass> orders = New<FakeDataClass>("ORDERS");
  orders->fSecurity = true;
  // With no alias there is no prefix either, so the table name itself qualifies the key, in the
  // join as well as in RecordRights().Key.
  Ref<TQuery> query = QueryOver(orders);
  EXPECT_EQ(Describe(*query->FromsList()),
            (std::vector<std::string>{"ORDERS", "left outer join SYS$ACL on SYS$ACL.ID = ORDERS.ID"}));
  EXPECT_EQ(query->RecordRights().Key, "ORDERS.ID");
  EXPECT_EQ(query->RecordRights().Grantee, kGrantee);
}

TEST(QueryResolveSecurity, MalformedOrMissingGranteeIsRefused) {
  // Each row breaks one condition on the grantee. The "quote" identifier is 16 digits followed by
  // 16 other characters, so its length of 32 is right and a length test alone would let it
  // through. "short" has 16 characters, "long" has 33, and "not hex" differs from a good one just
  // in its final G.
  const struct {
    const char* name;
    Ref<ISession> session;
  } cases[] = {
      {"quote", NewFakeSession(false, "0123456789ABCDEF' OR '1'='1'----")},
      {"short", NewFakeSession(false, "0123456789ABCDEF")},
      {"long", NewFakeSession(false, std::string(kGrantee) + "0")},
      {"not hex", NewFakeSession(false, "0123456789ABCDEF0123456789ABCDEG")},
      {"empty", NewFakeSession(false, "")},
      {"no grantee", Ref<ISession>(New<FakeSession>(nullptr).get())},
      {"no session", nullptr},
  };
  for (const auto& c : cases) {
    // The two traits are tried separately because each needs the grantee for its own purpose: a
    // secured class for the record rights, a monitored one for the literal in the join. A check on
    // one path would not cover the other.
    for (const bool monitored : {false, true}) {
      Ref<FakeDataClass> orders = New<FakeDataClass>("ORDERS");
      orders->fSecurity = !monitored;
      orders->fMonitored = monitored;
      EXPECT_THROW(QueryOver(orders, "", true, c.session), Exception) << c.name << (monitored ? " monitored" : "");
    }
  }
  // Security off on a secured class compares with no grantee.
  Ref<FakeDataClass> orders = New<FakeDataClass>("ORDERS");
  // The class is secured but the query is built with security off, so even a null session is
  // accepted. The two entries are ORDERS and the access list join, which compares record keys and
  // needs no identifier.
  orders->fSecurity = true;
  EXPECT_EQ(QueryOver(orders, "", false, nullptr)->FromsList()->Count(), 2);
}

TEST(QueryResolveSecurity, RefusedGranteeAddsNoJoin) {
  Ref<FakeDataClass> orders = New<FakeDataClass>("ORDERS");
  Ref<MutableGrantee> grantee = New<MutableGrantee>(kGrantee);
  // At this point the class has no traits and the identifier is good, so the query is created with
  // ORDERS as its single entry. The traits and the bad identifier come afterwards.
  Ref<TQuery> query = QueryOver(orders, "", true, Ref<ISession>(New<FakeSession>(Ref<IGrantee>(grantee.get())).get()));
  orders->fSecurity = true;
  orders->fMonitored = true;
  grantee->fID = "x' or 'a'='a";
  // Runs the step again directly, now with both joins due. The access list join does not mention
  // the grantee, so it would be left behind if the identifier were checked only when the
  // Document$A join is written. The list must still hold ORDERS alone.
  EXPECT_THROW(query->ProcessSecurityAndAccess(), Exception);
  EXPECT_EQ(Describe(*query->FromsList()), (std::vector<std::string>{"ORDERS"}));
}

// ---------------------------------------------------------------------------
// Lookups

// ORDERS.Customer looks up CUSTOMERS (key ID) and shows its NAME and its own
// lookup Country into COUNTRIES (key ID, shows CODE).
struct LookupClasses {
  Ref<FakeDataClass> countries = New<FakeDataClass>("COUNTRIES");
  Ref<FakeDataClass> customers = New<FakeDataClass>("CUSTOMERS");
  Ref<FakeDataClass> orders = New<FakeDataClass>("ORDERS");

  // Declares everything except the Customer lookup on ORDERS, which each test adds itself with the
  // options it needs.
  LookupClasses() {
    countries->Field("ID");
    countries->Field("CODE");
    customers->Field("ID");
    customers->Field("NAME");
    // Country is itself a lookup, so displaying it from ORDERS calls for a second join, from
    // CUSTOMERS to COUNTRIES. A test that displays just NAME does not bring COUNTRIES in.
    customers->Lookup("Country", countries, "ID", {"CODE"});
    orders->Field("ID");
  }
  // The switches choose between a joined lookup and values stored in the record, between an inner
  // and a left outer join, and between a lookup that has its class object and one that merely
  // knows the class name. A different key lets a test name a field that CUSTOMERS does not
  // declare.
  TClassField* Customer(bool byReference = true, bool must = false, bool resolve = true,
                        const std::string& key = "ID") {
    return orders->Lookup("Customer", customers, key, {"NAME"}, byReference, must, resolve);
  }
};

TEST(QueryResolveLookups, ByReferenceLookupIsJoinedOnceWithItsMandatoryJoinType) {
  for (const bool must : {true, false}) {
    LookupClasses classes;
    TClassField* customer = classes.Customer(true, must);
    Ref<TQuery> query = QueryOver(classes.orders);
    // The second call, with identical arguments, must find the join made by the first. The alias
    // is the source, the field and the target table joined by underscores,
    // ORDERS_Customer_CUSTOMERS, so the same lookup from the same source yields the same alias.
    query->EnsureLookupJoins(customer, "ORDERS", "Customer", "Customer");
    query->EnsureLookupJoins(customer, "ORDERS", "Customer", "Customer");
    const std::string joinType = must ? "inner join" : "left outer join";
    EXPECT_EQ(Describe(*query->FromsList()),
              (std::vector<std::string>{
                  "ORDERS",
                  joinType + " CUSTOMERS ORDERS_Customer_CUSTOMERS on ORDERS.Customer = ORDERS_Customer_CUSTOMERS.ID",
              }))
        << (must ? "mandatory" : "optional");
  }
}

TEST(QueryResolveLookups, SelectingALookupTwiceJoinsItOnce) {
  LookupClasses classes;
  TClassField* customer = classes.Customer(true, true);
  Ref<TQuery> query = QueryOver(classes.orders);
  const std::vector<TQuerySelect> fields{Select(customer, "ORDERS", "Customer", "Customer", "", "")};
  // Selecting through PrepareSelect adds the lookup's join on its own. After two rounds there are
  // still two tables, ORDERS and CUSTOMERS, but two fields, because the select list is appended to
  // each time and only the joins are shared.
  query->PrepareSelect(fields);
  query->PrepareSelect(fields);
  EXPECT_EQ(query->FromsList()->Count(), 2);
  EXPECT_EQ(query->FieldsList()->Count(), 2);
}

TEST(QueryResolveLookups, DisplayLookupsNestUnderTheDisplayAlias) {
  LookupClasses classes;
  // Adds Country to the displayed fields, which makes the lookup two levels deep. The inner join's
  // source is the outer alias, so the second alias grows to
  // ORDERS_Customer_CUSTOMERS_Country_COUNTRIES.
  TClassField* customer = classes.orders->Lookup("Customer", classes.customers, "ID", {"NAME", "Country"});
  Ref<TQuery> query = QueryOver(classes.orders);
  query->EnsureLookupJoins(customer, "ORDERS", "Customer", "Customer");
  EXPECT_EQ(Describe(*query->FromsList()),
            (std::vector<std::string>{
                "ORDERS",
                "left outer join CUSTOMERS ORDERS_Customer_CUSTOMERS on ORDERS.Customer = ORDERS_Customer_CUSTOMERS.ID",
                "left outer join COUNTRIES ORDERS_Customer_CUSTOMERS_Country_COUNTRIES on "
                "ORDERS_Customer_CUSTOMERS.Country = ORDERS_Customer_CUSTOMERS_Country_COUNTRIES.ID",
            }));

  // SelectLookup names its sources independently of the joins made above, so the two functions
  // must derive the same aliases. The loop checks this by looking up every FieldSource in the list
  // of joined tables; a mismatch would select from a table the statement does not contain.
  const std::vector<TQuerySelect> selects = SelectLookup(customer, "ORDERS", "Customer", "Customer");
  std::vector<std::string> described;
  for (const TQuerySelect& s : selects) {
    described.push_back(s.FieldSource + "." + s.FieldName + " AS " + s.FieldAlias);
    EXPECT_NE(query->FromsList()->ByAliasOrTable(s.FieldSource), nullptr) << s.FieldSource << " is not joined";
    EXPECT_EQ(s.Field->GetName(), s.FieldName);
  }
  EXPECT_EQ(described, (std::vector<std::string>{
                           "ORDERS_Customer_CUSTOMERS.NAME AS Customer_NAME",
                           "ORDERS_Customer_CUSTOMERS.Country AS Customer_Country",
                           "ORDERS_Customer_CUSTOMERS_Country_COUNTRIES.CODE AS Customer_Country_CODE",
                       }));
  // The last argument is the prefix of the result names. With "Customer" the field becomes
  // Customer_NAME, and with an empty prefix it is plain NAME, without a leading underscore.
  EXPECT_EQ(SelectLookup(customer, "ORDERS", "Customer", "").front().FieldAlias, "NAME");
}

TEST(QueryResolveLookups, DisplayFieldOfAnotherLevelIsReachedThroughTheKey) {
  LookupClasses classes;
  TClassField* customer = classes.Customer(true, true);
  TClassField* region = customer->GetLookUp()->GetFields()->Add("REGION", "", "REGION", TClassFields::Kind::Data,
                                                                TClassFields::DataType::dtVarString);
  // The display field now belongs to table PARTY while the lookup's class is CUSTOMERS. A further
  // join is needed, from the key of CUSTOMERS to the key of PARTY, and it takes over the mandatory
  // lookup's inner join. SelectLookup then has to read REGION from that alias.
  region->SetSource("PARTY");
  Ref<TQuery> query = QueryOver(classes.orders);
  query->EnsureLookupJoins(customer, "ORDERS", "Customer", "Customer");
  EXPECT_EQ(Describe(*query->FromsList()).back(),
            "inner join PARTY ORDERS_Customer_PARTY on ORDERS_Customer_CUSTOMERS.ID = ORDERS_Customer_PARTY.ID");
  EXPECT_EQ(SelectLookup(customer, "ORDERS", "Customer", "Customer").back().FieldSource, "ORDERS_Customer_PARTY");
}

TEST(QueryResolveLookups, LookupNotByReferenceReadsFromItsOwnSource) {
  LookupClasses classes;
  // Not by reference, so the display value is a column of the record itself. No table is joined,
  // and the select reads Customer_NAME from the caller's source O_ORDERS instead of NAME from
  // CUSTOMERS.
  TClassField* customer = classes.Customer(false);
  Ref<TQuery> query = QueryOver(classes.orders, "O");
  query->EnsureLookupJoins(customer, "O_ORDERS", "Customer", "Customer");
  EXPECT_EQ(query->FromsList()->Count(), 1);
  const std::vector<TQuerySelect> selects = SelectLookup(customer, "O_ORDERS", "Customer", "Customer");
  ASSERT_EQ(selects.size(), 1u);
  EXPECT_EQ(selects[0].FieldSource, "O_ORDERS");
  EXPECT_EQ(selects[0].FieldName, "Customer_NAME") << "the stored copy's column";
  EXPECT_EQ(selects[0].FieldAlias, "Customer_NAME");
}

TEST(QueryResolveLookups, UnresolvedClassOrUnknownKeyFieldBuildsNoJoin) {
  {
    LookupClasses classes;
    // The last argument leaves the lookup without its class object. Joining and selecting must
    // both raise, and the join is attempted twice so that the exception type and its text can each
    // be checked. ORDERS remains the sole entry.
    TClassField* customer = classes.Customer(true, false, false);
    Ref<TQuery> query = QueryOver(classes.orders);
    const std::string expected = "LookUp.DataClass object not initialized. Expecting class CUSTOMERS";
    EXPECT_THROW(query->EnsureLookupJoins(customer, "ORDERS", "Customer", ""), EAssertionFailed);
    EXPECT_EQ(Message([&] { query->EnsureLookupJoins(customer, "ORDERS", "Customer", ""); }), expected);
    EXPECT_THROW(SelectLookup(customer, "ORDERS", "Customer", ""), EAssertionFailed);
    EXPECT_EQ(query->FromsList()->Count(), 1);
  }
  {
    LookupClasses classes;
    // The class is resolved this time, but CUSTOMERS has no field NUMBER to join on. The message
    // has to name both the class and the key, and it must be raised before the join is added.
    TClassField* customer = classes.Customer(true, false, true, "NUMBER");
    Ref<TQuery> query = QueryOver(classes.orders);
    const std::string message = Message([&] { query->EnsureLookupJoins(customer, "ORDERS", "Customer", ""); });
    EXPECT_NE(message.find("CUSTOMERS"), std::string::npos) << message;
    EXPECT_NE(message.find("NUMBER"), std::string::npos) << message;
    EXPECT_EQ(query->FromsList()->Count(), 1);
  }
}

// ---------------------------------------------------------------------------
// Parameters

// DOCUMENT (ID, NAME) with the derived INVOICE (AMOUNT).
struct InvoiceClasses {
  Ref<FakeDataClass> document = New<FakeDataClass>("DOCUMENT");
  Ref<FakeDataClass> invoice = New<FakeDataClass>("INVOICE", AsClass(document));
  // ID is declared on DOCUMENT alone. When INVOICE receives a key value in the tests below, the
  // query has put it there for the derived level.
  InvoiceClasses() {
    document->Field("ID");
    document->Field("NAME");
    invoice->Field("AMOUNT", TClassFields::DataType::dtInteger);
  }
};

TEST(QueryResolveParameters, EachClassLevelGetsATableStartingWithTheKey) {
  // An insert lists the tables from root to derived class whatever the parameter order, and keeps
  // a level without values. An update adds a table when a parameter first needs it. With AMOUNT
  // then ID, INVOICE is created for AMOUNT, then the key goes to the front of INVOICE and also
  // creates DOCUMENT, giving "INVOICE: ID=K1, AMOUNT=5" and "DOCUMENT: ID=K1". Names take the
  // spelling of the class field, so "amount" becomes AMOUNT.
  const struct {
    const char* name;
    const char* alias;
    bool insert;
    std::vector<TParameterRec> params;
    std::vector<std::string> tables;
  } cases[] = {
      {"insert", "", true, {{"ID", "K1"}, {"NAME", "n"}, {"AMOUNT", 5}},
       {"DOCUMENT: ID=K1, NAME=n", "INVOICE: ID=K1, AMOUNT=5"}},
      {"insert, key last, names in another case", "I", true, {{"amount", 5}, {"name", "n"}, {"id", "K1"}},
       {"DOCUMENT I_DOCUMENT: ID=K1, NAME=n", "INVOICE I_INVOICE: ID=K1, AMOUNT=5"}},
      {"insert without key", "", true, {{"AMOUNT", 5}}, {"DOCUMENT:", "INVOICE: AMOUNT=5"}},
      {"update of the derived level", "", false, {{"AMOUNT", 5}}, {"INVOICE: AMOUNT=5"}},
      {"update with key", "", false, {{"AMOUNT", 5}, {"ID", "K1"}}, {"INVOICE: ID=K1, AMOUNT=5", "DOCUMENT: ID=K1"}},
  };
  for (const auto& c : cases) {
    InvoiceClasses classes;
    Ref<TQuery> query = QueryOver(classes.invoice, c.alias);
    query->ProcessParameters(c.params, c.insert);
    EXPECT_EQ(Describe(*query->TablesList()), c.tables) << c.name;
  }
}

TEST(QueryResolveParameters, UnknownParameterStopsAtItself) {
  InvoiceClasses classes;
  Ref<TQuery> query = QueryOver(classes.invoice);
  // Parameters are handled in turn: NAME is stored, BOGUS raises and AMOUNT is not reached. The
  // value already stored stays in TablesList, so a query is not restored to its earlier state by
  // this exception.
  EXPECT_EQ(Message([&] { query->ProcessParameters({{"NAME", "n"}, {"BOGUS", 1}, {"AMOUNT", 5}}, false); }),
            "Invalid parameter! Paramemter BOGUS in Query.values(...) does not exists in data class INVOICE passed "
            "to Query.update(...)");
  EXPECT_EQ(Describe(*query->TablesList()), (std::vector<std::string>{"DOCUMENT: NAME=n"}));
}

TEST(QueryResolveParameters, PlainTableTakesEveryParameterAsGiven) {
  Ref<TQuery> query =
      New<TQuery>(NewFakeSession(), std::vector<Ref<IStorage>>{}, std::string_view("T_LOG"), "L", true);
  // The query was built from a table name, so there is no class to check names against and ANY is
  // accepted. The given order is kept as well: ID stays second instead of moving to the front as
  // it does for a class.
  query->ProcessParameters({{"ANY", 1}, {"ID", "K"}}, true);
  EXPECT_EQ(Describe(*query->TablesList()), (std::vector<std::string>{"T_LOG L: ANY=1, ID=K"}));
}

// ---------------------------------------------------------------------------
// Password columns

// CLIENTS below PARTY, each level with a password field (PIN, CODE); the
// lookup Vault into VAULTS (whose SECRET is a password) by reference, and
// the lookup Copy into VAULTS that keeps SECRET and LABEL in the record.
struct PasswordClasses {
  using DataType = TClassFields::DataType;
  Ref<FakeDataClass> party = New<FakeDataClass>("PARTY");
  Ref<FakeDataClass> clients = New<FakeDataClass>("CLIENTS", AsClass(party));
  Ref<FakeDataClass> vaults = New<FakeDataClass>("VAULTS");
  // Kept because the tests have to pass this field to EnsureLookupJoins themselves; the
  // constructor merely declares it.
  TClassField* vault;

  PasswordClasses() {
    party->Field("ID");
    party->Field("NAME");
    party->Field("PIN", DataType::dtPassword);
    vaults->Field("ID");
    vaults->Field("SECRET", DataType::dtPassword);
    vaults->Field("LABEL");
    clients->Field("CODE", DataType::dtPassword);
    clients->Field("NOTE");
    vault = clients->Lookup("Vault", vaults, "ID", {"LABEL"});
    // The final false keeps the display values in the record, as columns Copy_SECRET and
    // Copy_LABEL of CLIENTS. The first of them holds a password's value under another name, so it
    // has to be treated as one too.
    clients->Lookup("Copy", vaults, "ID", {"SECRET", "LABEL"}, false);
  }
};

// "TABLE.NAME" of every target value the query marked secret.
std::string SecretValues(TQueryTables& tables) {
  std::string text;
  for (int32_t i = 0; i < tables.Count(); ++i)
    for (int32_t j = 0; j < tables.Item(i)->ValuesList()->Count(); ++j) {
      TQueryValue& value = *tables.Item(i)->ValuesList()->Get(j);
      // Uses the table name rather than the alias, so a query with alias C still yields
      // "PARTY.PIN". Entries appear in table order, then in value order.
      if (value.IsSecret()) text += (text.empty() ? "" : " ") + tables.Item(i)->Table() + "." + value.Name();
    }
  return text;
}

TEST(QueryResolvePasswordColumns, CoverTheClassChainTheLookupsAndTheirCopies) {
  PasswordClasses classes;
  Ref<TQuery> query = QueryOver(classes.clients, "C");
  // The rows that name C_CLIENTS_Vault_VAULTS, and the bare SECRET, depend on this join; a column
  // counts only through a table the query has joined.
  query->EnsureLookupJoins(classes.vault, "C_CLIENTS", "Vault", "Vault");
  // A qualifier may be an alias or a table name, and columns match in any case. An empty qualifier
  // searches all joined tables, so PIN is found in the base class. A qualifier that names another
  // level does not: C_CLIENTS.PIN is false because PIN belongs to PARTY.
  const struct {
    const char *qualifier, *column;
    bool want;
  } cases[] = {
      {"", "PIN", true},  // of the base class
      {"C_PARTY", "pin", true},
      {"PARTY", "PIN", true},
      {"C_CLIENTS", "PIN", false},  // no column of that level
      {"C_CLIENTS", "CODE", true},
      {"", "NAME", false},
      {"C_PARTY", "NOTE", false},
      {"C_CLIENTS", "Copy_SECRET", true},  // a display value kept in the record
      {"", "COPY_SECRET", true},
      {"C_CLIENTS", "Copy_LABEL", false},
      {"C_CLIENTS_Vault_VAULTS", "SECRET", true},  // through the lookup's join
      {"", "SECRET", true},
      {"C_CLIENTS_Vault_VAULTS", "LABEL", false},
      {"UNKNOWN", "PIN", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(query->IsPasswordColumn(c.qualifier, c.column), c.want) << c.qualifier << "." << c.column;

  // Over a plain table no column is known; names are the statements' part.
  Ref<TQuery> plain = New<TQuery>(NewFakeSession(), std::vector<Ref<IStorage>>{}, std::string_view("T"), "", true);
  EXPECT_FALSE(plain->IsPasswordColumn("", "PWD"));
}

TEST(QueryResolvePasswordColumns, ValuesAndConditionsOfPasswordFieldsAreMarked) {
  PasswordClasses classes;
  Ref<TQuery> query = QueryOver(classes.clients, "C");
  // PIN goes to the base table and "code" to CLIENTS.CODE, so the marking has to follow the field
  // that was found and not the spelling that was passed in.
  query->ProcessParameters({{"ID", "K"}, {"PIN", "1"}, {"code", "2"}, {"NOTE", "n"}}, true);
  EXPECT_EQ(SecretValues(*query->TablesList()), "PARTY.PIN CLIENTS.CODE");

  // A condition is asked when it is read: a class joined after it counts.
  query->Where("C_PARTY.PIN", TConditionOperator::coEqual, Variant("1"), {})
      ->And("NOTE", TConditionOperator::coEqual, Variant("n"), {})
      ->And("X_VAULTS.SECRET", TConditionOperator::coEqual, Variant("s"), {});
  TQueryWhere& where = *query->WhereRoot();
  ASSERT_EQ(where.Count(), 3);
  EXPECT_TRUE(where.Item(0)->IsSecret());
  EXPECT_FALSE(where.Item(1)->IsSecret());
  EXPECT_FALSE(where.Item(2)->IsSecret());
  // Joining VAULTS under alias X creates the alias X_VAULTS that the third condition already
  // names. Before this call the qualifier matched no table and the answer was false; now the same
  // node answers true without being touched.
  query->Join(AsClass(classes.vaults), "X", "left outer join");
  EXPECT_TRUE(where.Item(2)->IsSecret());
  EXPECT_FALSE(where.IsSecret()) << "the root tests no field";

  // The complete statements of the class carry every column of its tables,
  // the kept display values included.
  Ref<FakeStorageQuery> complete =
      New<FakeStorageQuery>(NewFakeSession(), std::vector<Ref<IStorage>>{}, AsClass(classes.clients), "", true);
  // Called for its side effect: building the complete statements fills TablesList with the columns
  // of both levels. Copy_SECRET is then marked beside PIN and CODE, while Copy_LABEL is not.
  complete->SQLs();
  EXPECT_EQ(SecretValues(*complete->TablesList()), "PARTY.PIN CLIENTS.CODE CLIENTS.Copy_SECRET");
}

// ---------------------------------------------------------------------------
// Condition trees

Ref<TCondition> NewCondition() { return New<TCondition>(); }

TEST(QueryResolveCondition, LeafThenBracketKeepsTheShapeAndBinds) {
  Ref<TCondition> condition = NewCondition();
  condition->Where("A", coEqual, Variant(1));
  // Or() sets the word that precedes the next item, and here the next item is the bracket as a
  // whole. The first leaf inside it therefore starts with an empty bind, just as the first item of
  // the root does.
  Ref<ICondition> bracket = condition->Or()->OpenBracket();
  bracket->Where("B", coEqual, Variant(2))->And()->Where("ORDERS.C", coEqual, Variant(3));
  Ref<TQuery> query = New<TQuery>();
  // Copies the tree into the query's own nodes, one level of nesting for one bracket. A dotted
  // name is split on the way, so "ORDERS.C" ends up as table ORDERS and field C.
  query->Where(Ref<ICondition>(condition.get()));

  TQueryWhere& root = *query->WhereRoot();
  ASSERT_EQ(root.Count(), 2);
  TQueryWhere& a = *root.Item(0);
  TQueryWhere& group = *root.Item(1);
  EXPECT_EQ(a.Field(), "A");
  EXPECT_EQ(a.Bind(), "");
  EXPECT_EQ(group.Bind(), "or");
  EXPECT_EQ(group.Field(), "");
  ASSERT_EQ(group.Count(), 2);
  EXPECT_EQ(group.Item(0)->Field(), "B");
  EXPECT_EQ(group.Item(0)->Bind(), "");
  EXPECT_EQ(group.Item(1)->Table(), "ORDERS");
  EXPECT_EQ(group.Item(1)->Field(), "C");
  EXPECT_EQ(group.Item(1)->Bind(), "and");
  // The group node is included because the mark has to reach the brackets as well as the leaves
  // they contain.
  for (TQueryWhere* node : {&a, &group, group.Item(0), group.Item(1)}) EXPECT_TRUE(node->IsClientInput());
  // Copying the bracket must not leave the query positioned inside it, or a condition added next
  // would land in the group instead of at the root.
  EXPECT_EQ(query->CurrentWhere(), &root);
}

TEST(QueryResolveCondition, ParametersAndFlagsBecomeTheValue) {
  Ref<TCondition> condition = NewCondition();
  // An array passed as the value becomes several parameters of one item and has to come back as a
  // single array value, with three elements counted from 0, so element 2 holds 3.
  condition->Where("N", coIn, Variant::ArrayOf({Variant(1), Variant(2), Variant(3)}));
  condition->And()->Where("M", coIsNull, Variant());
  condition->And()->Where("S", coEqual, Variant("abc"), true);
  condition->And()->Where("R", coEqual, Variant("ORDERS.NAME"));
  // Index 3 is the item for R, the fourth one added. The reference flag changes the meaning of its
  // text from a value to a field name, while the case flag set on S must not carry over to it.
  condition->Get(3)->SetReference(true);
  Ref<TQuery> query = New<TQuery>();
  query->Where(Ref<ICondition>(condition.get()));

  TQueryWhere& root = *query->WhereRoot();
  ASSERT_EQ(root.Count(), 4);
  const Variant three = root.Item(0)->Value();
  ASSERT_TRUE(three.IsArray());
  EXPECT_EQ(three.ArrayCount(), 3u);
  EXPECT_EQ(three.ArrayLowBound(), 0);
  EXPECT_EQ(VarToStr(three.GetElement(2)), "3");
  EXPECT_TRUE(root.Item(1)->Value().IsNull());
  EXPECT_EQ(VarToStr(root.Item(2)->Value()), "abc");
  EXPECT_TRUE(root.Item(2)->IsValueCaseInsensitive());
  EXPECT_FALSE(root.Item(2)->IsValueFieldName());
  EXPECT_EQ(VarToStr(root.Item(3)->Value()), "ORDERS.NAME");
  EXPECT_TRUE(root.Item(3)->IsValueFieldName());
  EXPECT_FALSE(root.Item(3)->IsValueCaseInsensitive());
}

TEST(QueryResolveCondition, HostileItemsAreRefusedBeforeAnythingIsAdded) {
  // Each row damages one property of an otherwise good item. The rows cover the binding word, the
  // field name, and the rule that a reference holds exactly one parameter, a text in the form of a
  // field name.
  const struct {
    const char* name;
    std::function<void(IConditionItem&)> spoil;
  } cases[] = {
      {"bind", [](IConditionItem& item) { item.SetBind("or 1=1 --"); }},
      {"field", [](IConditionItem& item) { item.SetFieldName("ID) OR (1=1"); }},
      {"empty field", [](IConditionItem& item) { item.SetFieldName(""); }},
      {"three-part field", [](IConditionItem& item) { item.SetFieldName("a.b.c"); }},
      {"reference value",
       [](IConditionItem& item) {
         item.SetReference(true);
         item.ClearParams();
         item.AddParam(Variant("x; drop"));
       }},
      {"reference without value",
       [](IConditionItem& item) {
         item.SetReference(true);
         item.ClearParams();
       }},
      {"reference with two values",
       [](IConditionItem& item) {
         // The parameters are not cleared here, so the item keeps its original "NAME" and gains a
         // second one. Each is a proper field name by itself, which leaves the count as the sole
         // reason to refuse.
         item.SetReference(true);
         item.AddParam(Variant("NAME"));
       }},
      {"reference to a number",
       [](IConditionItem& item) {
         item.SetReference(true);
         item.ClearParams();
         item.AddParam(Variant(1));
       }},
  };
  for (const auto& c : cases) {
    // A good leaf, then a bracket whose second leaf is spoilt: the whole tree
    // is checked first.
    Ref<TCondition> condition = NewCondition();
    condition->Where("A", coEqual, Variant(1));
    Ref<ICondition> bracket = condition->And()->OpenBracket();
    bracket->Where("B", coEqual, Variant(2))->Or()->Where("C", coEqual, Variant("NAME"));
    // Index 1 is the leaf C, the last one a walk over the tree reaches. If nodes were added while
    // checking, A and B would already be in the query by then.
    c.spoil(*bracket->Get(1));
    Ref<TQuery> query = New<TQuery>();
    // A condition that exists beforehand makes partial work visible. Afterwards the root must
    // still hold this one node, with no binding word left waiting for the next condition.
    query->WhereRoot()->Where("KEPT", coEqual, Variant(0), {});
    EXPECT_THROW(query->Where(Ref<ICondition>(condition.get())), Exception) << c.name;
    EXPECT_EQ(query->WhereRoot()->Count(), 1) << c.name;
    EXPECT_EQ(query->WhereRoot()->NextBind(), "") << c.name;
  }
}

TEST(QueryResolveCondition, NilConditionAddsNothing) {
  Ref<TQuery> query = New<TQuery>();
  // An empty reference is accepted as "no condition", so callers may pass one on without testing
  // it first.
  query->Where(Ref<ICondition>());
  EXPECT_EQ(query->WhereRoot()->Count(), 0);
}

// ---------------------------------------------------------------------------
// Name checks

TEST(QueryResolveVerify, SelectListNamesEveryUnknownTable) {
  Ref<FakeDataClass> orders = New<FakeDataClass>("ORDERS");
  Ref<TQuery> query = QueryOver(orders, "O");
  // Two of the four fields should be reported. "o_orders" matches the alias O_ORDERS regardless of
  // case, and C has no table to look up.
  for (const auto& [table, name] : std::vector<std::pair<std::string, std::string>>{
           {"X", "A"}, {"o_orders", "B"}, {"", "C"}, {"Y", "D"}}) {
    TQuerySelectField* field = query->FieldsList()->Add();
    field->SetTable(table);
    field->SetName(name);
  }
  // All unknown fields are gathered into one exception, in list order, with a line end after each,
  // the last included.
  EXPECT_EQ(Message([&] { query->VerifySelect(); }),
            "Query.select(...) field X.A is not found in any of joined classes.\r\n"
            "Query.select(...) field Y.D is not found in any of joined classes.\r\n");
}

TEST(QueryResolveVerify, JoinPredicatesAreCheckedByTheirRightQualifier) {
  Ref<TQuery> query = New<TQuery>();
  TQueryFroms& froms = *query->FromsList();
  froms.Add("ORDERS", "o", "")->JoinOnList()->On("o.ID", "nowhere.ID", "");  // no join type: not checked
  // Covers what may stand on the right of a predicate. zz is unknown and gets reported, while o is
  // joined. A name in three parts and a quoted literal are not of the form table.field and are
  // passed over. qq is unknown too, but it stands on the left, which this check does not examine.
  froms.Add("LINES", "l", "inner join")
      ->JoinOn("l.ORDER_ID", "zz.ID", "")
      ->And("l.A", "o.ID")
      ->And("l.B", "x.y.z")
      ->And("l.C", "'lit'")
      ->And("qq.D", "l.D");
  froms.Add("ITEMS", "", "left outer join")->JoinOn("ITEMS.ID", "yy.ITEM", "");
  EXPECT_EQ(Message([&] { query->VerifyJoins(); }),
            "JoinOn(...) join field zz.ID is not found in any of joined class. If this is a lookup field, please add "
            "it to Select() statement.\r\n"
            "JoinOn(...) join field yy.ITEM is not found in any of joined class. If this is a lookup field, please "
            "add it to Select() statement.\r\n");
}

TEST(QueryResolveVerify, WhereTreeIsWalkedDepthFirst) {
  Ref<TQuery> query = New<TQuery>();
  query->FromsList()->Add("ORDERS", "", "");
  TQueryWhere& root = *query->WhereRoot();
  root.Where("X.A", coEqual, Variant(1), {});
  // Sets the binding word for the bracket opened next, so the bracket sits between X.A and Z.C in
  // the root.
  root.And();
  Ref<IQueryWhere> bracket = root.OpenBracket();
  bracket->Where("Y.B", coEqual, Variant(1), {})->And()->Where("orders.OK", coEqual, Variant(1), {});
  root.Where("Z.C", coEqual, Variant(1), {})->Where("PLAIN", coEqual, Variant(1), {});
  // The order of the names shows the walk: the bracket's Y.B comes after X.A and before Z.C.
  // "orders.OK" matches the table in any case, and PLAIN has no qualifier to check.
  EXPECT_EQ(Message([&] { query->VerifyWhere(); }),
            "Query.where(...) field(s) X.A, Y.B, Z.C are not found in any of joined classes.");
}

TEST(QueryResolveVerify, ParametersRunTheChecksOnlyWhenAsked) {
  InvoiceClasses classes;
  Ref<TQuery> query = QueryOver(classes.invoice);
  query->WhereRoot()->Where("GHOST.NAME", coEqual, Variant(1), {});
  // The condition on GHOST is already in place, yet this call passes because verification has not
  // been switched on. The same kind of call raises once SetVerifyQuery(true) has been made.
  query->ProcessParameters({{"NAME", "n"}}, false);
  query->SetVerifyQuery(true);
  EXPECT_EQ(Message([&] { query->ProcessParameters({{"AMOUNT", 5}}, false); }),
            "Query.where(...) field(s) GHOST.NAME are not found in any of joined classes.");
}

// ---------------------------------------------------------------------------
// Runs

// A storage query whose first read fails, as a lost connection would.
class FailingOnceQuery final : public TQuery {
 public:
  using TQuery::TQuery;
  // Counts attempts, the failing one included, so a test can tell a repeated read from a call that
  // returned without reading.
  int fReads = 0;

 protected:
  std::vector<Ref<IData>> DoReadDataMany() override {
    if (++fReads == 1) throw Exception("connection lost");
    return {};
  }
};

TEST(QueryResolveRuns, QueryRunsOnceUnlessItsRunRaised) {
  Ref<FakeStorageQuery> query =
      New<FakeStorageQuery>(NewFakeSession(), std::vector<Ref<IStorage>>{}, std::string_view("ORDERS"), "", true);
  // The first run succeeds and uses the query up, so the identical call below is refused. fReached
  // still holds one ReadDataMany, which shows that the refusal comes before the storage step.
  query->Select({"ID"});
  EXPECT_EQ(Message([&] { query->Select({"ID"}); }),
            "A Query object can be executed only once. To execute it again you need to create a new Query");
  EXPECT_EQ(query->fReached, (std::vector<std::string>{"ReadDataMany"}));

  Ref<FailingOnceQuery> failing =
      New<FailingOnceQuery>(NewFakeSession(), std::vector<Ref<IStorage>>{}, std::string_view("ORDERS"), "", true);
  // A run that raises does not use the query up, so the same object may be tried again. The count
  // of 2 proves that the second Select really read once more.
  EXPECT_THROW(failing->Select({"ID"}), Exception);
  EXPECT_NO_THROW(failing->Select({"ID"}));
  EXPECT_EQ(failing->fReads, 2);
}

}  // namespace
}  // namespace kz
