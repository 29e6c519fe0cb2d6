// The verification and rebuild of class tables on a storage whose driver
// cannot read schemas: the scripted driver, whose call log shows every
// statement that reaches it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "../Support/LoadedLibrary.h"
#include "../Support/PrivateTestRoots.h"
#include "../Support/ProcessLog.h"
#include "../Support/ScriptedStorage.h"
#include "../Support/ServiceTestServer.h"
#include "Common.DateUtils.h"
#include "Common.Environment.h"
#include "Server.Service.Storage.h"

namespace kz {
namespace {

using testing::TServiceTestServer;

// The export query of a rebuild of NOTE, as the generator writes it for the
// scripted driver's dialect, answered with three records.
constexpr const char* kScript =
    "[Driver]\nKind=Scripted\nFlags=0\n"
    "[Statement1]\nText=select ID, NOTE from DOCS A1\nFields=ID,NOTE\nTypes=WideString,WideString\n"
    "Row1=D1,note 1\nRow2=D2,note 2\nRow3=D3,note 3\n";

// Each test gets its own scripted driver, one storage on it and the class DOCS with the fields ID
// and NOTE and one index on NOTE. The tests then judge the service by three traces: its messages,
// the driver's call log and the export folder.
class StorageRebuildOnScriptedDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter outlives the single test, so tests in one process never share a name: the first
    // to run gets "rebuild1", the next "rebuild2". The driver's call log and the export folder are
    // both found by this name, and a shared one would mix the traces of two tests.
    static std::atomic<int> counter{0};
    fName = "rebuild" + std::to_string(++counter);
    testing::InstallScriptedDriver(KZ_SCRIPTED_DRIVER_FULL, fName, kScript);
    fStorage = fHarness.NewStorage("MAIN");
    TClassDefinition definition;
    for (const char* field : {"ID", "NOTE"}) TServiceTestServer::AddField(definition, field);
    TClassIndex* index = definition.GetIndices()->Add();
    index->SetName("IX_DOCS_NOTE");
    index->SetFieldsText("NOTE");
    fDocs = fHarness.AddClass("DOCS", definition);
    fHarness.Attach(fDocs, fStorage, false);
    fHome = testing::PrivateTestRoot() + fName + "-home/";
  }
  void TearDown() override { fHarness.Close(); }

  Ref<TStorageService> Service() {
    const Ref<TStorageService> service =
        New<TStorageService>(fHarness.ServerRef(), Ref<IServerSession>(fHarness.Root().get()));
    // The export file carries the time in its name, so the clock stands still: 3 February 2025,
    // 14:05 gives DOCS_03.02.25-14.05.xml.
    service->SetClock({.UtcNow = [] { return EncodeDateTime({2025, 2, 3, 14, 5, 0, 0}); }});
    service->SetExportHome(fHome);
    return service;
  }
  // The driver calls since the last call, without the connection checks.
  std::string Calls() { return testing::ScriptedDriverCalls(fName); }
  static std::string Statements(const std::string& calls) { return testing::ExecutedStatements(calls); }

  std::string fName;
  // The lambda reads fName when a storage is made, not when the harness is built. SetUp must
  // therefore set the name and install the driver before it calls NewStorage.
  TServiceTestServer fHarness{
      [this](const std::string& name) { return testing::NewScriptedStorage(name, fName, "rebuild"); }};
  Ref<IStorage> fStorage;
  Ref<IDataClass> fDocs;
  std::string fHome;
};

TEST_F(StorageRebuildOnScriptedDriverTest, VerifyWithoutSchemaSupportRecordsNothing) {
  // Reading the log here discards what SetUp caused, so the later check sees the calls of the
  // service alone.
  Calls();
  TArrayString messages;
  EXPECT_FALSE(Service()->DataClassStorageVerify(fDocs, fStorage, &messages));
  // The message list is optional; without it the result has to be the same.
  EXPECT_FALSE(Service()->DataClassStorageVerify(fDocs, fStorage));
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(Statements(Calls()), "") << "SYS$CLASS_STORAGE is not touched";
}

TEST_F(StorageRebuildOnScriptedDriverTest, RebuildWithoutSchemaSupportStillExportsAndReimports) {
  Calls();
  TArrayString messages;
  EXPECT_FALSE(Service()->DataClassSchemaRebuild(fDocs, fStorage, {"NOTE"}, {"IX_DOCS_NOTE"}, &messages));
  const std::string unsupported = "Storage does not support schema re-creation.";
  // The whole list is compared, so a missing message or a fourth one fails as well.
  EXPECT_EQ(messages, (TArrayString{unsupported, unsupported, unsupported}));
  const std::string calls = Calls();
  const std::string statements = Statements(calls);
  EXPECT_NE(calls.find("from DOCS A1"), std::string::npos) << calls;
  // One update for each of the three records the script returns, D1 to D3. The text is lowered
  // first so that the letter case of the generated SQL does not matter.
  EXPECT_EQ(testing::Occurrences(AsciiLowerCase(statements), "executesql update"), 3) << calls;
  EXPECT_EQ(statements.find("ExecuteDDL"), std::string::npos) << statements;
  EXPECT_TRUE(std::filesystem::exists(fHome + "DataClassExport/DOCS_03.02.25-14.05.xml"));
}

TEST_F(StorageRebuildOnScriptedDriverTest, RebuildRefusesUnknownNamesBeforeTheDriverSeesAnything) {
  Calls();
  // The first two cases pair a valid name with an unknown one, so a rebuild that started on NOTE
  // before checking the rest would show in the log. The third is a single name as a whole, and its
  // text comes back unchanged in the error.
  const struct {
    TArrayString fields, indices;
    const char* error;
  } cases[] = {
      {{"NOTE", "NOPE"}, {}, "Schema alter is not possible. The field NOPE does not exist in data class DOCS"},
      {{"NOTE"}, {"IX_NOPE"}, "Index IX_NOPE does not exist in data class DOCS"},
      {{"NOTE; drop table DOCS"},
       {},
       "Schema alter is not possible. The field NOTE; drop table DOCS does not exist "
       "in data class DOCS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        testing::ErrorOf([&] { Service()->DataClassSchemaRebuild(fDocs, fStorage, c.fields, c.indices, nullptr); }),
        c.error);
    // Reading the log also empties it, so each case is checked against its own calls.
    EXPECT_EQ(Statements(Calls()), "") << c.error;
    EXPECT_FALSE(std::filesystem::exists(fHome + "DataClassExport")) << c.error;
  }

  // A class name that is no identifier never forms a file name.
  TClassDefinition definition;
  // NOTE exists in this class too, so the unknown field error of the cases above cannot be what
  // refuses the rebuild.
  TServiceTestServer::AddField(definition, "NOTE");
  const Ref<IDataClass> odd = fHarness.AddClass("../ODD", definition);
  fHarness.Attach(odd, fStorage, false);
  EXPECT_NE(testing::ErrorOf([&] { Service()->DataClassSchemaRebuild(odd, fStorage, {"NOTE"}, {}, nullptr); }), "");
  EXPECT_EQ(Statements(Calls()), "");
  EXPECT_FALSE(std::filesystem::exists(fHome + "DataClassExport"));
}

}  // namespace
}  // namespace kz
