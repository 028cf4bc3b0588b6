"""What a run prints: a line for each file with a problem (and with -v
for every file, in the order planned), a progress line on a terminal,
and the summary.

A single file or a pipe converted cleanly prints nothing; the summary
shows for folder runs, on a terminal, in watch mode or with -v, never
with -q. `check` prints its report on standard output once every file is
checked, in the order of the paths; the files that failed or were
skipped, as they come, and always its count on standard error (unless
-q)."""

from __future__ import annotations

import argparse
import signal
import sys
from collections import Counter, defaultdict, deque
from typing import Any

from .outcome import Command, Job, Outcome, Result, shown
from .pool import Pool
from .progress import ProgressLine
from .sources import Plan
from .stop import Stop

NOTHING = {"unpack": "nothing to unpack: no packed files in it", "pack": "nothing to pack: no .xml files in it",
           "check": "nothing to check: no packed or .xml files in it"}
PAST = {"unpack": "unpacked", "pack": "packed", "check": "checked"}
# How a second signal is asked for, by the first one.
AGAIN: dict[int, str] = {signal.SIGINT: "press Ctrl-C again", signal.SIGTERM: "send SIGTERM again",
                         signal.SIGHUP: "send SIGHUP again"}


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
        # What failed or was skipped in each named folder, as outcomes tell.
        self.tallies: defaultdict[int, Counter[str]] = defaultdict(Counter)
        self.total = self.recorded = 0
        # With -v, the jobs in the order planned, and the outcomes that
        # wait for those before them, so that files are listed in order.
        self.order: deque[int] = deque()
        self.held: dict[int, Outcome] = {}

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
        if self.in_order():
            self.order.extend(job.number for job in jobs)

    def in_order(self) -> bool:
        """Whether each file's outcome is listed in the order planned (-v;
        check lists its report in the order of the paths)."""
        return bool(self.args.verbose) and self.command != "check"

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
        outcome = Outcome(self.planned.name(job), status, messages, findings, job.named, job.folder)
        if not self.in_order():
            self.record(outcome)
            return
        self.held[job.number] = outcome
        while self.order and self.order[0] in self.held:
            self.record(self.held.pop(self.order.popleft()))

    def record(self, outcome: Outcome) -> None:
        self.counts[outcome.status] += 1
        self.counts["noted"] += outcome.status == "ok" and bool(outcome.findings)
        self.nothing |= outcome.status == "skipped" and outcome.named
        if outcome.folder >= 0 and outcome.status in ("failed", "skipped"):
            self.tallies[outcome.folder][outcome.status] += 1
        if self.bar:
            self.bar.update(1)
        if self.command == "check":
            self.checked.append(outcome)
        if self.command != "check" or outcome.status in ("failed", "skipped"):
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
            return [f"{shown(outcome.path)}: {outcome.status}"] if verbose else []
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
        again = AGAIN.get(self.stop.signal, "signal again")
        self.write(f"qvxml: stopping: letting {conversions} finish; {again} to end them at once")

    def finish(self) -> None:
        """Ends a round: the outcomes still held back (of files after one
        that the run cancelled), what named folders gave nothing, and
        check's report."""
        for number in self.order:
            if number in self.held:
                self.record(self.held.pop(number))
        self.order.clear()
        self.folders_named |= bool(self.planned.folders)
        for index, folder in enumerate(self.planned.folders):
            if index not in self.taken and index not in self.planned.unreadable and not self.stop.signal:
                self.nothing = True
                self.write(f"{folder}: {self.nothing_in(index)}")
        if self.bar:
            self.bar.close()
            self.bar = None
        if self.command == "check":
            self.print_check()

    def nothing_in(self, index: int) -> str:
        """Why a named folder gave nothing to convert: it holds no file the
        command takes, or what failed and was skipped in it (for pack, an
        .xml file may be skipped: a packed file, or with --in-place XML
        that unpack did not write)."""
        tally = self.tallies[index]
        failed, skipped = tally["failed"], tally["skipped"]
        if not failed and not (skipped and self.command == "pack"):
            return NOTHING[self.command]
        counted = ", ".join([f"{failed} failed"] * bool(failed) + [f"{skipped} skipped"] * bool(skipped))
        hint = "" if failed or self.args.verbose else " (-v says why)"
        return f"nothing {PAST[self.command]}: {counted}{hint}"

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
            if outcome.status not in ("failed", "skipped"):  # those went to standard error
                for line in self.lines_of(outcome):
                    print(line)

    def summary(self) -> None:
        wanted = self.command == "check" or self.args.verbose or self.folders_named or sys.stderr.isatty()
        if wanted and not self.args.quiet:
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
