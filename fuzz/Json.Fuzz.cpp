// Parses arbitrary bytes as JSON, then reads them as the JSON form into an
// object with one property of each shape the reader handles (values, a
// Variant, a string list, a stream, a nested object, a simple list), and as a
// bare list into a parameter list. Bad input must end in kz::Exception,
// never in a crash, a sanitizer report or another exception. Whatever is
// accepted must write and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Json.h"
#include "Common.Parameters.h"
#include "Common.Serialization.h"
#include "Common.StringList.h"
#include "EveryKindRecord.h"

namespace kz {
namespace {

// Reads the text into a fresh T; when that is accepted, what was read must
// write, read back and write again to the same text.
template <class T>
void ReadWriteRead(std::string_view text, T* object, T* again) {
  try {
    StringToObject(text, object, kJsonReadOptions);
  } catch (const Exception&) {
    return;
  }
  const std::string written = ObjectToString(object, kJsonWriteOptions);
  StringToObject(written, again, kJsonReadOptions);
  if (ObjectToString(again, kJsonWriteOptions) != written) std::abort();
}

}  // namespace
}  // namespace kz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const kz::TJsonValue value = kz::TJsonValue::Parse(text);
    // Both layouts read back to the same value.
    const std::string compact = value.ToString(kz::TJsonStyle::jsCompact);
    if (kz::TJsonValue::Parse(compact).ToString() != compact) std::abort();
    if (kz::TJsonValue::Parse(value.ToString(kz::TJsonStyle::jsIndented)).ToString() != compact) std::abort();
  } catch (const kz::Exception&) {
  }

  kz::testing::TEveryKindRecord record, again;
  kz::ReadWriteRead(text, &record, &again);
  const kz::Ref<kz::TParameters> params = kz::New<kz::TParameters>(), paramsAgain = kz::New<kz::TParameters>();
  kz::ReadWriteRead<kz::TObject>(text, params.get(), paramsAgain.get());
  return 0;
}
