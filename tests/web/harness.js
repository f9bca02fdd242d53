/* A stand-in for the program around the scan page: it plays the view window's part (window.external,
 * DoStartInit after load) and feeds the page the events of a scan, as the core publishes them.
 * The query's "scenario" picks how far the scan goes: idle (start animation only), scanning (stops in
 * the middle of a check), full (to the results) or failed (to the end of a scan whose every check
 * failed, as when no check's tool is built). */
(function () {
  var log = [];
  var m = /[?&]scenario=(\w+)/.exec(location.search);
  var scenario = m ? m[1] : "full";

  var results = { 1: [0, 0, 1], 3: [2, 1, 1], 4: [5, 1, 2], 5: [37, 1, 2], 7: [1, 2, 0], 8: [12, 0, 2], 9: [4, 1, 0], 10: [0, 0, 0] };
  var titles = { 1: "Internet Speed", 3: "Memory Levels", 4: "Startup Speed", 5: "Registry Errors", 7: "Security Holes",
                 8: "System Clutter", 9: "Internet Clutter", 10: "Shortcuts Check" };
  var order = [1, 3, 4, 5, 7, 8, 9, 10];
  var events = [{ type: 8, OfferUrl: "https://www.talvo.example/offer" }];
  for (var i = 0; i < order.length; i++) {
    var id = order[i];
    events.push({ type: 11, data: { toolName: titles[id], toolID: id } });
    for (var p = 0; p <= 100; p += 15) {
      events.push({ type: 12, data: { position: p, total: 100, toolID: id } });
      events.push({ type: 9, data: { position: Math.round(((i + p / 100) * 100) / order.length), total: 100 } });
    }
    if (scenario === "scanning" && id === 5) {
      events.push({ type: 12, data: { position: 45, total: 100, toolID: id } });
      break;
    }
    var r = results[id];
    if (scenario === "failed") {
      // The core's tool-end of a check that could not run: zeros and the failed flag.
      events.push({ type: 13, data: { toolID: id, results: { problemCount: 0, securityQuotient: 0, healthQuotient: 0 },
                                      skipped: false, failed: true } });
    } else {
      events.push({ type: 13, data: { toolID: id, results: { problemCount: r[0], securityQuotient: r[1], healthQuotient: r[2] },
                                      skipped: id === 9 } });
    }
    events.push({ type: 9, data: { position: Math.round(((i + 1) * 100) / order.length), total: 100 } });
  }
  if (scenario === "full") events.push({ type: 15, data: { position: 3, total: 100 } }, { type: 10 });
  if (scenario === "failed") events.push({ type: 10 });

  function done() {
    var pre = document.createElement("pre");
    pre.id = "harness_log";
    pre.style.display = "none";
    pre.textContent = log.join("\n");
    document.body.appendChild(pre);
    document.documentElement.setAttribute("data-harness", "done");
  }

  function play() {
    var n = 0;
    (function next() {
      if (n >= events.length) return done();
      ProcessMessage(JSON.stringify(events[n++]));
      setTimeout(next, 4);
    })();
  }

  var external = {
    DoOnPageReady: function () {
      log.push("DoOnPageReady");
      if (scenario === "idle") done();
      else play();
    },
    DoOnFixNow: function () { log.push("DoOnFixNow"); },
    DoOnVisitWebSite: function (url) { log.push("DoOnVisitWebSite " + url); }
  };
  try {
    Object.defineProperty(window, "external", { value: external, configurable: true, writable: true });
  } catch (e) {
    window.external = external;
  }
  // The view calls DoStartInit after navigation and again on the document's completion.
  window.addEventListener("load", function () {
    setTimeout(function () { DoStartInit(); }, 0);
    setTimeout(function () { DoStartInit(); }, 40);
  });
})();
