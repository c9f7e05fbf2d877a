// The Lanes page: one tile per target, kept live by the server's events.
"use strict";

const tiles = new Map();

function renderTile(tile) {
  let a = tiles.get(tile.id);
  if (!a) {
    a = el("a", { class: "tile" });
    a.dataset.id = tile.id;
    tiles.set(tile.id, a);
    const all = document.getElementById("tiles");
    const next = [...all.children].find((c) => c.dataset.id > tile.id);
    all.insertBefore(a, next || null);
  }
  a.href = "lane.html?id=" + encodeURIComponent(tile.id);
  a.classList.toggle("offline", !tile.online);
  a.dataset.online = tile.online ? "1" : "0";
  a.replaceChildren();
  const last = tile.recent.length ? tile.recent[tile.recent.length - 1] : null;
  const canvas = el("canvas", { width: "120", height: "120" });
  a.append(
    el("div", { class: "id", text: tile.id, title: tile.id }),
    el("div", { class: "phase muted", text: t(tile.phase) }),
    el("div", { class: "health" }, ...healthBadges(tile)),
    el("div", { class: "shooter", text: tile.shooter || t("no_shooter"), title: tile.shooter || "" }),
    el("div", { class: "last", text: last ? fmtScore(last.score) : "–" }),
    canvas,
    el("div", { class: "nums", text: t("count") + " " + tile.count }),
    el("div", { class: "nums total", text: t("total") + " " + Number(tile.total).toFixed(1) }),
  );
  requestAnimationFrame(() => drawTarget(canvas, tile.recent, tile.ring_width, tile.shot_type, { dot: 0.7 }));
  document.getElementById("empty").classList.add("hidden");
}

async function loadAll() {
  const data = await getJson("/api/lanes");
  for (const tile of data.targets) renderTile(tile);
  document.getElementById("empty").classList.toggle("hidden", data.targets.length > 0);
}

setupPage().then(() => {
  listen({ tile: renderTile }, () => loadAll().catch(() => {}));
  loadAll().catch(() => {});
});
