#!/usr/bin/env python3
"""Writes the picture of the installer's last page (NSIS's MUI_WELCOMEFINISHPAGE_BITMAP): a
164 by 314 pixel 24-bit BMP with ostrel's 128 pixel icon (src/app/resources/ostrel-128.png) on
a light ground.

    src/win32app/release/make_installer_picture.py OUT.bmp
"""
import pathlib
import struct
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from make_icon import PICTURES, read_png  # noqa: E402

WIDTH, HEIGHT = 164, 314
GROUND = (246, 248, 251)
ICON_TOP = 56


def picture_rows():
    """Rows of (r, g, b), top first: the icon blended onto the ground by its alpha."""
    size, _, icon = read_png(PICTURES / "ostrel-128.png")
    left = (WIDTH - size) // 2
    rows = [[GROUND] * WIDTH for _ in range(HEIGHT)]
    for y, line in enumerate(icon):
        for x, (r, g, b, a) in enumerate(line):
            rows[ICON_TOP + y][left + x] = tuple((c * a + ground * (255 - a)) // 255 for c, ground in zip((r, g, b), GROUND))
    return rows


def bmp(rows):
    stride = (WIDTH * 3 + 3) // 4 * 4
    pixels = b"".join(bytes(v for r, g, b in row for v in (b, g, r)).ljust(stride, b"\0") for row in reversed(rows))
    header = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return struct.pack("<2sIHHI", b"BM", 14 + len(header) + len(pixels), 0, 0, 14 + len(header)) + header + pixels


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    pathlib.Path(sys.argv[1]).write_bytes(bmp(picture_rows()))
