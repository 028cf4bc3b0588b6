"""The progress line that a folder run shows on a terminal."""

import fcntl
import os
import pty
import re
import struct
import subprocess
import termios

from command import COMMAND
from packed import TYPE_STRING, Section, leaf, packed_file

CLEAR = "\r\x1b[K"
DRAWING = re.compile(r"\d+/\d+ files \(\d+%\)(, \d+\.\d files/s)?")


def on_terminal(*args, columns=80):
    """What a run writes on standard error when that is a terminal of
    `columns`, and its exit status."""
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    process = subprocess.Popen([*COMMAND, *map(str, args)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=follower)
    os.close(follower)
    written = b""
    try:
        while chunk := os.read(leader, 1 << 16):
            written += chunk
    except OSError:  # the terminal is gone once the run ends
        pass
    finally:
        os.close(leader)
    return written.decode().replace("\r\n", "\n"), process.wait(timeout=60)


def tree(folder, files=3):
    for number in range(files):
        (folder / f"{number}.qv").write_bytes(packed_file(Section([(b"v", leaf(TYPE_STRING, b"x"))])))
    # Between the others in name order, so that its line comes mid-run.
    (folder / "1bad.qv").write_bytes(packed_file(Section())[:-1])


def test_a_folder_run_on_a_terminal_counts_its_files_under_the_lines_it_prints(tmp_path):
    tree(tmp_path)
    written, status = on_terminal("unpack", tmp_path, "-j", "1")
    assert status == 1
    first, *parts, last = written.split(CLEAR)
    assert first == ""
    # The line the run prints takes the progress line's place, which is
    # drawn again under it.
    failure = next(index for index, part in enumerate(parts) if "1bad.qv" in part)
    assert parts[failure].startswith(f"{tmp_path / '1bad.qv'}: ") and parts[failure].endswith("\n")
    assert all(DRAWING.fullmatch(part) for part in parts[:failure] + parts[failure + 1:])
    drawing, summary = last.split("\n", 1)
    assert DRAWING.fullmatch(drawing) and drawing.startswith("4/4 files (100%)")
    assert summary == "3 converted, 0 skipped, 1 failed\n"


def test_the_progress_line_is_cut_to_the_terminal_and_left_out_with_quiet(tmp_path):
    tree(tmp_path)
    written, _ = on_terminal("unpack", tmp_path, columns=12)
    drawings = [part.split("\n")[0] for part in written.split(CLEAR)[1:] if not part.startswith(str(tmp_path))]
    assert drawings and all(re.fullmatch(r"\d/4 files \(", drawing) for drawing in drawings)
    written, _ = on_terminal("unpack", "-q", "--force", tmp_path)
    assert written.startswith(f"{tmp_path / '1bad.qv'}: ") and written.count("\n") == 1 and CLEAR not in written
