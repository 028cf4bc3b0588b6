"""The worker processes of a run, and how a run stops.

Every conversion runs in a worker process, also with one job at a time,
so a conversion that crashes fails its own file and the batch goes on
with a new worker. SIGINT and SIGTERM only raise a flag that the loop
reads: the first cancels what has not started and lets the running
conversions finish, a second one ends them and removes their temporary
files. The loop knows every temporary file it handed out, so nothing is
left behind by a worker that died.
"""

from __future__ import annotations

import json
import os
import selectors
import signal
import subprocess
import sys
from collections import deque
from types import FrameType, TracebackType
from typing import Iterator

from .outcome import Outcome, outcome_from_json
from .outputs import remove, sweep, temporary_in
from .sources import Job, task_message

# Starts a worker on the same copy of the command as the process that
# starts it (the folder that holds the package replaces the current
# folder on the path).
BOOT = "import sys; sys.path[0] = sys.argv[1]; from qvxml_cli.worker import serve; serve(*sys.argv[2:])"
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Stop:
    """SIGINT and SIGTERM while it is entered: a flag, and a pipe that wakes
    the loop."""

    def __init__(self) -> None:
        self.signal = 0
        self.count = 0
        self.wakeup, self.ring = os.pipe()
        for end in (self.wakeup, self.ring):
            os.set_blocking(end, False)

    def __enter__(self) -> Stop:
        self.handlers = {number: signal.signal(number, self.handle) for number in (signal.SIGINT, signal.SIGTERM)}
        self.previous_ring = signal.set_wakeup_fd(self.ring)
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        signal.set_wakeup_fd(self.previous_ring)
        for number, handler in self.handlers.items():
            signal.signal(number, handler)
        os.close(self.wakeup)
        os.close(self.ring)

    def handle(self, number: int, frame: FrameType | None) -> None:
        self.signal = self.signal or number
        self.count += 1

    def drain(self) -> None:
        try:
            while os.read(self.wakeup, 512):
                pass
        except BlockingIOError:
            pass


def crash_message(returncode: int) -> str:
    if returncode < 0:
        return f"the conversion crashed (signal {-returncode})"
    return f"the conversion ended its worker (exit status {returncode})"


def write_all(descriptor: int, data: bytes) -> None:
    while data:
        data = data[os.write(descriptor, data):]


class Worker:
    """One worker process, seen from the command."""

    def __init__(self, scratch: str, strict: bool) -> None:
        jobs, self.jobs = os.pipe()
        self.results, results = os.pipe()
        try:
            # A session of its own: Ctrl-C on the terminal reaches only the
            # command, which decides what stops.
            self.process = subprocess.Popen(
                [sys.executable, "-c", BOOT, PACKAGE_PARENT, str(jobs), str(results), str(os.getpid()), scratch,
                 "strict" if strict else "plain"],
                stdin=subprocess.DEVNULL, pass_fds=(jobs, results), start_new_session=True)
        except BaseException:
            os.close(self.jobs)
            os.close(self.results)
            raise
        finally:
            os.close(jobs)
            os.close(results)
        self.received = bytearray()
        self.job: Job | None = None
        self.temporary: str | None = None
        self.killed = False

    def send(self, job: Job, temporary: str | None) -> bool:
        """False if the worker has gone meanwhile."""
        try:
            write_all(self.jobs, task_message(job, temporary))
        except BrokenPipeError:
            return False
        self.job, self.temporary = job, temporary
        return True

    def receive(self) -> Outcome | None:
        """The outcome once its line is complete; raises EOFError when the
        worker has died."""
        chunk = os.read(self.results, 1 << 16)
        if not chunk:
            raise EOFError
        self.received += chunk
        line, end, rest = self.received.partition(b"\n")
        if not end or not self.job:
            return None
        self.received = bytearray(rest)
        outcome = outcome_from_json(self.job.path, json.loads(line))
        self.job = self.temporary = None
        return outcome

    def kill(self) -> None:
        if not self.killed:
            self.killed = True
            self.process.kill()

    def bury(self) -> Outcome | None:
        """Ends the worker; the failure of the file it was converting, if any."""
        os.close(self.jobs)
        os.close(self.results)
        returncode = self.process.wait()
        remove(self.temporary)
        if self.job and not self.killed:
            return Outcome(self.job.path, "failed", [crash_message(returncode)])
        return None


class Pool:
    """The workers of a run; a context that ends them all."""

    def __init__(self, size: int, scratch: str, strict: bool) -> None:
        self.size, self.scratch, self.strict = size, scratch, strict
        self.workers: list[Worker] = []
        self.swept: set[str] = set()
        self.selector = selectors.DefaultSelector()

    def __enter__(self) -> Pool:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        for worker in self.workers:
            if worker.job:
                worker.kill()
            self.selector.unregister(worker.results)
            worker.bury()
        self.workers.clear()
        self.selector.close()

    def warm(self) -> None:
        """Starts the first worker, while the command plans the run."""
        try:
            self.idle_worker()
        except OSError:
            pass

    def idle_worker(self) -> Worker | None:
        """A worker without a job, a new one while there are fewer than
        the size; raises OSError if none can be started."""
        idle = next((worker for worker in self.workers if not worker.job), None)
        if idle is None and len(self.workers) < self.size:
            try:
                idle = Worker(self.scratch, self.strict)
            except OSError:
                if self.workers:
                    return None
                raise
            self.workers.append(idle)
            self.selector.register(idle.results, selectors.EVENT_READ, idle)
        return idle

    def retire(self, worker: Worker) -> Outcome | None:
        self.selector.unregister(worker.results)
        self.workers.remove(worker)
        return worker.bury()

    def prepare(self, job: Job) -> str | None:
        """The temporary file that the job writes; raises OSError."""
        if job.output is None:
            return None
        folder = os.path.dirname(job.output.target) if job.output.write == "replace" else self.scratch
        if folder not in self.swept:
            os.makedirs(folder, exist_ok=True)
            sweep(folder)
            self.swept.add(folder)
        return temporary_in(folder)

    def dispatch(self, pending: deque[Job]) -> Iterator[Outcome]:
        while pending:
            try:
                worker = self.idle_worker()
            except OSError as error:
                yield Outcome(pending.popleft().path, "failed", [f"no worker process starts: {error.strerror}"])
                continue
            if worker is None:
                return
            job = pending.popleft()
            try:
                temporary = self.prepare(job)
            except OSError as error:
                assert job.output
                yield Outcome(job.path, "failed", [f"{job.output.shown}: {error.strerror}"])
                continue
            if not worker.send(job, temporary):
                remove(temporary)
                pending.appendleft(job)
                self.retire(worker)

    def outcomes(self, jobs: list[Job], stop: Stop) -> Iterator[Outcome]:
        """Converts the jobs, in order of finishing, until they are done
        or `stop` says otherwise."""
        self.selector.register(stop.wakeup, selectors.EVENT_READ, None)
        try:
            yield from self.rounds(deque(jobs), stop)
        finally:
            self.selector.unregister(stop.wakeup)

    def rounds(self, pending: deque[Job], stop: Stop) -> Iterator[Outcome]:
        while True:
            if stop.signal:
                pending.clear()
            if stop.count > 1:
                for worker in self.workers:
                    if worker.job:
                        worker.kill()
            yield from self.dispatch(pending)
            if not any(worker.job for worker in self.workers):
                return
            yield from self.events(stop)

    def events(self, stop: Stop) -> Iterator[Outcome]:
        for key, _ in self.selector.select():
            worker = key.data
            if worker is None:
                stop.drain()
                continue
            try:
                outcome = worker.receive()
            except EOFError:
                outcome = self.retire(worker)
            if outcome:
                yield outcome
