"""The module's surface: its functions, their arguments and file handling."""

import array
import errno
import importlib.metadata
import inspect
import io
import mmap
import os
import pickle
import subprocess
import sys
import tempfile
from pathlib import Path, PurePosixPath

import pytest

import qvxml
import xxhash
from conftest import TREE_ENGINE
from packed import TYPE_STRING, Section, leaf, packed_file

pytestmark = pytest.mark.usefixtures("engine")

SMALL = packed_file(Section([(b"x", leaf(TYPE_STRING, b"abc"))]))


def test_module_documents_itself():
    assert qvxml.__doc__.startswith("A QVXML library for python\n\n")
    assert qvxml.__version__ == importlib.metadata.version("qvxml")
    assert str(inspect.signature(qvxml.unpack_file)) == (
        "(packed_source, unpacked_destination, /, *, notes=None, digests=None, times=None, status=None)")
    assert str(inspect.signature(qvxml.pack_file)) == (
        "(unpacked_source, packed_destination, /, *, previous=None, keep_types=False, notes=None, digests=None, "
        "times=None, status=None)")
    assert str(inspect.signature(qvxml.unpacks)) == "(packed, /, *, notes=None)"
    assert str(inspect.signature(qvxml.packs)) == "(xml, /, *, previous=None, keep_types=False, notes=None)"
    for function, arguments in [
        (qvxml.pack_file, ["previous:", "keep_types:", "notes:", "digests:", "times:", "status:"]),
        (qvxml.unpack_file, ["notes:", "digests:", "times:", "status:"]),
    ]:
        assert all(argument in function.__doc__ for argument in arguments)
    assert issubclass(qvxml.TypeChangeError, RuntimeError) and "changes" in qvxml.TypeChangeError.__doc__


ENGINE_CHOICE = "it may be tree or stream" if TREE_ENGINE else "this build has the stream engine only"


@pytest.mark.parametrize("name", ["Tree", "streaming", " stream"] + ([] if TREE_ENGINE else ["tree"]))
@pytest.mark.parametrize("function", [qvxml.pack_file, qvxml.unpack_file])
def test_an_engine_not_built_is_refused_before_the_source_is_read(tmp_path, monkeypatch, name, function):
    monkeypatch.setenv("QVXML_ENGINE", name)
    with pytest.raises(RuntimeError, match=f"^QVXML_ENGINE is '{name}'; {ENGINE_CHOICE}$"):
        function(str(tmp_path / "missing"), str(tmp_path / "out"))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("a",), {}),
        (("a", "b", "c"), {}),
        ((), {"packed_source": "a", "unpacked_destination": "b"}),
        ((bytearray(b"a"), "b"), {}),
        (("a", 1), {}),
        (("a", None), {}),
        (("a", "b"), {"digests": ()}),
        (("a", "b"), {"notes": {}}),
        (("a", "b"), {"status": ()}),
        (("a", "b"), {"times": (1,)}),
        (("a", "b"), {"times": [1, 2]}),
        (("a", "b"), {"times": (1.5, 2)}),
        (("a", "b"), {"times": (1, 2.5)}),
    ],
)
@pytest.mark.parametrize("function", [qvxml.unpack_file, qvxml.pack_file])
def test_bad_arguments_touch_no_file(tmp_path, monkeypatch, function, args, kwargs):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        function(*args, **kwargs)
    assert os.listdir(tmp_path) == []


# A zero byte cannot be in a file name: refused as open() refuses it.
@pytest.mark.parametrize("args", [("a\0b", "c"), ("a", "c\0"), (b"a\0", "c"), ("a", PurePosixPath("c\0"))])
@pytest.mark.parametrize("function", [qvxml.unpack_file, qvxml.pack_file])
def test_zero_byte_in_a_path_is_a_value_error(tmp_path, monkeypatch, function, args):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a").write_bytes(SMALL)
    with pytest.raises(ValueError, match="embedded null byte"):
        function(*args)
    assert os.listdir(tmp_path) == ["a"]


class FsPath:
    """A path-like object of the caller's own, neither str nor pathlib."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# How each kind of path argument spells the same file name.
PATH_KINDS = {
    "str": os.fsdecode,
    "bytes": lambda name: name,
    "pathlib.Path": lambda name: Path(os.fsdecode(name)),
    "os.PathLike giving bytes": FsPath,
}


@pytest.mark.parametrize("name", [b"plain", "données ✓".encode(), b"\xff\xfe not UTF-8", b"\xed\xa0\x80 lone surrogate"])
@pytest.mark.parametrize("kind", PATH_KINDS)
def test_paths_of_any_bytes_and_kind(tmp_path, monkeypatch, kind, name):
    """A name that is not UTF-8 comes from os.listdir as a str with
    surrogate escapes; every kind of path names the file's own bytes."""
    monkeypatch.chdir(tmp_path)
    spell = PATH_KINDS[kind]
    with open(name + b".qv", "wb") as packed:
        packed.write(SMALL)
    assert qvxml.unpack_file(spell(name + b".qv"), spell(name + b".xml")) is True
    assert qvxml.pack_file(spell(name + b".xml"), spell(name + b".2.qv")) is True
    assert sorted(os.listdir(b".")) == sorted([name + b".qv", name + b".xml", name + b".2.qv"])
    with open(name + b".2.qv", "rb") as repacked:
        assert repacked.read() == SMALL


def test_undecodable_name_from_listdir_converts(tmp_path):
    (tmp_path / os.fsdecode(b"\xff.qv")).write_bytes(SMALL)
    (listed,) = os.listdir(tmp_path)
    assert qvxml.unpack_file(str(tmp_path / listed), str(tmp_path / "out.xml")) is True


def test_source_may_be_its_own_destination(tmp_path):
    path = tmp_path / "same"
    path.write_bytes(SMALL)
    assert qvxml.unpack_file(str(path), str(path)) is True
    assert b"<x>abc</x>" in path.read_bytes()


@pytest.mark.parametrize("direction", ["unpack", "pack"])
def test_digests_are_those_of_the_bytes_read_and_written(tmp_path, direction):
    # Over an older destination too: the digest is of the new bytes alone.
    packed = tmp_path / "f.qv"
    packed.write_bytes(SMALL)
    xml = tmp_path / "f.xml"
    qvxml.unpack_file(str(packed), str(xml))
    xml.write_bytes(xml.read_bytes().replace(b"abc", b"abcd"))
    source, destination = (packed, tmp_path / "out.xml") if direction == "unpack" else (xml, tmp_path / "out.qv")
    destination.write_bytes(b"older and longer than what replaces it" * 100)
    convert = qvxml.unpack_file if direction == "unpack" else qvxml.pack_file
    digests = ["kept"]
    assert convert(str(source), str(destination), digests=digests) is True
    assert digests == ["kept", (xxhash.xxh3_128_digest(source.read_bytes()),
                                xxhash.xxh3_128_digest(destination.read_bytes()))]
    with pytest.raises(RuntimeError):
        convert(str(tmp_path / "missing"), str(destination), digests=digests)
    assert len(digests) == 2


def status_of(path):
    status = os.stat(path)
    return status.st_size, status.st_mtime_ns, status.st_ctime_ns, status.st_ino, status.st_dev


# Times before 1970 and after 2262 (past a 64-bit count of nanoseconds from
# 1970 in the status) too, with the nanoseconds of a time before 1970.
@pytest.mark.parametrize("times", [(1_000_000_123, 2_500_000_007), (-1, -1_500_000_000), (0, 10**19 + 3)])
@pytest.mark.parametrize("direction", ["unpack", "pack"])
@pytest.mark.parametrize("existing", ["new", "replaced", "through a link"])
def test_the_written_file_takes_the_times_given_and_its_status_is_given_back(tmp_path, direction, existing, times):
    packed = tmp_path / "f.qv"
    packed.write_bytes(SMALL)
    xml = tmp_path / "f.xml"
    qvxml.unpack_file(str(packed), str(xml))
    source, destination = (packed, tmp_path / "out.xml") if direction == "unpack" else (xml, tmp_path / "out.qv")
    name = destination
    if existing != "new":
        destination.write_bytes(b"older")
    if existing == "through a link":
        name = tmp_path / "link"
        name.symlink_to(destination.name)
    convert = qvxml.unpack_file if direction == "unpack" else qvxml.pack_file
    written = ["kept"]
    assert convert(str(source), str(name), times=times, status=written) is True
    access, modification = os.stat(destination).st_atime_ns, os.stat(destination).st_mtime_ns
    assert (access, modification) == times
    assert written == ["kept", (*status_of(destination), existing == "through a link")]
    with pytest.raises(RuntimeError):
        convert(str(tmp_path / "missing"), str(name), times=times, status=written)
    assert len(written) == 2


@pytest.mark.skipif(not os.path.exists("/dev/null"), reason="no /dev/null")
def test_the_status_of_a_device_written_in_place_is_given_back(tmp_path):
    source = tmp_path / "f.qv"
    source.write_bytes(SMALL)
    written = []
    assert qvxml.unpack_file(str(source), "/dev/null", status=written) is True
    assert written == [(*status_of("/dev/null"), False)]


def test_without_times_the_written_file_has_those_of_its_writing(tmp_path):
    source, destination = tmp_path / "f.qv", tmp_path / "f.xml"
    source.write_bytes(SMALL)
    os.utime(source, ns=(10**9, 10**9))
    written = []
    qvxml.unpack_file(str(source), str(destination), status=written)
    assert written == [(*status_of(destination), False)] and written[0][1] > 10**9


@pytest.mark.parametrize("size", [0, 1, 1 << 18, 3 << 18 | 5])
def test_file_digest_reads_the_whole_file_from_its_start(tmp_path, size):
    path = tmp_path / "f"
    path.write_bytes(os.urandom(size))
    with open(path, "rb") as file:
        file.seek(size // 2)
        assert qvxml._file_digest(file.fileno()) == xxhash.xxh3_128_digest(path.read_bytes())
    folder = os.open(tmp_path, os.O_RDONLY)
    try:
        with pytest.raises(IsADirectoryError):
            qvxml._file_digest(folder)
    finally:
        os.close(folder)


def test_calls_work_after_a_failure(tmp_path):
    bad = tmp_path / "bad.qv"
    bad.write_bytes(b"nope")
    good = tmp_path / "good.qv"
    good.write_bytes(SMALL)
    with pytest.raises(RuntimeError, match="Wrong header magic"):
        qvxml.unpack_file(str(bad), str(tmp_path / "bad.xml"))
    assert qvxml.unpack_file(str(good), str(tmp_path / "good.xml")) is True


def test_non_ascii_paths(tmp_path):
    source = tmp_path / "données.qv"
    source.write_bytes(SMALL)
    destination = tmp_path / "résultat ✓.xml"
    assert qvxml.unpack_file(str(source), str(destination)) is True
    assert b"<x>abc</x>" in destination.read_bytes()


# A daemon thread's call waits on a FIFO, its source path an object of
# the caller's own, released once the call has it as bytes. The interpreter
# starts to end; as it does, it feeds the
# FIFO, so that the call finishes its conversion while the interpreter no
# longer lets other threads run Python code.
PATH_AT_THE_END = """
import os, sys, threading, qvxml
fifo, destination = sys.argv[1:]
os.mkfifo(fifo)

class Path(bytes):
    def __del__(self):
        os.write(1, b"released as the interpreter ends\\n" if sys.is_finalizing() else b"released\\n")

class Source:
    def __fspath__(self):
        return Path(os.fsencode(fifo))

class Feeder:
    def __del__(self):
        with open(fifo, "wb") as other_end:
            other_end.write(b"<r><a>1</a></r>")
        for _ in range(10 ** 7):
            if os.path.exists(destination):
                break

call = threading.Thread(target=qvxml.pack_file, args=(Source(), destination), daemon=True)
call.start()
while open(f"/proc/self/task/{call.native_id}/wchan").read() != "wait_for_partner":
    pass
sys.modules["feeder"] = type(sys)("feeder")
sys.modules["feeder"].feeder = Feeder()
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/wchan"), reason="needs to see what a thread waits for")
def test_a_call_that_ends_as_the_interpreter_does_runs_no_python_code(tmp_path):
    child = subprocess.run([sys.executable, "-c", PATH_AT_THE_END, str(tmp_path / "fifo"), str(tmp_path / "out")],
                           capture_output=True, text=True, timeout=60)
    assert (child.returncode, child.stdout) == (0, "released\n"), child.stderr


# (kind, what it also is)
ERROR_KINDS = [
    (qvxml.Error, RuntimeError),
    (qvxml.TypeChangeError, qvxml.Error),
    (qvxml.FileSystemError, OSError),
    (qvxml.FileNotFoundError, FileNotFoundError),
    (qvxml.PermissionError, PermissionError),
    (qvxml.IsADirectoryError, IsADirectoryError),
    (qvxml.NotADirectoryError, NotADirectoryError),
    (qvxml.FileExistsError, FileExistsError),
]


@pytest.mark.parametrize("kind, also", ERROR_KINDS)
def test_every_error_is_a_runtime_error_and_survives_pickling(kind, also):
    assert issubclass(kind, also) and issubclass(kind, qvxml.Error) and issubclass(kind, RuntimeError)
    error = kind("the message")
    for name, value in [("path", "a/b"), ("offset", 7), ("errno", 2), ("strerror", "No such file or directory")]:
        setattr(error, name, value)
    for copy in (pickle.loads(pickle.dumps(error)), pickled_as_tracebacks_are(error)):
        assert type(copy) is kind and str(copy) == "the message"
        assert (copy.path, copy.offset, copy.errno, copy.strerror, copy.line) == ("a/b", 7, 2, error.strerror, None)


def pickled_as_tracebacks_are(error):
    """The error pickled by the reducer of exceptions that Dask installs
    (where it is installed), as an error comes back from a Dask worker."""
    pickling_support = pytest.importorskip("tblib.pickling_support")
    data = io.BytesIO()
    pickler = pickle.Pickler(data)
    pickler.dispatch_table = {type(error): pickling_support.pickle_exception}
    pickler.dump(error)
    return pickle.loads(data.getvalue())


def test_a_failure_of_the_file_system_reads_as_its_message(tmp_path):
    with pytest.raises(OSError) as caught:
        qvxml.unpack_file(str(tmp_path / "missing"), str(tmp_path / "out"))
    assert (str(caught.value), caught.value.errno, caught.value.filename) == (
        "File not found", errno.ENOENT, str(tmp_path / "missing"))


@pytest.mark.parametrize("data, offset, element", [
    (b"nope", 0, None),
    (packed_file(Section([(b"a b", leaf(TYPE_STRING, b"x"))])), 5, "a b"),
    (SMALL[:-1], len(SMALL) - 3, None),
])
def test_a_refused_packed_file_gives_the_place(data, offset, element):
    with pytest.raises(qvxml.Error) as caught:
        qvxml.unpacks(data)
    assert (caught.value.path, caught.value.offset, caught.value.element, caught.value.errno) == (
        None, offset, element, None)


UNPACKED = qvxml.unpacks(SMALL)


def mapped(data):
    with tempfile.TemporaryFile() as file:
        file.write(data)
        file.flush()
        return mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)


# Any object that holds bytes in one piece converts in memory.
@pytest.mark.parametrize("holder", [bytes, bytearray, memoryview, mapped, lambda data: array.array("B", data),
                                    lambda data: memoryview(b"--" + data + b"--")[2:-2]])
def test_any_bytes_like_object_converts_in_memory(holder):
    assert qvxml.unpacks(holder(SMALL)) == UNPACKED
    assert qvxml.packs(holder(UNPACKED)) == SMALL
    assert qvxml.packs(holder(UNPACKED), previous=holder(SMALL)) == SMALL


@pytest.mark.parametrize("call", [
    lambda: qvxml.unpacks(UNPACKED.decode()),
    lambda: qvxml.packs(UNPACKED.decode()),
    lambda: qvxml.packs(UNPACKED, previous="in.qv"),
    lambda: qvxml.unpacks(),
    lambda: qvxml.unpacks(SMALL, SMALL),
    lambda: qvxml.packs(UNPACKED, notes=()),
], ids=["str to unpack", "str to pack", "previous as a path", "nothing", "two", "notes not a list"])
def test_in_memory_takes_bytes_alone(call):
    with pytest.raises(TypeError):
        call()


def test_bytes_in_pieces_are_refused():
    with pytest.raises(BufferError):
        qvxml.unpacks(memoryview(SMALL + SMALL)[::2])


# With a switch interval longer than the run, the main thread never hands
# the interpreter's lock over of itself: the watching thread, which hands
# it back at each sleep, runs during the call only if the call lets the
# lock go. It notes the memory that Python has allocated each time it runs:
# a note below half the result's size is one taken while the call
# converted, before it made its result, one above while it wrote the
# result (unpacks writes the XML text there; packs only copies its bytes
# in, too quickly to be seen). Run in a child process, so that a call
# holding the lock hangs only the child, which the timeout ends.
WATCHED_DURING_THE_CALL = """
import sys, threading, time, tracemalloc, qvxml
function, source = sys.argv[1:]
with open(source, "rb") as file:
    data = file.read()
tracemalloc.start()
sys.setswitchinterval(1000)
seen, done = [], False
def watch():
    while not done:
        seen.append(tracemalloc.get_traced_memory()[0])
        time.sleep(0.0001)
threading.Thread(target=watch, daemon=True).start()
before, base = len(seen), tracemalloc.get_traced_memory()[0]
result = getattr(qvxml, function)(data)
during = seen[before:]
done = True
converting = sum(traced < base + len(result) // 2 for traced in during)
print(converting, len(during) - converting)
"""


@pytest.mark.parametrize("function", ["packs", "unpacks"])
def test_in_memory_calls_release_the_interpreters_lock(tmp_path, function):
    entries = b"<e><a>12</a><b>2.5 3.5</b><c>text</c></e>" * 1000
    xml = b"<r>" + (b"<s>" + entries + b"</s>") * 200 + b"</r>"
    source = tmp_path / "input"
    source.write_bytes(xml if function == "packs" else qvxml.packs(xml))
    # Under the sanitizers, what tracemalloc keeps until the process ends
    # would count as leaks; the module's are checked by the rest of the suite.
    environment = dict(os.environ)
    if "ASAN_OPTIONS" in environment:
        environment["ASAN_OPTIONS"] += ":detect_leaks=0"
    child = subprocess.run([sys.executable, "-c", WATCHED_DURING_THE_CALL, function, str(source)],
                           capture_output=True, text=True, timeout=60, env=environment)
    assert child.returncode == 0, child.stderr
    converting, writing = map(int, child.stdout.split())
    assert converting > 0
    assert writing > 0 or function == "packs"
