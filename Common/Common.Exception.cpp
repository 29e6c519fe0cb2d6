#include "Common.Exception.h"

#include <dlfcn.h>

#include <typeinfo>
#include <utility>
#include <vector>

#include "Common.Text.h"

namespace kz {

namespace {

constexpr const char* kSeverityNames[] = {"esInfo", "esWarning", "esError", "esCritical"};

// The file name, without its folder, of the module (program or library) this
// code is linked into. The text travels to clients, so the folder stays out.
const std::string& ModuleName() {
  static const std::string name = [] {
    Dl_info info{};
    std::string path;
    if (::dladdr(reinterpret_cast<void*>(&ErrorSeverityName), &info) != 0 && info.dli_fname)
      path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }();
  return name;
}

struct TRegisteredClass {
  std::string name;
  std::function<void(const TStrings&)> raise;
};

// Created at the first use with the three base classes, in this order.
std::vector<TRegisteredClass>& Registry() {
  static std::vector<TRegisteredClass> registry = [] {
    std::vector<TRegisteredClass> classes;
    classes.push_back({"EBaseError", [](const TStrings& d) { throw EBaseError(d); }});
    classes.push_back({"EClientError", [](const TStrings& d) { throw EClientError(d); }});
    classes.push_back({"EServerError", [](const TStrings& d) { throw EServerError(d); }});
    return classes;
  }();
  return registry;
}

std::unique_ptr<TStringList> NewDataList() {
  auto list = std::make_unique<TStringList>();
  list->SetLineBreak(std::string(kErrorLineSeparator));
  return list;
}

}  // namespace

const char* ErrorSeverityName(TErrorSeverity severity) noexcept {
  const auto index = static_cast<size_t>(severity);
  return index < std::size(kSeverityNames) ? kSeverityNames[index] : "";
}

bool TryErrorSeverityFromName(std::string_view name, TErrorSeverity& severity) noexcept {
  for (size_t i = 0; i < std::size(kSeverityNames); ++i) {
    if (SameText(name, kSeverityNames[i])) {
      severity = static_cast<TErrorSeverity>(i);
      return true;
    }
  }
  return false;
}

EBaseError::EBaseError(std::string message) : Exception(std::move(message)) {}

EBaseError::EBaseError(std::string_view className, std::string_view method, int32_t errorCode,
                       TErrorSeverity severity, std::string description)
    : Exception(description), fData(NewDataList()) {
  // While this constructor runs the object is not yet of its most derived
  // class, so the class line is completed at the first read (CompletedData).
  fData->Add("ExceptionClass=");
  fData->Add("Module=" + ModuleName());
  fData->Add("Class=" + std::string(className));
  fData->Add("Method=" + std::string(method));
  fData->Add("ErrorCode=" + std::to_string(errorCode));
  fData->Add(std::string("Severity=") + ErrorSeverityName(severity));
  fData->Add("Description=" + description);
}

EBaseError::EBaseError(const TStrings& data) : Exception(data.GetValue("Description")), fData(NewDataList()) {
  fData->AddStrings(data);
}

EBaseError::EBaseError(const EBaseError& other)
    : Exception(other),
      fData(other.CompletedData() ? std::make_unique<TStringList>(*other.CompletedData()) : nullptr) {}

EBaseError& EBaseError::operator=(const EBaseError& other) {
  if (this != &other) {
    Exception::operator=(other);
    fData = other.CompletedData() ? std::make_unique<TStringList>(*other.CompletedData()) : nullptr;
    fClassLineCompleted = std::make_unique<std::once_flag>();
  }
  return *this;
}

EBaseError::~EBaseError() = default;

const TStringList* EBaseError::CompletedData() const {
  std::call_once(*fClassLineCompleted, [this] {
    if (fData && fData->Count() > 0 && fData->Get(0) == "ExceptionClass=")
      fData->Put(0, "ExceptionClass=" + ClassName());
  });
  return fData.get();
}

std::string EBaseError::GetDataByIndex(int32_t index) const {
  const TStringList* data = CompletedData();
  if (!data || index < 0 || index >= data->Count()) return {};
  return data->GetValueFromIndex(index);
}

std::string EBaseError::ErrorCode() const { return fData ? GetDataByIndex(4) : "0"; }

TErrorSeverity EBaseError::Severity() const {
  TErrorSeverity severity = TErrorSeverity::esError;
  if (fData && TryErrorSeverityFromName(GetDataByIndex(5), severity)) return severity;
  return TErrorSeverity::esError;
}

std::string EBaseError::Description() const { return fData ? GetDataByIndex(6) : Message(); }

std::string EBaseError::ErrorText() const {
  const TStringList* data = CompletedData();
  if (!data) return Message();
  // A text that starts with the separator has it taken as the optional
  // leading one when raised again, so an empty first line is written behind
  // that leading separator and the lines keep their positions.
  const bool emptyFirstLine = data->Count() > 0 && data->Get(0).empty();
  return emptyFirstLine ? std::string(kErrorLineSeparator) + data->GetText() : data->GetText();
}

void EBaseError::RegisterFactory(std::string name, TRaiser raise) {
  Registry().push_back({std::move(name), std::move(raise)});
}

void EBaseError::RaiseException(const TStrings& errorData) {
  const std::string className = errorData.GetValue("ExceptionClass");
  if (!className.empty()) {
    for (const TRegisteredClass& registered : Registry())
      if (SameText(registered.name, className)) registered.raise(errorData);
  }
  TStringList lines;
  lines.SetLineBreak("\r\n");
  lines.Assign(errorData);
  throw Exception(lines.GetText());
}

void EBaseError::RaiseException(std::string_view errorData) {
  if (errorData.substr(0, kErrorLineSeparator.size()) == kErrorLineSeparator)
    errorData.remove_prefix(kErrorLineSeparator.size());
  TStringList lines;
  lines.SetLineBreak(std::string(kErrorLineSeparator));
  lines.SetText(errorData);
  lines.SetLineBreak("\r\n");
  RaiseException(lines);
}

}  // namespace kz
