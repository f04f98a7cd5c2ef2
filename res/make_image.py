#!/usr/bin/env python3
"""Makes the embedded update image: 1,389,600 bytes from a fixed seed.

Layout: 8 header bytes, the database version as unsigned 32-bit little-endian at offset 8,
then pseudo-random content. Run again, it gives the same bytes.
"""
import struct
import sys

SIZE = 1_389_600
DB_VERSION = 20
SEED = 0x4B455354  # "KEST"


def make_image(size=SIZE, db_version=DB_VERSION, seed=SEED):
    out = bytearray(b"KSTXDB01")
    out += struct.pack("<I", db_version)
    state = seed
    while len(out) < size:
        # xorshift32: simple, stable across Python versions
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        out += struct.pack("<I", state)
    return bytes(out[:size])


if __name__ == "__main__":
    path = sys.argv[1] if len(sys.argv) > 1 else "TolmUpdate.bin"
    with open(path, "wb") as f:
        f.write(make_image())
