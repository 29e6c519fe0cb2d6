#!/usr/bin/env bash
# A throwaway Firebird server for the tests, listening on 127.0.0.1 only.
#
#   firebird-test-server.sh start <dir>   start a fresh server whose files all live in <dir>
#   firebird-test-server.sh stop <dir>    stop the server started in <dir>
#
# start writes <dir>/port, <dir>/password (SYSDBA's, mode 0600) and <dir>/pid,
# and returns once the server accepts connections; the server keeps running,
# detached, logging to <dir>/server.log. Databases are reached as
# 127.0.0.1/<port>:<absolute path>. stop removes the three files again. Both
# commands are idempotent. The server is only ever stopped through its own pid
# file, and only while that pid is still the firebird process of this folder.
set -euo pipefail

readonly server_program=/usr/sbin/firebird
readonly security_script=/usr/share/firebird/3.0/security.sql
readonly packaged_conf_dir=/etc/firebird/3.0
readonly start_timeout_s=30
readonly stop_timeout_s=15

say() { echo "firebird-test-server: $*"; }
die() { echo "firebird-test-server: $*" >&2; exit 1; }

# shellcheck source=scripts/test-server-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/test-server-common.sh"

usage() {
  echo "usage: $0 start|stop <dir>" >&2
  exit 2
}

# True when pid is a running firebird whose configuration folder is the one
# under dir: a recycled pid, or the server of another folder, is never ours.
is_our_server() {
  local pid=$1 dir=$2
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  local exe
  exe=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | head -n 1) || return 1
  [[ "$exe" == "$server_program" ]] || return 1
  tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "FIREBIRD=$dir/conf"
}

# A stopped server leaves no address or password behind for tests to try.
forget_server() {
  rm -f "$1/pid" "$1/port" "$1/password"
}

# The folder of the character-set module (libfbintl.so) of the installed engine.
intl_module_dir() {
  local module
  for module in /usr/lib/*/firebird/3.0/intl/libfbintl.so /usr/lib/firebird/3.0/intl/libfbintl.so; do
    if [[ -f "$module" ]]; then
      dirname -- "$module"
      return
    fi
  done
  die "libfbintl.so not found: install the Debian package firebird3.0-server-core"
}

# Everything the engine reads or writes for this folder: its own configuration
# folder, lock folder and security database.
prepare_folder() {
  local dir=$1 port=$2 password=$3
  mkdir -p "$dir/conf" "$dir/lock"
  local conf
  for conf in databases plugins fbintl fbtrace; do
    cp "$packaged_conf_dir/$conf.conf" "$dir/conf/"
  done
  # The engine looks for its character-set module (and that module's own
  # configuration) in intl/ under the root folder, which is now ours. Through
  # a symbolic link the module loads but declares no character set: it must
  # be a copy.
  local intl
  intl=$(intl_module_dir)
  mkdir -p "$dir/conf/intl"
  cp "$intl/libfbintl.so" "$packaged_conf_dir/fbintl.conf" "$dir/conf/intl/"
  cat >"$dir/conf/firebird.conf" <<EOF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $dir/security3.fdb
EOF
  rm -f "$dir/security3.fdb"
  # Embedded mode (no server yet): the password is not checked here. The SQL
  # comes on stdin so the password never shows in a process list.
  FIREBIRD="$dir/conf" FIREBIRD_LOCK="$dir/lock" isql-fb -q -b >"$dir/security.log" 2>&1 <<EOF ||
create database '$dir/security3.fdb' user 'SYSDBA';
input '$security_script';
create or alter user SYSDBA password '$password' using plugin Srp;
commit;
EOF
    die "could not create the security database (see $dir/security.log)"
}

require_tools() {
  [[ -x "$server_program" ]] || die "$server_program not found: install the Debian package firebird3.0-server"
  [[ -f "$security_script" ]] || die "$security_script not found: install the Debian package firebird3.0-server"
  command -v isql-fb >/dev/null || die "isql-fb not found: install the Debian package firebird3.0-utils"
  command -v openssl >/dev/null || die "openssl not found: install the Debian package openssl"
}

start_server() {
  local dir=$1
  require_tools
  if [[ -e "$dir" ]]; then
    if [[ -f "$dir/pid" ]]; then
      stop_server "$dir"
    fi
    # Wipe only a folder this script made (or an empty one).
    if [[ -n "$(ls -A "$dir")" && ! -f "$dir/conf/firebird.conf" && ! -f "$dir/port" ]]; then
      die "$dir exists and is not a test-server folder; refusing to wipe it"
    fi
    rm -rf "$dir"
  fi
  mkdir -p "$dir"

  local password
  password=$(openssl rand -hex 12)
  (umask 077 && printf '%s\n' "$password" >"$dir/password")
  chmod 0600 "$dir/password"

  local attempt port pid
  for attempt in 1 2 3; do
    port=$(free_port)
    prepare_folder "$dir" "$port" "$password"
    FIREBIRD="$dir/conf" FIREBIRD_LOCK="$dir/lock" \
      setsid "$server_program" </dev/null >>"$dir/server.log" 2>&1 &
    pid=$!
    echo "$pid" >"$dir/pid"

    local deadline=$((SECONDS + start_timeout_s))
    while ((SECONDS < deadline)); do
      is_alive "$pid" || break
      if accepts_connections "$port" && is_our_server "$pid" "$dir"; then
        echo "$port" >"$dir/port"
        say "server $pid listening on 127.0.0.1:$port (folder $dir)"
        return 0
      fi
      sleep 0.1
    done
    if is_alive "$pid"; then
      stop_server "$dir"
      die "server did not accept connections on 127.0.0.1:$port within ${start_timeout_s}s (see $dir/server.log)"
    fi
    rm -f "$dir/pid"
    say "server exited during start (attempt $attempt, port $port); see $dir/server.log"
  done
  die "server could not be started (see $dir/server.log)"
}

run_command "$@"
