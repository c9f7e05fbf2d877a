// The Lane page: one target in full: its plot, series with subtotals, totals and the group.
"use strict";

const ID = new URLSearchParams(location.search).get("id") || "";
let lane = null;
let pending = false;

function seriesRows(container, shots, size) {
  container.replaceChildren();
  for (let i = 0; i < shots.length; i += size) {
    const part = shots.slice(i, i + size);
    const sub = part.reduce((a, s) => a + counted(s.score), 0);
    const cells = el("div", { class: "shots" });
    for (const s of part) cells.append(el("span", { text: fmtScore(s.score), title: s.gun + (s.token_ok ? "" : " · " + t("flagged")) }));
    container.append(el("div", { class: "row" },
      el("span", { class: "muted", text: String(i / size + 1) }), cells,
      el("span", { class: "sub", text: sub.toFixed(1) })));
  }
}

function render() {
  const tile = lane.tile;
  document.getElementById("title").textContent = tile.id;
  document.title = tile.id + " · brevakt range";
  document.getElementById("health").replaceChildren(...healthBadges(tile));
  document.getElementById("shooter").textContent = tile.shooter || t("no_shooter");
  document.getElementById("phase").textContent = t(tile.phase) + (tile.match ? " #" + tile.match : "");
  const all = lane.shots;
  const sighters = all.filter((s) => s.phase === "sighter");
  const counting = all.filter((s) => s.phase !== "sighter");
  const total = counting.reduce((a, s) => a + counted(s.score), 0);
  const inner = counting.filter((s) => innerTen(s.score, tile.shot_type)).length;
  document.getElementById("count").textContent = String(counting.length);
  document.getElementById("total").textContent = total.toFixed(1);
  document.getElementById("inner").textContent = String(inner);
  const pts = counting.map((s) => plotPoint(s, tile.ring_width, tile.shot_type)).filter((p) => p);
  let mpi = null;
  if (pts.length) {
    mpi = { x: pts.reduce((a, p) => a + p.x, 0) / pts.length, y: pts.reduce((a, p) => a + p.y, 0) / pts.length };
    let group = 0;
    for (let i = 0; i < pts.length; i++)
      for (let j = i + 1; j < pts.length; j++)
        group = Math.max(group, Math.hypot(pts[i].x - pts[j].x, pts[i].y - pts[j].y));
    document.getElementById("mpi").textContent =
      "x " + mpi.x.toFixed(2) + ", y " + (-mpi.y).toFixed(2) + " " + t("ring_units");
    document.getElementById("group").textContent = group.toFixed(2) + " " + t("ring_units");
  } else {
    document.getElementById("mpi").textContent = "–";
    document.getElementById("group").textContent = "–";
  }
  seriesRows(document.getElementById("series"), counting, lane.series || 10);
  seriesRows(document.getElementById("sighters"), sighters, lane.series || 10);
  drawTarget(document.getElementById("plot"), all.slice(-60), tile.ring_width, tile.shot_type,
             { numbers: true, dot: 0.35, mpi, zoom: true });
}

function innerTen(score, shotType) {
  if (shotType === "Pistol") return score >= 10 - 1e-6 && score < 10.5 - 1e-6;
  return score >= 10.5 - 1e-6 && score <= 10.9 + 1e-6;
}

async function load() {
  lane = await getJson("/api/lane?id=" + encodeURIComponent(ID));
  render();
}

async function loadChanges() {
  const list = await getJson("/api/changes");
  const ul = document.getElementById("changes");
  ul.replaceChildren(...list.filter((c) => !c.target || c.target === ID).slice(0, 50).map((c) =>
    el("li", { text: new Date(c.at * 1000).toLocaleString() + " · " + (c.target ? c.target + " · " : "") + c.text })));
}

async function loadMatches() {
  const r = await getJson("/api/results");
  const sel = document.getElementById("match-select");
  sel.replaceChildren(...r.matches.filter((m) => !m.ended).map((m) =>
    el("option", { value: String(m.id), text: "#" + m.id + " " + m.name })));
}

async function act(fn) {
  const msg = document.getElementById("officer-msg");
  msg.textContent = "";
  try { await fn(); await load(); await loadChanges(); await loadMatches(); } catch (e) { msg.textContent = e.message; }
}

document.getElementById("csv").href = "shots.csv?lane=" + encodeURIComponent(ID);
document.getElementById("shooter-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  act(() => postJson("/api/shooter", { target: ID, name: document.getElementById("shooter-name").value }));
});
document.getElementById("sighters-btn").addEventListener("click", () => act(() => postJson("/api/sighters", { target: ID })));
document.getElementById("end-btn").addEventListener("click", () => act(() => postJson("/api/lane/end", { target: ID })));
document.getElementById("join-btn").addEventListener("click", () => {
  const v = document.getElementById("match-select").value;
  if (v) act(() => postJson("/api/match/join", { target: ID, match: Number(v) }));
});
document.getElementById("match-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  act(() => postJson("/api/match/start", { name: document.getElementById("match-name").value, targets: [ID] }));
});

setupPage((me) => {
  if (me.officer && lane) document.getElementById("shooter-name").value = lane.tile.shooter;
  if (me.officer) loadMatches().catch(() => {});
}).then(() => {
  listen({
    tile: (tile) => {
      if (tile.id !== ID || pending) return;
      pending = true;
      setTimeout(() => { pending = false; load().catch(() => {}); }, 100);
    },
    changes: () => loadChanges().catch(() => {}),
  }, () => load().catch(() => {}));
  load().then(() => { if (ME.officer) document.getElementById("shooter-name").value = lane.tile.shooter; }).catch(() => {});
  loadChanges().catch(() => {});
});
