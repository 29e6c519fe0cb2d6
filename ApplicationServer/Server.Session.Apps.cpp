// The app runner of TServerSession. Apps are records of SYS$APP; the
// external command runner runs them and logs back in over the native port
// as the session's user. It is handed a one-time login secret, never the
// user's password: the token is worthless once used or expired.
//
// A waiting run goes through the session's worker, which lives until the
// session ends and is restarted after a class or app change; a not-waiting
// run starts a one-shot runner from a thread of its own. The runner starts
// from an argument vector, never a shell; the one text of a client in it,
// the languages, is checked so it cannot end its quotes.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.ProcessCommunication.h"
#include "Common.System.h"
#include "Common.Query.Interfaces.h"
#include "Common.Security.h"
#include "Common.Text.h"
#include "Common.Types.h"
#include "Common.Utils.h"
#include "Common.Variant.h"
#include "Server.LoginSecrets.h"
#include "Server.Session.h"

namespace kz {

namespace {

constexpr std::string_view kAppClass = "00000000000000000000000000000012";
constexpr const char* kAppTable = "SYS$APP";
constexpr const char* kSessionClass = "TServerSession";
constexpr const char* kMethod = "ServerSession.AppRun";
constexpr const char* kTokenMask = "******";
constexpr std::string_view kArgsFilePrefix = "korvella-app-";
constexpr std::string_view kArgsFileSuffix = ".args";

std::string Quoted(std::string_view value) { return "\"" + std::string(value) + "\""; }

// A number of seconds from the configuration; `fallback` without one, or
// where a value below 1 got through.
int32_t Seconds(const Ref<IkzServerConfiguration>& configuration, int32_t (IkzServerConfiguration::*setting)(),
                int32_t fallback) {
  const int32_t value = configuration ? ((*configuration).*setting)() : 0;
  return value > 0 ? value : fallback;
}

// The arguments joined with blanks, the token's value masked.
std::string LoggedArguments(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!line.empty()) line += ' ';
    line += i > 0 && args[i - 1] == "-logintoken" ? std::string(kTokenMask) : args[i];
  }
  return line;
}

void RefuseLanguages(std::string_view langs) {
  for (const char c : langs)
    if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      throw EServerError("Languages text contains characters that are not allowed");
}

// The one-shot runs' argument files, deleted once their lifetime is over;
// what a stopped server left behind goes at the next start.
class TArgsFiles final {
 public:
  // A new file holding `text`, readable by its owner only.
  std::string Create(const std::string& text, std::chrono::seconds lifetime) {
    Sweep();
    const std::string path = Environment().TemporaryDir() + std::string(kArgsFilePrefix) + NewUnicodeGuid() +
                             std::string(kArgsFileSuffix);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw EOSError(errno, fmt::format("Cannot create the app's argument file \"{}\"", path));
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int code = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw EOSError(code, fmt::format("Cannot write the app's argument file \"{}\"", path));
      }
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::lock_guard<std::mutex> hold(fLock);
    fFiles.emplace_back(path, std::chrono::steady_clock::now() + lifetime);
    return path;
  }
  void Sweep() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(fLock);
    std::erase_if(fFiles, [now](const std::pair<std::string, std::chrono::steady_clock::time_point>& file) {
      if (file.second > now) return false;
      ::unlink(file.first.c_str());
      return true;
    });
  }

 private:
  std::mutex fLock;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> fFiles;
};

TArgsFiles& ArgsFiles() {
  static TArgsFiles files;
  return files;
}

}  // namespace

void RemoveLeftoverAppArgsFiles() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(Environment().TemporaryDir(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kArgsFilePrefix) && name.ends_with(kArgsFileSuffix) && entry.is_regular_file(error))
      std::filesystem::remove(entry.path(), error);
  }
}

void TServerSession::AppRun(const std::string& appID, const std::string& appName, const std::string& args,
                            const std::string& langs, bool wait, std::string& result, std::string& meta) {
  // Refused before anything is looked up, made or started.
  RefuseLanguages(langs);
  const Ref<ITransaction> transaction = AcquireTransaction();
  const Ref<IkzServer> server = GetServer();
  const Ref<IStorage> system = server ? server->GetSystemStorage() : nullptr;
  // The app is always its record: by name without an ID, else by ID, and
  // the name handed to the runner is the record's.
  const bool byID = !appID.empty();
  std::vector<Ref<IData>> found;
  if (system)
    found = transaction->Query({system}, kAppTable, "", true)
                ->Where(byID ? "SYS$APP.ID" : "SYS$APP.NAME", TConditionOperator::coEqual,
                        Variant(byID ? AsciiUpperCase(appID) : appName), {})
                ->Select(TArrayString{"ID", "NAME"});
  if (found.empty() || !found.front() || found.front()->GetRecordsCount() == 0)
    throw ENotFoundError(kSessionClass, kMethod, 0, TErrorSeverity::esCritical,
                         fmt::format("Cannot run app {} because it does not exist.", byID ? appID : appName));
  const std::string id = VarToStr(found.front()->GetValueByName(0, "ID"));
  const std::string name = VarToStr(found.front()->GetValueByName(0, "NAME"));
  CheckRight(transaction, std::string(kAppClass), id, RightCodes::kExecute, true);

  if (!wait) {
    // The thread holds the session until it is done.
    Ref<TServerSession> self(this);
    std::thread([self, id, name, args, langs] {
      SetThreadName("App Runner");
      try {
        self->AppRunInternal(id, name, args, langs, false, nullptr, nullptr, nullptr);
      } catch (const std::exception& error) {
        // Nobody waits for this run: its failure goes to the session's log,
        // and a log that cannot take it ends nothing else.
        try {
          if (const Ref<ILog> log = self->GetLog()) log->LogError("Run Korvella.Command failed", error.what());
        } catch (...) {
        }
      }
    }).detach();
    return;
  }
  std::string error;
  AppRunInternal(id, name, args, langs, true, &result, &meta, &error);
  if (!error.empty()) throw Exception(error);
}

void TServerSession::AppRunInternal(const std::string& appID, const std::string& appName, const std::string& args,
                                    const std::string& langs, bool wait, std::string* result, std::string* meta,
                                    std::string* error) {
  std::lock_guard<std::mutex> hold(fAppRunLock);
  const std::string program = Environment().CommandPath();
  if (program.empty())
    throw EServerError(kSessionClass, kMethod, 0, TErrorSeverity::esCritical,
                       "Server does not have installed Korvella Command!");

  const Ref<IkzServer> server = GetServer();
  const Ref<IkzServerConfiguration> configuration = server ? server->GetConfiguration() : nullptr;
  const std::string userName = GetName();
  const std::string secret = LoginSecrets().Issue(
      userName, std::chrono::seconds(Seconds(configuration, &IkzServerConfiguration::LoginSecretLifetime, 60)));
  const std::string token = EncodeLoginToken(userName, secret);

  const TKzEnvironment& environment = Environment();
  const std::string temporary = environment.TemporaryDir();
  std::string runnerTemporary = temporary;
  ReplaceAll(runnerTemporary, environment.ApplicationName(), "korvella.command");
  std::vector<std::string> argv{"-host",
                                fmt::format("127.0.0.1:{}", configuration ? configuration->Port() : 0),
                                "-logintoken", Quoted(token)};
  if (!langs.empty()) argv.insert(argv.end(), {"-langs", Quoted(langs)});
  std::vector<std::string> reads{temporary + "*", runnerTemporary + "*", environment.CacheRootDir() + "*"};
  std::vector<std::string> writes{temporary + "*", runnerTemporary + "*", environment.CacheRootDir() + userName + "/*"};
  // The configured folders, ";" between them.
  for (std::string& entry : SplitString(configuration ? configuration->CommandReadAccess() : std::string(), ';'))
    reads.push_back(std::move(entry));
  for (std::string& entry : SplitString(configuration ? configuration->CommandWriteAccess() : std::string(), ';'))
    writes.push_back(std::move(entry));
  for (const std::string& entry : reads) argv.insert(argv.end(), {"-allow-fs-read", Quoted(entry)});
  for (const std::string& entry : writes) argv.insert(argv.end(), {"-allow-fs-write", Quoted(entry)});

  const Ref<ILog> log = GetLog();
  if (wait) {
    if (fProcessCommunicator) {
      const TDateTime startedAt = fProcessCommunicator->GetProcessRunAt();
      // The old runner is sent "quit" on a channel of its own, which then
      // goes: on a shared one it could take the next command before its
      // quit and answer it.
      if (fClassesChangedAt.load() > startedAt || fAppsChangedAt.load() > startedAt) fProcessCommunicator.reset();
    }
    if (!fProcessCommunicator) fProcessCommunicator = std::make_unique<TProcessCommunicator>(NewUnicodeGuid());
    // A runner that does not answer in time is stopped, and the run raises.
    fProcessCommunicator->SetAnswerTimeout(
        int64_t{Seconds(configuration, &IkzServerConfiguration::AppRunTimeout, 600)} * 1000);
    if (log) log->LogOperation("Run Korvella.Command Worker as " + userName + " " + LoggedArguments(argv));
    // The worker exchanges long texts through files in this folder only.
    argv.insert(argv.end(), {"-exchangedir", temporary});
    fProcessCommunicator->SendCommand(program, argv, appID, args, true, result, meta, error);
    return;
  }
  const std::string file = ArgsFiles().Create(
      args, std::chrono::seconds(Seconds(configuration, &IkzServerConfiguration::AppArgsFileLifetime, 300)));
  argv.insert(argv.end(), {"-app", Quoted(appName), "-in", Quoted(file)});
  if (log) log->LogOperation("Run Korvella.Command as " + userName + " " + LoggedArguments(argv));
  TProcessCommunicator::RunProcess(program, argv);
}

void TServerSession::ResetAppRunners() {
  CheckRight(nullptr, std::string(kAppClass), std::string(EDataClass::WholeClass), RightCodes::kChange, true);
  fAppsChangedAt.store(fClock.UtcNow());
}

}  // namespace kz
