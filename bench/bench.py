"""Benchmarks qvxml's two engines against lxml and a plain file copy, side
by side.

Generates the corpus under bench/corpus/ (once), then for every document
times, in fresh processes and as medians of several runs:
- unpack, pack: qvxml.unpack_file on the packed file, and qvxml.pack_file
  on the XML that unpack wrote, with the streaming engine (the default);
- unpack-tree, pack-tree: the same with the tree engine (QVXML_ENGINE=tree);
- lxml: lxml parsing that XML and serialising it back to a file;
- plain: unpacking in plain Python (plain.py), what a user without the
  module runs (files of up to 25 MB only: it takes a minute for 100 MB);
- copy: copying the packed file, and the XML file (the I/O floor).
MB/s count the input of each conversion. Ratios: "vs lxml" is lxml's time
over ours (above 1 is faster than lxml), "vs tree" the tree engine's time
over the streaming engine's, "vs copy" ours over the copy of the same
input. MiB is the process's peak resident memory; "+MiB" the part above
what the same interpreter holds once it has imported the tool.

A summary follows, one line per case, with the ratios the other way round
(our time over theirs, below 1 is faster): unpack and pack over lxml,
unpack over plain Python; the cost of unpack per XML element written; the
XML MB/s of pack; and the memory of both directions above the interpreter,
with pack's over its input plus its output.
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
elif tool == "plain":
    sys.setrecursionlimit(10_000)
    from plain import unpack_file as convert  # beside this script, the working folder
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
        fields = subprocess.run([sys.executable, "-c", MEASURE, tool, out, *sources], check=True, cwd=HERE,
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


def xml_elements(paths):
    """The elements of XML files as unpack writes them: every "<" but those
    of end tags, comments and the declaration (texts hold "&lt;")."""
    count = 0
    for path in paths:
        with open(path, "rb") as xml:
            text = xml.read()
        count += text.count(b"<") - text.count(b"</") - text.count(b"<!--") - text.count(b"<?")
    return count


PLAIN_LIMIT_MB = 25


def bench_case(table, case, packed, runs):
    with tempfile.TemporaryDirectory() as scratch:
        xml = unpack_all(packed, scratch)
        out = os.path.join(scratch, "out")
        packed_mb = sum(map(os.path.getsize, packed)) / 1e6
        xml_mb = sum(map(os.path.getsize, xml)) / 1e6
        tools = [("unpack", packed), ("unpack-tree", packed), ("pack", xml), ("pack-tree", xml), ("lxml", xml),
                 ("copy-qv", packed), ("copy-xml", xml)]
        if packed_mb <= PLAIN_LIMIT_MB:
            tools.append(("plain", packed))
        results = {tool: measure(tool, sources, out, runs) for tool, sources in tools}
        time_of = {tool: result[0] for tool, result in results.items()}
        lxml, copy_qv, copy_xml = time_of["lxml"], time_of["copy-qv"], time_of["copy-xml"]
        table.row(case, "unpack", packed_mb, len(packed), results["unpack"], lxml, time_of["unpack-tree"], copy_qv)
        table.row(case, "unpack-tree", packed_mb, len(packed), results["unpack-tree"], lxml, None, copy_qv)
        table.row(case, "pack", xml_mb, len(packed), results["pack"], lxml, time_of["pack-tree"], copy_xml)
        table.row(case, "pack-tree", xml_mb, len(packed), results["pack-tree"], lxml, None, copy_xml)
        table.row(case, "lxml", xml_mb, len(packed), results["lxml"], None, None, copy_xml)
        if "plain" in results:
            table.row(case, "plain", packed_mb, len(packed), results["plain"], lxml, None, copy_qv)
        table.row(case, "copy", packed_mb, len(packed), results["copy-qv"])
        return Summary(case, results, packed_mb, xml_mb, xml_elements(xml))


class Summary:
    """The figures of one case that the targets are stated in."""

    HEADER = (f"{'case':<20}{'unpack/lxml':>12}{'pack/lxml':>10}{'unpack/plain':>13}{'ns/element':>11}"
              f"{'pack MB/s':>10}{'unpack +MiB':>12}{'pack +MiB':>10}{'pack/(in+out)':>14}")

    def __init__(self, case, results, packed_mb, xml_mb, elements):
        self.case = case
        self.results = results
        self.packed_mb = packed_mb
        self.xml_mb = xml_mb
        self.elements = elements

    def line(self):
        time_of = {tool: result[0] for tool, result in self.results.items()}
        lxml = time_of["lxml"]
        plain = f"{time_of['unpack'] / time_of['plain']:13.4f}" if "plain" in time_of else " " * 13
        # Pack holds its input and its output: its memory above the two.
        in_out_mib = (self.packed_mb + self.xml_mb) * 1e6 / 2**20
        return (f"{self.case:<20}{time_of['unpack'] / lxml:12.3f}{time_of['pack'] / lxml:10.3f}{plain}"
                f"{time_of['unpack'] / self.elements * 1e9:11.0f}{self.xml_mb / time_of['pack']:10.1f}"
                f"{self.results['unpack'][2]:12.0f}{self.results['pack'][2]:10.0f}"
                f"{self.results['pack'][2] / in_out_mib:14.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3, help="runs per measurement (default 3)")
    parser.add_argument("--sizes", type=float, nargs="+", default=[0.1, 2, 20, 200],
                        help="sizes of the flat files in MB (default 0.1 2 20 200)")
    parser.add_argument("--mb", type=float, default=20, help="size of the other shapes in MB (default 20)")
    parser.add_argument("--shapes", nargs="+", default=SHAPES[1:], choices=SHAPES[1:],
                        help="the other shapes (default all)")
    parser.add_argument("--bulk", type=int, default=5000, help="small files in the bulk case (default 5000)")
    args = parser.parse_args()
    table = Table()
    summaries = []
    for size in args.sizes:
        summaries.append(bench_case(table, f"flat {size:g} MB", [corpus_file("flat", size)], args.runs))
    for shape in args.shapes:
        summaries.append(bench_case(table, f"{shape} {args.mb:g} MB", [corpus_file(shape, args.mb)], args.runs))
    if args.bulk:
        summaries.append(bench_case(table, f"bulk {args.bulk} files", bulk_folder(args.bulk), args.runs))
    print()
    print(Summary.HEADER)
    for summary in summaries:
        print(summary.line())


if __name__ == "__main__":
    main()
