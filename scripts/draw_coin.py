#!/usr/bin/env python3
"""Draws the coin picture (assets/coin.png, 256 x 256 RGBA): a gold coin with a rim and
a raised K. Run it again after changing the drawing; the PNG is committed."""
import math
import struct
import sys
import zlib

SIZE = 256
C = SIZE / 2


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def k_mark(x, y):
    """Inside the letter K, drawn as three strokes."""
    def stroke(x0, y0, x1, y1, w):
        dx, dy = x1 - x0, y1 - y0
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)))
        px, py = x0 + t * dx, y0 + t * dy
        return math.hypot(x - px, y - py) <= w
    return (stroke(100, 72, 100, 184, 13) or stroke(106, 130, 162, 72, 12)
            or stroke(118, 118, 166, 184, 12))


def pixel(x, y):
    r = math.hypot(x + 0.5 - C, y + 0.5 - C)
    if r > 124:
        edge = max(0.0, 1.0 - (r - 124))  # soft outer edge
        if edge <= 0:
            return (0, 0, 0, 0)
        return (150, 104, 22, round(255 * edge))
    light = 0.5 + 0.5 * ((C - y) - (x - C)) / (2 * C)  # light from the upper left
    if r > 108:
        base = mix((176, 120, 28), (246, 204, 96), light)
    else:
        base = mix((214, 158, 44), (252, 222, 120), light)
        if k_mark(x, y):
            base = mix((130, 86, 16), (176, 120, 28), light)
    return base + (255,)


def main(path):
    rows = b""
    for y in range(SIZE):
        rows += b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(SIZE))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows, 9))
           + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "assets/coin.png")
