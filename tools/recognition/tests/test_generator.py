"""Checks of the picture generator: the held-out families stay out of training, and the truth
follows the picture through every degradation.

Run with Debian's interpreter: /usr/bin/python3 -m unittest discover -s tools/recognition/tests
"""
import os
import random
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from xqrec import render, scene  # noqa: E402


class HeldOut(unittest.TestCase):
    def test_families_of_font_files(self):
        for path, family in [("/usr/share/fonts/opentype/noto/NotoSerifCJK-Bold.ttc", "noto-serif"),
                             ("/usr/share/fonts/opentype/noto/NotoSansCJK-Black.ttc", "noto-sans"),
                             ("/usr/share/fonts/truetype/arphic/ukai.ttc", "arphic-ukai"),
                             ("/usr/share/fonts/truetype/cwtex/cwheib.ttf", "cwtex-hei"),
                             ("/usr/share/fonts/truetype/arphic-gbsn00lp/gbsn00lp.ttf", "arphic-gbsn00lp"),
                             ("/usr/share/fonts/truetype/kouzan-mouhitsu/kouzan-mouhitsu.ttf", "kouzan-mouhitsu")]:
            self.assertEqual(render.family_of(path), family, path)

    def test_training_never_draws_a_held_out_family(self):
        # the set-up installs the held-out Song (fonts-arphic-gbsn00lp): it must be found and kept out
        self.assertIn("arphic-gbsn00lp", {f[3] for f in render.HELD_OUT_FONTS})
        self.assertFalse({f[3] for f in render.TRAIN_FONTS} & set(render.HELD_OUT_FAMILIES))
        rng = random.Random(4)
        for _ in range(400):
            p = render.piece_style(rng)
            b = render.board_style(rng)
            if p["kind"] == "drawn":
                self.assertNotIn(p["font"][3], render.HELD_OUT_FAMILIES)
                self.assertNotIn(p["design"], render.HELD_OUT_DESIGNS)
            if b["kind"] == "drawn":
                self.assertNotIn(b["ground"], render.HELD_OUT_BOARDS)
                self.assertFalse(render._is_green(b["bg"]), b)

    def test_holding_an_axis_draws_from_its_families(self):
        rng = random.Random(5)
        for _ in range(50):
            self.assertIn(render.piece_style(rng, hold=("piece",))["design"], render.HELD_OUT_DESIGNS)
            self.assertIn(render.piece_style(rng, hold=("font",))["font"][3], render.HELD_OUT_FAMILIES)
            self.assertIn(render.board_style(rng, hold=("board",))["ground"], render.HELD_OUT_BOARDS)


def dot_scene(w=600, h=500):
    """A black picture with white dots at its four keypoints, as a scene."""
    img = np.zeros((h, w, 3), np.uint8)
    kps = np.array([[150, 120], [452, 117], [148, 391], [455, 388]], np.float32)
    for x, y in kps:
        img[int(y) - 2:int(y) + 3, int(x) - 2:int(x) + 3] = 255
    pts = np.zeros((90, 2), np.float32)
    pts[[0, 8, 81, 89]] = kps
    return dict(image=img, rows=["." * 9] * 10, keypoints=kps, points=pts, boxes=[("K", 300.0, 250.0, 40.0, 40.0)],
                board_box=(300.0, 250.0, 300.0, 270.0), kind="crop")


class Degradations(unittest.TestCase):
    def test_keypoints_follow_the_picture(self):
        for name in ("downscale", "rotate", "screen_photo"):
            sc = scene.degrade(random.Random(3), dot_scene(), name, 1.0)
            img = sc["image"].astype(np.float32).mean(2)
            for x, y in sc["keypoints"]:
                xi, yi = int(round(x)), int(round(y))
                patch = img[max(0, yi - 2):yi + 3, max(0, xi - 2):xi + 3]
                self.assertGreater(patch.max(), 60, (name, x, y))
            if name == "downscale":
                self.assertEqual(max(sc["image"].shape[:2]), 300)
            # the board box spans the mapped grid corners
            g = sc["points"][[0, 8, 81, 89]]
            self.assertAlmostEqual(sc["board_box"][2], float(np.ptp(g[:, 0])), places=3)

    def test_strength_zero_and_full(self):
        base = dot_scene()
        rng = random.Random(1)
        self.assertIs(scene.degrade(rng, base, "downscale", 0.0), base)
        turned = scene.degrade(rng, base, "rotate", 1.0)
        a = np.degrees(np.arctan2(*(turned["keypoints"][1] - turned["keypoints"][0])[::-1]))
        b = np.degrees(np.arctan2(*(base["keypoints"][1] - base["keypoints"][0])[::-1]))
        self.assertAlmostEqual(abs(a - b), 5.0, places=3)


if __name__ == "__main__":
    unittest.main()
