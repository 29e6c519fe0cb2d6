/*
 * Takes logged-user records through JSON and back, and through Assign. One helper gives every
 * field a distinct value, so a field that is dropped or mixed up shows in the comparison. Dates
 * are day numbers with the time of day as the fraction.
 */
#include "Common.UserStatistics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kz {
namespace {

void Fill(ILoggedUserStatistics& user) {
  user.SetApplicationType("desktop");
  user.SetBytesReceived(3);
  // The largest unsigned 64-bit value, which neither a signed counter nor a double could carry
  // through JSON exactly.
  user.SetBytesSent(UINT64_MAX);
  // A fraction of .75 is 18:00 and .25 is 06:00, as the JSON text expects.
  user.SetLastRequestAt(45352.75);
  user.SetLastLoginAt(45352.25);
  user.SetIPAddress("10.0.0.7");
  user.SetComputer("PC-7");
  user.SetLabel("Ann Smith");
  user.SetUserName("ann");
  user.SetID("0123456789ABCDEF0123456789ABCDEF");
  user.SetSID(-5);
}

TEST(TLoggedUsers, JsonKeepsTheKeyOrderAndTheFullCounterRange) {
  Ref<TLoggedUsers> users(New<TLoggedUsers>());
  Fill(*users->Add());
  // Sets the name alone: the expected JSON leaves out the fields that were not set.
  users->Add()->SetUserName("bob");
  const std::string json = users->ToString();
  EXPECT_EQ(json,
            R"([{"sid":-5,"id":"0123456789ABCDEF0123456789ABCDEF","userName":"ann","label":"Ann Smith",)"
            R"("computer":"PC-7","ipAddress":"10.0.0.7","lastLoginAt":"2024-03-01T06:00:00.000Z",)"
            R"("lastRequestAt":"2024-03-01T18:00:00.000Z","bytesSent":18446744073709551615,"bytesReceived":3,)"
            R"("applicationType":"desktop"},{"userName":"bob"}])");

  Ref<TLoggedUsers> read(New<TLoggedUsers>());
  // Reading must replace the list: if this entry survived, Count() would be 3.
  read->Add()->SetUserName("stale");
  read->FromString(json);
  ASSERT_EQ(read->Count(), 2);
  EXPECT_EQ(read->Get(0)->GetSID(), -5);
  EXPECT_EQ(read->Get(0)->GetBytesSent(), UINT64_MAX);
  EXPECT_EQ(read->Get(0)->GetLastRequestAt(), 45352.75);
  EXPECT_EQ(read->Get(1)->GetSID(), 0);
  EXPECT_EQ(read->ToString(), json);
}

TEST(TLoggedUser, AssignCopiesAllFieldsAndFromNothingGivesSessionMinusOne) {
  TLoggedUser source;
  Fill(source);
  TLoggedUser copy;
  copy.Assign(&source);
  EXPECT_EQ(copy.GetSID(), -5);
  EXPECT_EQ(copy.GetID(), source.GetID());
  EXPECT_EQ(copy.GetUserName(), "ann");
  EXPECT_EQ(copy.GetLabel(), "Ann Smith");
  EXPECT_EQ(copy.GetComputer(), "PC-7");
  EXPECT_EQ(copy.GetIPAddress(), "10.0.0.7");
  EXPECT_EQ(copy.GetLastLoginAt(), 45352.25);
  EXPECT_EQ(copy.GetLastRequestAt(), 45352.75);
  EXPECT_EQ(copy.GetBytesSent(), UINT64_MAX);
  EXPECT_EQ(copy.GetBytesReceived(), 3u);
  EXPECT_EQ(copy.GetApplicationType(), "desktop");

  // Assigning nothing resets the fields and sets the session to -1, while a sid absent from the
  // JSON reads as 0.
  copy.Assign(nullptr);
  EXPECT_EQ(copy.GetSID(), -1);
  EXPECT_EQ(copy.GetBytesSent(), 0u);
  EXPECT_EQ(copy.GetLastLoginAt(), 0.0);
  EXPECT_EQ(copy.GetUserName(), "");
  EXPECT_EQ(copy.GetApplicationType(), "");
}

}  // namespace
}  // namespace kz
