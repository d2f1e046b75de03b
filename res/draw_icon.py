#!/usr/bin/env python3
"""Draws Larkspan's icon: a white house on a blue rounded square with a small green dot at the
lower right. Standard library only; run by hand from the repository root and commit the output:

    python3 res/draw_icon.py

Writes res/icon-<size>.png (16, 24, 32, 48, 64, 256), res/larkspan.ico (16 to 256 px, each
stored as PNG) and web/icon.png (64 px) when the page does not bring its own.
"""
import os
import struct
import sys
import zlib

BLUE = (38, 104, 214)
WHITE = (255, 255, 255)
GREEN = (46, 190, 96)
ICO_SIZES = (16, 24, 32, 48, 256)
PNG_SIZES = (16, 24, 32, 48, 64, 256)
SUPERSAMPLE = 4


def in_rounded_square(x, y):
    m, r = 0.04, 0.2  # margin and corner radius, in units of the icon's side
    lo, hi = m, 1 - m
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    has_neg = d1 < 0 or d2 < 0 or d3 < 0
    has_pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (has_neg and has_pos)


def in_rect(x, y, x0, y0, x1, y1):
    return x0 <= x <= x1 and y0 <= y <= y1


def in_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def sample(x, y):
    """Colour and opacity of one point of the picture, top layer last."""
    color, alpha = None, 0.0
    if in_rounded_square(x, y):
        color, alpha = BLUE, 1.0
        roof = in_triangle(x, y, (0.5, 0.18), (0.16, 0.5), (0.84, 0.5))
        body = in_rect(x, y, 0.26, 0.46, 0.74, 0.8)
        door = in_rect(x, y, 0.44, 0.6, 0.56, 0.8)
        if (roof or body) and not door:
            color = WHITE
    # The dot, with a blue ring that parts it from the house and the edge.
    if in_circle(x, y, 0.78, 0.78, 0.17):
        color, alpha = BLUE, 1.0
    if in_circle(x, y, 0.78, 0.78, 0.12):
        color, alpha = GREEN, 1.0
    return color, alpha


def render(size):
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    c, al = sample(x, y)
                    if al:
                        r += c[0] * al
                        g += c[1] * al
                        b += c[2] * al
                        a += al
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / (n * n))))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    """An ICO file whose images are stored as PNG (sizes of 256 are written as 0)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + entries + data


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    res = os.path.join(root, "res")
    pngs = {}
    for size in PNG_SIZES:
        pngs[size] = png(size, render(size))
        with open(os.path.join(res, "icon-%d.png" % size), "wb") as f:
            f.write(pngs[size])
    with open(os.path.join(res, "larkspan.ico"), "wb") as f:
        f.write(ico([(s, pngs[s]) for s in ICO_SIZES]))
    web_icon = os.path.join(root, "web", "icon.png")
    if not os.path.exists(web_icon):
        with open(web_icon, "wb") as f:
            f.write(pngs[64])
    return 0


if __name__ == "__main__":
    sys.exit(main())
