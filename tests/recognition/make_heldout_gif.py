#!/usr/bin/python3
"""Writes tests/recognition/data/export/heldout-misread.gif: positions of a real game (wk-test2.pgn,
plies 14 to 20, listed in heldout-misread.json) drawn in the held-out style of the training
tools (tools/recognition, which this only imports), as web GIFs draw them. Today's detector reads
a cannon in three of its frames as an elephant; the conversion must still give every move.
Run with Debian's python3 (python3-pil, python3-torch for the tools' imports)."""
import io
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "recognition"))
from PIL import Image  # noqa: E402
from xqrec import render  # noqa: E402
from xqrec.fixtures import styles  # noqa: E402
from xqrec.scene import gif_frame  # noqa: E402

OUT = os.path.join(HERE, "data", "export", "heldout-misread")
SEED = 5004


def rows_of(fen):
    out = []
    for r in fen.split()[0].split("/"):
        out.append("".join("." * int(ch) if ch.isdigit() else ch for ch in r))
    return out


def main():
    fens = json.load(open(OUT + ".json"))["fens"]
    rng = random.Random(SEED)
    b, p = styles(rng, "all")
    board = render.render_board(rng, b, 48, 48, render.HELD_OUT_FONT)
    frames = []
    for fen in fens:
        img = board.image.copy()
        render.place_pieces(random.Random(SEED), render.Board(img, board.ox, board.oy, board.dx, board.dy),
                            rows_of(fen), p, marks=False)
        frames.append(gif_frame(random.Random(SEED), img))
    # Through a GIF once, then 64 colours a frame, as a GIF that was edited again is stored.
    first = io.BytesIO()
    frames[0].save(first, format="GIF", save_all=True, append_images=frames[1:], duration=800, loop=0)
    im = Image.open(first)
    again = []
    for i in range(im.n_frames):
        im.seek(i)
        again.append(im.convert("RGB").quantize(64, method=Image.MEDIANCUT, dither=Image.NONE))
    again[0].save(OUT + ".gif", save_all=True, append_images=again[1:], duration=800, loop=0, optimize=False)


if __name__ == "__main__":
    main()
