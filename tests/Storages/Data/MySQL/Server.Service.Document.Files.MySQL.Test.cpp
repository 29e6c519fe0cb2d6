// The document service's add, edit, delete, finalize, reads, retrieval and
// packing on a MariaDB database, dropped at the end of each test.
#include <gtest/gtest.h>

#include "MySQLTestSupport.h"
#include "Support/DocumentFileTests.h"

namespace kz::mysql_test {
namespace {

class DocumentFilesOnMySQLTest : public TServiceOnMySQLTest<testing::TDocumentFileTests> {
 protected:
  DocumentFilesOnMySQLTest() : TServiceOnMySQLTest("docfiles") {}
};

KZ_DOCUMENT_FILE_TESTS(DocumentFilesOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
