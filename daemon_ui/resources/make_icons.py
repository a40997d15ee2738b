#!/usr/bin/env python3
"""Draws the daemon's two icons as PNG files (no imaging library needed).

app.png     (48 x 48): the application icon, a signal trace on a blue tile.
install.png (16 x 16): the driver button's icon, a down arrow into a tray.
"""
import math
import struct
import sys
import zlib

SS = 4  # samples per pixel side


def png(path, w, h, rgba):
    raw = b"".join(b"\0" + bytes(rgba[y * w * 4:(y + 1) * w * 4]) for y in range(h))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def render(w, h, shade):
    """shade(x, y) -> (r, g, b, a) or None at sample points; box-filtered."""
    out = []
    for py in range(h):
        for px in range(w):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    c = shade(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    if c:
                        a = c[3] / 255.0
                        for i in range(3):
                            acc[i] += c[i] * a
                        acc[3] += a
            n = SS * SS
            a = acc[3] / n
            if a > 0:
                out += [round(acc[i] / acc[3]) for i in range(3)] + [round(a * 255)]
            else:
                out += [0, 0, 0, 0]
    return out


def rounded(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def seg_dist(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy)


def app_icon(x, y):
    if not rounded(x, y, 1, 1, 47, 47, 8):
        return None
    # A sine trace and a grid line over a vertical blue gradient.
    base = (30 + int(40 * y / 48), 90 + int(50 * y / 48), 200 - int(40 * y / 48), 255)
    trace_y = 24 - 11 * math.sin((x - 6) / 36 * 2 * math.pi)
    if 6 <= x <= 42 and abs(y - trace_y) < 2.2:
        return (255, 255, 255, 255)
    if 6 <= x <= 42 and abs(y - 24) < 0.6:
        return (170, 200, 245, 255)
    if abs(x - 6) < 0.7 and 8 <= y <= 40:
        return (170, 200, 245, 255)
    return base


def install_icon(x, y):
    green = (34, 139, 34, 255)
    # Tray: a U shape at the bottom.
    tray = [((2.5, 9.5), (2.5, 14)), ((2.5, 14), (13.5, 14)), ((13.5, 14), (13.5, 9.5))]
    for (a, b) in tray:
        if seg_dist(x, y, a[0], a[1], b[0], b[1]) < 1.0:
            return (60, 60, 60, 255)
    # Arrow: shaft and head.
    if seg_dist(x, y, 8, 1.5, 8, 9) < 1.3:
        return green
    if y >= 6.5 and y <= 11.5 and abs(x - 8) <= (11.5 - y) * 0.9:
        return green
    return None


def main(folder):
    png(f"{folder}/app.png", 48, 48, render(48, 48, app_icon))
    png(f"{folder}/install.png", 16, 16, render(16, 16, install_icon))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
