# Prints the text of every 16-bit node flag word, one a line, by the rule the log lines follow:
# a table name is written when all its bits are set and it adds a bit not yet named.
NAMES = [
    ("File", 0x1), ("Link", 0x2), ("ExternalNameDeprecated", 0x4), ("Dirty", 0x8),
    ("Staged", 0x10), ("StagedModify", 0x30), ("StagedAdd", 0x50), ("StagedDelete", 0x90),
    ("StagedMove", 0x110), ("StagedCopy", 0x210), ("StagedMerge", 0x410),
    ("StagedMergeConflict", 0xC10), ("StagedMergeResolved", 0x1C10),
    ("StagedMergeMine", 0x2410), ("StagedMergeTheirs", 0x4410), ("StagedBits", 0x7FF0),
    ("StagedMergeBits", 0x7C10), ("ActionBits", 0x3E0), ("MergeBits", 0x7C00),
    ("DirtyModify", 0x28), ("DirtyAdd", 0x48), ("DirtyDelete", 0x88), ("DirtyMove", 0x108),
    ("DirtyCopy", 0x208), ("DirtyBits", 0x3E8), ("Discarded", 0x8000),
]


def text(value):
    parts, seen = [], 0
    for name, bits in NAMES:
        if value & bits == bits and bits & ~seen:
            parts.append(name)
            seen |= bits
    rest = value & ~seen
    if rest or not parts:
        parts.append("0x%x" % rest)
    return "NodeFlags(" + " | ".join(parts) + ")"


print("\n".join(text(v) for v in range(1 << 16)))
