#!/usr/bin/env python3
"""Writes tarnoset.png, the 64 x 64 raster of tarnoset.svg (the same shapes:
a flash chip with a partly programmed block map). Run it after changing the
shapes in both files."""
import struct
import zlib

SIZE = 64
# (x, y, w, h, radius, colour) in drawing order, as in tarnoset.svg.
SHAPES = [(2, 2, 60, 60, 10, (0x96, 0xA9, 0xBA))]
SHAPES += [(x, y, 4, 8, 0, (0xD0, 0xD0, 0xD0)) for y in (8, 48) for x in (14, 22, 30, 38, 46)]
SHAPES += [
    (10, 16, 44, 32, 3, (0x20, 0x28, 0x30)),
    (16, 22, 32, 6, 0, (0x0B, 0xD4, 0x0B)),
    (16, 30, 20, 6, 0, (0x0B, 0xD4, 0x0B)),
    (36, 30, 12, 6, 0, (0x4A, 0x58, 0x66)),
    (16, 38, 10, 5, 0, (0xFF, 0xFF, 0x00)),
]


def inside(px, py, x, y, w, h, r):
    cx, cy = px + 0.5, py + 0.5
    if not (x <= cx < x + w and y <= cy < y + h):
        return False
    # Rounded corners: outside the corner circle is outside the shape.
    for ox, oy in ((x + r, y + r), (x + w - r, y + r), (x + r, y + h - r), (x + w - r, y + h - r)):
        if abs(cx - ox) <= r and abs(cy - oy) <= r:
            if (cx < x + r or cx > x + w - r) and (cy < y + r or cy > y + h - r):
                return (cx - ox) ** 2 + (cy - oy) ** 2 <= r * r
    return True


def main():
    pixels = [[(0, 0, 0, 0)] * SIZE for _ in range(SIZE)]
    for x, y, w, h, r, (red, green, blue) in SHAPES:
        for py in range(SIZE):
            for px in range(SIZE):
                if inside(px, py, x, y, w, h, r):
                    pixels[py][px] = (red, green, blue, 255)
    raw = b"".join(b"\0" + b"".join(struct.pack("4B", *p) for p in row) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open("tarnoset.png", "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
