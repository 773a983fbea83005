"""The program's pre-processing, written out as the recognisers do it.

Training feeds the models exactly what the C++ side feeds them, so these
functions follow the recognisers step by step (32-bit floats throughout).
"""
import numpy as np

MEAN = np.array([123.675, 116.28, 103.53], dtype=np.float32)
STD = np.array([58.395, 57.12, 57.375], dtype=np.float32)
POSE_SIZE = 256
LAYOUT_W, LAYOUT_H = 560, 630
WARP_W, WARP_H = 560, 630
DET_SIZE = 640
PAD = 114


def _taps(src, dst):
    """Triangle-filter taps for one axis: (index[dst, T], weight[dst, T])."""
    ratio = np.float32(src) / np.float32(dst)
    sratio = max(np.float32(1.0), ratio)
    support = np.float32(1.0) * sratio
    rows_i, rows_w = [], []
    for o in range(dst):
        centre = (np.float32(o) + np.float32(0.5)) * ratio
        left = int(np.floor(centre - support))
        left = min(max(left, 0), src - 1)
        right = int(np.ceil(centre + support))
        right = min(max(right, left + 1), src)
        c = centre - np.float32(0.5)
        idx = np.arange(left, right)
        w = np.maximum(np.float32(0), np.float32(1) - np.abs((idx.astype(np.float32) - c) / sratio)).astype(np.float32)
        s = w.sum(dtype=np.float32)
        if s != 0:
            w = (w / s).astype(np.float32)
        rows_i.append(idx)
        rows_w.append(w)
    t = max(len(i) for i in rows_i)
    index = np.zeros((dst, t), dtype=np.int64)
    weight = np.zeros((dst, t), dtype=np.float32)
    for o, (i, w) in enumerate(zip(rows_i, rows_w)):
        index[o, :len(i)] = i
        index[o, len(i):] = i[-1]
        weight[o, :len(w)] = w
    return index, weight


def resize_triangle(img, new_w, new_h):
    """Separable triangle resize (vertical pass, then horizontal), rounded and clamped.

    img is uint8 [H, W, 3]; an image already of the new size is returned unchanged.
    """
    h, w = img.shape[:2]
    if (w, h) == (new_w, new_h):
        return img.copy()
    src = img.astype(np.float32)
    vi, vw = _taps(h, new_h)
    tmp = np.zeros((new_h, w, src.shape[2]), dtype=np.float32)
    for k in range(vi.shape[1]):
        tmp += vw[:, k, None, None] * src[vi[:, k]]
    hi, hw = _taps(w, new_w)
    out = np.zeros((new_h, new_w, src.shape[2]), dtype=np.float32)
    for k in range(hi.shape[1]):
        out += hw[None, :, k, None] * tmp[:, hi[:, k]]
    return np.floor(np.clip(out, 0, 255) + 0.5).astype(np.uint8)


def image_to_tensor(img):
    """uint8 [H, W, 3] -> float32 [1, 3, H, W] with the per-channel mean and std."""
    x = (img.astype(np.float32) - MEAN) / STD
    return np.ascontiguousarray(x.transpose(2, 0, 1)[None])


def letterbox(img):
    """The detector's input: (uint8 [640, 640, 3] picture, s, off_x, off_y)."""
    h, w = img.shape[:2]
    s = np.float32(DET_SIZE) / np.float32(max(w, h))
    nw = max(1, int(np.floor(np.float32(w) * s + np.float32(0.5))))
    nh = max(1, int(np.floor(np.float32(h) * s + np.float32(0.5))))
    small = resize_triangle(img, nw, nh)
    pad_x = max(0, (DET_SIZE - nw) // 2)
    pad_y = max(0, (DET_SIZE - nh) // 2)
    out = np.full((DET_SIZE, DET_SIZE, 3), PAD, dtype=np.uint8)
    out[pad_y:pad_y + nh, pad_x:pad_x + nw] = small[:DET_SIZE - pad_y, :DET_SIZE - pad_x]
    off_x = (np.float32(DET_SIZE) - np.float32(w) * s) * np.float32(0.5)
    off_y = (np.float32(DET_SIZE) - np.float32(h) * s) * np.float32(0.5)
    return out, float(s), float(off_x), float(off_y)


def detector_tensor(boxed):
    """uint8 [640, 640, 3] letterboxed picture -> float32 [1, 3, 640, 640] in 0..1."""
    return np.ascontiguousarray((boxed.astype(np.float32) / np.float32(255.0)).transpose(2, 0, 1)[None])


CORNERS = np.array([[0, 0], [WARP_W - 1, 0], [0, WARP_H - 1], [WARP_W - 1, WARP_H - 1]], dtype=np.float32)


def solve_homography(keypoints):
    """Gauss-Jordan with partial pivoting on the 8 x 9 system; None when a pivot is below 1e-8."""
    a = np.zeros((8, 9), dtype=np.float32)
    for k in range(4):
        u, v = CORNERS[k]
        x, y = np.float32(keypoints[k][0]), np.float32(keypoints[k][1])
        a[2 * k] = [u, v, 1, 0, 0, 0, -x * u, -x * v, x]
        a[2 * k + 1] = [0, 0, 0, u, v, 1, -y * u, -y * v, y]
    for c in range(8):
        p = c
        for r in range(c + 1, 8):
            if abs(a[r, c]) > abs(a[p, c]):
                p = r
        if abs(a[p, c]) < 1e-8:
            return None
        a[[c, p]] = a[[p, c]]
        a[c, c:] = a[c, c:] / a[c, c]
        for r in range(8):
            if r != c:
                a[r, c:] = a[r, c:] - a[r, c] * a[c, c:]
    return a[:, 8].copy()


def warp_board(img, h):
    """The straightened 560 x 630 picture; source points outside [0, W-1) x [0, H-1) are grey."""
    H, W = img.shape[:2]
    u, v = np.meshgrid(np.arange(WARP_W, dtype=np.float32), np.arange(WARP_H, dtype=np.float32))
    den = h[6] * u + h[7] * v + np.float32(1)
    x = (h[0] * u + h[1] * v + h[2]) / den
    y = (h[3] * u + h[4] * v + h[5]) / den
    inside = (x >= 0) & (y >= 0) & (x < W - 1) & (y < H - 1)
    xs = np.where(inside, x, 0).astype(np.float32)
    ys = np.where(inside, y, 0).astype(np.float32)
    x0 = np.floor(xs).astype(np.int64)
    y0 = np.floor(ys).astype(np.int64)
    x1 = np.minimum(x0 + 1, W - 1)
    y1 = np.minimum(y0 + 1, H - 1)
    fx = (xs - x0)[..., None]
    fy = (ys - y0)[..., None]
    p = img.astype(np.float32)
    val = (p[y0, x1] * fx * (1 - fy) + p[y0, x0] * (1 - fx) * (1 - fy)
           + p[y1, x0] * (1 - fx) * fy + p[y1, x1] * fx * fy)
    out = np.floor(np.clip(val, 0, 255) + 0.5).astype(np.uint8)
    out[~inside] = PAD
    return out


def pose_input(img):
    return resize_triangle(img, POSE_SIZE, POSE_SIZE)


def layout_input(img, keypoints):
    """Straighten img by the four keypoints to the layout model's 560 x 630."""
    h = solve_homography(keypoints)
    if h is None:
        return None
    return resize_triangle(warp_board(img, h), LAYOUT_W, LAYOUT_H)
