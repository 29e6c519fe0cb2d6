/*
 * Checks which session a service works in and how long it holds it, using a minimal derived
 * service on a fake server. A service made without a session takes the server's own, one made with
 * a session keeps that one, and its reference outlasts the session's removal from the list.
 */
#include "Server.Service.h"

#include <gtest/gtest.h>

#include "../Support/FakeServer.h"

namespace kz {
namespace {

using testing::FakeServer;
using testing::FakeServerSessions;

// A service as the services of later work derive it.
class TSampleService final : public TBaseService {
 public:
  using TBaseService::TBaseService;
};

TEST(BaseService, WithoutASessionItWorksAsTheRootSession) {
  const Ref<FakeServer> server = New<FakeServer>();
  const Ref<TSampleService> service = New<TSampleService>(Ref<IkzServer>(server.get()), nullptr);
  EXPECT_EQ(service->Server(), Ref<IkzServer>(server.get()));
  ASSERT_EQ(service->Session(), Ref<IServerSession>(server->fSession.get()));
  EXPECT_EQ(service->Session()->Grantee()->GetName(), "root");
  EXPECT_TRUE(service->Session()->AcquireTransaction()) << "its transactions are the root session's";

  const Ref<IServerSession> other = New<testing::FakeServerSession>(server.get());
  EXPECT_EQ(New<TSampleService>(Ref<IkzServer>(server.get()), other)->Session(), other);
}

TEST(BaseService, KeepsItsSessionAliveAfterTheSessionLeftTheList) {
  const Ref<FakeServer> server = New<FakeServer>();
  const Ref<FakeServerSessions> sessions = New<FakeServerSessions>(server.get());
  Ref<IServerSession> session = sessions->Add(7);
  // A weak reference lets the test watch the session without keeping it alive itself.
  const Weak<IServerSession> left(session);
  Ref<TSampleService> service = New<TSampleService>(Ref<IkzServer>(server.get()), session);
  // Drops the test's own reference; once the list lets go too, the service is what keeps the
  // session.
  session = nullptr;
  sessions->Lock(false);
  sessions->Delete(7);
  sessions->Unlock(false);
  ASSERT_EQ(sessions->Count(), 0);

  EXPECT_EQ(service->Session(), left.Lock()) << "alive while the service lives";
  service = nullptr;
  EXPECT_FALSE(left.Lock());
}

}  // namespace
}  // namespace kz
