#!/usr/bin/env python3
"""Writes the two small images of NorvaineConfig's resources (run once; the
outputs are committed): Band.bmp, the band along the bottom of every dialog,
and Norvaine.ico, the dialog icon (32x32 and 16x16). 4 bits per pixel."""
import struct

PALETTE = [(0, 0, 0), (0x1F, 0x4E, 0x79), (0xDD, 0xE8, 0xF2), (0x3A, 0x7C, 0xB5)] + [(0, 0, 0)] * 12
BG, LIGHT, MID = 1, 2, 3

FONT = {  # 5x7
    'N': ["X...X", "XX..X", "X.X.X", "X.X.X", "X..XX", "X...X", "X...X"],
    'O': [".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."],
    'R': ["XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"],
    'V': ["X...X", "X...X", "X...X", "X...X", ".X.X.", ".X.X.", "..X.."],
    'A': [".XXX.", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"],
    'I': [".XXX.", "..X..", "..X..", "..X..", "..X..", "..X..", ".XXX."],
    'E': ["XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"],
}


def palette_bytes():
    return b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)


def pixel_rows(pixels):
    """4-bit rows, bottom-up, each padded to 4 bytes."""
    out = b""
    for row in reversed(pixels):
        padded = row + [0] * (len(row) % 2)
        data = bytes((padded[i] << 4) | padded[i + 1] for i in range(0, len(padded), 2))
        out += data + b"\0" * (-len(data) % 4)
    return out


def info_header(w, h, bits_size):
    return struct.pack("<IiiHHIIiiII", 40, w, h, 1, 4, 0, bits_size, 0, 0, 16, 0)


def band():
    w, h = 64, 13
    px = [[BG] * w for _ in range(h)]
    text = "NORVAINE"
    x0 = (w - (len(text) * 6 - 1)) // 2
    for n, ch in enumerate(text):
        for y, line in enumerate(FONT[ch]):
            for x, c in enumerate(line):
                if c == "X":
                    px[3 + y][x0 + n * 6 + x] = LIGHT
    bits = pixel_rows(px)
    header = info_header(w, h, len(bits)) + palette_bytes()
    return b"BM" + struct.pack("<IHHI", 14 + len(header) + len(bits), 0, 0, 14 + len(header)) + header + bits


def icon_image(size):
    px = [[BG] * size for _ in range(size)]
    t = max(2, size // 8)  # stroke
    m = size // 5           # margin
    top, bottom = m, size - m - 1
    for y in range(top, bottom + 1):
        for x in range(t):
            px[y][m + x] = LIGHT
            px[y][size - m - 1 - x] = LIGHT
        # the diagonal of the N
        d = m + (y - top) * (size - 2 * m - t) // (bottom - top)
        for x in range(t):
            px[y][d + x] = LIGHT
    for i in range(size):  # frame
        px[0][i] = px[size - 1][i] = px[i][0] = px[i][size - 1] = MID
    xor = pixel_rows(px)
    # AND mask: transparent corners only
    mask_rows = []
    for y in range(size):
        row = [0] * size
        if y in (0, size - 1):
            row[0] = row[size - 1] = 1
        mask_rows.append(row)
    mask = b""
    for row in reversed(mask_rows):
        data = bytes(int("".join(str(b) for b in row[i:i + 8]).ljust(8, "0"), 2) for i in range(0, size, 8))
        mask += data + b"\0" * (-len(data) % 4)
    return info_header(size, size * 2, len(xor) + len(mask)) + palette_bytes() + xor + mask


def icon():
    images = [icon_image(32), icon_image(16)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for img, size in zip(images, (32, 16)):
        out += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(img), offset)
        offset += len(img)
    return out + b"".join(images)


if __name__ == "__main__":
    with open("Band.bmp", "wb") as f:
        f.write(band())
    with open("Norvaine.ico", "wb") as f:
        f.write(icon())
