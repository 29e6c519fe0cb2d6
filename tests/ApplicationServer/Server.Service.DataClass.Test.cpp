/*
 * Calls operations of the data-class service on a fake server and checks that each raises an
 * EServerError naming it. The arguments are nulls and empty strings, so the refusal has to come
 * before an argument is used.
 */
#include "Server.Service.DataClass.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../Support/FakeServer.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"

namespace kz {
namespace {

// The operations that come with the class definitions' own work refuse
// clearly, naming themselves, and write nothing.
TEST(DataClassServiceTest, OperationsNotBuiltYetRaiseNamingThemselves) {
  const Ref<testing::FakeServer> server = New<testing::FakeServer>();
  const Ref<TDataClassService> service =
      New<TDataClassService>(Ref<IkzServer>(server.get()), Ref<IServerSession>(server->fSession.get()));
  const struct {
    const char* operation;
    std::function<void()> call;
  } cases[] = {
      {"DataClassAdd", [&] { service->DataClassAdd(nullptr, "", nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"DataClassEdit", [&] { service->DataClassEdit(nullptr, "", "", nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"DataClassDelete", [&] { service->DataClassDelete(nullptr, "", ""); }},
      {"DataClassSetMetadata", [&] { service->DataClassSetMetadata(nullptr, nullptr, "", "", ""); }},
      {"DataClassSaveScript", [&] { service->DataClassSaveScript(nullptr, nullptr, nullptr); }},
  };
  // The text must match exactly: DataClassAdd has to give "DataClassAdd is not available in this
  // server." A call that raises nothing is recorded as a failure and the loop goes on with the
  // next operation.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.operation << " raised nothing";
    } catch (const EServerError& error) {
      EXPECT_EQ(error.Description(), std::string(c.operation) + " is not available in this server.");
    }
  }
}

}  // namespace
}  // namespace kz
