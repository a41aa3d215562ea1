#!/usr/bin/env python3
"""Latency of the read routes at 100 000 stored activities, through the built service.

Starts build/trevolo on a fresh folder, fills its database with realistic rows from this
script (a program of its own, as sqlite3 would be), then sends each request many times over
one keep-alive connection and prints the median and the 99th percentile per route:

- "kept": repeated requests while nothing is written (what a polling client sees);
- "after a write": each request follows a write by another program, so the service must
  read the store again (what the first client after a sync sees).

The service listens on port 8888: run it in a private network namespace, e.g.
    unshare -rn sh -c 'ip link set lo up; python3 bench/store/serve_bench.py build/trevolo'
"""

import argparse
import datetime as dt
import http.client
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

COLUMNS = ("activity_id, start_time, activity_type, duration, distance, max_heart_rate, "
           "avg_heart_rate, avg_power, calories, steps, elevation_gain, start_latitude, "
           "start_longitude, filename, file_type, file_size, downloaded")


def rows(n, seed=20240305):
    rnd = random.Random(seed)
    types = ["running"] * 9 + ["cycling"] * 4 + ["walking", "hiking", "lap_swimming"]
    t = dt.datetime(1990, 1, 4, 6, 30, 0)
    for i in range(n):
        t += dt.timedelta(hours=rnd.randint(2, 9), minutes=rnd.randint(0, 59))
        aid = 6_012_345_678 + i * 1_234
        duration = rnd.randint(900, 4 * 3600)
        max_hr = rnd.randint(150, 196)
        yield (aid, t.strftime("%Y-%m-%d %H:%M:%S"), rnd.choice(types), duration,
               duration * 290 * rnd.uniform(0.8, 1.2), max_hr, max_hr - rnd.randint(12, 45),
               rnd.choice([65535, rnd.randint(140, 330)]), duration // 5, 0,
               rnd.randint(0, 1800), 0, 0, "data/activities/%d.fit" % aid, "fit",
               rnd.randint(20_000, 400_000), 1)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("binary", help="the built service, e.g. build/trevolo")
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--requests", type=int, default=2000, help="per route, kept answers")
    ap.add_argument("--writes", type=int, default=100, help="per route, after a write")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="trevolo-bench-")
    db_path = os.path.join(work, "garmin.db")
    env = dict(os.environ, DB_PATH=db_path, DATA_DIR=work, ROUTER_MODE="release")
    service = subprocess.Popen([os.path.abspath(args.binary)], cwd=work, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        conn = None
        for _ in range(100):
            try:
                conn = http.client.HTTPConnection("127.0.0.1", 8888)
                conn.request("GET", "/health")
                conn.getresponse().read()
                break
            except OSError:
                conn = None
                time.sleep(0.05)
        if conn is None:
            sys.exit("the service did not answer on 127.0.0.1:8888")

        other = sqlite3.connect(db_path)
        other.executemany("INSERT INTO activities (%s) VALUES (%s)"
                          % (COLUMNS, ", ".join("?" * 17)), rows(args.rows))
        other.commit()
        middle = other.execute("SELECT activity_id FROM activities ORDER BY start_time DESC "
                               "LIMIT 1 OFFSET ?", (args.rows // 2,)).fetchone()[0]

        def get(target):
            start = time.perf_counter()
            conn.request("GET", target)
            response = conn.getresponse()
            body = response.read()
            elapsed = time.perf_counter() - start
            if response.status != 200:
                sys.exit("%s answered %d" % (target, response.status))
            return elapsed, len(body)

        routes = ["/", "/activities?limit=50", "/activities?limit=50&offset=90000",
                  "/activities/%d" % middle, "/activities?limit=1000"]
        print("%d rows; %d requests per route kept, %d after a write; one keep-alive "
              "connection; times in ms" % (args.rows, args.requests, args.writes))
        print()
        print("| request | bytes | kept: median | kept: p99 | after a write: median |"
              " after a write: p99 |")
        print("|---|---:|---:|---:|---:|---:|")
        for target in routes:
            get(target)
            kept = [get(target)[0] for _ in range(args.requests)]
            fresh = []
            for k in range(args.writes):
                other.execute("UPDATE daemon_config SET last_run = ?", (str(k),))
                other.commit()
                elapsed, size = get(target)
                fresh.append(elapsed)
            print("| `GET %s` | %d | %.3f | %.3f | %.3f | %.3f |" % (
                target, size, statistics.median(kept) * 1e3, percentile(kept, 0.99) * 1e3,
                statistics.median(fresh) * 1e3, percentile(fresh, 0.99) * 1e3))
        other.close()
    finally:
        service.terminate()
        service.wait()


if __name__ == "__main__":
    main()
