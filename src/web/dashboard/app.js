// Trevolo dashboard: counts, sync, weekly chart, records, paged table and one activity's
// charts and laps. Every text that comes from the service is set with textContent, never as
// markup. An activity has a link of its own (#activity/ID); the page polls the sync status
// while it is visible and reloads what a finished run changed.
"use strict";

(function () {
  const PAGE_SIZE = 25;
  const SVG_NS = "http://www.w3.org/2000/svg";
  const COLORS = ["#1f6f8b", "#e07a1f", "#3a9d5d", "#8e5bd0", "#d64545", "#c9a227",
                  "#4a90d9", "#8a6d3b", "#d15ba0", "#5f7d8c"];
  // What a FIT file without the field leaves in the stored row.
  const INVALID_U8 = 255;
  const INVALID_U16 = 65535;
  const INVALID_U32 = 4294967295;
  const INVALID_DURATION_S = 4294967;  // 4294967295 ms, in whole seconds
  const METRES_PER_MILE = 1609.344;
  const METRES_PER_YARD = 0.9144;
  const UNITS_KEY = "trevolo.units";
  const POLL_MS = 10000;  // the sync status, while the page is visible

  const state = {
    total: 0,
    offset: 0,
    measure: "distance",
    weekly: [],
    selected: null,  // activity_id shown in the detail panel
    selectedActivity: null,  // its row, for redrawing in other units
    detailRequest: 0,
    units: "km",  // "km" or "mi", kept in localStorage
    records: null,  // GET /records
    lastStatus: null,  // the last GET /sync/status seen by the poll
    charts: [],  // the activity's line charts, for the shared cursor
  };

  // ---- small helpers ------------------------------------------------------------------------

  function $(id) { return document.getElementById(id); }

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function svg(tag, attrs) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
    return node;
  }

  function svgText(x, y, text, anchor) {
    const t = svg("text", { x: x, y: y, "text-anchor": anchor || "start" });
    t.textContent = String(text);
    return t;
  }

  function showError(message) { $("error").textContent = message; }

  async function getJson(path) {
    const response = await fetch(path, { headers: { Accept: "application/json" } });
    if (!response.ok) {
      const error = new Error(path + " answered " + response.status);
      error.status = response.status;
      try { error.body = await response.json(); } catch (e) { error.body = null; }
      throw error;
    }
    return response.json();
  }

  // ---- value forms --------------------------------------------------------------------------

  function isMissing(value, invalid) {
    return value === null || value === undefined || value === invalid || Number.isNaN(value);
  }

  function formatDuration(seconds) {
    if (isMissing(seconds, INVALID_DURATION_S) || seconds < 0) return null;
    const s = Math.floor(seconds);
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const r = s % 60;
    return h + ":" + String(m).padStart(2, "0") + ":" + String(r).padStart(2, "0");
  }

  // Distance as stored: centimetres.
  function formatDistanceCm(cm) {
    if (isMissing(cm, INVALID_U32) || cm < 0) return null;
    return formatMetres(cm / 100);
  }

  function formatMetres(m) {
    if (state.units === "mi") {
      if (m < METRES_PER_MILE / 10) return Math.round(m / METRES_PER_YARD) + " yd";  // below 0.1 mi
      return (m / METRES_PER_MILE).toFixed(2) + " mi";
    }
    if (Math.round(m) < 1000) return Math.round(m) + " m";
    return (m / 1000).toFixed(2) + " km";
  }

  // h:mm, for axes and totals.
  function formatHM(seconds) {
    const m = Math.round(seconds / 60);
    return Math.floor(m / 60) + ":" + String(m % 60).padStart(2, "0");
  }

  function formatMinSec(seconds) {
    const s = Math.round(seconds);
    return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
  }

  // How an activity type's speed is read: "pace" (min/km or min/mi) for running and walking,
  // "swim" (min/100 m or min/100 yd), else "speed" (km/h or mph).
  function speedForm(type) {
    const t = String(type || "");
    if (t.includes("swim")) return "swim";
    if (/run|walk|hik/.test(t)) return "pace";
    return "speed";
  }

  function speedUnit(form) {
    const mi = state.units === "mi";
    if (form === "pace") return mi ? "/mi" : "/km";
    if (form === "swim") return mi ? "/100 yd" : "/100 m";
    return mi ? "mph" : "km/h";
  }

  // metres per second in the type's form and the chosen units, or null.
  function formatSpeed(type, mps) {
    if (mps === null || mps === undefined || !(mps > 0) || !Number.isFinite(mps)) return null;
    const form = speedForm(type);
    const mi = state.units === "mi";
    if (form === "pace") return formatMinSec((mi ? METRES_PER_MILE : 1000) / mps) + " " + speedUnit(form);
    if (form === "swim") return formatMinSec((mi ? 100 * METRES_PER_YARD : 100) / mps) + " " + speedUnit(form);
    return (mi ? mps * 3600 / METRES_PER_MILE : mps * 3.6).toFixed(1) + " " + speedUnit(form);
  }

  // The average of a stored row: distance in centimetres over the timer duration.
  function rowSpeed(a) {
    if (isMissing(a.distance, INVALID_U32) || isMissing(a.duration, INVALID_DURATION_S)) return null;
    if (!(a.duration > 0) || !(a.distance > 0)) return null;
    return formatSpeed(a.activity_type, a.distance / 100 / a.duration);
  }

  // An activity type's key as words: "lap_swimming" reads "Lap swimming".
  function typeWords(type) {
    if (typeof type !== "string" || type === "") return "(no type)";
    const words = type.replace(/_/g, " ");
    return words.charAt(0).toUpperCase() + words.slice(1);
  }

  // The shorter form of the chart's axis: 0, 500 m, 2.5 km, 125 km.
  function formatAxisMetres(m) {
    if (m === 0) return "0";
    if (m < 1000) return Math.round(m) + " m";
    const km = m / 1000;
    return (km >= 10 ? String(Math.round(km)) : String(Math.round(km * 10) / 10)) + " km";
  }

  function formatInt(value, invalid, unit) {
    if (isMissing(value, invalid)) return null;
    return Math.round(value) + (unit ? " " + unit : "");
  }

  // start_time is the activity's own wall clock (marked Z in JSON): shown as it stands.
  function formatStart(text) {
    if (typeof text !== "string" || text.length < 19) return String(text);
    return text.slice(0, 10) + " " + text.slice(11, 19);
  }

  function formatHours(seconds) {
    const h = seconds / 3600;
    return h >= 10 ? Math.round(h) + " h" : h.toFixed(1) + " h";
  }

  function cell(row, text, numeric, extraClass) {
    const td = el("td", numeric ? "num" : "", text === null ? "–" : text);
    if (text === null) td.classList.add("missing");
    if (extraClass) td.classList.add(extraClass);
    row.appendChild(td);
    return td;
  }

  // ---- counts and sync ----------------------------------------------------------------------

  async function loadCounts() {
    const stats = await getJson("/");
    state.total = stats.total;
    $("count-total").textContent = String(stats.total);
    $("count-downloaded").textContent = String(stats.downloaded);
    $("count-missing").textContent = String(stats.missing);
  }

  function statusEntry(list, label, value) {
    const div = el("div");
    div.appendChild(el("dt", "", label));
    div.appendChild(el("dd", "", value));
    list.appendChild(div);
  }

  // ---- times of the service: one form, in the browser's zone --------------------------------

  // A real instant (the service writes them in UTC, "2026-12-21T10:15:07Z") as
  // "2026-12-21 11:15:07" in the browser's local zone; the page says which zone that is.
  function formatLocalTime(date) {
    const p = (n) => String(n).padStart(2, "0");
    return date.getFullYear() + "-" + p(date.getMonth() + 1) + "-" + p(date.getDate()) + " " +
      p(date.getHours()) + ":" + p(date.getMinutes()) + ":" + p(date.getSeconds());
  }

  function formatInstant(text) {
    if (typeof text !== "string") return "–";
    const date = new Date(text);
    return Number.isNaN(date.getTime()) ? text : formatLocalTime(date);
  }

  // The UTC times inside a status text ("next attempt after 2026-12-22T09:00:00Z") in the same
  // local form.
  function localizeTimes(text) {
    return String(text).replace(/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ/g, formatInstant);
  }

  function localZoneName() {
    try {
      return Intl.DateTimeFormat().resolvedOptions().timeZone || "local time";
    } catch (e) {
      return "local time";
    }
  }

  const STATUS_FIELDS = [
    ["running", "running", (v) => (v ? "yes" : "no")],
    ["last_result", "last result", (v) => (v === null ? "none yet" : String(v))],
    ["last_finished", "finished", formatInstant],
    ["last_imported", "imported", String],
    ["last_failed", "failed", String],
    ["next_scheduled", "next run", formatInstant],
    ["last_error", "error", localizeTimes],
  ];

  // GET /sync/status: how the synchronisation stands.
  async function loadSyncStatus() {
    const list = $("sync-status");
    let status;
    try {
      status = await getJson("/sync/status");
    } catch (e) {
      list.replaceChildren();
      statusEntry(list, "status", "unavailable");
      return null;
    }
    list.replaceChildren();
    for (const [key, label, format] of STATUS_FIELDS) {
      if (!(key in status)) continue;
      if (key === "last_error" && status[key] === null) continue;
      statusEntry(list, label, format(status[key]));
    }
    renderSyncDetails(status);
    return status;
  }

  function setSyncResult(text, kind) {
    const p = $("sync-result");
    p.textContent = text;
    p.className = "sync-result " + kind;
  }

  async function syncNow() {
    const button = $("sync-now");
    button.disabled = true;
    state.syncing = true;
    setSyncResult("Sync running…", "running");
    let statusPoll = setInterval(() => { loadSyncStatus().catch(() => {}); }, 2000);
    try {
      const response = await fetch("/sync", { method: "POST" });
      const time = formatLocalTime(new Date());
      if (response.ok) {
        setSyncResult("Sync finished at " + time, "ok");
      } else {
        setSyncResult("Sync failed at " + time + " (HTTP " + response.status + ")", "failed");
      }
    } catch (e) {
      setSyncResult("Sync failed: the service did not answer", "failed");
    } finally {
      clearInterval(statusPoll);
      button.disabled = false;
      state.syncing = false;
    }
    await refreshAll();
  }

  // ---- sync details: the run under way, history, back-off, session, failures -----------------

  const SESSION_NAMES = {
    signed_out: "not signed in",
    signed_in: "signed in",
    restored: "restored from the session file",
  };

  function progressText(p) {
    let text = p.done + " of " + p.found + " activities visited, " + p.imported + " imported, " +
      p.failed + " failed";
    if (p.page_start !== null && p.page_start !== undefined) {
      text += " (older page from " + p.page_start + ")";
    }
    return text;
  }

  function historyText(h) {
    if (!h) return "latest 100 only";
    return h.complete ? "complete" : "walking: next page from " + h.next_start;
  }

  let detailsPoll = null;

  function renderSyncDetails(status) {
    $("sync-times-note").textContent = "Times in " + localZoneName();
    const list = $("sync-details-list");
    list.replaceChildren();
    const entry = (label, value) => {
      const div = el("div");
      div.appendChild(el("dt", "", label));
      div.appendChild(el("dd", "", value));
      div.dataset.key = label;
      list.appendChild(div);
    };
    entry("Now", status.progress ? "syncing: " + progressText(status.progress)
                                 : (status.running ? "syncing" : "idle"));
    entry("Last sync", status.last_result === null || status.last_result === undefined
      ? "none yet"
      : status.last_result + ", finished " + formatInstant(status.last_finished) + ": " +
        status.last_imported + " imported, " + status.last_failed + " failed");
    entry("History", historyText(status.history));
    entry("Back-off", status.backoff_until ? "waiting until " + formatInstant(status.backoff_until)
                                           : "not waiting");
    entry("Session", SESSION_NAMES[status.session] || String(status.session));

    const failures = Array.isArray(status.failures) ? status.failures : [];
    const table = $("sync-failures");
    const body = table.tBodies[0];
    body.replaceChildren();
    for (const f of failures) {
      const tr = el("tr");
      tr.appendChild(el("td", "num", f.activity_id));
      tr.appendChild(el("td", "", localizeTimes(f.error)));
      body.appendChild(tr);
    }
    table.hidden = failures.length === 0;
    $("sync-failures-title").hidden = failures.length === 0;

    // While a sync runs (an hourly one too), its progress is followed every 2 seconds.
    if (status.running && detailsPoll === null) {
      detailsPoll = setInterval(() => { loadSyncStatus().catch(() => {}); }, 2000);
    } else if (!status.running && detailsPoll !== null) {
      clearInterval(detailsPoll);
      detailsPoll = null;
    }
  }

  // ---- weekly chart -------------------------------------------------------------------------

  // The Mondays of the last `weeks` weeks, the current one last, as "YYYY-MM-DD".
  function lastMondays(weeks) {
    const now = new Date();
    const today = Date.UTC(now.getFullYear(), now.getMonth(), now.getDate());
    const day = new Date(today).getUTCDay();  // 0 Sunday
    const monday = today - ((day + 6) % 7) * 86400000;
    const out = [];
    for (let i = weeks - 1; i >= 0; i--) {
      out.push(new Date(monday - i * 7 * 86400000).toISOString().slice(0, 10));
    }
    return out;
  }

  function measureOf(item) {
    if (state.measure === "duration") return item.duration;
    if (state.measure === "count") return item.count;
    return item.distance;
  }

  function formatMeasure(value, axis) {
    if (state.measure === "duration") return value === 0 && axis ? "0" : formatHM(value);
    if (state.measure === "count") return String(Math.round(value));
    return axis ? formatAxisMetres(value) : formatMetres(value);
  }

  // A round step for about five grid lines up to max.
  function niceStep(max) {
    const raw = max / 5;
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const f of [1, 2, 2.5, 5, 10]) if (raw <= f * power) return f * power;
    return 10 * power;
  }

  function drawWeekly() {
    const weeks = lastMondays(52);
    const index = new Map(weeks.map((w, i) => [w, i]));
    const totalsByType = new Map();
    for (const item of state.weekly) {
      if (!index.has(item.week)) {
        // A week the browser's calendar does not place among the last 52 (another zone).
        if (item.week > weeks[weeks.length - 1]) {
          weeks.push(item.week);
          index.set(item.week, weeks.length - 1);
        } else {
          continue;
        }
      }
      totalsByType.set(item.activity_type,
                       (totalsByType.get(item.activity_type) || 0) + measureOf(item));
    }
    // Types by volume, largest at the bottom of each bar.
    const types = [...new Set(state.weekly.map((i) => i.activity_type))]
      .sort((a, b) => (totalsByType.get(b) || 0) - (totalsByType.get(a) || 0) || (a < b ? -1 : 1));
    const color = new Map(types.map((t, i) => [t, COLORS[i % COLORS.length]]));
    const stacks = weeks.map(() => new Map());
    for (const item of state.weekly) {
      const i = index.get(item.week);
      if (i === undefined) continue;
      stacks[i].set(item.activity_type, measureOf(item));
    }
    let max = 0;
    for (const s of stacks) {
      let sum = 0;
      for (const v of s.values()) sum += v;
      max = Math.max(max, sum);
    }

    const W = 960, H = 272, left = 64, right = 8, top = 10, bottom = 40;
    const plotW = W - left - right, plotH = H - top - bottom;
    const root = svg("svg", { viewBox: "0 0 " + W + " " + H, role: "img",
                              "aria-label": "Weekly " + state.measure + " by activity type" });
    const step = max > 0 ? niceStep(max) : 1;
    const top_value = max > 0 ? Math.ceil(max / step) * step : 1;
    for (let v = 0; v <= top_value + 1e-9; v += step) {
      const y = top + plotH - (v / top_value) * plotH;
      root.appendChild(svg("line", { x1: left, x2: W - right, y1: y, y2: y, stroke: "#e3e6eb" }));
      root.appendChild(svgText(left - 6, y + 4, formatMeasure(v, true), "end"));
    }
    const slot = plotW / weeks.length;
    const barW = Math.max(2, slot * 0.72);
    for (const type of types) {
      const g = svg("g", { class: "series", fill: color.get(type) });
      g.dataset.type = type;
      weeks.forEach((week, i) => {
        const value = stacks[i].get(type);
        if (!value) return;
        let below = 0;
        for (const t of types) {
          if (t === type) break;
          below += stacks[i].get(t) || 0;
        }
        const y0 = top + plotH - (below / top_value) * plotH;
        const h = (value / top_value) * plotH;
        const rect = svg("rect", { x: left + i * slot + (slot - barW) / 2, y: y0 - h,
                                   width: barW, height: Math.max(h, 0.5) });
        const title = svg("title");
        title.textContent = week + " · " + typeWords(type) + ": " + formatMeasure(value);
        rect.appendChild(title);
        g.appendChild(rect);
      });
      root.appendChild(g);
    }
    weeks.forEach((week, i) => {
      if (i % 4 === 0) root.appendChild(svgText(left + i * slot + slot / 2, H - 20, week.slice(5), "middle"));
      // The first week of each year carries its year, and so does the chart's first week
      // unless a new year begins within its first weeks (the two labels would overlap).
      const newYear = i > 0 && week.slice(0, 4) !== weeks[i - 1].slice(0, 4);
      const soon = weeks.slice(1, 6).some((w) => w.slice(0, 4) !== weeks[0].slice(0, 4));
      if (newYear || (i === 0 && !soon)) {
        const year = svgText(left + i * slot + slot / 2, H - 4, week.slice(0, 4), "middle");
        year.setAttribute("class", "year-label");
        root.appendChild(year);
      }
    });
    if (types.length === 0) {
      root.appendChild(svgText(left + plotW / 2, top + plotH / 2, "No activities in the last 52 weeks", "middle"));
    }
    $("weekly-chart").replaceChildren(root);

    const legend = $("weekly-legend");
    legend.replaceChildren();
    for (const type of types) {
      const li = el("li", "legend-item");
      const swatch = svg("svg", { width: 12, height: 12, viewBox: "0 0 12 12" });
      swatch.appendChild(svg("rect", { width: 12, height: 12, rx: 2, fill: color.get(type) }));
      li.appendChild(swatch);
      const label = el("span", "legend-label", typeWords(type));
      label.title = type;
      li.appendChild(label);
      li.appendChild(el("span", "legend-total", formatMeasure(totalsByType.get(type) || 0)));
      legend.appendChild(li);
    }
  }

  async function loadWeekly() {
    state.weekly = await getJson("/summary/weekly?weeks=52");
    drawWeekly();
  }

  // ---- the table ----------------------------------------------------------------------------

  async function loadPage() {
    const list = await getJson("/activities?limit=" + PAGE_SIZE + "&offset=" + state.offset);
    const rows = list || [];
    const body = $("activities").tBodies[0];
    body.replaceChildren();
    for (const a of rows) {
      const tr = el("tr");
      tr.dataset.activityId = String(a.activity_id);
      tr.tabIndex = 0;
      if (a.activity_id === state.selected) tr.classList.add("selected");
      cell(tr, formatStart(a.start_time));
      cell(tr, "", false, "col-name");
      cell(tr, a.activity_type === "" ? null : typeWords(a.activity_type), false, "col-type");
      tr.cells[2].title = a.activity_type;
      cell(tr, formatDuration(a.duration), true);
      cell(tr, formatDistanceCm(a.distance), true);
      cell(tr, rowSpeed(a), true, "col-pace");
      cell(tr, formatInt(a.avg_heart_rate, INVALID_U8), true, "col-hr");
      cell(tr, formatInt(a.max_heart_rate, INVALID_U8), true, "col-more");
      cell(tr, formatInt(a.avg_power, INVALID_U16, "W"), true, "col-more");
      cell(tr, formatInt(a.calories, INVALID_U16), true, "col-more");
      cell(tr, formatInt(a.elevation_gain, INVALID_U16, "m"), true, "col-more");
      tr.addEventListener("click", () => openActivity(a, true));
      tr.addEventListener("keydown", (e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          openActivity(a, true);
        }
      });
      body.appendChild(tr);
    }
    state.pageRows = rows;
    const from = rows.length ? state.offset + 1 : 0;
    $("page-info").textContent = from + "–" + (state.offset + rows.length) + " of " + state.total;
    $("first").disabled = $("prev").disabled = state.offset === 0;
    $("next").disabled = $("last").disabled = state.offset + PAGE_SIZE >= state.total;
    loadNames(rows).catch(() => {});  // the names are extra: the table stands without them
  }

  // GET /activity-names for the rows shown.
  async function loadNames(rows) {
    if (!rows.length) return;
    const names = await getJson("/activity-names?ids=" + rows.map((a) => a.activity_id).join(","));
    for (const tr of $("activities").tBodies[0].rows) {
      const name = names[tr.dataset.activityId];
      if (typeof name === "string") tr.cells[1].textContent = name;
    }
  }

  function goTo(offset) {
    const lastPage = Math.max(0, Math.ceil(state.total / PAGE_SIZE) - 1) * PAGE_SIZE;
    state.offset = Math.min(Math.max(0, offset), lastPage);
    loadPage().catch((e) => showError("The list could not be loaded: " + e.message));
  }

  // ---- one activity -------------------------------------------------------------------------

  function figure(list, label, value) {
    list.appendChild(el("dt", "", label));
    const dd = el("dd", value === null ? "missing" : "", value === null ? "–" : value);
    list.appendChild(dd);
  }

  // One line chart of the activity's samples over time (t in seconds, tMax shared by every
  // chart so that the cursor stands at the same time in all of them).
  function lineChart(title, field, t, values, unit, tMax, format) {
    const W = 640, H = 130, left = 48, right = 8, top = 8, bottom = 22;
    const points = [];
    let min = Infinity, max = -Infinity;
    for (let i = 0; i < values.length; i++) {
      const v = values[i], x = t[i];
      if (v === null || x === null) continue;
      points.push([x, v]);
      min = Math.min(min, v);
      max = Math.max(max, v);
    }
    if (points.length < 2) return null;
    if (max === min) { max += 1; min -= 1; }
    const box = el("div", "series-chart-box");
    const head = el("h3", "", title + " (" + unit + ")");
    const readout = el("span", "cursor-value");
    head.appendChild(readout);
    box.appendChild(head);
    const root = svg("svg", { viewBox: "0 0 " + W + " " + H, class: "series-chart",
                              role: "img", "aria-label": title });
    root.dataset.field = field;
    const sx = (x) => left + (x / (tMax || 1)) * (W - left - right);
    const sy = (v) => top + (1 - (v - min) / (max - min)) * (H - top - bottom);
    for (const v of [min, (min + max) / 2, max]) {
      root.appendChild(svg("line", { x1: left, x2: W - right, y1: sy(v), y2: sy(v), stroke: "#e3e6eb" }));
      root.appendChild(svgText(left - 6, sy(v) + 4, Math.round(v * 10) / 10, "end"));
    }
    for (const [f, anchor] of [[0, "start"], [0.25, "middle"], [0.5, "middle"], [0.75, "middle"], [1, "end"]]) {
      root.appendChild(svgText(sx(tMax * f), H - 6, formatHM(tMax * f), anchor));
    }
    let d = "";
    let pen = false;
    for (let i = 0; i < values.length; i++) {
      if (values[i] === null || t[i] === null) { pen = false; continue; }
      d += (pen ? "L" : "M") + sx(t[i]).toFixed(1) + " " + sy(values[i]).toFixed(1);
      pen = true;
    }
    root.appendChild(svg("path", { d: d, fill: "none", stroke: "#1f6f8b", "stroke-width": 1.5,
                                   class: "series-line" }));
    const cursor = svg("line", { x1: 0, x2: 0, y1: top, y2: H - bottom, stroke: "#d64545",
                                 "stroke-width": 1, class: "cursor", visibility: "hidden" });
    const dot = svg("circle", { r: 3, cx: 0, cy: 0, fill: "#d64545", class: "cursor-dot",
                                visibility: "hidden" });
    root.appendChild(cursor);
    root.appendChild(dot);
    // The whole plot takes the pointer.
    const hit = svg("rect", { x: left, y: top, width: W - left - right, height: H - top - bottom,
                              fill: "transparent", class: "cursor-area" });
    root.appendChild(hit);
    box.appendChild(root);
    const chart = {
      box, root, points, readout,
      // The time under a pointer's x in the page.
      timeAt(clientX) {
        const r = root.getBoundingClientRect();
        const x = ((clientX - r.left) / r.width) * W;
        return Math.min(Math.max(0, ((x - left) / (W - left - right)) * tMax), tMax);
      },
      show(time) {
        // The sample nearest to `time` (points are in time order).
        let lo = 0, hi = points.length - 1;
        while (lo < hi) {
          const mid = (lo + hi) >> 1;
          if (points[mid][0] < time) lo = mid + 1; else hi = mid;
        }
        if (lo > 0 && time - points[lo - 1][0] < points[lo][0] - time) lo--;
        const [pt, pv] = points[lo];
        for (const n of [cursor, dot]) n.setAttribute("visibility", "visible");
        cursor.setAttribute("x1", sx(time));
        cursor.setAttribute("x2", sx(time));
        dot.setAttribute("cx", sx(pt));
        dot.setAttribute("cy", sy(pv));
        readout.textContent = " " + formatDuration(pt) + " · " + format(pv);
      },
      hide() {
        for (const n of [cursor, dot]) n.setAttribute("visibility", "hidden");
        readout.textContent = "";
      },
    };
    root.addEventListener("pointermove", (e) => {
      const time = chart.timeAt(e.clientX);
      for (const c of state.charts) c.show(time);
    });
    root.addEventListener("pointerleave", () => { for (const c of state.charts) c.hide(); });
    return chart;
  }

  function trackOutline(lat, lon) {
    const pts = [];
    for (let i = 0; i < lat.length; i++) {
      if (lat[i] !== null && lon[i] !== null) pts.push([lon[i], lat[i]]);
    }
    if (pts.length < 2) return null;
    let minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity;
    const midLat = pts.reduce((s, p) => s + p[1], 0) / pts.length;
    const kx = Math.cos((midLat * Math.PI) / 180);  // metres per degree shrink with latitude
    for (const p of pts) {
      minX = Math.min(minX, p[0] * kx); maxX = Math.max(maxX, p[0] * kx);
      minY = Math.min(minY, p[1]); maxY = Math.max(maxY, p[1]);
    }
    const S = 300, pad = 12;
    const span = Math.max(maxX - minX, maxY - minY) || 1e-6;
    const scale = (S - 2 * pad) / span;
    const offX = pad + ((S - 2 * pad) - (maxX - minX) * scale) / 2;
    const offY = pad + ((S - 2 * pad) - (maxY - minY) * scale) / 2;
    const box = el("div");
    box.appendChild(el("h3", "", "Track"));
    const root = svg("svg", { viewBox: "0 0 " + S + " " + S, class: "track-outline", role: "img",
                              "aria-label": "Track outline, start in green, finish in red" });
    const at = (p) => [offX + (p[0] * kx - minX) * scale, S - (offY + (p[1] - minY) * scale)];
    let d = "";
    pts.forEach((p, i) => {
      const [x, y] = at(p);
      d += (i ? "L" : "M") + x.toFixed(1) + " " + y.toFixed(1);
    });
    root.appendChild(svg("rect", { width: S, height: S, fill: "#f7f9fb", rx: 6 }));
    root.appendChild(svg("path", { d: d, fill: "none", stroke: "#e07a1f", "stroke-width": 2,
                                   "stroke-linejoin": "round", class: "track-line" }));
    const [fx, fy] = at(pts[pts.length - 1]);
    const [bx, by] = at(pts[0]);
    const finish = svg("circle", { cx: fx, cy: fy, r: 6, fill: "#d64545", stroke: "#fff",
                                   "stroke-width": 2, class: "track-finish" });
    finish.appendChild(svg("title")).textContent = "Finish";
    const start = svg("circle", { cx: bx, cy: by, r: 6, fill: "#1a7f37", stroke: "#fff",
                                  "stroke-width": 2, class: "track-start" });
    start.appendChild(svg("title")).textContent = "Start";
    root.appendChild(finish);
    root.appendChild(start);
    box.appendChild(root);
    return box;
  }

  // The laps table of GET /activities/:id/laps; null when the file has no laps.
  function lapsTable(laps, type) {
    if (!Array.isArray(laps) || laps.length === 0) return null;
    const swim = laps.some((l) => "lengths" in l);
    const table = el("table", "laps");
    const head = table.createTHead().insertRow();
    const columns = [["Lap", false], ["Time", true], ["Distance", true],
                     [speedForm(type) === "speed" ? "Speed" : "Pace", true], ["Avg HR", true],
                     ["Max HR", true], ["Power", true], ["Cadence", true], ["Ascent", true]];
    if (swim) columns.push(["Lengths", true], ["Stroke", false]);
    for (const [name, numeric] of columns) head.appendChild(el("th", numeric ? "num" : "", name));
    const body = table.createTBody();
    for (const lap of laps) {
      const tr = body.insertRow();
      cell(tr, String(lap.lap));
      cell(tr, lap.duration === null ? null : formatDuration(lap.duration), true);
      cell(tr, lap.distance === null ? null : formatMetres(lap.distance), true);
      cell(tr, formatSpeed(type, lap.avg_speed), true);
      cell(tr, formatInt(lap.avg_heart_rate), true);
      cell(tr, formatInt(lap.max_heart_rate), true);
      cell(tr, formatInt(lap.avg_power, undefined, "W"), true);
      cell(tr, formatInt(lap.avg_cadence), true);
      cell(tr, formatInt(lap.ascent, undefined, "m"), true);
      if (swim) {
        cell(tr, lap.lengths === null ? null : String(lap.lengths), true);
        cell(tr, lap.stroke === null ? null : typeWords(lap.stroke));
      }
    }
    const box = el("div", "laps-box");
    box.appendChild(table);
    return box;
  }

  // ---- records ------------------------------------------------------------------------------

  function effortName(r) {
    if (r.kind === "run") {
      if (r.distance === 21097.5) return "Half marathon";
      if (r.distance === 42195) return "Marathon";
      if (state.units === "mi") return (r.distance / METRES_PER_MILE).toFixed(2) + " mi";
      return r.distance / 1000 + " km";
    }
    return (r.seconds < 60 ? r.seconds + " s" : r.seconds / 60 + " min") + " power";
  }

  function effortValue(r) {
    if (r.kind === "run") {
      return formatDuration(r.time) + " · " + formatSpeed("running", r.distance / r.time);
    }
    return Math.round(r.watts) + " W";
  }

  function effortDate(r) {
    const date = new Date(r.start_time);
    return Number.isNaN(date.getTime()) ? String(r.start_time) : date.toLocaleDateString();
  }

  async function loadRecords() {
    state.records = await getJson("/records");
    drawRecords();
    if (state.selected !== null) drawActivityRecords(state.selected);
  }

  function drawRecords() {
    const list = $("records-list");
    list.replaceChildren();
    const data = state.records;
    const records = data && Array.isArray(data.records) ? data.records : [];
    for (const r of records) {
      const tr = list.insertRow();
      tr.dataset.kind = r.kind;
      cell(tr, effortName(r));
      cell(tr, effortValue(r), true);
      const td = cell(tr, "");
      const link = el("a", "", effortDate(r));
      link.href = "#activity/" + r.activity_id;
      td.appendChild(link);
    }
    const note = $("records-note");
    if (data && data.still_to_do > 0) {
      note.textContent = data.still_to_do + " earlier activities are still being looked at.";
    } else {
      note.textContent = records.length ? "" : "No records yet: runs with distance and rides with power set them.";
    }
  }

  // The records an activity holds, in its panel.
  function drawActivityRecords(activityId) {
    const list = $("detail-records");
    list.replaceChildren();
    const records = state.records && Array.isArray(state.records.records) ? state.records.records : [];
    for (const r of records) {
      if (r.activity_id !== activityId) continue;
      list.appendChild(el("li", "", "Record: " + effortName(r) + " in " + effortValue(r)));
    }
    list.hidden = list.children.length === 0;
  }

  // ---- one activity -------------------------------------------------------------------------

  function figure(list, label, value) {
    list.appendChild(el("dt", "", label));
    const dd = el("dd", value === null ? "missing" : "", value === null ? "–" : value);
    list.appendChild(dd);
  }

  function closeDetail() {
    $("detail").hidden = true;
    state.selected = null;
    state.selectedActivity = null;
    state.charts = [];
    state.detailRequest++;
    for (const tr of $("activities").tBodies[0].rows) tr.classList.remove("selected");
  }

  // push: the activity was opened here (not by its link), so its link becomes a new history
  // entry and Back closes it.
  async function openActivity(a, push) {
    if (push && location.hash !== "#activity/" + a.activity_id) {
      history.pushState({ activity: a.activity_id }, "", "#activity/" + a.activity_id);
    }
    state.selected = a.activity_id;
    state.selectedActivity = a;
    const request = ++state.detailRequest;
    for (const tr of $("activities").tBodies[0].rows) {
      tr.classList.toggle("selected", tr.dataset.activityId === String(a.activity_id));
    }
    const panel = $("detail");
    panel.hidden = false;
    const title = $("detail-title");
    title.textContent = typeWords(a.activity_type || "Activity") + " · " + formatStart(a.start_time);
    title.title = a.activity_type || "";
    const figures = $("detail-figures");
    figures.replaceChildren();
    figure(figures, "Duration", formatDuration(a.duration));
    figure(figures, "Distance", formatDistanceCm(a.distance));
    figure(figures, speedForm(a.activity_type) === "speed" ? "Avg speed" : "Avg pace", rowSpeed(a));
    figure(figures, "Avg heart rate", formatInt(a.avg_heart_rate, INVALID_U8, "bpm"));
    figure(figures, "Max heart rate", formatInt(a.max_heart_rate, INVALID_U8, "bpm"));
    figure(figures, "Avg power", formatInt(a.avg_power, INVALID_U16, "W"));
    figure(figures, "Calories", formatInt(a.calories, INVALID_U16, "kcal"));
    figure(figures, "Ascent", formatInt(a.elevation_gain, INVALID_U16, "m"));
    figure(figures, "Activity id", String(a.activity_id));
    drawActivityRecords(a.activity_id);
    getJson("/activity-names?ids=" + encodeURIComponent(a.activity_id)).then((names) => {
      const name = names[String(a.activity_id)];
      if (request === state.detailRequest && typeof name === "string") {
        title.textContent = name + " · " + typeWords(a.activity_type || "Activity") + " · " + formatStart(a.start_time);
      }
    }).catch(() => {});
    $("track").replaceChildren();
    $("track").hidden = true;
    $("detail-gpx").hidden = true;
    $("series-charts").replaceChildren();
    $("laps").replaceChildren();
    state.charts = [];
    const message = $("detail-message");
    message.textContent = "Loading the activity's file…";
    const base = "/activities/" + encodeURIComponent(a.activity_id);
    const lapsAnswer = getJson(base + "/laps").catch(() => null);
    let series;
    try {
      series = await getJson(base + "/series");
    } catch (e) {
      if (request !== state.detailRequest) return;
      const why = e.body && typeof e.body.error === "string" ? e.body.error : e.message;
      message.textContent = "No charts: " + why;
      return;
    }
    if (request !== state.detailRequest) return;  // another activity was opened meanwhile
    message.textContent = "";
    const t = series.t || [];
    let tMax = 0;
    for (const x of t) if (x !== null && x > tMax) tMax = x;
    const track = series.lat && series.lon ? trackOutline(series.lat, series.lon) : null;
    $("detail-charts").classList.toggle("no-track", !track);
    if (track) {
      $("track").appendChild(track);
      $("track").hidden = false;
      const gpx = $("detail-gpx");
      gpx.href = base + "/gpx";
      gpx.hidden = false;
    }
    const mi = state.units === "mi";
    const speedValue = (v) => (v === null ? null : mi ? (v * 3600) / METRES_PER_MILE : v * 3.6);
    const charts = [
      ["Heart rate", "heart_rate", "bpm", (v) => v, (v) => Math.round(v) + " bpm"],
      ["Speed", "speed", mi ? "mph" : "km/h", speedValue,
       (v) => v.toFixed(1) + (mi ? " mph" : " km/h")],
      ["Altitude", "altitude", "m", (v) => v, (v) => Math.round(v) + " m"],
      ["Power", "power", "W", (v) => v, (v) => Math.round(v) + " W"],
    ];
    for (const [title, field, unit, convert, format] of charts) {
      if (!series[field]) continue;
      const chart = lineChart(title, field, t, series[field].map(convert), unit, tMax, format);
      if (chart) {
        $("series-charts").appendChild(chart.box);
        state.charts.push(chart);
      }
    }
    if (!track && state.charts.length === 0) message.textContent = "The file holds no track or samples to draw.";
    const laps = lapsTable(await lapsAnswer, a.activity_type);
    if (request !== state.detailRequest) return;
    if (laps) $("laps").appendChild(laps);
    panel.scrollIntoView({ block: "nearest" });
  }

  // Opens the activity the address names (#activity/ID), or closes the panel.
  async function followAddress() {
    const m = /^#activity\/(-?\d+)$/.exec(location.hash);
    if (!m) {
      if (state.selected !== null) closeDetail();
      return;
    }
    const id = Number(m[1]);
    if (id === state.selected) return;
    try {
      openActivity(await getJson("/activities/" + m[1]), false);
    } catch (e) {
      showError("Activity " + m[1] + " could not be shown: " + e.message);
    }
  }

  // ---- units --------------------------------------------------------------------------------

  function setUnits(units) {
    state.units = units === "mi" ? "mi" : "km";
    try { localStorage.setItem(UNITS_KEY, state.units); } catch (e) { /* private mode */ }
    for (const b of document.querySelectorAll("#units button")) {
      b.classList.toggle("active", b.dataset.units === state.units);
      b.setAttribute("aria-pressed", String(b.dataset.units === state.units));
    }
  }

  function redrawForUnits() {
    drawWeekly();
    drawRecords();
    loadPage().catch((e) => showError("The list could not be loaded: " + e.message));
    if (state.selectedActivity) openActivity(state.selectedActivity, false);
  }

  // ---- staying current ----------------------------------------------------------------------

  // Every POLL_MS while the page is visible: the sync status; when a run has ended since the
  // last look, everything it may have changed.
  async function pollStatus() {
    if (document.visibilityState !== "visible") return;
    // Records of earlier activities are still being computed: they come in as they are found.
    if (state.records && state.records.still_to_do > 0) loadRecords().catch(() => {});
    const before = state.lastStatus;
    const status = await loadSyncStatus();
    if (!status) return;
    state.lastStatus = status;
    if (!before) return;
    const ended = (before.running && !status.running) ||
      (status.last_finished && status.last_finished !== before.last_finished);
    if (ended && !state.syncing) await refreshAll();
  }

  // ---- start --------------------------------------------------------------------------------

  async function refreshAll() {
    // All at once: the table does not wait for the figures above it.
    const page = loadPage().catch((e) => showError("The list could not be loaded: " + e.message));
    const results = await Promise.allSettled([loadCounts(), loadWeekly(), loadSyncStatus(), loadRecords()]);
    const failed = results.filter((r) => r.status === "rejected");
    if (failed.length) showError("Some figures could not be loaded: " + failed[0].reason.message);
    else showError("");
    if (results[2].status === "fulfilled" && results[2].value) state.lastStatus = results[2].value;
    await page;
    // The pager needs the count, which may have come after the page.
    const more = state.offset + PAGE_SIZE < state.total;
    $("next").disabled = $("last").disabled = !more;
    $("page-info").textContent = (state.pageRows && state.pageRows.length ? state.offset + 1 : 0) +
      "–" + (state.offset + (state.pageRows ? state.pageRows.length : 0)) + " of " + state.total;
  }

  function start() {
    let units = "km";
    try { units = localStorage.getItem(UNITS_KEY) || "km"; } catch (e) { /* private mode */ }
    setUnits(units);
    $("sync-now").addEventListener("click", () => { syncNow(); });
    $("first").addEventListener("click", () => goTo(0));
    $("prev").addEventListener("click", () => goTo(state.offset - PAGE_SIZE));
    $("next").addEventListener("click", () => goTo(state.offset + PAGE_SIZE));
    $("last").addEventListener("click", () => goTo(Number.MAX_SAFE_INTEGER));
    $("detail-close").addEventListener("click", () => {
      // Opened here: going back closes it and restores the address; opened by its link: the
      // address is set back to the page's own.
      if (history.state && history.state.activity === state.selected) {
        history.back();
      } else {
        history.replaceState(null, "", location.pathname + location.search);
        closeDetail();
      }
    });
    for (const b of document.querySelectorAll("#weekly .switch button")) {
      b.addEventListener("click", () => {
        state.measure = b.dataset.measure;
        for (const o of document.querySelectorAll("#weekly .switch button")) o.classList.toggle("active", o === b);
        drawWeekly();
      });
    }
    for (const b of document.querySelectorAll("#units button")) {
      b.addEventListener("click", () => {
        if (b.dataset.units === state.units) return;
        setUnits(b.dataset.units);
        redrawForUnits();
      });
    }
    window.addEventListener("popstate", () => { followAddress(); });
    window.addEventListener("hashchange", () => { followAddress(); });
    setInterval(() => { pollStatus().catch(() => {}); }, POLL_MS);
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") pollStatus().catch(() => {});
    });
    document.body.dataset.ready = "loading";
    refreshAll().then(() => followAddress()).finally(() => {
      document.body.dataset.ready = "yes";
      performance.mark("trevolo-drawn");
    });
  }

  document.addEventListener("DOMContentLoaded", start);
})();
