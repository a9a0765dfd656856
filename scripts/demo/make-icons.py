#!/usr/bin/env python3
"""Draws the demo scenario's icons and favicons as small PNG files in icons/.

Each icon is a rounded square in the application's colour with a simple white mark; favicons are
the same at 32 pixels. Only the standard library is used (zlib for the PNG's image data).
"""
import math
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent


def png(width, height, pixels):
    """PNG bytes of RGBA rows (a list of lists of (r, g, b, a) tuples)."""
    raw = b"".join(b"\x00" + bytes(c for pixel in row for c in pixel) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def rounded_square(x, y, size):
    """Signed distance to a square with rounded corners filling the canvas (negative inside)."""
    half = size / 2
    radius = size * 0.22
    qx = abs(x - half) - (half - 1 - radius)
    qy = abs(y - half) - (half - 1 - radius)
    outside = math.hypot(max(qx, 0), max(qy, 0))
    return outside + min(max(qx, qy), 0) - radius


def draw(size, colour, mark):
    """An icon: `mark(u, v)` says whether the unit-square point (u, v) is white."""
    samples = 4
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            inside = white = 0
            for sy in range(samples):
                for sx in range(samples):
                    px = x + (sx + 0.5) / samples
                    py = y + (sy + 0.5) / samples
                    if rounded_square(px, py, size) <= 0:
                        inside += 1
                        if mark(px / size, py / size):
                            white += 1
            total = samples * samples
            if inside == 0:
                row.append((0, 0, 0, 0))
                continue
            share = white / inside
            r, g, b = (round(c + (255 - c) * share) for c in colour)
            row.append((r, g, b, round(255 * inside / total)))
        rows.append(row)
    return png(size, size, rows)


def wave(u, v):
    return abs(v - 0.5 - 0.18 * math.sin((u - 0.2) * 2 * math.pi * 1.6)) < 0.05 and 0.18 < u < 0.82


def microphone(u, v):
    head = math.hypot((u - 0.5) / 0.13, (v - 0.4) / 0.2) <= 1
    stand = abs(u - 0.5) < 0.03 and 0.6 < v < 0.78
    foot = abs(v - 0.78) < 0.03 and abs(u - 0.5) < 0.14
    return head or stand or foot


def note(u, v):
    head = math.hypot((u - 0.42) / 0.12, (v - 0.7) / 0.09) <= 1
    stem = 0.5 < u < 0.55 and 0.22 < v < 0.7
    flag = 0.55 <= u < 0.7 and 0.22 < v < 0.3 + (u - 0.55)
    return head or stem or flag


def bell(u, v):
    body = 0.3 < v < 0.7 and abs(u - 0.5) < 0.1 + 0.22 * (v - 0.3) / 0.4
    top = math.hypot(u - 0.5, v - 0.3) < 0.1
    clapper = math.hypot(u - 0.5, v - 0.77) < 0.06
    return body or top or clapper


def globe(u, v):
    d = math.hypot(u - 0.5, v - 0.5)
    return (0.24 < d < 0.3) or (d < 0.12)


def bars(u, v):
    heights = [0.35, 0.6, 0.45, 0.7]
    for index, height in enumerate(heights):
        left = 0.18 + index * 0.17
        if left < u < left + 0.11 and 0.82 - height < v < 0.82:
            return True
    return False


def lines(u, v):
    return 0.22 < u < 0.78 and any(abs(v - row) < 0.04 for row in (0.32, 0.5, 0.68))


ICONS = {
    "waveform-radio": ((222, 106, 38), wave, 64),
    "podcast-player": ((128, 72, 190), microphone, 64),
    "meadow-music": ((46, 150, 84), note, 64),
    "chime-alerts": ((40, 110, 200), bell, 64),
    "chromium": ((60, 110, 180), globe, 64),
    "tab-radio": ((222, 106, 38), bars, 32),
    "tab-lecture": ((90, 90, 100), lines, 32),
}

if __name__ == "__main__":
    (HERE / "icons").mkdir(exist_ok=True)
    for name, (colour, mark, size) in ICONS.items():
        (HERE / "icons" / f"{name}.png").write_bytes(draw(size, colour, mark))
