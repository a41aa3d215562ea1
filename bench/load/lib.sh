# shellcheck shell=bash
# Shared by run.sh and soak.sh: the filled store and the stand-in remote service of
# bench/lib/common.sh, the POST /sync loop, wrk over the GET routes, and the checks after the run.
#
# Settings (environment), besides those of bench/lib/common.sh (TREVOLO, STANDIN, SERVER_CPUS,
# ISOLATE, KEEP):
#   ROWS         activities put into the store before the run (10000)
#   ACTIVITIES   activities the stand-in serves (5)
#   CONNECTIONS  wrk connections (256); WRK_THREADS (4)
#   CLIENT_CPUS  taskset core list for wrk (default: no pinning)
#   WRK=0        no HTTP load, only the sync loop; SYNC_LOOP=0: no sync loop, only the load
#                (to tell which of the two a change of memory comes with)
set -euo pipefail

# shellcheck source=bench/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
HERE=$ROOT/bench/load
ROWS=${ROWS:-10000}
ACTIVITIES=${ACTIVITIES:-5}
CONNECTIONS=${CONNECTIONS:-256}
WRK_THREADS=${WRK_THREADS:-4}
CLIENT_CPUS=${CLIENT_CPUS:-}
WRK=${WRK:-1}
SYNC_LOOP=${SYNC_LOOP:-1}

check_tools() {
  require_tools wrk sqlite3 curl ss
  require_service 1
}

SYNC_LOOP_PID=
cleanup() {
  stop_sync_loop
  bench_cleanup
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
  stop_quietly "$SYNC_LOOP_PID"
  SYNC_LOOP_PID=
}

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
