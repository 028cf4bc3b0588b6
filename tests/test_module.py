"""The module's surface: its functions, their arguments and file handling."""

import os

import pytest

import qvxml
from packed import TYPE_STRING, Section, leaf, packed_file

pytestmark = pytest.mark.usefixtures("engine")

SMALL = packed_file(Section([(b"x", leaf(TYPE_STRING, b"abc"))]))


def test_module_documents_itself():
    assert qvxml.__doc__ == "A QVXML library for python"
    assert qvxml.unpack_file.__doc__ == "unpack_file(packed_source, unpacked_destination)"


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("a",), {}),
        (("a", "b", "c"), {}),
        ((), {"packed_source": "a", "unpacked_destination": "b"}),
        ((b"a", "b"), {}),
        (("a", 1), {}),
        (("a\0b", "c"), {}),
    ],
)
def test_bad_arguments_touch_no_file(tmp_path, monkeypatch, args, kwargs):
    monkeypatch.chdir(tmp_path)
    with pytest.raises((TypeError, ValueError)):
        qvxml.unpack_file(*args, **kwargs)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("make_source", [lambda d: d / "missing.qv", lambda d: d])
def test_unreadable_source_is_not_found(tmp_path, make_source):
    destination = tmp_path / "out.xml"
    with pytest.raises(RuntimeError, match="^File not found$"):
        qvxml.unpack_file(str(make_source(tmp_path)), str(destination))
    assert not destination.exists()


def test_destination_in_missing_directory(tmp_path):
    source = tmp_path / "in.qv"
    source.write_bytes(SMALL)
    destination = str(tmp_path / "no" / "out.xml")
    with pytest.raises(RuntimeError) as caught:
        qvxml.unpack_file(str(source), destination)
    assert str(caught.value) == destination + ": cannot open file"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_full_disk_is_a_write_error(tmp_path):
    source = tmp_path / "in.qv"
    source.write_bytes(SMALL)
    with pytest.raises(RuntimeError, match="^/dev/full: write error$"):
        qvxml.unpack_file(str(source), "/dev/full")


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
