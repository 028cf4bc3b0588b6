"""Damaged packed files fail with a RuntimeError that says what is wrong,
never with a crash, a hang or a value that was not in the file."""

import importlib.util
import subprocess
import sys
import textwrap

import pytest

from packed import (
    MAGIC,
    TYPE_BLOB,
    TYPE_BOOL,
    TYPE_ENCRYPTED_BLOB,
    TYPE_FLOAT,
    TYPE_INT,
    TYPE_SECTION,
    TYPE_STRING,
    Section,
    deep_file,
    deep_own_file,
    floats,
    leaf,
    packed_file,
    raw_file,
    raw_record,
)

pytestmark = pytest.mark.usefixtures("engine")


def one_child(section_type, payload, end=None):
    """A root with one child v whose descriptor may claim any end offset."""
    end = len(payload) if end is None else end
    return raw_file([b"v"], raw_record([(0, section_type, end)])) + payload


EMPTY_ROOT = raw_record()

CASES = [
    ("empty file", b"", "Wrong header magic"),
    ("three bytes", MAGIC[:3], "Wrong header magic"),
    ("reversed magic", raw_file([], EMPTY_ROOT, magic=MAGIC[::-1]), "Wrong header magic"),
    ("version 1", raw_file([], EMPTY_ROOT, version=1), "Unsupported file version"),
    ("type 7", one_child(7, b""), "Unsupported section type!"),
    ("type 15", one_child(15, b""), "Unsupported section type!"),
    ("int of 3 bytes", one_child(TYPE_INT, b"abc"), "Unsupported int size!"),
    ("int of 16 bytes", one_child(TYPE_INT, bytes(16)), "Unsupported int size!"),
    (
        "missing version byte",
        MAGIC,
        "Truncated file: the version byte at offset 4 needs 1 byte, but the file ends at offset 4",
    ),
    ("name without terminator", MAGIC + b"\0abc", "Truncated file: the string table entry at offset 5 has no terminator"),
    ("no string table end", MAGIC + b"\0a\0", "Truncated file: the string table entry at offset 7 has no terminator"),
    ("name of 255 bytes", raw_file([b"n" * 255], EMPTY_ROOT), "The name at offset 5 is longer than 254 bytes"),
    ("file ending 254 bytes into a name", MAGIC + b"\0" + b"n" * 254,
     "Truncated file: the string table entry at offset 5 has no terminator"),
    (
        "name index beyond the table",
        raw_file([b"v"], raw_record([(1, TYPE_INT, 0)])),
        "The child record at offset 14 refers to name 1, but the string table holds 1 names",
    ),
    # After a leaf, where child records are read as a run of leaves.
    *[(f"name index {index} after a leaf", raw_file([b"v"], raw_record([(0, TYPE_INT, 0), (index, TYPE_INT, 0)])),
       f"The child record at offset 20 refers to name {index}, but the string table holds 1 names")
      for index in (1, 65535)],
    (
        "child records cut short",
        raw_file([], raw_record(count=3)) + bytes(7),
        "Truncated file: the child record area at offset 12 needs 18 bytes, but the file ends at offset 19",
    ),
    (
        "end offset below start",
        raw_file([b"v"], raw_record([(0, TYPE_INT, 1)], own=(TYPE_STRING, 5))) + b"hello",
        "The payload at offset 25 has end offset 1, below its start 5",
    ),
    ("float of 49 bytes", one_child(TYPE_FLOAT, bytes(49)), "The float payload at offset 20 is 49 bytes long, not a multiple of 4"),
    ("float of 2 bytes", one_child(TYPE_FLOAT, bytes(2)), "The float payload at offset 20 is 2 bytes long, not a multiple of 4"),
    (
        "section shorter than its descriptor",
        one_child(TYPE_SECTION, EMPTY_ROOT + b"xx"),
        "The section at offset 20 takes 6 bytes, but its data descriptor gives 8 bytes",
    ),
    (
        "section longer than its descriptor",
        one_child(TYPE_SECTION, EMPTY_ROOT, end=4),
        "The section at offset 20 takes 6 bytes, but its data descriptor gives 4 bytes",
    ),
    (
        "own record shorter than its descriptor",
        raw_file([], raw_record(own=(TYPE_SECTION, 8)) + EMPTY_ROOT + b"xx"),
        "The section at offset 12 takes 6 bytes, but its data descriptor gives 8 bytes",
    ),
    (
        "own record longer than its descriptor",
        raw_file([], raw_record(own=(TYPE_SECTION, 4)) + EMPTY_ROOT),
        "The section at offset 12 takes 6 bytes, but its data descriptor gives 4 bytes",
    ),
    (
        "attributes shorter than their descriptor",
        raw_file([b"<xmlattr>", b"a"], raw_record([(0, TYPE_SECTION, 15)]) + raw_record([(1, TYPE_STRING, 1)]) + b"xxx"),
        "The section at offset 30 takes 13 bytes, but its data descriptor gives 15 bytes",
    ),
    (
        "attributes longer than their descriptor",
        raw_file([b"<xmlattr>", b"a"], raw_record([(0, TYPE_SECTION, 12)]) + raw_record([(1, TYPE_STRING, 1)]) + b"x"),
        "The section at offset 30 takes 13 bytes, but its data descriptor gives 12 bytes",
    ),
    (
        "payload far beyond the end",
        one_child(TYPE_STRING, b"abc", end=200_000_000),
        "Truncated file: a string payload at offset 20 needs 200000000 bytes, but the file ends at offset 23",
    ),
]


@pytest.mark.parametrize("data, message", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_bad_file_is_refused_with_its_reason(convert, data, message):
    assert convert.unpack_error(data) == message


def rich_file():
    """Every section type, a matrix and nested sections, last payload non-empty."""
    inner = Section([(b"m", floats(*range(12))), (b"e", leaf(TYPE_ENCRYPTED_BLOB, b"zz"))], own=leaf(TYPE_STRING, b"12"))
    root = Section(
        [
            (b"s", leaf(TYPE_STRING, b"text")),
            (b"i", leaf(TYPE_INT, b"\x01\x02")),
            (b"f", floats(1.5, 2.5)),
            (b"b", leaf(TYPE_BOOL, b"\x01")),
            (b"n", inner),
            (b"x", leaf(TYPE_BLOB, b"\x00\xff")),
        ],
        own=leaf(TYPE_INT, b"\x07"),
    )
    return packed_file(root)


def test_every_truncation_is_reported(convert, capfd):
    data = rich_file()
    convert.unpack(data)
    for size in range(len(data)):
        message = convert.unpack_error(data[:size])
        expected = "Wrong header magic" if size < 4 else "Truncated file: "
        assert message.startswith(expected), (size, message)
    capfd.readouterr()


@pytest.mark.skipif(importlib.util.find_spec("resource") is None, reason="needs the resource module")
def test_huge_claimed_payload_fails_without_allocating_it(tmp_path):
    source = tmp_path / "claim.qv"
    source.write_bytes(one_child(TYPE_BLOB, b"x" * 50, end=0x0FFFFFFF))
    script = textwrap.dedent(
        f"""
        import resource, sys, qvxml
        # The peak resident size, in bytes on macOS and in KiB elsewhere.
        unit = 1 if sys.platform == "darwin" else 1024
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        message = "converted"
        try:
            qvxml.unpack_file({str(source)!r}, {str(tmp_path / "out.xml")!r})
        except RuntimeError as error:
            message = str(error)
        assert message.startswith("Truncated file: a blob payload"), message
        grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * unit
        assert grown < 32 * 2**20, grown
        """
    )
    subprocess.run([sys.executable, "-c", script], check=True)


def test_nesting_up_to_the_limit_converts(convert):
    xml = convert.unpack(deep_file(1000))
    assert xml.count(b"<a>") == 999 and xml.count(b"<a/>") == 1
    # Records that are own values count as levels too.
    assert convert.unpack(deep_own_file(1000)).endswith(b"<root/>\n")


@pytest.mark.parametrize("levels", [1001, 1_000_000])
@pytest.mark.parametrize("build, offset", [(deep_file, 12020), (deep_own_file, 6012)], ids=["children", "own values"])
def test_deeper_nesting_is_refused_naming_the_limit(convert, levels, build, offset):
    message = convert.unpack_error(build(levels))
    assert message == f"The section at offset {offset} is nested deeper than 1000 levels, the limit"
