// smdhost's status page: reads api/status every few seconds (after the first time only the devices
// that changed), and api/history for the plots that are on screen: once, then only what is new.
// Text from the server goes in as text, never as markup.
"use strict";

const STATUS_EVERY_MS = 3000;
const PLOTS_EVERY_MS = 10000;
const OPEN_CARDS = 24;       // the cards shown whole; those after them shown as one line
const FETCHES_AT_ONCE = 4;   // history requests under way together
const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
                 "#7f7f7f", "#bcbd22", "#17becf", "#393b79", "#637939", "#843c39"];

const cards = new Map();  // data id -> card: {root, device, body parts once opened, plot's data}
let cursor = null;
let lastAnswer = null;
// The server's clock less the browser's, from the status's time: the plots' ranges are asked in
// the server's time, so that a browser whose clock is off still gets its history.
let serverAhead = 0;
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

// Every time on the page in one form, the browser's local time: "2026-12-19 01:17:44".
function clock(ms) {
  const d = new Date(ms);
  const two = n => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
         `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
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

function labelled(text, label, className) {
  const cell = element("td", className, text);
  cell.dataset.label = label;
  return cell;
}

function showLines(lines) {
  const body = document.querySelector("#lines tbody");
  body.replaceChildren(...lines.map(line => {
    const row = element("tr");
    row.dataset.line = line.name;
    const state = labelled("", "state");
    setState(state, line.state);
    row.append(labelled(line.name, "line", "name"), labelled(line.port, "port", "port"), state,
               labelled(line.framing, "framing"), labelled(String(line.polls), "polls", "number"),
               labelled(String(line.errors), "errors", "number"));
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
        (a.since ? `, since ${clock(Date.parse(a.since))}` : ""));
    item.dataset.dataId = a.data_id;
    item.dataset.key = a.key;
    return item;
  }));
}

// A card's head, always there; its body (channels and plot) is made the first time it opens, so
// that a few hundred collapsed cards cost a few nodes each.
function makeCard(device) {
  const root = element("article", "device");
  root.dataset.dataId = device.data_id;
  const details = element("details");
  const summary = element("summary");
  const title = element("h3");
  const link = element("span", "state");
  const headline = element("span", "headline");
  title.append(element("span", "", `data id ${device.data_id}`), link, headline);
  summary.append(title);
  const meta = element("p", "meta");
  const error = element("p", "meta error");
  details.append(summary, meta, error);
  root.append(details);
  const card = {root, details, link, headline, meta, error, device, rows: null, plot: null,
                canvas: null, chart: null, wanted: undefined, visible: false, series: null,
                fetching: false, fetchedAt: 0, noPlot: false};
  summary.addEventListener("click", () => { card.wanted = !details.open; });
  details.addEventListener("toggle", () => {
    if (details.open) openCard(card);
  });
  return card;
}

function openCard(card) {
  if (card.rows) return;
  const table = element("table", "channels");
  const head = element("tr");
  head.append(element("th", "", "channel"), element("th", "number", "value"),
              element("th", "number", "threshold"));
  card.rows = element("tbody");
  table.append(element("thead"), card.rows);
  table.tHead.append(head);
  card.plot = element("div", "plot");
  card.canvas = element("canvas");
  card.canvas.dataset.drawnPoints = "0";
  card.plot.append(card.canvas);
  const scroll = element("div", "scroll");
  scroll.append(table);
  card.details.append(scroll, card.plot);
  showChannels(card);
  plotsSeen.observe(card.plot);
}

function showChannels(card) {
  if (!card.rows) return;
  card.rows.replaceChildren(...card.device.channels.map(c => {
    const row = element("tr", c.alarm ? "alarm" : "");
    row.dataset.key = c.key;
    row.dataset.alarm = String(c.alarm);
    const threshold = c.threshold ? `${shown(c.threshold.value, c.scale, c.unit)} (level ${c.threshold.level})` : "";
    row.append(element("td", "", c.key), element("td", "number value", shown(c.value, c.scale, c.unit)),
               element("td", "number", threshold));
    return row;
  }));
}

function showDevice(card, device, answeredAt) {
  card.device = device;
  card.recordAt = device.record ? answeredAt - device.record.age_s * 1000 : null;
  const link = device.link;
  card.root.dataset.link = link;
  card.root.dataset.line = device.line;
  card.link.textContent = link;
  card.link.className = `state ${link}`;
  const first = device.channels[0];
  card.headline.textContent = first ? `${first.key} ${shown(first.value, first.scale, first.unit)}` : "";
  card.error.textContent = link === "offline" && device.last_error ? `last poll: ${device.last_error}` : "";
  card.root.classList.toggle("has-alarm", device.alarms.length > 0);
  showChannels(card);
}

function showMeta(card, now) {
  const device = card.device;
  const where = `${device.type}, line ${device.line}, slave ${device.slave}`;
  const record = device.record;
  card.meta.textContent = record
      ? `${where} · latest record ${clock(Date.parse(record.time))} ` +
        `(${age(Math.max(0, now - card.recordAt) / 1000)}${record.restored ? ", from the history" : ""})`
      : `${where} · no record yet`;
}

// The filter: data ids that start with the text or lines that contain it, and a state. Of the
// cards it shows, the first OPEN_CARDS are open unless the user closed one, and the rest closed
// unless the user opened one.
function applyFilter() {
  const text = document.getElementById("filter").value.trim().toLowerCase();
  const state = document.getElementById("state").value;
  let shownCards = 0;
  for (const card of cards.values()) {
    const d = card.device;
    const matches = (text === "" || String(d.data_id).startsWith(text) ||
                     d.line.toLowerCase().includes(text)) &&
                    (state === "" || (state === "alarm" ? d.alarms.length > 0 : d.link === state));
    card.root.hidden = !matches;
    if (!matches) continue;
    const open = card.wanted !== undefined ? card.wanted : shownCards < OPEN_CARDS;
    if (card.details.open !== open) card.details.open = open;
    shownCards++;
  }
  document.getElementById("shown").textContent =
      shownCards === cards.size ? `${cards.size} devices` : `${shownCards} of ${cards.size} devices`;
}

async function refreshStatus() {
  const updated = document.getElementById("updated");
  try {
    const status = await getJson(cursor ? `api/status?since=${encodeURIComponent(cursor)}` : "api/status");
    const now = Date.now();
    lastAnswer = now;
    serverAhead = Date.parse(status.time) - now;
    cursor = status.cursor;
    historyKept = status.history;
    showLines(status.lines);
    showAlarms(status.alarms);
    const list = document.getElementById("devices");
    let added = false;
    for (const device of status.devices) {
      let card = cards.get(device.data_id);
      if (!card) {
        card = makeCard(device);
        cards.set(device.data_id, card);
        list.append(card.root);
        added = true;
      }
      showDevice(card, device, now);
    }
    if (status.full) {
      // a whole answer (smdhost started again, perhaps with other devices) lists every device
      const listed = new Set(status.devices.map(d => d.data_id));
      for (const [dataId, card] of cards) {
        if (listed.has(dataId)) continue;
        if (card.plot) plotsSeen.unobserve(card.plot);
        card.root.remove();
        cards.delete(dataId);
      }
    }
    for (const card of cards.values()) showMeta(card, now);
    if (added || status.full || status.devices.length > 0) applyFilter();
    updated.dataset.state = "live";
    updated.textContent = `updated ${clock(now)} · ${status.counters.polls} polls, ` +
                          `${status.alarms.length} active alarms`;
  } catch (e) {
    updated.dataset.state = "stale";
    updated.textContent = lastAnswer
        ? `no answer since ${clock(lastAnswer)}: ${e.message}`
        : `no answer: ${e.message}`;
  }
}

function timeLabel(ms, spanSeconds) {
  if (spanSeconds > 2 * 86400) return clock(ms).slice(0, 10);
  return spanSeconds > 20 * 60 ? clock(ms).slice(11, 16) : clock(ms).slice(11);
}

// A series' points with a break (a null) wherever the history has no record for longer than
// gap ms, or three times its usual step, so that a unit that was silent or stopped shows as a gap,
// not as a line across it.
function withGaps(t, v, scale, gap) {
  const steps = t.slice(1).map((x, k) => x - t[k]).sort((a, b) => a - b);
  if (steps.length > 0) gap = Math.max(gap, 3 * steps[Math.floor(steps.length / 2)]);
  const points = [];
  t.forEach((x, k) => {
    if (k > 0 && x - t[k - 1] > gap) points.push({x: (x + t[k - 1]) / 2, y: null});
    points.push({x, y: v[k] * scale});
  });
  return points;
}

// The answer's points into the card's series: an answer from `from` on replaces what the card
// held from there (a record saved within the same millisecond as the last one held is not lost),
// and what fell out of the range goes.
function keep(card, history, from, oldest) {
  if (!card.series) {
    card.series = history.series.map(s => ({key: s.key, scale: s.scale, t: [], v: []}));
    card.downsampled = history.downsampled;
    card.maxPoints = history.max_points;
    card.source = history.source;
  }
  history.series.forEach((s, i) => {
    const mine = card.series[i];
    if (!mine || mine.key !== s.key) return;
    let cut = mine.t.length;
    while (cut > 0 && mine.t[cut - 1] >= from) cut--;
    let start = 0;
    while (start < cut && mine.t[start] < oldest) start++;
    mine.t = mine.t.slice(start, cut).concat(s.t);
    mine.v = mine.v.slice(start, cut).concat(s.v);
  });
}

// The plot starts at its first point when the history is shorter than the range asked for.
function drawPlot(card, asked, to) {
  let from = to;
  for (const s of card.series) if (s.t.length > 0) from = Math.min(from, s.t[0]);
  from = Math.max(asked, Math.min(from, to - 60 * 1000));
  const span = (to - from) / 1000;
  // a break after three polls missed, three buckets' width when the server thinned the range, or
  // three hours where the points are the rollups' hourly means (the legend says so)
  const gap = Math.max(3 * card.device.poll_interval_ms,
                       card.downsampled ? 6 * (to - asked) / card.maxPoints : 0,
                       card.source === "raw" ? 0 : 3 * 3600 * 1000);
  const label = card.source === "raw" ? "" : " (hourly mean)";
  card.plot.dataset.source = card.source;
  const datasets = card.series.map((s, i) => ({
    label: s.key + label,
    data: withGaps(s.t, s.v, s.scale, gap),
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

// The card's history: the whole range the first time, then from its last point on, until what
// it holds outgrows three times the points its width asked for: then the whole range again,
// thinned by the server, so that a plot left on screen for days stays as light as a new one.
async function refreshPlot(card) {
  if (!historyKept || typeof Chart === "undefined") {
    card.plot.replaceChildren(element("p", "", historyKept
        ? "Plots need Chart.js, which smdhost could not read."
        : "No plots: this smdhost keeps no history."));
    card.noPlot = true;
    return;
  }
  const range = Number(document.getElementById("range").value) * 1000;
  const to = Date.now() + serverAhead;
  const oldest = to - range;
  let from = oldest;
  const held = card.series ? Math.max(0, ...card.series.map(s => s.t.length)) : 0;
  if (card.series && card.range === range && held <= 3 * card.maxPoints) {
    for (const s of card.series) if (s.t.length > 0) from = Math.max(from, s.t[s.t.length - 1]);
  } else {
    card.series = null;
    card.range = range;
  }
  const points = Math.max(100, Math.min(1000, Math.round(card.plot.clientWidth)));
  const query = new URLSearchParams({data_id: card.device.data_id, from: new Date(from).toISOString(),
                                     to: new Date(Math.max(from, to)).toISOString(), max_points: points});
  card.fetching = true;
  try {
    const history = await getJson(`api/history?${query}`);
    if (card.range === range) {
      keep(card, history, from, oldest);
      drawPlot(card, oldest, to);
    }
    card.plot.dataset.error = "";
  } catch (e) {
    card.plot.dataset.error = e.message;
  } finally {
    card.fetching = false;
    card.fetchedAt = Date.now();
  }
}

// The plots on screen that are due, a few requests at a time, the longest waiting first. A plot
// is due PLOTS_EVERY_MS after its last request ended, answered or not: a failing history is
// asked again at that pace, never at once.
let plotsRunning = 0;
function refreshPlots() {
  const due = [...cards.values()]
      .filter(c => c.visible && c.details.open && !c.root.hidden && !c.fetching && !c.noPlot &&
                   Date.now() - c.fetchedAt >= PLOTS_EVERY_MS)
      .sort((a, b) => a.fetchedAt - b.fetchedAt);
  while (plotsRunning < FETCHES_AT_ONCE && due.length > 0) {
    plotsRunning++;
    refreshPlot(due.shift()).finally(() => {
      plotsRunning--;
      refreshPlots();
    });
  }
}

const plotsSeen = new IntersectionObserver(entries => {
  for (const entry of entries) {
    const card = cards.get(Number(entry.target.closest("article").dataset.dataId));
    if (card) card.visible = entry.isIntersecting;
  }
  refreshPlots();
}, {rootMargin: "200px"});

function restartPlots() {
  for (const card of cards.values()) card.fetchedAt = 0;
  refreshPlots();
}

document.getElementById("updated").textContent = "loading…";
document.getElementById("range").addEventListener("change", restartPlots);
document.getElementById("filter").addEventListener("input", applyFilter);
document.getElementById("state").addEventListener("change", applyFilter);
refreshStatus();
setInterval(refreshStatus, STATUS_EVERY_MS);
setInterval(refreshPlots, 1000);
