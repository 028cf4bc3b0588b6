"""unpack_file: the XML text written for each section type and tree shape."""

import random
import struct

import pytest

import qvxml

from packed import (
    TYPE_BLOB,
    TYPE_BOOL,
    TYPE_ENCRYPTED_BLOB,
    TYPE_FLOAT,
    TYPE_INT,
    TYPE_SECTION,
    TYPE_STRING,
    Section,
    floats,
    leaf,
    packed_file,
    raw_file,
    raw_record,
)

pytestmark = pytest.mark.usefixtures("engine")

DECLARATION = b'<?xml version="1.0" encoding="utf-8"?>\n'


def single(value):
    """The XML of a root with one child v holding `value`."""
    return packed_file(Section([(b"v", value)]))


def test_two_strings_example(convert):
    data = bytes.fromhex("454EA162 00 78007900 00 0200 00000010 000003000010 010005000010 616263 6869")
    assert convert.unpack(data) == DECLARATION + b"<root>\n\t<x>abc</x>\n\t<y>hi</y>\n</root>\n"


def test_smallest_file_is_an_empty_root(convert):
    assert convert.unpack(bytes.fromhex("454EA162 00 00 0000 00000010")) == DECLARATION + b"<root/>\n"


@pytest.mark.parametrize(
    "value, text",
    [
        (leaf(TYPE_STRING, b"hello"), b"hello"),
        (leaf(TYPE_STRING, b"a<b&c"), b"a&lt;b&amp;c"),
        (leaf(TYPE_STRING, b"a>b"), b"a&gt;b"),
        (leaf(TYPE_STRING, b"1<2"), b"1&lt;2"),  # not a number: markup is not a point
        (leaf(TYPE_STRING, b'say "hi"'), b"say &quot;hi&quot;"),
        (leaf(TYPE_STRING, b"it's"), b"it&apos;s"),
        (leaf(TYPE_STRING, b" "), b"&#32;"),
        (leaf(TYPE_STRING, b"   "), b"&#32;  "),
        (leaf(TYPE_STRING, b" x "), b" x "),
        (leaf(TYPE_STRING, b"\tx\n"), b"\tx\n"),
        (leaf(TYPE_INT, b""), b"0"),
        (leaf(TYPE_INT, b"\x2a"), b"42"),
        (leaf(TYPE_INT, b"\xff"), b"-1"),
        (leaf(TYPE_INT, b"\x80"), b"-128"),
        (leaf(TYPE_INT, b"\xff\xff"), b"-1"),
        (leaf(TYPE_INT, b"\x00\x80"), b"-32768"),
        (leaf(TYPE_INT, b"\x00\x00\x00\x80"), b"-2147483648"),
        (leaf(TYPE_INT, b"\xff\xff\xff\x7f"), b"2147483647"),
        (leaf(TYPE_INT, struct.pack("<i", 10**8)), b"100000000"),
        (leaf(TYPE_INT, bytes(7) + b"\x80"), b"-9223372036854775808"),
        (leaf(TYPE_INT, b"\xff" * 7 + b"\x7f"), b"9223372036854775807"),
        (floats(1.5, -1.0, 0.0), b"1.500000 -1.000000 0.000000"),
        (floats(0.1), b"0.100000"),
        (floats(-0.0), b"-0.000000"),
        (floats(1e-7), b"0.000000"),
        (floats(9.5, 10.25, 99.75, 100.5, 999.5, 1000.5),
         b"9.500000 10.250000 99.750000 100.500000 999.500000 1000.500000"),
        (floats(0.9999995, -0.000001, 0.001, 123.456789, 7.000999), b"1.000000 -0.000001 0.001000 123.456787 7.000999"),
        (floats(1e+20), b"100000002004087734272.000000"),
        (floats(1e+30), b"1000000015047466219876688855040.000000"),
        (floats(1e+35), b"100000004091847875962975319375216640.000000"),
        (leaf(TYPE_FLOAT, bytes.fromhex("FFFF7F7F")), b"340282346638528859811704183484516925440.000000"),
        (floats(*range(11)), b" ".join(b"%d.000000" % i for i in range(11))),
        (floats(*range(13)), b" ".join(b"%d.000000" % i for i in range(13))),
        (leaf(TYPE_BOOL, b""), b"false"),
        (leaf(TYPE_BOOL, b"\x01"), b"true"),
        (leaf(TYPE_BOOL, b"\x00"), b"true"),
        (leaf(TYPE_BLOB, b"abc"), b"YWJj"),
        (leaf(TYPE_BLOB, b"\x00"), b"AA=="),
        (leaf(TYPE_BLOB, b"ab"), b"YWI="),
        (leaf(TYPE_BLOB, bytes.fromhex("000102FF")), b"AAEC/w=="),
    ],
)
def test_leaf_text(convert, value, text):
    assert convert.unpack(single(value)) == DECLARATION + b"<root>\n\t<v>" + text + b"</v>\n</root>\n"


def spread_float_bits():
    """Floats across the whole range: every exponent with the smallest, the
    largest and a drawn mantissa, and the values that six decimals cannot
    tell from a tie (odd multiples of 1/128) with the floats on either side
    of each; some of them negative."""
    draw = random.Random(0)
    bits = [biased << 23 | fraction for biased in range(255) for fraction in (0, 1, 0x7FFFFF, draw.getrandbits(23))]
    for k in [1, 3, 5, 127, 129, 2**24 - 1] + [draw.randrange(1, 2**24, 2) for _ in range(40)]:
        tie = struct.unpack("<I", struct.pack("<f", k / 128))[0]
        bits += [tie - 1, tie, tie + 1]
    return bits + [b | 0x80000000 for b in bits[::7]]


def test_float_texts_are_fixed_point_with_six_decimals_across_the_range(convert):
    bits = spread_float_bits()
    payload = struct.pack(f"<{len(bits)}I", *bits)
    xml = convert.unpack(single(leaf(TYPE_FLOAT, payload)))
    texts = xml[xml.index(b"<v>") + 3:xml.index(b"</v>")].split(b" ")
    assert texts == [b"%.6f" % value for value in struct.unpack(f"<{len(bits)}f", payload)]


def test_empty_string_is_an_empty_element(convert):
    assert convert.unpack(single(leaf(TYPE_STRING))) == DECLARATION + b"<root>\n\t<v/>\n</root>\n"


@pytest.mark.parametrize(
    "value, text, marker",
    [
        (leaf(TYPE_FLOAT), b"", b"QV_Float"),
        (floats(float("inf"), float("-inf")), b"inf -inf", b"QV_Float"),
        (floats(1.5, float("nan")), b"1.500000 nan", b"QV_Float"),
        (floats(float("nan"), 1.0, 2.0), b"nan 1.000000 2.000000", b"QV_Float"),
        (floats(1.0, 2.0, float("inf")), b"1.000000 2.000000 inf", b"QV_Float"),
        (floats(-1000.5, -123.456787, float("inf"), -0.25, 7.0), b"-1000.500000 -123.456787 inf -0.250000 7.000000",
         b"QV_Float"),
        (leaf(TYPE_FLOAT, bytes.fromhex("0000C0FF")), b"-nan", b"QV_Float"),
        (leaf(TYPE_FLOAT, bytes.fromhex("0100A07F")), b"nan(0x7fa00001)", b"QV_Float"),
        (leaf(TYPE_BLOB), b"", b"QV_Blob"),
        (leaf(TYPE_BLOB, bytes.fromhex("D76DF8")), b"1234", b"QV_Blob"),
        (leaf(TYPE_BLOB, bytes.fromhex("B6BB9E")), b"true", b"QV_Blob"),
    ],
)
def test_values_whose_text_reads_as_another_type_are_marked(convert, value, text, marker):
    body = (b"\n\t\t" + text if text else b"") + b"\n\t\t<!--" + marker + b"-->\n\t"
    assert convert.unpack(single(value)) == DECLARATION + b"<root>\n\t<v>" + body + b"</v>\n</root>\n"


# A string's payload is followed by the next one in the file: the rule
# that decides its mark reads no byte past its own end.
@pytest.mark.parametrize(
    "text, following, marked",
    [
        (b"1.", b"e5", True),  # a float, whose exponent does not go on into "e5"
        (b".", b"5", False),  # no digit of its own
        (b"1.5 2", b"e", True),
    ],
)
def test_a_strings_mark_depends_on_its_own_bytes_alone(convert, text, following, marked):
    xml = convert.unpack(packed_file(Section([(b"a", leaf(TYPE_STRING, text)), (b"b", leaf(TYPE_STRING, following))])))
    element = xml[xml.index(b"<a>"):xml.index(b"</a>")]
    assert (b"<!--QV_String-->" in element) == marked


def test_matrix_rows_need_no_marker(convert):
    xml = convert.unpack(single(floats(float("inf"), *range(10), float("nan"))))
    assert b"<row0>inf 0.000000 1.000000</row0>" in xml and b"<row3>8.000000 9.000000 nan</row3>" in xml
    assert b"<!--" not in xml


@pytest.mark.parametrize("count", [65536, 65537])
def test_a_child_refers_to_the_last_name_a_16_bit_index_reaches(convert, count):
    names = [b"n%d" % i for i in range(count)]
    xml = convert.unpack(raw_file(names, raw_record([(65535, TYPE_STRING, 0)])))
    assert xml == DECLARATION + b"<root>\n\t<n65535/>\n</root>\n"


MATRIX_ROWS = b"".join(b"\t\t<row%d>%d.000000 %d.000000 %d.000000</row%d>\n" % (r, 3 * r, 3 * r + 1, 3 * r + 2, r)
                       for r in range(4))


# Whole documents: each child where its record puts it, a matrix as four
# rows, a marked text and its mark on lines of their own.
@pytest.mark.parametrize(
    "root, body",
    [
        pytest.param(Section([(b"v", floats(*range(12)))]), b"<root>\n\t<v>\n" + MATRIX_ROWS + b"\t</v>\n</root>\n",
                     id="matrix as four rows"),
        pytest.param(Section([(b"v", leaf(TYPE_STRING, b"12"))]),
                     b"<root>\n\t<v>\n\t\t12\n\t\t<!--QV_String-->\n\t</v>\n</root>\n", id="marked string"),
        pytest.param(Section([(b"s", Section([(b"x", leaf(TYPE_STRING, b"1a")),
                                              (b"y", Section([(b"z", leaf(TYPE_BOOL))]))])),
                              (b"after", leaf(TYPE_STRING, b"tail!"))]),
                     b"<root>\n\t<s>\n\t\t<x>1a</x>\n\t\t<y>\n\t\t\t<z>false</z>\n\t\t</y>\n\t</s>\n"
                     b"\t<after>tail!</after>\n</root>\n", id="nested sections, then the rest"),
        pytest.param(Section([(b"a", leaf(TYPE_INT, b"\x07")), (b"a", Section([(b"b", leaf(TYPE_BOOL))])),
                              (b"a", leaf(TYPE_BOOL, b"\x01"))]),
                     b"<root>\n\t<a>7</a>\n\t<a>\n\t\t<b>false</b>\n\t</a>\n\t<a>true</a>\n</root>\n",
                     id="a section among leaves of its name"),
    ],
)
def test_document_layout(convert, root, body):
    assert convert.unpack(packed_file(root)) == DECLARATION + body


# A payload written whole, the next value after it, and a section's own
# value before its children.
@pytest.mark.parametrize(
    "root, part",
    [
        pytest.param(Section([(b"v", leaf(TYPE_STRING, b"a\0b"))]), b"<v>a\0b</v>", id="string keeps zero bytes"),
        pytest.param(Section([(b"a", leaf(TYPE_BOOL, b"12345")), (b"b", leaf(TYPE_STRING, b"next!"))]),
                     b"<a>true</a>\n\t<b>next!</b>", id="boolean payload consumed whole"),
        pytest.param(Section([(b"v", Section([(b"c", leaf(TYPE_STRING, b"x"))], own=floats(*range(12))))]),
                     MATRIX_ROWS + b"\t\t<c>x</c>", id="matrix before children"),
        pytest.param(Section([(b"s", Section([(b"c", leaf(TYPE_INT, b"\x01"))], own=leaf(TYPE_STRING, b"true")))]),
                     b"<s>\n\t\ttrue\n\t\t<!--QV_String-->\n\t\t<c>1</c>\n\t</s>", id="mark before children"),
    ],
)
def test_values_in_place(convert, root, part):
    assert part in convert.unpack(packed_file(root))


@pytest.mark.parametrize("value", [leaf(TYPE_INT, b"\x2a"), leaf(TYPE_BOOL, b"\x01"), leaf(TYPE_BLOB, b"abc"), floats(1)])
def test_only_strings_are_marked(convert, value):
    assert b"QV_String" not in convert.unpack(single(value))


def test_encrypted_section_is_a_placeholder_with_one_notice(convert, capfd):
    root = Section([(b"a", leaf(TYPE_ENCRYPTED_BLOB, b"secret")), (b"b", leaf(TYPE_ENCRYPTED_BLOB)), (b"c", leaf(TYPE_INT))])
    xml = convert.unpack(packed_file(root))
    placeholder = b"TYPE_ENCRYPTED_BLOB is (yet) unsupported!"
    assert b"<a>" + placeholder + b"</a>\n\t<b>" + placeholder + b"</b>\n\t<c>0</c>" in xml
    assert capfd.readouterr().err == "unsupported section TYPE_ENCRYPTED_BLOB!\n" * 2


@pytest.mark.parametrize("depth", [31, 32, 33, 70])
def test_indentation_deeper_than_one_run_of_tabs(convert, depth):
    section = Section([(b"v", leaf(TYPE_STRING, b"x")), (b"e", leaf(TYPE_STRING))])
    for _ in range(depth - 1):
        section = Section([(b"s", section)])
    lines = [b"\t" * level + b"<s>" for level in range(1, depth)]
    lines += [b"\t" * depth + b"<v>x</v>", b"\t" * depth + b"<e/>"]
    lines += [b"\t" * level + b"</s>" for level in range(depth - 1, 0, -1)]
    assert convert.unpack(packed_file(section)) == DECLARATION + b"<root>\n" + b"\n".join(lines) + b"\n</root>\n"


def test_own_section_descriptor_reads_a_nested_record_first(convert):
    nested = Section([(b"a", leaf(TYPE_STRING, b"one"))]).record({b"a": 0, b"b": 1})
    record = raw_record([(1, TYPE_STRING, len(nested) + 3)], own=(TYPE_SECTION, len(nested)))
    data = raw_file([b"a", b"b"], record + nested + b"two")
    assert b"<a>one</a>\n\t<b>two</b>" in convert.unpack(data)


# The names of the records below, and a record whose own value is `inner`'s
# record, as the packer never writes it.
OWN_RECORD_NAMES = [b"<xmlattr>", b"c", b"id"]


def own_record(inner, children=()):
    return Section(list(children), own=(TYPE_SECTION, inner.record({n: i for i, n in enumerate(OWN_RECORD_NAMES)})))


@pytest.mark.parametrize(
    "inner, outcome",
    [
        (Section(), b'<root id="x"/>\n'),
        (Section(own=leaf(TYPE_STRING, b"v")), b'<root id="x">v</root>\n'),
        (own_record(Section()), b'<root id="x"/>\n'),
        (Section([(b"c", leaf(TYPE_STRING, b"x"))]), "does not come first among its children"),
        (Section(own=leaf(TYPE_STRING, b"12")), "does not come first among its children"),
        (own_record(Section([(b"c", leaf(TYPE_STRING, b"x"))])), "does not come first among its children"),
        (own_record(Section(), [(b"c", leaf(TYPE_STRING, b"x"))]), "does not come first among its children"),
    ],
    ids=["empty", "text", "empty two records down", "child element", "marked text", "child two records down",
         "child beside an empty record"],
)
def test_attributes_after_an_own_record_come_first_only_if_it_gave_no_children(convert, inner, outcome):
    data = packed_file(own_record(inner, [attributes((b"id", leaf(TYPE_STRING, b"x")))]), OWN_RECORD_NAMES)
    if isinstance(outcome, bytes):
        assert convert.unpack(data) == DECLARATION + outcome
    else:
        assert outcome in convert.unpack_error(data)


def test_names_are_whole_keys(convert):
    root = Section([(b"a.b", leaf(TYPE_STRING, b"1x")), (b"a.b", leaf(TYPE_STRING, b"2x")), (b"n" * 254, leaf(TYPE_INT))])
    xml = convert.unpack(packed_file(root))
    assert b"<a.b>1x</a.b>\n\t<a.b>2x</a.b>\n\t<" + b"n" * 254 + b">0</" in xml


def test_table_order_and_duplicates_are_not_required(convert):
    root = Section([(b"b", leaf(TYPE_STRING, b"x"))])
    data = packed_file(root, names=[b"b", b"a", b"b"])
    assert b"<b>x</b>" in convert.unpack(data)


def test_bytes_after_the_root_record_are_ignored(convert):
    data = packed_file(Section([(b"v", leaf(TYPE_INT, b"\x05"))]))
    assert convert.unpack(data + b"\xff" * 10) == convert.unpack(data)


def test_reserved_key_names_follow_the_xml_writer(convert):
    root = Section([(b"<xmlattr>", Section([(b"id", leaf(TYPE_STRING, b"7x"))]))])
    assert convert.unpack(packed_file(root)) == DECLARATION + b'<root id="7x"/>\n'


def attributes(*children, own=leaf(TYPE_STRING)):
    """An element's attributes: the section the packer writes for them."""
    return (b"<xmlattr>", Section(list(children), own=own))


# Packed files whose names or attributes the XML form cannot carry: their
# XML would read back as another tree, so they are refused.
NOT_CARRIED = [
    ([(b"a b", leaf(TYPE_STRING, b"x"))], "The name 'a b' at offset 5 cannot be an XML element name: it holds a blank"),
    ([(b"a\tb", leaf(TYPE_STRING, b"x"))], "The name 'a\tb' at offset 5 cannot be an XML element name: it holds a tab"),
    ([(b"a\rb", leaf(TYPE_STRING, b"x"))],
     "The name 'a\rb' at offset 5 cannot be an XML element name: it holds a line break"),
    ([(b"a/b", leaf(TYPE_STRING, b"x"))], "The name 'a/b' at offset 5 cannot be an XML element name: it holds '/'"),
    ([(b"a><a", leaf(TYPE_STRING, b"x"))], "The name 'a><a' at offset 5 cannot be an XML element name: it holds '>'"),
    ([(b"a?", leaf(TYPE_STRING, b"x"))], "The name 'a?' at offset 5 cannot be an XML element name: it holds '?'"),
    ([(b"!--", leaf(TYPE_STRING, b"x"))] * 2 + [(b"a><a", leaf(TYPE_STRING, b"x"))],
     "The name '!--' at offset 5 cannot be an XML element name: it begins with '!'"),
    ([(b"<xmlcomment>", leaf(TYPE_STRING, b"x"))], "The name '<xmlcomment>' at offset 5 cannot be an XML element "
     "name: the XML form keeps that name for comments, text and attributes"),
    ([(b"<xmltext>", leaf(TYPE_STRING, b"x"))], "The name '<xmltext>' at offset 5 cannot be an XML element name: "
     "the XML form keeps that name for comments, text and attributes"),
    ([attributes((b"a=b", leaf(TYPE_STRING, b"x")))],
     "The name 'a=b' at offset 15 cannot be an XML attribute name: it holds '='"),
    ([attributes((b"a!", leaf(TYPE_STRING, b"x")))],
     "The name 'a!' at offset 15 cannot be an XML attribute name: it holds '!'"),
    ([(b"<xmlattr>", leaf(TYPE_STRING, b"x"))],
     "The child record at offset 22 names <xmlattr>, the attributes of its element, but is not a section"),
    ([(b"a", leaf(TYPE_STRING, b"x")), attributes((b"id", leaf(TYPE_STRING, b"x")))],
     "The child record at offset 33 names <xmlattr>, the attributes of its element, but does not come first among "
     "its children"),
    ([attributes((b"id", leaf(TYPE_STRING, b"x")), own=leaf(TYPE_STRING, b"v"))],
     "The attributes at offset 31 have a value of their own, which the XML form cannot keep"),
    ([attributes()], "The attributes at offset 28 hold no attribute, which the XML form cannot keep"),
    ([attributes((b"id", Section()))], "The attribute at offset 37 is a section, but an attribute holds only text"),
    ([attributes((b"id", leaf(TYPE_STRING, b"42")))],
     "The attribute 'id' at offset 37 needs the QV_String mark to come back as it was, and only an element can carry "
     "a mark"),
    ([attributes((b"id", leaf(TYPE_BLOB)))],
     "The attribute 'id' at offset 37 needs the QV_Blob mark to come back as it was, and only an element can carry "
     "a mark"),
    ([attributes((b"id", floats(1.5, float("inf"))))],
     "The attribute 'id' at offset 37 needs the QV_Float mark to come back as it was, and only an element can carry "
     "a mark"),
]


@pytest.mark.parametrize("children, message", NOT_CARRIED)
def test_names_and_attributes_the_xml_form_cannot_carry_are_refused(convert, children, message):
    assert convert.unpack_error(packed_file(Section(children))) == message


@pytest.mark.parametrize(
    "children",
    [
        [(name, leaf(TYPE_STRING, b"x")) for name in (b"a&b", b"a<b", b"a!b", b"a=b", b"1a", b"a\"b", b"\xff")],
        [attributes((b"id", floats(*range(12))), (b"a&b", leaf(TYPE_STRING, b" x\t<\"y\"> ")))],
        [(b"e", Section([attributes((b"id", leaf(TYPE_INT, b"\x07")))], own=floats(*range(12))))],
        [(b"e", Section([attributes((b"id", leaf(TYPE_INT, b"\x07"))), (b"c", leaf(TYPE_BOOL))],
                        own=leaf(TYPE_STRING, b"12")))],
    ],
    ids=["names the XML parser reads back", "attribute texts", "matrix beside attributes", "marked beside attributes"],
)
def test_what_the_xml_form_carries_comes_back(convert, tmp_path, children):
    data = packed_file(Section(children))
    (tmp_path / "back.xml").write_bytes(convert.unpack(data))
    qvxml.pack_file(str(tmp_path / "back.xml"), str(tmp_path / "back.qv"))
    assert (tmp_path / "back.qv").read_bytes() == data
