"""Refuse ONNX graphs that OpenCV 4.6's DNN module cannot run as we need.

OpenCV 4.6 fails on Clip (as torch exports it, with inputs for the bounds), on the Split that
`torch.chunk` produces and on the Identity nodes torch inserts; it runs the operators below.
Every shape given to Reshape must be a constant, so no Shape arithmetic may reach the graph.

python3 -m xqrec.opcheck FILE.onnx ...   (exit status 1 and the problems on stderr)
"""
import sys

import onnx

ALLOWED = {
    "Conv", "BatchNormalization", "Relu", "LeakyRelu", "Sigmoid", "Add", "Sub", "Mul", "Div",
    "Concat", "Reshape", "Transpose", "Gemm", "MatMul", "Resize", "Upsample", "Constant", "Slice",
    "MaxPool", "AveragePool", "GlobalAveragePool", "Flatten", "Softmax", "Unsqueeze", "Squeeze",
}
REFUSED = {"Clip": "Clip (clamp with input bounds)", "Split": "Split (torch.chunk)",
           "Identity": "Identity", "Shape": "Shape (dynamic shape arithmetic)"}


def problems(model):
    out = []
    graph = model.graph
    if not 11 <= max(o.version for o in model.opset_import if o.domain in ("", "ai.onnx")) <= 12:
        out.append("opset outside 11-12")
    consts = {i.name for i in graph.initializer}
    consts |= {o for n in graph.node if n.op_type == "Constant" for o in n.output}
    for n in graph.node:
        if n.op_type in REFUSED:
            out.append("%s: %s" % (n.name or n.output[0], REFUSED[n.op_type]))
        elif n.op_type not in ALLOWED:
            out.append("%s: operator %s" % (n.name or n.output[0], n.op_type))
        elif n.op_type == "Reshape" and n.input[1] not in consts:
            out.append("%s: Reshape with a computed shape" % (n.name or n.output[0]))
        elif n.op_type == "Resize":
            mode = [a.s.decode() for a in n.attribute if a.name == "mode"]
            if mode and mode[0] != "nearest":
                out.append("%s: Resize mode %s" % (n.name or n.output[0], mode[0]))
    for i in graph.initializer:
        if i.data_type != onnx.TensorProto.FLOAT and i.data_type != onnx.TensorProto.INT64:
            out.append("%s: initializer of type %d" % (i.name, i.data_type))
    return out


def main(paths):
    bad = 0
    for p in paths:
        m = onnx.load(p)
        onnx.checker.check_model(m)
        found = problems(m)
        for f in found:
            print("%s: %s" % (p, f), file=sys.stderr)
        bad += bool(found)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
