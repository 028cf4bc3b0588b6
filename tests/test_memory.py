"""Peak memory stays within a bound of the input's size, whatever the input
claims: each conversion runs in a child process whose address space is
capped at that much above what the interpreter already holds. The tree
engine holds the whole document as a tree (200 times the input plus 64
MiB); the streaming engine unpacks in the input, twice the text of its
largest value, twice the names that records use and 16 MiB, and packs
in the input and the packed output (or twice the output, where that is
more than the input) and 32 MiB; a document it refuses in the input,
the records stored before the first refusal (from there on it is only
checked) and 32 MiB. In memory, beside the caller's bytes, packing holds
what it holds from a file, a copy of the text in place of the file's
bytes, and unpacking the result in place of the input."""

import base64
import os
import subprocess
import sys
import textwrap

import pytest

import qvxml

from packed import TYPE_BLOB, TYPE_SECTION, TYPE_STRING, Section, deep_file, floats, leaf, packed_file, raw_file, raw_record

MiB = 2**20
BOUNDS = {  # (engine, function): (factor, constant)
    ("tree", "unpack_file"): (200, 64 * MiB),
    ("tree", "pack_file"): (200, 64 * MiB),
    ("stream", "unpack_file"): (1, 16 * MiB),
    ("stream", "pack_file"): (1, 32 * MiB),  # and the packed output, or twice it
    ("tree", "unpacks"): (200, 64 * MiB),  # and the result
    ("tree", "packs"): (200, 64 * MiB),
    ("stream", "unpacks"): (0, 16 * MiB),  # and the result
    ("stream", "packs"): (1, 32 * MiB),  # and the packed output, or twice it
}
STREAM_PACK_REFUSED = (1, 32 * MiB)

pytestmark = [
    pytest.mark.usefixtures("engine"),
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc and caps RLIMIT_AS"),
    pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves its own shadow memory"),
]

CAPPED = textwrap.dedent(
    """
    import os, resource, sys, qvxml
    function, source, destination, factor, constant = sys.argv[1:]
    in_memory = not function.endswith("_file")
    if in_memory:  # the caller's bytes, held before the cap is taken
        with open(source, "rb") as file:
            data = file.read()
    with open("/proc/self/status") as status:
        held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    limit = held + int(factor) * os.path.getsize(source) + int(constant)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        if in_memory:
            result = getattr(qvxml, function)(data)
            with open(destination, "wb") as file:
                file.write(result)
        else:
            getattr(qvxml, function)(source, destination)
        print("converted")
    except RuntimeError as error:
        print("refused:", error)
    """
)


def convert_capped(tmp_path, function, data, largest_text=0, used_names=0):
    """Converts under the engine's bound; `largest_text` is the length of
    the longest value's text, which the streaming engine holds once, and
    `used_names` the bytes of the names that records use, whose tags it
    holds while it unpacks."""
    source = tmp_path / "input"
    source.write_bytes(data)
    engine = os.environ["QVXML_ENGINE"]
    factor, constant = BOUNDS[engine, function]
    constant += 2 * largest_text + 2 * used_names
    if function == "unpacks":
        qvxml.unpack_file(source, tmp_path / "uncapped")
        constant += os.path.getsize(tmp_path / "uncapped")
    if engine == "stream" and function in ("pack_file", "packs"):
        packed = packed_size(source, tmp_path / "uncapped")
        extra = None if packed is None else packed + max(0, packed - len(data))
        factor, constant = STREAM_PACK_REFUSED if packed is None else (factor, constant + extra)
    result = subprocess.run([sys.executable, "-c", CAPPED, function, str(source), str(tmp_path / "output"),
                             str(factor), str(constant)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "bad_alloc" not in result.stdout
    return result.stdout.strip()


def packed_size(source, destination):
    """The size of what packing `source` writes, uncapped; None if refused."""
    try:
        qvxml.pack_file(source, destination)
    except RuntimeError:
        return None
    return os.path.getsize(destination)


def claimed_payload():
    return raw_file([b"v"], raw_record([(0, TYPE_BLOB, 0x0FFFFFFF)])) + bytes(80)


def claimed_children():
    return raw_file([], raw_record(count=65535)) + bytes(12)


def densest_tree():
    """Six bytes a value, each a long name and an empty blob with its marker."""
    section = Section([(b"n" * 254, leaf(TYPE_BLOB))] * 65535)
    return packed_file(Section([(b"s", section)] * 4))


def densest_tree_as_own_value():
    """The densest tree as the content of a root whose own value is it."""
    names = [b"n" * 254, b"s"]
    inner = Section([(b"s", Section([(names[0], leaf(TYPE_BLOB))] * 65535))] * 4)
    return packed_file(Section(own=(TYPE_SECTION, inner.record({name: i for i, name in enumerate(names)}))), names)


def long_string_table():
    """Four million names and an empty root: 8 MB of names, none used."""
    return raw_file([b"a"] * 4_194_305, raw_record())


@pytest.mark.parametrize(
    "data, outcome",
    [
        (claimed_payload(), "refused: Truncated file"),
        (claimed_children(), "refused: Truncated file"),
        (deep_file(1_000_000), "refused: The section at offset"),
        (densest_tree(), "converted"),
        (densest_tree_as_own_value(), "converted"),
        (long_string_table(), "converted"),
    ],
    ids=["claimed payload", "claimed children", "deep nesting", "densest tree", "densest tree as own value",
         "long string table"],
)
def test_unpacking_stays_within_the_bound(tmp_path, data, outcome):
    assert convert_capped(tmp_path, "unpack_file", data).startswith(outcome)


def attribute_heavy(width):
    """The root with 65,535 attributes, each a list of `width` floats of the
    widest text (48 characters each)."""
    names = [f"a{i}".encode() for i in range(65535)]
    attributes = Section([(name, floats(*[-3.4e38] * width)) for name in names])
    return packed_file(Section([(b"<xmlattr>", attributes)]), [*names, b"<xmlattr>"]), 48 * width


@pytest.mark.parametrize("width", [10, 40])
def test_attributes_are_held_one_at_a_time(tmp_path, width):
    data, longest = attribute_heavy(width)
    assert convert_capped(tmp_path, "unpack_file", data, largest_text=longest) == "converted"


def used_names():
    """65,535 names of 254 bytes, each the name of one of the root's children."""
    names = [b"n%05d" % i + b"x" * 248 for i in range(65535)]
    return packed_file(Section([(name, leaf(TYPE_BLOB)) for name in names]), names), 65535 * 254


def ten_million_floats():
    return packed_file(Section([(b"v", floats(*[1.5] * 10_000_000))])), 0


# The files are made in the test, not where the tests are collected.
@pytest.mark.parametrize("make", [used_names, ten_million_floats], ids=["every name used", "ten million floats"])
def test_unpacking_large_files_stays_within_the_bound(tmp_path, make):
    data, used = make()
    assert convert_capped(tmp_path, "unpack_file", data, used_names=used) == "converted"


def test_a_long_value_is_held_once(tmp_path):
    # Two million floats of nine characters each ("1.000000 "), and a
    # million of the widest, 48 each.
    for value, count, width in [(1.0, 2_000_000, 9), (-3.4e38, 1_000_000, 48)]:
        data = packed_file(Section([(b"v", floats(*[value] * count))]))
        assert convert_capped(tmp_path, "unpack_file", data, largest_text=count * width) == "converted"


@pytest.mark.parametrize(
    "xml, outcome",
    [
        ("<a>" * 1_000_000 + "</a>" * 1_000_000, "refused: XML elements are nested deeper"),
        ("<r>" + ("<s>" + "<a/>" * 60000 + "</s>") * 8 + "</r>", "converted"),
        ("<r>" + ("<s>" + "<!---->" * 60000 + "</s>") * 8 + "</r>", "converted"),
        ("<r>" + "<s " + " ".join(f'a{i}=""' for i in range(60000)) + "/></r>", "converted"),
        ("<r>" + ("<g>" + "<b/>x" * 60000 + "</g>") * 14 + "</r>", "converted"),
        ("<r>" + "<a/>" * 2_000_000 + "</r>", "refused: Too many children nodes!"),
        ("<a>" * 1000 + "<b>" + "x" * 20_000_000 + "</b>" + "</a>" * 1000, "converted"),
        ("<r>" + "<v>1.5 2.5 3.5</v>" * 400_000 + "</r>", "refused: Too many children nodes!"),
        ("<r>" + ("<s>" + "<v>1.5 2.5 3.5</v>" * 60_000 + "</s>") * 8 + "</r>", "converted"),
        ("<r><b>x<!--QV_Float--></b>" + ("<s>" + "<v>1.5 2.5 3.5</v>" * 60_000 + "</s>") * 8 + "</r>",
         "refused: The element 'b'"),
        ("<r>" + "".join(f"<n{i}/>" for i in range(300_000)) + "</r>", "refused: String table overflow!"),
        ("<r>" + ("<s>" + "<a/>" * 60000 + "</s>") * 8 + "<b>x<!--QV_Float--></b></r>", "refused: The element 'b'"),
    ],
    ids=["deep nesting", "empty elements", "comments", "attributes", "elements between texts", "too many children",
         "a long text 1,000 levels deep", "too many values", "sections of values", "values after a refusal",
         "names past the string table", "a refusal after empty elements"],
)
def test_packing_stays_within_the_bound(tmp_path, xml, outcome):
    assert convert_capped(tmp_path, "pack_file", xml.encode()).startswith(outcome)


def flat_records():
    """30,000 entries of 50 id, speed and tag triples: 86 MB of XML."""
    triples = b"".join(b"  <id>%d</id>\n  <speed>%d.25</speed>\n  <tag>t%d</tag>\n" % (i * 7919, i, i % 97)
                       for i in range(50))
    return b"<r>\n" + (b" <entry>\n" + triples + b" </entry>\n") * 30000 + b"</r>\n"


def long_string():
    return b"<r><v>" + b"hello, world. " * 7_142_858 + b"</v></r>"


def float_list():
    return b"<r><v>" + b"1.000000 " * 10_000_000 + b"</v></r>"


def deep_chains(chains):
    """Chains of sections 50 levels deep, three leaves a level."""
    chain = (b"<s><a>1</a><b>2.5</b><c>x</c>") * 50 + b"</s>" * 50
    return b"<r>" + chain * chains + b"</r>"


def closed_sections(count):
    """`count` sections of 60,000 sections of one empty element each."""
    return (b"<s>" + b"<a><b/></a>" * 60000 + b"</s>") * count


# Documents of tens of megabytes, where a copy of the text or of a value,
# or a cost per stored section, would pass any bound's constant; each is
# made in the test. The tree engine packs the deep chains at a tenth of
# their size, its tree of them taking gigabytes.
@pytest.mark.parametrize(
    "make, outcome",
    [
        (lambda engine: b"<r>" + closed_sections(24) + b"</r>", "converted"),
        (lambda engine: b"<r><row0>1</row0>" + closed_sections(48) + b"</r>", "refused: String key not found!"),
        (lambda engine: b"<r><e>1<!--" + b"x" * (64 << 20) + b"--></e></r>", "converted"),
        (lambda engine: b"<r><e>" + (b"x" * 1000 + b"<!---->") * 66000 + b"</e></r>", "converted"),
        (lambda engine: flat_records(), "converted"),
        (lambda engine: deep_chains(6000 if engine == "tree" else 60000), "converted"),
        (lambda engine: long_string(), "converted"),
        (lambda engine: b"<r><v>" + base64.b64encode(b"\1" * 75_000_000) + b"</v></r>", "converted"),
        (lambda engine: float_list(), "converted"),
    ],
    ids=["many closed sections", "a refusal the first children decide", "a comment that is not stored",
         "a text joined from pieces", "flat records", "deep chains", "a long string", "a long blob",
         "ten million floats"],
)
def test_packing_large_documents_stays_within_the_bound(tmp_path, engine, make, outcome):
    assert convert_capped(tmp_path, "pack_file", make(engine)).startswith(outcome)


# The in-memory functions at tens of megabytes, where a second copy of the
# text, the packed bytes or the result would pass the bound's constant.
# Unpacking holds no value's text here: a string is written where it
# stands in the packed bytes, a float list a run of floats at a time.
@pytest.mark.parametrize("function", ["packs", "unpacks"])
@pytest.mark.parametrize("make", [flat_records, long_string, float_list],
                         ids=["flat records", "a long string", "ten million floats"])
def test_converting_in_memory_stays_within_the_bound(tmp_path, engine, function, make):
    data = make() if function == "packs" else qvxml.packs(make())
    assert convert_capped(tmp_path, function, data) == "converted"
    expected = tmp_path / "uncapped"  # what the file function writes, where the bound needed it
    if not expected.exists():
        qvxml.pack_file(tmp_path / "input", expected)
    assert (tmp_path / "output").read_bytes() == expected.read_bytes()


def test_a_document_refused_early_stores_nothing_after_its_refusal(tmp_path, engine):
    """Six million empty elements after a refused first element: stored,
    their records would take 36 MB, past the bound; checked only, they
    take none. (The tree engine holds every element either way.)"""
    if engine == "tree":
        pytest.skip("the tree engine holds the whole document")
    xml = "<r><a/><b/><c/><d/><e>x<!--QV_Float--></e>" + ("<s>" + "<a/>" * 60000 + "</s>") * 100 + "</r>"
    assert convert_capped(tmp_path, "pack_file", xml.encode()).startswith("refused: The element 'e'")


# The interpreter is capped before it loads the module, and each cap lets
# the conversion run out of memory at another point.
CAPPED_FROM_THE_START = textwrap.dedent(
    """
    import resource, sys
    source, destination, megabytes = sys.argv[1:]
    with open("/proc/self/status") as status:
        held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    limit = held + int(megabytes) * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import qvxml
    try:
        qvxml.unpack_file(source, destination)
        print("converted")
    except RuntimeError as error:
        print("refused:", error)
    """
)


def test_running_out_of_memory_raises_instead_of_aborting(tmp_path):
    # Many small tree nodes: memory runs out in small allocations, also
    # where the conversion throws its first exception.
    source = tmp_path / "small.qv"
    source.write_bytes(packed_file(Section([(b"s", Section([(b"a", leaf(TYPE_STRING))] * 65535))] * 4)))
    outcomes = set()
    for megabytes in [3, 4, 5, *range(8, 70, 5)]:
        result = subprocess.run([sys.executable, "-c", CAPPED_FROM_THE_START, str(source), str(tmp_path / "out"),
                                 str(megabytes)], capture_output=True, text=True)
        assert result.returncode == 0, (megabytes, result.stderr)
        outcomes.add(result.stdout)
    assert "refused: std::bad_alloc\n" in outcomes <= {"refused: std::bad_alloc\n", "converted\n"}


def run_capped(source, destination, constant):
    result = subprocess.run([sys.executable, "-c", CAPPED, "unpack_file", str(source), str(destination), "1",
                             str(constant)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


# A source whose first bytes are no packed file's header is read no
# further, however much it would give.
@pytest.mark.parametrize("device", ["/dev/zero", "/dev/urandom"])
def test_a_device_that_holds_no_packed_file_is_refused_at_once(tmp_path, engine, device):
    assert run_capped(device, tmp_path / "out", BOUNDS[engine, "unpack_file"][1]) == "refused: Wrong header magic"


# A source that is not a regular file is read to the end of its root
# record: what follows is never read, however long it goes on.
def test_a_fifo_is_read_to_the_end_of_its_root_record(tmp_path, engine):
    packed = tmp_path / "file.qv"
    packed.write_bytes(packed_file(Section([(b"s", Section([(b"a", leaf(TYPE_STRING, b"x" * 1000))] * 1000))])))
    qvxml.unpack_file(str(packed), str(tmp_path / "expected"))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with subprocess.Popen(["sh", "-c", 'cat "$0" /dev/zero > "$1"', str(packed), str(fifo)],
                          stderr=subprocess.DEVNULL) as feeder:
        outcome = run_capped(fifo, tmp_path / "out", BOUNDS[engine, "unpack_file"][1] + 2 * packed.stat().st_size)
        feeder.kill()
    assert outcome == "converted"
    assert (tmp_path / "out").read_bytes() == (tmp_path / "expected").read_bytes()
