#!/usr/bin/python3
"""Oracle table of number texts with white space, as Python's float() reads them.

Run with Debian's python3 from the repository root:

    /usr/bin/python3 tests/configurator/oracles/gen_number_oracles.py

It rewrites number_oracle.json next to itself. The characters that float()
ignores around a number are found by float() itself, over every code point;
each of them, the characters that str.strip() drops besides them (0x1C to
0x1F), and a few characters that look like white space but are none, stands
around, inside and alone in number texts. Each case holds:
  text             the text
  float            repr(float(text)), or null for a ValueError
  blank            the text is empty or made of ignored characters only
  non_ascii_digit  the text holds a non-ASCII decimal digit (float() reads
                   it, the editors refuse it)
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Look-alikes that float() does not ignore: Mongolian vowel separator, zero
# width space, joiners, word joiner, byte-order mark, soft hyphen, NUL, DEL.
LOOK_ALIKES = [0x180E, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x00AD, 0x0000, 0x007F]


def float_of(text):
    try:
        return float(text)
    except ValueError:
        return None


def ignored_by_float():
    return [c for c in range(sys.maxunicode + 1)
            if not chr(c).isdecimal() and float_of(chr(c) + "1" + chr(c)) == 1.0]


def main():
    ignored = ignored_by_float()
    stripped_only = [c for c in range(sys.maxunicode + 1)
                     if chr(c).isspace() and c not in ignored]
    print("float() ignores", " ".join("%04X" % c for c in ignored))
    print("str.strip() drops also", " ".join("%04X" % c for c in stripped_only))

    texts = [""]
    for c in ignored + stripped_only + LOOK_ALIKES:
        s = chr(c)
        texts += [s + "2.5", "2.5" + s, s + s + "-1e3" + s + s + s, s + "1_000" + s,
                  s + "-inf" + s, s + "NaN" + s, "2" + s + ".5", "-" + s + "2.5", "1e" + s + "3",
                  s, s * 3]
    texts += ["\u00a0\u2009 2.5\t\u3000", "\u202f+.5\u205f", "\r\n0.1\u2028", " \u00a0",
              "\u0662.\u0665", "\uff12.\uff15", "\u00a0\u0662\u0665\u00a0", "1\u0660",
              "\U0001d7da.5", "\u2009\U0001d7da"]

    ignored_set = set(ignored)
    cases = []
    for t in texts:
        v = float_of(t)
        cases.append({
            "text": t,
            "float": None if v is None else repr(v),
            "blank": all(ord(ch) in ignored_set for ch in t),
            "non_ascii_digit": any(ch.isdecimal() and not ch.isascii() for ch in t),
        })
    with open(os.path.join(HERE, "number_oracle.json"), "w", encoding="ascii") as f:
        json.dump({"python": sys.version.split()[0], "ignored": ignored,
                   "cases": cases}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
