// The server object of a running process: its configuration file, its start
// and stop, and the registries, sessions and services a start sets up.
//
// Members: Server.Configuration.cpp holds TKzServer::TConfiguration,
// ReadConfig, WriteConfig and the configuration file's location;
// Server.InitDB.cpp holds InitDB (its run is TInitDBRun of Server.InitDB.h);
// Server.Export.cpp holds ExportDB and Server.Export.System.cpp
// ExportSystemDBAndArchive (see Server.Export.h);
// Server.Routing.cpp holds the session acquisition, the load-balancing
// redirect and the server-message routing; Server.cpp holds everything
// else.
//
// Ownership: the creator owns the server object (it is not counted: interface
// references to it never keep it alive). The server holds counted
// references to its session list, root session, registries and services,
// so a connection thread that still holds one keeps it alive past a stop.
//
// Threads: Start, Stop, a restart and the destructor are serialised by one
// lock and may come from any thread. The getters may run at once from any
// thread, also during a start; what they return is what the last completed
// step set. ReadConfig and WriteConfig run on the thread that starts the
// server or in the administrative process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Common.Classes.h"
#include "Server.Interfaces.h"

namespace kz {

class TStorages;
class TDataClasses;

// The message of a caught exception ("unknown exception" for one that is no
// std::exception).
std::string MessageOf(std::exception_ptr error);
// Writes the line and a line end to standard output when the process has a
// console (TLog::ConsoleOutput): the progress lines of the administrative
// actions.
void PrintToConsole(std::string_view line);

// The scheduler loop that a start runs on the server's "Scheduler" thread.
// Check returns once TerminateCheck was called; ForceCheck and
// TerminateCheck come from other threads and may come before Check has
// begun.
class ISchedulerLoop : public virtual IBaseInterface {
 public:
  virtual void Check() = 0;
  // Makes the loop check at once instead of at its next regular check.
  virtual void ForceCheck() = 0;
  virtual void TerminateCheck() = 0;

 protected:
  ~ISchedulerLoop() = default;
};

// A node link: carries one server message to another server node (the
// transport's TServerMessagePropagator). Made for one message and one target
// and freed by its maker; used by one thread. PropagateMessage raises every
// failure after the link has closed.
class IServerMessageLink {
 public:
  virtual ~IServerMessageLink() = default;
  virtual void PropagateMessage(int64_t sessionID, const std::string& granteeName, const std::string& computer,
                                const Ref<IServerMessage>& message, bool propagated) = 0;
};

class TKzServer : public TObjectImplements, public IkzServer {
 public:
  // The settings of section "Server" of the configuration file. Readers on
  // other threads see either the values before a read of the file or those
  // after it, never a mix: every call takes the object's own lock.
  class TConfiguration final : public TObjectImplements, public IkzServerConfiguration {
   public:
    // Every value as it is read when the file does not name it.
    struct TValues {
      std::string Name = "Korvella";
      std::string Type = "P";
      uint16_t Port = 8090;
      uint16_t HttpPort = 0;
      uint16_t HttpsPort = 0;
      std::string WebRoot;
      std::string WebStatic;
      std::string Web404;
      std::vector<std::string> WebResponseHeaders;
      std::string Cert;
      std::string RootCert;
      std::string CertKey;
      std::string CertPassword;
      uint32_t SessionTimeout = 15;
      std::string LoadBalancing;
      std::string DataStorageDriver = "korvella.firebird";
      std::string DataStorageHost = "localhost";
      std::string DataStorageCharset = "utf8";
      bool DataStorageUTC = true;
      std::string DataStorageName = "KZSYSTEM";
      std::string DataStorageUserName = "SYSDBA";
      std::string DataStoragePassword;
      std::string FileStorageDriver = "builtin";
      std::string FileStorageHost = "korvella.archive";
      std::string FileStorageCharset = "utf8";
      bool FileStorageUTC = true;
      std::string FileStorageName = "SYSTEM";
      std::string FileStorageUserName;
      std::string FileStoragePassword;
      std::string CommandReadAccess;
      std::string CommandWriteAccess;
      bool CommandUseDllHost = false;
      int32_t MaxLogAgeInDays = 0;
      std::string MainServer;
      std::string MainServerUser;
      std::string MainServerPassword;
      std::string LetsEncrypt;
      int32_t DataStoragePoolSize = 1;
      int32_t FileStoragePoolSize = 1;
      int64_t MaxFrameSize = 16777216;
      int64_t MaxFramePayloads = 1024;
      int64_t MaxFramePayloadSize = 1073741824;
      int64_t MaxHttpBodySize = 67108864;
      int64_t MaxUnpackedFileSize = 268435456;
      int64_t MaxWebPackageSize = 268435456;
      int64_t MaxWebPackageUnpackedSize = 1073741824;
      int64_t MaxWebPackageEntries = 100000;
      int32_t LoginSecretLifetime = 60;
      int32_t AppArgsFileLifetime = 300;
      int32_t AppRunTimeout = 600;
      std::string BindAddress = "0.0.0.0";
      int32_t MaxConnections = 2000;
      int32_t MaxConnectionsPerAddress = 64;
      std::string TrustedProxies;
      std::string AllowedOrigins;
      bool AllowPlainNodeLinks = false;
    };

    // Empty until the first read: texts empty, numbers 0, flags false.
    TConfiguration();

    // Replaces every value at once.
    void Assign(TValues values);
    TValues Values();

    std::string Name() override { return Read(&TValues::Name); }
    void SetName(std::string value) { Write(&TValues::Name, std::move(value)); }
    std::string Type() override { return Read(&TValues::Type); }
    void SetType(std::string value) { Write(&TValues::Type, std::move(value)); }
    uint16_t Port() override { return Read(&TValues::Port); }
    void SetPort(uint16_t value) { Write(&TValues::Port, value); }
    uint16_t HttpPort() override { return Read(&TValues::HttpPort); }
    void SetHttpPort(uint16_t value) { Write(&TValues::HttpPort, value); }
    uint16_t HttpsPort() override { return Read(&TValues::HttpsPort); }
    void SetHttpsPort(uint16_t value) { Write(&TValues::HttpsPort, value); }
    std::string WebRoot() override { return Read(&TValues::WebRoot); }
    void SetWebRoot(std::string value) { Write(&TValues::WebRoot, std::move(value)); }
    std::string WebStatic() override { return Read(&TValues::WebStatic); }
    void SetWebStatic(std::string value) { Write(&TValues::WebStatic, std::move(value)); }
    std::string Web404() override { return Read(&TValues::Web404); }
    void SetWeb404(std::string value) { Write(&TValues::Web404, std::move(value)); }
    std::vector<std::string> WebResponseHeaders() override { return Read(&TValues::WebResponseHeaders); }
    void SetWebResponseHeaders(std::vector<std::string> value) { Write(&TValues::WebResponseHeaders, std::move(value)); }
    std::string Cert() override { return Read(&TValues::Cert); }
    void SetCert(std::string value) { Write(&TValues::Cert, std::move(value)); }
    std::string CertPassword() override { return Read(&TValues::CertPassword); }
    void SetCertPassword(std::string value) { Write(&TValues::CertPassword, std::move(value)); }
    std::string CertKey() override { return Read(&TValues::CertKey); }
    void SetCertKey(std::string value) { Write(&TValues::CertKey, std::move(value)); }
    std::string RootCert() override { return Read(&TValues::RootCert); }
    void SetRootCert(std::string value) { Write(&TValues::RootCert, std::move(value)); }
    uint32_t SessionTimeout() override { return Read(&TValues::SessionTimeout); }
    void SetSessionTimeout(uint32_t value) { Write(&TValues::SessionTimeout, value); }
    std::string LoadBalancing() override { return Read(&TValues::LoadBalancing); }
    void SetLoadBalancing(std::string value) { Write(&TValues::LoadBalancing, std::move(value)); }
    std::string DataStorageDriver() override { return Read(&TValues::DataStorageDriver); }
    void SetDataStorageDriver(std::string value) { Write(&TValues::DataStorageDriver, std::move(value)); }
    std::string DataStorageHost() override { return Read(&TValues::DataStorageHost); }
    void SetDataStorageHost(std::string value) { Write(&TValues::DataStorageHost, std::move(value)); }
    std::string DataStorageName() override { return Read(&TValues::DataStorageName); }
    void SetDataStorageName(std::string value) { Write(&TValues::DataStorageName, std::move(value)); }
    std::string DataStorageCharset() override { return Read(&TValues::DataStorageCharset); }
    void SetDataStorageCharset(std::string value) { Write(&TValues::DataStorageCharset, std::move(value)); }
    std::string DataStorageUserName() override { return Read(&TValues::DataStorageUserName); }
    void SetDataStorageUserName(std::string value) { Write(&TValues::DataStorageUserName, std::move(value)); }
    std::string DataStoragePassword() override { return Read(&TValues::DataStoragePassword); }
    void SetDataStoragePassword(std::string value) { Write(&TValues::DataStoragePassword, std::move(value)); }
    bool DataStorageUTC() override { return Read(&TValues::DataStorageUTC); }
    void SetDataStorageUTC(bool value) { Write(&TValues::DataStorageUTC, value); }
    std::string FileStorageDriver() override { return Read(&TValues::FileStorageDriver); }
    void SetFileStorageDriver(std::string value) { Write(&TValues::FileStorageDriver, std::move(value)); }
    std::string FileStorageHost() override { return Read(&TValues::FileStorageHost); }
    void SetFileStorageHost(std::string value) { Write(&TValues::FileStorageHost, std::move(value)); }
    std::string FileStorageName() override { return Read(&TValues::FileStorageName); }
    void SetFileStorageName(std::string value) { Write(&TValues::FileStorageName, std::move(value)); }
    std::string FileStorageCharset() override { return Read(&TValues::FileStorageCharset); }
    void SetFileStorageCharset(std::string value) { Write(&TValues::FileStorageCharset, std::move(value)); }
    bool FileStorageUTC() override { return Read(&TValues::FileStorageUTC); }
    void SetFileStorageUTC(bool value) { Write(&TValues::FileStorageUTC, value); }
    std::string FileStorageUserName() override { return Read(&TValues::FileStorageUserName); }
    void SetFileStorageUserName(std::string value) { Write(&TValues::FileStorageUserName, std::move(value)); }
    std::string FileStoragePassword() override { return Read(&TValues::FileStoragePassword); }
    void SetFileStoragePassword(std::string value) { Write(&TValues::FileStoragePassword, std::move(value)); }
    std::string CommandReadAccess() override { return Read(&TValues::CommandReadAccess); }
    void SetCommandReadAccess(std::string value) { Write(&TValues::CommandReadAccess, std::move(value)); }
    std::string CommandWriteAccess() override { return Read(&TValues::CommandWriteAccess); }
    void SetCommandWriteAccess(std::string value) { Write(&TValues::CommandWriteAccess, std::move(value)); }
    bool CommandUseDllHost() override { return Read(&TValues::CommandUseDllHost); }
    void SetCommandUseDllHost(bool value) { Write(&TValues::CommandUseDllHost, value); }
    int32_t MaxLogAgeInDays() override { return Read(&TValues::MaxLogAgeInDays); }
    void SetMaxLogAgeInDays(int32_t value) { Write(&TValues::MaxLogAgeInDays, value); }
    std::string MainServer() override { return Read(&TValues::MainServer); }
    void SetMainServer(std::string value) { Write(&TValues::MainServer, std::move(value)); }
    std::string MainServerUser() override { return Read(&TValues::MainServerUser); }
    void SetMainServerUser(std::string value) { Write(&TValues::MainServerUser, std::move(value)); }
    std::string MainServerPassword() override { return Read(&TValues::MainServerPassword); }
    void SetMainServerPassword(std::string value) { Write(&TValues::MainServerPassword, std::move(value)); }
    std::string LetsEncrypt() override { return Read(&TValues::LetsEncrypt); }
    void SetLetsEncrypt(std::string value) { Write(&TValues::LetsEncrypt, std::move(value)); }
    int32_t DataStoragePoolSize() override { return Read(&TValues::DataStoragePoolSize); }
    void SetDataStoragePoolSize(int32_t value) { Write(&TValues::DataStoragePoolSize, value); }
    int32_t FileStoragePoolSize() override { return Read(&TValues::FileStoragePoolSize); }
    void SetFileStoragePoolSize(int32_t value) { Write(&TValues::FileStoragePoolSize, value); }
    int64_t MaxFrameSize() override { return Read(&TValues::MaxFrameSize); }
    void SetMaxFrameSize(int64_t value) { Write(&TValues::MaxFrameSize, value); }
    int64_t MaxFramePayloads() override { return Read(&TValues::MaxFramePayloads); }
    void SetMaxFramePayloads(int64_t value) { Write(&TValues::MaxFramePayloads, value); }
    int64_t MaxFramePayloadSize() override { return Read(&TValues::MaxFramePayloadSize); }
    void SetMaxFramePayloadSize(int64_t value) { Write(&TValues::MaxFramePayloadSize, value); }
    int64_t MaxHttpBodySize() override { return Read(&TValues::MaxHttpBodySize); }
    void SetMaxHttpBodySize(int64_t value) { Write(&TValues::MaxHttpBodySize, value); }
    int64_t MaxUnpackedFileSize() override { return Read(&TValues::MaxUnpackedFileSize); }
    void SetMaxUnpackedFileSize(int64_t value) { Write(&TValues::MaxUnpackedFileSize, value); }
    int64_t MaxWebPackageSize() override { return Read(&TValues::MaxWebPackageSize); }
    void SetMaxWebPackageSize(int64_t value) { Write(&TValues::MaxWebPackageSize, value); }
    int64_t MaxWebPackageUnpackedSize() override { return Read(&TValues::MaxWebPackageUnpackedSize); }
    void SetMaxWebPackageUnpackedSize(int64_t value) { Write(&TValues::MaxWebPackageUnpackedSize, value); }
    int64_t MaxWebPackageEntries() override { return Read(&TValues::MaxWebPackageEntries); }
    void SetMaxWebPackageEntries(int64_t value) { Write(&TValues::MaxWebPackageEntries, value); }
    int32_t LoginSecretLifetime() override { return Read(&TValues::LoginSecretLifetime); }
    void SetLoginSecretLifetime(int32_t value) { Write(&TValues::LoginSecretLifetime, value); }
    int32_t AppArgsFileLifetime() override { return Read(&TValues::AppArgsFileLifetime); }
    void SetAppArgsFileLifetime(int32_t value) { Write(&TValues::AppArgsFileLifetime, value); }
    int32_t AppRunTimeout() override { return Read(&TValues::AppRunTimeout); }
    void SetAppRunTimeout(int32_t value) { Write(&TValues::AppRunTimeout, value); }
    std::string BindAddress() override { return Read(&TValues::BindAddress); }
    void SetBindAddress(std::string value) { Write(&TValues::BindAddress, std::move(value)); }
    int32_t MaxConnections() override { return Read(&TValues::MaxConnections); }
    void SetMaxConnections(int32_t value) { Write(&TValues::MaxConnections, value); }
    int32_t MaxConnectionsPerAddress() override { return Read(&TValues::MaxConnectionsPerAddress); }
    void SetMaxConnectionsPerAddress(int32_t value) { Write(&TValues::MaxConnectionsPerAddress, value); }
    std::string TrustedProxies() override { return Read(&TValues::TrustedProxies); }
    void SetTrustedProxies(std::string value) { Write(&TValues::TrustedProxies, std::move(value)); }
    std::string AllowedOrigins() override { return Read(&TValues::AllowedOrigins); }
    void SetAllowedOrigins(std::string value) { Write(&TValues::AllowedOrigins, std::move(value)); }
    bool AllowPlainNodeLinks() override { return Read(&TValues::AllowPlainNodeLinks); }
    void SetAllowPlainNodeLinks(bool value) { Write(&TValues::AllowPlainNodeLinks, value); }

   private:
    template <class T>
    T Read(T TValues::*field) {
      std::lock_guard<std::mutex> hold(fLock);
      return fValues.*field;
    }
    template <class T>
    void Write(T TValues::*field, T value) {
      std::lock_guard<std::mutex> hold(fLock);
      fValues.*field = std::move(value);
    }

    std::mutex fLock;
    TValues fValues;
  };

  // A worker node of the cluster: its address as LoadBalancing writes it and
  // the logins redirected to it since the start (only ever raised). Counted,
  // so that a redirect which chose it may still count on it while a restart
  // rebuilds the list.
  class TLoadBalancingNode final : public TInterfacedObject {
   public:
    explicit TLoadBalancingNode(std::string host) : Host(std::move(host)) {}
    const std::string Host;
    std::atomic<int32_t> Load{0};
  };
  using TNodeLinkFactory = std::function<std::unique_ptr<IServerMessageLink>(IkzServer& server, const std::string& host)>;

  // How a start makes what is built elsewhere. An empty entry makes nothing
  // (the getter then answers empty); an empty Scheduler runs a loop that only
  // waits for its end. Each is called on the starting thread.
  // StandardFactories makes the real session list and root session, the
  // real settings and lock services and the real scheduler loop.
  struct TFactories {
    std::function<Ref<IServerSessions>(IkzServer& server)> Sessions;
    std::function<Ref<IServerSession>(IkzServer& server)> RootSession;
    std::function<Ref<ISettingsService>(IkzServer& server, const Ref<IServerSession>& session)> SettingsService;
    std::function<Ref<ILockService>(IkzServer& server, const Ref<IServerSession>& session)> LockService;
    std::function<Ref<ISchedulerLoop>(IkzServer& server)> Scheduler;
    // Opens the node links of the message routing; called on the routing's
    // threads. Empty: no message leaves this node, and each try is logged
    // as a failed link.
    TNodeLinkFactory NodeLink;
  };

  // Reads and starts nothing. The instance name "embedded" (any letter case)
  // marks an embedded server.
  static TFactories StandardFactories();

  explicit TKzServer(std::string instanceName, TFactories factories = StandardFactories());
  // Stops first, and waits for the messages still travelling down to the
  // worker nodes.
  ~TKzServer() override;

  // The configuration file: "server.vl" in the application folder, or the
  // instance name with its extension replaced by ".vl".
  std::string ConfigurationFileName();
  // Reads the configuration file into the configuration and the system name
  // and hands the password and file keys to the encryption. A missing file
  // is logged and changes nothing. A key or IV too short to use raises
  // EServerError naming the setting, before any value changes.
  void ReadConfig();
  // Writes the settings of an installation (the administrative -configure);
  // every other key, comment and section of an existing file stays. The
  // file is replaced atomically with mode 0600; the encryption keys are
  // never written.
  void WriteConfig(const std::string& name, int32_t port, int32_t httpPort, int32_t httpsPort,
                   const std::string& databaseKind, const std::string& databaseHost,
                   const std::string& databaseName, const std::string& databaseUser,
                   const std::string& databasePassword, const std::string& archivePath,
                   const std::string& loadBalancing, const std::string& commandReadAccess,
                   const std::string& commandWriteAccess, const std::string& mainServer,
                   const std::string& mainServerUser, const std::string& mainServerPassword);

  TConfiguration& Configuration() noexcept { return fConfiguration; }
  // The node list as the last start built it.
  std::vector<Ref<TLoadBalancingNode>> LoadBalancingNodes();

  Ref<IServerStorages> GetStorages() override;
  Ref<IkzServerConfiguration> GetConfiguration() override;
  Ref<IServerSession> GetSession() override;
  Ref<IStorage> GetSystemStorage() override;
  Ref<IServerDataClasses> GetDataClasses() override;
  Ref<IServerSessions> GetSessions() override;
  std::string GetSystemId() override;
  void SetSystemId(const std::string& value) override;
  std::string GetSystemName() override;
  void SetSystemName(const std::string& value) override;
  std::string GetSystemVersion() override;
  void SetSystemVersion(const std::string& value) override;
  std::string GetInstanceName() override;
  void SetInstanceName(const std::string& value) override;
  Ref<IStorages> GetStoragesByNames(const std::vector<std::string>& names) override;
  Ref<IStorage> GetDirectoryServicesStorage() override;
  Ref<ILockService> GetLockService() override;
  Ref<ISettingsService> GetSettingsService() override;
  Ref<IServerSession> AcquireSession(int64_t sessionID, const std::string& granteeName,
                                     const std::string& computerName, const std::string& computerUID) override;
  void ReleaseSession(const Ref<IServerSession>& session) override;
  std::string LoadBalancingRedirect() override;
  void ProcessServerMessage(const Ref<IServerSession>& caller, int64_t sessionID, const std::string& granteeName,
                            const std::string& computer, const Ref<IServerMessage>& message,
                            bool propagated) override;
  // Raises the log level to every level while it runs and restores it, also
  // when the start fails; a started server is stopped first.
  void Start() override;
  void Stop() override;
  bool IsStarted() override;
  uint32_t StartedAt() override;
  bool IsEmbedded() override;
  void ForceSchedulerCheck() override;

  // Builds the system database from the package in `directory` (relative:
  // below the application folder), or with "dbinit" upgrades an installed
  // one; the administrative -initdatabase and -import. Never raises:
  // progress goes to standard output, failures to the process log; answers
  // false when the run failed.
  bool InitDB(const std::string& directory, bool overwrite);
  // Writes a database package of the system database into `directory`
  // (relative: below the application folder): with `includeClasses` empty
  // the full export, otherwise the named system tables and classes. The
  // package is built beside the directory and takes its place at the end;
  // a failure raises and leaves the directory as it was. The -export action.
  void ExportDB(const std::string& directory, const std::vector<std::string>& includeClasses);
  // Rewrites the installation's own package "dbinit" from the system-owned
  // rows and archived files; raises on failure, leaving "dbinit" as it was.
  // The -exportsys action.
  void ExportSystemDBAndArchive();
  // Copies the archived files of the package in `directory` (relative:
  // below the application folder) into the system storage's archive, with
  // the archive types the package brings; the -initarchive action, and the
  // second step of -import. Never raises: progress goes to standard output,
  // failures to the process log; answers false when the run failed.
  bool InitArchive(const std::string& directory);
  // Replaces the password of the system database's grantee `user` (found
  // by its name in lower case) by a hash of `newPassword` when `password`
  // matches the stored one; the -changepassword action. Never raises: the
  // outcome goes to standard output and the process log; answers false when
  // nothing was changed.
  bool ChangeUserPassword(const std::string& user, const std::string& password, const std::string& newPassword);

 protected:
  // Runs on the complete temporary file that WriteConfig is about to rename
  // over the configuration file; a throwing override stops the write and
  // leaves the old file as it was.
  virtual void BeforeConfigurationReplace(const std::string& temporaryPath);

 private:
  class TConfigurationFile;
  friend class TInitDBRun;  // rebuilds the registries and the root session
  friend class TExportRun;  // completes the registries and the root session

  void InternalStart();
  void InternalStop();
  // Stops the server and gives it new, empty registries, a new session list
  // and root session, and the system storage of a re-read configuration:
  // what the administrative actions work on instead of a started server.
  void InitAdministrativeSession();
  // Gives the server what it lacks of the same (objects it holds stay), and
  // the configured system storage when it has none.
  void CompleteAdministrativeSession();
  void Init();
  void ReadSystemIdentity();
  // The steps of ProcessServerMessage.
  void DeliverServerMessage(const Ref<IServerSession>& caller, int64_t sessionID, const std::string& granteeName,
                            const std::string& computer, const Ref<IServerMessage>& message);
  void PropagateToWorkerNodes(int64_t sessionID, const std::string& granteeName, const std::string& computer,
                              const Ref<IServerMessage>& message);
  void PropagateToMainServer(const std::string& mainServer, int64_t sessionID, const std::string& granteeName,
                             const std::string& computer, const Ref<IServerMessage>& message);
  // One link to `host`; raises what the link raises.
  void Propagate(const std::string& host, int64_t sessionID, const std::string& granteeName,
                 const std::string& computer, const Ref<IServerMessage>& message);

  TConfiguration fConfiguration;
  const TFactories fFactories;
  const bool fIsEmbedded;

  std::mutex fStartStopLock;  // serialises Start, Stop and the destructor
  std::mutex fFieldsLock;     // guards the fields below for the getters

  std::string fInstanceName;
  std::string fSystemId;
  std::string fSystemName;
  std::string fSystemVersion;
  Ref<TStorages> fStorages;
  Ref<IStorage> fSystemStorage;
  Ref<IStorage> fDirectoryServicesStorage;
  Ref<TDataClasses> fDataClasses;
  Ref<IServerSession> fSession;
  Ref<IServerSessions> fSessions;
  Ref<ILockService> fLockService;
  Ref<ISettingsService> fSettingsService;
  Ref<IArchivalService> fArchivalService;  // nothing sets it yet; released at every stop
  uint32_t fStartedAt = 0;
  bool fIsStarted = false;
  std::shared_mutex fNodesLock;  // guards the pointers of fLoadBalancingNodes; a start writes them
  std::vector<Ref<TLoadBalancingNode>> fLoadBalancingNodes;
  // The tasks that carry messages to the worker nodes; the destructor waits
  // for them, as they use this object.
  std::mutex fPropagationsLock;
  std::condition_variable fPropagationsDone;
  int32_t fPropagations = 0;

  Ref<ISchedulerLoop> fScheduler;  // set and cleared under both locks, read under fFieldsLock
  std::thread fSchedulerThread;    // touched only under fStartStopLock
};

}  // namespace kz
