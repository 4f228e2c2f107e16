// A small canvas plotter for one channel: points joined by lines with
// markers, a time axis in local clock time and a value axis whose ticks use
// the channel's format. Hovering shows the nearest point with three decimals.
"use strict";

var VornPlot = (function () {
  var COLOR = "#FF7A00";

  function niceStep(range, count) {
    var raw = range / Math.max(1, count);
    var mag = Math.pow(10, Math.floor(Math.log10(raw)));
    var n = raw / mag;
    return (n < 1.5 ? 1 : n < 3 ? 2 : n < 7 ? 5 : 10) * mag;
  }

  function clock(t) {
    var d = new Date(t);
    function two(n) { return (n < 10 ? "0" : "") + n; }
    return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  }

  function Plot(canvas, fmt) {
    this.canvas = canvas;
    this.fmt = fmt || "%g";
    this.points = [];
    this.hover = null;
    var self = this;
    canvas.addEventListener("mousemove", function (ev) {
      var r = canvas.getBoundingClientRect();
      self.hover = { x: ev.clientX - r.left, y: ev.clientY - r.top };
      self.draw();
    });
    canvas.addEventListener("mouseleave", function () { self.hover = null; self.draw(); });
  }

  Plot.prototype.setPoints = function (points) { this.points = points; this.draw(); };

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
    var left = 70, right = 12, top = 26, bottom = 24;
    var pw = w - left - right, ph = h - top - bottom;
    if (pw <= 10 || ph <= 10) return;
    var pts = this.points;
    g.font = "11px sans-serif";
    g.strokeStyle = "#ccc";
    g.strokeRect(left, top, pw, ph);
    if (pts.length === 0) return;
    var t0 = pts[0].t, t1 = pts[pts.length - 1].t;
    if (t1 === t0) { t0 -= 1000; t1 += 1000; }
    var vmin = Infinity, vmax = -Infinity;
    pts.forEach(function (p) { if (p.v < vmin) vmin = p.v; if (p.v > vmax) vmax = p.v; });
    if (vmin === vmax) { var pad = Math.abs(vmin) * 0.05 || 1; vmin -= pad; vmax += pad; }
    function X(t) { return left + (t - t0) / (t1 - t0) * pw; }
    function Y(v) { return top + ph - (v - vmin) / (vmax - vmin) * ph; }
    // value axis
    var tickFmt = this.fmt;
    var step = niceStep(vmax - vmin, Math.max(2, Math.floor(ph / 30)));
    g.fillStyle = "#555";
    g.textAlign = "right";
    g.textBaseline = "middle";
    for (var v = Math.ceil(vmin / step) * step; v <= vmax + step * 1e-9; v += step) {
      var y = Y(v);
      g.strokeStyle = "#eee";
      g.beginPath(); g.moveTo(left, y); g.lineTo(left + pw, y); g.stroke();
      g.fillText(VornFormat.sprintf(tickFmt, v), left - 4, y);
    }
    // time axis
    g.textAlign = "center";
    g.textBaseline = "top";
    var n = Math.max(2, Math.floor(pw / 110));
    for (var i = 0; i <= n; i++) {
      var t = t0 + (t1 - t0) * i / n;
      g.fillText(clock(t), X(t), top + ph + 4);
    }
    // the series
    g.strokeStyle = COLOR;
    g.fillStyle = COLOR;
    g.lineWidth = 1.5;
    g.beginPath();
    pts.forEach(function (p, k) { if (k === 0) g.moveTo(X(p.t), Y(p.v)); else g.lineTo(X(p.t), Y(p.v)); });
    g.stroke();
    pts.forEach(function (p) { g.beginPath(); g.arc(X(p.t), Y(p.v), 2.5, 0, 2 * Math.PI); g.fill(); });
    // the point under the pointer
    if (this.hover) {
      var best = null, bd = Infinity, hx = this.hover.x;
      pts.forEach(function (p) { var d = Math.abs(X(p.t) - hx); if (d < bd) { bd = d; best = p; } });
      if (best && bd < 30) {
        var bx = X(best.t), by = Y(best.v);
        var label = clock(best.t) + "  " + best.v.toFixed(3);
        g.beginPath(); g.arc(bx, by, 4.5, 0, 2 * Math.PI); g.stroke();
        g.textAlign = bx > left + pw / 2 ? "right" : "left";
        g.textBaseline = "bottom";
        g.fillStyle = "#222";
        g.fillText(label, bx + (g.textAlign === "left" ? 8 : -8), by - 6);
      }
    }
  };

  return { Plot: Plot };
})();
