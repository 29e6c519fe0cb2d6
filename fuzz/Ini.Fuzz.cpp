// Reads arbitrary bytes as an INI file, as the file reader does after the
// byte-order mark. Text that is not UTF-8 is refused by the reader before
// parsing, so it is skipped here. Whatever is read must write and read back
// to the same text and the same entries, and writing every value again under
// the names it was read by must change no value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Common.IniFiles.h"
#include "Common.Text.h"

namespace kz {
namespace {

// The first value of every key, in file order, as the readers give them.
std::vector<std::string> Entries(const TIniFile& ini) {
  std::vector<std::string> entries;
  for (const std::string& section : ini.ReadSections())
    for (const std::string& key : ini.ReadSection(section))
      entries.push_back(section + "\n" + key + "\n" + ini.ReadString(section, key, "\x01missing"));
  return entries;
}

}  // namespace
}  // namespace kz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!kz::IsValidUtf8(text)) return 0;

  // No such file: the INI starts empty and is never written to disk.
  kz::TIniFile ini(""), again("");
  ini.SetText(text);
  const std::string written = ini.GetText();
  again.SetText(written);
  if (again.GetText() != written) std::abort();
  const std::vector<std::string> entries = kz::Entries(ini);
  if (kz::Entries(again) != entries) std::abort();

  for (const std::string& section : again.ReadSections()) {
    for (const std::string& key : again.ReadSection(section)) {
      try {
        again.WriteString(section, key, again.ReadString(section, key, ""));
      } catch (const kz::EIniFileException&) {
        // A name as another program wrote it that this writer refuses.
      }
    }
  }
  if (kz::Entries(again) != entries) std::abort();
  kz::TIniFile reread("");
  reread.SetText(again.GetText());
  if (reread.GetText() != again.GetText()) std::abort();
  return 0;
}
