"""The command's own temporary files and folders, and the sweep that
removes those of runs that are gone.

Temporary files are named `.qvxml-PID-N.tmp` after the process that made
them (the module names its own so too), and the scratch folder
`.qvxml-PID-XXXXXXXX.scratch`. A run never takes one for a source, and
removes those whose process is gone from the folders it writes, in
exactly these forms and nothing else: a user's `.qvxml-1-notes` or a
folder named like a temporary file stays.
"""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import stat
import struct
import tempfile

TEMPORARY = re.compile(r"\.qvxml-(\d+)-[0-9a-f]+\.tmp\Z")
SCRATCH = re.compile(r"\.qvxml-(\d+)-[a-z0-9_]{8}\.scratch\Z")


# Linux's request for a file's flags (FS_IOC_GETFLAGS, which reads a
# long), and the flag of a folder in which no name can be removed.
GET_FLAGS = 0x80006601 | struct.calcsize("l") << 16
APPEND_ONLY_FLAG = 0x20
# The temporary files of this process already found left behind.
_told: set[str] = set()


def is_temporary(name: str) -> bool:
    return name.startswith(".qvxml-") and (TEMPORARY.match(name) is not None or SCRATCH.match(name) is not None)


def scratch_folder() -> str:
    return tempfile.mkdtemp(prefix=f".qvxml-{os.getpid()}-", suffix=".scratch")


def process_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError):
        return True
    return True


def sweep(folder: str, scratch: bool = False) -> None:
    """Removes the temporary files of processes that are gone from
    `folder`, and with `scratch` their scratch folders too."""
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    for entry in entries:
        if entry.name.startswith(".qvxml-"):
            remove_stale(entry, scratch)


def remove_stale(entry: os.DirEntry[str], scratch: bool) -> None:
    try:
        status = entry.stat(follow_symlinks=False)
        if (match := TEMPORARY.match(entry.name)) and stat.S_ISREG(status.st_mode):
            if not process_alive(int(match[1])):
                os.unlink(entry.path)
        elif scratch and (match := SCRATCH.match(entry.name)) and stat.S_ISDIR(status.st_mode):
            if status.st_uid == os.getuid() and not process_alive(int(match[1])):
                shutil.rmtree(entry.path, ignore_errors=True)
    except OSError:
        pass


def append_only(folder: str) -> bool:
    """Whether no name in `folder` can be removed or renamed: its
    append-only flag (chattr +a; on BSD and macOS, chflags uappnd)."""
    try:
        status = os.stat(folder)
        flags = getattr(status, "st_flags", None)
        if flags is not None:
            return bool(flags & (stat.UF_APPEND | stat.SF_APPEND))
        import fcntl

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
    """The temporary files this process left in an append-only folder,
    where a conversion can neither rename nor remove its own: each is
    emptied, so that no complete copy stays, and returned with why it
    cannot be removed (each once). Elsewhere a conversion removes its own."""
    if not append_only(folder):
        return []
    prefix, left = f".qvxml-{os.getpid()}-", []
    with contextlib.suppress(OSError), os.scandir(folder) as entries:
        for entry in entries:
            if entry.name.startswith(prefix) and TEMPORARY.match(entry.name) and entry.path not in _told:
                _told.add(entry.path)
                try:
                    os.unlink(entry.path)
                except OSError as error:
                    with contextlib.suppress(OSError):
                        os.truncate(entry.path, 0)
                    left.append((entry.path, error.strerror or str(error)))
    return left
