"""Checks of the training pipeline's pre-processing, positions and exported graphs.

Run with Debian's interpreter: /usr/bin/python3 -m unittest discover -s tools/recognition/tests
"""
import os
import random
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from xqrec import opcheck, position, transforms as T  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))


def row(values):
    return np.array(values, np.uint8).reshape(1, -1, 1).repeat(3, axis=2)


class Resize(unittest.TestCase):
    def test_triangle_filter_by_hand(self):
        # 4 -> 2: ratio 2 widens the support to two source pixels
        #   out0 = (0*.75 + 100*.75 + 200*.25) / 1.75 = 71.43;  out1 = (100*.25 + 200*.75 + 255*.75) / 1.75 = 209.29
        # 2 -> 4: ratio .5 keeps the support at one pixel; the edges clamp
        cases = [([0, 100, 200, 255], 2, [71, 209]), ([0, 100], 4, [0, 25, 75, 100]),
                 ([10, 20, 30], 3, [10, 20, 30])]
        for src, n, want in cases:
            with self.subTest(src=src, n=n):
                got = T.resize_triangle(row(src), n, 1)
                self.assertEqual(got[0, :, 0].tolist(), want)

    def test_two_axes(self):
        # 2 x 2 -> 1 x 1: the vertical pass gives the rows' means (100, 177.5), the horizontal 138.75
        img = np.array([[0, 100], [200, 255]], np.uint8)[..., None].repeat(3, axis=2)
        self.assertEqual(T.resize_triangle(img, 1, 1)[0, 0].tolist(), [139] * 3)
        self.assertEqual(T.resize_triangle(np.zeros((5, 7, 3), np.uint8), 3, 2).shape, (2, 3, 3))


class Tensors(unittest.TestCase):
    def test_mean_std_channel_major(self):
        img = np.zeros((2, 3, 3), np.uint8)
        img[0, 1] = (255, 0, 10)
        t = T.image_to_tensor(img)
        self.assertEqual(t.shape, (1, 3, 2, 3))
        self.assertAlmostEqual(float(t[0, 0, 0, 1]), (255 - 123.675) / 58.395, places=5)
        self.assertAlmostEqual(float(t[0, 1, 0, 1]), -116.28 / 57.12, places=5)
        self.assertAlmostEqual(float(t[0, 2, 0, 1]), (10 - 103.53) / 57.375, places=5)

    def test_letterbox(self):
        # (width, height, new size, integer pad, unrounded offset)
        cases = [(1280, 720, (640, 360), (0, 140), (0.0, 140.0)), (640, 640, (640, 640), (0, 0), (0.0, 0.0)),
                 (3, 1, (640, 213), (0, 213), (0.0, (640 - 640 / 3) / 2))]
        for w, h, size, pad, off in cases:
            with self.subTest(w=w, h=h):
                img = np.full((h, w, 3), 200, np.uint8)
                boxed, s, ox, oy = T.letterbox(img)
                self.assertAlmostEqual(s, 640 / max(w, h), places=4)
                self.assertAlmostEqual(ox, off[0], places=3)
                self.assertAlmostEqual(oy, off[1], places=3)
                inside = (boxed != T.PAD).all(2)
                ys, xs = np.nonzero(inside)
                self.assertEqual((xs.min(), ys.min()), pad)
                self.assertEqual((xs.max() - xs.min() + 1, ys.max() - ys.min() + 1), size)
                t = T.detector_tensor(boxed)
                self.assertAlmostEqual(float(t.max()), 200 / 255, places=6)


class Warp(unittest.TestCase):
    def test_identity_corners_reproduce_all_but_last_row_and_column(self):
        rng = np.random.default_rng(1)
        img = rng.integers(0, 255, (T.WARP_H, T.WARP_W, 3), dtype=np.uint8)
        h = T.solve_homography(T.CORNERS)
        np.testing.assert_allclose(h, [1, 0, 0, 0, 1, 0, 0, 0], atol=1e-5)
        out = T.warp_board(img, h)
        last_v, last_u = T.WARP_H - 1, T.WARP_W - 1
        self.assertTrue((out[:last_v, :last_u] == img[:last_v, :last_u]).all())
        self.assertTrue((out[last_v] == T.PAD).all() and (out[:, last_u] == T.PAD).all())

    def test_flat_keypoints_have_no_homography(self):
        self.assertIsNone(T.solve_homography([(0, 0)] * 4))

    def test_corner_outside_is_grey(self):
        img = np.full((100, 100, 3), 50, np.uint8)
        h = T.solve_homography([(-50, -50), (90, 0), (0, 90), (90, 90)])
        out = T.warp_board(img, h)
        self.assertEqual(out[0, 0].tolist(), [114, 114, 114])
        self.assertEqual(out[300, 300].tolist(), [50, 50, 50])


def board(pieces):
    """10 rows from the top; pieces as {(file, rank): letter}."""
    rows = [["."] * 9 for _ in range(10)]
    for (f, r), ch in pieces.items():
        rows[9 - r][f] = ch
    return ["".join(x) for x in rows]


KINGS = {(4, 0): "K", (3, 9): "k"}


class Plausibility(unittest.TestCase):
    def test_table(self):
        cases = [
            ("start", position.START, None),
            ("empty", board({}), "缺少红帅"),
            ("two kings", board(KINGS), None),
            ("kings facing", board({(4, 0): "K", (4, 9): "k"}), "将帅照面（中间无子）"),
            ("horse between", board({(4, 0): "K", (4, 9): "k", (4, 5): "n"}), None),
            ("three chariots", board({**KINGS, (0, 0): "R", (1, 0): "R", (2, 5): "R"}), "红车 有 3 个（最多 2 个）"),
            ("soldier behind start", board({**KINGS, (0, 2): "P"}), "兵位置不对（退后了或不在兵位上）"),
            ("soldier off its file", board({**KINGS, (1, 3): "P"}), "兵位置不对（退后了或不在兵位上）"),
            ("soldier across the river", board({**KINGS, (1, 5): "P", (1, 4): "p"}), None),
            ("elephant", board({**KINGS, (4, 2): "B"}), None),
            ("elephant across", board({**KINGS, (4, 4): "B"}), "相不在自己的田字点上（过河或位置错了）"),
            ("lower index first", board({(0, 0): "K", (3, 9): "k", (4, 9): "a"}), "帅不在九宫内"),
            ("black missing", board({(4, 0): "K"}), "缺少黑将"),
        ]
        for name, rows, want in cases:
            with self.subTest(name):
                self.assertEqual(position.check(rows), want)

    def test_generated_positions_pass(self):
        rng = random.Random(5)
        for _ in range(300):
            rows = position.random_position(rng)
            self.assertIsNone(position.check(rows), rows)


class Operators(unittest.TestCase):
    def test_committed_models_hold_only_supported_operators(self):
        import onnx
        for name, shape in [("pose", [1, 3, 256, 256]), ("layout_recognition", [1, 3, 630, 560]),
                            ("yolov11", [1, 3, 640, 640])]:
            with self.subTest(name):
                m = onnx.load(os.path.join(ROOT, "resources", "onnx", name + ".onnx"))
                self.assertEqual(opcheck.problems(m), [])
                dims = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
                self.assertEqual(dims, shape)

    def test_refused_operators(self):
        import onnx
        from onnx import helper, TensorProto
        x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])
        y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])
        for op, inputs in [("Clip", ["x", "lo", "hi"]), ("Identity", ["x"]), ("Shape", ["x"])]:
            with self.subTest(op):
                inits = [helper.make_tensor(n, TensorProto.FLOAT, [], [0.0]) for n in inputs[1:]]
                g = helper.make_graph([helper.make_node(op, inputs, ["y"])], "g", [x], [y], inits)
                m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 11)])
                self.assertTrue(any(op in p for p in opcheck.problems(m)), op)


if __name__ == "__main__":
    unittest.main()
