// The toaster pages' logic: the init toaster's language, the hints' decoding and buttons, the
// Corvane defaults when the host gives nothing.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { load } = require("./page_env");

const ctx = load(["toaster/INITTOASTER.JS", "toaster/TOASTER.JS", "toaster/CVN.JS", "toaster/ACTIONBUTTON.JS"]);

test("the init toaster takes the browser's language", () => {
  const cases = [[{ language: "pt-BR" }, "ptbr"], [{ language: "fr-CA" }, "fr"], [{ userLanguage: "DE" }, "de"],
                 [{ language: "ja" }, "ja"], [{}, "undefined"]];
  for (const [nav, lang] of cases) assert.equal(ctx.InitToasterLanguage(nav), lang);
  assert.equal(Object.keys(ctx.initToasterTexts).length, 12);
  assert.equal(ctx.initToasterTexts.en, "System Analysis Required");
});

test("hints HTML: plus signs become spaces, then escapes are undone", () => {
  assert.equal(ctx.DecodeHintsHtml("%3Cb%3EScan+now%3C%2Fb%3E+100%"), "<b>Scan now</b> 100%");
  // The program escapes the UTF-8 bytes of the hints: every character comes back as it was.
  const hints = "<p>Caf\u00e9\u2028line\u2029para \u20ac 100% \ud83d\ude00</p>";
  const escaped = Array.from(new TextEncoder().encode(hints), (b) =>
    /[A-Za-z0-9_.-]/.test(String.fromCharCode(b)) ? String.fromCharCode(b) : "%" + b.toString(16).toUpperCase().padStart(2, "0")).join("");
  assert.equal(ctx.DecodeHintsHtml(escaped), hints);
});

test("hint buttons come only from spans with exactly three parts", () => {
  const spans = ["b1|Scan now", "b2|Fix|120", "b3|Go|", "b4|a|b|c", "b5|Wide|abc"].map((t) => ({ textContent: t }));
  const container = { getElementsByTagName: (tag) => (tag === "span" ? spans : []) };
  const buttons = JSON.parse(JSON.stringify(ctx.ParseHintButtons(container)));
  assert.deepEqual(buttons, [{ tagId: "b2", text: "Fix", width: 120 }, { tagId: "b3", text: "Go", width: 73 },
                             { tagId: "b5", text: "Wide", width: 73 }]);
  assert.deepEqual([...ctx.ParseHintButtons(null)], []);
});

test("a custom action button renders its template with the text escaped", () => {
  const button = new ctx.ActionButton("hb0", ctx.ActionButton.TYPE_CUSTOM, "<Scan & fix>");
  button.width = 90;
  button.floatSide = "right";
  const html = button.html();
  assert.match(html, /^<div id="hb0" class="action_button" /);
  assert.match(html, /float:right;width:90px;/);
  assert.match(html, /&lt;Scan &amp; fix&gt;/);
  assert.doesNotMatch(html, /\{[A-Z_]+\}/);
  for (const type of [1, 2, 3, 4, 6]) assert.doesNotMatch(new ctx.ActionButton("x", type, "t").html(), /\{[A-Z0-9_]+\}/);
});

test("Corvane's facts fall back to their defaults without a host", () => {
  assert.equal(ctx.Corvane.initialized, true);
  assert.equal(ctx.Corvane.utils.getProductSku(), "standard");
  assert.equal(ctx.Corvane.utils.getOSStr(), "win2k");
  assert.equal(ctx.Corvane.utils.getIsToolVisible(3), true);
});
