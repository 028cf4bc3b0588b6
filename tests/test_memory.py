"""Peak memory stays below 200 times the input's size plus 64 MiB, whatever
the input claims: each conversion runs in a child process whose address
space is capped at that much above what the interpreter already holds."""

import os
import struct
import subprocess
import sys
import textwrap

import pytest

from packed import MAGIC, TYPE_BLOB, TYPE_STRING, Section, deep_file, descriptor, leaf, packed_file

FACTOR = 200
CONSTANT = 64 * 2**20

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc and caps RLIMIT_AS"),
    pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves its own shadow memory"),
]

CAPPED = textwrap.dedent(
    """
    import os, resource, sys, qvxml
    function, source, destination = sys.argv[1:]
    with open("/proc/self/status") as status:
        held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    limit = held + {factor} * os.path.getsize(source) + {constant}
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        getattr(qvxml, function)(source, destination)
        print("converted")
    except RuntimeError as error:
        print("refused:", error)
    """
).format(factor=FACTOR, constant=CONSTANT)


def convert_capped(tmp_path, function, data):
    source = tmp_path / "input"
    source.write_bytes(data)
    result = subprocess.run([sys.executable, "-c", CAPPED, function, str(source), str(tmp_path / "output")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "bad_alloc" not in result.stdout
    return result.stdout.strip()


def claimed_payload():
    return MAGIC + b"\0v\0\0" + struct.pack("<H", 1) + descriptor(TYPE_STRING, 0) + b"\0\0" + descriptor(TYPE_BLOB, 0x0FFFFFFF) + bytes(80)


def claimed_children():
    return MAGIC + b"\0\0" + struct.pack("<H", 65535) + descriptor(TYPE_STRING, 0) + bytes(12)


def densest_tree():
    """Six bytes a value, each a long name and an empty blob with its marker."""
    section = Section([(b"n" * 254, leaf(TYPE_BLOB))] * 65535)
    return packed_file(Section([(b"s", section)] * 4))


@pytest.mark.parametrize(
    "data, outcome",
    [
        (claimed_payload(), "refused: Truncated file"),
        (claimed_children(), "refused: Truncated file"),
        (deep_file(1_000_000), "refused: The section at offset"),
        (densest_tree(), "converted"),
    ],
    ids=["claimed payload", "claimed children", "deep nesting", "densest tree"],
)
def test_unpacking_stays_within_the_bound(tmp_path, data, outcome):
    assert convert_capped(tmp_path, "unpack_file", data).startswith(outcome)


@pytest.mark.parametrize(
    "xml, outcome",
    [
        ("<a>" * 1_000_000 + "</a>" * 1_000_000, "refused: XML elements are nested deeper"),
        ("<r>" + ("<s>" + "<a/>" * 60000 + "</s>") * 8 + "</r>", "converted"),
        ("<r>" + ("<s>" + "<!---->" * 60000 + "</s>") * 8 + "</r>", "converted"),
        ("<r>" + "<s " + " ".join(f'a{i}=""' for i in range(60000)) + "/></r>", "converted"),
    ],
    ids=["deep nesting", "empty elements", "comments", "attributes"],
)
def test_packing_stays_within_the_bound(tmp_path, xml, outcome):
    assert convert_capped(tmp_path, "pack_file", xml.encode()).startswith(outcome)
