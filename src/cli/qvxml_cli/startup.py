"""How a worker process starts and ends. The command forks it, or starts
it in an interpreter of its own, and hands it its pipes and the run's
options; the worker holds only its own pipes and the descriptors that
outputs name, takes the signals as a new process would, ends when the
command ends, and never returns into the command."""

from __future__ import annotations

import gc
import os
import signal
import sys
import time
from typing import TYPE_CHECKING, Callable, Iterable, NamedTuple, NoReturn, cast

from .outcome import Command
from .stop import SIGNALS, default_signals
from .worker import Conversions

if TYPE_CHECKING:
    import subprocess

# Starts a worker in an interpreter of its own, on the same copy of the
# command as the process that starts it (the folder that holds the package
# replaces the current folder on the path).
BOOT = "import sys; sys.path[0] = sys.argv[1]; from qvxml_cli.startup import boot; boot(sys.argv[2:])"
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The longest pause between two looks at a forked worker that is ending.
LONGEST_PAUSE_SECONDS = 0.05


class Options(NamedTuple):
    command: Command
    force: bool = False
    in_place: bool = False
    strict: bool = False
    descriptors: tuple[int, ...] = ()  # the command's own that an output names, beyond 0, 1 and 2

    def argument(self) -> str:
        flags = ["1" if flag else "0" for flag in (self.force, self.in_place, self.strict)]
        return ",".join([self.command, *flags, ":".join(map(str, self.descriptors))])

    @classmethod
    def parse(cls, argument: str) -> Options:
        """The options that `argument` gives a worker."""
        command, force, in_place, strict, descriptors = argument.split(",")
        return cls(cast(Command, command), force == "1", in_place == "1", strict == "1",
                   tuple(int(number) for number in descriptors.split(":") if number))


def may_fork() -> bool:
    """Whether a worker may be forked from the command rather than started
    in a new interpreter, which costs it tens of milliseconds: on Linux,
    while the command has no thread but its own (a fork copies only the
    thread that calls it, and a lock another one held would stay taken)."""
    try:
        return sys.platform.startswith("linux") and len(os.listdir("/proc/self/task")) == 1
    except OSError:
        return False


class Forked:
    """A worker forked from the command, seen as a `subprocess.Popen`."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.returncode: int | None = None

    def kill(self) -> None:
        if self.returncode is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def wait(self, timeout: float | None = None) -> int:
        deadline = None if timeout is None else time.monotonic() + timeout
        pause = 0.0005
        while self.returncode is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.returncode = os.waitstatus_to_exitcode(status)
            elif deadline is not None and time.monotonic() > deadline:
                import subprocess

                raise subprocess.TimeoutExpired(str(self.pid), timeout or 0)
            else:
                time.sleep(pause)
                pause = min(2 * pause, LONGEST_PAUSE_SECONDS)
        return self.returncode


def fork_worker(jobs: int, results: int, stop_end: int, scratch: str, options: Options) -> Forked:
    """A worker forked from the command; the command's signals wait
    meanwhile, so that none is taken in the worker as the command's."""
    prctl()
    if options.command != "check":
        # Loaded once by the command, so that each forked worker has the
        # record of synced files' database at hand.
        import sqlite3  # noqa: F401
    try:
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    parent = os.getpid()
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        pid = os.fork()
        if pid == 0:
            forked(jobs, results, stop_end, parent, scratch, options.argument(),
                   {jobs, results, stop_end, *options.descriptors}, mask)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    return Forked(pid)


def spawn_worker(jobs: int, results: int, stop_end: int, scratch: str, options: Options) -> subprocess.Popen[bytes]:
    """A worker in an interpreter of its own."""
    import subprocess  # not at the top: a worker, which imports this module, never needs it

    # A session of its own: Ctrl-C on the terminal reaches only the
    # command, which decides what stops.
    return subprocess.Popen(
        [sys.executable, "-c", BOOT, PACKAGE_PARENT, str(jobs), str(results), str(stop_end),
         str(os.getpid()), scratch, options.argument()],
        stdin=subprocess.DEVNULL, pass_fds=(jobs, results, stop_end, *options.descriptors), start_new_session=True)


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
        run = Options.parse(options)
        worker = Conversions(run.command, run.force, run.in_place, run.strict, scratch)
        worker.given.update(run.descriptors)
        with open(jobs, "rb") as incoming:
            worker.serve(incoming, results, stop)
    except BaseException:
        pass
    os._exit(0)
