"""The worker processes of a run.

The pool is the command's own rather than a `concurrent.futures` pool for
two things that one cannot give: a conversion that crashes fails only its
own file, after which the rest of its batch goes to a new worker, and a
run stops in two stages (the first signal lets the running conversions
finish, a second ends them). Work goes out in batches, so that a worker
costs the command a few system calls per batch and a frame per file.
"""

from __future__ import annotations

import os
import select
import selectors
import signal
import subprocess
import time
from bisect import bisect_right
from collections import deque
from itertools import accumulate
from operator import attrgetter
from typing import Callable, Iterable, Iterator

from .frames import BATCH_END, complete_frames, frame, write_all
from .outcome import Job, Result
from .outputs import STDOUT
from .startup import Forked, Options, fork_worker, may_fork, spawn_worker
from .stop import WORKER_STOP, Stop
from .temporaries import sweep

SIZE = attrgetter("size")
MAX_BATCH = 64
# A batch holds at most this many bytes of sources, so that large files
# are shared out one by one.
MAX_BATCH_BYTES = 1 << 21
# A worker is started only for work that keeps it busy well past its own
# start (a few milliseconds): for each this many files of the run, or each
# this many bytes, whichever asks for more workers.
FILES_PER_WORKER = 16
BYTES_PER_WORKER = 1 << 20
# A worker holds up to this many batches, so that it never waits for the
# next one. While every worker holds as many, the command reads results in
# bursts, a quarter of a batch's time apart (within these bounds): each
# time it wakes, it takes the core from a worker beside it.
QUEUED_BATCHES = 2
BURST_SECONDS = 0.002
LONGEST_BURST_SECONDS = 0.1
# The loop looks at the stop flag at least this often, whatever wakes it,
# and a worker has this long to end once its pipes are closed.
LOOK_SECONDS = 0.5
ENDING_SECONDS = 5


def crash_message(returncode: int) -> str:
    if returncode < 0:
        return f"the conversion crashed (signal {-returncode})"
    return f"the conversion ended its worker (exit status {returncode})"


class WorkerProcess:
    """One worker process, seen from the command."""

    def __init__(self, scratch: str, options: Options, stop_end: int, fork: bool, tell: Callable[[str], None]) -> None:
        jobs, self.jobs = os.pipe()
        self.results, results = os.pipe()
        try:
            start = fork_worker if fork else spawn_worker
            self.process: Forked | subprocess.Popen[bytes] = start(jobs, results, stop_end, scratch, options)
        except BaseException:
            os.close(self.jobs)
            os.close(self.results)
            raise
        finally:
            os.close(jobs)
            os.close(results)
        self.received = bytearray()
        self.batches: deque[deque[Job]] = deque()  # sent, with the jobs not reported yet
        self.killed = False
        self.begun = 0.0  # when the batch at hand began
        self.batch_seconds = BURST_SECONDS * 4  # how long the last one took
        self.tell = tell

    @property
    def busy(self) -> bool:
        return bool(self.batches)

    def unreported(self) -> list[Job]:
        return [job for batch in self.batches for job in batch]

    def send(self, batch: list[Job]) -> bool:
        """False if the worker has gone meanwhile."""
        try:
            write_all(self.jobs, frame([tuple(job) for job in batch]))
        except BrokenPipeError:
            return False
        if not self.batches:
            self.begun = time.monotonic()
        self.batches.append(deque(batch))
        return True

    def receive(self) -> list[tuple[Job, Result]]:
        """The outcomes whose frames are complete; raises EOFError when the
        worker has ended."""
        chunk = os.read(self.results, 1 << 16)
        if not chunk:
            raise EOFError
        self.received += chunk
        done = []
        for value in complete_frames(self.received):
            if isinstance(value, str):
                self.tell(value)
            elif value is BATCH_END:
                self.batches.popleft()  # what it did not report was cancelled
                now = time.monotonic()
                self.batch_seconds, self.begun = now - self.begun, now
            else:
                done.append((self.batches[0].popleft(), value))
        return done

    def kill(self) -> None:
        if not self.killed:
            self.killed = True
            self.process.kill()

    def signal(self, number: int) -> None:
        try:
            os.kill(self.process.pid, number)
        except ProcessLookupError:
            pass

    def hang_up(self) -> None:
        """Closes the worker's pipes, after which it ends."""
        os.close(self.jobs)
        os.close(self.results)

    def bury(self) -> int:
        """Waits for the worker that was hung up to end; its exit status."""
        try:
            returncode = self.process.wait(timeout=ENDING_SECONDS)
        except subprocess.TimeoutExpired:  # a worker that does not end when its pipes close is ended
            self.killed = True
            self.process.kill()
            returncode = self.process.wait()
        for job in self.unreported()[:1]:
            sweep_after(job)
        return returncode


def sweep_after(job: Job) -> None:
    """Removes what a conversion left when its worker ended in it: the
    temporary file beside its output, or beside the output's target."""
    if job.output and job.output != STDOUT:
        folders = {os.path.dirname(os.path.abspath(job.output)), os.path.dirname(os.path.realpath(job.output))}
        for folder in folders:
            sweep(folder)


class Pool:
    """The workers of a run; a context that ends them all."""

    def __init__(self, size: int, scratch: str, options: Options, stop: Stop) -> None:
        self.size, self.scratch, self.options, self.stop = size, scratch, options, stop
        self.workers: list[WorkerProcess] = []
        self.selector = selectors.DefaultSelector()
        self.selector.register(stop.wakeup, selectors.EVENT_READ, None)
        # Closed when the run stops, which each worker reads before its next file.
        self.stop_end, self.stop_ring = os.pipe()
        os.set_blocking(self.stop_end, False)
        self.stopping = False
        self.planned_files = self.planned_bytes = 0
        self.announce: Callable[[int], None] = lambda running: None
        # A worker's line for the whole run: the record of synced files cannot be kept.
        self.tell: Callable[[str], None] = lambda line: None
        # Workers inherit their stop signal ignored until they can take it.
        signal.signal(WORKER_STOP, signal.SIG_IGN)

    def __enter__(self) -> Pool:
        return self

    def __exit__(self, *exception: object) -> None:
        # All are hung up before any is waited for, so that they end together.
        for worker in self.workers:
            if worker.busy:
                worker.kill()
            self.selector.unregister(worker.results)
            worker.hang_up()
        for worker in self.workers:
            worker.bury()
        self.workers.clear()
        self.selector.close()
        os.close(self.stop_end)
        if not self.stopping:
            os.close(self.stop_ring)

    def warm(self, count: int) -> None:
        """Starts `count` workers, which boot while the command plans the
        run; a forked worker needs no boot, so only the first is forked
        ahead and the others as the first batches leave."""
        try:
            for _ in range(min(count, 1) if self.forks() else count):
                self.start()
        except OSError:
            pass

    def forks(self) -> bool:
        """Whether workers are forked: for a run of several, each of which
        would spend tens of milliseconds booting. A single worker boots
        while the run is planned, and converts faster in an interpreter of
        its own (measured: some 15% on packing many small files)."""
        return self.size > 1 and may_fork()

    def start(self) -> WorkerProcess:
        worker = WorkerProcess(self.scratch, self.options, self.stop_end, self.forks(), lambda line: self.tell(line))
        self.workers.append(worker)
        self.selector.register(worker.results, selectors.EVENT_READ, worker)
        return worker

    def idle_worker(self, queue: bool) -> WorkerProcess | None:
        """A worker without a batch, a new one while there are fewer than
        the work keeps busy (`wanted`), or with `queue` one with room for
        another batch; raises OSError if none can be started."""
        idle = next((worker for worker in self.workers if not worker.busy), None)
        if idle is None and len(self.workers) >= self.wanted():
            idle = min(self.workers, key=lambda worker: len(worker.batches))
            return idle if queue and len(idle.batches) < QUEUED_BATCHES else None
        if idle is None:
            try:
                idle = self.start()
            except OSError:
                if self.workers:
                    return None
                raise
        return idle

    def wanted(self) -> int:
        """How many workers the work planned so far keeps busy, at most
        the size."""
        by_files = -(-self.planned_files // FILES_PER_WORKER)
        by_bytes = -(-self.planned_bytes // BYTES_PER_WORKER)
        return min(self.size, max(1, by_files, by_bytes))

    def plan(self, jobs: list[Job]) -> list[Job]:
        """Jobs to add to those pending: with several workers, the largest
        first, so that the last to finish are short."""
        self.planned_files += len(jobs)
        self.planned_bytes += sum(job.size for job in jobs)
        return sorted(jobs, key=SIZE, reverse=True) if self.size > 1 else jobs

    def batch_size(self, pending: int) -> int:
        return max(1, min(MAX_BATCH, pending // (2 * self.size)))

    def batch(self, pending: deque[Job]) -> list[Job]:
        """The next batch: as many files as `batch_size` says, within
        MAX_BATCH_BYTES unless it is a single file."""
        batch = [pending.popleft() for _ in range(self.batch_size(len(pending)))]
        totals = list(accumulate(map(SIZE, batch)))
        if totals[-1] <= MAX_BATCH_BYTES:
            return batch
        cut = max(1, bisect_right(totals, MAX_BATCH_BYTES))
        pending.extendleft(reversed(batch[cut:]))
        return batch[:cut]

    def dispatch(self, pending: deque[Job], queue: bool) -> Iterator[tuple[Job, Result]]:
        while pending:
            try:
                worker = self.idle_worker(queue)
            except OSError as error:
                job = pending.popleft()
                yield job, (job.number, "failed", [f"no worker process starts: {error.strerror}"], [])
                continue
            if worker is None:
                return
            batch = self.batch(pending)
            if not worker.send(batch):
                pending.extendleft(reversed(batch))
                yield from self.gone(worker, pending)

    def retire(self, worker: WorkerProcess) -> tuple[list[tuple[Job, Result]], list[Job]]:
        """Ends a worker that has gone: the failure of the file it was
        converting, and the rest of its batch, to be sent again."""
        self.selector.unregister(worker.results)
        self.workers.remove(worker)
        unreported = worker.unreported()
        worker.hang_up()
        returncode = worker.bury()
        if not unreported or worker.killed:
            return [], []
        crashed = unreported.pop(0)
        return [(crashed, (crashed.number, "failed", [crash_message(returncode)], []))], unreported

    def outcomes(self, chunks: Iterable[list[Job]]) -> Iterator[tuple[Job, Result]]:
        """Converts the jobs, in order of finishing, until they are done
        or the run stops. While chunks still come (the rest of the run is
        being planned), each worker gets a batch as soon as it has none,
        and the pool does not wait on its workers."""
        pending: deque[Job] = deque()
        feed: Iterator[list[Job]] | None = iter(chunks)
        while True:
            if feed is not None:
                chunk = next(feed, None)
                feed = feed if chunk is not None else None
                pending.extend(self.plan(chunk) if chunk and not self.stop.signal else ())
            self.follow_stop(pending)
            yield from self.dispatch(pending, queue=feed is None)
            if feed is None and not any(worker.busy for worker in self.workers):
                return
            yield from self.events(pending, 0 if feed is not None else LOOK_SECONDS)
            if feed is None and pending and self.full():
                self.pause()

    def full(self) -> bool:
        """Whether there are workers and each holds all the batches it may."""
        return bool(self.workers) and all(len(worker.batches) >= QUEUED_BATCHES for worker in self.workers)

    def pause(self) -> None:
        """Waits a quarter of the shortest batch's time, or until a signal."""
        shortest = min(worker.batch_seconds for worker in self.workers)
        select.select([self.stop.wakeup], [], [], min(max(shortest / 4, BURST_SECONDS), LONGEST_BURST_SECONDS))

    def follow_stop(self, pending: deque[Job]) -> None:
        if self.stop.signal and not self.stopping:
            self.stopping = True
            pending.clear()
            os.close(self.stop_ring)
            for worker in self.workers:
                if worker.busy:
                    worker.signal(WORKER_STOP)
            if self.running():
                self.announce(self.running())
        if self.stop.count > 1:
            for worker in self.workers:
                if worker.busy:
                    worker.kill()

    def running(self) -> int:
        return sum(worker.busy for worker in self.workers)

    def events(self, pending: deque[Job], timeout: float) -> Iterator[tuple[Job, Result]]:
        for key, _ in self.selector.select(timeout=timeout):
            worker = key.data
            if worker is None:
                self.stop.drain()
                continue
            try:
                yield from worker.receive()
            except EOFError:
                yield from self.gone(worker, pending)

    def gone(self, worker: WorkerProcess, pending: deque[Job]) -> Iterator[tuple[Job, Result]]:
        """A worker that ended: the failure of the file it was converting;
        the rest of what it held goes back to `pending`."""
        crashed, rest = self.retire(worker)
        yield from crashed
        if not self.stopping:
            pending.extendleft(reversed(rest))
