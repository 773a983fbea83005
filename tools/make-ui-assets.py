#!/usr/bin/python3
"""Draws the front end's built-in pictures and synthesises its sounds into ui/src/assets.

Run once after changing it (needs Debian's python3-pil and fonts-arphic-gkai00mp); the
outputs are committed, so builds do not need it.
"""
import math
import os
import random
import struct
import wave

from PIL import Image, ImageDraw, ImageFilter, ImageFont

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "src", "assets")
KAI = "/usr/share/fonts/truetype/arphic-gkai00mp/gkai00mp.ttf"
RED = (192, 38, 28)
BLACK = (30, 30, 30)
IVORY = (246, 231, 196)
random.seed(20261218)


def out(*parts):
    path = os.path.join(ROOT, *parts)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return path


def pieces():
    names = {"k": ("帅", "将"), "a": ("仕", "士"), "b": ("相", "象"), "n": ("马", "马"),
             "r": ("车", "车"), "c": ("炮", "炮"), "p": ("兵", "卒")}
    size, scale = 120, 4
    font = ImageFont.truetype(KAI, 62 * scale)
    for code, (red_char, black_char) in names.items():
        for side, char, colour in (("w", red_char, RED), ("b", black_char, BLACK)):
            s = size * scale
            img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
            d = ImageDraw.Draw(img)
            shadow = Image.new("RGBA", (s, s), (0, 0, 0, 0))
            ImageDraw.Draw(shadow).ellipse([10 * scale, 12 * scale, s - 6 * scale, s - 2 * scale],
                                           fill=(0, 0, 0, 90))
            img = Image.alpha_composite(img, shadow.filter(ImageFilter.GaussianBlur(3 * scale)))
            d = ImageDraw.Draw(img)
            d.ellipse([6 * scale, 6 * scale, s - 8 * scale, s - 8 * scale], fill=(214, 178, 120))
            d.ellipse([9 * scale, 9 * scale, s - 11 * scale, s - 11 * scale], fill=IVORY)
            d.ellipse([17 * scale, 17 * scale, s - 19 * scale, s - 19 * scale],
                      outline=colour, width=3 * scale)
            cx, cy = (s - 2 * scale) / 2, (s - 2 * scale) / 2
            d.text((cx, cy), char, font=font, fill=colour, anchor="mm")
            img.resize((size, size), Image.LANCZOS).save(out("pieces", f"{side}{code}.png"), optimize=True)


def file_icons():
    colours = {"cbl": (52, 120, 200), "cbr": (40, 150, 110), "pgn": (120, 90, 170),
               "xqf": (200, 110, 40), "zt": (192, 38, 28), "ztl": (150, 30, 60)}
    font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 34)
    for name, colour in colours.items():
        s = 4
        img = Image.new("RGBA", (48 * s, 48 * s), (0, 0, 0, 0))
        d = ImageDraw.Draw(img)
        d.polygon([(8 * s, 3 * s), (30 * s, 3 * s), (40 * s, 13 * s), (40 * s, 45 * s), (8 * s, 45 * s)],
                  fill=(250, 250, 250), outline=(150, 150, 150))
        d.polygon([(30 * s, 3 * s), (30 * s, 13 * s), (40 * s, 13 * s)], fill=(210, 210, 210))
        d.rounded_rectangle([4 * s, 24 * s, 44 * s, 38 * s], radius=2 * s, fill=colour)
        d.text((24 * s, 31 * s), name.upper(), font=font, fill="white", anchor="mm")
        img.resize((48, 48), Image.LANCZOS).save(out("icons", f"{name}.png"), optimize=True)


def control_icons():
    s, n = 4, 48
    grey = (70, 70, 70)

    def canvas():
        img = Image.new("RGBA", (n * s, n * s), (0, 0, 0, 0))
        return img, ImageDraw.Draw(img)

    def p(points):
        return [(x * s, y * s) for x, y in points]

    def save(img, name):
        img.resize((n, n), Image.LANCZOS).save(out("icons", f"{name}.png"), optimize=True)

    img, d = canvas()
    d.polygon(p([(24, 12), (10, 24), (24, 36)]), fill=grey)
    d.polygon(p([(38, 12), (24, 24), (38, 36)]), fill=grey)
    save(img, "arrow-double-left")
    save(img.transpose(Image.FLIP_LEFT_RIGHT), "arrow-double-right")
    img, d = canvas()
    d.ellipse(p([(4, 4), (44, 44)]), outline=grey, width=3 * s)
    d.polygon(p([(28, 14), (16, 24), (28, 34)]), fill=grey)
    save(img, "arrow-left-circle")
    save(img.transpose(Image.FLIP_LEFT_RIGHT), "arrow-right-circle")
    img, d = canvas()
    d.ellipse(p([(4, 4), (44, 44)]), outline=grey, width=3 * s)
    d.polygon(p([(19, 14), (34, 24), (19, 34)]), fill=grey)
    save(img, "autoplay")
    img, d = canvas()
    d.ellipse(p([(4, 4), (44, 44)]), outline=grey, width=3 * s)
    d.rectangle(p([(17, 15), (21, 33)]), fill=grey)
    d.rectangle(p([(27, 15), (31, 33)]), fill=grey)
    save(img, "pause")
    for name, colour in (("close_black", (20, 20, 20)), ("close_tab", (120, 120, 120))):
        img, d = canvas()
        d.line(p([(14, 14), (34, 34)]), fill=colour, width=4 * s)
        d.line(p([(34, 14), (14, 34)]), fill=colour, width=4 * s)
        save(img, name)
    img, d = canvas()
    d.polygon(p([(12, 18), (36, 18), (24, 32)]), fill=grey)
    save(img, "direction-down")
    img, d = canvas()
    d.polygon(p([(16, 10), (32, 24), (16, 38)]), fill=grey)
    save(img, "icon_next")
    save(img.transpose(Image.FLIP_LEFT_RIGHT), "icon_previous")


def paper(w, h, base, spread):
    img = Image.new("RGB", (w, h), base)
    px = img.load()
    for y in range(h):
        for x in range(w):
            v = random.randint(-spread, spread)
            r, g, b = base
            px[x, y] = (max(0, min(255, r + v)), max(0, min(255, g + v)), max(0, min(255, b + v)))
    return img.filter(ImageFilter.GaussianBlur(0.8))


def board():
    w, h, m, cell = 720, 800, 40, 80
    img = paper(w, h, (232, 204, 150), 10)
    d = ImageDraw.Draw(img)
    line = (90, 60, 30)
    for i in range(10):
        y = m + i * cell
        d.line([(m, y), (m + 8 * cell, y)], fill=line, width=2)
    for j in range(9):
        x = m + j * cell
        if j in (0, 8):
            d.line([(x, m), (x, m + 9 * cell)], fill=line, width=2)
        else:
            d.line([(x, m), (x, m + 4 * cell)], fill=line, width=2)
            d.line([(x, m + 5 * cell), (x, m + 9 * cell)], fill=line, width=2)
    d.rectangle([m - 6, m - 6, m + 8 * cell + 6, m + 9 * cell + 6], outline=line, width=3)
    for top in (0, 7):
        y0 = m + top * cell
        d.line([(m + 3 * cell, y0), (m + 5 * cell, y0 + 2 * cell)], fill=line, width=2)
        d.line([(m + 5 * cell, y0), (m + 3 * cell, y0 + 2 * cell)], fill=line, width=2)
    font = ImageFont.truetype(KAI, 52)
    ry = m + 4.5 * cell
    d.text((m + 2 * cell, ry), "楚 河", font=font, fill=line, anchor="mm")
    d.text((m + 6 * cell, ry), "汉 界", font=font, fill=line, anchor="mm")
    img.save(out("images", "清新.jfif"), format="JPEG", quality=88)


def background():
    paper(256, 256, (244, 240, 230), 6).save(out("images", "background.png"), optimize=True)


def about_picture():
    img = paper(480, 300, (236, 224, 200), 8)
    d = ImageDraw.Draw(img)
    font = ImageFont.truetype(KAI, 96)
    d.text((240, 130), "象棋", font=font, fill=RED, anchor="mm")
    small = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 28)
    d.text((240, 230), "Zentho", font=small, fill=(80, 60, 40), anchor="mm")
    img.save(out("images", "zsm.jpg"), format="JPEG", quality=85)


def svgs():
    side = ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">'
            '<circle cx="12" cy="12" r="10" fill="{0}" stroke="#f6e7c4" stroke-width="2"/></svg>\n')
    open(out("svg", "red.svg"), "w").write(side.format("#c0261c"))
    open(out("svg", "black.svg"), "w").write(side.format("#1e1e1e"))
    open(out("svg", "vision.svg"), "w").write(
        '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" '
        'stroke-width="2"><path d="M1 12s4-7 11-7 11 7 11 7-4 7-11 7S1 12 1 12z"/>'
        '<circle cx="12" cy="12" r="3"/></svg>\n')


def sounds():
    rate = 22050

    def write(name, samples):
        with wave.open(out("sounds", name), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(b"".join(struct.pack("<h", int(max(-1, min(1, v)) * 30000)) for v in samples))

    def knock(t0, length, pitch, gain):
        n = int(length * rate)
        return [(gain * math.exp(-i / (0.012 * rate)) *
                 (0.6 * math.sin(2 * math.pi * pitch * i / rate) + 0.4 * random.uniform(-1, 1)), t0)
                for i in range(n)]

    def mix(total, parts):
        buf = [0.0] * int(total * rate)
        for part in parts:
            for i, (v, t0) in enumerate(part):
                k = int(t0 * rate) + i
                if k < len(buf):
                    buf[k] += v
        return buf

    def tone(freqs, length, gain):
        n = int(length * rate)
        return [(gain * math.exp(-3 * i / n) * sum(math.sin(2 * math.pi * f * i / rate) for f in freqs) / len(freqs), 0)
                for i in range(n)]

    write("pa.wav", mix(0.12, [knock(0, 0.12, 900, 0.9)]))
    write("pata.wav", mix(0.22, [knock(0, 0.1, 700, 0.8), [(v, 0.08) for v, _ in knock(0, 0.12, 1100, 0.9)]]))
    write("js.wav", mix(0.9, [tone([392, 494, 587], 0.9, 0.7)]))
    write("scc.wav", mix(0.6, [tone([523], 0.2, 0.6), [(v, 0.15) for v, _ in tone([659], 0.2, 0.6)],
                               [(v, 0.3) for v, _ in tone([784], 0.3, 0.6)]]))


if __name__ == "__main__":
    pieces()
    file_icons()
    control_icons()
    board()
    background()
    about_picture()
    svgs()
    sounds()
