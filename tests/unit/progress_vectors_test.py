#!/usr/bin/python3
"""The bench's decoder of progress values (bench/report.py) against the engine's vectors."""
import os
import sys

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "bench"))
import report  # noqa: E402

bad = 0
rows = 0
with open(os.path.join(here, "progress_vectors.txt")) as f:
    for line in f:
        if not line.strip() or line.startswith("#"):
            continue
        blocks, sent, value = (int(x) for x in line.split())
        rows += 1
        got = report.blocks_sent(value, blocks)
        if got != sent:
            print(f"blocks {blocks}, value {value}: decoded {got} blocks sent, not {sent}")
            bad += 1
if rows == 0:
    print("no vectors read")
    sys.exit(1)
sys.exit(1 if bad else 0)
