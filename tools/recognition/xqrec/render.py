"""Boards and pieces: the program's own board image and piece set, and drawn styles."""
import math
import os
import random

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
ASSETS = os.path.join(ROOT, "ui", "src", "assets")
NOTO = "/usr/share/fonts/opentype/noto/"
# Training fonts: (file, face index); those not installed are skipped. Beyond Noto (fonts-noto-cjk)
# training draws with the Debian packages fonts-arphic-{ukai,uming,bkai00mp,bsmi00lp,gkai00mp},
# fonts-cwtex-{fs,heib,kai,ming,yen}, fonts-lxgw-wenkai, fonts-smiley-sans, fonts-wqy-{microhei,zenhei},
# fonts-droid-fallback and fonts-hanazono; AR PL SungtiL GB (fonts-arphic-gbsn00lp) is held out.
_TT = "/usr/share/fonts/truetype/"
_CANDIDATES = [
    (NOTO + "NotoSansCJK-Regular.ttc", 2), (NOTO + "NotoSansCJK-Bold.ttc", 2),
    (NOTO + "NotoSerifCJK-Regular.ttc", 2), (NOTO + "NotoSerifCJK-Bold.ttc", 3),
    (NOTO + "NotoSansCJK-Bold.ttc", 3), (_TT + "arphic-gkai00mp/gkai00mp.ttf", 0),
    (_TT + "arphic/ukai.ttc", 0), (_TT + "arphic/uming.ttc", 0), (_TT + "arphic-bkai00mp/bkai00mp.ttf", 0),
    (_TT + "arphic-bsmi00lp/bsmi00lp.ttf", 0), (_TT + "cwtex/cwfs.ttf", 0), (_TT + "cwtex/cwheib.ttf", 0),
    (_TT + "cwtex/cwkai.ttf", 0), (_TT + "cwtex/cwming.ttf", 0), (_TT + "cwtex/cwyen.ttf", 0),
    (_TT + "lxgw-wenkai/LXGWWenKai-Regular.ttf", 0), (_TT + "lxgw-wenkai/LXGWWenKai-Bold.ttf", 0),
    (_TT + "lxgw-wenkai/LXGWWenKai-Light.ttf", 0), (_TT + "smiley-sans/SmileySans-Oblique.ttf", 0),
    (_TT + "wqy/wqy-microhei.ttc", 0), (_TT + "wqy/wqy-zenhei.ttc", 0),
    (_TT + "droid/DroidSansFallbackFull.ttf", 0), (_TT + "hanazono/HanaMinA.ttf", 0),
]
_SIMPLE_GLYPHS = "帅仕相马车炮兵将士象卒"
_TRAD_GLYPHS = "帥馬車砲將"  # 俥 and 傌 are drawn only where the font has them


def _has_glyphs(f, text):
    """True when the font draws every character of text with its own glyph (not the missing-glyph box)."""
    missing = bytes(f.getmask("\U0010fffd"))
    return all(f.getbbox(ch) is not None and bytes(f.getmask(ch)) != missing and f.getmask(ch).getbbox() is not None
               for ch in text)


_coverage = {}


def _font_has(spec, ch):
    key = (spec[0], spec[1], ch)
    if key not in _coverage:
        _coverage[key] = _has_glyphs(font(spec, 48), ch)
    return _coverage[key]


def _train_fonts():
    out = []
    for path, index in _CANDIDATES:
        if not os.path.exists(path):
            continue
        try:
            f = ImageFont.truetype(path, 48, index=index)
        except OSError:
            continue
        simple, trad = _has_glyphs(f, _SIMPLE_GLYPHS), _has_glyphs(f, _TRAD_GLYPHS)
        if simple or trad:
            # third field: True both forms, False simplified only, "trad" traditional only (Big5 fonts)
            out.append((path, index, trad if simple else "trad"))
    return out


# (file, face index, has traditional forms)
TRAIN_FONTS = _train_fonts()
HELD_OUT_FONT = ("/usr/share/fonts/truetype/arphic-gbsn00lp/gbsn00lp.ttf", 0, False)

SIMPLE = {True: dict(k="帅", a="仕", b="相", n="马", r="车", c="炮", p="兵"),
          False: dict(k="将", a="士", b="象", n="马", r="车", c="炮", p="卒")}
TRAD = {True: dict(k=["帥", "帅"], a=["仕"], b=["相"], n=["傌", "馬"], r=["俥", "車"], c=["炮", "砲"], p=["兵"]),
        False: dict(k=["將"], a=["士"], b=["象"], n=["馬"], r=["車"], c=["砲", "包", "炮"], p=["卒"])}

# (red text, black text, disc, ring) colour schemes; "inv" discs take the side colour with light text
TRAIN_SCHEMES = [
    ((200, 30, 30), (20, 20, 20), (245, 228, 190), None),
    ((176, 0, 0), (0, 0, 0), (222, 184, 135), None),
    ((224, 48, 48), (42, 42, 42), (250, 250, 245), None),
    ((190, 20, 20), (25, 100, 30), (240, 220, 170), None),
    ((210, 40, 40), (30, 30, 30), (250, 235, 200), "inv"),
    ((150, 20, 20), (10, 10, 10), (200, 150, 90), None),
]
HELD_OUT_SCHEME = ((192, 32, 96), (30, 42, 110), (221, 230, 240), None)

_font_cache = {}
_set_cache = {}


def font(spec, size):
    key = (spec[0], spec[1], size)
    if key not in _font_cache:
        if len(_font_cache) > 48:
            _font_cache.clear()  # every size is a FreeType face of its own: keep few
        _font_cache[key] = ImageFont.truetype(spec[0], size, index=spec[1])
    return _font_cache[key]


def program_pieces():
    if not _set_cache:
        for red in (True, False):
            for t in "kabnrcp":
                name = ("w" if red else "b") + t
                _set_cache[(t.upper() if red else t)] = Image.open(os.path.join(ASSETS, "pieces", name + ".png")).convert("RGBA")
    return _set_cache


def program_board():
    return Image.open(os.path.join(ASSETS, "images", "清新.jfif")).convert("RGB")


def _c(rng, base, spread=18):
    return tuple(int(min(255, max(0, v + rng.randint(-spread, spread)))) for v in base)


def _hsv(h, sat, val):
    import colorsys
    return tuple(int(round(255 * v)) for v in colorsys.hsv_to_rgb((h % 360) / 360.0, sat, val))


def _near(a, b, d=60):
    return sum((x - y) ** 2 for x, y in zip(a, b)) < d * d


def random_scheme(rng):
    """Colour jitter of the pieces: a red of varying hue (crimson to orange), a dark side of any
    hue, up to a mid navy or a mid green, always darker than the red; a light disc. Schemes
    close to the held-out one are drawn again, so that it stays unseen."""
    while True:
        rv, bv = rng.uniform(0.55, 0.95), rng.uniform(0.0, 0.5)
        if rv - bv < 0.25:
            continue
        red = _hsv(rng.uniform(-45, 25), rng.uniform(0.55, 1.0), rv)
        black = _hsv(rng.uniform(0, 360), rng.uniform(0, 0.85), bv)
        disc = _hsv(rng.uniform(0, 360), rng.uniform(0, 0.35), rng.uniform(0.78, 1.0))
        scheme = (red, black, disc, "inv" if rng.random() < 0.1 else None)
        if not (_near(red, HELD_OUT_SCHEME[0]) or _near(black, HELD_OUT_SCHEME[1]) or _near(disc, HELD_OUT_SCHEME[2])):
            return scheme


def piece_style(rng, held_out=False):
    if held_out:
        return dict(kind="drawn", font=HELD_OUT_FONT, scheme=HELD_OUT_SCHEME, trad=False, rings=2,
                    shade=True, shadow=rng.random() < 0.5, size=rng.uniform(0.86, 0.96))
    if rng.random() < 0.3:
        return dict(kind="set", size=rng.uniform(0.88, 1.0), shadow=False)
    f = rng.choice(TRAIN_FONTS)
    trad = f[2] == "trad" or (f[2] is True and rng.random() < 0.4)
    scheme = random_scheme(rng) if rng.random() < 0.4 else rng.choice(TRAIN_SCHEMES)
    return dict(kind="drawn", font=f, scheme=scheme, trad=trad,
                rings=rng.choice([1, 1, 2, 2, 0]), shade=rng.random() < 0.5, shadow=rng.random() < 0.4,
                size=rng.uniform(0.82, 0.98), jitter=rng, ink=rng.uniform(0.5, 0.66),
                stroke=rng.choice([0, 0, 0, 1, 2]))


def draw_piece(ch, d, style, rng):
    """One piece as an RGBA picture of d x d pixels."""
    if style["kind"] == "set":
        return program_pieces()[ch].resize((d, d), Image.LANCZOS)
    red = ch.isupper()
    text_col, black_col, disc, mode = style["scheme"]
    side = text_col if red else black_col
    s = 3  # drawn at three times the size and reduced, for smooth edges
    D = d * s
    im = Image.new("RGBA", (D, D), (0, 0, 0, 0))
    dr = ImageDraw.Draw(im)
    fill, ink = (side, disc) if mode == "inv" else (disc, side)
    dr.ellipse([1, 1, D - 2, D - 2], fill=fill + (255,), outline=(90, 60, 30, 255), width=max(1, D // 40))
    if style.get("shade"):
        arr = np.array(im).astype(np.float32)
        yy, xx = np.mgrid[0:D, 0:D]
        g = 1.08 - 0.25 * np.hypot(xx - D * 0.38, yy - D * 0.35) / D
        arr[..., :3] = np.clip(arr[..., :3] * g[..., None], 0, 255)
        im = Image.fromarray(arr.astype(np.uint8), "RGBA")
        dr = ImageDraw.Draw(im)
    for k in range(style.get("rings", 1)):
        m = int(D * (0.08 + 0.05 * k))
        dr.ellipse([m, m, D - 1 - m, D - 1 - m], outline=ink + (255,), width=max(1, D // 45))
    t = ch.lower()
    if style.get("trad"):
        # draw only the forms the font has (Big5 fonts lack 帅 and 俥)
        choices = [g for g in TRAD[red][t] if _font_has(style["font"], g)]
        glyph = rng.choice(choices)
    else:
        glyph = SIMPLE[red][t]
    fnt = font(style["font"], int(D * style.get("ink", 0.58)))
    if style.get("jitter") and rng.random() < 0.4:
        # training only: thinner strokes and a narrower or wider character than the font's,
        # so that the models do not learn the few fonts' stroke weights and proportions
        mask = Image.new("L", (D, D), 0)
        ImageDraw.Draw(mask).text((D / 2, D / 2 + D * 0.02), glyph, font=fnt, fill=255, anchor="mm",
                                  stroke_width=style.get("stroke", 0), stroke_fill=255)
        k = rng.choice([0, 3, 3, 5])
        if k:
            mask = mask.filter(ImageFilter.MinFilter(k))
        sx, sy = rng.uniform(0.82, 1.15), rng.uniform(0.88, 1.1)
        w2, h2 = max(1, int(D * sx)), max(1, int(D * sy))
        mask = mask.resize((w2, h2), Image.BILINEAR)
        layer = Image.new("L", (D, D), 0)
        layer.paste(mask, ((D - w2) // 2, (D - h2) // 2))
        im.paste(Image.new("RGBA", (D, D), ink + (255,)), (0, 0), layer)
    else:
        dr.text((D / 2, D / 2 + D * 0.02), glyph, font=fnt, fill=ink + (255,), anchor="mm",
                stroke_width=style.get("stroke", 0), stroke_fill=ink + (255,))
    return im.resize((d, d), Image.LANCZOS)


GREENS = [(196, 222, 190), (170, 205, 160), (150, 190, 150)]
BOARD_COLOURS = [(232, 196, 136), (240, 210, 150), (222, 184, 135), (245, 235, 210), (250, 250, 250),
                 (205, 160, 100), (180, 130, 80), (236, 220, 190), (210, 210, 210), (235, 205, 160)]


def board_style(rng, held_out=False):
    if held_out:
        return dict(kind="drawn", bg=rng.choice(GREENS), line=(30, 80, 40), lw=rng.choice([1, 2]), frame=1,
                    marks=True, river_text=True, texture=False, margin=rng.uniform(0.55, 0.8), coords=False)
    if rng.random() < 0.25:
        return dict(kind="program")
    if rng.random() < 0.3:
        # any hue but the greens of the held-out boards
        bg = _hsv(rng.choice([rng.uniform(-70, 70), rng.uniform(170, 290)]), rng.uniform(0, 0.45), rng.uniform(0.6, 1.0))
    else:
        bg = _c(rng, rng.choice(BOARD_COLOURS))
    dark = sum(bg) < 420
    line = (250, 240, 220) if dark and rng.random() < 0.3 else _c(rng, rng.choice([(60, 40, 20), (0, 0, 0), (90, 60, 30), (40, 40, 40)]), 10)
    return dict(kind="drawn", bg=bg, line=line, lw=rng.choice([1, 1, 2, 2, 3, 4]), frame=rng.choice([0, 1, 1, 2]),
                marks=rng.random() < 0.5, river_text=rng.random() < 0.7, texture=rng.random() < 0.5,
                margin=rng.uniform(0.5, 1.1), coords=rng.random() < 0.25)


class Board:
    """A rendered board: the picture and its grid (origin, spacing)."""

    def __init__(self, image, ox, oy, dx, dy):
        self.image, self.ox, self.oy, self.dx, self.dy = image, ox, oy, dx, dy

    def point(self, r, c):
        return self.ox + c * self.dx, self.oy + r * self.dy

    def keypoints(self):
        x0, y0 = self.ox - self.dx / 2, self.oy - self.dy / 2
        x1, y1 = self.ox + 8.5 * self.dx, self.oy + 9.5 * self.dy
        return [(x0, y0), (x1, y0), (x0, y1), (x1, y1)]

    def grid_corners(self):
        return [self.point(0, 0), self.point(0, 8), self.point(9, 0), self.point(9, 8)]


def _texture(rng, w, h, bg):
    arr = np.zeros((h, w, 3), np.float32) + np.array(bg, np.float32)
    yy = np.arange(h, dtype=np.float32)[:, None]
    xx = np.arange(w, dtype=np.float32)[None, :]
    f = rng.uniform(0.02, 0.08)
    grain = np.sin(yy * f + 3 * np.sin(xx * 0.01 + rng.random() * 6)) * rng.uniform(4, 12)
    arr += grain[..., None]
    arr += np.random.default_rng(rng.randrange(1 << 30)).normal(0, 3, (h, w, 1))
    return Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))


def render_board(rng, style, dx, dy, river_font):
    """A board with no pieces; dx, dy the spacing of the lines in pixels."""
    if style["kind"] == "program":
        base = program_board()
        w, h = int(round(9 * dx)), int(round(10 * dy))
        return Board(base.resize((w, h), Image.LANCZOS), 0.5 * w / 9, 0.5 * h / 10, w / 9, h / 10)
    m = style["margin"]
    ox, oy = m * dx, m * dy
    w, h = int(round(8 * dx + 2 * ox)), int(round(9 * dy + 2 * oy))
    img = _texture(rng, w, h, style["bg"]) if style["texture"] else Image.new("RGB", (w, h), style["bg"])
    dr = ImageDraw.Draw(img)
    col, lw = style["line"], style["lw"]
    P = lambda r, c: (ox + c * dx, oy + r * dy)
    for r in range(10):
        dr.line([P(r, 0), P(r, 8)], fill=col, width=lw)
    for c in range(9):
        if c in (0, 8):
            dr.line([P(0, c), P(9, c)], fill=col, width=lw)
        else:
            dr.line([P(0, c), P(4, c)], fill=col, width=lw)
            dr.line([P(5, c), P(9, c)], fill=col, width=lw)
    for r0 in (0, 7):
        dr.line([P(r0, 3), P(r0 + 2, 5)], fill=col, width=lw)
        dr.line([P(r0, 5), P(r0 + 2, 3)], fill=col, width=lw)
    for k in range(style["frame"]):
        g = (k + 1) * max(3, int(0.08 * dx))
        dr.rectangle([ox - g, oy - g, ox + 8 * dx + g, oy + 9 * dy + g], outline=col, width=lw + 1 + k)
    if style["marks"]:
        e, L = max(2, dx * 0.06), dx * 0.16
        pts = [(2, 1), (2, 7), (7, 1), (7, 7)] + [(r, c) for r in (3, 6) for c in (0, 2, 4, 6, 8)]
        for r, c in pts:
            x, y = P(r, c)
            for sx in (-1, 1):
                if (c == 0 and sx < 0) or (c == 8 and sx > 0):
                    continue
                for sy in (-1, 1):
                    dr.line([(x + sx * e, y + sy * (e + L)), (x + sx * e, y + sy * e), (x + sx * (e + L), y + sy * e)],
                            fill=col, width=max(1, lw))
    if style["river_text"]:
        fnt = font(river_font, int(dy * 0.55))
        y = oy + 4.5 * dy
        for text, cx in (("楚 河", ox + 2 * dx), ("汉 界", ox + 6 * dx)):
            dr.text((cx, y), text, font=fnt, fill=col, anchor="mm")
    if style["coords"] and m > 0.75:
        fnt = font(TRAIN_FONTS[0], int(dx * 0.28))
        for c in range(9):
            dr.text((ox + c * dx, oy - 0.55 * dy), str(c + 1), font=fnt, fill=col, anchor="mm")
            dr.text((ox + c * dx, oy + 9.55 * dy), "九八七六五四三二一"[c], font=fnt, fill=col, anchor="mm")
    return Board(img, ox, oy, dx, dy)


def place_pieces(rng, board, rows, pstyle, marks=True):
    """Draw the position onto board.image; returns the piece boxes [(letter, cx, cy, d)]."""
    img = board.image
    d = max(8, int(round(min(board.dx, board.dy) * pstyle["size"])))
    cache = {}
    boxes = []
    for r in range(10):
        for c in range(9):
            ch = rows[r][c]
            if ch == ".":
                continue
            if ch not in cache:
                cache[ch] = draw_piece(ch, d, pstyle, rng)
            x, y = board.point(r, c)
            x += rng.uniform(-0.03, 0.03) * board.dx
            y += rng.uniform(-0.03, 0.03) * board.dy
            tl = (int(round(x - d / 2)), int(round(y - d / 2)))
            if pstyle.get("shadow"):
                sh = Image.new("RGBA", (d, d), (0, 0, 0, 0))
                ImageDraw.Draw(sh).ellipse([0, 0, d - 1, d - 1], fill=(0, 0, 0, 90))
                sh = sh.filter(ImageFilter.GaussianBlur(max(1, d // 20)))
                img.paste(sh, (tl[0] + max(1, d // 18), tl[1] + max(1, d // 14)), sh)
            img.paste(cache[ch], tl, cache[ch])
            boxes.append((ch, x, y, d))
    if marks and rng.random() < 0.35:
        # selection ring and last-move marks as the program and web pages draw them
        dr = ImageDraw.Draw(img)
        colour = rng.choice([(220, 40, 40), (40, 120, 220), (250, 250, 250), (30, 160, 60)])
        for _ in range(rng.randint(1, 2)):
            r, c = rng.randrange(10), rng.randrange(9)
            x, y = board.point(r, c)
            h = d / 2 + 1
            if rng.random() < 0.5:
                dr.ellipse([x - h, y - h, x + h, y + h], outline=colour, width=max(2, d // 18))
            else:
                L = d * 0.25
                for sx in (-1, 1):
                    for sy in (-1, 1):
                        dr.line([(x + sx * h, y + sy * (h - L)), (x + sx * h, y + sy * h), (x + sx * (h - L), y + sy * h)],
                                fill=colour, width=max(2, d // 20))
    return boxes
