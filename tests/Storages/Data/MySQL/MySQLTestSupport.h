// The MySQL driver of this build against the throwaway MariaDB server of
// the CTest fixture mariadb_server (folder KZ_MARIADB_SERVER_DIR): the
// driver reached through the server's own classes and through the raw
// exports, and a connection of the test's own for looking behind it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "Common.Environment.h"
#include "Support/MariaDBServer.h"
#include "Common.Parameters.h"
#include "Common.Text.h"
#include "Server.Storage.DataDriver.Transaction.h"
#include "Server.Storage.h"

namespace kz::mysql_test {

inline constexpr const char* kDriverName = testing::kMySQLDriverName;

using TServer = testing::TMariaDBServer;
using testing::UniqueDatabase;

// The server whose files the test-server script keeps in `dir`; empty Host
// when they are missing.
inline TServer ReadServer(const std::string& dir = KZ_MARIADB_SERVER_DIR) { return testing::ReadMariaDBServer(dir); }

// A MariaDB server of the test's own, in `dir`, for tests that kill or
// restart it: the fixture's server is shared by every test running at once.
// Started by the constructor, stopped by the destructor, all through the
// test-server script and the server's own pid.
class TPrivateMariaDB {
 public:
  explicit TPrivateMariaDB(std::string dir) : fDir(std::move(dir)) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(fDir).parent_path(), ignored);
    // A machine under load may lose the race for a free port or start
    // slowly; the script retries ports, this retries the whole start once.
    for (int attempt = 0; attempt < 2 && fServer.Host.empty(); ++attempt)
      if (Run("start")) fServer = ReadServer(fDir);
  }
  ~TPrivateMariaDB() { Run("stop"); }
  TPrivateMariaDB(const TPrivateMariaDB&) = delete;
  TPrivateMariaDB& operator=(const TPrivateMariaDB&) = delete;

  // Empty Host when the server could not be started; Log() then says why.
  const TServer& Server() const { return fServer; }
  // What the script said, and the server's own log of its last start.
  std::string Log() const {
    std::ifstream script(fDir + ".script.log"), server(fDir + "/server.log");
    std::stringstream text;
    text << script.rdbuf() << "\n--- server.log ---\n" << server.rdbuf();
    return text.str();
  }
  // SIGKILL; the data, port and password stay.
  bool Crash() { return Run("crash"); }
  // Back on the same data and port.
  bool Restart() { return Run("restart"); }

 private:
  bool Run(const char* command) const {
    const std::string line =
        std::string("bash '") + KZ_MARIADB_SERVER_SCRIPT + "' " + command + " '" + fDir + "' >>'" + fDir +
        ".script.log' 2>&1";
    return std::system(line.c_str()) == 0;
  }

  std::string fDir;
  TServer fServer;
};

// A registered-looking storage named `name` whose data storage (pool of
// one) reaches `database` through `driver`.
inline Ref<IStorage> NewStorage(const std::string& name, const std::string& driver, const std::string& database,
                                const std::string& host, const std::string& user, const std::string& password) {
  Ref<TDataStorage> data = New<TDataStorage>(nullptr);
  data->SetDriver(driver);
  data->SetName(database);
  data->SetHostName(host);
  data->SetUserName(user);
  data->SetPassword(password);
  data->SetCharset("UTF8");
  data->SetPoolSize(1);
  Ref<TStorage> storage = New<TStorage>(nullptr);
  storage->SetName(name);
  storage->SetDataStorage(data);
  return storage;
}

// The test's own connection, beside the driver's.
class TDirectConnection {
 public:
  TDirectConnection(const TServer& server, const std::string& database) : fConnection(mysql_init(nullptr)) {
    if (!mysql_real_connect(fConnection, "127.0.0.1", server.User.c_str(), server.Password.c_str(),
                            database.empty() ? nullptr : database.c_str(), server.Port, nullptr, 0))
      ADD_FAILURE() << "direct connection: " << mysql_error(fConnection);
  }
  ~TDirectConnection() { mysql_close(fConnection); }
  TDirectConnection(const TDirectConnection&) = delete;
  TDirectConnection& operator=(const TDirectConnection&) = delete;

  MYSQL* Get() const { return fConnection; }
  void Execute(const std::string& sql) {
    if (mysql_query(fConnection, sql.c_str()) != 0) ADD_FAILURE() << sql << ": " << mysql_error(fConnection);
    if (MYSQL_RES* rows = mysql_store_result(fConnection)) mysql_free_result(rows);
  }
  // Every row, each column as text ("NULL" for NULL), columns joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> result;
    if (mysql_query(fConnection, sql.c_str()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(fConnection);
      return result;
    }
    MYSQL_RES* rows = mysql_store_result(fConnection);
    if (!rows) return result;
    const unsigned int columns = mysql_num_fields(rows);
    while (MYSQL_ROW row = mysql_fetch_row(rows)) {
      const unsigned long* lengths = mysql_fetch_lengths(rows);
      std::string line;
      for (unsigned int i = 0; i < columns; ++i)
        line += (i ? "|" : "") + (row[i] ? std::string(row[i], lengths[i]) : std::string("NULL"));
      result.push_back(line);
    }
    mysql_free_result(rows);
    return result;
  }

 private:
  MYSQL* fConnection;
};

inline std::string Text(PWideChar text) { return WideText(text); }

// A driver made through the raw exports of the library, loaded for it.
struct TRawDriver {
  TRawDriver(const TServer& server, const std::string& database, const std::string& password) {
    library = ::dlopen(KZ_MYSQL_DRIVER_LIBRARY, RTLD_NOW);
    if (!library) throw std::runtime_error(::dlerror());
    create = reinterpret_cast<TCreateDriverFunc>(::dlsym(library, "CreateDriver"));
    release = reinterpret_cast<TFreeDriverFunc>(::dlsym(library, "FreeDriver"));
    createTransaction = reinterpret_cast<TCreateTransactionFunc>(::dlsym(library, "CreateTransaction"));
    freeTransaction = reinterpret_cast<TFreeTransactionFunc>(::dlsym(library, "FreeTransaction"));
    getSchema = reinterpret_cast<TGetSchemaFunc>(::dlsym(library, "GetSchema"));
    freeSchema = reinterpret_cast<TFreeSchemaFunc>(::dlsym(library, "FreeSchema"));
    name = Utf8ToUtf16(database);
    host = Utf8ToUtf16(server.Host);
    user = Utf8ToUtf16(server.User);
    secret = Utf8ToUtf16(password);
    parameters.Name = name.c_str();
    parameters.Host = host.c_str();
    parameters.User = user.c_str();
    parameters.Password = secret.c_str();
    parameters.Charset = u"UTF8";
    parameters.PoolSize = 1;
    parameters.Config = u"";
    handle = create(name.c_str(), &parameters, &info);
  }
  ~TRawDriver() {
    release(handle);
    ::dlclose(library);
  }
  std::string Kind() const {
    char16_t kind[sizeof info.Kind / sizeof(char16_t) + 1] = {};
    std::memcpy(kind, &info.Kind, sizeof info.Kind);
    return Utf16ToUtf8(std::u16string_view(kind));
  }

  void* library = nullptr;
  TCreateDriverFunc create = nullptr;
  TFreeDriverFunc release = nullptr;
  TCreateTransactionFunc createTransaction = nullptr;
  TFreeTransactionFunc freeTransaction = nullptr;
  TGetSchemaFunc getSchema = nullptr;
  TFreeSchemaFunc freeSchema = nullptr;
  std::u16string name, host, user, secret;
  TDriverCreateParameters parameters{};
  TDriverInfo info{};
  void* handle = nullptr;
};

// The fixture's server into `server`, with the driver installed in the test
// program's drivers folder; a fatal failure when the server is not running.
inline void UseFixtureServer(TServer& server) {
  server = ReadServer();
  ASSERT_FALSE(server.Host.empty()) << "No MariaDB test server: start one with scripts/mariadb-test-server.sh start "
                                    << KZ_MARIADB_SERVER_DIR;
  testing::InstallMySQLDriver(KZ_MYSQL_DRIVER_LIBRARY);
}

// A test with the fixture's server, a database of its own (created by the
// driver on first connection) and the driver installed in the test
// program's drivers folder, where the server's classes look for it.
class TMySQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFixtureServer(fServer);
    ASSERT_NO_FATAL_FAILURE();
    fDatabase = UniqueDatabase("t");
  }
  void TearDown() override {
    fDriver = nullptr;
    if (!fServer.Host.empty()) TDirectConnection(fServer, "").Execute("DROP DATABASE IF EXISTS `" + fDatabase + "`");
  }

  Ref<TDataDriver> NewDriver(const std::string& database) {
    return New<TDataDriver>(kDriverName, database, fServer.Host, fServer.User, fServer.Password, "UTF8", true, 1, "",
                            nullptr);
  }
  // The driver of the test's database, made on first use.
  const Ref<TDataDriver>& Driver() {
    if (!fDriver) fDriver = NewDriver(fDatabase);
    return fDriver;
  }
  Ref<IDataDriverTransaction> Transaction() { return Driver()->AcquireTransaction(nullptr); }
  Ref<IData> Sql(const std::string& sql, const Ref<IParameters>& parameters = nullptr) {
    return Transaction()->ExecuteSQL(sql, parameters);
  }
  void Ddl(const std::string& sql) { Transaction()->ExecuteDDL(sql, nullptr); }

  static Ref<IParameters> Parameters(std::initializer_list<std::pair<const char*, Variant>> values) {
    Ref<IParameters> parameters = New<TParameters>();
    for (const auto& [name, value] : values) parameters->Add(name, value);
    return parameters;
  }

  TServer fServer;
  std::string fDatabase;
  Ref<TDataDriver> fDriver;
};

// A service's shared test bodies (`TTests`, with its Open and Close) on
// MariaDB: one database per storage, named from `prefix`, dropped at the
// end of each test.
template <class TTests>
class TServiceOnMySQLTest : public ::testing::Test, public TTests {
 protected:
  explicit TServiceOnMySQLTest(std::string prefix) : fPrefix(std::move(prefix)) {}
  void SetUp() override {
    UseFixtureServer(fServer);
    ASSERT_NO_FATAL_FAILURE();
    this->Open([this](const std::string& name) {
      fDatabases.push_back(UniqueDatabase(fPrefix));
      return NewStorage(name, kDriverName, fDatabases.back(), fServer.Host, fServer.User, fServer.Password);
    });
  }
  void TearDown() override {
    this->Close();
    if (fServer.Host.empty()) return;
    TDirectConnection connection(fServer, "");
    for (const std::string& database : fDatabases) connection.Execute("DROP DATABASE IF EXISTS `" + database + "`");
  }

  const std::string fPrefix;
  TServer fServer;
  std::vector<std::string> fDatabases;
};

}  // namespace kz::mysql_test
