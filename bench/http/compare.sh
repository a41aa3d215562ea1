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
# ROWS (1000), ROUTES (all: "health stats list50 list1000 one"), TREVOLO (build/trevolo).
# Needs root for the namespace (or run it inside one and set TREVOLO_BENCH_NETNS=1).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${TREVOLO_BENCH_NETNS:-}" ]; then
  exec unshare -n env TREVOLO_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0"' "$0"
fi

TREVOLO=${TREVOLO:-$ROOT/build/trevolo}
SERVER_CPUS=${SERVER_CPUS:-6-14}
CLIENT_CPUS=${CLIENT_CPUS:-0-5}
WRK_THREADS=${WRK_THREADS:-6}
CONNECTIONS=${CONNECTIONS:-64 256}
DURATION=${DURATION:-6s}
WARMUP=${WARMUP:-2s}
ROUNDS=${ROUNDS:-2}
ROWS=${ROWS:-1000}
PORT=8888
NGINX_PORT=8889

for tool in wrk nginx sqlite3 curl taskset; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps --bench)" >&2; exit 1; }
done
[ -x "$TREVOLO" ] || { echo "missing $TREVOLO: build it first (make)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/trevolo-compare.XXXXXX)
TREVOLO_PID=
NGINX_STARTED=
cleanup() {
  [ -n "$TREVOLO_PID" ] && kill "$TREVOLO_PID" 2>/dev/null && wait "$TREVOLO_PID" 2>/dev/null
  [ -n "$NGINX_STARTED" ] && nginx -p "$WORK/nginx" -c nginx.conf -s stop 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# The service never reaches the real remote service here: a closed local port stands in for it.
export DATA_DIR="$WORK/data" GARMIN_EMAIL=bench@example.invalid GARMIN_PASSWORD=bench
export GARMIN_BASE_URL=https://127.0.0.1:9 ROUTER_MODE=release LISTEN_ADDRESS=127.0.0.1:$PORT

start_trevolo() {
  (cd "$WORK" && exec taskset -c "$SERVER_CPUS" "$TREVOLO" >/dev/null 2>"$WORK/trevolo.err") &
  TREVOLO_PID=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$PORT/health" && return 0
    kill -0 "$TREVOLO_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "trevolo did not start:" >&2
  cat "$WORK/trevolo.err" >&2
  exit 1
}

stop_trevolo() {
  kill -TERM "$TREVOLO_PID"
  wait "$TREVOLO_PID" || true
  TREVOLO_PID=
}

rss_kib() { awk -v f="$1" '$1 == f":" {print $2}' "/proc/$TREVOLO_PID/status"; }

# The store: schema by the service itself, then ROWS activities.
start_trevolo
stop_trevolo
sqlite3 "$DATA_DIR/garmin.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $ROWS)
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
ONE_ID=$((20000000000 + ROWS / 2))

declare -A URL_PATH=([health]="/health" [stats]="/" [list50]="/activities?limit=50"
  [list1000]="/activities?limit=1000" [one]="/activities/$ONE_ID")
ROUTES=${ROUTES:-"health stats list50 list1000 one"}

start_trevolo
sleep 1
IDLE_RSS=$(rss_kib VmRSS)
mkdir -p "$WORK/nginx/html" "$WORK/nginx/logs" "$WORK/nginx/tmp"
for r in $ROUTES; do
  curl -s -o "$WORK/nginx/html/$r" "http://127.0.0.1:$PORT${URL_PATH[$r]}"
done

SERVER_CORES=$(taskset -c "$SERVER_CPUS" nproc)
cat > "$WORK/nginx/nginx.conf" <<CONF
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
PEAK_RSS=$(rss_kib VmHWM)
sleep 10
AFTER_RSS=$(rss_kib VmRSS)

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
echo "trevolo resident memory: idle $((IDLE_RSS / 1024)).$(( (IDLE_RSS % 1024) * 10 / 1024 )) MiB," \
  "peak $((PEAK_RSS / 1024)).$(( (PEAK_RSS % 1024) * 10 / 1024 )) MiB," \
  "10 s after the last burst $((AFTER_RSS / 1024)).$(( (AFTER_RSS % 1024) * 10 / 1024 )) MiB"
