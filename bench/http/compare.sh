#!/usr/bin/env bash
# The serving figures side by side with nginx, in one run, reproducible from this repository:
#
#   bench/http/compare.sh        (after `make` has built build/trevolo)
#
# What it does:
#   1. re-runs itself in a private network namespace (unshare -n, loopback only), so that
#      nothing else on the machine meets its ports and it meets nothing else;
#   2. has build/trevolo create its store, fills it with ROWS activities (sqlite3), starts it
#      again pinned to SERVER_CPUS, and saves its answers for every route as files;
#   3. serves those bytes with nginx (one worker per server core) on the same cores;
#   4. for each connection count and route, in ROUNDS rounds, loads trevolo and then nginx
#      with wrk pinned to CLIENT_CPUS (a warm-up, then DURATION measured), so that both see
#      the same machine within one run;
#   5. prints a Markdown table: requests per second and p99 of both, their ratios (mean over
#      the rounds), and trevolo's resident memory: idle after start, peak (VmHWM) over the
#      whole run, and idle again 10 s after the last burst.
#
# Routes: GET /health, GET /, GET /activities?limit=50, GET /activities?limit=1000 and
# GET /activities/:id. Settings (environment): SERVER_CPUS (6-14), CLIENT_CPUS (0-5),
# WRK_THREADS (6), CONNECTIONS ("64 256"), DURATION (6s), WARMUP (2s), ROUNDS (2),
# ROWS (1000), ROUTES (all: "health stats list50 list1000 one"), and TREVOLO, ISOLATE, KEEP of
# bench/lib/common.sh. wrk and nginx come from `scripts/install-deps --bench`, which the script
# runs first. Without root the namespace is a user namespace too (unshare -rn).
set -euo pipefail

SERVER_CPUS=${SERVER_CPUS:-6-14}
# shellcheck source=bench/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"
enter_bench "$@"
CLIENT_CPUS=${CLIENT_CPUS:-0-5}
WRK_THREADS=${WRK_THREADS:-6}
CONNECTIONS=${CONNECTIONS:-64 256}
DURATION=${DURATION:-6s}
WARMUP=${WARMUP:-2s}
ROUNDS=${ROUNDS:-2}
ROWS=${ROWS:-1000}
NGINX_PORT=8889

require_tools wrk nginx sqlite3 curl taskset
require_service 0
make_work compare
NGINX_STARTED=
cleanup() {
  [ -z "$NGINX_STARTED" ] || nginx -p "$WORK/nginx" -c nginx.conf -s stop 2>/dev/null || true
  bench_cleanup
}
trap cleanup EXIT

use_closed_remote
export ROUTER_MODE=release
fill_store

declare -A URL_PATH=([health]="/health" [stats]="/" [list50]="/activities?limit=50"
  [list1000]="/activities?limit=1000" [one]="/activities/$DETAIL_ID")
ROUTES=${ROUTES:-"health stats list50 list1000 one"}

start_trevolo
sleep 1
IDLE_RSS=$(rss_kib "$TREVOLO_PID")
mkdir -p "$WORK/nginx/html" "$WORK/nginx/logs" "$WORK/nginx/tmp"
for r in $ROUTES; do
  curl -s -o "$WORK/nginx/html/$r" "http://127.0.0.1:$PORT${URL_PATH[$r]}"
done

SERVER_CORES=$(taskset -c "$SERVER_CPUS" nproc)
# In a user namespace nginx cannot switch its workers to another user: they stay as it is.
USER_LINE=
in_user_namespace && USER_LINE="user root;"
cat > "$WORK/nginx/nginx.conf" <<CONF
$USER_LINE
worker_processes $SERVER_CORES;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  open_file_cache max=16;
  client_body_temp_path $WORK/nginx/tmp;
  proxy_temp_path $WORK/nginx/tmp;
  fastcgi_temp_path $WORK/nginx/tmp;
  uwsgi_temp_path $WORK/nginx/tmp;
  scgi_temp_path $WORK/nginx/tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/nginx/html;
    location = /health { default_type "text/plain; charset=utf-8"; }
    location / { default_type "application/json; charset=utf-8"; }
  }
}
CONF
# nginx workers may run as another user: let them read the files.
chmod 755 "$WORK" "$WORK/nginx" "$WORK/nginx/html"
chmod 644 "$WORK"/nginx/html/*
taskset -c "$SERVER_CPUS" nginx -p "$WORK/nginx" -c nginx.conf
NGINX_STARTED=1

# wrk's latency ("812.00us", "1.52ms", "2.01s") in microseconds.
to_us() {
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) print v; else if (t ~ /ms$/) print v * 1000; else if (t ~ /s$/) print v * 1000000; else print v
  }'
}

declare -A RPS P99
measure() {  # server route conns url
  taskset -c "$CLIENT_CPUS" wrk -t "$WRK_THREADS" -c "$3" -d "$WARMUP" "$4" >/dev/null
  local out
  out=$(timeout 120 taskset -c "$CLIENT_CPUS" wrk -t "$WRK_THREADS" -c "$3" -d "$DURATION" --latency "$4")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "warning: $1 $2 at $3 connections: $(grep -E 'Non-2xx|Socket errors' <<<"$out")" >&2
  fi
  RPS[$1,$2,$3]="${RPS[$1,$2,$3]:-} $(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
  P99[$1,$2,$3]="${P99[$1,$2,$3]:-} $(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
}

for conns in $CONNECTIONS; do
  for r in $ROUTES; do
    for _ in $(seq 1 "$ROUNDS"); do
      measure trevolo "$r" "$conns" "http://127.0.0.1:$PORT${URL_PATH[$r]}"
      measure nginx "$r" "$conns" "http://127.0.0.1:$NGINX_PORT/$r"
    done
  done
done
PEAK_RSS=$(hwm_kib "$TREVOLO_PID")
sleep 10
AFTER_RSS=$(rss_kib "$TREVOLO_PID")

mean() { awk '{ s = 0; for (i = 1; i <= NF; i++) s += $i; printf "%.0f", s / NF }' <<<"$1"; }

echo "## trevolo beside nginx ($(date -u +%Y-%m-%d), $(nproc) cores: servers on $SERVER_CPUS," \
  "wrk -t$WRK_THREADS on $CLIENT_CPUS, $ROUNDS rounds of $DURATION after $WARMUP warm-up, $ROWS activities)"
echo
echo "| route | conns | trevolo req/s | nginx req/s | ratio | trevolo p99 | nginx p99 | p99 ratio | bytes |"
echo "|---|---|---|---|---|---|---|---|---|"
for conns in $CONNECTIONS; do
  for r in $ROUTES; do
    t=$(mean "${RPS[trevolo,$r,$conns]}")
    n=$(mean "${RPS[nginx,$r,$conns]}")
    tp=$(mean "${P99[trevolo,$r,$conns]}")
    np=$(mean "${P99[nginx,$r,$conns]}")
    size=$(stat -c %s "$WORK/nginx/html/$r")
    awk -v r="$r" -v c="$conns" -v t="$t" -v n="$n" -v tp="$tp" -v np="$np" -v size="$size" 'BEGIN {
      printf "| %s | %s | %d | %d | %.2f | %.2f ms | %.2f ms | %.2f | %d |\n",
        r, c, t, n, t / n, tp / 1000, np / 1000, tp / np, size
    }'
  done
done
echo
echo "trevolo resident memory: idle $(mib "$IDLE_RSS") MiB, peak $(mib "$PEAK_RSS") MiB," \
  "10 s after the last burst $(mib "$AFTER_RSS") MiB"
