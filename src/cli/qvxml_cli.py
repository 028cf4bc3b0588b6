"""The qvxml command: converts whole directory trees between packed files
and XML text, and checks which packed files survive the XML form.

    qvxml unpack SRC... [-o OUT] [--in-place]
    qvxml pack SRC... [-o OUT] [--in-place]
    qvxml check SRC...
"""

from __future__ import annotations

import argparse
import concurrent.futures
import itertools
import os
import struct
import sys
import tempfile
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable, Iterable, Iterator, NoReturn, Sequence

if TYPE_CHECKING:
    from tqdm import tqdm

import qvxml

MAGIC = bytes.fromhex("454EA162")
XML_SUFFIX = ".xml"


@dataclass(frozen=True)
class Job:
    """One conversion: a source and where its output goes."""

    source: str
    destination: str


@dataclass
class Outcome:
    path: str
    status: str  # "converted", "skipped", "failed" or "lossy"
    messages: tuple[str, ...] = ()


def not_packed(path: str) -> Outcome | None:
    """Why the file is not taken for unpacking or checking, or None."""
    try:
        with open(path, "rb") as source:
            if source.read(4) == MAGIC:
                return None
    except OSError as error:
        return Outcome(path, "failed", (error.strerror or str(error),))
    return Outcome(path, "skipped")


def walk(sources: Sequence[str], wanted_in_folder: Callable[[str], bool]) -> Iterator[tuple[str, str]]:
    """(file, its path relative to the source it was found under)."""
    for source in sources:
        if os.path.isdir(source):
            for folder, subfolders, files in os.walk(source):
                subfolders.sort()
                for name in sorted(files):
                    path = os.path.join(folder, name)
                    if wanted_in_folder(path):
                        yield path, os.path.relpath(path, source)
        elif os.path.exists(source):
            yield source, os.path.basename(source)


def output_name(command: str, relative: str) -> str:
    if command == "unpack":
        return relative + XML_SUFFIX
    stem = relative[: -len(XML_SUFFIX)] if relative.lower().endswith(XML_SUFFIX) else relative
    return stem if stem and not stem.endswith(os.sep) else relative + ".packed"


def plan(command: str, sources: Sequence[str], out: str | None, in_place: bool) -> tuple[list[Job], list[Outcome]]:
    """The jobs of a run, and the files it skips or refuses up front."""
    wanted: Callable[[str], bool] = (lambda path: True) if command == "unpack" else (
        lambda path: path.lower().endswith(XML_SUFFIX))
    found = list(walk(sources, wanted))
    source_paths = {os.path.abspath(path) for path, _ in found}
    single_file = len(sources) == 1 and os.path.isfile(sources[0])
    jobs, refused = [], []
    for path, relative in found:
        reason = not_packed(path) if command == "unpack" else None
        if reason:
            refused.append(reason)
            continue
        if in_place:
            destination = path
        elif out is None:
            destination = os.path.join(os.path.dirname(path), output_name(command, os.path.basename(path)))
        elif single_file and not os.path.isdir(out) and not out.endswith(os.sep):
            destination = out
        else:
            destination = os.path.join(out, output_name(command, relative))
        if not in_place and os.path.abspath(destination) in source_paths:
            refused.append(Outcome(path, "failed", (f"the output {destination} is a source of this run; "
                                                    "give -o or --in-place",)))
            continue
        jobs.append(Job(path, destination))
    return jobs, refused


def new_file_mode(existing: str) -> int:
    try:
        return os.stat(existing).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def convert(command: str, job: Job) -> Outcome:
    """Converts into a temporary file beside the destination and renames it
    into place only when the conversion succeeded."""
    try:
        folder = os.path.dirname(job.destination) or "."
        os.makedirs(folder, exist_ok=True)
        handle, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(job.destination) + ".",
                                             suffix=".tmp")
        os.close(handle)
        try:
            (qvxml.unpack_file if command == "unpack" else qvxml.pack_file)(job.source, temporary)
            os.chmod(temporary, new_file_mode(job.destination))
            os.replace(temporary, job.destination)
        finally:
            if os.path.exists(temporary):
                os.unlink(temporary)
    except (RuntimeError, OSError) as error:
        return Outcome(job.source, "failed", (str(error),))
    return Outcome(job.source, "converted")


# Checking: reads the values of a packed file the way the module does, so
# that a file whose bytes do not come back can be explained value by value.

TYPE_SECTION, TYPE_STRING, TYPE_INT, TYPE_FLOAT, TYPE_BOOL, TYPE_BLOB, TYPE_ENCRYPTED_BLOB = range(7)
Value = tuple[str, int, bytes]  # element path, section type, payload


def packed_values(data: bytes) -> tuple[list[bytes], list[Value]]:
    """The names and every value (own values and leaves) in file order."""
    position = 5
    names = []
    while data[position] != 0:
        end = data.index(b"\0", position)
        names.append(data[position:end])
        position = end + 1
    values: list[Value] = []
    # Explicit stack of node records still to read: (path, offset).
    pending = [("root", position + 1)]
    while pending:
        path, at = pending.pop()
        count, own = struct.unpack_from("<HI", data, at)
        records = [struct.unpack_from("<HI", data, at + 6 + 6 * i) for i in range(count)]
        start = at + 6 + 6 * count
        values.append((path, own >> 28, data[start:start + (own & 0x0FFFFFFF)]))
        previous = own & 0x0FFFFFFF
        seen: dict[bytes, int] = {}
        nested = []
        for index, descriptor in records:
            name = names[index]
            seen[name] = seen.get(name, 0) + 1
            child = f"{path}/{name.decode(errors='backslashreplace')}" + (f"[{seen[name]}]" if seen[name] > 1 else "")
            end = descriptor & 0x0FFFFFFF
            if descriptor >> 28 == TYPE_SECTION:
                nested.append((child, start + previous))
            else:
                values.append((child, descriptor >> 28, data[start + previous:start + end]))
            previous = end
        pending.extend(reversed(nested))
    return names, values


def is_xml_name(name: bytes) -> bool:
    return bool(name) and not any(c in name for c in b" \t\r\n/>?<=&\"'!") and not name[:1].isdigit()


def int_value(payload: bytes) -> int:
    return int.from_bytes(payload, "little", signed=True)


def value_loss(original: Value, again: Value) -> str:
    _, section_type, payload = original
    if section_type == TYPE_ENCRYPTED_BLOB:
        return "an encrypted section, which unpacks as a placeholder"
    if section_type == TYPE_FLOAT and again[1] == TYPE_FLOAT:
        return "a float beyond six decimals"
    if section_type == TYPE_STRING and b"\0" in payload:
        return "a zero byte, which XML cannot hold"
    if section_type == TYPE_STRING:
        return "whitespace the XML reader trims"
    if section_type == TYPE_INT and again[1] == TYPE_INT and int_value(payload) == int_value(again[2]):
        return "an integer stored in more bytes than it needs (its value survives)"
    if section_type == TYPE_BOOL and again[1] == TYPE_BOOL:
        return "a boolean stored in other bytes than 00 or 01 (its value survives)"
    return "a value whose type the XML form changes"


def explain(data: bytes, again: bytes | None, error: str | None) -> tuple[str, ...]:
    names, values = packed_values(data)
    if again is None:
        bad = [name for name in names if not is_xml_name(name)]
        if bad:
            return tuple(f"{name.decode(errors='backslashreplace')}: a name that is not an XML name" for name in bad)
        return (f"its XML form does not pack again: {error}",)
    _, values_again = packed_values(again)
    if [v[0] for v in values] != [v[0] for v in values_again]:
        first = next((a[0] for a, b in zip(values, values_again) if a[0] != b[0]), values[-1][0])
        return (f"{first}: an element the XML form moves or drops",)
    losses = tuple(f"{a[0]}: {value_loss(a, b)}" for a, b in zip(values, values_again) if a[1:] != b[1:])
    return losses or ("names or records laid out otherwise than the packer writes them (every value survives)",)


def check(job: Job) -> Outcome:
    try:
        with open(job.source, "rb") as source:
            data = source.read()
        with tempfile.TemporaryDirectory() as scratch:
            xml, again_path = os.path.join(scratch, "file.xml"), os.path.join(scratch, "file.packed")
            qvxml.unpack_file(job.source, xml)
            try:
                qvxml.pack_file(xml, again_path)
            except RuntimeError as error:
                return Outcome(job.source, "lossy", explain(data, None, str(error)))
            with open(again_path, "rb") as result:
                again = result.read()
    except (RuntimeError, OSError) as error:
        return Outcome(job.source, "failed", (str(error),))
    if again == data:
        return Outcome(job.source, "converted")
    return Outcome(job.source, "lossy", explain(data, again, None))


# Running a batch.


def run_job(command: str, job: Job) -> Outcome:
    return check(job) if command == "check" else convert(command, job)


def ignore_interrupts() -> None:
    import signal

    # Ctrl-C reaches the whole process group; the parent decides what stops.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def outcomes(command: str, jobs: list[Job], workers: int) -> Iterator[Outcome]:
    if workers <= 1 or len(jobs) <= 1:
        for job in jobs:
            yield run_job(command, job)
        return
    with concurrent.futures.ProcessPoolExecutor(workers, initializer=ignore_interrupts) as pool:
        futures = [pool.submit(run_job, command, job) for job in jobs]
        try:
            for future in concurrent.futures.as_completed(futures):
                yield future.result()
        except BaseException:
            # Conversions under way finish (each writes a temporary file
            # first); none of the others start.
            pool.shutdown(wait=True, cancel_futures=True)
            raise


def progress(total: int, quiet: bool) -> tqdm[NoReturn]:
    from tqdm import tqdm

    return tqdm(total=total, file=sys.stderr, unit="file", disable=quiet or not sys.stderr.isatty())


def report(command: str, results: Iterable[Outcome], total: int, args: argparse.Namespace) -> dict[str, int]:
    counts = {"converted": 0, "skipped": 0, "failed": 0, "lossy": 0}
    with progress(total, args.quiet) as bar:
        for outcome in results:
            counts[outcome.status] += 1
            bar.update(1)
            if outcome.status in ("failed", "lossy"):
                for message in outcome.messages:
                    bar.write(f"{outcome.path}: {message}", file=sys.stderr)
            elif args.verbose:
                bar.write(f"{outcome.path}: {outcome.status}", file=sys.stderr)
    return counts


def summary(command: str, counts: dict[str, int]) -> str:
    if command == "check":
        return (f"{counts['converted']} come back exactly, {counts['lossy']} would change, "
                f"{counts['skipped']} skipped, {counts['failed']} failed")
    return f"{counts['converted']} converted, {counts['skipped']} skipped, {counts['failed']} failed"


def parser() -> argparse.ArgumentParser:
    main_parser = argparse.ArgumentParser(prog="qvxml", description="Convert packed QVXML files to XML text and back.")
    commands = main_parser.add_subparsers(dest="command", required=True)
    for name, text in (("unpack", "packed files to XML text (files without the packed header are skipped)"),
                       ("pack", "XML text files to packed files (in folders, the files ending in .xml)"),
                       ("check", "report packed files whose bytes or values would not survive the XML form")):
        command = commands.add_parser(name, help=text, description=text)
        command.add_argument("sources", nargs="+", metavar="SRC", help="a file, or a folder walked recursively")
        if name != "check":
            command.add_argument("-o", "--output", metavar="OUT",
                                 help="the output file (for one source file) or folder (mirrors the source tree)")
            command.add_argument("--in-place", action="store_true", help="replace each source by its conversion")
        command.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1, metavar="N",
                             help="worker processes (default: all cores)")
        command.add_argument("-q", "--quiet", action="store_true", help="print only problems")
        command.add_argument("-v", "--verbose", action="store_true", help="print every file")
    return main_parser


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    if getattr(args, "in_place", False) and args.output:
        parser().error("--in-place and -o exclude each other")
    if args.jobs < 1:
        parser().error("-j needs at least 1")
    missing = [source for source in args.sources if not os.path.exists(source)]
    if args.command == "check":
        reasons = {path: not_packed(path) for path, _ in walk(args.sources, lambda path: True)}
        jobs = [Job(path, path) for path, reason in reasons.items() if reason is None]
        early = [reason for reason in reasons.values() if reason is not None]
    else:
        jobs, early = plan(args.command, args.sources, args.output, args.in_place)
    early += [Outcome(source, "failed", ("no such file or folder",)) for source in missing]
    try:
        results = itertools.chain(early, outcomes(args.command, jobs, args.jobs))
        counts = report(args.command, results, len(early) + len(jobs), args)
    except KeyboardInterrupt:
        print("qvxml: interrupted; finished conversions are in place, no partial output is left", file=sys.stderr)
        return 130
    if not args.quiet:
        print(summary(args.command, counts), file=sys.stderr)
    return 1 if counts["failed"] or counts["lossy"] else 0


if __name__ == "__main__":
    sys.exit(main())
