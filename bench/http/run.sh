#!/usr/bin/env bash
# Load test of the HTTP interface beside nginx serving the same bytes as static files.
#
#   bench/http/run.sh            (after `make` has built build/trevolo)
#
# What it does, in one run:
#   1. starts build/trevolo once on an empty data directory so that it creates the store, stops
#      it, and fills the store with ROWS activities (sqlite3);
#   2. starts build/trevolo (ROUTER_MODE=release, access log to /dev/null) pinned to the server
#      cores and measures GET /health, GET /, GET /activities?limit=50 and GET /activities/:id
#      with wrk pinned to the other cores, at each connection count;
#   3. saves the four answers as files, serves them with nginx on the same server cores (one
#      worker per core) and measures the same requests;
#   4. prints a Markdown table: requests per second, p50 and p99 latency, and trevolo's resident
#      memory idle and at its peak under load (VmRSS / VmHWM).
#
# Cores are split with taskset: SERVER_CPUS for trevolo or nginx (never both at once),
# CLIENT_CPUS for wrk. The defaults give a 15-core machine 9 server cores and 6 load cores.
# Port 8888 is fixed by the service and must be free; nginx listens on NGINX_PORT.
#
# Settings (environment): SERVER_CPUS (0-8), CLIENT_CPUS (9-14), WRK_THREADS (6),
# CONNECTIONS ("64 256"), DURATION (15s), ROWS (10000), NGINX_PORT (8889), TREVOLO (build/trevolo).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
TREVOLO=${TREVOLO:-$ROOT/build/trevolo}
SERVER_CPUS=${SERVER_CPUS:-0-8}
CLIENT_CPUS=${CLIENT_CPUS:-9-14}
WRK_THREADS=${WRK_THREADS:-6}
CONNECTIONS=${CONNECTIONS:-64 256}
DURATION=${DURATION:-15s}
ROWS=${ROWS:-10000}
NGINX_PORT=${NGINX_PORT:-8889}
PORT=8888

"$ROOT/scripts/install-deps" --bench
for tool in wrk nginx sqlite3 curl taskset; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps --bench)" >&2; exit 1; }
done
[ -x "$TREVOLO" ] || { echo "missing $TREVOLO: build it first (make)" >&2; exit 1; }
if curl -s -o /dev/null "http://127.0.0.1:$PORT/" || { command -v ss >/dev/null && ss -ltn "sport = :$PORT" | grep -q LISTEN; }; then
  echo "port $PORT is in use (another trevolo or a test run?)" >&2
  exit 1
fi

WORK=$(mktemp -d /tmp/trevolo-bench.XXXXXX)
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
export GARMIN_BASE_URL=https://127.0.0.1:9 ROUTER_MODE=release

start_trevolo() {
  (cd "$WORK" && exec taskset -c "$SERVER_CPUS" "$TREVOLO" >/dev/null 2>"$WORK/trevolo.err") &
  TREVOLO_PID=$!
  for _ in $(seq 1 100); do
    if grep -q "Server error" "$WORK/trevolo.err" || ! kill -0 "$TREVOLO_PID" 2>/dev/null; then
      break  # another program holds the port, or the service ended
    fi
    curl -s -o /dev/null "http://127.0.0.1:$PORT/health" && sleep 0.2 &&
      ! grep -q "Server error" "$WORK/trevolo.err" && return 0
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

# 1. The store: schema by the service itself, then ROWS activities.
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

# 2. trevolo.
declare -A URL_PATH=(
  [health]="/health" [index]="/" [list50]="/activities?limit=50" [detail]="/activities/$ONE_ID")
CASES="health index list50 detail"

start_trevolo
IDLE_RSS=$(awk '/^VmRSS/ {print $2}' "/proc/$TREVOLO_PID/status")
mkdir -p "$WORK/nginx/html" "$WORK/nginx/logs"
for c in $CASES; do
  curl -s -o "$WORK/nginx/html/$c" "http://127.0.0.1:$PORT${URL_PATH[$c]}"
done

declare -A RESULT
run_wrk() {  # server case conns url
  local out
  out=$(taskset -c "$CLIENT_CPUS" wrk -t "$WRK_THREADS" -c "$3" -d "$DURATION" --latency "$4")
  local rps p50 p99
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then rps="$rps (non-2xx!)"; fi
  RESULT[$1,$2,$3]="$rps | $p50 | $p99"
}

for conns in $CONNECTIONS; do
  for c in $CASES; do
    taskset -c "$CLIENT_CPUS" wrk -t "$WRK_THREADS" -c "$conns" -d 2s "http://127.0.0.1:$PORT${URL_PATH[$c]}" >/dev/null
    run_wrk trevolo "$c" "$conns" "http://127.0.0.1:$PORT${URL_PATH[$c]}"
  done
done
PEAK_RSS=$(awk '/^VmHWM/ {print $2}' "/proc/$TREVOLO_PID/status")
stop_trevolo

# 3. nginx with the same bytes, on the same cores.
SERVER_CORES=$(taskset -c "$SERVER_CPUS" nproc)
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes $SERVER_CORES;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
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
mkdir -p "$WORK/nginx/tmp"
# nginx workers may run as another user: let them read the files.
chmod 755 "$WORK" "$WORK/nginx" "$WORK/nginx/html"
chmod 644 "$WORK"/nginx/html/*
taskset -c "$SERVER_CPUS" nginx -p "$WORK/nginx" -c nginx.conf
NGINX_STARTED=1
for conns in $CONNECTIONS; do
  for c in $CASES; do
    taskset -c "$CLIENT_CPUS" wrk -t "$WRK_THREADS" -c "$conns" -d 2s "http://127.0.0.1:$NGINX_PORT/$c" >/dev/null
    run_wrk nginx "$c" "$conns" "http://127.0.0.1:$NGINX_PORT/$c"
  done
done

# 4. Report.
echo "## HTTP load ($(date -u +%Y-%m-%d), $(nproc) cores: server on $SERVER_CPUS, wrk -t$WRK_THREADS on $CLIENT_CPUS, $DURATION per case, $ROWS activities)"
echo
echo "| request | conns | trevolo req/s | p50 | p99 | nginx req/s | p50 | p99 | bytes |"
echo "|---|---|---|---|---|---|---|---|---|"
for conns in $CONNECTIONS; do
  for c in $CASES; do
    size=$(stat -c %s "$WORK/nginx/html/$c")
    echo "| GET ${URL_PATH[$c]} | $conns | ${RESULT[trevolo,$c,$conns]} | ${RESULT[nginx,$c,$conns]} | $size |"
  done
done
echo
echo "trevolo resident memory: idle $((IDLE_RSS / 1024)) MiB ($IDLE_RSS KiB), peak under load $((PEAK_RSS / 1024)) MiB ($PEAK_RSS KiB)"
