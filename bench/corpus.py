"""Generates packed files of a given size and shape for the benchmarks.

Both shapes hold the same mix of short leaf values (strings, integers,
floats, booleans, blobs); only the nesting differs:
- flat: the root holds sections of 1,000 leaves each;
- deep: the root holds chains of sections nested `depth` levels deep,
  each level holding a few leaves.
"""

import argparse
import struct

NAMES = [b"blob", b"count", b"enabled", b"level", b"name", b"position", b"section"]
INDEX = {name: i for i, name in enumerate(NAMES)}
TYPE_SECTION, TYPE_STRING, TYPE_INT, TYPE_FLOAT, TYPE_BOOL, TYPE_BLOB = range(6)


def leaves(seed):
    """Five leaf values, different for each seed."""
    return [
        (b"name", TYPE_STRING, b"item-%d" % seed),
        (b"count", TYPE_INT, struct.pack("<i", seed * 7919 % 2**31)),
        (b"position", TYPE_FLOAT, struct.pack("<3f", seed * 0.25, -seed * 0.5, 1.0)),
        (b"enabled", TYPE_BOOL, b"\x01" if seed % 2 else b""),
        (b"blob", TYPE_BLOB, struct.pack("<Q", seed * 0x9E3779B97F4A7C15 % 2**64)),
    ]


def record(children, own=(TYPE_STRING, b"")):
    """A node record; children are (name, type, payload) triples."""
    head = [struct.pack("<HI", len(children), own[0] << 28 | len(own[1]))]
    payloads = [own[1]]
    end = len(own[1])
    for name, section_type, payload in children:
        end += len(payload)
        head.append(struct.pack("<HI", INDEX[name], section_type << 28 | end))
        payloads.append(payload)
    return b"".join(head) + b"".join(payloads)


def header():
    return bytes.fromhex("454EA16200") + b"".join(name + b"\0" for name in NAMES) + b"\0"


def flat_file(target_size):
    sections = []
    size = 0
    seed = 0
    while size < target_size:
        children = []
        for _ in range(200):
            children += leaves(seed)
            seed += 1
        section = record(children)
        sections.append((b"section", TYPE_SECTION, section))
        size += len(section) + 6
    return header() + record(sections)


def chain(depth, seed):
    """A section nested `depth` levels deep, each level with five leaves."""
    inner = record(leaves(seed + depth))
    for level in range(depth - 1, 0, -1):
        inner = record(leaves(seed + level) + [(b"level", TYPE_SECTION, inner)])
    return inner


def deep_file(target_size, depth):
    chains = []
    size = 0
    seed = 0
    while size < target_size:
        body = chain(depth, seed)
        seed += depth
        chains.append((b"section", TYPE_SECTION, body))
        size += len(body) + 6
    return header() + record(chains)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("shape", choices=["flat", "deep"])
    parser.add_argument("output")
    parser.add_argument("--mb", type=float, default=20.0, help="size in MB (default 20)")
    parser.add_argument("--depth", type=int, default=500, help="nesting of the deep shape (default 500)")
    args = parser.parse_args()
    size = int(args.mb * 1_000_000)
    data = flat_file(size) if args.shape == "flat" else deep_file(size, args.depth)
    with open(args.output, "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main()
