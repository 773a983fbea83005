"""Training of one model from the sample shards; resumable, scheduled by wall-clock time.

python3 -m xqrec.train pose|layout|det --until UNIX_TIME [--threads 2]
"""
import argparse
import glob
import math
import os
import random
import time

import numpy as np
import torch
import torch.nn.functional as F

from .models import DetNet, LayoutNet, PoseNet, GRID, STRIDE

HERE = os.path.dirname(os.path.abspath(__file__))
WEIGHTS = os.path.join(HERE, "..", "weights")
MEAN = torch.tensor([123.675, 116.28, 103.53]).view(1, 3, 1, 1)
STD = torch.tensor([58.395, 57.12, 57.375]).view(1, 3, 1, 1)
MODELS = {"pose": PoseNet, "layout": LayoutNet, "det": DetNet}
BATCH = {"pose": 32, "layout": 32, "det": 16}


def to_input(name, x):
    t = torch.from_numpy(x).permute(0, 3, 1, 2).float()
    if name == "det":
        return t / 255.0
    return (t - MEAN) / STD


def pose_loss(out, y, sigma=2.0):
    bins = torch.arange(512, dtype=torch.float32).view(1, 1, 512)
    loss, err = 0.0, []
    for k, o in enumerate(out):
        tgt = y[..., k].clamp(0, 511).unsqueeze(-1)      # [b, 4, 1]
        p = torch.exp(-0.5 * ((bins - tgt) / sigma) ** 2)
        p = p / p.sum(-1, keepdim=True)
        loss = loss + -(p * F.log_softmax(o, -1)).sum(-1).mean()
        err.append((o.argmax(-1).float() - tgt.squeeze(-1)).abs())
    return loss, {"px256": float(torch.stack(err).mean() / 2)}


def layout_loss(out, y):
    loss = F.cross_entropy(out.reshape(-1, 16), y.reshape(-1))
    pred = out.argmax(-1)
    return loss, {"cell": float((pred == y).float().mean()), "board": float((pred == y).all(1).float().mean())}


def det_targets(y):
    b = y.shape[0]
    cls = torch.zeros(b, 14, GRID * GRID)
    box = torch.zeros(b, 4, GRID * GRID)
    pos = torch.zeros(b, GRID * GRID, dtype=torch.bool)
    board = torch.zeros(b, 4)
    for i in range(b):
        for c, cx, cy, w, h in y[i].tolist():
            if c < 0:
                continue
            if c == 14:
                board[i] = torch.tensor([cx, cy, w, h]) / 640.0
                continue
            gx = min(GRID - 1, max(0, int(cx // STRIDE)))
            gy = min(GRID - 1, max(0, int(cy // STRIDE)))
            j = gy * GRID + gx
            cls[i, :, j] = 0
            cls[i, int(c), j] = 1
            pos[i, j] = True
            box[i, :, j] = torch.tensor([(cx / STRIDE - gx + 0.5) / 2, (cy / STRIDE - gy + 0.5) / 2,
                                          min(1.0, math.sqrt(max(w, 1) / STRIDE) / 4), min(1.0, math.sqrt(max(h, 1) / STRIDE) / 4)])
    return cls, box, pos, board


def det_loss(raw, y):
    p, bo = raw
    cls, box, pos, board = det_targets(y)
    npos = max(1, int(pos.sum()))
    lc = F.binary_cross_entropy_with_logits(p[:, 4:], cls, reduction="sum") / npos
    sb = torch.sigmoid(p[:, :4])
    m = pos.unsqueeze(1).float()
    lb = ((sb - box).abs() * m).sum() / npos * 4
    tb = torch.sigmoid(bo)
    lboard = (tb[:, :4] - board).abs().sum(1).mean() * 10 + F.binary_cross_entropy_with_logits(bo[:, 4], torch.ones(bo.shape[0]))
    with torch.no_grad():
        sc = torch.sigmoid(p[:, 4:])
        best, arg = sc.max(1)
        tcls = cls.argmax(1)
        hit = ((arg == tcls) & (best > 0.5) & pos).sum()
        fp = ((best > 0.5) & ~pos).sum()
        berr = (tb[:, :4] - board).abs().mean() * 640
    return lc + lb + lboard, {"hit": float(hit) / npos, "fp/img": float(fp) / y.shape[0], "board_px": float(berr)}


def shards(data, name):
    return [f for f in glob.glob(os.path.join(data, name, "*.npz")) if not f.endswith(".tmp.npz")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model", choices=list(MODELS))
    ap.add_argument("--until", type=float, required=True)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--data", default="/work/recog-cache/data")
    ap.add_argument("--ckpt", default="/work/recog-cache/ckpt")
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--batch", type=int, default=0)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    rng = random.Random(a.seed)
    name = a.model
    model = MODELS[name]()
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, weight_decay=1e-4)
    os.makedirs(a.ckpt, exist_ok=True)
    ck = os.path.join(a.ckpt, name + ".pt")
    state = {"step": 0, "seen": 0, "seconds": 0.0, "start": time.time()}
    if os.path.exists(ck):
        saved = torch.load(ck)
        model.load_state_dict(saved["model"])
        opt.load_state_dict(saved["opt"])
        state = saved["state"]
        print("resumed", state, flush=True)
    elif os.path.exists(os.path.join(WEIGHTS, name + ".pt")):
        model.load_state_dict(torch.load(os.path.join(WEIGHTS, name + ".pt")))
        print("started from committed weights", flush=True)
    t_begin = time.time()
    secs0 = state["seconds"]
    span = max(60.0, a.until - t_begin)
    last_save = time.time()
    stats = {}
    model.train()
    while time.time() < a.until:
        files = shards(a.data, name)
        if not files:
            time.sleep(5)
            continue
        f = rng.choice(files)
        try:
            d = np.load(f)
            X, Y = d["x"], d["y"]
        except Exception:
            continue
        order = np.random.permutation(len(X))
        bs = a.batch or BATCH[name]
        for s in range(0, len(order) - bs + 1, bs):
            frac = min(1.0, (time.time() - t_begin) / span)
            warm = min(1.0, (state["step"] + 1) / 200)
            lr = a.lr * warm * max(0.03, 0.5 * (1 + math.cos(math.pi * frac)))
            for g in opt.param_groups:
                g["lr"] = lr
            idx = order[s:s + bs]
            x = to_input(name, X[idx])
            y = torch.from_numpy(Y[idx])
            if name == "det":
                loss, m = det_loss(model.raw(x), y)
            elif name == "pose":
                loss, m = pose_loss(model(x), y)
            else:
                loss, m = layout_loss(model(x), y)
            opt.zero_grad()
            loss.backward()
            opt.step()
            state["step"] += 1
            state["seen"] += bs
            for k, v in list(m.items()) + [("loss", float(loss))]:
                stats[k] = 0.98 * stats.get(k, v) + 0.02 * v
            if state["step"] % 50 == 0:
                state["seconds"] = secs0 + time.time() - t_begin
                print("%s step %d seen %d t %.0fs lr %.5f %s" % (name, state["step"], state["seen"], state["seconds"], lr,
                      " ".join("%s %.4f" % kv for kv in sorted(stats.items()))), flush=True)
            if time.time() - last_save > 180 or time.time() >= a.until:
                state["seconds"] = secs0 + time.time() - t_begin
                torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "state": state}, ck + ".tmp")
                os.replace(ck + ".tmp", ck)
                last_save = time.time()
            if time.time() >= a.until:
                break
    state["seconds"] = secs0 + time.time() - t_begin
    torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "state": state}, ck + ".tmp")
    os.replace(ck + ".tmp", ck)
    print("done", state, flush=True)


if __name__ == "__main__":
    main()
