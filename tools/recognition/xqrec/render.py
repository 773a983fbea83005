"""Boards and pieces: the program's own board image and piece set, and drawn styles."""
import math
import os
import random

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
ASSETS = os.path.join(ROOT, "ui", "src", "assets")
FONT_ROOT = "/usr/share/fonts"
# Training draws pieces with every CJK font Debian packages that has the pieces' characters (see
# README.md for the packages). Whole families (one package's fonts) are held out for the accuracy
# bench: a print Song (fonts-arphic-gbsn00lp), a brush (fonts-kouzan-mouhitsu) and a handwriting
# (fonts-klee).
HELD_OUT_FAMILIES = {"arphic-gbsn00lp": "print", "kouzan-mouhitsu": "brush", "klee": "handwriting"}
# families whose glyphs are brush or hand drawn, for the bench's font axis and the training mix
BRUSH_FAMILIES = {"kouzan-mouhitsu", "aoyagi-soseki", "aoyagi-kouzan-t", "kiloji", "klee", "seto", "yusei-magic",
                  "yozvox-yozfont", "arphic-ukai", "arphic-gkai00mp", "arphic-bkai00mp", "cwtex-kai", "lxgw-wenkai",
                  "cns11643-kai"}
_SIMPLE_GLYPHS = "帅仕相马车炮兵将士象卒"
_TRAD_GLYPHS = "帥馬車砲將"  # 俥 and 傌 are drawn only where the font has them


def _has_glyphs(f, text):
    """True when the font draws every character of text with its own glyph (not the missing-glyph box)."""
    try:
        missing = bytes(f.getmask("\U0010fffd"))
        return all(f.getbbox(ch) is not None and bytes(f.getmask(ch)) != missing and f.getmask(ch).getbbox() is not None
                   for ch in text)
    except OSError:  # a face FreeType cannot render (some hinting programs fail)
        return False


_coverage = {}


def _font_has(spec, ch):
    key = (spec[0], spec[1], ch)
    if key not in _coverage:
        _coverage[key] = _has_glyphs(font(spec, 48), ch)
    return _coverage[key]


def family_of(path):
    """The font's family for holding out: the Debian package's folder; Noto split into Sans and Serif,
    the two AR PL Unicode collections apart."""
    d = os.path.basename(os.path.dirname(path))
    base = os.path.basename(path)
    if d == "noto":
        return "noto-serif" if "Serif" in base else "noto-sans"
    if d == "arphic":
        return "arphic-" + base.split(".")[0]
    if d == "cwtex":
        return "cwtex-" + base[2:].split(".")[0].replace("heib", "hei").replace("fs", "fangsong")
    return d


def _faces():
    """(file, face index) of every installed font file, duplicates (links) once, sorted."""
    seen, out = set(), []
    for dirpath, _, files in sorted(os.walk(FONT_ROOT)):
        for name in sorted(files):
            if not name.lower().endswith((".ttf", ".ttc", ".otf")):
                continue
            path = os.path.join(dirpath, name)
            real = os.path.realpath(path)
            if real in seen:
                continue
            seen.add(real)
            if "/noto/" in path:
                if "CJK" in name:
                    out += [(path, 2), (path, 3)]  # SC and TC faces
                continue
            if name.lower().endswith(".ttc"):
                out += [(path, i) for i in range(4)]
            else:
                out.append((path, 0))
    return out


def _scan():
    out = []
    for path, index in _faces():
        try:
            f = ImageFont.truetype(path, 48, index=index)
        except OSError:
            continue
        if "Mono" in " ".join(f.getname()) and "/noto/" in path:
            continue
        simple, trad = _has_glyphs(f, _SIMPLE_GLYPHS), _has_glyphs(f, _TRAD_GLYPHS)
        if simple or trad:
            # third field: True both forms, False simplified only, "trad" traditional only (Big5 and Japanese fonts)
            out.append((path, index, trad if simple else "trad", family_of(path)))
    return out


_ALL_FONTS = _scan()
# (file, face index, has traditional forms, family); the UI text font first
TRAIN_FONTS = sorted([f for f in _ALL_FONTS if f[3] not in HELD_OUT_FAMILIES],
                     key=lambda f: (not f[0].endswith("NotoSansCJK-Regular.ttc"), f[0], f[1]))
HELD_OUT_FONTS = [f for f in _ALL_FONTS if f[3] in HELD_OUT_FAMILIES]
HELD_OUT_FONT = ("/usr/share/fonts/truetype/arphic-gbsn00lp/gbsn00lp.ttf", 0, False, "arphic-gbsn00lp")
_BY_FAMILY = {}
for _f in TRAIN_FONTS:
    _BY_FAMILY.setdefault(_f[3], []).append(_f)
TRAIN_FAMILIES = sorted(_BY_FAMILY)


def train_font(rng):
    """A training font: a family drawn evenly (brush and hand families twice as often), then one of its faces."""
    fams = TRAIN_FAMILIES + [f for f in TRAIN_FAMILIES if f in BRUSH_FAMILIES]
    return rng.choice(_BY_FAMILY[rng.choice(fams)])


def held_out_font(rng, kind=None):
    """A held-out font, of one kind ("print", "brush", "handwriting") or any."""
    fams = [f for f, k in HELD_OUT_FAMILIES.items() if kind in (None, k)]
    faces = [f for f in HELD_OUT_FONTS if f[3] in fams and "Sousyo" not in f[0]]
    return rng.choice(faces)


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


# Piece designs. Two are held out for the accuracy bench: engraved characters and square tiles.
TRAIN_DESIGNS = ["ring", "ring", "thick", "shaded", "solid", "outline", "wood", "photo", "line"]
HELD_OUT_DESIGNS = ["engraved", "tile"]


def piece_style(rng, held_out=False, hold=()):
    """A piece style for one picture. held_out: the bench's fully held-out style; hold: the axes
    ("font", "piece") to take from the held-out families, the rest as training draws them."""
    if held_out:
        return dict(kind="drawn", design="ring", font=HELD_OUT_FONT, scheme=HELD_OUT_SCHEME, trad=False, rings=2,
                    shade=True, shadow=rng.random() < 0.5, size=rng.uniform(0.86, 0.96))
    if not hold and rng.random() < 0.22:
        return dict(kind="set", size=rng.uniform(0.88, 1.0), shadow=False)
    f = held_out_font(rng) if "font" in hold else train_font(rng)
    trad = f[2] == "trad" or (f[2] is True and rng.random() < 0.4)
    scheme = random_scheme(rng) if rng.random() < 0.5 else rng.choice(TRAIN_SCHEMES)
    design = rng.choice(HELD_OUT_DESIGNS if "piece" in hold else TRAIN_DESIGNS)
    size = rng.uniform(0.82, 0.98) if rng.random() < 0.6 else rng.uniform(0.62, 1.06)
    return dict(kind="drawn", design=design, font=f, scheme=scheme, trad=trad,
                rings=rng.choice([1, 1, 2, 2, 0]), shade=rng.random() < 0.4, shadow=rng.random() < 0.4,
                size=size, ink=rng.uniform(0.48, 0.7) if rng.random() < 0.7 else rng.uniform(0.42, 0.78),
                stroke=rng.choice([0, 0, 0, 1, 2]), weight=rng.choice([0, 0, 0, -3, 3, 5]),
                # the top side's characters turned half a turn, as many programs draw them
                flip_top=rng.random() < 0.3,
                scale=(rng.uniform(0.82, 1.15), rng.uniform(0.88, 1.1)) if rng.random() < 0.4 else (1.0, 1.0),
                shear=rng.uniform(-0.2, 0.2) if rng.random() < 0.2 else 0.0,
                elastic=rng.uniform(0.01, 0.035) if rng.random() < 0.3 else 0.0,
                ring_w=rng.uniform(0.035, 0.09), edge=rng.choice([None, (90, 60, 30), (40, 30, 20), (150, 150, 150)]),
                tone=rng.uniform(0.9, 1.1))


def _elastic(mask, amp, rng):
    """The mask bent by a smooth random displacement (up to amp of its size), as a hand writes."""
    D = mask.size[0]
    g = np.random.default_rng(rng.randrange(1 << 30))
    fields = []
    for _ in range(2):
        coarse = Image.fromarray(((g.random((4, 4)) - 0.5) * 255 + 128).astype(np.uint8), "L")
        fields.append((np.asarray(coarse.resize((D, D), Image.BICUBIC), np.float32) - 128) / 128 * amp * D)
    yy, xx = np.mgrid[0:D, 0:D].astype(np.float32)
    xs = np.clip(xx + fields[0], 0, D - 1).astype(np.int32)
    ys = np.clip(yy + fields[1], 0, D - 1).astype(np.int32)
    return Image.fromarray(np.asarray(mask)[ys, xs])


def glyph_mask(glyph, D, style, rng, flip=False):
    """The character as an L mask of D x D, with the style's weight, proportions, slant and hand."""
    fnt = font(style["font"], max(6, int(D * style.get("ink", 0.58))))
    mask = Image.new("L", (D, D), 0)
    ImageDraw.Draw(mask).text((D / 2, D / 2 + D * 0.02), glyph, font=fnt, fill=255, anchor="mm",
                              stroke_width=style.get("stroke", 0), stroke_fill=255)
    w = style.get("weight", 0)
    if w > 0:
        mask = mask.filter(ImageFilter.MaxFilter(w))
    elif w < 0:
        mask = mask.filter(ImageFilter.MinFilter(-w))
    sx, sy = style.get("scale", (1.0, 1.0))
    sh = style.get("shear", 0.0)
    if (sx, sy) != (1.0, 1.0) or sh:
        # output (u, v) samples the input at the inverse of scale and shear about the centre
        c = D / 2
        a, b = 1 / sx, -sh / sx
        e = 1 / sy
        mask = mask.transform((D, D), Image.AFFINE, (a, b, c - a * c - b * c, 0, e, c - e * c), Image.BILINEAR)
    if style.get("elastic"):
        mask = _elastic(mask, style["elastic"], rng)
    if flip:
        mask = mask.rotate(180)
    return mask


def _shade(im, D, strength=0.25, light=(0.38, 0.35)):
    arr = np.array(im).astype(np.float32)
    yy, xx = np.mgrid[0:D, 0:D]
    g = 1.08 - strength * np.hypot(xx - D * light[0], yy - D * light[1]) / D
    arr[..., :3] = np.clip(arr[..., :3] * g[..., None], 0, 255)
    return Image.fromarray(arr.astype(np.uint8), "RGBA")


def _grain(D, base, rng, amount=18):
    g = np.random.default_rng(rng.randrange(1 << 30))
    yy, xx = np.mgrid[0:D, 0:D].astype(np.float32)
    a = rng.uniform(0, math.pi)
    t = xx * math.cos(a) + yy * math.sin(a)
    rings = np.sin(t * rng.uniform(0.08, 0.25) / max(1, D / 100) + 2 * np.sin(yy * 0.03 + rng.random() * 6))
    arr = np.array(base, np.float32)[None, None, :] + rings[..., None] * amount + g.normal(0, 4, (D, D, 1))
    return np.clip(arr, 0, 255)


def _paste_mask(im, mask, colour, offset=(0, 0)):
    layer = Image.new("RGBA", im.size, tuple(colour) + (255,))
    if offset != (0, 0):
        m2 = Image.new("L", im.size, 0)
        m2.paste(mask, offset)
        mask = m2
    im.paste(layer, (0, 0), mask)


def _disc_mask(D, design):
    m = Image.new("L", (D, D), 0)
    dr = ImageDraw.Draw(m)
    if design == "tile":
        r = D * 0.14
        dr.rounded_rectangle([2, 2, D - 3, D - 3], radius=r, fill=255)
    else:
        dr.ellipse([1, 1, D - 2, D - 2], fill=255)
    return m


def draw_piece(ch, d, style, rng, flip=False):
    """One piece as an RGBA picture of d x d pixels; flip turns the character half a turn."""
    if style["kind"] == "set":
        im = program_pieces()[ch].resize((d, d), Image.LANCZOS)
        return im.rotate(180) if flip else im
    red = ch.isupper()
    text_col, black_col, disc, mode = style["scheme"]
    side = text_col if red else black_col
    design = style.get("design", "ring")
    s = 3  # drawn at three times the size and reduced, for smooth edges
    D = d * s
    fill, ink = (side, disc) if mode == "inv" or design == "solid" else (disc, side)
    if design == "solid" and sum(side) > 560:
        fill, ink = side, (250, 250, 250)
    shape = _disc_mask(D, design)
    im = Image.new("RGBA", (D, D), (0, 0, 0, 0))
    if design in ("wood", "photo", "engraved"):
        base = fill if design != "wood" else tuple(int(v * style.get("tone", 1.0)) for v in (205, 160, 100))
        if design == "engraved":
            base = rng.choice([(214, 200, 170), (190, 205, 190), (230, 225, 215), (200, 170, 120)])
        arr = _grain(D, base, rng, 14 if design != "photo" else 8)
        im = Image.fromarray(np.dstack([arr, np.zeros((D, D, 1), np.float32)]).astype(np.uint8), "RGBA")
        im.putalpha(shape)
    elif design == "line":
        # a thin circle and the character on the board's own ground (diagram style)
        ImageDraw.Draw(im).ellipse([1, 1, D - 2, D - 2], fill=(disc + (255,)) if rng.random() < 0.5 else None,
                                   outline=side + (255,), width=max(1, int(D * 0.04)))
    else:
        im.paste(Image.new("RGBA", (D, D), fill + (255,)), (0, 0), shape)
    dr = ImageDraw.Draw(im)
    edge = style.get("edge")
    if edge and design not in ("line",):
        if design == "tile":
            dr.rounded_rectangle([2, 2, D - 3, D - 3], radius=D * 0.14, outline=edge + (255,), width=max(1, D // 40))
        else:
            dr.ellipse([1, 1, D - 2, D - 2], outline=edge + (255,), width=max(1, D // 40))
    if design in ("shaded", "photo", "wood") or style.get("shade"):
        im = _shade(im, D, 0.45 if design in ("shaded", "photo") else 0.25)
        dr = ImageDraw.Draw(im)
    if design in ("shaded", "photo"):
        # a bevel: a lighter rim on the lit side, a darker one opposite, and a highlight
        hl = Image.new("L", (D, D), 0)
        ImageDraw.Draw(hl).ellipse([D * 0.18, D * 0.1, D * 0.55, D * 0.38], fill=rng.randint(40, 110))
        hl = hl.filter(ImageFilter.GaussianBlur(D * 0.06))
        im.paste(Image.new("RGBA", (D, D), (255, 255, 255, 255)), (0, 0), hl)
        dr = ImageDraw.Draw(im)
        dr.arc([D * 0.04, D * 0.04, D * 0.96, D * 0.96], 200, 340, fill=(255, 255, 255, 150), width=max(1, D // 30))
        dr.arc([D * 0.04, D * 0.04, D * 0.96, D * 0.96], 20, 160, fill=(0, 0, 0, 120), width=max(1, D // 30))
    if design == "thick":
        m = int(D * 0.07)
        dr.ellipse([m, m, D - 1 - m, D - 1 - m], outline=ink + (255,), width=max(2, int(D * style.get("ring_w", 0.06))))
    elif design == "tile":
        m = int(D * 0.1)
        dr.rounded_rectangle([m, m, D - 1 - m, D - 1 - m], radius=D * 0.1, outline=ink + (255,), width=max(1, D // 45))
    elif design not in ("line", "engraved"):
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
    mask = glyph_mask(glyph, D, style, rng, flip)
    if design == "outline":
        # the character's outline only: a ring of ink around each stroke, the stroke's inside left blank
        k = max(3, (int(D * 0.025) // 2) * 2 + 1)
        outer = mask.filter(ImageFilter.MaxFilter(k))
        mask = Image.fromarray(np.clip(np.asarray(outer, np.int16) - np.asarray(mask, np.int16), 0, 255).astype(np.uint8))
        _paste_mask(im, mask, ink)
    elif design == "engraved":
        # carved: a light edge below-right, a dark one above-left, the cut in the side's colour
        o = max(1, D // 60)
        _paste_mask(im, mask, (255, 255, 240), (o, o))
        _paste_mask(im, mask, (40, 30, 20), (-o, -o))
        _paste_mask(im, mask, ink)
    else:
        _paste_mask(im, mask, ink)
    im.putalpha(Image.fromarray(np.minimum(np.asarray(im.getchannel("A")), np.asarray(shape if design != "line" else im.getchannel("A")))))
    return im.resize((d, d), Image.LANCZOS)


GREENS = [(196, 222, 190), (170, 205, 160), (150, 190, 150)]
BOARD_COLOURS = [(232, 196, 136), (240, 210, 150), (222, 184, 135), (245, 235, 210), (250, 250, 250),
                 (205, 160, 100), (180, 130, 80), (236, 220, 190), (210, 210, 210), (235, 205, 160)]
# Board designs by their ground; green boards and felt are held out for the accuracy bench.
TRAIN_BOARDS = ["plain", "plain", "wood", "gradient", "paper", "slate", "program", "program"]
HELD_OUT_BOARDS = ["green", "felt"]


def _is_green(rgb):
    import colorsys
    h, s, v = colorsys.rgb_to_hsv(*(c / 255 for c in rgb))
    return 75 / 360 < h < 170 / 360 and s > 0.12


def board_style(rng, held_out=False, hold=()):
    """A board style. held_out: the bench's fully held-out green board; hold: ("board",) for any
    held-out board design, the other choices as training draws them."""
    if held_out:
        return dict(kind="drawn", ground="green", bg=rng.choice(GREENS), line=(30, 80, 40), lw=rng.choice([1, 2]),
                    frame=1, marks="corner", river_text="simple", texture=False, margin=rng.uniform(0.55, 0.8),
                    coords=None, dash=False, double=False)
    ground = rng.choice(HELD_OUT_BOARDS if "board" in hold else TRAIN_BOARDS)
    if ground == "program":
        return dict(kind="program", marks_extra=rng.random() < 0.3)
    if ground == "green":
        bg = _hsv(rng.uniform(85, 160), rng.uniform(0.15, 0.5), rng.uniform(0.55, 0.92))
        line = _hsv(rng.uniform(90, 150), rng.uniform(0.3, 0.8), rng.uniform(0.15, 0.35)) if rng.random() < 0.7 else (20, 20, 20)
    elif ground == "felt":
        bg = _hsv(rng.choice([rng.uniform(-20, 40), rng.uniform(190, 260)]), rng.uniform(0.3, 0.7), rng.uniform(0.3, 0.7))
        line = rng.choice([(240, 230, 200), (250, 250, 250), (240, 210, 120)])
    elif ground == "slate":
        bg = _hsv(rng.uniform(0, 360), rng.uniform(0, 0.3), rng.uniform(0.12, 0.4))
        while _is_green(bg):
            bg = _hsv(rng.uniform(0, 360), rng.uniform(0, 0.3), rng.uniform(0.12, 0.4))
        line = _c(rng, rng.choice([(235, 235, 235), (250, 240, 200), (220, 190, 140), (200, 220, 240)]), 12)
    else:
        while True:
            if rng.random() < 0.35:
                bg = _hsv(rng.choice([rng.uniform(-70, 70), rng.uniform(170, 290)]), rng.uniform(0, 0.45), rng.uniform(0.6, 1.0))
            else:
                bg = _c(rng, rng.choice(BOARD_COLOURS))
            if not _is_green(bg):
                break
        dark = sum(bg) < 420
        if dark and rng.random() < 0.4:
            line = (250, 240, 220)
        elif rng.random() < 0.15:
            line = rng.choice([(160, 30, 30), (30, 60, 150), (120, 70, 20)])
        else:
            line = _c(rng, rng.choice([(60, 40, 20), (0, 0, 0), (90, 60, 30), (40, 40, 40)]), 10)
    margin = rng.uniform(0.5, 1.1)
    return dict(kind="drawn", ground=ground, bg=bg, line=line, lw=rng.choice([1, 1, 2, 2, 3, 4]),
                frame=rng.choice([0, 1, 1, 2, 3]), frame_w=rng.choice([1, 1, 2, 4]),
                marks=rng.choice(["corner", "corner", "cross", "dot", "circle", None]),
                river_text=rng.choice(["simple", "simple", "trad", "spaced", None]),
                texture=ground in ("wood", "paper", "slate", "felt") or rng.random() < 0.3, margin=margin,
                coords=rng.choice([None, None, "numerals", "letters", "arabic"]) if margin > 0.75 else None,
                dash=rng.random() < 0.1, double=rng.random() < 0.1)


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


def _texture(rng, w, h, bg, ground="wood"):
    arr = np.zeros((h, w, 3), np.float32) + np.array(bg, np.float32)
    g = np.random.default_rng(rng.randrange(1 << 30))
    yy = np.arange(h, dtype=np.float32)[:, None]
    xx = np.arange(w, dtype=np.float32)[None, :]
    if ground in ("felt", "paper", "slate"):
        # fibres: fine noise smoothed a little, with a slow blotch on top
        n = g.normal(0, {"felt": 16, "paper": 6, "slate": 8}[ground], (h, w, 1)).astype(np.float32)
        k = {"felt": 1.2, "paper": 0.7, "slate": 1.5}[ground]
        n = np.asarray(Image.fromarray(np.clip(n[..., 0] + 128, 0, 255).astype(np.uint8)).filter(ImageFilter.GaussianBlur(k)),
                       np.float32)[..., None] - 128
        blot = np.asarray(Image.fromarray((g.random((4, 4)) * 255).astype(np.uint8)).resize((w, h), Image.BICUBIC),
                          np.float32)[..., None] / 255 - 0.5
        arr += n * 2 + blot * rng.uniform(4, 20)
    else:
        f = rng.uniform(0.02, 0.08)
        grain = np.sin(yy * f + 3 * np.sin(xx * 0.01 + rng.random() * 6)) * rng.uniform(4, 12)
        if rng.random() < 0.5:  # grain across the board
            grain = np.sin(xx * f + 3 * np.sin(yy * 0.01 + rng.random() * 6)) * rng.uniform(4, 12)
        arr += grain[..., None]
        arr += g.normal(0, 3, (h, w, 1))
    return Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))


def _gradient(rng, w, h, bg):
    a = rng.uniform(0, 2 * math.pi)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    t = (xx / w - 0.5) * math.cos(a) + (yy / h - 0.5) * math.sin(a)
    other = _c(rng, bg, 60)
    while _is_green(other) and not _is_green(bg):
        other = _c(rng, bg, 60)
    other = np.array(other, np.float32)
    arr = np.array(bg, np.float32) + (other - np.array(bg, np.float32)) * (t[..., None] + 0.5)
    return Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))


def _line(dr, a, b, col, lw, dash):
    if not dash:
        dr.line([a, b], fill=col, width=lw)
        return
    (x0, y0), (x1, y1) = a, b
    n = max(1, int(math.hypot(x1 - x0, y1 - y0) / dash))
    for i in range(0, n, 2):
        t0, t1 = i / n, min(1.0, (i + 1) / n)
        dr.line([(x0 + (x1 - x0) * t0, y0 + (y1 - y0) * t0), (x0 + (x1 - x0) * t1, y0 + (y1 - y0) * t1)], fill=col, width=lw)


def draw_mark(dr, x, y, shape, dx, col, lw, left=True, right=True):
    """A position mark at a cannon or soldier point, in one of the shapes boards use."""
    e, L = max(2, dx * 0.06), dx * 0.16
    if shape == "corner":
        for sx in (-1, 1):
            if (sx < 0 and not left) or (sx > 0 and not right):
                continue
            for sy in (-1, 1):
                dr.line([(x + sx * e, y + sy * (e + L)), (x + sx * e, y + sy * e), (x + sx * (e + L), y + sy * e)],
                        fill=col, width=max(1, lw))
    elif shape == "cross":
        r = dx * 0.12
        dr.line([(x - r, y - r), (x + r, y + r)], fill=col, width=max(1, lw))
        dr.line([(x - r, y + r), (x + r, y - r)], fill=col, width=max(1, lw))
    elif shape == "dot":
        r = dx * 0.06
        dr.ellipse([x - r, y - r, x + r, y + r], fill=col)
    elif shape == "circle":
        r = dx * 0.14
        dr.ellipse([x - r, y - r, x + r, y + r], outline=col, width=max(1, lw))


RIVER = {"simple": ("楚 河", "汉 界"), "trad": ("楚 河", "漢 界"), "spaced": ("楚  河", "漢  界")}


def render_board(rng, style, dx, dy, river_font):
    """A board with no pieces; dx, dy the spacing of the lines in pixels."""
    if style["kind"] == "program":
        base = program_board()
        w, h = int(round(9 * dx)), int(round(10 * dy))
        return Board(base.resize((w, h), Image.LANCZOS), 0.5 * w / 9, 0.5 * h / 10, w / 9, h / 10)
    m = style["margin"]
    ox, oy = m * dx, m * dy
    w, h = int(round(8 * dx + 2 * ox)), int(round(9 * dy + 2 * oy))
    ground = style.get("ground", "plain")
    if ground == "gradient":
        img = _gradient(rng, w, h, style["bg"])
    elif style["texture"]:
        img = _texture(rng, w, h, style["bg"], ground)
    else:
        img = Image.new("RGB", (w, h), style["bg"])
    dr = ImageDraw.Draw(img)
    col, lw = style["line"], style["lw"]
    dash = max(3.0, dx * 0.08) if style.get("dash") else 0
    P = lambda r, c: (ox + c * dx, oy + r * dy)
    offs = [0] if not style.get("double") else [-max(1.5, lw), max(1.5, lw)]

    def line(a, b):
        for o in offs:
            horiz = abs(a[1] - b[1]) < 1e-6
            a2 = (a[0], a[1] + o) if horiz else (a[0] + o, a[1])
            b2 = (b[0], b[1] + o) if horiz else (b[0] + o, b[1])
            _line(dr, a2, b2, col, lw, dash)

    for r in range(10):
        line(P(r, 0), P(r, 8))
    for c in range(9):
        if c in (0, 8):
            line(P(0, c), P(9, c))
        else:
            line(P(0, c), P(4, c))
            line(P(5, c), P(9, c))
    for r0 in (0, 7):
        _line(dr, P(r0, 3), P(r0 + 2, 5), col, lw, dash)
        _line(dr, P(r0, 5), P(r0 + 2, 3), col, lw, dash)
    for k in range(style["frame"]):
        g = (k + 1) * max(3, int(0.08 * dx))
        dr.rectangle([ox - g, oy - g, ox + 8 * dx + g, oy + 9 * dy + g], outline=col,
                     width=lw + k + style.get("frame_w", 1) * (1 + k))
    shape = style["marks"]
    if shape is True:
        shape = "corner"
    if shape:
        pts = [(2, 1), (2, 7), (7, 1), (7, 7)] + [(r, c) for r in (3, 6) for c in (0, 2, 4, 6, 8)]
        for r, c in pts:
            x, y = P(r, c)
            draw_mark(dr, x, y, shape, dx, col, lw, left=c != 0, right=c != 8)
    river = style["river_text"]
    if river is True:
        river = "simple"
    if river:
        texts = RIVER[river]
        if not _font_has(river_font, texts[1][-1]) or not _font_has(river_font, texts[1][0]):
            texts = RIVER["trad"] if river == "simple" else RIVER["simple"]
        fnt = font(river_font, int(dy * 0.55))
        y = oy + 4.5 * dy
        for text, cx in ((texts[0], ox + 2 * dx), (texts[1], ox + 6 * dx)):
            dr.text((cx, y), text, font=fnt, fill=col, anchor="mm")
    coords = style["coords"]
    if coords is True:
        coords = "numerals"
    if coords and m > 0.75:
        fnt = font(TRAIN_FONTS[0], int(dx * 0.28))
        for c in range(9):
            if coords == "numerals":
                top, bottom = str(c + 1), "九八七六五四三二一"[c]
            elif coords == "letters":
                top = bottom = "abcdefghi"[c]
            else:
                top, bottom = str(c + 1), str(9 - c)
            dr.text((ox + c * dx, oy - 0.55 * dy), top, font=fnt, fill=col, anchor="mm")
            dr.text((ox + c * dx, oy + 9.55 * dy), bottom, font=fnt, fill=col, anchor="mm")
        if coords == "letters":
            for r in range(10):
                dr.text((ox - 0.55 * dx, oy + r * dy), str(9 - r), font=fnt, fill=col, anchor="mm")
    return Board(img, ox, oy, dx, dy)


def _top_side(rows):
    """True when red's king is in the top half (the board turned), so the top side is red."""
    for r in range(10):
        if "K" in rows[r]:
            return r <= 4
    return False


def place_pieces(rng, board, rows, pstyle, marks=True):
    """Draw the position onto board.image; returns the piece boxes [(letter, cx, cy, d)]."""
    img = board.image
    d = max(8, int(round(min(board.dx, board.dy) * pstyle["size"])))
    cache = {}
    boxes = []
    top_red = _top_side(rows)
    flip_top = pstyle.get("flip_top", False)
    empty = [(r, c) for r in range(10) for c in range(9) if rows[r][c] == "."]
    dr = ImageDraw.Draw(img)
    if marks and empty and pstyle.get("empty_marks", True) and rng.random() < 0.35:
        # marks on empty points that are not pieces: where a piece came from, and the points a
        # selected piece may go to, drawn as programs and web pages draw them
        colour = rng.choice([(220, 40, 40), (40, 120, 220), (250, 250, 250), (30, 160, 60), (240, 200, 40), (90, 90, 90)])
        style = rng.choice(["dot", "ring", "square", "fill", "cross"])
        for r, c in rng.sample(empty, min(len(empty), rng.randint(1, 8))):
            x, y = board.point(r, c)
            k = rng.uniform(0.1, 0.5) * d
            if style == "dot":
                dr.ellipse([x - k / 2, y - k / 2, x + k / 2, y + k / 2], fill=colour)
            elif style == "ring":
                dr.ellipse([x - k, y - k, x + k, y + k], outline=colour, width=max(1, d // 18))
            elif style == "square":
                h = d / 2
                dr.rectangle([x - h, y - h, x + h, y + h], outline=colour, width=max(1, d // 20))
            elif style == "fill":
                h = d / 2
                over = Image.new("RGBA", img.size, (0, 0, 0, 0))
                ImageDraw.Draw(over).ellipse([x - h, y - h, x + h, y + h], fill=colour + (rng.randint(60, 140),))
                img.paste(over, (0, 0), over)
                dr = ImageDraw.Draw(img)
            else:
                dr.line([(x - k, y - k), (x + k, y + k)], fill=colour, width=max(1, d // 18))
                dr.line([(x - k, y + k), (x + k, y - k)], fill=colour, width=max(1, d // 18))
    for r in range(10):
        for c in range(9):
            ch = rows[r][c]
            if ch == ".":
                continue
            flip = flip_top and ch.isupper() == top_red
            if (ch, flip) not in cache:
                cache[(ch, flip)] = draw_piece(ch, d, pstyle, rng, flip)
            x, y = board.point(r, c)
            x += rng.uniform(-0.03, 0.03) * board.dx
            y += rng.uniform(-0.03, 0.03) * board.dy
            tl = (int(round(x - d / 2)), int(round(y - d / 2)))
            if pstyle.get("shadow"):
                sh = Image.new("RGBA", (d, d), (0, 0, 0, 0))
                ImageDraw.Draw(sh).ellipse([0, 0, d - 1, d - 1], fill=(0, 0, 0, 90))
                sh = sh.filter(ImageFilter.GaussianBlur(max(1, d // 20)))
                img.paste(sh, (tl[0] + max(1, d // 18), tl[1] + max(1, d // 14)), sh)
            piece = cache[(ch, flip)]
            img.paste(piece, tl, piece)
            boxes.append((ch, x, y, d))
    dr = ImageDraw.Draw(img)
    if marks and rng.random() < 0.35:
        # selection ring and last-move marks as the program and web pages draw them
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
