// The scan page in headless Chromium: the page files as the view library holds them, a harness
// in the program's place that feeds a scan's events, then the final document and screenshots
// (kept in --out as test artifacts).
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");

function arg(name) {
  const i = process.argv.indexOf("--" + name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

const chromium = arg("chromium") || "chromium";
const out = arg("out") || fs.mkdtempSync(path.join(os.tmpdir(), "nimbrel-page-"));
const site = fs.mkdtempSync(path.join(os.tmpdir(), "nimbrel-home-"));
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "nimbrel-chromium-"));
fs.mkdirSync(out, { recursive: true });

for (const dir of [arg("pages"), arg("art")]) {
  for (const name of fs.readdirSync(dir)) fs.copyFileSync(path.join(dir, name), path.join(site, name));
}
fs.copyFileSync(arg("jquery"), path.join(site, "JQUERY.JS"));
fs.copyFileSync(path.join(__dirname, "harness.js"), path.join(site, "HARNESS.JS"));
const page = fs.readFileSync(path.join(site, "DEFAULT.HTML"), "utf8");
fs.writeFileSync(path.join(site, "HARNESS.HTML"), page.replace("<head>", '<head>\n<script src="HARNESS.JS"></script>'));

function run(query, extra) {
  const args = ["--headless", "--disable-gpu", "--hide-scrollbars", "--no-first-run", "--disable-extensions",
                "--user-data-dir=" + profile, "--window-size=800,640", "--virtual-time-budget=30000", ...extra,
                "file://" + path.join(site, "HARNESS.HTML") + query];
  if (process.getuid && process.getuid() === 0) args.unshift("--no-sandbox");
  return execFileSync(chromium, args, { encoding: "utf8", timeout: 90000, stdio: ["ignore", "pipe", "ignore"] });
}

function dom(query) {
  const text = run(query, ["--dump-dom"]);
  assert.match(text, /data-harness="done"/, "the harness did not finish: " + query);
  return text;
}

function attr(text, id, name) {
  const m = new RegExp('id="' + id + '"[^>]*?' + name + '="([^"]*)"').exec(text) ||
            new RegExp(name + '="([^"]*)"[^>]*?id="' + id + '"').exec(text);
  return m ? m[1] : null;
}

function textOf(text, id) {
  const m = new RegExp('id="' + id + '"[^>]*>([^<]*)<').exec(text);
  return m ? m[1] : null;
}

test("a whole scan ends with the results, the gauge at 100 and every row filled", () => {
  // No query: English, without the support offer.
  const text = dom("");
  assert.match(text, /id="link_eula"[^>]*>EULA</);
  assert.equal(textOf(text, "problem_total"), "57"); // the skipped check adds none
  assert.equal(textOf(text, "problem_caption"), "Issues Found");
  const gauge = attr(text, "overall_gauge", "class").split(" ");
  assert.ok(gauge.includes("progress_100"), gauge.join(" "));
  assert.ok(gauge.includes("guage_overall_poor"), gauge.join(" "));
  assert.equal((text.match(/class="test_row /g) || []).length, 8);
  assert.match(text, /id="9"[^>]*class="[^"]*tool_skip|class="[^"]*tool_skip[^"]*" id="9"/);
  assert.match(text, /Test skipped/);
  assert.match(text, /class="analysis_progress analysis_progress_100"/);
  assert.match(text, /icon-thumbs-up/);
  assert.match(text, /icon-wrench/);
  assert.match(attr(text, "support_offer", "style"), /display: ?none/);
  assert.match(text, /<pre id="harness_log"[^>]*>DoOnPageReady<\/pre>/);
  run("?lang=en&scenario=full", ["--screenshot=" + path.join(out, "scan-after.png")]);
});

test("French: its texts, the support offer and the wider Fix Now buttons", () => {
  const text = dom("?lang=fr&showips=true&scenario=full");
  assert.equal(textOf(text, "problem_caption"), "Problèmes détectés");
  assert.match(attr(text, "fix_now_main", "style"), /width: 350px/);
  assert.match(attr(text, "fix_now_footer", "style"), /width: 250px/);
  assert.doesNotMatch(attr(text, "support_offer", "style") || "", /display: ?none/);
  run("?lang=fr&showips=true&scenario=full", ["--screenshot=" + path.join(out, "scan-after-fr.png")]);
});

test("a scan whose checks all failed: the header says so, with no count, verdict or Fix Now", () => {
  for (const [lang, caption] of [["en", "8 of 8 tests could not run"], ["ja", "実行できなかったテスト: 8件中8件"]]) {
    const text = dom("?lang=" + lang + "&scenario=failed");
    assert.equal(textOf(text, "problem_caption"), caption, lang);
    assert.equal(textOf(text, "problem_total"), "", lang);
    assert.match(attr(text, "status_results", "class"), /results_no_verdict/, lang);
    assert.match(attr(text, "fix_now_main", "style"), /display: ?none/, lang);
    assert.match(attr(text, "footer_fix", "style"), /display: ?none/, lang);
    const gauge = attr(text, "overall_gauge", "class").split(" ");
    assert.ok(gauge.includes("guage_overall_unknown"), gauge.join(" "));
    assert.match(attr(text, "gauge_box", "class"), /gauge_no_verdict/, lang);
    assert.equal((text.match(/class="test_row tool_failed"/g) || []).length, 8, lang);
    assert.doesNotMatch(text, /Issues Found|問題が見つかりました/, lang);
  }
  run("?lang=en&scenario=failed", ["--screenshot=" + path.join(out, "scan-failed.png")]);
  assert.ok(fs.statSync(path.join(out, "scan-failed.png")).size > 10000);
});

test("in the middle of a scan a check is active and the status names it", () => {
  const text = dom("?lang=en&scenario=scanning");
  assert.equal(textOf(text, "status_text"), "Registry Issues");
  assert.match(text, /class="test_row tool_active" id="5"|id="5" class="test_row tool_active"/);
  assert.match(text, /analysis_progress_45/);
  assert.equal(textOf(text, "tests_remaining"), "5 tests remaining");
  run("?lang=en&scenario=scanning", ["--screenshot=" + path.join(out, "scan-before.png")]);
  for (const name of ["scan-before.png", "scan-after.png", "scan-after-fr.png"]) {
    assert.ok(fs.statSync(path.join(out, name)).size > 10000, name);
  }
});

test("the hints page builds a button for each three-part span only", { skip: !arg("toaster") }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbrel-toaster-"));
  for (const src of [arg("toaster"), arg("toaster-art")]) {
    for (const name of fs.readdirSync(src)) fs.copyFileSync(path.join(src, name), path.join(dir, name));
  }
  fs.copyFileSync(arg("jquery"), path.join(dir, "JQUERY.JS"));
  // The hints HTML as the program hands it over: URL-escaped, spaces as "+".
  const hints = '<div id="b1"></div><div id="b2"></div><span id="spHintButtonParameters">' +
                "<span>b1|Fix now|90</span><span>b2|Scan now</span></span><p>12 issues & more</p>";
  const escaped = hints.replace(/["&+/:;<=>?\\]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase())
                       .replace(/ /g, "+");
  const html = fs.readFileSync(path.join(dir, "TOASTER.HTM"), "utf8").replace("</body>",
    "<script>window.addEventListener('load', function () { SetHintsAndTipsContent(" + JSON.stringify(escaped) +
    "); document.documentElement.setAttribute('data-harness', 'done'); });</script></body>");
  fs.writeFileSync(path.join(dir, "HINTS.HTM"), html);
  const args = ["--headless", "--disable-gpu", "--user-data-dir=" + profile, "--virtual-time-budget=5000", "--dump-dom",
                "file://" + path.join(dir, "HINTS.HTM")];
  if (process.getuid && process.getuid() === 0) args.unshift("--no-sandbox");
  const text = execFileSync(chromium, args, { encoding: "utf8", timeout: 90000, stdio: ["ignore", "pipe", "ignore"] });
  fs.rmSync(dir, { recursive: true, force: true });
  assert.match(text, /data-harness="done"/);
  assert.equal((text.match(/class="action_button"/g) || []).length, 1);
  assert.match(text, /<div id="b1"><div id="hintButton0" class="action_button"[^>]*width:90px/);
  assert.match(text, /<div id="b2"><\/div>/);
  assert.match(text, /12 issues &amp; more/);
});

test.after(() => {
  fs.rmSync(site, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
});
