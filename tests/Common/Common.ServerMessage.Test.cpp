/*
 * Tests how a server message turns into JSON and back, and who keeps its parameter list alive: one
 * message is written out, a second one reads that text into a list referenced beforehand, and a
 * list is used after its message is gone.
 */
#include "Common.ServerMessage.h"

#include <gtest/gtest.h>

#include <string>

namespace kz {
namespace {

TEST(TServerMessage, JsonCarriesTypeTextAndParametersAndLeavesOutEmptyOnes) {
  Ref<TServerMessage> message(New<TServerMessage>(100001u, "bye"));
  message->Params()->Add("reason", Variant(std::string("idle")));
  message->Params()->Add("after", Variant(int32_t(30)));
  const std::string json = message->ToString();
  EXPECT_EQ(json, R"({"_type":100001,"_message":"bye","_params":[{"name":"reason","value":"idle"},)"
                  R"({"name":"after","value":30}]})");
  EXPECT_EQ(New<TServerMessage>()->ToString(), "{}");

  Ref<TServerMessage> read(New<TServerMessage>());
  // Taken before the read on purpose: if FromString swapped in a new list, this reference would
  // still count 0.
  const Ref<IParameters> kept = read->Params();
  read->FromString(json);
  EXPECT_EQ(read->Type(), 100001u);
  EXPECT_EQ(read->Message(), "bye");
  EXPECT_EQ(kept->Count(), 2) << "read into the message's own list";
  EXPECT_EQ(VarToStr(kept->Value("reason")), "idle");
  EXPECT_EQ(read->ToString(), json);

  // Type was 100001 until here; a key that the text lacks resets its field instead of keeping the
  // old value.
  read->FromString(R"({"_message":"only text"})");
  EXPECT_EQ(read->Type(), 0u);
  EXPECT_EQ(read->Message(), "only text");
}

TEST(TServerMessage, ParametersOutliveTheMessage) {
  Ref<IParameters> params;
  {
    // The message's one reference ends with this block, so afterwards only params holds the list.
    Ref<IServerMessage> message(New<TServerMessage>(7u, "x"));
    params = message->Params();
    params->Add("k", Variant(int32_t(1)));
  }
  EXPECT_EQ(params->Count(), 1);
}

}  // namespace
}  // namespace kz
