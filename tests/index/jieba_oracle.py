#!/usr/bin/env python3
"""Test oracle: python3-jieba's search-mode tokens of every text, ordered by start.

Usage: jieba_oracle.py DICT TMPDIR < texts.json > tokens.json
texts.json is a JSON list of texts; the answer is a list of [word, start, end] lists.
The dictionary is the one compiled into the program (the sorted dict.txt); the method
(word graph, HMM step, search mode) is the package's own.
"""
import json
import logging
import sys

import jieba

jieba.setLogLevel(logging.WARNING)
tok = jieba.Tokenizer(dictionary=sys.argv[1])
tok.tmp_dir = sys.argv[2]
texts = json.load(sys.stdin)
out = []
for t in texts:
    tokens = sorted(tok.tokenize(t, mode="search", HMM=True), key=lambda x: x[1])
    out.append([[w, s, e] for (w, s, e) in tokens])
json.dump(out, sys.stdout, ensure_ascii=False)
