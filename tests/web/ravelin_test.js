// The scan page's logic: the page options from the URL, the start animation, the gauge frames and
// statuses, the test list's states, the results and the restart.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadView, RecordingView, RecordingHost } = require("./page_env");

const ctx = loadView();
const plain = (v) => JSON.parse(JSON.stringify(v));
const { ravelin, constants: C, globals } = ctx;

function newScan(lang) {
  const view = new RecordingView();
  const host = new RecordingHost();
  const scan = new ravelin.RavelinScan(view, host, lang || "en");
  scan.init(false);
  return { view, host, scan, send: (msg) => scan.processMessage(typeof msg === "string" ? msg : JSON.stringify(msg)) };
}

function toolEnd(toolID, problemCount, securityQuotient, healthQuotient, skipped) {
  return { type: 13, data: { toolID, results: { problemCount, securityQuotient, healthQuotient }, skipped: !!skipped } };
}

test("DoInit reads lang and showips from the page URL", () => {
  const cases = [
    ["", "en", false],
    ["?lang=fr&showips=true", "fr", true],
    ["?showips=false&lang=de", "de", false],
    ["?lang=ptbr&showips=true#x", "ptbr", true],
    ["?lang=FR", "fr", false],
    ["?lang=xx&showips=true", "en", true],
    ["?lang=%E0%A4&showips=true", "en", true],   // a malformed escape: English
    ["?lang=j%61", "ja", false],                 // percent-decoded
    ["?lang=en+&showips=true+", "en", false],     // "+" is a space: neither value is known
    ["?xlang=fr&myshowips=true", "en", false],
    ["?lang=", "en", false],
  ];
  for (const [search, lang, showIps] of cases) {
    assert.deepEqual({ ...ravelin.parsePageQuery(search) }, { lang, showIps }, search);
  }
  assert.equal(ravelin.getQueryValue("?a=1&b=x+y%26z&c", "b"), "x y&z");
  assert.equal(ravelin.getQueryValue("?a=1", "b"), null);
});

test("every language has the English keys, and no text is empty", () => {
  const keys = Object.keys(globals.en).sort();
  assert.equal(keys.length, 46);
  assert.deepEqual(Object.keys(globals).sort(), ["de", "en", "es", "fr", "it", "ja", "ko", "nl", "pl", "ptbr", "tr", "uk"]);
  for (const [lang, texts] of Object.entries(globals)) {
    assert.deepEqual(Object.keys(texts).sort(), keys, lang);
    for (const key of keys) assert.ok(String(texts[key]).length > 0, lang + " " + key);
    assert.ok(texts.STR_TESTS_REMAINING.includes("%s"), lang);
    assert.ok(texts.STR_TESTS_NOT_RUN.includes("%s") && texts.STR_TESTS_NOT_RUN.includes("%n"), lang);
    if (lang !== "en") assert.notEqual(texts.STR_TESTS_NOT_RUN, globals.en.STR_TESTS_NOT_RUN, lang);
  }
  assert.equal(ravelin.formatText(globals.en.STR_TESTS_NOT_RUN, 3, 8), "3 of 8 tests could not run");
  assert.equal(ravelin.formatText(globals.en.STR_TESTS_REMAINING, 7), "7 tests remaining");
  assert.match(ravelin.formatText(globals.en.STR_CALL_TOLL_FREE), /^Call toll-free now: [0-9-]+$/);
  assert.match(ravelin.formatText(globals.fr.STR_EULA_URL), /^https:\/\/.*\?lang=fr$/);
});

test("the start animation sets frames 5 to 50 and then reports the page ready", () => {
  const { view, host, scan } = newScan();
  let tick = null;
  let cleared = false;
  scan.startInit((fn, ms) => { assert.equal(ms, 15); tick = fn; return 1; }, () => { cleared = true; });
  for (let i = 0; i < 60 && !cleared; i++) tick();
  assert.deepEqual(view.frames, [0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50]);
  assert.deepEqual(host.calls, [["pageReady"]]);
  assert.ok(cleared);
  // The view calls DoStartInit twice (after navigation and on the document's completion): the
  // page reports ready once.
  scan.startInit(() => assert.fail("a second animation"), () => {});
  assert.deepEqual(host.calls, [["pageReady"]]);
});

test("overall progress frames: applied on multiples of 5 only", () => {
  assert.equal(ravelin.overallFrame(3, 10), 65);
  assert.equal(ravelin.overallFrame(1, 3), null); // 67
  assert.equal(ravelin.overallFrame(0, 100), 50);
  assert.equal(ravelin.overallFrame(100, 100), 100);
  assert.equal(ravelin.overallFrame(5, 0), null);
  const { view, send } = newScan();
  send({ type: 8, OfferUrl: "https://offer.example/" });
  send({ type: 9, data: { position: 3, total: 10 } });
  assert.equal(view.frame, 65);
  send({ type: 9, data: { position: 1, total: 3 } });
  assert.equal(view.frame, 65);
});

test("quotient sums 5, 6, 13 and 14 are good, fair, poor and critical", () => {
  const table = [[5, "guage_overall_good"], [6, "guage_overall_fair"], [9, "guage_overall_fair"],
                 [13, "guage_overall_poor"], [14, "guage_overall_critical"]];
  for (const [sum, cls] of table) {
    const { view, send } = newScan();
    send(toolEnd(1, 0, sum - 2, 2));
    assert.equal(view.statusClass, cls, String(sum));
  }
  // The sum runs over the finished checks.
  const { view, send } = newScan();
  send(toolEnd(1, 0, 2, 2));
  assert.equal(view.statusClass, "guage_overall_good");
  send(toolEnd(3, 0, 1, 2));
  assert.equal(view.statusClass, "guage_overall_fair");
});

test("a scan: rows turn active, show progress, results or skipped; the remaining count falls", () => {
  const { view, send, scan } = newScan();
  assert.deepEqual(plain(view.listed), [1, 3, 4, 5, 7, 8, 9, 10]);
  assert.equal(view.names[0], "Internet speed");
  send({ type: 8, OfferUrl: "https://offer.example/" });
  assert.equal(view.frame, 50);
  assert.equal(view.remaining, "8 tests remaining");
  assert.equal(view.rows[10].text, "Preparing test");

  send({ type: 11, data: { toolName: "Internet Speed Test", toolID: 1 } });
  assert.equal(view.rows[1].state, C.TOOL_STATUS_ACTIVE);
  assert.equal(view.rows[1].text, "Testing now");
  assert.equal(view.statusText, "Internet speed");
  send({ type: 12, data: { position: 35, total: 100, toolID: 1 } });
  send({ type: 12, data: { position: 37, total: 100, toolID: 1 } });
  assert.equal(view.progress[1], 35);
  send(toolEnd(1, 3, 1, 1));
  assert.deepEqual(plain(view.rows[1]), { state: "result", count: 3 });
  assert.equal(view.remaining, "7 tests remaining");

  send({ type: 13, data: { toolID: 3, results: { problemCount: 9, securityQuotient: 9, healthQuotient: 9 }, skipped: true } });
  assert.equal(view.rows[3].text, "Test skipped");
  assert.equal(view.remaining, "6 tests remaining");
  assert.equal(scan.problems, 3, "a skipped check adds nothing");
  assert.equal(view.statusClass, "guage_overall_good");

  // A check that failed shows so, adds nothing and no longer counts as remaining.
  send({ type: 13, data: { toolID: 4, results: { problemCount: 0, securityQuotient: 0, healthQuotient: 0 }, skipped: false, failed: true } });
  assert.equal(view.rows[4].state, C.TOOL_STATUS_FAILED);
  assert.equal(view.rows[4].text, "Test failed");
  assert.equal(view.remaining, "5 tests remaining");
  assert.equal(scan.problems, 3, "a failed check adds nothing");

  // Checks the page does not list change no row but count.
  send({ type: 11, data: { toolName: "Drive Fragments", toolID: 2 } });
  assert.equal(view.statusText, "Drive Fragments");
  send(toolEnd(2, 2, 3, 3));
  assert.equal(view.rows[2], undefined);
  assert.equal(scan.problems, 5);
  assert.equal(view.remaining, "4 tests remaining");
  assert.equal(view.statusClass, "guage_overall_fair");

  // Repair progress and end, and long-poll answers, change nothing.
  const before = JSON.stringify(view);
  for (const type of [15, 16, 22, 7, 99]) send({ type, data: { position: 10, total: 100 } });
  assert.equal(JSON.stringify(view), before);

  send({ type: 10 });
  assert.equal(view.results.total, 5);
  assert.equal(view.results.caption, "Issues Found");
  assert.equal(view.results.button, "Fix Now");
  assert.equal(view.results.below, "with Corvane");
  scan.fixNow();
  scan.visitLink("STR_PRIVACY_URL");
});

test("malformed messages change nothing", () => {
  const { view, send } = newScan();
  send({ type: 8 });
  const before = JSON.stringify(view);
  for (const text of ["not json", "", "null", "42", '"text"', "[1,2]", '{"type":"13"}', '{"type":13', "{\"type\":9}"]) {
    send(text);
  }
  assert.equal(JSON.stringify(view), before);
});

test("one problem shows Issue Found, none shows 0 with Issues Found", () => {
  for (const [count, caption] of [[1, "Issue Found"], [0, "Issues Found"], [2, "Issues Found"]]) {
    const { view, send } = newScan();
    send(toolEnd(4, count, 0, 0));
    send({ type: 10 });
    assert.equal(view.results.total, count);
    assert.equal(view.results.caption, caption);
  }
});

test("checks that could not run: the header says how many, and gives no verdict it did not compute", () => {
  const failedEnd = (toolID) => ({ type: 13, data: { toolID, results: { problemCount: 0 }, skipped: false, failed: true } });
  const cases = [
    // [checks failed, problems found by the others, verdict, text of the checks not run]
    [8, 0, false, "8 of 8 tests could not run"],
    [2, 0, false, "2 of 8 tests could not run"],
    [1, 4, true, "1 of 8 tests could not run"],
    [0, 4, true, ""],
    [0, 0, true, ""],
  ];
  for (const [failed, problems, verdict, notRun] of cases) {
    const name = failed + " failed, " + problems + " found";
    const { view, send } = newScan();
    const listed = [...C.LISTED_TOOLS];
    for (let i = 0; i < failed; i++) send(failedEnd(listed[i]));
    if (failed < listed.length) send(toolEnd(listed[failed], problems, 1, 1));
    send({ type: 10 });
    assert.equal(view.results.verdict, verdict, name);
    assert.equal(view.results.notRun, notRun, name);
    assert.equal(view.results.total, problems, name);
    assert.equal(view.statusClass === "guage_overall_unknown", failed > 0, name + ": " + view.statusClass);
  }
  // In each language.
  for (const lang of Object.keys(globals)) {
    const { view, send } = newScan(lang);
    for (const id of C.LISTED_TOOLS) send(failedEnd(id));
    send({ type: 10 });
    assert.equal(view.results.notRun, ravelin.formatText(globals[lang].STR_TESTS_NOT_RUN, 8, 8), lang);
    assert.match(view.results.notRun, /8/, lang);
    assert.doesNotMatch(view.results.notRun, /%/, lang);
  }
});

test("Fix Now widths: 350 and 250 for French and Spanish, default and 200 otherwise", () => {
  for (const [lang, main, footer] of [["fr", 350, 250], ["es", 350, 250], ["en", null, 200], ["de", null, 200], ["ja", null, 200]]) {
    assert.deepEqual({ ...ravelin.fixNowWidths(lang) }, { main, footer }, lang);
    const { view, send } = newScan(lang);
    send({ type: 10 });
    assert.deepEqual({ ...view.results.widths }, { main, footer });
    assert.equal(view.results.button, globals[lang].STR_FIX_NOW_BTN);
  }
});

test("restart rebuilds the list, resets the counters and reports the page ready again", () => {
  const { view, host, send, scan } = newScan("de");
  send({ type: 8 });
  send(toolEnd(5, 4, 10, 10));
  assert.equal(view.statusClass, "guage_overall_critical");
  send({ type: 10 });
  send({ type: 23 });
  assert.equal(view.lists, 2);
  assert.equal(view.stages[view.stages.length - 1], C.STAGE_RESCAN);
  assert.equal(view.stageInfo.text, globals.de.STR_INIT);
  assert.equal(view.statusClass, "guage_overall_unknown");
  assert.equal(view.frame, 50);
  assert.deepEqual([scan.finished, scan.skipped, scan.problems, scan.health, scan.security], [0, 0, 0, 0, 0]);
  assert.deepEqual(host.calls, [["pageReady"]]);
});

test("the page in a browser registers, starts the scan when ready and delivers events", () => {
  const sent = [];
  const delivered = [];
  class FakeSocket {
    constructor(url) { this.url = url; FakeSocket.last = this; }
    send(text) { sent.push(JSON.parse(text)); }
  }
  const win = { WebSocket: FakeSocket, location: { href: "https://www.talvo.example/scan?lang=fr&campaign=c1" },
                navigator: { userAgent: "Mozilla/5.0 Chrome/120.0.1 Safari/537.36" }, open: (u) => delivered.push(["open", u]) };
  const host = new ravelin.ServerHost(win, { lang: "fr" }, (text) => delivered.push(JSON.parse(text)));
  host.start();
  assert.equal(FakeSocket.last.url, "ws://127.0.0.1:1086/");
  host.pageReady(); // before registration: kept until the answer
  FakeSocket.last.onopen();
  assert.equal(sent[0][0].type, 1);
  assert.deepEqual(plain(sent[0][0].args[0]), { department: "", partner: "", channel: "", campaign: "c1", browser: "Chrome",
                                                browserver: "120.0.1", language: "fr", querystr: win.location.href });
  FakeSocket.last.onmessage({ data: JSON.stringify({ type: 5, data: { sessionID: "{S}" } }) });
  assert.deepEqual(JSON.parse(JSON.stringify(sent[1])), [{ type: 3, args: [{ type: 1 }] }]);
  FakeSocket.last.onmessage({ data: '{"type":8,"OfferUrl":"https://offer.example/"}' });
  FakeSocket.last.onmessage({ data: "garbage" });
  assert.deepEqual(delivered, [{ type: 8, OfferUrl: "https://offer.example/" }]);
  host.visitWebSite("javascript:alert(1)");
  host.fixNow("https://offer.example/");
  assert.deepEqual(delivered[1], ["open", "https://offer.example/"]);
  assert.equal(delivered.length, 2);
});

test("the page reaches the local server at the address its own URL names, on any port", () => {
  class FakeSocket { constructor(url) { this.url = url; FakeSocket.last = this; } send() {} }
  const cases = [
    [{ href: "https://www.talvo.example/scan?lang=en&serverport=47311" }, "ws://127.0.0.1:47311/"],
    [{ href: "https://www.talvo.example/scan?serverhost=localhost&serverport=2086#top" }, "ws://localhost:2086/"],
    [{ href: "http://127.0.0.1:5123/home/DEFAULT.HTML", protocol: "http:", hostname: "127.0.0.1", port: "5123" },
     "ws://127.0.0.1:5123/"],
    // Only a loopback host, only a port from 1 to 65535: the constants otherwise.
    [{ href: "https://www.talvo.example/scan?serverhost=evil.example&serverport=70000" }, "ws://127.0.0.1:1086/"],
    [{ href: "https://www.talvo.example/scan?serverport=0&serverhost=10.0.0.1" }, "ws://127.0.0.1:1086/"],
    [{ href: "https://evil.example:8443/scan", protocol: "https:", hostname: "evil.example", port: "8443" },
     "ws://127.0.0.1:1086/"],
  ];
  for (const [location, url] of cases) {
    new ravelin.ServerHost({ WebSocket: FakeSocket, location, navigator: {} }, { lang: "en" }, () => {}).start();
    assert.equal(FakeSocket.last.url, url, location.href);
  }
  const requests = [];
  class FakeXhr { open(method, url) { requests.push(url); } setRequestHeader() {} send() {} }
  new ravelin.ServerHost({ XMLHttpRequest: FakeXhr, location: { href: "https://www.talvo.example/?serverport=3001" },
                           navigator: {} }, { lang: "en" }, () => {}).start();
  assert.deepEqual(requests, ["http://127.0.0.1:3001/"]);
});

test("without a WebSocket the page long-polls with its session until the server forgets it", () => {
  const requests = [];
  const answers = [
    '{"type":5,"data":{"sessionID":"{S1}"}}',       // register
    '[{"type":22}]',                                 // the init command
    '[{"type":8},{"type":9,"data":{"position":10,"total":100}}]',
    '[{"type":7}]',
    '[{"type":21}]',
  ];
  class FakeXhr {
    open(method, url) { this.method = method; this.url = url; }
    setRequestHeader() {}
    send(body) {
      requests.push({ method: this.method, url: this.url, body: JSON.parse(body) });
      this.readyState = 4;
      this.status = 200;
      this.responseText = answers.shift();
      this.onreadystatechange();
    }
  }
  const delivered = [];
  const win = { XMLHttpRequest: FakeXhr, location: { href: "https://www.talvo.example/scan" }, navigator: {},
                setTimeout: () => assert.fail("no retry expected") };
  const host = new ravelin.ServerHost(win, { lang: "en" }, (text) => delivered.push(JSON.parse(text).type));
  host.pageReady();
  host.start();
  assert.deepEqual(requests.map((r) => r.method), ["ILP", "ILP", "ILP", "ILP", "ILP"]);
  assert.equal(requests[0].url, "http://127.0.0.1:1086/");
  assert.equal(requests[0].body[0].type, 1);
  assert.deepEqual(plain(requests[1].body), [{ type: 3, args: [{ type: 1 }], sessionID: "{S1}" }]);
  assert.deepEqual(plain(requests[2].body), [{ type: 4, sessionID: "{S1}" }]);
  assert.deepEqual(delivered, [8, 9]);
  assert.equal(answers.length, 0);
});
