"""The qvxml command: converts whole directory trees between packed files
and XML text, and checks which files would not come back exactly.

    qvxml unpack SRC... [-o OUT | --in-place] [--force]
    qvxml pack SRC... [-o OUT | --in-place] [--force] [--strict]
    qvxml check SRC... [--json]
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import shutil
import signal
import sys
import tempfile
from dataclasses import dataclass, field
from types import FrameType
from typing import TYPE_CHECKING, Any, Iterable, NoReturn, Sequence

from . import pool
from .outcome import Outcome
from .outputs import STDOUT, scratch_folder, sweep
from .sources import STDIN, Plan, Request, plan

if TYPE_CHECKING:
    from tqdm import tqdm

NOTHING = {"unpack": "nothing to unpack: no packed files in it", "pack": "nothing to pack: no .xml files in it",
           "check": "nothing to check: no packed or .xml files in it"}


class Interrupted(Exception):
    """SIGINT or SIGTERM before the conversions started."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


def raise_interrupted(number: int, frame: FrameType | None) -> NoReturn:
    raise Interrupted(number)


def version() -> str:
    from importlib import metadata

    try:
        return metadata.version("qvxml")
    except metadata.PackageNotFoundError:
        return "unknown"


class Version(argparse.Action):
    """--version, looked up only when asked for."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option: str | None = None) -> NoReturn:
        print(f"qvxml {version()}")
        parser.exit()


def parser() -> argparse.ArgumentParser:
    main_parser = argparse.ArgumentParser(prog="qvxml", description="Convert packed QVXML files to XML text and back.")
    main_parser.add_argument("--version", action=Version, nargs=0, help="print the version and exit")
    commands = main_parser.add_subparsers(dest="command", required=True)
    for name, text in (("unpack", "packed files to XML text (files without the packed header are skipped)"),
                       ("pack", "XML text files to packed files (in folders, the files ending in .xml)"),
                       ("check", "report what of packed files or XML files would not come back exactly")):
        command = commands.add_parser(name, help=text, description=text)
        command.add_argument("sources", nargs="+", metavar="SRC",
                             help="a file, a folder walked recursively, or - for standard input")
        if name == "check":
            command.add_argument("--json", action="store_true", help="print the report as JSON")
        else:
            command.add_argument("-o", "--output", metavar="OUT",
                                 help="the output file (for one source file; - for standard output) or folder "
                                      "(mirrors the source tree)")
            command.add_argument("--in-place", action="store_true", help="replace each source by its conversion")
            command.add_argument("--force", action="store_true", help="replace read-only outputs too")
        if name == "pack":
            command.add_argument("--strict", action="store_true",
                                 help="refuse a file with any text that would not come back (see check)")
        command.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1, metavar="N",
                             help="worker processes (default: all cores)")
        command.add_argument("-q", "--quiet", action="store_true", help="print only problems")
        command.add_argument("-v", "--verbose", action="store_true", help="print every file")
    return main_parser


def usage_problem(args: argparse.Namespace) -> str | None:
    output, in_place = getattr(args, "output", None), getattr(args, "in_place", False)
    if in_place and output:
        return "--in-place and -o exclude each other"
    if args.jobs < 1:
        return "-j needs at least 1"
    if STDIN in args.sources and (len(args.sources) > 1 or in_place):
        return "- (standard input) must be the only source, without --in-place"
    if output == STDOUT and (len(args.sources) > 1 or os.path.isdir(args.sources[0])):
        return "-o - takes one source file"
    to_stdout = output in (STDOUT, "/dev/stdout") or (output is None and args.sources == [STDIN])
    if args.command == "pack" and to_stdout and sys.stdout.isatty():
        return "packed output is binary: give -o FILE or redirect standard output"
    return None


def save_stdin(scratch: str) -> str:
    path = os.path.join(scratch, "stdin")
    with open(path, "wb") as saved:
        shutil.copyfileobj(sys.stdin.buffer, saved)
    return path


@dataclass
class Counts:
    by_status: dict[str, int] = field(default_factory=dict)
    nothing: bool = False  # a named source gave nothing to convert

    def add(self, outcome: Outcome) -> None:
        self.by_status[outcome.status] = self.by_status.get(outcome.status, 0) + 1
        self.nothing |= outcome.status == "skipped" and outcome.named

    def __getitem__(self, status: str) -> int:
        return self.by_status.get(status, 0)

    def summary(self, command: str) -> str:
        if command == "check":
            return (f"{self['ok']} come back exactly, {self['findings']} would change, "
                    f"{self['skipped']} skipped, {self['failed']} failed")
        warned = f" ({self['warned']} with warnings)" if self["warned"] else ""
        return (f"{self['converted'] + self['warned']} converted{warned}, {self['skipped']} skipped, "
                f"{self['failed']} failed")

    def status(self) -> int:
        return 1 if self.nothing or self["failed"] or self["warned"] or self["findings"] else 0


def progress(total: int, quiet: bool) -> tqdm[NoReturn]:
    from tqdm import tqdm

    return tqdm(total=total, file=sys.stderr, unit="file", disable=quiet or not sys.stderr.isatty())


def lines_of(outcome: Outcome, verbose: bool) -> list[str]:
    """What a run prints for one file."""
    if outcome.status in ("converted", "ok"):
        return [f"{outcome.path}: {outcome.status}"] if verbose or outcome.status == "ok" else []
    if outcome.status == "skipped" and not (verbose or outcome.named):
        return []
    return ([f"{outcome.path}: {message}" for message in outcome.messages] +
            [finding.text(outcome.path) for finding in outcome.findings])


def convert_all(args: argparse.Namespace, results: Iterable[Outcome], total: int, counts: Counts) -> None:
    with progress(total, args.quiet) as bar:
        for outcome in results:
            counts.add(outcome)
            bar.update(1)
            for line in lines_of(outcome, args.verbose):
                bar.write(line, file=sys.stderr)


def check_all(args: argparse.Namespace, results: Iterable[Outcome], total: int, counts: Counts) -> None:
    """Prints the report on standard output once every file is checked, in
    the order of the paths, whatever order the workers finish in."""
    done: list[Outcome] = []
    try:
        with progress(total, args.quiet) as bar:
            for outcome in results:
                counts.add(outcome)
                done.append(outcome)
                bar.update(1)
    finally:
        done.sort(key=lambda outcome: outcome.path)
        if args.json:
            report = {"files": [outcome.as_json() for outcome in done], "summary": counts.by_status}
            print(json.dumps(report, indent=2, ensure_ascii=False))
        else:
            for outcome in done:
                for line in lines_of(outcome, args.verbose):
                    if not (args.quiet and outcome.status == "ok"):
                        print(line)


def run(args: argparse.Namespace, scratch: str) -> int:
    with pool.Pool(args.jobs, scratch, getattr(args, "strict", False)) as workers:
        workers.warm()
        stdin = save_stdin(scratch) if args.sources == [STDIN] else None
        request = Request(args.command, args.sources, getattr(args, "output", None),
                          getattr(args, "in_place", False), getattr(args, "force", False), stdin)
        planned: Plan = plan(request)
        counts = Counts(nothing=bool(planned.empty))
        for source in planned.empty:
            print(f"{source}: {NOTHING[args.command]}", file=sys.stderr)
        total = len(planned.refused) + len(planned.jobs)
        with pool.Stop() as stop:
            results = itertools.chain(planned.refused, workers.outcomes(planned.jobs, stop))
            (check_all if args.command == "check" else convert_all)(args, results, total, counts)
    if not args.quiet:
        print(counts.summary(args.command), file=sys.stderr)
    if stop.signal:
        raise Interrupted(stop.signal)
    return counts.status()


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    problem = usage_problem(args)
    if problem:
        parser().error(problem)
    handlers = {number: signal.signal(number, raise_interrupted) for number in (signal.SIGINT, signal.SIGTERM)}
    scratch = ""
    try:
        sweep(tempfile.gettempdir())
        scratch = scratch_folder()
        return run(args, scratch)
    except Interrupted as stop:
        print("qvxml: interrupted; finished conversions are in place, no partial output is left", file=sys.stderr)
        return 128 + stop.number
    except BrokenPipeError:
        # The reader of the report went away (`qvxml check DIR | head`).
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except OSError as error:
        print(f"qvxml: {error.strerror or error}", file=sys.stderr)
        return 1
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
        for number, handler in handlers.items():
            signal.signal(number, handler)
