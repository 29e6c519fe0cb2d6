// A server object of the test program itself, started on the system
// database of a private installation (see DaemonHarness.h), for preparing
// what the installation's program then serves, and for tests that drive
// connections of this process. Test-only; not thread-safe.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../Support/EmbeddedFirebird.h"
#include "../Support/PrivateTestRoots.h"
#include "Common.ClassDefinition.h"
#include "Common.IniFiles.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Streams.h"
#include "../Support/PrivateTestRoots.h"
#include "DaemonHarness.h"
#include "Server.Socket.ServerConnection.h"
#include "Server.h"
#include "Socket.Request.h"
#include "Socket.Server.Connections.h"

namespace kz::testing {

// A fresh folder below the program's private root, ending with "/".
inline std::string NewFolder(const std::string& stem) {
  std::string pattern = PrivateTestRoot() + stem + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no folder for " + stem);
  return pattern + "/";
}

// A started server object of this process on an installation's system
// database: the installation's configuration under another instance name
// in this program's application folder, whose run-time files are linked as
// the installation's are. Stop() closes every attachment, so the program
// may open the database afterwards.
class TInProcessServer {
 public:
  TInProcessServer(TServerInstallation& installation, const std::string& configured,
                   const std::string& instance) {
    const std::string folder = Environment().ApplicationDir();
    LinkRunTimeFiles(folder);
    // The engine of this process keeps its lock files apart from the
    // program's; the two never have the database open at once.
    const std::string lock = PrivateTestRoot() + "firebird-lock";
    std::filesystem::create_directories(lock);
    EmbeddedFirebirdStarted() = true;
    ::setenv("FIREBIRD_LOCK", lock.c_str(), 0);
    std::filesystem::copy_file(installation.ConfigurationFile(configured), folder + instance + ".vl",
                               std::filesystem::copy_options::overwrite_existing);
    fServer = std::make_unique<TKzServer>(instance);
    fServer->Start();
  }
  ~TInProcessServer() { Stop(); }

  TKzServer& Server() { return *fServer; }
  Ref<IServerSession> Root() { return fServer->GetSession(); }
  Ref<IDataClass> Class(const std::string& name) { return fServer->GetDataClasses()->GetByName(name); }
  void Stop() {
    if (fServer) fServer->Stop();
    fServer.reset();
  }

  // Registers a class below SYS$DATA with the one text field TEXT and
  // attaches it to the system storage, creating its tables. The class and
  // storage services themselves, past the session's checks and stamps.
  Ref<IDataClass> AddTextClass(const std::string& id, const std::string& name, int32_t flags) {
    const Ref<IServerSession> root = Root();
    const Ref<IServiceCreatorNew> services = root->Service()->New();
    TClassDefinition definition;
    definition.SetName(name);
    definition.GetFields()->Add("TEXT", "", "TEXT", TDataClassField::Kind::Data,
                                TDataClassField::DataType::dtVarString, Variant(), 80);
    TStringStream text(definition.ToString());
    services->DataClassService()->DataClassAdd(root->AcquireTransaction(), id,
                                               ParametersFromArray({{"NAME", Variant(name)},
                                                                    {"LABEL", Variant(name)},
                                                                    {"BASE", Variant("SYS$DATA")},
                                                                    {"FLAGS", Variant(flags)}}),
                                               &text, nullptr, nullptr, nullptr);
    const Ref<IDataClass> added = Class(name);
    if (!added) throw std::runtime_error("class " + name + " was not registered");
    services->StorageService()->DataClassStorageAttach(added, fServer->GetSystemStorage(), true, true, nullptr);
    return added;
  }

 private:
  std::unique_ptr<TKzServer> fServer;
};

// Writes name=value pairs to the section "Server" of a configuration file.
template <class TSettings>
void WriteServerSettings(const std::string& file, const TSettings& settings) {
  TIniFile configuration(file);
  for (const auto& [name, value] : settings) configuration.WriteString("Server", name, value);
  configuration.UpdateFile();
}

// A private installation of instance "T1" on free ports, initialised as the
// run script does it with root's first password and `settings` in its
// configuration, and a started server object of this process on its system
// database (instance `stem`), for a suite that shares one. The server
// object goes before the installation.
class TInProcessSystem {
 public:
  TInProcessSystem(const std::string& stem, const std::string& rootPassword,
                   const std::vector<std::pair<std::string, std::string>>& settings = {})
      : fInstallation(NewFolder(stem)), fPorts(FreeServerPorts()) {
    fInstallation.Configure("T1", fPorts, fInstallation.Folder() + "data/");
    WriteServerSettings(fInstallation.ConfigurationFile("T1"), settings);
    fInstallation.InitialiseSystem("T1", rootPassword);
    fServer = std::make_unique<TInProcessServer>(fInstallation, "T1", stem);
  }

  TInProcessServer& Server() { return *fServer; }
  const TServerPorts& Ports() const { return fPorts; }

 private:
  TServerInstallation fInstallation;
  const TServerPorts fPorts;
  std::unique_ptr<TInProcessServer> fServer;
};

// Native connections of this process to a started server object, for
// tests that drive requests through a real connection and session. The
// connections go with the object.
class TInProcessConnections {
 public:
  explicit TInProcessConnections(TKzServer& server) {
    InstallServerRequestMappings();
    fConnections = std::make_unique<TSocketServerConnections>(
        [&server](TSocketServerConnections* owner) -> Ref<TSocketServerConnection> {
          return New<TKzSocketServerConnection>(owner, &server);
        });
  }

  // A new connection logged in as the user from `computer`.
  Ref<TKzSocketServerConnection> LoggedIn(const std::string& user, const std::string& password,
                                          const std::string& computer) {
    const Ref<TKzSocketServerConnection> connection(
        dynamic_cast<TKzSocketServerConnection*>(fConnections->Add("korv.ella.tests").get()));
    const auto login = Send(*connection, TRequests::Grantee::Login, 0,
                            {{"username", Variant(user)},
                             {"password", Variant(CryptPassword(password))},
                             {"COMPUTER_NAME", Variant(computer)},
                             {"COMPUTER_UID", Variant(TNativeConnection::kComputerUID)},
                             {"loginNoData", Variant(true)}});
    EXPECT_TRUE(testing::LoggedIn(*login)) << ErrorOf(*login).Description;
    return connection;
  }
  static std::unique_ptr<TSocketResponse> Send(TKzSocketServerConnection& connection, int32_t number,
                                               int64_t transactionID, const TNamedValues& params) {
    TSocketRequest request;
    request.SetRequestID(number);
    request.SetTID(transactionID);
    for (const auto& [name, value] : params) request.AddParam(name, value);
    auto response = std::make_unique<TSocketResponse>();
    connection.ProcessRequest(request, *response);
    return response;
  }

 private:
  std::unique_ptr<TSocketServerConnections> fConnections;
};

// One daemon for a suite, on a database that `TSuite::Prepare` (a static
// function taking the TInProcessServer) fills before the program starts;
// the installation goes to a new folder named after `TSuite::kFolder`, and
// root's first password is `TSuite::kRootPassword`. A suite may also give
// `TSuite::kSettings`, name=value pairs written to the configuration's
// section "Server" before anything starts.
template <class TSuite>
class TPreparedDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fFolder = NewFolder(TSuite::kFolder);
    fInstallation = new TServerInstallation(fFolder);
    fPorts = FreeServerPorts();
    fInstallation->Configure("T1", fPorts, fFolder + "data/");
    if constexpr (requires { TSuite::kSettings; })
      WriteServerSettings(fInstallation->ConfigurationFile("T1"), TSuite::kSettings);
    fInstallation->InitialiseSystem("T1", TSuite::kRootPassword);
    {
      TInProcessServer preparing(*fInstallation, "T1", std::string(TSuite::kFolder) + "-prepare");
      TSuite::Prepare(preparing);
    }
    fPid = fInstallation->StartServer("T1", fPorts);
  }
  static void TearDownTestSuite() {
    if (fInstallation && fPid != 0) fInstallation->StopServer(fPid);
    delete fInstallation;
    fInstallation = nullptr;
  }
  void SetUp() override {
    if (!fInstallation || fPid == 0) GTEST_SKIP() << "the suite's server did not start";
  }

  static TNativeConnection LoggedInAs(const std::string& user, const std::string& password,
                                      const std::string& computer) {
    TNativeConnection connection(fPorts.Native, computer);
    const auto login = connection.Login(user, password, {{"loginNoData", Variant(true)}});
    if (!LoggedIn(*login)) throw std::runtime_error(user + " did not log in: " + ErrorOf(*login).Description);
    return connection;
  }
  // The answer's "error" description; empty when it succeeded.
  static std::string Failure(TSocketResponse& response) {
    return response.Result("success", Variant(false)).AsBoolean() ? std::string() : ErrorOf(response).Description;
  }

  static inline std::string fFolder;
  static inline TServerInstallation* fInstallation = nullptr;
  static inline TServerPorts fPorts;
  static inline pid_t fPid = 0;
};

}  // namespace kz::testing
