#!/usr/bin/env bash
# Soak run: the load of run.sh for 10 minutes, the service's resident memory (VmRSS from
# /proc/<pid>/status) sampled every 10 s into a CSV, and whether it stays flat: the mean of the
# first minute beside the mean of the last. Under a sanitizer build (TREVOLO=<asan build>/trevolo,
# ASAN_OPTIONS=detect_leaks=1) the LeakSanitizer report that SIGTERM's exit prints is shown.
#
#   bench/load/soak.sh
#   TREVOLO=build-load-asan/trevolo DURATION=180 ASAN_OPTIONS=detect_leaks=1 bench/load/soak.sh
#
# DURATION (600, seconds), SAMPLE (10, seconds), CSV (where to copy the samples; default: only
# the work folder) and the settings of lib.sh.
# shellcheck source=bench/load/lib.sh
source "$(dirname "$0")/lib.sh"
enter_bench "$@"
DURATION=${DURATION:-600}
SAMPLE=${SAMPLE:-10}

check_tools
make_work soak
trap cleanup EXIT

start_standin
fill_store
start_trevolo
SAMPLES=$WORK/soak.csv
echo "elapsed_s,rss_kib,hwm_kib,threads,open_fds,syncs_answered" >"$SAMPLES"
sample() {  # elapsed
  local fds
  fds=$(ls "/proc/$TREVOLO_PID/fd" 2>/dev/null | wc -l)
  echo "$1,$(rss_kib "$TREVOLO_PID"),$(hwm_kib "$TREVOLO_PID"),$(threads_of "$TREVOLO_PID"),$fds,$(wc -l <"$WORK/sync.status" 2>/dev/null || echo 0)" >>"$SAMPLES"
}
start_sync_loop
START=$(date +%s)
sample 0
run_wrk "$DURATION" &
WRK_PID=$!
while kill -0 "$WRK_PID" 2>/dev/null; do
  sleep "$SAMPLE"
  kill -0 "$TREVOLO_PID" 2>/dev/null || break
  kill -0 "$WRK_PID" 2>/dev/null && sample $(( $(date +%s) - START ))
done
wait "$WRK_PID" || true
ALIVE=no
kill -0 "$TREVOLO_PID" 2>/dev/null && ALIVE=yes
sample $(( $(date +%s) - START ))
stop_sync_loop
stop_trevolo
[ -n "${CSV:-}" ] && cp "$SAMPLES" "$CSV"

echo "## Soak: $(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "binary $TREVOLO; $CONNECTIONS connections, ${DURATION} s, RSS sampled every ${SAMPLE} s"
wrk_figures
echo "alive_after_load $ALIVE"
echo "exit_status $TREVOLO_EXIT"
# Flat memory: the first minute under load beside the last; the idle sample before the load and
# the one after it are left out.
awk -F, -v d="$DURATION" '
  NR == 1 || $1 == 0 || $1 >= d {next}
  $1 <= 60 {first += $2; nf++}
  $1 >= d - 60 {last += $2; nl++}
  {if ($2 > max) max = $2}
  END {
    if (nf == 0 || nl == 0) {print "memory not enough samples"; exit}
    printf "rss_first_minute_mean_kib %d\nrss_last_minute_mean_kib %d\nrss_max_kib %d\n", first / nf, last / nl, max
    printf "rss_change_percent %.1f\n", (last / nl - first / nf) * 100 / (first / nf)
  }' "$SAMPLES"
post_checks
echo "leak_reports $(grep -c 'ERROR: LeakSanitizer' "$WORK/trevolo.err" || true)"
echo "sanitizer_errors $(grep -c 'ERROR: AddressSanitizer\|runtime error:' "$WORK/trevolo.err" || true)"
echo "--- samples ($SAMPLES${CSV:+, copied to $CSV})"
cat "$SAMPLES"
echo "--- wrk"
cat "$WORK/wrk.txt"
echo "--- service stderr (last 40 lines)"
tail -n 40 "$WORK/trevolo.err"
