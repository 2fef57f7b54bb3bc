#!/usr/bin/env python3
"""An independent structural check of a binary glTF file, for the tests.

Prints "ok" and exits 0 when the file is a self-contained, consistent GLB; otherwise prints
each problem and exits 1. Checked: header, chunk types, lengths and padding, JSON members
against glTF 2.0 (buffers, bufferViews, accessors with their component sizes and min/max for
POSITION, primitives with indices in range, images inside the binary chunk, textures,
samplers and materials by index), and that no member names an outside file.
"""
import json
import math
import struct
import sys

COMPONENT = {5120: ("b", 1), 5121: ("B", 1), 5122: ("h", 2), 5123: ("H", 2), 5125: ("I", 4),
             5126: ("f", 4)}
WIDTH = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT2": 4, "MAT3": 9, "MAT4": 16}


def check(data):
    problems = []
    if len(data) < 12 or data[:4] != b"glTF":
        return ["not a GLB"]
    version, total = struct.unpack_from("<II", data, 4)
    if version != 2:
        problems.append("version %d" % version)
    if total != len(data):
        problems.append("length field %d, file %d" % (total, len(data)))
    chunks, pos = [], 12
    while pos + 8 <= len(data):
        length, kind = struct.unpack_from("<II", data, pos)
        if length % 4:
            problems.append("chunk length %d not a multiple of 4" % length)
        chunks.append((kind, data[pos + 8:pos + 8 + length]))
        pos += 8 + length
    if pos != len(data):
        problems.append("trailing bytes after the chunks")
    if not chunks or chunks[0][0] != 0x4E4F534A:
        return problems + ["first chunk is not JSON"]
    text = chunks[0][1]
    if text.rstrip(b" ") != text.rstrip(b" \0") or len(text.rstrip(b" ")) + 3 < len(text):
        problems.append("JSON chunk padding")
    doc = json.loads(text.decode("utf-8"))
    binary = chunks[1][1] if len(chunks) > 1 and chunks[1][0] == 0x004E4942 else None
    if doc.get("asset", {}).get("version") != "2.0":
        problems.append("asset.version")
    buffers = doc.get("buffers", [])
    for i, b in enumerate(buffers):
        if "uri" in b:
            problems.append("buffer %d names an outside file" % i)
        elif binary is None or b["byteLength"] > len(binary) or len(binary) - b["byteLength"] > 3:
            problems.append("buffer %d length" % i)
    views = doc.get("bufferViews", [])
    for i, v in enumerate(views):
        if v["buffer"] >= len(buffers):
            problems.append("view %d buffer" % i)
            continue
        off = v.get("byteOffset", 0)
        if off % 4:
            problems.append("view %d offset %d not 4-aligned" % (i, off))
        if off + v["byteLength"] > buffers[v["buffer"]]["byteLength"]:
            problems.append("view %d beyond its buffer" % i)
    accessors = doc.get("accessors", [])

    def values(i):
        a = accessors[i]
        fmt, size = COMPONENT[a["componentType"]]
        width = WIDTH[a["type"]]
        v = views[a["bufferView"]]
        stride = v.get("byteStride", size * width)
        start = v.get("byteOffset", 0) + a.get("byteOffset", 0)
        out = []
        for k in range(a["count"]):
            out.append(struct.unpack_from("<%d%s" % (width, fmt), binary, start + k * stride))
        return out

    for i, a in enumerate(accessors):
        if "bufferView" not in a or a["bufferView"] >= len(views):
            problems.append("accessor %d view" % i)
            continue
        fmt, size = COMPONENT[a["componentType"]]
        width = WIDTH[a["type"]]
        v = views[a["bufferView"]]
        stride = v.get("byteStride", size * width)
        need = a.get("byteOffset", 0) + (a["count"] - 1) * stride + size * width
        if a["count"] and need > v["byteLength"]:
            problems.append("accessor %d beyond its view" % i)
        if (v.get("byteOffset", 0) + a.get("byteOffset", 0)) % size:
            problems.append("accessor %d misaligned" % i)
    for m, mesh in enumerate(doc.get("meshes", [])):
        for p, prim in enumerate(mesh["primitives"]):
            attrs = prim["attributes"]
            if "POSITION" not in attrs:
                problems.append("mesh %d primitive %d has no POSITION" % (m, p))
                continue
            pos_acc = accessors[attrs["POSITION"]]
            if "min" not in pos_acc or "max" not in pos_acc:
                problems.append("POSITION of mesh %d without min/max" % m)
            else:
                pts = values(attrs["POSITION"])
                for axis in range(3):
                    lo = min(q[axis] for q in pts)
                    hi = max(q[axis] for q in pts)
                    if not (math.isclose(lo, pos_acc["min"][axis], rel_tol=1e-6, abs_tol=1e-6)
                            and math.isclose(hi, pos_acc["max"][axis], rel_tol=1e-6,
                                             abs_tol=1e-6)):
                        problems.append("POSITION min/max of mesh %d" % m)
            count = pos_acc["count"]
            for name, acc in attrs.items():
                if accessors[acc]["count"] != count:
                    problems.append("mesh %d attribute %s count" % (m, name))
            if "indices" in prim:
                idx = [q[0] for q in values(prim["indices"])]
                if any(k >= count for k in idx):
                    problems.append("mesh %d primitive %d index out of range" % (m, p))
                if prim.get("mode", 4) == 4 and len(idx) % 3:
                    problems.append("mesh %d primitive %d index count" % (m, p))
            if "material" in prim and prim["material"] >= len(doc.get("materials", [])):
                problems.append("mesh %d primitive %d material" % (m, p))
    for i, img in enumerate(doc.get("images", [])):
        if "uri" in img:
            problems.append("image %d names an outside file" % i)
        elif img.get("bufferView", len(views)) >= len(views) or "mimeType" not in img:
            problems.append("image %d view or type" % i)
    for i, t in enumerate(doc.get("textures", [])):
        if t.get("source", 0) >= len(doc.get("images", [])):
            problems.append("texture %d source" % i)
        if "sampler" in t and t["sampler"] >= len(doc.get("samplers", [])):
            problems.append("texture %d sampler" % i)

    def texture_refs(obj):
        if isinstance(obj, dict):
            for k, val in obj.items():
                if k.endswith("Texture") and isinstance(val, dict):
                    yield val.get("index", -1)
                yield from texture_refs(val)
        elif isinstance(obj, list):
            for val in obj:
                yield from texture_refs(val)

    for ref in texture_refs(doc.get("materials", [])):
        if not 0 <= ref < len(doc.get("textures", [])):
            problems.append("material texture index %d" % ref)
    nodes = doc.get("nodes", [])
    for i, n in enumerate(nodes):
        if any(c >= len(nodes) for c in n.get("children", [])):
            problems.append("node %d child" % i)
        if "mesh" in n and n["mesh"] >= len(doc.get("meshes", [])):
            problems.append("node %d mesh" % i)
        if "skin" in n and n["skin"] >= len(doc.get("skins", [])):
            problems.append("node %d skin" % i)
    for s in doc.get("scenes", []):
        if any(r >= len(nodes) for r in s.get("nodes", [])):
            problems.append("scene root")
    for a in doc.get("animations", []):
        for c in a["channels"]:
            if c["sampler"] >= len(a["samplers"]) or c["target"].get("node", 0) >= len(nodes):
                problems.append("animation channel")
    return problems


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        problems = check(data)
    except (KeyError, IndexError, ValueError, struct.error) as e:
        problems = ["unreadable: %r" % e]
    for p in problems:
        print(p)
    if problems:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
