// What the data-storage and file-storage driver bindings share: the rule for
// driver names, the loaded library, and the memory callbacks the server
// hands to every driver.
//
// Thread-safety: a TDriverLibrary is written once while its owner is built
// and then only read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kz {

// A name that stays inside the drivers folder: no "/", ".." or NUL.
bool IsPlainDriverName(std::string_view name) noexcept;

// One driver library, opened from the drivers folder as "<name>.so", else
// "lib<name>.so"; unloaded when the object goes.
class TDriverLibrary {
 public:
  TDriverLibrary() = default;
  TDriverLibrary(const TDriverLibrary&) = delete;
  TDriverLibrary& operator=(const TDriverLibrary&) = delete;
  ~TDriverLibrary();

  // False when neither file could be loaded. The name must be plain.
  bool Open(std::string_view driverName);
  bool IsOpen() const noexcept { return fHandle != nullptr; }
  // nullptr when the library lacks the export or is not open.
  void* Symbol(const char* name) const;

 private:
  void* fHandle = nullptr;
};

// The callbacks of TDriverCreateParameters: a zero-filled block, a resize
// that may move it, and its release; a negative size gives nullptr.
void* DriverAllocMemory(int64_t size);
void* DriverReallocMemory(void* block, int64_t size);
void DriverFreeMemory(void* block);

}  // namespace kz
