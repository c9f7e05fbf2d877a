// Shared by the range view's pages: texts in two languages, requests, the officer's login, the
// live events and the target plot. Everything a target, a gun or an officer typed is put into the
// page as text (textContent), never as markup.
"use strict";

// Every text of the pages: [English, Chinese].
const TEXTS = {
  lanes: ["Lanes", "靶位"],
  results: ["Results", "成绩"],
  csv: ["Shots (CSV)", "射击记录 (CSV)"],
  title_lanes: ["Range view", "靶场总览"],
  online: ["online", "在线"],
  offline: ["offline", "离线"],
  camera: ["camera", "摄像头"],
  scene: ["scene", "画面"],
  shots: ["shots", "发"],
  total: ["total", "总环数"],
  total_h: ["Total", "总环数"],
  last: ["last", "最后一发"],
  none_yet: ["No target has reported yet.", "尚无靶机上报。"],
  shooter: ["Shooter", "射手"],
  no_shooter: ["no shooter named", "未指定射手"],
  inner_tens: ["Inner tens", "内十环"],
  mpi: ["Mean point of impact", "平均弹着点"],
  group: ["Group size", "散布"],
  sighters: ["Sighters", "试射"],
  match: ["Match", "比赛"],
  free: ["Shooting", "自由射击"],
  series: ["Series", "组"],
  login: ["Log in", "登录"],
  logout: ["Log out", "退出"],
  password: ["Password", "密码"],
  start_sighters: ["Start sighters", "开始试射"],
  start_match: ["Start match", "开始比赛"],
  end: ["End", "结束"],
  save: ["Save", "保存"],
  name: ["Name", "姓名"],
  rank: ["Rank", "名次"],
  print: ["Print", "打印"],
  changes: ["Changes by the range officer", "靶场裁判的人工更改"],
  officer: ["Range officer", "靶场裁判"],
  wrong: ["Login failed", "登录失败"],
  count: ["Shots", "发数"],
  lane: ["Lane", "靶道"],
  match_name: ["Match name", "比赛名称"],
  join_match: ["Join match", "加入比赛"],
  end_match: ["End match", "结束比赛"],
  none: ["none", "无"],
  miss: ["miss", "脱靶"],
  ring_units: ["ring widths", "环宽"],
  flagged: ["token not current", "令牌不符"],
  "camera.ok": ["camera ok", "摄像头正常"],
  "camera.lost": ["camera lost", "摄像头丢失"],
  "camera.frozen": ["camera frozen", "画面冻结"],
  "camera.wrong_size": ["wrong frame size", "画面尺寸不符"],
  "scene.ok": ["scene ok", "画面正常"],
  "scene.bright_spot": ["bright spot", "亮斑"],
  "scene.over_exposed": ["over-exposed", "过曝"],
  "scene.dark": ["too dark", "过暗"],
  no_password: ["No officer password is set: run brevakt-range --set-password on the range PC.", "尚未设置裁判密码：请在靶场电脑上运行 brevakt-range --set-password。"],
  last_series: ["Last series", "最后一组"],
  no_results: ["No match shots yet.", "尚无比赛成绩。"],
  language: ["中文", "English"],
};

function pickLang() {
  const q = new URLSearchParams(location.search).get("lang");
  if (q === "en" || q === "zh") { localStorage.setItem("lang", q); return q; }
  const kept = localStorage.getItem("lang");
  if (kept === "en" || kept === "zh") return kept;
  return (navigator.language || "en").toLowerCase().startsWith("zh") ? "zh" : "en";
}
const LANG = pickLang();
document.documentElement.lang = LANG === "zh" ? "zh-CN" : "en";
function t(key) { const texts = TEXTS[key]; return texts ? texts[LANG === "zh" ? 1 : 0] || texts[0] : key; }

// An element with its text; children appended.
function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c != null) e.append(c);
  return e;
}

// The frame every page shares: its links, the language switch and the officer's login (button
// and dialog). setupPage puts their texts in with the page's others.
function pageFrame() {
  const header = document.querySelector("header");
  header.querySelector("h1").after(el("nav", {},
    el("a", { href: "index.html", "data-t": "lanes" }),
    el("a", { href: "results.html", "data-t": "results" }),
    el("a", { id: "csv", href: "shots.csv", "data-t": "csv" })));
  header.append(el("button", { id: "lang", type: "button" }),
    el("button", { id: "login", type: "button", "data-t": "login" }));
  const password = el("input", { id: "password", type: "password", autocomplete: "current-password" });
  document.body.append(el("dialog", { id: "login-dialog" },
    el("form", { id: "login-form" },
      el("label", {}, el("span", { "data-t": "password" }), " ", password),
      el("p", { id: "login-msg", class: "error" }),
      el("button", { type: "submit", "data-t": "login" }),
      el("button", { type: "button", id: "login-cancel", text: "×" }))));
}
pageFrame();

function fmtScore(s) {
  if (s >= 999) return t("miss");
  if (s >= 499) return "0";
  return Number(s).toFixed(1);
}
function counted(s) { return s >= 0 && s <= 10.9 + 1e-6 ? s : 0; }

async function getJson(url) {
  const r = await fetch(url, { credentials: "same-origin" });
  if (!r.ok) throw new Error(url + ": " + r.status);
  return r.json();
}
// Set by the page's frame: the officer's login is checked again when a change was refused for
// the lack of it (the range program was restarted, the session expired).
let loginRefused = null;
async function postJson(url, body) {
  const r = await fetch(url, {
    method: "POST", credentials: "same-origin",
    headers: { "Content-Type": "application/json" }, body: JSON.stringify(body || {}),
  });
  const data = await r.json().catch(() => ({}));
  if (r.status === 401 && loginRefused) await loginRefused().catch(() => {});
  if (!r.ok) throw new Error(data.error || String(r.status));
  return data;
}

// The page's frame: texts marked data-t, the language switch, the officer's login.
let ME = { officer: false };
async function setupPage(onOfficer) {
  for (const e of document.querySelectorAll("[data-t]")) e.textContent = t(e.dataset.t);
  const lang = document.getElementById("lang");
  if (lang) {
    lang.textContent = t("language");
    lang.addEventListener("click", () => {
      localStorage.setItem("lang", LANG === "zh" ? "en" : "zh");
      const u = new URL(location.href);
      u.searchParams.delete("lang");
      location.href = u.toString();
    });
  }
  const loginBtn = document.getElementById("login");
  const dlg = document.getElementById("login-dialog");
  const refresh = async () => {
    ME = await getJson("/api/me");
    if (loginBtn) loginBtn.textContent = ME.officer ? t("logout") : t("login");
    for (const e of document.querySelectorAll(".officer-only")) e.classList.toggle("hidden", !ME.officer);
    if (onOfficer) onOfficer(ME);
  };
  loginRefused = refresh;
  if (loginBtn && dlg) {
    loginBtn.addEventListener("click", async () => {
      if (ME.officer) { await postJson("/api/logout"); await refresh(); return; }
      document.getElementById("login-msg").textContent = ME.has_password ? "" : t("no_password");
      dlg.showModal();
    });
    document.getElementById("login-form").addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const pw = document.getElementById("password");
      try {
        await postJson("/api/login", { password: pw.value });
        pw.value = "";
        dlg.close();
        // Where looking needs the login, the page loads again with it.
        if (ME.login_to_view) { location.reload(); return; }
        await refresh();
      } catch (e) {
        document.getElementById("login-msg").textContent = t("wrong") + ": " + e.message;
      }
    });
    document.getElementById("login-cancel").addEventListener("click", () => dlg.close());
  }
  await refresh();
}

// The live events; onOpen runs at every (re)connection so that the page catches up.
function listen(handlers, onOpen) {
  const es = new EventSource("/events");
  for (const [name, fn] of Object.entries(handlers))
    es.addEventListener(name, (ev) => fn(JSON.parse(ev.data)));
  es.addEventListener("open", () => onOpen && onOpen());
  // Refused (more pages follow the range than it serves live): the browser gives up, this tries
  // again.
  es.addEventListener("error", () => {
    if (es.readyState === EventSource.CLOSED) setTimeout(() => listen(handlers, onOpen), 10000);
  });
}

// Distance of a shot from the centre in ring widths, from its score when the ring width is not
// known (rifle tenths count inwards, pistol tenths outwards).
function scoreDistance(score, shotType) {
  if (!(score > 0 && score <= 10.9 + 1e-6)) return null;
  const ring = Math.floor(score + 1e-6), tenths = score - ring;
  if (shotType === "Pistol") return (10 - ring) + tenths + 0.05;
  if (score >= 10.9 - 1e-6) return 0.05;
  return 0.1 + (10 - ring) + (1 - tenths) - 0.05;
}

// Where a shot goes on the plot, in ring widths from the centre (x right, y down).
function plotPoint(shot, ringWidth, shotType) {
  if (shot.score >= 999) return null;
  if (ringWidth > 0) return { x: shot.x / ringWidth, y: shot.y / ringWidth };
  const d = scoreDistance(shot.score, shotType);
  if (d == null) return null;
  const len = Math.hypot(shot.x, shot.y);
  const ux = len > 0 ? shot.x / len : 0, uy = len > 0 ? shot.y / len : -1;
  return { x: ux * d, y: uy * d };
}

// The face of the target's type with its rings, and the shots (the last one marked).
function drawTarget(canvas, shots, ringWidth, shotType, opts) {
  opts = opts || {};
  const px = canvas.clientWidth * (window.devicePixelRatio || 1) || canvas.width;
  canvas.width = px;
  canvas.height = px;
  const g = canvas.getContext("2d");
  // Zoomed in on the group when asked: the rings out to one beyond the farthest shot, at least 4.
  let extent = 11;
  if (opts.zoom) {
    let far = 0;
    for (const s of shots) {
      const p = plotPoint(s, ringWidth, shotType);
      if (p) far = Math.max(far, Math.hypot(p.x, p.y));
    }
    extent = Math.min(11, Math.max(4, Math.ceil(far + 1)));
  }
  const c = px / 2, unit = px / 2 / extent;
  g.fillStyle = "#f4f1e8";
  g.fillRect(0, 0, px, px);
  const pistol = shotType === "Pistol";
  const black = pistol ? 4 : 7;  // rings inside this radius are on the black
  g.fillStyle = "#1a1a1a";
  g.beginPath();
  g.arc(c, c, Math.min(black + (pistol ? 0 : 0.1), extent * 1.5) * unit, 0, 2 * Math.PI);
  g.fill();
  g.lineWidth = Math.max(1, px / 400);
  for (let k = 1; k <= 10; k++) {
    const r = (pistol ? 11 - k : 11 - k + 0.1) * unit;
    g.strokeStyle = (pistol ? 11 - k : 11 - k + 0.1) <= black ? "#ddd" : "#333";
    g.beginPath();
    g.arc(c, c, r, 0, 2 * Math.PI);
    g.stroke();
    if (opts.numbers && k < 9 && r < c) {
      g.fillStyle = (pistol ? 11 - k : 11 - k + 0.1) <= black ? "#ddd" : "#333";
      g.font = Math.round(unit * 0.45) + "px sans-serif";
      g.textAlign = "center";
      g.textBaseline = "middle";
      g.fillText(String(k), c, c - r + unit * 0.5);
    }
  }
  const dot = Math.max(3, (px / 22) * (opts.dot || 0.45));
  shots.forEach((s, i) => {
    const p = plotPoint(s, ringWidth, shotType);
    if (!p) return;
    const last = i === shots.length - 1;
    g.fillStyle = last ? "#e5534b" : s.phase === "sighter" ? "#58a6ff" : "#3fb950";
    g.strokeStyle = "#fff";
    g.beginPath();
    g.arc(c + p.x * unit, c + p.y * unit, dot, 0, 2 * Math.PI);
    g.fill();
    g.stroke();
  });
  if (opts.mpi) {
    g.strokeStyle = "#ffcc00";
    g.lineWidth = Math.max(2, px / 250);
    const x = c + opts.mpi.x * unit, y = c + opts.mpi.y * unit, a = unit * 0.6;
    g.beginPath();
    g.moveTo(x - a, y); g.lineTo(x + a, y); g.moveTo(x, y - a); g.lineTo(x, y + a);
    g.stroke();
  }
}

function healthBadges(tile) {
  const out = [];
  out.push(el("span", { class: "badge " + (tile.online ? "ok" : "bad"), text: t(tile.online ? "online" : "offline") }));
  if (tile.camera && tile.camera !== "ok")
    out.push(el("span", { class: "badge bad", text: t("camera." + tile.camera) }));
  if (tile.scene && tile.scene !== "ok")
    out.push(el("span", { class: "badge warn", text: t("scene." + tile.scene) }));
  return out;
}
