#!/usr/bin/python3
"""Writes stored revision-state records from their byte layout alone (stdlib only), so the
readers are checked against a writer that shares no code with them.

usage: state_records.py OUT_DIR
Writes into OUT_DIR:
  state_v1.bin        a version-1 state data record (320 bytes)
  state_v1_as_v2.bin  the same record as the current writer must store it (version 2,
                      in-memory flag bits cleared)
  tree.bin            a state tree record (288 bytes)
  links.bin           three link records and a cut-off fourth
and prints one JSON line with the values the records hold.
"""
import json
import os
import struct
import sys

STATE_MAGIC = 0xD37A208E
TREE_MAGIC = 0x3C71BF05


def filled(seed, n):
    return bytes((seed + 7 * i) & 0xFF for i in range(n))


def state_record(version, flags):
    rec = bytearray(320)
    struct.pack_into("<III", rec, 0, STATE_MAGIC, version, flags)
    rec[12:24] = filled(0x11, 12)
    struct.pack_into("<Q", rec, 24, 4242)
    rec[32:64] = filled(0x20, 32)    # parent
    rec[64:96] = filled(0x40, 32)    # other parent
    rec[96:128] = bytes(32)          # no tree yet
    rec[128:160] = filled(0x80, 32)  # revision metadata
    rec[160:192] = bytes(32)         # empty link list
    rec[192:224] = filled(0xC0, 32)  # link-merge state
    rec[224:320] = filled(0xE0, 96)
    return bytes(rec)


def main():
    out = sys.argv[1]
    # Bit 0 (modified, in memory only) and bit 7 are set in the old record: both go.
    v1 = state_record(1, 0x1 | 0x4 | 0x2 | 0x80)
    v2 = bytearray(v1)
    struct.pack_into("<II", v2, 4, 2, (0x1 | 0x4 | 0x2 | 0x80) & 0x1E)
    tree = bytearray(288)
    struct.pack_into("<IIIIII", tree, 0, TREE_MAGIC, 1, 1, 7, 9, 3)
    struct.pack_into("<Q", tree, 24, 77)
    tree[32:64] = filled(0x33, 32)
    tree[64:96] = filled(0x44, 32)
    tree[128:160] = filled(0x55, 32)
    tree[192:288] = filled(0x66, 96)
    links = bytearray()
    for i in range(3):
        rec = bytearray(76)
        rec[0:16] = bytes([i + 1]) * 16
        struct.pack_into("<I", rec, 64, 100 + i)
        rec[68:76] = filled(i, 8)
        links += rec
    links += bytes(40)
    for name, data in (("state_v1.bin", v1), ("state_v1_as_v2.bin", bytes(v2)),
                       ("tree.bin", bytes(tree)), ("links.bin", bytes(links))):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(json.dumps({"revision": 4242, "parent": filled(0x20, 32).hex(),
                      "other_parent": filled(0x40, 32).hex(),
                      "metadata": filled(0x80, 32).hex(), "flags": (0x4 | 0x2)}))


if __name__ == "__main__":
    main()
