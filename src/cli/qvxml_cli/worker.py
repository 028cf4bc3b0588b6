"""A worker process: runs the conversions that the command sends it, one
at a time, so that a conversion that crashes takes only its own file.

Jobs arrive as JSON lines on one pipe and outcomes leave on another; the
worker's standard output and error are the command's, so an output
written through to standard output reaches it. The module's notices on
standard error are captured per conversion and reported as warnings of
that file.
"""

from __future__ import annotations

import contextlib
import json
import os
import signal
import sys
import tempfile
from typing import IO, Callable, Iterator

import qvxml

from . import xmlcheck
from .outcome import Finding, Outcome, shown as shown_path
from .outputs import Output, install, remove
from .sources import Job, task_from

ENCRYPTED_NOTICE = "unsupported section TYPE_ENCRYPTED_BLOB!"


class ConversionError(Exception):
    """The module refused a conversion; the message names the paths as the
    user gave them."""


def end_with_parent(parent: int) -> None:
    """Makes the kernel end this worker when the command ends, however it
    ends (Linux); elsewhere the worker ends when its job pipe closes."""
    if sys.platform.startswith("linux"):
        import ctypes

        ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    if os.getppid() != parent:
        os._exit(1)


def serve(jobs: str, results: str, parent: str, scratch: str, strict: str) -> None:
    end_with_parent(int(parent))
    worker = Worker(tempfile.mkdtemp(dir=scratch), strict == "strict")
    with open(int(jobs), "rb") as incoming, open(int(results), "wb") as outgoing:
        for line in incoming:
            outcome = worker.perform(*task_from(line))
            outgoing.write(json.dumps(outcome.as_json()).encode() + b"\n")
            outgoing.flush()


def warnings_from(notices: list[str]) -> list[str]:
    encrypted = notices.count(ENCRYPTED_NOTICE)
    others = [line for line in notices if line.strip() and line != ENCRYPTED_NOTICE]
    if not encrypted:
        return others
    sections = "1 encrypted section, which unpacks" if encrypted == 1 else f"{encrypted} encrypted sections, which unpack"
    return [f"{sections} as a placeholder"] + others


class Notices:
    """What the module writes on standard error during one call."""

    def __init__(self, folder: str) -> None:
        self.file: IO[bytes] = tempfile.TemporaryFile(dir=folder)

    @contextlib.contextmanager
    def captured(self) -> Iterator[list[str]]:
        lines: list[str] = []
        sys.stderr.flush()
        self.file.seek(0)
        self.file.truncate()
        saved = os.dup(2)
        os.dup2(self.file.fileno(), 2)
        try:
            yield lines
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            self.file.seek(0)
            lines += self.file.read().decode(errors="backslashreplace").splitlines()


class Worker:
    def __init__(self, scratch: str, strict: bool) -> None:
        self.scratch = scratch
        self.strict = strict
        self.notices = Notices(scratch)

    def perform(self, job: Job, temporary: str | None) -> Outcome:
        try:
            if job.command == "check":
                return self.check(job)
            assert job.output and temporary
            return self.convert(job, job.output, temporary)
        except ConversionError as error:
            return Outcome(job.path, "failed", [str(error)])
        except OSError as error:
            return Outcome(job.path, "failed", [error.strerror or str(error)])
        except Exception as error:  # any fault of one file is that file's failure
            return Outcome(job.path, "failed", [f"the conversion failed: {error!r}"])
        finally:
            for name in os.listdir(self.scratch):
                if name.startswith("check-"):
                    remove(os.path.join(self.scratch, name))

    def scratch_file(self, name: str) -> str:
        return os.path.join(self.scratch, "check-" + name)

    def module_path(self, path: str, shown: str, names: dict[str, str]) -> str:
        """A path that the module can take: one that is not UTF-8 is reached
        through a symbolic link of its own."""
        try:
            path.encode("utf-8")
        except UnicodeEncodeError:
            alias = os.path.join(self.scratch, f"alias-{len(names)}")
            os.symlink(os.path.abspath(path), alias)
            path = alias
        names[path] = shown
        return path

    def call(self, command: str, source: tuple[str, str], destination: tuple[str, str]) -> list[str]:
        """Runs one module conversion of (path, shown name) pairs; returns the
        warnings, raises ConversionError."""
        convert: Callable[[str, str], bool] = qvxml.unpack_file if command == "unpack" else qvxml.pack_file
        names: dict[str, str] = {}
        try:
            paths = self.module_path(*source, names), self.module_path(*destination, names)
            with self.notices.captured() as notices:
                convert(*paths)
        except RuntimeError as error:
            message = str(error)
            for path in sorted(names, key=len, reverse=True):
                message = message.replace(path, names[path])
            raise ConversionError(message) from None
        finally:
            for path in names:
                if os.path.basename(path).startswith("alias-"):
                    remove(path)
        return warnings_from(notices)

    def convert(self, job: Job, output: Output, temporary: str) -> Outcome:
        try:
            if self.strict and job.command == "pack":
                findings = self.xml_findings(job.source, temporary, output.shown)
                if findings:
                    remove(temporary)
                    return Outcome(job.path, "failed", ["not packed (--strict), since a text would not come back:"],
                                   findings)
                warnings: list[str] = []
            else:
                warnings = self.call(job.command, (job.source, job.path), (temporary, output.shown))
            try:
                install(output, temporary)
            except OSError as error:
                raise ConversionError(f"{output.shown}: {error.strerror}") from None
        except BaseException:
            remove(temporary)
            raise
        return Outcome(job.path, "warned" if warnings else "converted", warnings)

    def check(self, job: Job) -> Outcome:
        if job.packed:
            findings = self.packed_findings(job)
        else:
            findings = self.xml_findings(job.source, self.scratch_file("packed"), "its packed form")
        return Outcome(job.path, "findings" if findings else "ok", findings=findings)

    def packed_findings(self, job: Job) -> list[Finding]:
        xml, again, back = self.scratch_file("xml"), self.scratch_file("again"), self.scratch_file("back")
        warnings = self.call("unpack", (job.source, job.path), (xml, "its XML form"))
        try:
            self.call("pack", (xml, "its XML form"), (again, "the packed file"))
        except ConversionError as error:
            return [Finding(f"its XML form does not pack again: {error}")]
        if read(again) == read(job.source):
            return []
        self.call("unpack", (again, "the packed file"), (back, "its XML form"))
        encrypted = any(warning.endswith("as a placeholder") for warning in warnings)
        return xmlcheck.packed_findings(read(xml), read(back), encrypted)

    def xml_findings(self, source: str, packed: str, shown: str) -> list[Finding]:
        """Packs `source` into `packed` and says what does not come back."""
        data = read(source)
        findings = xmlcheck.encoding_findings(data)
        try:
            self.call("pack", (source, shown_path(source)), (packed, shown))
        except ConversionError as error:
            return findings + xmlcheck.refusal_findings(data, str(error), self.packs)
        back = self.scratch_file("back")
        self.call("unpack", (packed, shown), (back, "its XML form"))
        return findings + xmlcheck.value_findings(data, read(back))

    def packs(self, document: bytes) -> bool:
        probe = self.scratch_file("probe.xml")
        with open(probe, "wb") as file:
            file.write(document)
        try:
            self.call("pack", (probe, probe), (self.scratch_file("probe.qv"), "probe"))
        except ConversionError:
            return False
        return True


def read(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read()
