"""Training of one model from the sample shards; resumable, scheduled by wall-clock time.

python3 -m xqrec.train pose|layout|det --until UNIX_TIME [--threads 2]
"""
import argparse
import glob
import math
import os
import random
import signal
import time

import numpy as np
import torch
import torch.nn.functional as F

from . import CACHE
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
    """Per cell: class (0 background, 1-14 pieces, -1 ignored), box targets; board boxes."""
    y = y.numpy() if isinstance(y, torch.Tensor) else y
    b = y.shape[0]
    cls = np.zeros((b, GRID, GRID), np.int64)
    box = np.zeros((b, 4, GRID * GRID), np.float32)
    pos = np.zeros((b, GRID * GRID), bool)
    board = np.zeros((b, 4), np.float32)
    for i in range(b):
        items = y[i][y[i][:, 0] >= 0]
        pieces = items[items[:, 0] < 14]
        for c, cx, cy, w, h in items[items[:, 0] == 14]:
            board[i] = np.array([cx, cy, w, h]) / 640.0
        # cells near a piece's centre but not its own are left out of the class loss
        for c, cx, cy, w, h in pieces:
            x0, x1 = int(max(0, np.ceil((cx - w * 0.35) / STRIDE - 0.5))), int(min(GRID - 1, np.floor((cx + w * 0.35) / STRIDE - 0.5)))
            y0, y1 = int(max(0, np.ceil((cy - h * 0.35) / STRIDE - 0.5))), int(min(GRID - 1, np.floor((cy + h * 0.35) / STRIDE - 0.5)))
            if x1 >= x0 and y1 >= y0:
                cls[i, y0:y1 + 1, x0:x1 + 1] = -1
        # each piece is the target of the 2 x 2 cells nearest its centre (the box offsets reach 1.5
        # cells), so no cell next to a piece answers another piece read from half its character;
        # where two pieces reach one cell the nearer keeps it
        dist = np.full((GRID, GRID), np.inf, np.float32)
        for c, cx, cy, w, h in pieces:
            u, v = cx / STRIDE, cy / STRIDE
            gxs = {int(u), int(u) - 1 if u - int(u) < 0.5 else int(u) + 1}
            gys = {int(v), int(v) - 1 if v - int(v) < 0.5 else int(v) + 1}
            for gy in gys:
                for gx in gxs:
                    if not (0 <= gx < GRID and 0 <= gy < GRID):
                        continue
                    dd = (u - gx - 0.5) ** 2 + (v - gy - 0.5) ** 2
                    if dd >= dist[gy, gx]:
                        continue
                    dist[gy, gx] = dd
                    j = gy * GRID + gx
                    pos[i, j] = True
                    box[i, :, j] = [min(1.0, max(0.0, (u - gx + 0.5) / 2)), min(1.0, max(0.0, (v - gy + 0.5) / 2)),
                                    min(1.0, math.sqrt(max(w, 1) / STRIDE) / 4), min(1.0, math.sqrt(max(h, 1) / STRIDE) / 4)]
                    cls[i, gy, gx] = int(c) + 1
    return (torch.from_numpy(cls.reshape(b, -1)), torch.from_numpy(box), torch.from_numpy(pos), torch.from_numpy(board))


def det_loss(raw, y):
    p, bo = raw
    cls, box, pos, board = det_targets(y)
    npos = max(1, int(pos.sum()))
    logits = p[:, 4:19]
    ce = F.cross_entropy(logits, cls.clamp(min=0), reduction="none")
    weight = torch.where(cls < 0, torch.zeros_like(ce), torch.where(pos, torch.full_like(ce, 5.0), torch.ones_like(ce)))
    lc = (ce * weight).sum() / (weight.sum() + 1e-6) * 20
    sb = torch.sigmoid(p[:, :4])
    m = pos.unsqueeze(1).float()
    lb = ((sb - box).abs() * m).sum() / npos * 4
    tb = torch.sigmoid(bo)
    lboard = (tb[:, :4] - board).abs().sum(1).mean() * 10 + F.binary_cross_entropy_with_logits(bo[:, 4], torch.ones(bo.shape[0]))
    with torch.no_grad():
        sc = torch.softmax(logits, 1)[:, 1:]
        best, arg = sc.max(1)
        hit = ((arg + 1 == cls) & (best > 0.5) & pos).sum()
        fp = ((best > 0.5) & (cls == 0)).sum()
        berr = (tb[:, :4] - board).abs().mean() * 640
    return lc + lb + lboard, {"hit": float(hit) / npos, "fp/img": float(fp) / y.shape[0], "board_px": float(berr)}


def shards(data, name):
    return [f for f in glob.glob(os.path.join(data, name, "*.npz")) if not f.endswith(".tmp.npz")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model", choices=list(MODELS))
    ap.add_argument("--until", type=float, default=0, help="stop at this Unix time (lr follows the clock)")
    ap.add_argument("--steps", type=int, default=0, help="stop after this many steps (lr follows the steps)")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--data", default=os.path.join(CACHE, "data"))
    ap.add_argument("--ckpt", default=os.path.join(CACHE, "ckpt"))
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--batch", type=int, default=0)
    ap.add_argument("--fresh", action="store_true", help="do not start from the committed weights")
    ap.add_argument("--init", default=None, help="take the matching tensors of this checkpoint")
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
    if a.init and os.path.exists(a.init):
        saved = torch.load(a.init)["model"]
        own = model.state_dict()
        kept = {k: v for k, v in saved.items() if k in own and own[k].shape == v.shape}
        model.load_state_dict(kept, strict=False)
        print("initialised %d of %d tensors from %s" % (len(kept), len(own), a.init), flush=True)
    if os.path.exists(ck):
        saved = torch.load(ck)
        model.load_state_dict(saved["model"])
        opt.load_state_dict(saved["opt"])
        state = saved["state"]
        print("resumed", state, flush=True)
    elif not a.fresh and not a.init and os.path.exists(os.path.join(WEIGHTS, name + ".pt")):
        model.load_state_dict(torch.load(os.path.join(WEIGHTS, name + ".pt")))
        print("started from committed weights", flush=True)
    t_begin = time.time()
    secs0 = state["seconds"]
    if not a.until and not a.steps:
        raise SystemExit("give --until or --steps")
    until = a.until or float("inf")
    span = max(60.0, until - t_begin)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))  # stop cleanly: the checkpoint is written
    done = lambda: bool(stop) or time.time() >= until or (a.steps and state["step"] >= a.steps)
    last_save = time.time()
    stats = {}
    model.train()
    while not done():
        files = sorted(shards(a.data, name))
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
            frac = min(1.0, state["step"] / a.steps if a.steps else (time.time() - t_begin) / span)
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
            if time.time() - last_save > 180 or done():
                state["seconds"] = secs0 + time.time() - t_begin
                torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "state": state}, ck + ".tmp")
                os.replace(ck + ".tmp", ck)
                last_save = time.time()
            if done():
                break
    state["seconds"] = secs0 + time.time() - t_begin
    torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "state": state}, ck + ".tmp")
    os.replace(ck + ".tmp", ck)
    print("done", state, flush=True)


if __name__ == "__main__":
    main()
