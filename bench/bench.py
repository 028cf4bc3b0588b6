"""Times qvxml conversions on the benchmark corpus: unpack_file on each
packed file, then pack_file on the XML it gave (MB/s count the input).

Each run converts one file in a fresh interpreter, which reports the time
of the call and the peak resident memory of the process; the table shows
medians over the runs.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

MEASURE = """
import resource, sys, time, qvxml
function = getattr(qvxml, sys.argv[1])
start = time.perf_counter()
function(sys.argv[2], sys.argv[3])
elapsed = time.perf_counter() - start
print(elapsed, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def ensure_corpus(megabytes):
    os.makedirs(CORPUS, exist_ok=True)
    files = {}
    for shape in ("flat", "deep"):
        path = os.path.join(CORPUS, f"{shape}-{megabytes:g}MB.qv")
        if not os.path.exists(path):
            subprocess.run([sys.executable, os.path.join(HERE, "corpus.py"), shape, path, "--mb", str(megabytes)], check=True)
        files[shape] = path
    return files


def measure(function, source, destination, runs):
    times, peaks = [], []
    for _ in range(runs):
        output = subprocess.run([sys.executable, "-c", MEASURE, function, source, destination], check=True,
                                capture_output=True, text=True).stdout.split()
        times.append(float(output[0]))
        peaks.append(int(output[1]) / 1024)
    return statistics.median(times), statistics.median(peaks)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=float, default=20.0, help="size of the packed files in MB (default 20)")
    parser.add_argument("--runs", type=int, default=5, help="runs per case (default 5)")
    args = parser.parse_args()
    files = ensure_corpus(args.mb)
    print(f"{'case':<14}{'input MB':>10}{'output MB':>11}{'seconds':>9}{'MB/s':>8}{'peak MiB':>10}")
    with tempfile.TemporaryDirectory() as scratch:
        for shape, packed in files.items():
            xml = os.path.join(scratch, shape + ".xml")
            again = os.path.join(scratch, shape + ".qv")
            report("unpack " + shape, packed, xml, *measure("unpack_file", packed, xml, args.runs))
            report("pack " + shape, xml, again, *measure("pack_file", xml, again, args.runs))


def report(case, source, destination, seconds, peak):
    size_in = os.path.getsize(source) / 1e6
    size_out = os.path.getsize(destination) / 1e6
    print(f"{case:<14}{size_in:>10.1f}{size_out:>11.1f}{seconds:>9.3f}{size_in / seconds:>8.1f}{peak:>10.0f}")


if __name__ == "__main__":
    main()
