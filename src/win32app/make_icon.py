#!/usr/bin/env python3
"""Writes ostrel.ico from the window program's PNG pictures (src/app/resources/ostrel-SIZE.png):
48, 32 and 16 pixels square at 4, 8 and 32 bits per pixel, and the 256 pixel picture as it is
(Windows takes a PNG for that size).

    src/win32app/make_icon.py    # rewrites src/win32app/ostrel.ico (kept in the tree)
"""
import pathlib
import struct
import zlib

HERE = pathlib.Path(__file__).resolve().parent
PICTURES = HERE.parent / "app" / "resources"

VGA16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
         (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
         (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
CUBE = [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
PALETTE256 = CUBE + [(v * 255 // 41, v * 255 // 41, v * 255 // 41) for v in range(1, 41)]


def read_png(path):
    """Width, height and rows of (r, g, b, a) of an 8-bit RGBA PNG without interlace."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0), f"{path}: not 8-bit RGBA"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows, previous = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            corner = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([tuple(line[x * 4:x * 4 + 4]) for x in range(width)])
        previous = line
    return width, height, rows


def nearest(palette, pixel):
    return min(range(len(palette)), key=lambda i: sum((a - b) ** 2 for a, b in zip(palette[i], pixel[:3])))


def padded(row_bytes):
    return row_bytes + b"\0" * (-len(row_bytes) % 4)


def icon_image(width, height, rows, bits):
    """One icon entry: BITMAPINFOHEADER, palette, colour bits, transparency mask (bottom-up)."""
    palette = {4: VGA16, 8: PALETTE256}.get(bits, [])
    colour, mask = b"", b""
    for row in reversed(rows):
        if bits == 32:
            colour += bytes(v for r, g, b, a in row for v in (b, g, r, a))
        else:
            indices = [nearest(palette, p) if p[3] >= 128 else 0 for p in row]
            if bits == 8:
                colour += padded(bytes(indices))
            else:
                colour += padded(bytes((indices[x] << 4) | indices[x + 1] for x in range(0, width, 2)))
        bitsrow = bytearray((width + 7) // 8)
        for x, p in enumerate(row):
            if p[3] < 128:
                bitsrow[x // 8] |= 0x80 >> (x % 8)
        mask += padded(bytes(bitsrow))
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, bits, 0, len(colour) + len(mask),
                         0, 0, len(palette), 0)
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return header + table + colour + mask, len(palette)


def main():
    entries = []
    for size in (48, 32, 16):
        width, height, rows = read_png(PICTURES / f"ostrel-{size}.png")
        for bits in (4, 8, 32):
            entries.append((width, height, bits) + icon_image(width, height, rows, bits))
    large = PICTURES / "ostrel-256.png"
    read_png(large)  # checks that it is 8-bit RGBA
    entries.append((256, 256, 32, large.read_bytes(), 0))
    directory = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    images = b""
    for width, height, bits, image, colours in entries:
        # A width or height of 256 is written as 0.
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, colours % 256, 0, 1, bits, len(image),
                                 offset)
        offset += len(image)
        images += image
    (HERE / "ostrel.ico").write_bytes(directory + images)


if __name__ == "__main__":
    main()
