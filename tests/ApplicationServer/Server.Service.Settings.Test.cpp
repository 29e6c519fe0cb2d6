/*
 * Runs the settings service against a real database table and compares what it returns with the
 * rows actually stored. The fixture creates the table and its two protected rows, and the service
 * works in the server's root session. Tests change settings through the service, read them back
 * through its cache, and read the table directly through a query of their own. Comparing the
 * returned record sets by pointer shows whether the cache was kept or dropped. The table must be
 * written before the first read, and the transactions cleared before the folder is taken down.
 */
#include "Server.Service.Settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../Support/EmbeddedFirebird.h"
#include "../Support/FakeServer.h"
#include "../Support/FirebirdStorage.h"
#include "Common.Data.h"
#include "Common.Query.Interfaces.h"
#include "Common.Query.Schema.h"
#include "Common.System.h"

namespace kz {
namespace {

using enum TDataClassField::DataType;

// The settings service of a stand-in server whose system storage is an
// embedded Firebird database holding SYS$META with the rows "id" and
// "version".
class SettingsServiceOnFirebirdTest : public testing::TEmbeddedFirebirdTest {
 protected:
  void SetUp() override {
    TEmbeddedFirebirdTest::SetUp();
    // A fatal failure in the base set-up returns only from that function, so it has to be checked
    // here before the database is used.
    if (HasFatalFailure()) return;
    fServer->fSystemStorage = testing::NewEmbeddedFirebirdStorage("SYSTEM", PathOf("system.fdb"));
    const Ref<ISchema> schema =
        Root()->AcquireTransaction()->Schema(fServer->fSystemStorage, New<testing::FakeDataClass>("SYS$META"));
    // Both columns are text. The 255 characters of VAL are the limit that
    // AFailingUpdateLeavesTheOldValue exceeds.
    const Ref<ISchemaTable> table = schema->AddCreateTable("SYS$META");
    table->AddField("NAME", dtVarString, 40, 0, true, Variant());
    table->AddField("VAL", dtVarString, 255, 0, true, Variant());
    schema->Write();
    for (const auto& [name, value] : {std::pair{"id", "0123456789ABCDEF0123456789ABCDEF"}, {"version", "1.3.18"}})
      Meta()->Insert(std::vector<TParameterRec>{{"NAME", Variant(name)}, {"VAL", Variant(value)}});
  }
  void TearDown() override {
    // The root session's transactions work on the database file in the test's folder, so they are
    // let go before the folder's own tear-down runs.
    Root()->fTransactions->Clear();
    TTempFolderTest::TearDown();
  }

  const Ref<testing::FakeServerSession>& Root() { return fServer->fSession; }
  // Each call acquires a transaction from the root session and makes a query that bypasses the
  // service and its cache.
  Ref<IQuery> Meta() {
    return Root()->AcquireTransaction()->Query({fServer->fSystemStorage}, "SYS$META", "", false);
  }
  // The table as stored, read past the service.
  std::map<std::string, std::string> Stored() {
    std::map<std::string, std::string> values;
    const Ref<IData> rows = Meta()->Select({"NAME", "VAL"}).front();
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row)
      values[VarToStr(rows->GetValueByName(row, "NAME"))] = VarToStr(rows->GetValueByName(row, "VAL"));
    return values;
  }
  // Accepts a null record set and returns an empty map for it. If a name occurred twice the later
  // row would win, so row counts are only meaningful while names are unique.
  static std::map<std::string, std::string> Values(const Ref<IData>& rows) {
    std::map<std::string, std::string> values;
    for (int32_t row = 0; rows && row < rows->GetRecordsCount(); ++row)
      values[VarToStr(rows->GetValueByName(row, "NAME"))] = VarToStr(rows->GetValueByName(row, "VAL"));
    return values;
  }

  Ref<testing::FakeServer> fServer = New<testing::FakeServer>();
  // Made without a session: it works in the server's root session.
  Ref<TSettingsService> fSettings = New<TSettingsService>(Ref<IkzServer>(fServer.get()), nullptr);
};

// An unchanged table gives the same record set object, not just equal contents. An update has to
// drop it, or the second read would miss the new name.
TEST_F(SettingsServiceOnFirebirdTest, ReadsShareTheCacheUntilAnUpdateAddsTheName) {
  const Ref<IData> first = fSettings->SettingsRead();
  ASSERT_TRUE(first);
  EXPECT_EQ(fSettings->SettingsRead(), first) << "no change in between: the same record set";
  EXPECT_EQ(Values(first), (std::map<std::string, std::string>{{"id", "0123456789ABCDEF0123456789ABCDEF"},
                                                                {"version", "1.3.18"}}));

  fSettings->SettingsUpdate("check-update", "false");
  const Ref<IData> second = fSettings->SettingsRead();
  EXPECT_NE(second, first);
  EXPECT_EQ(Values(second)["check-update"], "false");

  // Updating an existing name must replace its row: id, version and check-update make three rows,
  // where an added duplicate would be seen as the old or the new value at random. The value is
  // read back first to show that the cache was dropped again.
  fSettings->SettingsUpdate("check-update", "true");
  EXPECT_EQ(Values(fSettings->SettingsRead())["check-update"], "true");
  EXPECT_EQ(Stored().size(), 3u) << "an update replaces the row";
}

// Both operations are tried with each of the four spellings. ADD_FAILURE does not throw, so a
// missing refusal is reported and the loop goes on to the next name.
TEST_F(SettingsServiceOnFirebirdTest, TheServersOwnRowsAreRefusedInAnyLetterCase) {
  const Ref<IData> cached = fSettings->SettingsRead();
  for (const char* name : {"id", "version", "ID", "Version"}) {
    try {
      fSettings->SettingsUpdate(name, "changed");
      ADD_FAILURE() << "updated " << name;
    } catch (const Exception& error) {
      EXPECT_STREQ(error.what(), "You cannot change readonly settings.") << name;
    }
    try {
      fSettings->SettingsDelete(name);
      ADD_FAILURE() << "deleted " << name;
    } catch (const Exception& error) {
      EXPECT_STREQ(error.what(), "You cannot delete readonly settings.") << name;
    }
  }
  EXPECT_EQ(Stored(), (std::map<std::string, std::string>{{"id", "0123456789ABCDEF0123456789ABCDEF"},
                                                          {"version", "1.3.18"}}));
  // The same record set comes back, which shows that the name is checked before the cache is
  // dropped.
  EXPECT_EQ(fSettings->SettingsRead(), cached) << "a refusal drops nothing";
}

// An update deletes the old row and then inserts the new one. When 300 characters do not fit into
// 255 the insert fails, and the delete must be undone with it, or the setting would be lost.
TEST_F(SettingsServiceOnFirebirdTest, AFailingUpdateLeavesTheOldValue) {
  fSettings->SettingsUpdate("colour", "blue");
  const Ref<IData> before = fSettings->SettingsRead();
  // Longer than VAL: the insert fails after the delete has run.
  EXPECT_THROW(fSettings->SettingsUpdate("colour", std::string(300, 'x')), std::exception);
  EXPECT_EQ(Stored()["colour"], "blue");
  // The record set is a new object with the old value: the cache is dropped even when the update
  // fails, and the next read fetches the row that was kept.
  const Ref<IData> after = fSettings->SettingsRead();
  EXPECT_NE(after, before) << "the cache was dropped and is read again";
  EXPECT_EQ(Values(after)["colour"], "blue");
}

TEST_F(SettingsServiceOnFirebirdTest, DeleteRemovesTheRowAndAMissingNameIsNoError) {
  fSettings->SettingsUpdate("colour", "blue");
  // Fills the cache with the row, so that the read after the delete would still find it if the
  // delete did not drop the cache.
  fSettings->SettingsRead();
  fSettings->SettingsDelete("colour");
  EXPECT_EQ(Values(fSettings->SettingsRead()).count("colour"), 0u);
  const std::map<std::string, std::string> stored = Stored();
  // Deleting a name that has no row is accepted and leaves the other rows as they were.
  EXPECT_NO_THROW(fSettings->SettingsDelete("no-such-setting"));
  EXPECT_EQ(Stored(), stored);
}

}  // namespace
}  // namespace kz
