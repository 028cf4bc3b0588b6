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

import os
import re
import shutil
import stat
import tempfile

TEMPORARY = re.compile(r"\.qvxml-(\d+)-[0-9a-f]+\.tmp\Z")
SCRATCH = re.compile(r"\.qvxml-(\d+)-[a-z0-9_]{8}\.scratch\Z")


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
