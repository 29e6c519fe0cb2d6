// The record service's writes on embedded Firebird databases, one file per
// storage.
#include "../Support/DataWriteTests.h"
#include "../Support/ServiceOnFirebird.h"

namespace kz {
namespace {

class DataWriteOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TDataWriteTests> {};

KZ_DATA_WRITE_TESTS(DataWriteOnFirebirdTest)

}  // namespace
}  // namespace kz
