# shellcheck shell=bash disable=SC2154
# The parts the throwaway-server scripts share; sourced by each, after it
# has defined say, die, usage, server_program, stop_timeout_s,
# is_our_server <pid> <dir>, forget_server <dir> and start_server <dir>.

read_pid() {
  local dir=$1
  [[ -f "$dir/pid" ]] || return 1
  cat "$dir/pid"
}

stop_server() {
  local dir=$1 pid
  if ! pid=$(read_pid "$dir"); then
    say "no server recorded in $dir"
    return 0
  fi
  if ! is_our_server "$pid" "$dir"; then
    say "no running server of $dir (pid $pid is not its $(basename "$server_program"))"
    forget_server "$dir"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  local deadline=$((SECONDS + stop_timeout_s))
  while is_our_server "$pid" "$dir" && ((SECONDS < deadline)); do
    sleep 0.1
  done
  if is_our_server "$pid" "$dir"; then
    say "server $pid did not stop within ${stop_timeout_s}s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
    deadline=$((SECONDS + 5))
    while is_our_server "$pid" "$dir" && ((SECONDS < deadline)); do
      sleep 0.1
    done
    is_our_server "$pid" "$dir" && die "server $pid survived SIGKILL"
  fi
  forget_server "$dir"
  say "stopped server $pid of $dir"
}

# A port on 127.0.0.1 that nothing is bound to right now. The server binds it
# moments later; the start is retried when another process wins that race.
free_port() {
  if command -v python3 >/dev/null; then
    python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
    return
  fi
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    accepts_connections "$port" || { echo "$port"; return; }
  done
}

# Alive and not yet reaped: a zombie still answers kill -0.
is_alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n "$state" && "$state" != Z ]]
}

accepts_connections() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# "start <dir>" or "stop <dir>" (or a command of extra_command); the including
# script defines start_server <dir> and usage.
run_command() {
  (($# == 2)) || usage
  local command=$1 parent dir
  [[ -n "$2" ]] || usage
  parent=$(dirname -- "$2")
  mkdir -p -- "$parent"
  dir=$(cd -- "$parent" && pwd)/$(basename -- "$2")
  [[ "$dir" != "/" && "$(basename -- "$dir")" != "." && "$(basename -- "$dir")" != ".." ]] ||
    die "unusable folder: $2"
  case "$command" in
    start) start_server "$dir" ;;
    stop) stop_server "$dir" ;;
    *)
      # A script may offer more commands through extra_command <command> <dir>.
      if declare -F extra_command >/dev/null; then
        extra_command "$command" "$dir"
      else
        usage
      fi
      ;;
  esac
}
