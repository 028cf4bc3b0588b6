"""Every packed file that the packer writes comes back byte for byte from
its XML form: unpack_file then pack_file reproduces it."""

import os
import struct
import tempfile

from hypothesis import given, settings
from hypothesis import strategies as st

import qvxml
from packed import TYPE_BLOB, TYPE_BOOL, TYPE_FLOAT, TYPE_INT, TYPE_STRING, Section, leaf, packed_file

ROW_NAMES = {"row0", "row1", "row2", "row3"}


def int_payload(value):
    magnitude = abs(value)
    width = next(w for limit, w in ((0, 0), (127, 1), (32767, 2), (2147483647, 4)) if magnitude <= limit) if (
        magnitude <= 2147483647) else 8
    return value.to_bytes(8, "little", signed=True)[:width]


# Floats whose six-decimal text reads back as the same bits, and the
# values the text cannot hold as numbers: infinities and NaNs.
FLOAT_BITS = st.one_of(
    st.integers(-(2**24), 2**24).map(lambda k: struct.pack("<f", k / 8)),
    st.sampled_from([0.0, -0.0, 0.1, 1e30, 3.4028234663852886e38, float("inf"), float("-inf")]).map(
        lambda x: struct.pack("<f", x)),
    st.sampled_from([0x7FC00000, 0xFFC00000, 0x7FA00001, 0xFF800001, 0x7FFFFFFF]).map(lambda b: struct.pack("<I", b)),
)

# Words are anything the XML text can hold: no blanks the reader trims or
# collapses, no zero byte.
WORD = st.text(st.characters(exclude_categories=["Cs"], exclude_characters="\t\n\r \0"), min_size=1, max_size=8)
STRING = st.lists(WORD, max_size=4).map(" ".join).map(str.encode)

LEAF = st.one_of(
    STRING.map(lambda s: leaf(TYPE_STRING, s)),
    st.integers(-(2**63), 2**63 - 1).map(lambda v: leaf(TYPE_INT, int_payload(v))),
    st.lists(FLOAT_BITS, max_size=14).map(lambda bits: leaf(TYPE_FLOAT, b"".join(bits))),
    st.lists(FLOAT_BITS, min_size=12, max_size=12).map(lambda bits: leaf(TYPE_FLOAT, b"".join(bits))),
    st.sampled_from([b"", b"\x01"]).map(lambda b: leaf(TYPE_BOOL, b)),
    st.one_of(st.binary(max_size=12), st.sampled_from([bytes.fromhex("D76DF8"), bytes.fromhex("B6BB9E")])).map(
        lambda b: leaf(TYPE_BLOB, b)),
)

NAME_START = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_"
NAME = st.one_of(
    st.builds(lambda head, tail: head + tail, st.sampled_from(NAME_START),
              st.text(NAME_START + "0123456789.-", max_size=6)).filter(lambda n: n not in ROW_NAMES),
    st.sampled_from(["a", "a.b", "b", "B", "row"]),
).map(str.encode)


def sections(children):
    return st.builds(Section, st.lists(st.tuples(NAME, children), min_size=1, max_size=5), LEAF)


TREE = st.builds(
    Section,
    st.lists(st.tuples(NAME, st.recursive(LEAF, sections, max_leaves=12)), max_size=6),
    LEAF,
)


def round_trip(data):
    with tempfile.TemporaryDirectory() as scratch:
        packed, xml, again = (os.path.join(scratch, name) for name in ("in.qv", "out.xml", "again.qv"))
        with open(packed, "wb") as out:
            out.write(data)
        qvxml.unpack_file(packed, xml)
        qvxml.pack_file(xml, again)
        with open(again, "rb") as result:
            return result.read()


@settings(max_examples=int(os.environ.get('QVXML_ROUND_TRIPS', 2000)), deadline=None)
@given(TREE)
def test_packed_files_survive_the_xml_form(root):
    data = packed_file(root)
    assert round_trip(data) == data
