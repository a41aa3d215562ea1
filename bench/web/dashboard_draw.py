#!/usr/bin/python3
"""The dashboard's first full draw at 100 000 stored activities, in Debian's chromium.

Starts build/trevolo on a fresh folder, fills its database with realistic rows from this script
(a program of its own, as sqlite3 would be), then loads /dashboard in headless chromium many
times and reads, with the Performance API, the time from navigation start to the mark the page
sets once the counts, the weekly chart, the records, the table and the sync status are drawn
("trevolo-drawn"). Prints the median and the slowest while the service's background pass over
the new rows (their records) is under way, and with --after also once it has finished.

The service listens on port 8888: run it in a private network namespace, e.g.
    unshare -rn sh -c 'ip link set lo up; bench/web/dashboard_draw.py build/trevolo'
"""

import argparse
import datetime as dt
import http.client
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

COLUMNS = ("activity_id, start_time, activity_type, duration, distance, max_heart_rate, "
           "avg_heart_rate, avg_power, calories, steps, elevation_gain, start_latitude, "
           "start_longitude, filename, file_type, file_size, downloaded")


def rows(n, seed=20240305):
    rnd = random.Random(seed)
    types = ["running"] * 9 + ["cycling"] * 4 + ["walking", "hiking", "lap_swimming"]
    # The newest a day ago, so that the weekly chart has a full year of bars.
    t = dt.datetime.now() - dt.timedelta(hours=5.5 * n + 24)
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


def get_json(target):
    conn = http.client.HTTPConnection("127.0.0.1", 8888, timeout=10)
    conn.request("GET", target)
    response = conn.getresponse()
    return json.loads(response.read())


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-extensions", "--window-size=1400,1800",
                "--user-data-dir=" + profile):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"),
                            options=options)


RESOURCES = {}  # path -> durations (ms) of its fetches during the draws


def draws(driver, url, count):
    times = []
    for _ in range(count):
        driver.get(url)
        WebDriverWait(driver, 60, poll_frequency=0.02).until(
            lambda d: d.execute_script("return document.body.dataset.ready") == "yes")
        mark = driver.execute_script(
            "const m = performance.getEntriesByName('trevolo-drawn'); "
            "return m.length ? m[0].startTime : null;")
        times.append(mark)
        for path, took in driver.execute_script(
                "return performance.getEntriesByType('resource').filter((e) => "
                "e.startTime < performance.getEntriesByName('trevolo-drawn')[0].startTime)"
                ".map((e) => [new URL(e.name).pathname, e.duration]);"):
            RESOURCES.setdefault(path, []).append(took)
    return times


def report_resources(label):
    print()
    print("%s: the requests of the draw (median ms)" % label)
    print()
    for path, took in sorted(RESOURCES.items(), key=lambda kv: -statistics.median(kv[1])):
        print("- `%s` %.1f" % (path, statistics.median(took)))
    RESOURCES.clear()
    print()


def report(label, times):
    print("| %s | %d | %.1f | %.1f |" % (label, len(times), statistics.median(times), max(times)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("binary", help="the built service, e.g. build/trevolo")
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--draws", type=int, default=15)
    ap.add_argument("--after", action="store_true",
                    help="also measure once the pass is over (about 18 s per 1 000 rows)")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="trevolo-bench-")
    db_path = os.path.join(work, "garmin.db")
    env = dict(os.environ, DB_PATH=db_path, DATA_DIR=work, ROUTER_MODE="release",
               ACCESS_LOG="off")
    # The rows are there before the service starts, as after an upgrade: its pass over them
    # (their records) begins at start-up.
    first = subprocess.Popen([os.path.abspath(args.binary)], cwd=work, env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            get_json("/")
            break
        except OSError:
            time.sleep(0.05)
    first.terminate()
    first.wait()
    other = sqlite3.connect(db_path)
    other.executemany("INSERT INTO activities (%s) VALUES (%s)" % (COLUMNS, ", ".join("?" * 17)),
                      rows(args.rows))
    other.commit()
    other.close()

    service = subprocess.Popen([os.path.abspath(args.binary)], cwd=work, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            for _ in range(200):
                try:
                    get_json("/health")
                    break
                except (OSError, ValueError):
                    time.sleep(0.05)
            url = "http://127.0.0.1:8888/dashboard"
            draws(driver, url, 2)  # the browser's own first start
            print("%d activities; time from navigation start to the full first draw, in ms"
                  % args.rows)
            print()
            print("| when | draws | median | slowest |")
            print("|---|---:|---:|---:|")
            during = draws(driver, url, args.draws)
            left = get_json("/records")["still_to_do"]
            report("during the records pass (%d still to do after)" % left, during)
            report_resources("during the pass")
            if args.after:
                while get_json("/records")["still_to_do"] > 0:
                    time.sleep(1)
                after = draws(driver, url, args.draws)
                report("after the pass", after)
                report_resources("after the pass")
        finally:
            driver.quit()
            service.terminate()
            service.wait()


if __name__ == "__main__":
    main()
