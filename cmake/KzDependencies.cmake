# Finds the libraries the build links. Each is a Debian package; when one is
# missing the message names the package (scripts/install-deps.sh installs all).

function(kz_require_package found debian_package what)
  if(NOT ${found})
    message(FATAL_ERROR "${what} not found: install the Debian package ${debian_package} "
                        "(or run scripts/install-deps.sh)")
  endif()
endfunction()

find_package(Threads REQUIRED)

find_package(fmt QUIET)
kz_require_package(fmt_FOUND libfmt-dev "fmt")

find_package(ZLIB QUIET)
kz_require_package(ZLIB_FOUND zlib1g-dev "zlib")

find_package(simdjson QUIET)
kz_require_package(simdjson_FOUND libsimdjson-dev "simdjson")

find_package(pugixml QUIET)
kz_require_package(pugixml_FOUND libpugixml-dev "pugixml")

find_package(OpenSSL 3 QUIET COMPONENTS Crypto SSL)
kz_require_package(OpenSSL_FOUND libssl-dev "OpenSSL 3")

# The HTTP client of the certificate renewal's callbacks (OpenSSL flavour).
find_package(CURL 7.85 QUIET)
kz_require_package(CURL_FOUND libcurl4-openssl-dev "libcurl 7.85 or later")

# Asio (sockets, TLS) and Beast (HTTP) are header-only.
find_package(Boost 1.81 QUIET CONFIG)
kz_require_package(Boost_FOUND libboost1.81-dev "Boost 1.81 (Asio, Beast)")

find_package(libzip QUIET)
kz_require_package(libzip_FOUND "libzip-dev zipcmp zipmerge ziptool" "libzip")

# The Firebird client library (the embedded engine comes with it at run time).
find_path(KZ_FIREBIRD_INCLUDE_DIR ibase.h PATH_SUFFIXES firebird)
find_library(KZ_FIREBIRD_LIBRARY fbclient)
if(KZ_FIREBIRD_INCLUDE_DIR AND KZ_FIREBIRD_LIBRARY)
  set(KZ_FIREBIRD_FOUND TRUE)
endif()
kz_require_package(KZ_FIREBIRD_FOUND firebird-dev "Firebird client library (ibase.h, libfbclient)")
if(NOT TARGET Firebird::fbclient)
  add_library(Firebird::fbclient UNKNOWN IMPORTED)
  set_target_properties(Firebird::fbclient PROPERTIES IMPORTED_LOCATION "${KZ_FIREBIRD_LIBRARY}"
                                                      INTERFACE_INCLUDE_DIRECTORIES "${KZ_FIREBIRD_INCLUDE_DIR}")
endif()

# MariaDB Connector/C, the client of the MySQL driver.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(KZ_MARIADB QUIET IMPORTED_TARGET libmariadb)
endif()
kz_require_package(KZ_MARIADB_FOUND libmariadb-dev "MariaDB Connector/C (mysql.h, libmariadb)")
if(NOT TARGET MariaDB::mariadb)
  add_library(MariaDB::mariadb INTERFACE IMPORTED)
  set_target_properties(MariaDB::mariadb PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::KZ_MARIADB)
endif()

# libsodium: Argon2id password hashes.
if(PkgConfig_FOUND)
  pkg_check_modules(KZ_SODIUM QUIET IMPORTED_TARGET libsodium)
endif()
kz_require_package(KZ_SODIUM_FOUND libsodium-dev "libsodium")

if(KZ_BUILD_BENCH)
  find_package(nlohmann_json QUIET)
  kz_require_package(nlohmann_json_FOUND nlohmann-json3-dev "nlohmann-json")
endif()

if(KZ_BUILD_TESTS)
  find_package(GTest QUIET)
  kz_require_package(GTest_FOUND "libgtest-dev libgmock-dev" "GoogleTest")
  include(GoogleTest)
endif()
if(KZ_BUILD_BENCH)
  find_package(benchmark QUIET)
  kz_require_package(benchmark_FOUND libbenchmark-dev "Google Benchmark")
endif()
