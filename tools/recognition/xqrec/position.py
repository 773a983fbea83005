"""Positions: the plausibility check as the program runs it, and random positions that pass it.

A position is a list of 10 strings of 9 letters, row 0 at the top (black's back rank), '.' empty.
"""
import random

START = ["rnbakabnr", ".........", ".c.....c.", "p.p.p.p.p", ".........",
         ".........", "P.P.P.P.P", ".C.....C.", ".........", "RNBAKABNR"]
LIMITS = {"k": 1, "a": 2, "b": 2, "n": 2, "r": 2, "c": 2, "p": 5}
ADVISOR = {True: [(3, 0), (4, 1), (5, 0), (3, 2), (5, 2)], False: [(3, 9), (4, 8), (5, 9), (3, 7), (5, 7)]}
ELEPHANT = {True: [(0, 2), (2, 0), (2, 4), (4, 2), (6, 0), (6, 4), (8, 2)],
            False: [(0, 7), (2, 9), (2, 5), (4, 7), (6, 9), (6, 5), (8, 7)]}
NAMES = {True: dict(zip("kabnrcp", "帅仕相马车炮兵")), False: dict(zip("kabnrcp", "将士象马车炮卒"))}


def _rules_ok(t, red, f, r):
    if t == "k":
        return 3 <= f <= 5 and (r <= 2 if red else r >= 7)
    if t == "a":
        return (f, r) in ADVISOR[red]
    if t == "b":
        return (f, r) in ELEPHANT[red]
    if t == "p":
        if red:
            return r >= 3 and (r >= 5 or f % 2 == 0)
        return r <= 6 and (r <= 4 or f % 2 == 0)
    return True


def check(rows):
    """None when plausible, else the program's text for the first problem."""
    counts = {}
    for i in range(90):
        r, f = i // 9, i % 9
        ch = rows[9 - r][f]
        if ch not in "KABNRCPkabnrcp":
            continue
        red, t = ch.isupper(), ch.lower()
        counts[(red, t)] = counts.get((red, t), 0) + 1
        if not _rules_ok(t, red, f, r):
            name = NAMES[red][t]
            return {"k": "{}不在九宫内", "a": "{}不在九宫的那五个点上",
                    "b": "{}不在自己的田字点上（过河或位置错了）",
                    "p": "{}位置不对（退后了或不在兵位上）"}[t].format(name)
    for red in (True, False):
        if not counts.get((red, "k")):
            return "缺少" + ("红帅" if red else "黑将")
        for t in "kabnrcp":
            n = counts.get((red, t), 0)
            if n > LIMITS[t]:
                return "{}{} 有 {} 个（最多 {} 个）".format("红" if red else "黑", NAMES[red][t], n, LIMITS[t])
    for f in range(9):
        prev = None
        for r in range(10):
            ch = rows[9 - r][f]
            if ch in "KABNRCPkabnrcp":
                if prev is not None and {prev, ch} == {"K", "k"}:
                    return "将帅照面（中间无子）"
                prev = ch
    return None


def _allowed(t, red):
    pts = []
    for r in range(10):
        for f in range(9):
            if _rules_ok(t, red, f, r):
                pts.append((f, r))
    return pts


_ALLOWED = {(t, red): _allowed(t, red) for t in "kabnrcp" for red in (True, False)}


def random_position(rng: random.Random, start_share=0.2):
    """A plausible position: the start position, a start with a few pieces moved off, or a scatter."""
    u = rng.random()
    if u < start_share:
        return list(START)
    for _ in range(100):
        grid = [["."] * 9 for _ in range(10)]
        if u < start_share + 0.25:
            # an opening or middle game: the start position thinned out and a few pieces moved
            pieces = []
            for row in range(10):
                for f in range(9):
                    ch = START[row][f]
                    if ch != "." and (ch.lower() == "k" or rng.random() > rng.uniform(0.0, 0.5)):
                        pieces.append((ch, f, 9 - row))
            moved = set(rng.sample(range(len(pieces)), k=min(len(pieces), rng.randint(0, 8))))
        else:
            pieces = []
            for red in (True, False):
                for t in "kabnrcp":
                    n = 1 if t == "k" else rng.randint(0, LIMITS[t])
                    if t != "k" and rng.random() < 0.3:
                        n = 0
                    pieces += [((t.upper() if red else t), None, None)] * n
            moved = set(range(len(pieces)))
        ok = True
        for j, (ch, f, r) in enumerate(pieces):
            red, t = ch.isupper(), ch.lower()
            if j in moved:
                free = [(ff, rr) for ff, rr in _ALLOWED[(t, red)] if grid[9 - rr][ff] == "."]
                if not free:
                    ok = False
                    break
                f, r = rng.choice(free)
            if grid[9 - r][f] != ".":
                continue
            grid[9 - r][f] = ch
        rows = ["".join(x) for x in grid]
        if ok and check(rows) is None:
            return rows
    return list(START)


def to_fen(rows, red_to_move=True):
    out = []
    for row in rows:
        s, n = "", 0
        for ch in row:
            if ch == ".":
                n += 1
            else:
                s += (str(n) if n else "") + ch
                n = 0
        out.append(s + (str(n) if n else ""))
    return "/".join(out) + (" w" if red_to_move else " b")
