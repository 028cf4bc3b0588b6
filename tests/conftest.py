import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
# Reading back the deepest packed files walks a thousand nested records.
sys.setrecursionlimit(10_000)

import qvxml  # noqa: E402
from in_memory import IN_MEMORY, printed, same_refusal  # noqa: E402


def accepted(variable, value):
    """Whether the module takes `value` for the environment variable: it
    refuses an engine or a kernel that this build or processor lacks
    before it looks at the paths."""
    saved = os.environ.get(variable)
    os.environ[variable] = value
    try:
        qvxml.unpack_file("", "")
    except RuntimeError as error:
        return variable not in str(error)
    finally:
        if saved is None:
            del os.environ[variable]
        else:
            os.environ[variable] = saved
    raise AssertionError("an empty path converted")


TREE_ENGINE = accepted("QVXML_ENGINE", "tree")
ENGINES = ["tree", "stream"] if TREE_ENGINE else ["stream"]
# The vector kernels that this build runs on this processor.
KERNELS = [name for name in ("portable", "sse2", "sse4.1", "avx2") if accepted("QVXML_KERNELS", name)]


@pytest.fixture(autouse=True)
def state_home(tmp_path_factory, monkeypatch):
    """A state folder of the test's own, which the command's record of
    synced files goes to (child processes inherit it): the suite never
    writes the real home's, and each test starts without records."""
    folder = tmp_path_factory.mktemp("state")
    monkeypatch.setenv("XDG_STATE_HOME", str(folder))
    return folder


@pytest.fixture(params=ENGINES)
def engine(request, monkeypatch):
    """Runs a test once with each engine: the streaming one that converts
    by default, and the tree engine it is held to where the build has it
    (QVXML_ENGINE, which the module reads on every call and child processes
    inherit)."""
    monkeypatch.setenv("QVXML_ENGINE", request.param)
    return request.param


@pytest.fixture(params=KERNELS)
def kernel(request, monkeypatch):
    """Runs a test once with each vector kernel this build runs here
    (QVXML_KERNELS, which the module reads on every call)."""
    monkeypatch.setenv("QVXML_KERNELS", request.param)
    return request.param


class Converter:
    """Runs the module's conversions on bytes in a scratch folder.

    `unpack` and `pack` return what the conversion wrote; `unpack_error`
    and `pack_error` expect it to fail and return the message, and check
    that a destination that already held bytes still holds them. Each also
    converts the bytes in memory (its notices not kept), which must give
    the same bytes or the same refusal. `outcome` tells all that a
    conversion gave, whether it fails or not."""

    def __init__(self, folder):
        self.folder = folder

    def unpack(self, data, name="in.qv"):
        return self._converted(qvxml.unpack_file, data, name)

    def pack(self, xml, name="in.xml"):
        return self._converted(qvxml.pack_file, xml, name)

    def unpack_error(self, data):
        return str(self._refused(qvxml.unpack_file, data, "bad.qv"))

    def pack_error(self, xml):
        return str(self.pack_refusal(xml))

    def pack_refusal(self, xml):
        """The error that packing `xml` raises, which packs() raises too."""
        return self._refused(qvxml.pack_file, xml, "bad.xml")

    def outcome(self, function, data):
        """(converted, what it wrote or its message, its notices, the notes
        that pack_file gives) of one conversion, which may fail."""
        source, destination = self._source(data, "in")
        notes = []
        options = {"notes": notes} if function is qvxml.pack_file else {}
        result, notices = printed(lambda: function(str(source), str(destination), **options))
        if result is True:
            return True, destination.read_bytes(), notices, notes
        return False, str(result), notices, notes

    def _source(self, data, name):
        source = self.folder / name
        source.write_bytes(data.encode() if isinstance(data, str) else data)
        return source, self.folder / (name + ".out")

    def _converted(self, function, data, name):
        source, destination = self._source(data, name)
        assert function(str(source), str(destination)) is True
        written = destination.read_bytes()
        assert printed(lambda: IN_MEMORY[function](source.read_bytes()))[0] == written
        return written

    def _refused(self, function, data, name):
        source, destination = self._source(data, name)
        destination.write_bytes(b"keep me")
        with pytest.raises(qvxml.Error) as caught:
            function(str(source), str(destination))
        assert destination.read_bytes() == b"keep me"
        assert caught.value.path == str(source)
        same_refusal(printed(lambda: IN_MEMORY[function](source.read_bytes()))[0], caught.value)
        return caught.value


@pytest.fixture
def convert(tmp_path):
    return Converter(tmp_path)


@pytest.fixture
def shm_folder():
    """An empty folder in /dev/shm, whose plain files are files like any
    other, not devices; skips where there is none to write in."""
    if not os.access("/dev/shm", os.W_OK):
        pytest.skip("no /dev/shm to write in")
    folder = Path(tempfile.mkdtemp(dir="/dev/shm"))
    yield folder
    shutil.rmtree(folder)
