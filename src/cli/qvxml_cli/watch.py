"""Watch mode: after the first run, each source that is saved again is
converted again, with every rule of a run (an output is replaced only if
it is of the kind the command writes and its source alone changed since
they were synced, or without a record, it is older), until a signal stops
the command."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Callable, Iterator

from .temporaries import is_temporary
from .sources import Plan, Planner, Request, wanted_in_folder
from .stop import Stop

# How long a burst of changes may last before it is taken as one (an
# editor that saves by writing a new file and renaming it makes several).
DEBOUNCE_MS = 200
# How often the watch wakes without a change (the first wake says it has begun).
WAKE_MS = 200


def watch(args: argparse.Namespace, stop: Stop, convert: Callable[[Plan], None], everything: Callable[[], Plan]) -> None:
    """Converts what is saved until `stop`. Once the watch has begun, one
    more run over every source catches what was saved before it began."""
    import watchfiles

    named = [(source, os.path.abspath(source), os.path.isdir(source)) for source in args.sources]
    places = sorted({path if folder else os.path.dirname(path) for _, path, folder in named})
    begun = False
    for changes in watchfiles.watch(*places, stop_event=stop.event, debounce=DEBOUNCE_MS, raise_interrupt=False,
                                    yield_on_timeout=True, rust_timeout=WAKE_MS):
        if not begun:
            begun = True
            convert(everything())
            if not args.quiet:
                print(f"qvxml: watching {', '.join(places)} for changes; Ctrl-C stops", file=sys.stderr)
        saved = sorted({path for change, path in changes if change != watchfiles.Change.deleted})
        planned = plan_saved(args, named, saved, stop)
        if planned.jobs or planned.refused:
            convert(planned)


def found_in(named: list[tuple[str, str, bool]], path: str) -> Iterator[tuple[str, str, bool]]:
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


def plan_saved(args: argparse.Namespace, named: list[tuple[str, str, bool]], saved: list[str], stop: Stop) -> Plan:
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


def add_saved(planner: Planner, args: argparse.Namespace, named: list[tuple[str, str, bool]], path: str) -> None:
    for given, relative, is_named in found_in(named, path):
        if is_named or (wanted_in_folder(args.command, os.path.basename(path), args.in_place)
                        and not any(is_temporary(part) for part in relative.split(os.sep))):
            planner.add(given, relative, path, named=is_named)
