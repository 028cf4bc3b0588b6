"""Converting a tree larger than one machine on a Dask cluster: each file
converts on its own, so a bag of paths mapped to the module's functions
spreads the work over every worker, and each file's outcome comes back
as the command reports it: converted, up to date, or failed with the
module's message.

Each output goes beside its source, named as `qvxml unpack FILE` and
`qvxml pack FILE` name it, and takes its source's modification time; an
existing output is replaced, or left alone, by the command's rules where
it has no record of the pair (this recipe keeps none): one not older
than its source is up to date, and one that is not of the kind the
direction writes, or is read-only, fails. Pack packs over the previous
packed file, so that encrypted sections carry over, and fails a file in
which a value would change its type. The workers must see the paths as
the client lists them (a shared file system) and have qvxml installed;
Dask itself is needed only here, never by the module or the command."""

from __future__ import annotations

import os
from collections import Counter
from typing import TYPE_CHECKING, Iterable, Literal, NamedTuple

import qvxml

from .outcome import Direction, one_line
from .outputs import Refused, UpToDate, decide
from .sources import converted_name

if TYPE_CHECKING:
    from distributed import Client

FileStatus = Literal["converted", "up to date", "failed"]


class FileOutcome(NamedTuple):
    path: str  # the source, as given
    status: FileStatus
    message: str | None = None  # why it failed

    def line(self) -> str:
        """The outcome as the command prints it: `PATH: converted`,
        `PATH: up to date`, `PATH: message`."""
        return one_line(f"{self.path}: {self.message if self.status == 'failed' else self.status}")


def output_of(source: str, direction: Direction) -> str:
    folder, name = os.path.split(source)
    return os.path.join(folder, converted_name(direction, name))


def convert_file(source: str, direction: Direction, force: bool = False) -> FileOutcome:
    """Converts one file beside itself: what runs on a worker. `force` is
    the command's --force: an output is replaced in every case."""
    path = output_of(source, direction)
    try:
        status = os.stat(source)
        output = decide(direction, path, status, force, in_place=False)
        if direction == "unpack":
            qvxml.unpack_file(source, path)
        else:
            previous = path if output.exists else None
            qvxml.pack_file(source, path, previous=previous, keep_types=previous is not None and not force)
        if output.write == "replace":
            os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))
    except UpToDate:
        return FileOutcome(source, "up to date")
    except (Refused, RuntimeError, ValueError) as error:
        return FileOutcome(source, "failed", str(error))
    except OSError as error:
        return FileOutcome(source, "failed", error.strerror or str(error))
    return FileOutcome(source, "converted")


def convert_on_cluster(client: Client, sources: Iterable[str], direction: Direction,
                       force: bool = False) -> list[FileOutcome]:
    """Converts every source on the client's cluster; the outcomes in the
    order of the sources."""
    import dask.bag

    # Dask's bags and the client's compute carry no type annotations.
    bag = dask.bag.from_sequence(list(sources)).map(convert_file, direction, force)  # type: ignore[no-untyped-call]
    outcomes: list[FileOutcome] = client.compute(bag).result()  # type: ignore[no-untyped-call]
    return outcomes


def summary(outcomes: Iterable[FileOutcome]) -> str:
    """The counts as the command's summary gives them: `3 converted, 1 up
    to date, 1 failed` (up to date only when there is any)."""
    counts = Counter(outcome.status for outcome in outcomes)
    current = f", {counts['up to date']} up to date" if counts["up to date"] else ""
    return f"{counts['converted']} converted{current}, {counts['failed']} failed"
