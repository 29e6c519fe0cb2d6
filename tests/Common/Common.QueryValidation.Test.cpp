/*
 * Exercises FromClientString, which reads a query from client JSON, against a few fake data
 * classes. Accepted texts end up with joins, SQL texts and record rights that come from the data
 * class and session, whatever the text says about them. Refused texts raise an error quoting the
 * offending part and leave a query built by the server unchanged. Conditions and sort descriptions
 * handed over as objects are checked later, when the query runs. The tests observe this through
 * the FROM list, the text written by ToString and fReached, which records the runs that got
 * through.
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
#include "Common.Sorting.h"

namespace kz {
namespace {

using kz::testing::Message;
using kz::testing::Describe;

using enum TConditionOperator;
using testing::FakeDataClass;
using testing::FakeStorageQuery;
using testing::NewFakeSession;

// PARTIES <- CUSTOMERS (ID, Name from PARTIES, City); ORDERS (Number,
// Amount) with a mandatory lookup Customer held by reference showing the
// name, and a lookup ShipTo not held by reference whose City is stored in
// the order; DOCS is secured; REPORTS is defined by its SQL texts.
class ClientQuery : public ::testing::Test {
 protected:
  ClientQuery() {
    fParties->Field("ID");
    TClassField* name = fParties->Field("Name");
    fCustomers->Field("ID");
    fCustomers->Field("City");
    fOrders->Field("Number");
    fOrders->Field("Amount");
    fCustomer = fOrders->Lookup("Customer", fCustomers, "ID", {}, true, true);
    // Name belongs to PARTIES and not to CUSTOMERS itself, so the display field needs its source
    // set. Showing it therefore takes two joins: CUSTOMERS for the key and PARTIES for the name.
    fCustomer->GetLookUp()->GetFields()->Add(*name)->SetSource("PARTIES");
    // City is stored with the order, so a condition on ShipTo_City resolves without adding a join;
    // kOrderJoins has none for ShipTo.
    fOrders->Lookup("ShipTo", fCustomers, "ID", {"City"}, false, false);
    fDocs->Field("Title");
    fDocs->fSecurity = true;
    fReports->Field("Total");
    fReports->fCustom = true;
    // The select text sits in the definition of the data class, which is where a client query over
    // REPORTS has to get it from.
    fReports->GetDefinition()->GetSQL()->SetSelect("select TOTAL from REPORT_VIEW");
  }

  // Builds a fresh query over one data class with no storages. Tests that depend on the user's
  // rights pass their own session or rely on the default one.
  static Ref<FakeStorageQuery> Over(const Ref<FakeDataClass>& dataClass, Ref<ISession> session = NewFakeSession()) {
    return New<FakeStorageQuery>(std::move(session), std::vector<Ref<IStorage>>{}, Ref<IDataClass>(dataClass.get()), "",
                                 true);
  }

  // The select records of ORDERS.Number and of the Customer lookup with its
  // display field (result alias Customer_Name).
  std::vector<TQuerySelect> OrderFields() const {
    // The order of these records is fixed: Number, Customer, then the display field.
    // PartsTheTextLeavesOutStayTheServers compares the written field list literally, so reordering
    // them breaks it.
    std::vector<TQuerySelect> fields{Select(nullptr, "ORDERS", "Number", "Number", "", ""),
                                     Select(fCustomer, "ORDERS", "Customer", "Customer", "", "")};
    for (const TQuerySelect& shown : SelectLookup(fCustomer, "ORDERS", "Customer", "Customer")) fields.push_back(shown);
    return fields;
  }

  // Must stay declared before fCustomers, whose initializer takes it as the base class; members
  // are initialized in declaration order.
  Ref<FakeDataClass> fParties = New<FakeDataClass>("PARTIES");
  Ref<FakeDataClass> fCustomers = New<FakeDataClass>("CUSTOMERS", Ref<IDataClass>(fParties.get()));
  Ref<FakeDataClass> fOrders = New<FakeDataClass>("ORDERS");
  Ref<FakeDataClass> fDocs = New<FakeDataClass>("DOCS");
  Ref<FakeDataClass> fReports = New<FakeDataClass>("REPORTS");
  // Points at the lookup field returned by fOrders, set in the constructor; it is not a reference
  // of its own and relies on fOrders staying alive.
  TClassField* fCustomer = nullptr;
};

// The FROM list expected whenever the Customer name is shown. Aliases are built from table, lookup
// field and joined table, as in ORDERS + Customer + PARTIES. The key join has to come first
// because the predicate of the PARTIES join refers to ORDERS_Customer_CUSTOMERS.
const std::vector<std::string> kOrderJoins = {
    "ORDERS",
    "inner join CUSTOMERS ORDERS_Customer_CUSTOMERS on ORDERS.Customer = ORDERS_Customer_CUSTOMERS.ID",
    "inner join PARTIES ORDERS_Customer_PARTIES on ORDERS_Customer_CUSTOMERS.ID = ORDERS_Customer_PARTIES.ID",
};

// ---------------------------------------------------------------------------
// What passes

TEST_F(ClientQuery, TextTheServerWroteReadsBackUnchangedAndRuns) {
  Ref<FakeStorageQuery> server = Over(fOrders);
  server->PrepareSelect(OrderFields());
  // The conditions mix the forms a name or value can take: a qualified field, an unqualified one,
  // a stored lookup display field, a null test without a value, and a value flagged Field, so that
  // "ORDERS.Number" is read as a field name and not as text.
  server->Where("ORDERS.Amount", coGreaterThan, Variant(int32_t(10)), {})
      ->And()
      ->OpenBracket("ShipTo_City", coEqual, Variant("Bern"), {})
      ->Or("ShipTo", coIsNull, Variant(), {})
      ->CloseBracket()
      ->And("Amount", coLessThan, Variant("ORDERS.Number"), {TConditionValue::Flag::Field});
  // Sorts once by the result alias and once by the join alias with its field; both must resolve
  // when the text is read back.
  server->OrderBy("Customer_Name", "desc")->OrderBy("ORDERS_Customer_PARTIES.Name", "asc");
  server->GroupBy("ORDERS.Number")->Having("Number", coGreaterThan, Variant(int32_t(1)), {});
  server->Limit(20)->Offset(40);
  const std::string text = server->ToString();

  Ref<FakeStorageQuery> client = Over(fOrders);
  client->FromClientString(text, {});
  EXPECT_TRUE(client->IsClientQuery());
  EXPECT_EQ(Describe(*client->FromsList()), kOrderJoins);
  // Writing the text again compares every written part in one go: fields, brackets, flags,
  // sorting, grouping and limits.
  EXPECT_EQ(client->ToString(), text);
  client->ReadDataMany();
  EXPECT_EQ(client->fReached, std::vector<std::string>{"ReadDataMany"});
}

TEST_F(ClientQuery, NamingADisplayJoinBringsItsKeyJoinWithTheServersJoinTexts) {
  // The client names only the display table, with its own join text and
  // predicate; the key join it depends on comes along, and both carry the
  // server's join type and predicates.
  Ref<FakeStorageQuery> client = Over(fOrders);
  client->FromClientString(
      R"({"fields":[{"table":"ORDERS_Customer_PARTIES","name":"Name"}],
          "from":[{"table":"ORDERS"},
                  {"table":"PARTIES","alias":"ORDERS_Customer_PARTIES","joinType":"inner join x; drop table y",
                   "joinOn":[{"left":"1","right":"1) or (1=1"}]}]})",
      {});
  // The join type and the predicate sent by the client leave no trace. The list equals the
  // server's joins, including the CUSTOMERS join that the text did not mention.
  EXPECT_EQ(Describe(*client->FromsList()), kOrderJoins);
  client->ReadDataMany();
  EXPECT_EQ(client->fReached.size(), 1u);
}

TEST_F(ClientQuery, TakesSqlTextsAndTargetTablesOnlyFromTheServer) {
  // Opens the JSON object and ends in a comma, so it is valid only together with one of the rest
  // strings below, which close the object.
  const std::string smuggled = R"({"sql":{"Select":"select * from SECRETS","Delete":["delete from ORDERS"]},)"
                               R"("tables":[{"table":"SECRETS","values":[{"name":"X","value":1}]}],)";
  const struct {
    Ref<FakeDataClass> dataClass;
    const char* rest;
    // Expected select text: empty for ORDERS, whose statement is not given as SQL, and the text
    // from the definition for REPORTS. In neither case is it the one in the client's sql part.
    const char* select;
  } cases[] = {
      {fOrders, R"("fields":[{"name":"Number"}],"from":[{"table":"ORDERS"}]})", ""},
      {fReports, R"("fields":[{"name":"Total"}]})", "select TOTAL from REPORT_VIEW"},
  };
  for (const auto& c : cases) {
    Ref<FakeStorageQuery> client = Over(c.dataClass);
    client->FromClientString(smuggled + c.rest, {});
    EXPECT_EQ(client->Sql().GetSelect(), c.select) << c.rest;
    EXPECT_TRUE(client->Sql().GetDelete().empty()) << c.rest;
    EXPECT_EQ(client->TablesList()->Count(), 0) << c.rest;
    client->ReadDataMany();
    EXPECT_EQ(client->fReached.size(), 1u) << c.rest;
  }
}

TEST_F(ClientQuery, SecurityOffCountsOnlyForAnAdministrator) {
  // Takes a text the server wrote with security on and switches the flag off. If the flag were not
  // in the text, find would give npos and replace would throw, so the test cannot quietly go on
  // with an unaltered text.
  const std::string text = [&] {
    Ref<FakeStorageQuery> server = Over(fDocs);
    server->PrepareSelect({"DOCS.Title"});
    std::string written = server->ToString();
    const std::string on = R"("security":true)";
    written.replace(written.find(on), on.size(), R"("security":false)");
    return written;
  }();
  const std::string acl = "left outer join SYS$ACL on SYS$ACL.ID = DOCS.ID";
  const struct {
    bool administrator;
    bool security;
    // The field the record rights are looked up by. Empty means that no rights are applied, and
    // then the grantee is expected to be empty too.
    std::string rightsKey;
  } cases[] = {
      {false, true, "DOCS.ID"},
      {true, false, ""},
  };
  for (const auto& c : cases) {
    Ref<FakeStorageQuery> client = Over(fDocs, NewFakeSession(c.administrator));
    client->FromClientString(text, {});
    EXPECT_EQ(client->Security(), c.security) << c.administrator;
    // The join to SYS$ACL is present in both cases, so the list does not tell them apart. What
    // differs is RecordRights: key DOCS.ID with a grantee for the user, both empty for the
    // administrator.
    EXPECT_EQ(Describe(*client->FromsList()), (std::vector<std::string>{"DOCS", acl})) << c.administrator;
    EXPECT_EQ(client->RecordRights().Key, c.rightsKey) << c.administrator;
    EXPECT_EQ(client->RecordRights().Grantee, c.rightsKey.empty() ? "" : "0123456789ABCDEF0123456789ABCDEF")
        << c.administrator;
  }
}

// ---------------------------------------------------------------------------
// What is refused

TEST_F(ClientQuery, RefusesWhatDoesNotResolveBeforeAnyRun) {
  // Each row spoils one part of the query: tables and aliases outside the data class, names that
  // are not its fields, unknown binds, sort directions and aggregates, negative limits, exists
  // conditions, and text that is not complete JSON. ORDERS_Customer_CUSTOMERS.Name is refused
  // although the alias is a real join, because Name is held by PARTIES.
  const struct {
    const char* text;
    const char* refused;  // part of the error message
  } cases[] = {
      {R"({"from":[{"table":"ORDERS"},{"table":"SECRETS","joinType":"inner join x; drop table y"}]})", "SECRETS"},
      {R"({"from":[{"table":"ORDERS"},{"table":"CUSTOMERS","alias":"C"}]})", "CUSTOMERS as C"},
      {R"({"fields":[{"table":"X","name":"Number"}]})", "\"X\""},
      {R"({"where":[{"table":"X","field":"Amount","value":1}]})", "\"X\""},
      {R"({"order":[{"field":"X.Number"}]})", "\"X\""},
      {R"({"fields":[{"table":"ORDERS","name":"ID) OR (1=1"}]})", "ID) OR (1=1"},
      {R"({"where":[{"field":"ID) OR (1=1","value":1}]})", "ID) OR (1=1"},
      {R"({"fields":[{"table":"ORDERS","name":"Secret"}]})", "ORDERS.Secret"},
      {R"({"where":[{"field":"Secret","value":1}]})", "Secret"},
      {R"({"where":[{"field":"Number","value":"ORDERS.Secret","flags":"[Field]"}]})", "ORDERS.Secret"},
      {R"({"fields":[{"table":"ORDERS_Customer_CUSTOMERS","name":"Name"}]})", "ORDERS_Customer_CUSTOMERS"},
      {R"({"group":[{"field":"Secret"}]})", "Secret"},
      {R"({"where":[{"field":"Number","value":1},{"bind":"or 1=1 --","field":"Number","value":2}]})", "or 1=1 --"},
      {R"({"order":[{"field":"Number","sort":"desc; delete"}]})", "desc; delete"},
      {R"({"fields":[{"table":"ORDERS","name":"Amount","aggr":"sum(x); --"}]})", "sum(x); --"},
      {R"({"fields":[{"table":"ORDERS","name":"Amount","alias":"a from SECRETS --"}]})", "a from SECRETS --"},
      {R"({"where":[{"field":"*","value":1}]})", "*"},
      {R"({"limit":-1})", "negative"},
      {R"({"offset":-5})", "negative"},
      {R"({"where":[{"hasExists":true,"exists":{"from":[{"table":"SECRETS"}]}}]})", "exists"},
      {R"({"having":{"hasExists":true,"items":[]}})", "exists"},
      {R"({"from":[{"table":"ORDERS"},{"table":"SEC)", "JSON"},
      // Fails to read after the FROM list was read.
      {R"({"from":[{"table":"ORDERS"},{"table":"SECRETS","joinType":"inner join"}],"limit":"many"})", "many"},
  };
  // A query over ORDERS without selected lookups has just its own table in the FROM list.
  const std::vector<std::string> serverFrom = {"ORDERS"};
  for (const auto& c : cases) {
    Ref<FakeStorageQuery> client = Over(fOrders);
    const std::string message = Message([&] { client->FromClientString(c.text, {}); });
    EXPECT_NE(message.find(c.refused), std::string::npos) << c.text << "\n" << message;
    // A run attempted anyway never sees the client's joins.
    (void)Message([&] { client->ReadDataMany(); });
    // The run after a refusal may itself fail, and then there is nothing to compare. If it gets
    // through, it must have used the server's FROM list.
    if (!client->fReached.empty()) {
      EXPECT_EQ(Describe(*client->FromsList()), serverFrom) << c.text;
    }
    // The query stays marked as a client query after the refusal.
    EXPECT_TRUE(client->IsClientQuery()) << c.text;
  }
}

TEST_F(ClientQuery, SecurityOffFromAUserKeepsTheRightsJoinEvenWhenTheReadFails) {
  Ref<FakeStorageQuery> client = Over(fDocs);
  EXPECT_NE(Message([&] {
              // Combines two things: the user asks for security off, and an unknown table makes
              // the read fail. The failure must not leave the flag switched off.
              client->FromClientString(R"({"security":false,"from":[{"table":"DOCS"},{"table":"SECRETS"}]})", {});
            }).find("SECRETS"),
            std::string::npos);
  EXPECT_TRUE(client->Security());
  // Two entries mean DOCS and the rights join, so SECRETS was not kept. The assertion stops the
  // test here if the count is wrong, because Get(1) below needs a second entry.
  ASSERT_EQ(client->FromsList()->Count(), 2);
  EXPECT_EQ(client->FromsList()->Get(1)->Table(), "SYS$ACL");
  EXPECT_EQ(client->RecordRights().Key, "DOCS.ID");
}

TEST_F(ClientQuery, ARefusedTextLeavesTheServerQueryAsItWas) {
  // A query the server has built up, its where position left inside an
  // open bracket; the twin is built the same way and never sees the text.
  const auto build = [&] {
    Ref<FakeStorageQuery> query = Over(fOrders);
    query->PrepareSelect(OrderFields());
    query->Where("Amount", coGreaterThan, Variant(int32_t(10)), {})
        ->OrderBy("Number", "desc")
        ->GroupBy("ORDERS.Number")
        ->Limit(5);
    // Comes last so that the bracket is still open on return; each caller has to close it before
    // comparing finished queries.
    query->And()->OpenBracket("ShipTo_City", coEqual, Variant("Bern"), {});
    return query;
  };
  // Most rows pair a part that reads without error with one that is refused. In
  // {"where":[],"limit":-1} the empty list on its own would replace the server's conditions, so
  // the refusal of -1 has to bring them back.
  const struct {
    const char* text;
    const char* refused;  // part of the error message
  } cases[] = {
      {R"({"where":[],"limit":-1})", "negative"},
      {R"({"fields":[],"offset":-2})", "negative"},
      {R"({"where":[{"hasExists":true,"exists":{"from":[{"table":"SECRETS"}]}}]})", "exists"},
      {R"({"where":[{"field":"Secret","value":1}],"order":[]})", "Secret"},
      {R"({"fields":[{"table":"ORDERS","name":"Secret"}],"security":false})", "ORDERS.Secret"},
      {R"({"from":[{"table":"ORDERS"},{"table":"SECRETS","joinType":"inner join"}],"group":[]})", "SECRETS"},
      {R"({"where":[{"field":"Number","value":1},{"bind":"or 1=1 --","field":"Number","value":2}]})", "or 1=1 --"},
      {R"({"fields":[{"table":"ORDERS","name":"Amount","aggr":"sum(x); --"}],"limit":1})", "sum(x); --"},
      {R"({"order":[{"field":"Number","sort":"desc; delete"}],"distinct":true})", "desc; delete"},
      {R"({"sql":{"Select":"select * from SECRETS"},"tables":[{"table":"SECRETS"}],"limit":"many"})", "many"},
      {R"({"where":[],"from":[{"table":"SEC)", "JSON"},
  };
  for (const auto& c : cases) {
    Ref<FakeStorageQuery> server = build();
    // Text and FROM list are captured before the read, as the state the refused text must leave
    // behind.
    const std::string text = server->ToString();
    const std::vector<std::string> from = Describe(*server->FromsList());
    const std::string message = Message([&] { server->FromClientString(c.text, {}); });
    EXPECT_NE(message.find(c.refused), std::string::npos) << c.text << "\n" << message;
    EXPECT_EQ(server->ToString(), text) << c.text;
    EXPECT_EQ(Describe(*server->FromsList()), from) << c.text;
    // Covers the row that sends sql and tables ahead of the unreadable limit: neither the select
    // text nor the target table may remain.
    EXPECT_EQ(server->Sql().GetSelect(), "") << c.text;
    EXPECT_EQ(server->TablesList()->Count(), 0) << c.text;

    // Building goes on where it stood: inside the open bracket.
    Ref<FakeStorageQuery> twin = build();
    // The position inside the bracket is not compared directly. Continuing both queries with the
    // same calls reveals it: had the refused text moved the position, the new condition would land
    // elsewhere and the texts would differ.
    server->Or("ShipTo", coIsNull, Variant(), {})->CloseBracket();
    twin->Or("ShipTo", coIsNull, Variant(), {})->CloseBracket();
    EXPECT_EQ(server->ToString(), twin->ToString()) << c.text;
    // A refused text does not block the query either; the server can still run it.
    server->ReadSQLs();
    EXPECT_EQ(server->fReached, std::vector<std::string>{"ReadSQLs"}) << c.text;
  }
}

TEST_F(ClientQuery, PartsTheTextLeavesOutStayTheServers) {
  // Reading a part replaces the server's, even with an empty list; a part
  // the text does not name is kept, and the checks see it (the order below
  // names a select alias of the server's list).
  const std::string serverWhere = R"("where":[{"field":"Amount","condition":"greater than","value":10}])";
  const std::string serverFields =
      R"("fields":[{"table":"ORDERS","name":"Number"},{"table":"ORDERS","name":"Customer"},)"
      R"({"table":"ORDERS_Customer_PARTIES","name":"Name","alias":"Customer_Name"}])";
  const struct {
    const char* text;
    bool keepsWhere;
    bool keepsFields;
  } cases[] = {
      {R"({"order":[{"field":"Customer_Name","sort":"desc"}]})", true, true},
      {R"({"where":[],"order":[{"field":"Customer_Name"}]})", false, true},
      {R"({"fields":[{"name":"Number"}]})", true, false},
  };
  for (const auto& c : cases) {
    Ref<FakeStorageQuery> server = Over(fOrders);
    server->PrepareSelect(OrderFields());
    server->Where("Amount", coGreaterThan, Variant(int32_t(10)), {});
    server->FromClientString(c.text, {});
    const std::string text = server->ToString();
    // Presence is compared with the expected flag, so a row fails both when a part is lost and
    // when a part that should have been replaced survives.
    EXPECT_EQ(text.find(serverWhere) != std::string::npos, c.keepsWhere) << c.text << "\n" << text;
    EXPECT_EQ(text.find(serverFields) != std::string::npos, c.keepsFields) << c.text << "\n" << text;
    // No row sends a from part, so the joins stay. That holds even for the last row, whose new
    // field list no longer shows the customer name.
    EXPECT_EQ(Describe(*server->FromsList()), kOrderJoins) << c.text;
    server->ReadDataMany();
    EXPECT_EQ(server->fReached.size(), 1u) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Client conditions and sort descriptions on a query the server built

TEST_F(ClientQuery, ClientConditionsAndSortingsResolveAtTheRun) {
  // A row describes either a condition or, when field is null, a sort description. CUSTOMERS.Name
  // is refused while ORDERS_Customer_PARTIES.Name runs: a joined table is addressed by its alias,
  // not by its table name.
  const struct {
    const char* field;
    bool reference;  // the value names a field
    const char* value;
    const char* sort;     // a sort description's field instead of a condition
    const char* refused;  // part of the error; null when the query runs
  } cases[] = {
      {"Amount", false, "10", nullptr, nullptr},
      {"ORDERS.Amount", false, "10", nullptr, nullptr},
      {"ORDERS_Customer_PARTIES.Name", false, "Ann", nullptr, nullptr},
      {"Amount", true, "ORDERS.Number", nullptr, nullptr},
      {"Secret", false, "10", nullptr, "\"Secret\""},
      {"CUSTOMERS.Name", false, "Ann", nullptr, "\"CUSTOMERS\""},
      {"Amount", true, "ORDERS.Secret", nullptr, "\"ORDERS.Secret\""},
      {nullptr, false, nullptr, "Number", nullptr},
      {nullptr, false, nullptr, "Customer_Name", nullptr},
      {nullptr, false, nullptr, "Secret", "\"Secret\""},
      {nullptr, false, nullptr, "Q.Number", "\"Q\""},
  };
  for (const auto& c : cases) {
    const std::string what =
        std::string(c.field ? c.field : c.sort) + (c.reference ? " = " + std::string(c.value) : "");
    Ref<FakeStorageQuery> query = Over(fOrders);
    if (c.field) {
      Ref<TCondition> condition = New<TCondition>();
      condition->Where(c.field, coEqual, Variant(c.value));
      // Turns the value into a field name. "ORDERS.Number" then compares two fields, and
      // "ORDERS.Secret" is refused because it has to resolve like the field on the left.
      condition->Get(0)->SetReference(c.reference);
      query->Where(Ref<ICondition>(condition.get()));
    } else {
      Ref<TSorting> sorting = New<TSorting>();
      sorting->Add(c.sort, "desc");
      query->OrderBy(Ref<ISorting>(sorting.get()));
    }
    // The check happens in this call. Where and OrderBy above stand outside Message, so an error
    // raised there would fail the test instead of being collected.
    const std::string message = Message([&] { query->Select(OrderFields()); });
    // A refused row must stop before the run is recorded, so fReached stays empty; an accepted row
    // leaves exactly one entry.
    EXPECT_EQ(query->fReached.size(), c.refused ? 0u : 1u) << what << ": " << message;
    if (c.refused) {
      EXPECT_NE(message.find(c.refused), std::string::npos) << what << ": " << message;
    }
  }
}

}  // namespace
}  // namespace kz
