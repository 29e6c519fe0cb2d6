// The document service's check-out, check-in and undo on an embedded
// Firebird database.
#include "../Support/DocumentServiceTests.h"
#include "../Support/ServiceOnFirebird.h"

namespace kz {
namespace {

class DocumentServiceOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TDocumentServiceTests> {};

KZ_DOCUMENT_SERVICE_TESTS(DocumentServiceOnFirebirdTest)

}  // namespace
}  // namespace kz
