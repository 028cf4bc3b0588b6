"""How a worker process starts, forked from the command or in an
interpreter of its own, and ends: it holds only its own pipes and the
descriptors that outputs name, takes the signals as a new process would,
ends when the command ends, and never returns into the command."""

from __future__ import annotations

import gc
import os
import signal
import sys
from typing import Callable, Iterable, NoReturn, cast

from .outcome import Command
from .stop import default_signals
from .worker import Conversions

# The C library's prctl, loaded once: by the command before it forks its
# workers, so that a forked worker need not load it again.
_prctl: Callable[..., int] | None = None


def prctl() -> Callable[..., int]:
    global _prctl
    if _prctl is None:
        import ctypes

        _prctl = ctypes.CDLL(None).prctl
    return _prctl


def end_with_parent(parent: int) -> None:
    """Makes the kernel end this worker when the command ends, however it
    ends (Linux); elsewhere the worker ends when its job pipe closes."""
    if sys.platform.startswith("linux"):
        prctl()(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    if os.getppid() != parent:
        os._exit(1)


def boot(argv: list[str]) -> None:
    """A worker in an interpreter of its own: its pipes, the command's
    process id, the scratch folder and the run's options."""
    jobs, results, stop, parent = map(int, argv[:4])
    default_signals()  # which importing the package took, as the command's start does
    serve(jobs, results, stop, parent, argv[4], argv[5])


def forked(jobs: int, results: int, stop: int, parent: int, scratch: str, options: str, keep: set[int],
           mask: Iterable[int]) -> NoReturn:
    """A worker forked from the command, which has imported all it needs:
    it leaves the command's session, signals and descriptors as a new
    interpreter would, then serves. It never returns into the command."""
    try:
        # What the command had at the fork is never collected here, so no
        # object of the command's closes a descriptor in the worker.
        gc.freeze()
        os.setsid()
        signal.set_wakeup_fd(-1)
        default_signals()
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        close_all_but({0, 1, 2, *keep})
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.close(null)
    except BaseException:
        os._exit(1)
    serve(jobs, results, stop, parent, scratch, options)


def close_all_but(keep: set[int]) -> None:
    for name in os.listdir("/proc/self/fd"):
        if int(name) not in keep:
            try:
                os.close(int(name))
            except OSError:  # the listing's own
                pass


def serve(jobs: int, results: int, stop: int, parent: int, scratch: str, options: str) -> NoReturn:
    """The worker's life; it ends quietly, whatever ends it."""
    try:
        end_with_parent(parent)
        command, force, in_place, strict, descriptors = options.split(",")
        worker = Conversions(cast(Command, command), force == "1", in_place == "1", strict == "1", scratch)
        worker.given.update(int(number) for number in descriptors.split(":") if number)
        with open(jobs, "rb") as incoming:
            worker.serve(incoming, results, stop)
    except BaseException:
        pass
    os._exit(0)
