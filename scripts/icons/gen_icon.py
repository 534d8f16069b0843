#!/usr/bin/python3
"""Draws the program icon (a ring with a tail on a rounded dark square) at every size the
executable carries, and writes icon.png (256 px) and quorrel.ico (16 to 256 px, 32-bit).
Usage: gen_icon.py <output folder>. Plain Python: no imaging library needed."""
import math
import struct
import sys
import zlib

SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256]
BACKGROUND = (32, 36, 44)
ACCENT = (94, 200, 255)


def coverage(distance, pixel):
    # Signed distance (negative inside) to an anti-aliased coverage of one pixel.
    return max(0.0, min(1.0, 0.5 - distance / pixel))


def draw(size):
    rows = []
    s = float(size)
    for y in range(size):
        row = bytearray()
        for x in range(size):
            # Unit coordinates, centre at 0.
            u = (x + 0.5) / s * 2 - 1
            v = (y + 0.5) / s * 2 - 1
            pixel = 2.0 / s
            # Rounded square.
            corner = 0.28
            qx, qy = abs(u) - (1 - corner), abs(v) - (1 - corner)
            outside = math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - corner
            square = coverage(outside, pixel)
            # Ring of the letter.
            radius = math.hypot(u, v + 0.04)
            ring = coverage(abs(radius - 0.46) - 0.13, pixel)
            # Tail: a thick segment from the ring to the lower right.
            ax, ay, bx, by = 0.22, 0.26, 0.62, 0.66
            t = max(0.0, min(1.0, ((u - ax) * (bx - ax) + (v - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2)))
            tail = coverage(math.hypot(u - (ax + t * (bx - ax)), v - (ay + t * (by - ay))) - 0.11, pixel)
            mark = max(ring, tail)
            rgb = [round(BACKGROUND[i] * (1 - mark) + ACCENT[i] * mark) for i in range(3)]
            row += bytes(rgb + [round(255 * square)])
        rows.append(bytes(row))
    return rows


def png(rows, size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    # Icon directory with PNG-compressed 32-bit entries.
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def main():
    folder = sys.argv[1]
    images = [(size, png(draw(size), size)) for size in SIZES]
    with open(f"{folder}/icon.png", "wb") as f:
        f.write(dict(images)[256])
    with open(f"{folder}/quorrel.ico", "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
