/*
 * Tests a store that remembers access answers and grantees' group lists for a limited time. A
 * reader takes the generation before it reads and hands it in with the result; a drop in between
 * makes the store refuse that result. The cases set the time by hand, so expiry is checked to the
 * exact tick without waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Server.Storage.AccessAnswers.h"

namespace kz {
namespace {

class AccessAnswersTest : public ::testing::Test {
 protected:
  uint64_t fNow = 1000;
  // The clock reads fNow through this on each call, so a case moves time forward just by adding to
  // the member.
  Ref<TAccessAnswers> fAnswers = New<TAccessAnswers>(TClock{.TickCount = [this] { return fNow; }});
};

TEST_F(AccessAnswersTest, AnAnswerIsKeptForItsLifetimeUnderAKeyOfAnyGranteeOrder) {
  const std::string key = TAccessAnswers::Key("OBJ", {"G2", "USER", "G1"});
  EXPECT_EQ(key, TAccessAnswers::Key("OBJ", {"G1", "G2", "USER"}));
  EXPECT_NE(key, TAccessAnswers::Key("OBJ", {"G1", "USER"}));
  // Joining the parts with a bare line break would give both calls the same key, and one object
  // could then receive another's answer.
  EXPECT_NE(TAccessAnswers::Key("A", {"B"}), TAccessAnswers::Key("A\nB", {}));

  EXPECT_FALSE(fAnswers->Find(key).has_value());
  fAnswers->Keep(key, false, fAnswers->Generation());
  EXPECT_EQ(fAnswers->Find(key), false) << "denials are kept too";
  // Kept at tick 1000, the answer still holds at 1000 + kLifetime - 1 and is gone one tick later.
  fNow += TAccessAnswers::kLifetime - 1;
  EXPECT_EQ(fAnswers->Find(key), false);
  fNow += 1;
  EXPECT_FALSE(fAnswers->Find(key).has_value()) << "expired";
}

// An answer read while a change was being committed may be the old one:
// it is not kept once a drop came after its read began.
TEST_F(AccessAnswersTest, ADropForgetsEveryAnswerAndRefusesOnesReadBeforeIt) {
  const std::string key = TAccessAnswers::Key("OBJ", {"USER"});
  fAnswers->Keep(key, true, fAnswers->Generation());
  const uint64_t before = fAnswers->Generation();
  fAnswers->Drop();
  EXPECT_FALSE(fAnswers->Find(key).has_value());
  // The generation was taken before the drop, so this call must store nothing; the one after it,
  // with the current generation, does.
  fAnswers->Keep(key, true, before);
  EXPECT_FALSE(fAnswers->Find(key).has_value());
  fAnswers->Keep(key, false, fAnswers->Generation());
  EXPECT_EQ(fAnswers->Find(key), false);
}

// A grantee's groups live beside the answers: the same lifetime, and the
// same drops, which also refuse a list read before them.
TEST_F(AccessAnswersTest, GroupsAreKeptAndDroppedWithTheAnswers) {
  using TGroups = std::vector<std::string>;
  const TGroups groups{"USER", "G1"};
  fAnswers->KeepGroups("USER", groups, fAnswers->Generation());
  fAnswers->Keep("USER", false, fAnswers->Generation());
  EXPECT_EQ(fAnswers->FindGroups("USER"), groups);
  EXPECT_EQ(fAnswers->Find("USER"), false) << "an answer under the same text is another entry";
  EXPECT_FALSE(fAnswers->FindGroups("OTHER").has_value());
  fNow += TAccessAnswers::kLifetime;
  EXPECT_FALSE(fAnswers->FindGroups("USER").has_value()) << "expired";

  fAnswers->KeepGroups("USER", groups, fAnswers->Generation());
  const uint64_t before = fAnswers->Generation();
  fAnswers->Drop();
  EXPECT_FALSE(fAnswers->FindGroups("USER").has_value());
  fAnswers->KeepGroups("USER", groups, before);
  EXPECT_FALSE(fAnswers->FindGroups("USER").has_value()) << "read before the drop";
  fAnswers->KeepGroups("USER", {}, fAnswers->Generation());
  EXPECT_EQ(fAnswers->FindGroups("USER"), TGroups{}) << "no such grantee is an answer too";
}

TEST_F(AccessAnswersTest, AFullStoreStartsOver) {
  // Generation 0 is still current, as this case never drops. The loop fills the store exactly, and
  // entry 0 is still there.
  for (std::size_t i = 0; i < TAccessAnswers::kCapacity; ++i)
    fAnswers->Keep(TAccessAnswers::Key(std::to_string(i), {}), true, 0);
  EXPECT_EQ(fAnswers->Find(TAccessAnswers::Key("0", {})), true);
  // One entry over the capacity empties the store before the new one is kept.
  fAnswers->Keep("new", true, 0);
  EXPECT_FALSE(fAnswers->Find(TAccessAnswers::Key("0", {})).has_value());
  EXPECT_EQ(fAnswers->Find("new"), true);
}

}  // namespace
}  // namespace kz
