"""Writes the fuzz target's seed corpus: every case of the table that is a plain call of the core
(cases.py, field `core`), encoded as fuzz/kovenda_fuzz.cpp reads its input.
    python3 tests/hostile/fuzz_seeds.py DIR"""
import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402

OPS = ["RandomInitPoint", "K_MeanGeneral", "LindeBuzoGray_N", "EM_Alg", "Likelihood"]
SPECIALS = [math.nan, math.inf, -math.inf, -0.0, 1e10, -1e10, 9.99e9, 1e154, -1e154, 1.3e154, 1e-300, 5e-324,
            1.7976931348623157e308, 0.1, 1e-7, 2.0]
EDGES = [0, -1, 2**31 - 1, -2**31]


def value(v: float) -> bytes:
    bits = struct.pack("<d", v)
    for i, s in enumerate(SPECIALS):
        if bits == struct.pack("<d", s):
            return bytes([200 + i])
    if v == v and abs(v) < 30 and (v * 4).is_integer() and -100 <= v * 4 <= 99 and bits != struct.pack("<d", -0.0):
        return bytes([int(v * 4) + 100])
    return bytes([216]) + bits


def count(c: int) -> bytes:
    if -2 <= c <= 9:
        return bytes([c + 2])
    if c in EDGES:
        return bytes([240 + EDGES.index(c)])
    return bytes([244]) + struct.pack("<i", c)


def row(r, dim: int) -> bytes:
    if len(r) == dim:
        mode = 0
    else:
        length = min(len(r), dim + 2)
        r = r[:length]
        mode = next(m for m in range(224, 256) if m % (dim + 3) == length)
    return bytes([mode]) + b"".join(value(float(v)) for v in r)


def rows(rs, dim: int) -> bytes:
    return b"".join(row(r, dim) for r in rs)


def encode(op: str, data, n: int, m: dict | None) -> bytes:
    data = data[:64]
    dim = min(len(data[0]), 5) if data else 0
    out = bytes([OPS.index(op), 0, len(data), dim]) + rows(data, dim) + count(n)
    m = m or {"Cls": 0}
    lists = [m.get("lnGaussPrb", [])[:8]] + [m.get(k, [])[:8] for k in ("Mean", "Var", "lnVar")]
    out += count(m["Cls"])
    out += bytes([len(lists[0])]) + row(lists[0], len(lists[0]))
    for rs in lists[1:]:
        out += bytes([len(rs)]) + rows(rs, dim)
    return out + value(0.0) + value(0.0)


def main(folder: str) -> None:
    os.makedirs(folder, exist_ok=True)
    written = 0
    for i, case in enumerate(cases.CASES):
        if case.core is None:
            continue
        op, data, n, m = case.core
        blob = encode(op, data, n, m)
        for borrow in (0, 1):  # as lists and, for equal rows, as a borrowed block
            with open(os.path.join(folder, f"table-{i:03d}-{borrow}"), "wb") as f:
                f.write(blob[:1] + bytes([borrow]) + blob[2:])
            written += 1
    print(f"{written} seeds from the table in {folder}")


if __name__ == "__main__":
    main(sys.argv[1])
