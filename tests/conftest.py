import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
# Reading back the deepest packed files walks a thousand nested records.
sys.setrecursionlimit(10_000)

import qvxml  # noqa: E402

ENGINES = ["tree", "stream"]


@pytest.fixture(params=ENGINES)
def engine(request, monkeypatch):
    """Runs a test once with each engine: the streaming one that converts
    by default, and the tree engine it is held to (QVXML_ENGINE, which the
    module reads on every call and child processes inherit)."""
    monkeypatch.setenv("QVXML_ENGINE", request.param)
    return request.param


@pytest.fixture
def unpack(tmp_path):
    """Unpacks the given bytes and returns the XML text."""

    def run(data, name="in.qv"):
        source = tmp_path / name
        source.write_bytes(data)
        destination = tmp_path / (name + ".xml")
        assert qvxml.unpack_file(str(source), str(destination)) is True
        return destination.read_bytes()

    return run


@pytest.fixture
def unpack_error(tmp_path):
    """Unpacks the given bytes, expecting failure; returns the message."""

    def run(data):
        source = tmp_path / "bad.qv"
        source.write_bytes(data)
        destination = tmp_path / "bad.xml"
        with pytest.raises(RuntimeError) as caught:
            qvxml.unpack_file(str(source), str(destination))
        assert not destination.exists()
        return str(caught.value)

    return run


@pytest.fixture
def pack(tmp_path):
    """Packs the given XML text and returns the packed bytes."""

    def run(xml, name="in.xml"):
        source = tmp_path / name
        source.write_bytes(xml.encode() if isinstance(xml, str) else xml)
        destination = tmp_path / (name + ".qv")
        assert qvxml.pack_file(str(source), str(destination)) is True
        return destination.read_bytes()

    return run


@pytest.fixture
def pack_error(tmp_path):
    """Packs the given XML text, expecting failure; returns the message.

    The destination already holds bytes, which must stay as they were."""

    def run(xml):
        source = tmp_path / "bad.xml"
        source.write_bytes(xml.encode() if isinstance(xml, str) else xml)
        destination = tmp_path / "bad.qv"
        destination.write_bytes(b"keep me")
        with pytest.raises(RuntimeError) as caught:
            qvxml.pack_file(str(source), str(destination))
        assert destination.read_bytes() == b"keep me"
        return str(caught.value)

    return run
