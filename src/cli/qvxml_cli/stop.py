"""How a run stops: SIGINT, SIGTERM and SIGHUP only raise a flag, at
every moment of the run, so that no signal can cut the command short in
the middle of its own cleanup. The loops of the run read the flag: the
first signal cancels what has not started and lets the running
conversions finish, a second one ends them. A pipe woken by each signal
lets a loop that waits on files see it at once. A signal that the
command's caller ignores (`nohup`, a shell's background job) stays
ignored. From the package's import until the run takes them, signals are
noted, and the run takes them as they came."""

from __future__ import annotations

import os
import signal
import threading
from types import FrameType

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# What the command sends a busy worker when the run stops: finish the file
# at hand, then end the batch.
WORKER_STOP = signal.SIGUSR1
# The signals that came before the run took them.
_early: list[int] = []


def note_early() -> None:
    """Notes the signals from now until a Stop takes them, leaving one
    that the caller ignores ignored."""
    for number in SIGNALS:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, lambda number, frame: _early.append(number))


def default_signals() -> None:
    """Gives the signals that the command takes their default action, but
    those that its caller ignores (in a worker, as a new process has them)."""
    for number in SIGNALS:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, signal.default_int_handler if number == signal.SIGINT else signal.SIG_DFL)


class Stop:
    def __init__(self) -> None:
        self.signal = 0  # the first signal received
        self.count = 0
        self.event = threading.Event()  # set by the first signal, for a wait that takes one
        self.wakeup, self.ring = os.pipe()
        for end in (self.wakeup, self.ring):
            os.set_blocking(end, False)
        for number in SIGNALS:
            if signal.getsignal(number) != signal.SIG_IGN:
                signal.signal(number, self.handle)
        self.previous_ring = signal.set_wakeup_fd(self.ring)
        for early in _early:
            self.handle(early, None)
        _early.clear()

    def handle(self, number: int, frame: FrameType | None) -> None:
        self.signal = self.signal or number
        self.count += 1
        # Only the first signal sets the event: a second one may arrive
        # while the first handler is inside set(), holding its lock.
        if self.count == 1:
            self.event.set()

    def drain(self) -> None:
        try:
            while os.read(self.wakeup, 512):
                pass
        except BlockingIOError:
            pass

    def status(self) -> int:
        """The exit status of a run ended by the signal."""
        return 128 + self.signal

    def close(self) -> None:
        """Closes the pipe, and holds the signals back until the process
        exits: the interpreter gives them their default action again as it
        ends, and one arriving then would end it with another status."""
        signal.set_wakeup_fd(self.previous_ring)
        os.close(self.wakeup)
        os.close(self.ring)
        if hasattr(signal, "pthread_sigmask"):
            signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
