"""Sources and destinations of both functions: what a failure says and
what a call leaves in the file system."""

import concurrent.futures
import fcntl
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from pathlib import Path

import pytest

import qvxml
from qvxml_cli.temporaries import TEMPORARY
from packed import TYPE_ENCRYPTED_BLOB, TYPE_INT, TYPE_STRING, Section, floats, leaf, packed_file

pytestmark = pytest.mark.usefixtures("engine")

FUNCTIONS = {"unpack": qvxml.unpack_file, "pack": qvxml.pack_file}
# A small source of each direction, and what it converts to.
SOURCES = {"unpack": packed_file(Section([(b"x", leaf(TYPE_STRING, b"abc"))])), "pack": b"<root><x>abc</x></root>"}
OUTPUTS = {
    "unpack": b'<?xml version="1.0" encoding="utf-8"?>\n<root>\n\t<x>abc</x>\n</root>\n',
    "pack": SOURCES["unpack"],
}
# Sources whose output takes more than 64 KiB.
LARGE_SOURCES = {
    "unpack": packed_file(Section([(b"x", leaf(TYPE_STRING, b"y" * 100_000))])),
    "pack": b"<r><x>" + b"y" * 100_000 + b"</x></r>",
}
KEPT = b"k" * 400

needs_dev_full = pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give files away")


def snapshot(folder):
    """Every name under `folder` and what it is: a link's target, a file's
    bytes and permission bits, or its kind."""
    state = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            status = os.lstat(path)
            if stat.S_ISLNK(status.st_mode):
                state[path] = ("link", os.readlink(path))
            elif stat.S_ISREG(status.st_mode):
                state[path] = ("file", Path(path).read_bytes(), stat.S_IMODE(status.st_mode))
            else:
                state[path] = ("kind", stat.S_IFMT(status.st_mode))
    return state


def source_in(folder, direction, data=None):
    source = folder / ("in." + direction)
    source.write_bytes(SOURCES[direction] if data is None else data)
    return source


# Each case makes a source and a destination in the folder it is given.
def missing_source(folder, direction):
    return folder / "missing", folder / "out"


def folder_as_source(folder, direction):
    (folder / "sub").mkdir()
    return folder / "sub", folder / "out"


def destination_in_missing_folder(folder, direction):
    return source_in(folder, direction), folder / "no" / "out"


def folder_as_destination(folder, direction):
    (folder / "sub").mkdir()
    return source_in(folder, direction), folder / "sub"


def dangling_link_into_missing_folder(folder, direction):
    (folder / "out").symlink_to("nowhere/deeper/out")
    return source_in(folder, direction), folder / "out"


def full_device(folder, direction):
    return source_in(folder, direction), Path("/dev/full")


def link_to_full_device(folder, direction):
    (folder / "out").symlink_to("/dev/full")
    return source_in(folder, direction), folder / "out"


UNREADABLE = "Can't read the file: Is a directory"
NO_SPACE = "No space left on device"
# (direction, case, message, the kind of error, the file it names)
FAILURES = [
    ("unpack", missing_source, "File not found", qvxml.FileNotFoundError, "source"),
    ("pack", missing_source, "File not found", qvxml.FileNotFoundError, "source"),
    ("unpack", folder_as_source, UNREADABLE, qvxml.IsADirectoryError, "source"),
    ("pack", folder_as_source, UNREADABLE, qvxml.IsADirectoryError, "source"),
    ("unpack", destination_in_missing_folder, "{destination}: cannot open file", qvxml.FileNotFoundError, "destination"),
    ("pack", destination_in_missing_folder, "Can't open the file", qvxml.FileNotFoundError, "destination"),
    ("unpack", folder_as_destination, "{destination}: cannot open file", qvxml.IsADirectoryError, "destination"),
    ("pack", folder_as_destination, "Can't open the file", qvxml.IsADirectoryError, "destination"),
    ("unpack", dangling_link_into_missing_folder, "{destination}: cannot open file", qvxml.FileNotFoundError,
     "destination"),
    ("pack", dangling_link_into_missing_folder, "Can't open the file", qvxml.FileNotFoundError, "destination"),
    pytest.param("unpack", full_device, f"{{destination}}: write error: {NO_SPACE}", qvxml.FileSystemError,
                 "destination", marks=needs_dev_full),
    pytest.param("pack", full_device, f"Can't write the file: {NO_SPACE}", qvxml.FileSystemError, "destination",
                 marks=needs_dev_full),
    pytest.param("unpack", link_to_full_device, f"{{destination}}: write error: {NO_SPACE}", qvxml.FileSystemError,
                 "destination", marks=needs_dev_full),
    pytest.param("pack", link_to_full_device, f"Can't write the file: {NO_SPACE}", qvxml.FileSystemError,
                 "destination", marks=needs_dev_full),
]


@pytest.mark.parametrize("direction, case, message, kind, named", FAILURES)
def test_failures_say_why_and_change_nothing(tmp_path, direction, case, message, kind, named):
    """A failure of the file system is the matching OSError too, with the
    system's reason, and names the file it concerns."""
    source, destination = case(tmp_path, direction)
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError) as caught:
        FUNCTIONS[direction](str(source), str(destination))
    error = caught.value
    assert str(error) == message.format(destination=destination)
    assert type(error) is kind and isinstance(error, (qvxml.Error, OSError))
    assert error.path == error.filename == str(source if named == "source" else destination) and error.role == named
    assert error.strerror == os.strerror(error.errno)
    assert snapshot(tmp_path) == before


# Refused after more than 64 KiB of its text, and past an encrypted
# section, whose notice is printed once whatever the destination.
LATE_REFUSAL = packed_file(Section([(b"x", leaf(TYPE_STRING, b"y" * 100_000)), (b"e", leaf(TYPE_ENCRYPTED_BLOB)),
                                    (b"n", leaf(TYPE_INT, b"123"))]))
WITH_NOTICE = packed_file(Section([(b"x", leaf(TYPE_STRING, b"y" * 100_000)), (b"e", leaf(TYPE_ENCRYPTED_BLOB))]))
NOTICE = "unsupported section TYPE_ENCRYPTED_BLOB!\n"


@pytest.mark.parametrize(
    "source, destination, message",
    [
        (LATE_REFUSAL, "kept", "Unsupported int size!"),
        (LATE_REFUSAL, "no/out", "Unsupported int size!"),
        pytest.param(LATE_REFUSAL, "/dev/full", "Unsupported int size!", marks=needs_dev_full),
        (LATE_REFUSAL, "/dev/null", "Unsupported int size!"),
        (WITH_NOTICE, "no/out", "{destination}: cannot open file"),
        pytest.param(WITH_NOTICE, "/dev/full", "{destination}: write error: No space left on device",
                     marks=needs_dev_full),
    ],
    ids=["over a file", "in a missing folder", "full device", "null device", "good, in a missing folder",
         "good, full device"],
)
def test_a_refusal_comes_before_the_destination_with_one_notice(tmp_path, capfd, source, destination, message):
    packed = tmp_path / "in.qv"
    packed.write_bytes(source)
    destination = tmp_path / destination
    if destination.name == "kept":
        destination.write_bytes(KEPT)
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError) as caught:
        qvxml.unpack_file(str(packed), str(destination))
    assert str(caught.value) == message.format(destination=destination)
    assert snapshot(tmp_path) == before
    assert capfd.readouterr().err == NOTICE


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 64 KiB in the test's folder; skips where mounting
    one is refused (a user who is not root, a container without the right)."""
    disk = tmp_path / "disk"
    disk.mkdir()
    if shutil.which("mount") is None:
        pytest.skip("no mount command")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a small file system: " + mounted.stderr.decode(errors="replace"))
    yield disk
    subprocess.run(["umount", str(disk)], check=True)


@pytest.mark.parametrize("existing", [KEPT, None], ids=["over a file", "new file"])
@pytest.mark.parametrize("direction", FUNCTIONS)
def test_full_disk_leaves_the_destination_as_it_was(tmp_path, small_disk, direction, existing):
    source = source_in(tmp_path, direction, LARGE_SOURCES[direction])
    destination = small_disk / "out"
    if existing is not None:
        destination.write_bytes(existing)
    before = snapshot(small_disk)
    with pytest.raises(RuntimeError, match="(^Can't write the file|: write error): No space left on device$"):
        FUNCTIONS[direction](str(source), str(destination))
    assert snapshot(small_disk) == before
    # The temporary's space is free again.
    assert FUNCTIONS[direction](str(source_in(tmp_path, direction)), str(destination)) is True


def replaced(folder, direction, destination):
    """Converts the small source into `destination`; checks what it holds."""
    assert FUNCTIONS[direction](str(source_in(folder, direction)), str(destination)) is True
    assert Path(destination).read_bytes() == OUTPUTS[direction]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o751, 0o666])
@pytest.mark.parametrize("direction", FUNCTIONS)
def test_replacing_keeps_the_permission_bits(tmp_path, direction, mode):
    destination = tmp_path / "out"
    destination.write_bytes(KEPT)
    destination.chmod(mode)
    replaced(tmp_path, direction, destination)
    assert stat.S_IMODE(destination.stat().st_mode) == mode


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
@pytest.mark.parametrize("direction", FUNCTIONS)
def test_new_file_takes_the_umask(tmp_path, direction, umask):
    previous = os.umask(umask)
    try:
        replaced(tmp_path, direction, tmp_path / "out")
    finally:
        os.umask(previous)
    assert stat.S_IMODE((tmp_path / "out").stat().st_mode) == 0o666 & ~umask


# A new output grants no more than its source, whose owner keeps the right
# to write it; the umask still applies. A source that is a link, or the
# name of an open file (as the qvxml command gives it), counts as the file
# it leads to.
@pytest.mark.parametrize(
    "source_mode, mode",
    [(0o600, 0o600), (0o640, 0o640), (0o604, 0o604), (0o644, 0o644), (0o444, 0o644), (0o400, 0o600),
     (0o755, 0o644), (0o666, 0o644)],
)
@pytest.mark.parametrize("named", ["by its path", "by a link", "as an open file"])
@pytest.mark.parametrize("direction", FUNCTIONS)
def test_a_new_file_grants_no_more_than_its_source(tmp_path, direction, named, source_mode, mode):
    source = source_in(tmp_path, direction)
    source.chmod(source_mode)
    previous = os.umask(0o022)
    try:
        if named == "as an open file":
            with open(source, "rb") as opened:
                FUNCTIONS[direction](f"/proc/self/fd/{opened.fileno()}", str(tmp_path / "out"))
        else:
            if named == "by a link":
                (tmp_path / "link").symlink_to(source)
                source = tmp_path / "link"
            FUNCTIONS[direction](str(source), str(tmp_path / "out"))
    finally:
        os.umask(previous)
    assert (tmp_path / "out").read_bytes() == OUTPUTS[direction]
    assert stat.S_IMODE((tmp_path / "out").stat().st_mode) == mode


@pytest.mark.parametrize("direction", FUNCTIONS)
def test_replacing_keeps_the_extended_attributes(tmp_path, direction, child_environment):
    """Whichever new file takes the old one's place, one without a name or a
    temporary one, it carries the old one's attributes, whatever its source's."""
    destination = tmp_path / "out"
    destination.write_bytes(KEPT)
    attributes = {"user.note": b"kept\0bytes", "user.empty": b"", "user.long": bytes(range(256)) * 4}
    with_attributes(destination, attributes)
    source = source_in(tmp_path, direction)
    with_attributes(source, {"user.source": b"not this"})
    convert = f"import qvxml; qvxml.{direction}_file({str(source)!r}, {str(destination)!r})"
    subprocess.run([sys.executable, "-c", convert], env=child_environment, check=True)
    assert destination.read_bytes() == OUTPUTS[direction]
    assert attributes_of(destination) == attributes


@pytest.mark.parametrize(
    "links",
    [
        [("out", "{elsewhere}/target")],
        [("out", "../elsewhere/target")],
        [("out", "hop"), ("hop", "{elsewhere}/target")],
    ],
    ids=["absolute", "relative", "two links"],
)
@pytest.mark.parametrize("direction", FUNCTIONS)
def test_a_link_keeps_pointing_where_it_did(tmp_path, direction, links):
    here = tmp_path / "here"
    elsewhere = tmp_path / "elsewhere"
    here.mkdir()
    elsewhere.mkdir()
    (elsewhere / "target").write_bytes(KEPT)
    for name, target in links:
        (here / name).symlink_to(target.format(elsewhere=elsewhere))
    source = source_in(tmp_path, direction)
    before = snapshot(here)
    assert FUNCTIONS[direction](str(source), str(here / "out")) is True
    assert snapshot(here) == before
    assert os.listdir(elsewhere) == ["target"]
    assert (elsewhere / "target").read_bytes() == OUTPUTS[direction]


@needs_root
@pytest.mark.parametrize("direction", FUNCTIONS)
def test_replacing_keeps_owner_and_group(tmp_path, direction):
    destination = tmp_path / "out"
    destination.write_bytes(KEPT)
    os.chown(destination, 4321, 4322)
    replaced(tmp_path, direction, destination)
    status = destination.stat()
    assert (status.st_uid, status.st_gid) == (4321, 4322)


@pytest.mark.parametrize("direction", FUNCTIONS)
def test_a_fifo_is_written_through(tmp_path, direction):
    fifo = tmp_path / "out"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    try:
        assert FUNCTIONS[direction](str(source_in(tmp_path, direction)), str(fifo)) is True
    finally:
        reader.join(timeout=10)
    assert received == [OUTPUTS[direction]]
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert sorted(os.listdir(tmp_path)) == ["in." + direction, "out"]


# A call blocked on a FIFO lets the caller's other threads run: here a
# thread of the same process feeds the source and another drains the
# destination. Run in a child process, so that a call holding the
# interpreter's lock hangs only the child, which the timeout ends.
FED_THROUGH_FIFOS = """
import os, sys, threading, qvxml
direction, folder = sys.argv[1], sys.argv[2]
with open(os.path.join(folder, "data"), "rb") as stored:
    data = stored.read()
source, destination = os.path.join(folder, "source"), os.path.join(folder, "destination")
os.mkfifo(source)
os.mkfifo(destination)
received = []
def feed():
    with open(source, "wb") as fifo:
        fifo.write(data)
def drain():
    with open(destination, "rb") as fifo:
        received.append(fifo.read())
threads = [threading.Thread(target=feed), threading.Thread(target=drain)]
for thread in threads:
    thread.start()
getattr(qvxml, direction + "_file")(source, destination)
for thread in threads:
    thread.join()
sys.stdout.buffer.write(received[0])
"""


@pytest.mark.parametrize("direction", FUNCTIONS)
def test_fifos_fed_and_drained_by_the_callers_own_threads(tmp_path, direction):
    (tmp_path / "data").write_bytes(LARGE_SOURCES[direction])
    child = subprocess.run(
        [sys.executable, "-c", FED_THROUGH_FIFOS, direction, str(tmp_path)],
        capture_output=True,
        timeout=60,
    )
    assert child.returncode == 0, child.stderr.decode()
    expected = tmp_path / "expected"
    FUNCTIONS[direction](str(source_in(tmp_path, direction, LARGE_SOURCES[direction])), str(expected))
    assert child.stdout == expected.read_bytes()


def converted_or_refused(function, source, destination):
    try:
        function(str(source), str(destination))
        return destination.read_bytes()
    except RuntimeError as error:
        return str(error)


def test_conversions_in_threads_run_side_by_side_alike(tmp_path):
    """Calls from several threads convert at the same time, each as it
    would alone: the engines keep no state between calls but their own."""
    deep = b"<r>" + b"<a>" * 990 + b"1.5 2.5" + b"</a>" * 990 + b"</r>"
    cases = [(direction, data) for direction in FUNCTIONS for data in (SOURCES[direction], LARGE_SOURCES[direction])]
    cases += [("pack", deep), ("pack", b"<r><a>1</a></b>"), ("unpack", SOURCES["unpack"][:-3])]
    sources = [source_in(tmp_path, f"{direction}{index}", data) for index, (direction, data) in enumerate(cases)]
    alone = [converted_or_refused(FUNCTIONS[d], source, tmp_path / "alone") for (d, _), source in zip(cases, sources)]
    calls = [(index, round) for round in range(8) for index in range(len(cases))]

    def convert(call):
        index, round = call
        destination = tmp_path / f"out{index}.{round}"
        return converted_or_refused(FUNCTIONS[cases[index][0]], sources[index], destination)

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        side_by_side = list(pool.map(convert, calls))
    assert side_by_side == [alone[index] for index, _ in calls]


@pytest.mark.parametrize("direction", FUNCTIONS)
def test_threads_converting_to_one_new_destination_leave_it_whole(tmp_path, direction):
    """Calls that start together on a destination that does not exist yet:
    the first to finish names it, and a call that finds the name taken
    fails with "File exists" rather than replace a file it did not find
    (which may be another program's); nothing is left beside it."""
    source = source_in(tmp_path, direction, LARGE_SOURCES[direction])
    expected = tmp_path / "expected"
    FUNCTIONS[direction](str(source), str(expected))
    threads = 8
    start = threading.Barrier(threads)

    def convert(destination):
        start.wait()
        return converted_or_refused(FUNCTIONS[direction], source, destination)

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        for round in range(4):
            destination = tmp_path / f"out{round}"
            outcomes = list(pool.map(convert, [destination] * threads))
            assert expected.read_bytes() in outcomes
            assert all(outcome == expected.read_bytes() or outcome.endswith(": File exists") for outcome in outcomes)
            assert destination.read_bytes() == expected.read_bytes()
    assert sorted(os.listdir(tmp_path)) == sorted(["expected", "in." + direction] + [f"out{r}" for r in range(4)])


# Daemon threads convert over and over into destinations that exist, most
# of each call spent writing; the interpreter ends once a temporary file
# shows, or else once every thread is in its second conversion. The main
# thread looks every millisecond, leaving the lock to the threads between.
DAEMONS_AT_EXIT = """
import os, sys, threading, time, qvxml
source, folder = sys.argv[1], sys.argv[2]
made = [0] * 4
def convert_forever(index):
    while True:
        qvxml.unpack_file(source, os.path.join(folder, f"out{index}"))
        made[index] += 1
for index in range(4):
    qvxml.unpack_file(source, os.path.join(folder, f"out{index}"))
    threading.Thread(target=convert_forever, args=(index,), daemon=True).start()
while min(made) < 1 and not any(name.startswith(".") for name in os.listdir(folder)):
    time.sleep(0.001)
"""


def test_an_interpreter_that_ends_during_calls_of_daemon_threads_leaves_no_temporary_file(tmp_path):
    source = tmp_path / "source"
    group = Section([(b"x", floats(1.1, 2.2, 3.3))] * 20_000)
    source.write_bytes(packed_file(Section([(b"g", group)] * 4)))
    folder = tmp_path / "out"
    folder.mkdir()
    child = subprocess.run([sys.executable, "-c", DAEMONS_AT_EXIT, str(source), str(folder)],
                           capture_output=True, timeout=300)
    assert child.returncode == 0, child.stderr.decode()
    assert sorted(os.listdir(folder)) == [f"out{index}" for index in range(4)]


# The main thread's call waits on a FIFO whose other end nobody opens
# (which the system shows as what the thread waits for), while a thread
# interrupts it as Ctrl-C would. Should the call not give way, the thread
# opens the other end after a while, so that it returns.
INTERRUPTED_ON_A_FIFO = """
import os, signal, stat, sys, threading, qvxml
direction, source, destination, feed = sys.argv[1:]
source_is_fifo = stat.S_ISFIFO(os.stat(source).st_mode)
interrupted, released = threading.Event(), []

def interrupt_then_release():
    waits = f"/proc/self/task/{threading.main_thread().native_id}/wchan"
    while open(waits).read() != "wait_for_partner":
        pass
    for _ in range(20):
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        if interrupted.wait(0.05):
            return
    released.append(True)
    if source_is_fifo:
        with open(source, "wb") as fifo, open(feed, "rb") as data:
            fifo.write(data.read())
    else:
        with open(destination, "rb") as fifo:
            fifo.read()

threading.Thread(target=interrupt_then_release, daemon=True).start()
try:
    getattr(qvxml, direction + "_file")(source, destination)
    print("converted")
except KeyboardInterrupt:
    interrupted.set()
    print("interrupted once the FIFO was opened" if released else "interrupted")
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/wchan"), reason="needs to see what a thread waits for")
@pytest.mark.parametrize("direction, fifo", [("unpack", "source"), ("pack", "destination")])
def test_a_call_waiting_on_a_fifo_gives_way_to_ctrl_c(tmp_path, direction, fifo):
    feed = source_in(tmp_path, direction)
    source, destination = (tmp_path / "fifo", tmp_path / "out") if fifo == "source" else (feed, tmp_path / "fifo")
    os.mkfifo(tmp_path / "fifo")
    child = subprocess.run([sys.executable, "-c", INTERRUPTED_ON_A_FIFO, direction, str(source), str(destination),
                            str(feed)], capture_output=True, text=True, timeout=60)
    assert child.stdout.strip() == "interrupted", child.stderr


# The main thread's call writes more than a pipe holds to a FIFO whose
# reader opens it and does not read, and a first Ctrl-C comes while the
# write waits part-way. Should the call not give way, the reader drains
# the FIFO after a while, so that it returns.
INTERRUPTED_WRITING_A_FIFO = """
import signal, sys, threading, qvxml
direction, source, destination = sys.argv[1:]
interrupted, drained = threading.Event(), []

def open_then_interrupt():
    fifo = open(destination, "rb")
    waits = f"/proc/self/task/{threading.main_thread().native_id}/wchan"
    while not open(waits).read().endswith("pipe_write"):
        pass
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    if not interrupted.wait(2):
        drained.append(True)
        fifo.read()

threading.Thread(target=open_then_interrupt, daemon=True).start()
try:
    getattr(qvxml, direction + "_file")(source, destination)
    print("converted")
except KeyboardInterrupt:
    interrupted.set()
    print("interrupted once drained" if drained else "interrupted")
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/wchan"), reason="needs to see what a thread waits for")
@pytest.mark.usefixtures("engine")
@pytest.mark.parametrize("direction", FUNCTIONS)
def test_a_write_blocked_part_way_gives_way_to_the_first_ctrl_c(tmp_path, direction):
    source = source_in(tmp_path, direction, LARGE_SOURCES[direction])
    os.mkfifo(tmp_path / "fifo")
    child = subprocess.run([sys.executable, "-c", INTERRUPTED_WRITING_A_FIFO, direction, str(source),
                            str(tmp_path / "fifo")], capture_output=True, text=True, timeout=60)
    assert child.stdout.strip() == "interrupted", child.stderr


def pack_source_of_size(size, end):
    """A document of `size` bytes, its text grown to fill them, then `end`."""
    head, tail = b"<root><x>", b"</x></root>" + end
    return head + b"~" * (size - len(head) - len(tail)) + tail


# Sizes about a page and a few pages, with the last bytes that the reading
# must meet: its end, blanks, a zero byte where the text stops.
@pytest.mark.parametrize("size", [4095, 4096, 4097, 8192, 3 * 4096 + 1])
@pytest.mark.parametrize("end", [b"", b"\n \t", b"\0<junk"])
@pytest.mark.parametrize("kind", ["file", "fifo"])
def test_a_pack_source_is_read_to_its_end_at_any_size(tmp_path, size, end, kind):
    data = pack_source_of_size(size, end)
    expected = packed_file(Section([(b"x", leaf(TYPE_STRING, b"~" * (size - 20 - len(end))))]))
    source, destination = tmp_path / "in.xml", tmp_path / "out.qv"
    if kind == "file":
        source.write_bytes(data)
        assert qvxml.pack_file(str(source), str(destination)) is True
    else:
        # Written from another process, a pipe of its own.
        os.mkfifo(source)
        copy = "import shutil, sys; shutil.copyfileobj(sys.stdin.buffer, open(sys.argv[1], 'wb'))"
        with subprocess.Popen([sys.executable, "-c", copy, str(source)], stdin=subprocess.PIPE) as writer:
            writer.stdin.write(data)
            writer.stdin.close()
            try:
                assert qvxml.pack_file(str(source), str(destination)) is True
            finally:
                writer.kill()
    assert destination.read_bytes() == expected


def test_an_empty_pack_source_is_refused(tmp_path):
    (tmp_path / "in.xml").write_bytes(b"")
    with pytest.raises(RuntimeError, match="^XML file must contain only 1 root level node$"):
        qvxml.pack_file(str(tmp_path / "in.xml"), str(tmp_path / "out.qv"))


@pytest.mark.parametrize("stdout", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"])
@pytest.mark.parametrize("direction", FUNCTIONS)
def test_standard_output_is_written_where_it_points(tmp_path, direction, stdout):
    """Standard output that is a regular file gets the output in that very
    file, which the process holds open, not in a new one in its place."""
    if not os.path.exists(stdout):
        pytest.skip(f"no {stdout} here")
    source = source_in(tmp_path, direction)
    captured = tmp_path / "captured"
    with open(captured, "wb") as out:
        inode = os.fstat(out.fileno()).st_ino
        subprocess.run([sys.executable, "-c", f"import qvxml; qvxml.{direction}_file({str(source)!r}, {stdout!r})"],
                       stdout=out, check=True)
    assert captured.read_bytes() == OUTPUTS[direction]
    assert captured.stat().st_ino == inode
    assert sorted(os.listdir(tmp_path)) == ["captured", "in." + direction]


NOBODY = 65534
SHARED_GROUP = 4322


def as_nobody(call, groups=()):
    """Runs `call` in a child process with the rights of the user nobody,
    who is also of the `groups` given; None when the call returned, else
    the message of what it raised."""
    reader, writer = os.pipe()
    with warnings.catch_warnings():
        # The child only drops its rights, converts and exits.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        outcome = b"\0returned"
        try:
            os.setgroups(list(groups))
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            call()
        except BaseException as error:
            outcome = str(error).encode(errors="backslashreplace")
        finally:
            os.write(writer, outcome)
            os._exit(0)
    os.close(writer)
    with open(reader, "rb") as pipe:
        outcome = pipe.read().decode()
    os.waitpid(pid, 0)
    return None if outcome == "\0returned" else outcome


@pytest.fixture
def folder_for_nobody():
    """A folder of its own that nobody may enter, since nobody cannot enter
    the test's folder."""
    folder = Path(tempfile.mkdtemp())
    folder.chmod(0o755)
    yield folder
    subprocess.run(["chattr", "-R", "-i", str(folder)], capture_output=True)
    shutil.rmtree(folder)


def with_attributes(path, attributes):
    """Gives `path` extended attributes; skips where its file system takes none."""
    try:
        for name, value in attributes.items():
            os.setxattr(path, name, value)
    except OSError as error:
        pytest.skip(f"no extended attributes here: {error.strerror}")


def attributes_of(path, prefix="user."):
    return {name: os.getxattr(path, name) for name in os.listxattr(path) if name.startswith(prefix)}


# The user nobody, of a group of root's file, writes that file in a folder
# that all may write: a new file of nobody's, group and mode kept (but for
# the set-user-ID bit that came with root's ownership), takes its place; the
# attributes that nobody may read and set come along, the others (trusted.*)
# stay behind without failing the call.
@needs_root
@pytest.mark.parametrize("old_mode, mode", [(0o664, 0o664), (0o4664, 0o664)], ids=["plain", "set-user-ID"])
@pytest.mark.parametrize("direction", FUNCTIONS)
def test_a_file_whose_owner_cannot_be_kept_is_replaced_by_the_callers(folder_for_nobody, direction, old_mode, mode):
    folder = folder_for_nobody / "shared"
    folder.mkdir()
    folder.chmod(0o777)
    source = source_in(folder_for_nobody, direction)
    destination = folder / "out"
    destination.write_bytes(KEPT)
    os.chown(destination, 0, SHARED_GROUP)
    destination.chmod(old_mode)
    with_attributes(destination, {"user.note": b"kept\0bytes", "user.empty": b"", "trusted.root": b"1"})
    inode = destination.stat().st_ino
    assert as_nobody(lambda: FUNCTIONS[direction](str(source), str(destination)), [SHARED_GROUP]) is None
    status = destination.stat()
    assert destination.read_bytes() == OUTPUTS[direction] and status.st_ino != inode
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (NOBODY, SHARED_GROUP, mode)
    assert attributes_of(destination, "") == {"user.note": b"kept\0bytes", "user.empty": b""}
    assert os.listdir(folder) == ["out"]


@pytest.fixture
def shared_small_disk(folder_for_nobody):
    """A file system of 64 KiB that the group nobody shares (mode 2775),
    in a folder nobody may enter; skips where mounting one is refused."""
    disk = folder_for_nobody / "disk"
    disk.mkdir()
    options = f"size=64k,mode=2775,gid={NOBODY}"
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(disk)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a small file system: " + mounted.stderr.decode(errors="replace"))
    yield disk
    subprocess.run(["umount", str(disk)], check=True)


@needs_root
@pytest.mark.parametrize("direction", FUNCTIONS)
def test_a_full_disk_leaves_a_file_of_another_owner_as_it_was(folder_for_nobody, shared_small_disk, direction):
    source = source_in(folder_for_nobody, direction, LARGE_SOURCES[direction])
    destination = shared_small_disk / "out"
    destination.write_bytes(KEPT)
    destination.chmod(0o664)
    before = snapshot(shared_small_disk)
    inode = destination.stat().st_ino
    outcome = as_nobody(lambda: FUNCTIONS[direction](str(source), str(destination)))
    assert outcome is not None and outcome.endswith(": No space left on device")
    assert snapshot(shared_small_disk) == before and destination.stat().st_ino == inode


def immutable(folder):
    made = subprocess.run(["chattr", "+i", str(folder)], capture_output=True)
    if made.returncode != 0:
        pytest.skip("cannot make a folder immutable: " + made.stderr.decode(errors="replace"))


# A file that the caller may write, where no new file may take its place:
# refused with the reason, the file as it was.
@needs_root
@pytest.mark.parametrize(
    "folder_mode, owner, caller, reason",
    [
        (0o755, NOBODY, "nobody", "Permission denied"),
        (0o1777, 0, "nobody", "Operation not permitted"),
        (0o755, 0, "root", "Operation not permitted"),
    ],
    ids=["folder that takes no new file", "another's file in a sticky folder", "immutable folder"],
)
@pytest.mark.parametrize("direction", FUNCTIONS)
def test_a_file_that_no_new_file_may_replace_is_refused(folder_for_nobody, direction, folder_mode, owner, caller,
                                                         reason):
    folder = folder_for_nobody / "shared"
    folder.mkdir()
    source = source_in(folder_for_nobody, direction)
    destination = folder / "out"
    destination.write_bytes(KEPT)
    destination.chmod(0o666)
    os.chown(destination, owner, owner)
    folder.chmod(folder_mode)
    before = snapshot(folder)
    convert = lambda: FUNCTIONS[direction](str(source), str(destination))
    if caller == "root":
        immutable(folder)
        with pytest.raises(RuntimeError) as caught:
            convert()
        outcome = str(caught.value)
    else:
        outcome = as_nobody(convert)
    opening = f"{destination}: cannot open file" if direction == "unpack" else "Can't open the file"
    assert outcome == f"{opening}: no new file may take the place of {destination} in its folder ({reason})"
    assert snapshot(folder) == before


# Links followed to the file replaced, as root, in a folder whose mode and
# owner are given, holding the link of the user given.
@needs_root
@pytest.mark.parametrize(
    "folder_mode, folder_owner, link_owner, followed",
    [
        (0o1777, 0, NOBODY, False),
        (0o1777, 0, 0, True),
        (0o1777, NOBODY, NOBODY, True),
        (0o777, 0, NOBODY, True),
        (0o1775, 0, NOBODY, True),
    ],
    ids=["another's link in a sticky folder all may write", "the caller's link", "the folder owner's link",
         "a folder that is not sticky", "a sticky folder not all may write"],
)
@pytest.mark.parametrize("hop", ["destination", "second link"])
@pytest.mark.parametrize("target", ["file", "missing"])
@pytest.mark.parametrize("direction", FUNCTIONS)
def test_a_link_in_a_shared_folder_is_followed_only_as_the_system_would(tmp_path, direction, target, hop,
                                                                         folder_mode, folder_owner, link_owner,
                                                                         followed):
    private = tmp_path / "private"
    private.mkdir()
    settings = private / "settings"
    if target == "file":
        settings.write_bytes(KEPT)
    shared = tmp_path / "shared"
    shared.mkdir()
    link = shared / "x.out"
    link.symlink_to(settings)
    os.lchown(link, link_owner, link_owner)
    os.chown(shared, folder_owner, folder_owner)
    shared.chmod(folder_mode)
    destination = link
    if hop == "second link":
        destination = tmp_path / "out"
        destination.symlink_to(link)
    source = source_in(tmp_path, direction)
    before = snapshot(tmp_path)
    if followed:
        replaced(tmp_path, direction, destination)
        assert settings.read_bytes() == OUTPUTS[direction] and os.listdir(private) == ["settings"]
        return
    with pytest.raises(RuntimeError) as caught:
        FUNCTIONS[direction](str(source), str(destination))
    opening = f"{destination}: cannot open file" if direction == "unpack" else "Can't open the file"
    assert str(caught.value) == (f"{opening}: the symbolic link {link} is not followed: it belongs to another user, "
                                 "in a sticky folder that all may write")
    assert snapshot(tmp_path) == before


# Opens a file without a name as a file system that makes none does
# (network ones, some others): the calls then write a temporary file.
WITHOUT_UNNAMED_FILES = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#define REFUSING_UNNAMED(name)                                             \
    int name(const char* path, int flags, ...) {                           \
        static int (*real)(const char*, int, ...);                         \
        int mode = 0;                                                      \
        if ((flags & O_TMPFILE) == O_TMPFILE) {                            \
            errno = EOPNOTSUPP;                                            \
            return -1;                                                     \
        }                                                                  \
        if (flags & O_CREAT) {                                             \
            va_list rest;                                                  \
            va_start(rest, flags);                                         \
            mode = va_arg(rest, int);                                      \
            va_end(rest);                                                  \
        }                                                                  \
        if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        return real(path, flags, mode);                                    \
    }
REFUSING_UNNAMED(open)
REFUSING_UNNAMED(open64)
"""

# Closes a file written in a folder named close-fails as a network file
# system closes one whose data it could not store: the close reports EIO.
CLOSE_FAILS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int close(int fd) {
    static int (*real)(int);
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t size = readlink(link, path, sizeof path - 1);
    int flags = fcntl(fd, F_GETFL);
    if (size > 0) path[size] = 0;
    int fails = size > 0 && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && strstr(path, "/close-fails/");
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    int result = real(fd);
    if (fails && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}
"""


def preloading(folder, source):
    """The environment of a child process that preloads a shim built from
    `source` in `folder`."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not sys.platform.startswith("linux") or compiler is None:
        pytest.skip("needs Linux and a C compiler")
    (folder / "shim.c").write_text(source)
    # The compiler runs without what this process preloads (a sanitizer's
    # run time, say), which the shim is then added to.
    preload = os.environ.get("LD_PRELOAD")
    plain = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(folder / "shim.so"), str(folder / "shim.c"), "-ldl"],
                   check=True, env=plain)
    return dict(os.environ, LD_PRELOAD=f"{preload}:{folder / 'shim.so'}" if preload else str(folder / "shim.so"))


@pytest.fixture(scope="session")
def without_unnamed_files(tmp_path_factory):
    """The environment of a child process on such a file system."""
    folder = tmp_path_factory.mktemp("shim")
    environment = preloading(folder, WITHOUT_UNNAMED_FILES)
    unnamed = f"import os\ntry: os.open({str(folder)!r}, os.O_TMPFILE | os.O_WRONLY)\nexcept OSError: print('refused')"
    assert subprocess.run([sys.executable, "-c", unnamed], env=environment, capture_output=True, text=True,
                          check=True).stdout == "refused\n"
    return environment


CLOSED_WITH_AN_ERROR = """
import sys, qvxml
function, source, destination = sys.argv[1:]
try:
    getattr(qvxml, function)(source, destination)
except RuntimeError as error:
    print(error)
"""


@pytest.mark.parametrize("existing", [False, True], ids=["new", "replaced"])
@pytest.mark.parametrize("direction", FUNCTIONS)
def test_a_close_that_reports_an_error_fails_the_call_and_keeps_the_destination(
        tmp_path, tmp_path_factory, direction, existing):
    environment = preloading(tmp_path_factory.mktemp("shim"), CLOSE_FAILS)
    source = source_in(tmp_path, direction)
    folder = tmp_path / "close-fails"
    folder.mkdir()
    destination = folder / "out"
    if existing:
        destination.write_bytes(KEPT)
    child = subprocess.run([sys.executable, "-c", CLOSED_WITH_AN_ERROR, direction + "_file", str(source),
                            str(destination)], env=environment, capture_output=True, text=True)
    writing = f"{destination}: write error" if direction == "unpack" else "Can't write the file"
    assert child.returncode == 0 and child.stdout == f"{writing}: Input/output error\n", child.stderr
    assert os.listdir(folder) == (["out"] if existing else [])
    assert not existing or destination.read_bytes() == KEPT


@pytest.fixture(params=["with files without a name", "without"])
def child_environment(request):
    """The environment of a child process, on this machine's file system
    or on one that makes no files without a name."""
    return request.getfixturevalue("without_unnamed_files") if request.param == "without" else None


REPLACED_BY_A_TEMPORARY = """
import os, sys, qvxml
function, source, refused, folder = sys.argv[1:]
convert = getattr(qvxml, function)
convert(source, os.path.join(folder, "new"))
os.chmod(os.path.join(folder, "kept"), 0o640)
convert(source, os.path.join(folder, "kept"))
try:
    convert(refused, os.path.join(folder, "old"))
except RuntimeError as error:
    print(error)
"""


@pytest.mark.parametrize("direction", FUNCTIONS)
def test_where_no_file_can_lack_a_name_a_temporary_takes_the_destinations_place(
        tmp_path, direction, without_unnamed_files):
    source = source_in(tmp_path, direction, LARGE_SOURCES[direction])
    refused = tmp_path / "refused"
    refused.write_bytes(LARGE_SOURCES[direction][:-5])
    folder = tmp_path / "out"
    folder.mkdir()
    for name in ("kept", "old"):
        (folder / name).write_bytes(KEPT)
    child = subprocess.run([sys.executable, "-c", REPLACED_BY_A_TEMPORARY, direction + "_file", str(source),
                            str(refused), str(folder)], env=without_unnamed_files, capture_output=True, text=True)
    assert child.returncode == 0 and child.stdout, child.stderr
    FUNCTIONS[direction](str(source), str(tmp_path / "whole"))
    whole = (tmp_path / "whole").read_bytes()
    assert sorted(os.listdir(folder)) == ["kept", "new", "old"]
    assert [(folder / name).read_bytes() for name in ("new", "kept", "old")] == [whole, whole, KEPT]
    assert stat.S_IMODE((folder / "kept").stat().st_mode) == 0o640


@pytest.fixture(params=["beside the source", "in /dev/shm"])
def output_folder(request, tmp_path):
    """An empty folder for outputs, in the test's folder or in /dev/shm."""
    if request.param == "in /dev/shm":
        return request.getfixturevalue("shm_folder")
    folder = tmp_path / "out"
    folder.mkdir()
    return folder


def locked_while_written(path):
    """Whether the temporary file at `path`, once it holds bytes, is held
    locked by its writer; False for one that is gone."""
    try:
        descriptor = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return False
    try:
        if os.fstat(descriptor).st_size == 0:
            return False  # not written yet: its writer may not have locked it
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(descriptor)


@pytest.mark.parametrize("direction", FUNCTIONS)
def test_a_killed_call_leaves_a_temporary_the_command_removes(tmp_path, output_folder, direction, child_environment):
    """What a process killed while writing leaves beside the destination is
    named in the form that the qvxml command removes once nobody holds it
    locked; the destination is whole, old or new."""
    source = source_in(tmp_path, direction, LARGE_SOURCES[direction])
    folder = output_folder
    destination = folder / "out"
    destination.write_bytes(KEPT)
    loop = f"import qvxml\nwhile True: qvxml.{direction}_file({str(source)!r}, {str(destination)!r})"
    child = subprocess.Popen([sys.executable, "-c", loop], env=child_environment)
    seen: list[str] = []
    try:
        deadline = time.monotonic() + 60
        while not (seen and locked_while_written(folder / seen[-1])):
            assert time.monotonic() < deadline, "no temporary seen while converting"
            seen += [name for name in os.listdir(folder) if name != "out"]
    finally:
        child.kill()
        child.wait()
    leftovers = [name for name in os.listdir(folder) if name != "out"]
    assert len(leftovers) <= 1
    for name in leftovers:
        assert not locked_while_written(folder / name)
    for name in seen + leftovers:
        assert TEMPORARY.match(name)
    FUNCTIONS[direction](str(source), str(tmp_path / "whole"))
    assert destination.read_bytes() in (KEPT, (tmp_path / "whole").read_bytes())


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="new files without a name are Linux's")
@pytest.mark.parametrize("direction", FUNCTIONS)
def test_a_killed_call_leaves_no_part_of_a_new_file(tmp_path, direction):
    """A new destination is written as a file without a name, which is
    named only once complete: a process killed while writing one leaves
    neither the destination nor a temporary."""
    source = source_in(tmp_path, direction, LARGE_SOURCES[direction])
    folder = tmp_path / "out"
    folder.mkdir()
    loop = (f"import itertools, os, qvxml\nfor n in itertools.count():\n"
            f"    qvxml.{direction}_file({str(source)!r}, os.path.join({str(folder)!r}, str(n)))")
    child = subprocess.Popen([sys.executable, "-c", loop])
    try:
        deadline = time.monotonic() + 60
        while len(os.listdir(folder)) < 2:
            assert time.monotonic() < deadline, "no output seen"
        time.sleep(0.05)
    finally:
        child.kill()
        child.wait()
    names = os.listdir(folder)
    complete = FUNCTIONS[direction](str(source), str(tmp_path / "whole")) and (tmp_path / "whole").read_bytes()
    assert sorted(names, key=int) == [str(n) for n in range(len(names))]
    assert all((folder / name).read_bytes() == complete for name in names)
