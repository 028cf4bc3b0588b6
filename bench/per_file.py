"""The wall time the command takes per file, start-up left out, for
several installations side by side (for example the build before a
change and the build after it):

    python bench/per_file.py unpack FOLDER old=/path/to/old/python new=.venv/bin/python

Each round runs every installation over FOLDER and over a folder of its
first file alone, one after the other, so that a machine whose load
changes meanwhile weighs on each alike; a file's time is the median run
over FOLDER less the median run over one file, over the files but one.
With `--without-record` each installation also runs with the record of
synced files turned off (its state folder is a file), which tells what
the record costs. Outputs go to a new folder in /dev/shm each run.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("command", choices=["unpack", "pack"])
    parser.add_argument("folder", help="the sources: a folder of small files")
    parser.add_argument("builds", nargs="+", metavar="NAME=PYTHON", help="an installation's interpreter")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--without-record", action="store_true")
    return parser.parse_args()


def one_file_folder(folder, work):
    """A folder holding FOLDER's first file alone."""
    one = os.path.join(work, "one")
    os.mkdir(one)
    first = sorted(os.listdir(folder))[0]
    shutil.copy2(os.path.join(folder, first), one)
    return one


def variants(args, work):
    """(label, interpreter, state folder) for each run asked for."""
    found = []
    off = os.path.join(work, "no-record")
    open(off, "w").close()
    for build in args.builds:
        name, python = build.split("=", 1)
        found.append((name, python, os.path.join(work, "state-" + name)))
        if args.without_record:
            found.append((name + " without the record", python, off))
    return found


def run_once(command, python, state, sources):
    output = tempfile.mkdtemp(dir="/dev/shm", prefix="per-file-")
    environment = dict(os.environ, XDG_STATE_HOME=state)
    # Without the record, the run says so once, as it should: not shown.
    said = subprocess.DEVNULL if os.path.isfile(state) else None
    try:
        start = time.perf_counter()
        subprocess.run([python, "-m", "qvxml_cli", command, sources, "-o", os.path.join(output, "out"), "-j", "1",
                        "-q"], env=environment, check=True, stderr=said)
        return time.perf_counter() - start
    finally:
        shutil.rmtree(output)


def main():
    args = arguments()
    count = len(os.listdir(args.folder))
    with tempfile.TemporaryDirectory() as work:
        one = one_file_folder(args.folder, work)
        runs = variants(args, work)
        times = {(label, sources): [] for label, _, _ in runs for sources in (args.folder, one)}
        for _ in range(args.rounds):
            for label, python, state in runs:
                for sources in (args.folder, one):
                    times[label, sources].append(run_once(args.command, python, state, sources))
    for label, _, _ in runs:
        many, single = statistics.median(times[label, args.folder]), statistics.median(times[label, one])
        print(f"{args.command} {label}: {(many - single) / (count - 1) * 1e6:.1f} µs per file, "
              f"{single * 1e3:.0f} ms for one file")


if __name__ == "__main__":
    main()
