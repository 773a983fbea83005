"""The most likely plausible reading of the layout model's scores, as the program chooses it
(src/recognition/pose_layout.cpp, `plausible_reading`)."""
import numpy as np

from .datagen import LAYOUT_CLASSES
from .position import LIMITS, _rules_ok, check

MAX_READING_CHANGE = 4.0
_FORBIDDEN = 1e7
_KING_BONUS = 1e4


def min_cost_assignment(cost):
    """rows <= cols; the column of each row, no column twice, least total cost."""
    n, m = cost.shape
    u = np.zeros(n + 1)
    v = np.zeros(m + 1)
    owner = np.zeros(m + 1, int)
    way = np.zeros(m + 1, int)
    for i in range(1, n + 1):
        owner[0] = i
        j0 = 0
        reach = np.full(m + 1, np.inf)
        used = np.zeros(m + 1, bool)
        while True:
            used[j0] = True
            i0 = owner[j0]
            cur = cost[i0 - 1] - u[i0] - v[1:]
            free = ~used[1:]
            better = free & (cur < reach[1:])
            reach[1:][better] = cur[better]
            way[1:][better] = j0
            cand = np.where(free, reach[1:], np.inf)
            j1 = int(np.argmin(cand)) + 1
            delta = cand[j1 - 1]
            taken = np.where(used)[0]
            u[owner[taken]] += delta
            v[taken] -= delta
            reach[1:][free] -= delta
            j0 = j1
            if owner[j0] == 0:
                break
        while True:
            j1 = way[j0]
            owner[j0] = owner[j1]
            j0 = j1
            if j0 == 0:
                break
    pick = np.zeros(n, int)
    for j in range(1, m + 1):
        if owner[j]:
            pick[owner[j] - 1] = j - 1
    return pick


def plausible_reading(scores):
    """scores [90, 16] -> 10 rows of 9 letters, or None when no reading within the bound passes."""
    s = scores.astype(np.float64)
    lp = s - s.max(1, keepdims=True)
    lp = lp - np.log(np.exp(lp).sum(1, keepdims=True))
    slots = [0] * 90
    for c in range(2, 16):
        slots += [c] * LIMITS[LAYOUT_CLASSES[c].lower()]
    slots = np.array(slots)
    cost = np.zeros((90, len(slots)))
    allowed = np.zeros((90, len(slots)), bool)
    for i in range(90):
        row, col = divmod(i, 9)
        best = lp[i].max()
        for j, c in enumerate(slots):
            here = max(lp[i, 0], lp[i, 1]) if c == 0 else lp[i, c]
            ch = LAYOUT_CLASSES[c]
            ok = best - here <= MAX_READING_CHANGE and (c == 0 or _rules_ok(ch.lower(), ch.isupper(), col, 9 - row))
            allowed[i, j] = ok
            cost[i, j] = (-here if ok else _FORBIDDEN) - (_KING_BONUS if ch in "Kk" else 0)
    pick = min_cost_assignment(cost)
    cells = []
    for i in range(90):
        if not allowed[i, pick[i]]:
            return None
        c = slots[pick[i]]
        cells.append(("x" if lp[i, 1] > lp[i, 0] else ".") if c == 0 else LAYOUT_CLASSES[c])
    rows = ["".join(cells[r * 9:(r + 1) * 9]) for r in range(10)]
    return rows if check(rows) is None else None
