"""Where a conversion's output goes, and which outputs a run must leave
alone.

A regular output is written by the module, which writes a temporary file
beside it and renames it over the output only when complete; the output
keeps its permission bits, and a symbolic link keeps pointing where it
did while its target is replaced. An output with other hard links, which
would keep the old content, is replaced only with `--force`. An output that exists and is not a
regular file (a FIFO, a device), and any name under /dev or /proc, is
written through from a complete conversion; `-`, /dev/stdout, /dev/stderr
and /dev/fd/N (or /proc/self/fd/N) are the command's own descriptors,
which its workers are given.

An existing output is replaced only when it is of the kind the command
writes (packed for pack, XML for unpack), and then as the record of the
pairs the command synced says (`synced`): when only its source changed
since. Without a record of the pair, it is replaced when older than its
source, as `make` and `gzip` do: a newer one is up to date, or was edited
after it was written, and is left as it is. `--force` replaces in every
case. The output then takes its source's modification time, so that a
second run converts only what changed since, in either direction.
"""

from __future__ import annotations

import errno
import os
import stat
from typing import Callable, Literal, NamedTuple

from .formats import MAGIC
from .outcome import shown

STDOUT = "-"
# Links there stand for devices and open files (/dev/stdout, say): what
# they lead to is written through, never replaced. A plain file there, as
# in /dev/shm, is a file like any other.
SYSTEM_FOLDERS = ("/dev/", "/proc/")
# The first bytes of an existing output that tell its kind.
KIND_PROBE = 256


class Refused(Exception):
    """An output that the run must not write."""


class UpToDate(Exception):
    """An output that needs no conversion, left as it is."""


# Decides on an existing output of the command's kind, of the status given
# and whose name is a symbolic link or not, by the record of the pair: True
# to replace it, False when there is no record; raises UpToDate or Refused.
Judge = Callable[[os.stat_result, bool], bool]


class Output(NamedTuple):
    path: str  # the output as given
    write: Literal["replace", "through", "descriptor"]
    descriptor: int = -1  # the command's descriptor that a "descriptor" output names
    exists: bool = False  # a "replace" output that is there now, which its conversion replaces


def refuse_on_read_only_mount(path: str, name: str) -> None:
    """Refuses an output that cannot be written because its file system is
    mounted read-only, which --force cannot help, with the system's reason
    after `name`."""
    try:
        mounted_read_only = bool(os.statvfs(path).f_flag & os.ST_RDONLY)
    except OSError:
        return
    if mounted_read_only:
        raise Refused(f"{name}{os.strerror(errno.EROFS)}")


def read_only(status: os.stat_result, path: str) -> bool:
    # No write permission bit at all counts too, so that the answer does
    # not depend on running as root.
    return not status.st_mode & 0o222 or not os.access(path, os.W_OK)


def head_of(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read(KIND_PROBE)


def of_its_kind(command: str, head: bytes) -> bool:
    """Whether an existing output holds what the command writes: a packed
    file for pack, XML for unpack."""
    return head.startswith(MAGIC) if command == "pack" else looks_like_xml(head)


def looks_like_xml(head: bytes) -> bool:
    """Whether a file begins as XML does: with markup, after a byte order
    mark and blanks."""
    return head.removeprefix(b"\xef\xbb\xbf").lstrip().startswith(b"<")


KIND = {"pack": "a packed file", "unpack": "XML"}


def names_an_open_file(path: str) -> bool:
    """Whether `path` is a link of the system's to an open file or a device."""
    return os.path.abspath(path).startswith(SYSTEM_FOLDERS) and os.path.islink(path)


def decide(command: str, path: str, source: os.stat_result, force: bool, in_place: bool,
           judge: Judge | None = None) -> Output:
    """How to write the output `path` of a source with status `source`;
    raises Refused for an output the run must leave alone, UpToDate for
    one that needs no conversion (as `judge` says, or without a record,
    one not older than its source)."""
    descriptor = named_descriptor(path)
    if descriptor is not None:
        return Output(path, "descriptor", descriptor)
    name = shown(path)
    try:
        status, linked = looked_up(path)
    except FileNotFoundError:
        return Output(path, "replace")
    except Dangling:
        return dangling(path, name, force)
    except OSError as error:
        raise Refused(f"the output {name}: {error.strerror}") from None
    if stat.S_ISDIR(status.st_mode):
        raise Refused(f"the output {name} is a folder")
    if not stat.S_ISREG(status.st_mode) or names_an_open_file(path):
        return Output(path, "through")
    if in_place:
        if read_only(status, path) and not force:
            refuse_on_read_only_mount(path, "")
            raise Refused("the file is read-only (give --force to replace it)")
        if status.st_nlink > 1 and not force:
            raise Refused(f"the file has {other_links(status)}, which would keep the old content; "
                          "give --force to replace it")
        return Output(path, "replace", exists=True)
    if os.path.samestat(status, source):
        raise Refused(f"the output {name} is the source itself (a link to it)")
    if not force:
        refuse_to_replace(command, path, name, status, linked, source, judge)
    return Output(path, "replace", exists=True)


class Dangling(Exception):
    """An output that is a symbolic link to nothing."""


def looked_up(path: str) -> tuple[os.stat_result, bool]:
    """The status of what `path` leads to, and whether `path` is a symbolic
    link. A name that does not exist yet, the common case, is looked up
    once: each lookup of a missing name takes its folder's lock, which the
    workers writing there contend for."""
    status = os.lstat(path)
    if not stat.S_ISLNK(status.st_mode):
        return status, False
    try:
        return os.stat(path), True
    except FileNotFoundError:
        raise Dangling from None


def refuse_to_replace(command: str, path: str, name: str, status: os.stat_result, linked: bool,
                      source: os.stat_result, judge: Judge | None) -> None:
    try:
        head = head_of(path)
    except OSError as error:
        raise Refused(f"the output {name}: {error.strerror}") from None
    if not head:
        return
    if not of_its_kind(command, head):
        raise Refused(f"the output {name} exists and is not {KIND[command]}, so it was not written by qvxml; "
                      "give --force to replace it")
    if not (judge and judge(status, linked)) and status.st_mtime_ns >= source.st_mtime_ns:
        raise UpToDate(f"up to date: {name} is not older than it (give --force to convert it again)")
    if read_only(status, path):
        refuse_on_read_only_mount(path, f"{name}: ")
        raise Refused(f"the output {name} is read-only (give --force to replace it)")
    if status.st_nlink > 1:
        raise Refused(f"the output {name} has {other_links(status)}, which would keep the old content; "
                      "give --force to replace it")


def other_links(status: os.stat_result) -> str:
    """The other names of a file, which its replacement does not reach."""
    others = status.st_nlink - 1
    return f"{others} other link" if others == 1 else f"{others} other links"


def dangling(path: str, name: str, force: bool) -> Output:
    """An output that is a symbolic link to nothing: written only with
    --force, and never into folders that do not exist."""
    target = os.path.join(os.path.dirname(path), os.readlink(path))
    if not force:
        raise Refused(f"the output {name} is a symbolic link to {shown(target)}, which does not exist; "
                      "give --force to write there")
    if not os.path.isdir(os.path.dirname(os.path.abspath(target))):
        raise Refused(f"the output {name} is a symbolic link into a folder that does not exist")
    return Output(path, "replace")


def named_descriptor(path: str) -> int | None:
    """The command's descriptor that an output name stands for, if any."""
    if path in (STDOUT, "/dev/stdout"):
        return 1
    if path == "/dev/stderr":
        return 2
    for folder in ("/dev/fd/", "/proc/self/fd/"):
        if path.startswith(folder) and path[len(folder):].isdigit():
            return int(path[len(folder):])
    return None


def copy_through(conversion: str, output: Output, descriptor: int) -> None:
    """Writes a complete conversion into `descriptor`, or where a through
    output says."""
    with open(conversion, "rb") as complete:
        if output.write == "descriptor":
            copy(complete.fileno(), descriptor)
        else:
            with open(output.path, "wb") as destination:
                copy(complete.fileno(), destination.fileno())


def copy(source: int, destination: int) -> None:
    while chunk := os.read(source, 1 << 20):
        view = memoryview(chunk)
        while view:
            view = view[os.write(destination, view):]
