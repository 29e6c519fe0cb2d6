/*
 * Loads a driver shared library from the drivers folder, looks up its exports, and supplies the C
 * heap functions that drivers use for memory.
 */
#include "Server.Storage.DriverLibrary.h"

#include <dlfcn.h>

#include <cstdlib>

#include "Common.Environment.h"

namespace kz {

bool IsPlainDriverName(std::string_view name) noexcept {
  return name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

TDriverLibrary::~TDriverLibrary() {
  if (fHandle) ::dlclose(fHandle);
}

bool TDriverLibrary::Open(std::string_view driverName) {
  const std::string folder = Environment().StorageDriverDir();
  // RTLD_NOW resolves the library's undefined functions here, so a missing dependency fails the
  // load and not some later call. RTLD_LOCAL keeps its symbols out of the lookup of libraries
  // loaded afterwards.
  fHandle = ::dlopen((folder + std::string(driverName) + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!fHandle) fHandle = ::dlopen((folder + "lib" + std::string(driverName) + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
  return fHandle != nullptr;
}

void* TDriverLibrary::Symbol(const char* name) const { return fHandle ? ::dlsym(fHandle, name) : nullptr; }

void* DriverAllocMemory(int64_t size) { return size < 0 ? nullptr : std::calloc(1, static_cast<std::size_t>(size)); }

void* DriverReallocMemory(void* block, int64_t size) {
  return size < 0 ? nullptr : std::realloc(block, static_cast<std::size_t>(size));
}

void DriverFreeMemory(void* block) { std::free(block); }

}  // namespace kz
