"""pack_file's notes: one ("lost", None) for each text whose value will not
come back as written once the packed file is unpacked.

Each case is tied to what the codecs do: the text is lost exactly when
packing the unpacked XML again changes the payload, or when a word of a
float list's text is not one number whose float the payload holds."""

import json
import random

import pytest

import qvxml
from command import qvxml_command
from packed import TYPE_FLOAT, parse_file

pytestmark = pytest.mark.usefixtures("engine")

LOST = ("lost", None)
OTHER_ROWS = "<row1>1 2 3</row1><row2>4 5 6</row2><row3>7 8 9</row3>"

# How a case's text stands in a document, and where its value lies in the
# packed root: the text of an element, of an element under a mark, of an
# attribute, or of a matrix's first row (the matrix is a float value).
KINDS = {
    "element": ("<r><a>{}</a></r>", lambda root: root.child(b"a")),
    "QV_Float": ("<r><a><!--QV_Float-->{}</a></r>", lambda root: root.child(b"a")),
    "QV_String": ("<r><a><!--QV_String-->{}</a></r>", lambda root: root.child(b"a")),
    "QV_Blob": ("<r><a><!--QV_Blob-->{}</a></r>", lambda root: root.child(b"a")),
    "attribute": ('<r><a v="{}"/></r>', lambda root: root.child(b"a").child(b"<xmlattr>").child(b"v")),
    "row": ("<r><m><row0>{}</row0>" + OTHER_ROWS + "</m></r>", lambda root: root.child(b"m")),
}

CASES = [
    # Floats that change, and texts that read as numbers but hold more.
    ("element", "192.168.0.1", True),
    ("element", "1.2.3", True),
    ("element", "1.Intro", True),
    ("element", "0.0000001", True),
    ("element", "-0.0000001", True),
    ("element", "3.14159265", True),
    ("element", "2.5e-7", True),
    ("element", "1.0e-45", True),
    ("element", "1.5 2.5 x", True),
    ("element", "1.5,2.5", True),
    ("element", "1.5-2.5", True),
    # Numbers written otherwise whose values come back.
    ("element", "2.5", False),
    ("element", "1.500000 -2.250000", False),
    ("element", "0.1 0.2 0.3", False),
    ("element", ".5", False),
    ("element", "-.5", False),
    ("element", "5.", False),
    ("element", "-0.0", False),
    ("element", "1.5e3", False),
    ("element", "1.0e39", False),  # an infinity, which unpacks marked
    ("element", "8.0000005", False),  # seven decimals, but its float is 8.000001's
    ("element", "123456789.123", False),  # its float is 123456792, written whole
    ("element", "16777217.0", False),  # a float holds 16777216 only
    ("element", "+3", False),
    ("element", "007", False),
    ("element", "18446744073709551615", False),  # -1, written so
    ("element", "1e3", False),  # a string: no "."
    ("element", "1.5 inf", False),  # a string: an "f"
    ("element", "true", False),
    ("element", "QUJD", False),
    ("element", "hello world", False),
    ("QV_Float", "0.0000001", True),
    ("QV_Float", "1.5 inf -inf nan -nan nan(0x7fa00001)", False),
    ("QV_Float", "", False),
    ("QV_String", "1.2.3", False),
    ("QV_String", "0.0000001", False),
    ("QV_Blob", "1234", False),
    ("attribute", "1.2.3", True),
    ("attribute", "3.14159265", True),
    ("attribute", " ".join(["0.5"] * 11 + ["0.0000001"]), True),  # twelve numbers stay one text there
    ("attribute", "2.5", False),
    ("attribute", "hello", False),
    ("row", "1 2 0.0000001", True),
    ("row", "1.5 2.5 x", True),
    ("row", "1.2.3", True),
    ("row", "1 2 3", False),
    ("row", "1.5 inf nan", False),
    ("row", "1 2", True),  # the matrix holds eleven numbers: a float list, which comes back as one text
    ("row", "1 2 3 4", True),
]


def packed_value(convert, kind, text):
    template, where = KINDS[kind]
    return where(parse_file(convert.pack(template.format(text)))[1])


def number_of_word(convert, word):
    """The payload of a word that is one number, read as a list of numbers
    reads it; None for any other word."""
    try:
        section_type, payload = packed_value(convert, "QV_Float", word)
    except RuntimeError:
        return None
    return payload if section_type == TYPE_FLOAT and len(payload) == 4 else None


def words_are_its_numbers(convert, kind, text, payload):
    """Whether the float payload is the text's words, each one number."""
    if kind == "row":
        if len(payload) != 48:  # the rows come back as rows only from a matrix of twelve
            return False
        payload = payload[: len(payload) - 36]
    words = text.split()
    return len(payload) == 4 * len(words) and all(
        number_of_word(convert, word) == payload[4 * i : 4 * i + 4] for i, word in enumerate(words))


def comes_back(convert, kind, text):
    """What the codecs say: the value comes back as its text meant it."""
    template, where = KINDS[kind]
    packed = convert.pack(template.format(text))
    again = convert.pack(convert.unpack(packed))
    section_type, payload = where(parse_file(packed)[1])
    return again == packed and (section_type != TYPE_FLOAT or words_are_its_numbers(convert, kind, text, payload))


def notes_of(tmp_path, xml):
    source = tmp_path / "notes.xml"
    source.write_text(xml)
    notes = []
    assert qvxml.pack_file(str(source), str(tmp_path / "notes.qv"), notes=notes) is True
    return notes


@pytest.mark.parametrize("kind, text, lost", CASES, ids=[f"{kind}:{text}" for kind, text, _ in CASES])
def test_a_text_is_noted_lost_when_its_value_does_not_come_back(tmp_path, convert, kind, text, lost):
    assert notes_of(tmp_path, KINDS[kind][0].format(text)) == ([LOST] if lost else [])
    assert comes_back(convert, kind, text) is not lost


SEVERAL = (
    '<r v="1.2.3" w="2.5">'
    "<a>0.0000001</a><a>1.5</a><a>1.Intro</a>"
    "<s>3.14159265<b>192.168.0.1</b><c>+3</c></s>"
    "<m><row0>1 2 0.0000001</row0><row1>1.2.3</row1><row2>4 5 6</row2><row3>7 8 9</row3></m>"
    "<f><!--QV_Float-->0.0000001 inf</f><g><!--QV_String-->0.0000001</g>"
    "</r>"
)


def test_a_file_notes_each_lost_text_once(tmp_path):
    # The attribute v, three elements' texts, a section's own value, two
    # rows and a marked float list; the other five come back.
    assert notes_of(tmp_path, SEVERAL) == [LOST] * 8


def test_notes_are_appended_and_only_for_a_list(tmp_path):
    source, destination = tmp_path / "in.xml", tmp_path / "out.qv"
    source.write_text(SEVERAL)
    notes = ["kept"]
    assert qvxml.pack_file(str(source), str(destination), notes=notes) is True
    assert notes == ["kept"] + [LOST] * 8
    written = destination.read_bytes()
    assert qvxml.pack_file(str(source), str(destination)) is True
    assert qvxml.pack_file(str(source), str(destination), notes=None) is True
    assert destination.read_bytes() == written


@pytest.mark.parametrize("notes", [(), {}, "lost", 0])
def test_notes_that_are_no_list_are_refused_before_packing(tmp_path, notes):
    source, destination = tmp_path / "in.xml", tmp_path / "out.qv"
    source.write_text(SEVERAL)
    with pytest.raises(TypeError, match="notes must be a list or None"):
        qvxml.pack_file(str(source), str(destination), notes=notes)
    assert not destination.exists()


def test_a_refused_document_leaves_the_notes_alone(tmp_path):
    source = tmp_path / "in.xml"
    source.write_text("<r><a>0.0000001</a><m><row0>x</row0><row1/><row2/><row3/></m></r>")
    notes = []
    with pytest.raises(RuntimeError):
        qvxml.pack_file(str(source), str(tmp_path / "out.qv"), notes=notes)
    assert notes == []


@pytest.mark.parametrize("call", [
    lambda source, destination: qvxml.pack_file(source, destination, []),
    lambda source, destination: qvxml.pack_file(source, destination, note=[]),
])
def test_notes_are_a_keyword_only(tmp_path, call):
    with pytest.raises(TypeError):
        call(str(tmp_path / "in"), str(tmp_path / "out"))


def long_numbers():
    """Numbers of seven to nine decimals, or exponents, each its own word:
    about half of them need more than six decimals."""
    rng = random.Random(7)
    numbers = [f"{rng.uniform(-20, 20):.9f}" for _ in range(1500)]
    numbers += [f"{rng.randrange(-16_000_000, 16_000_000) / 1e6 + 5e-7:.7f}" for _ in range(500)]  # halfway
    numbers += [f"{rng.uniform(1, 10):.3f}e{rng.randrange(-45, 8)}" for _ in range(500)]
    return numbers


def test_numbers_of_many_decimals_are_noted_where_their_floats_change(tmp_path, convert):
    numbers = long_numbers()
    xml = "<r>" + "".join(f"<v>{number}</v>" for number in numbers) + "</r>"
    packed = convert.pack(xml)
    again = convert.pack(convert.unpack(packed))
    changed = sum(first != back for first, back in zip(parse_file(packed)[1].children, parse_file(again)[1].children))
    assert 800 < changed < 2000
    assert notes_of(tmp_path, xml) == [LOST] * changed


# Texts whose blanks the XML reader trims or collapses: (case, what the
# root holds, how many texts do not come back as written).
BLANKS = [
    ("tab between spaces", "<desc>a \t b</desc>", 1),
    ("run of spaces", "<s>edited   two</s>", 1),
    ("blank in front", "<desc> a b</desc>", 1),
    ("blank behind", "<desc>a b </desc>", 1),
    ("line break", "<desc>a\nb</desc>", 1),
    ("CRLF", "<desc>a\r\nb</desc>", 1),
    ("pretty-printed text", "<desc>\n  hello\n</desc>", 1),
    ("indentation between sections", "\n  <s>\n    <a>x</a>\n    <b>y</b>\n  </s>\n  <t>\n    <c>z</c>\n  </t>\n", 0),
    ("whitespace-only leaf", "<w>   </w>", 1),
    ("line break alone", "<w>\n</w>", 1),
    ("empty leaves", "<w></w><v/>", 0),
    ("attribute with a tab and spaces", '<a k="x\ty" j=" a  b "/>', 0),
    ("mixed content", "<p>x<b/>y</p>", 1),
    ("mixed content with blanks, once", "<p>\n  x  y\n  <b/>\n  z\n</p>", 1),
    ("text beside a child, indented", "<s>\n  x y\n  <c>1</c>\n</s>", 0),
    ("text beside a child, collapsed", "<s>\n  x  y\n  <c>1</c>\n</s>", 1),
    ("marked text with blanks at its ends", "<s><!--QV_String-->  x </s>", 0),
    ("marked text collapsed", "<s><!--QV_String-->x\ty</s>", 1),
    ("CDATA keeps blanks", "<s><![CDATA[ a  b ]]></s>", 0),
    ("blanks before CDATA", "<s>  <![CDATA[a]]></s>", 1),
    ("words joined at CDATA", "<n>1 <![CDATA[2]]></n>", 1),
    ("words joined at a processing instruction", "<s><c/>1.5 <?pi?>2.5</s>", 1),
    ("numbers among blanks", "<n> 42 </n><f>\n  1.5\t2.5\n</f><g>007 </g>", 0),
    ("a float that changes, among blanks", "<f> 0.0000001 </f>", 1),
    ("a boolean among blanks", "<b> true </b>", 1),
    ("a reference to a tab", "<s>a&#9;b</s>", 0),
    ("no XML blank", "<s>a\u00a0 b</s>", 0),
]


def blank_notes(xml):
    notes = []
    qvxml.packs(xml.encode(), notes=notes)
    return notes


@pytest.mark.parametrize("case, inner, lost", BLANKS, ids=[case for case, _, _ in BLANKS])
def test_a_text_whose_blanks_change_is_noted_lost(case, inner, lost):
    assert blank_notes(f"<root>{inner}</root>") == [LOST] * lost


def test_the_lost_texts_are_those_check_finds(tmp_path):
    xml = "<root>" + "".join(f"<case>{inner}</case>" for _, inner, _ in BLANKS) + "</root>"
    (tmp_path / "all.xml").write_text(xml)
    report = json.loads(qvxml_command("check", "--json", tmp_path / "all.xml").stdout)
    found = [finding for finding in report["files"][0]["findings"] if not finding["information"]]
    assert len(found) == sum(lost for _, _, lost in BLANKS)
    assert blank_notes(xml) == [LOST] * len(found)
