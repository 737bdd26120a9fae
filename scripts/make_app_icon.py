#!/usr/bin/env python3
"""Draws the application icon, a blue rounded square with three white lines
(a page of questions), as
- the PNG files packaging/icons/larkspan_<size>.png (16 to 256 pixels): the
  desktop window's icon (the build puts them in images/ beside the programs)
  and the icon theme's files that the package installs;
- the page's icon src/larkspan/gui/frontend/images/app_icon.ico: PNG images
  of 16, 32 and 48 pixels inside one ICO file, which browsers read (GDK's
  icon reader does not take PNG-compressed ICO images, hence the PNG files
  for the window).
Needs python3 alone. Run from anywhere: python3 scripts/make_app_icon.py"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "src", "larkspan", "gui", "frontend", "images", "app_icon.ico")
THEME_DIR = os.path.join(HERE, "..", "packaging", "icons")
THEME_SIZES = (16, 32, 48, 64, 128, 256)


def pixel(x, y, n):
    u, v = (x + 0.5) / n, (y + 0.5) / n
    r = 0.18  # corner radius as a share of the side
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    for top in (0.28, 0.46, 0.64):
        if top <= v < top + 0.09 and 0.24 <= u <= (0.76 if top < 0.6 else 0.58):
            return (255, 255, 255, 255)
    return (47, 111, 222, 255)


def png(n):
    raw = b"".join(b"\x00" + b"".join(bytes(pixel(x, y, n)) for x in range(n)) for y in range(n))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    sizes = (16, 32, 48)
    images = [png(n) for n in sizes]
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries = b""
    for n, data in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(OUT, "wb") as f:
        f.write(head + entries + b"".join(images))
    os.makedirs(THEME_DIR, exist_ok=True)
    for n in THEME_SIZES:
        with open(os.path.join(THEME_DIR, "larkspan_%d.png" % n), "wb") as f:
            f.write(png(n))


if __name__ == "__main__":
    main()
