"""Which files a run converts and where each output goes.

Sources are regular files (or symbolic links to them), named or found in
folders walked recursively; a file is a source of the run only if the run
takes it, so the outputs of the other direction and the files it skips
never stand in the way of an output. Every conflict is found here, before
anything is converted.
"""

from __future__ import annotations

import json
import os
import stat
from collections import defaultdict
from dataclasses import dataclass, field
from typing import Iterator, Sequence

from .outcome import Outcome, shown
from .outputs import STDOUT, Output, Refused, is_temporary, output_for

MAGIC = bytes.fromhex("454EA162")
XML_SUFFIX = ".xml"
STDIN = "-"
NOT_PACKED = "skipped: not a packed file (it does not begin with the packed header)"


@dataclass(frozen=True)
class Job:
    command: str  # "unpack", "pack" or "check"
    source: str  # the file read
    path: str  # the source as messages show it
    output: Output | None = None  # None for check
    packed: bool = True  # for check: a packed file, else XML text


@dataclass
class Plan:
    jobs: list[Job] = field(default_factory=list)
    refused: list[Outcome] = field(default_factory=list)  # failed or skipped up front
    empty: list[str] = field(default_factory=list)  # named folders that gave nothing
    sources: set[tuple[int, int]] = field(default_factory=set)  # device and inode of each job's source


@dataclass(frozen=True)
class Request:
    command: str
    sources: Sequence[str]
    output: str | None = None
    in_place: bool = False
    force: bool = False
    stdin: str | None = None  # where standard input was saved, for the source "-"


def task_message(job: Job, temporary: str | None) -> bytes:
    """A job as the line that a worker reads."""
    fields = dict(vars(job), output=vars(job.output) if job.output else None)
    return json.dumps({"job": fields, "temporary": temporary}).encode() + b"\n"


def task_from(line: bytes) -> tuple[Job, str | None]:
    task = json.loads(line)
    output = task["job"].pop("output")
    return Job(**task["job"], output=Output(**output) if output else None), task["temporary"]


def is_packed(path: str) -> bool:
    with open(path, "rb") as source:
        return source.read(4) == MAGIC


def wanted_in_folder(command: str, name: str) -> bool:
    return command != "pack" or name.lower().endswith(XML_SUFFIX)


def folder_files(folder: str, command: str) -> Iterator[tuple[str, str]]:
    """(path, path relative to `folder`) of the candidates, in name order."""
    for here, subfolders, files in os.walk(folder):
        subfolders[:] = sorted(name for name in subfolders if not is_temporary(name))
        for name in sorted(files):
            if not is_temporary(name) and wanted_in_folder(command, name):
                path = os.path.join(here, name)
                yield path, os.path.relpath(path, folder)


def output_name(command: str, relative: str) -> str:
    if command == "unpack":
        return relative + XML_SUFFIX
    stem = relative[: -len(XML_SUFFIX)] if relative.lower().endswith(XML_SUFFIX) else ""
    return stem if stem and not stem.endswith(os.sep) else relative + ".qv"


def destination(request: Request, path: str, relative: str, single: bool) -> str:
    out = request.output
    if request.in_place:
        return path
    if out is None:
        return STDOUT if path == request.stdin else os.path.join(os.path.dirname(path),
                                                                   output_name(request.command, relative))
    if out == STDOUT or (single and not os.path.isdir(out) and not out.endswith(os.sep)):
        return out
    return os.path.join(out, output_name(request.command, relative))


class Planner:
    def __init__(self, request: Request) -> None:
        self.request = request
        self.plan = Plan()
        self.single = len(request.sources) == 1 and not os.path.isdir(request.sources[0])
        self.taken: set[tuple[tuple[int, int], str]] = set()

    def add_named(self, source: str) -> None:
        if source == STDIN and self.request.stdin:
            self.add(self.request.stdin, "stdin", "<stdin>", named=True)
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
            taken = [self.add(path, relative, shown(path), named=False)
                     for path, relative in folder_files(source, self.request.command)]
            if not any(taken):
                self.plan.empty.append(shown(source))
        elif stat.S_ISREG(mode):
            self.add(source, os.path.basename(source), shown(source), named=True)
        else:
            self.fail(source, "not a regular file or a folder")

    def fail(self, source: str, message: str) -> None:
        self.plan.refused.append(Outcome(shown(source), "failed", [message]))

    def add(self, path: str, relative: str, name: str, named: bool) -> bool:
        """Plans one file; True if it becomes a job."""
        command = self.request.command
        try:
            status = os.stat(path)
            if not named and not stat.S_ISREG(status.st_mode):
                self.plan.refused.append(Outcome(name, "skipped", ["skipped: not a regular file"]))
                return False
            packed = is_packed(path) if command != "pack" else False
        except OSError as error:
            self.plan.refused.append(Outcome(name, "failed", [error.strerror or str(error)]))
            return False
        if command == "unpack" and not packed:
            self.plan.refused.append(Outcome(name, "skipped", [NOT_PACKED], named=named))
            return False
        if command == "check" and not packed and not named and not path.lower().endswith(XML_SUFFIX):
            self.plan.refused.append(Outcome(name, "skipped", ["skipped: neither a packed file nor .xml"]))
            return False
        source = status.st_dev, status.st_ino
        self.plan.sources.add(source)
        if command == "check":
            self.plan.jobs.append(Job(command, path, name, packed=packed))
            return True
        try:
            output = output_for(destination(self.request, path, relative, self.single), self.request.force)
        except Refused as refusal:
            self.plan.refused.append(Outcome(name, "failed", [str(refusal)]))
            return True
        if (source, output.target) not in self.taken:  # a file named twice is converted once
            self.taken.add((source, output.target))
            self.plan.jobs.append(Job(command, path, name, output))
        return True


def without_conflicts(plan: Plan, in_place: bool) -> Plan:
    """Refuses every job whose output is a source of the run or the output
    of another job."""
    by_output: defaultdict[str, list[Job]] = defaultdict(list)
    for job in plan.jobs:
        if job.output and job.output.write != "stdout":
            by_output[job.output.target].append(job)
    kept = Plan(refused=plan.refused, empty=plan.empty, sources=plan.sources)
    for job in plan.jobs:
        reason = conflict(job, plan.sources, by_output, in_place)
        if reason:
            kept.refused.append(Outcome(job.path, "failed", [reason]))
        else:
            kept.jobs.append(job)
    return kept


def identity(path: str) -> tuple[int, int] | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def conflict(job: Job, sources: set[tuple[int, int]], by_output: dict[str, list[Job]], in_place: bool) -> str | None:
    if not job.output or job.output.write == "stdout":
        return None
    others = [other.path for other in by_output[job.output.target] if other is not job]
    if others:
        return f"the output {job.output.shown} is also the output of {', '.join(others)}"
    if not in_place and identity(job.output.target) in sources:
        return f"the output {job.output.shown} is a source of this run; give -o or --in-place"
    return None


def plan(request: Request) -> Plan:
    planner = Planner(request)
    for source in request.sources:
        planner.add_named(source)
    return without_conflicts(planner.plan, request.in_place)
