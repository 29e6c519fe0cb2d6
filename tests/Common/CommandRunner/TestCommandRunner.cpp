// A stand-in command runner for the tests of the channel and of app runs.
//
// Started as a worker: runner -apprunner <id> [server switches]
// -exchangedir <folder>; or for one run: runner [server switches] -app
// "<name>" -in "<argument file>". Every argument after the program comes in
// (switch, value) pairs; a value wrapped in double quotes is taken without
// them.
//
// What it leaves for the test, beside the argument file of a one-shot run
// ("<-in file>.…") or in the exchange folder for a worker
// ("<folder>runner-<pid>.…"): ".argv", its arguments as received, each
// ended by a NUL byte (a login token holds line breaks); and, when started with "-host" and "-logintoken", ".login",
// the outcome of logging in to that host with the token's secret: "ok", or "refused" and the reason on the next line;
// or "skipped" for a one-shot run whose argument text is "no-login", which leaves the token unused. Each file appears
// whole.
//
// Worker commands: "echo" answers the arguments and their length as meta
// data; "big" answers <args> copies of "x" (more than fits in memory goes
// through a file); "fail" answers the error "failed: <args>"; "exit" ends
// the process without answering, as a crashing runner would. Any other
// command is an app ID: it answers "ran <command> with <args>" and the
// runner's pid as meta data, or, for arguments "fail:<text>", the error
// <text>.
//
// The token is decrypted with the built-in password key: the servers the
// tests start do not configure another.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "../../Support/NativeConnection.h"
#include "../../Support/PrivateTestRoots.h"
#include "Common.Environment.h"
#include "Common.ProcessCommunication.h"
#include "Common.Utils.h"

namespace {

std::string Unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// Written beside and renamed into place, so a reader never sees it partly.
void WriteWhole(const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(part, path);
}

// Logs in to `host` ("127.0.0.1:<port>") as the token's user with its
// secret, and out again; "ok", or "refused" and why.
std::string LoginOutcome(const std::string& host, const std::string& token) {
  try {
    const std::vector<std::string> fields = kz::SplitString(kz::DecryptPassword(token), '#');
    if (fields.size() != 4) return "refused\nthe token has " + std::to_string(fields.size()) + " fields";
    const std::string_view loopback = "127.0.0.1:";
    if (host.rfind(loopback, 0) != 0) return "refused\nnot a loopback host: " + host;
    kz::testing::TNativeConnection connection(uint16_t(std::stoul(host.substr(loopback.size()))), "runner-PC");
    const auto login = connection.Login(fields[1], fields[2], {{"loginNoData", kz::Variant(true)}});
    if (!kz::testing::LoggedIn(*login)) return "refused\n" + kz::testing::ErrorOf(*login).Description;
    connection.Post(kz::TRequests::Grantee::Logout);
    return "ok";
  } catch (const std::exception& e) {
    return std::string("refused\n") + e.what();
  }
}

void AnswerApp(const std::string& command, const std::string& args, std::string* result, std::string* meta,
               std::string* error) {
  const std::string_view failure = "fail:";
  if (args.rfind(failure, 0) == 0) {
    if (error) *error = args.substr(failure.size());
    return;
  }
  if (result) *result = "ran " + command + " with " + args;
  if (meta) *meta = std::to_string(::getpid());
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> values;
  std::string received;
  for (int i = 1; i < argc; ++i) {
    received += argv[i];
    received += '\0';
    if (i % 2 == 0) values[argv[i - 1]] = Unquoted(argv[i]);
  }
  const std::string id = values["-apprunner"], in = values["-in"];
  std::string folder = values["-exchangedir"];
  std::string records;
  if (!id.empty() && !folder.empty()) {
    records = folder + "runner-" + std::to_string(::getpid());
  } else if (id.empty() && !in.empty()) {
    records = in;
    folder = std::filesystem::path(in).parent_path().string() + "/";
  } else {
    return 2;
  }
  // The runner's own log and folders stay below the exchange folder.
  kz::SetEnvironmentRoots(kz::testing::TestRootsUnder(folder + "runner/"));
  try {
    WriteWhole(records + ".argv", received);
    if (values.count("-host") && values.count("-logintoken"))
      WriteWhole(records + ".login", !in.empty() && kz::TFileHelper::ReadAllTextEx(in) == "no-login"
                                         ? std::string("skipped")
                                         : LoginOutcome(values["-host"], values["-logintoken"]));
    if (id.empty()) return 0;
    kz::TProcessCommunicatorListener listener(id, folder);
    listener.OnCommand([](const std::string& command, const std::string& args, std::string* result, std::string* meta,
                          std::string* error) {
      if (command == "exit") ::_exit(3);
      if (command == "echo") {
        if (result) *result = args;
        if (meta) *meta = std::to_string(args.size());
      } else if (command == "big") {
        if (result) *result = std::string(std::stoul(args), 'x');
      } else if (command == "fail") {
        if (error) *error = "failed: " + args;
      } else if (command == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(args)));
        if (result) *result = "slept";
      } else {
        AnswerApp(command, args, result, meta, error);
      }
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
