"""Watch mode: after the first run, each source that is saved again is
converted again, with every rule of a run (an output is replaced only if
it is of the kind the command writes and its source alone changed since
they were synced, or without a record, it is older), until a signal stops
the command.

The watch is armed before the first run, so that a save made while it runs
is seen, and each file is converted once it has not changed for
`SETTLE_S`, so that a save in slow pieces is converted once, whole. A
named folder is watched with its whole tree, a named file through its own
folder alone. A watched folder that is deleted or moved away is watched
again once it is back, and what it then holds is converted."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
from typing import TYPE_CHECKING, AbstractSet, Callable, Generator, Iterable, Iterator, NamedTuple

from .outputs import STDOUT

from .sources import VERSION_CONTROL, Plan, Planner, Request, wanted_in_folder
from .stop import Stop
from .temporaries import is_temporary

if TYPE_CHECKING:
    from .report import Report

# How long a file must go unchanged before it is converted: an editor that
# saves by writing a new file and renaming it makes several changes, and a
# large file may be written in slow pieces.
SETTLE_S = 0.2
# How often the watch looks at what has changed, and whether the watched
# folders are still there.
WAKE_MS = 50
# How the watch reports a deletion (or a move away) of what it watches.
DELETED = 3

Stream = Generator[AbstractSet[tuple[int, str]], None, None]


class Named(NamedTuple):
    given: str  # as the user spelled it
    path: str  # absolute
    folder: bool


class Place(NamedTuple):
    """A folder the watch listens to: a named folder with its tree, or the
    folder of named files alone."""
    path: str
    tree: bool


class Lost(Exception):
    """The watch could not be armed again."""


def places_of(named: list[Named]) -> list[Place]:
    trees = {source.path for source in named if source.folder}
    folders = {os.path.dirname(source.path) for source in named if not source.folder} - trees
    return sorted([Place(path, True) for path in trees] + [Place(path, False) for path in folders])


def identity(path: str) -> tuple[int, int] | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


@contextlib.contextmanager
def arming() -> Iterator[None]:
    """Turns the system's refusal to watch into `Lost`."""
    try:
        yield
    except (OSError, RuntimeError) as error:
        raise Lost(str(getattr(error, "strerror", None) or error)) from error


class Listener:
    """The system's notices of changes in the watched folders."""

    def __init__(self, places: list[Place], stop: Stop) -> None:
        import watchfiles

        self.streams: list[Stream] = []
        self.identities = {place.path: identity(place.path) for place in places}
        with arming():
            for tree in (True, False):
                paths = [place.path for place in places if place.tree == tree]
                if paths:
                    self.streams.append(watchfiles.watch(
                        *paths, debounce=WAKE_MS, step=WAKE_MS, stop_event=stop.event,
                        raise_interrupt=False, yield_on_timeout=True, rust_timeout=WAKE_MS, recursive=tree))
        self.pending = [self.next(stream) for stream in self.streams]  # arms each

    def next(self, stream: Stream) -> AbstractSet[tuple[int, str]]:
        with arming():
            return next(stream, set())

    def changes(self) -> set[tuple[int, str]]:
        """What changed since the last call: at once what arming saw, then
        at most `WAKE_MS` later for each stream."""
        got, self.pending = set().union(*self.pending), []
        for stream in self.streams if not got else ():
            got |= self.next(stream)
        return got

    def broken(self, changes: AbstractSet[tuple[int, str]]) -> list[str]:
        """The watched folders that are gone or are other folders now, or
        that were reported deleted (one made again at once may have the
        number of the old one)."""
        deleted = {path for change, path in changes if change == DELETED}
        return [path for path, was in self.identities.items() if path in deleted or identity(path) != was]

    def close(self) -> None:
        for stream in self.streams:
            stream.close()


class Settling:
    """The files that changed, each due once it has gone unchanged for
    `SETTLE_S`."""

    def __init__(self) -> None:
        self.changed: dict[str, float] = {}

    def saw(self, paths: Iterable[str], now: float) -> None:
        for path in paths:
            self.changed[path] = now

    def due(self, now: float) -> list[str]:
        due = sorted(path for path, when in self.changed.items() if now - when >= SETTLE_S)
        for path in due:
            del self.changed[path]
        return due


class Watch:
    """The watch of a session, armed from its making; `written` holds the
    outputs the session has written, whose own changes are no saves."""

    def __init__(self, args: argparse.Namespace, stop: Stop, written: set[str],
                 listen: Callable[[list[Place]], Listener] | None = None,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.args, self.stop, self.written, self.clock = args, stop, written, clock
        self.named = [Named(source, os.path.abspath(source), os.path.isdir(source)) for source in args.sources]
        self.places = places_of(self.named)
        self.listen = listen or (lambda places: Listener(places, stop))
        self.listener = self.listen(self.places)
        self.settling = Settling()

    def run(self, convert: Callable[[Plan], None]) -> None:
        """Converts what is saved until a signal; raises `Lost` where the
        watch cannot go on."""
        self.say(f"qvxml: watching {', '.join(place.path for place in self.places)} for changes; Ctrl-C stops")
        try:
            while not self.stop.signal:
                changes = self.listener.changes()
                self.settling.saw((path for _, path in changes if path not in self.written), self.clock())
                if broken := self.listener.broken(changes):
                    self.rearm(broken, convert)
                    continue
                saved = self.settling.due(self.clock())
                planned = plan_saved(self.args, self.named, saved, self.stop) if saved else None
                if planned and (planned.jobs or planned.refused):
                    convert(planned)
        finally:
            self.listener.close()

    def rearm(self, broken: list[str], convert: Callable[[Plan], None]) -> None:
        """Arms the watch again once every watched folder is there, then
        converts what the folders that were gone or replaced hold."""
        self.listener.close()
        for path in broken:
            if identity(path) is None:
                self.say(f"qvxml: {path} is gone; it is watched again once it is back")
        while not self.stop.signal and any(identity(place.path) is None for place in self.places):
            self.stop.event.wait(WAKE_MS / 1000)
        self.listener = self.listen(self.places)
        if self.stop.signal:
            return
        self.say(f"qvxml: watching {', '.join(broken)} again")
        planner = Planner(Request(self.args.command, self.args.sources, self.args.output, self.args.in_place),
                          self.stop)
        for source in self.named:
            if {source.path, os.path.dirname(source.path)} & set(broken) and os.path.exists(source.path):
                for _ in planner.add_named(source.given):
                    pass
        planned = planner.without_conflicts()
        if planned.jobs or planned.refused:
            convert(planned)

    def say(self, line: str) -> None:
        if not self.args.quiet:
            print(line, file=sys.stderr)


def found_in(named: list[Named], path: str) -> Iterator[tuple[str, str, bool]]:
    """(path as the user spells it, path relative to its named folder,
    whether it was named itself) for each named source that holds `path`."""
    for given, absolute, folder in named:
        if not folder:
            if path == absolute:
                yield given, os.path.basename(given), True
            continue
        relative = os.path.relpath(path, absolute)
        if not relative.startswith(os.pardir + os.sep) and relative != os.pardir:
            yield os.path.join(given, relative), relative, False


def plan_saved(args: argparse.Namespace, named: list[Named], saved: list[str], stop: Stop) -> Plan:
    request = Request(args.command, args.sources, args.output, args.in_place)
    planner = Planner(request, stop)
    planner.single = planner.single and len(named) == 1
    for path in saved:
        if os.path.isdir(path):  # a folder moved or copied in whole
            for inner, _ in planner.walk.files(path):
                add_saved(planner, args, named, inner)
        elif os.path.isfile(path):
            add_saved(planner, args, named, path)
    return planner.without_conflicts()


def add_saved(planner: Planner, args: argparse.Namespace, named: list[Named], path: str) -> None:
    for given, relative, is_named in found_in(named, path):
        if is_named or (wanted_in_folder(args.command, os.path.basename(path), args.in_place)
                        and not passed_over(relative)):
            planner.add(given, relative, path, named=is_named)


def passed_over(relative: str) -> bool:
    """Whether a walk of the watched folder passes over the file at
    `relative`: a temporary's, or one in version control's own folder."""
    parts = relative.split(os.sep)
    return any(map(is_temporary, parts)) or not VERSION_CONTROL.isdisjoint(parts[:-1])


class Watching:
    """Watch mode's part of a run: the watch, armed before the first run so
    that a save made meanwhile is seen, and the outputs the run has written,
    whose changes are not saves."""

    def __init__(self, args: argparse.Namespace, stop: Stop) -> None:
        self.stop, self.written = stop, set[str]()
        self.watch: Watch | None = None
        try:
            self.watch = Watch(args, stop, self.written)
            self.lost = ""
        except Lost as lost:
            self.lost = str(lost)

    def run(self, first: Plan, convert: Callable[[Plan], None], report: Report) -> bool:
        """Watches until a signal; whether the watch was lost."""
        self.note(first)
        # On a terminal, each save says what was done.
        report.telling |= sys.stderr.isatty()

        def converted(planned: Plan) -> None:
            convert(planned)
            self.note(planned)

        try:
            if self.watch and not self.stop.signal:
                self.watch.run(converted)
        except Lost as lost:
            self.lost = str(lost)
        if self.lost:
            print(f"qvxml: cannot watch the sources: {self.lost}", file=sys.stderr)
        return bool(self.lost)

    def note(self, planned: Plan) -> None:
        self.written.update(os.path.abspath(job.output) for job in planned.jobs
                            if job.output and job.output != STDOUT and job.output != job.source)
