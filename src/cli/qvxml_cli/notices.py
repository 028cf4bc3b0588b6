"""What the module prints on a worker's standard error: a file of the
worker's own, read back after each conversion as that file's warnings."""

from __future__ import annotations

import os
import sys

from .formats import ENCRYPTED_NOTICE
from .notes import Note, pack_warnings, unpack_warnings
from .outcome import Direction


class Notices:
    """The module's standard error, a file of this worker's own."""

    def __init__(self, folder: str) -> None:
        self.stderr = os.dup(2)  # the command's own, for an output that names it
        path = os.path.join(folder, "notices")
        descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        os.unlink(path)
        sys.stderr.flush()
        os.dup2(descriptor, 2)
        os.close(descriptor)

    def taken(self) -> list[str]:
        """The lines written since the last call."""
        end = os.lseek(2, 0, os.SEEK_CUR)
        if not end:
            return []
        data = os.pread(2, end, 0)
        os.ftruncate(2, 0)
        os.lseek(2, 0, os.SEEK_SET)
        return data.decode(errors="backslashreplace").splitlines()


def warnings_from(command: Direction, noted: list[Note], notices: list[str]) -> list[str]:
    """A conversion's warnings: what its notes say is not kept, and what
    else the module printed (the notices of encrypted sections are in the
    notes)."""
    if not noted and not notices:  # the common case, with nothing to say
        return []
    worded = unpack_warnings(noted) if command == "unpack" else pack_warnings(noted)
    return worded + [line for line in notices if line.strip() and line != ENCRYPTED_NOTICE]
