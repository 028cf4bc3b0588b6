"""Every packed file that the packer writes comes back byte for byte from
its XML form: unpack_file then pack_file reproduces it."""

import base64
import os
import re
import struct
import tempfile

import pytest
from xml.sax.saxutils import escape, quoteattr

from hypothesis import given, settings
from hypothesis import strategies as st

import qvxml
from packed import TYPE_BLOB, TYPE_BOOL, TYPE_FLOAT, TYPE_INT, TYPE_STRING, Section, leaf, packed_file

pytestmark = pytest.mark.usefixtures("engine")

ROW_NAMES = {"row0", "row1", "row2", "row3"}


def int_payload(value):
    magnitude = abs(value)
    width = next(w for limit, w in ((0, 0), (127, 1), (32767, 2), (2147483647, 4)) if magnitude <= limit) if (
        magnitude <= 2147483647) else 8
    return value.to_bytes(8, "little", signed=True)[:width]


# Floats whose six-decimal text reads back as the same bits, and the
# values the text cannot hold as numbers: infinities and NaNs.
SPECIAL_FLOATS = [struct.pack("<f", x) for x in (0.0, -0.0, 0.1, 1e30, 3.4028234663852886e38, float("inf"),
                                                float("-inf"))] + [
    struct.pack("<I", bits) for bits in (0x7FC00000, 0xFFC00000, 0x7FA00001, 0xFF800001, 0x7FFFFFFF)]
FLOAT_BITS = st.integers(-(2**24), 2**24 + len(SPECIAL_FLOATS)).map(
    lambda k: SPECIAL_FLOATS[k - 2**24 - 1] if k > 2**24 else struct.pack("<f", k / 8))

# Words are anything the XML text can hold: no blanks the reader trims or
# collapses, no zero byte. Drawn from a fixed alphabet of ASCII, markup,
# Latin-1, CJK and astral characters, which keeps generation fast.
CHARACTERS = "abcxyzABC019_.-+/=&<>\"'!?;:#" + "\u00e9\u00ff\u0100\u6f22\u5b57\U0001f600"
WORD = st.text(CHARACTERS, min_size=1, max_size=8)
STRING = st.lists(WORD, max_size=4).map(" ".join).map(str.encode)

INTEGER = st.integers(-(2**63), 2**63 - 1).map(lambda v: leaf(TYPE_INT, int_payload(v)))
BOOLEAN = st.sampled_from([b"", b"\x01"]).map(lambda b: leaf(TYPE_BOOL, b))

LEAF = st.one_of(
    STRING.map(lambda s: leaf(TYPE_STRING, s)),
    INTEGER,
    st.lists(FLOAT_BITS, max_size=14).map(lambda bits: leaf(TYPE_FLOAT, b"".join(bits))),
    st.lists(FLOAT_BITS, min_size=12, max_size=12).map(lambda bits: leaf(TYPE_FLOAT, b"".join(bits))),
    BOOLEAN,
    st.one_of(st.binary(max_size=12), st.sampled_from([bytes.fromhex("D76DF8"), bytes.fromhex("B6BB9E")])).map(
        lambda b: leaf(TYPE_BLOB, b)),
)


def reads_as_blob(data):
    text = base64.b64encode(data).decode()
    return not re.fullmatch(r"[+-]?[0-9]+", text) and text not in ("true", "false")


# Attribute values come back from their text alone: values that need no mark.
FINITE_BITS = st.integers(-(2**24), 2**24).map(lambda k: struct.pack("<f", k / 8))
ATTRIBUTE_VALUE = st.one_of(
    STRING.map(lambda s: leaf(TYPE_STRING, b"_" + s)),
    INTEGER,
    st.lists(FINITE_BITS, min_size=1, max_size=13).map(lambda bits: leaf(TYPE_FLOAT, b"".join(bits))),
    BOOLEAN,
    st.binary(min_size=1, max_size=9).filter(reads_as_blob).map(lambda b: leaf(TYPE_BLOB, b)),
)

NAME_START = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_"
NAME = st.one_of(
    st.builds(lambda head, tail: head + tail, st.sampled_from(NAME_START),
              st.text(NAME_START + "0123456789.-", max_size=6)).filter(lambda n: n not in ROW_NAMES),
    st.sampled_from(["a", "a.b", "b", "B", "row", "a&b", "\u00e9"]),
).map(str.encode)

ATTRIBUTE_SECTION = st.lists(st.tuples(NAME, ATTRIBUTE_VALUE), min_size=1, max_size=3).map(
    lambda attributes: (b"<xmlattr>", Section(attributes)))
ATTRIBUTES = st.lists(ATTRIBUTE_SECTION, max_size=1)


def element(attributes, children, own):
    return Section(attributes + children, own)


def values(depth):
    """A leaf, or (above depth 0) a section of values one level less deep.

    Built level by level: hypothesis's own recursive strategies are many
    times slower to draw from."""
    leaf_or_attributes = LEAF | st.builds(element, ATTRIBUTE_SECTION.map(lambda a: [a]), st.just([]), LEAF)
    if depth == 0:
        return leaf_or_attributes
    children = st.lists(st.tuples(NAME, values(depth - 1)), min_size=1, max_size=4)
    return leaf_or_attributes | st.builds(element, ATTRIBUTES, children, LEAF)


TREE = st.builds(element, ATTRIBUTES, st.lists(st.tuples(NAME, values(3)), max_size=6), LEAF)


def convert(function, data):
    with tempfile.TemporaryDirectory() as scratch:
        source, destination = os.path.join(scratch, "in"), os.path.join(scratch, "out")
        with open(source, "wb") as out:
            out.write(data)
        function(source, destination)
        with open(destination, "rb") as result:
            return result.read()


def round_trip(data):
    return convert(qvxml.pack_file, convert(qvxml.unpack_file, data))


# A hundred large documents by default; CI runs thousands.
EXAMPLES = int(os.environ.get("QVXML_ROUND_TRIPS", 100))


@settings(max_examples=EXAMPLES, deadline=None)
@given(TREE)
def test_packed_files_survive_the_xml_form(root):
    data = packed_file(root)
    assert round_trip(data) == data


# XML documents of the packer's own shapes: texts that come back as they
# are, on elements and in attributes, beside children, marks and matrices.
NUMBER = st.integers(-(2**20), 2**20).map(lambda k: str(k / 8))
VALUE_TEXT = st.one_of(
    st.just(""),
    st.integers(-(2**63), 2**63 - 1).map(str),
    st.lists(NUMBER, min_size=1, max_size=13).map(" ".join),
    st.lists(NUMBER, min_size=12, max_size=12).map(" ".join),
    st.sampled_from(["true", "false", "AAEC/w==", "12345678"]),
    STRING.map(lambda s: "_" + s.decode()),
)
MARK = st.sampled_from(["", "", "<!--QV_String-->"])
XML_NAME = NAME.map(bytes.decode)


def xml_element(name, attributes, text, mark, children):
    tags = "".join(f" {key}={quoteattr(value)}" for key, value in sorted(attributes.items()))
    return f"<{name}{tags}>{escape(text)}{mark}{''.join(children)}</{name}>"


def xml_elements(name, children):
    return st.builds(xml_element, name, st.dictionaries(XML_NAME, VALUE_TEXT, max_size=3), VALUE_TEXT, MARK, children)


def xml_tree(depth):
    children = st.just([]) if depth == 0 else st.lists(xml_tree(depth - 1), max_size=3)
    return xml_elements(XML_NAME, children)


XML_TREE = xml_tree(2).map(lambda inner: f"<r>{inner}</r>")


@settings(max_examples=EXAMPLES, deadline=None)
@given(XML_TREE)
def test_documents_the_packer_accepts_come_back_through_their_packed_form(document):
    data = convert(qvxml.pack_file, document.encode())
    assert round_trip(data) == data


@pytest.mark.parametrize(
    "document",
    [
        "<r><e m='x'>1.0 2.0 3.0 4.0 5.0 6.0 7.0 8.0 9.0 10.0 11.0 12.0</e></r>",
        "<r m='x'>1.0 2.0 3.0 4.0 5.0 6.0 7.0 8.0 9.0 10.0 11.0 12.0<a/></r>",
        "<r><e a='1.0 2.0 3.0 4.0 5.0 6.0 7.0 8.0 9.0 10.0 11.0 12.0'/></r>",
        "<r><e a='  ' b='x&#9;y'>12<!--QV_String--><c/></e></r>",
    ],
    ids=["matrix beside attributes", "root matrix beside attributes", "matrix in an attribute", "attribute texts"],
)
def test_attributes_come_back(document):
    data = convert(qvxml.pack_file, document.encode())
    assert round_trip(data) == data


def test_attribute_that_needs_a_mark_is_refused():
    with pytest.raises(RuntimeError) as caught:
        convert(qvxml.pack_file, b"<r><e a='1.0e39'/></r>")
    assert str(caught.value) == (
        "The attribute 'a' needs the QV_Float mark to come back as it was, and only an element can carry a mark")
