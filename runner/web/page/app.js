// smdhost's status page: reads api/status every few seconds and api/history for the plots, and
// draws them with Chart.js. Text from the server goes in as text, never as markup.
"use strict";

const STATUS_EVERY_MS = 3000;
const PLOTS_EVERY_MS = 15000;
const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
                 "#7f7f7f", "#bcbd22", "#17becf", "#393b79", "#637939", "#843c39"];

const cards = new Map();  // data id -> {root, ...parts, chart}
let lastAnswer = null;
let historyKept = true;

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

async function getJson(url) {
  const reply = await fetch(url, {cache: "no-store", credentials: "same-origin"});
  const body = await reply.json();
  if (!reply.ok) throw new Error(body.error || reply.statusText);
  return body;
}

// Digits after the point that a scale calls for: 0.1 -> 1, 0.25 -> 2, 1 -> 0.
function decimals(scale) {
  for (let d = 0; d < 6; d++) {
    if (Math.abs(Math.round(scale * 10 ** d) - scale * 10 ** d) < 1e-9) return d;
  }
  return 6;
}

function shown(value, scale, unit) {
  if (value === null) return "–";
  const text = (value * scale).toFixed(decimals(scale));
  return unit ? `${text} ${unit}` : text;
}

function age(seconds) {
  if (seconds < 90) return `${seconds.toFixed(1)} s ago`;
  if (seconds < 5400) return `${Math.round(seconds / 60)} min ago`;
  return `${(seconds / 3600).toFixed(1)} h ago`;
}

// A line's state in the colours of a device's link: open or recovered as online, lost as offline.
function setState(node, state) {
  node.textContent = state;
  node.className = `state ${state === "open" || state === "recovered" ? "online" :
                            state === "lost" ? "offline" : state}`;
}

function showLines(lines) {
  const body = document.querySelector("#lines tbody");
  body.replaceChildren(...lines.map(line => {
    const row = element("tr");
    row.dataset.line = line.name;
    row.append(element("td", "", line.name), element("td", "", line.port));
    const state = element("td");
    setState(state, line.state);
    row.append(state, element("td", "", line.framing), element("td", "number", String(line.polls)),
               element("td", "number", String(line.errors)));
    return row;
  }));
}

function showAlarms(alarms) {
  document.getElementById("alarm-section").hidden = alarms.length === 0;
  document.getElementById("alarms").replaceChildren(...alarms.map(a => {
    const item = element("li", "",
        `data id ${a.data_id} ${a.key}${a.description ? ` (${a.description})` : ""}: ` +
        `value ${shown(a.value, a.scale, a.unit)}, threshold ${shown(a.threshold, a.scale, a.unit)}, ` +
        `level ${a.level}` +
        (a.since ? `, since ${a.since}` : ""));
    item.dataset.dataId = a.data_id;
    item.dataset.key = a.key;
    return item;
  }));
}

function makeCard(device) {
  const root = element("article", "device");
  root.dataset.dataId = device.data_id;
  const title = element("h3");
  const name = element("span", "", `data id ${device.data_id}`);
  const link = element("span", "state");
  title.append(name, link);
  const meta = element("p", "meta");
  const error = element("p", "meta error");
  const table = element("table", "channels");
  const head = element("tr");
  head.append(element("th", "", "channel"), element("th", "number", "value"),
              element("th", "number", "threshold"));
  const rows = element("tbody");
  table.append(element("thead"), rows);
  table.tHead.append(head);
  const plot = element("div", "plot");
  const canvas = element("canvas");
  canvas.dataset.drawnPoints = "0";
  plot.append(canvas);
  root.append(title, meta, error, element("div", "scroll"), plot);
  root.querySelector(".scroll").append(table);
  document.getElementById("devices").append(root);
  return {root, link, meta, error, rows, plot, canvas, chart: null};
}

function showDevice(card, device) {
  card.pollMs = device.poll_interval_ms;
  const link = device.link;
  card.root.dataset.link = link;
  card.link.textContent = link;
  card.link.className = `state ${link}`;
  const where = `${device.type}, line ${device.line}, slave ${device.slave}`;
  const record = device.record;
  card.meta.textContent = record
      ? `${where} · latest record ${record.time} (${age(record.age_s)}${record.restored ? ", from the history" : ""})`
      : `${where} · no record yet`;
  card.error.textContent = link === "offline" && device.last_error ? `last poll: ${device.last_error}` : "";
  card.root.classList.toggle("has-alarm", device.alarms.length > 0);
  card.rows.replaceChildren(...device.channels.map(c => {
    const row = element("tr", c.alarm ? "alarm" : "");
    row.dataset.key = c.key;
    row.dataset.alarm = String(c.alarm);
    const threshold = c.threshold ? `${shown(c.threshold.value, c.scale, c.unit)} (level ${c.threshold.level})` : "";
    row.append(element("td", "", c.key), element("td", "number value", shown(c.value, c.scale, c.unit)),
               element("td", "number", threshold));
    return row;
  }));
}

async function refreshStatus() {
  const updated = document.getElementById("updated");
  try {
    const status = await getJson("api/status");
    lastAnswer = new Date();
    historyKept = status.history;
    showLines(status.lines);
    showAlarms(status.alarms);
    let added = false;
    for (const device of status.devices) {
      if (!cards.has(device.data_id)) {
        cards.set(device.data_id, makeCard(device));
        added = true;
      }
      showDevice(cards.get(device.data_id), device);
    }
    updated.dataset.state = "live";
    updated.textContent = `updated ${lastAnswer.toLocaleTimeString()} · ${status.counters.polls} polls, ` +
                          `${status.alarms.length} active alarms`;
    if (added) refreshPlots();
  } catch (e) {
    updated.dataset.state = "stale";
    updated.textContent = lastAnswer
        ? `no answer since ${lastAnswer.toLocaleTimeString()}: ${e.message}`
        : `no answer: ${e.message}`;
  }
}

function timeLabel(ms, spanSeconds) {
  const d = new Date(ms);
  if (spanSeconds > 2 * 86400) return d.toLocaleDateString([], {month: "short", day: "numeric"});
  const options = spanSeconds > 20 * 60 ? {hour: "2-digit", minute: "2-digit"}
                                        : {hour: "2-digit", minute: "2-digit", second: "2-digit"};
  return d.toLocaleTimeString([], options);
}

// A series' points with a break (a null) wherever the history has no record for longer than
// gap ms, or three times its usual step, so that a unit that was silent or stopped shows as a gap,
// not as a line across it.
function withGaps(series, gap) {
  const steps = series.t.slice(1).map((t, k) => t - series.t[k]).sort((a, b) => a - b);
  if (steps.length > 0) gap = Math.max(gap, 3 * steps[Math.floor(steps.length / 2)]);
  const points = [];
  series.t.forEach((t, k) => {
    if (k > 0 && t - series.t[k - 1] > gap) points.push({x: (t + series.t[k - 1]) / 2, y: null});
    points.push({x: t, y: series.v[k] * series.scale});
  });
  return points;
}

// The plot starts at its first point when the history is shorter than the range asked for.
function drawPlot(card, history, asked, to, pollMs) {
  let from = to;
  for (const s of history.series) if (s.t.length > 0) from = Math.min(from, s.t[0]);
  from = Math.max(asked, Math.min(from, to - 60 * 1000));
  const span = (to - from) / 1000;
  // three polls missed, or three buckets' width when the server thinned the range
  const gap = Math.max(3 * pollMs, history.downsampled ? 6 * (to - asked) / history.max_points : 0);
  // hours from the rollups are drawn as their means, and the legend says so
  const label = history.source === "raw" ? "" : " (hourly mean)";
  card.plot.dataset.source = history.source;
  const datasets = history.series.map((s, i) => ({
    label: s.key + label,
    data: withGaps(s, gap),
    borderColor: COLOURS[i % COLOURS.length],
    backgroundColor: COLOURS[i % COLOURS.length],
    borderWidth: 1.5,
    pointRadius: 0,
  }));
  if (!card.chart) {
    card.chart = new Chart(card.canvas, {
      type: "line",
      data: {datasets},
      options: {
        animation: false,
        parsing: false,
        normalized: true,
        responsive: true,
        maintainAspectRatio: false,
        interaction: {mode: "nearest", intersect: false},
        scales: {
          x: {type: "linear", min: from, max: to,
              ticks: {maxTicksLimit: 6, callback: v => timeLabel(v, span)}},
          y: {ticks: {maxTicksLimit: 6}},
        },
        plugins: {legend: {position: "bottom", labels: {boxWidth: 10, font: {size: 10}}}},
      },
    });
  } else {
    card.chart.data.datasets = datasets;
    card.chart.options.scales.x.min = from;
    card.chart.options.scales.x.max = to;
    card.chart.options.scales.x.ticks.callback = v => timeLabel(v, span);
    card.chart.update("none");
  }
  // the points Chart.js laid out and drew the lines through (not the breaks), for whoever checks
  // the page
  let drawn = 0;
  card.chart.data.datasets.forEach((dataset, i) => {
    drawn += card.chart.getDatasetMeta(i).data.filter((_, k) => dataset.data[k].y !== null).length;
  });
  card.canvas.dataset.drawnPoints = String(drawn);
  card.root.dataset.drawnPoints = String(drawn);
}

async function refreshPlots() {
  const seconds = Number(document.getElementById("range").value);
  const to = Date.now();
  const from = to - seconds * 1000;
  for (const [dataId, card] of cards) {
    if (!historyKept || typeof Chart === "undefined") {
      card.plot.replaceChildren(element("p", "", historyKept
          ? "Plots need Chart.js, which smdhost could not read."
          : "No plots: this smdhost keeps no history."));
      continue;
    }
    const points = Math.max(100, Math.min(1000, Math.round(card.plot.clientWidth)));
    const query = new URLSearchParams({data_id: dataId, from: new Date(from).toISOString(),
                                       to: new Date(to).toISOString(), max_points: points});
    try {
      drawPlot(card, await getJson(`api/history?${query}`), from, to, card.pollMs);
      card.plot.dataset.error = "";
    } catch (e) {
      card.plot.dataset.error = e.message;
    }
  }
}

document.getElementById("range").addEventListener("change", refreshPlots);
refreshStatus();
setInterval(refreshStatus, STATUS_EVERY_MS);
setInterval(refreshPlots, PLOTS_EVERY_MS);
