"""Times the in-memory conversions (qvxml.unpacks, qvxml.packs) against
the file functions on the same input, in fresh processes, with the peak
resident memory of each above what the process held once it had read its
input: unpacks holds the result and the engine's working memory, no copy
of the input; packs holds what pack_file holds, a copy of the text (which
the packer changes as it reads) in place of the file's bytes.

    python bench/in_memory.py [--mb 20] [--shapes flat floats] [--runs 3]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench import SHAPES, corpus_file  # noqa: E402

MEASURE = """
import sys, time, qvxml
function, source, destination = sys.argv[1:]
def peak():
    with open("/proc/self/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return int(fields["VmHWM"].split()[0]) // 1024
with open(source, "rb") as file:
    data = file.read()
base = peak()
start = time.perf_counter()
if function.endswith("_file"):
    getattr(qvxml, function)(source, destination)
else:
    result = getattr(qvxml, function)(data)
print(time.perf_counter() - start, peak() - base)
"""


def measure(function, source, runs):
    """The median time and the largest peak above the input, in MiB."""
    times, peaks = [], []
    with tempfile.TemporaryDirectory() as scratch:
        for _ in range(runs):
            done = subprocess.run([sys.executable, "-c", MEASURE, function, source, os.path.join(scratch, "out")],
                                  capture_output=True, text=True, check=True)
            elapsed, peak = done.stdout.split()
            times.append(float(elapsed))
            peaks.append(int(peak))
    return statistics.median(times), max(peaks)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=float, default=20, help="size of each packed file in MB (default 20)")
    parser.add_argument("--shapes", nargs="+", default=["flat", "floats", "strings"], choices=SHAPES)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()
    print(f"{'case':<24}{'file s':>9}{'memory s':>10}{'ratio':>7}{'file +MiB':>11}{'memory +MiB':>13}{'output MiB':>12}")
    for shape in options.shapes:
        packed = corpus_file(shape, options.mb)
        with tempfile.TemporaryDirectory() as scratch:
            xml = os.path.join(scratch, "in.xml")
            import qvxml

            qvxml.unpack_file(packed, xml)
            for direction, source, output in (("unpack", packed, xml), ("pack", xml, packed)):
                file_time, file_peak = measure(f"{direction}_file", source, options.runs)
                memory_time, memory_peak = measure(f"{direction}s", source, options.runs)
                out_mib = os.path.getsize(output) / 2**20
                print(f"{direction + ' ' + shape:<24}{file_time:>9.3f}{memory_time:>10.3f}"
                      f"{memory_time / file_time:>7.2f}{file_peak:>11}{memory_peak:>13}{out_mib:>12.1f}")


if __name__ == "__main__":
    main()
