// Looks at a library a test installed, without loading it: whether the
// process has it loaded, and the text one of its exports hands out (the test
// libraries keep call logs that way).
#pragma once

#include <dlfcn.h>

#include <optional>
#include <string>

namespace kz::testing_support {

inline bool IsLibraryLoaded(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

// What the export `function` (a `const char* ()`) of the library loaded from
// `path` returns: nullopt when the library is not loaded, empty when it has
// no such export.
inline std::optional<std::string> LoadedLibraryText(const std::string& path, const char* function) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return std::nullopt;
  const auto read = reinterpret_cast<const char* (*)()>(::dlsym(handle, function));
  std::string text = read ? read() : "";
  ::dlclose(handle);
  return text;
}

}  // namespace kz::testing_support
