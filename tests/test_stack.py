"""No conversion overflows the stack, whatever the thread's stack size.
Our own code walks the nesting with stacks of its own; where the tree
engine's XML library recurses once per level (its parser, its
property-tree reader and writer, the tree's destructor), a document deeper
than the stack left can take is refused, naming its depth and the stack. Each conversion runs in a
child process, so that an overflow fails the test instead of killing it."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

from packed import deep_file

pytestmark = pytest.mark.usefixtures("engine")

IN_A_THREAD = textwrap.dedent(
    """
    import sys, threading, qvxml
    function, source, destination, kib = sys.argv[1:]
    outcome = []

    def convert():
        try:
            getattr(qvxml, function)(source, destination)
            outcome.append("converted")
        except RuntimeError as error:
            outcome.append(f"refused: {error}")

    threading.stack_size(int(kib) * 1024)
    thread = threading.Thread(target=convert)
    thread.start()
    thread.join()
    print(*outcome)
    """
)

IN_THE_MAIN_THREAD = textwrap.dedent(
    """
    import sys, qvxml
    function, source, destination = sys.argv[1:]
    try:
        getattr(qvxml, function)(source, destination)
        print("converted")
    except RuntimeError as error:
        print(f"refused: {error}")
    """
)


# The thread forks and the child, whose only thread it now is, converts:
# its stack is still the thread's, not the one a process starts with.
IN_A_FORKED_THREAD = textwrap.dedent(
    """
    import os, sys, threading, qvxml
    function, source, destination, kib = sys.argv[1:]

    def fork_and_convert():
        child = os.fork()
        if child == 0:
            try:
                getattr(qvxml, function)(source, destination)
                print("converted", flush=True)
            except RuntimeError as error:
                print(f"refused: {error}", flush=True)
            os._exit(0)
        _, status = os.waitpid(child, 0)
        if os.WIFSIGNALED(status):
            print(f"child killed by signal {os.WTERMSIG(status)}")

    threading.stack_size(int(kib) * 1024)
    thread = threading.Thread(target=fork_and_convert)
    thread.start()
    thread.join()
    """
)


def deep_xml(levels, inside=""):
    return ("<a>" * levels + inside + "</a>" * levels).encode()


# The deepest document each direction takes: the root, 1,000 levels of
# sections and a leaf; or 1,000 levels of sections below the root record.
DEEPEST = {"pack_file": deep_xml(1002), "unpack_file": deep_file(1000)}
# A document `levels` deep, and one as deep that fails at its deepest point.
DEEP = {"pack_file": deep_xml, "unpack_file": deep_file}
FAILING_DEEP_DOWN = {
    "pack_file": (lambda levels: deep_xml(levels, "<"), "refused: XML parsing error"),
    "unpack_file": (lambda levels: deep_file(levels)[:-1], "refused: Truncated file: "),
}


def run(tmp_path, script, function, data, *arguments, **options):
    source = tmp_path / "source"
    source.write_bytes(data)
    # Under the sanitizers, the leak check that runs as such a process ends
    # stops its threads with a tracer that itself can fail there; leaks are
    # checked by the rest of the suite.
    environment = dict(os.environ)
    if "ASAN_OPTIONS" in environment:
        environment["ASAN_OPTIONS"] += ":detect_leaks=0"
    result = subprocess.run([sys.executable, "-c", script, function, str(source), str(tmp_path / "destination"),
                             *map(str, arguments)], capture_output=True, text=True, env=environment, **options)
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout.strip()


def stack_refusal(kib, depth=r"\d+", levels=r"(?P<levels>\d+)"):
    """The refusal of a document `depth` levels deep by a stack of `kib` KiB
    that takes `levels`."""
    return re.compile(rf"refused: (The XML nests elements|The section at offset \d+ is nested) {depth} levels deep, "
                      rf"but this thread's stack of {kib} KiB takes at most {levels} levels")


@pytest.mark.parametrize("kib", [128, 512])
@pytest.mark.parametrize("function", ["pack_file", "unpack_file"])
def test_a_thread_converts_what_its_stack_takes_and_refuses_the_rest(tmp_path, engine, function, kib):
    outcome = run(tmp_path, IN_A_THREAD, function, DEEPEST[function], kib)
    if engine == "stream":
        # Nothing recurses: the deepest document converts on the smallest stack.
        assert outcome == "converted"
        return
    if outcome == "converted":
        return
    refusal = stack_refusal(kib).fullmatch(outcome)
    assert refusal, outcome
    levels = int(refusal["levels"])
    assert run(tmp_path, IN_A_THREAD, function, DEEP[function](levels), kib) == "converted"
    failing, message = FAILING_DEEP_DOWN[function]
    assert run(tmp_path, IN_A_THREAD, function, failing(levels), kib).startswith(message)
    refused = run(tmp_path, IN_A_THREAD, function, DEEP[function](levels + 1), kib)
    assert stack_refusal(kib, levels + 1, levels).fullmatch(refused), refused


def small_main_stack():
    import resource  # only where the test runs

    resource.setrlimit(resource.RLIMIT_STACK, (512 * 1024, 512 * 1024))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the main thread's stack is the limit on Linux")
@pytest.mark.parametrize("function", ["pack_file", "unpack_file"])
def test_a_small_main_thread_stack_refuses_instead_of_overflowing(tmp_path, function):
    # As after `ulimit -s 512`.
    outcome = run(tmp_path, IN_THE_MAIN_THREAD, function, DEEPEST[function], preexec_fn=small_main_stack)
    assert outcome == "converted" or stack_refusal(512).fullmatch(outcome), outcome


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("function", ["pack_file", "unpack_file"])
def test_a_child_forked_from_a_thread_refuses_what_the_threads_stack_cannot_take(tmp_path, function):
    outcome = run(tmp_path, IN_A_FORKED_THREAD, function, DEEPEST[function], 128)
    assert outcome == "converted" or stack_refusal(128).fullmatch(outcome), outcome


def without_proc(tmp_path, function, data):
    """Runs IN_THE_MAIN_THREAD on a 512 KiB stack in a mount namespace of
    its own where /proc is not mounted; None where no such namespace can
    be made (not root, no unshare)."""
    source = tmp_path / "source"
    source.write_bytes(data)
    command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", 'umount -l /proc && exec "$0" "$@"',
               sys.executable, "-c", IN_THE_MAIN_THREAD, function, str(source), str(tmp_path / "destination")]
    try:
        result = subprocess.run(command, capture_output=True, text=True, preexec_fn=small_main_stack)
    except FileNotFoundError:
        return None
    if result.returncode != 0 and result.stderr.startswith(("unshare:", "umount:")):
        return None
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout.strip()


# The main thread's stack is told from the process's memory map under
# /proc; without it, its top is where the C library found it and its size
# the process's limit: about as many levels either way.
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the main thread's stack is the limit on Linux")
@pytest.mark.parametrize("function", ["pack_file", "unpack_file"])
def test_without_proc_the_main_thread_counts_on_its_limit(tmp_path, function):
    small = without_proc(tmp_path, function, DEEP[function](10))
    if small is None:
        pytest.skip("no mount namespace without /proc can be made here")
    assert small == "converted"
    outcome = without_proc(tmp_path, function, DEEPEST[function])
    mounted = run(tmp_path, IN_THE_MAIN_THREAD, function, DEEPEST[function], preexec_fn=small_main_stack)
    if mounted == "converted":
        assert outcome == "converted"
        return
    refusal, refused = stack_refusal(512).fullmatch(outcome), stack_refusal(512).fullmatch(mounted)
    assert refusal and refused, (outcome, mounted)
    assert abs(int(refusal["levels"]) - int(refused["levels"])) <= 0.05 * int(refused["levels"])
