// The Results page: the shooters of a match ranked by total, inner tens, then the last series.
"use strict";

let chosen = new URLSearchParams(location.search).get("match");
let timer = null;

async function load() {
  const r = await getJson("/api/results" + (chosen ? "?match=" + encodeURIComponent(chosen) : ""));
  const sel = document.getElementById("match");
  sel.replaceChildren(...r.matches.slice().reverse().map((m) =>
    el("option", { value: String(m.id), text: "#" + m.id + " " + m.name })));
  sel.value = String(r.match);
  const m = r.matches.find((x) => x.id === r.match);
  document.getElementById("match-title").textContent = m ? t("match") + " #" + m.id + " " + m.name : "";
  document.getElementById("csv").href = "shots.csv" + (r.match ? "?match=" + r.match : "");
  const body = document.querySelector("#ranking tbody");
  body.replaceChildren(...r.ranking.map((e, i) => el("tr", {},
    el("td", { class: "num", text: String(i + 1) }),
    el("td", { class: "name", text: e.shooter || "–", title: e.shooter }),
    el("td", { class: "name", text: e.target, title: e.target }),
    el("td", { class: "num", text: String(e.count) }),
    el("td", { text: e.series.map((s) => s.toFixed(1)).join(" · ") }),
    el("td", { class: "num", text: String(e.inner_tens) }),
    el("td", { class: "num total", text: Number(e.total).toFixed(1) }))));
  document.getElementById("empty").classList.toggle("hidden", r.ranking.length > 0);
}

document.getElementById("match").addEventListener("change", (ev) => { chosen = ev.target.value; load(); });
document.getElementById("print").addEventListener("click", () => window.print());
document.getElementById("end-match").addEventListener("click", async () => {
  const v = document.getElementById("match").value;
  if (v) { await postJson("/api/match/end", { match: Number(v) }).catch(() => {}); load(); }
});

setupPage().then(() => {
  listen({ tile: () => { if (!timer) timer = setTimeout(() => { timer = null; load().catch(() => {}); }, 500); },
           changes: () => load().catch(() => {}) }, () => load().catch(() => {}));
  load().catch(() => {});
});
