// The document service's check-out, check-in and undo on a MariaDB
// database, dropped at the end of each test.
#include <gtest/gtest.h>

#include "MySQLTestSupport.h"
#include "Support/DocumentServiceTests.h"

namespace kz::mysql_test {
namespace {

class DocumentServiceOnMySQLTest : public TServiceOnMySQLTest<testing::TDocumentServiceTests> {
 protected:
  DocumentServiceOnMySQLTest() : TServiceOnMySQLTest("docs") {}
};

KZ_DOCUMENT_SERVICE_TESTS(DocumentServiceOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
