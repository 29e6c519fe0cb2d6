// The root object and the general exceptions every unit raises.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

namespace kz {

class TClassInfo;

// Root of every class of the system. Polymorphic so that identity
// (IBaseInterface::_obj) and Supports<I> work through dynamic_cast.
class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;

  // The class name without namespace, e.g. "TParameters".
  std::string ClassName() const;

  // The published properties the serializer walks; none by default.
  virtual const TClassInfo* GetClassInfo() const { return nullptr; }
};

// Demangled name of a type without namespace qualifiers.
std::string ClassNameOf(const std::type_info& type);

// The general exception: a message and the class name it was raised as.
class Exception : public TObject, public std::exception {
 public:
  explicit Exception(std::string message) : fMessage(std::move(message)) {}
  const std::string& Message() const noexcept { return fMessage; }
  void SetMessage(std::string message) { fMessage = std::move(message); }
  const char* what() const noexcept override { return fMessage.c_str(); }

 private:
  std::string fMessage;
};

// Freeing an object that is still referenced, and similar misuse of pointers.
class EInvalidPointer : public Exception {
 public:
  EInvalidPointer() : Exception("Invalid pointer operation") {}
};

// An index outside the valid range of a list.
class EArgumentOutOfRangeException : public Exception {
 public:
  EArgumentOutOfRangeException() : Exception("Argument out of range") {}
  using Exception::Exception;
};

// A failed operating-system call; carries the errno-style code.
class EOSError : public Exception {
 public:
  explicit EOSError(int code);
  EOSError(int code, std::string_view context);
  int ErrorCode() const noexcept { return fErrorCode; }

 private:
  int fErrorCode;
};

// A violated check on input that reaches us from outside (a client text that
// names no known value, for instance). Thrown, never aborting the process.
class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
};

// Identifier of the calling thread as the kernel knows it (never 0). Cached
// per thread, so it costs one thread-local read.
uint64_t CurrentThreadId() noexcept;

}  // namespace kz
