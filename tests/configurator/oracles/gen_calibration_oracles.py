#!/usr/bin/python3
"""Oracle tables of the calibration window's numbers and point files.

Run with Debian's python3 (python3-numpy) from the repository root:

    /usr/bin/python3 tests/configurator/oracles/gen_calibration_oracles.py

It rewrites, next to itself:
  fit_oracle.json   numpy's Polynomial.fit(x, y, d).convert() coefficients
  mean_oracle.json  statistics.mean of lists of doubles
  csv_oracle.json   csv.Sniffer().sniff / has_header, csv.reader rows and
                    complex() acceptance of field texts
Every value is generated from fixed seeds, so a rerun gives the same files.
"""
import csv
import io
import json
import os
import random
import statistics
import struct
import warnings

from numpy.polynomial import Polynomial

HERE = os.path.dirname(os.path.abspath(__file__))


def dump(name, data):
    with open(os.path.join(HERE, name), "w", encoding="ascii") as f:
        json.dump(data, f, indent=1, allow_nan=True)
        f.write("\n")


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# --- Fit ------------------------------------------------------------------

def fit_cases():
    rnd = random.Random(1001)
    cases = []

    def add(x, y, d):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            coef = Polynomial.fit(x, y, d).convert().coef.tolist()
        coef += [0.0] * (d + 1 - len(coef))
        cases.append({"x": x, "y": y, "order": d, "coef": coef})

    add([0.0, 1.0], [0.0, 1.0], 3)
    add([1.0, 2.0, 3.0], [3.0, 5.0, 7.0], 1)
    add([1.0, 2.0], [10.0, 30.0], 1)
    add([0.0, 1.0, 2.0], [1.0, 0.0, 5.0], 3)
    add([-5.0, 5.0], [2.0, -2.0], 2)
    for _ in range(60):
        d = rnd.randint(1, 3)
        n = rnd.choice([2, 3, 4, 5, 8, 13, 40, 100])
        centre = rnd.choice([0.0, 20.0, 1000.0, -300.0, 1e-3])
        span = rnd.choice([1.0, 10.0, 250.0, 0.01])
        x = sorted(f32(centre + span * rnd.uniform(-1, 1)) for _ in range(n))
        if len(set(x)) < 2:
            continue
        c = [rnd.uniform(-2, 2) for _ in range(4)]
        y = [c[0] + c[1] * v + c[2] * v * v * 1e-3 + c[3] * v ** 3 * 1e-6 + rnd.gauss(0, 0.05)
             for v in x]
        if rnd.random() < 0.5:
            rnd.shuffle(x)
        add(x, y, d)
    return cases


# --- Mean -------------------------------------------------------------------

def mean_cases():
    rnd = random.Random(1002)
    lists = [
        [1.0, 1.0 + 2 ** -52],
        [1.0, 1.0 + 2 ** -52, 1.0 + 2 ** -51],
        [0.1, 0.2, 0.3],
        [1e308, 1e308],
        [1e308, -1e308, 5.0],
        [2 ** -1074, 0.0],
        [2 ** -1074, 2 ** -1074, 0.0],
        [-0.0, -0.0],
        [0.0],
        [-21.5],
        [3.0, 3.0, 3.0, 4.0],
        [1e16, 1.0, -1e16],
    ]
    for _ in range(80):
        n = rnd.randint(1, 25)
        kind = rnd.random()
        if kind < 0.5:
            base = rnd.uniform(-100, 100)
            lists.append([f32(base + rnd.gauss(0, 0.01)) for _ in range(n)])
        elif kind < 0.8:
            lists.append([rnd.uniform(-1, 1) * 10 ** rnd.randint(-30, 30) for _ in range(n)])
        else:
            lists.append([struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(63)))[0]
                          for _ in range(n)])
    return [{"values": v, "mean": statistics.mean(v)} for v in lists]


# --- CSV ----------------------------------------------------------------------

WORDS = ["Measured", "Expected", "value", "Temperatur \u00b0C", "ref", "x", "y", "Kanal 1",
         "abc", "Ma\u00dfe", "\u6e29\u5ea6", "N/A", "a b", "e", "nan", "inf", "j"]


def field(rnd, kind):
    if kind == "int":
        return str(rnd.randint(-500, 5000))
    if kind == "float":
        return f"{rnd.uniform(-100, 100):.{rnd.randint(0, 4)}f}"
    if kind == "exp":
        return f"{rnd.uniform(-9, 9):.3e}"
    if kind == "comma":
        return f"{rnd.uniform(0, 100):.2f}".replace(".", ",")
    if kind == "complex":
        return rnd.choice(["1+2j", "3j", "-j", "(1-1j)", "2.5e3+0.5J", "1_000", "0x1F", "1__0"])
    if kind == "word":
        return rnd.choice(WORDS)
    return ""


def make_text(rnd):
    delim = rnd.choice([",", ";", "\t", " ", ":", "|", ", ", "; "])
    quote = rnd.choice(['"', "'"])
    cols = rnd.randint(1, 4)
    rows = rnd.randint(1, 40)
    kinds = [rnd.choice(["int", "float", "float", "exp", "comma", "complex", "word"])
             for _ in range(cols)]
    lines = []
    if rnd.random() < 0.5:
        lines.append(delim.join(rnd.choice(WORDS) for _ in range(cols)))
    quote_some = rnd.random() < 0.3
    for _ in range(rows):
        fields = []
        for k in kinds:
            v = field(rnd, k if rnd.random() < 0.9 else rnd.choice(["word", "", "int"]))
            if quote_some and rnd.random() < 0.5:
                inner = v.replace(quote, quote * 2)
                if rnd.random() < 0.2:
                    inner += quote * 2 + "q" + quote * 2
                v = quote + inner + quote
            fields.append(v)
        lines.append(delim.join(fields))
        if rnd.random() < 0.05:
            lines.append("")
    text = "\n".join(lines)
    if rnd.random() < 0.5:
        text += "\n"
    return text


def soup(rnd):
    alphabet = rnd.choice(['ab,;"\' \n1.', '0123456789.\n', 'x:y\t"\'\n ', ',,,\n\n""', "\u00e4\u00df,\u20ac;\n"])
    return "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 120)))


def sniff_result(sample):
    try:
        d = csv.Sniffer().sniff(sample)
    except csv.Error as e:
        return {"error": str(e)}
    return {"delimiter": d.delimiter, "quotechar": d.quotechar,
            "doublequote": bool(d.doublequote), "skipinitialspace": bool(d.skipinitialspace)}


def csv_cases():
    rnd = random.Random(1003)
    fixed = [
        "Measured;Expected\n0.0;0.1\n10.0;10.3\n",
        "0,0.1\n10,10.3\n",
        "1.0,2.0\n",
        "Measured,Expected\n",
        "1\n22\n333\n",
        "0.1\n2.3\n4.5\n6.7\n",
        "",
        "1,5;2,5\n3,7;4,1\n",
        "1.0, 2.0\n3.0, 4.0\n",
        "1\t2\n3\t4\n",
        "1,2,comment\n3,4,more\n",
        "1,2\n3,4\n\n",
        "1,2\n5\n3,4\n",
        '"a","b"\n"1","2"\n',
        "'x';'y'\n'1';'2'\n",
        '"He said ""hi""",1\n"q",2\n',
        '"only"\n"quoted"\n',
        "a b c\nd e f\n",
        "\ufeffm;e\n1;2\n",
        "1;2;3\n4;5\n6;7;8\n",
        "x:y\n1:2\n3:4\n",
        "1+2j,3\n4j,5\n",
    ]
    texts = fixed + [make_text(rnd) for _ in range(260)] + [soup(rnd) for _ in range(60)]
    cases = []
    for text in texts:
        sample = text[:1024]
        entry = {"text": text, "sniff": sniff_result(sample)}
        if "error" not in entry["sniff"]:
            try:
                entry["has_header"] = csv.Sniffer().has_header(sample)
            except csv.Error as e:
                entry["has_header"] = {"error": str(e)}
            d = csv.Sniffer().sniff(sample)
            entry["rows"] = [row for row in csv.reader(io.StringIO(text), d)]
        cases.append(entry)
    return cases


def number_cases():
    rnd = random.Random(1004)
    fixed = ["1", " 1.5 ", "1e5", "1e", ".5", "5.", ".", "-.5e-3", "+inf", "-Infinity", "infinity",
             "infin", "nan", "-nan", "NaN(1)", "j", "-j", "+J", "1j", "1+j", "1-J", "1+2j", "1 +2j",
             "(1+2j)", " ( 3 ) ", "()", "(1", "1)", "1_000", "1__0", "_1", "1_", "1_.5", "1e1_0",
             "0x10", "1+-2j", "1e+5", "1e+", "\u0661\u0662", "\u00a01\u00a0", "\u00b2", "1\x00",
             "1\x7f", "+", "-", "", " ", "inf j", "infj", "nanJ", "1e5-2.5e-3j", "--1", "1.2.3",
             "\u0967.\u0968", "1\u20002", "\u30001", "4\u00bd", "1 000", "١٫٥"]
    alphabet = "0123456789+-.eEjJ_() infatyINF"
    rand = ["".join(rnd.choice(alphabet) for _ in range(rnd.randint(1, 8))) for _ in range(400)]
    out = []
    for s in fixed + rand:
        try:
            complex(s)
            ok = True
        except (ValueError, OverflowError):
            ok = False
        out.append({"text": s, "number": ok})
    return out


def main():
    dump("fit_oracle.json", fit_cases())
    dump("mean_oracle.json", mean_cases())
    dump("csv_oracle.json", {"sniff": csv_cases(), "numbers": number_cases()})


if __name__ == "__main__":
    main()
