#!/usr/bin/python3
"""Writes the tiny ONNX models the recognition tests load (run with Debian's python3-onnx).

Each model answers fixed outputs (or, for the GIF tests, one of two by the picture's mean
brightness) through GlobalAveragePool, Flatten, Gemm and Reshape, which OpenCV 4.6 runs.
The outputs are committed beside this script; run it again only to change them.
"""
import os
import shutil
import numpy as np
import onnx
from onnx import helper, TensorProto, numpy_helper

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "models")


def switch_model(input_shape, name, outputs):
    """outputs: list of (name, dark, light) float arrays of one shape. The picture's mean
    brightness m (GlobalAveragePool over the three planes) picks between them:
    out = m * (light - dark) + dark, one Gemm (weights (light - dark) / 3 per plane, bias dark)
    and a Reshape; m is 0 for a black and 1 for a white detector input."""
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, input_shape)
    nodes = [
        helper.make_node("GlobalAveragePool", ["input"], ["pooled"]),
        helper.make_node("Flatten", ["pooled"], ["planes"], axis=1),
    ]
    inits, outs = [], []
    for i, (oname, dark, light) in enumerate(outputs):
        dark = dark.astype(np.float32)
        light = light.astype(np.float32)
        delta = (light - dark).reshape(1, -1) / 3.0
        inits.append(numpy_helper.from_array(np.repeat(delta, 3, axis=0).T.copy().astype(np.float32), f"w{i}"))
        inits.append(numpy_helper.from_array(dark.reshape(-1), f"b{i}"))
        inits.append(numpy_helper.from_array(np.array(dark.shape, dtype=np.int64), f"shape{i}"))
        nodes.append(helper.make_node("Gemm", ["planes", f"w{i}", f"b{i}"], [f"flat{i}"], transB=1))
        nodes.append(helper.make_node("Reshape", [f"flat{i}", f"shape{i}"], [oname]))
        outs.append(helper.make_tensor_value_info(oname, TensorProto.FLOAT, list(dark.shape)))
    graph = helper.make_graph(nodes, name, [inp], outs, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(HERE, name + ".onnx"))


def fixed_output_model(input_shape, outputs, name):
    """outputs: list of (name, array): the same whatever the picture."""
    switch_model(input_shape, name, [(n, v, v) for n, v in outputs])


def picture_switch_model(input_shape, name, oname, dark, light):
    switch_model(input_shape, name, [(oname, dark, light)])


def simcc(points, size):
    """points: 4 (x, y) in pose-input pixels -> x and y score tensors [1, 4, 512], each peak as
    sharp as a real model's (its probability over the row is what the recogniser trusts)."""
    x = np.zeros((1, 4, 512), np.float32)
    y = np.zeros((1, 4, 512), np.float32)
    for k, (px, py) in enumerate(points):
        x[0, k, int(round(px * 2))] = 12.0
        y[0, k, int(round(py * 2))] = 12.0
    return x, y


def layout_scores(fen_rows):
    classes = ".xKABNRCPkabnrcp"
    out = np.zeros((1, 90, 16), np.float32)
    cells = []
    for row in fen_rows.split("/"):
        for ch in row:
            if ch.isdigit():
                cells += ["."] * int(ch)
            else:
                cells.append(ch)
    assert len(cells) == 90
    for i, ch in enumerate(cells):
        out[0, i, classes.index(ch)] = 5.0
    return out


START = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR"
# The start position after 炮二平五 (red) and after 炮８平５ (black).
RED_MOVED = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR"
BLACK_MOVED = "rnbakabnr/9/4c2c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR"
# RED_MOVED with the moved cannon read as black's.
MISREAD = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2c4/9/RNBAKABNR"
# A position whose board breaks the check (three red chariots).
BAD = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/4R4/P1P1P1P1P/1C5C1/9/RNBAKABNR"


def yolo_output(fen_rows, board_box, extra_rows=0):
    """Detections of every piece of the placement on a grid inside board_box (cx, cy, w, h,
    in 640-pixel input coordinates), then the board box; [1, 19 + extra_rows, N]."""
    classes = "nbakrcpRNAKBCP0"
    cx, cy, w, h = board_box
    left, top = cx - w / 2, cy - h / 2
    dets = []
    r = 0
    for row in fen_rows.split("/"):
        c = 0
        for ch in row:
            if ch.isdigit():
                c += int(ch)
                continue
            dets.append((left + c * w / 8, top + r * h / 9, w / 10, h / 11, classes.index(ch)))
            c += 1
        r += 1
    dets.append((cx, cy, w, h, classes.index("0")))
    rows = 19 + extra_rows
    out = np.zeros((1, rows, len(dets)), np.float32)
    for j, (x, y, bw, bh, k) in enumerate(dets):
        out[0, 0:4, j] = [x, y, bw, bh]
        out[0, 4 + k, j] = 0.9
    return out


def main():
    os.makedirs(HERE, exist_ok=True)
    # A pose model whose corners fill the 256-pixel input (the whole picture is the board).
    x, y = simcc([(0, 0), (255.5, 0), (0, 255.5), (255.5, 255.5)], 256)
    fixed_output_model([1, 3, 256, 256], [("simcc_x", x), ("simcc_y", y)], "pose_full")
    # Flat score rows: every keypoint at (0, 0).
    flat = np.zeros((1, 4, 512), np.float32)
    fixed_output_model([1, 3, 256, 256], [("simcc_x", flat), ("simcc_y", flat)], "pose_flat")
    # Outputs with another first dimension: [2, 4, 512] each holds 4096 values.
    two = np.zeros((2, 4, 512), np.float32)
    fixed_output_model([1, 3, 256, 256], [("simcc_x", two), ("simcc_y", two)], "pose_two")
    fixed_output_model([1, 3, 256, 256], [("simcc_x", flat)], "pose_one")
    flat2d = np.zeros((4, 512), np.float32)
    fixed_output_model([1, 3, 256, 256], [("simcc_x", flat2d), ("simcc_y", flat2d)], "pose_2d")
    wide = np.zeros((1, 2, 1024), np.float32)
    fixed_output_model([1, 3, 256, 256], [("simcc_x", flat), ("simcc_y", wide)], "pose_wide_y")
    fixed_output_model([1, 3, 630, 560], [("cells", layout_scores(START))], "layout_start")
    fixed_output_model([1, 3, 630, 560], [("cells", layout_scores(BAD))], "layout_bad")
    # The start read with red's left elephant as a third cannon, an elephant nearly as likely.
    doubtful = layout_scores(START.replace("RNBAKABNR", "RNCAKABNR"))
    doubtful[0, 83, ".xKABNRCPkabnrcp".index("B")] = 4.2
    fixed_output_model([1, 3, 630, 560], [("cells", doubtful)], "layout_doubtful")
    fixed_output_model([1, 3, 630, 560], [("cells", np.zeros((2, 90, 16), np.float32))], "layout_two")
    box = (320, 320, 400, 450)
    fixed_output_model([1, 3, 640, 640], [("output0", yolo_output(START, box))], "yolo_start")
    # Nothing on the points: an empty board from both recognisers.
    fixed_output_model([1, 3, 630, 560], [("cells", np.zeros((1, 90, 16), np.float32))], "layout_empty")
    fixed_output_model([1, 3, 640, 640], [("output0", yolo_output("9/9/9/9/9/9/9/9/9/9", box))], "yolo_empty")
    fixed_output_model([1, 3, 640, 640], [("output0", yolo_output(BAD, box))], "yolo_bad")
    fixed_output_model([1, 3, 640, 640], [("output0", yolo_output(START, box, extra_rows=65))], "yolo_84")
    # Black frames show the start, white frames the position after one move.
    picture_switch_model([1, 3, 640, 640], "yolo_red_moves", "output0", yolo_output(START, box),
                         yolo_output(RED_MOVED, box))
    picture_switch_model([1, 3, 640, 640], "yolo_black_moves", "output0", yolo_output(START, box),
                         yolo_output(BLACK_MOVED, box))
    picture_switch_model([1, 3, 640, 640], "yolo_misread", "output0", yolo_output(START, box),
                         yolo_output(MISREAD, box))
    with open(os.path.join(HERE, "damaged.onnx"), "wb") as f:
        f.write(b"\x08\x07\x12\x04this is no model at all")
    # The end-to-end set under the program's names: every picture reads as the start position,
    # GIF frames as the start (black) or the start after 炮二平五 (white).
    e2e = os.path.join(os.path.dirname(HERE), "e2e")
    os.makedirs(e2e, exist_ok=True)
    for source, target in (("pose_full", "pose"), ("layout_start", "layout_recognition"),
                           ("yolo_red_moves", "yolov11")):
        shutil.copyfile(os.path.join(HERE, source + ".onnx"), os.path.join(e2e, target + ".onnx"))


if __name__ == "__main__":
    main()
