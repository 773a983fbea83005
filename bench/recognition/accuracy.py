"""Accuracy of the recognition models on pictures in families training never saw, one axis at a
time, and on screenshots of the program's own board.

/usr/bin/python3 bench/recognition/accuracy.py [--ckpt DIR] [--n 100] [--threads 2] [--only a,b] [--json OUT] [--markdown]
/usr/bin/python3 bench/recognition/accuracy.py --merge A.json B.json ...

Each held-out axis draws its pictures with that axis from the held-out families and every other
choice as training draws it: fonts (a print Song, a brush, a handwriting), piece designs (engraved,
square tiles), board designs (green, felt), a page layout (forum) and each degradation at its full
strength. The table gives, per axis, the points and whole boards the program's pipeline reads
right (the keypoint-and-layout recogniser; the detector where the gate on pictures without a
board doubts that reading or the plausibility check refuses its board; a picture both refuse
counts as wrong) and the keypoint-and-layout recogniser's boards alone (not doubted);
"overall" pools the axes. The
recognisers run as the program runs them (the same steps, in Python on the torch models, which
OpenCV DNN reproduces to about 1e-5).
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
from xqrec.scene import DEGRADATIONS, make_scene  # noqa: E402


def skin(rng, name):
    # the program draws no marks on empty points
    if name == "builtin":
        return dict(kind="program"), dict(kind="set", size=0.97, shadow=False, empty_marks=False)
    b = dict(kind="drawn", bg=(222, 184, 135), line=(60, 40, 20), lw=2, frame=1, marks=True, river_text=True,
             texture=True, margin=0.6, coords=False)
    kai = [f for f in render.TRAIN_FONTS if f[3] == "arphic-gkai00mp"] or render.TRAIN_FONTS
    p = dict(kind="drawn", font=kai[0], scheme=render.TRAIN_SCHEMES[1], trad=False, rings=1,
             shade=True, shadow=True, size=0.92, edge=(90, 60, 30), empty_marks=False)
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


STILL_KINDS, STILL_WEIGHTS = ["crop", "screen", "page", "photo"], [0.4, 0.2, 0.25, 0.15]


def axes(n):
    """(axis name, family, scene arguments) for every held-out family."""
    out = []
    for kind in ("print", "brush", "handwriting"):
        out.append(("font", kind, dict(hold=("font",), font_kind=kind)))
    for design in render.HELD_OUT_DESIGNS:
        out.append(("piece", design, dict(hold=("piece",), design=design)))
    for ground in render.HELD_OUT_BOARDS:
        out.append(("board", ground, dict(hold=("board",), ground=ground)))
    out.append(("page", "forum", dict(hold=("page",), kind="page", layout="forum")))
    for name in DEGRADATIONS:
        out.append(("degradation", name, dict(degradations=[(name, 1.0)], kind="crop" if name == "downscale" else None)))
    return out


def held_scene(rng, spec):
    kind = spec.get("kind") or rng.choices(STILL_KINDS, STILL_WEIGHTS)[0]
    hold = spec.get("hold", ())
    p = render.piece_style(rng, hold=hold)
    if "font" in hold:
        while p["kind"] != "drawn":
            p = render.piece_style(rng, hold=hold)
        f = render.held_out_font(rng, spec["font_kind"])
        p = dict(p, font=f, trad=f[2] == "trad" or (f[2] is True and rng.random() < 0.4))
    if "piece" in hold:
        p = dict(p, design=spec["design"])
    b = render.board_style(rng, hold=hold)
    if "board" in hold:
        while b.get("ground") != spec["ground"]:
            b = render.board_style(rng, hold=hold)
    return make_scene(rng, kind=kind, bstyle=b, pstyle=p, hold=hold, degradations=spec.get("degradations", []),
                      layout=spec.get("layout"))


def shows_a_position(rows):
    """Both kings on the board: what the program answers when no reading passes the check."""
    text = "".join(rows)
    return "K" in text and "k" in text


def overall(results):
    """The held-out axes pooled: every picture counts once."""
    rows = [r for r in results.values() if r.get("axis") not in (None, "overall")]
    n = sum(r["pictures"] for r in rows)
    if not n:
        return None
    mean = lambda k: sum(r[k] * r["pictures"] for r in rows) / n
    return {"axis": "overall", "family": "all held-out families", "pictures": n, "points_right": mean("points_right"),
            "boards_right": mean("boards_right"), "pose_layout_boards_right": mean("pose_layout_boards_right")}


def markdown(results):
    lines = ["| axis | held-out family | pictures | points right | boards right | boards right (keypoint+layout) |",
             "|---|---|---|---|---|---|"]
    rows = [r for r in results.values() if r.get("axis") not in (None, "overall")]
    pooled = overall(results)
    for r in rows + ([pooled] if pooled else []):
        lines.append("| %s | %s | %d | %.2f %% | %.1f %% | %.1f %% |" % (
            r["axis"], r["family"], r["pictures"], 100 * r["points_right"], 100 * r["boards_right"],
            100 * r["pose_layout_boards_right"]))
    for key, r in results.items():
        if "axis" in r:
            continue
        lines.append("| %s | | %d | %.2f %% | %.1f %% | |" % (key, r["pictures"], 100 * r["points_right"], 100 * r["boards_right"]))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ckpt", default=None, help="checkpoint folder (default: the committed weights)")
    ap.add_argument("--n", type=int, default=100, help="pictures per held-out family")
    ap.add_argument("--per-skin", type=int, default=20, help="screenshots per size and skin")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--only", default=None,
                    help="comma-separated: run only the sets whose name contains one of these (several processes share a run)")
    ap.add_argument("--merge", nargs="+", default=None, help="print the table of these --json results together")
    ap.add_argument("--json", default=None)
    ap.add_argument("--markdown", action="store_true", help="print the table as Markdown at the end")
    a = ap.parse_args()
    if a.merge:
        results = {}
        for path in a.merge:
            with open(path) as f:
                results.update(json.load(f))
        print(markdown(results))
        return
    wanted = lambda name: not a.only or any(w in name for w in a.only.split(","))
    torch.set_num_threads(a.threads)
    models = load_models(a.ckpt)
    results = {}

    def read(sc, recogniser):
        if recogniser == "detector":
            return detect(models, sc["image"]), None
        doubt = []
        cells = pose_layout(models, sc["image"], doubt)[0]
        if recogniser == "pose_layout":
            return cells, None
        # the pipeline as the program runs it: a reading the gate doubts shows no board; the
        # detector reads the picture when the first reading is doubted or fails the check; a
        # board that fails the check is answered when neither passes
        first = cells if isinstance(cells, list) and not doubt[0] else None
        if first is not None and check(first) is None:
            return first, first
        det_doubt = []
        det = detect(models, sc["image"], det_doubt)
        det = det if isinstance(det, list) and not det_doubt[0] else None
        if det is not None and check(det) is None:
            return det, first
        for board in (first, det):
            if board is not None and shows_a_position(board):
                return board, first
        return None, first

    def run(name, scenes, recogniser, extra=None):
        t, first = Tally(), Tally()
        for sc in scenes:
            t0 = time.time()
            cells, pl = read(sc, recogniser)
            t.seconds += time.time() - t0
            t.add(cells, sc["rows"])
            if recogniser == "pipeline":
                first.add(pl, sc["rows"])
        row = t.row()
        if recogniser == "pipeline":
            row["pose_layout_boards_right"] = first.row()["boards_right"]
        row.update(extra or {})
        results[name] = row
        print(name, json.dumps(row), flush=True)
        return t

    for axis, family, spec in axes(a.n):
        name = "%s: %s" % (axis, family)
        if not wanted(name):
            continue
        # each family has its own seed, so that adding one leaves the others' pictures as they were
        rng = random.Random("%s/%s" % (axis, family))
        run(name, [held_scene(rng, spec) for _ in range(a.n)], "pipeline", {"axis": axis, "family": family})
    if overall(results):
        print("overall", json.dumps(overall(results)), flush=True)
    name = "program board screenshots, keypoint+layout"
    if wanted(name):
        rng = random.Random(20261219)
        shots = []
        for skin_name in ("builtin", "wood"):
            for height in (420, 620, 860):
                for _ in range(a.per_skin):
                    b, p = skin(rng, skin_name)
                    shots.append(make_scene(rng, kind="screen", canvas=(1920, 1080), board_height=height, bstyle=b, pstyle=p,
                                            degradations=[]))
        run(name, shots, "pose_layout")
    name = "GIF frames (held-out style and built-in skin), detector"
    if wanted(name):
        rng = random.Random(20261220)
        gifs = [make_scene(rng, held_out=True, kind="gif") for _ in range(a.n)]
        for _ in range(a.n // 4):
            b, p = skin(rng, "builtin")
            gifs.append(make_scene(rng, kind="gif", bstyle=b, pstyle=p, degradations=[]))
        run(name, gifs, "detector")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1, ensure_ascii=False)
    if a.markdown:
        print(markdown(results))


if __name__ == "__main__":
    main()
