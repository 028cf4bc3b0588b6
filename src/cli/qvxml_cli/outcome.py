"""What one file of a run comes to, as the workers report it and the
command prints it."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any


def shown(path: str) -> str:
    """A path as messages print it: bytes that are not UTF-8 as \\xNN."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


@dataclass(frozen=True)
class Finding:
    """One thing in a file that will not come back as it stands."""

    problem: str
    element: str | None = None  # element path, e.g. "doc/LI[3]"
    line: int | None = None
    keep: str | None = None  # how to keep the text

    def text(self, path: str) -> str:
        where = path + (f":{self.line}" if self.line else "")
        keep = f"; {self.keep}" if self.keep else ""
        return ": ".join([where] + ([self.element] if self.element else []) + [self.problem + keep])

    def as_json(self) -> dict[str, Any]:
        return {"line": self.line, "element": self.element, "problem": self.problem, "keep": self.keep}


# Statuses: "converted", "warned" (converted, but something does not
# survive), "skipped" and "failed" for unpack and pack; "ok", "findings",
# "skipped" and "failed" for check.
@dataclass
class Outcome:
    path: str  # as shown in messages
    status: str
    messages: list[str] = field(default_factory=list)
    findings: list[Finding] = field(default_factory=list)
    named: bool = False  # a source named on the command line, whose skipping is always told

    def as_json(self) -> dict[str, Any]:
        return {"path": self.path, "status": self.status, "messages": self.messages,
                "findings": [finding.as_json() for finding in self.findings]}


def outcome_from_json(path: str, data: dict[str, Any]) -> Outcome:
    findings = [Finding(f["problem"], f["element"], f["line"], f["keep"]) for f in data["findings"]]
    return Outcome(path, data["status"], list(data["messages"]), findings)
