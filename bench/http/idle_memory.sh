#!/usr/bin/env bash
# Resident memory of the built service before, right after and 10 s after a burst of 256
# connections reading 1000-activity pages, over a store of ROWS activities (1000) filled as
# bench/lib/common.sh does. Runs in a private network namespace of its own.
#
#   bench/http/idle_memory.sh [binary (build/trevolo)] [seconds of load (10)]
#
# Settings (environment): ROWS, CLIENT_CPUS (taskset core list for wrk; default: no pinning) and
# those of bench/lib/common.sh (SERVER_CPUS, ISOLATE, KEEP).
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail

[ $# -lt 1 ] || TREVOLO=$(realpath "$1")
SECONDS_OF_LOAD=${2:-10}
# shellcheck source=bench/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"
enter_bench "$@"
ROWS=${ROWS:-1000}
CLIENT_CPUS=${CLIENT_CPUS:-}

require_tools wrk sqlite3 curl
require_service 0
make_work idle-memory
trap bench_cleanup EXIT

use_closed_remote
export ROUTER_MODE=release
fill_store
start_trevolo
sleep 2
echo "idle after start:        $(mib "$(rss_kib "$TREVOLO_PID")") MiB"
pinned "$CLIENT_CPUS" wrk -t4 -c256 -d"${SECONDS_OF_LOAD}s" "$API/activities?limit=1000" | grep Requests/sec
echo "right after the burst:   $(mib "$(rss_kib "$TREVOLO_PID")") MiB" \
  "(peak $(mib "$(hwm_kib "$TREVOLO_PID")") MiB)"
sleep 10
echo "10 s after the burst:    $(mib "$(rss_kib "$TREVOLO_PID")") MiB"
stop_trevolo
