# Shared by run.sh and soak.sh: the stand-in remote service, a filled store, the service under
# load, the POST /sync loop, wrk over the GET routes, and the checks after the run.
#
# Settings (environment):
#   TREVOLO      the service binary (default build/trevolo)
#   STANDIN      the stand-in remote service (default: trevolo-standin beside TREVOLO, else
#                build/trevolo-standin)
#   ROWS         activities put into the store before the run (10000)
#   ACTIVITIES   activities the stand-in serves (5)
#   CONNECTIONS  wrk connections (256); WRK_THREADS (4)
#   SERVER_CPUS / CLIENT_CPUS  taskset core lists for the service / wrk (default: no pinning)
#   ISOLATE      1 (default): run everything in a private network namespace, so that port 8888
#                there is certainly free and other users of 8888 on this machine are untouched;
#                0: on the machine's own loopback (8888 must be free)
#   KEEP         1: keep the work folder (logs, store) after the run
#   WRK=0        no HTTP load, only the sync loop; SYNC_LOOP=0: no sync loop, only the load
#                (to tell which of the two a change of memory comes with)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The load generator and the rest, before a private network namespace leaves no way out.
[ -n "${TREVOLO_LOAD_NETNS:-}" ] || "$ROOT/scripts/install-deps" --bench
HERE=$ROOT/bench/load
TREVOLO=${TREVOLO:-$ROOT/build/trevolo}
case $TREVOLO in /*) ;; *) TREVOLO=$ROOT/$TREVOLO ;; esac
if [ -z "${STANDIN:-}" ]; then
  STANDIN=$(dirname "$TREVOLO")/trevolo-standin
  [ -x "$STANDIN" ] || STANDIN=$ROOT/build/trevolo-standin
fi
ROWS=${ROWS:-10000}
ACTIVITIES=${ACTIVITIES:-5}
CONNECTIONS=${CONNECTIONS:-256}
WRK_THREADS=${WRK_THREADS:-4}
SERVER_CPUS=${SERVER_CPUS:-}
CLIENT_CPUS=${CLIENT_CPUS:-}
ISOLATE=${ISOLATE:-1}
WRK=${WRK:-1}
SYNC_LOOP=${SYNC_LOOP:-1}
PORT=8888
API=http://127.0.0.1:$PORT

# Re-runs the calling script inside a new network namespace (loopback only) unless already there.
isolate() {
  [ "$ISOLATE" = 1 ] || return 0
  [ -n "${TREVOLO_LOAD_NETNS:-}" ] && { ip link set lo up; return 0; }
  local flags=-n
  [ "$(id -u)" = 0 ] || flags=-rn
  exec unshare $flags env TREVOLO_LOAD_NETNS=1 bash "$0" "$@"
}

pinned() {  # cpus command...
  local cpus=$1
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

check_tools() {
  local tool
  for tool in wrk sqlite3 curl ss; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps --bench)" >&2; exit 1; }
  done
  [ -x "$TREVOLO" ] || { echo "missing $TREVOLO: build it first" >&2; exit 1; }
  [ -x "$STANDIN" ] || { echo "missing $STANDIN: build it first" >&2; exit 1; }
  if ss -ltnp | grep -q ":$PORT\b"; then
    echo "port $PORT is in use here:" >&2
    ss -ltnp | grep ":$PORT\b" >&2
    exit 1
  fi
}

WORK=
STANDIN_PID=
TREVOLO_PID=
SYNC_LOOP_PID=
cleanup() {
  [ -n "$SYNC_LOOP_PID" ] && kill "$SYNC_LOOP_PID" 2>/dev/null && wait "$SYNC_LOOP_PID" 2>/dev/null
  [ -n "$TREVOLO_PID" ] && kill "$TREVOLO_PID" 2>/dev/null && wait "$TREVOLO_PID" 2>/dev/null
  [ -n "$STANDIN_PID" ] && kill "$STANDIN_PID" 2>/dev/null && wait "$STANDIN_PID" 2>/dev/null
  if [ -n "$WORK" ]; then
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
  fi
}

start_standin() {
  "$STANDIN" --port 0 --activities "$ACTIVITIES" --ca-file "$WORK/ca.pem" \
    --email load@trevolo.example --password load-test-password >"$WORK/standin.log" 2>&1 &
  STANDIN_PID=$!
  local _
  for _ in $(seq 100); do
    grep -q '^Serving' "$WORK/standin.log" 2>/dev/null && break
    kill -0 "$STANDIN_PID" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^Serving' "$WORK/standin.log" || { cat "$WORK/standin.log" >&2; echo "stand-in did not start" >&2; exit 1; }
  export GARMIN_BASE_URL=$(sed -n 's/^  GARMIN_BASE_URL=//p' "$WORK/standin.log")
  export SSL_CERT_FILE=$WORK/ca.pem GARMIN_EMAIL=load@trevolo.example GARMIN_PASSWORD=load-test-password
  export DATA_DIR=$WORK/data
  unset DB_PATH
}

# Starts the service; its progress and access lines go to /dev/null (at these rates they would
# be gigabytes), its log lines and any crash report to $WORK/trevolo.err.
start_trevolo() {
  (
    cd "$WORK"
    if [ -n "$SERVER_CPUS" ]; then exec taskset -c "$SERVER_CPUS" "$TREVOLO"; fi
    exec "$TREVOLO"
  ) >/dev/null 2>>"$WORK/trevolo.err" &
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

# SIGTERM, then the exit status; sets TREVOLO_EXIT.
stop_trevolo() {
  kill -TERM "$TREVOLO_PID"
  TREVOLO_EXIT=0
  wait "$TREVOLO_PID" || TREVOLO_EXIT=$?
  TREVOLO_PID=
}

# The schema as the service creates it, then ROWS rows with distinct activity ids and file names.
fill_store() {
  start_trevolo
  stop_trevolo
  sqlite3 "$DATA_DIR/garmin.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $ROWS)
INSERT INTO activities (activity_id, start_time, activity_type, duration, distance, max_heart_rate,
  avg_heart_rate, avg_power, calories, steps, elevation_gain, start_latitude, start_longitude,
  filename, file_type, file_size, downloaded, created_at, last_sync)
SELECT 20000000000 + i,
  strftime('%Y-%m-%d %H:%M:%S', 1600000000 + i * 3600, 'unixepoch'),
  CASE i % 3 WHEN 0 THEN 'running' WHEN 1 THEN 'cycling' ELSE 'walking' END,
  1800 + i % 3600, 5000.5 + i, 150 + i % 40, 120 + i % 30, 180.25 + i % 100, 400 + i % 500,
  5000 + i, 12.5 + i % 300, 47.3769 + i * 1e-6, 8.5417 + i * 1e-6,
  'data/activities/' || (20000000000 + i) || '.fit', 'fit', 100000 + i, i % 7 <> 0,
  '2025-01-01 10:00:00', '2025-01-01 10:00:00'
FROM n;
SQL
  DETAIL_ID=$((20000000000 + ROWS / 2))
  export DETAIL_ID
}

# POST /sync again and again; one status code per line in $WORK/sync.status.
start_sync_loop() {
  : >"$WORK/sync.status"
  [ "$SYNC_LOOP" = 1 ] || return 0
  (
    trap 'exit 0' TERM
    while :; do
      curl -s -o /dev/null -w '%{http_code}\n' -X POST --max-time 900 "$API/sync" >>"$WORK/sync.status" || echo "curl-failed" >>"$WORK/sync.status"
    done
  ) &
  SYNC_LOOP_PID=$!
}

stop_sync_loop() {
  [ -n "$SYNC_LOOP_PID" ] || return 0
  kill "$SYNC_LOOP_PID" 2>/dev/null || true
  wait "$SYNC_LOOP_PID" 2>/dev/null || true
  SYNC_LOOP_PID=
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
threads_of() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }

# wrk over the four GET routes for $1 seconds; its report in $WORK/wrk.txt.
run_wrk() {
  if [ "$WRK" != 1 ]; then
    : >"$WORK/wrk.txt"
    sleep "$1"
    return
  fi
  pinned "$CLIENT_CPUS" wrk -t "$WRK_THREADS" -c "$CONNECTIONS" -d "${1}s" --timeout 10s --latency \
    -s "$HERE/routes.lua" "$API" >"$WORK/wrk.txt"
}

# Figures from $WORK/wrk.txt and the sync loop, as "name value" lines.
wrk_figures() {
  [ -s "$WORK/wrk.txt" ] || { echo "wrk off"; return; }
  awk '
    /requests in/ {print "requests", $1}
    /^Requests\/sec/ {print "requests_per_s", $2}
    $1 == "50%" {print "p50", $2}
    $1 == "99%" {print "p99", $2}
    /Non-2xx or 3xx/ {print "non_2xx", $NF}
    /Socket errors/ {gsub(",", ""); print "socket_errors", $4 + $6 + $8 + $10}
  ' "$WORK/wrk.txt"
  grep -q 'Non-2xx' "$WORK/wrk.txt" || echo "non_2xx 0"
  grep -q 'Socket errors' "$WORK/wrk.txt" || echo "socket_errors 0"
}

# After the stop: the lines of the service's stderr that are not its ordinary log lines, the
# store's integrity and its row count.
post_checks() {
  local imported=$ACTIVITIES
  [ "$SYNC_LOOP" = 1 ] || imported=0
  local expected=$((ROWS + imported))
  echo "sync_200 $(grep -c '^200$' "$WORK/sync.status" || true)"
  echo "sync_other $(grep -vc '^200$' "$WORK/sync.status" || true)"
  echo "integrity $(sqlite3 "$DATA_DIR/garmin.db" 'PRAGMA integrity_check')"
  echo "rows $(sqlite3 "$DATA_DIR/garmin.db" 'SELECT COUNT(*) FROM activities') (expected $expected)"
  echo "duplicate_ids $(sqlite3 "$DATA_DIR/garmin.db" 'SELECT COUNT(*) - COUNT(DISTINCT activity_id) FROM activities')"
  echo "fit_files $(find "$DATA_DIR/activities" -name '*.fit' 2>/dev/null | wc -l) (expected $imported)"
  echo "recovery_reports $(grep -c 'panic recovered' "$WORK/trevolo.err" || true)"
}
