/*
 * Checks a list of file descriptions that writes itself as JSON and reads itself back, and its
 * lookup by file ID. The first test compares the JSON with literal text, loads it into a second
 * list and expects that list to write the same text again. What the JSON leaves out, such as the
 * path, has to come back as its default.
 */
#include "Common.FileTransfer.h"

#include <gtest/gtest.h>

#include <string>

namespace kz {
namespace {

using enum TDocumentFileFlag;

TEST(TFileTransfer, JsonKeepsTheKeyOrderAndLeavesOutThePathAndNoPayload) {
  Ref<TFileTransfer> files(New<TFileTransfer>());
  // Times are day numbers whose fraction is the time of day: 45352.5 is written below as noon on 1
  // March 2024 and 45353.0 as the midnight that follows.
  TFileTransferItem* added =
      files->AddFile("F1", "report.pdf", "AB12", "CD34", 45352.5, 45353.0, "ARC", 1024, 3, "update",
                     "/var/data/report.pdf", TDocumentFileFlags{ffCompressed, ffEncrypted}, "Documents", "D1");
  EXPECT_EQ(added->GetLargeDataIndex(), -1);
  EXPECT_EQ(added->GetFilePath(), "/var/data/report.pdf");
  EXPECT_EQ(added->GetData(), "");
  // Empty texts, zero times and sizes and an empty flag set are left out of the JSON. Index 0 is
  // written, because the default it differs from is -1.
  TFileTransferItem* second = files->AddFile("F2", "a.txt", "", "", 0, 0, "", 0, 0, "", "/tmp/a", {}, "", "");
  second->SetLargeDataIndex(0);
  second->SetData("inline");
  const std::string json = files->ToString();
  EXPECT_EQ(json,
            R"([{"fileID":"F1","fileName":"report.pdf","linkClass":"Documents","linkID":"D1","size":1024,)"
            R"("archiveID":"ARC","build":3,"hash":"AB12","signedHash":"CD34","signTime":"2024-03-02T00:00:00.000Z",)"
            R"("lastWriteTime":"2024-03-01T12:00:00.000Z","action":"update","flags":"[ffCompressed,ffEncrypted]"},)"
            R"({"fileID":"F2","fileName":"a.txt","largeDataIndex":0,"data":"inline"}])");

  Ref<TFileTransfer> read(New<TFileTransfer>());
  // FromString has to replace the content. If it appended, this entry would make the count 3.
  read->AddFile("stale", "", "", "", 0, 0, "", 0, 0, "", "", {}, "", "");
  read->FromString(json);
  ASSERT_EQ(read->Count(), 2);
  const TFileTransferItem* first = read->Get(0);
  EXPECT_EQ(first->GetLargeDataIndex(), -1) << "restored from the declared default";
  EXPECT_EQ(first->GetFilePath(), "");
  EXPECT_EQ(first->GetFlags(), (TDocumentFileFlags{ffCompressed, ffEncrypted}));
  EXPECT_EQ(first->GetSize(), 1024u);
  EXPECT_EQ(first->GetSignTime(), 45353.0);
  EXPECT_EQ(read->Get(1)->GetLargeDataIndex(), 0) << "the first payload is a position, not an absent one";
  EXPECT_EQ(read->ToString(), json);
}

TEST(TFileTransfer, GetByFileIDFindsTheFirstExactMatch) {
  Ref<TFileTransfer> files(New<TFileTransfer>());
  // The IDs differ only in case, and one of them occurs twice.
  files->AddFile("ab", "lower", "", "", 0, 0, "", 0, 0, "", "", {}, "", "");
  files->AddFile("AB", "upper", "", "", 0, 0, "", 0, 0, "", "", {}, "", "");
  files->AddFile("AB", "second upper", "", "", 0, 0, "", 0, 0, "", "", {}, "", "");
  ASSERT_NE(files->GetByFileID("AB"), nullptr);
  EXPECT_EQ(files->GetByFileID("AB")->GetFileName(), "upper");
  EXPECT_EQ(files->GetByFileID("ab")->GetFileName(), "lower");
  EXPECT_EQ(files->GetByFileID("Ab"), nullptr);
  // The duplicate is still in the list and can be reached by position, though not by its ID.
  EXPECT_EQ(files->Get(2)->GetFileName(), "second upper");
}

}  // namespace
}  // namespace kz
