"""The qvxml command: converts whole directory trees between packed files
and XML text, and checks which files would not come back exactly."""

from __future__ import annotations

from typing import Sequence


def main(argv: Sequence[str] | None = None) -> int:
    # The signals are taken first, so that no moment of the run, its
    # start-up included, ends it with a traceback.
    from .stop import Stop

    stop = Stop()
    # Imported here, so that a worker process loads only what it runs.
    from .command import main as run_command

    return run_command(argv, stop)
