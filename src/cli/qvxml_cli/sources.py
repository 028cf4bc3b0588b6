"""Which files a run converts and where each output goes.

The command walks the named folders and names each output; everything
that needs the files themselves (whether a file is packed, whether its
output may be replaced) is left to the workers, so that planning costs a
directory listing per folder, and a few string operations and the size
(by which the work is shared out) per file. The
conflicts between files, which no worker sees alone, are found here:
two sources with one output, and an output that is a source of the run.
"""

from __future__ import annotations

import errno
import operator
import os
import stat
from collections import Counter
from typing import Callable, Iterator, NamedTuple, Optional, Sequence

from .formats import XML_SUFFIX
from .outcome import Command, Job, Outcome, shown
from .outputs import STDOUT
from .temporaries import is_temporary
from .stop import Stop

STDIN = "-"
# How a symbolic link whose target is missing fails to open (an editor's
# lock link `.#a.xml` points to nothing on purpose): in a folder it is
# skipped, as tree tools skip it; named, it fails.
DANGLING = {errno.ENOENT, errno.ENOTDIR, errno.ELOOP}
# Why pack passes over a file of a folder (with --in-place, it takes every file).
NOT_XML_NAME = "skipped: its name does not end in .xml"
BY_NAME = operator.attrgetter("name")
# The folders in which version control keeps its own data: never the
# user's files, and a tree kept in version control has one at its top.
VERSION_CONTROL = frozenset({".git", ".hg", ".svn", ".bzr"})


class Request(NamedTuple):
    command: Command
    sources: Sequence[str]
    output: str | None = None
    in_place: bool = False
    stdin: str | None = None  # where standard input was saved, for the source "-"
    sizes: bool = True  # whether the files' sizes are wanted (to share the work out among several workers)


class Plan:
    """What a planner has found so far."""

    def __init__(self) -> None:
        self.jobs: list[Job] = []  # those settled
        self.refused: list[Outcome] = []  # failed or skipped before converting
        self.folders: list[str] = []  # the named folders, as shown
        self.unreadable: set[int] = set()  # named folders that could not be read at all
        self.labels: dict[int, str] = {}  # the name a job goes by, where not its source (<stdin>)
        self.output_folders: set[str] = set()  # the folders that outputs go to, as spelled

    def name(self, job: Job) -> str:
        """The name a job's outcome goes by: its source, or its label."""
        return self.labels.get(job.number) or job.source


def wanted_in_folder(command: Command, name: str, in_place: bool) -> bool:
    """pack takes the .xml files of a folder (with --in-place, every file,
    of which it replaces those that begin as the XML unpack writes); the
    others take every file."""
    return command != "pack" or in_place or name.lower().endswith(XML_SUFFIX)


def converted_name(command: Command, name: str) -> str:
    """The name of the file that a source named `name` converts to: NAME.xml
    for unpack; NAME for NAME.xml, else NAME.qv, for pack."""
    if command == "unpack":
        return name + XML_SUFFIX
    stem = name[: -len(XML_SUFFIX)] if name.lower().endswith(XML_SUFFIX) else ""
    return stem or name + ".qv"


class Walk:
    """The files under one named folder, in name order, folder by folder;
    a folder that cannot be read is a failure of its own."""

    def __init__(self, request: Request, refused: list[Outcome], stop: Stop) -> None:
        self.request, self.refused, self.stop = request, refused, stop

    def folders(self, top: str, index: int = -1) -> Iterator[tuple[str, str, list[tuple[str, int]]]]:
        """(folder, its path relative to `top`, the names and sizes of its
        candidate files) of each folder, the folder's files before its
        subfolders; both paths end with a separator, so that joining is
        adding. What fails is noted as of the named folder `index`."""
        pending = [(top, "")]
        self.top_unreadable = False
        while pending and not self.stop.signal:
            folder, relative = pending.pop()
            try:
                with os.scandir(folder) as listing:
                    entries = sorted(listing, key=BY_NAME)
            except OSError as error:
                reason = f"cannot read the folder: {error.strerror}"
                self.refused.append(Outcome(folder, "failed", [reason], folder=index))
                self.top_unreadable |= folder is top
                continue
            subfolders: list[tuple[str, str]] = []
            names: list[tuple[str, int]] = []
            for entry in entries:
                if is_temporary(entry.name):
                    continue
                if entry.is_dir(follow_symlinks=False):
                    if entry.name not in VERSION_CONTROL:
                        subfolders.append((entry.path, relative + entry.name + os.sep))
                elif self.regular(entry, index):
                    names.append((entry.name, size_of(entry) if self.request.sizes else 0))
            yield os.path.join(folder, ""), relative, names
            pending += reversed(subfolders)

    def files(self, top: str) -> Iterator[tuple[str, str]]:
        """(path, path relative to `top`) of each candidate."""
        for folder, relative, names in self.folders(top):
            for name, _ in names:
                yield folder + name, relative + name

    def regular(self, entry: os.DirEntry[str], index: int) -> bool:
        """Whether a folder entry is a candidate; reports the others."""
        command, in_place = self.request.command, self.request.in_place
        if not wanted_in_folder(command, entry.name, in_place):
            self.refused.append(Outcome(entry.path, "skipped", [NOT_XML_NAME]))
            return False
        try:
            if entry.is_file():
                return True
            status = os.stat(entry.path)
        except OSError as error:
            if entry.is_symlink() and error.errno in DANGLING:
                self.refused.append(Outcome(entry.path, "skipped", ["skipped: a symbolic link to nothing"], folder=index))
            else:
                self.refused.append(Outcome(entry.path, "failed", [error.strerror or str(error)], folder=index))
            return False
        if not stat.S_ISREG(status.st_mode):
            self.refused.append(Outcome(entry.path, "skipped", ["skipped: not a regular file"]))
        return False


def size_of(entry: os.DirEntry[str]) -> int:
    """The size of a folder's file, by which the run shares its work out;
    0 for one that went meanwhile, whose worker then reports it."""
    try:
        return entry.stat().st_size
    except OSError:
        return 0


# A job as planned, with the absolute spellings of its source and output,
# by which conflicts are found.
Found = tuple[Job, str, Optional[str]]


Naming = Callable[[str], tuple[Optional[str], Optional[str]]]


def by_folder(request: Request) -> bool:
    """Whether the conflicts of a run are all among the files of one
    folder, so that each folder's jobs can start as soon as it is listed:
    where outputs have no names of their own (check, --in-place), and for
    one named source whose outputs go beside their sources, or into a
    mirror of its tree that neither holds it nor lies within it."""
    if request.command == "check" or request.in_place:
        return True
    if len(request.sources) != 1:
        return False
    if request.output is None or request.output == STDOUT:
        return True
    root, out = os.path.join(os.path.abspath(request.sources[0]), ""), os.path.join(os.path.abspath(request.output), "")
    return not (out.startswith(root) or root.startswith(out))


class Planner:
    """Names each job's output. Paths are compared by their absolute
    spelling, made once per folder and joined from there."""

    def __init__(self, request: Request, stop: Stop) -> None:
        self.request, self.stop = request, stop
        self.plan = Plan()
        self.walk = Walk(request, self.plan.refused, stop)
        out = request.output
        # With one source file, -o names the output file unless it is a folder.
        self.single = (len(request.sources) == 1 and not os.path.isdir(request.sources[0])
                       and out is not None and (out == STDOUT or not (os.path.isdir(out) or out.endswith(os.sep))))
        self.output_root = os.path.abspath(out) if out and out != STDOUT else ""
        self.taken: set[tuple[str, str | None]] = set()
        self.found: list[Found] = []  # planned since the last settling

    def chunks(self) -> Iterator[list[Job]]:
        """The jobs of the run, folder by folder where `by_folder` allows,
        otherwise all together once every source is planned."""
        each_folder = by_folder(self.request)
        for source in self.request.sources:
            if self.stop.signal:
                break
            for _ in self.add_named(source):
                if each_folder:
                    yield self.settle()
        yield self.settle()

    def add_named(self, source: str) -> Iterator[None]:
        """Plans a named source; yields after each folder it lists."""
        if source == STDIN and self.request.stdin:
            stdin = self.request.stdin
            output = STDOUT if self.request.output is None else None
            self.add(stdin, "stdin", os.path.abspath(stdin), named=True, label="<stdin>", output=output)
            return
        try:
            status = os.stat(source)
        except FileNotFoundError:
            self.fail(source, "no such file or folder")
            return
        except OSError as error:
            self.fail(source, error.strerror or str(error))
            return
        if stat.S_ISDIR(status.st_mode):
            yield from self.add_folder(source)
        elif stat.S_ISREG(status.st_mode):
            self.add(source, os.path.basename(source), os.path.abspath(source), named=True, size=status.st_size)
        else:
            self.fail(source, "not a regular file or a folder")

    def add_folder(self, source: str) -> Iterator[None]:
        self.plan.folders.append(shown(source))
        index = len(self.plan.folders) - 1
        root = os.path.join(os.path.abspath(source), "")
        for folder, relative, names in self.walk.folders(source, index):
            key_folder = root + relative
            naming = self.naming(folder, relative, key_folder)
            for name, size in names:
                self.add_one(folder + name, key_folder + name, naming(name), False, index, size)
            yield
        if self.walk.top_unreadable:
            self.plan.unreadable.add(index)

    def fail(self, source: str, message: str) -> None:
        self.plan.refused.append(Outcome(source, "failed", [message]))

    def naming(self, folder: str, relative: str, key_folder: str) -> Naming:
        """How the outputs of the files in one folder are named from their
        names, as spelled and absolute: `folder` is the folder as spelled,
        `relative` its path under the named folder and `key_folder` its
        absolute spelling, each empty or ending with a separator. Notes the
        folder the outputs go to, for the sweep of what runs left there."""
        request = self.request
        if request.command == "check":
            return lambda name: (None, None)
        if request.in_place:
            self.plan.output_folders.add(folder or ".")
            return lambda name: (folder + name, key_folder + name)
        if request.output == STDOUT:
            return lambda name: (STDOUT, None)
        if self.single:
            single = request.output, self.output_root
            self.plan.output_folders.add(os.path.dirname(self.output_root))
            return lambda name: single
        if request.output is None:
            spelled, absolute = folder, key_folder
        else:
            spelled, absolute = os.path.join(request.output, relative), self.output_root + os.sep + relative
        self.plan.output_folders.add(spelled or ".")
        command = request.command

        def named(name: str) -> tuple[str | None, str | None]:
            output = converted_name(command, name)
            return spelled + output, absolute + output

        return named

    def add(self, path: str, relative: str, key: str, named: bool, folder: int = -1, label: str | None = None,
            output: str | None = None, size: int = 0) -> None:
        """Plans one file; `output` overrides where a source of standard
        input goes."""
        def folder_of(spelled: str) -> str:
            return os.path.join(os.path.dirname(spelled), "")

        if output:
            destination: tuple[str | None, str | None] = output, None
        else:
            destination = self.naming(folder_of(path), folder_of(relative), folder_of(key))(os.path.basename(path))
        job = self.add_one(path, key, destination, named, folder, size)
        if job and label:
            self.plan.labels[job.number] = label

    def add_one(self, path: str, key: str, destination: tuple[str | None, str | None], named: bool,
                folder: int, size: int = 0) -> Job | None:
        keys = key, destination[1]
        if keys in self.taken:  # a file named twice is converted once
            return None
        self.taken.add(keys)
        job = Job(len(self.taken) - 1, path, destination[0], named, folder=folder, size=size)
        self.found.append((job, key, destination[1]))
        return job

    def settle(self) -> list[Job]:
        """The jobs planned since the last settling, without those whose
        output is the output of another job, or (for pack, where the name
        tells) a source of the run, which are refused; marks the jobs whose
        output is a file of the run, for the worker to check."""
        found, self.found = self.found, []
        command, in_place, plan = self.request.command, self.request.in_place, self.plan
        sources = {key for _, key, _ in found}
        outputs = Counter(output for _, _, output in found if output)
        kept = []
        for job, key, output in found:
            if output and outputs[output] > 1:
                others = [shown(plan.name(other)) for other, _, same in found if same == output and other is not job]
                reason = f"the output {shown(job.output or '')} is also the output of {', '.join(others)}"
                plan.refused.append(Outcome(plan.name(job), "failed", [reason], folder=job.folder))
            elif output in sources and not in_place:
                reason = self.source_as_output(job, key, output)
                if command == "pack":
                    plan.refused.append(Outcome(plan.name(job), "failed", [reason], folder=job.folder))
                else:
                    kept.append(job._replace(guarded=reason))
            else:
                kept.append(job)
        plan.jobs += kept
        return kept

    def source_as_output(self, job: Job, key: str, output: str) -> str:
        """Why a job whose output is a source of the run is refused."""
        name = shown(job.output or "")
        if output == key:
            return f"the output {name} is the source itself; --in-place replaces a file by its conversion"
        if self.request.output is None:
            return f"the output {name} is a source of this run; give -o or --in-place"
        return f"the output {name} is a source of this run; give -o a folder apart from the sources, or --in-place"

    def without_conflicts(self) -> Plan:
        """The plan of every file added, its conflicts settled."""
        self.settle()
        return self.plan


def planning(request: Request, stop: Stop) -> tuple[Plan, Iterator[list[Job]]]:
    """The plan of a run, which fills as its jobs come."""
    planner = Planner(request, stop)
    return planner.plan, planner.chunks()


def plan(request: Request, stop: Stop) -> Plan:
    planned, chunks = planning(request, stop)
    for _ in chunks:
        pass
    return planned
