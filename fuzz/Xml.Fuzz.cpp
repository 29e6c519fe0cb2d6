// Reads arbitrary bytes as the XML form into an object with one property of
// each shape the reader handles (values, a Variant, a string list, a
// stream, a nested object, a simple list), then writes what was read and
// reads it again. Bad input must end in kz::Exception from the first read,
// never in a crash, a sanitizer report or another exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Serialization.h"
#include "Common.StringList.h"
#include "EveryKindRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using enum kz::TSerializationOption;
  const kz::TSerializationOptions write{soPreferText, soIgnoreDefaults, soIgnoreEmptyValues, soXML};
  kz::testing::TEveryKindRecord record;
  try {
    kz::StringToObject(std::string_view(reinterpret_cast<const char*>(data), size), &record, {soXML});
  } catch (const kz::Exception&) {
    return 0;
  }
  // Whatever was accepted must write, read back and write again to the same
  // text; an exception from here on is a fault too.
  const std::string written = kz::ObjectToString(&record, write);
  kz::testing::TEveryKindRecord again;
  kz::StringToObject(written, &again, {soPreferText, soXML});
  if (kz::ObjectToString(&again, write) != written) std::abort();
  return 0;
}
