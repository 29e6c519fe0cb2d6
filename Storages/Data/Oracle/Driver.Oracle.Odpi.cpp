// Loading the ODPI-C library at run time.
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "Odpi.h"

namespace kz::odpi {

namespace {

std::mutex gLoadLock;
const TOdpiApi* gApi = nullptr;  // set once, never freed: the library stays loaded

// Binds every call; on a missing one names it and leaves the table unusable.
bool BindCalls(void* library, TOdpiApi& api, std::string& error) {
  bool complete = true;
#define KZ_ODPI_BIND(name)                                                        \
  if (complete) {                                                                 \
    api.name = reinterpret_cast<decltype(api.name)>(::dlsym(library, #name));    \
    if (!api.name) {                                                              \
      error = std::string("the ODPI-C library has no function ") + #name;        \
      complete = false;                                                           \
    }                                                                             \
  }
  KZ_ODPI_CALLS(KZ_ODPI_BIND)
#undef KZ_ODPI_BIND
  return complete;
}

}  // namespace

const TOdpiApi* OdpiApi(std::string& error) {
  const std::lock_guard<std::mutex> lock(gLoadLock);
  if (gApi) return gApi;
  const char* configured = std::getenv(kOdpiLibraryVariable);
  const std::string path = configured && *configured ? configured : "libodpic.so";
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = ::dlerror();
    error = reason ? reason : "cannot load " + path;
    return nullptr;
  }
  auto api = std::make_unique<TOdpiApi>();
  if (!BindCalls(library, *api, error)) {
    ::dlclose(library);
    return nullptr;
  }
  gApi = api.release();
  return gApi;
}

}  // namespace kz::odpi
