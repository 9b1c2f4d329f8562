// The status page: fills index.html from /status.json, the data index, the
// subtitle packs and the saves index. Plain script, no build step.
"use strict";

// ---- small helpers ---------------------------------------------------------

function el(tag, props = {}, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "class") e.className = v;
    else if (k.startsWith("data-") || k.startsWith("aria-") || k === "for" || k === "download") e.setAttribute(k, v);
    else e[k] = v;
  }
  e.append(...kids.flat().filter(k => k !== null && k !== undefined && k !== false));
  return e;
}

async function get(url, as = "text") {
  const r = await fetch(url, { cache: "no-store" });
  if (!r.ok) throw new Error(`${url}: ${r.status} ${r.statusText}`);
  return as === "json" ? r.json() : r.text();
}

// Index texts: lines of tab-separated fields, each ending in "\n".
function records(body) {
  return body.split("\n").filter(l => l.length).map(l => l.split("\t"));
}

function human(n) {
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let i = 0, v = n;
  while (v >= 1000 && i < units.length - 1) { v /= 1000; i++; }
  return i === 0 ? `${n} bytes` : `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

function duration(ms) {
  if (ms < 60000) return `${(ms / 1000).toFixed(1)} s`;
  const s = Math.round(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

function clock(ms) {
  const s = ms / 1000;
  return `${Math.floor(s / 60)}:${(s % 60).toFixed(2).padStart(5, "0")}`;
}

function langName(code) {
  try {
    const n = new Intl.DisplayNames(["en"], { type: "language" }).of(code);
    if (n && n !== code) return n;
  } catch (_) { /* not a language code */ }
  return code;
}

// A URL path from a slash-separated relative path.
function urlPath(prefix, rel) {
  return prefix + rel.split("/").map(encodeURIComponent).join("/");
}

function plural(n, one, many = one + "s") { return `${n} ${n === 1 ? one : many}`; }

function fail(box, e) {
  box.replaceChildren(el("p", { class: "bad-text" }, `Could not load this part: ${e.message || e}`));
}

// ---- at a glance and warnings ---------------------------------------------

// The start-up's own words, so the page and the terminal say the same.
const noCacheText =
  "no PCM cache — QDMC music stays silent (make it with zq-prep, or name its folder with --cache DIR)";

function card(state, label, value, detail) {
  return el("div", { class: `card ${state}` },
    el("div", { class: "label" }, label),
    el("div", { class: "value" }, value),
    detail ? el("p", { class: "detail" }, detail) : null);
}

function glance(st, packs) {
  const d = st.data;
  const findings = Array.isArray(d.findings) ? d.findings : null;
  const fatal = findings ? findings.filter(f => f.fatal) : [];
  let gameCard;
  const from = `${d.name} · ${plural(d.sources.length, "source")}${d.build && d.build.name ? ` · ${d.build.name}` : ""}`;
  if (fatal.length) gameCard = card("bad", "Game data", "Found, but the game cannot start", from);
  else if (findings && findings.length) gameCard = card("warn", "Game data", "Found, something is missing", from);
  else if (!d.database) gameCard = card("warn", "Game data", "Found, no game database", from);
  else if (findings) gameCard = card("ok", "Game data", "Found and complete", from);
  else gameCard = card("ok", "Game data", "Found", `${from} · completeness not checked by this server version`);

  // Languages by their names; a set whose language is not known by its
  // source's name.
  const langs = st.langs.length;
  const own = d.language || "the game data's own";
  const langCard = card("ok", "Languages", langs ? `${plural(langs, "more language")}` : "One language",
    langs ? [own, ...st.langs.map(l => l.language || l.name)].join(" · ") : own);

  const qdmc = st.movies.filter(m => m.qdmc);
  const ready = qdmc.filter(m => m.sound && m.sound.fresh !== false);
  let music;
  if (!qdmc.length) music = card("ok", "Movie sound", "Nothing to convert", "no movie has a QDMC sound track");
  else if (st.cache.checking) music = card("ok", "Movie sound", `${ready.length} of ${qdmc.length} tracks converted`, "checking that they match the movies…");
  else if (ready.length === qdmc.length) music = card("ok", "Movie sound", `${ready.length} of ${qdmc.length} tracks ready`, "converted to WAVE by zq-prep");
  else music = card("warn", "Movie sound", `${ready.length} of ${qdmc.length} tracks ready`,
    ready.length ? "run zq-prep again to convert the rest" : "run zq-prep once, then reload");

  const subs = st.cache.subtitles;
  const subCard = subs.length
    ? card("ok", "Subtitles", subs.map(s => langName(s.lang)).join(", "),
        `${plural(Object.keys(packs[subs[0].lang]?.movies || {}).length, "movie")} with cues`)
    : card("warn", "Subtitles", "None prepared", "zq-prep --en-subs makes the English pack");

  const sv = st.saves;
  const saveCard = sv.mode === "server"
    ? card("ok", "Saves", "Kept on this computer", `${plural(sv.games ?? 0, "saved game")} · ${sv.folder}`)
    : card("warn", "Saves", "Kept in this browser", "each browser keeps its own; the server has no writable saves folder");

  document.getElementById("glance").replaceChildren(gameCard, langCard, music, subCard, saveCard);
}

function warnings(st) {
  const box = document.getElementById("warnings");
  const out = [];
  const d = st.data;
  for (const f of d.findings || [])
    out.push(el("div", { class: `alert ${f.fatal ? "bad" : "warn"}`, role: "alert" },
      el("strong", {}, f.fatal ? "The game cannot start without this" : "Something is missing"),
      el("p", {}, f.message)));
  if (!d.findings && !d.database)
    out.push(el("div", { class: "alert bad", role: "alert" },
      el("strong", {}, "The game database was not found"),
      el("p", {}, `no Karnex.hdb in ${d.root}`)));
  if (d.build && d.build.error)
    out.push(el("div", { class: "alert info" }, el("strong", {}, "Game build not recognised (Karnex.exe)"), el("p", {}, d.build.error)));
  if (!st.cache.ready && st.movies.some(m => m.qdmc))
    out.push(el("div", { class: "alert warn", role: "alert" },
      el("strong", {}, "Movie music is not prepared"), el("p", {}, noCacheText)));
  box.replaceChildren(...out);
}

// ---- sources -----------------------------------------------------------------

const kindText = { installed: "Installed game", folder: "Folder", image: "Disc image", archive: "Installer archive", missing: "Missing" };

function sources(st) {
  const d = st.data;
  const box = document.getElementById("sources");
  const list = el("ul", { class: "list", id: "source-list" });
  for (const s of d.sources) {
    const bits = [];
    if (s.label) bits.push(el("span", {}, "volume ", el("code", {}, s.label)));
    if (s.layout) bits.push(el("span", {}, ` · ${s.layout}`));
    if (s.joliet) bits.push(el("span", {}, " · long names (Joliet)"));
    const cut = s.path.lastIndexOf("/");
    list.append(el("li", { "data-kind": s.kind },
      el("span", { class: `badge ${s.kind}` }, kindText[s.kind] || s.kind),
      el("span", { class: "title mono" }, cut >= 0 ? s.path.slice(cut + 1) : s.path),
      bits.length ? el("div", {}, bits) : null,
      el("div", { class: "note path mono small" }, s.path)));
  }
  const parts = [el("p", {}, `The game data `, el("strong", {}, d.name), ` is read from `,
    d.sources.length === 1 ? "one place:" : `${d.sources.length} places:`), list];

  if (d.build) {
    if (d.build.name) parts.push(el("p", {}, "Game build: ", el("strong", {}, d.build.name)));
  }
  const archives = d.layers.filter(l => l.kind === "archive");
  if (d.layers.length) {
    parts.push(el("details", { class: "layers" }, el("summary", {}, `Which copy of a file wins (${plural(d.layers.length, "place")})`),
      el("p", { class: "note" }, "A file is taken from the first of these that has it" +
        (archives.length ? "; files that exist only inside the installer are read from its archive." : ".")),
      el("ol", { class: "layers" }, d.layers.map(l =>
        el("li", {}, el("span", { class: `badge ${l.kind === "folder" ? "" : l.kind}` },
          l.kind === "archive" ? "Installer" : l.kind === "image" ? "Disc" : "Folder"),
          el("span", { class: "mono path" }, l.text))))));
  }
  if (d.skipped.length)
    parts.push(el("p", { class: "note" }, "Left out (another language's folder on the disc): ",
      d.skipped.map(s => el("code", {}, s)).flatMap((c, i) => i ? [", ", c] : [c])));
  box.replaceChildren(...parts);
}

// ---- languages ---------------------------------------------------------------

function languages(st) {
  const box = document.getElementById("langs");
  const rows = [el("li", {}, el("span", { class: "title" }, st.data.language || st.data.name),
    el("span", { class: "note" }, ` — the game data itself (${st.data.name})`))];
  for (const l of st.langs)
    rows.push(el("li", {}, el("span", { class: "title" }, l.language || l.name),
      el("span", { class: "note" }, ` — ${l.language ? `${l.name} · ` : ""}${plural(l.files, "file")} · `),
      el("a", { href: `/lang-index/${l.index}` }, "file list")));
  const parts = [el("ul", { class: "list" }, rows)];
  if (!st.langs.length) parts.push(el("p", { class: "note" },
    "No other language was found on the discs. A separate English copy can be given with --en-data."));
  box.replaceChildren(...parts);
}

// ---- movies ------------------------------------------------------------------

function trackChip(t) {
  let text = t.kind;
  if (t.kind === "video" && t.width) text = `video ${t.width}×${t.height}`;
  if (t.kind === "sound") text = `sound ${t.format || ""} ${t.rate ? `${t.rate / 1000} kHz` : ""} ${t.channels === 1 ? "mono" : t.channels === 2 ? "stereo" : ""}`;
  if (t.kind === "text") text = "captions (text track)";
  return el("span", { class: "badge" }, text.replace(/\s+/g, " ").trim());
}

function cueTable(cues) {
  return el("div", { class: "scroll" }, el("table", { class: "cue-table" },
    el("thead", {}, el("tr", {}, el("th", { class: "num" }, "From"), el("th", { class: "num" }, "To"), el("th", {}, "Text"))),
    el("tbody", {}, cues.map(([a, b, text]) =>
      el("tr", {}, el("td", { class: "num" }, clock(a)), el("td", { class: "num" }, clock(b)), el("td", {}, text))))));
}

// Whether a converted sound track still matches its movie; the server works
// that out in the background and says null until it knows.
function soundState(m) {
  const f = m.sound.fresh;
  const p = el("p", { class: "sound-state" });
  if (f === true) { p.className += " ok-text"; p.textContent = "Sound track converted for the browser:"; }
  else if (f === false) { p.className += " warn-text"; p.textContent = "Converted from another version of this movie — run zq-prep again:"; }
  else if (f === null) { p.className += " note"; p.textContent = "Sound track converted; checking that it matches the movie…"; }
  else { p.className += " ok-text"; p.textContent = "Sound track converted for the browser:"; }
  return p;
}

function movies(st, packs) {
  const box = document.getElementById("movies");
  if (!st.movies.length) {
    box.replaceChildren(el("p", { class: "note" }, "No QuickTime movies in the top two folder levels of the game data."));
    return;
  }
  const cards = st.movies.map(m => {
    const sound = [];
    if (m.qdmc && m.sound)
      sound.push(soundState(m), el("audio", { controls: true, preload: "none", src: m.sound.url, "aria-label": `Sound of ${m.path}` }));
    else if (m.qdmc)
      sound.push(el("p", { class: "warn-text" }, "Sound track not converted yet (QDMC): run zq-prep once."));
    const subs = [];
    for (const [lang, pack] of Object.entries(packs)) {
      const pm = pack.movies && pack.movies[m.key];
      if (!pm || !Array.isArray(pm.cues)) continue;
      subs.push(el("details", { class: "cues", "data-lang": lang },
        el("summary", {}, `${langName(lang)} subtitles · ${plural(pm.cues.length, "cue")}`),
        cueTable(pm.cues)));
    }
    return el("article", { class: "movie", "data-key": m.key },
      el("header", {},
        el("span", { class: "name mono" }, m.path),
        el("span", { class: "note" }, `${duration(m.dur_ms)} · ${human(m.bytes)}`),
        el("a", { href: urlPath("/data/", m.path) }, "movie file")),
      el("div", { class: "tracks" }, m.tracks.map(trackChip)),
      sound, subs);
  });
  box.replaceChildren(...cards);
}

// ---- saves -------------------------------------------------------------------

async function saves(st) {
  const box = document.getElementById("saves");
  if (st.saves.mode !== "server") {
    box.replaceChildren(el("p", {}, "Saves are kept in each browser (IndexedDB): the server has no writable saves folder, " +
      "or was told to leave saves to the browser (--saves-in browser)."));
    return;
  }
  try {
    const rows = records(await get("/saves/"));
    const games = rows.filter(([, name]) => name !== "slots.txt");
    const parts = [el("p", {}, "Saves are kept on this computer in ", el("code", { class: "path" }, st.saves.folder),
      ", shared by every browser that opens this page.")];
    if (!games.length) parts.push(el("p", { class: "note" }, "No saved games yet."));
    else parts.push(el("ul", { class: "list", id: "save-list" }, games.map(([size, name]) =>
      el("li", {}, el("span", { class: "title" }, name.replace(/\.x$/, "")),
        el("span", { class: "note" }, ` · ${human(Number(size))} · `),
        el("a", { href: urlPath("/saves/", name), download: name }, "download")))));
    box.replaceChildren(...parts);
  } catch (e) { fail(box, e); }
}

// ---- files -------------------------------------------------------------------

let files = [];
let sort = { key: "path", dir: 1 };

function renderFiles() {
  const q = document.getElementById("filter").value.trim().toLowerCase();
  const shown = files.filter(f => !q || f.path.toLowerCase().includes(q));
  const k = sort.key;
  shown.sort((a, b) => (k === "size" ? a.size - b.size : a.path.localeCompare(b.path)) * sort.dir);
  document.querySelector("#files tbody").replaceChildren(...shown.map(f =>
    el("tr", {}, el("td", { class: "path" }, el("a", { href: urlPath("/data/", f.path) }, el("code", {}, f.path))),
      el("td", { class: "num", title: `${f.size} bytes` }, human(f.size)))));
  const total = files.reduce((s, f) => s + f.size, 0);
  const part = shown.reduce((s, f) => s + f.size, 0);
  document.getElementById("files-summary").textContent = q
    ? `${shown.length} of ${plural(files.length, "file")} shown (${human(part)})`
    : `${plural(files.length, "file")}, ${human(total)} in all`;
  for (const th of document.querySelectorAll("#files th"))
    th.setAttribute("aria-sort", th.dataset.key === k ? (sort.dir > 0 ? "ascending" : "descending") : "none");
}

async function fileTable() {
  try {
    files = records(await get("/data-index")).map(([size, path]) => ({ size: Number(size), path }));
    renderFiles();
  } catch (e) { fail(document.getElementById("files-summary"), e); }
}

// ---- start -------------------------------------------------------------------

async function main() {
  document.getElementById("filter").addEventListener("input", renderFiles);
  for (const th of document.querySelectorAll("#files th"))
    th.querySelector("button").addEventListener("click", () => {
      sort = { key: th.dataset.key, dir: sort.key === th.dataset.key ? -sort.dir : 1 };
      renderFiles();
    });
  const filesDone = fileTable();
  let st;
  try { st = await get("/status.json", "json"); }
  catch (e) { fail(document.getElementById("glance"), e); return; }
  document.getElementById("version").textContent = `(${st.program.name} ${st.program.version})`;
  // Packs are kept in the order the status lists them, whichever arrives first.
  const fetched = await Promise.all(st.cache.subtitles.map(p =>
    get(p.url, "json").catch(() => null)));  // a pack that fails is shown as without cues
  const packs = {};
  st.cache.subtitles.forEach((p, i) => { if (fetched[i]) packs[p.lang] = fetched[i]; });
  glance(st, packs);
  warnings(st);
  sources(st);
  languages(st);
  movies(st, packs);
  await Promise.all([saves(st), filesDone]);
  document.getElementById("page").setAttribute("aria-busy", "false");
  if (st.cache.checking) setTimeout(() => recheck(packs), 1500);
}

// Asks again while the server is still checking converted sound tracks, and
// updates what that changes.
async function recheck(packs) {
  let st;
  try { st = await get("/status.json", "json"); } catch (_) { return; }
  glance(st, packs);
  warnings(st);
  for (const m of st.movies) {
    const old = m.sound && document.querySelector(`.movie[data-key="${CSS.escape(m.key)}"] .sound-state`);
    if (old) old.replaceWith(soundState(m));
  }
  if (st.cache.checking) setTimeout(() => recheck(packs), 1500);
}

main();
