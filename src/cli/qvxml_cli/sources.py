"""Which files a run converts and where each output goes.

The command walks the named folders and names each output; everything
that needs the files themselves (whether a file is packed, whether its
output may be replaced) is left to the workers, so that planning costs a
directory listing per folder and a few string operations per file. The
conflicts between files, which no worker sees alone, are found here:
two sources with one output, and an output that is a source of the run.
"""

from __future__ import annotations

import os
import stat
from collections import defaultdict
from typing import Iterator, NamedTuple, Sequence

from .formats import XML_SUFFIX
from .outcome import Command, Job, Outcome, shown
from .outputs import STDOUT
from .temporaries import is_temporary
from .stop import Stop

STDIN = "-"


class Request(NamedTuple):
    command: Command
    sources: Sequence[str]
    output: str | None = None
    in_place: bool = False
    stdin: str | None = None  # where standard input was saved, for the source "-"


class Plan:
    def __init__(self, refused: list[Outcome] | None = None, folders: list[str] | None = None,
                 unreadable: set[int] | None = None, labels: dict[int, str] | None = None) -> None:
        self.jobs: list[Job] = []
        self.refused = refused or []  # failed or skipped before converting
        self.folders = folders or []  # the named folders, as shown
        self.unreadable = unreadable or set()  # named folders that could not be read at all
        self.labels = labels or {}  # how a job's source is shown, where not its path

    def shown(self, job: Job) -> str:
        return self.labels.get(job.number) or shown(job.source)


def wanted_in_folder(command: Command, name: str, in_place: bool) -> bool:
    """pack takes the .xml files of a folder (with --in-place, every file,
    of which it replaces those that begin as the XML unpack writes); the
    others take every file."""
    return command != "pack" or in_place or name.lower().endswith(XML_SUFFIX)


def output_name(command: Command, name: str) -> str:
    if command == "unpack":
        return name + XML_SUFFIX
    stem = name[: -len(XML_SUFFIX)] if name.lower().endswith(XML_SUFFIX) else ""
    return stem or name + ".qv"


class Walk:
    """The files under one named folder, in name order, folder by folder;
    a folder that cannot be read is a failure of its own."""

    def __init__(self, request: Request, refused: list[Outcome], stop: Stop) -> None:
        self.request, self.refused, self.stop = request, refused, stop

    def files(self, top: str) -> Iterator[tuple[str, str]]:
        """(path, path relative to `top`) of each candidate; a folder's
        relative path ends with a separator, so that joining is adding."""
        pending = [(top, "")]
        self.top_unreadable = False
        while pending and not self.stop.signal:
            folder, relative = pending.pop()
            try:
                with os.scandir(folder) as listing:
                    entries = sorted(listing, key=lambda entry: entry.name)
            except OSError as error:
                self.refused.append(Outcome(shown(folder), "failed", [f"cannot read the folder: {error.strerror}"]))
                self.top_unreadable |= folder is top
                continue
            subfolders = []
            for entry in entries:
                if is_temporary(entry.name):
                    continue
                inside = relative + entry.name
                if entry.is_dir(follow_symlinks=False):
                    subfolders.append((entry.path, inside + os.sep))
                elif self.regular(entry):
                    yield entry.path, inside
            pending += reversed(subfolders)

    def regular(self, entry: os.DirEntry[str]) -> bool:
        """Whether a folder entry is a candidate; reports the odd ones."""
        command, in_place = self.request.command, self.request.in_place
        if not wanted_in_folder(command, entry.name, in_place):
            return False
        try:
            if entry.is_file():
                return True
            status = os.stat(entry.path)
        except OSError as error:
            self.refused.append(Outcome(shown(entry.path), "failed", [error.strerror or str(error)]))
            return False
        if not stat.S_ISREG(status.st_mode):
            self.refused.append(Outcome(shown(entry.path), "skipped", ["skipped: not a regular file"]))
        return False


class Planner:
    """Names each job's output. Paths are compared by their absolute
    spelling, made once per named source and joined from there."""

    def __init__(self, request: Request, stop: Stop) -> None:
        self.request = request
        self.plan = Plan()
        self.walk = Walk(request, self.plan.refused, stop)
        out = request.output
        # With one source file, -o names the output file unless it is a folder.
        self.single = (len(request.sources) == 1 and not os.path.isdir(request.sources[0])
                       and out is not None and (out == STDOUT or not (os.path.isdir(out) or out.endswith(os.sep))))
        self.output_root = os.path.abspath(out) if out and out != STDOUT else ""
        self.taken: set[tuple[str, str | None]] = set()
        self.keys: list[tuple[str, str | None]] = []  # (source, output) of each job, absolute

    def add_named(self, source: str) -> None:
        if source == STDIN and self.request.stdin:
            self.add(self.request.stdin, "stdin", os.path.abspath(self.request.stdin), named=True, label="<stdin>")
            return
        try:
            mode = os.stat(source).st_mode
        except FileNotFoundError:
            self.fail(source, "no such file or folder")
            return
        except OSError as error:
            self.fail(source, error.strerror or str(error))
            return
        if stat.S_ISDIR(mode):
            self.add_folder(source)
        elif stat.S_ISREG(mode):
            self.add(source, os.path.basename(source), os.path.abspath(source), named=True)
        else:
            self.fail(source, "not a regular file or a folder")

    def add_folder(self, source: str) -> None:
        self.plan.folders.append(shown(source))
        folder = len(self.plan.folders) - 1
        root = os.path.join(os.path.abspath(source), "")
        for path, relative in self.walk.files(source):
            self.add(path, relative, root + relative, named=False, folder=folder)
        if self.walk.top_unreadable:
            self.plan.unreadable.add(folder)

    def fail(self, source: str, message: str) -> None:
        self.plan.refused.append(Outcome(shown(source), "failed", [message]))

    def destination(self, path: str, relative: str, key: str) -> tuple[str | None, str | None]:
        """The output of a source, and its absolute spelling."""
        request = self.request
        if request.command == "check":
            return None, None
        if request.in_place:
            return path, key
        if request.output is None:
            if path == request.stdin:
                return STDOUT, None
            folder, name = os.path.split(path)
            name = output_name(request.command, name)
            return (folder + os.sep if folder else "") + name, os.path.dirname(key) + os.sep + name
        if request.output == STDOUT:
            return STDOUT, None
        if self.single:
            return request.output, self.output_root
        folder, name = os.path.split(relative)
        mirrored = (folder + os.sep if folder else "") + output_name(request.command, name)
        return os.path.join(request.output, mirrored), self.output_root + os.sep + mirrored

    def add(self, path: str, relative: str, key: str, named: bool, folder: int = -1, label: str | None = None) -> None:
        output, output_key = self.destination(path, relative, key)
        keys = key, output_key
        if keys in self.taken:  # a file named twice is converted once
            return
        self.taken.add(keys)
        self.keys.append(keys)
        job = Job(len(self.plan.jobs), path, output, named, folder=folder)
        if label:
            self.plan.labels[job.number] = label
        self.plan.jobs.append(job)

    def without_conflicts(self) -> Plan:
        """Refuses every job whose output is the output of another job, or
        (for pack, where the name tells) a source of the run; marks the
        jobs whose output is a file of the run, for the worker to check."""
        plan, command, in_place = self.plan, self.request.command, self.request.in_place
        sources = {source for source, _ in self.keys}
        by_output: defaultdict[str, list[Job]] = defaultdict(list)
        for job, (_, output) in zip(plan.jobs, self.keys):
            if output:
                by_output[output].append(job)
        kept = Plan(refused=plan.refused, folders=plan.folders, unreadable=plan.unreadable, labels=plan.labels)
        for job, (_, output) in zip(plan.jobs, self.keys):
            others = [plan.shown(other) for other in by_output[output] if other is not job] if output else []
            if others:
                reason = f"the output {shown(job.output or '')} is also the output of {', '.join(others)}"
                kept.refused.append(Outcome(plan.shown(job), "failed", [reason]))
            elif output in sources and not in_place:
                if command == "pack":
                    reason = f"the output {shown(job.output or '')} is a source of this run; give -o or --in-place"
                    kept.refused.append(Outcome(plan.shown(job), "failed", [reason]))
                else:
                    kept.jobs.append(job._replace(guarded=True))
            else:
                kept.jobs.append(job)
        return kept


def plan(request: Request, stop: Stop) -> Plan:
    planner = Planner(request, stop)
    for source in request.sources:
        if stop.signal:
            break
        planner.add_named(source)
    return planner.without_conflicts()
