"""Accuracy of the recognition models on pictures generated in a style training never saw,
and on screenshots of the program's own board at three sizes with two skins.

/usr/bin/python3 bench/recognition/accuracy.py [--ckpt DIR] [--n 200] [--threads 4] [--json OUT]

Reports, for the keypoint-and-layout recogniser: points right and whole boards right; for the
detector: GIF frames exactly right; and the share of wrong boards the plausibility check refuses.
The recognisers run as the program runs them (the same steps, in Python on the torch models,
which OpenCV DNN reproduces to about 1e-5).
"""
import argparse
import json
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "recognition"))

import torch  # noqa: E402

from xqrec import render  # noqa: E402
from xqrec.position import check  # noqa: E402
from xqrec.recognise import detect, load_models, pose_layout  # noqa: E402
from xqrec.scene import make_scene  # noqa: E402


def skin(rng, name):
    if name == "builtin":
        return dict(kind="program"), dict(kind="set", size=0.97, shadow=False)
    b = dict(kind="drawn", bg=(222, 184, 135), line=(60, 40, 20), lw=2, frame=1, marks=True, river_text=True,
             texture=True, margin=0.6, coords=False)
    p = dict(kind="drawn", font=render.TRAIN_FONTS[5], scheme=render.TRAIN_SCHEMES[1], trad=False, rings=1,
             shade=True, shadow=True, size=0.92)
    return b, p


class Tally:
    def __init__(self):
        self.points = self.points_right = self.boards = self.boards_right = 0
        self.wrong = self.refused = 0
        self.seconds = 0.0

    def add(self, cells, truth):
        self.boards += 1
        if isinstance(cells, list) and cells is not None:
            cells = [r.replace("x", ".") for r in cells]
            right = sum(a == b for r1, r2 in zip(cells, truth) for a, b in zip(r1, r2))
        else:
            right = 0
        self.points += 90
        self.points_right += right
        if right == 90:
            self.boards_right += 1
        else:
            self.wrong += 1
            # a failed recognition (no homography, no board box) counts as refused
            if not isinstance(cells, list) or check(cells) is not None:
                self.refused += 1

    def row(self):
        return {"pictures": self.boards, "points_right": self.points_right / max(1, self.points),
                "boards_right": self.boards_right / max(1, self.boards), "wrong": self.wrong,
                "wrong_refused": (self.refused / self.wrong) if self.wrong else None,
                "ms_per_picture": 1000 * self.seconds / max(1, self.boards)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ckpt", default=None, help="checkpoint folder (default: the committed weights)")
    ap.add_argument("--n", type=int, default=200, help="pictures per held-out set")
    ap.add_argument("--per-skin", type=int, default=20, help="screenshots per size and skin")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--json", default=None)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    models = load_models(a.ckpt)
    results = {}

    def run(name, scenes, recogniser):
        t = Tally()
        for sc in scenes:
            t0 = time.time()
            cells = pose_layout(models, sc["image"])[0] if recogniser == "pose_layout" else detect(models, sc["image"])
            t.seconds += time.time() - t0
            t.add(cells, sc["rows"])
        results[name] = t.row()
        print(name, json.dumps(results[name]), flush=True)

    rng = random.Random(20261219)
    held = [make_scene(rng, held_out=True, kind=rng.choices(["crop", "screen", "photo"], [0.4, 0.35, 0.25])[0])
            for _ in range(a.n)]
    run("held-out style, keypoint+layout", held, "pose_layout")
    shots = []
    for skin_name in ("builtin", "wood"):
        for height in (420, 620, 860):
            for _ in range(a.per_skin):
                b, p = skin(rng, skin_name)
                shots.append(make_scene(rng, kind="screen", canvas=(1920, 1080), board_height=height, bstyle=b, pstyle=p))
    run("program board screenshots, keypoint+layout", shots, "pose_layout")
    gifs = [make_scene(rng, held_out=True, kind="gif") for _ in range(a.n)]
    for _ in range(a.n // 4):
        b, p = skin(rng, "builtin")
        gifs.append(make_scene(rng, kind="gif", bstyle=b, pstyle=p))
    run("GIF frames (held-out style and built-in skin), detector", gifs, "detector")
    run("held-out style, detector", held, "detector")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
