# Shared helpers of the build-engine integration tests (sourced, bash).
# A test makes its folder with make_work, starts daemons with start_daemon (each stopped by
# its process id when the test ends, passed or failed), and skips with skip (exit code 77).

set -euo pipefail

daemon_pids=()
daemon_names=()
cleanups=()
work=""

skip() {
  echo "SKIPPED: $*"
  exit 77
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# a fresh folder below the test's build folder; removed at the end unless KEEP_WORK=1
make_work() {
  mkdir -p "$1"
  work=$(mktemp -d "$1/run.XXXXXX")
}

# on_exit CMD...: a clean-up step, run after the daemons stopped (newest first)
on_exit() {
  cleanups+=("$*")
}

# start_daemon NAME LOG CMD...: runs CMD in the background (in the foreground mode of the
# daemon), remembering its process id
start_daemon() {
  local name=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 &
  daemon_pids+=("$!")
  daemon_names+=("$name")
}

# stop_daemons: TERM to every started daemon, newest first, then KILL what is left after 10 s
stop_daemons() {
  local i pid n
  for ((i = ${#daemon_pids[@]} - 1; i >= 0; i--)); do
    pid=${daemon_pids[$i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for ((n = 0; n < 100; n++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "${daemon_names[$i]} (process $pid) did not stop: killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  daemon_pids=()
  daemon_names=()
}

finish() {
  local rc=$? i
  set +e
  stop_daemons
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do
    eval "${cleanups[$i]}"
  done
  if [ -n "$work" ] && [ "${KEEP_WORK:-0}" != 1 ]; then
    rm -rf "$work"
  fi
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

# free_port: a TCP port on 127.0.0.1 that nothing listens on now
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_port PORT SECONDS PID: until something accepts on 127.0.0.1:PORT; fails when PID died
wait_port() {
  local port=$1 seconds=$2 pid=$3 n
  for ((n = 0; n < seconds * 10; n++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

need() {
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null 2>&1 || skip "$c is not installed (scripts/setup --tests installs it)"
  done
}
