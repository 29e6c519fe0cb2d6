// Raises arbitrary bytes as an error text. Whatever is raised as a structured
// error must write its text and raise again as the same error with the same
// lines, and write the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Common.Exception.h"

namespace {

// The text of the structured error that `text` raises; false when it raises
// the general exception.
bool RaisedText(std::string_view text, std::string& errorText, std::string& className) {
  try {
    kz::EBaseError::RaiseException(text);
  } catch (const kz::EBaseError& e) {
    errorText = e.ErrorText();
    className = e.ClassName();
    return true;
  } catch (const kz::Exception&) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string written, className;
  if (!RaisedText(text, written, className)) return 0;
  std::string again, classAgain;
  if (!RaisedText(written, again, classAgain) || again != written || classAgain != className) std::abort();
  return 0;
}
