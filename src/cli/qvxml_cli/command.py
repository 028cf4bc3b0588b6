"""The qvxml command: converts whole directory trees between packed files
and XML text, and checks which files would not come back exactly.

    qvxml unpack SRC... [-o OUT | --in-place] [--force] [--watch]
    qvxml pack SRC... [-o OUT | --in-place] [--force] [--strict] [--watch]
    qvxml check SRC... [--json]
    qvxml textconv FILE
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import selectors
import sys
import tempfile
import textwrap
from typing import Any, Callable, Iterable, Iterator, NoReturn, Sequence, TypeVar

from . import INTERRUPTED
from .outputs import STDOUT, named_descriptor
from .pool import Pool
from .startup import Options
from .report import PipeClosed, Report
from .outcome import Job, shown
from .sources import STDIN, Plan, Request, plan, planning
from .stop import Stop
from .temporaries import Scratch, sweep
from .textconv import textconv
from .watch import Watching

OUTPUTS = """\
where outputs go:
  Without -o, each output goes beside its source: unpack writes NAME.xml,
  pack writes NAME without .xml (a named file without it: NAME.qv). With one
  source file, -o names the output file (-o -: standard output); otherwise
  -o names a folder under which each named folder's tree is mirrored.
  --in-place replaces each source by its conversion.

which outputs are replaced:
  An existing output is replaced only if it is what the command writes (a
  packed file for pack, XML for unpack), and then as the record of the pairs
  qvxml synced says: what each file held when qvxml last wrote or read it,
  kept in $XDG_STATE_HOME/qvxml (or ~/.local/state/qvxml) by the files' real
  paths. By their contents since then:
    only the source changed   converted
    only the output changed   up to date: the edit waits for the other command
    both changed              refused, both kept: --force takes the source's
                              side, the other command with --force the other's
    neither changed           up to date
  Without a record of the pair (the first run, a moved or copied tree), an
  output older than its source is replaced and a newer one is up to date.
  Outputs take their source's modification time. --force replaces in every
  case.

"""
STATUS = """\
exit status:
  0  everything converted or was up to date (check: everything comes back)
  1  a file failed, was refused or converted with a warning, a named file
     was skipped or a named folder gave nothing (check: a file would change)
  2  usage error
  129, 130, 143  stopped by SIGHUP, SIGINT (Ctrl-C) or SIGTERM
  141  standard output was closed by its reader
"""
# Each subcommand's help shows its own; the command's, all of them.
EXAMPLES = {
    "unpack": ["qvxml unpack game/data -o xml      every packed file under game/data, as XML under xml/",
               "qvxml unpack scene.qv -o - | less  XML on standard output"],
    "pack": ["qvxml pack xml -o game/data        every .xml file under xml/, packed again",
             "qvxml pack --watch xml -o game/data  packs each XML file again as soon as it is saved"],
    "check": ["qvxml check game/data xml          what would not come back exactly"],
}


def examples(*commands: str) -> str:
    return "\nexamples:\n" + "".join(f"  {line}\n" for command in commands for line in EXAMPLES[command])

# The endings by which -o names a file, not a folder to create.
FILE_SUFFIXES = (".xml", ".qv")

T = TypeVar("T")

HELP = {"unpack": "packed files to XML text (files without the packed header are skipped)",
        "pack": "XML text files to packed files (in folders, the files ending in .xml)",
        "check": "report what of packed files or XML files would not come back exactly"}
TEXTCONV = ("print a file's text for the diffs of git: a packed file's XML, or one line saying what the file is; "
            "exits 0 for every file")
TEXTCONV_EPILOG = """for git (see the README):
  echo '*.qv diff=qvxml' >> .gitattributes
  git config diff.qvxml.textconv "qvxml textconv"
"""


IN_PLACE = {"unpack": "replace each source by its conversion, unless its XML would lose what it holds (encrypted "
                      "sections, strings the XML reader collapses, sections without children)",
            "pack": "replace each source by its conversion, unless a text of it would not come back (see check)"}
# Watch mode's library is an extra of the package, which the module never needs.
WATCH_MISSING = 'qvxml: --watch needs the watchfiles package; install it with: python -m pip install "qvxml[watch]"'
FORCE = {"unpack": "; with --in-place, unpack a file even if its XML would lose what it holds",
         "pack": "; pack a value whose type would change from the packed file's; with --in-place, pack a file even "
                 "if a text of it would not come back"}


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


def available_cores() -> int:
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def parsers() -> tuple[argparse.ArgumentParser, dict[str, argparse.ArgumentParser]]:
    main_parser = argparse.ArgumentParser(prog="qvxml", description="Convert packed QVXML files to XML text and back.",
                                          epilog=OUTPUTS + STATUS + examples(*EXAMPLES),
                                          formatter_class=argparse.RawDescriptionHelpFormatter)
    main_parser.add_argument("--version", action=Version, nargs=0, help="print the version and exit")
    commands = main_parser.add_subparsers(dest="command", required=True)
    subparsers = {name: add_command(commands, name) for name in HELP}
    subparsers["textconv"] = commands.add_parser("textconv", help=TEXTCONV, description=textwrap.fill(TEXTCONV),
                                                 epilog=TEXTCONV_EPILOG,
                                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    subparsers["textconv"].add_argument("file", metavar="FILE", help="the file (git passes one path)")
    return main_parser, subparsers


def add_command(commands: Any, name: str) -> argparse.ArgumentParser:
    command: argparse.ArgumentParser = commands.add_parser(
        name, help=HELP[name], description=HELP[name],
        epilog=("" if name == "check" else OUTPUTS) + STATUS + examples(name),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("sources", nargs="+", metavar="SRC",
                         help="a file, a folder walked recursively, or - for standard input")
    if name == "check":
        command.add_argument("--json", action="store_true", help="print the report as JSON")
    else:
        command.add_argument("-o", "--output", metavar="OUT",
                             help="the output file (for one source file; - for standard output) or folder "
                                  "(mirrors the source tree); without it, outputs go beside their sources")
        command.add_argument("--in-place", action="store_true", help=IN_PLACE[name])
        command.add_argument("--force", action="store_true",
                             help="replace outputs in every case: up to date, changed on both sides, read-only, "
                                  "or not of the kind the command writes" + FORCE.get(name, ""))
        command.add_argument("--watch", action="store_true",
                             help="after converting, convert each source again whenever it is saved, until Ctrl-C "
                                  '(needs the extra qvxml[watch])')
    if name == "pack":
        command.add_argument("--strict", action="store_true",
                             help="refuse a file that would lose a value, a type, a text, a comment or a name "
                                  "(see check)")
    command.add_argument("-j", "--jobs", type=int, default=available_cores(), metavar="N",
                         help="at most N worker processes (default: the cores this process may use); a small run "
                              "starts fewer, one for each 16 files or 1 MiB of sources")
    loudness = command.add_mutually_exclusive_group()
    loudness.add_argument("-q", "--quiet", action="store_true", help="print only problems")
    loudness.add_argument("-v", "--verbose", action="store_true", help="print every file")
    return command


def usage_problem(args: argparse.Namespace) -> str | None:
    output, in_place = getattr(args, "output", None), getattr(args, "in_place", False)
    if in_place and output:
        return "--in-place and -o exclude each other"
    if args.jobs < 1:
        return "-j needs at least 1"
    if STDIN in args.sources and (len(args.sources) > 1 or in_place or getattr(args, "watch", False)):
        return "- (standard input) must be the only source, without --in-place or --watch"
    if getattr(args, "watch", False) and output and named_descriptor(output) is not None:
        return "--watch writes files: give -o a file or folder, not a descriptor"
    several = len(args.sources) > 1 or os.path.isdir(args.sources[0])
    if output == STDOUT and several:
        return "-o - takes one source file"
    if output and several and os.path.exists(output) and not os.path.isdir(output):
        return f"-o {output} is a file; with a folder or several sources, -o names a folder"
    if output and several and not os.path.isdir(output) and output.lower().endswith(FILE_SUFFIXES):
        return f"-o {output} names a file; with a folder or several sources, -o names a folder"
    to_stdout = output in (STDOUT, "/dev/stdout") or (output is None and args.sources == [STDIN])
    if args.command == "pack" and to_stdout and sys.stdout.isatty():
        return "packed output is binary: give -o FILE or redirect standard output"
    return None


class Unsaved(Exception):
    """Standard input could not be saved to scratch."""


def save_stdin(scratch: str, stop: Stop) -> str:
    """Standard input, saved to a file; a signal stops the wait for it (a
    file or device, which never makes one wait, is read as it is)."""
    path = os.path.join(scratch, "stdin")
    source = sys.stdin.buffer.fileno()
    with selectors.DefaultSelector() as selector, SavedInput(path) as saved:
        try:
            selector.register(source, selectors.EVENT_READ)
            selector.register(stop.wakeup, selectors.EVENT_READ)
            waits = True
        except PermissionError:
            waits = False
        while not stop.signal:
            if not waits or any(key.fd == source for key, _ in selector.select()):
                chunk = os.read(source, 1 << 20)
                if not chunk:
                    break
                saved.write(chunk)
    return path


class SavedInput:
    """A file in scratch that standard input is saved to; a failure to
    write it (no space left) raises Unsaved, naming the temporary folder."""

    def __init__(self, path: str) -> None:
        self.path = path

    def __enter__(self) -> SavedInput:
        self.file = self.guarded(lambda: open(self.path, "wb", buffering=0))
        return self

    def write(self, chunk: bytes) -> None:
        view = memoryview(chunk)
        while view:
            view = view[self.guarded(lambda: self.file.write(view)):]

    def __exit__(self, *exception: object) -> None:
        self.file.close()

    def guarded(self, write: Callable[[], T]) -> T:
        try:
            return write()
        except OSError as error:
            folder = shown(os.path.dirname(os.path.dirname(self.path)))
            raise Unsaved(f"standard input cannot be saved in {folder} (the temporary folder; TMPDIR names another): "
                          f"{error.strerror or error}") from None


def own_descriptors(output: str | None) -> tuple[int, ...]:
    """The descriptor beyond the standard ones that the output names, if
    it is open."""
    descriptor = named_descriptor(output) if output else None
    if descriptor is None or descriptor <= 2:
        return ()
    try:
        os.fstat(descriptor)
    except OSError:
        return ()
    return (descriptor,)


def request_of(args: argparse.Namespace, stdin: str | None) -> Request:
    return Request(args.command, args.sources, getattr(args, "output", None), getattr(args, "in_place", False), stdin,
                   sizes=args.jobs > 1)


def fed(planned: Plan, chunks: Iterable[list[Job]], report: Report, swept: set[str]) -> Iterator[list[Job]]:
    """Each chunk of a round's jobs, once the report has what was refused
    while it was planned, and the folders its outputs go to are rid of
    what runs that are gone left there (each folder once in a session)."""
    for jobs in chunks:
        for folder in planned.output_folders - swept:
            sweep(folder)
            swept.add(folder)
        report.more(jobs)
        yield jobs


def convert(pool: Pool, report: Report, planned: Plan, chunks: Iterable[list[Job]], swept: set[str]) -> None:
    report.start(planned)
    for job, result in pool.outcomes(fed(planned, chunks, report, swept)):
        report.add(job, result)
    report.finish()


def run(args: argparse.Namespace, scratch: str, stop: Stop) -> int:
    options = Options(args.command, getattr(args, "force", False), getattr(args, "in_place", False),
                      getattr(args, "strict", False), own_descriptors(getattr(args, "output", None)))
    with Pool(args.jobs, scratch, options, stop) as pool:
        # One source file needs one worker; a folder, as many as the run may have.
        pool.warm(1 if len(args.sources) == 1 and not os.path.isdir(args.sources[0]) else args.jobs)
        stdin = save_stdin(scratch, stop) if args.sources == [STDIN] else None
        if stop.signal:
            return 0
        report = Report(args, stop, pool)
        swept: set[str] = set()
        watching = Watching(args, stop) if getattr(args, "watch", False) else None  # armed before the first run
        first, chunks = planning(request_of(args, stdin), stop)
        convert(pool, report, first, chunks, swept)
        lost = watching.run(first, lambda planned: convert(pool, report, planned, [planned.jobs], swept),
                            report) if watching else False
    report.summary()
    return max(report.status(), int(lost))


def main(argv: Sequence[str] | None, stop: Stop) -> int:
    main_parser, subparsers = parsers()
    args = main_parser.parse_args(argv)
    problem = None if args.command == "textconv" else usage_problem(args)
    if problem:
        subparsers[args.command].error(problem)
    if getattr(args, "watch", False) and importlib.util.find_spec("watchfiles") is None:
        say(WATCH_MISSING)
        return 2
    scratch, status = None, 0
    try:
        if not stop.signal:
            sweep(tempfile.gettempdir(), scratch=True)
            scratch = Scratch()
            status = textconv(args.file, scratch.path) if args.command == "textconv" else run(args, scratch.path, stop)
    except (BrokenPipeError, PipeClosed):
        # The reader of standard output went away (`qvxml unpack -o - x | head`).
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 141
    except Unsaved as error:
        say(f"qvxml: {error}")
        status = 1
    except OSError as error:
        say(f"qvxml: {error.strerror or error}")
        status = 1
    finally:
        if scratch:
            scratch.remove()
        stop.close()
    if stop.signal and status != 141:
        say(INTERRUPTED)
        return stop.status()
    return status


def say(line: str) -> None:
    try:
        print(line, file=sys.stderr)
    except OSError:
        pass
