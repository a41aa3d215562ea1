#!/usr/bin/python3
"""Drives the dashboard in Debian's chromium, headless, and checks what a person would see.

    browser_check.py EXPECTED.json

EXPECTED.json (written by dashboard_browser_test) names the page's address and what the store
holds: {"url", "total", "types", "xss_id", "xss_type", "missing_id", "wall_id", "wall_text",
"after_sync_total", "failed_id"}. Exits 0 when every check passes, 1 with the reason otherwise.

Waits are conditions with generous time limits, never fixed sleeps.
"""
import json
import os
import re
import sys
import tempfile

from selenium import webdriver
from selenium.common.exceptions import (NoAlertPresentException, StaleElementReferenceException,
                                        TimeoutException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WAIT_SECONDS = 60


class CheckFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def start_browser(profile_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-extensions", "--disable-background-networking",
                "--disable-component-update", "--disable-default-apps", "--disable-sync",
                "--window-size=1400,1800", "--user-data-dir=" + profile_dir):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path="/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


def wait_for(driver, what, condition):
    try:
        # The page replaces what it redraws: an element read between two draws is stale, and
        # the condition is asked again.
        return WebDriverWait(driver, WAIT_SECONDS, poll_frequency=0.1,
                             ignored_exceptions=(StaleElementReferenceException,)).until(
                                 lambda d: condition(d))
    except TimeoutException:
        raise CheckFailed("timed out waiting for " + what)


# Reads run as one script in the page, so that a redraw cannot come between finding an
# element and reading it.
def text_of(driver, css):
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)


def series_types(driver):
    return sorted(driver.execute_script(
        "return [...document.querySelectorAll('#weekly-chart g.series')]"
        ".map((g) => g.dataset.type);"))


def row_ids(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#activities tbody tr')]"
        ".map((r) => r.dataset.activityId);")


def row_cells(driver, activity_id):
    return driver.execute_script(
        "const r = document.querySelector('#activities tbody tr[data-activity-id=\"' + arguments[0]"
        " + '\"]'); return r ? [...r.cells].map((c) => c.textContent) : null;", str(activity_id))


def no_alert(driver):
    try:
        alert = driver.switch_to.alert
        text = alert.text
        alert.dismiss()
        raise CheckFailed("a script ran and opened an alert: " + text)
    except NoAlertPresentException:
        pass


def sync_details(driver):
    return driver.execute_script(
        "return Object.fromEntries([...document.querySelectorAll('#sync-details-list > div')]"
        ".map((d) => [d.dataset.key, d.querySelector('dd').textContent]));")


def check_sync_details(driver, want):
    wait_for(driver, "the failures of the last sync",
             lambda d: str(want["failed_id"]) in (text_of(d, "#sync-failures tbody") or ""))
    details = sync_details(driver)
    check(re.fullmatch(r"ok, finished \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: 2 imported, 1 failed",
                       details.get("Last sync", "")), "last sync shown as %r" % details)
    check(details.get("Now") == "idle", "now shown as %r" % details.get("Now"))
    check(details.get("History") == "latest 100 only", "history shown as %r" % details)
    check(details.get("Back-off") == "not waiting", "back-off shown as %r" % details)
    check(details.get("Session") == "signed in", "session shown as %r" % details)
    check(text_of(driver, "#sync-times-note") == "Times in America/New_York",
          "zone note %r" % text_of(driver, "#sync-times-note"))
    failure = text_of(driver, "#sync-failures tbody tr")
    check("download failed" in failure and "404" in failure, "failure row %r" % failure)
    # The header's times have the same form.
    status = text_of(driver, "#sync-status")
    check(re.search(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", status), "header times %r" % status)


def run(driver, want):
    total = want["total"]
    driver.get(want["url"])
    wait_for(driver, "the page to load its data",
             lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "yes")
    no_alert(driver)

    # Counts of GET /.
    check(text_of(driver, "#count-total") == str(total),
          "stored count shows %r, not %d" % (text_of(driver, "#count-total"), total))
    check(text_of(driver, "#count-missing") == "0", "missing count is not 0")

    # Sync status of GET /sync/status, before any run.
    wait_for(driver, "the sync status",
             lambda d: "running" in d.find_element(By.ID, "sync-status").text.lower())

    # The weekly chart: one series per activity type, a legend entry for each.
    check(series_types(driver) == sorted(want["types"]),
          "weekly series %r, not %r" % (series_types(driver), sorted(want["types"])))
    legend = driver.execute_script(
        "return [...document.querySelectorAll('#weekly-legend .legend-label')]"
        ".map((e) => e.textContent);")
    check(sorted(legend) == sorted(want["types"]), "legend %r" % legend)
    check(len(driver.find_elements(By.CSS_SELECTOR, "#weekly-chart rect")) > 40,
          "the weekly chart has almost no bars")
    for measure in ("duration", "count", "distance"):
        driver.find_element(By.CSS_SELECTOR, '.switch button[data-measure="%s"]' % measure).click()
        wait_for(driver, "the chart to switch to " + measure, lambda d: "active" in d.find_element(
            By.CSS_SELECTOR, '.switch button[data-measure="%s"]' % measure).get_attribute("class"))
        check(series_types(driver) == sorted(want["types"]), "series lost after switching")

    # The table pages through the store, 25 rows at a time, newest first.
    first_page = row_ids(driver)
    check(len(first_page) == 25, "first page has %d rows" % len(first_page))
    check(text_of(driver, "#page-info") == "1–25 of %d" % total,
          "page info %r" % text_of(driver, "#page-info"))
    check(first_page[0] == str(want["xss_id"]), "newest activity is not first")
    driver.find_element(By.ID, "next").click()
    wait_for(driver, "the second page",
             lambda d: text_of(d, "#page-info") == "26–50 of %d" % total)
    second_page = row_ids(driver)
    check(len(second_page) == 25 and not set(second_page) & set(first_page),
          "the second page repeats the first")
    driver.find_element(By.ID, "last").click()
    last_from = (total - 1) // 25 * 25 + 1
    wait_for(driver, "the last page",
             lambda d: text_of(d, "#page-info") == "%d–%d of %d" % (last_from, total, total))
    check(driver.find_element(By.ID, "next").get_attribute("disabled") is not None,
          "next is not disabled on the last page")
    driver.find_element(By.ID, "first").click()
    wait_for(driver, "the first page again", lambda d: row_ids(d) == first_page)

    # An activity type made of markup is shown as text and runs nothing.
    cells = row_cells(driver, want["xss_id"])
    check(cells is not None, "the markup activity is not on the first page")
    check(cells[1] == want["xss_type"], "type cell shows %r" % cells[1])
    check(not driver.find_elements(By.TAG_NAME, "img"), "an <img> element was created")
    check(want["xss_type"] in legend, "the legend lost the markup type")
    no_alert(driver)

    # Missing FIT values are shown as missing, never as 255 or 65535.
    cells = row_cells(driver, want["missing_id"])
    for index in (2, 3, 4, 5, 6, 7, 8):  # duration .. ascent
        check(cells[index] == "–", "missing figure shown as %r (column %d)" % (cells[index], index))

    # start_time stands as stored, whatever the browser's zone.
    cells = row_cells(driver, want["wall_id"])
    check(cells[0] == want["wall_text"], "start shown as %r, not %r" % (cells[0], want["wall_text"]))
    check(cells[3].endswith(" km"), "distance %r is not in km" % cells[3])

    # One activity: its figures and its charts from the FIT file.
    driver.find_element(By.CSS_SELECTOR,
                        '#activities tbody tr[data-activity-id="%s"]' % want["wall_id"]).click()
    wait_for(driver, "the activity's charts",
             lambda d: len(d.find_elements(By.CSS_SELECTOR, "#series-charts svg.series-chart")) == 4)
    fields = sorted(s.get_attribute("data-field")
                    for s in driver.find_elements(By.CSS_SELECTOR, "#series-charts svg.series-chart"))
    check(fields == ["altitude", "heart_rate", "power", "speed"], "charts %r" % fields)
    for path in driver.find_elements(By.CSS_SELECTOR, "#series-charts path.series-line"):
        check(path.get_attribute("d").count("L") > 50, "a chart line is nearly empty")
    track = driver.find_elements(By.CSS_SELECTOR, "#track path.track-line")
    check(len(track) == 1 and track[0].get_attribute("d").count("L") > 50, "no track outline")
    check(not driver.find_element(By.ID, "detail").get_attribute("hidden"), "detail hidden")

    # Sync now: running, then the result, then the new counts.
    driver.find_element(By.ID, "sync-now").click()
    wait_for(driver, "the sync result",
             lambda d: "ok" in d.find_element(By.ID, "sync-result").get_attribute("class").split())
    check(text_of(driver, "#sync-result").startswith("Sync finished"),
          "sync result %r" % text_of(driver, "#sync-result"))
    wait_for(driver, "the counts after the sync",
             lambda d: text_of(d, "#count-total") == str(want["after_sync_total"]))
    wait_for(driver, "the status of the finished run",
             lambda d: "ok" in d.find_element(By.ID, "sync-status").text)
    no_alert(driver)

    # How the syncs stand: the last run with its time in the browser's zone and one form, the
    # history, the back-off, the session and the failed activity.
    check_sync_details(driver, want)

    # Not one console message of level error (script errors, CSP refusals, failed loads).
    errors = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
    check(not errors, "console errors: %r" % errors)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        want = json.load(f)
    # The page must not shift start times into the browser's zone: give it one far from UTC.
    os.environ["TZ"] = "America/New_York"
    with tempfile.TemporaryDirectory() as profile:
        driver = start_browser(profile)
        try:
            run(driver, want)
        except CheckFailed as e:
            print("FAILED: " + str(e))
            try:
                shot = os.path.join(os.path.dirname(sys.argv[1]), "failure.png")
                driver.save_screenshot(shot)
                print("screenshot: " + shot)
                print("console: %r" % driver.get_log("browser"))
            except Exception:  # the report matters more than the picture
                pass
            return 1
        finally:
            driver.quit()
    print("all dashboard checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
