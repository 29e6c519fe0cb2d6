// The record service on embedded Firebird databases, one file per storage.
#include "../Support/DataServiceTests.h"
#include "../Support/ServiceOnFirebird.h"

namespace kz {
namespace {

class DataServiceOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TDataServiceTests> {};

KZ_DATA_SERVICE_TESTS(DataServiceOnFirebirdTest)

// A secured read in an open transaction binds the reader's groups, which the
// storage keeps between reads. Each statement of a Firebird transaction sees
// the latest commits, and so do the kept groups: a membership another
// transaction commits counts on the reader's next read in the same open
// transaction; the reader's own uncommitted change counts for its own reads
// only, and once rolled back no longer counts for anyone.
TEST_F(DataServiceOnFirebirdTest, KeptGroupsFollowEveryChangeOfMembership) {
  const Ref<IStorage> storage = H().NewStorage("MAIN");
  const Ref<IDataClass> docs = SecuredDocs(storage);
  const std::string group = Id('6', 1), dave = Id('E', 1), erin = Id('E', 2);
  for (const auto& [id, name] :
       std::vector<std::pair<std::string, std::string>>{{group, "G1"}, {dave, "dave"}, {erin, "erin"}})
    H().Insert(storage, "SYS$GRANTEE", {{"ID", Variant(id)}, {"NAME", Variant(name)}});
  H().Insert(storage, "SYS$GRANTEE_RIGHTS", {{"ID", Variant(Id('D', 3))}, {"GRANTEE", Variant(group)}});
  H().Insert(storage, "SYS$GRANTEE_RELATION", {{"GRANTEE", Variant(erin)}, {"GRANTEE_PARENT", Variant(group)}});

  const auto names = [&](const Ref<testing::FakeServerSession>& session, const Ref<ITransaction>& transaction) {
    const std::vector<Ref<IData>> seen =
        H().Service(session)->RecordsRead(transaction, docs, nullptr, false,
                                          Condition("NAME", TConditionOperator::coLike, Variant("doc%")),
                                          Sorting("NAME"), 0, true);
    return Column(seen.front(), "NAME");
  };
  using TNames = std::vector<std::string>;
  const Ref<testing::FakeServerSession> reader = H().NewSession(dave, "dave");
  const Ref<ITransaction> open = reader->AcquireTransaction();
  open->Start();
  EXPECT_EQ(names(reader, open), TNames{}) << "not a member yet";
  H().Insert(storage, "SYS$GRANTEE_RELATION", {{"GRANTEE", Variant(dave)}, {"GRANTEE_PARENT", Variant(group)}});
  EXPECT_EQ(names(reader, open), TNames{"doc 3"}) << "a membership committed elsewhere";
  open->Commit();

  const Ref<testing::FakeServerSession> other = H().NewSession(erin, "erin");
  const Ref<ITransaction> own = other->AcquireTransaction();
  own->Start();
  EXPECT_EQ(names(other, own), TNames{"doc 3"});
  own->Query({storage}, "SYS$GRANTEE_RELATION", "", false)
      ->Where("SYS$GRANTEE_RELATION.GRANTEE", TConditionOperator::coEqual, Variant(erin), {})
      ->Delete();
  EXPECT_EQ(names(other, own), TNames{}) << "its own removal, not yet committed";
  EXPECT_EQ(names(reader, reader->AcquireTransaction()), TNames{"doc 3"}) << "another grantee's groups";
  own->Rollback();
  const Ref<ITransaction> after = other->AcquireTransaction();
  after->Start();
  EXPECT_EQ(names(other, after), TNames{"doc 3"}) << "rolled back";
  after->Commit();
}

}  // namespace
}  // namespace kz
