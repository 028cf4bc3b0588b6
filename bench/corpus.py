"""Generates packed files of a given size and shape for the benchmarks.

Shapes (all but deep hold their values in sections of a few hundred):
- flat: short leaf values of every kind (strings, integers, floats,
  booleans, blobs);
- deep: the same values in chains of sections nested `depth` levels deep,
  each level holding five of them;
- floats: matrices and float lists;
- strings: texts of 10 to 200 characters;
- blobs: blobs of 16 to 512 bytes.
"""

import argparse
import itertools
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from packed import TYPE_BLOB, TYPE_BOOL, TYPE_FLOAT, TYPE_INT, TYPE_SECTION, TYPE_STRING, raw_file, raw_record  # noqa: E402

NAMES = [b"blob", b"count", b"enabled", b"level", b"matrix", b"name", b"position", b"section", b"text", b"values"]
INDEX = {name: i for i, name in enumerate(NAMES)}
WORDS = [b"alpha", b"beta", b"gamma", b"delta", b"north", b"light", b"stone", b"river", b"<edge>", b"&co"]


def mixed(seed):
    """Five short leaf values, different for each seed."""
    return [
        (b"name", TYPE_STRING, b"item-%d" % seed),
        (b"count", TYPE_INT, struct.pack("<i", seed * 7919 % 2**31)),
        (b"position", TYPE_FLOAT, struct.pack("<3f", seed * 0.25, -seed * 0.5, 1.0)),
        (b"enabled", TYPE_BOOL, b"\x01" if seed % 2 else b""),
        (b"blob", TYPE_BLOB, struct.pack("<Q", seed * 0x9E3779B97F4A7C15 % 2**64)),
    ]


def floats(seed):
    rng = random.Random(seed)
    matrix = struct.pack("<12f", *(rng.uniform(-100, 100) for _ in range(12)))
    values = struct.pack("<16f", *(rng.uniform(-1, 1) for _ in range(16)))
    return [(b"matrix", TYPE_FLOAT, matrix), (b"values", TYPE_FLOAT, values), (b"position", TYPE_FLOAT, matrix[:12])]


def strings(seed):
    rng = random.Random(seed)
    return [(b"text", TYPE_STRING, b" ".join(rng.choices(WORDS, k=rng.randint(2, 30)))) for _ in range(3)]


def blobs(seed):
    rng = random.Random(seed)
    return [(b"blob", TYPE_BLOB, rng.randbytes(rng.randint(16, 512))) for _ in range(2)]


VALUES = {"flat": mixed, "floats": floats, "strings": strings, "blobs": blobs}


def record(children):
    """A node record with an empty own text; children are (name, type,
    payload) triples."""
    ends = itertools.accumulate(len(payload) for _, _, payload in children)
    head = raw_record([(INDEX[name], section_type, end) for (name, section_type, _), end in zip(children, ends)])
    return head + b"".join(payload for _, _, payload in children)


def sectioned(values, target_size, per_section=200, seed=0):
    sections = []
    size = 0
    while size < target_size:
        children = []
        for _ in range(per_section):
            children += values(seed)
            seed += 1
            if size + len(children) * 16 >= target_size:
                break
        section = record(children)
        sections.append((b"section", TYPE_SECTION, section))
        size += len(section) + 6
    return raw_file(NAMES, record(sections))


def chain(depth, seed):
    """A section nested `depth` levels deep, each level with five leaves."""
    inner = record(mixed(seed + depth))
    for level in range(depth - 1, 0, -1):
        inner = record(mixed(seed + level) + [(b"level", TYPE_SECTION, inner)])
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
    return raw_file(NAMES, record(chains))


def packed(shape, size, depth=500):
    if shape == "deep":
        return deep_file(size, depth)
    return sectioned(VALUES[shape], size)


def bulk(folder, count, seed=1):
    """`count` small flat files of 2 to 20 KB."""
    rng = random.Random(seed)
    os.makedirs(folder, exist_ok=True)
    for number in range(count):
        data = sectioned(mixed, rng.randint(2_000, 20_000), per_section=20, seed=number * 1000)
        with open(os.path.join(folder, f"file{number:05}.qv"), "wb") as out:
            out.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("shape", choices=["flat", "deep", "floats", "strings", "blobs"])
    parser.add_argument("output")
    parser.add_argument("--mb", type=float, default=20.0, help="size in MB (default 20)")
    parser.add_argument("--depth", type=int, default=500, help="nesting of the deep shape (default 500)")
    args = parser.parse_args()
    with open(args.output, "wb") as out:
        out.write(packed(args.shape, int(args.mb * 1_000_000), args.depth))


if __name__ == "__main__":
    main()
