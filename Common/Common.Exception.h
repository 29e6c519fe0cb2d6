// The system's structured errors. An EBaseError carries, besides its
// message, seven name=value data lines (ExceptionClass, Module, Class,
// Method, ErrorCode, Severity, Description) whose line separator is "###"
// CR LF, so the error can travel as one text and be raised again on the other
// side as the same class (RaiseException). Values are not escaped: a value
// may hold CR LF and "=", but never "###" CR LF.
//
// The registry of classes that can be raised again is filled during start-up
// and only read afterwards; it takes no lock.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Common.StringList.h"
#include "Common.System.h"

namespace kz {

enum class TErrorSeverity : uint8_t { esInfo, esWarning, esError, esCritical };

// "esInfo" ... "esCritical".
const char* ErrorSeverityName(TErrorSeverity severity) noexcept;
// False for a text that names no severity (compared ignoring case).
bool TryErrorSeverityFromName(std::string_view name, TErrorSeverity& severity) noexcept;

// The line separator of the data lines.
inline constexpr std::string_view kErrorLineSeparator = "###\r\n";

class EBaseError : public Exception {
 public:
  // A plain error: a message and no data lines.
  explicit EBaseError(std::string message);
  // The structured form; the message is the description.
  EBaseError(std::string_view className, std::string_view method, int32_t errorCode, TErrorSeverity severity,
             std::string description);
  // The same with the description formatted from `format` and `args`.
  template <class... Args>
  EBaseError(std::string_view className, std::string_view method, int32_t errorCode, TErrorSeverity severity,
             fmt::format_string<Args...> format, Args&&... args)
      : EBaseError(className, method, errorCode, severity, fmt::format(format, std::forward<Args>(args)...)) {}
  // From received data lines: the message is the "Description" value (found
  // by name), the lines are copied in their order.
  explicit EBaseError(const TStrings& data);

  EBaseError(const EBaseError& other);
  EBaseError& operator=(const EBaseError& other);
  ~EBaseError() override;

  // The value part (after the first "=") of data line `index`; empty when
  // the error has no such line.
  std::string GetDataByIndex(int32_t index) const;

  std::string ExceptionClass() const { return GetDataByIndex(0); }
  std::string Module() const { return GetDataByIndex(1); }
  std::string Class_() const { return GetDataByIndex(2); }
  std::string Method() const { return GetDataByIndex(3); }
  // A plain error, without data lines, answers "0".
  std::string ErrorCode() const;
  // esError for a plain error and for a missing or unknown severity line.
  TErrorSeverity Severity() const;
  // The message for a plain error.
  std::string Description() const;
  // The data lines; null for a plain error.
  const TStrings* Data() const { return CompletedData(); }
  // The data lines as one text, each line ended by "###" CR LF, led by one
  // more "###" CR LF when the first line is empty; for a plain error the
  // message alone. RaiseException of this text gives the same lines.
  std::string ErrorText() const;

  // Adds a class that RaiseException can raise again, under its class name.
  template <class E>
  static void RegisterException() {
    static_assert(std::is_base_of_v<EBaseError, E>);
    RegisterFactory(ClassNameOf(typeid(E)), [](const TStrings& data) { throw E(data); });
  }

  // Raises the registered class named by the "ExceptionClass" line (ignoring
  // case) with these lines as its data; when the name is empty or not
  // registered, the general Exception whose message is every line followed
  // by CR LF.
  [[noreturn]] static void RaiseException(const TStrings& errorData);
  // Splits the text at each "###" CR LF (a leading "###" CR LF is accepted),
  // then as above.
  [[noreturn]] static void RaiseException(std::string_view errorData);

 protected:
  using TRaiser = std::function<void(const TStrings& data)>;
  static void RegisterFactory(std::string name, TRaiser raise);

 private:
  const TStringList* CompletedData() const;

  // While the constructor runs the object is not yet of its most derived
  // class, so the class line is completed once, at the first read.
  std::unique_ptr<TStringList> fData;
  std::unique_ptr<std::once_flag> fClassLineCompleted = std::make_unique<std::once_flag>();
};

class EClientError : public EBaseError {
 public:
  using EBaseError::EBaseError;
};
class EServerError : public EBaseError {
 public:
  using EBaseError::EBaseError;
};
class ENotFoundError : public EServerError {
 public:
  using EServerError::EServerError;
};
class ESchemaError : public EServerError {
 public:
  using EServerError::EServerError;
};
class EExclusivelyLockError : public EClientError {
 public:
  using EClientError::EClientError;
};

}  // namespace kz
