// Trevolo dashboard: counts, sync, weekly chart, paged table and one activity's charts.
// Every text that comes from the service is set with textContent, never as markup.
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

  const state = {
    total: 0,
    offset: 0,
    measure: "distance",
    weekly: [],
    selected: null,  // activity_id shown in the detail panel
    detailRequest: 0,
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
    if (m < 1000) return Math.round(m) + " m";
    return (m / 1000).toFixed(2) + " km";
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

  function cell(row, text, numeric) {
    const td = el("td", numeric ? "num" : "", text === null ? "–" : text);
    if (text === null) td.classList.add("missing");
    row.appendChild(td);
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
    if (state.measure === "duration") return value === 0 && axis ? "0" : formatHours(value);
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

    const W = 960, H = 260, left = 64, right = 8, top = 10, bottom = 28;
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
        title.textContent = week + " · " + type + ": " + formatMeasure(value);
        rect.appendChild(title);
        g.appendChild(rect);
      });
      root.appendChild(g);
    }
    weeks.forEach((week, i) => {
      if (i % 4 !== 0) return;
      root.appendChild(svgText(left + i * slot + slot / 2, H - 8, week.slice(5), "middle"));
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
      li.appendChild(el("span", "legend-label", type === "" ? "(no type)" : type));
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
      if (a.activity_id === state.selected) tr.classList.add("selected");
      cell(tr, formatStart(a.start_time));
      cell(tr, a.activity_type === "" ? null : a.activity_type);
      cell(tr, formatDuration(a.duration), true);
      cell(tr, formatDistanceCm(a.distance), true);
      cell(tr, formatInt(a.avg_heart_rate, INVALID_U8), true);
      cell(tr, formatInt(a.max_heart_rate, INVALID_U8), true);
      cell(tr, formatInt(a.avg_power, INVALID_U16, "W"), true);
      cell(tr, formatInt(a.calories, INVALID_U16), true);
      cell(tr, formatInt(a.elevation_gain, INVALID_U16, "m"), true);
      tr.addEventListener("click", () => openActivity(a));
      body.appendChild(tr);
    }
    const from = rows.length ? state.offset + 1 : 0;
    $("page-info").textContent = from + "–" + (state.offset + rows.length) + " of " + state.total;
    $("first").disabled = $("prev").disabled = state.offset === 0;
    $("next").disabled = $("last").disabled = state.offset + PAGE_SIZE >= state.total;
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

  function lineChart(title, field, t, values, unit) {
    const W = 640, H = 130, left = 48, right = 8, top = 8, bottom = 22;
    const points = [];
    let min = Infinity, max = -Infinity, tMax = 0;
    for (let i = 0; i < values.length; i++) {
      const v = values[i], x = t[i];
      if (v === null || x === null) continue;
      points.push([x, v]);
      min = Math.min(min, v);
      max = Math.max(max, v);
      tMax = Math.max(tMax, x);
    }
    if (points.length < 2) return null;
    if (max === min) { max += 1; min -= 1; }
    const box = el("div", "series-chart-box");
    box.appendChild(el("h3", "", title + " (" + unit + ")"));
    const root = svg("svg", { viewBox: "0 0 " + W + " " + H, class: "series-chart",
                              role: "img", "aria-label": title });
    root.dataset.field = field;
    const sx = (x) => left + (x / (tMax || 1)) * (W - left - right);
    const sy = (v) => top + (1 - (v - min) / (max - min)) * (H - top - bottom);
    for (const v of [min, (min + max) / 2, max]) {
      root.appendChild(svg("line", { x1: left, x2: W - right, y1: sy(v), y2: sy(v), stroke: "#e3e6eb" }));
      root.appendChild(svgText(left - 6, sy(v) + 4, Math.round(v * 10) / 10, "end"));
    }
    for (const [f, anchor] of [[0, "start"], [0.5, "middle"], [1, "end"]]) {
      root.appendChild(svgText(sx(tMax * f), H - 6, formatDuration(tMax * f), anchor));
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
    box.appendChild(root);
    return box;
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
                              "aria-label": "Track outline" });
    let d = "";
    pts.forEach((p, i) => {
      const x = offX + (p[0] * kx - minX) * scale;
      const y = S - (offY + (p[1] - minY) * scale);
      d += (i ? "L" : "M") + x.toFixed(1) + " " + y.toFixed(1);
    });
    root.appendChild(svg("rect", { width: S, height: S, fill: "#f7f9fb", rx: 6 }));
    root.appendChild(svg("path", { d: d, fill: "none", stroke: "#e07a1f", "stroke-width": 2,
                                   "stroke-linejoin": "round", class: "track-line" }));
    box.appendChild(root);
    return box;
  }

  async function openActivity(a) {
    state.selected = a.activity_id;
    const request = ++state.detailRequest;
    for (const tr of $("activities").tBodies[0].rows) {
      tr.classList.toggle("selected", tr.dataset.activityId === String(a.activity_id));
    }
    const panel = $("detail");
    panel.hidden = false;
    $("detail-title").textContent = (a.activity_type || "Activity") + " · " + formatStart(a.start_time);
    const figures = $("detail-figures");
    figures.replaceChildren();
    figure(figures, "Duration", formatDuration(a.duration));
    figure(figures, "Distance", formatDistanceCm(a.distance));
    figure(figures, "Avg heart rate", formatInt(a.avg_heart_rate, INVALID_U8, "bpm"));
    figure(figures, "Max heart rate", formatInt(a.max_heart_rate, INVALID_U8, "bpm"));
    figure(figures, "Avg power", formatInt(a.avg_power, INVALID_U16, "W"));
    figure(figures, "Calories", formatInt(a.calories, INVALID_U16, "kcal"));
    figure(figures, "Ascent", formatInt(a.elevation_gain, INVALID_U16, "m"));
    figure(figures, "Activity id", String(a.activity_id));
    $("track").replaceChildren();
    $("series-charts").replaceChildren();
    const message = $("detail-message");
    message.textContent = "Loading the activity's file…";
    let series;
    try {
      series = await getJson("/activities/" + encodeURIComponent(a.activity_id) + "/series");
    } catch (e) {
      if (request !== state.detailRequest) return;
      const why = e.body && typeof e.body.error === "string" ? e.body.error : e.message;
      message.textContent = "No charts: " + why;
      return;
    }
    if (request !== state.detailRequest) return;  // another activity was opened meanwhile
    message.textContent = "";
    const t = series.t || [];
    const track = series.lat && series.lon ? trackOutline(series.lat, series.lon) : null;
    if (track) $("track").appendChild(track);
    const charts = [
      ["Heart rate", "heart_rate", "bpm", (v) => v],
      ["Speed", "speed", "km/h", (v) => (v === null ? null : v * 3.6)],
      ["Altitude", "altitude", "m", (v) => v],
      ["Power", "power", "W", (v) => v],
    ];
    let drawn = 0;
    for (const [title, field, unit, convert] of charts) {
      if (!series[field]) continue;
      const chart = lineChart(title, field, t, series[field].map(convert), unit);
      if (chart) {
        $("series-charts").appendChild(chart);
        drawn++;
      }
    }
    if (!track && drawn === 0) message.textContent = "The file holds no track or samples to draw.";
    panel.scrollIntoView({ block: "nearest" });
  }

  // ---- start --------------------------------------------------------------------------------

  async function refreshAll() {
    const results = await Promise.allSettled([loadCounts(), loadWeekly(), loadSyncStatus()]);
    const failed = results.filter((r) => r.status === "rejected");
    if (failed.length) showError("Some figures could not be loaded: " + failed[0].reason.message);
    else showError("");
    await loadPage().catch((e) => showError("The list could not be loaded: " + e.message));
  }

  function start() {
    $("sync-now").addEventListener("click", () => { syncNow(); });
    $("first").addEventListener("click", () => goTo(0));
    $("prev").addEventListener("click", () => goTo(state.offset - PAGE_SIZE));
    $("next").addEventListener("click", () => goTo(state.offset + PAGE_SIZE));
    $("last").addEventListener("click", () => goTo(Number.MAX_SAFE_INTEGER));
    $("detail-close").addEventListener("click", () => {
      $("detail").hidden = true;
      state.selected = null;
      state.detailRequest++;
      for (const tr of $("activities").tBodies[0].rows) tr.classList.remove("selected");
    });
    for (const b of document.querySelectorAll(".switch button")) {
      b.addEventListener("click", () => {
        state.measure = b.dataset.measure;
        for (const o of document.querySelectorAll(".switch button")) o.classList.toggle("active", o === b);
        drawWeekly();
      });
    }
    document.body.dataset.ready = "loading";
    refreshAll().finally(() => { document.body.dataset.ready = "yes"; });
  }

  document.addEventListener("DOMContentLoaded", start);
})();
