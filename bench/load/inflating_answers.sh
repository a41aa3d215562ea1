#!/usr/bin/env bash
# Peak memory of the service when the remote side answers with gzip that inflates far: the
# stand-in answers one export, then the listing, with 2 MB of gzip that inflate to 2 GiB of
# zeros. For each case: a fresh data folder, one POST /sync, then the service's peak resident
# size (VmHWM), what the run printed about it, and what is left in data/activities.
#
#   TREVOLO=build/trevolo bench/load/inflating_answers.sh
#
# Settings (environment): those of bench/lib/common.sh (TREVOLO, STANDIN, SERVER_CPUS, ISOLATE,
# KEEP).
set -euo pipefail

# shellcheck source=bench/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
enter_bench "$@"
require_tools curl
require_service 1
make_work inflating
trap bench_cleanup EXIT

# The stand-in's activities are the same for the same newest day.
NEWEST_DAY=2026-01-01
BOMB_ID=

# Starts the stand-in with the given fault options; sets the client's environment and BOMB_ID,
# the newest activity.
start_faulty_standin() {
  ACTIVITIES=3 start_standin --newest-date "$NEWEST_DAY" "$@"
  BOMB_ID=$(awk '/activities, newest first/ {getline; print $1; exit}' "$WORK/standin.log")
}

# One case: $1 its name, the rest the stand-in's options.
run_case() {
  local name=$1
  shift
  rm -rf "$WORK/data"
  start_faulty_standin "$@"
  : >"$WORK/trevolo.err"
  TREVOLO_OUT=$WORK/trevolo.out start_trevolo
  local idle status peak left
  idle=$(hwm_kib "$TREVOLO_PID")
  status=$(curl -s -o /dev/null -w '%{http_code}' -X POST --max-time 600 "$API/sync")
  peak=$(hwm_kib "$TREVOLO_PID")
  stop_trevolo
  stop_standin
  left=$(ls -A "$WORK/data/activities" 2>/dev/null | tr '\n' ' ' || true)
  printf '%s: POST /sync %s; peak resident %d MiB (%d MiB before the sync); data/activities: %s\n' \
    "$name" "$status" $((peak / 1024)) $((idle / 1024)) "${left:-empty}"
  grep -E '^(Error|Found|Synced|Starting|Sync completed)' "$WORK/trevolo.out" | sed 's/^/    /' || true
  grep -E 'Sync failed|sync' "$WORK/trevolo.err" | sed 's/^/    /' || true
}

start_faulty_standin
stop_standin
run_case "three good exports"
run_case "newest export inflates to 2 GiB" --inflating-export "$BOMB_ID"
run_case "listing inflates to 2 GiB" --inflating-listing
