/*
 * Checks which reads the record service refuses before any statement reaches a storage driver. The
 * fixture installs a scripted driver under a fresh name, attaches two classes to one storage on it
 * and turns the driver's call log into text. The test then alternates a read with a look at that
 * text: an accepted read must leave some, a refused one must throw and leave none. Each read is
 * followed by Statements(), because the next look must show only what came after it.
 */
#include "Server.Service.Data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "../Support/LoadedLibrary.h"
#include "../Support/ScriptedStorage.h"
#include "../Support/ServiceTestServer.h"
#include "Common.Condition.h"
#include "Common.Environment.h"
#include "Common.Sorting.h"

namespace kz {
namespace {

using testing::FakeServerSession;
using testing::TServiceTestServer;
using DataType = TDataClassField::DataType;

// The record service over a storage on the scripted driver, whose call log
// shows every statement that reaches a driver.
class DataServiceOnScriptedDriverTest : public ::testing::Test {
 protected:
  // The order matters: the harness's storage factory reads fName when NewStorage() runs, so the
  // name must be set and the driver installed under it before that. The counter is static and runs
  // on through the process, which gives each test its own driver: records1, records2 and so on.
  void SetUp() override {
    static std::atomic<int> counter{0};
    fName = "records" + std::to_string(++counter);
    testing::InstallScriptedDriver(KZ_SCRIPTED_DRIVER_FULL, fName, "[Driver]\nKind=Scripted\n");
    fStorage = fHarness.NewStorage("MAIN");
    // Both classes get the same three fields, so a refused PWD on SYS$GRANTEE cannot be put down
    // to a field the class lacks.
    for (const char* name : {"ITEMS", "SYS$GRANTEE"}) {
      TClassDefinition definition;
      for (const char* field : {"ID", "NAME", "PWD"}) TServiceTestServer::AddField(definition, field);
      fHarness.Attach(fHarness.AddClass(name, definition), fStorage, false);
    }
  }

  // The statements the driver ran since the last call.
  std::string Statements() {
    // A log that cannot be fetched counts as empty, which alone would look like a refusal. The
    // accepted reads before and after the refused ones show that the log does arrive.
    const std::string log = testing_support::LoadedLibraryText(Environment().StorageDriverDir() + fName + ".so",
                                                               "ScriptedDriverCallLog")
                                .value_or("");
    std::string statements;
    // Copies from each hit to the end of its line. On a last line without a newline find() gives
    // npos, and the length npos - at still reaches the end of the text.
    for (size_t at = log.find("ExecuteSQL"); at != std::string::npos; at = log.find("ExecuteSQL", at + 1))
      statements += log.substr(at, log.find('\n', at) - at) + "\n";
    return statements;
  }
  // The records read are dropped; callers look only at the exception and the log. Condition and
  // sorting may each be null.
  void Read(const Ref<FakeServerSession>& session, const std::string& className, const Ref<ICondition>& condition,
            const Ref<ISorting>& sorting) {
    fHarness.Service(session)->RecordsRead(session->AcquireTransaction(), fHarness.Classes().GetByName(className),
                                           nullptr, false, condition, sorting, 0, true);
  }
  static Ref<ICondition> Condition(const std::string& field) {
    const Ref<TCondition> condition = New<TCondition>();
    condition->Where(field, TConditionOperator::coEqual, Variant("x"), false);
    return Ref<ICondition>(condition.get());
  }
  // NAME compared with the field ID under `op`.
  static Ref<ICondition> FieldComparison(TConditionOperator op) {
    const Ref<TCondition> condition = New<TCondition>();
    condition->Where("NAME", op, Variant("ID"), false);
    // Where() has taken "ID" as a plain value; this flag makes the item compare with the field of
    // that name instead.
    condition->Get(0)->SetReference(true);
    return Ref<ICondition>(condition.get());
  }
  // Two items, the second without a bind.
  static Ref<ICondition> Unbound() {
    // Condition() has already added item 0, so Get(1) below is the item just added. The first item
    // keeps its bind, so a check of the first item alone would let this condition through.
    const Ref<ICondition> condition = Condition("NAME");
    condition->Where("ID", TConditionOperator::coEqual, Variant("y"), false);
    condition->Get(1)->SetBind("");
    return condition;
  }
  static Ref<ISorting> Sorting(const std::string& field) {
    const Ref<TSorting> sorting = New<TSorting>();
    sorting->Add(field, "asc");
    return Ref<ISorting>(sorting.get());
  }

  std::string fName;
  TServiceTestServer fHarness{
      [this](const std::string& name) { return testing::NewScriptedStorage(name, fName, "records"); }};
  Ref<IStorage> fStorage;
};

TEST_F(DataServiceOnScriptedDriverTest, RefusedNamesNeverReachTheDriver) {
  const Ref<FakeServerSession> bob = fHarness.NewSession("B0B00000000000000000000000000000", "bob");
  Read(fHarness.Root(), "ITEMS", Condition("NAME"), nullptr);
  EXPECT_NE(Statements(), "") << "an accepted read reaches the driver, so the log can show a refusal";
  // The same comparison that is refused below under two other operators passes here with coEqual,
  // for the same user. So the refusals there come from the operator, not from bob or from the
  // field reference.
  Read(bob, "ITEMS", FieldComparison(TConditionOperator::coEqual), nullptr);
  EXPECT_NE(Statements(), "") << "a field compared with a field";

  const struct {
    const char* what;
    const char* className;
    Ref<ICondition> condition;
    Ref<ISorting> sorting;
  } refused[] = {
      {"ID;drop", "ITEMS", Condition("ID;drop"), nullptr},
      {"ID--", "ITEMS", Condition("ID--"), nullptr},
      {"ID'", "ITEMS", Condition("ID'"), nullptr},
      {"PWD condition", "SYS$GRANTEE", Condition("PWD"), nullptr},
      {"PWD sorting", "SYS$GRANTEE", nullptr, Sorting("PWD")},
      {"between a field", "ITEMS", FieldComparison(TConditionOperator::coBetween), nullptr},
      {"last days of a field", "ITEMS", FieldComparison(TConditionOperator::coLastNDays), nullptr},
      {"second item without a bind", "ITEMS", Unbound(), nullptr},
  };
  for (const auto& c : refused) {
    EXPECT_THROW(Read(bob, c.className, c.condition, c.sorting), std::exception) << c.what;
    // Looked at after the throw: an exception raised only once the driver had run the statement
    // would fail here.
    EXPECT_EQ(Statements(), "") << c.what;
  }
  // The root session may name the stored hash: it is the server's own.
  Read(fHarness.Root(), "SYS$GRANTEE", Condition("PWD"), nullptr);
  EXPECT_NE(Statements(), "");
}

}  // namespace
}  // namespace kz
