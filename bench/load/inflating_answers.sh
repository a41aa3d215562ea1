#!/usr/bin/env bash
# Peak memory of the service when the remote side answers with gzip that inflates far: the
# stand-in answers one export, then the listing, with 2 MB of gzip that inflate to 2 GiB of
# zeros. For each case: a fresh data folder, one POST /sync, then the service's peak resident
# size (VmHWM), what the run printed about it, and what is left in data/activities.
#
#   TREVOLO=build/trevolo bench/load/inflating_answers.sh
#
# Settings (environment): TREVOLO (default build/trevolo), STANDIN (trevolo-standin beside it),
# ISOLATE (1: in a private network namespace, as bench/load/lib.sh), KEEP=1 keeps the work folder.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
TREVOLO=${TREVOLO:-$ROOT/build/trevolo}
case $TREVOLO in /*) ;; *) TREVOLO=$ROOT/$TREVOLO ;; esac
STANDIN=${STANDIN:-$(dirname "$TREVOLO")/trevolo-standin}
ISOLATE=${ISOLATE:-1}
API=http://127.0.0.1:8888

# In a private network namespace (loopback only) unless ISOLATE=0, as bench/load/lib.sh does.
if [ "$ISOLATE" = 1 ] && [ -z "${TREVOLO_LOAD_NETNS:-}" ]; then
  flags=-n
  [ "$(id -u)" = 0 ] || flags=-rn
  exec unshare $flags env TREVOLO_LOAD_NETNS=1 bash "$0" "$@"
fi
[ -n "${TREVOLO_LOAD_NETNS:-}" ] && ip link set lo up
for tool in curl; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$TREVOLO" ] || { echo "missing $TREVOLO: build it first" >&2; exit 1; }
[ -x "$STANDIN" ] || { echo "missing $STANDIN: build it first" >&2; exit 1; }

WORK=$(mktemp -d /tmp/trevolo-inflating-XXXXXX)
STANDIN_PID=
TREVOLO_PID=
cleanup() {
  [ -n "$TREVOLO_PID" ] && kill "$TREVOLO_PID" 2>/dev/null && wait "$TREVOLO_PID" 2>/dev/null
  [ -n "$STANDIN_PID" ] && kill "$STANDIN_PID" 2>/dev/null && wait "$STANDIN_PID" 2>/dev/null
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

# The stand-in's activities are the same for the same newest day.
NEWEST_DAY=2026-01-01
BOMB_ID=

# Starts the stand-in with the given fault options; sets the client's environment.
start_faulty_standin() {
  "$STANDIN" --port 0 --activities 3 --newest-date "$NEWEST_DAY" --ca-file "$WORK/ca.pem" \
    "$@" >"$WORK/standin.log" 2>&1 &
  STANDIN_PID=$!
  local _
  for _ in $(seq 100); do
    grep -q '^Serving' "$WORK/standin.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '^Serving' "$WORK/standin.log" || { cat "$WORK/standin.log" >&2; exit 1; }
  export GARMIN_BASE_URL=$(sed -n 's/^  GARMIN_BASE_URL=//p' "$WORK/standin.log")
  export SSL_CERT_FILE=$WORK/ca.pem GARMIN_EMAIL=demo@trevolo.example GARMIN_PASSWORD=trevolo-demo
  export DATA_DIR=$WORK/data
  unset DB_PATH
  BOMB_ID=$(awk '/activities, newest first/ {getline; print $1; exit}' "$WORK/standin.log")
}

stop_standin() {
  kill "$STANDIN_PID" 2>/dev/null || true
  wait "$STANDIN_PID" 2>/dev/null || true
  STANDIN_PID=
}

# One case: $1 its name, the rest the stand-in's options.
run_case() {
  local name=$1
  shift
  rm -rf "$WORK/data"
  start_faulty_standin "$@"
  (cd "$WORK" && exec "$TREVOLO") >"$WORK/trevolo.out" 2>"$WORK/trevolo.err" &
  TREVOLO_PID=$!
  local _
  for _ in $(seq 300); do
    [ "$(curl -s "$API/health" 2>/dev/null)" = OK ] && break
    sleep 0.1
  done
  local idle status peak left
  idle=$(hwm_kib "$TREVOLO_PID")
  status=$(curl -s -o /dev/null -w '%{http_code}' -X POST --max-time 600 "$API/sync")
  peak=$(hwm_kib "$TREVOLO_PID")
  kill -TERM "$TREVOLO_PID"
  wait "$TREVOLO_PID" || true
  TREVOLO_PID=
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
