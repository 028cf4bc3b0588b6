import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import qvxml  # noqa: E402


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
