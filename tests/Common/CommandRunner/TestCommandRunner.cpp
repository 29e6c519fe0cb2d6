// Started as: runner -apprunner <id> -exchangedir <folder>
// Commands: "echo" answers the arguments and their length as meta data;
// "big" answers <args> copies of "x" (more than fits in memory goes through
// a file); "fail" answers the error "failed: <args>"; "exit" ends the process
// without answering, as a crashing runner would.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Common.Environment.h"
#include "Common.ProcessCommunication.h"

int main(int argc, char** argv) {
  std::string id, folder;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-apprunner") {
      id = argv[++i];
    } else if (arg == "-exchangedir") {
      folder = argv[++i];
    }
  }
  if (id.empty() || folder.empty()) return 2;
  // The runner's own log and folders stay below the test's exchange folder.
  kz::TEnvironmentRoots roots = kz::TEnvironmentRoots::FromProcess();
  const std::string root = folder + "runner/";
  roots.SystemTempDir = root + "tmp/";
  roots.RunDataRoot = root + "run/";
  roots.LogDir = root + "log/";
  roots.HomeDir = root + "home/";
  kz::SetEnvironmentRoots(roots);
  try {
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
      }
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
