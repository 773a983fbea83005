"""Export the trained models to resources/onnx, check their operators, write the golden data.

python3 -m xqrec.export [--ckpt DIR]   (weights from DIR/<m>.pt, else tools/recognition/weights)
"""
import argparse
import json
import os
import random
import shutil

import numpy as np
import onnx
import torch
from PIL import Image

from . import CACHE
from . import opcheck
from . import transforms as T
from .recognise import load_models
from .scene import make_scene

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
WEIGHTS = os.path.join(HERE, "..", "weights")
OUT = os.path.join(ROOT, "resources", "onnx")
GOLDEN = os.path.join(ROOT, "tests", "recognition", "data", "golden")
SPECS = [  # (short name, file, input shape, output names, normalisation)
    ("pose", "pose", (1, 3, 256, 256), ["simcc_x", "simcc_y"], "mean_std"),
    ("layout", "layout_recognition", (1, 3, 630, 560), ["layout"], "mean_std"),
    ("det", "yolov11", (1, 3, 640, 640), ["output0"], "div255"),
]


def strip(model):
    """Drop Identity nodes by renaming their consumers' inputs."""
    g = model.graph
    ids = [n for n in g.node if n.op_type == "Identity"]
    outputs = {o.name for o in g.output}
    for n in ids:
        src, dst = n.input[0], n.output[0]
        if dst in outputs:
            continue
        for m in g.node:
            for i, x in enumerate(m.input):
                if x == dst:
                    m.input[i] = src
        g.node.remove(n)
    return model


def golden_input(name, seed=7):
    rng = random.Random(seed)
    sc = make_scene(rng, kind="crop")
    img = sc["image"]
    if name == "pose":
        return T.pose_input(img)
    if name == "layout":
        return T.layout_input(img, sc["keypoints"])
    return T.letterbox(img)[0]


def to_tensor(pixels, norm):
    return T.image_to_tensor(pixels) if norm == "mean_std" else T.detector_tensor(pixels)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ckpt", default=os.path.join(CACHE, "ckpt"))
    ap.add_argument("--save-weights", action="store_true", help="also write tools/recognition/weights/<m>.pt")
    a = ap.parse_args()
    os.makedirs(OUT, exist_ok=True)
    os.makedirs(GOLDEN, exist_ok=True)
    os.makedirs(WEIGHTS, exist_ok=True)
    models = load_models(a.ckpt)
    for name, fname, shape, outs, norm in SPECS:
        m = models[name]
        if a.save_weights:
            torch.save(m.state_dict(), os.path.join(WEIGHTS, name + ".pt"))
        path = os.path.join(OUT, fname + ".onnx")
        torch.onnx.export(m, torch.zeros(shape), path, opset_version=11, input_names=["images"],
                          output_names=outs, do_constant_folding=True)
        model = strip(onnx.load(path))
        onnx.save(model, path)
        bad = opcheck.problems(model)
        if bad:
            raise SystemExit("%s: %s" % (path, "; ".join(bad)))
        pixels = golden_input(name)
        assert pixels.shape[:2] == shape[2:], (pixels.shape, shape)
        x = to_tensor(pixels, norm)
        with torch.no_grad():
            y = m(torch.from_numpy(x))
        y = y if isinstance(y, tuple) else (y,)
        Image.fromarray(pixels).save(os.path.join(GOLDEN, fname + ".input.png"))
        flat, meta, off = [], [], 0
        for t in y:
            arr = t.numpy().astype("<f4")
            meta.append({"shape": list(arr.shape), "offset": off})
            off += arr.size
            flat.append(arr.ravel())
        np.concatenate(flat).tofile(os.path.join(GOLDEN, fname + ".output.bin"))
        with open(os.path.join(GOLDEN, fname + ".json"), "w") as f:
            json.dump({"model": fname + ".onnx", "input": fname + ".input.png", "input_shape": list(shape),
                       "normalise": norm, "outputs": meta, "tolerance": 1e-4,
                       "tolerance_rule": "|got - expected| <= tolerance * max(1, |expected|)"}, f, indent=1)
        print("%s: %d bytes, %d nodes, ops %s" % (path, os.path.getsize(path), len(model.graph.node),
                                                sorted({n.op_type for n in model.graph.node})))


if __name__ == "__main__":
    main()
