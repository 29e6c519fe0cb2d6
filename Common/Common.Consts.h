// Built-in values of the document-file encryption.
#pragma once

#include <string_view>

namespace kz {

// The defaults of the server settings FileEncryptKey and FileEncryptIV (AES-256
// key and initialisation vector, used whole as bytes); a configured value
// replaces them. Files stay readable only with the values they were encrypted
// with, so an installation keeps the ones it started with. Secrets: never log
// or show them, nor the configured values that replace them.
inline constexpr std::string_view cDefaultFileEncryptKey = "Gw7+ramo^telu_85pisK!dava;Nerozu";
inline constexpr std::string_view cDefaultFileEncryptIV = "~~=+qd&&e5273946";

static_assert(cDefaultFileEncryptKey.size() == 32, "an AES-256 key is 32 bytes");
static_assert(cDefaultFileEncryptIV.size() == 16, "an AES initialisation vector is 16 bytes");

}  // namespace kz
