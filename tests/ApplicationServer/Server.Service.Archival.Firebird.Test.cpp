// The archival pass on two embedded Firebird databases: the primary storage
// of a class and an archive storage with its period.
#include "Server.Service.Archival.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../Support/EmbeddedFirebird.h"
#include "../Support/FirebirdStorage.h"
#include "../Support/ServiceOnFirebird.h"
#include "../Support/ProcessLog.h"
#include "../Support/ServiceTestServer.h"
#include "Common.Data.h"
#include "Common.Variant.h"

namespace kz {
namespace {

using testing::Occurrences;
using testing::TProcessLogTail;
using testing::TServiceTestServer;
using Lines = std::vector<std::string>;
using DataType = TDataClassField::DataType;

// 2026-12-01 12:00 UTC; the period is the 30 days that ended 10 days ago.
constexpr TDateTime kNow = 46357.5;
// With kNow at 46357.5 the period runs from 46317.5 to 46347.5.
constexpr TDateTime kStart = kNow - 40;
constexpr TDateTime kEnd = kNow - 10;

// Sets up one class, ORDERS, on a primary and an archive storage, with a fixed server time. A test
// fills the primary with Records, names the classes to archive with Attachments, runs one pass
// with Pass and compares what IDs finds on both sides.
class ArchivalOnFirebirdTest : public testing::TEmbeddedFirebirdTest {
 protected:
  void SetUp() override {
    TEmbeddedFirebirdTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Going on would use
    // databases that are not ready; TearDown copes with the harness that is then null.
    if (HasFatalFailure()) return;
    fHarness = std::make_unique<TServiceTestServer>(testing::EmbeddedFirebirdStorages(PathOf("")));
    fPrimary = H().NewStorage("MAIN");
    fArchive = H().NewStorage("ARCHIVE", "A");
    fArchive->SetArchivalPeriodStart(kStart);
    fArchive->SetArchivalPeriodEnd(kEnd);
    fOrders = Class("ORDERS");
    H().Root()->fClock = [] { return kNow; };
    // The pass goes on only while the server counts as started; a test stops it by clearing this
    // flag.
    H().Server().fStarted = true;
  }
  void TearDown() override {
    // The harness is closed and destroyed before the temporary folder that holds its database
    // files is torn down.
    if (fHarness) fHarness->Close();
    fHarness.reset();
    TTempFolderTest::TearDown();
  }
  TServiceTestServer& H() { return *fHarness; }

  // A class with ID, NAME and MDAT on the primary and the archive storage.
  Ref<IDataClass> Class(const std::string& name, int32_t flags = 0, const std::string& base = {}) {
    TClassDefinition definition;
    // A derived class gets its ID from the base class, so only a class without a base defines the
    // field.
    if (base.empty()) TServiceTestServer::AddField(definition, "ID", DataType::dtFixString);
    TServiceTestServer::AddField(definition, "NAME");
    TServiceTestServer::AddField(definition, "MDAT", DataType::dtDateTime);
    const Ref<IDataClass> dataClass = H().AddClass(name, definition, flags, base);
    H().Attach(dataClass, fPrimary);
    H().Attach(dataClass, fArchive);
    return dataClass;
  }
  // The attachment rows the storage service answers: TYP, APS, APE, CLS.
  void Attachments(const std::vector<std::vector<Variant>>& rows) {
    // Each call replaces all rows of the previous one.
    H().Root()->fStorageService->fClassStorageRows = testing::NewRecordSet({"TYP", "APS", "APE", "CLS"}, rows);
  }
  std::vector<Variant> Archive(const Ref<IDataClass>& dataClass, const std::string& type = "A") {
    // The order has to match the columns TYP, APS, APE and CLS; tests change single values by
    // index, such as 2 for the end.
    return {Variant(type), Variant::FromDateTime(kStart), Variant::FromDateTime(kEnd), Variant(dataClass->GetID())};
  }
  // Rows of `table` on the primary storage, all in one transaction.
  void Records(const std::string& table, const std::vector<std::pair<std::string, TDateTime>>& records) {
    const Ref<ITransaction> transaction = H().Root()->AcquireTransaction();
    transaction->Start();
    for (const auto& [id, modified] : records)
      transaction->Query({fPrimary}, table, "", false)
          ->Insert(std::vector<TParameterRec>{
              {"ID", Variant(id)}, {"NAME", Variant("n " + id)}, {"MDAT", Variant::FromDateTime(modified)}});
    transaction->Commit();
  }
  Lines IDs(const Ref<IStorage>& storage, const std::string& table = "ORDERS") {
    // Sorted by ID, so results can be compared without regard to the order in which records moved.
    // No result at all gives an empty list.
    const std::vector<Ref<IData>> results = H().Root()->AcquireTransaction()->Query({storage}, table, "", false)
                                                ->OrderBy("ID", "")
                                                ->Select(TArrayString{"ID"});
    Lines ids;
    for (int32_t row = 0; !results.empty() && row < results.front()->GetRecordsCount(); ++row)
      ids.push_back(VarToStr(results.front()->GetValueByName(row, "ID")));
    return ids;
  }
  void Pass() {
    TClock clock;
    // Pauses are added up instead of waited for, and fOnPause gives a test a way to step in
    // between two records.
    clock.Sleep = [this](uint32_t milliseconds) {
      fPaused += milliseconds;
      if (fOnPause) fOnPause();
    };
    // WaitForPass returns when the pass is over, so the hook's captured fixture outlives its use
    // and results can be read at once.
    New<TArchivalService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()), clock)->WaitForPass();
  }

  std::unique_ptr<TServiceTestServer> fHarness;
  Ref<IStorage> fPrimary, fArchive;
  Ref<IDataClass> fOrders;
  // The total over all passes of a test; nothing sets it back to 0. It is atomic, so the pass may
  // add to it from another thread.
  std::atomic<uint32_t> fPaused{0};
  std::function<void()> fOnPause;
};

TEST_F(ArchivalOnFirebirdTest, RecordsOfThePeriodMoveWithTheLastDayOncePerClass) {
  // The start is inclusive and the end reaches one day further: LASTDAY at 46348.25 still moves,
  // AFTER at 46348.75 does not.
  Records("ORDERS", {{"BEFORE", kStart - 0.5},
                     {"FIRST", kStart},
                     {"MIDDLE", kStart + 15},
                     {"LASTDAY", kEnd + 0.75},
                     {"AFTER", kEnd + 1.25},
                     {"RECENT", kNow}});
  // Listed through two rows; a derived class is skipped with one line.
  const Ref<IDataClass> derived = Class("ORDERX", 0, "ORDERS");
  Attachments({Archive(fOrders), Archive(derived), Archive(fOrders), Archive(derived)});
  const TProcessLogTail log;
  testing::TLogLevelsScope levels{{TLogLevel::llError, TLogLevel::llInfo}};
  Pass();
  EXPECT_EQ(IDs(fArchive), (Lines{"FIRST", "LASTDAY", "MIDDLE"}));
  EXPECT_EQ(IDs(fPrimary), (Lines{"AFTER", "BEFORE", "RECENT"}));
  // There is one pause for each moved record. The second row for ORDERS adds none, as the class is
  // handled once.
  EXPECT_EQ(fPaused.load(), 3 * TArchivalService::kPauseMs);
  EXPECT_EQ(Occurrences(log.Added(), "Archival skips ORDERX"), 1) << log.Added();
  EXPECT_EQ(Occurrences(log.Added(), "ERROR"), 0) << log.Added();
}

TEST_F(ArchivalOnFirebirdTest, AThousandRecordsMoveInOneFullBatchAndTheNextFindsNone) {
  std::vector<std::pair<std::string, TDateTime>> records;
  // All records share one time inside the period, and the IDs R0000 to R0999 stay distinct. Their
  // number equals the batch size, so after this batch the pass cannot yet know that nothing is
  // left.
  for (int i = 0; i < TArchivalService::kBatchSize; ++i) records.emplace_back(fmt::format("R{:04}", i), kStart + 1);
  Records("ORDERS", records);
  Attachments({Archive(fOrders)});
  Pass();
  EXPECT_EQ(IDs(fArchive).size(), 1000u);
  EXPECT_EQ(IDs(fPrimary), Lines{});
}

TEST_F(ArchivalOnFirebirdTest, StoragesAndRowsThatAreNoStartedArchiveAreSkipped) {
  const Ref<IDataClass> minor = Class("MINOR");
  const Ref<IDataClass> unboundedClass = Class("UNBOUNDED");
  for (const char* table : {"ORDERS", "MINOR", "UNBOUNDED"}) Records(table, {{"A1", kStart + 1}});
  // Only the row loses its end; the archive storage still has one. The class must be skipped all
  // the same, so the storage's end does not fill in for the row's.
  std::vector<Variant> unbounded = Archive(unboundedClass);
  unbounded[2] = Variant::Null();
  // The rows keep the old start, so it is the storage's own period that holds the pass back here.
  fArchive->SetArchivalPeriodStart(kNow + 1);  // begins tomorrow
  Attachments({Archive(fOrders), Archive(minor, "a"), unbounded});
  Pass();
  EXPECT_EQ(IDs(fArchive), Lines{});

  fArchive->SetArchivalPeriodStart(kStart);
  // Same rows, second pass: only the storage's start has changed, which shows why ORDERS stood
  // still before.
  Pass();
  EXPECT_EQ(IDs(fArchive, "ORDERS"), Lines{"A1"}) << "the started period";
  EXPECT_EQ(IDs(fArchive, "MINOR"), Lines{}) << "\"a\" is no archive storage";
  EXPECT_EQ(IDs(fArchive, "UNBOUNDED"), Lines{}) << "a null end is unset";
}

TEST_F(ArchivalOnFirebirdTest, AStopOrAFailedBatchEndsThePass) {
  const Ref<IDataClass> later = Class("LATER");
  Records("ORDERS", {{"O1", kStart + 1}, {"O2", kStart + 2}, {"O3", kStart + 3}});
  Records("LATER", {{"L1", kStart + 1}});
  Attachments({Archive(fOrders), Archive(later)});
  fOnPause = [this] {
    // The second pause clears the flag, so two of the three records have moved and the third
    // stays.
    if (fPaused >= 2 * TArchivalService::kPauseMs) H().Server().fStarted = false;
  };
  {
    const TProcessLogTail log;
    testing::TLogLevelsScope levels{{TLogLevel::llError, TLogLevel::llInfo}};
    Pass();
    // A stop keeps the part of the batch already moved, unlike the failure further down, which
    // undoes all of it.
    EXPECT_EQ(IDs(fArchive).size(), 2u) << "what moved before the stop stays moved";
    EXPECT_EQ(IDs(fPrimary).size(), 1u);
    EXPECT_EQ(IDs(fPrimary, "LATER"), Lines{"L1"}) << "no class after the stop";
    EXPECT_NE(log.Added().find("Archival of ORDERS ends: the server has stopped"), std::string::npos) << log.Added();
  }

  // A record the archive holds already fails its batch: the batch is rolled
  // back whole, logged, and the pass ends.
  fOnPause = nullptr;
  H().Server().fStarted = true;
  const Lines archived = IDs(fArchive);
  const Lines kept = IDs(fPrimary);
  // One ID from the archive is put back into the primary, where it collides when it moves. O0
  // could move without trouble, so finding it still in the primary shows that the whole batch was
  // undone.
  Records("ORDERS", {{"O0", kStart}, {archived.front(), kStart + 2}});
  const TProcessLogTail log;
  Pass();
  // The new O0, the colliding record and the one left by the stop. They are sorted because IDs
  // answers in ID order.
  Lines primary = {"O0", archived.front(), kept.front()};
  std::sort(primary.begin(), primary.end());
  EXPECT_EQ(IDs(fPrimary), primary) << "the batch rolled back whole";
  EXPECT_EQ(IDs(fArchive), archived);
  // LATER is listed after ORDERS and has a record in the period, so its staying put shows that the
  // failure ended the pass and not just one class.
  EXPECT_EQ(IDs(fPrimary, "LATER"), Lines{"L1"});
  EXPECT_NE(log.Added().find("ERROR: Archival of ORDERS into ARCHIVE failed; the batch stays in MAIN"),
            std::string::npos)
      << log.Added();
}

}  // namespace
}  // namespace kz
