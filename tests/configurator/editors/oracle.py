#!/usr/bin/env python3
"""Oracle of the editors' tables: run once, values pasted into the tests.

Coefficient texts are read by Python's float() (which also takes non-ASCII
digits; the editors take ASCII only) and written by repr(); the resulting
cubic is the three stages multiplied out in the order the tests expect, with
** for squares and cubes (OverflowError for a finite base) and each
coefficient narrowed by struct.pack("<f") (OverflowError from 2**128 - 2**103).
"""
import hashlib
import struct


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def cubic(a0=0.0, a1=1.0, b0=0.0, b1=1.0, b2=0.0, b3=0.0, c0=0.0, c1=1.0):
    terms = [
        lambda: a0**3 * b3 * c1 + a0**2 * b2 * c1 + a0 * b1 * c1 + b0 * c1 + c0,
        lambda: 3 * a0**2 * a1 * b3 * c1 + 2 * a0 * a1 * b2 * c1 + a1 * b1 * c1,
        lambda: 3 * a0 * a1**2 * b3 * c1 + a1**2 * b2 * c1,
        lambda: a1**3 * b3 * c1,
    ]
    out = []
    try:
        for t in terms:
            out.append(f32(t()))
    except OverflowError as e:
        return "overflow at k%d (%s), kept %r" % (len(out), e, out)
    return [repr(k) for k in out]


def main():
    for text in [" 1_000 ", "1e1_0", "5.", "+inf", "1e400", "-1e-400", "0." + "0" * 400 + "1",
                 " 2.5 ", "1e3", ".5", "1__0", "_1", "1_", "2,5", "-", ".", "1e", "nan(1)",
                 "abc", "\uff11\uff12"]:
        try:
            print("float(%r) = %r" % (text if len(text) < 20 else text[:8] + "...", float(text)))
        except ValueError:
            print("float(%r): no number" % text)
    for x in [0.1, 1e20, 1e-05, 1e16, -0.0, 2.5, 0.0001, 123456789012345678.0]:
        print("repr(%r) = %r, repr(f32) = %r" % (x, x, f32(x)))
    print("worked example", cubic(a0=1, a1=2, b0=0, b1=1, b2=0.5, b3=0.25, c0=0.1, c1=2))
    print("worked example, f32 inputs",
          cubic(a0=1.0, a1=2.0, b1=1.0, b2=0.5, b3=0.25, c0=f32(0.1), c1=2.0))
    print("empty", cubic())
    print("c1 = -1", cubic(c1=-1.0))
    print("c0 = 3.4028235677973362e+38", cubic(c0=3.4028235677973362e+38))
    print("c0 = 3.4028235677973366e+38", cubic(c0=3.4028235677973366e+38))
    print("a1 = 1e39", cubic(a1=1e39))
    print("a1 = 1e20", cubic(a1=1e20))
    print("a1 = 1e200", cubic(a1=1e200))
    print("a0 = 1e200", cubic(a0=1e200))
    print("a1 = 1e200, b1 = 0", cubic(a1=1e200, b1=0.0))
    print("a0 = 1e10, a1 = 0, b3 = 1e300", cubic(a0=1e10, a1=0.0, b3=1e300))
    print("a1 = 1e20, b2 = 1 (c1 still 1)", cubic(a1=f32(1e20), b2=1.0))
    print("a1 = 1e20, b2 = 1, c1 = 1e-30", cubic(a1=f32(1e20), b2=1.0, c1=f32(1e-30)))
    print("round trip channel 1", cubic(a0=f32(0.5), a1=f32(1.25), b0=f32(-0.1), b1=f32(1.1),
                                        b2=f32(0.01), b3=f32(0.001), c0=f32(2.0), c1=f32(0.5)))
    print("round trip channel 2", cubic(a1=f32(2.0), c0=f32(-273.15)))
    print("edited channel 1 (b2 typed 0.5)", cubic(a0=f32(0.5), a1=f32(1.25), b0=f32(-0.1),
                                                   b1=f32(1.1), b2=0.5, b3=f32(0.001),
                                                   c0=f32(2.0), c1=f32(0.5)))
    salt = struct.pack("<I", 12345678) + b"\0" * 4
    print("hash('secret', 12345678) =",
          hashlib.blake2s(b"secret", digest_size=10, salt=salt).hexdigest())


if __name__ == "__main__":
    main()
