"""The edit loop as users run it with the command: unpack, edit the XML in
any editor, pack it back over the packed file. What the XML form cannot
keep is said when it happens, a value keeps its type unless the user
changes it on purpose, and encrypted sections survive packing over the
file they came from."""

import os

import pytest

import qvxml

from command import qvxml_command
from packed import (TYPE_BLOB, TYPE_ENCRYPTED_BLOB, TYPE_INT, TYPE_STRING, Section, floats, leaf, packed_file)

PLACEHOLDER = "TYPE_ENCRYPTED_BLOB is (yet) unsupported!"


def unpacked(tmp_path, root):
    """A packed file and its XML, unpacked by the command beside it."""
    packed = tmp_path / "f.qv"
    packed.write_bytes(packed_file(root))
    result = qvxml_command("unpack", packed)
    return packed, tmp_path / "f.qv.xml", result


def edited(xml, old, new):
    text = xml.read_text()
    assert old in text
    xml.write_text(text.replace(old, new))


# Unpack names what the XML form does not keep.


@pytest.mark.parametrize("payload, kind, warning", [
    (b"two\nlines", "whitespace", "1 string (root/s) holds line breaks, tabs, runs of blanks or blanks at an end, "
                                  "which come back collapsed"),
    (b"a\tb", "whitespace", None),
    (b"two  blanks", "whitespace", None),
    (b" lead", "whitespace", None),
    (b"bell\x07", "xml_text", "1 string (root/s) holds control characters or bytes that are not UTF-8, which other "
                              "XML tools refuse"),
    (b"\xff\xfe", "xml_text", None),
])
def test_unpack_warns_of_strings_the_xml_form_cannot_keep(tmp_path, engine, payload, kind, warning):
    _, _, result = unpacked(tmp_path, Section([(b"s", leaf(TYPE_STRING, payload)), (b"t", leaf(TYPE_STRING, b"ok"))]))
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"{tmp_path / 'f.qv'}: 1 string (root/s) hold")
    assert warning is None or lines[0].endswith(warning)


def test_unpack_warns_of_names_other_xml_tools_refuse_and_names_five_elements(tmp_path, engine):
    children = [(b"1abc", leaf(TYPE_STRING, b"x"))] + [(b"s", leaf(TYPE_STRING, b"a  b")) for _ in range(6)]
    _, _, result = unpacked(tmp_path, Section(children))
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f"{tmp_path / 'f.qv'}: 6 strings (root/s, root/s[2], root/s[3], root/s[4], root/s[5], ...) hold line breaks, "
        "tabs, runs of blanks or blanks at an end, which come back collapsed",
        f"{tmp_path / 'f.qv'}: 1 element name (root/1abc) is not an XML name, which other XML tools refuse"]


def test_a_clean_file_unpacks_without_a_word(tmp_path, engine):
    _, _, result = unpacked(tmp_path, Section([(b"s", leaf(TYPE_STRING, b"one two")), (b"n", leaf(TYPE_INT, b"\x07"))]))
    assert (result.returncode, result.stderr) == (0, "")


def test_pack_counts_the_texts_that_do_not_come_back(tmp_path, engine):
    source = tmp_path / "hand.xml"
    source.write_text("<r><ip>192.168.0.1</ip><v>1.2.3</v><w>2.5</w><s>text</s></r>")
    result = qvxml_command("pack", source)
    assert result.returncode == 1
    assert result.stderr == (f"{source}: 2 texts do not come back as written when unpacked (qvxml check on this file "
                             "shows which, and how to keep them)\n")


def test_pack_counts_the_texts_whose_blanks_collapse(tmp_path, engine):
    folder = tmp_path / "xml"
    folder.mkdir()
    (folder / "edited.xml").write_text("<root>\n  <desc>a \t b</desc>\n  <s>edited   two</s>\n  <t> a b</t>\n"
                                       "  <u>a\nb</u>\n  <n>2</n>\n</root>\n")
    (folder / "mixed.xml").write_text("<root>\n  <p>The <code>x</code> command</p>\n</root>\n")
    (folder / "indented.xml").write_text("<root>\n  <s>\n    <a>x</a>\n  </s>\n</root>\n")
    result = qvxml_command("pack", folder, "-o", tmp_path / "out", "-j", 1)
    assert result.returncode == 1
    said = "not come back as written when unpacked (qvxml check on this file shows which, and how to keep them)"
    assert result.stderr.splitlines()[:-1] == [f"{folder / 'edited.xml'}: 4 texts do {said}",
                                               f"{folder / 'mixed.xml'}: 1 text does {said}"]


# A value keeps its type.

KNIGHT = Section([(b"title", leaf(TYPE_STRING, b"Knight")), (b"level", leaf(TYPE_INT, b"\x07")),
                  (b"speed", floats(1.5, 2.25)), (b"flag", leaf(TYPE_BLOB, b"\xd7\x6d\xf8"))])


@pytest.mark.parametrize("old, new, was, becomes, advice", [
    ("<title>Knight</title>", "<title>Hero</title>", "a string", "a blob", "to keep it a string, add"),
    ("<title>Knight</title>", "<title>42</title>", "a string", "an integer", "to keep it a string, add"),
    ("<title>Knight</title>", "<title>true</title>", "a string", "a boolean", "to keep it a string, add"),
    ("<level>7</level>", "<level>7x</level>", "an integer", "a string", "the text does not read as an integer"),
    ("<speed>1.500000 2.250000</speed>", "<speed>1,5 2,25</speed>", "a float list", "a string",
     "the text does not read as a float list"),
    ("<level>7</level>", "<level>7.5</level>", "an integer", "a float list",
     "the text does not read as an integer: correct it, or give --force to pack it as a float list"),
    ("<level>7</level>", "<level>0x2A</level>", "an integer", "a blob", "the text does not read as an integer"),
    ("<speed>1.500000 2.250000</speed>", "<speed/>", "a float list", "a string",
     "an empty float list keeps its type with <!--QV_Float--> inside the element"),
])
def test_a_value_that_would_change_its_type_is_refused_unless_forced(tmp_path, engine, old, new, was, becomes,
                                                                     advice):
    packed, xml, _ = unpacked(tmp_path, KNIGHT)
    before = packed.read_bytes()
    edited(xml, old, new)
    element = old[1:old.index(">")]
    refused = qvxml_command("pack", xml, "-o", packed)
    assert refused.returncode == 1, refused.stderr
    lines = refused.stderr.splitlines()
    assert lines[0] == (f"{xml}: not packed, since a value would change its type from the packed file's (--force "
                        "packs it anyway):")
    line = xml.read_text().splitlines().index("\t" + new) + 1
    assert lines[1].startswith(f"{xml}:{line}: root/{element}: its value would pack as {becomes}, where {packed} "
                               f"holds {was}; {advice}")
    assert packed.read_bytes() == before
    checked = qvxml_command("check", xml)
    assert checked.returncode == 1 and lines[1] in checked.stdout
    strict = qvxml_command("pack", "--strict", xml, "-o", packed)
    assert strict.returncode == 1 and lines[1] in strict.stderr
    assert qvxml_command("pack", xml, "-o", packed, "--force").returncode == 0
    assert packed.read_bytes() != before


def test_the_string_marker_keeps_an_edited_string_a_string(tmp_path, engine):
    packed, xml, _ = unpacked(tmp_path, KNIGHT)
    edited(xml, "<title>Knight</title>", "<title><!--QV_String-->Hero</title>")
    edited(xml, "</root>", "\t<extra>Hero</extra>\n</root>")  # a new element is no type change
    result = qvxml_command("pack", xml, "-o", packed)
    assert (result.returncode, result.stderr) == (0, "")
    _, *others = KNIGHT.children
    expected = Section([(b"title", leaf(TYPE_STRING, b"Hero")), *others, (b"extra", leaf(TYPE_BLOB, b"\x1d\xea\xe8"))])
    assert packed.read_bytes() == packed_file(expected)


# Encrypted sections.

SECRET = Section([(b"name", leaf(TYPE_STRING, b"first")), (b"key", leaf(TYPE_ENCRYPTED_BLOB, b"\x01\x02 sealed")),
                  (b"s", Section([(b"key", leaf(TYPE_ENCRYPTED_BLOB, b"inner \xff"))]))])


def test_packing_over_the_packed_file_keeps_its_encrypted_sections(tmp_path, engine):
    packed, xml, result = unpacked(tmp_path, SECRET)
    assert result.stderr == (f"{packed}: 2 encrypted sections (root/key, root/s/key) unpack as a placeholder\n")
    edited(xml, "<name>first</name>", "<name>second</name>")
    packing = qvxml_command("pack", xml, "-o", packed)
    assert (packing.returncode, packing.stderr) == (0, "")
    expected = Section([(b"name", leaf(TYPE_STRING, b"second")), *SECRET.children[1:]])
    assert packed.read_bytes() == packed_file(expected)


def test_both_sides_changed_alike_with_encrypted_sections_are_up_to_date(tmp_path, engine):
    packed, xml, _ = unpacked(tmp_path, SECRET)
    edited(xml, "<name>first</name>", "<name>second</name>")
    alike = tmp_path / "alike.qv"
    qvxml.pack_file(xml, alike, previous=packed)
    os.replace(alike, packed)
    result = qvxml_command("pack", xml, "-o", packed, "-v")
    assert result.returncode == 0
    assert result.stderr.splitlines()[0] == f"{xml}: up to date: {packed} already holds what it converts to"


def test_a_placeholder_without_an_encrypted_section_packs_as_its_text_with_a_warning(tmp_path, engine):
    source = tmp_path / "e.xml"
    source.write_text(f"<root><a>{PLACEHOLDER}</a><b>{PLACEHOLDER}</b></root>")
    result = qvxml_command("pack", source)
    assert result.returncode == 1
    assert result.stderr == (f"{source}: 2 elements (root/a, root/b) hold the placeholder of an encrypted section, "
                             "whose data did not survive unpacking; it packs as that text\n")


def test_unpack_in_place_keeps_a_file_whose_xml_would_lose_something_unless_forced(tmp_path, engine):
    packed = tmp_path / "f.qv"
    packed.write_bytes(packed_file(SECRET))
    refused = qvxml_command("unpack", "--in-place", packed)
    assert refused.returncode == 1
    assert refused.stderr == (f"{packed}: not unpacked in place, since its XML would lose what the file holds and the "
                              "file is its only copy (--force unpacks it anyway): 2 encrypted sections (root/key, "
                              "root/s/key) unpack as a placeholder\n")
    assert packed.read_bytes() == packed_file(SECRET)
    forced = qvxml_command("unpack", "--in-place", "--force", packed)
    assert forced.returncode == 1 and PLACEHOLDER in packed.read_text()


def test_unpack_in_place_keeps_a_file_with_strings_the_xml_collapses(tmp_path, engine):
    packed = tmp_path / "f.qv"
    packed.write_bytes(packed_file(Section([(b"s", leaf(TYPE_STRING, b"two\nlines")), (b"n", leaf(TYPE_INT, b"\x07"))])))
    refused = qvxml_command("unpack", "--in-place", packed)
    assert refused.returncode == 1 and "1 string (root/s) holds line breaks" in refused.stderr
    assert packed.read_bytes()[:4] == b"EN\xa1b"
    plain = tmp_path / "plain.qv"
    plain.write_bytes(packed_file(Section([(b"s", leaf(TYPE_STRING, b"1abc \x07")), (b"1abc", leaf(TYPE_INT, b"\x07"))])))
    kept = qvxml_command("unpack", "--in-place", plain)  # what comes back, though other tools refuse it
    assert kept.returncode == 1 and plain.read_bytes().startswith(b"<?xml")


def test_a_section_without_children_is_named_by_unpack_in_place_and_check(tmp_path, engine):
    packed = tmp_path / "f.qv"
    packed.write_bytes(packed_file(Section([(b"list", Section([])), (b"x", leaf(TYPE_STRING, b"a"))])))
    said = "1 section (root/list) has no children, so its element packs back as a value, not a section"
    refused = qvxml_command("unpack", "--in-place", packed)
    assert refused.returncode == 1 and refused.stderr.endswith(f"(--force unpacks it anyway): {said}\n")
    checked = qvxml_command("check", packed)
    assert checked.returncode == 1
    assert checked.stdout == (f"{packed}: root/list: a section without children: its element packs back as a value, "
                              "not a section\n")
    unpacking = qvxml_command("unpack", packed)
    assert unpacking.stderr == f"{packed}: {said}\n"


@pytest.mark.parametrize("named", ["absolute", "relative"])
def test_check_finds_the_packed_file_of_a_mirrored_tree_in_the_record(tmp_path, engine, named):
    """It names that file as the XML file is named: relative to the working
    folder where the XML file's name is relative."""
    data, xml = tmp_path / "data", tmp_path / "xml"
    data.mkdir()
    (data / "k.qv").write_bytes(packed_file(KNIGHT))
    assert qvxml_command("unpack", data, "-o", xml).returncode == 0
    edited(xml / "k.qv.xml", "<title>Knight</title>", "<title>Hero</title>")
    if named == "relative":
        data, xml = data.relative_to(tmp_path), xml.relative_to(tmp_path)
    checked = qvxml_command("check", xml, cwd=tmp_path)
    assert checked.returncode == 1
    assert (f"{xml / 'k.qv.xml'}:3: root/title: its value would pack as a blob, where {data / 'k.qv'} holds a string"
            in checked.stdout)
