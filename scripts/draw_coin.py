#!/usr/bin/env python3
"""Draws the coin picture (assets/coin.png, 256 x 256 RGBA): a white disc with a black
ring near its edge and the coin's initial, a heavy black capital K, in the middle. Each
pixel is the mean of 4 x 4 samples, so the edges are smooth. Run it again after changing
the drawing; the PNG is committed."""
import math
import struct
import sys
import zlib

SIZE = 256
C = SIZE / 2
SAMPLES = 4

DISC = 124.0                 # outer edge of the white disc
RING_OUT, RING_IN = 114.0, 103.0  # the black ring, a white band outside it

# The K: a stem and two diagonal strokes with flat ends, cut to the cap height.
CAP_TOP, CAP_BOTTOM = 66.0, 190.0
STEM_LEFT, STEM_RIGHT = 69.0, 105.0


def in_stroke(x, y, x0, y0, x1, y1, width):
    dx, dy = x1 - x0, y1 - y0
    length = math.hypot(dx, dy)
    t = ((x - x0) * dx + (y - y0) * dy) / (length * length)
    if t < 0.0 or t > 1.0:
        return False
    return abs((x - x0) * dy - (y - y0) * dx) / length <= width / 2


def in_k(x, y):
    if y < CAP_TOP or y > CAP_BOTTOM:
        return False
    if STEM_LEFT <= x <= STEM_RIGHT:
        return True
    if x < STEM_RIGHT:
        return False
    arm = in_stroke(x, y, 91.0, 160.0, 177.0, 50.0, 38.0)
    leg = in_stroke(x, y, 119.0, 112.0, 185.0, 208.0, 40.0)
    return arm or leg


def sample(x, y):
    """(white, alpha) of one sample point: white 1.0 is white, 0.0 black."""
    r = math.hypot(x - C, y - C)
    if r > DISC:
        return None
    if RING_IN <= r <= RING_OUT or in_k(x, y):
        return 0.0
    return 1.0


def pixel(px, py):
    white = 0.0
    covered = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            s = sample(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
            if s is not None:
                covered += 1
                white += s
    if covered == 0:
        return (0, 0, 0, 0)
    v = round(255 * white / covered)
    return (v, v, v, round(255 * covered / (SAMPLES * SAMPLES)))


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
