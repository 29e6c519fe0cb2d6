#include "Common.System.h"

#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace kz {

std::string ClassNameOf(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // Drop every "kz::" qualifier, also inside template arguments.
  static constexpr std::string_view kQualifier = "kz::";
  for (size_t at = name.find(kQualifier); at != std::string::npos; at = name.find(kQualifier, at)) {
    const bool starts_identifier = at == 0 || !(std::isalnum(static_cast<unsigned char>(name[at - 1])) ||
                                                name[at - 1] == '_' || name[at - 1] == ':');
    if (starts_identifier)
      name.erase(at, kQualifier.size());
    else
      at += kQualifier.size();
  }
  return name;
}

std::string TObject::ClassName() const { return ClassNameOf(typeid(*this)); }

namespace {
std::string OSErrorText(int code, std::string_view context) {
  std::string text = "System error, code " + std::to_string(code) + ": " + std::strerror(code);
  if (!context.empty()) text = std::string(context) + ": " + text;
  return text;
}
}  // namespace

EOSError::EOSError(int code) : Exception(OSErrorText(code, {})), fErrorCode(code) {}
EOSError::EOSError(int code, std::string_view context)
    : Exception(OSErrorText(code, context)), fErrorCode(code) {}

uint64_t CurrentThreadId() noexcept {
  thread_local const uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace kz
