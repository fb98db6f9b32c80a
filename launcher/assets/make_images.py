#!/usr/bin/env python3
"""Draws the launcher's own pictures (assets/img/*.tga) from simple shapes.

Run from anywhere: python3 launcher/assets/make_images.py. The pictures are
committed; this script is how they were made and how to change them. Every
picture is a run-length-encoded TGA: 24-bit where the launcher keys out the
flat top-left colour (the pad picture), 32-bit with its own alpha elsewhere.
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "img")
SS = 4  # supersampling per axis


def rle_rows(pixels, width, height, bpp):
    """Run-length packets of every row, top row first (the header sets the top-left origin)."""
    out = bytearray()
    for y in range(height):
        row = pixels[y * width:(y + 1) * width]
        x = 0
        while x < width:
            run = 1
            while x + run < width and run < 128 and row[x + run] == row[x]:
                run += 1
            if run > 1:
                out.append(0x80 | (run - 1))
                out += pack(row[x], bpp)
                x += run
                continue
            start = x
            x += 1
            while x < width and x - start < 128 and (x + 1 >= width or row[x + 1] != row[x]):
                x += 1
            out.append(x - start - 1)
            for p in row[start:x]:
                out += pack(p, bpp)
    return bytes(out)


def pack(p, bpp):
    r, g, b, a = p
    return bytes((b, g, r, a)) if bpp == 32 else bytes((b, g, r))


def write_tga(name, pixels, width, height, bpp):
    descriptor = 0x20 | (8 if bpp == 32 else 0)  # top-left origin, alpha bits
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, width, height, bpp, descriptor)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(header + rle_rows(pixels, width, height, bpp))


class Canvas:
    """Coverage-based painter: shapes are functions (x, y) -> inside."""

    def __init__(self, width, height, background):
        self.w, self.h = width, height
        self.px = [list(background) for _ in range(width * height)]

    def fill(self, inside, colour, alpha=1.0):
        for y in range(self.h):
            for x in range(self.w):
                hits = 0
                for sy in range(SS):
                    for sx in range(SS):
                        if inside(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS):
                            hits += 1
                if not hits:
                    continue
                cover = alpha * hits / (SS * SS)
                p = self.px[y * self.w + x]
                a_dst = p[3] / 255.0
                a_out = cover + a_dst * (1 - cover)
                for i in range(3):
                    c = (colour[i] * cover + p[i] * a_dst * (1 - cover)) / a_out if a_out else 0
                    p[i] = int(round(c))
                p[3] = int(round(a_out * 255))

    def opaque_fill(self, inside, colour):
        # For 24-bit pictures: blend onto the colour below, keep alpha 255.
        for y in range(self.h):
            for x in range(self.w):
                hits = sum(1 for sy in range(SS) for sx in range(SS)
                           if inside(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS))
                if not hits:
                    continue
                cover = hits / (SS * SS)
                p = self.px[y * self.w + x]
                for i in range(3):
                    p[i] = int(round(colour[i] * cover + p[i] * (1 - cover)))

    def pixels(self):
        return [tuple(p) for p in self.px]


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_out, r_in):
    return lambda x, y: r_in * r_in <= (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out


def segment(ax, ay, bx, by, half_width):
    def inside(x, y):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        px, py = ax + t * dx, ay + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= half_width ** 2
    return inside


def polygon(points):
    def inside(x, y):
        hit = False
        n = len(points)
        for i in range(n):
            x1, y1 = points[i]
            x2, y2 = points[(i + 1) % n]
            if (y1 > y) != (y2 > y) and x < (x2 - x1) * (y - y1) / (y2 - y1) + x1:
                hit = not hit
        return hit
    return inside


CLEAR = (0, 0, 0, 0)
BLUE = (46, 125, 255)
BLUE_DIM = (26, 90, 214)
WHITE = (235, 238, 245)
GREY = (126, 138, 163)
DARK = (22, 29, 46)
OK = (70, 227, 155)
WARN = (245, 178, 60)
BAD = (235, 76, 76)


def brand(name, width, height):
    c = Canvas(width, height, CLEAR)
    s = height / 32.0
    # Two stacked chevrons and a bar: the launcher's own mark.
    c.fill(polygon([(2 * s, 4 * s), (14 * s, 16 * s), (2 * s, 28 * s), (8 * s, 28 * s), (20 * s, 16 * s),
                    (8 * s, 4 * s)]), BLUE)
    c.fill(polygon([(14 * s, 4 * s), (26 * s, 16 * s), (14 * s, 28 * s), (20 * s, 28 * s), (32 * s, 16 * s),
                    (20 * s, 4 * s)]), BLUE_DIM)
    if width > 40:
        c.fill(rounded_rect(36 * s, 13 * s, width - 2, 19 * s, 3 * s), WHITE)
    write_tga(name, c.pixels(), width, height, 32)


def pad(name, width, height, sticks, bpp):
    key = (255, 0, 255, 255)
    c = Canvas(width, height, key if bpp == 24 else CLEAR)
    paint = c.opaque_fill if bpp == 24 else c.fill
    body = (70, 78, 96)
    grip = (58, 65, 80)
    paint(circle(0.26 * width, 0.62 * height, 0.2 * height), grip)
    paint(circle(0.74 * width, 0.62 * height, 0.2 * height), grip)
    paint(rounded_rect(0.12 * width, 0.18 * height, 0.88 * width, 0.72 * height, 0.2 * height), body)
    cx, cy, arm = 0.27 * width, 0.42 * height, 0.09 * height
    paint(rounded_rect(cx - arm * 2.2, cy - arm * 0.7, cx + arm * 2.2, cy + arm * 0.7, 2), DARK)
    paint(rounded_rect(cx - arm * 0.7, cy - arm * 2.2, cx + arm * 0.7, cy + arm * 2.2, 2), DARK)
    fx, fy, d = 0.73 * width, 0.42 * height, 0.11 * height
    for (ox, oy, col) in ((0, -d, OK), (d, 0, BAD), (0, d, BLUE), (-d, 0, (230, 140, 200))):
        paint(circle(fx + ox, fy + oy, 0.055 * height), col)
    paint(rounded_rect(0.44 * width, 0.38 * height, 0.49 * width, 0.44 * height, 2), DARK)
    paint(rounded_rect(0.51 * width, 0.38 * height, 0.56 * width, 0.44 * height, 2), DARK)
    if sticks:
        for sx in (0.38, 0.62):
            paint(circle(sx * width, 0.64 * height, 0.1 * height), DARK)
            paint(circle(sx * width, 0.64 * height, 0.06 * height), GREY)
    write_tga(name, c.pixels(), width, height, bpp)


def verdict(name, colour, mark):
    size = 48
    c = Canvas(size, size, CLEAR)
    c.fill(circle(24, 24, 22), colour)
    if mark == "ok":
        c.fill(segment(13, 25, 21, 33, 3.2), WHITE)
        c.fill(segment(21, 33, 35, 16, 3.2), WHITE)
    elif mark == "warn":
        c.fill(segment(24, 12, 24, 28, 3.2), WHITE)
        c.fill(circle(24, 35, 3.4), WHITE)
    elif mark == "bad":
        c.fill(segment(15, 15, 33, 33, 3.2), WHITE)
        c.fill(segment(33, 15, 15, 33, 3.2), WHITE)
    else:
        c.fill(segment(14, 24, 34, 24, 3.2), WHITE)
    write_tga(name, c.pixels(), size, size, 32)


def memcard(name):
    c = Canvas(48, 64, CLEAR)
    c.fill(polygon([(4, 2), (34, 2), (44, 12), (44, 62), (4, 62)]), (60, 66, 80))
    c.fill(rounded_rect(10, 10, 38, 34, 3), (210, 214, 224))
    for i in range(6):
        c.fill(rounded_rect(8 + i * 6, 48, 11 + i * 6, 60, 1), (214, 176, 72))
    write_tga(name, c.pixels(), 48, 64, 32)


def boxart(name):
    w, h = 200, 200
    c = Canvas(w, h, (16, 20, 34, 255))
    paint = c.opaque_fill
    paint(rounded_rect(6, 6, w - 6, h - 6, 8), (30, 40, 66))
    paint(rounded_rect(6, 6, 30, h - 6, 6), (20, 26, 44))
    paint(circle(118, 104, 62), (120, 132, 160))
    paint(ring(118, 104, 62, 20), (176, 186, 206))
    paint(circle(118, 104, 9), (30, 40, 66))
    paint(rounded_rect(44, 164, 190, 176, 4), BLUE)
    write_tga(name, c.pixels(), w, h, 24)


def cartridge(name, colour):
    c = Canvas(64, 64, CLEAR)
    c.fill(polygon([(8, 4), (56, 4), (56, 52), (50, 60), (14, 60), (8, 52)]), (70, 76, 92))
    c.fill(rounded_rect(14, 10, 50, 40, 3), colour)
    for i in range(8):
        c.fill(rounded_rect(15 + i * 4.5, 50, 17.5 + i * 4.5, 58, 0.5), (214, 176, 72))
    write_tga(name, c.pixels(), 64, 64, 32)


def main():
    os.makedirs(OUT, exist_ok=True)
    brand("brand_psx.tga", 96, 32)
    brand("brand_mark.tga", 44, 33)
    pad("pad.tga", 240, 150, True, 24)
    pad("pad_analog.tga", 240, 150, True, 32)
    pad("pad_digital.tga", 240, 150, False, 32)
    verdict("verdict_ok.tga", OK, "ok")
    verdict("verdict_warn.tga", WARN, "warn")
    verdict("verdict_bad.tga", BAD, "bad")
    verdict("verdict_none.tga", GREY, "none")
    memcard("memcard.tga")
    boxart("boxart.tga")
    cartridge("cart_empty.tga", (44, 50, 64))
    for colour_name, colour in (("red", BAD), ("blue", BLUE), ("yellow", WARN), ("green", OK)):
        cartridge("cart_%s.tga" % colour_name, colour)


if __name__ == "__main__":
    main()
