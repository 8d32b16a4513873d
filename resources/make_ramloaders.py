#!/usr/bin/env python3
"""Writes Tarnoset's placeholder RAM loader images.

The handset runs a RAM loader that the system only carries and sends
unchanged. These are our own stand-ins of the sizes the links expect: a short
ASCII header that names them, then a seeded pseudo-random stream, so that
every build and every checkout has the same bytes. A user with a handset's
real loader puts it beside the program as RAMLOADER_<id>.bin.

    python3 resources/make_ramloaders.py   # rewrites the two .bin files
"""
import os
import struct

IMAGES = {152: 12904, 146: 19360}  # id: bytes (a whole number of words)


def image(loader_id, size):
    header = (f"TARNOSET PLACEHOLDER RAM LOADER {loader_id}, NOT TARGET CODE\n").encode("ascii")
    out = bytearray(header)
    # xorshift32, seeded by the id: deterministic and dependency-free.
    state = 0x9E3779B9 ^ loader_id
    while len(out) < size:
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        out += struct.pack("<I", state)
    return bytes(out[:size])


def main():
    folder = os.path.dirname(os.path.abspath(__file__))
    for loader_id, size in IMAGES.items():
        assert size % 4 == 0
        with open(os.path.join(folder, f"ramloader_{loader_id}.bin"), "wb") as f:
            f.write(image(loader_id, size))


if __name__ == "__main__":
    main()
