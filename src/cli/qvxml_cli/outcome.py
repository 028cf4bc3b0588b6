"""One file of a run: the job the command sends a worker, and what it
comes to, as the worker reports it and the command prints it. Tuples all,
so that they pickle fast and the workers import little."""

from __future__ import annotations

import base64
import os
from typing import TYPE_CHECKING, Any, Literal, NamedTuple, Sequence

if TYPE_CHECKING:
    import qvxml

# What a run does, and the direction of one module conversion.
Command = Literal["unpack", "pack", "check"]
Direction = Literal["unpack", "pack"]

# "converted", "warned" (converted, but something does not survive),
# "current" (the output is up to date), "skipped" and "failed" for unpack
# and pack; "ok", "findings", "refused" (the packer refuses the XML),
# "skipped" and "failed" for check; "closed" when standard output was
# closed by its reader.
Status = Literal["converted", "warned", "current", "skipped", "failed", "ok", "findings", "refused", "closed"]

# Control characters print escaped, so that one message stays one line.
_ESCAPES = {code: f"\\x{code:02x}" for code in [*range(0x20), 0x7F]}
_ESCAPES.update({ord("\n"): "\\n", ord("\r"): "\\r", ord("\t"): "\\t"})
_ESCAPES.update({code: f"\\u{code:04x}" for code in range(0x80, 0xA0)})


def one_line(text: str) -> str:
    return text.translate(_ESCAPES)


def shown(path: str) -> str:
    """A path as messages print it: a backslash doubled, bytes that are not
    UTF-8 as \\xNN, control characters escaped, so that two names never
    print alike (a backslash is never part of a longer UTF-8 character)."""
    return one_line(os.fsencode(path).replace(b"\\", b"\\\\").decode("utf-8", "backslashreplace"))


def name_as_json(path: str) -> dict[str, str]:
    """A name as the JSON report carries it: `path`, the name itself when
    it is UTF-8 text; otherwise `path` as messages print it and
    `path_bytes`, the name's bytes in base64."""
    data = os.fsencode(path)
    try:
        return {"path": data.decode("utf-8")}
    except UnicodeDecodeError:
        return {"path": shown(path), "path_bytes": base64.b64encode(data).decode("ascii")}


class ConversionError(Exception):
    """The module refused a conversion, with its message; `error` is the
    module's exception, whose attributes say which file and why."""

    def __init__(self, message: str, error: qvxml.Error | None = None) -> None:
        super().__init__(message)
        self.error = error


class MalformedXml(ConversionError):
    """The packer refused its source as XML that is not well formed."""


class TypesChanged(ConversionError):
    """Packing over the previous packed file would change the type of
    values: (place, old type, new type) of each, in document order."""

    def __init__(self, message: str, changes: Sequence[tuple[str, str, str]]) -> None:
        super().__init__(message)
        self.changes = list(changes)


class Job(NamedTuple):
    """One file to convert."""

    number: int  # its place in the run
    source: str  # the file read
    output: str | None  # None for check; "-" for standard output
    named: bool  # named on the command line, not found in a folder
    # Where the output is a file of the run: why it is refused if it turns
    # out to be a source (the worker looks).
    guarded: str = ""
    folder: int = -1  # the named folder it was found in
    size: int = 0  # the source's size as planned, by which work is shared out


class Finding(NamedTuple):
    """One thing in a file that will not come back as it stands."""

    problem: str
    element: str | None = None  # element path, e.g. "doc/LI[3]"
    line: int | None = None
    keep: str | None = None  # how to keep the text, or what to do
    # Only for information, not a loss: the value comes back the same and
    # of the same type, written otherwise (`2.5` as `2.500000`).
    information: bool = False

    def text(self, path: str) -> str:
        where = path + (f":{self.line}" if self.line else "")
        keep = f"; {self.keep}" if self.keep else ""
        parts = [where] + ["note"] * self.information + ([self.element] if self.element else [])
        return one_line(": ".join(parts + [self.problem + keep]))

    def as_json(self) -> dict[str, Any]:
        return {"line": self.line, "element": self.element, "problem": self.problem, "keep": self.keep,
                "information": self.information}


# What a worker reports of one job: its number, status, messages and findings.
Result = tuple[int, Status, list[str], list[Finding]]


def losses(findings: Sequence[Finding]) -> list[Finding]:
    """The findings of what does not come back, without those only for
    information."""
    return [finding for finding in findings if not finding.information]


class Outcome(NamedTuple):
    path: str  # the file's name as given (or a label: <stdin>)
    status: Status
    messages: Sequence[str] = ()
    findings: Sequence[Finding] = ()
    named: bool = False  # named on the command line: its skipping is always told
    folder: int = -1  # the named folder it was found in, where a file that failed or was skipped in it tells

    def lines(self) -> list[str]:
        path = shown(self.path)
        return ([one_line(f"{path}: {message}") for message in self.messages] +
                [finding.text(path) for finding in self.findings])

    def as_json(self) -> dict[str, Any]:
        return {**name_as_json(self.path), "status": self.status, "messages": list(self.messages),
                "findings": [finding.as_json() for finding in self.findings]}
