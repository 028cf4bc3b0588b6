"""The qvxml command over small trees: what it converts, where outputs go,
and how it behaves when a conversion crashes, the destination is odd or
the run is stopped."""

import glob
import os
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from command import COMMAND, files_under, qvxml_command
from packed import TYPE_ENCRYPTED_BLOB, TYPE_INT, TYPE_STRING, Section, floats, leaf, packed_file

import qvxml

GOOD = packed_file(Section([(b"name", leaf(TYPE_STRING, b"first one")), (b"n", leaf(TYPE_INT, b"\x07"))]))
OTHER = packed_file(Section([(b"s", Section([(b"v", floats(1.5, 2.25))]))]))
POSIX_ONLY = pytest.mark.skipif(sys.platform == "win32", reason="signals, FIFOs and symbolic links")
LINUX_ONLY = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")

# Loaded by every Python process of a run (PYTHONPATH): makes a conversion
# crash on purpose when its source name holds "crash", and every
# conversion take QVXML_TEST_DELAY seconds.
HOOKS = textwrap.dedent(
    """
    import os, resource, signal, time
    import qvxml

    def slowed(convert):
        def run(source, destination):
            if "crash" in os.path.basename(source):
                resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                os.kill(os.getpid(), signal.SIGSEGV)
            time.sleep(float(os.environ.get("QVXML_TEST_DELAY", "0")))
            return convert(source, destination)
        return run

    qvxml.unpack_file = slowed(qvxml.unpack_file)
    qvxml.pack_file = slowed(qvxml.pack_file)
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


def test_without_output_files_land_beside_their_sources(tree):
    assert qvxml_command("unpack", tree / "good.qv").returncode == 0
    assert (tree / "good.qv.xml").exists() and (tree / "good.qv").read_bytes() == GOOD
    (tree / "good.qv").unlink()
    assert qvxml_command("pack", tree / "good.qv.xml").returncode == 0
    assert (tree / "good.qv").read_bytes() == GOOD


def test_in_place_replaces_the_source(tree):
    source = tree / "good.qv"
    assert qvxml_command("unpack", "--in-place", source).returncode == 0
    assert source.read_bytes().startswith(b"<?xml")
    assert qvxml_command("pack", "--in-place", source).returncode == 0
    assert source.read_bytes() == GOOD


def test_the_unpack_edit_pack_loop_runs_again_over_the_same_folder(tmp_path):
    (tmp_path / "x.qv").write_bytes(GOOD)
    for skipped in (0, 1):
        result = qvxml_command("unpack", tmp_path)
        assert result.returncode == 0, result.stderr
        assert result.stderr == f"1 converted, {skipped} skipped, 0 failed\n"
    edited = tmp_path / "x.qv.xml"
    edited.write_bytes(edited.read_bytes().replace(b"first one", b"second one"))
    assert qvxml_command("pack", tmp_path).returncode == 0
    assert qvxml_command("unpack", tmp_path).returncode == 0
    assert b"second one" in edited.read_bytes()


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
    for name, data in ((b"caf\xe9.qv", GOOD), (b"cut\xe9.qv", GOOD[:-3])):
        with open(os.path.join(os.fsencode(source), name), "wb") as named:
            named.write(data)
    result = qvxml_command("unpack", source, "-o", tmp_path / "out")
    assert result.returncode == 1
    assert f"{source}/cut\\xe9.qv: Truncated file: " in result.stderr
    assert os.listdir(os.fsencode(tmp_path / "out")) == [b"caf\xe9.qv.xml"]
    back = os.path.join(os.fsencode(tmp_path), b"back\xe9")
    packing = qvxml_command("pack", "--strict", tmp_path / "out", "-o", back, "-v")
    assert f"{tmp_path / 'out'}/caf\\xe9.qv.xml: converted" in packing.stderr
    with open(os.path.join(back, b"caf\xe9.qv"), "rb") as packed:
        assert packed.read() == GOOD
    assert qvxml_command("check", back).stdout == f"{tmp_path}/back\\xe9/caf\\xe9.qv: ok\n"


def test_standard_input_and_output(tmp_path):
    xml = xml_of(GOOD, tmp_path)
    assert qvxml_command("unpack", "-", input=GOOD, binary=True).stdout == xml
    assert qvxml_command("unpack", tmp_path / "reference.qv", "-o", "-", binary=True).stdout == xml
    assert qvxml_command("pack", "-", "-o", tmp_path / "from-stdin.qv", input=xml).returncode == 0
    assert (tmp_path / "from-stdin.qv").read_bytes() == GOOD
    assert qvxml_command("pack", tmp_path / "reference.xml", "-o", "-", binary=True).stdout == GOOD


# Destinations.


def test_a_failed_conversion_leaves_the_destination_and_no_temporary_file(tmp_path):
    source = tmp_path / "bad.xml"
    source.write_text("<r><a>unclosed</r")
    destination = tmp_path / "out.qv"
    destination.write_bytes(b"previous")
    result = qvxml_command("pack", source, "-o", destination)
    assert result.returncode == 1 and "XML parsing error" in result.stderr
    assert destination.read_bytes() == b"previous"
    assert files_under(tmp_path) == ["bad.xml", "out.qv"]


def test_output_that_would_overwrite_a_source_is_refused(tmp_path):
    (tmp_path / "x.qv").write_bytes(GOOD)
    (tmp_path / "x.qv.xml").write_bytes(GOOD)  # packed bytes under an XML name
    result = qvxml_command("unpack", tmp_path)
    assert result.returncode == 1
    assert "is a source of this run; give -o or --in-place" in result.stderr
    assert (tmp_path / "x.qv.xml").read_bytes() == GOOD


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
    twice = qvxml_command("unpack", first, first)
    assert twice.returncode == 0 and twice.stderr == "1 converted, 0 skipped, 0 failed\n"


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
    target.write_text("previous")
    link.symlink_to(target)
    assert qvxml_command("unpack", tmp_path / "s.qv", "-o", link).returncode == 0
    assert link.is_symlink() and target.read_bytes() == xml_of(GOOD, tmp_path)
    assert temporary_files(tmp_path) == []


@POSIX_ONLY
def test_a_read_only_output_is_kept_unless_forced(tmp_path):
    (tmp_path / "s.qv").write_bytes(GOOD)
    destination = tmp_path / "s.xml"
    destination.write_text("previous")
    destination.chmod(0o444)
    refused = qvxml_command("unpack", tmp_path / "s.qv", "-o", destination)
    assert refused.returncode == 1
    assert f"the output {destination} is read-only (give --force to replace it)" in refused.stderr
    assert destination.read_text() == "previous"
    assert qvxml_command("unpack", tmp_path / "s.qv", "-o", destination, "--force").returncode == 0
    assert destination.read_bytes() == xml_of(GOOD, tmp_path)
    assert stat.S_IMODE(destination.stat().st_mode) == 0o444


@POSIX_ONLY
def test_a_write_error_names_the_output_not_the_temporary_file(tmp_path):
    big = packed_file(Section([(b"v", leaf(TYPE_STRING, b"x" * 100_000))]))
    (tmp_path / "big.qv").write_bytes(big)
    destination = tmp_path / "big.xml"

    def small_files():
        import resource

        resource.setrlimit(resource.RLIMIT_FSIZE, (50_000, 50_000))

    result = qvxml_command("unpack", tmp_path / "big.qv", "-o", destination, preexec_fn=small_files)
    assert result.returncode == 1
    assert f"{tmp_path / 'big.qv'}: {destination}: write error" in result.stderr
    assert ".tmp" not in result.stderr
    assert files_under(tmp_path) == ["big.qv"]


# Sources.


def test_missing_source_is_a_failure_not_a_stop(tree, tmp_path):
    result = qvxml_command("unpack", tmp_path / "missing", tree / "good.qv", "-o", tmp_path / "out")
    assert result.returncode == 1
    assert f"{tmp_path / 'missing'}: no such file or folder" in result.stderr
    assert (tmp_path / "out" / "good.qv.xml").exists()


@POSIX_ONLY
def test_unreadable_file_is_a_failure_not_a_stop(tree, tmp_path):
    (tree / "dangling.qv").symlink_to(tmp_path / "nowhere")
    result = qvxml_command("unpack", tree, "-o", tmp_path / "out")
    assert f"{tree / 'dangling.qv'}: No such file or directory" in result.stderr
    assert (tmp_path / "out" / "good.qv.xml").exists()


@POSIX_ONLY
def test_a_fifo_among_the_sources_is_skipped_and_a_named_one_refused(tree, tmp_path):
    os.mkfifo(tree / "fifo.qv")
    result = qvxml_command("unpack", tree, "-o", tmp_path / "out", timeout=20)
    assert result.stderr.rstrip().endswith("2 converted, 2 skipped, 1 failed")
    named = qvxml_command("unpack", tree / "fifo.qv", "-o", tmp_path / "fifo.xml", timeout=20)
    assert named.returncode == 1
    assert f"{tree / 'fifo.qv'}: not a regular file or a folder" in named.stderr


def test_a_named_file_that_is_not_packed_says_why(tree, tmp_path):
    result = qvxml_command("unpack", tree / "notes.txt", tree / "good.qv", "-o", tmp_path / "out")
    assert result.returncode == 1
    assert f"{tree / 'notes.txt'}: skipped: not a packed file" in result.stderr
    assert (tmp_path / "out" / "good.qv.xml").exists()


def test_sources_with_nothing_to_convert_fail(tmp_path):
    (tmp_path / "empty").mkdir()
    result = qvxml_command("unpack", tmp_path / "empty")
    assert result.returncode == 1
    assert f"{tmp_path / 'empty'}: nothing to unpack: no packed files in it" in result.stderr


def test_encrypted_sections_are_a_warning_of_their_file(tmp_path):
    source = tmp_path / "e.qv"
    source.write_bytes(packed_file(Section([(b"a", leaf(TYPE_ENCRYPTED_BLOB, b"\x01")),
                                            (b"b", leaf(TYPE_ENCRYPTED_BLOB, b"\x02"))])))
    quiet = qvxml_command("unpack", source, "-o", tmp_path / "e.xml", "-q")
    assert quiet.returncode == 1
    assert quiet.stderr == f"{source}: 2 encrypted sections, which unpack as a placeholder\n"
    loud = qvxml_command("unpack", source, "-o", tmp_path / "e.xml")
    assert loud.stderr.rstrip().endswith("1 converted (1 with warnings), 0 skipped, 0 failed")


# The command's own surface.


@pytest.mark.parametrize("args", [
    [], ["unpack"], ["unpack", "x", "-o", "y", "--in-place"], ["pack", "x", "-j", "0"], ["unpack", "-", "x"],
    ["unpack", "a", "b", "-o", "-"], ["check", "x", "--strict"],
])
def test_usage_errors_exit_with_2(args):
    assert qvxml_command(*args).returncode == 2


def test_version_comes_from_the_package():
    from importlib import metadata

    result = qvxml_command("--version")
    assert result.returncode == 0 and result.stdout == f"qvxml {metadata.version('qvxml')}\n"


def test_quiet_prints_only_problems(tree, tmp_path):
    result = qvxml_command("unpack", tree / "good.qv", "-o", tmp_path / "out.xml", "-q")
    assert result.returncode == 0 and result.stderr == ""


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


def stop_mid_batch(tmp_path, hooked, count=120, jobs=2):
    """Starts a slow batch and returns once its first output exists."""
    out = tmp_path / "out"
    process = subprocess.Popen([*COMMAND, "unpack", str(many_files(tmp_path / "many", count)), "-o", str(out),
                                "-j", str(jobs)], stderr=subprocess.PIPE, text=True,
                               env=dict(hooked, QVXML_TEST_DELAY="0.05"))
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
    assert "interrupted" in stderr
    assert temporary_files(out) == []
    converted = files_under(out)
    assert 0 < len(converted) < count
    expected = xml_of(GOOD, out.parent)
    assert all((out / name).read_bytes() == expected for name in converted)


@LINUX_ONLY
@pytest.mark.parametrize("delay, signals", [(0, 1), (0.03, 1), (0.1, 1), (0.25, 1), (0.07, 2)],
                         ids=["at once", "soon", "later", "late", "twice"])
def test_interrupt_stops_cleanly_at_any_moment(tmp_path, hooked, delay, signals):
    process, out = stop_mid_batch(tmp_path, hooked)
    time.sleep(delay)
    workers = children_of(process.pid)
    for _ in range(signals):
        process.send_signal(signal.SIGINT)
        time.sleep(0.01)
    try:
        _, stderr = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        pytest.fail("the command did not stop after SIGINT")
    assert_stopped_cleanly(process, out, stderr, signal.SIGINT)
    assert workers and not any(map(running, workers))


@LINUX_ONLY
@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_before_the_conversions_start_stops_the_run(tmp_path, number):
    process = subprocess.Popen([*COMMAND, "unpack", "-", "-o", str(tmp_path / "out.xml")], stdin=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    scratch = os.path.join(tempfile.gettempdir(), f".qvxml-{process.pid}-")
    deadline = time.monotonic() + 30
    while not (glob.glob(scratch + "*") and children_of(process.pid)):
        assert time.monotonic() < deadline and process.poll() is None
        time.sleep(0.005)
    workers = children_of(process.pid)
    process.send_signal(number)
    _, stderr = process.communicate(timeout=30)
    assert process.returncode == 128 + number and "interrupted" in stderr
    assert not glob.glob(scratch + "*") and not os.path.exists(tmp_path / "out.xml")
    assert not any(map(running, workers))


@LINUX_ONLY
def test_sigterm_stops_like_ctrl_c(tmp_path, hooked):
    process, out = stop_mid_batch(tmp_path, hooked)
    workers = children_of(process.pid)
    process.terminate()
    _, stderr = process.communicate(timeout=30)
    assert_stopped_cleanly(process, out, stderr, signal.SIGTERM)
    assert workers and not any(map(running, workers))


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


@POSIX_ONLY
def test_temporary_files_are_never_sources_and_stale_ones_are_removed(tmp_path):
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    stale = tmp_path / f".qvxml-{int(gone.stdout)}-abcdefgh.tmp"
    live = tmp_path / f".qvxml-{os.getpid()}-abcdefgh.tmp"
    for leftover in (stale, live):
        leftover.write_bytes(GOOD)
    (tmp_path / "x.qv").write_bytes(GOOD)
    result = qvxml_command("unpack", tmp_path)
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(tmp_path)) == [live.name, "x.qv", "x.qv.xml"]
