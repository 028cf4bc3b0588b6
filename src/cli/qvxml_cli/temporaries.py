"""The command's own temporary files and folders, and the sweep that
removes those of runs that are gone.

A run is alive for as long as it holds its locks, whatever its process ID
and wherever that ID is seen (runs in different PID namespaces may share a
temporary folder or write one output folder). A temporary file beside an
output, `.qvxml-N.tmp` (N in 16 hexadecimal digits), is locked by the
process that writes it while it has that name; the run's scratch folder,
`.qvxml-XXXXXXXX.scratch` in the system's temporary folder, holds a file
`lock` that the run locks for its whole life. A sweep removes only what
it can lock itself, and what it cannot tell about (a file it may not open,
a file system without locks) stays.

Earlier versions named both after their process (`.qvxml-PID-N.tmp`,
`.qvxml-PID-XXXXXXXX.scratch`) and held no lock: one of those is removed
once no process here has its ID and nothing in it has changed for a day,
so that a run of an earlier version that is alive elsewhere keeps them.

A run never takes any of these for a source, and removes nothing but
these forms: a user's `.qvxml-1-notes` or a folder named like a temporary
file stays.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import re
import stat
import struct
import time
from typing import Callable, Iterator

import qvxml

# The name of the temporary file that the module writes beside an output,
# as the module gives it (the tests hold the module's names to it).
TEMPORARY = re.compile(
    re.escape(qvxml._TEMPORARY_PREFIX)
    + f"[0-9a-f]{{{qvxml._TEMPORARY_DIGITS}}}"
    + re.escape(qvxml._TEMPORARY_SUFFIX)
    + r"\Z"
)
SCRATCH = re.compile(r"\.qvxml-[a-z0-9_]{8}\.scratch\Z")
EARLIER_TEMPORARY = re.compile(r"\.qvxml-(\d+)-[0-9a-f]+\.tmp\Z")
EARLIER_SCRATCH = re.compile(r"\.qvxml-(\d+)-[a-z0-9_]{8}\.scratch\Z")
FORMS = (TEMPORARY, SCRATCH, EARLIER_TEMPORARY, EARLIER_SCRATCH)
# The file in a scratch folder that its run holds locked.
LOCK = "lock"
# How long a leftover of an earlier version, or a scratch folder whose lock
# is missing (its run died as it made it), must be untouched to be removed.
UNTOUCHED_S = 24 * 3600


# Linux's request for a file's flags (FS_IOC_GETFLAGS, which reads a
# long), and the flag of a folder in which no name can be removed.
GET_FLAGS = 0x80006601 | struct.calcsize("l") << 16
APPEND_ONLY_FLAG = 0x20
# The temporary files of this process already found left behind.
_told: set[str] = set()


def is_temporary(name: str) -> bool:
    return name.startswith(".qvxml-") and any(form.match(name) for form in FORMS)


class Scratch:
    """The run's scratch folder, locked until `remove`."""

    def __init__(self) -> None:
        import tempfile

        self.path = tempfile.mkdtemp(prefix=".qvxml-", suffix=".scratch")
        # The lock is taken before the file has the name a sweep looks for:
        # a sweep that came between would find it free and remove the
        # folder. A folder without it is kept, as one still being made.
        making = os.path.join(self.path, LOCK + ".new")
        try:
            self.lock = os.open(making, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        except OSError:
            remove_tree(self.path)
            raise
        # Where the file system has no locks, the folder is kept by a sweep
        # as one it cannot tell about.
        with contextlib.suppress(OSError):
            fcntl.flock(self.lock, fcntl.LOCK_EX)
        try:
            os.rename(making, os.path.join(self.path, LOCK))
        except OSError:
            self.remove()
            raise

    def remove(self) -> None:
        remove_tree(self.path)
        os.close(self.lock)


def sweep(folder: str, scratch: bool = False) -> None:
    """Removes from `folder` the temporary files of runs that are gone, and
    with `scratch` their scratch folders too."""
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    for entry in entries:
        if entry.name.startswith(".qvxml-"):
            try:
                remove_stale(entry, scratch)
            except OSError:
                pass


def remove_stale(entry: os.DirEntry[str], scratch: bool) -> None:
    status = entry.stat(follow_symlinks=False)
    if stat.S_ISREG(status.st_mode):
        if TEMPORARY.match(entry.name):
            remove_unlocked(entry.path, entry.path, os.unlink)
        elif (match := EARLIER_TEMPORARY.match(entry.name)) and earlier_gone(int(match[1]), status.st_mtime):
            os.unlink(entry.path)
    elif scratch and stat.S_ISDIR(status.st_mode) and status.st_uid == os.getuid():
        if SCRATCH.match(entry.name):
            remove_scratch(entry.path, status.st_mtime)
        elif (match := EARLIER_SCRATCH.match(entry.name)) and earlier_gone(int(match[1]), newest_change(entry.path)):
            remove_tree(entry.path)


def remove_tree(path: str) -> None:
    """Removes a folder and what it holds, as far as it can. The modules
    for it are imported here, not at the top: a worker imports this module
    and never needs them."""
    import shutil

    shutil.rmtree(path, ignore_errors=True)


def remove_scratch(path: str, changed: float) -> None:
    lock = os.path.join(path, LOCK)
    if os.path.lexists(lock):
        remove_unlocked(lock, path, remove_tree)
    elif time.time() - changed > UNTOUCHED_S:
        remove_tree(path)


def remove_unlocked(lock: str, path: str, remove: Callable[[str], None]) -> None:
    """Removes `path` with `remove` if the file `lock` is held by nobody,
    holding it meanwhile; one this process may not open stays."""
    with unheld(lock) as descriptor, contextlib.suppress(OSError):
        # The name may have gone to another file meanwhile (its writer's
        # rename): only the file locked is removed.
        if descriptor is not None and os.path.samestat(os.fstat(descriptor), os.stat(lock, follow_symlinks=False)):
            remove(path)


@contextlib.contextmanager
def unheld(path: str) -> Iterator[int | None]:
    """Opens the file `path` and tries its lock without waiting: gives the
    descriptor, locked until the end of the block, or None where a live run
    holds it or the file system cannot tell. A file that cannot be opened
    raises OSError."""
    # Where locks go over the network, an exclusive lock may need the file
    # open for writing; one this process may only read is tried as well.
    try:
        descriptor = os.open(path, os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK)
    except PermissionError:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            yield None
        else:
            yield descriptor
    finally:
        os.close(descriptor)


def earlier_gone(pid: int, changed: float) -> bool:
    """Whether an earlier version's leftover, named after process `pid`
    and last changed at `changed`, is a dead run's."""
    return time.time() - changed > UNTOUCHED_S and not process_alive(pid)


def newest_change(folder: str) -> float:
    newest = os.stat(folder).st_mtime
    for inner, _, names in os.walk(folder):
        for name in [inner, *(os.path.join(inner, name) for name in names)]:
            newest = max(newest, os.stat(name, follow_symlinks=False).st_mtime)
    return newest


def process_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError):
        return True
    return True


def append_only(folder: str) -> bool:
    """Whether no name in `folder` can be removed or renamed: its
    append-only flag (chattr +a; on BSD and macOS, chflags uappnd)."""
    try:
        status = os.stat(folder)
        flags = getattr(status, "st_flags", None)
        if flags is not None:
            return bool(flags & (stat.UF_APPEND | stat.SF_APPEND))
        descriptor = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        try:
            answer = bytearray(struct.calcsize("l"))
            fcntl.ioctl(descriptor, GET_FLAGS, answer)
        finally:
            os.close(descriptor)
    except OSError:
        return False
    return bool(int.from_bytes(answer[:4], "little") & APPEND_ONLY_FLAG)


def unremovable_own(folder: str) -> list[tuple[str, str]]:
    """The temporary files left in an append-only folder, where a
    conversion can neither rename nor remove its own: each that no live
    run holds is emptied, so that no complete copy stays, and returned with
    why it cannot be removed (each once). Elsewhere a conversion removes
    its own."""
    if not append_only(folder):
        return []
    left: list[tuple[str, str]] = []
    with contextlib.suppress(OSError), os.scandir(folder) as entries:
        for entry in entries:
            if TEMPORARY.match(entry.name) and entry.path not in _told and not held(entry.path):
                _told.add(entry.path)
                try:
                    os.unlink(entry.path)
                except OSError as error:
                    with contextlib.suppress(OSError):
                        os.truncate(entry.path, 0)
                    left.append((entry.path, error.strerror or str(error)))
    return left


def held(path: str) -> bool:
    """Whether a live run holds the temporary file `path` locked (or it
    cannot be opened to tell)."""
    try:
        with unheld(path) as descriptor:
            return descriptor is None
    except OSError:
        return True
