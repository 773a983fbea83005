"""The two recognisers as the program runs them, in Python on the torch models (for the accuracy
bench and for choosing the pipeline pictures; the program itself runs the ONNX files)."""
import os

import numpy as np
import torch

from . import transforms as T
from .datagen import LAYOUT_CLASSES, YOLO_CLASSES
from .models import DetNet, LayoutNet, PoseNet
from .plausible import plausible_reading
from .position import check

HERE = os.path.dirname(os.path.abspath(__file__))
WEIGHTS = os.path.join(HERE, "..", "weights")


def load_models(ckpt=None):
    out = {}
    for name, cls in (("pose", PoseNet), ("layout", LayoutNet), ("det", DetNet)):
        m = cls()
        p = os.path.join(ckpt, name + ".pt") if ckpt else None
        if p and os.path.exists(p):
            m.load_state_dict(torch.load(p)["model"])
        else:
            m.load_state_dict(torch.load(os.path.join(WEIGHTS, name + ".pt")))
        out[name] = m.eval()
    return out


def _argmax_first(v):
    best, idx = -np.inf, 0
    for i, x in enumerate(v):
        if x > best:
            best, idx = x, i
    return idx, best


def decode_simcc(sx, sy, w, h):
    kps = []
    for k in range(4):
        xi = int(np.argmax(sx[k]))
        yi = int(np.argmax(sy[k]))
        x = np.float32(xi) * np.float32(0.5) * np.float32(w) * np.float32(1 / 256)
        y = np.float32(yi) * np.float32(0.5) * np.float32(h) * np.float32(1 / 256)
        kps.append((float(x), float(y)))
    return np.array(kps, np.float32)


# A reading with a point below this probability is read again from four warps whose corners are
# moved by SHIFT_CELLS of a cell right, left, down and up, and the points' log-probabilities of the
# five readings are averaged (a glyph the network half knows is often clear from a nearby view).
SECOND_LOOK_BELOW = 0.9
SHIFT_CELLS = 0.08


def _layout_scores(models, img, kps):
    lay = T.layout_input(img, kps)
    if lay is None:
        return None
    with torch.no_grad():
        return models["layout"](torch.from_numpy(T.image_to_tensor(lay)))[0].numpy()


def _log_softmax(o):
    o = o.astype(np.float64)
    m = o.max(1, keepdims=True)
    return o - m - np.log(np.exp(o - m).sum(1, keepdims=True))


def _second_look(models, img, kps, out):
    lp = _log_softmax(out)
    p = np.exp(lp)
    # an empty point counts its two classes, with and without a mark, as one
    if np.maximum(p[:, :2].sum(1), p[:, 2:].max(1)).min() >= SECOND_LOOK_BELOW:
        return out
    cell = float(np.hypot(*(kps[1] - kps[0]))) / 9 * SHIFT_CELLS
    total, views = lp, 1
    for dx, dy in ((cell, 0), (-cell, 0), (0, cell), (0, -cell)):
        o = _layout_scores(models, img, kps + np.float32([dx, dy]))
        if o is not None:
            total, views = total + _log_softmax(o), views + 1
    return (total / views).astype(np.float32)


# The program's gate on pictures that may hold no board (pose_layout_doubt): the weakest corner
# peak, and the winning score of the tenth least sure point.
POSE_MIN_CORNER = 0.06
LAYOUT_MIN_POINT = 1.0
LAYOUT_DOUBTFUL_POINTS = 9
DETECTOR_MIN_PIECE = 0.82


def _peak(v):
    v = v.astype(np.float64) - v.max()
    return 1.0 / np.exp(v).sum()


def pose_layout(models, img, doubt=None):
    """cells (10 strings of 9) or None when no homography; also the keypoints. doubt: a list
    that gets True when the program would refuse the reading as showing no board."""
    h, w = img.shape[:2]
    with torch.no_grad():
        sx, sy = models["pose"](torch.from_numpy(T.image_to_tensor(T.pose_input(img))))
    sx, sy = sx[0].numpy(), sy[0].numpy()
    kps = decode_simcc(sx, sy, w, h)
    out = _layout_scores(models, img, kps)
    if out is None:
        return None, kps
    if doubt is not None:
        corner = min(min(_peak(sx[k]), _peak(sy[k])) for k in range(4))
        tenth = np.sort(out.max(1))[LAYOUT_DOUBTFUL_POINTS]
        doubt.append(bool(corner < POSE_MIN_CORNER or tenth < LAYOUT_MIN_POINT))
    out = _second_look(models, img, kps, out)
    idx = out.argmax(1)  # numpy's argmax keeps the first of equal maxima
    cells = "".join(LAYOUT_CLASSES[i] for i in idx)
    rows = [cells[r * 9:(r + 1) * 9] for r in range(10)]
    if check(rows) is not None:
        rows = plausible_reading(out) or rows
    return rows, kps


def _iou(a, b):
    iw = min(a[1] + a[3] / 2, b[1] + b[3] / 2) - max(a[1] - a[3] / 2, b[1] - b[3] / 2)
    ih = min(a[2] + a[4] / 2, b[2] + b[4] / 2) - max(a[2] - a[4] / 2, b[2] - b[4] / 2)
    if iw <= 0 or ih <= 0:
        return None
    inter = iw * ih
    union = a[3] * a[4] + b[3] * b[4] - inter
    return None if union <= 0 else inter / union


def detect(models, img, doubt=None):
    """cells (10 strings of 9) or an error text, as the detector recogniser reads its output.
    doubt: a list that gets True when the program would refuse the reading (detector_doubt)."""
    boxed, s, ox, oy = T.letterbox(img)
    with torch.no_grad():
        out = models["det"](torch.from_numpy(T.detector_tensor(boxed)))[0].numpy()
    n = out.shape[1]
    scores = out[4:]
    dets = []
    for j in range(n):
        best, ci = 0.0, 0
        for c in range(15):
            if scores[c, j] > best:
                best, ci = scores[c, j], c
        if best > 0.5:
            dets.append((YOLO_CLASSES[ci], float(best), (out[0, j] - ox) / s, (out[1, j] - oy) / s, out[2, j] / s, out[3, j] / s))
    result = []
    for cls in YOLO_CLASSES:
        work = [d for d in dets if d[0] == cls]
        while work:
            bi = 0
            for i, d in enumerate(work):
                if d[1] > work[bi][1]:
                    bi = i
            pick = work[bi]
            work[bi] = work[-1]
            work.pop()
            result.append(pick)
            keep = []
            for d in work:
                u = _iou((0,) + pick[2:], (0,) + d[2:])
                if u is None or u < 0.45:
                    keep.append(d)
            work = keep
    board = None
    for d in result:
        if d[0] == "0" and (board is None or (d[4] > board[4] and d[5] > board[5])):
            board = d
    if board is None:
        return "没有检测到棋盘区域（'0' 类）"
    cw, ch = board[4] * 0.125, board[5] / 9
    if cw <= 0 or ch <= 0:
        return "棋盘框尺寸异常"
    x0 = board[2] - board[4] / 2 - cw / 2
    y0 = board[3] - board[5] / 2 - ch / 2
    cells = ["."] * 90
    best = [0.0] * 90
    for d in result:
        if d[0] == "0":
            continue
        col, row = int((d[2] - x0) / cw), int((d[3] - y0) / ch)
        if 0 <= col <= 8 and 0 <= row <= 9 and d[1] > best[row * 9 + col]:
            cells[row * 9 + col], best[row * 9 + col] = d[0], d[1]
    if doubt is not None:
        placed = [b for b in best if b > 0]
        doubt.append(not placed or sum(placed) / len(placed) < DETECTOR_MIN_PIECE)
    s = "".join(cells)
    return [s[r * 9:(r + 1) * 9] for r in range(10)]
