/* The scan page: the start animation, the test list, the overall gauge and the results.
 *
 * The page runs in two hosts:
 *  - the program's own view window: the program calls DoStartInit() and ProcessMessage(text),
 *    and the page calls window.external.DoOnPageReady(), DoOnFixNow() and DoOnVisitWebSite(url);
 *  - a web browser: the page talks to the program's local server, over a WebSocket or, where
 *    that cannot be opened, by HTTP long polling, and starts its animation by itself.
 *
 * The logic (query parsing, gauge frames and status, remaining count, the stages) lives in
 * RavelinScan, which draws through a view object; RavelinDomView is the view of the page's
 * elements. Every entry point catches its own errors: a bad message leaves the page as it was. */

(function (root) {
  "use strict";

  var C = root.constants;
  var G = root.globals;
  var SETTINGS = root.pageLibrarySettings || {};

  // ---- Pure helpers ------------------------------------------------------------------------

  /* The value of one query parameter: the text after "name=" up to the next "&" (or "#"), with
   * "+" read as a space and percent escapes decoded. null when the parameter is missing; a
   * malformed escape throws. */
  function getQueryValue(search, name) {
    var query = String(search || "");
    var at = query.indexOf("?");
    query = at >= 0 ? query.substring(at + 1) : query;
    var hash = query.indexOf("#");
    if (hash >= 0) query = query.substring(0, hash);
    var parts = query.split("&");
    for (var i = 0; i < parts.length; i++) {
      var eq = parts[i].indexOf("=");
      var key = eq >= 0 ? parts[i].substring(0, eq) : parts[i];
      if (key === name) {
        var value = eq >= 0 ? parts[i].substring(eq + 1) : "";
        return decodeURIComponent(value.replace(/\+/g, " "));
      }
    }
    return null;
  }

  /* The page's options from its URL: the language ("en" when missing, unknown or on any error)
   * and whether the support offer is shown (showips=true). */
  function parsePageQuery(search) {
    var options = { lang: "en", showIps: false };
    try {
      var lang = getQueryValue(search, "lang");
      if (lang !== null) {
        lang = lang.toLowerCase();
        if (Object.prototype.hasOwnProperty.call(G, lang)) options.lang = lang;
      }
    } catch (e) {
      options.lang = "en";
    }
    try {
      options.showIps = getQueryValue(search, "showips") === "true";
    } catch (e2) {
      options.showIps = false;
    }
    return options;
  }

  /* The gauge frame of an overall progress report: round(position / total * 50) + 50, or null
   * when that is no multiple of 5 (the frame is then left as it is). */
  function overallFrame(position, total) {
    position = Number(position);
    total = Number(total);
    if (!(total > 0) || isNaN(position)) return null;
    var frame = Math.round((position / total) * 50) + 50;
    if (frame < 50) frame = 50;
    if (frame > C.MAX_PROGRESS_COUNT) frame = C.MAX_PROGRESS_COUNT;
    return frame % 5 === 0 ? frame : null;
  }

  /* The overall status of a sum of health and security quotients. */
  function gaugeStatus(sum) {
    if (sum <= 5) return C.STATUS_GOOD;
    if (sum <= 9) return C.STATUS_FAIR;
    if (sum <= 13) return C.STATUS_POOR;
    return C.STATUS_CRITICAL;
  }

  var STATUS_CLASSES = {};
  STATUS_CLASSES[C.STATUS_UNKNOWN] = "guage_overall_unknown";
  STATUS_CLASSES[C.STATUS_GOOD] = "guage_overall_good";
  STATUS_CLASSES[C.STATUS_FAIR] = "guage_overall_fair";
  STATUS_CLASSES[C.STATUS_POOR] = "guage_overall_poor";
  STATUS_CLASSES[C.STATUS_CRITICAL] = "guage_overall_critical";

  function statusClass(status) {
    return STATUS_CLASSES[status] || STATUS_CLASSES[C.STATUS_UNKNOWN];
  }

  /* Widths of the two "Fix Now" buttons: the status area's (null: the style sheet's default)
   * and the footer's. French and Spanish texts are longer. */
  function fixNowWidths(lang) {
    if (lang === "fr" || lang === "es") return { main: 350, footer: 250 };
    return { main: null, footer: 200 };
  }

  /* A language text with the maker's values put in, "%s" replaced by value and "%n" by second. */
  function formatText(text, value, second) {
    var out = String(text === undefined || text === null ? "" : text);
    out = out.replace(/%([A-Z_]+)%/g, function (all, key) {
      return Object.prototype.hasOwnProperty.call(SETTINGS, key) ? SETTINGS[key] : all;
    });
    if (value !== undefined) out = out.replace("%s", String(value));
    if (second !== undefined) out = out.replace("%n", String(second));
    return out;
  }

  /* The texts of a language, English for every key a language lacks. */
  function textsFor(lang) {
    var base = G.en;
    var texts = {};
    var chosen = Object.prototype.hasOwnProperty.call(G, lang) ? G[lang] : base;
    for (var key in base) {
      if (Object.prototype.hasOwnProperty.call(base, key)) {
        texts[key] = Object.prototype.hasOwnProperty.call(chosen, key) ? chosen[key] : base[key];
      }
    }
    return texts;
  }

  function isWebUrl(url) {
    return /^https?:\/\/[^\s\/?#]+/i.test(String(url || ""));
  }

  function toInt(value) {
    var n = parseInt(value, 10);
    return isNaN(n) ? 0 : n;
  }

  // ---- The scan page's state -------------------------------------------------------------

  /* view: the drawing interface (see RavelinDomView); host: the program's side (pageReady,
   * fixNow, visitWebSite). */
  function RavelinScan(view, host, lang) {
    this.view = view;
    this.host = host;
    this.lang = Object.prototype.hasOwnProperty.call(G, lang) ? lang : "en";
    this.texts = textsFor(this.lang);
    this.initCount = 0;
    this.initTimer = null;
    this.initStarted = false;
    this.offerUrl = "";
    this.resetCounters();
  }

  RavelinScan.prototype.resetCounters = function () {
    this.finished = 0;
    this.skipped = 0;
    this.failed = 0;
    this.problems = 0;
    this.health = 0;
    this.security = 0;
    this.status = C.STATUS_UNKNOWN;
    this.frame = 0;
    this.stage = C.STAGE_PREPARING;
  };

  RavelinScan.prototype.isListed = function (toolID) {
    for (var i = 0; i < C.LISTED_TOOLS.length; i++) {
      if (C.LISTED_TOOLS[i] === toolID) return true;
    }
    return false;
  };

  RavelinScan.prototype.toolName = function (toolID, fallback) {
    var key = C.TOOL_NAME_KEYS[toolID];
    if (key && this.texts[key]) return this.texts[key];
    return fallback || "";
  };

  RavelinScan.prototype.remaining = function () {
    var n = C.LISTED_TOOLS.length - this.finished - this.skipped - this.failed;
    return n < 0 ? 0 : n;
  };

  RavelinScan.prototype.setFrame = function (frame) {
    this.frame = frame;
    this.view.setGaugeFrame(frame);
  };

  RavelinScan.prototype.setStatus = function (status) {
    this.status = status;
    this.view.setGaugeStatus(statusClass(status));
  };

  RavelinScan.prototype.buildList = function () {
    var rows = [];
    for (var i = 0; i < C.LISTED_TOOLS.length; i++) {
      var id = C.LISTED_TOOLS[i];
      rows.push({ id: id, name: this.toolName(id) });
    }
    this.view.buildTestList(rows, this.texts);
  };

  /* DoInit: captions, the test list and the preparing stage. */
  RavelinScan.prototype.init = function (showIps) {
    this.view.fillCaptions(this.texts, showIps);
    this.buildList();
    this.stage = C.STAGE_PREPARING;
    this.view.showStage(this.stage, { title: this.texts.STR_NOW_TESTING, text: this.texts.STR_INIT });
    this.setStatus(C.STATUS_UNKNOWN);
    this.setFrame(0);
  };

  /* One tick of the start animation; true when the animation has ended. */
  RavelinScan.prototype.tick = function () {
    this.initCount++;
    if (this.initCount % 5 === 0 && this.initCount <= C.MAX_INIT_COUNT) this.setFrame(this.initCount);
    if (this.initCount >= C.MAX_INIT_COUNT) {
      this.host.pageReady();
      return true;
    }
    return false;
  };

  /* DoStartInit: ticks every INIT_COUNT_INTERVAL ms until the page is ready. The view calls it
   * after navigation and again when the document is complete; the animation runs once per page,
   * so the program is told once that the page is ready (a second report would start a second
   * scan). */
  RavelinScan.prototype.startInit = function (setIntervalFn, clearIntervalFn) {
    var self = this;
    if (this.initStarted) return;
    this.initStarted = true;
    this.initCount = 0;
    this.initTimer = setIntervalFn(function () {
      var done = false;
      try {
        done = self.tick();
      } catch (e) {
        done = true;
      }
      if (done) {
        clearIntervalFn(self.initTimer);
        self.initTimer = null;
      }
    }, C.INIT_COUNT_INTERVAL);
  };

  /* ProcessMessage: one JSON message of the program. Anything malformed changes nothing. */
  RavelinScan.prototype.processMessage = function (text) {
    var msg;
    try {
      msg = typeof text === "string" ? JSON.parse(text) : text;
    } catch (e) {
      return false;
    }
    if (!msg || typeof msg !== "object") return false;
    try {
      return this.handle(msg);
    } catch (e2) {
      return false;
    }
  };

  RavelinScan.prototype.handle = function (msg) {
    var data = msg.data && typeof msg.data === "object" ? msg.data : {};
    var id;
    switch (msg.type) {
      case C.MSG_ANALYSIS_BEGIN:
        if (typeof msg.OfferUrl === "string") this.offerUrl = msg.OfferUrl;
        this.stage = C.STAGE_ANALYZING;
        for (var i = 0; i < C.LISTED_TOOLS.length; i++) {
          this.view.setRowState(C.LISTED_TOOLS[i], C.TOOL_STATUS_PENDING, this.texts.STR_PREPARING_TEST);
        }
        this.view.showStage(this.stage, {
          title: this.texts.STR_NOW_TESTING,
          text: this.texts.STR_INIT,
          remaining: formatText(this.texts.STR_TESTS_REMAINING, this.remaining())
        });
        this.setFrame(50);
        return true;
      case C.MSG_ANALYSIS_PROGRESS:
        var frame = overallFrame(data.position, data.total);
        if (frame !== null) this.setFrame(frame);
        return true;
      case C.MSG_ANALYSIS_TOOL_BEGIN:
        id = toInt(data.toolID);
        var name = this.toolName(id, data.toolName);
        if (this.isListed(id)) this.view.setRowState(id, C.TOOL_STATUS_ACTIVE, this.texts.STR_TESTING_NOW);
        this.view.setStatusText(name);
        return true;
      case C.MSG_ANALYSIS_TOOL_PROGRESS:
        id = toInt(data.toolID);
        var position = toInt(data.position);
        if (position % 5 === 0 && position >= 0 && position <= C.MAX_PROGRESS_COUNT && this.isListed(id)) {
          this.view.setRowProgress(id, position);
        }
        return true;
      case C.MSG_ANALYSIS_TOOL_END:
        this.toolEnd(data);
        return true;
      case C.MSG_ANALYSIS_END:
        this.complete();
        return true;
      case C.MSG_NOTIFY_RESTART_SCAN:
        this.restart();
        return true;
      default:
        // Repair progress and end, long-poll answers and all else: nothing to show.
        return false;
    }
  };

  RavelinScan.prototype.toolEnd = function (data) {
    var id = toInt(data.toolID);
    var listed = this.isListed(id);
    if (data.skipped === true) {
      this.skipped++;
      if (listed) this.view.setRowState(id, C.TOOL_STATUS_SKIP, this.texts.STR_TEST_SKIPPED);
    } else if (data.failed === true) {
      // A check that could not run found nothing: its row says so instead of showing a clean 0.
      this.failed++;
      if (listed) this.view.setRowState(id, C.TOOL_STATUS_FAILED, this.texts.STR_TEST_FAILED);
    } else {
      var results = data.results && typeof data.results === "object" ? data.results : {};
      var count = toInt(results.problemCount);
      if (count < 0) count = 0;
      this.security += toInt(results.securityQuotient);
      this.health += toInt(results.healthQuotient);
      this.setStatus(gaugeStatus(this.health + this.security));
      this.problems += count;
      this.finished++;
      if (listed) this.view.setRowResult(id, count);
    }
    this.view.setRemaining(formatText(this.texts.STR_TESTS_REMAINING, this.remaining()));
  };

  /* The results. When checks could not run, the header says how many, and the gauge shows no
   * verdict (its status is unknown): what the other checks found is not the machine's whole state.
   * With no problems found besides, it reads as no result at all: no count, no gauge and no "Fix
   * Now". */
  RavelinScan.prototype.complete = function () {
    this.stage = C.STAGE_COMPLETE;
    var failed = Math.min(this.failed, C.LISTED_TOOLS.length);
    if (failed > 0) this.setStatus(C.STATUS_UNKNOWN);
    this.view.showResults({
      total: this.problems,
      caption: this.problems === 1 ? this.texts.STR_PROBLEM_FOUND : this.texts.STR_PROBLEMS_FOUND,
      button: this.texts.STR_FIX_NOW_BTN,
      below: this.texts.STR_WITH_CVN,
      widths: fixNowWidths(this.lang),
      notRun: failed > 0 ? formatText(this.texts.STR_TESTS_NOT_RUN, failed, C.LISTED_TOOLS.length) : "",
      verdict: failed === 0 || this.problems > 0
    });
  };

  RavelinScan.prototype.restart = function () {
    this.resetCounters();
    this.buildList();
    this.stage = C.STAGE_RESCAN;
    this.view.showStage(this.stage, { title: this.texts.STR_NOW_TESTING, text: this.texts.STR_INIT });
    this.setStatus(C.STATUS_UNKNOWN);
    this.setFrame(50);
    this.host.pageReady();
  };

  RavelinScan.prototype.fixNow = function () {
    this.host.fixNow(this.offerUrl);
  };

  RavelinScan.prototype.visitLink = function (key) {
    this.host.visitWebSite(formatText(this.texts[key]));
  };

  // ---- The page's elements -----------------------------------------------------------------

  var STATE_CLASSES = ["tool_pending", "tool_active", "tool_complete", "tool_skip", "tool_failed", "tool_stalled", "tool_problems", "tool_clean"];

  function RavelinDomView($) {
    this.$ = $;
  }

  RavelinDomView.prototype.fillCaptions = function (t, showIps) {
    var $ = this.$;
    $("[data-text]").each(function () {
      var key = $(this).attr("data-text");
      if (Object.prototype.hasOwnProperty.call(t, key)) $(this).text(formatText(t[key]));
    });
    if (showIps) $("#support_offer").show();
    else $("#support_offer").hide();
  };

  RavelinDomView.prototype.buildTestList = function (rows, t) {
    var $ = this.$;
    var list = $("#test_list").empty();
    var header = $('<div class="test_header"></div>');
    header.append($('<span class="test_header_name"></span>').text(t.STR_TESTS_CAPTION));
    header.append($('<span class="test_header_problems"></span>').text(t.STR_PROBLEMS));
    list.append(header);
    for (var i = 0; i < rows.length; i++) {
      var row = $('<div class="test_row tool_pending"></div>').attr("id", String(rows[i].id));
      row.append($('<span class="tool_icon"></span>').addClass("features_icon_" + rows[i].id));
      row.append($('<i class="state_icon icon-clock"></i>'));
      row.append($('<span class="tool_name"></span>').text(rows[i].name));
      var state = $('<span class="tool_state"></span>');
      state.append($('<span class="tool_state_text"></span>').text(t.STR_PREPARING_TEST));
      state.append($('<span class="analysis_progress analysis_progress_0"></span>'));
      row.append(state);
      row.append($('<span class="tool_result"></span>'));
      list.append(row);
    }
  };

  /* A row of the test list; its element id is the check number. */
  RavelinDomView.prototype.row = function (id) {
    var el = root.document.getElementById(String(id));
    var ok = el && el.parentNode && el.parentNode.id === "test_list";
    return this.$(ok ? [el] : []);
  };

  RavelinDomView.prototype.setRowState = function (id, state, text) {
    var row = this.row(id);
    if (!row.length) return;
    row.removeClass(STATE_CLASSES.join(" "));
    var icon = row.find(".state_icon").attr("class", "state_icon");
    row.find(".tool_result").empty();
    if (state === C.TOOL_STATUS_ACTIVE) {
      row.addClass("tool_active");
      icon.addClass("icon-cog animate-spin");
    } else if (state === C.TOOL_STATUS_SKIP) {
      row.addClass("tool_skip");
      icon.addClass("icon-cancel");
    } else if (state === C.TOOL_STATUS_FAILED) {
      row.addClass("tool_failed");
      icon.addClass("icon-attention");
    } else {
      row.addClass("tool_pending");
      icon.addClass("icon-clock");
      this.setRowProgress(id, 0);
    }
    row.find(".tool_state_text").text(text);
  };

  RavelinDomView.prototype.setRowProgress = function (id, position) {
    var bar = this.row(id).find(".analysis_progress");
    if (!bar.length) return;
    bar.attr("class", "analysis_progress analysis_progress_" + position);
  };

  RavelinDomView.prototype.setRowResult = function (id, count) {
    var $ = this.$;
    var row = this.row(id);
    if (!row.length) return;
    row.removeClass(STATE_CLASSES.join(" ")).addClass("tool_complete");
    row.addClass(count > 0 ? "tool_problems" : "tool_clean");
    row.find(".state_icon").attr("class", "state_icon icon-ok");
    row.find(".tool_state_text").text("");
    this.setRowProgress(id, 100);
    var result = row.find(".tool_result").empty();
    if (count > 0) {
      result.append($('<i class="problem_icon icon-attention"></i>'));
      result.append($('<span class="problem_count"></span>').text(String(count)));
      result.append($('<i class="fix_icon icon-wrench"></i>'));
    } else {
      result.append($('<i class="clean_icon icon-thumbs-up"></i>'));
      result.append($('<span class="problem_count"></span>').text("0"));
    }
  };

  RavelinDomView.prototype.setStatusText = function (text) {
    this.$("#status_text").text(text);
    this.$("#status_spinner").show();
  };

  RavelinDomView.prototype.setRemaining = function (text) {
    this.$("#tests_remaining").text(text);
  };

  RavelinDomView.prototype.showStage = function (stage, info) {
    var $ = this.$;
    $("body").attr("data-stage", String(stage));
    $("#gauge_box").removeClass("gauge_no_verdict");
    $("#status_results").hide();
    $("#footer_fix").hide();
    $("#status_testing").show();
    $("#status_title").text(info.title);
    $("#status_text").text(info.text);
    $("#status_spinner").show();
    $("#tests_remaining").text(info.remaining || "");
  };

  /* r.verdict false: the checks that could not run are all there is to say (r.notRun), without a
   * count, a gauge or "Fix Now"; otherwise the count and "Fix Now", and r.notRun below them when
   * set. */
  RavelinDomView.prototype.showResults = function (r) {
    var $ = this.$;
    $("body").attr("data-stage", String(C.STAGE_COMPLETE));
    $("#status_testing").hide();
    $("#status_spinner").hide();
    $("#tests_remaining").text("");
    var verdict = r.verdict !== false;
    $("#status_results").toggleClass("results_no_verdict", !verdict);
    $("#gauge_box").toggleClass("gauge_no_verdict", !verdict);
    $("#problem_total").text(verdict ? String(r.total) : "");
    $("#problem_caption").text(verdict ? r.caption : r.notRun);
    $("#tests_not_run").text(verdict ? r.notRun || "" : "");
    if (verdict && r.notRun) $("#tests_not_run").show();
    else $("#tests_not_run").hide();
    $(".fix_now_text").text(r.button);
    $(".fix_now_below").text(r.below);
    $("#fix_now_main").css("width", r.widths.main === null ? "" : r.widths.main + "px");
    $("#fix_now_footer").css("width", r.widths.footer + "px");
    $("#status_results").show();
    if (verdict) {
      $("#fix_now_main").show();
      $("#status_results .fix_now_below").show();
      $("#footer_fix").show();
    } else {
      $("#fix_now_main").hide();
      $("#status_results .fix_now_below").hide();
      $("#footer_fix").hide();
    }
  };

  RavelinDomView.prototype.setGaugeFrame = function (frame) {
    var gauge = this.$("#overall_gauge");
    var classes = (gauge.attr("class") || "").split(/\s+/);
    var kept = [];
    for (var i = 0; i < classes.length; i++) {
      if (classes[i] && !/^progress_\d+$/.test(classes[i])) kept.push(classes[i]);
    }
    kept.push("progress_" + frame);
    gauge.attr("class", kept.join(" "));
  };

  RavelinDomView.prototype.setGaugeStatus = function (cls) {
    var gauge = this.$("#overall_gauge");
    for (var s in STATUS_CLASSES) {
      if (Object.prototype.hasOwnProperty.call(STATUS_CLASSES, s)) gauge.removeClass(STATUS_CLASSES[s]);
    }
    gauge.addClass(cls);
  };

  // ---- The program's side ----------------------------------------------------------------

  /* The view window's window.external, when the page runs in it. */
  function embeddedExternal(win) {
    try {
      var ext = win.external;
      if (ext && typeof ext.DoOnPageReady !== "undefined") return ext;
    } catch (e) {
      // window.external of a plain browser may throw on unknown members.
    }
    return null;
  }

  function EmbeddedHost(ext) {
    this.ext = ext;
  }
  EmbeddedHost.prototype.pageReady = function () {
    try {
      this.ext.DoOnPageReady();
    } catch (e) {
      // The host went away; nothing to do.
    }
  };
  EmbeddedHost.prototype.fixNow = function () {
    try {
      this.ext.DoOnFixNow();
    } catch (e) {
      // as above
    }
  };
  EmbeddedHost.prototype.visitWebSite = function (url) {
    try {
      this.ext.DoOnVisitWebSite(url);
    } catch (e) {
      // as above
    }
  };

  /* The local server's side for a page in a web browser: registers, starts the scan when the
   * page is ready and hands every event to ProcessMessage. WebSocket first, long poll after. */
  function ServerHost(win, options, deliver) {
    this.win = win;
    this.options = options;
    this.deliver = deliver;
    this.socket = null;
    this.sessionID = null;
    this.registered = false;
    this.wantsScan = false;
    this.stopped = false;
    var address = serverAddress(win.location || null);
    this.base = "//" + address.host + ":" + address.port + "/";
  }

  /* The local server's address: the page's own URL names it (the query values serverhost and
   * serverport, or the page's own origin when the local server serves it); a loopback host only,
   * a port from 1 to 65535; otherwise the constants. */
  function serverAddress(location) {
    var address = { host: C.SERVER_HOST, port: C.SERVER_PORT };
    var loopback = { "127.0.0.1": "127.0.0.1", "localhost": "localhost", "[::1]": "[::1]", "::1": "[::1]" };
    var portOf = function (text) {
      text = String(text === null || text === undefined ? "" : text);
      if (!/^[1-9][0-9]{0,4}$/.test(text)) return null;
      var n = Number(text);
      return n <= 65535 ? n : null;
    };
    if (!location) return address;
    try {
      var hostName = String(location.hostname || "").toLowerCase();
      var ownPort = portOf(location.port);
      if (/^https?:$/.test(String(location.protocol || "")) && loopback[hostName] && ownPort !== null) {
        address = { host: loopback[hostName], port: ownPort };
      }
    } catch (e) {
      // the constants stand
    }
    try {
      var href = String(location.href || "");
      var port = portOf(getQueryValue(href, "serverport"));
      if (port !== null) address.port = port;
      var host = getQueryValue(href, "serverhost");
      if (host !== null && loopback[String(host).toLowerCase()]) address.host = loopback[String(host).toLowerCase()];
    } catch (e2) {
      // as above
    }
    return address;
  }

  ServerHost.prototype.registration = function () {
    var loc = this.win.location ? String(this.win.location.href) : "";
    var ua = this.win.navigator ? String(this.win.navigator.userAgent || "") : "";
    var fields = { department: "", partner: "", channel: "", campaign: "" };
    for (var k in fields) {
      if (Object.prototype.hasOwnProperty.call(fields, k)) {
        try {
          fields[k] = getQueryValue(loc, k) || "";
        } catch (e) {
          fields[k] = "";
        }
      }
    }
    var browser = detectBrowser(ua);
    fields.browser = browser.name;
    fields.browserver = browser.version;
    fields.language = this.options.lang;
    fields.querystr = loc;
    return [{ type: C.MSG_REGISTER_VIEW, args: [fields] }];
  };

  ServerHost.prototype.start = function () {
    var self = this;
    var WS = this.win.WebSocket;
    if (!WS) {
      this.startLongPoll();
      return;
    }
    var opened = false;
    try {
      this.socket = new WS("ws:" + this.base);
    } catch (e) {
      this.startLongPoll();
      return;
    }
    this.socket.onopen = function () {
      opened = true;
      self.socket.send(JSON.stringify(self.registration()));
    };
    this.socket.onmessage = function (event) {
      self.onAnswer(String(event.data));
    };
    this.socket.onerror = function () {
      if (!opened) {
        self.socket = null;
        self.startLongPoll();
      }
    };
    this.socket.onclose = function () {
      self.registered = false;
    };
  };

  /* Server answers and events: the registration answer keeps the session, a refusal or an
   * unknown session ends the page's link, other answers are dropped, events go to the page. */
  ServerHost.prototype.onAnswer = function (text) {
    var value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      return;
    }
    var list = Object.prototype.toString.call(value) === "[object Array]" ? value : [value];
    for (var i = 0; i < list.length; i++) {
      var msg = list[i];
      if (!msg || typeof msg !== "object") continue;
      if (msg.type === C.MSG_NOTIFIY_VIEW_REGISTERED) {
        this.registered = true;
        if (msg.data && typeof msg.data.sessionID === "string") this.sessionID = msg.data.sessionID;
        if (this.wantsScan) this.sendInit();
      } else if (msg.type === C.MSG_SECOND_VIEW_REFUSED || msg.type === C.MSG_NOTIFIY_LONG_POLL_VIEW_NOT_REGISTERED ||
                 msg.type === C.MSG_NOTIFY_LONG_POLL_UKNOWN_ERROR) {
        this.stopped = true;
      } else if (msg.type !== C.MSG_NOTIFIY_VIEW_UNREGISTERED && msg.type !== C.MSG_NOTIFIY_LONG_POLL_TIMEOUT &&
                 msg.type !== C.MSG_NOTIFIY_LONG_POLL_INIT_SUCCESSFUL) {
        this.deliver(JSON.stringify(msg));
      }
    }
  };

  ServerHost.prototype.sendInit = function () {
    this.wantsScan = false;
    var request = [{ type: C.MSG_COMMAND, args: [{ type: C.CMD_INIT }] }];
    if (this.socket) {
      this.socket.send(JSON.stringify(request));
    } else {
      request[0].sessionID = this.sessionID;
      this.post(request, null);
    }
  };

  ServerHost.prototype.post = function (body, done) {
    var self = this;
    var XHR = this.win.XMLHttpRequest;
    if (!XHR) return;
    var xhr = new XHR();
    xhr.open("ILP", "http:" + this.base, true);
    xhr.setRequestHeader("Content-Type", "text/plain");
    xhr.onreadystatechange = function () {
      if (xhr.readyState !== 4) return;
      if (xhr.status === 200 && xhr.responseText) self.onAnswer(xhr.responseText);
      if (done) done(xhr.status === 200);
    };
    xhr.send(JSON.stringify(body));
  };

  ServerHost.prototype.startLongPoll = function () {
    var self = this;
    this.post(this.registration(), function (ok) {
      if (ok && self.sessionID) self.poll();
    });
  };

  ServerHost.prototype.poll = function () {
    var self = this;
    if (this.stopped) return;
    this.post([{ type: C.MSG_LONGPOLL, sessionID: this.sessionID }], function (ok) {
      if (self.stopped) return;
      if (ok) self.poll();
      else self.win.setTimeout(function () { self.poll(); }, 1000);
    });
  };

  ServerHost.prototype.pageReady = function () {
    this.wantsScan = true;
    if (this.registered) this.sendInit();
  };

  ServerHost.prototype.fixNow = function (offerUrl) {
    if (isWebUrl(offerUrl)) this.win.open(offerUrl, "_blank");
  };

  ServerHost.prototype.visitWebSite = function (url) {
    if (isWebUrl(url)) this.win.open(url, "_blank");
  };

  function detectBrowser(ua) {
    var table = [["Edge", /Edge?\/([\d.]+)/], ["Chrome", /Chrom(?:e|ium)\/([\d.]+)/], ["Firefox", /Firefox\/([\d.]+)/],
                 ["Explorer", /MSIE ([\d.]+)/], ["Explorer", /Trident\/.*rv:([\d.]+)/], ["Safari", /Version\/([\d.]+).*Safari/]];
    for (var i = 0; i < table.length; i++) {
      var m = table[i][1].exec(ua);
      if (m) return { name: table[i][0], version: m[1] };
    }
    return { name: "unknown", version: "" };
  }

  // ---- Entry points ----------------------------------------------------------------------

  var page = null;

  function DoInit() {
    try {
      var win = root;
      var options = parsePageQuery(win.location ? win.location.search : "");
      var ext = embeddedExternal(win);
      var host = ext ? new EmbeddedHost(ext) : new ServerHost(win, options, function (text) { ProcessMessage(text); });
      page = new RavelinScan(new RavelinDomView(root.jQuery), host, options.lang);
      page.embedded = !!ext;
      page.init(options.showIps);
      root.jQuery("#fix_now_main, #fix_now_footer").on("click", function (event) {
        event.preventDefault();
        try { page.fixNow(); } catch (e) { /* nothing */ }
      });
      root.jQuery("#link_eula").on("click", function (event) {
        event.preventDefault();
        try { page.visitLink("STR_EULA_URL"); } catch (e) { /* nothing */ }
      });
      root.jQuery("#link_privacy").on("click", function (event) {
        event.preventDefault();
        try { page.visitLink("STR_PRIVACY_URL"); } catch (e) { /* nothing */ }
      });
      if (!ext) {
        host.start();
        DoStartInit();
      }
    } catch (e) {
      // The page stays as the markup shows it.
    }
  }

  function DoStartInit() {
    try {
      if (page) page.startInit(function (fn, ms) { return root.setInterval(fn, ms); }, function (id) { root.clearInterval(id); });
    } catch (e) {
      // nothing
    }
  }

  function ProcessMessage(jsonString) {
    try {
      if (page) page.processMessage(jsonString);
    } catch (e) {
      // nothing
    }
  }

  root.DoInit = DoInit;
  root.DoStartInit = DoStartInit;
  root.ProcessMessage = ProcessMessage;
  root.ravelin = {
    getQueryValue: getQueryValue,
    parsePageQuery: parsePageQuery,
    overallFrame: overallFrame,
    gaugeStatus: gaugeStatus,
    statusClass: statusClass,
    fixNowWidths: fixNowWidths,
    formatText: formatText,
    textsFor: textsFor,
    isWebUrl: isWebUrl,
    detectBrowser: detectBrowser,
    RavelinScan: RavelinScan,
    RavelinDomView: RavelinDomView,
    ServerHost: ServerHost,
    page: function () { return page; }
  };

  if (root.jQuery && root.document) root.jQuery(DoInit);
})(typeof window !== "undefined" ? window : this);
