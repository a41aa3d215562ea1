# The steps every benchmark script over the running service takes, each written once: the
# benchmark tools, a private network namespace, core pinning, the work folder, the service's start
# and stop, a filled store, the stand-in remote service, and the figures of /proc/<pid>/status.
# Sourced by the bash scripts of bench/http and bench/load; it starts nothing by itself.
#
# Settings (environment):
#   TREVOLO      the service binary (default build/trevolo; a relative path is taken from the
#                repository's root)
#   STANDIN      the stand-in remote service (default: trevolo-standin beside TREVOLO, else
#                build/trevolo-standin)
#   SERVER_CPUS  taskset core list for the service (default: no pinning)
#   ISOLATE      1 (default): the script runs in a private network namespace (loopback only), so
#                that port 8888 there is certainly free and nothing else on the machine meets its
#                ports; 0: on the machine's own loopback (8888 must be free)
#   KEEP         1: keep the work folder (logs, store) after the run
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
TREVOLO=${TREVOLO:-$ROOT/build/trevolo}
case $TREVOLO in /*) ;; *) TREVOLO=$ROOT/$TREVOLO ;; esac
if [ -z "${STANDIN:-}" ]; then
  STANDIN=$(dirname "$TREVOLO")/trevolo-standin
  [ -x "$STANDIN" ] || STANDIN=$ROOT/build/trevolo-standin
fi
SERVER_CPUS=${SERVER_CPUS:-}
ISOLATE=${ISOLATE:-1}
PORT=8888
API=http://127.0.0.1:$PORT

WORK=
TREVOLO_PID=
STANDIN_PID=

# Installs what is missing of the benchmark tools (wrk, nginx, ss), then re-runs the calling
# script in a new network namespace with only loopback up, unless ISOLATE=0 or already there.
# The install comes first: inside the namespace there is no way out. Call as: enter_bench "$@".
enter_bench() {
  if [ -n "${TREVOLO_BENCH_NETNS:-}" ]; then
    ip link set lo up
    return 0
  fi
  "$ROOT/scripts/install-deps" --bench
  [ "$ISOLATE" = 1 ] || return 0
  local flags=-n
  [ "$(id -u)" = 0 ] || flags=-rn
  exec unshare $flags env TREVOLO_BENCH_NETNS=1 bash "$0" "$@"
}

# True in a user namespace (unshare -r): there only a few ids exist, and a program that switches
# to another user (nginx's workers) fails.
in_user_namespace() {
  ! grep -qE '^ *0 +0 +4294967295$' /proc/self/uid_map
}

# Runs a command on the given cores, or unpinned when the list is empty.
pinned() {  # cpus command...
  local cpus=$1
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

# Fails with a hint unless each tool is on PATH.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps --bench)" >&2; exit 1; }
  done
}

# Fails unless the binaries are built and the service's port is free.
require_service() {  # also_standin (1: the stand-in is needed too)
  [ -x "$TREVOLO" ] || { echo "missing $TREVOLO: build it first (make)" >&2; exit 1; }
  if [ "${1:-0}" = 1 ]; then
    [ -x "$STANDIN" ] || { echo "missing $STANDIN: build it first (make)" >&2; exit 1; }
  fi
  if command -v ss >/dev/null && ss -ltn "sport = :$PORT" | grep -q LISTEN; then
    echo "port $PORT is in use here:" >&2
    ss -ltnp "sport = :$PORT" >&2
    exit 1
  fi
}

# A fresh work folder in WORK; bench_cleanup removes it.
make_work() {  # name
  WORK=$(mktemp -d "/tmp/trevolo-$1.XXXXXX")
}

# Ends the service and the stand-in if they still run, and removes the work folder (KEEP=1 keeps
# it). For `trap ... EXIT`; a script that starts more calls it from its own cleanup.
bench_cleanup() {
  stop_quietly "$TREVOLO_PID"
  stop_quietly "$STANDIN_PID"
  [ -n "$WORK" ] || return 0
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}

stop_quietly() {  # pid (may be empty)
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# The service's environment for a run without a remote service: a closed local port stands in
# for it, so that nothing is ever sent out, and the store goes to the work folder.
use_closed_remote() {
  export DATA_DIR=$WORK/data GARMIN_EMAIL=bench@example.invalid GARMIN_PASSWORD=bench
  export GARMIN_BASE_URL=https://127.0.0.1:9
  unset DB_PATH SSL_CERT_FILE
}

# Starts the stand-in remote service on a free port with ACTIVITIES activities (5) and any further
# options it is given, and points the service's environment at it (store in the work folder).
start_standin() {  # [stand-in options...]
  "$STANDIN" --port 0 --activities "${ACTIVITIES:-5}" --ca-file "$WORK/ca.pem" \
    --email load@trevolo.example --password load-test-password "$@" >"$WORK/standin.log" 2>&1 &
  STANDIN_PID=$!
  local _
  for _ in $(seq 100); do
    grep -q '^Serving' "$WORK/standin.log" 2>/dev/null && break
    kill -0 "$STANDIN_PID" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^Serving' "$WORK/standin.log" || { cat "$WORK/standin.log" >&2; echo "stand-in did not start" >&2; exit 1; }
  GARMIN_BASE_URL=$(sed -n 's/^  GARMIN_BASE_URL=//p' "$WORK/standin.log")
  export GARMIN_BASE_URL SSL_CERT_FILE=$WORK/ca.pem
  export GARMIN_EMAIL=load@trevolo.example GARMIN_PASSWORD=load-test-password
  export DATA_DIR=$WORK/data
  unset DB_PATH
}

stop_standin() {
  stop_quietly "$STANDIN_PID"
  STANDIN_PID=
}

# Starts the service in the work folder on SERVER_CPUS, listening on loopback, and waits until
# GET /health answers. Its stdout goes to TREVOLO_OUT (default /dev/null: at load rates the access
# lines would be gigabytes), its log lines and any crash report to $WORK/trevolo.err.
start_trevolo() {
  (
    cd "$WORK" || exit 1
    export LISTEN_ADDRESS=127.0.0.1:$PORT
    # exec, so that TREVOLO_PID is the service's own process (taskset execs it in turn).
    if [ -n "$SERVER_CPUS" ]; then exec taskset -c "$SERVER_CPUS" "$TREVOLO"; fi
    exec "$TREVOLO"
  ) >"${TREVOLO_OUT:-/dev/null}" 2>>"$WORK/trevolo.err" &
  TREVOLO_PID=$!
  local _
  for _ in $(seq 300); do
    kill -0 "$TREVOLO_PID" 2>/dev/null || break
    [ "$(curl -s "$API/health" 2>/dev/null)" = OK ] && return 0
    sleep 0.1
  done
  cat "$WORK/trevolo.err" >&2
  echo "trevolo did not start" >&2
  exit 1
}

# SIGTERM, then the exit status; sets TREVOLO_EXIT for the calling script.
# shellcheck disable=SC2034
stop_trevolo() {
  kill -TERM "$TREVOLO_PID"
  TREVOLO_EXIT=0
  wait "$TREVOLO_PID" || TREVOLO_EXIT=$?
  TREVOLO_PID=
}

# The schema as the service creates it (one start and stop), then ROWS rows (10000) with distinct
# activity ids and file names, all downloaded. Sets and exports DETAIL_ID, an activity in the
# middle of the list.
fill_store() {
  local rows=${ROWS:-10000}
  start_trevolo
  stop_trevolo
  sqlite3 "$DATA_DIR/garmin.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO activities (activity_id, start_time, activity_type, duration, distance, max_heart_rate,
  avg_heart_rate, avg_power, calories, steps, elevation_gain, start_latitude, start_longitude,
  filename, file_type, file_size, downloaded, created_at, last_sync)
SELECT 20000000000 + i,
  strftime('%Y-%m-%d %H:%M:%S', 1700000000 + i * 3600, 'unixepoch'),
  CASE i % 3 WHEN 0 THEN 'running' WHEN 1 THEN 'cycling' ELSE 'walking' END,
  1800 + i % 3600, 5000.5 + i, 150 + i % 40, 120 + i % 30, 180.25 + i % 100, 400 + i % 500,
  5000 + i, 12.5 + i % 300, 47.3769 + i * 1e-6, 8.5417 + i * 1e-6,
  'activities/' || (20000000000 + i) || '.fit', 'fit', 100000 + i, TRUE,
  '2025-01-01 10:00:00', '2025-01-01 10:00:00'
FROM n;
SQL
  DETAIL_ID=$((20000000000 + rows / 2))
  export DETAIL_ID
}

# A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), or a count (Threads).
proc_status() {  # pid field
  awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"
}
rss_kib() { proc_status "$1" VmRSS; }
hwm_kib() { proc_status "$1" VmHWM; }
threads_of() { proc_status "$1" Threads; }

# KiB as MiB with one decimal.
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
