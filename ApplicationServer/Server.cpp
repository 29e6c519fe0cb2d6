// TKzServer: creation, start, Init, stop and the getters (see Server.h).
#include "Server.h"

#include <iostream>
#include <fmt/format.h>

#include <exception>
#include <utility>

#include "Common.Clock.h"
#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Query.Interfaces.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Server.DataClasses.h"
#include "Server.Scheduler.h"
#include "Server.Service.Lock.h"
#include "Server.Service.Log.h"
#include "Server.Service.SecurityManagement.h"
#include "Server.Service.Settings.h"
#include "Server.Session.h"
#include "Server.Storage.h"

namespace kz {

namespace {

// The scheduler loop of a server made without one: it only waits for its
// end.
class TIdleSchedulerLoop final : public TInterfacedObject, public ISchedulerLoop {
 public:
  // The predicate also covers a TerminateCheck that came before this call: fEnd is already true
  // then and the wait returns at once.
  void Check() override {
    std::unique_lock<std::mutex> hold(fLock);
    fEnded.wait(hold, [this] { return fEnd; });
  }
  void ForceCheck() override {}
  void TerminateCheck() override {
    // Setting the flag under the lock keeps the waiting thread from missing the signal between
    // testing fEnd and going to sleep.
    std::lock_guard<std::mutex> hold(fLock);
    fEnd = true;
    fEnded.notify_all();
  }

 private:
  std::mutex fLock;
  std::condition_variable fEnded;
  // Never reset, so an ended loop cannot be used again; Init makes a new one for each start.
  bool fEnd = false;
};

// "Error, Operation, Info": the level names without their prefix.
std::string LevelNames(TLogLevels levels) {
  std::string names;
  const std::pair<TLogLevel, const char*> all[] = {
      {TLogLevel::llError, "Error"}, {TLogLevel::llOperation, "Operation"}, {TLogLevel::llInfo, "Info"}};
  for (const auto& [level, name] : all)
    if (levels.Contains(level)) names += (names.empty() ? "" : ", ") + std::string(name);
  return names;
}

// Gives an empty string for an empty or null value, so ReadSystemIdentity treats an id row without
// a value like a missing row.
std::string CellText(const Ref<IData>& data, int32_t row, std::string_view field) {
  const Variant value = data->GetValueByName(row, field);
  return value.IsEmpty() || value.IsNull() ? std::string() : VarToStr(value);
}

}  // namespace

// Rethrows the exception to learn its type, so `error` must not be null; the callers here pass
// std::current_exception() from inside a handler.
std::string MessageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown exception";
  }
}

void PrintToConsole(std::string_view line) {
  if (TLog::ConsoleOutput()) std::cout << line << std::endl;
}

// Init accepts an empty factory too: without one, the sessions, root session, settings service or
// lock service stay nil, and the scheduler becomes the idle loop.
TKzServer::TFactories TKzServer::StandardFactories() {
  TFactories factories;
  factories.Sessions = [](IkzServer& server) {
    return Ref<IServerSessions>(New<TServerSessions>(Ref<IkzServer>(&server)).get());
  };
  factories.RootSession = [](IkzServer& server) {
    return Ref<IServerSession>(New<TServerRootSession>(Ref<IkzServer>(&server)).get());
  };
  factories.SettingsService = [](IkzServer& server, const Ref<IServerSession>& session) {
    return Ref<ISettingsService>(New<TSettingsService>(Ref<IkzServer>(&server), session));
  };
  factories.LockService = [](IkzServer& server, const Ref<IServerSession>& session) {
    return Ref<ILockService>(New<TLockService>(Ref<IkzServer>(&server), session));
  };
  factories.Scheduler = [](IkzServer& server) { return Ref<ISchedulerLoop>(New<TSchedulerLoop>(server)); };
  return factories;
}

// `instanceName` is compared before it is moved from. Members are initialised in the order of
// their declaration, so fIsEmbedded has to be declared ahead of fInstanceName.
TKzServer::TKzServer(std::string instanceName, TFactories factories)
    : fFactories(std::move(factories)),
      fIsEmbedded(SameText(instanceName, "embedded")),
      fInstanceName(std::move(instanceName)) {}

TKzServer::~TKzServer() {
  {
    std::lock_guard<std::mutex> hold(fStartStopLock);
    try {
      InternalStop();
    } catch (...) {
      // Nothing may leave a destructor; the stop releases what it can.
    }
  }
  // The fields must outlive whatever is counted in fPropagations. Whoever lowers the count to 0
  // has to signal fPropagationsDone, or the destructor may keep waiting.
  std::unique_lock<std::mutex> hold(fPropagationsLock);
  fPropagationsDone.wait(hold, [this] { return fPropagations == 0; });
}

// Returns a copy made under the shared lock, so a caller can walk the nodes without a lock while
// Init replaces the list.
std::vector<Ref<TKzServer::TLoadBalancingNode>> TKzServer::LoadBalancingNodes() {
  std::shared_lock<std::shared_mutex> hold(fNodesLock);
  return fLoadBalancingNodes;
}

void TKzServer::Start() {
  // Held for the whole start, so a Stop or a second Start on another thread waits until this one
  // has finished or failed.
  std::lock_guard<std::mutex> hold(fStartStopLock);
  // The first Log() of the process reads the configured levels: remember
  // those, not the built-in ones.
  const Ref<ILog> log = Log();
  // Puts the configured levels back when Start ends, by return or by exception.
  struct TLevelRestore {
    TLogLevels levels;
    ~TLevelRestore() { TLog::SetLogLevel(levels); }
  } restore{TLog::LogLevel()};
  // With all three levels on, the messages of the start are logged whatever the configuration
  // says; the level line below therefore prints restore.levels, not the current ones.
  TLog::SetLogLevel({TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo});

  const TKzEnvironment& environment = Environment();
  log->LogOperation("Starting...");
  log->LogOperation(fmt::format("Log level: {} ({}{}.log.cfg)", LevelNames(restore.levels), environment.LogDir(),
                                environment.ApplicationName()));
  // The argument files of one-shot app runs an earlier process started.
  RemoveLeftoverAppArgsFiles();
  InternalStart();
}

void TKzServer::Stop() {
  std::lock_guard<std::mutex> hold(fStartStopLock);
  Log()->LogOperation("Stopping...");
  InternalStop();
}

void TKzServer::InternalStart() {
  // Clears what an earlier start left. It also joins the old scheduler thread, without which
  // assigning a new std::thread in Init would end the process.
  InternalStop();
  // InternalStop has just stopped the cleaners, so they must be allowed again before the server
  // runs.
  TLogService::ResumeCleaners();
  ReadConfig();
  Init();
  std::lock_guard<std::mutex> hold(fFieldsLock);
  // Reached only when ReadConfig and Init returned; if either throws, the flag keeps the false
  // that InternalStop set.
  fIsStarted = true;
  // Keeps the low 32 bits of the tick count, so an age has to be computed with unsigned 32-bit
  // subtraction to survive a wrap.
  fStartedAt = static_cast<uint32_t>(SystemTickCount());
}

// Builds the server's parts in the order of their dependencies and publishes each under
// fFieldsLock once it exists. The lock is not held while parts are made or initialised, because
// the getters take the same non-recursive mutex and code called from here may use them.
void TKzServer::Init() {
  TKzEnvironment& environment = Environment();
  // Uses the configured name, so ReadConfig must have run before.
  environment.SetCacheRootDir(environment.CacheRootDirDefault() + fConfiguration.Name() + "/");

  const Ref<IServerSessions> sessions = fFactories.Sessions ? fFactories.Sessions(*this) : nullptr;
  {
    std::lock_guard<std::mutex> hold(fFieldsLock);
    fSessions = sessions;
  }
  const Ref<IServerSession> rootSession = fFactories.RootSession ? fFactories.RootSession(*this) : nullptr;
  const Ref<TDataClasses> dataClasses = New<TDataClasses>(Ref<IkzServer>(this));
  const Ref<TStorages> storages = New<TStorages>(this);
  {
    std::lock_guard<std::mutex> hold(fFieldsLock);
    fSession = rootSession;
    fDataClasses = dataClasses;
    fStorages = storages;
  }

  const Ref<IStorage> systemStorage = storages->AddSystemStorage();
  {
    std::lock_guard<std::mutex> hold(fFieldsLock);
    fSystemStorage = systemStorage;
  }
  try {
    storages->Init();
  } catch (...) {
    // The start goes on with the storages loaded so far.
    Log()->LogError("KorvellaServer: Storages.Init", MessageOf(std::current_exception()));
  }
  // Looked up only after Storages.Init, which loads the storages.
  const Ref<IStorage> directoryServices = storages->GetByName("DS");
  {
    std::lock_guard<std::mutex> hold(fFieldsLock);
    fDirectoryServicesStorage = directoryServices;
  }

  const Ref<ISettingsService> settings =
      fFactories.SettingsService ? fFactories.SettingsService(*this, rootSession) : nullptr;
  {
    std::lock_guard<std::mutex> hold(fFieldsLock);
    fSettingsService = settings;
  }

  // Goes through GetSession and GetSystemStorage, so both fields must be set by now.
  ReadSystemIdentity();
  dataClasses->Init();
  TSecurityManagementService::LogUncheckableClasses(*dataClasses);

  const Ref<ILockService> locks = fFactories.LockService ? fFactories.LockService(*this, rootSession) : nullptr;
  std::vector<Ref<TLoadBalancingNode>> nodes;
  for (std::string& address : SplitString(fConfiguration.LoadBalancing(), ';'))
    nodes.push_back(New<TLoadBalancingNode>(std::move(address)));
  {
    std::lock_guard<std::mutex> hold(fFieldsLock);
    fLockService = locks;
  }
  {
    std::unique_lock<std::shared_mutex> hold(fNodesLock);
    fLoadBalancingNodes = std::move(nodes);
  }

  // A server without a scheduler factory still gets a loop, so InternalStop can end and join the
  // thread in the same way in both cases.
  const Ref<ISchedulerLoop> scheduler =
      fFactories.Scheduler ? fFactories.Scheduler(*this) : Ref<ISchedulerLoop>(New<TIdleSchedulerLoop>());
  // The lambda holds its own reference, so the loop object lives until the thread ends, even after
  // InternalStop has taken fScheduler.
  fSchedulerThread = std::thread([scheduler] {
    SetThreadName("Scheduler");
    // An exception that left the thread function would terminate the process, so it is logged here
    // and the thread ends.
    try {
      scheduler->Check();
    } catch (...) {
      Log()->LogError("KorvellaServer: Scheduler", MessageOf(std::current_exception()));
    }
  });
  // Until this assignment ForceSchedulerCheck finds no loop and does nothing.
  std::lock_guard<std::mutex> hold(fFieldsLock);
  fScheduler = scheduler;
}

// The id and version rows of SYS$META; a missing id is made and stored. A
// failure is logged and tolerated: the identity keeps what it had and no id
// is made.
void TKzServer::ReadSystemIdentity() {
  try {
    const Ref<IServerSession> session = GetSession();
    const Ref<IStorage> systemStorage = GetSystemStorage();
    if (!session) throw EServerError("The server has no root session");
    const Ref<ITransaction> reading = session->AcquireTransaction();
    const std::vector<Ref<IData>> results =
        reading->Query({systemStorage}, "SYS$META", "", false)->Select({"NAME", "VAL"});
    // Starts from the present values, so a missing row changes nothing. On a restart within the
    // same object, an id read earlier therefore prevents a new one from being made.
    std::string id = GetSystemId();
    std::string version = GetSystemVersion();
    if (!results.empty() && results.front()) {
      const Ref<IData>& rows = results.front();
      for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) {
        const std::string name = CellText(rows, row, "NAME");
        if (SameText(name, "id")) id = CellText(rows, row, "VAL");
        if (SameText(name, "version")) version = CellText(rows, row, "VAL");
      }
    }
    if (id.empty()) {
      id = NewUnicodeGuid();
      // Nobody starts this transaction explicitly, so the insert starts it and commits it itself.
      session->AcquireTransaction()
          ->Query({systemStorage}, "SYS$META", "", false)
          ->Insert(std::vector<TParameterRec>{{"NAME", Variant("id")}, {"VAL", Variant(id)}});
    }
    // Set only after the insert has succeeded: if it throws, the new id is dropped and the next
    // start tries again.
    SetSystemId(id);
    SetSystemVersion(version);
  } catch (...) {
    Log()->LogError("KorvellaServer: reading the system identity from SYS$META", MessageOf(std::current_exception()));
  }
}

// Takes the server apart in the reverse direction: first the threads that use its parts, then the
// fields, then the contents of the registries. On a server that was never started the references
// are nil and the thread is not joinable, so those steps do nothing. The callers hold
// fStartStopLock.
void TKzServer::InternalStop() {
  {
    std::lock_guard<std::mutex> hold(fFieldsLock);
    fIsStarted = false;
  }
  // Joined, not waited for: nothing the loop uses is released under it.
  Ref<ISchedulerLoop> scheduler;
  {
    std::lock_guard<std::mutex> hold(fFieldsLock);
    scheduler = std::move(fScheduler);
  }
  // Must come before the join, since the loop's Check may return only once it has been told to
  // end.
  if (scheduler) scheduler->TerminateCheck();
  if (fSchedulerThread.joinable()) fSchedulerThread.join();
  // A change-log clean-up works through a session and a storage: it ends
  // before either goes.
  TLogService::StopCleaners();

  // These locals take the references over, so the objects are released after fFieldsLock is free;
  // a destructor that called a getter under the lock would deadlock. Locals go in reverse order of
  // declaration: the lock service first, then the storages and sessions, and the data classes
  // last.
  Ref<TDataClasses> dataClasses;
  Ref<TStorages> storages;
  Ref<IServerSessions> sessions;
  Ref<IServerSession> session;
  Ref<IStorage> systemStorage, directoryServices;
  Ref<IArchivalService> archival;
  Ref<ILockService> locks;
  {
    std::lock_guard<std::mutex> hold(fFieldsLock);
    archival = std::move(fArchivalService);
    locks = std::move(fLockService);
    dataClasses = std::move(fDataClasses);
    sessions = std::move(fSessions);
    session = std::move(fSession);
    storages = std::move(fStorages);
    systemStorage = std::move(fSystemStorage);
    directoryServices = std::move(fDirectoryServicesStorage);
  }
  // Holders on other threads keep what they hold; emptying the registries
  // lets the classes and storages go once those holders let go too.
  if (dataClasses)
    while (dataClasses->Count() > 0) dataClasses->Delete(dataClasses->Get(dataClasses->Count() - 1)->GetID());
  if (storages) {
    // Walks the array that ToArray returned, so deleting from the registry does not disturb the
    // loop.
    for (const Ref<IStorage>& storage : storages->ToArray()) storages->Delete(storage);
    const Ref<IDataStorages> dataStorages = storages->GetDataStorages();
    while (dataStorages && dataStorages->Count() > 0) dataStorages->Delete(dataStorages->Get(dataStorages->Count() - 1));
    const Ref<IFileStorages> fileStorages = storages->GetFileStorages();
    while (fileStorages && fileStorages->Count() > 0) fileStorages->Delete(fileStorages->Get(fileStorages->Count() - 1));
  }
}

// Converts the concrete TStorages to its interface under the lock. The result is nil before Init
// has set the field and after a stop, so callers must check it.
Ref<IServerStorages> TKzServer::GetStorages() {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  return Ref<IServerStorages>(fStorages.get());
}

// The configuration is a member of the server, so the returned reference must not be used once the
// server is gone.
Ref<IkzServerConfiguration> TKzServer::GetConfiguration() { return Ref<IkzServerConfiguration>(&fConfiguration); }

// The copy made under the lock keeps the session alive for the caller, even if a stop clears the
// field right afterwards.
Ref<IServerSession> TKzServer::GetSession() {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  return fSession;
}

Ref<IStorage> TKzServer::GetSystemStorage() {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  return fSystemStorage;
}

Ref<IServerDataClasses> TKzServer::GetDataClasses() {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  return Ref<IServerDataClasses>(fDataClasses.get());
}

Ref<IServerSessions> TKzServer::GetSessions() {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  return fSessions;
}

std::string TKzServer::GetSystemId() {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  return fSystemId;
}

void TKzServer::SetSystemId(const std::string& value) {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  fSystemId = value;
}

std::string TKzServer::GetSystemName() {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  return fSystemName;
}

void TKzServer::SetSystemName(const std::string& value) {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  fSystemName = value;
}

std::string TKzServer::GetSystemVersion() {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  return fSystemVersion;
}

void TKzServer::SetSystemVersion(const std::string& value) {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  fSystemVersion = value;
}

std::string TKzServer::GetInstanceName() {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  return fInstanceName;
}

// Does not touch fIsEmbedded: renaming a server to or from "embedded" leaves IsEmbedded as the
// constructor decided it.
void TKzServer::SetInstanceName(const std::string& value) {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  fInstanceName = value;
}

// Builds a separate list in the order of `names`. Names the registry does not know are skipped
// without an error, and without a registry the list is empty, so the result can be shorter than
// the request.
Ref<IStorages> TKzServer::GetStoragesByNames(const std::vector<std::string>& names) {
  const Ref<TStorages> list = New<TStorages>(this);
  const Ref<IServerStorages> registry = GetStorages();
  if (registry)
    for (const std::string& name : names)
      if (const Ref<IStorage> storage = registry->GetByName(name)) list->Append(storage);
  return Ref<IStorages>(list.get());
}

Ref<IStorage> TKzServer::GetDirectoryServicesStorage() {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  return fDirectoryServicesStorage;
}

Ref<ILockService> TKzServer::GetLockService() {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  return fLockService;
}

Ref<ISettingsService> TKzServer::GetSettingsService() {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  return fSettingsService;
}

bool TKzServer::IsStarted() {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  return fIsStarted;
}

// A stop does not reset the value, so it tells of a running server only together with IsStarted.
uint32_t TKzServer::StartedAt() {
  std::lock_guard<std::mutex> hold(fFieldsLock);
  return fStartedAt;
}

// Needs no lock, because the value is set in the constructor and does not change here afterwards.
bool TKzServer::IsEmbedded() { return fIsEmbedded; }

// Copies the reference under the lock and calls the loop outside it, so the loop may use the
// server's getters and cannot be freed during the call.
void TKzServer::ForceSchedulerCheck() {
  Ref<ISchedulerLoop> scheduler;
  {
    std::lock_guard<std::mutex> hold(fFieldsLock);
    scheduler = fScheduler;
  }
  if (scheduler) scheduler->ForceCheck();
}

}  // namespace kz
