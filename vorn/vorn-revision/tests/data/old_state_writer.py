#!/usr/bin/python3
"""Writes a small revision state in the older stored forms, independently of the C++ code.

Made with the standard library only; content hashes come from `b3sum` and name hashes from
`xxhsum -H3` over Python's str.lower(). Output folder (first argument):
  inline_block.bin  block 0, 511 slots of 128 bytes with inline and external names
  v2_block.bin      block 1, 512 slots of 88 bytes, names in v2_names.bin
  ext_header.bin, ext_entries.bin, ext_data.bin   the state-wide external name table
  old_metadata.bin  65,440-byte file-metadata block 0
  node_block_list.bin, metadata_block_list.bin, tree.bin, state_v1.bin
  manifest.json     what a reader must find: every live node, the hashes of every content
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)


def tool_output(argv, data):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(data)
        path = f.name
    try:
        return subprocess.run(argv + [path], check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)


def b3(data):
    return bytes.fromhex(tool_output(["b3sum", "--no-names"], data).strip())


def xxh3(data):
    return int(tool_output(["xxhsum", "-H3"], data).split("=")[1].strip(), 16)


def name_hash(name):
    return xxh3(name.lower().encode("utf-8"))


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
    return data


manifest = {"nodes": [], "contents": {}}

# --- external name table: keys 0x1234 and 3943 + 7 (home entry 7, stored after entry 7's
# occupant), plus one key whose home entry is the last entry and which sits in entry 0.
CAP = 3943
ext_names = {0x1234: "Legacy Folder", CAP + 7: "Wrapped Ünïcode", CAP - 1: "Last Home"}
entries = bytearray(CAP * 16)
data = bytearray()


def put_entry(key, name):
    global data
    offset = len(data)
    raw = name.encode("utf-8")
    data += struct.pack("<I", len(raw)) + raw
    i = key % CAP
    while struct.unpack_from("<Q", entries, i * 16)[0] != 0:
        i = (i + 1) % CAP
    struct.pack_into("<QQ", entries, i * 16, key, offset)


put_entry(7, "Occupant")          # takes entry 7 first
put_entry(CAP + 7, ext_names[CAP + 7])  # probes on to entry 8
put_entry(0x1234, ext_names[0x1234])
put_entry(2 * CAP - 1, "Fills Last")  # takes the last entry
put_entry(CAP - 1, ext_names[CAP - 1])  # home is the last entry, wraps to entry 0
write("ext_entries.bin", bytes(entries))
write("ext_data.bin", bytes(data))
ext_header = bytearray(104)
ext_header[16:48] = b3(bytes(entries))
ext_header[64:96] = b3(bytes(data))
write("ext_header.bin", bytes(ext_header))

# --- block 0 in the inline-name layout (root, three top-level nodes, one freed slot).
inline = bytearray(32 + 511 * 128)
# header: flags (0x4 | 0x2 | 0x1: only 0x4 survives a load), used_slots 6, free_count 1,
# free_head 5, next_free_block 1
struct.pack_into("<IIIII", inline, 0, 0x7, 6, 1, 5, 1)


def inline_slot(i, flags, mode, child, parent, sibling, name=None, key1=0, key2=0, size=0, addr=b""):
    off = 32 + 128 * i
    struct.pack_into("<HHIIII", inline, off, flags, mode, 0xDEAD, child, parent, sibling)
    if flags & 0x4:
        struct.pack_into("<Q", inline, off + 20, key1)
        struct.pack_into("<Q", inline, off + 64, key2)
    else:
        raw = name.encode("utf-8")
        inline[off + 20:off + 20 + len(raw)] = raw
        inline[off + 63] = len(raw)
    struct.pack_into("<Q", inline, off + 72, size)
    inline[off + 80:off + 80 + len(addr)] = addr


content_a = bytes(range(48))
inline_slot(0, 0, 0, 1, 0, 0, name="")
inline_slot(1, 0x10, 0, 512, 0, 2, name="Art")
inline_slot(2, 0x31, 1, 0, 0, 3, name="ΣΟΦΟΣ.txt", size=11, addr=content_a)
# external name: first key unknown, second key known
inline_slot(3, 0x4, 0, 0, 0, 4, key1=0x9999, key2=0x1234)
inline_slot(4, 0x5, 0, 0, 0, 0, key1=CAP - 1, key2=0, size=5)
inline_slot(5, 0x8000, 0, 0, 0, 0xFFFFFFFF, name="gone")
write("inline_block.bin", bytes(inline))

nodes = [
    (0, "", 0x0, 0, 1, 0, 0, 0),
    (1, "Art", 0x10, 0, 512, 0, 2, 0),
    (2, "ΣΟΦΟΣ.txt", 0x31, 1, 0, 0, 3, 11),
    (3, "Legacy Folder", 0x4, 0, 0, 0, 4, 0),
    (4, "Last Home", 0x5, 0, 0, 0, 0, 5),
]

# --- block 1 in the v2 layout, names in their own name table.
v2_names = bytearray()
v2 = bytearray(128 + 512 * 88)
v2_entries = [
    # slot, v2 flags, child, parent, sibling, name, size
    (0, 0x00030001 | 0x10, 99, 1, 513, "ReadMe.TXT", 1234),  # file, mode 1, StagedModify
    (1, 0x8000, 0, 1, 514, "Ä.png", 0),                      # dirty directory
    (2, 0x00010101, 7, 1, 0, "İstanbul", 3),                  # file, staged, discarded
]
struct.pack_into("<IIIII", v2, 0, 0x10000 | 0x4, 3, 0, 0, 0xFFFFFFFF)
for slot, fl, child, parent, sibling, name, size in v2_entries:
    raw = name.encode("utf-8")
    off = len(v2_names)
    v2_names += raw
    base = 128 + 88 * slot
    struct.pack_into("<IIIIIIQQ", v2, base, fl, child, parent, sibling, off, len(raw), name_hash(name), size)
    v2[base + 40:base + 88] = bytes([slot + 1]) * 48
    flags = (fl & 0x1) | (0x2 if fl & 0x2 else 0) | (0x8000 if fl & 0x100 else 0) | \
        (0x8 if fl & 0x8000 else 0) | ((fl >> 12) & 0x7FF0)
    nodes.append((512 + slot, name, flags, 1 if fl & 0x10 else 0, 0 if fl & 1 else child,
                  parent, sibling, size))
v2[32:64] = b3(bytes(v2_names))
write("v2_names.bin", bytes(v2_names))
write("v2_block.bin", bytes(v2))

for (nid, name, flags, mode, child, parent, sibling, size) in nodes:
    manifest["nodes"].append({"id": nid, "name": name, "flags": flags, "mode": mode, "child": child,
                              "parent": parent, "sibling": sibling, "size": size,
                              "name_hash": name_hash(name)})

# --- old file-metadata block 0 (511 entries)
meta = bytearray(32 + 511 * 128)
struct.pack_into("<II", meta, 0, 0xAB, 0xCD)
meta[8:32] = b"\xEE" * 24  # dropped on conversion
for s in (2, 4, 510):
    meta[32 + 128 * s:32 + 128 * (s + 1)] = bytes([(s * 7 + k) & 0xFF for k in range(128)])
write("old_metadata.bin", bytes(meta))

node_list = b3(bytes(inline)) + b3(bytes(v2))
write("node_block_list.bin", node_list)
meta_list = b3(bytes(meta))  # shorter than block count x 32: block 1 reads as new and empty
write("metadata_block_list.bin", meta_list)

tree = bytearray(288)
struct.pack_into("<IIIIII", tree, 0, 0x3C71BF05, 1, 0, 2, 0, 0)
tree[64:96] = b3(node_list)
tree[96:128] = b3(bytes(ext_header))
tree[128:160] = b3(meta_list)
tree[200:208] = b"carried!"
write("tree.bin", bytes(tree))

state = bytearray(320)
struct.pack_into("<III", state, 0, 0xD37A208E, 1, 0x1 | 0x2 | 0x20 | 0x80000000)
state[12:24] = b"twelve bytes"
struct.pack_into("<Q", state, 24, 7)
state[32:64] = b"\x11" * 32
state[96:128] = b3(bytes(tree))
state[224:320] = bytes(range(96))
write("state_v1.bin", bytes(state))

for name in ("inline_block.bin", "v2_block.bin", "v2_names.bin", "ext_header.bin", "ext_entries.bin",
             "ext_data.bin", "old_metadata.bin", "node_block_list.bin", "metadata_block_list.bin",
             "tree.bin", "state_v1.bin"):
    with open(os.path.join(OUT, name), "rb") as f:
        manifest["contents"][name] = b3(f.read()).hex()
manifest["external"] = {str(k): v for k, v in ext_names.items()}
manifest["external_missing"] = [0x9999, 5]
with open(os.path.join(OUT, "manifest.json"), "w") as f:
    json.dump(manifest, f, ensure_ascii=False, indent=1)
