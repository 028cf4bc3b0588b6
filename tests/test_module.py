"""The module's surface: its functions, their arguments and file handling."""

import inspect
import os
import subprocess
import sys
from pathlib import Path, PurePosixPath

import pytest

import qvxml
from conftest import TREE_ENGINE
from packed import TYPE_STRING, Section, leaf, packed_file

pytestmark = pytest.mark.usefixtures("engine")

SMALL = packed_file(Section([(b"x", leaf(TYPE_STRING, b"abc"))]))


def test_module_documents_itself():
    assert qvxml.__doc__ == "A QVXML library for python"
    assert str(inspect.signature(qvxml.unpack_file)) == "(packed_source, unpacked_destination, /, *, notes=None)"
    assert str(inspect.signature(qvxml.pack_file)) == (
        "(unpacked_source, packed_destination, /, *, previous=None, keep_types=False, notes=None)")
    for function, arguments in [(qvxml.pack_file, ["previous:", "keep_types:", "notes:"]),
                                (qvxml.unpack_file, ["notes:"])]:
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
