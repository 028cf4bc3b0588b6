"""The notes of unpacking: values that the XML form does not keep as they
stand, and texts and names that other XML tools refuse."""

import os
import threading
import xml.parsers.expat

import pytest

import qvxml
from packed import (TYPE_ENCRYPTED_BLOB, TYPE_INT, TYPE_SECTION, TYPE_STRING, Parsed, Section, leaf, packed_file,
                    parse_file, raw_file)

pytestmark = pytest.mark.usefixtures("engine")


def attributes(*pairs):
    return (b"<xmlattr>", Section(list(pairs)))


def unpacked(folder, data, notes=None):
    """The XML of `data`, unpacked with `notes`."""
    source, destination = folder / "in.qv", folder / "out.xml"
    source.write_bytes(data)
    assert qvxml.unpack_file(str(source), str(destination), notes=notes) is True
    return destination.read_bytes()


def notes_of(folder, root):
    notes = []
    unpacked(folder, packed_file(root), notes)
    return notes


def packed_back(folder, text):
    (folder / "back.xml").write_bytes(text)
    qvxml.pack_file(str(folder / "back.xml"), str(folder / "back.qv"))
    return (folder / "back.qv").read_bytes()


def values(data):
    def of(node):
        return [node.own, [(name, of(value) if isinstance(value, Parsed) else value) for name, value in node.children]]

    return of(parse_file(data)[1])


STRINGS = [
    # (string, kinds of notes for it as an element's text)
    (b"plain words", []),
    (b"", []),
    (b"a  b", ["whitespace"]),
    (b" a", ["whitespace"]),
    (b"a ", ["whitespace"]),
    (b" ", ["whitespace"]),
    (b"   ", ["whitespace"]),
    (b"a\tb", ["whitespace"]),
    (b"a\nb", ["whitespace"]),
    (b"a\rb", ["whitespace"]),
    (b"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", []),
    (b"a\x7fb", []),
    (b"a\x01b", ["xml_text"]),
    (b"\x1f", ["xml_text"]),
    (b"a\xffb", ["xml_text"]),
    (b"\xc3", ["xml_text"]),
    (b"\xc0\xaf", ["xml_text"]),          # an overlong form of "/"
    (b"\xed\xa0\x80", ["xml_text"]),      # a surrogate
    (b"\xef\xbf\xbe", ["xml_text"]),      # U+FFFE
    (b"\xf4\x90\x80\x80", ["xml_text"]),  # beyond U+10FFFF
    (b" \x02 ", ["whitespace", "xml_text"]),
    # Longer texts, judged in blocks: a fault far from either end.
    (b"a plain text of words, longer than any block taken at once", []),
    (b"a text of words, longer than any block taken at  once", ["whitespace"]),
    (b"a text of words, longer than any block taken at once\x01", ["xml_text"]),
    (b"a text of <every> kind of character: 1.5 f=+ & more  ", ["whitespace"]),
]


@pytest.mark.parametrize("string, kinds", STRINGS)
def test_strings_are_noted_as_the_xml_form_and_other_tools_treat_them(tmp_path, string, kinds):
    root = Section([(b"e", leaf(TYPE_STRING, string)),
                    (b"s", Section([attributes((b"k", leaf(TYPE_STRING, string)))], own=(TYPE_STRING, string)))])
    notes = []
    text = unpacked(tmp_path, packed_file(root), notes)
    attribute_kinds = [kind for kind in kinds if kind != "whitespace"]
    assert notes == ([(kind, "root/e") for kind in kinds] + [(kind, "root/s") for kind in kinds] +
                     [(kind, "root/s/@k") for kind in attribute_kinds])
    # A whitespace note is given exactly where the text packs back as another.
    element, section = values(packed_back(tmp_path, text))[1]
    assert (element[1] != (TYPE_STRING, string)) == ("whitespace" in kinds)
    own, [(_, [_, [(_, attribute)]])] = section[1]
    assert attribute == (TYPE_STRING, string)


NAMES = [
    # (name, whether it is an XML name)
    (b"plain", True),
    (b"with-dash.and_underscore9", True),
    (b":colon", True),
    (b"_a", True),
    (b"\xc3\xa9t\xc3\xa9", True),
    (b"\xe4\xb8\xad", True),
    (b"a\xcc\x80", True),  # a combining accent continues a name
    (b"1abc", False),
    (b"-a", False),
    (b".a", False),
    (b"\xc2\xb7a", False),  # U+00B7 only continues a name
    (b"\xcc\x80a", False),
    (b"a&b", False),
    (b"a;b", False),
    (b"a\xffb", False),
    (b"a\x01", False),
    (b'a"b', False),
    (b"a'b", False),
]


@pytest.mark.parametrize("name, fits", NAMES)
def test_names_that_are_not_xml_names_are_noted(tmp_path, name, fits):
    section = Section([(b"v", leaf(TYPE_STRING, b"x"))])
    root = Section([(name, leaf(TYPE_STRING, b"x")), (b"s", Section([(name, section)])),
                    (b"e", Section([attributes((name, leaf(TYPE_STRING, b"v")))]))])
    path = name.decode(errors="backslashreplace")
    expected = [] if fits else [("xml_name", f"root/{path}"), ("xml_name", f"root/s/{path}"),
                                ("xml_name", f"root/e/@{path}")]
    assert notes_of(tmp_path, root) == expected


@pytest.mark.parametrize("name", [b"a<b", b'a"b', b"a'b", b"a=b", b"a&b", b"a&lt;b", b"1abc"])
def test_names_other_tools_refuse_read_back_as_the_same_tree(tmp_path, name):
    # Written as they stand, they come back as the same elements and
    # attributes (a '=' or '<' cannot stand in an attribute's name, which
    # unpacking refuses).
    attribute = name.replace(b"=", b"&").replace(b"<", b"&")
    root = Section([(name, Section([attributes((b"k", leaf(TYPE_STRING, b"v")))], own=(TYPE_STRING, b"t"))),
                    (b"next", leaf(TYPE_INT, b"\x01")),
                    (b"e", Section([attributes((attribute, leaf(TYPE_STRING, b"one")),
                                                (b"k", leaf(TYPE_STRING, b"two")))]))])
    data = packed_file(root)
    notes = []
    text = unpacked(tmp_path, data, notes)
    assert values(packed_back(tmp_path, text)) == values(data)
    assert [kind for kind, _ in notes] == ["xml_name", "xml_name"]
    # Other XML tools refuse the text, rather than reading another tree from it.
    with pytest.raises(xml.parsers.expat.ExpatError, match="not well-formed"):
        xml.parsers.expat.ParserCreate().Parse(text, True)


def test_encrypted_sections_are_noted_in_document_order(tmp_path):
    root = Section([
        (b"a", Section([attributes((b"k", leaf(TYPE_ENCRYPTED_BLOB, b"1")))], own=(TYPE_ENCRYPTED_BLOB, b"own"))),
        (b"item", leaf(TYPE_ENCRYPTED_BLOB, b"")),
        (b"item", leaf(TYPE_STRING, b"x")),
        (b"item", leaf(TYPE_ENCRYPTED_BLOB, b"three")),
    ], own=(TYPE_ENCRYPTED_BLOB, b"root's"))
    assert notes_of(tmp_path, root) == [("encrypted", "root"), ("encrypted", "root/a"), ("encrypted", "root/a/@k"),
                                        ("encrypted", "root/item"), ("encrypted", "root/item[3]")]


def test_a_clean_file_gives_no_notes_and_the_list_keeps_what_it_held(tmp_path):
    root = Section([(b"a", leaf(TYPE_STRING, b"one two")),
                    (b"b", Section([attributes((b"k", leaf(TYPE_INT, b"\x05")))]))])
    notes = [("earlier", None)]
    unpacked(tmp_path, packed_file(root), notes)
    assert notes == [("earlier", None)]


def test_a_refused_file_gives_no_notes(tmp_path):
    (tmp_path / "bad.qv").write_bytes(packed_file(Section([(b"e", leaf(TYPE_ENCRYPTED_BLOB, b"x"))]))[:-1])
    notes = []
    with pytest.raises(RuntimeError, match="Truncated file"):
        qvxml.unpack_file(str(tmp_path / "bad.qv"), str(tmp_path / "out.xml"), notes=notes)
    assert notes == []


def test_notes_come_from_a_source_read_once(tmp_path):
    # A FIFO can be read only once: the notes are taken from the bytes converted.
    fifo = tmp_path / "in.qv"
    os.mkfifo(fifo)
    data = packed_file(Section([(b"e", leaf(TYPE_ENCRYPTED_BLOB, b"x"))]))
    writer = threading.Thread(target=lambda: fifo.write_bytes(data))
    writer.start()
    notes = []
    assert qvxml.unpack_file(str(fifo), str(tmp_path / "out.xml"), notes=notes) is True
    writer.join()
    assert notes == [("encrypted", "root/e")]


# Strings long enough for the blocks of 16 and 32 bytes that find the
# strings needing a second look, and the words of 8 the others take: a
# fault at every offset of each, and at both ends of long ones. Each file
# holds one faulty string, so that it is noted only if that string alone
# is seen to need a look.
FAULTS = [
    # (bytes put in, kinds of notes for the string)
    (b"\x1f", ["xml_text"]),
    (b"\t", ["whitespace"]),
    (b"  ", ["whitespace"]),
    (b"\x80", ["xml_text"]),
    (b"\xe9", ["xml_text"]),  # not UTF-8
    (b"\xff", ["xml_text"]),
    (b"\x7f", []),
    (b"\xc3\xa9", []),
]
LENGTHS = list(range(1, 41)) + [63, 64, 65, 66, 95, 96, 97, 4096]


def offsets(length):
    return range(length) if length <= 100 else [*range(40), *range(length - 40, length)]


def faulty_strings(fault):
    """Texts with single blanks at every place of a block (no fault), and
    `fault` over the bytes at each offset."""
    for length in LENGTHS:
        text = b"x" + (b"b cd efgha" * (length // 10 + 1))[:max(length - 2, 0)] + b"x"
        for offset in offsets(length - len(fault) + 1):
            yield text[:length][:offset] + fault + text[offset + len(fault):length]


@pytest.mark.parametrize("fault, kinds", FAULTS, ids=[repr(fault) for fault, _ in FAULTS])
def test_a_fault_anywhere_in_a_long_string_is_noted(tmp_path, fault, kinds):
    for string in faulty_strings(fault):
        root = Section([(b"n", leaf(TYPE_INT, b"\x05")), (b"s", leaf(TYPE_STRING, string)),
                        (b"t", leaf(TYPE_STRING, b"plain text"))])
        assert notes_of(tmp_path, root) == [(kind, "root/s") for kind in kinds], string


@pytest.mark.parametrize("length", [1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 65, 4096])
def test_a_blank_is_noted_only_at_either_end_of_a_string(tmp_path, length):
    for offset in range(length):
        string = b"x" * offset + b" " + b"x" * (length - offset - 1)
        expected = [("whitespace", "root/s")] if offset in (0, length - 1) else []
        assert notes_of(tmp_path, Section([(b"s", leaf(TYPE_STRING, string))])) == expected, offset


def own_section_file(inner):
    """A file whose element a has a node record as its own value, holding `inner`'s content."""
    names = sorted({b"a", *inner.names()})
    index = {name: i for i, name in enumerate(names)}
    a = Section([], own=(TYPE_SECTION, inner.record(index)))
    return raw_file(names, Section([(b"a", a)]).record(index))


@pytest.mark.parametrize("data, expected", [
    (packed_file(Section([(b"a", Section([(b"b", Section([(b"c", leaf(TYPE_STRING, b"x\x01"))]))]))])),
     [("xml_text", "root/a/b/c")]),
    (packed_file(Section([(b"a", Section([(b"b", Section([(b"c", leaf(TYPE_ENCRYPTED_BLOB, b"x"))]))]))])),
     [("encrypted", "root/a/b/c")]),
    (packed_file(Section([(b"a", Section([attributes((b"k", leaf(TYPE_STRING, b"\x02")))]))])),
     [("xml_text", "root/a/@k")]),
    # An attribute keeps its blanks: it needs a second look, and has no note.
    (packed_file(Section([(b"a", Section([attributes((b"k", leaf(TYPE_STRING, b" a  b ")))]))])), []),
    (packed_file(Section([(b"a", Section([(b"b", Section([(b"1x", leaf(TYPE_INT, b"\x01"))]))]))])),
     [("xml_name", "root/a/b/1x")]),
    # A name of the table that nothing uses is noted nowhere.
    (raw_file([b"a", b"1x"], Section([(b"a", leaf(TYPE_STRING, b"v"))]).record({b"a": 0})), []),
    (own_section_file(Section([(b"b", leaf(TYPE_STRING, b"t"))], own=(TYPE_STRING, b" own"))),
     [("whitespace", "root/a")]),
    (own_section_file(Section([(b"b", leaf(TYPE_STRING, b"\x03"))])), [("xml_text", "root/a/b")]),
], ids=["deep string", "deep encrypted", "attribute", "attribute blanks", "deep name", "unused name",
        "own record's value", "own record's child"])
def test_the_one_note_of_a_file_is_found_wherever_it_stands(tmp_path, data, expected):
    notes = []
    unpacked(tmp_path, data, notes)
    assert notes == expected


@pytest.mark.parametrize("root, expected", [
    (Section([(b"list", Section([]))]), [("empty_section", "root/list")]),
    (Section([(b"a", Section([(b"list", Section([], own=(TYPE_STRING, b"text")))]))]), [("empty_section", "root/a/list")]),
    (Section([(b"list", Section([attributes((b"id", leaf(TYPE_STRING, b"one")))]))]), []),
    (Section([(b"list", Section([(b"x", leaf(TYPE_INT, b"\x01"))]))]), []),
    (Section([]), []),
])
def test_sections_without_children_are_noted(tmp_path, root, expected):
    assert notes_of(tmp_path, root) == expected
    # Only a noted section packs back as something else than it was.
    assert (packed_back(tmp_path, unpacked(tmp_path, packed_file(root))) == packed_file(root)) is not bool(expected)
