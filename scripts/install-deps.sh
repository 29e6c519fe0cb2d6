#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent:
# when everything is present it changes nothing and needs no network.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache git
  # the throwaway-server scripts pick free ports with it
  python3
  # libraries
  libfmt-dev zlib1g-dev libsimdjson-dev libpugixml-dev libssl-dev
  # the HTTP client of the certificate renewal
  libcurl4-openssl-dev
  # Argon2id password hashes
  libsodium-dev
  # sockets and TLS (Asio), HTTP (Beast): header-only
  libboost1.81-dev
  # libzip's CMake config checks that its tools are installed
  libzip-dev zipcmp zipmerge ziptool
  # the tests compare the ciphers with the command-line tool
  openssl
  # the tests check the archives with the command-line tools
  zip unzip
  # the Firebird driver: client library, embedded engine, and a server and
  # its tools for the throwaway instance of the remote tests
  firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-server firebird3.0-utils
  # the MySQL driver: client library, and a server for the throwaway
  # instance of its tests
  libmariadb-dev mariadb-server mariadb-client
  # benchmarks compare against it
  nlohmann-json3-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the HTTP tests drive the server with curl; the HTTP benchmark loads it
  # with wrk
  curl wrk
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "Not root and no sudo: install ${missing[*]} by hand" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
