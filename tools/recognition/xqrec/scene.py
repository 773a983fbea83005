"""Scenes as people paste them: screenshots with UI around the board, crops, photos, GIF frames."""
import io
import math
import random

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

from . import render
from .position import random_position

KINDS = ["crop", "screen", "page", "photo", "gif"]
KIND_WEIGHTS = [0.27, 0.15, 0.23, 0.15, 0.2]
# Layouts of web pages around the board; the forum page is held out for the accuracy bench.
TRAIN_PAGES = ["portal", "blog", "app"]
HELD_OUT_PAGES = ["forum"]
SCREENS = [(1280, 720), (1280, 800), (1280, 1024), (1366, 768), (1440, 900), (1536, 864), (1600, 900),
           (1680, 1050), (1920, 1080), (1920, 1200)]
# Degradations and the strength each reaches at 1: the picture's long side down to 300 pixels
# (crops), JPEG quality 30, a 5-degree turn, a photograph of a screen, blur, noise, uneven light.
DEGRADATIONS = ["downscale", "jpeg", "rotate", "screen_photo", "blur", "noise", "lighting"]


def homography(src, dst):
    """3 x 3 matrix mapping the four src points to the four dst points."""
    a, b = [], []
    for (x, y), (u, v) in zip(src, dst):
        a.append([x, y, 1, 0, 0, 0, -u * x, -u * y]); b.append(u)
        a.append([0, 0, 0, x, y, 1, -v * x, -v * y]); b.append(v)
    h = np.linalg.solve(np.array(a, np.float64), np.array(b, np.float64))
    return np.append(h, 1.0).reshape(3, 3)


def apply(m, pts):
    p = np.asarray(pts, np.float64)
    q = np.c_[p, np.ones(len(p))] @ m.T
    return q[:, :2] / q[:, 2:3]


def _words(rng, n):
    pool = "棋谱打开新局编辑翻转变着注释引擎分析开局中局残局红先黑胜和棋车马炮兵卒一二三四五六七八九进退平"
    return "".join(rng.choice(pool) for _ in range(n))


def ui_canvas(rng, w, h):
    dark = rng.random() < 0.2
    bg = tuple(rng.randint(25, 60) for _ in range(3)) if dark else tuple(rng.randint(215, 255) for _ in range(3))
    img = Image.new("RGB", (w, h), bg)
    dr = ImageDraw.Draw(img)
    ink = (220, 220, 220) if dark else (40, 40, 40)
    fnt = render.font(render.TRAIN_FONTS[0], rng.randint(11, 18))
    bar = rng.randint(0, 60)
    if bar:
        dr.rectangle([0, 0, w, bar], fill=tuple(max(0, min(255, c + rng.randint(-30, 30))) for c in bg))
        x = 8
        while x < w - 80:
            t = _words(rng, rng.randint(2, 5))
            dr.text((x, bar // 2), t, font=fnt, fill=ink, anchor="lm")
            x += rng.randint(60, 140)
    for _ in range(rng.randint(1, 8)):
        x0, y0 = rng.randint(0, w - 20), rng.randint(bar, h - 20)
        x1, y1 = min(w, x0 + rng.randint(60, 500)), min(h, y0 + rng.randint(40, 400))
        fill = tuple(max(0, min(255, c + rng.randint(-25, 25))) for c in bg)
        dr.rectangle([x0, y0, x1, y1], fill=fill, outline=tuple(max(0, c - 40) for c in fill))
        y = y0 + 14
        while y < y1 - 10 and rng.random() < 0.9:
            dr.text((x0 + 8, y), "%d. %s" % (rng.randint(1, 80), _words(rng, rng.randint(3, 10))), font=fnt, fill=ink)
            y += rng.randint(16, 26)
    return img


def _ui_font(rng, size):
    return render.font(rng.choice(render.TRAIN_FONTS[:1] + [f for f in render.TRAIN_FONTS if f[3] in
                                                             ("noto-sans", "noto-serif", "wqy")]), size)


def _latin(rng, n):
    return " ".join("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 8))) for _ in range(n))


def _text_lines(dr, rng, x0, y0, x1, y1, fnt, ink, step):
    y = y0
    while y < y1 - step:
        n = max(1, int((x1 - x0) / max(8, fnt.size)) - rng.randint(0, 6))
        t = _words(rng, n) if rng.random() < 0.7 else _latin(rng, max(1, n // 3))
        dr.text((x0, y), t, font=fnt, fill=ink)
        y += step


def _shade_of(rng, c, d=25):
    return tuple(max(0, min(255, v + rng.randint(-d, d))) for v in c)


def web_page(rng, w, h, layout):
    """A web page around a board: (picture, the box (x0, y0, x1, y1) the board goes in)."""
    dark = rng.random() < 0.15
    bg = tuple(rng.randint(20, 50) for _ in range(3)) if dark else tuple(rng.randint(228, 255) for _ in range(3))
    ink = (215, 215, 215) if dark else tuple(rng.randint(20, 90) for _ in range(3))
    img = Image.new("RGB", (w, h), bg)
    dr = ImageDraw.Draw(img)
    small = _ui_font(rng, rng.randint(12, 17))
    big = _ui_font(rng, rng.randint(20, 32))
    accent = render._hsv(rng.uniform(0, 360), rng.uniform(0.3, 0.9), rng.uniform(0.3, 0.85))
    head = rng.randint(40, 110)
    dr.rectangle([0, 0, w, head], fill=accent if rng.random() < 0.6 else _shade_of(rng, bg))
    x = rng.randint(10, 40)
    dr.text((x, head // 2), _words(rng, rng.randint(2, 5)), font=big, fill=(255, 255, 255) if rng.random() < 0.5 else ink, anchor="lm")
    x += rng.randint(180, 320)
    while x < w - 120:
        dr.text((x, head // 2), _words(rng, rng.randint(2, 4)), font=small, fill=(240, 240, 240) if dark or rng.random() < 0.5 else ink, anchor="lm")
        x += rng.randint(70, 140)
    top = head + rng.randint(8, 40)
    if layout == "portal":
        left = rng.randint(160, 280)
        right = rng.randint(220, 320) if w > 1300 else 0
        dr.rectangle([0, top, left, h], fill=_shade_of(rng, bg))
        _text_lines(dr, rng, 14, top + 10, left - 10, h, small, ink, rng.randint(20, 30))
        if right:
            for k in range(rng.randint(1, 3)):
                y0 = top + k * rng.randint(180, 320)
                dr.rectangle([w - right + 10, y0, w - 10, y0 + rng.randint(120, 280)], fill=render._hsv(rng.uniform(0, 360), 0.4, 0.9))
        dr.text((left + 20, top + 4), _words(rng, rng.randint(4, 12)), font=big, fill=ink)
        box = (left + 20, top + 50, w - right - 20, h - 10)
        _text_lines(dr, rng, left + 20, top + 50, w - right - 20, h, small, ink, rng.randint(20, 30))
    elif layout == "blog":
        cw = min(w - 40, rng.randint(700, 1100))
        x0 = (w - cw) // 2
        if rng.random() < 0.5:
            dr.rectangle([x0 - 20, top, x0 + cw + 20, h], fill=_shade_of(rng, bg, 12))
        dr.text((x0, top + 6), _words(rng, rng.randint(6, 16)), font=big, fill=ink)
        _text_lines(dr, rng, x0, top + 60, x0 + cw, h, small, ink, rng.randint(22, 32))
        box = (x0, top + 60 + rng.randint(0, 120), x0 + cw, h - 10)
    elif layout == "forum":
        # posts one under another, each with its author's panel on the left
        y, box = top, None
        panel = rng.randint(140, 220)
        while y < h:
            ph = rng.randint(150, 260)
            alt = _shade_of(rng, bg, 15)
            dr.rectangle([20, y, w - 20, y + ph], fill=alt, outline=_shade_of(rng, alt, 40))
            dr.rectangle([30, y + 10, 30 + panel // 2, y + 10 + panel // 2], fill=render._hsv(rng.uniform(0, 360), 0.5, 0.7))
            dr.text((30, y + 20 + panel // 2), _words(rng, 3), font=small, fill=ink)
            _text_lines(dr, rng, panel + 40, y + 12, w - 40, y + ph, small, ink, rng.randint(20, 28))
            if box is None and y + ph > h * 0.3:
                box = (panel + 40, y + 40, w - 40, h - 10)
            y += ph + rng.randint(6, 16)
        box = box or (panel + 40, top, w - 40, h - 10)
    else:
        img = ui_canvas(rng, w, h)
        box = (0, 0, w, h)
    return img, box


def _map(m, pts):
    return apply(m, pts) if len(pts) else np.zeros((0, 2))


def transform_scene(sc, m, size, img):
    """The scene's coordinates carried through the 3 x 3 map m onto the new picture img."""
    out = dict(sc)
    out["image"] = np.asarray(img.convert("RGB")).copy()
    out["keypoints"] = _map(m, sc["keypoints"]).astype(np.float32)
    out["points"] = _map(m, sc["points"]).astype(np.float32)
    boxes = []
    for ch, x, y, bw, bh in sc["boxes"]:
        e = _map(m, [(x - bw / 2, y - bh / 2), (x + bw / 2, y - bh / 2), (x - bw / 2, y + bh / 2), (x + bw / 2, y + bh / 2)])
        c = _map(m, [(x, y)])[0]
        boxes.append((ch, float(c[0]), float(c[1]), float(np.ptp(e[:, 0])), float(np.ptp(e[:, 1]))))
    out["boxes"] = boxes
    p = out["points"]
    g = p[[0, 8, 81, 89]]
    lo, hi = g.min(0), g.max(0)
    out["board_box"] = (float((lo[0] + hi[0]) / 2), float((lo[1] + hi[1]) / 2), float(hi[0] - lo[0]), float(hi[1] - lo[1]))
    return out


def _inside(sc):
    h, w = sc["image"].shape[:2]
    k = sc["keypoints"]
    return k[:, 0].min() >= 0 and k[:, 1].min() >= 0 and k[:, 0].max() <= w - 1 and k[:, 1].max() <= h - 1


def degrade(rng, sc, name, strength):
    """The scene with one degradation at strength 0..1 (1 the full strength the bench measures)."""
    img = Image.fromarray(sc["image"])
    w, h = img.size
    if name == "downscale":
        long = max(w, h)
        target = max(300, int(round(long - strength * (long - 300))))
        if target >= long:
            return sc
        f = target / long
        nw, nh = max(1, int(round(w * f))), max(1, int(round(h * f)))
        m = np.diag([nw / w, nh / h, 1.0])
        return transform_scene(sc, m, (nw, nh), img.resize((nw, nh), rng.choice([Image.BILINEAR, Image.LANCZOS, Image.BOX])))
    if name == "jpeg":
        q = int(round(95 - strength * 65))
        return dict(sc, image=np.asarray(_jpeg(img, max(5, q))).copy())
    if name == "rotate":
        a = math.radians(strength * 5.0 * rng.choice([-1, 1]))
        ca, sa = math.cos(a), math.sin(a)
        nw, nh = int(math.ceil(abs(w * ca) + abs(h * sa))), int(math.ceil(abs(w * sa) + abs(h * ca)))
        m = np.array([[ca, -sa, 0], [sa, ca, 0], [0, 0, 1.0]])
        m = np.array([[1, 0, nw / 2], [0, 1, nh / 2], [0, 0, 1]]) @ m @ np.array([[1, 0, -w / 2], [0, 1, -h / 2], [0, 0, 1]])
        inv = np.linalg.inv(m)
        fill = tuple(rng.randint(0, 255) for _ in range(3)) if rng.random() < 0.5 else (255, 255, 255)
        out = img.transform((nw, nh), Image.AFFINE, tuple(inv[:2].flatten()), Image.BILINEAR, fillcolor=fill)
        return transform_scene(sc, m, (nw, nh), out)
    if name == "screen_photo":
        # a phone photograph of a monitor: perspective, the screen's pixel grid beating with the
        # camera's (moire), soft focus, uneven light and the phone's JPEG
        p = 0.06 * strength
        src = [(0, 0), (w, 0), (w, h), (0, h)]
        dst = [(x + rng.uniform(-p, p) * w, y + rng.uniform(-p, p) * h) for x, y in src]
        dst = np.array(dst) - np.array(dst).min(0)
        nw, nh = int(np.ceil(dst[:, 0].max())) + 1, int(np.ceil(dst[:, 1].max())) + 1
        m = homography(src, dst)
        inv = np.linalg.inv(m)
        inv = inv / inv[2, 2]
        out = img.transform((nw, nh), Image.PERSPECTIVE, tuple(inv.flatten()[:8]), Image.BILINEAR,
                            fillcolor=tuple(rng.randint(0, 60) for _ in range(3)))
        arr = np.asarray(out).astype(np.float32)
        yy, xx = np.mgrid[0:nh, 0:nw].astype(np.float32)
        f, a = rng.uniform(0.15, 0.45), rng.uniform(0, math.pi)
        moire = 1 + 0.12 * strength * np.sin(f * (xx * math.cos(a) + yy * math.sin(a))) * np.sin(0.7 * f * (xx * math.sin(a) - yy * math.cos(a)))
        arr = arr * moire[..., None]
        out = Image.fromarray(_lighting(rng, np.clip(arr, 0, 255).astype(np.uint8), strength))
        out = out.filter(ImageFilter.GaussianBlur(0.3 + 0.8 * strength))
        return transform_scene(sc, m, (nw, nh), _jpeg(out, rng.randint(50, 85)))
    if name == "blur":
        return dict(sc, image=np.asarray(img.filter(ImageFilter.GaussianBlur(0.3 + 1.7 * strength))).copy())
    if name == "noise":
        arr = sc["image"].astype(np.float32) + np.random.default_rng(rng.randrange(1 << 30)).normal(0, 14 * strength, sc["image"].shape)
        return dict(sc, image=np.clip(arr, 0, 255).astype(np.uint8))
    if name == "lighting":
        return dict(sc, image=_lighting(rng, sc["image"], strength, noise=False))
    raise ValueError(name)


def degrade_training(rng, sc):
    """Training's degradations: each now and then, at a strength up to full."""
    for name in DEGRADATIONS:
        p = 0.25 if name == "jpeg" else 0.1
        if name == "downscale" and sc["kind"] not in ("crop", "gif"):
            continue
        if rng.random() < p:
            out = degrade(rng, sc, name, rng.uniform(0.2, 1.0))
            if _inside(out):
                sc = out
    return sc


def _lighting(rng, arr, strength=1.0, noise=True):
    """Uneven light: a gain sloping across the picture (up to about 40 % at full strength),
    a vignette, a colour cast and the camera's noise."""
    h, w = arr.shape[:2]
    a = rng.uniform(0, 2 * math.pi)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    g = ((xx / w - 0.5) * math.cos(a) + (yy / h - 0.5) * math.sin(a))
    gain = 1 + strength * (rng.uniform(-0.25, 0.15) + rng.uniform(0.1, 0.8) * g)
    vig = 1 - strength * rng.uniform(0, 0.3) * (((xx / w - 0.5) ** 2 + (yy / h - 0.5) ** 2) * 2)
    cast = np.array([1 + strength * rng.uniform(-0.1, 0.1) for _ in range(3)], np.float32)
    arr = arr.astype(np.float32) * (gain * vig)[..., None] * cast
    if noise:
        arr += np.random.default_rng(rng.randrange(1 << 30)).normal(0, rng.uniform(2, 9) * strength, arr.shape)
    return np.clip(arr, 0, 255).astype(np.uint8)


def _jpeg(img, q):
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=q)
    buf.seek(0)
    return Image.open(buf).convert("RGB")


def gif_frame(rng, img):
    """A frame as web GIFs draw it: a palette of at most 256 colours, dithered or not."""
    colours = rng.choice([32, 64, 128, 256])
    dither = Image.FLOYDSTEINBERG if rng.random() < 0.5 else Image.NONE
    return img.quantize(colours, method=Image.MEDIANCUT, dither=dither).convert("RGB")


def make_scene(rng: random.Random, held_out=False, kind=None, rows=None, canvas=None, board_height=None,
               bstyle=None, pstyle=None, hold=(), degradations=None, layout=None):
    """One picture with its truth. held_out: the fully held-out style; hold: the axes ("font",
    "piece", "board", "page") drawn from the held-out families; degradations: [(name, strength)]
    to apply (None: training's random ones); layout: the web page's layout for kind "page"."""
    kind = kind or rng.choices(KINDS, KIND_WEIGHTS)[0]
    rows = rows or random_position(rng)
    bstyle = bstyle or render.board_style(rng, held_out, hold)
    pstyle = pstyle or render.piece_style(rng, held_out, hold)
    if held_out:
        river_font = render.HELD_OUT_FONT
    elif "font" in hold and pstyle.get("font"):
        river_font = pstyle["font"]
    else:
        river_font = render.train_font(rng)
    page_box = None
    if kind == "page":
        canvas = canvas or rng.choice(SCREENS)
        layout = layout or rng.choice(HELD_OUT_PAGES if "page" in hold else TRAIN_PAGES)
        page, page_box = web_page(rng, canvas[0], canvas[1], layout)
        bx0, by0, bx1, by1 = page_box
        room = min(by1 - by0, (bx1 - bx0) * 1.1)
        if board_height is None:
            board_height = max(250.0, room * rng.uniform(0.45, 1.0)) if room > 250 else room
    # scale and aspect of the board in the scene
    aspect = rng.uniform(0.9, 1.1) if rng.random() < 0.6 else math.exp(rng.uniform(math.log(0.6), math.log(1.6)))
    if canvas is None:
        if kind == "screen":
            canvas = rng.choice([(1920, 1080), (1600, 900), (1366, 768), (1280, 720), (1280, 800), (1440, 900), (1024, 768)])
        elif kind == "photo":
            canvas = rng.choice([(1024, 768), (800, 600), (1280, 960), (768, 1024), (640, 480)])
    if board_height is None:
        if kind == "screen":
            # down to boards of 300-odd pixels on a full-HD screen
            board_height = canvas[1] * rng.uniform(0.3, 0.95)
        elif kind == "photo":
            board_height = min(canvas) * rng.uniform(0.55, 0.92)
        else:
            board_height = rng.uniform(250, 900) if kind == "crop" else rng.uniform(280, 640)
    margin = bstyle.get("margin", 0.5)
    dy = board_height / (9 + 2 * margin)
    dx = dy / aspect * rng.uniform(0.97, 1.03) if bstyle["kind"] == "drawn" else dy / aspect
    base = max(dx, dy)
    board = render.render_board(rng, bstyle, base, base * (1 if bstyle["kind"] == "program" else rng.uniform(0.95, 1.05)), river_font)
    boxes = render.place_pieces(rng, board, rows, pstyle)
    bw, bh = board.image.size
    # the board picture's corners in the scene
    sx, sy = dx / board.dx, dy / board.dy
    tw, th = bw * sx, bh * sy
    rot = math.radians(rng.uniform(-6, 6)) if kind == "photo" else (math.radians(rng.uniform(-1, 1)) if rng.random() < 0.1 else 0.0)
    persp = 0.06 if kind == "photo" else 0.0
    quad = []
    for (x, y) in [(-tw / 2, -th / 2), (tw / 2, -th / 2), (tw / 2, th / 2), (-tw / 2, th / 2)]:
        x += rng.uniform(-persp, persp) * tw
        y += rng.uniform(-persp, persp) * th
        quad.append((x * math.cos(rot) - y * math.sin(rot), x * math.sin(rot) + y * math.cos(rot)))
    quad = np.array(quad)
    qw, qh = np.ptp(quad[:, 0]), np.ptp(quad[:, 1])
    if kind == "page":
        bx0, by0, bx1, by1 = page_box
        cw, ch_ = canvas
        cx = rng.uniform(bx0 + qw / 2, max(bx0 + qw / 2, bx1 - qw / 2))
        cy = rng.uniform(by0 + qh / 2, max(by0 + qh / 2, by1 - qh / 2))
        cx, cy = min(cx, cw - qw / 2), min(cy, ch_ - qh / 2)
    if kind in ("crop", "gif"):
        kp_margin = 0.5 * max(dx, dy)
        mx = rng.uniform(0.02, 0.4) * qw if kind == "crop" else rng.uniform(0.0, 0.08) * qw
        my = rng.uniform(0.02, 0.4) * qh if kind == "crop" else rng.uniform(0.0, 0.08) * qh
        canvas = (int(qw + 2 * mx), int(qh + 2 * my))
        if rng.random() < 0.4 and kind == "crop":
            # a tighter crop that cuts into the board's margin but keeps the keypoints
            canvas = (int(qw * rng.uniform(0.9, 1.0)), int(qh * rng.uniform(0.9, 1.0)))
    cw, ch_ = canvas
    if kind != "page":
        cx = rng.uniform(min(qw / 2, cw / 2), max(cw - qw / 2, cw / 2))
        cy = rng.uniform(min(qh / 2, ch_ / 2), max(ch_ - qh / 2, ch_ / 2))
    dst = quad + [cx, cy]
    m = homography([(0, 0), (bw, 0), (bw, bh), (0, bh)], dst)
    kps = apply(m, board.keypoints())
    if kps[:, 0].min() < 0 or kps[:, 1].min() < 0 or kps[:, 0].max() > cw - 1 or kps[:, 1].max() > ch_ - 1:
        # shift the board so that its keypoints are inside, or shrink the crop around it
        lo, hi = kps.min(0), kps.max(0)
        shift = np.array([max(0, -lo[0] + 1), max(0, -lo[1] + 1)]) - np.array([max(0, hi[0] - (cw - 2)), max(0, hi[1] - (ch_ - 2))])
        dst = dst + shift
        m = homography([(0, 0), (bw, 0), (bw, bh), (0, bh)], dst)
        kps = apply(m, board.keypoints())
        if kps[:, 0].min() < 0 or kps[:, 1].min() < 0 or kps[:, 0].max() > cw - 1 or kps[:, 1].max() > ch_ - 1:
            return make_scene(rng, held_out, kind, rows, None, None, bstyle, pstyle, hold, degradations, layout)
    if kind == "page":
        bg = page
    elif kind == "screen" or (kind == "photo" and rng.random() < 0.5):
        bg = ui_canvas(rng, cw, ch_)
    else:
        bg = Image.new("RGB", (cw, ch_), tuple(rng.randint(0, 255) for _ in range(3)) if rng.random() < 0.5 else (255, 255, 255))
    inv = np.linalg.inv(m)
    inv = inv / inv[2, 2]
    coeffs = tuple(inv.flatten()[:8])
    warped = board.image.transform((cw, ch_), Image.PERSPECTIVE, coeffs, Image.BILINEAR)
    mask = Image.new("L", board.image.size, 255).transform((cw, ch_), Image.PERSPECTIVE, coeffs, Image.BILINEAR)
    bg.paste(warped, (0, 0), mask)
    img = bg
    if kind == "photo":
        if rng.random() < 0.7:
            img = img.filter(ImageFilter.GaussianBlur(rng.uniform(0.3, 1.6)))
        img = Image.fromarray(_lighting(rng, np.asarray(img)))
        img = _jpeg(img, rng.randint(35, 90))
    else:
        u = rng.random()
        if kind == "gif":
            img = gif_frame(rng, img)
        elif u < 0.3:
            img = _jpeg(img, rng.randint(50, 95))
        elif u < 0.4:
            img = img.filter(ImageFilter.GaussianBlur(rng.uniform(0.3, 0.9)))
    # boxes: pieces by their projected centres and local size, the board box spans the outer lines
    pts = apply(m, [(x, y) for _, x, y, _ in boxes]) if boxes else np.zeros((0, 2))
    out_boxes = []
    for (ch, x, y, d), (px, py) in zip(boxes, pts):
        e = apply(m, [(x - d / 2, y - d / 2), (x + d / 2, y - d / 2), (x - d / 2, y + d / 2), (x + d / 2, y + d / 2)])
        out_boxes.append((ch, float(px), float(py), float(np.ptp(e[:, 0])), float(np.ptp(e[:, 1]))))
    g = apply(m, board.grid_corners())
    lo, hi = g.min(0), g.max(0)
    board_box = (float((lo[0] + hi[0]) / 2), float((lo[1] + hi[1]) / 2), float(hi[0] - lo[0]), float(hi[1] - lo[1]))
    points = apply(m, [board.point(r, c) for r in range(10) for c in range(9)])
    sc = dict(image=np.asarray(img.convert("RGB")).copy(), rows=rows, keypoints=kps.astype(np.float32),
              boxes=out_boxes, board_box=board_box, points=points.astype(np.float32), kind=kind)
    if degradations is None:
        return degrade_training(rng, sc) if not held_out else sc
    for name, strength in degradations:
        sc = degrade(rng, sc, name, strength)
    return sc
