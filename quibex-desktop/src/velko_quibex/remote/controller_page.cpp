#include "velko_quibex/remote/controller_page.hpp"

namespace velko_quibex::remote {

namespace {

// One document with its style and script inline. Every name from the show is placed with
// textContent, never as markup.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Velko | Quibex - Web Controller</title>
<meta name="apple-mobile-web-app-title" content="Quibex Web">
<meta name="apple-mobile-web-app-capable" content="yes">
<meta name="mobile-web-app-capable" content="yes">
<meta name="theme-color" content="#111113">
<meta name="viewport" content="width=device-width, initial-scale=1.0, viewport-fit=cover, maximum-scale=1.0, user-scalable=no">
<style>
body{margin:0;background:#111113;color:#eee;font-family:system-ui,sans-serif}
header{display:flex;align-items:center;gap:8px;height:52px;padding:0 10px;background:#1b1b1f}
header .brand{color:#f97316;font-weight:700}
header .grow{flex:1}
#clock{font-family:monospace;font-size:20px}
button{background:#2a2a30;color:#eee;border:0;border-radius:6px;padding:8px 12px;font:inherit}
button.stop{background:#b91c1c}
#banner{display:none;background:#7f1d1d;padding:6px 10px}
#carts{display:flex;gap:6px;padding:6px;overflow-x:auto}
.cart{background:#1f1f25;border-radius:6px;padding:6px 8px;min-width:90px}
#grid{display:grid;gap:6px;padding:6px}
.card{border-radius:8px;min-height:64px;padding:8px;text-align:left;overflow:hidden}
#pages{display:flex;gap:6px;padding:6px;justify-content:center}
</style>
</head>
<body>
<header><span class="brand">Velko</span><span>|</span><span>Quibex</span>
<button id="project">Default</button><span class="grow"></span><span id="clock"></span>
<span id="gangs"></span><button id="stopall" class="stop">Stop All</button></header>
<div id="banner"></div>
<div id="carts"></div>
<div id="grid"></div>
<div id="pages"></div>
<script>
"use strict";
const base = (localStorage.getItem("quibex_api_url") || location.origin || "http://127.0.0.1:8080").replace(/\/$/, "");
const banner = document.getElementById("banner");
async function api(method, path) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 1000);
  try {
    const res = await fetch(base + path, {method, signal: ctl.signal});
    const body = await res.json();
    if (body.ok !== true) throw new Error(body.error || "unknown error");
    banner.style.display = "none";
    return body;
  } catch (e) {
    banner.textContent = String(e.message || e);
    banner.style.display = "block";
    throw e;
  } finally {
    clearTimeout(timer);
  }
}
const post = (path) => api("POST", path).catch(() => {});
const rgb = (c) => "rgb(" + c[0] + "," + c[1] + "," + c[2] + ")";
document.getElementById("stopall").onclick = () => post("/api/v1/events/EVN:000");
function render(session, buttons, carts) {
  document.getElementById("project").textContent = session.project_name;
  document.getElementById("clock").textContent = session.timecode_display || "";
  const gangs = document.getElementById("gangs");
  gangs.replaceChildren(...(session.gangs || []).map((g) => {
    const b = document.createElement("button");
    b.textContent = "Stop " + g.name;
    const n = /^GNG:(\d+)$/i.exec(g.id);
    b.onclick = () => n && post("/api/v1/events/EVN:" + String(Number(n[1])).padStart(3, "0"));
    return b;
  }));
  const grid = document.getElementById("grid");
  grid.style.gridTemplateColumns = "repeat(" + Math.max(1, session.custom_layout_cols || 6) + ",1fr)";
  grid.replaceChildren(...buttons.map((btn) => {
    const card = document.createElement("button");
    card.className = "card";
    card.style.background = rgb(btn.color);
    card.textContent = btn.name;
    card.onclick = () => post("/api/v1/trigger/" + encodeURIComponent(btn.clip_ref));
    return card;
  }));
  document.getElementById("carts").replaceChildren(...carts.map((c) => {
    const d = document.createElement("div");
    d.className = "cart";
    d.style.borderLeft = "4px solid " + rgb(c.color);
    const rem = c.remaining_secs == null ? "" : " -" + c.remaining_secs.toFixed(1);
    d.textContent = c.letter + " " + (c.is_active ? c.button_name + rem : "");
    return d;
  }));
  const pages = document.getElementById("pages");
  const list = [];
  for (let p = 0; p < session.total_pages; p++) {
    const b = document.createElement("button");
    b.textContent = String(p + 1);
    if (p === session.current_page) b.style.background = "#f97316";
    b.onclick = () => post("/api/v1/page/" + p);
    list.push(b);
  }
  pages.replaceChildren(...list);
}
async function poll() {
  try {
    const [s, b, c] = await Promise.all([api("GET", "/api/v1/session"), api("GET", "/api/v1/buttons"), api("GET", "/api/v1/carts")]);
    render(s.session, b.buttons, c.carts);
  } catch (e) {}
}
poll();
setInterval(poll, 500);
</script>
</body>
</html>
)PAGE";

}  // namespace

std::optional<ControllerAsset> controller_asset(std::string_view name) {
    if (name.empty() || name == "index.html") return ControllerAsset{kPage, "text/html"};
    return std::nullopt;
}

}  // namespace velko_quibex::remote
