// App packages for the web cache tests: ZIP archives written with libzip
// alone, so that entries the server's own writer never makes (names that
// climb out, absolute names, symbolic links) can be planted. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kz::testing {

struct TPackageEntry {
  std::string Name;
  std::string Data;
  uint32_t Mode = 0100644;  // the Unix mode; 0120777 makes a symbolic link to Data
};

// Writes the archive to `path` (replacing it); a failure is a fatal test
// failure.
inline void WritePackage(const std::string& path, const std::vector<TPackageEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << error;
  for (const TPackageEntry& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.Data.data(), entry.Data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.Name.c_str(), source, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0) << entry.Name << ": " << zip_strerror(archive);
    ASSERT_EQ(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                               entry.Mode << 16),
              0);
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// Bytes that hardly compress, the same on every run.
inline std::string Noise(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 7;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace kz::testing
