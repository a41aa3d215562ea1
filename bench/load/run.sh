#!/usr/bin/env bash
# Load run: wrk at 256 connections for 60 s over the GET routes (/health, /, /activities?limit=50,
# /activities/<id>, taken in turn) against a store of 10 000 activities, while POST /sync runs
# again and again against the stand-in remote service. Afterwards: requests per second, p50/p99,
# non-2xx answers and socket errors (both must be 0), whether the service survived (alive, then
# exit status 0 on SIGTERM), resident memory before and after, the store's integrity.
#
#   bench/load/run.sh                       (after `make`; uses build/trevolo)
#   TREVOLO=build-load/trevolo DURATION=60 bench/load/run.sh
#
# DURATION (60, seconds) and the settings of lib.sh.
# shellcheck source=bench/load/lib.sh
source "$(dirname "$0")/lib.sh"
enter_bench "$@"
DURATION=${DURATION:-60}

check_tools
make_work load
trap cleanup EXIT

start_standin
fill_store
start_trevolo
RSS_BEFORE=$(rss_kib "$TREVOLO_PID")
start_sync_loop
run_wrk "$DURATION"
ALIVE=no
kill -0 "$TREVOLO_PID" 2>/dev/null && ALIVE=yes
RSS_AFTER=$(rss_kib "$TREVOLO_PID")
HWM=$(hwm_kib "$TREVOLO_PID")
THREADS=$(threads_of "$TREVOLO_PID")
stop_sync_loop
stop_trevolo

echo "## Load: $(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "binary $TREVOLO; $CONNECTIONS connections, $WRK_THREADS wrk threads, ${DURATION} s, $ROWS rows + $ACTIVITIES from the stand-in"
wrk_figures
echo "alive_after_load $ALIVE"
echo "exit_status $TREVOLO_EXIT"
echo "rss_before_kib $RSS_BEFORE"
echo "rss_after_kib $RSS_AFTER"
echo "rss_peak_kib $HWM"
echo "threads_at_end $THREADS"
post_checks
echo "--- wrk"
cat "$WORK/wrk.txt"
echo "--- service stderr (last 5 lines)"
tail -n 5 "$WORK/trevolo.err"
