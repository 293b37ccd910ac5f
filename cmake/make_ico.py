#!/usr/bin/env python3
"""Makes a Windows icon file from one square RGBA PNG: the picture scaled down by area averaging to each of the
sizes Windows asks for (16 to 256 pixels), each stored as a PNG inside the .ico, which Windows reads since
Vista. Only the standard library, so the build needs no image tool.

    make_ico.py INPUT.png OUTPUT.ico
"""
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64, 96, 128, 256)


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path} is not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        raise SystemExit(f"{path} must be 8-bit RGBA without interlacing")
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, previous, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind = raw[pos]
        line = bytearray(raw[pos + 1 : pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = previous[i]
            c = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        previous = line
    return width, height, rows


def weights(source, target):
    """For each target pixel, the source pixels it covers and how much of each (an area-averaging filter)."""
    scale = source / target
    table = []
    for t in range(target):
        start, end = t * scale, (t + 1) * scale
        cells = []
        s = int(start)
        while s < end and s < source:
            cover = min(end, s + 1) - max(start, s)
            if cover > 1e-9:
                cells.append((s, cover / scale))
            s += 1
        table.append(cells)
    return table


def scaled(width, height, rows, size):
    # Colour is averaged premultiplied by alpha, so transparent pixels give no colour to the edges.
    pre = [[(r[i] * r[i + 3], r[i + 1] * r[i + 3], r[i + 2] * r[i + 3], r[i + 3]) for i in range(0, width * 4, 4)]
           for r in rows]
    across, down = weights(width, size), weights(height, size)
    horizontal = [[tuple(sum(line[s][k] * w for s, w in cells) for k in range(4)) for cells in across] for line in pre]
    out = []
    for cells in down:
        line = bytearray()
        for x in range(size):
            r, g, b, a = (sum(horizontal[s][x][k] * w for s, w in cells) for k in range(4))
            if a > 0:
                line += bytes((min(255, round(r / a)), min(255, round(g / a)), min(255, round(b / a)), min(255, round(a))))
            else:
                line += bytes(4)
        out.append(line)
    return out


def png(size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    width, height, rows = read_png(sys.argv[1])
    images = [png(s, rows if s == width == height else scaled(width, height, rows, s)) for s in SIZES]
    offset = 6 + 16 * len(images)
    header = struct.pack("<HHH", 0, 1, len(images))
    entries = b""
    for s, image in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(sys.argv[2], "wb") as f:
        f.write(header + entries + b"".join(images))


if __name__ == "__main__":
    main()
