"""Scenes as people paste them: screenshots with UI around the board, crops, photos, GIF frames."""
import io
import math
import random

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

from . import render
from .position import random_position

KINDS = ["crop", "screen", "photo", "gif"]
KIND_WEIGHTS = [0.3, 0.3, 0.2, 0.2]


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


def _lighting(rng, arr):
    h, w = arr.shape[:2]
    a = rng.uniform(0, 2 * math.pi)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    g = ((xx / w - 0.5) * math.cos(a) + (yy / h - 0.5) * math.sin(a))
    gain = rng.uniform(0.75, 1.15) + rng.uniform(0.1, 0.5) * g
    cast = np.array([rng.uniform(0.9, 1.1) for _ in range(3)], np.float32)
    arr = arr.astype(np.float32) * gain[..., None] * cast
    arr += np.random.default_rng(rng.randrange(1 << 30)).normal(0, rng.uniform(2, 9), arr.shape)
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
               bstyle=None, pstyle=None):
    kind = kind or rng.choices(KINDS, KIND_WEIGHTS)[0]
    rows = rows or random_position(rng)
    bstyle = bstyle or render.board_style(rng, held_out)
    pstyle = pstyle or render.piece_style(rng, held_out)
    river_font = render.HELD_OUT_FONT if held_out else rng.choice(render.TRAIN_FONTS)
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
    if kind in ("crop", "gif"):
        kp_margin = 0.5 * max(dx, dy)
        mx = rng.uniform(0.02, 0.4) * qw if kind == "crop" else rng.uniform(0.0, 0.08) * qw
        my = rng.uniform(0.02, 0.4) * qh if kind == "crop" else rng.uniform(0.0, 0.08) * qh
        canvas = (int(qw + 2 * mx), int(qh + 2 * my))
        if rng.random() < 0.4 and kind == "crop":
            # a tighter crop that cuts into the board's margin but keeps the keypoints
            canvas = (int(qw * rng.uniform(0.9, 1.0)), int(qh * rng.uniform(0.9, 1.0)))
    cw, ch_ = canvas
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
            return make_scene(rng, held_out, kind, rows, None, None, bstyle, pstyle)
    if kind == "screen" or (kind == "photo" and rng.random() < 0.5):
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
    return dict(image=np.asarray(img.convert("RGB")).copy(), rows=rows, keypoints=kps.astype(np.float32),
                boxes=out_boxes, board_box=board_box, points=points.astype(np.float32), kind=kind)
