"""Benchmarks qvxml's two engines against lxml and a plain file copy, side
by side.

Generates the corpus under bench/corpus/ (once), then for every document
times, in fresh processes and as medians of several runs:
- unpack, pack: qvxml.unpack_file on the packed file, and qvxml.pack_file
  on the XML that unpack wrote, with the streaming engine (the default);
- unpack-tree, pack-tree: the same with the tree engine (QVXML_ENGINE=tree);
- lxml: lxml parsing that XML and serialising it back to a file;
- copy: copying the packed file, and the XML file (the I/O floor).
MB/s count the input of each conversion. Ratios: "vs lxml" is lxml's time
over ours (above 1 is faster than lxml), "vs tree" the tree engine's time
over the streaming engine's, "vs copy" ours over the copy of the same
input. MiB is the process's peak resident memory; "+MiB" the part above
what the same interpreter holds once it has imported the tool.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
sys.path.insert(0, HERE)

import corpus  # noqa: E402

# Each run converts every source listed and reports its own time, its peak
# resident memory, and what it held before converting.
MEASURE = """
import os, resource, shutil, sys, time
tool, out, sources = sys.argv[1], sys.argv[2], sys.argv[3:]
def resident(field):
    # The high-water mark of this process's own memory: ru_maxrss would
    # also count what the parent held when it started this process.
    try:
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith(field))
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if tool.startswith(("unpack", "pack")):
    import qvxml
    convert = qvxml.unpack_file if tool.startswith("unpack") else qvxml.pack_file
elif tool == "lxml":
    from lxml import etree
    def convert(source, destination):
        etree.parse(source, etree.XMLParser(huge_tree=True)).write(destination, xml_declaration=True, encoding="utf-8")
else:
    convert = shutil.copyfile
base = resident("VmRSS:")
start = time.perf_counter()
for source in sources:
    convert(source, out)
elapsed = time.perf_counter() - start
print(elapsed, resident("VmHWM:"), base)
"""

ENGINES = {"unpack": "stream", "pack": "stream", "unpack-tree": "tree", "pack-tree": "tree"}

SHAPES = ["flat", "deep", "floats", "strings", "blobs"]


def corpus_file(shape, megabytes):
    os.makedirs(CORPUS, exist_ok=True)
    path = os.path.join(CORPUS, f"{shape}-{megabytes:g}MB.qv")
    if not os.path.exists(path):
        with open(path + ".part", "wb") as out:
            out.write(corpus.packed(shape, int(megabytes * 1_000_000)))
        os.replace(path + ".part", path)
    return path


def bulk_folder(count):
    folder = os.path.join(CORPUS, f"bulk-{count}")
    if not os.path.isdir(folder):
        corpus.bulk(folder + ".part", count)
        os.replace(folder + ".part", folder)
    return sorted(os.path.join(folder, name) for name in os.listdir(folder))


def measure(tool, sources, out, runs):
    times, peaks, above = [], [], []
    env = dict(os.environ, QVXML_ENGINE=ENGINES.get(tool, "stream"))
    for _ in range(runs):
        fields = subprocess.run([sys.executable, "-c", MEASURE, tool, out, *sources], check=True,
                                capture_output=True, text=True, env=env).stdout.split()
        times.append(float(fields[0]))
        peaks.append(int(fields[1]) / 1024)
        above.append((int(fields[1]) - int(fields[2])) / 1024)
    return statistics.median(times), statistics.median(peaks), statistics.median(above)


def unpack_all(sources, scratch):
    """The XML of each packed source, for the text side of the benchmark
    (in a child process, so that this one stays small)."""
    xml = [os.path.join(scratch, f"{number:05}.xml") for number in range(len(sources))]
    script = "import sys, qvxml\nfor pair in zip(*[iter(sys.argv[1:])] * 2): qvxml.unpack_file(*pair)"
    subprocess.run([sys.executable, "-c", script, *[p for pair in zip(sources, xml) for p in pair]], check=True)
    return xml


class Table:
    def __init__(self):
        print(f"{'case':<20}{'tool':<12}{'in MB':>8}{'s':>9}{'MB/s':>8}{'files/s':>9}{'MiB':>7}{'+MiB':>7}"
              f"{'vs lxml':>9}{'vs tree':>9}{'vs copy':>9}")

    def row(self, case, tool, megabytes, files, measured, lxml=None, tree=None, copy=None):
        seconds, peak, above = measured
        ratios = "".join(f"{value:9.2f}" if value else " " * 9
                         for value in (lxml and lxml / seconds, tree and tree / seconds, copy and seconds / copy))
        print(f"{case:<20}{tool:<12}{megabytes:>8.1f}{seconds:>9.3f}{megabytes / seconds:>8.1f}"
              f"{files / seconds:>9.0f}{peak:>7.0f}{above:>7.0f}{ratios}", flush=True)


def bench_case(table, case, packed, runs):
    with tempfile.TemporaryDirectory() as scratch:
        xml = unpack_all(packed, scratch)
        out = os.path.join(scratch, "out")
        packed_mb = sum(map(os.path.getsize, packed)) / 1e6
        xml_mb = sum(map(os.path.getsize, xml)) / 1e6
        results = {tool: measure(tool, sources, out, runs)
                   for tool, sources in (("unpack", packed), ("unpack-tree", packed), ("pack", xml),
                                         ("pack-tree", xml), ("lxml", xml), ("copy-qv", packed), ("copy-xml", xml))}
        time_of = {tool: result[0] for tool, result in results.items()}
        lxml, copy_qv, copy_xml = time_of["lxml"], time_of["copy-qv"], time_of["copy-xml"]
        table.row(case, "unpack", packed_mb, len(packed), results["unpack"], lxml, time_of["unpack-tree"], copy_qv)
        table.row(case, "unpack-tree", packed_mb, len(packed), results["unpack-tree"], lxml, None, copy_qv)
        table.row(case, "pack", xml_mb, len(packed), results["pack"], lxml, time_of["pack-tree"], copy_xml)
        table.row(case, "pack-tree", xml_mb, len(packed), results["pack-tree"], lxml, None, copy_xml)
        table.row(case, "lxml", xml_mb, len(packed), results["lxml"], None, None, copy_xml)
        table.row(case, "copy", packed_mb, len(packed), results["copy-qv"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3, help="runs per measurement (default 3)")
    parser.add_argument("--sizes", type=float, nargs="+", default=[0.1, 2, 20, 200],
                        help="sizes of the flat files in MB (default 0.1 2 20 200)")
    parser.add_argument("--mb", type=float, default=20, help="size of the other shapes in MB (default 20)")
    parser.add_argument("--bulk", type=int, default=5000, help="small files in the bulk case (default 5000)")
    args = parser.parse_args()
    table = Table()
    for size in args.sizes:
        bench_case(table, f"flat {size:g} MB", [corpus_file("flat", size)], args.runs)
    for shape in SHAPES[1:]:
        bench_case(table, f"{shape} {args.mb:g} MB", [corpus_file(shape, args.mb)], args.runs)
    if args.bulk:
        bench_case(table, f"bulk {args.bulk} files", bulk_folder(args.bulk), args.runs)


if __name__ == "__main__":
    main()
