#!/usr/bin/env python3
"""Peak memory of the built service while many clients read a very large activity page.

  unshare -rn python3 bench/http/large_pages.py build/trevolo [--rows 100000] [--clients 20]
      [--limit 100000] [--rate-mib 8]

A store of --rows activities is made in a temporary folder (the service creates the schema,
the rows are then written with Python's sqlite3), the service is started over it, and
--clients connections at once ask for GET /activities?limit=--limit, each reading its answer
at most --rate-mib MiB a second (so that the answers overlap, as behind slow links). Printed:
the idle resident size, the peak (VmHWM) above it, the time the reads took, how each answer
was framed, and the SHA-256 of the body (the same for every client, and the same for two
builds that answer the same bytes).

Runs in a private network namespace (unshare -rn, or root with unshare -n) so that port 8888
is certainly the service's; the service runs without credentials and never syncs here.
"""
import argparse
import hashlib
import json
import os
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time

from hostile_clients import PORT, status_kib  # the same /proc reading and port


def get(target, rate=None):
    """(head, body bytes as received) of one GET on a new connection, read until the close."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=60) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        parts = []
        began = time.monotonic()
        got = 0
        while True:
            chunk = s.recv(256 * 1024)
            if not chunk:
                break
            parts.append(chunk)
            got += len(chunk)
            if rate:
                ahead = got / rate - (time.monotonic() - began)
                if ahead > 0:
                    time.sleep(ahead)
    data = b"".join(parts)
    end = data.find(b"\r\n\r\n")
    return data[:end].decode("latin-1"), data[end + 4:]


def dechunk(raw):
    body, at = [], 0
    while True:
        line_end = raw.index(b"\r\n", at)
        size = int(raw[at:line_end], 16)
        if size == 0:
            if raw[line_end + 2:line_end + 4] != b"\r\n":
                raise ValueError("no end after the last chunk")
            return b"".join(body)
        body.append(raw[line_end + 2:line_end + 2 + size])
        at = line_end + 2 + size + 2


def start(binary, folder):
    env = {"PATH": "/usr/bin:/bin", "HOME": folder, "TZ": "UTC", "ROUTER_MODE": "release",
           "ACCESS_LOG": "off", "DATA_DIR": os.path.join(folder, "data")}
    out = open(os.path.join(folder, "out.log"), "ab")
    proc = subprocess.Popen([binary], cwd=folder, env=env, stdout=out, stderr=out)
    for _ in range(200):
        try:
            if get("/health")[1] == b"OK":
                return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("the service did not answer /health")


def stop(proc):
    proc.terminate()
    proc.wait(timeout=30)


def seed(db_path, rows):
    db = sqlite3.connect(db_path)
    base = 1767225600  # 2026-01-01 00:00:00 UTC
    kinds = ["running", "cycling", "lap_swimming", "trail_running", "walking"]

    def row(k):
        t = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(base - k * 7200))
        aid = 20000000000 + k
        return (aid, t, kinds[k % 5], 1800 + k % 3600, 5000.5 + k % 1000, 150 + k % 40,
                130 + k % 30, 200.25 + k % 100, 400 + k % 500, 5000 + k, 50.5 + k % 200,
                52.52 + (k % 100) / 1000, 13.405 + (k % 100) / 1000,
                f"data/activities/{aid}.fit", "fit", 40000 + k % 10000, 1, t, t)

    db.executemany(
        "INSERT INTO activities (activity_id, start_time, activity_type, duration, distance, "
        "max_heart_rate, avg_heart_rate, avg_power, calories, steps, elevation_gain, "
        "start_latitude, start_longitude, filename, file_type, file_size, downloaded, "
        "created_at, last_sync) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        (row(k) for k in range(rows)))
    db.commit()
    db.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--limit", type=int, default=100000)
    ap.add_argument("--rate-mib", type=float, default=8.0,
                    help="MiB a second each client reads at most (0: as fast as it can)")
    args = ap.parse_args()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory(prefix="trevolo-large-pages-") as folder:
        stop(start(binary, folder))  # the schema
        seed(os.path.join(folder, "data", "garmin.db"), args.rows)
        proc = start(binary, folder)
        time.sleep(1)
        idle = status_kib(proc.pid, "VmRSS")
        results = [None] * args.clients
        rate = args.rate_mib * 1024 * 1024 if args.rate_mib > 0 else None

        def client(i):
            results[i] = get(f"/activities?limit={args.limit}", rate)

        began = time.monotonic()
        threads = [threading.Thread(target=client, args=(i,)) for i in range(args.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - began
        peak = status_kib(proc.pid, "VmHWM")
        stop(proc)

        framing, digests = set(), set()
        for head, raw in results:
            chunked = "transfer-encoding: chunked" in head.lower()
            framing.add("chunked" if chunked else "content-length")
            body = dechunk(raw) if chunked else raw
            digests.add(hashlib.sha256(body).hexdigest())
        listed = len(json.loads(body))
        print(f"rows {args.rows}, limit {args.limit}, {args.clients} clients at "
              f"{args.rate_mib or 'unlimited'} MiB/s each")
        print(f"answer: {len(body)} bytes, {listed} activities, framing {sorted(framing)}, "
              f"sha256 {' '.join(sorted(digests))}")
        print(f"idle {idle / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, "
              f"peak above idle {(peak - idle) / 1024:.1f} MiB, reads took {took:.1f} s")


if __name__ == "__main__":
    main()
