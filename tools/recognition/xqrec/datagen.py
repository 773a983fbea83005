"""Training samples for the three models, written as shards into a cache folder.

Each scene yields one sample per model: the pose model's 256 x 256 input with the keypoints in
bins, the layout model's 560 x 630 input straightened by slightly wrong keypoints (as a real pose
model gives them) with the 90 classes, and the detector's letterboxed input with its boxes.
"""
import argparse
import glob
import os
import random
import time

import numpy as np

from . import CACHE
from . import transforms as T
from .scene import make_scene

LAYOUT_CLASSES = ".xKABNRCPkabnrcp"
YOLO_CLASSES = "nbakrcpRNAKBCP0"
MAX_BOXES = 33


def jitter_keypoints(rng, kps, points):
    """Keypoints moved by up to about a third of a cell, as a pose model's error."""
    cell = np.linalg.norm(points[1] - points[0]), np.linalg.norm(points[9] - points[0])
    amp = rng.choice([0.04, 0.08, 0.12, 0.2, 0.3])
    out = kps.copy()
    for k in range(4):
        out[k, 0] += rng.gauss(0, amp) * cell[0]
        out[k, 1] += rng.gauss(0, amp) * cell[1]
    return out


def samples(scene, rng, want=("pose", "layout", "det")):
    img = scene["image"]
    h, w = img.shape[:2]
    out = {}
    if "pose" in want:
        kb = scene["keypoints"] * np.array([512.0 / w, 512.0 / h], np.float32)
        out["pose"] = (T.pose_input(img), kb.astype(np.float32))
    if "layout" in want:
        kps = jitter_keypoints(rng, scene["keypoints"], scene["points"]) if rng.random() < 0.85 else scene["keypoints"]
        lay = T.layout_input(img, kps)
        if lay is not None:
            labels = np.array([LAYOUT_CLASSES.index(ch) for row in scene["rows"] for ch in row], np.int64)
            out["layout"] = (lay, labels)
    if "det" in want:
        boxed, s, ox, oy = T.letterbox(img)
        b = np.zeros((MAX_BOXES, 5), np.float32)
        b[:, 0] = -1
        items = [(YOLO_CLASSES.index(ch), x, y, bw, bh) for ch, x, y, bw, bh in scene["boxes"]]
        items.append((14,) + tuple(scene["board_box"]))
        for i, (c, x, y, bw, bh) in enumerate(items[:MAX_BOXES]):
            b[i] = [c, x * s + ox, y * s + oy, bw * s, bh * s]
        out["det"] = (boxed, b)
    return out


def write_shard(folder, name, items):
    os.makedirs(folder, exist_ok=True)
    x = np.stack([a for a, _ in items])
    y = np.stack([b for _, b in items])
    tmp = os.path.join(folder, name + ".tmp.npz")
    np.savez(tmp, x=x, y=y)
    os.replace(tmp, os.path.join(folder, name + ".npz"))


def _mtime(path):
    try:
        return os.path.getmtime(path)
    except OSError:  # pruned by another generator meanwhile
        return 0.0


def prune(folder, keep):
    shards = sorted(glob.glob(os.path.join(folder, "*[0-9].npz")), key=_mtime)
    for f in shards[:-keep]:
        try:
            os.remove(f)
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join(CACHE, "data"))
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--shard", type=int, default=64)
    ap.add_argument("--until", type=float, default=0, help="stop at this Unix time")
    ap.add_argument("--shards", type=int, default=10 ** 9)
    ap.add_argument("--keep", default="pose:250,layout:250,det:60")
    ap.add_argument("--program-share", type=float, default=0.0,
                    help="this share of scenes: screenshots of the program's own board and pieces")
    ap.add_argument("--models", default="pose,layout,det", help="make samples for these models only")
    a = ap.parse_args()
    keep = {k: int(v) for k, v in (p.split(":") for p in a.keep.split(","))}
    only = set(a.models.split(","))
    rng = random.Random(a.seed)
    np.random.seed(a.seed)
    n = 0
    while n < a.shards and (not a.until or time.time() < a.until):
        buf = {"pose": [], "layout": [], "det": []}
        for i in range(a.shard):
            if rng.random() < a.program_share:
                sc = make_scene(rng, kind="screen", bstyle=dict(kind="program", marks_extra=rng.random() < 0.3),
                                pstyle=dict(kind="set", size=rng.uniform(0.88, 1.0), shadow=False))
            else:
                sc = make_scene(rng)
            # the detector sees GIF frames and plain crops most; screenshots less
            want = ("pose", "layout", "det") if sc["kind"] in ("gif", "crop") or rng.random() < 0.4 else ("pose", "layout")
            want = tuple(m for m in want if m in only)
            for k, v in samples(sc, rng, want).items():
                buf[k].append(v)
        for k, items in buf.items():
            if items:
                write_shard(os.path.join(a.out, k), "s%03d_%06d" % (a.seed, n), items)
                prune(os.path.join(a.out, k), keep[k])
        n += 1


if __name__ == "__main__":
    main()
