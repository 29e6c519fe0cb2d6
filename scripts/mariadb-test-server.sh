#!/usr/bin/env bash
# A throwaway MariaDB server for the tests, listening on 127.0.0.1 only.
#
#   mariadb-test-server.sh start <dir>   start a fresh server whose files all live in <dir>
#   mariadb-test-server.sh stop <dir>    stop the server started in <dir>
#   mariadb-test-server.sh crash <dir>   kill the server with SIGKILL, keeping its files
#   mariadb-test-server.sh restart <dir> start the server of <dir> again on its data and port
#
# start writes <dir>/port, <dir>/user, <dir>/password (the TCP test user's,
# mode 0600) and <dir>/pid, and returns once the server answers; the server
# keeps running, detached, logging to <dir>/server.log. root stays reachable
# through the Unix socket only. The test user may create databases. stop
# removes those files again. Both commands are idempotent. The server is
# only ever stopped through its own pid file, and only while that pid is
# still the mariadbd of this folder.
set -euo pipefail

readonly server_program=/usr/sbin/mariadbd
readonly test_user=korvella_test
readonly start_timeout_s=30
readonly stop_timeout_s=30
# sun_path holds 108 bytes with the terminating zero.
readonly socket_path_limit=107

say() { echo "mariadb-test-server: $*"; }
die() { echo "mariadb-test-server: $*" >&2; exit 1; }

# shellcheck source=scripts/test-server-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/test-server-common.sh"

usage() {
  echo "usage: $0 start|stop|crash|restart <dir>" >&2
  exit 2
}

# The socket lives in the folder when its path is short enough, else in a
# private folder under /tmp whose name is kept in <dir>/socket-dir.
socket_of() {
  local dir=$1
  if [[ -f "$dir/socket-dir" ]]; then
    echo "$(cat "$dir/socket-dir")/mysqld.sock"
  else
    echo "$dir/mysqld.sock"
  fi
}

# True when pid is a running mariadbd whose data folder is the one under dir:
# a recycled pid, or the server of another folder, is never ours.
is_our_server() {
  local pid=$1 dir=$2
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  local args
  args=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline") || return 1
  [[ "$(head -n 1 <<<"$args")" == "$server_program" ]] || return 1
  grep -qxF -- "--datadir=$dir/data" <<<"$args"
}

# A stopped server leaves no address or password behind for tests to try.
forget_server() {
  local dir=$1
  if [[ -f "$dir/socket-dir" ]]; then
    rm -rf -- "$(cat "$dir/socket-dir")"
    rm -f "$dir/socket-dir"
  fi
  rm -f "$dir/pid" "$dir/port" "$dir/user" "$dir/password"
}

answers() {
  mariadb-admin --no-defaults --socket="$1" --user=root --connect-timeout=2 ping >/dev/null 2>&1
}

require_tools() {
  [[ -x "$server_program" ]] || die "$server_program not found: install the Debian package mariadb-server"
  command -v mariadb-install-db >/dev/null || die "mariadb-install-db not found: install the Debian package mariadb-server"
  command -v mariadb >/dev/null || die "mariadb not found: install the Debian package mariadb-client"
  command -v mariadb-admin >/dev/null || die "mariadb-admin not found: install the Debian package mariadb-client"
  command -v openssl >/dev/null || die "openssl not found: install the Debian package openssl"
  command -v python3 >/dev/null || die "python3 not found: install the Debian package python3"
}

# Creates the TCP test user. The SQL comes on stdin so the password never
# shows in a process list.
create_test_user() {
  local socket=$1 password=$2
  mariadb --no-defaults --socket="$socket" --user=root --batch <<EOF
CREATE USER '$test_user'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER '$test_user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$test_user'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$test_user'@'localhost' WITH GRANT OPTION;
EOF
}

# Starts mariadbd on the data folder of dir, detached; prints its pid, which
# is also written to <dir>/pid.
launch() {
  local dir=$1 socket=$2 port=$3
  mkdir -p "$dir/tmp"
  setsid "$server_program" --no-defaults --user=root --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$socket" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/mariadbd.pid" \
    --log-error="$dir/server.log" --skip-name-resolve --default-storage-engine=InnoDB \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    </dev/null >>"$dir/server.log" 2>&1 &
  echo "$!" >"$dir/pid"
  echo "$!"
}

# A crash as the tests need it: SIGKILL, and the folder, port and password
# stay for restart.
crash_server() {
  local dir=$1 pid
  pid=$(read_pid "$dir") || die "no server recorded in $dir"
  is_our_server "$pid" "$dir" || die "pid $pid is not the server of $dir"
  kill -KILL "$pid"
  local deadline=$((SECONDS + 5))
  while is_our_server "$pid" "$dir" && ((SECONDS < deadline)); do
    sleep 0.05
  done
  is_our_server "$pid" "$dir" && die "server $pid survived SIGKILL"
  rm -f "$dir/pid"
  say "killed server $pid of $dir"
}

restart_server() {
  local dir=$1 pid port socket
  [[ -d "$dir/data" && -f "$dir/port" ]] || die "$dir holds no stopped test server"
  if pid=$(read_pid "$dir") && is_our_server "$pid" "$dir"; then
    die "the server of $dir is still running (pid $pid)"
  fi
  port=$(cat "$dir/port")
  socket=$(socket_of "$dir")
  local deadline=$((SECONDS + start_timeout_s))
  # The port of the killed server may take a moment to become free.
  while ((SECONDS < deadline)); do
    pid=$(launch "$dir" "$socket" "$port")
    while is_alive "$pid" && ((SECONDS < deadline)); do
      if answers "$socket" && is_our_server "$pid" "$dir"; then
        say "server $pid restarted on 127.0.0.1:$port (folder $dir)"
        return 0
      fi
      sleep 0.1
    done
    is_alive "$pid" && break
    rm -f "$dir/pid"
    sleep 0.2
  done
  if pid=$(read_pid "$dir") && is_our_server "$pid" "$dir"; then
    stop_server "$dir"
  fi
  die "server could not be restarted (see $dir/server.log)"
}

extra_command() {
  case "$1" in
    crash) crash_server "$2" ;;
    restart) restart_server "$2" ;;
    *) usage ;;
  esac
}

start_server() {
  local dir=$1
  require_tools
  if [[ -e "$dir" ]]; then
    if [[ -f "$dir/pid" ]]; then
      stop_server "$dir"
    fi
    # Wipe only a folder this script made (or an empty one).
    if [[ -n "$(ls -A "$dir")" && ! -d "$dir/data" && ! -f "$dir/server.log" ]]; then
      die "$dir exists and is not a test-server folder; refusing to wipe it"
    fi
    forget_server "$dir"
    rm -rf "$dir"
  fi
  mkdir -p "$dir"

  local socket="$dir/mysqld.sock"
  if ((${#socket} > socket_path_limit)); then
    local socket_dir
    socket_dir=$(mktemp -d /tmp/kz-mariadb.XXXXXX)
    echo "$socket_dir" >"$dir/socket-dir"
    socket="$socket_dir/mysqld.sock"
  fi

  # A temporary folder of its own: servers bootstrapped at the same moment
  # in the shared /tmp trip over each other's temporary tables.
  mkdir -p "$dir/tmp"
  mariadb-install-db --no-defaults --datadir="$dir/data" --user=root --tmpdir="$dir/tmp" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
    die "could not create the data folder (see $dir/install.log)"

  local password
  password=$(openssl rand -hex 12)

  local attempt port pid
  for attempt in 1 2 3; do
    port=$(free_port)
    pid=$(launch "$dir" "$socket" "$port")

    local deadline=$((SECONDS + start_timeout_s))
    while ((SECONDS < deadline)); do
      is_alive "$pid" || break
      if answers "$socket" && is_our_server "$pid" "$dir"; then
        create_test_user "$socket" "$password" || {
          stop_server "$dir"
          die "could not create the test user"
        }
        (umask 077 && printf '%s\n' "$password" >"$dir/password")
        chmod 0600 "$dir/password"
        echo "$test_user" >"$dir/user"
        echo "$port" >"$dir/port"
        say "server $pid listening on 127.0.0.1:$port (folder $dir)"
        return 0
      fi
      sleep 0.1
    done
    if is_alive "$pid"; then
      stop_server "$dir"
      die "server did not answer within ${start_timeout_s}s (see $dir/server.log)"
    fi
    rm -f "$dir/pid"
    say "server exited during start (attempt $attempt, port $port); see $dir/server.log"
  done
  die "server could not be started (see $dir/server.log)"
}

run_command "$@"
