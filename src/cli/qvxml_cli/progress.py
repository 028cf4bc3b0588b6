"""The progress line that a run on a terminal shows on standard error:
how many of its files are done, of how many so far, and how fast, drawn
again in place as files finish, at most every tenth of a second. Lines
that the run prints meanwhile go above it."""

from __future__ import annotations

import os
import shutil
import time
from typing import TextIO

# How long the line waits at least before it is drawn again.
REDRAW_SECONDS = 0.1
# Back to the start of the line, and the line cleared to its end.
CLEAR = "\r\x1b[K"


class ProgressLine:
    def __init__(self, total: int, stream: TextIO) -> None:
        self.total, self.done, self.stream = total, 0, stream
        self.started = time.monotonic()
        self.drawn_at = -REDRAW_SECONDS
        self.draw()

    def text(self) -> str:
        percent = 100 * self.done // self.total if self.total else 100
        elapsed = time.monotonic() - self.started
        rate = f", {self.done / elapsed:.1f} files/s" if self.done and elapsed > 0 else ""
        return f"{self.done}/{self.total} files ({percent}%){rate}"

    def draw(self) -> None:
        # Cut to the terminal's width: a line that wraps cannot be drawn over.
        self.stream.write(CLEAR + self.text()[:self.width() - 1])
        self.stream.flush()
        self.drawn_at = time.monotonic()

    def width(self) -> int:
        """The width of the terminal that the line is drawn on."""
        try:
            return os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError):
            return shutil.get_terminal_size().columns

    def update(self, files: int) -> None:
        self.done += files
        if self.done >= self.total or time.monotonic() - self.drawn_at >= REDRAW_SECONDS:
            self.draw()

    def grown(self, total: int) -> None:
        """More files were found to convert."""
        if total != self.total:
            self.total = total
            self.draw()

    def write(self, line: str) -> None:
        """A line of the run, printed where the progress line was, which
        is drawn again under it."""
        self.stream.write(CLEAR + line + "\n")
        self.draw()

    def close(self) -> None:
        """Leaves the line as it ends, with its count complete."""
        self.draw()
        self.stream.write("\n")
        self.stream.flush()
