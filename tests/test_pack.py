"""pack_file: XML text to packed bytes, rule by rule."""

import decimal
import math
import os
import random
import struct
import subprocess
import sys
import threading
from xml.sax.saxutils import escape, quoteattr

import pytest

import qvxml
from classification import CASES
from packed import (
    TYPE_BLOB,
    TYPE_BOOL,
    TYPE_FLOAT,
    TYPE_INT,
    TYPE_SECTION,
    TYPE_STRING,
    f32,
    parse_file,
)

pytestmark = pytest.mark.usefixtures("engine")


def packed_root(convert, xml):
    return parse_file(convert.pack(xml))[1]


def test_marked_strings_example_packs_to_21_bytes(convert):
    xml = "<r><!--QV_String--><a>x<!--QV_String--></a></r>"
    assert convert.pack(xml) == bytes.fromhex("454EA162 00 6100 00 0100 00000010 000001000010 78")


def test_childless_root_is_a_six_byte_record(convert):
    assert convert.pack("<r>hello</r>") == bytes.fromhex("454EA162 00 00 0000 05000010") + b"hello"


def holds_infinity(section_type, payload):
    return section_type == TYPE_FLOAT and any(map(math.isinf, struct.unpack(f"<{len(payload) // 4}f", payload)))


@pytest.mark.parametrize("text, section_type, payload", [c for c in CASES if b"\0" not in c[0]],
                         ids=[repr(c[0]) for c in CASES if b"\0" not in c[0]])
def test_text_is_classified(convert, text, section_type, payload):
    if text.strip() == text and b"  " not in text:
        # A text the XML reader keeps as it is.
        assert packed_root(convert, f"<r><a>{escape(text.decode())}</a></r>").child(b"a") == (section_type, payload)
    if not holds_infinity(section_type, payload):
        # Attribute values reach the packer untrimmed, so every text can be
        # stated; an infinity needs a mark, which only an element carries.
        escaped = quoteattr(text.decode(), {"\t": "&#9;", "\n": "&#10;", "\r": "&#13;"})
        attributes = packed_root(convert, f"<r a={escaped}/>").child(b"<xmlattr>")
        assert attributes.child(b"a") == (section_type, payload)


@pytest.mark.parametrize(
    "element, value",
    [
        ("<v>12</v>", (TYPE_INT, b"\x0c")),
        ("<v>12<!--QV_String--></v>", (TYPE_STRING, b"12")),
        ("<v>12<!-- QV_String--></v>", (TYPE_INT, b"\x0c")),
        ("<v>12<!--QV_String --></v>", (TYPE_INT, b"\x0c")),
        ("<v>12<!--note--><!--QV_String--></v>", (TYPE_INT, b"\x0c")),
        ("<v/>", (TYPE_STRING, b"")),
        ("<v>  1   2 </v>", (TYPE_STRING, b"1 2")),
        ("<v><![CDATA[ <x> ]]></v>", (TYPE_STRING, b" <x> ")),
        ("<v><![CDATA[]]><![CDATA[]]></v>", (TYPE_STRING, b"")),
        ("<v>&#32;<!--c-->&#32;</v>", (TYPE_STRING, b"")),
        ("<v>1<![CDATA[2]]><!--c-->3</v>", (TYPE_INT, b"\x7b")),
        # A text joined from pieces leaves the next element's text alone.
        ("<a>x<![CDATA[y]]></a><v>z</v>", (TYPE_STRING, b"z")),
        ("<v>a &amp; &lt;b&gt; &#65;</v>", (TYPE_STRING, b"a & <b> A")),
        ("<v>1.0 2.0 3.0 4.0 5.0 6.0 7.0 8.0 9.0 10.0 11.0 12.0</v>", (TYPE_FLOAT, f32(*range(1, 13)))),
        ("<v><row2>7.0 8.0 9.0</row2><row0>1.0 2.0 3.0</row0><row3>10.0 11.0 12.0</row3><row1>4.0 5.0 6.0</row1></v>",
         (TYPE_FLOAT, f32(*range(1, 13)))),
        ("<v><row0>1.0 2.0 3.0 4.0</row0><row1>1.0</row1><row2/><row3>2.0</row3></v>", (TYPE_FLOAT, f32(1, 2, 3, 4, 1, 2))),
        ("<v><row0>1 2 3</row0><row1>inf -inf nan</row1><row2>-nan 0 5</row2><row3>1e3 2 3</row3></v>",
         (TYPE_FLOAT, f32(1, 2, 3) + bytes.fromhex("0000807F 000080FF 0000C07F 0000C0FF") + f32(0, 5, 1000, 2, 3))),
        ("<v><row0>1.5 abc</row0><row1>1.0</row1><row2>1.0</row2><row3>1.0</row3></v>", (TYPE_FLOAT, f32(1.5, 1, 1, 1))),
        ("<v>AAEC<!--QV_Blob--></v>", (TYPE_BLOB, b"\x00\x01\x02")),
        ("<v>1234<!--QV_Blob--></v>", (TYPE_BLOB, bytes.fromhex("D76DF8"))),
        ("<v><!--QV_Blob--></v>", (TYPE_BLOB, b"")),
        ("<v><!--QV_Float--></v>", (TYPE_FLOAT, b"")),
        # Blanks around the numbers of a marked list or a row, which the
        # reader trims, end nothing early.
        ("<v> 1.5  2 <!--QV_Float--></v>", (TYPE_FLOAT, f32(1.5, 2))),
        ("<v><row0>1 2 3 </row0><row1> 4 5 6</row1><row2>7 8 9\t</row2><row3>1 1 1\n</row3></v>",
         (TYPE_FLOAT, f32(1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 1, 1))),
        ("<v>inf -inf 1.5 nan(0x7fa00001)<!--QV_Float--></v>",
         (TYPE_FLOAT, bytes.fromhex("0000807F 000080FF 0000C03F 01 00 A0 7F"))),
    ],
)
def test_leaf_value_rules(convert, element, value):
    assert packed_root(convert, f"<r>{element}</r>").child(b"v") == value


def nearest_float(text):
    """The binary32 payload of the double nearest `text`, rounded to the
    nearest float with ties to even, an infinity beyond the float range."""
    value = float(text)
    try:
        return struct.pack("<f", value)
    except OverflowError:
        return struct.pack("<f", math.copysign(math.inf, value))


def texts_around_halfway_points():
    """Texts at, and one double either side of, the point halfway between
    two floats, for floats of every exponent (subnormals included, and the
    largest float with the infinity above it), each written shortest, with
    an exponent and in full."""
    draw = random.Random(0)
    pairs = []
    for biased in range(254):
        bits = biased << 23 | draw.getrandbits(23)
        pairs.append(struct.unpack("<2f", struct.pack("<2I", bits, bits + 1)))
    pairs.append((3.4028234663852886e38, 2.0**128))
    texts = []
    for low, high in pairs:
        point = (low + high) / 2
        for value in (math.nextafter(point, 0), point, math.nextafter(point, math.inf)):
            shortest = repr(value) if "." in repr(value) else repr(value).replace("e", ".0e")
            texts += [shortest, "%.17e" % value, format(decimal.Decimal(value), "f") + ".0" * value.is_integer()]
    return texts


def test_texts_around_halfway_points_pack_to_the_nearest_float(convert):
    texts = texts_around_halfway_points()
    root = packed_root(convert, "<r>" + "".join(f"<v>{text}</v>" for text in texts) + "</r>")
    assert [payload for _, (_, payload) in root.children] == [nearest_float(text) for text in texts]


def texts_near_the_handover_of_number_reading():
    """Numbers of up to 19 digits with an exponent within 19 of zero are
    read on integers, unless they lie within about a double of a point
    halfway between two floats; then, as for longer mantissas and larger
    exponents, by way of the nearest double. Texts on both sides of each
    of these edges: 19 and 20 digits, exponents 19 and 20 either way,
    numbers that round up to the next power of two, five to seven decimals
    (also last in a text, where fewer than eight bytes remain), and numbers
    written with 19 digits at a few doubles around halfway points."""
    draw = random.Random(1)
    texts = ["16777217.", "16777217.0", "33554434.", "16777215.9", "0.99999999", "9999999999999999999.e19",
             "18446744073709551615.", "0.0000000000000000001", "00000000000000000000001.5", "3.12345", "2.123456",
             "1.1234567", "-0.000001"]
    for exponent in (-20, -19, -1, 0, 1, 19, 20):
        for length in (1, 7, 19, 20):
            mantissa = str(draw.randrange(10 ** (length - 1), 10**length))
            texts += [f"{mantissa}.e{exponent}", f"{mantissa[:1]}.{mantissa[1:]}0e{exponent}"]
    decimal.getcontext().prec = 60
    for _ in range(40):
        bits = draw.randrange(100, 220) << 23 | draw.getrandbits(23)
        low, high = struct.unpack("<2f", struct.pack("<2I", bits, bits + 1))
        point = (decimal.Decimal(low) + decimal.Decimal(high)) / 2
        unit = decimal.Decimal(math.ulp(float(point)))
        for doubles in ("-3", "-1", "-0.4", "-0.1", "0", "0.1", "0.4", "1", "3"):
            texts.append(format(point + unit * decimal.Decimal(doubles), ".18e"))
    return texts


def test_texts_near_the_handover_of_number_reading_pack_to_the_nearest_float(convert):
    texts = texts_near_the_handover_of_number_reading()
    root = packed_root(convert, "<r>" + "".join(f"<v>{text} {text}</v>" for text in texts) + "</r>")
    assert [payload for _, (_, payload) in root.children] == [nearest_float(text) * 2 for text in texts]


def test_long_float_lists_pack_whole(convert):
    """Hundreds of numbers in one list, read by the text rule and, marked,
    as a list of numbers."""
    texts = texts_near_the_handover_of_number_reading()
    text = " ".join(texts)
    root = packed_root(convert, f"<r><v>{text}</v><w>{text}<!--QV_Float--></w></r>")
    payload = b"".join(map(nearest_float, texts))
    assert (root.child(b"v"), root.child(b"w")) == ((TYPE_FLOAT, payload), (TYPE_FLOAT, payload))


def test_section_keeps_its_children_and_own_value(convert):
    root = packed_root(convert, "<r><s>12<!--QV_String--><a>1</a><!--note--><b>x<c/></b></s></r>")
    section = root.child(b"s")
    assert section.own == (TYPE_STRING, b"12")
    assert [name for name, _ in section.children] == [b"a", b"b"]
    assert section.child(b"b").own == (TYPE_STRING, b"x")


def test_own_value_comes_from_the_root_text_and_marker(convert):
    assert packed_root(convert, "<r>true<!--QV_String--><a>1</a></r>").own == (TYPE_STRING, b"true")
    assert packed_root(convert, "<r>true<a>1</a></r>").own == (TYPE_BOOL, b"\x01")


@pytest.mark.parametrize(
    "xml, own, children",
    [
        ("<r><row0>1.0 2.0 3.0</row0><row1>4.0 5.0 6.0</row1><row2>7.0 8.0 9.0</row2><row3>1.0 1.0 1.0</row3></r>",
         (TYPE_FLOAT, f32(1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 1, 1)), []),
        ("<r><row0>1.0 2.0 3.0</row0><row1>4.0 5.0 6.0</row1><row2>7.0 8.0 9.0</row2><row3>1.0 1.0 1.0</row3>"
         "<a>x</a></r>", (TYPE_FLOAT, f32(1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 1, 1)), [(b"a", (TYPE_STRING, b"x"))]),
    ],
)
def test_matrix_as_own_value(convert, xml, own, children):
    root = packed_root(convert, xml)
    assert (root.own, root.children) == (own, children)


def test_attributes_become_a_nested_section(convert):
    section = packed_root(convert, '<r><e id="7" name="x y">2.5</e></r>').child(b"e")
    assert section.own == (TYPE_FLOAT, f32(2.5))
    attributes = section.child(b"<xmlattr>")
    assert attributes.children == [(b"id", (TYPE_INT, b"\x07")), (b"name", (TYPE_STRING, b"x y"))]


def test_string_table_is_sorted_bytes_without_repeats_or_reserved_names(convert):
    names, _ = parse_file(convert.pack('<r b="1"><b/><a><B/><b/><ab/></a><!--c--><m><row0/><row1/><row2/><row3/></m></r>'))
    assert names == [b"<xmlattr>", b"B", b"a", b"ab", b"b", b"m"]


def test_text_runs_are_trimmed_one_by_one(convert):
    root = packed_root(convert, "<r><a>1 <b/> 2</a></r>")
    assert root.child(b"a").own == (TYPE_INT, b"\x0c")


def test_children_up_to_the_limit_and_one_more(convert):
    many = "<r>" + "<a/>" * 65535 + "<!--c-->" * 3 + "</r>"
    assert len(packed_root(convert, many).children) == 65535
    assert convert.pack_error("<r>" + "<a/>" * 65536 + "</r>") == "Too many children nodes!"


def names_in_two_sections(count):
    """A document of `count` names: a and b, which hold the others."""
    names = [f"n{i}" for i in range(count - 2)]
    half = len(names) // 2
    return "".join(["<r><a>", *(f"<{n}/>" for n in names[:half]), "</a><b>", *(f"<{n}/>" for n in names[half:]),
                    "</b></r>"])


def test_names_up_to_what_a_16_bit_index_reaches_and_one_more(convert):
    names, root = parse_file(convert.pack(names_in_two_sections(65536)))
    assert len(names) == 65536
    assert [key for _, section in root.children for key, _ in section.children] == [f"n{i}".encode() for i in range(65534)]
    assert convert.pack_error(names_in_two_sections(65537)) == "String table overflow!"


@pytest.mark.parametrize(
    "xml, message",
    [
        ("", "XML file must contain only 1 root level node"),
        ('<?xml version="1.0"?>\n  \n', "XML file must contain only 1 root level node"),
        ("<!--c--><r/>", "XML file must contain only 1 root level node"),
        ("<r/><!--c-->", "XML file must contain only 1 root level node"),
        ("<a/><b/>", "XML file must contain only 1 root level node"),
        ("text<r/>", "XML parsing error"),
        ("<r/>text", "XML parsing error"),
        ("<r>", "XML parsing error"),
        ("<r a=1/>", "XML parsing error"),
        ("<r a=x1x>y</r>", "XML parsing error"),
        ('<r a!"1">x</r>', "XML parsing error"),
        ("<r><a>1</a x></r>", "XML parsing error"),
        ("<r><row0/><row1/></r>", "String key not found!"),
        ("<r><m><a/><row0/><row1/><row2/><row3/></m></r>", "String key not found!"),
        ("<r><row1>1.0</row1></r>", "String key not found!"),
        ("<r><row0><a>1</a></row0></r>", "String key not found!"),
        ("<r><a/><b/><c/><d/><row0><x>1</x></row0></r>", "String key not found!"),
        ("<r><v>abc<!--QV_Blob--></v></r>", "The element 'v' is marked QV_Blob but does not hold canonical base64 text"),
        ("<r><v>QR==<!--QV_Blob--></v></r>", "The element 'v' is marked QV_Blob but does not hold canonical base64 text"),
        ("<r><v>1.0 x<!--QV_Float--></v></r>", "The element 'v' is marked QV_Float but does not hold a list of numbers"),
        ("<r><v>nan(0x7fa)<!--QV_Float--></v></r>", "The element 'v' is marked QV_Float but does not hold a list of numbers"),
        ("<r><v>nan(0x7fa00001<!--QV_Float--></v></r>", "The element 'v' is marked QV_Float but does not hold a list of numbers"),
        ("<r><v>nan(0x00000001)<!--QV_Float--></v></r>", "The element 'v' is marked QV_Float but does not hold a list of numbers"),
        ("<r><v>-nan(0x7fa00001)<!--QV_Float--></v></r>", "The element 'v' is marked QV_Float but does not hold a list of numbers"),
        ("<r><v>1.5x<!--QV_Float--></v></r>", "The element 'v' is marked QV_Float but does not hold a list of numbers"),
        ("<r><v>1.5-2.5<!--QV_Float--></v></r>", "The element 'v' is marked QV_Float but does not hold a list of numbers"),
        ("<r><m><row0>a b</row0><row1/><row2/><row3/></m></r>", "The matrix row row0 of 'm' does not hold a list of numbers"),
        ("<r><m><row0><x/></row0><row1/><row2/><row3/></m></r>",
         "The matrix row row0 of 'm' holds elements, which a float value cannot hold"),
        ("<r><m>1.0<row0/><row1/><row2/><row3/></m></r>", "The float matrix 'm' has a text of its own beside its rows"),
        (f"<r><{'n' * 255}/></r>", f"The name '{'n' * 40}...' is longer than 254 bytes, the most a packed file can hold"),
    ],
)
def test_refused_documents(convert, xml, message):
    assert convert.pack_error(xml) == message


@pytest.mark.parametrize(
    "xml, message",
    [
        (b"<r><\xff><!--QV_Float-->abc</\xff></r>",
         "The element '\\xff' is marked QV_Float but does not hold a list of numbers"),
        ("<r><" + "\u6f22" * 100 + "/></r>",
         "The name '" + "\u6f22" * 13 + "...' is longer than 254 bytes, the most a packed file can hold"),
        ("<r><" + "\u5b57" * 100 + "/></r>",
         "The name '" + "\u5b57" * 13 + "...' is longer than 254 bytes, the most a packed file can hold"),
        (b"<r><" + b"\x80" * 255 + b"/></r>", "The name '...' is longer than 254 bytes, the most a packed file can hold"),
        (f"<r><{'n' * 40}>abc<!--QV_Blob--></{'n' * 40}></r>",
         f"The element '{'n' * 40}' is marked QV_Blob but does not hold canonical base64 text"),
    ],
    ids=["a byte that is not UTF-8", "a name cut inside a character", "a cut before a byte with its low bit set",
         "a name of nothing but continuation bytes", "a name of 40 bytes, not cut"],
)
def test_messages_quote_any_name(convert, xml, message):
    assert convert.pack_error(xml) == message


def test_longest_name_packs(convert):
    assert parse_file(convert.pack(f"<r><{'n' * 254}/></r>"))[0] == [b"n" * 254]


def test_packing_twice_gives_the_same_bytes(convert):
    xml = "<r><b>1</b><a>2.5<c>x</c></a></r>"
    assert convert.pack(xml, "one.xml") == convert.pack(xml, "two.xml")


def test_byte_order_mark_and_declaration_leave_no_trace(convert):
    plain = convert.pack("<r><a>1</a></r>", "plain.xml")
    assert convert.pack(b'\xef\xbb\xbf<?xml version="1.0" encoding="utf-8"?>\n<root><a>1</a></root>', "bom.xml") == plain


def test_payload_area_up_to_28_bits_packs_and_beyond_is_refused(convert):
    half = "_" * 2**27
    packed = convert.pack(f"<r><a>{half}</a><b>{half[1:]}</b></r>")
    # The child record of b, before the payloads: name 1, a string ending at 2^28 - 1.
    assert packed[-(2**28 - 1) - 6:-(2**28 - 1)] == bytes.fromhex("0100 FFFFFF1F")
    message = convert.pack_error(f"<r><a>{half}_</a><b>{half}_</b></r>")
    assert message == "The values in 'root' take more than 268435455 bytes, the most one section can address"


def deep_xml(levels):
    return "<a>" * levels + "</a>" * levels


def test_nesting_up_to_the_limit_packs(convert):
    # The root element, 1,000 levels of sections and a leaf in the deepest.
    node = packed_root(convert, deep_xml(1002))
    for _ in range(1000):
        (name, node), = node.children
    assert node.children == [(b"a", (TYPE_STRING, b""))]


def test_one_section_too_many_is_refused(convert):
    message = convert.pack_error(deep_xml(1003))
    assert message == "The element 'a' is nested deeper than 1000 levels of sections, the limit"


@pytest.mark.parametrize("levels", [1004, 1_000_000])
@pytest.mark.parametrize("start", ["", "\ufeff", '<?xml version="1.0"?> ', " \t "],
                         ids=["plain", "byte-order mark", "declaration", "blanks"])
def test_deep_xml_is_refused_before_parsing(convert, levels, start):
    message = convert.pack_error(start + deep_xml(levels))
    assert message == "XML elements are nested deeper than 1003 levels, the limit (line 1)"


# Markup before a deep run of elements, each ending where the XML parser
# ends it: a comment or instruction whose text starts like its own end, or
# text that only looks like tags.
CONSTRUCTS = [
    "<!--><![CDATA[-->",
    "<!---><![CDATA[-->",
    "<?><!--?>",
    "<?xml ?>",
    "<!DOCTYPE x [<!x '>'>]>",
    "<!x>",
    "<![CDATA[<a>]]>",
    "<!-- <a> -->",
    "<?p <a> ?>",
    "<b c='<a>' d=\">\"/>",
    "<!DOCTYPE >",
    "<!ABCDEFG [>",
    "text <i>x</i> ",
    "<b c = 'd' e=\"\" f=''/>",
    "<b c=''></b >",
    "<!x-y>",
    "<b\x01c/>",
]


@pytest.mark.parametrize("construct", CONSTRUCTS)
def test_nesting_is_counted_as_the_parser_reads_it(convert, construct):
    def document(levels):
        # The root, the construct, then `levels` elements below the root.
        return f"<r>{construct}" + "<a>" * levels + "</a>" * levels + "</r>"

    assert convert.pack_error(document(1002)) == "The element 'a' is nested deeper than 1000 levels of sections, the limit"
    assert convert.pack_error(document(1003)) == "XML elements are nested deeper than 1003 levels, the limit (line 1)"


# Markup the XML parser refuses, before a run of elements deeper than the
# limit: the scan stops where the parser stops, so the parser's refusal is
# what is reported, not the depth of elements it never reaches.
REFUSED_MARKUP = [
    "<b c>", "<b c=d>", "<b c='d>", "<b c = 'd'/ >", "<b c='d'", "< b>", "<>", "</b c>", "<!DOCTYPE x [<!y>",
    "<!DOCTYPE x [[]>", "<!-- x", "<![CDATA[ x", "<? x",
]


@pytest.mark.parametrize("markup", REFUSED_MARKUP)
def test_nesting_is_not_counted_past_what_the_parser_refuses(convert, markup):
    assert convert.pack_error(f"<r>{markup}" + deep_xml(1100) + "</r>") == "XML parsing error"
    # Outside the root element, only blanks may stand between nodes.
    assert convert.pack_error(f"x{markup}" + deep_xml(1100)) == "XML parsing error"


def test_the_message_names_the_line_of_the_first_element_past_the_limit(convert):
    message = convert.pack_error("<a>\n" * 1100 + "</a>" * 1100)
    assert message == "XML elements are nested deeper than 1003 levels, the limit (line 1004)"


# Documents that do not parse, and where the refusal names them: the line
# (ended by each line feed) and the column in characters, both from 1. The
# module names the same place from a file, from bytes in memory and with
# either engine (see Converter.pack_refusal).
MALFORMED_PLACES = [
    # An element left open: refused where the text ends.
    ("<r>\n  <a>1</a>\n", 3, 1),
    # End tags are not matched with start tags by name: the one that does
    # not match closes <a>, and <r> is still open at the end.
    ("<r>\n <a></b>\n", 3, 1),
    ("<r>\n<a b='1'", 2, 9),
    ("<r>\n<a b=1>\n</r>", 2, 6),
    ('<r>\n<a b="1\'>\n</r>', 3, 5),
    ("<r/>\n\n  junk", 3, 3),
    ("<r>\n<a/>\n<abcd <e/></abcd></r>", 3, 7),
    ("<r>\n  <a>text", 2, 10),
    ("<r>\n<!-- open\n", 2, 5),
    ("\ufeffx<r/>", 1, 1),
    ("\ufeff<r a=1/>", 1, 6),
    ("<r>\r\n<a>\r\n  <b x=y/>\r\n</a></r>", 3, 8),
    # Characters, not bytes: two of two and three bytes before the refusal.
    ("<r>\n  <\u00e9\u4e2d b='1' c>", 2, 14),
    # A reference that cannot be decoded is named, not a later refusal.
    ("<r>\n \u00e9&#xZZ; <a>&#99999999;</a>\n</r", 2, 3),
    ("<r>\n<a b='&#1114112;'/>", 2, 7),
]


@pytest.mark.parametrize("xml, line, column", MALFORMED_PLACES)
def test_malformed_xml_names_its_line_and_column(convert, xml, line, column):
    error = convert.pack_refusal(xml)
    assert (str(error), error.line, error.column, error.role) == ("XML parsing error", line, column, "source")


def test_a_malformed_source_read_from_a_pipe_has_no_place(tmp_path):
    """The place is counted in the source read again, which a pipe cannot be."""
    fifo = tmp_path / "in.xml"
    os.mkfifo(fifo)
    writer = threading.Thread(target=fifo.write_bytes, args=(b"<r>\n<a b=1/>",))
    writer.start()
    with pytest.raises(qvxml.Error) as caught:
        qvxml.pack_file(str(fifo), str(tmp_path / "out.qv"))
    writer.join()
    assert (str(caught.value), caught.value.line, caught.value.column) == ("XML parsing error", None, None)


# The line that the nesting limit names, counted in the text as given: also
# where a text joins another over a comment that held line breaks.
@pytest.mark.parametrize("xml, line", [
    ("<a>\n" * 1100 + "</a>" * 1100, 1004),
    ("<r>x<!--\n\n\n-->" + "y" * 21 + "\n" + deep_xml(1100), 5),
    ("<r>x<![CDATA[p\nq]]><!--c-->" + "y" * 20 + "<!--d-->z" + deep_xml(1100), 2),
])
def test_an_element_nested_too_deep_names_its_line(convert, xml, line):
    error = convert.pack_refusal(xml)
    assert (str(error), error.line, error.column) == (
        f"XML elements are nested deeper than 1003 levels, the limit (line {line})", line, None)


def test_an_empty_element_counts_at_its_own_level(convert):
    assert convert.pack_error("<a>" * 1003 + "<a/>" + "</a>" * 1003).startswith("XML elements are nested deeper than 1003")


CRASHES = [
    "<r><!--><![CDATA[-->" + "<a>" * 50000 + "]]></r>",
    "<r><!---><![CDATA[-->" + "<a>" * 50000 + "]]></r>",
    "<r><?><!--?>" + "<a>" * 50000 + "--></r>",
]


@pytest.mark.parametrize("xml", CRASHES, ids=["comment-arrow", "comment-dash", "instruction"])
def test_documents_that_once_crashed_are_refused(tmp_path, xml):
    source = tmp_path / "deep.xml"
    source.write_text(xml)
    script = "import sys, qvxml\ntry:\n    qvxml.pack_file(sys.argv[1], sys.argv[2])\nexcept RuntimeError as e:\n    print(e)"
    result = subprocess.run([sys.executable, "-c", script, str(source), str(tmp_path / "out.qv")],
                            capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (0, "XML elements are nested deeper than 1003 levels, the limit (line 1)\n")
