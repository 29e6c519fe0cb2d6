// A file-storage driver library for tests. Each driver keeps its documents
// as copies in the folder given as its host, under ids "D<n>-<k>" (n: which
// CreateDriver of this library load made it, k: the how-manieth document of
// the library). The configuration file (key=value lines) steers it:
//
//   Flags=<int>          TDriverInfo.Flags of every driver
//   InvalidFrom=<n>      the n-th CreateDriver and later ones report invalid
//                        with the error "driver <n> refused"
//   ArchiveError=<text>  FileArchive fails with this text
//   LongIDs=1            ids fill the whole id buffer, without a terminator
//
// FileRetrieve names <host>/<id> whether or not it exists, and fails for the
// id "missing"; FileDelete fails for an id that has no file. Every export
// appends a line to a call log that the control export TestFileDriverCalls
// hands back (and empties). Built without FileDelete
// (KZ_TEST_FILE_DRIVER_WITHOUT_DELETE) from this same source.
//
// Self-contained on purpose: it carries no copy of the server's library.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "Server.Storage.FileDriver.Interface.h"

#define KZ_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kz::filedriver;

namespace {

// Texts here are ASCII: units map to bytes one to one.
std::string Narrow(PWideChar text) {
  std::string out;
  if (text)
    for (; *text; ++text) out += static_cast<char>(*text);
  return out;
}
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void Put(char16_t* buffer, std::size_t units, const std::string& text) {
  std::size_t i = 0;
  for (; i < text.size() && i < units; ++i) buffer[i] = static_cast<char16_t>(text[i]);
  if (i < units) buffer[i] = 0;
}

std::mutex gLock;
std::string gCalls;
std::string gCallsHandedOut;
int gCreated = 0;
std::atomic<int> gDocuments{0};

void Record(const std::string& line) {
  std::lock_guard hold(gLock);
  gCalls += line + "\n";
}

struct TDriver {
  int Number = 0;
  std::string Host;
  std::map<std::string, std::string> Settings;
  std::u16string Error;

  std::string Setting(const std::string& key) const {
    const auto found = Settings.find(key);
    return found == Settings.end() ? std::string() : found->second;
  }
};

std::map<std::string, std::string> ReadSettings(const std::string& path) {
  std::map<std::string, std::string> settings;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return settings;
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return static_cast<bool>(out);
}

}  // namespace

KZ_EXPORT void* CreateDriver(PWideChar name, TDriverCreateParameters* parameters, TDriverInfo* info) {
  auto* driver = new TDriver;
  {
    std::lock_guard hold(gLock);
    driver->Number = ++gCreated;
  }
  driver->Host = Narrow(parameters->Host);
  driver->Settings = ReadSettings(Narrow(parameters->Config));
  // The offered allocator must hand out zero-filled blocks.
  auto* block = static_cast<unsigned char*>(parameters->AllocMemory(64));
  bool zeroed = block != nullptr;
  for (int i = 0; block && i < 64; ++i) zeroed = zeroed && block[i] == 0;
  block = static_cast<unsigned char*>(parameters->ReallocMemory(block, 128));
  parameters->FreeMemory(block);

  std::ostringstream line;
  line << "CreateDriver " << driver->Number << " name=" << Narrow(name) << " storage=" << Narrow(parameters->Name)
       << " host=" << driver->Host << " user=" << Narrow(parameters->User)
       << " password=" << Narrow(parameters->Password) << " pool=" << parameters->PoolSize
       << " config=" << Narrow(parameters->Config) << " info=" << int(info->Valid) << "/" << info->Flags << "/"
       << (info->Error ? "set" : "none") << " zeroed=" << int(zeroed);
  Record(line.str());

  const std::string kind = "TestFiles";
  for (std::size_t i = 0; i < 20; ++i) info->Kind[i] = i < kind.size() ? char16_t(kind[i]) : 0;
  info->Flags = std::atoi(driver->Setting("Flags").c_str());
  const int invalidFrom = std::atoi(driver->Setting("InvalidFrom").c_str());
  if (invalidFrom > 0 && driver->Number >= invalidFrom) {
    driver->Error = Widen("driver " + std::to_string(driver->Number) + " refused");
    info->Error = driver->Error.c_str();
    info->Valid = false;
  } else {
    info->Valid = true;
  }
  return driver;
}

KZ_EXPORT void FreeDriver(void* handle) {
  auto* driver = static_cast<TDriver*>(handle);
  Record("FreeDriver " + std::to_string(driver ? driver->Number : 0));
  delete driver;
}

KZ_EXPORT bool FileArchive(void* handle, PWideChar filePath, char16_t* archiveID, char16_t* error) {
  const auto* driver = static_cast<TDriver*>(handle);
  const std::string source = Narrow(filePath);
  Record("FileArchive " + std::to_string(driver->Number) + " " + source);
  const std::string failure = driver->Setting("ArchiveError");
  if (!failure.empty()) {
    Put(error, kErrorUnits, failure);
    return false;
  }
  std::string id = "D" + std::to_string(driver->Number) + "-" + std::to_string(++gDocuments);
  if (driver->Setting("LongIDs") == "1") id.resize(kArchiveIDUnits, 'x');
  if (!CopyFile(source, driver->Host + "/" + id)) {
    Put(error, kErrorUnits, "cannot store " + source);
    return false;
  }
  Put(archiveID, kArchiveIDUnits, id);
  return true;
}

KZ_EXPORT bool FileRetrieve(void* handle, PWideChar archiveID, char16_t* filePath, char16_t* error) {
  const auto* driver = static_cast<TDriver*>(handle);
  const std::string id = Narrow(archiveID);
  Record("FileRetrieve " + std::to_string(driver->Number) + " " + id);
  if (id == "missing") {
    Put(error, kErrorUnits, "no such document");
    return false;
  }
  Put(filePath, kPathUnits, driver->Host + "/" + id);
  return true;
}

#ifndef KZ_TEST_FILE_DRIVER_WITHOUT_DELETE
KZ_EXPORT bool FileDelete(void* handle, PWideChar archiveID, char16_t* error) {
  const auto* driver = static_cast<TDriver*>(handle);
  const std::string id = Narrow(archiveID);
  Record("FileDelete " + std::to_string(driver->Number) + " " + id);
  if (std::remove((driver->Host + "/" + id).c_str()) != 0) {
    Put(error, kErrorUnits, "cannot delete " + id);
    return false;
  }
  return true;
}
#endif

KZ_EXPORT const char* TestFileDriverCalls() {
  std::lock_guard hold(gLock);
  gCallsHandedOut.swap(gCalls);
  gCalls.clear();
  return gCallsHandedOut.c_str();
}
