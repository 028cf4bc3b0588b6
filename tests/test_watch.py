"""Watch mode: what it converts, how often, and what it says; the folders
it watches going away and coming back."""

import argparse
import contextlib
import os
import pty
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from command import COMMAND
from packed import TYPE_STRING, Section, leaf, packed_file

from qvxml_cli import watch

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="watches through inotify, reads /proc")

FIRST = packed_file(Section([(b"name", leaf(TYPE_STRING, b"first one"))]))
SECOND = packed_file(Section([(b"name", leaf(TYPE_STRING, b"second one"))]))


def wait_for(condition, process, said):
    deadline = time.monotonic() + 30
    while not condition():
        assert time.monotonic() < deadline and process.poll() is None, said
        time.sleep(0.02)


class Watching:
    """A `qvxml ... --watch` run; `said` fills with its lines on standard
    error (read through a terminal with `terminal`)."""

    def __init__(self, *args, terminal=False, env=None):
        self.said = []
        if terminal:
            reading, writing = pty.openpty()
            self.process = subprocess.Popen([*COMMAND, *map(str, args), "--watch"], stderr=writing, env=env)
            os.close(writing)
            stream = os.fdopen(reading, "r", errors="replace")
        else:
            self.process = subprocess.Popen([*COMMAND, *map(str, args), "--watch"], stderr=subprocess.PIPE,
                                            text=True, env=env)
            stream = self.process.stderr
        self.reader = threading.Thread(target=self.read, args=(stream,), daemon=True)
        self.reader.start()
        self.until(lambda: any(line.startswith("qvxml: watching") for line in self.said))

    def read(self, stream):
        with contextlib.suppress(OSError):  # a terminal whose other end closed
            for line in stream:
                self.said.append(line.rstrip("\r\n"))
        stream.close()

    def until(self, condition):
        wait_for(condition, self.process, self.said)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=20)
        self.reader.join(timeout=20)
        return self.process.returncode


def files_in(folder, count):
    folder.mkdir(exist_ok=True)
    for number in range(count):
        (folder / f"f{number}.qv").write_bytes(FIRST)


def inotify_watches(pid):
    """How many inotify watches the process holds."""
    count = 0
    for descriptor in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            if os.readlink(f"/proc/{pid}/fd/{descriptor}") == "anon_inode:inotify":
                with open(f"/proc/{pid}/fdinfo/{descriptor}") as info:
                    count += sum(line.startswith("inotify wd:") for line in info)
    return count


def test_the_first_pass_converts_each_file_once_and_a_save_once_more(tmp_path):
    """And never a file in version control's own folder."""
    files_in(tmp_path / "d", 5)
    (tmp_path / "d" / ".bzr").mkdir()
    (tmp_path / "d" / ".bzr" / "before.qv").write_bytes(FIRST)
    run = Watching("unpack", tmp_path / "d", "-v")
    try:
        (tmp_path / "d" / ".bzr" / "after.qv").write_bytes(FIRST)
        (tmp_path / "d" / "f0.qv").write_bytes(SECOND)
        run.until(lambda: b"second one" in (tmp_path / "d" / "f0.qv.xml").read_bytes())
        run.until(lambda: len([line for line in run.said if line.endswith("f0.qv: converted")]) == 2)
        time.sleep(2 * watch.SETTLE_S)  # the outputs' own changes would come by now
    finally:
        assert run.stop() == 130
    converted = sorted(line for line in run.said if line.endswith(": converted"))
    assert converted == sorted([f"{tmp_path / 'd' / f'f{n}.qv'}: converted" for n in range(5)]
                               + [f"{tmp_path / 'd' / 'f0.qv'}: converted"]), run.said
    assert run.said[-2] == "6 converted, 0 skipped, 0 failed"


def test_a_named_file_is_watched_through_its_own_folder_alone(tmp_path):
    for number in range(50):
        (tmp_path / f"sub{number}" / "deeper").mkdir(parents=True)
    (tmp_path / "a.qv").write_bytes(FIRST)
    run = Watching("unpack", tmp_path / "a.qv", "-o", tmp_path / "out" / "a.xml")
    try:
        assert inotify_watches(run.process.pid) == 1
        (tmp_path / "a.qv").write_bytes(SECOND)
        run.until(lambda: b"second one" in (tmp_path / "out" / "a.xml").read_bytes())
    finally:
        assert run.stop() == 130


def test_on_a_terminal_a_save_says_what_was_done(tmp_path):
    (tmp_path / "a.qv").write_bytes(FIRST)
    run = Watching("unpack", tmp_path / "a.qv", terminal=True)
    try:
        assert not any("converted" in line for line in run.said)  # the first run is quiet
        (tmp_path / "a.qv").write_bytes(SECOND)
        run.until(lambda: f"{tmp_path / 'a.qv'}: converted" in run.said)
    finally:
        run.stop()


def delete_and_make_again(folder, aside):
    shutil.rmtree(folder)
    folder.mkdir()


def move_away_and_back(folder, aside):
    folder.rename(aside)
    (aside / "while away.qv").write_bytes(FIRST)
    aside.rename(folder)


@pytest.mark.parametrize("away", [delete_and_make_again, move_away_and_back])
@pytest.mark.parametrize("named", ["folder", "file"])
def test_a_watched_folder_that_goes_and_comes_back_is_watched_again(tmp_path, away, named):
    folder = tmp_path / "d"
    files_in(folder, 1)
    source = folder if named == "folder" else folder / "f0.qv"
    run = Watching("unpack", source, "-o", tmp_path / "out")
    try:
        away(folder, tmp_path / "aside")
        run.until(lambda: any(line.startswith(f"qvxml: watching {folder} again") for line in run.said))
        if named == "folder" and away is move_away_and_back:
            run.until(lambda: (tmp_path / "out" / "while away.qv.xml").exists())
        (folder / "f0.qv").write_bytes(SECOND)
        output = tmp_path / "out" / ("f0.qv.xml" if named == "folder" else "")
        run.until(lambda: output.is_file() and b"second one" in output.read_bytes())
    finally:
        assert run.stop() == 130
    assert not any("failed" in line for line in run.said[:-2]), run.said


# Where the watch cannot be armed again (at the system's limit of watches,
# say), the command says so and ends.
FAILING_AGAIN = textwrap.dedent(
    """
    import watchfiles

    armed = watchfiles.watch

    def watch(*paths, **options):
        watch.count += 1
        if watch.count > 1:
            raise OSError(28, "No space left on device")
        return armed(*paths, **options)

    watch.count = 0
    watchfiles.watch = watch
    """
)


def test_a_watch_that_cannot_be_armed_again_says_so_and_exits_1(tmp_path):
    (tmp_path / "hooks").mkdir()
    (tmp_path / "hooks" / "sitecustomize.py").write_text(FAILING_AGAIN)
    files_in(tmp_path / "d", 1)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path / "hooks"),
                                                                     os.environ.get("PYTHONPATH")])))
    run = Watching("unpack", tmp_path / "d", "-o", tmp_path / "out", env=env)
    delete_and_make_again(tmp_path / "d", None)
    assert run.process.wait(timeout=30) == 1
    run.reader.join(timeout=20)
    assert run.said[-2:] == ["qvxml: cannot watch the sources: No space left on device",
                             "1 converted, 0 skipped, 0 failed"], run.said


class Script:
    """The notices and the clock of a watch, from a list of (time, changed
    path), read a wake at a time; a wake is 1/16 s here, so that the
    clock's times are exact."""

    WAKE = 1 / 16

    def __init__(self, events, until):
        self.events, self.now, self.until = events, 0.0, until
        self.stop = argparse.Namespace(signal=0, event=threading.Event())

    def changes(self):
        self.now += self.WAKE
        if self.now > self.until:
            self.stop.signal = signal.SIGINT
        return {(2, path) for when, path in self.events if self.now - self.WAKE < when <= self.now}

    def broken(self, changes):
        return []

    def close(self):
        pass


def test_a_file_is_converted_once_it_has_gone_unchanged_for_the_settling_time(tmp_path):
    """A save in pieces 150 ms apart is one save, converted once 200 ms
    have passed since its last piece was seen; a file saved once meanwhile
    is converted on its own time."""
    slow, quick = tmp_path / "slow.qv", tmp_path / "quick.qv"
    for path in (slow, quick):
        path.write_bytes(FIRST)
    pieces = [(0.15 * piece, str(slow)) for piece in range(1, 7)]  # seen at 3, 5, 8, 10, 12 and 15 sixteenths
    script = Script(pieces + [(0.3, str(quick))], until=2.0)  # seen at 5 sixteenths
    args = argparse.Namespace(command="unpack", sources=[str(tmp_path)], output=None, in_place=False, quiet=True)
    watched = watch.Watch(args, script.stop, set(), listen=lambda places: script, clock=lambda: script.now)
    converted = []
    watched.run(lambda planned: converted.append((script.now * 16, [job.source for job in planned.jobs])))
    assert watch.SETTLE_S == 0.2 and converted == [(9, [str(quick)]), (19, [str(slow)])]
