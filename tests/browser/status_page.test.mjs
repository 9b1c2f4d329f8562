// The status page in a real browser: Chromium, headless, driven by
// playwright-core, loads the page from the real zq-serve on loopback over the
// demo data set (scripts/make-demo-data.sh) and checks what a player sees.
// Screenshots go to ZQ_OUT_DIR (the build folder's browser/).
//
// Environment: ZQ_BIN_DIR (zq-serve, zq-demo-tool, zq-prep), ZQ_REPO_DIR,
// ZQ_OUT_DIR; ZQ_CHROMIUM, the Chromium program where it is not in one of
// the places scripts/deps.sh installs it. Exits 0 when every check passed, 1 otherwise, 77 (skipped) when
// playwright-core is not installed and ZQ_REQUIRE_BROWSER_TEST is not set.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const bin = process.env.ZQ_BIN_DIR;
const repo = process.env.ZQ_REPO_DIR;
const out = process.env.ZQ_OUT_DIR;
if (!bin || !repo || !out) {
  console.error("ZQ_BIN_DIR, ZQ_REPO_DIR and ZQ_OUT_DIR must be set (ctest sets them)");
  process.exit(2);
}
const require = createRequire(path.join(repo, "tests/browser/package.json"));
// Without its driver the test cannot run: a developer's machine that has not
// been set up skips it (ctest's SKIP_RETURN_CODE); CI sets
// ZQ_REQUIRE_BROWSER_TEST, where a missing driver is a failure.
let chromium;
try {
  ({ chromium } = require("playwright-core"));
} catch {
  console.log("skipped: playwright-core is not installed; set it up with `bash scripts/deps.sh test`");
  process.exit(process.env.ZQ_REQUIRE_BROWSER_TEST ? 1 : 77);
}
// The Chromium that scripts/deps.sh installs: Debian's, or on macOS
// Homebrew's cask (in /Applications, or in ~/Applications when installed
// with --appdir=~/Applications); ZQ_CHROMIUM names any other.
const chromiumPlaces = [
  "/usr/bin/chromium",
  "/Applications/Chromium.app/Contents/MacOS/Chromium",
  path.join(process.env.HOME || "/", "Applications/Chromium.app/Contents/MacOS/Chromium"),
];
const chromiumPath = process.env.ZQ_CHROMIUM || chromiumPlaces.find(p => fs.existsSync(p));
if (!chromiumPath) {
  console.error(`no Chromium found (looked at ${chromiumPlaces.join(", ")}): install it with ` +
    "`bash scripts/deps.sh test`, or set ZQ_CHROMIUM to its program");
  process.exit(1);
}

// ---- checks ------------------------------------------------------------------

let failures = 0;
function check(ok, what, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}${!ok && detail ? `\n     ${detail}` : ""}`);
  if (!ok) failures++;
}

// ---- the demo data set and the server ------------------------------------------

fs.mkdirSync(out, { recursive: true });
const demo = path.join(out, "demo");
const made = spawnSync("bash", [path.join(repo, "scripts/make-demo-data.sh"), demo, bin], { stdio: "inherit", timeout: 240000 });
if (made.status !== 0) { console.error("make-demo-data.sh failed"); process.exit(1); }
const dataArgs = fs.readFileSync(path.join(demo, "data-args"), "utf8").split("\n").filter(Boolean);

const servers = [];
// Starts zq-serve with its own folders on a free loopback port; resolves to
// the page address once it listens.
function serve(name, data) {
  const own = path.join(out, `serve-${name}`);
  fs.rmSync(own, { recursive: true, force: true });
  for (const d of ["home", "fonts"]) fs.mkdirSync(path.join(own, d), { recursive: true });
  fs.writeFileSync(path.join(own, "trace.jsonl"), "");
  const env = { ...process.env, HOME: path.join(own, "home"), ZQ_CONFIG: path.join(own, "settings.txt") };
  for (const k of ["ZQ_DATA", "ZQ_CACHE", "ZQ_SAVES", "ZQ_SAVES_IN", "ZQ_FONT_DIR", "ZQ_EN_DATA"]) delete env[k];
  const args = [...data.flatMap(p => ["--data", p]), "--cache", path.join(demo, "cache"),
    "--saves", path.join(demo, "saves"), "--web", path.join(repo, "web/www"), "--fonts", path.join(own, "fonts"),
    "--trace", path.join(own, "trace.jsonl"), "--listen", "127.0.0.1:0", "--no-open"];
  const child = spawn(path.join(bin, "zq-serve"), args, { env, stdio: ["ignore", "ignore", "pipe"] });
  servers.push(child);
  let log = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`zq-serve (${name}) did not start:\n${log}`)), 60000);
    child.stderr.on("data", b => {
      log += b;
      const m = log.match(/zq-serve: open (http:\/\/\S+\/)/);
      if (m) { clearTimeout(timer); resolve({ url: m[1], log: () => log }); }
    });
    child.on("exit", code => { clearTimeout(timer); reject(new Error(`zq-serve (${name}) ended (${code}):\n${log}`)); });
  });
}

async function status(url) { return (await fetch(url + "status.json")).json(); }

// ---- the browser -----------------------------------------------------------------

const profile = fs.mkdtempSync(path.join(out, "chromium-profile-"));
// Chromium's sound library keeps a runtime folder; without XDG_RUNTIME_DIR it
// makes one in the temporary folder and links it from the home folder, and
// leaves both behind. It gets one of its own here (made 0700, as it wants).
const runtime = fs.mkdtempSync(path.join(out, "chromium-runtime-"));
let context;
async function main() {
  const full = await serve("full", dataArgs);
  // Discs 5 and 6 left out on purpose: their movies are missing.
  const partial = await serve("partial", dataArgs.filter(p => !/CD[56]\./.test(p)));

  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    env: { ...process.env, XDG_RUNTIME_DIR: runtime },
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1280, height: 900 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  // Generous: the sanitizer build on a busy machine is slow.
  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  const media = [];
  page.on("response", r => { if (r.url().includes("/cache/qdmc-v1/")) media.push(r); });
  page.on("pageerror", e => check(false, "no script error on the page", String(e)));

  const st = await status(full.url);
  await page.goto(full.url);
  await page.waitForSelector("#page[aria-busy=false]", { timeout: 60000 });

  // The sources the server reports, each with its kind.
  const items = await page.$$eval("#source-list li", lis => lis.map(li => ({ kind: li.dataset.kind, text: li.textContent })));
  check(items.length === st.data.sources.length && items.length > 0, "every source is listed",
    `${items.length} shown, ${st.data.sources.length} reported`);
  for (const s of st.data.sources) {
    const shown = items.find(i => i.text.includes(s.path));
    check(!!shown && shown.kind === s.kind, `source ${path.basename(s.path)} shown as ${s.kind}`);
    if (s.label) check(shown && shown.text.includes(s.label), `volume label ${s.label} shown`);
  }
  check(st.data.mounted, "the demo's sources form a data set");
  {
    check(st.data.sources.length === dataArgs.length, "all given sources form the game data",
      `${st.data.sources.length} of ${dataArgs.length}`);
    const kinds = new Set(st.data.sources.map(s => s.kind));
    for (const k of ["image", "folder"]) check(kinds.has(k), `a source of kind ${k}`);
    check(st.data.sources.some(s => /raw 2352/.test(s.layout || "")), "the raw 2352 image is recognised as such");
    check(st.data.layers.some(l => l.kind === "archive"), "the installer archive is a layer");
    await page.click("details.layers summary");
    check(await page.locator("details.layers li", { hasText: "(inside the installer)" }).count() === 1, "the installer layer is shown");
  }

  // Filter: only matching rows stay; the summary says how many.
  const allRows = await page.locator("#files tbody tr").count();
  await page.fill("#filter", ".tXt");
  const filtered = await page.$$eval("#files tbody tr", trs => trs.map(t => t.cells[0].textContent));
  check(allRows > 0 && filtered.length > 0 && filtered.length < allRows, "the filter keeps some rows",
    `${filtered.length} of ${allRows}`);
  check(filtered.every(p => p.toLowerCase().includes(".txt")), "the filter ignores letter case and keeps matches only",
    filtered.join(", "));
  check((await page.textContent("#files-summary")).includes(`${filtered.length} of`), "the summary counts the shown rows");
  await page.click("#files th[data-key=size] button");
  const sizes = await page.$$eval("#files tbody tr", trs => trs.map(t => Number(t.cells[1].title.split(" ")[0])));
  check(sizes.every((s, i) => i === 0 || sizes[i - 1] <= s), "sorting by size");
  await page.fill("#filter", "");

  // Movies: the cue table of a subtitle pack, and the converted sound.
  check(await page.locator(".movie").count() === st.movies.length && st.movies.length > 0, "every movie is listed");
  check(st.cache.subtitles.length === 2, "the English and the Russian subtitle packs are listed",
    JSON.stringify(st.cache.subtitles));
  {
    const details = page.locator(".movie details.cues").first();
    await details.locator("summary").click();
    const rows = await details.locator("table.cue-table tbody tr").allTextContents();
    check(rows.length > 0 && rows.some(r => r.includes("[DEMO]")), "a cue table with the demo captions", rows.join(" | "));
  }
  const withSound = st.movies.find(m => m.sound);
  check(st.movies.filter(m => m.qdmc).every(m => m.sound), "every QDMC sound track is converted");
  if (withSound) {
    const audio = page.locator(`.movie[data-key="${withSound.key}"] audio`);
    const loaded = await audio.evaluate(a => new Promise(resolve => {
      a.addEventListener("loadedmetadata", () => resolve(a.duration), { once: true });
      a.addEventListener("error", () => resolve(-1), { once: true });
      setTimeout(() => resolve(-2), 30000);
      a.preload = "auto";
      a.load();
    }));
    check(loaded > 0, "the audio element loads its WAVE file", `duration ${loaded}`);
    const ranged = media.find(r => r.url().endsWith(withSound.sound.url) && r.status() === 206);
    check(!!ranged, "the WAVE file came as a range answer (206)",
      media.map(r => `${r.status()} ${r.url()}`).join(", "));
    // The server checks in the background that the sound matches its movie;
    // the page asks again until it knows.
    const state = page.locator(`.movie[data-key="${withSound.key}"] .sound-state`);
    await page.waitForFunction(k => document.querySelector(`.movie[data-key="${k}"] .sound-state.ok-text`),
      withSound.key, { timeout: 60000 }).catch(() => {});
    check((await state.textContent()).includes("converted for the browser"), "the sound track is confirmed as fresh",
      await state.textContent());
  }

  // A save download: the same bytes as the save on the server.
  const link = page.locator("#save-list a[download]").first();
  check(await link.count() === 1, "a save with a download link");
  if (await link.count()) {
    const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
    const got = fs.readFileSync(await download.path());
    const want = fs.readFileSync(path.join(demo, "saves", download.suggestedFilename()));
    check(got.equals(want), `the download of ${download.suggestedFilename()} is the save's bytes`);
  }

  await page.screenshot({ path: path.join(out, "status-wide.png"), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.reload();
  await page.waitForSelector("#page[aria-busy=false]", { timeout: 60000 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 1, "nothing sticks out sideways at phone width", `${overflow}px`);
  await page.screenshot({ path: path.join(out, "status-phone.png"), fullPage: true });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(out, "status-phone-first-screen.png") });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.screenshot({ path: path.join(out, "status-phone-dark.png"), fullPage: true });
  await page.emulateMedia({ colorScheme: "light" });

  // The data set made incomplete on purpose: the missing discs are named,
  // with the hint the terminal gives.
  const pst = await status(partial.url);
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(partial.url);
  await page.waitForSelector("#page[aria-busy=false]", { timeout: 60000 });
  check(Array.isArray(pst.data.findings), "the status has the completeness check's findings");
  {
    const alerts = await page.locator("#warnings .alert").allTextContents();
    check(alerts.some(a => a.includes("NAV5.NMV, NAV6.NMV not found") && a.includes("disc(s) 5, 6")),
      "a warning names the missing discs", alerts.join(" | "));
    check(partial.log().includes("NAV5.NMV, NAV6.NMV not found"), "the terminal gave the same warning");
    await page.screenshot({ path: path.join(out, "status-missing-discs.png"), fullPage: false });
  }
}

let code = 0;
try {
  await main();
  code = failures ? 1 : 0;
} catch (e) {
  console.error(e);
  code = 1;
} finally {
  if (context) await context.close().catch(() => {});
  for (const s of servers) s.kill("SIGKILL");
  fs.rmSync(profile, { recursive: true, force: true });
  fs.rmSync(runtime, { recursive: true, force: true });
}
console.log(failures ? `${failures} check(s) failed` : "all checks passed");
console.log(`screenshots in ${out}`);
process.exit(code);
