// The live view: sensor cards on the left, one plot per chosen channel, fed
// by the viewer's WebSocket ("version", "devices", "rt-data").
"use strict";

(function () {
  var WEB_VERSION = "v2.1";
  var RECONNECT_MS = 2500;

  var state = {
    devices: {},      // serial -> device JSON of the last "devices" message
    series: {},       // "serial/ch" -> [{t, v}]
    latest: {},       // "serial/ch" -> latest value
    sensorOn: {},     // serial -> plotted
    channelOn: {},    // "serial/ch" -> plotted
    history: 180,
    core: "\u2013",
    order: [],        // plot keys in display order
    plots: {},        // "serial/ch" -> {el, plot, timer, near, stale}
    valueCells: {},   // "serial/ch" -> the card's value cell
    dirty: new Set()  // keys whose card value and plot wait for the next frame
  };

  // No offline cache: a service worker of an older page would keep it alive.
  if (navigator.serviceWorker && navigator.serviceWorker.getRegistrations) {
    navigator.serviceWorker.getRegistrations().then(function (rs) { rs.forEach(function (r) { r.unregister(); }); });
  }
  if (location.pathname === "/") history.replaceState(null, "", "/live");

  function key(serial, ch) { return serial + "/" + ch; }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // ---- left panel ----
  var slider = document.getElementById("history");
  var sliderValue = document.getElementById("history-value");
  slider.addEventListener("input", function () {
    state.history = Number(slider.value);
    sliderValue.textContent = slider.value;
    Object.keys(state.series).forEach(trim);
    redrawAll();
  });

  function trim(k) {
    var s = state.series[k];
    if (s && s.length > state.history) s.splice(0, s.length - state.history);
  }

  function channelNumbers(dev) {
    return Object.keys(dev.Channels || {}).map(Number).sort(function (a, b) { return a - b; });
  }

  function renderCards() {
    var box = document.getElementById("devices");
    box.textContent = "";
    state.valueCells = {};
    Object.keys(state.devices).forEach(function (serial) {
      var dev = state.devices[serial];
      var card = el("div", "card");
      card.dataset.serial = serial;
      var head = el("div", "head");
      var cb = el("input");
      cb.type = "checkbox";
      cb.checked = state.sensorOn[serial] !== false;
      cb.addEventListener("change", function () { state.sensorOn[serial] = cb.checked; renderCards(); layoutPlots(); });
      head.appendChild(cb);
      head.appendChild(el("b", null, dev.Name));
      head.appendChild(el("span", "serial", String(dev.Serial)));
      card.appendChild(head);
      card.appendChild(el("div", "port", "Port " + (dev.Address || "")));
      channelNumbers(dev).forEach(function (n) {
        var ch = dev.Channels[String(n)];
        var k = key(serial, n);
        var row = el("div", "ch");
        var ccb = el("input");
        ccb.type = "checkbox";
        ccb.checked = state.channelOn[k] !== false;
        ccb.disabled = !cb.checked;
        ccb.addEventListener("change", function () { state.channelOn[k] = ccb.checked; layoutPlots(); });
        row.appendChild(ccb);
        row.appendChild(el("span", "name", ch.Name));
        var val = el("span", "val");
        val.dataset.key = k;
        state.valueCells[k] = val;
        row.appendChild(val);
        card.appendChild(row);
        showLatest(k);
      });
      box.appendChild(card);
    });
  }

  function channelOf(k) {
    var p = k.split("/");
    var dev = state.devices[p[0]];
    return dev && dev.Channels ? dev.Channels[p[1]] : null;
  }

  function showLatest(k) {
    var span = state.valueCells[k];
    if (!span) return;
    var ch = channelOf(k);
    var v = state.latest[k];
    span.textContent = v === undefined || !ch ? "" : VornFormat.sprintf(ch.Fmt, v) + " " + (ch.Unit || "");
  }

  // ---- plots ----
  var grid = document.getElementById("plots");

  // Readings change the page only once per frame: the message handlers mark
  // what changed, and the frame updates each changed value once and draws
  // each changed plot once, with its points at that time. A plot is drawn
  // only while it is near the visible part of the grid (within one grid's
  // height of it); the others are drawn when they come near.
  var frameAsked = false;
  function markDirty(k) {
    state.dirty.add(k);
    if (!frameAsked) {
      frameAsked = true;
      requestAnimationFrame(frame);
    }
  }
  function frame() {
    frameAsked = false;
    var keys = Array.from(state.dirty);
    state.dirty.clear();
    // The texts first, then the drawings: the first canvas size read lays
    // the page out once and the drawings change nothing of its layout.
    keys.forEach(function (k) {
      showLatest(k);
      var p = state.plots[k];
      if (p) p.el.dataset.points = String((state.series[k] || []).length);
    });
    keys.forEach(function (k) {
      var p = state.plots[k];
      if (!p) return;
      if (p.near) { p.stale = false; p.plot.setPoints(state.series[k] || []); }
      else p.stale = true;
    });
  }
  var nearby = typeof IntersectionObserver === "function" ? new IntersectionObserver(function (entries) {
    entries.forEach(function (e) {
      var p = state.plots[e.target.dataset.key];
      if (!p || p.el !== e.target) return;
      p.near = e.isIntersecting;
      if (p.near && p.stale) markDirty(e.target.dataset.key);
    });
  }, { root: grid, rootMargin: "100% 0px" }) : null;

  function wantedKeys() {
    var keys = [];
    Object.keys(state.devices).forEach(function (serial) {
      if (state.sensorOn[serial] === false) return;
      channelNumbers(state.devices[serial]).forEach(function (n) {
        var k = key(serial, n);
        if (state.channelOn[k] !== false) keys.push(k);
      });
    });
    return keys;
  }

  function makePlot(k) {
    var p = k.split("/");
    var dev = state.devices[p[0]];
    var ch = channelOf(k);
    var box = el("div", "plot");
    box.dataset.key = k;
    box.style.gridColumn = "1 / -1";
    box.style.gridRow = "span 1";
    var title = el("div", "title");
    title.appendChild(el("b", null, dev.Name + " (" + dev.Serial + ")"));
    title.appendChild(document.createTextNode(" " + ch.Name));
    title.draggable = true;
    var canvas = el("canvas");
    var grip = el("div", "grip");
    box.appendChild(canvas);
    box.appendChild(title);
    box.appendChild(grip);
    var plot = new VornPlot.Plot(canvas, (ch.Fmt || "%g"));
    // Moving: drop a plot's title onto another plot to swap their places.
    title.addEventListener("dragstart", function (ev) { ev.dataTransfer.setData("text/plain", k); box.classList.add("dragging"); });
    title.addEventListener("dragend", function () { box.classList.remove("dragging"); });
    box.addEventListener("dragover", function (ev) { ev.preventDefault(); });
    box.addEventListener("drop", function (ev) {
      ev.preventDefault();
      var from = ev.dataTransfer.getData("text/plain");
      var i = state.order.indexOf(from), j = state.order.indexOf(k);
      if (i < 0 || j < 0 || i === j) return;
      state.order[i] = k;
      state.order[j] = from;
      layoutPlots();
    });
    // Resizing: drag the corner; the plot snaps to whole grid cells.
    grip.addEventListener("mousedown", function (ev) {
      ev.preventDefault();
      var cols = getComputedStyle(grid).gridTemplateColumns.split(" ").length;
      var cellW = (grid.clientWidth - 20 - 10 * (cols - 1)) / cols;
      var r = box.getBoundingClientRect();
      function move(e) {
        var span = Math.max(1, Math.min(cols, Math.round((e.clientX - r.left + 10) / (cellW + 10))));
        var rows = Math.max(1, Math.round((e.clientY - r.top + 10) / 210));
        box.style.gridColumn = "span " + span;
        box.style.gridRow = "span " + rows;
        scheduleRedraw(k);
      }
      function up() { document.removeEventListener("mousemove", move); document.removeEventListener("mouseup", up); }
      document.addEventListener("mousemove", move);
      document.addEventListener("mouseup", up);
    });
    if (nearby) nearby.observe(box);
    return { el: box, plot: plot, timer: null, near: !nearby, stale: true };
  }

  function scheduleRedraw(k) {
    var p = state.plots[k];
    if (!p) return;
    clearTimeout(p.timer);
    p.timer = setTimeout(function () { markDirty(k); }, 200);
  }

  function layoutPlots() {
    var wanted = wantedKeys();
    state.order = state.order.filter(function (k) { return wanted.indexOf(k) >= 0; });
    wanted.forEach(function (k) { if (state.order.indexOf(k) < 0) state.order.push(k); });
    Object.keys(state.plots).forEach(function (k) {
      if (state.order.indexOf(k) < 0) {
        if (nearby) nearby.unobserve(state.plots[k].el);
        clearTimeout(state.plots[k].timer);
        state.plots[k].el.remove();
        delete state.plots[k];
      }
    });
    state.order.forEach(function (k) {
      if (!state.plots[k]) state.plots[k] = makePlot(k);
      grid.appendChild(state.plots[k].el); // appending again moves it into order
    });
    redrawAll();
  }

  function redrawAll() { state.order.forEach(markDirty); }
  window.addEventListener("resize", function () { state.order.forEach(scheduleRedraw); });

  // ---- messages ----
  function addPoint(serial, ch, t, v) {
    var k = key(serial, ch);
    if (!state.series[k]) state.series[k] = [];
    state.series[k].push({ t: new Date(t).getTime(), v: v });
    trim(k);
    state.latest[k] = v;
    return k;
  }

  var handlers = {
    "version": function (d) {
      state.core = d.core;
      document.getElementById("versions").textContent = "(" + d.core + "/" + WEB_VERSION + ")";
    },
    "devices": function (d) {
      state.devices = d || {};
      Object.keys(state.devices).forEach(function (serial) {
        channelNumbers(state.devices[serial]).forEach(function (n) {
          var k = key(serial, n);
          if (!state.series[k]) state.series[k] = [];
        });
      });
      renderCards();
      layoutPlots();
    },
    "rt-data": function (d) {
      var touched = [];
      Object.keys(d.values || {}).forEach(function (ch) {
        var k = null;
        (d.values[ch] || []).forEach(function (p) { k = addPoint(d.serial, ch, p.time, p.value); });
        if (k) touched.push(k);
      });
      touched.forEach(markDirty);
    },
    "data": function (d) {
      markDirty(addPoint(d.Serial, d.Channel, d.Time, d.Value));
    }
  };

  // ---- connection ----
  var closedForGood = false;
  function connect() {
    if (closedForGood) return;
    var url = "ws://" + location.hostname + (location.port ? ":" + location.port : "") + "/ws";
    var ws;
    try { ws = new WebSocket(url); } catch (e) { setTimeout(connect, RECONNECT_MS); return; }
    document.body.dataset.ws = "connecting";
    ws.onopen = function () { document.body.dataset.ws = "open"; };
    ws.onmessage = function (ev) {
      var msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      var h = msg && handlers[msg.type];
      if (h) h(msg.data);
    };
    ws.onclose = function () {
      document.body.dataset.ws = "closed";
      if (!closedForGood) setTimeout(connect, RECONNECT_MS);
    };
  }
  window.addEventListener("pagehide", function () { closedForGood = true; });
  connect();
})();
