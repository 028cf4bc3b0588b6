"""The qvxml command over small trees: what it converts, where outputs go,
and how it behaves when a conversion crashes, the destination is odd or
the run is stopped."""

import base64
import contextlib
import fcntl
import json
import os
import shlex
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from command import COMMAND, files_under, qvxml_command
from packed import TYPE_ENCRYPTED_BLOB, TYPE_INT, TYPE_STRING, Section, floats, leaf, packed_file

import qvxml
from qvxml_cli import xmlcheck
from qvxml_cli.formats import MAGIC

GOOD = packed_file(Section([(b"name", leaf(TYPE_STRING, b"first one")), (b"n", leaf(TYPE_INT, b"\x07"))]))
OTHER = packed_file(Section([(b"s", Section([(b"v", floats(1.5, 2.25))]))]))
POSIX_ONLY = pytest.mark.skipif(sys.platform == "win32", reason="signals, FIFOs and symbolic links")
LINUX_ONLY = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")

# Loaded by every Python process of a run (PYTHONPATH): makes a conversion
# crash on purpose when its source name holds "crash", take a minute when
# it holds "slow", cut its source short when it holds "shrink", every
# conversion take QVXML_TEST_DELAY seconds and note
# its source's name in the file QVXML_TEST_LOG and its process's number in
# QVXML_TEST_PIDS, a folder named "locked" unreadable, with
# QVXML_TEST_STARTING holds the command's start, and with
# QVXML_TEST_THREAD starts a thread.
HOOKS = textwrap.dedent(
    """
    import os, resource, signal, time
    import qvxml

    def slowed(convert):
        def run(source, destination, **options):
            source = os.fsdecode(source)
            if source.startswith("/proc/self/fd/"):
                source = os.readlink(source)
            if "crash" in os.path.basename(source):
                resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                os.kill(os.getpid(), signal.SIGSEGV)
            if "slow" in os.path.basename(source):
                time.sleep(60)
            if "shrink" in os.path.basename(source):
                os.truncate(source, 10)
            if os.environ.get("QVXML_TEST_LOG"):
                with open(os.environ["QVXML_TEST_LOG"], "a") as log:
                    log.write(os.path.basename(source) + "\\n")
            if os.environ.get("QVXML_TEST_PIDS"):
                with open(os.environ["QVXML_TEST_PIDS"], "a") as pids:
                    pids.write(f"{os.getpid()}\\n")
            time.sleep(float(os.environ.get("QVXML_TEST_DELAY", "0")))
            return convert(source, destination, **options)
        return run

    qvxml.unpack_file = slowed(qvxml.unpack_file)
    qvxml.pack_file = slowed(qvxml.pack_file)

    # A folder named "locked" cannot be listed, as if its permissions said so.
    listed = os.scandir

    def scandir(path="."):
        if not isinstance(path, int) and os.path.basename(os.fsdecode(path)) == "locked":
            raise PermissionError(13, "Permission denied", path)
        return listed(path)

    os.scandir = scandir

    # The command's start, held before it takes its signals: importing its
    # signal handling notes the file QVXML_TEST_STARTING and waits.
    if os.environ.get("QVXML_TEST_STARTING"):
        import importlib.abc, sys

        class Held(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == "qvxml_cli.stop":
                    open(os.environ["QVXML_TEST_STARTING"], "w").close()
                    time.sleep(30)
                return None

        sys.meta_path.insert(0, Held())

    # A thread of the process's own, as a library may start one.
    if os.environ.get("QVXML_TEST_THREAD"):
        import threading

        threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()
    """
)


@pytest.fixture
def hooked(tmp_path):
    """The environment of a run whose conversions the hooks control."""
    folder = tmp_path / "hooks"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(HOOKS)
    path = os.pathsep.join(filter(None, [str(folder), os.environ.get("PYTHONPATH")]))
    # Under the address sanitizer the deliberate SIGSEGV must reach the
    # command as a signal, not as the sanitizer's report and abort.
    sanitizer = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "handle_segv=0"]))
    return dict(os.environ, PYTHONPATH=path, ASAN_OPTIONS=sanitizer)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    (root / "deeper").mkdir(parents=True)
    (root / "good.qv").write_bytes(GOOD)
    (root / "deeper" / "other.bin").write_bytes(OTHER)
    (root / "notes.txt").write_text("not a packed file")
    (root / "deeper" / "cut.qv").write_bytes(GOOD[:-3])
    return root


def xml_of(packed, tmp_path):
    """What the module unpacks `packed` into."""
    source, destination = tmp_path / "reference.qv", tmp_path / "reference.xml"
    source.write_bytes(packed)
    qvxml.unpack_file(str(source), str(destination))
    return destination.read_bytes()


def temporary_files(folder):
    """Hidden files, which is what temporary files of any naming are."""
    return [name for name in files_under(folder) if os.path.basename(name).startswith(".")]


def age(path, seconds=100):
    """Makes a file older by `seconds`."""
    status = os.stat(path)
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns - seconds * 10**9))


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def dead_pid():
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    return int(gone.stdout)


def many_files(folder, count):
    folder.mkdir()
    for number in range(count):
        (folder / f"{number:04}.qv").write_bytes(GOOD)
    return folder


# Converting trees.


def test_unpack_mirrors_the_tree_and_reports_the_bad_file(tree, tmp_path):
    result = qvxml_command("unpack", tree, "-o", tmp_path / "xml", "-j", 2)
    assert result.returncode == 1
    assert files_under(tmp_path / "xml") == ["deeper/other.bin.xml", "good.qv.xml"]
    assert f"{tree / 'deeper' / 'cut.qv'}: Truncated file: " in result.stderr
    assert result.stderr.rstrip().endswith("2 converted, 1 skipped, 1 failed")


def test_pack_gives_back_the_same_bytes_and_reports_what_does_not_pack(tree, tmp_path):
    qvxml_command("unpack", tree, "-o", tmp_path / "xml")
    (tmp_path / "xml" / "bad.xml").write_text("<r><row0/></r>")
    result = qvxml_command("pack", tmp_path / "xml", "-o", tmp_path / "back")
    assert result.returncode == 1
    assert f"{tmp_path / 'xml' / 'bad.xml'}: String key not found!" in result.stderr
    assert files_under(tmp_path / "back") == ["deeper/other.bin", "good.qv"]
    assert (tmp_path / "back" / "good.qv").read_bytes() == GOOD
    assert (tmp_path / "back" / "deeper" / "other.bin").read_bytes() == OTHER


@pytest.mark.parametrize("output", [None, "out"], ids=["beside the sources", "under -o"])
def test_a_tree_with_subfolders_lands_where_its_files_are(tmp_path, output):
    tree = tmp_path / "t"
    (tree / "a" / "b").mkdir(parents=True)
    (tree / "a" / "b" / "deep.qv").write_bytes(GOOD)
    (tree / "top.qv").write_bytes(OTHER)
    out = tmp_path / output if output else tree
    assert qvxml_command("unpack", tree, *(["-o", out] if output else [])).returncode == 0
    assert [name for name in files_under(out) if name.endswith(".xml")] == ["a/b/deep.qv.xml", "top.qv.xml"]
    if not output:
        for packed in ("a/b/deep.qv", "top.qv"):
            (tree / packed).unlink()
    back = tmp_path / "back"
    assert qvxml_command("pack", out, *(["-o", back] if output else [])).returncode == 0
    back = back if output else tree
    assert (back / "a" / "b" / "deep.qv").read_bytes() == GOOD and (back / "top.qv").read_bytes() == OTHER
    again = qvxml_command("unpack", tree, *(["-o", out] if output else []))
    assert again.returncode == 0 and "0 converted, 2 up to date" in again.stderr
    assert [name for name in files_under(tmp_path) if "deep" in name] == (
        ["back/a/b/deep.qv", "out/a/b/deep.qv.xml", "t/a/b/deep.qv"] if output else ["t/a/b/deep.qv", "t/a/b/deep.qv.xml"])


def test_without_output_files_land_beside_their_sources(tree):
    assert qvxml_command("unpack", tree / "good.qv").returncode == 0
    assert (tree / "good.qv.xml").exists() and (tree / "good.qv").read_bytes() == GOOD
    (tree / "good.qv").unlink()
    assert qvxml_command("pack", tree / "good.qv.xml").returncode == 0
    assert (tree / "good.qv").read_bytes() == GOOD


def test_in_place_replaces_the_source_and_a_tree_comes_back(tree):
    before = {name: (tree / name).read_bytes() for name in files_under(tree)}
    source = tree / "good.qv"
    assert qvxml_command("unpack", "--in-place", source).returncode == 0
    assert source.read_bytes().startswith(b"<?xml")
    assert qvxml_command("pack", "--in-place", source).returncode == 0
    assert source.read_bytes() == GOOD
    assert qvxml_command("unpack", "--in-place", tree).returncode == 1  # cut.qv fails, notes.txt is skipped
    assert (tree / "deeper" / "other.bin").read_bytes().startswith(b"<?xml")
    assert qvxml_command("pack", "--in-place", tree).returncode == 0
    assert {name: (tree / name).read_bytes() for name in files_under(tree)} == before


def test_in_place_over_a_folder_replaces_only_what_unpack_wrote(tmp_path):
    icon = b'<?xml version="1.0"?>\n<svg width="10"><!-- note --><rect x="1"/></svg>\n'
    settings = b'<?xml version="1.0"?>\n<settings>The <b>thing</b></settings>\n'
    (tmp_path / "icon.svg").write_bytes(icon)
    (tmp_path / "settings.xml").write_bytes(settings)
    (tmp_path / "x.qv").write_bytes(GOOD)
    assert qvxml_command("unpack", "--in-place", tmp_path).returncode == 0
    packing = qvxml_command("pack", "--in-place", tmp_path, "-v")
    assert packing.returncode == 0 and "skipped: not XML that unpack writes" in packing.stderr
    assert (tmp_path / "icon.svg").read_bytes() == icon and (tmp_path / "settings.xml").read_bytes() == settings
    assert (tmp_path / "x.qv").read_bytes() == GOOD


def test_in_place_pack_refuses_a_file_that_would_lose_a_text_unless_forced(tmp_path):
    (tmp_path / "unpacked.qv").write_bytes(GOOD)
    assert qvxml_command("unpack", "--in-place", tmp_path).returncode == 0
    head = b'<?xml version="1.0" encoding="utf-8"?>\n<root>\n'
    written = {"intro.qv": head + b"\t<LI>1.Intro</LI>\n</root>\n",
               "commented.qv": head + b"\t<n>7<!-- seven --></n>\n</root>\n",
               "equal.qv": head + b"\t<v>2.5</v>\n</root>\n"}
    for name, xml in written.items():
        (tmp_path / name).write_bytes(xml)
    refused = qvxml_command("pack", "--in-place", tmp_path, "-j", 1)
    assert refused.returncode == 1
    refusal = "not packed in place, since a text would not come back and the file is its only copy (--force packs it"
    assert refused.stderr.splitlines() == [
        f"{tmp_path / 'commented.qv'}: {refusal} anyway):",
        f'{tmp_path / "commented.qv"}:3: root/n: a comment is not stored: "seven"; {xmlcheck.KEEP_COMMENT}',
        f"{tmp_path / 'intro.qv'}: {refusal} anyway):",
        f'{tmp_path / "intro.qv"}:3: root/LI: "1.Intro" reads as a number but holds more: it packs as "1.000000" and '
        f"the rest is lost; {xmlcheck.KEEP_TEXT}",
        "2 converted, 0 skipped, 2 failed"]
    assert (tmp_path / "unpacked.qv").read_bytes() == GOOD and (tmp_path / "equal.qv").read_bytes()[:4] == MAGIC
    assert all((tmp_path / name).read_bytes() == written[name] for name in ("intro.qv", "commented.qv"))
    forced = qvxml_command("pack", "--in-place", "--force", tmp_path)
    assert forced.returncode == 1 and f"{tmp_path / 'intro.qv'}: 1 text does not come back" in forced.stderr
    assert all((tmp_path / name).read_bytes()[:4] == MAGIC for name in written)


@POSIX_ONLY
def test_in_place_keeps_a_read_only_source_unless_forced(tmp_path):
    source = tmp_path / "ro.qv"
    source.write_bytes(GOOD)
    source.chmod(0o444)
    refused = qvxml_command("unpack", "--in-place", source)
    assert refused.returncode == 1 and "the file is read-only (give --force to replace it)" in refused.stderr
    assert source.read_bytes() == GOOD
    assert qvxml_command("unpack", "--in-place", "--force", source).returncode == 0
    assert source.read_bytes() == xml_of(GOOD, tmp_path) and stat.S_IMODE(source.stat().st_mode) == 0o444


def test_the_unpack_edit_pack_loop_keeps_every_edit(tmp_path):
    (tmp_path / "x.qv").write_bytes(GOOD)
    first = qvxml_command("unpack", tmp_path)
    assert first.returncode == 0 and first.stderr == "1 converted, 0 skipped, 0 failed\n"
    edited = tmp_path / "x.qv.xml"
    edited.write_bytes(edited.read_bytes().replace(b"first one", b"second one"))
    again = qvxml_command("unpack", tmp_path)  # by mistake: the edit stays
    assert again.returncode == 0 and again.stderr == "0 converted, 1 up to date, 1 skipped, 0 failed\n"
    assert b"second one" in edited.read_bytes()
    # Each direction counts the other's files as skipped.
    assert qvxml_command("pack", tmp_path).stderr == "1 converted, 1 skipped, 0 failed\n"
    assert b"second one" in (tmp_path / "x.qv").read_bytes()
    assert qvxml_command("pack", tmp_path).stderr == "0 converted, 1 up to date, 1 skipped, 0 failed\n"
    assert qvxml_command("unpack", tmp_path).stderr == "0 converted, 1 up to date, 1 skipped, 0 failed\n"


# (case, command, the existing output, whether it is older than its source,
#  --force, whether it is replaced, exit status, what the run says of it)
REPLACING = [
    ("pack over a file it did not write", "pack", b"precious notes", True, False, False, 1,
     "exists and is not a packed file, so it was not written by qvxml; give --force to replace it"),
    ("pack over it with --force", "pack", b"precious notes", True, True, True, 0, "converted"),
    ("pack over a file it did not write in /dev/shm", "pack", b"precious notes", True, False, False, 1,
     "exists and is not a packed file, so it was not written by qvxml; give --force to replace it"),
    ("pack over an older packed file", "pack", OTHER, True, False, True, 0, "converted"),
    ("pack over a newer packed file", "pack", OTHER, False, False, False, 0, "is not older than it"),
    ("pack over a newer one with --force", "pack", OTHER, False, True, True, 0, "converted"),
    ("unpack over edited XML", "unpack", b"<root>edited</root>", False, False, False, 0, "up to date"),
    ("unpack over older XML", "unpack", b"\xef\xbb\xbf <root>old</root>", True, False, True, 0, "converted"),
    ("unpack over a file that is not XML", "unpack", b"precious notes", True, False, False, 1,
     "exists and is not XML"),
    ("unpack over packed bytes", "unpack", OTHER, True, False, False, 1, "is a source of this run"),
    ("unpack over packed bytes elsewhere", "unpack", OTHER, True, False, False, 1, "exists and is not XML"),
    ("unpack over an empty file", "unpack", b"", False, False, True, 0, "converted"),
]


@pytest.mark.parametrize("case, command, existing, older, force, replaced, status, said", REPLACING,
                         ids=[row[0] for row in REPLACING])
def test_an_existing_output_is_replaced_only_when_the_command_wrote_it_and_it_is_older(
        request, tmp_path, case, command, existing, older, force, replaced, status, said):
    folder = tmp_path / "d"
    folder.mkdir()
    source, output = (folder / "x.qv", folder / "x.qv.xml") if command == "unpack" else (folder / "x.xml", folder / "x")
    source.write_bytes(GOOD if command == "unpack" else xml_of(GOOD, tmp_path))
    if case.endswith("elsewhere"):
        output = tmp_path / "elsewhere.xml"
    elif case.endswith("/dev/shm"):
        output = request.getfixturevalue("shm_folder") / "x"
    output.write_bytes(existing)
    age(output if older else source)
    args = [folder] if output.parent == folder else [source, "-o", output]
    result = qvxml_command(command, *args, "-v", *(["--force"] if force else []))
    assert result.returncode == status, result.stderr
    assert said in result.stderr
    expected = GOOD if command == "pack" else xml_of(GOOD, tmp_path)
    assert output.read_bytes() == (expected if replaced else existing)
    if replaced:
        assert output.stat().st_mtime_ns == source.stat().st_mtime_ns


# The record of synced files: which side of a pair changed, by content.

PATCHED = packed_file(Section([(b"name", leaf(TYPE_STRING, b"patched")), (b"n", leaf(TYPE_INT, b"\x07"))]))


@pytest.fixture
def synced(tmp_path):
    """data/f.qv unpacked to xml/f.qv.xml by the command, and the XML then
    edited: (the packed file, the XML file)."""
    (tmp_path / "data").mkdir()
    packed, xml = tmp_path / "data" / "f.qv", tmp_path / "xml" / "f.qv.xml"
    packed.write_bytes(GOOD)
    age(packed, 1000)
    assert qvxml_command("unpack", tmp_path / "data", "-o", tmp_path / "xml").returncode == 0
    xml.write_bytes(xml.read_bytes().replace(b"first one", b"edited"))
    return packed, xml


def set_time(path, seconds):
    """Sets a file's modification time `seconds` from now."""
    when = time.time_ns() + seconds * 10**9
    os.utime(path, ns=(when, when))


def sync(command, packed, xml, *options):
    """The command over the pair's folder, naming each file (-v)."""
    source, output = (packed, xml) if command == "unpack" else (xml, packed)
    return qvxml_command(command, source.parent, "-o", output.parent, "-v", *options)


# Each outcome of the record, in both directions, with times set so that
# deciding by them would give the other answer.
OUTCOMES = [
    # command, the files changed since they were synced, exit status, what is said
    ("unpack", (), 0, "up to date: neither it nor"),
    ("unpack", ("packed",), 0, ": converted"),
    ("unpack", ("xml",), 0, "was changed since it was synced; qvxml pack brings the change over"),
    ("unpack", ("packed", "xml"), 1, "changed on both sides"),
    ("pack", (), 0, "up to date: neither it nor"),
    ("pack", ("xml",), 0, ": converted"),
    ("pack", ("packed",), 0, "was changed since it was synced; qvxml unpack brings the change over"),
    ("pack", ("packed", "xml"), 1, "changed on both sides"),
]


@pytest.mark.parametrize("command, changed, status, said", OUTCOMES)
def test_each_outcome_of_the_record_is_decided_by_content(tmp_path, command, changed, status, said):
    (tmp_path / "data").mkdir()
    packed, xml = tmp_path / "data" / "f.qv", tmp_path / "xml" / "f.qv.xml"
    packed.write_bytes(GOOD)
    assert qvxml_command("unpack", packed.parent, "-o", xml.parent).returncode == 0
    packed.write_bytes(PATCHED if "packed" in changed else GOOD)  # a new time, changed or not
    xml.write_bytes(xml.read_bytes().replace(b"first one", b"edited" if "xml" in changed else b"first one"))
    before = {packed: packed.read_bytes(), xml: xml.read_bytes()}
    source, output = (packed, xml) if command == "unpack" else (xml, packed)
    source_changed = ("packed" if command == "unpack" else "xml") in changed
    set_time(source, -10 if source_changed else 10)  # the time rule would leave a changed source alone,
    set_time(output, 10 if source_changed else -10)  # and replace an unchanged or edited output
    result = sync(command, packed, xml)
    assert result.returncode == status, result.stderr
    assert said in result.stderr
    converted = changed == (("packed",) if command == "unpack" else ("xml",))
    assert source.read_bytes() == before[source]
    if converted:
        assert output.read_bytes() == (xml_of(PATCHED, tmp_path) if command == "unpack" else packed_of_edit(tmp_path))
    else:
        assert output.read_bytes() == before[output]


def packed_of_edit(tmp_path):
    """What the module packs GOOD's XML into, with its string edited."""
    source, destination = tmp_path / "edited.xml", tmp_path / "edited.qv"
    source.write_bytes(xml_of(GOOD, tmp_path).replace(b"first one", b"edited"))
    qvxml.pack_file(str(source), str(destination))
    return destination.read_bytes()


@pytest.mark.parametrize("restored", ["packed", "both"])
def test_a_source_restored_with_the_same_bytes_and_a_new_time_keeps_the_edit(synced, restored):
    """As `rm` and `git checkout` of the same bytes do."""
    packed, xml = synced
    edited = xml.read_bytes()
    packed.unlink()
    packed.write_bytes(GOOD)
    set_time(packed, 10)
    if restored == "both":  # the edit saved again with the same bytes, older than the packed file
        xml.unlink()
        xml.write_bytes(edited)
        set_time(xml, -10)
    result = sync("unpack", packed, xml)
    assert result.returncode == 0, result.stderr
    assert f"{packed}: up to date: {xml} was changed since it was synced; qvxml pack brings the change over" in (
        result.stderr)
    assert xml.read_bytes() == edited
    packing = sync("pack", packed, xml)
    assert packing.returncode == 0 and f"{xml}: converted" in packing.stderr
    assert b"edited" in packed.read_bytes()


@pytest.mark.parametrize("command", ["unpack", "pack"])
def test_a_change_on_both_sides_is_refused_and_force_takes_the_sources_side(synced, tmp_path, command):
    """A patch over the packed file, older than the edit of its XML."""
    packed, xml = synced
    edited = xml.read_bytes()
    packed.write_bytes(PATCHED)
    set_time(packed, -10)
    for direction in ("unpack", "pack"):
        refused = sync(direction, packed, xml)
        assert refused.returncode == 1, refused.stderr
        assert "changed on both sides" in refused.stderr and "--force" in refused.stderr
        assert packed.read_bytes() == PATCHED and xml.read_bytes() == edited
    forced = sync(command, packed, xml, "--force")
    assert forced.returncode == 0, forced.stderr
    if command == "unpack":
        assert xml.read_bytes() == xml_of(PATCHED, tmp_path)
    else:
        assert b"edited" in packed.read_bytes()
    other = "pack" if command == "unpack" else "unpack"
    assert "neither it nor" in sync(other, packed, xml).stderr  # forcing recorded the pair


def test_only_the_packed_file_changed_though_older_converts_one_way_only(synced, tmp_path):
    packed, xml = synced
    original = xml_of(GOOD, tmp_path)
    xml.write_bytes(original)  # the edit undone: the XML holds what was synced, with a new time
    packed.write_bytes(PATCHED)
    set_time(packed, -10)
    packing = sync("pack", packed, xml)
    assert packing.returncode == 0, packing.stderr
    assert f"{xml}: up to date: {packed} was changed since it was synced; qvxml unpack brings the change over" in (
        packing.stderr)
    assert packed.read_bytes() == PATCHED
    unpacking = sync("unpack", packed, xml)
    assert unpacking.returncode == 0 and f"{packed}: converted" in unpacking.stderr
    assert xml.read_bytes() == xml_of(PATCHED, tmp_path)


@pytest.mark.parametrize("command", ["unpack", "pack"])
def test_outputs_with_coarse_times_are_not_converted_again(tmp_path, command):
    """An output whose file system keeps whole seconds is older than its
    source by the fraction, every time."""
    (tmp_path / "data").mkdir()
    packed, xml = tmp_path / "data" / "f.qv", tmp_path / "xml" / "f.qv.xml"
    packed.write_bytes(GOOD)
    assert qvxml_command("unpack", packed.parent, "-o", xml.parent).returncode == 0
    source, output = (packed, xml) if command == "unpack" else (xml, packed)
    assert qvxml_command(command, source.parent, "-o", output.parent, "--force").returncode == 0
    whole = (time.time_ns() // 10**9 - 100) * 10**9
    os.utime(source, ns=(whole + 5 * 10**8, whole + 5 * 10**8))
    for _ in range(2):
        os.utime(output, ns=(whole, whole))
        again = qvxml_command(command, source.parent, "-o", output.parent)
        assert again.returncode == 0 and again.stderr.startswith("0 converted, 1 up to date"), again.stderr


def test_both_changed_alike_is_up_to_date(synced, tmp_path):
    """Another tool wrote the packed file and its XML together."""
    packed, xml = synced
    packed.write_bytes(PATCHED)
    xml.write_bytes(xml_of(PATCHED, tmp_path))
    for command in ("unpack", "pack"):
        result = sync(command, packed, xml)
        assert result.returncode == 0, result.stderr
        assert "up to date: " in result.stderr and "0 converted" in result.stderr
    assert "neither it nor" in sync("unpack", packed, xml).stderr  # the pair was recorded as it stands


@contextlib.contextmanager
def unrecorded(state_home):
    """A run that converts but ends before its record is written (killed,
    or the record locked meanwhile): the record is put back as it was."""
    database = str(state_home / "qvxml" / "synced.sqlite3")
    with contextlib.closing(sqlite3.connect(database)) as connection:
        rows = connection.execute("SELECT * FROM pairs").fetchall()
    yield
    with contextlib.closing(sqlite3.connect(database)) as connection, connection:
        connection.execute("DELETE FROM pairs")
        connection.executemany("INSERT INTO pairs VALUES (?, ?, ?, ?, ?)", rows)


# A packed file whose names are not stored as the packer stores them
# (sorted), as another writer's may be: its XML does not pack back into it.
UNSORTED = packed_file(Section([(b"name", leaf(TYPE_STRING, b"other")), (b"n", leaf(TYPE_INT, b"\x07"))]),
                       names=[b"name", b"n"])


@pytest.mark.parametrize("lost", ["pack", "unpack"])
def test_a_pair_synced_by_a_run_that_ended_before_recording_it_is_up_to_date(synced, state_home, lost):
    """Neither file is then taken as changed on both sides: the XML packs
    into exactly the packed file, or the packed file unpacks into exactly
    the XML, though not the other way round."""
    packed, xml = synced
    if lost == "pack":  # XML that packs into the file but is not what unpack writes
        xml.write_bytes(xml.read_bytes().replace(b"edited", b"edited<!-- by hand -->"))
    else:
        assert sync("pack", packed, xml).returncode == 0
        packed.write_bytes(UNSORTED)
    with unrecorded(state_home):
        converted = sync(lost, packed, xml)
        assert converted.returncode == 0 and "1 converted" in converted.stderr, converted.stderr
    synced_bytes = {packed: packed.read_bytes(), xml: xml.read_bytes()}
    other = "unpack" if lost == "pack" else "pack"
    for command in (other, lost, other):
        again = sync(command, packed, xml)
        assert again.returncode == 0, again.stderr
        assert "0 converted, 1 up to date" in again.stderr
        assert {packed: packed.read_bytes(), xml: xml.read_bytes()} == synced_bytes
    assert "neither it nor" in again.stderr  # the pair was recorded as it stands


@pytest.mark.parametrize("damage", [b"not a database at all", b"SQLite format 3\0" + bytes(4080)])
def test_a_damaged_record_is_begun_anew(synced, state_home, damage):
    """Else every later run would decide by times and say so."""
    packed, xml = synced
    database = state_home / "qvxml" / "synced.sqlite3"
    for suffix in ("-wal", "-shm"):
        database.with_name(database.name + suffix).unlink(missing_ok=True)
    database.write_bytes(damage)
    for said in (": converted", "neither it nor"):
        result = sync("pack", packed, xml)
        assert result.returncode == 0, result.stderr
        assert said in result.stderr and "cannot keep the record" not in result.stderr


def test_a_new_output_is_read_once_more_and_then_trusted_by_its_status(tmp_path, state_home):
    """A new output's change time is the moment it was written, where a
    write that keeps the size and puts the modification time back would
    leave its status as recorded: the next run reads it and records it
    again; the one after trusts its status."""
    (tmp_path / "data").mkdir()
    packed, xml = tmp_path / "data" / "f.qv", tmp_path / "xml" / "f.qv.xml"
    packed.write_bytes(GOOD)
    age(packed, 1000)
    moments = []
    for _ in range(3):
        assert sync("unpack", packed, xml).returncode == 0
        with contextlib.closing(sqlite3.connect(state_home / "qvxml" / "synced.sqlite3")) as record:
            moments.append(record.execute("SELECT recorded FROM pairs").fetchone()[0])
        time.sleep(0.1)
    assert moments[0] < moments[1] == moments[2]


def test_a_copied_tree_has_no_record_and_is_decided_by_times(synced, tmp_path):
    packed, xml = synced
    edited = xml.read_bytes()
    for folder in ("data", "xml"):
        shutil.copytree(tmp_path / folder, tmp_path / "copy" / folder)
    for root in (tmp_path, tmp_path / "copy"):
        set_time(root / "data" / "f.qv", 10)
    kept = sync("unpack", packed, xml)
    assert kept.returncode == 0 and "was changed since it was synced" in kept.stderr
    copied = sync("unpack", tmp_path / "copy" / "data" / "f.qv", tmp_path / "copy" / "xml" / "f.qv.xml")
    assert copied.returncode == 0 and "1 converted" in copied.stderr  # newer than the XML, as without a record
    assert xml.read_bytes() == edited
    assert (tmp_path / "copy" / "xml" / "f.qv.xml").read_bytes() == xml_of(GOOD, tmp_path)


@pytest.mark.parametrize("command", ["unpack", "pack"])
def test_two_runs_at_once_into_a_new_folder_both_succeed(tmp_path, command):
    source = many_files(tmp_path / "data", 200)
    if command == "pack":
        assert qvxml_command("unpack", source, "-o", tmp_path / "xml").returncode == 0
        source = tmp_path / "xml"
    arguments = [*COMMAND, command, str(source), "-o", str(tmp_path / "out"), "-j", "2"]
    runs = [subprocess.Popen(arguments, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    said = [run.communicate(timeout=120)[1] for run in runs]
    assert [run.returncode for run in runs] == [0, 0], said
    assert all(lines.endswith(" 0 skipped, 0 failed\n") for lines in said), said
    assert len(files_under(tmp_path / "out")) == 200


OPENER = ("import sys, time, qvxml_cli.synced as synced\n"
          "store = synced.Store()\n"
          "moment = float(sys.argv[1])\n"
          "while time.time() < moment:\n"
          "    pass\n"
          "print(store.usable(), *store.problems)")


def test_workers_that_open_a_new_record_at_one_moment_all_keep_it(tmp_path):
    """They turn it to write-ahead logging together, where SQLite's own
    wait gives up at once for fear of a deadlock."""
    for attempt in range(3):
        moment = str(time.time() + 0.5)
        environment = dict(os.environ, XDG_STATE_HOME=str(tmp_path / str(attempt)))
        runs = [subprocess.Popen([sys.executable, "-c", OPENER, moment], env=environment, stdout=subprocess.PIPE,
                                 text=True) for _ in range(8)]
        assert [run.communicate(timeout=60)[0] for run in runs] == ["True\n"] * 8


def test_the_record_forgets_pairs_whose_files_are_gone(tmp_path, state_home):
    """Each opening of the record looks at a slice of it, after where the
    last one ended: past the pairs that stay, at those that are gone."""
    for folder, count in (("a", 300), ("b", 10)):
        assert qvxml_command("unpack", many_files(tmp_path / folder, count), "-j", 1).returncode == 0
    shutil.rmtree(tmp_path / "b")
    (tmp_path / "kept.qv").write_bytes(GOOD)
    for _ in range(2):
        assert qvxml_command("unpack", tmp_path / "kept.qv", "--force").returncode == 0
    import sqlite3

    with contextlib.closing(sqlite3.connect(state_home / "qvxml" / "synced.sqlite3")) as record:
        folders = record.execute("SELECT packed FROM pairs").fetchall()
    real = os.fsencode(os.path.realpath(tmp_path))
    assert sorted({os.path.relpath(os.path.dirname(packed), real) for packed, in folders}) == [b".", b"a"]
    assert len(folders) == 301


@POSIX_ONLY
@pytest.mark.parametrize("linked", ["source", "output"])
def test_a_pair_synced_through_a_symbolic_link_is_known_by_the_files_it_names(tmp_path, linked):
    for folder in ("data", "xml", "links"):
        (tmp_path / folder).mkdir()
    packed, xml = tmp_path / "data" / "f.qv", tmp_path / "xml" / "f.qv.xml"
    packed.write_bytes(GOOD)
    age(packed, 1000)
    link = tmp_path / "links" / ("f.qv" if linked == "source" else "f.qv.xml")
    link.symlink_to(packed if linked == "source" else xml)
    xml.write_bytes(b"")  # nothing to lose: replaced through the link
    assert qvxml_command("unpack", *((link, "-o", xml) if linked == "source" else (packed, "-o", link))).returncode == 0
    xml.write_bytes(xml.read_bytes().replace(b"first one", b"edited"))
    set_time(packed, 10)
    result = qvxml_command("unpack", packed, "-o", xml, "-v")
    assert result.returncode == 0 and "was changed since it was synced" in result.stderr, result.stderr
    assert b"edited" in xml.read_bytes()


def test_a_record_of_another_version_is_emptied_not_misread(synced, state_home):
    """Its digests, read as this version's, would match neither file, as
    if both had changed."""
    packed, xml = synced
    import sqlite3

    with contextlib.closing(sqlite3.connect(state_home / "qvxml" / "synced.sqlite3")) as record, record:
        record.execute("UPDATE pairs SET packed_held = zeroblob(length(packed_held)), "
                       "xml_held = zeroblob(length(xml_held))")
        record.execute("PRAGMA user_version = 0")
    set_time(packed, 10)
    set_time(xml, 20)
    result = sync("unpack", packed, xml)
    assert result.returncode == 0 and "is not older than it" in result.stderr, result.stderr  # as without a record


def unwritable_state(tmp_path, kind):
    if kind == "a file":
        (tmp_path / "state-file").write_bytes(b"")
        return tmp_path / "state-file"
    if os.geteuid() == 0:
        pytest.skip("a read-only folder is writable to root")
    (tmp_path / "read-only").mkdir(mode=0o555)
    return tmp_path / "read-only"


@POSIX_ONLY
@pytest.mark.parametrize("kind", ["a file", "a read-only folder"])
def test_a_record_that_cannot_be_kept_leaves_times_to_decide_and_says_so_once(tmp_path, kind):
    state = unwritable_state(tmp_path, kind)
    environment = dict(os.environ, XDG_STATE_HOME=str(state))
    data = many_files(tmp_path / "data", 40)
    first = qvxml_command("unpack", data, "-o", tmp_path / "xml", "-j", 2, env=environment)
    assert first.returncode == 0, first.stderr
    line = [line for line in first.stderr.splitlines() if line.startswith("qvxml: ")]
    assert len(line) == 1 and line[0].startswith("qvxml: cannot keep the record of synced files (")
    assert line[0].endswith("); deciding by modification times")
    set_time(data / "0000.qv", 10)
    again = qvxml_command("unpack", data, "-o", tmp_path / "xml", env=environment)
    assert again.returncode == 0 and "1 converted, 39 up to date" in again.stderr


def test_pack_of_a_named_file_without_the_xml_suffix_writes_beside_it(tmp_path):
    source = tmp_path / "notes.txt"
    source.write_bytes(xml_of(GOOD, tmp_path))
    result = qvxml_command("pack", source)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "notes.txt.qv").read_bytes() == GOOD


def test_a_long_file_name_converts(tmp_path):
    source = tmp_path / ("n" * 240 + ".qv")
    source.write_bytes(GOOD)
    result = qvxml_command("unpack", source)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / (source.name + ".xml")).read_bytes() == xml_of(GOOD, tmp_path)


@pytest.mark.skipif(sys.platform == "darwin", reason="file names must be UTF-8")
def test_file_names_that_are_not_utf8_convert_and_print_escaped(tmp_path):
    source = tmp_path / "src"
    source.mkdir()
    for name, data in ((b"caf\xe9.qv", GOOD), (b"cut\xe9\n.qv", GOOD[:-3])):
        with open(os.path.join(os.fsencode(source), name), "wb") as named:
            named.write(data)
    result = qvxml_command("unpack", source, "-o", tmp_path / "out")
    assert result.returncode == 1
    assert f"{source}/cut\\xe9\\n.qv: Truncated file: " in result.stderr.splitlines()[0]
    assert os.listdir(os.fsencode(tmp_path / "out")) == [b"caf\xe9.qv.xml"]
    back = os.path.join(os.fsencode(tmp_path), b"back\xe9")
    packing = qvxml_command("pack", "--strict", tmp_path / "out", "-o", back, "-v")
    assert f"{tmp_path / 'out'}/caf\\xe9.qv.xml: converted" in packing.stderr
    with open(os.path.join(back, b"caf\xe9.qv"), "rb") as packed:
        assert packed.read() == GOOD
    assert qvxml_command("check", back, "-v").stdout == f"{tmp_path}/back\\xe9/caf\\xe9.qv: ok\n"


@pytest.mark.skipif(sys.platform == "darwin", reason="file names must be UTF-8")
def test_names_print_unlike_each_other_and_json_carries_them_exactly(tmp_path):
    source = tmp_path / "src"
    source.mkdir()
    # A line break, a backslash then n, and a byte that is not UTF-8 beside a backslash.
    names = [b"a\nb.qv", b"a\\nb.qv", b"c\xe9\\.qv"]
    for name in names:
        with open(os.path.join(os.fsencode(source), name), "wb") as named:
            named.write(GOOD[:-3])
    result = qvxml_command("unpack", source)
    shown = [f"{source}/a\\nb.qv", f"{source}/a\\\\nb.qv", f"{source}/c\\xe9\\\\.qv"]
    assert sorted(line.split(": ")[0] for line in result.stderr.splitlines()[:-1]) == sorted(shown)
    files = json.loads(qvxml_command("check", "--json", source).stdout)["files"]
    exact = [base64.b64decode(entry["path_bytes"]) if "path_bytes" in entry else os.fsencode(entry["path"])
             for entry in files]
    assert sorted(exact) == sorted(os.path.join(os.fsencode(source), name) for name in names)
    assert [entry["path"] for entry in files if "path_bytes" in entry] == [shown[2]]


def test_standard_input_and_output(tmp_path):
    xml = xml_of(GOOD, tmp_path)
    assert qvxml_command("unpack", "-", input=GOOD, binary=True).stdout == xml
    assert qvxml_command("unpack", tmp_path / "reference.qv", "-o", "-", binary=True).stdout == xml
    assert qvxml_command("pack", "-", "-o", tmp_path / "from-stdin.qv", input=xml).returncode == 0
    assert (tmp_path / "from-stdin.qv").read_bytes() == GOOD
    assert qvxml_command("pack", tmp_path / "reference.xml", "-o", "-", binary=True).stdout == GOOD


@POSIX_ONLY
@pytest.mark.parametrize("command, name", [("unpack", "/dev/fd/{}"), ("pack", "/dev/fd/{}"),
                                           ("unpack", "/proc/self/fd/{}"), ("unpack", "/dev/stderr")])
def test_an_output_naming_a_descriptor_of_the_command_is_written_there(tmp_path, command, name):
    source = tmp_path / ("s.qv" if command == "unpack" else "s.xml")
    source.write_bytes(GOOD if command == "unpack" else xml_of(GOOD, tmp_path))
    before = source.read_bytes()
    with open(tmp_path / "captured", "wb") as captured:
        descriptor = captured.fileno()
        options = {"stderr": captured} if name == "/dev/stderr" else {"pass_fds": (descriptor,)}
        result = subprocess.run([*COMMAND, command, str(source), "-o", name.format(descriptor)], timeout=60, **options)
    assert result.returncode == 0
    assert (tmp_path / "captured").read_bytes() == (xml_of(GOOD, tmp_path) if command == "unpack" else GOOD)
    assert source.read_bytes() == before


@pytest.mark.parametrize("closed", [1, 2])
def test_a_closed_standard_stream_takes_no_output_or_message(tmp_path, closed):
    (tmp_path / "s.qv").write_bytes(GOOD)
    other = {"stdout": subprocess.PIPE} if closed == 2 else {"stderr": subprocess.PIPE}
    result = subprocess.run([*COMMAND, "unpack", str(tmp_path / "s.qv"), "-o", "-" if closed == 2 else tmp_path / "o.xml"],
                            preexec_fn=lambda: os.close(closed), timeout=60, **other)
    assert result.returncode == 0
    if closed == 2:
        assert result.stdout == xml_of(GOOD, tmp_path)
    else:
        assert result.stderr == b"" and (tmp_path / "o.xml").read_bytes() == xml_of(GOOD, tmp_path)


@pytest.mark.parametrize("command", ["unpack", "pack", "check"])
def test_standard_input_may_be_a_file(tmp_path, command):
    source = tmp_path / "in"
    source.write_bytes(GOOD if command == "unpack" else xml_of(GOOD, tmp_path))
    with open(source, "rb") as given:
        result = subprocess.run([*COMMAND, command, "-"], stdin=given, capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == {"unpack": xml_of(GOOD, tmp_path), "pack": GOOD, "check": b""}[command]
    closed = subprocess.run([*COMMAND, command, "-"], preexec_fn=lambda: os.close(0), capture_output=True, timeout=60)
    assert closed.returncode == 1 and b"Traceback" not in closed.stderr and len(closed.stderr.splitlines()) == 1


@POSIX_ONLY
def test_standard_input_that_fills_the_temporary_folder_says_where(tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    with open("/dev/zero", "rb") as zeros:
        result = subprocess.run([*COMMAND, "unpack", "-"], stdin=zeros, capture_output=True, timeout=60,
                                preexec_fn=small_files, env=dict(os.environ, TMPDIR=str(scratch)))
    # (A build instrumented for coverage adds that its counters, files too,
    # could not be written under the same limit.)
    lines = [line for line in result.stderr.decode().splitlines() if not line.startswith("libgcov")]
    assert (result.returncode, lines) == (
        1, [f"qvxml: standard input cannot be saved in {scratch} (the temporary folder; TMPDIR names another): "
            "File too large"])
    assert os.listdir(scratch) == []


def test_a_closed_standard_output_ends_the_run_quietly(tmp_path):
    big = packed_file(Section([(b"v", leaf(TYPE_STRING, b"x" * 2_000_000))]))
    (tmp_path / "big.qv").write_bytes(big)
    with subprocess.Popen([*COMMAND, "unpack", str(tmp_path / "big.qv"), "-o", "-"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as process:
        assert process.stdout.read(10) == b"<?xml vers"
        process.stdout.close()
        assert process.wait(timeout=30) == 128 + signal.SIGPIPE
        assert process.stderr.read() == b""


# Destinations.


def test_a_failed_conversion_leaves_the_destination_and_no_temporary_file(tmp_path):
    source = tmp_path / "bad.xml"
    source.write_text("<r>\n<a>unclosed</r")
    destination = tmp_path / "out.qv"
    destination.write_bytes(OTHER)
    age(destination)
    result = qvxml_command("pack", source, "-o", destination)
    assert result.returncode == 1
    assert f"{source}: XML parsing error: unclosed token at line 2, column 12" in result.stderr
    assert destination.read_bytes() == OTHER
    assert files_under(tmp_path) == ["bad.xml", "out.qv"]


def test_output_that_would_overwrite_a_source_is_refused(tmp_path):
    (tmp_path / "x.qv").write_bytes(GOOD)
    (tmp_path / "x.qv.xml").write_bytes(GOOD)  # packed bytes under an XML name
    for force in ([], ["--force"]):
        result = qvxml_command("unpack", tmp_path, *force)
        assert result.returncode == 1
        assert f"{tmp_path / 'x.qv'}: the output {tmp_path / 'x.qv.xml'} is a source of this run" in result.stderr
        assert (tmp_path / "x.qv.xml").read_bytes() == GOOD
    (tmp_path / "p.xml").write_bytes(xml_of(GOOD, tmp_path))
    (tmp_path / "p.xml.xml").write_bytes(xml_of(OTHER, tmp_path))
    packing = qvxml_command("pack", tmp_path, "--force")
    assert f"the output {tmp_path / 'p.xml'} is a source of this run; give -o or --in-place" in packing.stderr


# (source folder, -o, the XML file whose output is another source, that source),
# relative to the test's folder: the output folder inside the source folder,
# and the source folder inside the output folder.
NESTED = [("t", "t/o", "t/x.xml.xml", "t/o/x.xml"), ("t/in", "t", "t/in/in/q.xml.xml", "t/in/q.xml")]


@pytest.mark.parametrize("source, output, packed, overwritten", NESTED, ids=["output inside", "source inside"])
def test_an_output_that_is_a_source_in_another_folder_is_refused(tmp_path, source, output, packed, overwritten):
    xml = xml_of(GOOD, tmp_path)
    for name in (packed, overwritten):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(xml)
    result = qvxml_command("pack", tmp_path / source, "-o", tmp_path / output, "--force")
    assert (f"{tmp_path / packed}: the output {tmp_path / overwritten} is a source of this run; give -o a folder "
            "apart from the sources, or --in-place") in result.stderr
    assert (tmp_path / overwritten).read_bytes() == xml


@POSIX_ONLY
@pytest.mark.parametrize("link", ["the same name", "a hard link", "a symbolic link"])
def test_an_output_that_is_the_source_itself_is_refused_even_forced(tmp_path, link):
    source = tmp_path / "s.qv"
    source.write_bytes(GOOD)
    output = source if link == "the same name" else tmp_path / "o.xml"
    if link == "a hard link":
        os.link(source, output)
    elif link == "a symbolic link":
        output.symlink_to(source)
    result = qvxml_command("unpack", source, "-o", output, "--force")
    assert result.returncode == 1 and f"the output {output} is the source itself" in result.stderr
    assert source.read_bytes() == GOOD


def test_two_sources_with_one_output_are_refused_naming_both(tmp_path):
    for folder in ("d1", "d2"):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "x.qv").write_bytes(GOOD)
    (tmp_path / "d2" / "y.qv").write_bytes(GOOD)
    result = qvxml_command("unpack", tmp_path / "d1", tmp_path / "d2", "-o", tmp_path / "out")
    assert result.returncode == 1
    first, second = tmp_path / "d1" / "x.qv", tmp_path / "d2" / "x.qv"
    assert f"{first}: the output {tmp_path / 'out' / 'x.qv.xml'} is also the output of {second}" in result.stderr
    assert f"{second}: the output {tmp_path / 'out' / 'x.qv.xml'} is also the output of {first}" in result.stderr
    assert files_under(tmp_path / "out") == ["y.qv.xml"]
    twice = qvxml_command("unpack", first, first, "-v")
    assert twice.returncode == 0 and twice.stderr.endswith("1 converted, 0 skipped, 0 failed\n")


@POSIX_ONLY
def test_an_output_that_is_not_a_regular_file_is_written_through(tmp_path):
    (tmp_path / "s.qv").write_bytes(GOOD)
    fifo = tmp_path / "fifo.xml"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    try:
        result = qvxml_command("unpack", tmp_path / "s.qv", "-o", fifo, timeout=20)
        received = reader.communicate(timeout=20)[0]
    finally:
        reader.kill()
    assert result.returncode == 0, result.stderr
    assert received == xml_of(GOOD, tmp_path)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


@POSIX_ONLY
def test_dev_stdout_is_standard_output_even_when_it_is_a_file(tmp_path):
    (tmp_path / "s.qv").write_bytes(GOOD)
    log = tmp_path / "log.txt"
    log.write_bytes(b"before\n")
    with open(log, "ab") as appended:
        subprocess.run([*COMMAND, "unpack", str(tmp_path / "s.qv"), "-o", "/dev/stdout", "-q"], stdout=appended,
                       timeout=60, check=True)
    assert log.read_bytes() == b"before\n" + xml_of(GOOD, tmp_path)


@POSIX_ONLY
def test_a_symbolic_link_output_writes_its_target_and_stays(tmp_path):
    (tmp_path / "s.qv").write_bytes(GOOD)
    target, link = tmp_path / "target.xml", tmp_path / "link.xml"
    target.write_text("<previous/>")
    age(target)
    link.symlink_to(target)
    assert qvxml_command("unpack", tmp_path / "s.qv", "-o", link).returncode == 0
    assert link.is_symlink() and target.read_bytes() == xml_of(GOOD, tmp_path)
    assert temporary_files(tmp_path) == []


@POSIX_ONLY
def test_a_dangling_symbolic_link_output_is_refused(tmp_path):
    (tmp_path / "s.qv").write_bytes(GOOD)
    link = tmp_path / "d.xml"
    link.symlink_to("nowhere/deeper/t.xml")
    result = qvxml_command("unpack", tmp_path / "s.qv", "-o", link)
    assert result.returncode == 1
    assert f"the output {link} is a symbolic link to {tmp_path / 'nowhere/deeper/t.xml'}, which does not exist" in (
        result.stderr)
    forced = qvxml_command("unpack", tmp_path / "s.qv", "-o", link, "--force")
    assert forced.returncode == 1 and "a symbolic link into a folder that does not exist" in forced.stderr
    assert not (tmp_path / "nowhere").exists() and link.is_symlink()


@POSIX_ONLY
@pytest.mark.parametrize("output, reason", [("plain.txt/out.xml", "Not a directory"),
                                            ("loop", "Too many levels of symbolic links"),
                                            ("loop/out.xml", "Too many levels of symbolic links")])
def test_an_output_that_cannot_be_looked_up_fails_with_the_reason(tmp_path, output, reason):
    (tmp_path / "s.qv").write_bytes(GOOD)
    (tmp_path / "plain.txt").write_bytes(b"a file, not a folder")
    (tmp_path / "loop").symlink_to("loop")
    result = qvxml_command("unpack", tmp_path / "s.qv", "-o", tmp_path / output, "--force")
    assert (result.returncode, result.stderr) == (1, f"{tmp_path / 's.qv'}: the output {tmp_path / output}: {reason}\n")


@POSIX_ONLY
def test_a_read_only_output_is_kept_unless_forced(tmp_path):
    (tmp_path / "s.qv").write_bytes(GOOD)
    destination = tmp_path / "s.xml"
    destination.write_text("<previous/>")
    age(destination)
    destination.chmod(0o444)
    refused = qvxml_command("unpack", tmp_path / "s.qv", "-o", destination)
    assert refused.returncode == 1
    assert f"the output {destination} is read-only (give --force to replace it)" in refused.stderr
    assert destination.read_text() == "<previous/>"
    assert qvxml_command("unpack", tmp_path / "s.qv", "-o", destination, "--force").returncode == 0
    assert destination.read_bytes() == xml_of(GOOD, tmp_path)
    assert stat.S_IMODE(destination.stat().st_mode) == 0o444


@POSIX_ONLY
@pytest.mark.parametrize("links, others", [(["other"], "1 other link"), (["other", "third"], "2 other links")])
@pytest.mark.parametrize("in_place", [False, True], ids=["-o", "--in-place"])
def test_an_output_with_other_links_is_kept_unless_forced(tmp_path, in_place, links, others):
    """Its other names would keep the old content, so it is refused; with
    --force it is replaced and they keep it."""
    (tmp_path / "s.qv").write_bytes(GOOD)
    destination = tmp_path / ("s.qv" if in_place else "s.xml")
    if not in_place:
        destination.write_text("<previous/>")
        age(destination)
    old = destination.read_bytes()
    for name in links:
        os.link(destination, tmp_path / name)
    arguments = ["--in-place", destination] if in_place else [tmp_path / "s.qv", "-o", destination]
    refused = qvxml_command("unpack", *arguments)
    shown = "the file" if in_place else f"the output {destination}"
    assert refused.returncode == 1
    assert f"{shown} has {others}, which would keep the old content; give --force to replace it" in refused.stderr
    assert destination.read_bytes() == old
    forced = qvxml_command("unpack", *arguments, "--force")
    assert forced.returncode == 0, forced.stderr
    assert destination.read_bytes() == xml_of(GOOD, tmp_path)
    assert all((tmp_path / name).read_bytes() == old for name in links)


def small_files():
    """Files this process writes stop at 50 kB."""
    import resource

    resource.setrlimit(resource.RLIMIT_FSIZE, (50_000, 50_000))


def test_a_source_cut_short_while_it_packs_is_a_failure_not_a_crash(tmp_path, hooked):
    """Another program truncates the source once the command has opened
    it: the command never maps a source, so that it fails as XML that is
    cut short, never with a fault of the worker."""
    source = tmp_path / "shrink.xml"
    source.write_bytes(b"<root>\n" + b"\t<v>a text long enough to span pages</v>\n" * 4000 + b"</root>\n")
    result = qvxml_command("pack", source, "-o", tmp_path / "out.qv", env=hooked)
    assert result.returncode == 1
    assert result.stderr.startswith(f"{source}: XML parsing error") and "crashed" not in result.stderr


@POSIX_ONLY
@pytest.mark.parametrize("command", ["unpack", "pack"])
@pytest.mark.parametrize("through", [False, True], ids=["a regular output", "written through"])
def test_a_write_error_names_the_output_and_its_reason(tmp_path, through, command):
    big = packed_file(Section([(b"v", leaf(TYPE_STRING, b"x" * 100_000))]))
    source = tmp_path / ("big.qv" if command == "unpack" else "big.xml")
    source.write_bytes(big if command == "unpack" else xml_of(big, tmp_path))
    (tmp_path / "reference.qv").unlink(missing_ok=True)
    (tmp_path / "reference.xml").unlink(missing_ok=True)
    destination = "/dev/full" if through else tmp_path / "out"
    result = qvxml_command(command, source, "-o", destination, preexec_fn=None if through else small_files)
    assert result.returncode == 1
    reason = "No space left on device" if through else "File too large"
    assert result.stderr.startswith(f"{source}: {destination}: ") and reason in result.stderr, result.stderr
    assert ".tmp" not in result.stderr
    assert files_under(tmp_path) == [source.name]


# Sources.


def test_missing_source_is_a_failure_not_a_stop(tree, tmp_path):
    result = qvxml_command("unpack", tmp_path / "missing", tree / "good.qv", "-o", tmp_path / "out")
    assert result.returncode == 1
    assert f"{tmp_path / 'missing'}: no such file or folder" in result.stderr
    assert (tmp_path / "out" / "good.qv.xml").exists()


@POSIX_ONLY
def test_a_folder_that_cannot_be_read_is_a_failure_with_its_reason(tree, tmp_path, hooked):
    (tree / "locked").mkdir()
    (tree / "locked" / "x.qv").write_bytes(GOOD)
    result = qvxml_command("unpack", tree, "-o", tmp_path / "out", env=hooked)
    assert result.returncode == 1
    assert f"{tree / 'locked'}: cannot read the folder: Permission denied" in result.stderr
    assert result.stderr.rstrip().endswith("2 converted, 1 skipped, 2 failed")
    named = qvxml_command("unpack", tree / "locked", env=hooked)
    assert named.returncode == 1
    assert named.stderr == f"{tree / 'locked'}: cannot read the folder: Permission denied\n0 converted, 0 skipped, 1 failed\n"


@POSIX_ONLY
def test_a_fifo_among_the_sources_is_skipped_and_a_named_one_refused(tree, tmp_path):
    os.mkfifo(tree / "fifo.qv")
    result = qvxml_command("unpack", tree, "-o", tmp_path / "out", timeout=20)
    assert result.stderr.rstrip().endswith("2 converted, 2 skipped, 1 failed")
    assert "fifo.qv" not in result.stderr
    named = qvxml_command("unpack", tree / "fifo.qv", "-o", tmp_path / "fifo.xml", timeout=20)
    assert named.returncode == 1
    assert f"{tree / 'fifo.qv'}: not a regular file or a folder" in named.stderr


@POSIX_ONLY
@pytest.mark.parametrize("target", ["a.xml", ".#a.xml", "scene.xml/inner"], ids=["missing", "loop", "through a file"])
def test_a_dangling_link_in_a_folder_is_skipped_and_a_named_one_fails(tmp_path, target):
    folder = tmp_path / "xml"
    folder.mkdir()
    (folder / "scene.xml").write_bytes(xml_of(GOOD, tmp_path))
    (folder / ".#a.xml").symlink_to(target)  # an editor's lock link
    result = qvxml_command("pack", folder, "-o", tmp_path / "out")
    assert (result.returncode, result.stderr) == (0, "1 converted, 1 skipped, 0 failed\n")
    verbose = qvxml_command("pack", folder, "-o", tmp_path / "again", "-v")
    assert f"{folder / '.#a.xml'}: skipped: a symbolic link to nothing\n" in verbose.stderr
    named = qvxml_command("pack", folder / ".#a.xml", "-o", tmp_path / "a.qv")
    assert named.returncode == 1 and f"{folder / '.#a.xml'}: " in named.stderr

@pytest.mark.parametrize("command", ["unpack", "pack"])
def test_version_control_folders_are_passed_over_without_a_word(tmp_path, command):
    """Even a file in one that the command would take; a folder named as a
    source is walked whatever its name."""
    data = tmp_path / "data"
    for folder in (".git", ".hg", "sub/.svn", ".bzr"):
        (data / folder).mkdir(parents=True)
        (data / folder / "object").write_bytes(b"not converted")
        (data / folder / "f.qv").write_bytes(GOOD)
        (data / folder / "f.qv.xml").write_bytes(xml_of(GOOD, tmp_path))
    (data / "f.qv").write_bytes(GOOD)
    if command == "pack":
        assert qvxml_command("unpack", data / "f.qv").returncode == 0
        (data / "f.qv").unlink()
    result = qvxml_command(command, data, "-o", tmp_path / "out")
    assert (result.returncode, result.stderr) == (0, "1 converted, 0 skipped, 0 failed\n")
    named = qvxml_command(command, data / ".git", "-o", tmp_path / "named")
    assert (named.returncode, named.stderr) == (0, "1 converted, 2 skipped, 0 failed\n")


@LINUX_ONLY
def test_a_source_replaced_by_a_fifo_after_planning_fails_without_waiting(tmp_path, hooked):
    # The last file is two seconds of conversions away from the first output.
    process, out = stop_mid_batch(tmp_path, hooked, count=40, jobs=1)
    last = tmp_path / "many" / "0039.qv"
    last.unlink()
    os.mkfifo(last)
    _, stderr = process.communicate(timeout=30)
    assert process.returncode == 1
    assert f"{last}: not a regular file" in stderr and stderr.rstrip().endswith("39 converted, 0 skipped, 1 failed")


def test_a_named_file_that_is_not_packed_says_why(tree, tmp_path):
    result = qvxml_command("unpack", tree / "notes.txt", tree / "good.qv", "-o", tmp_path / "out")
    assert result.returncode == 1
    assert f"{tree / 'notes.txt'}: skipped: not a packed file" in result.stderr
    assert (tmp_path / "out" / "good.qv.xml").exists()


# (command, the named file, its bytes, what the run says of it): a file of
# the other command's kind says which command takes it.
NAMED_MISUSE = [
    ("unpack", "notes.txt", b"plain text", "skipped: not a packed file (it does not begin with the packed header)"),
    ("unpack", "file.xml", b"\xef\xbb\xbf\n <root/>", "skipped: not a packed file but XML; pack converts XML to a packed file"),
    ("pack", "knight.qv", GOOD, "skipped: a packed file, not XML; unpack converts it to XML"),
    ("pack", "knight.qv.xml", GOOD, "skipped: a packed file, not XML; unpack converts it to XML"),
    ("pack", "empty.xml", b"", "XML file must contain only 1 root level node"),
]


@pytest.mark.parametrize("command, name, data, said", NAMED_MISUSE, ids=[row[1] for row in NAMED_MISUSE])
def test_a_named_file_the_command_does_not_take_says_why(tmp_path, command, name, data, said):
    (tmp_path / name).write_bytes(data)
    result = qvxml_command(command, tmp_path / name)
    assert (result.returncode, result.stderr) == (1, f"{tmp_path / name}: {said}\n")
    assert os.listdir(tmp_path) == [name]


# (command, standard input, the start of what the run says of it)
FROM_STDIN = [("unpack", GOOD[:-3], "<stdin>: Truncated file: "), ("pack", b"<r>\n<a>", "<stdin>: XML parsing error: "),
              ("check", GOOD[:-3], "<stdin>: Truncated file: ")]


@pytest.mark.parametrize("command, data, said", FROM_STDIN, ids=[row[0] for row in FROM_STDIN])
def test_standard_input_is_named_stdin_in_messages(tmp_path, command, data, said):
    result = qvxml_command(command, "-", input=data, binary=True, env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert result.returncode == 1 and result.stderr.startswith(said), result.stderr
    assert len(result.stderr.splitlines()) == (2 if command == "check" else 1) and result.stdout == b""


def test_a_source_that_fails_into_standard_output_names_the_source(tree):
    result = qvxml_command("unpack", tree / "deeper" / "cut.qv", "-o", "-", binary=True)
    assert result.returncode == 1 and result.stdout == b""
    assert result.stderr.startswith(f"{tree / 'deeper' / 'cut.qv'}: Truncated file: ") and "stdout" not in result.stderr


# (files under the test's folder, the run, what it says of each named
# folder that gave nothing): "nothing to ..." only of a folder without a
# file the command takes, otherwise what came of its files.
NOTHING_IN = [
    ("empty", {"e/": None}, ["unpack", "e"], {"e": "nothing to unpack: no packed files in it"}),
    ("only packed files", {"q/a.qv": GOOD}, ["pack", "q"], {"q": "nothing to pack: no .xml files in it"}),
    ("a packed file named .xml", {"q/a.xml": GOOD}, ["pack", "q"], {"q": "nothing packed: 1 skipped (-v says why)"}),
    ("XML unpack did not write", {"h/a.xml": b"<doc/>"}, ["pack", "h", "--in-place"],
     {"h": "nothing packed: 1 skipped (-v says why)"}),
    ("each output claimed twice", {"d1/x.qv": GOOD, "d2/x.qv": GOOD}, ["unpack", "d1", "d2", "-o", "out"],
     {"d1": "nothing unpacked: 1 failed", "d2": "nothing unpacked: 1 failed"}),
]


@pytest.mark.parametrize("files, args, said", [row[1:] for row in NOTHING_IN], ids=[row[0] for row in NOTHING_IN])
def test_a_named_folder_that_gives_nothing_says_why_and_fails(tmp_path, files, args, said):
    for name, data in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        if name.endswith("/"):
            (tmp_path / name).mkdir()
        else:
            (tmp_path / name).write_bytes(data)
    result = qvxml_command(*args, cwd=tmp_path)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert all(f"{folder}: {message}" in lines for folder, message in said.items()), result.stderr


def test_encrypted_sections_are_a_warning_of_their_file(tmp_path):
    source = tmp_path / "e.qv"
    source.write_bytes(packed_file(Section([(b"a", leaf(TYPE_ENCRYPTED_BLOB, b"\x01")),
                                            (b"b", leaf(TYPE_ENCRYPTED_BLOB, b"\x02"))])))
    quiet = qvxml_command("unpack", source, "-o", tmp_path / "e.xml", "-q")
    assert quiet.returncode == 1
    assert quiet.stderr == f"{source}: 2 encrypted sections (root/a, root/b) unpack as a placeholder\n"
    loud = qvxml_command("unpack", source, "-o", tmp_path / "e.xml", "-v", "--force")
    assert loud.stderr.rstrip().endswith("1 converted (1 with warnings), 0 skipped, 0 failed")
    (tmp_path / "e.qv").unlink()
    packing = qvxml_command("pack", tmp_path / "e.xml")
    assert packing.returncode == 1
    assert packing.stderr == (f"{tmp_path / 'e.xml'}: 2 elements (root/a, root/b) hold the placeholder of an encrypted "
                              "section, whose data did not survive unpacking; it packs as that text\n")


def test_the_notices_of_a_failed_conversion_stay_with_its_file(tmp_path):
    folder = tmp_path / "d"
    folder.mkdir()
    encrypted_then_cut = packed_file(Section([(b"e", leaf(TYPE_ENCRYPTED_BLOB, b"\x01")), (b"s", leaf(TYPE_STRING, b"x"))]))
    (folder / "a-bad.qv").write_bytes(encrypted_then_cut[:-1])
    (folder / "b-good.qv").write_bytes(GOOD)
    result = qvxml_command("unpack", folder, "-o", tmp_path / "out", "-j", 1)
    assert result.returncode == 1 and "b-good.qv" not in result.stderr
    assert result.stderr.rstrip().endswith("1 converted, 0 skipped, 1 failed")


# Temporary files.


DAYS_AGO = 2 * 24 * 3600


@contextlib.contextmanager
def held(*locks):
    """Holds each file locked, as a live run does (the name of what it
    locks says nothing of its process, so its PID may be one this
    namespace cannot see)."""
    descriptors = []
    try:
        for lock in locks:
            descriptors.append(os.open(lock, os.O_RDWR))
            fcntl.flock(descriptors[-1], fcntl.LOCK_EX)
        yield
    finally:
        for descriptor in descriptors:
            os.close(descriptor)


def scratch_of(folder, name, lock=True, seconds=0):
    """A scratch folder with a worker's folder in it, its lock file if
    `lock`, all last changed `seconds` ago."""
    (folder / name / "w7").mkdir(parents=True)
    paths = [folder / name / "w7" / "aside", folder / name / "w7", folder / name]
    paths[0].write_bytes(b"a conversion")
    if lock:
        paths.insert(0, folder / name / "lock")
        paths[0].write_bytes(b"")
    for path in paths:
        age(path, seconds)
    return folder / name


@POSIX_ONLY
def test_a_run_removes_only_what_no_live_run_holds_locked(tmp_path):
    dead, mine, out, scratch = dead_pid(), os.getpid(), tmp_path / "out", tmp_path / "tmp"
    out.mkdir()
    scratch.mkdir()
    # (path, whether it must stay)
    table = [
        (scratch_of(scratch, ".qvxml-live0001.scratch"), True),
        (scratch_of(scratch, ".qvxml-dead0001.scratch"), False),
        (scratch_of(scratch, ".qvxml-made0001.scratch", lock=False), True),  # its run is making it
        (scratch_of(scratch, ".qvxml-made0002.scratch", lock=False, seconds=DAYS_AGO), False),
        # Left by an earlier version, named after its process and unlocked.
        (scratch_of(scratch, f".qvxml-{dead}-earlier1.scratch", lock=False), True),
        (scratch_of(scratch, f".qvxml-{dead}-earlier2.scratch", seconds=DAYS_AGO, lock=False), False),
        (scratch_of(scratch, f".qvxml-{mine}-earlier3.scratch", seconds=DAYS_AGO, lock=False), True),
        (scratch_of(scratch, f".qvxml-{dead}-abcdefgh", lock=False), True),
        (out / ".qvxml-00000000000000aa.tmp", True),
        (out / ".qvxml-00000000000000bb.tmp", False),
        (out / f".qvxml-{dead}-1a.tmp", True),
        (out / f".qvxml-{dead}-2a.tmp", False),
        (out / f".qvxml-{mine}-3a.tmp", True),
        (out / ".qvxml-99999999999999999999-1a.tmp", True),
        (out / f".qvxml-{dead}-settings", True),
        (out / f".qvxml-{dead}-1a.tmp.old", True),
    ]
    for path, _ in table:
        if not path.exists():
            path.write_bytes(b"a file")
    age(out / f".qvxml-{dead}-2a.tmp", DAYS_AGO)
    (out / ".qvxml-00000000000000cc.tmp").mkdir()
    (out / ".qvxml-00000000000000dd.tmp").symlink_to(out / f".qvxml-{dead}-settings")
    table += [(out / ".qvxml-00000000000000cc.tmp", True), (out / ".qvxml-00000000000000dd.tmp", True)]
    (tmp_path / "x.qv").write_bytes(GOOD)
    with held(scratch / ".qvxml-live0001.scratch" / "lock", out / ".qvxml-00000000000000aa.tmp"):
        result = qvxml_command("unpack", tmp_path / "x.qv", "-o", out / "x.xml",
                               env=dict(os.environ, TMPDIR=str(scratch)))
    assert result.returncode == 0, result.stderr
    wrong = [path.name for path, stays in table if os.path.lexists(path) != stays]
    assert wrong == []
    assert (scratch / ".qvxml-live0001.scratch" / "w7" / "aside").exists()


@LINUX_ONLY
def test_a_run_in_another_pid_namespace_keeps_its_scratch_folder(tmp_path, hooked):
    """Two runs share the temporary folder; the first, in a PID namespace
    of its own, is still converting when the second sweeps."""
    inside = ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"]
    if subprocess.run([*inside, "true"], capture_output=True).returncode != 0:
        pytest.skip("no PID namespace of its own can be made here")
    # Its process IDs are ones that no process has here.
    unseen = next(base for base in range(3_000_000, 4_000_000, 1000)
                  if not any(alive(pid) for pid in range(base, base + 100)))
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    environment = dict(hooked, TMPDIR=str(scratch), QVXML_TEST_DELAY="0.1")
    run = shlex.join([*COMMAND, "unpack", str(many_files(tmp_path / "many", 30)), "-o", str(tmp_path / "out"), "-j", "1"])
    victim = subprocess.Popen([*inside, "sh", "-c", f"echo {unseen} > /proc/sys/kernel/ns_last_pid; {run}"],
                              stderr=subprocess.PIPE, text=True, env=environment)
    deadline = time.monotonic() + 30
    while not (tmp_path / "out").exists():
        assert time.monotonic() < deadline and victim.poll() is None
        time.sleep(0.01)
    (tmp_path / "x.qv").write_bytes(GOOD)
    kept = os.listdir(scratch)
    sweeper = qvxml_command("unpack", tmp_path / "x.qv", env=dict(os.environ, TMPDIR=str(scratch)))
    assert sweeper.returncode == 0, sweeper.stderr
    assert os.listdir(scratch) == kept and victim.poll() is None
    _, said = victim.communicate(timeout=60)
    assert victim.returncode == 0, said
    assert len(os.listdir(tmp_path / "out")) == 30 and os.listdir(scratch) == []


@pytest.mark.parametrize("options, where", [([], "t/sub"), (["-o", "out"], "out/sub"), (["--in-place"], "t/sub")],
                         ids=["beside", "mirrored", "in place"])
def test_a_folder_run_removes_stale_temporary_files_where_its_outputs_go(tmp_path, options, where):
    (tmp_path / "t" / "sub").mkdir(parents=True)
    (tmp_path / "t" / "sub" / "x.qv").write_bytes(GOOD)
    stale = tmp_path / where / ".qvxml-0123456789abcdef.tmp"
    stale.parent.mkdir(parents=True, exist_ok=True)
    stale.write_bytes(b"left by a run that is gone")
    result = qvxml_command("unpack", "t", *options, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert not stale.exists()


@LINUX_ONLY
def test_an_append_only_folder_keeps_no_complete_temporary_file(tmp_path):
    """Where no name can be removed or renamed (chattr +a), a replacement
    fails; its temporary file cannot be removed, so it is emptied and the
    run says so."""
    folder = tmp_path / "kept"
    folder.mkdir()
    (folder / "s.qv").write_bytes(GOOD)
    (folder / "s.qv.xml").write_bytes(b"<root>old</root>")
    age(folder / "s.qv.xml")
    if shutil.which("chattr") is None or subprocess.run(["chattr", "+a", folder], capture_output=True).returncode:
        pytest.skip("cannot make a folder append-only here")
    try:
        result = qvxml_command("unpack", folder / "s.qv")
    finally:
        subprocess.run(["chattr", "-a", folder], check=True)
    assert result.returncode == 1 and (folder / "s.qv.xml").read_bytes() == b"<root>old</root>"
    left = [name for name in os.listdir(folder) if name.startswith(".qvxml-")]
    assert all((folder / name).stat().st_size == 0 for name in left)
    for name in left:
        assert f"its temporary file {folder / name} cannot be removed (Operation not permitted) and is left empty" in (
            result.stderr)


@POSIX_ONLY
def test_temporary_files_are_never_sources(tmp_path):
    live = [tmp_path / ".qvxml-0123456789abcdef.tmp", tmp_path / f".qvxml-{os.getpid()}-abcdef.tmp"]
    for path in live:
        path.write_bytes(GOOD)
    (tmp_path / "x.qv").write_bytes(GOOD)
    with held(*live):
        result = qvxml_command("unpack", tmp_path)
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(tmp_path)) == sorted([path.name for path in live] + ["x.qv", "x.qv.xml"])


# The command's own surface.


@pytest.mark.parametrize("args, said", [
    ([], "the following arguments are required"), (["unpack"], "the following arguments are required"),
    (["unpack", "x", "-o", "y", "--in-place"], "qvxml unpack: error: --in-place and -o exclude each other"),
    (["pack", "x", "-j", "0"], "qvxml pack: error: -j needs at least 1"),
    (["unpack", "-", "x"], "must be the only source"), (["unpack", "a", "b", "-o", "-"], "-o - takes one source file"),
    (["check", "x", "--strict"], "unrecognized arguments"), (["unpack", "x", "-q", "-v"], "not allowed with argument"),
    (["unpack", ".", "-o", __file__], f"qvxml unpack: error: -o {__file__} is a file; with a folder"),
    (["pack", "x", "--watch", "-o", "-"], "--watch writes files"),
])
def test_usage_errors_exit_with_2(args, said):
    result = qvxml_command(*args)
    assert result.returncode == 2 and said in result.stderr


@pytest.mark.parametrize("args", [["--help"], ["unpack", "--help"], ["pack", "--help"]])
def test_help_says_where_outputs_go_the_exit_codes_and_examples(args):
    result = qvxml_command(*args)
    assert result.returncode == 0
    for part in ("Without -o, each output goes beside its source", "exit status:", "130", "examples:", "--watch"):
        assert part in result.stdout
    # A subcommand's help shows its own examples, the command's all of them.
    examples = result.stdout.split("examples:")[1]
    shown = {command for command in ("unpack", "pack", "check") if f"  qvxml {command} " in examples}
    assert shown == ({"unpack", "pack", "check"} if args == ["--help"] else {args[0]})


@pytest.mark.parametrize("args, output", [(["unpack", "a.qv", "b.qv"], "out.xml"), (["pack", "folder"], "OUT.QV")])
def test_o_naming_a_file_with_several_sources_is_a_usage_error(tmp_path, args, output):
    for name in ("a.qv", "b.qv"):
        (tmp_path / name).write_bytes(GOOD)
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "x.xml").write_bytes(xml_of(GOOD, tmp_path))
    result = qvxml_command(*args, "-o", output, cwd=tmp_path)
    assert result.returncode == 2
    assert f"-o {output} names a file; with a folder or several sources, -o names a folder" in result.stderr
    assert not (tmp_path / output).exists()
    (tmp_path / output).mkdir()  # a folder of that name is a folder
    assert qvxml_command(*args, "-o", output, cwd=tmp_path).returncode == 0


def test_version_comes_from_the_package():
    from importlib import metadata

    result = qvxml_command("--version")
    assert result.returncode == 0 and result.stdout == f"qvxml {metadata.version('qvxml')}\n"


def test_a_single_file_converted_cleanly_prints_nothing(tree, tmp_path):
    for args in (["unpack", tree / "good.qv", "-o", tmp_path / "out.xml"], ["pack", tmp_path / "out.xml"],
                 ["unpack", tree / "good.qv", "-o", tmp_path / "o2.xml", "-q"]):
        result = qvxml_command(*args)
        assert result.returncode == 0 and result.stderr == "", args
    verbose = qvxml_command("unpack", tree / "good.qv", "-o", tmp_path / "o3.xml", "-v")
    assert verbose.stderr == f"{tree / 'good.qv'}: converted\n1 converted, 0 skipped, 0 failed\n"


# Crashes and stops.


@pytest.mark.parametrize("jobs", [1, 4])
def test_a_crashing_conversion_fails_only_its_file(tmp_path, hooked, jobs):
    xml = xml_of(GOOD, tmp_path)
    source = tmp_path / "xml"
    source.mkdir()
    for number in range(12):
        (source / f"{number:02}.xml").write_bytes(xml)
    (source / "05-crash.xml").write_bytes(xml)
    result = qvxml_command("pack", source, "-o", tmp_path / "out", "-j", jobs, env=hooked)
    assert result.returncode == 1
    assert f"{source / '05-crash.xml'}: the conversion crashed (signal {signal.SIGSEGV})" in result.stderr
    assert result.stderr.rstrip().endswith("12 converted, 0 skipped, 1 failed")
    assert files_under(tmp_path / "out") == [f"{number:02}" for number in range(12)]


def stop_mid_batch(tmp_path, hooked, count=120, jobs=2, args=(), **options):
    """Starts a slow batch and returns once its first output exists."""
    out = tmp_path / "out"
    process = subprocess.Popen([*COMMAND, "unpack", str(many_files(tmp_path / "many", count)), "-o", str(out),
                                "-j", str(jobs), *args], stderr=subprocess.PIPE, text=True,
                               env=dict(hooked, QVXML_TEST_DELAY="0.05"), **options)
    deadline = time.monotonic() + 30
    while not (out.exists() and any(not name.startswith(".") for name in os.listdir(out))):
        assert time.monotonic() < deadline and process.poll() is None
        time.sleep(0.005)
    return process, out


def children_of(pid):
    children = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as status:
                fields = status.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[1] == str(pid):
            children.append(int(entry))
    return children


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as status:
            return status.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def assert_stopped_cleanly(process, out, stderr, number, count=120):
    assert process.returncode == 128 + number, stderr
    assert "Traceback" not in stderr
    assert stderr.rstrip().endswith("qvxml: interrupted; finished conversions are in place, no partial output is left")
    assert temporary_files(out) == []
    converted = files_under(out)
    assert 0 < len(converted) < count
    expected = xml_of(GOOD, out.parent)
    assert all((out / name).read_bytes() == expected for name in converted)


# (signal, seconds after the first output appears, how many, how far apart);
# a burst of signals makes one arrive while another is being taken.
STOPS = [(signal.SIGINT, 0, 1, 0), (signal.SIGINT, 0.1, 1, 0), (signal.SIGINT, 0.25, 1, 0), (signal.SIGINT, 0.07, 2, 0.01),
         (signal.SIGINT, 0, 2, 0), (signal.SIGTERM, 0.05, 1, 0), (signal.SIGTERM, 0.05, 2, 0), (signal.SIGHUP, 0.05, 1, 0),
         (signal.SIGHUP, 0.05, 2, 0.02), (signal.SIGINT, 0, 30, 0)]


@LINUX_ONLY
@pytest.mark.parametrize("number, delay, count, apart", STOPS,
                         ids=[f"{signal.Signals(n).name} x{c} after {d}s" for n, d, c, _ in STOPS])
def test_a_signal_mid_batch_stops_cleanly(tmp_path, hooked, number, delay, count, apart):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    process, out = stop_mid_batch(tmp_path, dict(hooked, TMPDIR=str(scratch)))
    time.sleep(delay)
    workers = children_of(process.pid)
    for _ in range(count):
        process.send_signal(number)
        time.sleep(apart)
    try:
        _, stderr = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        pytest.fail("the command did not stop")
    assert_stopped_cleanly(process, out, stderr, number)
    if count == 1:
        again = {signal.SIGINT: "press Ctrl-C again", signal.SIGTERM: "send SIGTERM again",
                 signal.SIGHUP: "send SIGHUP again"}[number]
        assert f"qvxml: stopping: letting 2 running conversions finish; {again} to end them at once" in stderr
    assert workers and not any(map(running, workers))
    assert os.listdir(scratch) == []


@LINUX_ONLY
def test_a_stopped_verbose_run_lists_every_file_it_converted(tmp_path, hooked):
    """-v lists files in path order, holding back those that finish before
    a file ahead of them; a stop cancels some of those ahead."""
    process, out = stop_mid_batch(tmp_path, hooked, jobs=3, args=["-v"])
    time.sleep(0.2)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=30)
    assert process.returncode == 130, stderr
    listed = [line.split(": ")[0] for line in stderr.splitlines() if line.endswith(": converted")]
    assert listed == sorted(listed) and [os.path.basename(name) + ".xml" for name in listed] == files_under(out)
    assert f"{len(listed)} converted, 0 skipped, 0 failed" in stderr


def catches_signals(pid):
    """Whether the command has taken its signals (SIGHUP among those it
    catches, which the interpreter alone does not)."""
    with open(f"/proc/{pid}/status") as status:
        caught = next(int(line.split()[1], 16) for line in status if line.startswith("SigCgt:"))
    return bool(caught & 1 << (signal.SIGHUP - 1))


@LINUX_ONLY
def test_a_second_signal_ends_the_running_conversions(tmp_path, hooked):
    source, out = tmp_path / "many", tmp_path / "out"
    source.mkdir()
    for name in ("0.qv", "slow-1.qv", "slow-2.qv"):
        (source / name).write_bytes(GOOD)
    process = subprocess.Popen([*COMMAND, "unpack", str(source), "-o", str(out), "-j", "3"], stderr=subprocess.PIPE,
                               text=True, env=hooked)
    deadline = time.monotonic() + 30
    while not (out / "0.qv.xml").exists():
        assert time.monotonic() < deadline and process.poll() is None
        time.sleep(0.01)
    process.send_signal(signal.SIGINT)
    time.sleep(0.3)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=40)  # the slow conversions would take a minute
    assert process.returncode == 130, stderr
    assert files_under(out) == ["0.qv.xml"]


@LINUX_ONLY
@pytest.mark.parametrize("number, delay", [(signal.SIGINT, 0.0), (signal.SIGINT, 0.01), (signal.SIGINT, 0.03),
                                           (signal.SIGINT, 0.1), (signal.SIGTERM, 0.02), (signal.SIGHUP, 0.05)])
def test_a_signal_while_the_command_starts_stops_it_quietly(tmp_path, number, delay):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    process = subprocess.Popen([*COMMAND, "unpack", str(many_files(tmp_path / "many", 30)), "-o", str(tmp_path / "out")],
                               stderr=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=str(scratch)))
    deadline = time.monotonic() + 30
    while not catches_signals(process.pid):
        assert time.monotonic() < deadline and process.poll() is None
    time.sleep(delay)
    process.send_signal(number)
    _, stderr = process.communicate(timeout=30)
    assert "Traceback" not in stderr and "Error" not in stderr
    if process.returncode:
        assert process.returncode == 128 + number, stderr
        assert stderr.endswith("qvxml: interrupted; finished conversions are in place, no partial output is left\n")
    assert os.listdir(scratch) == [] and temporary_files(tmp_path) == []


# Code that starts the command as a console script does: it imports the
# package, runs on (the file "starting" says where), then calls main.
STARTER = ("import os, sys, time, qvxml_cli; open('starting', 'w').close()\n"
           "while os.path.exists('starting'): time.sleep(0.005)\n"
           "sys.exit(qvxml_cli.main())")
INTERRUPTED_LINE = "qvxml: interrupted; finished conversions are in place, no partial output is left\n"
# (while, signal, exit status, standard error): while the package is
# imported, Ctrl-C ends the start as an interrupted run, the others by
# their default action (which a shell shows as 128 + N); once it is
# imported, every signal ends the run as an interrupted run.
EARLY_SIGNALS = [("importing", signal.SIGINT, 130, INTERRUPTED_LINE), ("importing", signal.SIGTERM, -15, ""),
                 ("imported", signal.SIGINT, 130, INTERRUPTED_LINE), ("imported", signal.SIGTERM, 143, INTERRUPTED_LINE),
                 ("imported", signal.SIGHUP, 129, INTERRUPTED_LINE)]


@LINUX_ONLY
@pytest.mark.parametrize("moment, number, status, said", EARLY_SIGNALS,
                         ids=[f"{moment} {signal.Signals(number).name}" for moment, number, _, _ in EARLY_SIGNALS])
def test_a_signal_before_the_run_takes_its_signals_ends_it_as_interrupted(tmp_path, hooked, moment, number, status,
                                                                         said):
    starting = tmp_path / "starting"
    (tmp_path / "s.qv").write_bytes(GOOD)
    program = [*COMMAND] if moment == "importing" else [sys.executable, "-c", STARTER]
    process = subprocess.Popen([*program, "unpack", str(tmp_path / "s.qv")], stderr=subprocess.PIPE, text=True,
                               cwd=tmp_path, env=dict(hooked, QVXML_TEST_STARTING=str(starting) * (moment == "importing")))
    deadline = time.monotonic() + 30
    while not starting.exists():
        assert time.monotonic() < deadline and process.poll() is None
        time.sleep(0.005)
    process.send_signal(number)
    if moment == "imported":
        time.sleep(0.05)
        starting.unlink()
    _, stderr = process.communicate(timeout=30)
    assert (process.returncode, stderr) == (status, said)
    assert not (tmp_path / "s.qv.xml").exists()


@LINUX_ONLY
@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_while_reading_standard_input_stops_the_run(tmp_path, number):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    process = subprocess.Popen([*COMMAND, "unpack", "-", "-o", str(tmp_path / "out.xml")], stdin=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=str(scratch)))
    deadline = time.monotonic() + 30
    while not (os.listdir(scratch) and children_of(process.pid)):
        assert time.monotonic() < deadline and process.poll() is None
        time.sleep(0.005)
    workers = children_of(process.pid)
    process.send_signal(number)
    _, stderr = process.communicate(timeout=30)
    assert process.returncode == 128 + number and "interrupted" in stderr
    assert os.listdir(scratch) == [] and not os.path.exists(tmp_path / "out.xml")
    assert not any(map(running, workers))


@LINUX_ONLY
def test_a_first_ctrl_c_stops_waiting_for_a_reader_of_the_output(tmp_path):
    (tmp_path / "s.qv").write_bytes(GOOD)
    fifo = tmp_path / "nobody-reads.xml"
    os.mkfifo(fifo)
    process = subprocess.Popen([*COMMAND, "unpack", str(tmp_path / "s.qv"), "-o", str(fifo)], stderr=subprocess.PIPE,
                               text=True)
    time.sleep(1.5)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=20)
    assert process.returncode == 130, stderr
    assert "not written: the run stopped while the output waited for its reader" in stderr
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


@LINUX_ONLY
def test_a_signal_the_caller_ignores_stays_ignored(tmp_path, hooked):
    process, out = stop_mid_batch(tmp_path, hooked, count=20,
                                  preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    process.send_signal(signal.SIGHUP)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 0, stderr
    assert len(files_under(out)) == 20


@LINUX_ONLY
def test_workers_end_when_the_command_is_killed(tmp_path, hooked):
    process, _ = stop_mid_batch(tmp_path, hooked)
    workers = children_of(process.pid)
    process.kill()
    process.communicate(timeout=30)
    deadline = time.monotonic() + 10
    while any(map(running, workers)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert workers and not any(map(running, workers))


def pipes_of(pid, descriptors=None):
    """The pipes that a process holds open (of the descriptors given); a
    worker's files, which it opens and closes as it converts, may close
    while they are listed."""
    folder = f"/proc/{pid}/fd"
    targets = set()
    for name in os.listdir(folder):
        if descriptors is None or int(name) in descriptors:
            with contextlib.suppress(FileNotFoundError):
                targets.add(os.readlink(f"{folder}/{name}"))
    return {target for target in targets if target.startswith("pipe:")}


def command_line(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as arguments:
        return arguments.read()


@LINUX_ONLY
@pytest.mark.parametrize("jobs, threaded", [(3, False), (3, True), (1, False)],
                         ids=["several workers", "a thread of its own", "one worker"])
def test_workers_hold_only_their_own_pipes(tmp_path, hooked, jobs, threaded):
    """Each worker holds the pipes between it and the command alone: none
    of another worker's but the one that tells them all to stop, nor the
    command's standard input. A command with a thread of its own starts
    none as a copy of itself (a fork, which would copy it without the
    thread and with the locks the thread held)."""
    process, _ = stop_mid_batch(tmp_path, dict(hooked, QVXML_TEST_THREAD="1" if threaded else ""), jobs=jobs)
    try:
        workers = children_of(process.pid)
        assert len(workers) == jobs
        given = pipes_of(process.pid, {0, 1, 2})
        held = {worker: pipes_of(worker) - given for worker in workers}
        # The stop signal's pipe, which the workers of a run share.
        shared = set.intersection(*held.values()) if jobs > 1 else set()
        assert jobs == 1 or len(shared) == 1
        for worker in workers:
            assert os.readlink(f"/proc/{worker}/fd/0") == os.devnull
            assert held[worker] - shared and held[worker] <= pipes_of(process.pid)
            assert all(held[worker] & held[other] <= shared for other in workers if other != worker)
            if threaded:
                assert command_line(worker) != command_line(process.pid)
    finally:
        process.kill()
        process.communicate(timeout=30)


@LINUX_ONLY
@pytest.mark.parametrize("jobs", [1, 3], ids=["new interpreter", "forked"])
def test_a_worker_ended_by_a_signal_fails_only_its_file(tmp_path, hooked, jobs):
    """A worker takes the signals the command catches as any process does,
    not as the command, whose handlers a forked worker starts with."""
    process, out = stop_mid_batch(tmp_path, hooked, count=40, jobs=jobs)
    os.kill(children_of(process.pid)[0], signal.SIGTERM)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 1, stderr
    assert f"the conversion crashed (signal {signal.SIGTERM})" in stderr
    assert stderr.rstrip().endswith("39 converted, 0 skipped, 1 failed")


def workers_started(tmp_path, hooked, arguments, delay, **options):
    """How many worker processes a run of the command converted in: each
    conversion notes its process, so a loaded machine that starts the
    workers slowly cannot hide one, and no other child of the command (a
    sanitizer's own, say) counts."""
    pids = tmp_path / "pids"
    result = subprocess.run([*COMMAND, *map(str, arguments)], capture_output=True, timeout=120,
                            env=dict(hooked, QVXML_TEST_DELAY=delay, QVXML_TEST_PIDS=str(pids)), **options)
    assert result.returncode == 0, result.stderr
    return len(set(pids.read_text().split()))


@LINUX_ONLY
@pytest.mark.skipif(not hasattr(os, "sched_getaffinity") or len(os.sched_getaffinity(0)) < 2, reason="one core")
def test_the_default_number_of_workers_is_the_cores_the_command_may_use(tmp_path, hooked):
    many_files(tmp_path / "many", 40)
    cores = set(sorted(os.sched_getaffinity(0))[:2])
    arguments = ["unpack", tmp_path / "many", "-o", tmp_path / "out"]
    assert workers_started(tmp_path, hooked, arguments, "0.1", preexec_fn=lambda: os.sched_setaffinity(0, cores)) == 2


def xml_files(folder, sizes):
    """XML files of about the sizes given (bytes), named in order."""
    folder.mkdir()
    for number, size in enumerate(sizes):
        (folder / f"{number:02}.xml").write_text(f"<root><s>{'x' * size}</s></root>")
    return folder


# (files, bytes each, -j, the workers started): a worker for each 16
# files or each MiB, at most -j.
SMALL_RUNS = [(20, 100, 8, 2), (3, 1_500_000, 8, 3), (50, 100, 2, 2)]


@LINUX_ONLY
@pytest.mark.parametrize("count, size, jobs, started", SMALL_RUNS)
def test_a_small_run_starts_only_the_workers_its_work_keeps_busy(tmp_path, hooked, count, size, jobs, started):
    source = xml_files(tmp_path / "xml", [size] * count)
    arguments = ["pack", source, "-o", tmp_path / "out", "-j", jobs]
    assert workers_started(tmp_path, hooked, arguments, "0.1") == started


@pytest.mark.parametrize("jobs", [1, 2])
def test_several_workers_take_the_largest_files_first(tmp_path, hooked, jobs):
    """With one worker, files go in the order of their names; -v lists
    them so in every case. Each conversion takes long enough that a worker
    started late on a loaded machine still takes its first file before
    the other has finished one."""
    sizes = [300_000, 1_500_000, 100, 900_000, 1_200_000, 600_000]
    log = tmp_path / "log"
    source = xml_files(tmp_path / "xml", sizes)
    result = qvxml_command("pack", source, "-o", tmp_path / "out", "-j", jobs, "-v",
                           env=dict(hooked, QVXML_TEST_DELAY="0.6", QVXML_TEST_LOG=str(log)))
    assert result.returncode == 0, result.stderr
    started = log.read_text().split()
    names = [f"{number:02}.xml" for number in range(len(sizes))]
    # -v lists them in the order of their paths, whichever finished first.
    assert result.stderr.splitlines()[:-1] == [f"{source / name}: converted" for name in names]
    if jobs == 1:
        assert started == names
    else:
        largest_first = sorted(names, key=lambda name: -sizes[int(name[:2])])
        # Two at a time, in either order within the pair.
        assert [set(started[i:i + 2]) for i in (0, 2, 4)] == [set(largest_first[i:i + 2]) for i in (0, 2, 4)]


# Workflows.


@pytest.mark.skipif(shutil.which("git") is None, reason="needs git")
def test_the_readme_git_recipe_shows_every_file_and_never_stops_git(tmp_path):
    repository = tmp_path / "repo"
    repository.mkdir()
    environment = dict(os.environ, HOME=str(tmp_path), GIT_CONFIG_NOSYSTEM="1", GIT_PAGER="cat")
    # Under the sanitizers only the command is run with their runtime, not git.
    preload = environment.pop("LD_PRELOAD", "")
    command = f"env LD_PRELOAD={shlex.quote(preload)} " * bool(preload) + f"{sys.executable} -m qvxml_cli textconv"

    def git(*args):
        done = subprocess.run(["git", *args], cwd=repository, env=environment, capture_output=True, text=True,
                              check=True)
        assert done.stderr == ""  # nor the module's notice of an encrypted section
        return done.stdout

    def commit(message):
        git("add", ".")
        git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", message)

    git("init", "-q")
    # The README's recipe, with the command spelt as this interpreter runs it.
    (repository / ".gitattributes").write_text("*.qv diff=qvxml\n")
    git("config", "diff.qvxml.textconv", command)
    files = {"scene.qv": GOOD, "secret.qv": packed_file(Section([(b"e", leaf(TYPE_ENCRYPTED_BLOB, b"\x01"))])),
             "notes.qv": b"not packed at all", "cut.qv": GOOD[:-3]}
    for name, data in files.items():
        (repository / name).write_bytes(data)
    commit("first")
    (repository / "scene.qv").write_bytes(packed_file(Section([(b"name", leaf(TYPE_STRING, b"second one")),
                                                               (b"n", leaf(TYPE_INT, b"\x07"))])))
    (repository / "notes.qv").write_bytes(b"still not packed")
    assert "-\t<name>first one</name>\n+\t<name>second one</name>" in git("diff")
    assert "-(not a packed file: 17 bytes)\n+(not a packed file: 16 bytes)" in git("diff")
    commit("second")
    with pytest.raises(RuntimeError) as failure:
        qvxml.unpack_file(str(repository / "cut.qv"), str(tmp_path / "cut.xml"))
    first = git("show", "HEAD~1")
    for shown in ("+\t<name>first one</name>", "+\t<e>TYPE_ENCRYPTED_BLOB is (yet) unsupported!</e>",
                  "+(not a packed file: 17 bytes)", f"+(a packed file qvxml cannot read: {failure.value})"):
        assert shown in first
    log = git("log", "-p")
    assert "+\t<name>second one</name>" in log and first.split("\n", 1)[1] in log


@POSIX_ONLY
@pytest.mark.parametrize("make, line", [
    (lambda path: path.write_bytes(b""), "(not a packed file: 0 bytes)"),
    (lambda path: path.write_bytes(b"x"), "(not a packed file: 1 byte)"),
    (lambda path: None, "(a file qvxml cannot read: No such file or directory)"),
    (os.mkfifo, "(not a regular file)"),
], ids=["empty", "one byte", "missing", "FIFO"])
def test_textconv_says_in_one_line_what_a_file_is_and_exits_0(tmp_path, make, line):
    make(tmp_path / "f.qv")
    result = qvxml_command("textconv", tmp_path / "f.qv", timeout=10)
    assert (result.returncode, result.stdout, result.stderr) == (0, line + "\n", "")


@LINUX_ONLY
def test_watch_packs_each_xml_file_again_when_it_is_saved(tmp_path):
    xml, out = tmp_path / "xml", tmp_path / "game"
    (xml / "sub").mkdir(parents=True)
    (xml / "sub" / "scene.qv.xml").write_bytes(xml_of(GOOD, tmp_path))
    process = subprocess.Popen([*COMMAND, "pack", "--watch", str(xml), "-o", str(out)], stderr=subprocess.PIPE,
                               text=True)
    said = []
    reader = threading.Thread(target=lambda: said.extend(process.stderr), daemon=True)
    reader.start()
    packed = out / "sub" / "scene.qv"

    def wait_for(condition):
        deadline = time.monotonic() + 30
        while not condition():
            assert time.monotonic() < deadline and process.poll() is None, said
            time.sleep(0.05)

    try:
        wait_for(lambda: any(line.startswith("qvxml: watching") for line in said))
        assert packed.read_bytes() == GOOD
        edited = xml_of(GOOD, tmp_path).replace(b"first one", b"second one")
        (xml / "sub" / "scene.qv.xml").write_bytes(edited)
        wait_for(lambda: b"second one" in packed.read_bytes())
        (xml / "new.xml").write_bytes(xml_of(OTHER, tmp_path))
        wait_for(lambda: (out / "new").exists() and (out / "new").read_bytes() == OTHER)
        (tmp_path / "moved" / "in").mkdir(parents=True)
        (tmp_path / "moved" / "in" / "m.xml").write_bytes(xml_of(GOOD, tmp_path))
        shutil.move(tmp_path / "moved", xml / "moved")
        wait_for(lambda: (out / "moved" / "in" / "m").exists() and (out / "moved" / "in" / "m").read_bytes() == GOOD)
        (xml / "broken.xml").write_bytes(b"<r><a></r")
        wait_for(lambda: any("broken.xml: XML parsing error" in line for line in said))
    finally:
        process.send_signal(signal.SIGINT)
        process.wait(timeout=20)
        reader.join(timeout=20)
        process.stderr.close()
    assert process.returncode == 130, said
    assert files_under(out) == ["moved/in/m", "new", "sub/scene.qv"] and temporary_files(out) == []


@LINUX_ONLY
def test_watch_packs_a_named_file_again_when_it_is_saved(tmp_path):
    source, packed = tmp_path / "a.xml", tmp_path / "b.qv"
    source.write_bytes(xml_of(GOOD, tmp_path))
    process = subprocess.Popen([*COMMAND, "pack", "--watch", str(source), "-o", str(packed)], stderr=subprocess.PIPE,
                               text=True)
    said = []
    reader = threading.Thread(target=lambda: said.extend(process.stderr), daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + 30
        while not any(line.startswith(f"qvxml: watching {tmp_path} ") for line in said):
            assert time.monotonic() < deadline and process.poll() is None, said
            time.sleep(0.05)
        assert packed.read_bytes() == GOOD
        source.write_bytes(xml_of(OTHER, tmp_path))
        while packed.read_bytes() != OTHER:
            assert time.monotonic() < deadline + 30 and process.poll() is None, said
            time.sleep(0.05)
    finally:
        process.send_signal(signal.SIGINT)
        process.wait(timeout=20)
        reader.join(timeout=20)
        process.stderr.close()
    assert process.returncode == 130 and not any("failed" in line for line in said[:-1]), said


@contextlib.contextmanager
def mounted(folder, size="64k"):
    """A small file system at `folder`; skips where mounting one is refused
    (a user who is not root, a container without the right)."""
    folder.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)], capture_output=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a file system: " + done.stderr.decode(errors="replace"))
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)


# Each failure to write an output reads the same in both directions: the
# output named once, then the system's reason; --force is not advised
# where it cannot help.
WRITE_FAILURES = [
    ("unpack", ["x.qv", "-o", "ro/x.xml"], "x.qv: ro/x.xml: Read-only file system"),
    ("pack", ["x.xml", "-o", "ro/x.qv"], "x.xml: ro/x.qv: Read-only file system"),
    ("unpack", ["x.qv", "-o", "ro/old.xml"], "x.qv: ro/old.xml: Read-only file system"),
    ("unpack", ["--in-place", "ro/a.qv"], "ro/a.qv: Read-only file system"),
    ("pack", ["--in-place", "ro/a.xml"], "ro/a.xml: Read-only file system"),
    ("unpack", ["--in-place", "--force", "ro/a.qv"], "ro/a.qv: Read-only file system"),
    ("pack", ["--in-place", "--force", "ro/a.xml"], "ro/a.xml: Read-only file system"),
    ("unpack", ["big.qv", "-o", "full/big.xml"], "big.qv: full/big.xml: No space left on device"),
    ("pack", ["big.xml", "-o", "full/big.qv"], "big.xml: full/big.qv: No space left on device"),
]


@pytest.mark.parametrize("command, args, said", WRITE_FAILURES)
def test_an_output_that_cannot_be_written_is_named_once_with_the_reason(tmp_path, command, args, said):
    small = packed_file(Section([(b"a", leaf(TYPE_STRING, b"1"))]))
    large = b"<root><a>" + b"x" * 200_000 + b"</a></root>"
    (tmp_path / "x.qv").write_bytes(small)
    (tmp_path / "x.xml").write_bytes(qvxml.unpacks(small))
    (tmp_path / "big.xml").write_bytes(large)
    (tmp_path / "big.qv").write_bytes(qvxml.packs(large))
    with mounted(tmp_path / "ro") as read_only, mounted(tmp_path / "full"):
        (read_only / "a.qv").write_bytes(small)
        (read_only / "a.xml").write_bytes(qvxml.unpacks(small))
        (read_only / "old.xml").write_bytes(qvxml.unpacks(small))
        os.utime(read_only / "old.xml", (0, 0))
        subprocess.run(["mount", "-o", "remount,ro", str(read_only)], check=True)
        result = qvxml_command(command, *args, cwd=tmp_path)
    assert result.returncode == 1 and result.stderr.splitlines()[0] == said, result.stderr
