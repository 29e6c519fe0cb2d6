/*
 * Checks the request table that pairs each request number with a path, and the four dictionaries
 * built from it. The table is static state of TRequestMappings, so the fixture installs the
 * server's rows before each test and puts them back afterwards, whatever the test did to them. The
 * tests look rows up in both directions, check which of them have the body decoded to parameters,
 * and pin what unknown, duplicate and cleared entries lead to.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Server.Socket.h"
#include "Socket.Request.h"

namespace kz {
namespace {

// The exact option set expected of a row without a pattern; it is compared as a whole, so a
// further option on such a row fails a test.
constexpr TRequestMappingOptions kDecode{TRequestMappingOption::rmoDecodeBodyToParams};

class RequestMappings : public ::testing::Test {
 protected:
  void SetUp() override { InstallServerRequestMappings(); }
  // A test that installs other rows puts the server's back.
  void TearDown() override { TRequestMappings::InitMappings(ServerRequestMappings()); }
};

TEST_F(RequestMappings, ServerTableHas108DistinctNumbersAndPathsInEveryDictionary) {
  const std::vector<TRequestMapping>& map = TRequestMappings::Map();
  ASSERT_EQ(map.size(), 108u);
  // A set drops repeats, so 108 rows that leave 108 entries in each set prove that no number and
  // no path occurs twice.
  std::set<int32_t> numbers;
  std::set<std::string> paths;
  for (const TRequestMapping& row : map) {
    numbers.insert(row.ID);
    paths.insert(row.Name);
    EXPECT_EQ(row.Name.front(), '/') << row.ID;
  }
  EXPECT_EQ(numbers.size(), 108u);
  EXPECT_EQ(paths.size(), 108u);
  EXPECT_EQ(TRequestMappings::SocketRequest2String().size(), 108u);
  EXPECT_EQ(TRequestMappings::String2SocketRequest().size(), 108u);
  EXPECT_EQ(TRequestMappings::HTTPRequest2String().size(), 108u);
  EXPECT_EQ(TRequestMappings::String2HTTPRequest().size(), 108u);
}

TEST_F(RequestMappings, RowsMapNumberAndPathBothWays) {
  const struct {
    int32_t id;
    const char* path;
    bool decodes;
  } cases[] = {
      {109, "/record/read", true},
      {201, "/login", true},
      {10051, "/app", true},
      {10052, "/app/*", false},
      {12001, "/*", false},
      {2102, "/mail/send", true},
      {14001, "/scheduler/check", true},
      {1025, "/classstorage/accessschema", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TRequestMappings::SocketRequestName(c.id), c.path);
    EXPECT_EQ(TRequestMappings::SocketRequestID(c.path), c.id) << c.path;
    const TRequestMapping& byNumber = TRequestMappings::HTTPRequest2String().at(c.id);
    const TRequestMapping& byPath = TRequestMappings::String2HTTPRequest().at(c.path);
    EXPECT_EQ(byNumber.Name, c.path);
    EXPECT_EQ(byPath.ID, c.id);
    EXPECT_EQ(byNumber.Options.Contains(TRequestMappingOption::rmoDecodeBodyToParams), c.decodes) << c.path;
  }
}

TEST_F(RequestMappings, ExactlyTheFivePatternRowsLeaveTheBodyUndecoded) {
  std::set<std::string> undecoded;
  for (const TRequestMapping& row : TRequestMappings::Map()) {
    const bool pattern = row.Name.ends_with("/*");
    EXPECT_EQ(row.Options.Contains(TRequestMappingOption::rmoDecodeBodyToParams), !pattern) << row.Name;
    if (!pattern) {
      EXPECT_EQ(row.Options, kDecode) << row.Name;
    }
    if (!row.Options.Contains(TRequestMappingOption::rmoDecodeBodyToParams)) undecoded.insert(row.Name);
  }
  EXPECT_EQ(undecoded, (std::set<std::string>{"/app/*", "/*", "/.well-known/acme-challenge/*", "/web/*", "/module/*"}));
}

TEST_F(RequestMappings, NumbersWithoutRowRaiseAndUnknownNamesReadAsMinusOne) {
  // The two directions fail differently: a number without a row raises, a path without one gives
  // -1.
  for (const int32_t id : {1101, 1106, 12004, 999, 0}) {
    try {
      TRequestMappings::SocketRequestName(id);
      ADD_FAILURE() << id << " has a name";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Unrecoginzed TSocketRequest.Request") << id;
    }
  }
  // Paths match exactly: upper case, a missing leading slash or a slash too many at the end finds
  // nothing.
  for (const char* name : {"/no/such/request", "/RECORD/READ", "record/read", "/record/read/"})
    EXPECT_EQ(TRequestMappings::SocketRequestID(name), -1) << name;

  TSocketRequest request;
  request.SetRequest("/no/such/request");
  EXPECT_EQ(request.GetRequestID(), -1);
  // The same object is used again, so the -1 of the unknown name must not stick.
  request.SetRequest("/record/read");
  EXPECT_EQ(request.GetRequestID(), 109);
}

TEST_F(RequestMappings, DuplicateNumberOrPathFailsAndKeepsTheTableInForce) {
  // The first case repeats "/a" under the numbers 1 and 3, the second repeats the number 1 under
  // two paths.
  const struct {
    const char* what;
    std::vector<TRequestMapping> rows;
  } cases[] = {
      {"path", {{1, "/a", kDecode}, {2, "/b", kDecode}, {3, "/a", {}}}},
      {"number", {{1, "/a", kDecode}, {1, "/b", kDecode}}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(TRequestMappings::InitMappings(c.rows), Exception) << c.what;
    // InitMappings must leave the old rows in place when it throws, so the full server table still
    // answers.
    EXPECT_EQ(TRequestMappings::Map().size(), 108u) << c.what;
    EXPECT_EQ(TRequestMappings::SocketRequestID("/record/read"), 109) << c.what;
  }
}

TEST_F(RequestMappings, ClearedTableKnowsNoRequest) {
  TRequestMappings::ClearMappings();
  EXPECT_TRUE(TRequestMappings::Map().empty());
  EXPECT_TRUE(TRequestMappings::String2HTTPRequest().empty());
  EXPECT_EQ(TRequestMappings::SocketRequestID("/record/read"), -1);
  EXPECT_THROW(TRequestMappings::SocketRequestName(109), Exception);
}

}  // namespace
}  // namespace kz
