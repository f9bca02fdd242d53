// Loads the page scripts into a fresh script context without a document, the way the page's
// own window would run them, and gives the context back (its ravelin, constants, globals ...).
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const root = path.resolve(__dirname, "..", "..", "web");

function load(files, extra) {
  const context = vm.createContext(Object.assign({ location: { search: "" }, navigator: {} }, extra || {}));
  context.window = context;
  for (const file of files) {
    vm.runInContext(fs.readFileSync(path.join(root, file), "utf8"), context, { filename: file });
  }
  return context;
}

function loadView(extra) {
  return load(["view/CONSTS.JS", "view/RAVELIN.JS"], extra);
}

// A view that records what the page draws.
class RecordingView {
  constructor() {
    this.frames = [];
    this.statusClasses = [];
    this.rows = {};
    this.progress = {};
    this.stages = [];
    this.statusText = null;
    this.remaining = null;
    this.results = null;
    this.lists = 0;
  }
  fillCaptions(texts, showIps) { this.captions = texts; this.showIps = showIps; }
  buildTestList(rows) {
    this.lists++;
    this.listed = rows.map((r) => r.id);
    this.names = rows.map((r) => r.name);
    this.rows = {};
    for (const r of rows) this.rows[r.id] = { state: "pending" };
  }
  setRowState(id, state, text) { this.rows[id] = { state, text }; }
  setRowProgress(id, position) { this.progress[id] = position; }
  setRowResult(id, count) { this.rows[id] = { state: "result", count }; }
  setStatusText(text) { this.statusText = text; }
  setRemaining(text) { this.remaining = text; }
  showStage(stage, info) { this.stages.push(stage); this.stageInfo = info; this.remaining = info.remaining || ""; }
  showResults(r) { this.results = r; }
  setGaugeFrame(frame) { this.frames.push(frame); }
  setGaugeStatus(cls) { this.statusClasses.push(cls); }
  get frame() { return this.frames[this.frames.length - 1]; }
  get statusClass() { return this.statusClasses[this.statusClasses.length - 1]; }
}

// The program's side: counts the calls the page makes.
class RecordingHost {
  constructor() { this.calls = []; }
  pageReady() { this.calls.push(["pageReady"]); }
  fixNow(url) { this.calls.push(["fixNow", url]); }
  visitWebSite(url) { this.calls.push(["visitWebSite", url]); }
}

module.exports = { load, loadView, RecordingView, RecordingHost, root };
