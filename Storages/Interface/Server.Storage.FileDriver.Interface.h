// The binary interface between the server and a file-storage driver library:
// two packed records, the allocator callbacks and the five exports, for
// x86-64 System V. The records share their names with the data-storage
// driver interface but not their layouts, hence their own namespace. Every
// size and offset is fixed by the static_asserts below.
//
// Ownership: each side frees only what it allocated. Texts are zero-terminated
// UTF-16. No export may let an exception escape: failures travel through the
// Boolean results and the error buffers only. A library must accept calls
// from several threads at once, also on one driver handle.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kz::filedriver {

using PWideChar = const char16_t*;

using TAllocMemory = void* (*)(int64_t size);  // zero-filled
using TReallocMemory = void* (*)(void* p, int64_t size);
using TFreeMemory = void (*)(void* p);

// Units of the buffers the server hands to the exports. A text that fills
// its buffer needs no terminator.
inline constexpr std::size_t kArchiveIDUnits = 64;
inline constexpr std::size_t kPathUnits = 256;
inline constexpr std::size_t kErrorUnits = 256;

#pragma pack(push, 1)

// Filled by the library in CreateDriver; the server first sets Valid false,
// Flags 0 and Error nil.
struct TDriverInfo {
  char16_t Kind[20];  // zero-padded, not necessarily terminated
  bool Valid;
  int32_t Flags;
  PWideChar Error;  // why the driver is not valid; owned by the library, valid as long as the driver
};

// Filled by the server before CreateDriver. The texts are valid only during
// that call: a library copies what it keeps.
struct TDriverCreateParameters {
  TAllocMemory AllocMemory;
  TReallocMemory ReallocMemory;
  TFreeMemory FreeMemory;
  PWideChar Name;
  PWideChar Host;
  PWideChar User;
  PWideChar Password;  // plain text
  int32_t PoolSize;    // as stored, not corrected
  PWideChar Config;    // full path of the driver's INI file, or empty
};

#pragma pack(pop)

// Bits of TDriverInfo.Flags.
enum class TDriverInfoFlags : int32_t {
  PoolConnections = 1,  // one driver serves every thread of its file storage
};

// The exports, bound by these names.
using TFileDriverCreate = void* (*)(PWideChar name, TDriverCreateParameters* parameters, TDriverInfo* info);
using TFileDriverFree = void (*)(void* driver);
// archiveID: kArchiveIDUnits units; error: kErrorUnits units.
using TFileDriverArchive = bool (*)(void* driver, PWideChar filePath, char16_t* archiveID, char16_t* error);
// filePath: kPathUnits units, the full path of a local file holding the
// document; error: kErrorUnits units.
using TFileDriverRetrieve = bool (*)(void* driver, PWideChar archiveID, char16_t* filePath, char16_t* error);
using TFileDriverDelete = bool (*)(void* driver, PWideChar archiveID, char16_t* error);

static_assert(sizeof(PWideChar) == 8 && sizeof(TAllocMemory) == 8 && sizeof(bool) == 1);

static_assert(sizeof(TDriverInfo) == 53);
static_assert(offsetof(TDriverInfo, Kind) == 0);
static_assert(offsetof(TDriverInfo, Valid) == 40);
static_assert(offsetof(TDriverInfo, Flags) == 41);
static_assert(offsetof(TDriverInfo, Error) == 45);

static_assert(sizeof(TDriverCreateParameters) == 68);
static_assert(offsetof(TDriverCreateParameters, AllocMemory) == 0);
static_assert(offsetof(TDriverCreateParameters, ReallocMemory) == 8);
static_assert(offsetof(TDriverCreateParameters, FreeMemory) == 16);
static_assert(offsetof(TDriverCreateParameters, Name) == 24);
static_assert(offsetof(TDriverCreateParameters, Host) == 32);
static_assert(offsetof(TDriverCreateParameters, User) == 40);
static_assert(offsetof(TDriverCreateParameters, Password) == 48);
static_assert(offsetof(TDriverCreateParameters, PoolSize) == 56);
static_assert(offsetof(TDriverCreateParameters, Config) == 60);

}  // namespace kz::filedriver
