// Brindle's web interface. It speaks only the RPC at /transmission/rpc, as any remote does.
"use strict";

const RPC = "/transmission/rpc";
const FIELDS = ["id", "hashString", "name", "totalSize", "percentDone", "status", "rateDownload", "rateUpload",
                "eta", "peersConnected", "uploadRatio", "error", "errorString", "leftUntilDone"];
const STATES = ["Paused", "Waiting to check", "Checking", "Queued", "Downloading", "Waiting to seed", "Seeding"];
const REFRESH_MS = 2000;
const GRAPH_SAMPLES = 120;

let sessionId = "";
let authorization = "";
let torrents = [];
let selectedId = null;
let sortKey = "name";
let sortUp = true;
let detailTab = "files";
let history = [];
let timer = null;

const $ = (id) => document.getElementById(id);

class LoginNeeded extends Error {}

async function rpc(method, args = {}) {
  for (let attempt = 0; attempt < 3; ++attempt) {
    const headers = { "Content-Type": "application/json", "X-Brindle-No-Prompt": "1" };
    if (sessionId) headers["X-Transmission-Session-Id"] = sessionId;
    if (authorization) headers["Authorization"] = authorization;
    const response = await fetch(RPC, { method: "POST", headers, body: JSON.stringify({ method, arguments: args }) });
    if (response.status === 409) {
      sessionId = response.headers.get("X-Transmission-Session-Id") || "";
      continue;
    }
    if (response.status === 401 || response.status === 429) throw new LoginNeeded(await response.text());
    if (!response.ok) throw new Error(response.status + " " + (await response.text()));
    const answer = await response.json();
    if (answer.result !== "success") throw new Error(answer.result);
    return answer.arguments || {};
  }
  throw new Error("the session id was refused");
}

function formatBytes(n) {
  if (n < 0 || n === undefined) return "";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; ++i; }
  return (i === 0 ? n : n.toFixed(n < 10 ? 2 : 1)) + " " + units[i];
}

const formatRate = (n) => formatBytes(n) + "/s";

function formatEta(s) {
  if (s < 0) return "";
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + (s % 60) + " s";
  if (s < 86400) return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
  return Math.floor(s / 86400) + " d " + Math.floor((s % 86400) / 3600) + " h";
}

function showStatus(text) { $("status").textContent = text || ""; }

function sortValue(t, key) {
  const v = t[key];
  return typeof v === "string" ? v.toLowerCase() : v;
}

function sorted() {
  const list = torrents.slice();
  list.sort((a, b) => {
    const x = sortValue(a, sortKey), y = sortValue(b, sortKey);
    const c = x < y ? -1 : x > y ? 1 : a.id - b.id;
    return sortUp ? c : -c;
  });
  return list;
}

function cell(row, className, text) {
  const td = document.createElement("td");
  td.className = className;
  td.textContent = text;
  row.appendChild(td);
  return td;
}

function renderList() {
  const body = $("torrents").tBodies[0];
  const hadFocus = document.activeElement && document.activeElement.closest && document.activeElement.closest("tbody tr");
  body.textContent = "";
  const list = sorted();
  // One row takes the tab stop: the selected one, else the first.
  const tabStop = list.some((t) => t.id === selectedId) ? selectedId : list.length ? list[0].id : null;
  for (const t of list) {
    const row = document.createElement("tr");
    row.dataset.id = t.id;
    row.tabIndex = t.id === tabStop ? 0 : -1;
    row.setAttribute("aria-selected", t.id === selectedId ? "true" : "false");
    if (t.id === selectedId) row.classList.add("selected");
    cell(row, "name", t.name).title = t.errorString || t.name;
    cell(row, "size", formatBytes(t.totalSize));
    const progress = cell(row, "progress-cell", "");
    const bar = document.createElement("div");
    bar.className = "progress" + (t.status === 0 ? " paused" : "");
    bar.setAttribute("role", "progressbar");
    bar.setAttribute("aria-valuemin", "0");
    bar.setAttribute("aria-valuemax", "100");
    const percent = Math.floor(t.percentDone * 1000) / 10;
    bar.setAttribute("aria-valuenow", String(percent));
    const fill = document.createElement("div");
    fill.style.width = percent + "%";
    bar.appendChild(fill);
    progress.appendChild(bar);
    const label = document.createElement("span");
    label.className = "percent";
    label.textContent = percent + "%";
    progress.appendChild(label);
    cell(row, "state", (STATES[t.status] || "?") + (t.error ? " (error)" : ""));
    cell(row, "down", formatRate(t.rateDownload));
    cell(row, "up", formatRate(t.rateUpload));
    cell(row, "eta", formatEta(t.eta));
    cell(row, "peers", String(t.peersConnected));
    cell(row, "ratio", t.uploadRatio < 0 ? "" : t.uploadRatio.toFixed(2));
    row.addEventListener("click", () => select(t.id, true));
    body.appendChild(row);
  }
  $("empty").hidden = torrents.length > 0;
  for (const th of $("torrents").tHead.rows[0].cells)
    th.setAttribute("aria-sort", th.dataset.key === sortKey ? (sortUp ? "ascending" : "descending") : "none");
  if (hadFocus && selectedId !== null) {
    const row = body.querySelector('tr[data-id="' + selectedId + '"]');
    if (row) row.focus();
  }
  const selected = torrents.find((t) => t.id === selectedId);
  for (const id of ["resume", "pause", "verify", "remove", "remove-data"]) $(id).disabled = !selected;
  if (selected) {
    $("resume").disabled = selected.status !== 0;
    // A finished download goes on seeding until it is removed.
    $("pause").disabled = selected.status === 0 || selected.status === 6;
  }
}

function select(id, focus) {
  selectedId = id;
  renderList();
  if (focus) {
    const row = $("torrents").tBodies[0].querySelector('tr[data-id="' + id + '"]');
    if (row) row.focus();
  }
  refreshDetails();
}

function table(headers, rows) {
  const t = document.createElement("table");
  const head = t.createTHead().insertRow();
  for (const h of headers) {
    const th = document.createElement("th");
    th.textContent = h;
    head.appendChild(th);
  }
  const body = t.createTBody();
  for (const r of rows) {
    const tr = body.insertRow();
    for (const v of r) tr.insertCell().textContent = v;
  }
  return t;
}

async function refreshDetails() {
  const panel = $("details");
  if (selectedId === null || !torrents.some((t) => t.id === selectedId)) {
    panel.hidden = true;
    return;
  }
  panel.hidden = false;
  for (const tab of panel.querySelectorAll('[role="tab"]'))
    tab.setAttribute("aria-selected", tab.dataset.tab === detailTab ? "true" : "false");
  const fields = { files: ["files", "fileStats"], peers: ["peers"], trackers: ["trackerStats"] }[detailTab];
  const answer = await rpc("torrent-get", { ids: [selectedId], fields: ["id"].concat(fields) });
  const t = answer.torrents && answer.torrents[0];
  const body = $("detail-body");
  body.textContent = "";
  if (!t) return;
  if (detailTab === "files") {
    body.appendChild(table(["File", "Size", "Done", "Download"], t.files.map((f, i) => [
      f.name, formatBytes(f.length), (f.length ? Math.floor(f.bytesCompleted / f.length * 1000) / 10 : 100) + "%",
      t.fileStats[i].wanted ? "yes" : "skip"])));
  } else if (detailTab === "peers") {
    body.appendChild(table(["Address", "Client", "Down", "Up", "Flags"], t.peers.map((p) => [
      p.address + ":" + p.port, p.clientName, formatRate(p.rateToClient), formatRate(p.rateToPeer), p.flagStr])));
    if (!t.peers.length) body.append("No peers connected.");
  } else {
    body.appendChild(table(["Tracker", "Last answer", "Next announce"], t.trackerStats.map((s) => [
      s.announce, s.lastAnnounceResult || "", s.nextAnnounceTime ? new Date(s.nextAnnounceTime * 1000).toLocaleTimeString() : ""])));
  }
}

function drawGraph() {
  const canvas = $("graph");
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);
  const top = Math.max(1024, ...history.map((h) => Math.max(h.down, h.up)));
  const x = (i) => canvas.width - (history.length - 1 - i) * (canvas.width / (GRAPH_SAMPLES - 1));
  for (const [key, colour] of [["down", "#2e7d32"], ["up", "#c62828"]]) {
    g.strokeStyle = colour;
    g.beginPath();
    history.forEach((h, i) => {
      const y = canvas.height - 1 - (h[key] / top) * (canvas.height - 2);
      if (i === 0) g.moveTo(x(i), y); else g.lineTo(x(i), y);
    });
    g.stroke();
  }
}

async function refresh() {
  try {
    const [list, stats] = await Promise.all([rpc("torrent-get", { fields: FIELDS }), rpc("session-stats")]);
    torrents = list.torrents || [];
    if (selectedId !== null && !torrents.some((t) => t.id === selectedId)) selectedId = null;
    $("total-down").textContent = "↓ " + formatRate(stats.downloadSpeed);
    $("total-up").textContent = "↑ " + formatRate(stats.uploadSpeed);
    history.push({ down: stats.downloadSpeed, up: stats.uploadSpeed });
    if (history.length > GRAPH_SAMPLES) history.shift();
    $("login-form").hidden = true;
    $("main").hidden = false;
    renderList();
    drawGraph();
    if (selectedId !== null) await refreshDetails();
  } catch (e) {
    if (e instanceof LoginNeeded) {
      askLogin(e.message);
      return;
    }
    showStatus("Cannot reach Brindle: " + e.message);
  }
  schedule();
}

function schedule() {
  clearTimeout(timer);
  timer = setTimeout(refresh, REFRESH_MS);
}

function askLogin(message) {
  clearTimeout(timer);
  $("main").hidden = true;
  $("login-form").hidden = false;
  $("login-message").textContent = authorization ? message : "Brindle asks for a user name and password.";
  $("login-user").focus();
}

async function act(method, args = {}) {
  try {
    await rpc(method, args);
    showStatus("");
  } catch (e) {
    if (e instanceof LoginNeeded) return askLogin(e.message);
    showStatus(e.message);
  }
  refresh();
}

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ""));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

async function add() {
  const paused = $("add-paused").checked;
  const magnet = $("magnet").value.trim();
  const files = Array.from($("file-input").files);
  if (!magnet && !files.length) return showStatus("Choose a torrent file or type a magnet link first.");
  try {
    for (const file of files) await rpc("torrent-add", { metainfo: await readBase64(file), paused });
    if (magnet) await rpc("torrent-add", { filename: magnet, paused });
    $("file-input").value = "";
    $("magnet").value = "";
    showStatus("");
  } catch (e) {
    if (e instanceof LoginNeeded) return askLogin(e.message);
    showStatus("Not added: " + e.message);
  }
  refresh();
}

function removeSelected(withData) {
  const t = torrents.find((x) => x.id === selectedId);
  if (!t) return;
  const question = withData ? 'Remove "' + t.name + '" and delete its data?' : 'Remove "' + t.name + '" from the list?';
  if (!window.confirm(question)) return;
  act("torrent-remove", { ids: [t.id], "delete-local-data": withData });
}

function moveSelection(step) {
  const list = sorted();
  if (!list.length) return;
  let i = list.findIndex((t) => t.id === selectedId);
  i = i < 0 ? 0 : Math.min(list.length - 1, Math.max(0, i + step));
  select(list[i].id, true);
}

document.addEventListener("DOMContentLoaded", () => {
  $("login-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const text = $("login-user").value + ":" + $("login-password").value;
    authorization = "Basic " + btoa(String.fromCharCode(...new TextEncoder().encode(text)));
    $("login-password").value = "";
    refresh();
  });
  $("add-button").addEventListener("click", add);
  $("magnet").addEventListener("keydown", (e) => { if (e.key === "Enter") add(); });
  $("resume").addEventListener("click", () => act("torrent-start", { ids: [selectedId] }));
  $("pause").addEventListener("click", () => act("torrent-stop", { ids: [selectedId] }));
  $("verify").addEventListener("click", () => act("torrent-verify", { ids: [selectedId] }));
  $("remove").addEventListener("click", () => removeSelected(false));
  $("remove-data").addEventListener("click", () => removeSelected(true));
  for (const th of $("torrents").tHead.rows[0].cells) {
    th.querySelector("button").addEventListener("click", () => {
      if (sortKey === th.dataset.key) sortUp = !sortUp;
      else { sortKey = th.dataset.key; sortUp = true; }
      renderList();
    });
  }
  for (const tab of document.querySelectorAll('[role="tab"]'))
    tab.addEventListener("click", () => { detailTab = tab.dataset.tab; refreshDetails(); });
  $("torrents").tBodies[0].addEventListener("keydown", (e) => {
    if (selectedId === null && (e.key === " " || e.key === "Enter")) {
      const row = e.target.closest("tr");
      if (row) select(Number(row.dataset.id), true);
    } else if (e.key === "ArrowDown") moveSelection(1);
    else if (e.key === "ArrowUp") moveSelection(-1);
    else if (e.key === "Delete") removeSelected(e.shiftKey);
    else if (e.key === "p" || e.key === "P") act("torrent-stop", { ids: [selectedId] });
    else if (e.key === "r" || e.key === "R") act("torrent-start", { ids: [selectedId] });
    else if (e.key === "v" || e.key === "V") act("torrent-verify", { ids: [selectedId] });
    else return;
    e.preventDefault();
  });
  refresh();
});
