#!/usr/bin/python3
"""Drives the dashboard in Debian's chromium, headless, and checks what a person would see.

    browser_check.py EXPECTED.json

EXPECTED.json (written by dashboard_browser_test) names the page's address and what the store
holds: {"url", "total", "types", "xss_id", "xss_type", "missing_id", "wall_id", "wall_text",
"wall_laps", "after_sync_total", "synced_named_id", "synced_name", "failed_id"}. Exits 0 when
every check passes, 1 with the reason otherwise.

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
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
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


def too_wide(driver):
    """The elements that reach past the window's right edge, for a failure message."""
    return driver.execute_script(
        "return [...document.querySelectorAll('body *')].filter((e) => "
        "e.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5 && "
        "!e.closest('.table-box, .chart, .laps-box')).slice(0, 8).map((e) => e.tagName + "
        "(e.id ? '#' + e.id : '') + '.' + e.className + ' ' + "
        "Math.round(e.getBoundingClientRect().right));")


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
    # The legend names the types in words, the key in the tooltip.
    legend = driver.execute_script(
        "return [...document.querySelectorAll('#weekly-legend .legend-label')]"
        ".map((e) => e.title);")
    check(sorted(legend) == sorted(want["types"]), "legend %r" % legend)
    words = driver.execute_script(
        "return [...document.querySelectorAll('#weekly-legend .legend-label')]"
        ".map((e) => e.textContent);")
    check("Lap swimming" in words and "Running" in words, "legend words %r" % words)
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
    check(cells[2] == want["xss_type"], "type cell shows %r" % cells[2])
    check(not driver.find_elements(By.TAG_NAME, "img"), "an <img> element was created")
    check(want["xss_type"] in legend, "the legend lost the markup type")
    no_alert(driver)

    # Missing FIT values are shown as missing, never as 255 or 65535.
    cells = row_cells(driver, want["missing_id"])
    for index in (3, 4, 5, 6, 7, 8, 9, 10):  # duration, distance, pace .. ascent
        check(cells[index] == "–", "missing figure shown as %r (column %d)" % (cells[index], index))

    # start_time stands as stored, whatever the browser's zone.
    cells = row_cells(driver, want["wall_id"])
    check(cells[0] == want["wall_text"], "start shown as %r, not %r" % (cells[0], want["wall_text"]))
    check(cells[4].endswith(" km"), "distance %r is not in km" % cells[4])
    # 2100 m in 600 s: 3.5 m/s, a pace of 4:46 per km; a ride at that speed is 12.6 km/h and a
    # swim 0:29 per 100 m.
    check(cells[5] == "4:46 /km", "pace %r" % cells[5])
    check(cells[2] == "Running" and cells[1] == "", "type or name cell %r" % cells[:3])
    paces = driver.execute_script(
        "return [...document.querySelectorAll('#activities tbody tr')].map((r) => "
        "[r.cells[2].title, r.cells[5].textContent]);")
    for key, pace in paces:
        if pace == "–":  # the activity whose file lacked every figure
            continue
        if key == "cycling":
            check(pace.endswith(" km/h"), "a ride's speed reads %r" % pace)
        if key == "lap_swimming":
            check(pace.endswith(" /100 m"), "a swim's pace reads %r" % pace)
        if key == "running":
            check(pace.endswith(" /km"), "a run's pace reads %r" % pace)

    # One activity: its figures and its charts from the FIT file.
    wall_row = '#activities tbody tr[data-activity-id="%s"]' % want["wall_id"]
    driver.find_element(By.CSS_SELECTOR, wall_row).click()
    wait_for(driver, "the activity's charts",
             lambda d: len(d.find_elements(By.CSS_SELECTOR, "#series-charts svg.series-chart")) == 4)
    fields = sorted(s.get_attribute("data-field")
                    for s in driver.find_elements(By.CSS_SELECTOR, "#series-charts svg.series-chart"))
    check(fields == ["altitude", "heart_rate", "power", "speed"], "charts %r" % fields)
    for path in driver.find_elements(By.CSS_SELECTOR, "#series-charts path.series-line"):
        check(path.get_attribute("d").count("L") > 50, "a chart line is nearly empty")
    track = driver.find_elements(By.CSS_SELECTOR, "#track path.track-line")
    check(len(track) == 1 and track[0].get_attribute("d").count("L") > 50, "no track outline")
    check(len(driver.find_elements(By.CSS_SELECTOR, "#track .track-start")) == 1 and
          len(driver.find_elements(By.CSS_SELECTOR, "#track .track-finish")) == 1,
          "the track has no start and finish marks")
    check(not driver.find_element(By.ID, "detail").get_attribute("hidden"), "detail hidden")
    check(driver.current_url.endswith("#activity/%s" % want["wall_id"]),
          "opening did not change the address: %s" % driver.current_url)
    axis = driver.execute_script(
        "return [...document.querySelectorAll('#series-charts svg[data-field=\"power\"] text')]"
        ".map((t) => t.textContent);")
    check("0:10" in axis and "0:00" in axis, "the time axis is not in h:mm: %r" % axis)

    # Its laps: one per two minutes of the file.
    wait_for(driver, "the laps table",
             lambda d: len(d.find_elements(By.CSS_SELECTOR, "#laps table.laps tbody tr")) ==
             want["wall_laps"])
    lap = driver.execute_script(
        "return [...document.querySelector('#laps tbody tr').cells].map((c) => c.textContent);")
    check(lap[0] == "1" and lap[1] == "0:02:00", "first lap %r" % lap)

    # The records it holds: the only run of a kilometre or more.
    wait_for(driver, "the records panel", lambda d: len(d.find_elements(
        By.CSS_SELECTOR, '#records-list a[href="#activity/%s"]' % want["wall_id"])) >= 1)
    wait_for(driver, "the activity's record in its panel",
             lambda d: "1 km" in (text_of(d, "#detail-records") or ""))

    # The cursor: pointing at one chart shows the time and value in every chart.
    chart = driver.find_element(By.CSS_SELECTOR, '#series-charts svg[data-field="heart_rate"]')
    ActionChains(driver).move_to_element(chart).perform()
    wait_for(driver, "the cursor in every chart", lambda d: d.execute_script(
        "return [...document.querySelectorAll('#series-charts line.cursor')]"
        ".every((l) => l.getAttribute('visibility') === 'visible');"))
    readouts = driver.execute_script(
        "return [...document.querySelectorAll('#series-charts .cursor-value')]"
        ".map((e) => e.textContent);")
    check(len(readouts) == 4 and all(":" in r for r in readouts), "cursor readouts %r" % readouts)
    check(any(r.endswith(" bpm") for r in readouts) and any(r.endswith(" km/h") for r in readouts),
          "cursor readouts without units %r" % readouts)

    # km/mi: the switch changes the paces and is kept across a reload.
    driver.find_element(By.CSS_SELECTOR, '#units button[data-units="mi"]').click()
    wait_for(driver, "paces in miles",
             lambda d: (row_cells(d, want["wall_id"]) or [""] * 6)[5] == "7:40 /mi")
    driver.find_element(By.ID, "detail-close").click()
    wait_for(driver, "the panel to close", lambda d: d.find_element(By.ID, "detail").get_attribute(
        "hidden") is not None)
    check("#activity" not in driver.current_url, "closing kept the address %s" % driver.current_url)
    driver.refresh()
    wait_for(driver, "the page to load again",
             lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "yes")
    wait_for(driver, "miles after the reload",
             lambda d: (row_cells(d, want["wall_id"]) or [""] * 6)[5] == "7:40 /mi")
    check(text_of(driver, "#units button.active") == "mi", "the unit switch forgot miles")
    driver.find_element(By.CSS_SELECTOR, '#units button[data-units="km"]').click()
    wait_for(driver, "paces in km",
             lambda d: (row_cells(d, want["wall_id"]) or [""] * 6)[5] == "4:46 /km")

    # The link and Back: opening pushes the address, Back closes the panel, the link opens it.
    driver.find_element(By.CSS_SELECTOR, wall_row).click()
    wait_for(driver, "the address of the activity",
             lambda d: d.current_url.endswith("#activity/%s" % want["wall_id"]))
    driver.back()
    wait_for(driver, "Back to close the panel", lambda d: d.find_element(
        By.ID, "detail").get_attribute("hidden") is not None)
    check("#activity" not in driver.current_url, "Back kept the address %s" % driver.current_url)
    driver.get(want["url"] + "#activity/%s" % want["missing_id"])
    wait_for(driver, "the linked activity", lambda d: d.find_element(
        By.TAG_NAME, "body").get_attribute("data-ready") == "yes" and not d.find_element(
        By.ID, "detail").get_attribute("hidden"))
    check(text_of(driver, "#detail-figures").count("Activity id") == 1 and
          str(want["missing_id"]) in text_of(driver, "#detail-figures"),
          "the link opened another activity: %r" % text_of(driver, "#detail-figures"))
    driver.find_element(By.ID, "detail-close").click()
    wait_for(driver, "the panel to close", lambda d: d.find_element(By.ID, "detail").get_attribute(
        "hidden") is not None)

    # Keyboard: Tab reaches the rows, Enter opens one, and focus is visible.
    driver.execute_script("document.activeElement.blur(); window.scrollTo(0, 0);")
    focused_row = None
    for _ in range(60):
        ActionChains(driver).send_keys(Keys.TAB).perform()
        focused_row = driver.execute_script(
            "const e = document.activeElement; return e && e.matches('#activities tbody tr') ?"
            " e.dataset.activityId : null;")
        if focused_row:
            break
    check(focused_row is not None, "Tab never reached a row of the table")
    outline = driver.execute_script("return getComputedStyle(document.activeElement).outlineStyle;")
    check(outline not in ("none", ""), "the focused row shows no focus (%r)" % outline)
    ActionChains(driver).send_keys(Keys.ENTER).perform()
    wait_for(driver, "Enter to open the row", lambda d: d.current_url.endswith(
        "#activity/%s" % focused_row) and not d.find_element(By.ID, "detail").get_attribute("hidden"))
    ActionChains(driver).send_keys(Keys.TAB).perform()
    check(driver.execute_script("return document.activeElement.tagName") in ("TR", "BUTTON", "A"),
          "Tab after the row went nowhere")

    # 360 px wide: no sideways scrolling, with the panel open too: the document is as wide as
    # the viewport (its client width, the window less a scroll bar).
    driver.set_window_size(360, 800)
    wait_for(driver, "the narrow layout", lambda d: d.execute_script("return window.innerWidth") <= 400)
    width = driver.execute_script(
        "return [document.documentElement.scrollWidth, document.documentElement.clientWidth];")
    check(width[0] == width[1], "at 360 px the document is %d wide in a %d wide window: %r" %
          (width[0], width[1], too_wide(driver)))
    driver.find_element(By.ID, "detail-close").click()
    width = driver.execute_script(
        "return [document.documentElement.scrollWidth, document.documentElement.clientWidth];")
    check(width[0] == width[1], "at 360 px the document is %d wide without the panel: %r" %
          (width[0], too_wide(driver)))
    driver.set_window_size(1400, 1800)
    driver.get(want["url"])
    wait_for(driver, "the page again",
             lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "yes")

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

    # The synced activities carry the listing's names (they are the oldest: the last page).
    driver.find_element(By.ID, "last").click()
    wait_for(driver, "the name of a synced activity",
             lambda d: (row_cells(d, want["synced_named_id"]) or [""] * 2)[1] == want["synced_name"])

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
