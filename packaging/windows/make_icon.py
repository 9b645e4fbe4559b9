#!/usr/bin/env python3
"""Draws the program's icon and writes it as patch_app.ico (PNG images at 16, 32, 48 and 256
pixels) beside this script, with nothing but the standard library. Run again after a change."""

import struct
import zlib
from pathlib import Path

SIZES = (16, 32, 48, 256)
BACKGROUND = (176, 38, 38)  # deep red
SHEET = (250, 246, 236)
BAND = (240, 180, 40)  # the patch across the sheet
LINE = (120, 110, 100)


def inside_rounded_square(x, y, radius):
    nearest_x = min(max(x, radius), 1 - radius)
    nearest_y = min(max(y, radius), 1 - radius)
    return (x - nearest_x) ** 2 + (y - nearest_y) ** 2 <= radius**2


def colour_at(x, y):
    """The picture in unit coordinates: a sheet of data on a red tile with a patch across it."""
    if not inside_rounded_square(x, y, 0.18):
        return None
    on_sheet = 0.24 <= x <= 0.76 and 0.14 <= y <= 0.86 and not (x > 0.62 and y < 0.14 + (x - 0.62))
    if not on_sheet:
        return BACKGROUND
    if abs((x - 0.5) + (y - 0.5)) < 0.09:
        return BAND
    for row in (0.30, 0.42, 0.70):
        if abs(y - row) < 0.025 and x < 0.68:
            return LINE
    return SHEET


def render(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            total = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    colour = colour_at((px + (sx + 0.5) / samples) / size,
                                       (py + (sy + 0.5) / samples) / size)
                    if colour is not None:
                        for i in range(3):
                            total[i] += colour[i]
                        total[3] += 1
            covered = total[3]
            if covered:
                row += bytes(round(total[i] / covered) for i in range(3))
            else:
                row += b"\0\0\0"
            row.append(round(255 * covered / samples**2))
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        dimension = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32, len(image),
                               offset + len(data))
        data += image
    return directory + entries + data


if __name__ == "__main__":
    target = Path(__file__).with_name("patch_app.ico")
    target.write_bytes(ico([(size, render(size)) for size in SIZES]))
    print(f"{target}: {target.stat().st_size} bytes")
