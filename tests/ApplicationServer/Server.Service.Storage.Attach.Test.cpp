// Attachments on a storage whose driver cannot do schemas: the scripted
// driver, whose call log shows every statement that reaches it. The
// attachment rows go to the same storage, which takes any statement.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "../Support/ScriptedStorage.h"
#include "../Support/ServiceTestServer.h"
#include "Server.Service.Storage.h"

namespace kz {
namespace {

using testing::TServiceTestServer;

// Two storages share one scripted driver, and one class with two fields is the object of each
// operation. The tests judge the service by its messages and by the statements in the driver's
// call log.
class StorageAttachOnScriptedDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static counter gives each test its own driver name, so one test's call log is not mixed
    // with that of another in the same process.
    static std::atomic<int> counter{0};
    fName = "attach" + std::to_string(++counter);
    // The driver has to be installed before the storages are made, since they are created on it by
    // name.
    testing::InstallScriptedDriver(KZ_SCRIPTED_DRIVER_FULL, fName, "[Driver]\nKind=Scripted\nFlags=0\n");
    fStorage = fHarness.NewStorage("MAIN");
    fOther = fHarness.NewStorage("OTHER");
    TClassDefinition definition;
    for (const char* field : {"ID", "NOTE"}) TServiceTestServer::AddField(definition, field);
    fDocs = fHarness.AddClass("DOCS", definition);
  }
  void TearDown() override { fHarness.Close(); }

  Ref<TStorageService> Service() {
    return New<TStorageService>(fHarness.ServerRef(), Ref<IServerSession>(fHarness.Root().get()));
  }
  // The statements since the last call.
  std::string Statements() { return testing::ExecutedStatements(testing::ScriptedDriverCalls(fName)); }

  std::string fName;
  // The function reads fName when a storage is made, not when the harness is built. SetUp can
  // therefore choose the name first and call NewStorage afterwards.
  TServiceTestServer fHarness{
      [this](const std::string& name) { return testing::NewScriptedStorage(name, fName, "attach"); }};
  Ref<IStorage> fStorage, fOther;
  Ref<IDataClass> fDocs;
};

// Being unable to do schemas is reported as a message and not raised. Each operation runs twice,
// once with a message list and once with null.
TEST_F(StorageAttachOnScriptedDriverTest, EveryOperationSaysTheStorageCannotDoSchemas) {
  const struct {
    const char* operation;
    std::function<void(TStorageService&, TArrayString*)> run;
    const char* message;
  } cases[] = {
      {"attach", [&](TStorageService& s, TArrayString* m) { s.DataClassStorageAttach(fDocs, fStorage, true, true, m); },
       "Storage MAIN does not support schema creation."},
      {"create",
       [&](TStorageService& s, TArrayString* m) { s.DataClassStorageCreate(fDocs, fStorage, kAllSchemaKinds, m); },
       "Storage MAIN does not support schema creation."},
      {"alter", [&](TStorageService& s, TArrayString* m) { s.DataClassSchemaAlter(fDocs, fStorage, {"NOTE"}, {}, m); },
       "Storage MAIN does not support schema modification."},
      {"drop", [&](TStorageService& s, TArrayString* m) { s.DataClassSchemaDrop(fDocs, fStorage, {"NOTE"}, {}, m); },
       "Storage MAIN does not support schema deletition."},
      {"detach",
       [&](TStorageService& s, TArrayString* m) { EXPECT_TRUE(s.DataClassStorageDetach(fDocs, fStorage, true, m)); },
       "Storage MAIN does not support schema deletition."},
  };
  // Each pass leaves MAIN among the working storages of DOCS, and alter and drop depend on that:
  // for a storage that is not attached they give a different message, as the next test shows.
  for (const auto& c : cases) {
    TArrayString messages;
    c.run(*Service(), &messages);
    EXPECT_EQ(messages, TArrayString{c.message}) << c.operation;
    // Other statements may reach the driver, such as those for the attachment rows; only DDL is
    // ruled out. The call also empties the record for what follows.
    EXPECT_EQ(Statements().find("ExecuteDDL"), std::string::npos) << c.operation;
    // Without a list the messages are dropped.
    fDocs->GetWorkingStorages()->Append(fStorage);
    // An empty text means that nothing was raised, so a null list is a valid argument even when
    // there is a message to give.
    EXPECT_EQ(testing::ErrorOf([&] { c.run(*Service(), nullptr); }), "") << c.operation;
  }
}

// Two refusals are told apart here: a storage that is not attached gives a message, while empty
// field and index lists on an attached one return false in silence. Neither sends a statement.
TEST_F(StorageAttachOnScriptedDriverTest, AlterAndDropOfAnotherStorageTouchNothing) {
  fDocs->GetWorkingStorages()->Append(fStorage);
  // Discards what the set-up sent to the driver, so that the final check sees only the four calls
  // below.
  Statements();
  TArrayString messages;
  EXPECT_FALSE(Service()->DataClassSchemaAlter(fDocs, fOther, {"NOTE"}, {}, &messages));
  EXPECT_FALSE(Service()->DataClassSchemaDrop(fDocs, fOther, {"NOTE"}, {}, &messages));
  // Alter and drop use the same wording, so the list holds the same text twice.
  EXPECT_EQ(messages, TArrayString(2, "Data class DOCS does not have a storage OTHER attached!"));
  messages.clear();
  EXPECT_FALSE(Service()->DataClassSchemaAlter(fDocs, fStorage, {}, {}, &messages));
  EXPECT_FALSE(Service()->DataClassSchemaDrop(fDocs, fStorage, {}, {}, &messages));
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(Statements(), "");
}

}  // namespace
}  // namespace kz
