"""The qvxml command over a small tree: good files, a file that is not
packed, a truncated one and XML that does not pack."""

import os
import shutil
import signal
import struct
import subprocess
import sys
import time

import pytest

from packed import TYPE_ENCRYPTED_BLOB, TYPE_INT, TYPE_STRING, Section, floats, leaf, packed_file

GOOD = packed_file(Section([(b"name", leaf(TYPE_STRING, b"first one")), (b"n", leaf(TYPE_INT, b"\x07"))]))
OTHER = packed_file(Section([(b"s", Section([(b"v", floats(1.5, 2.25))]))]))


def qvxml(*args, cwd=None):
    command = [sys.executable, "-c", "import sys, qvxml_cli; sys.exit(qvxml_cli.main())", *map(str, args)]
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    (root / "deeper").mkdir(parents=True)
    (root / "good.qv").write_bytes(GOOD)
    (root / "deeper" / "other.bin").write_bytes(OTHER)
    (root / "notes.txt").write_text("not a packed file")
    (root / "deeper" / "cut.qv").write_bytes(GOOD[:-3])
    return root


def files_under(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*") if path.is_file())


def test_unpack_mirrors_the_tree_and_reports_the_bad_file(tree, tmp_path):
    result = qvxml("unpack", tree, "-o", tmp_path / "xml", "-j", 2)
    assert result.returncode == 1
    assert files_under(tmp_path / "xml") == ["deeper/other.bin.xml", "good.qv.xml"]
    assert f"{tree / 'deeper' / 'cut.qv'}: Truncated file: " in result.stderr
    assert result.stderr.rstrip().endswith("2 converted, 1 skipped, 1 failed")


def test_pack_gives_back_the_same_bytes_and_reports_what_does_not_pack(tree, tmp_path):
    qvxml("unpack", tree, "-o", tmp_path / "xml")
    (tmp_path / "xml" / "bad.xml").write_text("<r><row0/></r>")
    result = qvxml("pack", tmp_path / "xml", "-o", tmp_path / "back")
    assert result.returncode == 1
    assert f"{tmp_path / 'xml' / 'bad.xml'}: String key not found!" in result.stderr
    assert files_under(tmp_path / "back") == ["deeper/other.bin", "good.qv"]
    assert (tmp_path / "back" / "good.qv").read_bytes() == GOOD
    assert (tmp_path / "back" / "deeper" / "other.bin").read_bytes() == OTHER


def test_without_output_files_land_beside_their_sources(tree):
    assert qvxml("unpack", tree / "good.qv").returncode == 0
    assert (tree / "good.qv.xml").exists() and (tree / "good.qv").read_bytes() == GOOD
    (tree / "good.qv").unlink()
    assert qvxml("pack", tree / "good.qv.xml").returncode == 0
    assert (tree / "good.qv").read_bytes() == GOOD


def test_in_place_replaces_the_source(tree):
    source = tree / "good.qv"
    assert qvxml("unpack", "--in-place", source).returncode == 0
    assert source.read_bytes().startswith(b"<?xml")
    assert qvxml("pack", "--in-place", source).returncode == 0
    assert source.read_bytes() == GOOD


def test_a_failed_conversion_leaves_the_destination_and_no_temporary_file(tmp_path):
    source = tmp_path / "bad.xml"
    source.write_text("<r><a>unclosed</r")
    destination = tmp_path / "out.qv"
    destination.write_bytes(b"previous")
    result = qvxml("pack", source, "-o", destination)
    assert result.returncode == 1 and "XML parsing error" in result.stderr
    assert destination.read_bytes() == b"previous"
    assert files_under(tmp_path) == ["bad.xml", "out.qv"]


def test_output_that_would_overwrite_a_source_is_refused(tmp_path):
    (tmp_path / "x.qv").write_bytes(GOOD)
    (tmp_path / "x.qv.xml").write_bytes(GOOD)  # packed bytes under an XML name
    result = qvxml("unpack", tmp_path)
    assert result.returncode == 1
    assert "is a source of this run; give -o or --in-place" in result.stderr
    assert (tmp_path / "x.qv.xml").read_bytes() == GOOD


def test_check_names_each_element_that_would_not_come_back(tmp_path):
    lossy = packed_file(Section([
        (b"f", floats(1e-7)),
        (b"s", leaf(TYPE_STRING, b"two  spaces")),
        (b"e", leaf(TYPE_ENCRYPTED_BLOB, b"\x01")),
        (b"wide", leaf(TYPE_INT, struct.pack("<q", 5))),
    ]))
    (tmp_path / "lossy.qv").write_bytes(lossy)
    (tmp_path / "good.qv").write_bytes(GOOD)
    (tmp_path / "bad name.qv").write_bytes(packed_file(Section([(b"a b", leaf(TYPE_STRING, b"x"))])))
    result = qvxml("check", tmp_path, "-j", 1)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    path = tmp_path / "lossy.qv"
    for message in [
        f"{path}: root/f: a float beyond six decimals",
        f"{path}: root/s: whitespace the XML reader trims",
        f"{path}: root/e: an encrypted section, which unpacks as a placeholder",
        f"{path}: root/wide: an integer stored in more bytes than it needs (its value survives)",
        f"{tmp_path / 'bad name.qv'}: The name 'a b' at offset 5 cannot be an XML element name: it holds a blank",
    ]:
        assert message in lines
    assert lines[-1] == "1 come back exactly, 1 would change, 0 skipped, 1 failed"


@pytest.mark.parametrize("args", [[], ["unpack"], ["unpack", "x", "-o", "y", "--in-place"], ["pack", "x", "-j", "0"]])
def test_usage_errors_exit_with_2(args):
    assert qvxml(*args).returncode == 2


def test_missing_source_is_a_failure_not_a_stop(tree, tmp_path):
    result = qvxml("unpack", tmp_path / "missing", tree / "good.qv", "-o", tmp_path / "out")
    assert result.returncode == 1
    assert f"{tmp_path / 'missing'}: no such file or folder" in result.stderr
    assert (tmp_path / "out" / "good.qv.xml").exists()


@pytest.mark.skipif(sys.platform == "win32", reason="makes a symbolic link")
def test_unreadable_file_is_a_failure_not_a_stop(tree, tmp_path):
    (tree / "dangling.qv").symlink_to(tmp_path / "nowhere")
    result = qvxml("unpack", tree, "-o", tmp_path / "out")
    assert f"{tree / 'dangling.qv'}: No such file or directory" in result.stderr
    assert (tmp_path / "out" / "good.qv.xml").exists()


def test_quiet_prints_only_problems(tree, tmp_path):
    result = qvxml("unpack", tree / "good.qv", "-o", tmp_path / "out.xml", "-q")
    assert result.returncode == 0 and result.stderr == ""


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT")
def test_interrupt_stops_cleanly(tmp_path):
    source = tmp_path / "many"
    source.mkdir()
    big = packed_file(Section([(b"v", leaf(TYPE_STRING, b"x" * 200_000))] * 20))
    for number in range(400):
        (source / f"{number}.qv").write_bytes(big)
    out = tmp_path / "out"
    command = [sys.executable, "-c", "import sys, qvxml_cli; sys.exit(qvxml_cli.main())", "unpack", str(source),
               "-o", str(out), "-j", "2"]
    process = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while not (out.exists() and any(out.iterdir())) and time.monotonic() < deadline:
        time.sleep(0.01)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode in (0, 130), stderr
    if process.returncode == 130:
        assert "interrupted" in stderr
    assert not [name for name in os.listdir(out) if name.endswith(".tmp")]
    shutil.rmtree(out)
