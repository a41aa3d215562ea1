#!/bin/sh
# Resident memory of the built service before, right after and 10 s after a burst of 256
# connections reading 1000-activity pages. Runs in a private network namespace (needs
# unshare -rn or root), over the 1000-activity database of ../shared/bench/http_compare.py.
#
#   unshare -rn sh bench/http/idle_memory.sh build/trevolo [seconds of load]
set -eu
binary=$(realpath "${1:-build/trevolo}")
seconds=${2:-10}
compare=$(dirname "$0")/../../../shared/bench/http_compare.py
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ip link set lo up
python3 "$compare" --seed-db "$dir/garmin.db" --seed-only --bodies-dir "$dir/bodies" > /dev/null 2>&1
cd "$dir"
env DB_PATH="$dir/garmin.db" DATA_DIR="$dir" ROUTER_MODE=release "$binary" > "$dir/out.log" 2>&1 &
pid=$!
rss() { awk '/^VmRSS/ {printf "%.1f MiB", $2 / 1024}' "/proc/$pid/status"; }
sleep 2
echo "idle after start:        $(rss)"
wrk -t4 -c256 -d"${seconds}s" "http://127.0.0.1:8888/activities?limit=1000" | grep Requests/sec
echo "right after the burst:   $(rss) (peak $(awk '/^VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$pid/status"))"
sleep 10
echo "10 s after the burst:    $(rss)"
kill "$pid"
wait "$pid" || true
