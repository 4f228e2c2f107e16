// Value formatting with the channel's printf-style format ("%0.2f", "%0.3e",
// "%g"), by the same rules as the viewer's console: the value is the sensor's
// 32-bit float, rounded correctly (ties to even) to the digits asked for; "%g"
// gives the shortest digits that read back as the same float, in exponent
// form below 1e-4 and from 1e6 on; exponents have at least two digits.
"use strict";

var VornFormat = (function () {
  // Exact decimal digits of a double: {neg, digits, exp} with value
  // 0.d1d2d3... x 10^exp and no leading zeros in digits ("" for zero).
  function exactDigits(x) {
    var neg = x < 0 || (x === 0 && 1 / x < 0);
    x = Math.abs(x);
    if (x === 0) return { neg: neg, digits: "", exp: 0 };
    var s;
    if (x >= 1e21) {
      s = BigInt(x).toString(); // float32 values this large are integers
    } else {
      s = x.toFixed(100); // exact for every float32 of interest here
    }
    var dot = s.indexOf(".");
    var intPart = dot < 0 ? s : s.slice(0, dot);
    var frac = dot < 0 ? "" : s.slice(dot + 1);
    var all = (intPart === "0" ? "" : intPart) + frac;
    var exp = intPart === "0" ? 0 : intPart.length;
    var lead = 0;
    while (lead < all.length && all[lead] === "0") lead++;
    if (intPart === "0") exp = -lead;
    all = all.slice(lead).replace(/0+$/, "");
    return { neg: neg, digits: all, exp: exp };
  }

  // Rounds digit string d (value 0.d x 10^exp) to n digits, ties to even.
  function roundDigits(d, exp, n) {
    if (n < 0) return { digits: "", exp: exp };
    if (d.length <= n) return { digits: d, exp: exp };
    var keep = d.slice(0, n).split("").map(Number);
    var rest = d.slice(n);
    var up;
    if (rest[0] > "5") up = true;
    else if (rest[0] < "5") up = false;
    else if (/[1-9]/.test(rest.slice(1))) up = true;
    else up = n > 0 ? keep[n - 1] % 2 === 1 : false;
    if (up) {
      var i = n - 1;
      while (i >= 0 && keep[i] === 9) { keep[i] = 0; i--; }
      if (i < 0) { keep.unshift(1); exp++; keep.pop(); if (n === 0) keep = [1]; }
      else keep[i]++;
      if (n === 0 && i < 0) return { digits: "1", exp: exp };
    }
    return { digits: keep.join(""), exp: exp };
  }

  function fixed(x, prec) {
    var e = exactDigits(x);
    var r = roundDigits(e.digits, e.exp, e.exp + prec);
    var d = r.digits, exp = r.exp;
    if (e.digits !== "" && e.exp + prec < 0) { d = ""; exp = 0; }
    var intPart, frac;
    if (exp <= 0) {
      intPart = "0";
      frac = "0".repeat(Math.min(-exp, prec)) + d;
    } else {
      var padded = d + "0".repeat(Math.max(0, exp - d.length));
      intPart = padded.slice(0, exp);
      frac = padded.slice(exp);
    }
    frac = (frac + "0".repeat(prec)).slice(0, prec);
    var s = intPart + (prec > 0 ? "." + frac : "");
    return (e.neg && /[1-9]/.test(s) ? "-" : e.neg ? "-" : "") + s;
  }

  function expo(x, prec, upper) {
    var e = exactDigits(x);
    var mant, ex;
    if (e.digits === "") { mant = "0" + (prec > 0 ? "." + "0".repeat(prec) : ""); ex = 0; }
    else {
      var r = roundDigits(e.digits, e.exp, prec + 1);
      var d = (r.digits + "0".repeat(prec + 1)).slice(0, prec + 1);
      mant = d[0] + (prec > 0 ? "." + d.slice(1) : "");
      ex = r.exp - 1;
    }
    return expTail(e.neg, mant, ex, upper);
  }

  function expTail(neg, mant, ex, upper) {
    var es = String(Math.abs(ex));
    if (es.length < 2) es = "0" + es;
    return (neg ? "-" : "") + mant + (upper ? "E" : "e") + (ex < 0 ? "-" : "+") + es;
  }

  // Shortest digits of the float32 value (JSON already carries them; the
  // double parsed from them prints back the same digits).
  function shortestG(x, upper) {
    if (x === 0) return (1 / x < 0 ? "-" : "") + "0";
    var neg = x < 0;
    // The fewest digits that read back as the same 32-bit float.
    var t;
    for (var p = 1; p <= 9; p++) {
      t = Math.abs(x).toExponential(p - 1);
      if (Math.fround(Number(t)) === Math.abs(x)) break;
    }
    var m = t.split("e");
    var digits = m[0].replace(".", "").replace(/0+$/, "") || "0";
    var ex = Number(m[1]);
    if (ex < -4 || ex >= 6) {
      var mant = digits[0] + (digits.length > 1 ? "." + digits.slice(1) : "");
      return expTail(neg, mant, ex, upper);
    }
    var s;
    if (ex < 0) s = "0." + "0".repeat(-ex - 1) + digits;
    else if (digits.length <= ex + 1) s = digits + "0".repeat(ex + 1 - digits.length);
    else s = digits.slice(0, ex + 1) + "." + digits.slice(ex + 1);
    return (neg ? "-" : "") + s;
  }

  function special(x) {
    if (Number.isNaN(x)) return "NaN";
    if (x === Infinity) return "+Inf";
    if (x === -Infinity) return "-Inf";
    return null;
  }

  function pad(s, flags, width) {
    if (!width || s.length >= width) return s;
    if (flags.indexOf("-") >= 0) return s + " ".repeat(width - s.length);
    if (flags.indexOf("0") >= 0 && /^[+-]?[0-9]/.test(s)) {
      var sign = /^[+-]/.test(s) ? s[0] : "";
      var body = sign ? s.slice(1) : s;
      return sign + "0".repeat(width - s.length) + body;
    }
    return " ".repeat(width - s.length) + s;
  }

  // Formats one float with a printf-style text such as "%0.2f"; text around
  // the verb is kept.
  function sprintf(fmt, v) {
    if (typeof v !== "number") return "";
    var x = Math.fround(v);
    var re = /%([-+ #0]*)(\d+)?(?:\.(\d*))?([a-zA-Z%])/;
    var m = re.exec(fmt || "%g");
    if (!m) return fmt;
    var flags = m[1], width = m[2] ? Number(m[2]) : 0, prec = m[3] !== undefined ? Number(m[3] || 0) : null;
    var verb = m[4], s;
    if (verb === "%") s = "%";
    else if (special(x) !== null) s = special(x);
    else if (verb === "f" || verb === "F") s = fixed(x, prec === null ? 6 : prec);
    else if (verb === "e" || verb === "E") s = expo(x, prec === null ? 6 : prec, verb === "E");
    else if (verb === "g" || verb === "G") s = shortestG(x, verb === "G");
    else if (verb === "d") s = fixed(Math.trunc(x), 0);
    else s = shortestG(x, false);
    if (flags.indexOf("+") >= 0 && s[0] !== "-" && s[0] !== "+") s = "+" + s;
    else if (flags.indexOf(" ") >= 0 && s[0] !== "-" && s[0] !== "+") s = " " + s;
    s = pad(s, flags, width);
    return fmt.slice(0, m.index) + s + fmt.slice(m.index + m[0].length);
  }

  return { sprintf: sprintf };
})();

if (typeof module !== "undefined") module.exports = VornFormat;
