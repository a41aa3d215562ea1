#!/usr/bin/env python3
"""Hostile clients against the built service, on loopback, bounded in count and time.

  unshare -rn python3 bench/http/hostile_clients.py build/trevolo [slow|partial|stopped|both] [N]

slow:    N connections (900 unless given) at a limit of 1024 open files, each sending its
         request head one byte a second; GET /health is timed every second for 45 s (past the
         30 s head limit). The service's connection cap at 1024 files depends on the CPUs it
         may use (about 1024 - 51 - 6 per CPU: 943 on 5 CPUs, 883 on 15), and the attack
         shows only with more clients than that: give N above it.
partial: 400 connections each sending a 1 MiB header less a little and, behind a complete
         head, 1 MiB less a byte of an announced 1 MiB body; the service's peak resident size
         (VmHWM) is read once they have all sent.
stopped: N connections (1 100 unless given) at a limit of 1024 open files, over a store of
         20 000 activities, each asking for GET /activities?limit=20000 (about 9 MB, sent as it
         is read) with a 4 KiB receive buffer and then reading nothing; GET /health is timed
         every second for 40 s (past the 30 s an answer may stand still at the cap) and the
         service's resident size printed beside it.
Runs in a private network namespace (unshare -rn, or root with unshare -n) so that port 8888
is certainly the service's; the service runs in a temporary folder without credentials.
"""
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

PORT = 8888


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return -1


def start(binary, folder, nofile=None):
    def limits():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    env = {"PATH": "/usr/bin:/bin", "HOME": folder, "TZ": "UTC", "ROUTER_MODE": "release",
           "DATA_DIR": os.path.join(folder, "data")}
    out = open(os.path.join(folder, "out.log"), "wb")
    err = open(os.path.join(folder, "err.log"), "wb")
    proc = subprocess.Popen([binary], cwd=folder, env=env, stdout=out, stderr=err,
                            preexec_fn=limits)
    for _ in range(100):
        if health_time(2.0) is not None:
            return proc
        time.sleep(0.1)
    proc.kill()
    raise SystemExit("the service did not answer /health")


def health_time(limit):
    """Seconds until GET /health is answered on a new connection, or None past limit."""
    began = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=limit) as s:
            s.settimeout(limit)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            if data.endswith(b"\r\n\r\nOK"):
                return time.monotonic() - began
    except OSError:
        pass
    return None


def still_open(conns):
    """How many of conns the service has not closed (nothing to read, no end of stream)."""
    count = 0
    for c in conns:
        try:
            c.setblocking(False)
            if c.recv(1) == b"":
                continue
        except BlockingIOError:
            count += 1
            continue
        except OSError:
            continue
    return count


def slow(binary, clients):
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    with tempfile.TemporaryDirectory() as folder:
        proc = start(binary, folder, nofile=1024)
        head = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 100000
        conns = []
        for _ in range(clients):
            try:
                c = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                c.setblocking(False)
                conns.append(c)
            except OSError:
                break
        print(f"slow: {len(conns)} connections opened")
        began = time.monotonic()
        sent = 0
        times = []
        while time.monotonic() - began < 45:
            for c in conns:
                try:
                    c.send(head[sent:sent + 1])
                except OSError:
                    pass
            sent += 1
            t = health_time(5.0)
            times.append(t)
            print(f"  t={time.monotonic() - began:5.1f} s  /health "
                  + (f"{t * 1000:7.1f} ms" if t is not None else "   no answer within 5 s"))
            time.sleep(max(0.0, began + sent - time.monotonic()))
        answered = [t for t in times if t is not None]
        print(f"slow: /health answered {len(answered)} of {len(times)} times; "
              f"slowest {max(answered) * 1000:.1f} ms" if answered else "slow: never answered")
        print(f"slow: {still_open(conns)} of the {len(conns)} slow connections still open")
        for c in conns:
            c.close()
        proc.terminate()
        proc.wait(timeout=20)


def partial(binary):
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    with tempfile.TemporaryDirectory() as folder:
        proc = start(binary, folder)
        before = status_kib(proc.pid, "VmRSS:")
        head = (b"POST /sync HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\nX-Big: "
                + b"h" * ((1 << 20) - 1024) + b"\r\n\r\n")
        body = b"b" * ((1 << 20) - 1)
        conns = []
        for _ in range(400):
            c = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            c.settimeout(5)
            try:
                c.sendall(head)
                c.sendall(body)
            except OSError:
                pass  # closed by the service meanwhile
            conns.append(c)
        time.sleep(2)
        peak = status_kib(proc.pid, "VmHWM:")
        open_now = still_open(conns)
        print(f"partial: 400 connections, each a 1 MiB head and 1 MiB less a byte of body; "
              f"resident before {before / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB; "
              f"{open_now} still open")
        print(f"  health with them open: {health_time(10.0)}")
        for c in conns:
            c.close()
        proc.terminate()
        proc.wait(timeout=20)


def stopped(binary, clients):
    from large_pages import seed  # the same store as the large-page benchmark's
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    with tempfile.TemporaryDirectory() as folder:
        proc = start(binary, folder)  # the schema
        proc.terminate()
        proc.wait(timeout=20)
        seed(os.path.join(folder, "data", "garmin.db"), 20000)
        proc = start(binary, folder, nofile=1024)
        conns = []
        for _ in range(clients):
            try:
                c = socket.socket()
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                c.settimeout(5)
                c.connect(("127.0.0.1", PORT))
                c.sendall(b"GET /activities?limit=20000 HTTP/1.1\r\nHost: x\r\n\r\n")
                conns.append(c)
            except OSError:
                break
        print(f"stopped: {len(conns)} connections asked for a large page and read nothing")
        began = time.monotonic()
        while time.monotonic() - began < 40:
            t = health_time(2.0)
            print(f"  t={time.monotonic() - began:5.1f} s  /health "
                  + (f"{t * 1000:7.1f} ms" if t is not None else "   no answer within 2 s")
                  + f"  resident {status_kib(proc.pid, 'VmRSS:') / 1024:.0f} MiB")
            time.sleep(1)
        print(f"stopped: peak resident {status_kib(proc.pid, 'VmHWM:') / 1024:.0f} MiB")
        for c in conns:
            c.close()
        proc.terminate()
        proc.wait(timeout=20)


def main():
    binary = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build/trevolo")
    which = sys.argv[2] if len(sys.argv) > 2 else "both"
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else (1100 if which == "stopped" else 900)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    if which in ("slow", "both"):
        slow(binary, clients)
    if which in ("partial", "both"):
        partial(binary)
    if which == "stopped":
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        stopped(binary, clients)


if __name__ == "__main__":
    main()
