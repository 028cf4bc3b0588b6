"""Peak memory stays within a bound of the input's size, whatever the input
claims: each conversion runs in a child process whose address space is
capped at that much above what the interpreter already holds. The tree
engine holds the whole document as a tree (200 times the input plus 64
MiB); the streaming engine unpacks in the input, twice the text of its
largest value and 16 MiB, and packs in the input, the packed output and
32 MiB; a document it refuses in the input, the records stored before
the first refusal (from there on it is only checked) and 32 MiB."""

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
    ("stream", "pack_file"): (1, 32 * MiB),  # and the packed output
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
    with open("/proc/self/status") as status:
        held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    limit = held + int(factor) * os.path.getsize(source) + int(constant)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        getattr(qvxml, function)(source, destination)
        print("converted")
    except RuntimeError as error:
        print("refused:", error)
    """
)


def convert_capped(tmp_path, function, data, largest_text=0):
    """Converts under the engine's bound; `largest_text` is the length of
    the longest value's text, which the streaming engine holds once."""
    source = tmp_path / "input"
    source.write_bytes(data)
    engine = os.environ["QVXML_ENGINE"]
    factor, constant = BOUNDS[engine, function]
    constant += 2 * largest_text
    if (engine, function) == ("stream", "pack_file"):
        packed = packed_size(source, tmp_path / "uncapped")
        factor, constant = STREAM_PACK_REFUSED if packed is None else (factor, constant + packed)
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
