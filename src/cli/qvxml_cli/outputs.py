"""Where a conversion's output goes, and the temporary files on the way.

A regular output is written to a temporary file beside it and renamed
over it only when complete. An output that exists and is not a regular
file (a FIFO, a device) is written through, from a temporary file that
holds the complete conversion; a symbolic link's target is written and
the link stays; `-` and /dev/stdout are the command's standard output.
Temporary files are named `.qvxml-PID-N.tmp`
after the process that made them, so a later run never takes one for a
source and removes those whose process is gone.
"""

from __future__ import annotations

import itertools
import os
import re
import shutil
import stat
import tempfile
from dataclasses import dataclass

from .outcome import shown

STDOUT = "-"
# Names there stand for devices and open files, and are never replaced.
SYSTEM_FOLDERS = ("/dev/", "/proc/")
TEMPORARY = re.compile(r"\.qvxml-(\d+)-\w+(\.tmp)?\Z")


class Refused(Exception):
    """An output that the run must not write."""


@dataclass(frozen=True)
class Output:
    shown: str
    write: str  # "replace", "through" or "stdout"
    target: str  # the file renamed over or written through
    mode: int  # permission bits of a replaced file


def is_temporary(name: str) -> bool:
    return TEMPORARY.match(name) is not None


NUMBERS = itertools.count()


def temporary_in(folder: str) -> str:
    """A new empty file of this process's pattern, made by this process
    alone (never one that existed, nor a link)."""
    while True:
        path = os.path.join(folder, f".qvxml-{os.getpid()}-{next(NUMBERS):x}.tmp")
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            return path
        except FileExistsError:
            continue


def scratch_folder() -> str:
    return tempfile.mkdtemp(prefix=f".qvxml-{os.getpid()}-")


def remove(path: str | None) -> None:
    if path:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def process_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def sweep(folder: str) -> None:
    """Removes the temporary files and folders of runs that are gone."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        match = TEMPORARY.match(name)
        if match and not process_alive(int(match[1])):
            path = os.path.join(folder, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                remove(path)


def new_file_mode() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def read_only(status: os.stat_result, path: str) -> bool:
    # No write permission bit at all counts too, so that the answer does
    # not depend on running as root.
    return not status.st_mode & 0o222 or not os.access(path, os.W_OK)


def resolved(destination: str) -> str:
    """The file that writing `destination` writes: a link's target."""
    return os.path.realpath(destination) if os.path.islink(destination) else os.path.abspath(destination)


def same_file(status: os.stat_result, path: str) -> bool:
    try:
        return os.path.samestat(status, os.stat(path))
    except OSError:
        return False


def output_for(destination: str, force: bool) -> Output:
    """How to write `destination`; raises Refused for an output the run
    must leave alone."""
    if destination in (STDOUT, "/dev/stdout"):
        return Output("<stdout>", "stdout", "", 0)
    name = shown(destination)
    try:
        status = os.stat(destination)
    except FileNotFoundError:
        return Output(name, "replace", resolved(destination), new_file_mode())
    except OSError as error:
        raise Refused(f"the output {name}: {error.strerror}") from None
    if stat.S_ISDIR(status.st_mode):
        raise Refused(f"the output {name} is a folder")
    target = resolved(destination)
    if (not stat.S_ISREG(status.st_mode) or not same_file(status, target)
            or os.path.abspath(destination).startswith(SYSTEM_FOLDERS)):
        return Output(name, "through", destination, 0)
    if read_only(status, target) and not force:
        raise Refused(f"the output {name} is read-only (give --force to replace it)")
    return Output(name, "replace", target, stat.S_IMODE(status.st_mode))


def install(output: Output, temporary: str) -> None:
    """Puts the complete conversion in `temporary` where `output` says."""
    if output.write == "replace":
        os.chmod(temporary, output.mode)
        os.replace(temporary, output.target)
        return
    with open(temporary, "rb") as conversion:
        if output.write == "stdout":
            with os.fdopen(1, "wb", closefd=False) as destination:
                shutil.copyfileobj(conversion, destination)
        else:
            with open(output.target, "wb") as destination:
                shutil.copyfileobj(conversion, destination)
    remove(temporary)
