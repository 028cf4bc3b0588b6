"""qvxml textconv FILE: a file's text for the diffs of version control,
which stop at a file whose conversion fails. It prints a packed file's
XML (an encrypted section as its placeholder), or one line saying what
the file is when it is not packed or cannot be read, and exits 0."""

from __future__ import annotations

import contextlib
import os
import shutil
import stat
import sys
from typing import Iterator

from .formats import MAGIC


def textconv(path: str, scratch: str) -> int:
    try:
        status, head = status_and_head(path)
    except OSError as error:
        return note(f"(a file qvxml cannot read: {error.strerror or error})")
    if not stat.S_ISREG(status.st_mode):
        return note("(not a regular file)")
    if head != MAGIC:
        return note(f"(not a packed file: {status.st_size} byte{'s' * (status.st_size != 1)})")
    xml = os.path.join(scratch, "text.xml")
    import qvxml

    try:
        with module_notices_dropped():
            qvxml.unpack_file(os.fsencode(path), os.fsencode(xml))
    except RuntimeError as error:
        return note(f"(a packed file qvxml cannot read: {error})")
    with open(xml, "rb") as text:
        shutil.copyfileobj(text, sys.stdout.buffer)
    sys.stdout.flush()
    return 0


def status_and_head(path: str) -> tuple[os.stat_result, bytes]:
    """The file's status and, for a regular file, its first bytes (a FIFO
    is not waited on)."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        status = os.fstat(descriptor)
        return status, os.pread(descriptor, len(MAGIC), 0) if stat.S_ISREG(status.st_mode) else b""
    finally:
        os.close(descriptor)


def note(line: str) -> int:
    print(line, flush=True)
    return 0


@contextlib.contextmanager
def module_notices_dropped() -> Iterator[None]:
    """The module's notices on standard error (one for each encrypted
    section) go nowhere: the XML holds the placeholder, and a diff is no
    place for them."""
    sys.stderr.flush()
    kept = os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 2)
        yield
    finally:
        os.dup2(kept, 2)
        os.close(kept)
        os.close(null)
