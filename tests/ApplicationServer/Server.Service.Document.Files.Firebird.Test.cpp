// The document service's add, edit, delete, finalize, reads, retrieval and
// packing on an embedded Firebird database.
#include "../Support/DocumentFileTests.h"
#include "../Support/ServiceOnFirebird.h"

namespace kz {
namespace {

class DocumentFilesOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TDocumentFileTests> {};

KZ_DOCUMENT_FILE_TESTS(DocumentFilesOnFirebirdTest)

}  // namespace
}  // namespace kz
