#!/usr/bin/env python3
"""scripts/demo stopped in each way a person or a supervisor stops it: afterwards no process
that it started runs and its temporary folder is gone.

Each run of the demo gets a port of its own (DEMO_PORT), one that nothing listens on and that the
system hands out to no other socket meanwhile, so this test runs beside the others and never
meets another program on 8888.

usage: demo_stop_test.py DEMO_SCRIPT BUILD_DIR
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

DEMO, BUILD_DIR = sys.argv[1], sys.argv[2]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(DEMO)))
# `make demo` as a person runs it; its build step finds everything built.
MAKE_DEMO = 'make --no-print-directory -C "$ROOT" demo BUILD_DIR="$BUILD_DIR" JOBS=2'

READY = "Press Ctrl-C to stop both"


def as_from_a_terminal():
    """A child as a shell in a terminal starts it: default signal actions, its own session
    (so that the test can signal the whole process group, as a terminal's Ctrl-C does)."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(sig, signal.SIG_DFL)


def reserve_port():
    """A loopback port that nothing listens on and that the system gives to no other socket for
    a minute: one side of a connection to it closes first and leaves the port in TIME_WAIT, when
    only a program that binds it by number with SO_REUSEADDR (as trevolo does) may take it."""
    with socket.socket() as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        with socket.create_connection(("127.0.0.1", port)):
            accepted, _ = listener.accept()
            accepted.close()
    return port


def session_processes(sid):
    out = subprocess.run(["ps", "-o", "pid=,args=", "-s", str(sid)], capture_output=True,
                         text=True).stdout
    return [line.strip() for line in out.splitlines() if line.strip()]


def wait_for_text(path, text, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path, errors="replace") as f:
            if text in f.read():
                return True
        time.sleep(0.1)
    return False


def kill_service(proc, log):
    """SIGKILL to the demo's trevolo, as if it had crashed."""
    for line in session_processes(proc.pid):
        pid, args = line.split(None, 1)
        if args.split()[0].endswith("/trevolo"):
            os.kill(int(pid), signal.SIGKILL)
            return
    raise AssertionError("no trevolo process in the demo's session")


# name, shell command, when to act ("ready": once the demo waits for Ctrl-C; a number: seconds
# after the start), what to do, the demo's expected exit status (None: not checked), text that
# the output must hold ("{port}" stands for the demo's port), and (optionally) text that it
# must not.
CASES = [
    ("Ctrl-C in a terminal: SIGINT to the process group", "exec \"$DEMO\"", "ready",
     lambda p, log: os.killpg(p.pid, signal.SIGINT), 0, "removed "),
    ("SIGINT to the process group during the sync", "exec \"$DEMO\"", "Running a full sync",
     lambda p, log: os.killpg(p.pid, signal.SIGINT), 0, "removed "),
    # A supervisor or a script's `demo &` starts it with SIGINT ignored: only the two programs
    # react to the group's SIGINT, and the demo follows them.
    ("SIGINT to the process group, started with SIGINT ignored", "trap '' INT; exec \"$DEMO\"",
     "ready", lambda p, log: os.killpg(p.pid, signal.SIGINT), 0, "removed "),
    ("timeout -s INT", "exec timeout -s INT 8 \"$DEMO\"", None, None, 124, "removed "),
    ("make demo | tee log, then Ctrl-C", "\"$DEMO\" | tee \"$WORK/tee.log\"", "ready",
     lambda p, log: os.killpg(p.pid, signal.SIGINT), None, None),
    ("output closed early: | head", "\"$DEMO\" | head -n 15", None, None, 0, None),
    ("SIGTERM to the demo alone", "exec \"$DEMO\"", "ready",
     lambda p, log: os.kill(p.pid, signal.SIGTERM), 0, "removed "),
    ("the terminal closes: SIGHUP to the process group", "exec \"$DEMO\"", "ready",
     lambda p, log: os.killpg(p.pid, signal.SIGHUP), 0, "removed "),
    ("trevolo ends by itself", "exec \"$DEMO\"", "ready", kill_service, 1,
     "demo: trevolo ended unexpectedly (exit status 137)"),
    # make hands its SIGTERM to its recipe's process, which is the demo itself.
    ("SIGTERM to make demo alone", "exec " + MAKE_DEMO, "ready",
     lambda p, log: os.kill(p.pid, signal.SIGTERM), None, "removed "),
    ("make demo | head -3", MAKE_DEMO + ' | head -3; exit $((PIPESTATUS[0] | PIPESTATUS[1]))',
     None, None, 0, "Checking that port {port} is free", "Broken pipe"),
]


def run_case(name, command, when, action, want_status, want_text, banned_text=None):
    failures = []
    with tempfile.TemporaryDirectory(prefix="trevolo-demo-stop.") as work:
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp)
        log_path = os.path.join(work, "output.log")
        port = reserve_port()
        env = dict(os.environ, TMPDIR=tmp, DEMO=DEMO, WORK=work, BUILD_DIR=BUILD_DIR,
                   ROOT=ROOT, DEMO_ACTIVITIES="1", DEMO_PORT=str(port))
        if want_text is not None:
            want_text = want_text.replace("{port}", str(port))
        with open(log_path, "w") as log:
            proc = subprocess.Popen(["bash", "-c", command], stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT, env=env,
                                    preexec_fn=as_from_a_terminal, start_new_session=True)
        if action is not None:
            marker = READY if when == "ready" else when
            if not wait_for_text(log_path, marker, 60):
                failures.append("the demo never printed %r" % marker)
            else:
                time.sleep(0.3)
                action(proc, log_path)
        try:
            status = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            failures.append("the demo did not end within 60 s")
            os.killpg(proc.pid, signal.SIGKILL)
            status = proc.wait()
        # Whatever the demo started has had time to end by now.
        left = []
        for _ in range(50):
            left = session_processes(proc.pid)
            if not left:
                break
            time.sleep(0.1)
        if left:
            failures.append("processes left running: %s" % left)
            os.killpg(proc.pid, signal.SIGKILL)
        if os.listdir(tmp):
            failures.append("left in the temporary folder: %s" % os.listdir(tmp))
        if want_status is not None and status != want_status:
            failures.append("exit status %s, want %s" % (status, want_status))
        with open(log_path, errors="replace") as f:
            output = f.read()
        if want_text is not None and want_text not in output:
            failures.append("the output lacks %r" % want_text)
        if banned_text is not None and banned_text in output:
            failures.append("the output holds %r" % banned_text)
        if want_text is None or "unexpectedly" not in want_text:
            if "ended unexpectedly" in output:
                failures.append("the output says it ended unexpectedly")
        if failures:
            failures.append("output:\n" + output[-3000:])
    return failures


def main():
    failed = 0
    for case in CASES:
        started = time.monotonic()
        failures = run_case(*case)
        print("%s: %s (%.1f s)" % ("FAIL" if failures else "ok", case[0],
                                   time.monotonic() - started), flush=True)
        for failure in failures:
            print("  " + failure, flush=True)
        failed += bool(failures)
    print("%d of %d cases failed" % (failed, len(CASES)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
