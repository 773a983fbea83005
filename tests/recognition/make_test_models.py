#!/usr/bin/python3
"""Writes the tiny ONNX models the recognition tests load (run with Debian's python3-onnx).

Each model reads its input, multiplies a mean of it by zero and adds a fixed tensor, so it
answers fixed outputs whatever the picture; OpenCV's DNN module runs every operator used.
The outputs are committed beside this script; run it again only to change them.
"""
import os
import numpy as np
import onnx
from onnx import helper, TensorProto, numpy_helper

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "models")


def fixed_output_model(input_shape, outputs, name):
    """outputs: list of (name, numpy array float32)."""
    nodes, inits = [], []
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, input_shape)
    nodes.append(helper.make_node("ReduceMean", ["input"], ["mean"], axes=[1, 2, 3], keepdims=1))
    inits.append(numpy_helper.from_array(np.array([0.0], dtype=np.float32), "zero"))
    nodes.append(helper.make_node("Mul", ["mean", "zero"], ["nothing"]))
    outs = []
    for i, (oname, value) in enumerate(outputs):
        value = value.astype(np.float32)
        shape = np.array([1] * value.ndim, dtype=np.int64)
        inits.append(numpy_helper.from_array(shape, f"shape{i}"))
        inits.append(numpy_helper.from_array(value, f"value{i}"))
        nodes.append(helper.make_node("Reshape", ["nothing", f"shape{i}"], [f"zero{i}"]))
        nodes.append(helper.make_node("Add", [f"zero{i}", f"value{i}"], [oname]))
        outs.append(helper.make_tensor_value_info(oname, TensorProto.FLOAT, list(value.shape)))
    graph = helper.make_graph(nodes, name, [inp], outs, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(HERE, name + ".onnx"))


def simcc(points, size):
    """points: 4 (x, y) in pose-input pixels -> x and y score tensors [1, 4, 512]."""
    x = np.zeros((1, 4, 512), np.float32)
    y = np.zeros((1, 4, 512), np.float32)
    for k, (px, py) in enumerate(points):
        x[0, k, int(round(px * 2))] = 1.0
        y[0, k, int(round(py * 2))] = 1.0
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
    fixed_output_model([1, 3, 315, 280], [("cells", layout_scores(START))], "layout_start")
    fixed_output_model([1, 3, 315, 280], [("cells", layout_scores(BAD))], "layout_bad")
    fixed_output_model([1, 3, 315, 280], [("cells", np.zeros((2, 90, 16), np.float32))], "layout_two")
    box = (320, 320, 400, 450)
    fixed_output_model([1, 3, 640, 640], [("output0", yolo_output(START, box))], "yolo_start")
    fixed_output_model([1, 3, 640, 640], [("output0", yolo_output(BAD, box))], "yolo_bad")
    fixed_output_model([1, 3, 640, 640], [("output0", yolo_output(START, box, extra_rows=65))], "yolo_84")
    with open(os.path.join(HERE, "damaged.onnx"), "wb") as f:
        f.write(b"\x08\x07\x12\x04this is no model at all")


if __name__ == "__main__":
    main()
