"""Benchmarks the qvxml command, as a user runs it, against the plain
in-process loop it wraps, on many small files and on a few large ones.

For each corpus and direction it times whole processes, start-up
included, as medians of several runs taken in turns (one run of every
row, then the next), so that a machine whose load changes meanwhile
weighs on every row alike:
- loop: one Python process calling qvxml.unpack_file (or pack_file) on
  every file, one after the other;
- ceiling N: N such processes started together, each over every N-th
  file: what the machine itself gives N cores, without the command;
- qvxml -j N: the command into a new folder, for N = 1, 2, 4, ... up to
  the cores this process may use.
"x loop" is the run's time over the loop's; "speedup" the loop's time
over the ceiling's, or the time of -j 1 over that of -j N, and "per core"
that speedup over N; "of ceiling" is the command's speedup over the
ceiling's at the same N; "parent ms/file" is the CPU time of the
command's own process (its workers not counted) per file. The load
averages of the machine are printed before and after each direction.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench  # noqa: E402
import corpus  # noqa: E402

LOOP = """
import os, sys, qvxml
command, out, sources = sys.argv[1], sys.argv[2], sys.argv[3:]
convert = qvxml.unpack_file if command == "unpack" else qvxml.pack_file
for source in sources:
    convert(source, os.path.join(out, os.path.basename(source) + ".out"))
"""

# The command in a process of its own that reports its own CPU time.
COMMAND = """
import resource, sys, qvxml_cli
status = qvxml_cli.main(sys.argv[1:])
usage = resource.getrusage(resource.RUSAGE_SELF)
print(usage.ru_utime + usage.ru_stime)
sys.exit(status)
"""


def timed(argv):
    start = time.perf_counter()
    result = subprocess.run(argv, check=True, capture_output=True, text=True)
    return time.perf_counter() - start, result.stdout


def together(argvs):
    """The wall time of processes started together, until the last ends."""
    start = time.perf_counter()
    processes = [subprocess.Popen(argv, stdout=subprocess.DEVNULL) for argv in argvs]
    if any(process.wait() for process in processes):
        raise RuntimeError("a loop failed")
    return time.perf_counter() - start


class Row:
    """One row of the table: how to run it into a folder, and its runs."""

    def __init__(self, tool, jobs, run):
        self.tool, self.jobs, self.run = tool, jobs, run
        self.walls, self.cpus = [], []

    def measure(self, scratch):
        out = os.path.join(scratch, "out")
        os.makedirs(out)
        wall, cpu = self.run(out)
        self.walls.append(wall)
        self.cpus.append(cpu)
        shutil.rmtree(out)

    @property
    def wall(self):
        return statistics.median(self.walls)

    @property
    def cpu(self):
        return statistics.median(self.cpus)


def job_counts():
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    counts, count = [], 1
    while count < cores:
        counts.append(count)
        count *= 2
    return counts + [cores]


def big_folder(count, megabytes):
    folder = os.path.join(bench.CORPUS, f"big-{count}x{megabytes:g}MB")
    if not os.path.isdir(folder):
        one = bench.corpus_file("flat", megabytes)
        os.makedirs(folder + ".part", exist_ok=True)
        for number in range(count):
            shutil.copyfile(one, os.path.join(folder + ".part", f"big{number:02}.qv"))
        os.replace(folder + ".part", folder)
    return folder


def xml_folder(folder, scratch):
    """The XML of every packed file of `folder`, written by the module."""
    sources = sorted(os.path.join(folder, name) for name in os.listdir(folder))
    xml = os.path.join(scratch, "xml")
    os.makedirs(xml)
    xml_files = bench.unpack_all(sources, xml)
    return xml, xml_files


def loop_row(command, files, jobs):
    def run(out):
        parts = [files[part::jobs] for part in range(jobs)]
        return together([[sys.executable, "-c", LOOP, command, out, *part] for part in parts]), 0.0
    return Row("loop" if jobs == 1 else f"ceiling {jobs}", jobs, run)


def command_row(command, folder, jobs):
    def run(out):
        wall, printed = timed([sys.executable, "-c", COMMAND, command, folder, "-o", out, "-q", "-j", str(jobs)])
        return wall, float(printed) if printed.strip() else 0.0
    return Row(f"-j {jobs}", jobs, run)


def load():
    return " ".join(f"{average:.1f}" for average in os.getloadavg())


def bench_direction(case, command, folder, files, runs, scratch, counts):
    loops = [loop_row(command, files, jobs) for jobs in counts]
    commands = [command_row(command, folder, jobs) for jobs in counts]
    print(f"# {case}, {command}: load averages before {load()}", flush=True)
    for _ in range(runs):
        for row in loops + commands:
            row.measure(scratch)
    print(f"# {case}, {command}: load averages after {load()}")
    loop = loops[0].wall
    for row in loops:
        speedup = loop / row.wall
        extra = f"{speedup:>9.2f}{speedup / row.jobs:>10.2f}" if row.jobs > 1 else ""
        print(f"{case:<24}{command:<8}{row.tool:<12}{row.wall:>9.3f}{len(files) / row.wall:>10.0f}"
              f"{row.wall / loop:>9.2f}{extra}")
    single = commands[0].wall
    for row, ceiling in zip(commands, loops):
        speedup = single / row.wall
        of_ceiling = f"{speedup / (loop / ceiling.wall):>12.2f}" if row.jobs > 1 else f"{'':>12}"
        print(f"{case:<24}{command:<8}{row.tool:<12}{row.wall:>9.3f}{len(files) / row.wall:>10.0f}"
              f"{row.wall / loop:>9.2f}{speedup:>9.2f}{speedup / row.jobs:>10.2f}{of_ceiling}"
              f"{row.cpu * 1000 / len(files):>16.3f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bulk", type=int, default=5000, help="small files (default 5000; 0 leaves them out)")
    parser.add_argument("--big", type=int, default=20, help="large files (default 20; 0 leaves them out)")
    parser.add_argument("--mb", type=float, default=20, help="size of each large file in MB (default 20)")
    parser.add_argument("--runs", type=int, default=3, help="runs per measurement (default 3)")
    parser.add_argument("--scratch", default=bench.CORPUS,
                        help="where the outputs go (default: beside the corpus; /dev/shm takes the disk out)")
    parser.add_argument("--jobs", type=lambda text: [int(n) for n in text.split(",")],
                        help="the values of N, from 1 (default: 1, 2, 4, ... up to the cores this process may use)")
    args = parser.parse_args()
    counts = args.jobs or job_counts()
    print(f"{'case':<24}{'command':<8}{'tool':<12}{'s':>9}{'files/s':>10}{'x loop':>9}{'speedup':>9}"
          f"{'per core':>10}{'of ceiling':>12}{'parent ms/file':>16}")
    corpora = []
    if args.bulk:
        corpora.append((f"{args.bulk} files of 2-20 KB", os.path.dirname(bench.bulk_folder(args.bulk)[0])))
    if args.big:
        corpora.append((f"{args.big} files of {args.mb:g} MB", big_folder(args.big, args.mb)))
    for case, folder in corpora:
        with tempfile.TemporaryDirectory(dir=args.scratch) as scratch:
            files = sorted(os.path.join(folder, name) for name in os.listdir(folder))
            bench_direction(case, "unpack", folder, files, args.runs, scratch, counts)
            xml, xml_files = xml_folder(folder, scratch)
            bench_direction(case, "pack", xml, xml_files, args.runs, scratch, counts)


if __name__ == "__main__":
    main()
