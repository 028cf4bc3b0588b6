"""Times packing over the previous packed file and unpacking with notes
against the plain conversions, with the streaming engine.

For each shape of bench/corpus.py (a file of --mb MB, made once under
bench/corpus/), in one process, as the median of --runs rounds that run
each case once in turn, after one round to warm up:
- pack: pack_file of the XML that unpack wrote;
- pack over previous: the same with previous=the packed file and
  keep_types=True (nothing changes, so every value is compared and the
  image is written as packed);
- pack with notes: notes=[] and no previous file;
- unpack, unpack with notes: unpack_file without and with notes=[].
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import corpus  # noqa: E402
import qvxml  # noqa: E402


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def measure(packed, folder, runs):
    xml = os.path.join(folder, "in.xml")
    out = os.path.join(folder, "out.qv")
    qvxml.unpack_file(packed, xml)
    cases = {
        "pack": lambda: qvxml.pack_file(xml, out),
        "pack over previous": lambda: qvxml.pack_file(xml, out, previous=packed, keep_types=True),
        "pack with notes": lambda: qvxml.pack_file(xml, out, notes=[]),
        "unpack": lambda: qvxml.unpack_file(packed, xml),
        "unpack with notes": lambda: qvxml.unpack_file(packed, xml, notes=[]),
    }
    times = {name: [] for name in cases}
    for round in range(runs + 1):
        for name, call in cases.items():
            seconds = timed(call)
            if round > 0:
                times[name].append(seconds)
    return {name: statistics.median(seconds) for name, seconds in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=float, default=20.0)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--shapes", nargs="*", default=["flat", "deep", "strings", "floats", "blobs"])
    args = parser.parse_args()
    os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
    print(f"{'shape':8} {'case':20} {'s':>7} {'vs plain':>9}")
    for shape in args.shapes:
        packed = os.path.join(HERE, "corpus", f"previous-{shape}-{args.mb:g}.qv")
        if not os.path.exists(packed):
            with open(packed, "wb") as out:
                out.write(corpus.packed(shape, int(args.mb * 1_000_000)))
        with tempfile.TemporaryDirectory() as folder:
            times = measure(packed, folder, args.runs)
        for name, seconds in times.items():
            plain = times["pack"] if name.startswith("pack") else times["unpack"]
            print(f"{shape:8} {name:20} {seconds:7.3f} {seconds / plain:9.2f}")


if __name__ == "__main__":
    main()
