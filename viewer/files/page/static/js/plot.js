// A small canvas plotter for one channel: points joined by lines with
// markers, a time axis in local clock time and a value axis whose ticks use
// the channel's format. Tick steps are chosen so that no two labels of an
// axis read the same, and every label lies inside the canvas; the labels
// drawn last are kept in the canvas's data-labels (text and box each, and
// the plot area's box), and the number of points drawn in its data-drawn.
// Hovering shows the nearest point with three decimals.
"use strict";

var VornPlot = (function () {
  var COLOR = "#FF7A00";

  // A 1-2-5 step giving about `count` intervals over `range`, and the next
  // larger one.
  function niceStep(range, count) {
    var raw = range / Math.max(1, count);
    var mag = Math.pow(10, Math.floor(Math.log10(raw)));
    var n = raw / mag;
    return (n < 1.5 ? 1 : n < 3 ? 2 : n < 7 ? 5 : 10) * mag;
  }
  function nextStep(step) {
    var mag = Math.pow(10, Math.floor(Math.log10(step) + 1e-9));
    var n = Math.round(step / mag);
    return (n < 2 ? 2 : n < 5 ? 5 : 10) * mag;
  }

  function clock(t) {
    var d = new Date(t);
    function two(n) { return (n < 10 ? "0" : "") + n; }
    return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  }

  // The value axis: ticks at multiples of a step, labelled with the channel's
  // format. The step is the smallest 1-2-5 step with at most `count`
  // intervals whose labels all differ (a label shows only the format's
  // digits), and the axis runs from the tick at or below the lowest value to
  // the tick at or above the highest, so both ends are labelled. A flat
  // series, or one point, gets a range around its value. Gives
  // {lo, hi, ticks: [{v, text}]}.
  function valueTicks(vmin, vmax, count, fmt) {
    if (!isFinite(vmin) || !isFinite(vmax)) { vmin = -1; vmax = 1; }
    if (vmin === vmax) { var pad = Math.abs(vmin) * 0.05 || 1; vmin -= pad; vmax += pad; }
    var step = niceStep(vmax - vmin, count);
    for (var tries = 0; tries < 60 && isFinite(step) && step > 0; tries++, step = nextStep(step)) {
      var k0 = Math.floor(vmin / step), k1 = Math.ceil(vmax / step);
      if (k1 === k0) k1 = k0 + 1;
      if (k1 - k0 > count) continue;
      var ticks = [], same = false;
      for (var k = k0; k <= k1; k++) {
        var v = k * step + 0; // never -0, which would print as "-0.00"
        var text = VornFormat.sprintf(fmt, v);
        if (ticks.length && ticks[ticks.length - 1].text === text) { same = true; break; }
        ticks.push({ v: v, text: text });
      }
      if (!same) return { lo: ticks[0].v, hi: ticks[ticks.length - 1].v, ticks: ticks };
    }
    return { lo: vmin, hi: vmax, ticks: [] };
  }

  // The time axis: local clock times at whole multiples of a step from
  // 1 s up, at most `count` intervals, so no two labels read the same (within
  // a day). A span under 2 s is widened to 2 s around its middle, which holds
  // at least two whole seconds. Gives {t0, t1, ticks: [{t, text}]}.
  var TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
                    86400].map(function (s) { return s * 1000; });
  function timeTicks(t0, t1, count) {
    if (t1 - t0 < 2000) { var mid = (t0 + t1) / 2; t0 = mid - 1000; t1 = mid + 1000; }
    count = Math.max(1, count);
    var step = TIME_STEPS[TIME_STEPS.length - 1];
    for (var i = 0; i < TIME_STEPS.length; i++) {
      if ((t1 - t0) / TIME_STEPS[i] <= count) { step = TIME_STEPS[i]; break; }
    }
    if ((t1 - t0) / step > count) step = Math.ceil((t1 - t0) / count / step) * step;
    // Aligned to the local clock: a 10 s step gives :00, :10, ...
    var off = -new Date(t0).getTimezoneOffset() * 60000;
    var ticks = [];
    for (var k = Math.ceil((t0 + off) / step); k * step - off <= t1; k++) {
      var t = k * step - off;
      ticks.push({ t: t, text: clock(t) });
    }
    return { t0: t0, t1: t1, ticks: ticks };
  }

  // Text widths and boxes of the one font the plots use, by alignment and
  // text (a box lies around the point the alignment names): a plot's labels
  // mostly read as they did in its last drawing. Emptied when full.
  var FONT = "11px sans-serif";
  var metrics = new Map();
  function measure(g, text) {
    var key = g.textAlign + " " + g.textBaseline + " " + text;
    var m = metrics.get(key);
    if (m) return m;
    if (metrics.size >= 4096) metrics.clear();
    var tm = g.measureText(text);
    m = { width: tm.width, left: tm.actualBoundingBoxLeft, right: tm.actualBoundingBoxRight,
          ascent: tm.actualBoundingBoxAscent, descent: tm.actualBoundingBoxDescent };
    metrics.set(key, m);
    return m;
  }

  function Plot(canvas, fmt) {
    this.canvas = canvas;
    this.fmt = fmt || "%g";
    this.points = [];
    this.hover = null;
    this.ticks = null;    // the value ticks of the last drawing,
    this.ticksFor = null; // made for this range and count
    var self = this;
    canvas.addEventListener("mousemove", function (ev) {
      var r = canvas.getBoundingClientRect();
      self.hover = { x: ev.clientX - r.left, y: ev.clientY - r.top };
      self.draw();
    });
    canvas.addEventListener("mouseleave", function () { self.hover = null; self.draw(); });
  }

  Plot.prototype.setPoints = function (points) { this.points = points; this.draw(); };

  // The value ticks only change with the series' range or the plot's height.
  Plot.prototype.valueTicks = function (vmin, vmax, count) {
    var args = vmin + " " + vmax + " " + count;
    if (this.ticksFor !== args) {
      this.ticks = valueTicks(vmin, vmax, count, this.fmt);
      this.ticksFor = args;
    }
    return this.ticks;
  };

  Plot.prototype.draw = function () {
    var c = this.canvas, dpr = window.devicePixelRatio || 1;
    var w = c.clientWidth, h = c.clientHeight;
    if (w === 0 || h === 0) return;
    if (c.width !== Math.round(w * dpr) || c.height !== Math.round(h * dpr)) {
      c.width = Math.round(w * dpr);
      c.height = Math.round(h * dpr);
    }
    var g = c.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    var pts = this.points;
    g.font = FONT;
    // Above the plot area the title; labels stay below it and inside the canvas.
    var top = 30, bottom = 24;
    var ph = h - top - bottom;
    if (ph <= 10) return;
    var vmin = Infinity, vmax = -Infinity;
    pts.forEach(function (p) {
      if (!isFinite(p.v)) return;
      if (p.v < vmin) vmin = p.v;
      if (p.v > vmax) vmax = p.v;
    });
    var vt = this.valueTicks(vmin, vmax, Math.max(2, Math.floor(ph / 30)));
    // The value labels' column is as wide as the widest label; half a time
    // label fits right of the plot area.
    var widest = 0;
    vt.ticks.forEach(function (tk) { widest = Math.max(widest, measure(g, tk.text).width); });
    var left = Math.max(40, Math.ceil(widest) + 10);
    var right = Math.ceil(measure(g, "00:00:00").width / 2) + 4;
    var pw = w - left - right;
    if (pw <= 10) return;
    g.strokeStyle = "#ccc";
    g.strokeRect(left, top, pw, ph);
    var labels = { w: w, h: h, area: { x0: left, x1: left + pw, y0: top, y1: top + ph }, value: [], time: [] };
    if (pts.length === 0) {
      c.dataset.labels = JSON.stringify(labels);
      c.dataset.drawn = "0";
      return;
    }
    var tt = timeTicks(pts[0].t, pts[pts.length - 1].t, Math.floor(pw / 100));
    var t0 = tt.t0, lo = vt.lo;
    // x = left + (t - t0) * sx, y = top + ph - (v - lo) * sy
    var sx = pw / (tt.t1 - t0), sy = ph / (vt.hi - lo), base = top + ph;
    function X(t) { return left + (t - t0) * sx; }
    function Y(v) { return base - (v - lo) * sy; }
    function label(list, text, x, y) {
      g.fillText(text, x, y);
      var m = measure(g, text);
      list.push({ text: text, x0: x - m.left, x1: x + m.right, y0: y - m.ascent, y1: y + m.descent });
    }
    // value axis
    g.fillStyle = "#555";
    g.textAlign = "right";
    g.textBaseline = "middle";
    vt.ticks.forEach(function (tk) {
      var y = Y(tk.v);
      g.strokeStyle = "#eee";
      g.beginPath(); g.moveTo(left, y); g.lineTo(left + pw, y); g.stroke();
      label(labels.value, tk.text, left - 4, y);
    });
    // time axis, below the lowest value label
    g.textAlign = "center";
    g.textBaseline = "top";
    tt.ticks.forEach(function (tk) {
      var prev = labels.time[labels.time.length - 1];
      if (prev && prev.text === tk.text) return; // steps of a day and more
      label(labels.time, tk.text, X(tk.t), top + ph + 7);
    });
    c.dataset.labels = JSON.stringify(labels);
    c.dataset.drawn = String(pts.length);
    // the series: one path for the line and one for all markers
    g.strokeStyle = COLOR;
    g.fillStyle = COLOR;
    g.lineWidth = 1.5;
    var n = pts.length, xs = new Float64Array(n), ys = new Float64Array(n), i;
    for (i = 0; i < n; i++) { xs[i] = X(pts[i].t); ys[i] = Y(pts[i].v); }
    g.beginPath();
    g.moveTo(xs[0], ys[0]);
    for (i = 1; i < n; i++) g.lineTo(xs[i], ys[i]);
    g.stroke();
    g.beginPath();
    for (i = 0; i < n; i++) { g.moveTo(xs[i] + 2.5, ys[i]); g.arc(xs[i], ys[i], 2.5, 0, 2 * Math.PI); }
    g.fill();
    // the point under the pointer
    if (this.hover) {
      var best = null, bd = Infinity, hx = this.hover.x;
      pts.forEach(function (p) { var d = Math.abs(X(p.t) - hx); if (d < bd) { bd = d; best = p; } });
      if (best && bd < 30) {
        var bx = X(best.t), by = Y(best.v);
        var tip = clock(best.t) + "  " + best.v.toFixed(3);
        g.beginPath(); g.arc(bx, by, 4.5, 0, 2 * Math.PI); g.stroke();
        g.textAlign = bx > left + pw / 2 ? "right" : "left";
        g.textBaseline = "bottom";
        g.fillStyle = "#222";
        g.fillText(tip, bx + (g.textAlign === "left" ? 8 : -8), by - 6);
      }
    }
  };

  return { Plot: Plot };
})();
