"""What a run prints: a line for each file with a problem (and with -v
for every file), a progress line on a terminal, and the summary.

A single file or a pipe converted cleanly prints nothing; the summary
shows for folder runs, on a terminal, in watch mode or with -v, never
with -q. `check` prints its report on standard output once every file is
checked, in the order of the paths, and always its count on standard
error (unless -q)."""

from __future__ import annotations

import argparse
import sys
from collections import Counter

from .outcome import Command, Job, Outcome
from .pool import Pool
from .progress import ProgressLine
from .sources import Plan
from .stop import Stop
from .worker import Result

NOTHING = {"unpack": "nothing to unpack: no packed files in it", "pack": "nothing to pack: no .xml files in it",
           "check": "nothing to check: no packed or .xml files in it"}


class PipeClosed(Exception):
    """Standard output was closed by its reader."""


def stderr_line(line: str) -> None:
    print(line, file=sys.stderr)


class Report:
    def __init__(self, args: argparse.Namespace, stop: Stop, pool: Pool) -> None:
        self.args, self.stop = args, stop
        self.command: Command = args.command
        self.counts: Counter[str] = Counter()
        self.nothing = False  # a named source gave nothing to convert
        self.folders_named = False
        self.checked: list[Outcome] = []
        self.bar: ProgressLine | None = None
        self.told = False  # that the record of synced files cannot be kept
        self.telling: bool = args.verbose  # each file's outcome is printed
        pool.announce = self.announce
        pool.tell = self.tell

    def start(self, planned: Plan) -> None:
        """Begins a round, whose plan fills as its jobs come (`more`)."""
        self.planned = planned
        self.taken: set[int] = set()  # the named folders that gave a file to convert
        self.total = self.recorded = 0

    def more(self, jobs: list[Job]) -> None:
        """Jobs that are about to start, and what was refused meanwhile."""
        refused = self.planned.refused[self.recorded:]
        self.recorded += len(refused)
        self.total += len(jobs) + len(refused)
        if self.bar is not None:
            self.bar.grown(self.total)
        elif self.total > 1 and not self.args.quiet and sys.stderr.isatty():
            self.bar = ProgressLine(self.total, sys.stderr)
        for outcome in refused:
            self.record(outcome)

    def add(self, job: Job, result: Result) -> None:
        _, status, messages, findings = result
        if status == "closed":
            raise PipeClosed
        if status != "skipped":
            self.taken.add(job.folder)
        if status == "converted" and not self.telling and self.command != "check":
            self.counts[status] += 1  # the common case, which prints nothing
            if self.bar:
                self.bar.update(1)
            return
        self.record(Outcome(self.planned.shown(job), status, messages, findings, job.named))

    def record(self, outcome: Outcome) -> None:
        self.counts[outcome.status] += 1
        self.counts["noted"] += outcome.status == "ok" and bool(outcome.findings)
        self.nothing |= outcome.status == "skipped" and outcome.named
        if self.bar:
            self.bar.update(1)
        if self.command == "check":
            self.checked.append(outcome)
        else:
            for line in self.lines_of(outcome):
                self.write(line)

    def write(self, line: str) -> None:
        if self.bar:
            self.bar.write(line)
        else:
            stderr_line(line)

    def lines_of(self, outcome: Outcome) -> list[str]:
        verbose = self.telling
        if outcome.status in ("converted", "ok"):
            if outcome.findings and not self.args.quiet:
                return outcome.lines()  # notes of a file that comes back
            return [f"{outcome.path}: {outcome.status}"] if verbose else []
        if outcome.status in ("skipped", "current") and not (verbose or outcome.named):
            return []
        return outcome.lines()

    def tell(self, line: str) -> None:
        """A worker's line that the record of synced files cannot be kept,
        which the run prints once (the first worker's)."""
        if not self.told:
            self.told = True
            self.write(line)

    def announce(self, running: int) -> None:
        conversions = "1 running conversion" if running == 1 else f"{running} running conversions"
        self.write(f"qvxml: stopping: letting {conversions} finish; press Ctrl-C again to end them at once")

    def finish(self) -> None:
        """Ends a round: what named folders gave nothing, and check's report."""
        self.folders_named |= bool(self.planned.folders)
        for index, shown in enumerate(self.planned.folders):
            if index not in self.taken and index not in self.planned.unreadable and not self.stop.signal:
                self.nothing = True
                self.write(f"{shown}: {NOTHING[self.command]}")
        if self.bar:
            self.bar.close()
            self.bar = None
        if self.command == "check":
            self.print_check()

    def print_check(self) -> None:
        done = sorted(self.checked, key=lambda outcome: outcome.path)
        if self.args.json:
            import json

            summary = {status: self.counts[status] for status in ("ok", "findings", "refused", "skipped", "failed")}
            summary["ok_with_notes"] = self.counts["noted"]
            report = {"files": [outcome.as_json() for outcome in done], "summary": summary}
            print(json.dumps(report, indent=2, ensure_ascii=False))
            return
        for outcome in done:
            for line in self.lines_of(outcome):
                print(line)

    def summary(self) -> None:
        shown = self.command == "check" or self.args.verbose or self.folders_named or sys.stderr.isatty()
        if shown and not self.args.quiet:
            stderr_line(self.summary_line())

    def summary_line(self) -> str:
        counts = self.counts
        if self.command == "check":
            refused = f", {counts['refused']} refused" if counts["refused"] else ""
            noted = f" ({counts['noted']} with notes)" if counts["noted"] else ""
            return (f"{counts['ok']} come back exactly{noted}, {counts['findings']} would change{refused}, "
                    f"{counts['skipped']} skipped, {counts['failed']} failed")
        warned = f" ({counts['warned']} with warnings)" if counts["warned"] else ""
        current = f", {counts['current']} up to date" if counts["current"] else ""
        return (f"{counts['converted'] + counts['warned']} converted{warned}{current}, {counts['skipped']} skipped, "
                f"{counts['failed']} failed")

    def status(self) -> int:
        problems = ("failed", "warned", "findings", "refused")
        return 1 if self.nothing or any(self.counts[status] for status in problems) else 0
