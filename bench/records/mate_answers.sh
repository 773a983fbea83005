#!/usr/bin/env bash
# Compares mate_check's answers (found or not, and the whole line; maxMoves 30, exact and
# checks only) of two builds over positions of the real record fixtures: the last position
# of every main line, the eleven before it, and 300 other positions of the records (fixed
# sample). Prints how many answers were compared and how many differ (those are listed).
#
#   bench/records/mate_answers.sh OLD_BUILD_DIR NEW_BUILD_DIR [FIXTURES_DIR]
#
# Both build dirs need bench/records/mate_answers; the new one also tools/zentho-invoke.
set -euo pipefail
old=$1
new=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
fixtures=${3:-$root/../shared/fixtures/real}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$new/tools/zentho-invoke" "$fixtures" > "$work/fens.txt" <<'PY'
import glob, json, random, subprocess, sys
invoke, fixtures = sys.argv[1], sys.argv[2]
files = sorted(f for f in glob.glob(fixtures + '/*/*') if not f.endswith('.md') and '/expected/' not in f)
calls = ''.join(json.dumps({"cmd": "parse_file_content", "args": {"paths": [f]}}) + "\n" for f in files)
replies = subprocess.run([invoke, '--batch'], input=calls, capture_output=True, text=True).stdout.splitlines()
ends, others = [], []
for reply in replies:
    r = json.loads(reply)
    for game in r.get('ok', []):
        rows = game[1]
        by_id = {row[0]: row for row in rows}
        row, main, seen = rows[0], [rows[0][6]], set()
        while True:  # the main line: every node's first next
            nxt = row[7][0] if isinstance(row[7], list) and row[7] else row[7]
            if not isinstance(nxt, str) or nxt not in by_id or nxt in seen:
                break
            seen.add(nxt)
            row = by_id[nxt]
            main.append(row[6])
        ends.extend(main[-12:])
        others.extend(row[6] for row in rows)
out, kept = [], set()
for fen in ends:
    if fen and fen not in kept:
        kept.add(fen)
        out.append(fen)
rest = sorted({f for f in others if f and f not in kept})
random.seed(7)
out.extend(random.sample(rest, min(300, len(rest))))
print('\n'.join(out))
PY

"$old/bench/records/mate_answers" < "$work/fens.txt" > "$work/old.txt" 2> "$work/old.ms"
"$new/bench/records/mate_answers" < "$work/fens.txt" > "$work/new.txt" 2> "$work/new.ms"
if diff "$work/old.txt" "$work/new.txt" > "$work/diff.txt"; then
  echo "positions $(wc -l < "$work/fens.txt"), answers compared $(wc -l < "$work/old.txt"), differing 0"
else
  cat "$work/diff.txt"
  echo "positions $(wc -l < "$work/fens.txt"), answers compared $(wc -l < "$work/old.txt"), differing $(grep -c '^>' "$work/diff.txt")"
  exit 1
fi
