/*
 * Turns runtime type information, errno codes and the kernel's thread id into the forms the rest
 * of the system uses. ClassName passes the object's dynamic type to ClassNameOf, which demangles
 * and shortens it. Both EOSError constructors build their message through OSErrorText before the
 * base Exception is constructed.
 */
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
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter; if it fails, the
  // mangled name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // Drop every namespace qualifier, also inside template arguments: class
  // names travel in messages and error texts as bare names.
  static constexpr std::string_view kAnonymous = "(anonymous namespace)";
  for (size_t at = name.find("::"); at != std::string::npos; at = name.find("::")) {
    size_t begin = at;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(name[begin - 1])) || name[begin - 1] == '_'))
      --begin;
    if (begin == at && at >= kAnonymous.size() &&
        std::string_view(name).substr(at - kAnonymous.size(), kAnonymous.size()) == kAnonymous)
      begin = at - kAnonymous.size();
    name.erase(begin, at + 2 - begin);
  }
  return name;
}

std::string TObject::ClassName() const { return ClassNameOf(typeid(*this)); }

namespace {
std::string OSErrorText(int code, std::string_view context) {
  std::string text = "System error, code " + std::to_string(code) + ": " + std::strerror(code);
  // With context "open" and code 2 this reads "open: System error, code 2: No such file or
  // directory".
  if (!context.empty()) text = std::string(context) + ": " + text;
  return text;
}
}  // namespace

EOSError::EOSError(int code) : Exception(OSErrorText(code, {})), fErrorCode(code) {}
EOSError::EOSError(int code, std::string_view context)
    : Exception(OSErrorText(code, context)), fErrorCode(code) {}

uint64_t CurrentThreadId() noexcept {
  // Initialised on a thread's first call, so the system call runs once per thread.
  thread_local const uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace kz
