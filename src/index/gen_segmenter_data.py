#!/usr/bin/env python3
"""Builds the segmenter's compiled-in data from the installed jieba package.

The dictionary is the byte-wise sorted, de-duplicated dict.txt (what `LC_ALL=C sort -u`
gives); the hidden-Markov-model tables come from the package's finalseg module. The output
is a small header followed by the zlib-compressed payload:

    b"ZSEG1\\0\\0\\0" | raw length (u64 LE) | dictionary length (u64 LE) | zlib data

The payload is the dictionary text followed by the model lines
("start S v", "trans S T v", "emit S codepoint v"; values written with repr, so they read
back to the same doubles).
"""
import argparse
import os
import runpy
import struct
import sys
import zlib

EXPECTED_LINES = 349045
EXPECTED_BYTES = 5071843


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jieba-dir", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--dict-out", help="also write the sorted dictionary here")
    args = ap.parse_args()

    with open(os.path.join(args.jieba_dir, "dict.txt"), "rb") as f:
        lines = f.read().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    lines = sorted(set(lines))
    dictionary = b"".join(line + b"\n" for line in lines)
    if len(lines) != EXPECTED_LINES or len(dictionary) != EXPECTED_BYTES:
        sys.exit("unexpected jieba dictionary: %d lines, %d bytes (want %d, %d)"
                 % (len(lines), len(dictionary), EXPECTED_LINES, EXPECTED_BYTES))

    seg = os.path.join(args.jieba_dir, "finalseg")
    start = runpy.run_path(os.path.join(seg, "prob_start.py"))["P"]
    trans = runpy.run_path(os.path.join(seg, "prob_trans.py"))["P"]
    emit = runpy.run_path(os.path.join(seg, "prob_emit.py"))["P"]
    model = []
    for s in "BMES":
        model.append("start %s %r" % (s, float(start[s])))
    for s in "BMES":
        for t, v in sorted(trans[s].items()):
            model.append("trans %s %s %r" % (s, t, float(v)))
    for s in "BMES":
        for ch, v in sorted(emit[s].items()):
            if len(ch) == 1:
                model.append("emit %s %d %r" % (s, ord(ch), float(v)))
    payload = dictionary + ("\n".join(model) + "\n").encode("ascii")

    data = b"ZSEG1\0\0\0" + struct.pack("<QQ", len(payload), len(dictionary)) + zlib.compress(payload, 9)
    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, args.out)
    if args.dict_out:
        with open(args.dict_out, "wb") as f:
            f.write(dictionary)


if __name__ == "__main__":
    main()
