"""qvxml check and pack --strict: what of a packed file or an XML file
would not come back as it stands, found by converting with the module."""

import json
from pathlib import Path

import pytest

from command import files_under, qvxml_command
from packed import TYPE_ENCRYPTED_BLOB, TYPE_INT, TYPE_STRING, Section, leaf, packed_file

import qvxml
from qvxml_cli import xmlcheck

# (case, XML text, "ok" or the findings as (line, element, part of the problem))
CASES = [
    ("plain values", b"<root><name>text</name><n>5</n><f>1.500000</f><b>true</b></root>", "ok"),
    ("number then text", b"<root>\n<LI>1.Intro</LI>\n</root>",
     [(2, "root/LI", '"1.Intro" reads as a number but holds more: it packs as "1.000000" and the rest is lost')]),
    ("address", b"<root><ip>192.168.0.1</ip></root>",
     [(1, "root/ip", 'reads as a number but holds more: it packs as "192.167999 0.000000 0.100000"')]),
    ("version", b"<root><version>1.0</version></root>",
     [(1, "root/version", '"1.0" packs as a float with six decimals and comes back as "1.000000"')]),
    ("beyond six decimals", b"<root><f>0.1234567</f></root>", [(1, "root/f", 'comes back as "0.123457"')]),
    ("leading zeros", b"<root><n>007</n></root>", [(1, "root/n", '"007" packs as an integer and comes back as "7"')]),
    ("mixed content", b"<root><p>The <code>x</code> command</p></root>",
     [(1, "root/p", 'mixed content: its texts "The", "command" are joined into "Thecommand"')]),
    ("inner whitespace", b"<root><s>two  spaces</s></root>",
     [(1, "root/s", 'loses whitespace: it packs as "two spaces"')]),
    ("lines of text", b"<root>\n<d>\n  first\n  second\n</d>\n</root>",
     [(2, "root/d", 'loses whitespace: it packs as "first second"')]),
    ("repeated name", b"<root><LI>a</LI><LI>2.x</LI></root>", [(1, "root/LI[2]", '"2.x" reads as a number')]),
    ("CDATA keeps whitespace", b"<root><s><![CDATA[  two  spaces ]]></s></root>", "ok"),
    ("CDATA beside a marker", b"<root><s><!--QV_String--><![CDATA[ y ]]></s></root>", "ok"),
    ("number among blanks", b"<root>\n<n>\n  42\n</n>\n</root>", [(2, "root/n", '"\\n  42\\n" packs as an integer')]),
    ("the marker keeps texts", b"<root><LI>1.Intro<!--QV_String--></LI><n>007<!--QV_String--></n></root>", "ok"),
    ("comments", b"<root>\n<a>x<!-- why x --></a>\n<s><!--QV_String--><!-- more\n --><b>1</b></s>\n</root>",
     [(2, "root/a", 'a comment is not stored: "why x"'), (3, "root/s", 'a comment is not stored: "more"')]),
    ("equal numbers and a loss", b'<root>\n<v k="2.50">2.5 -1</v>\n<LI>1.Intro</LI>\n</root>',
     [(2, "root/v", 'the attribute k="2.50" comes back as "2.500000"'), (2, "root/v", '"2.5 -1" packs as a float'),
      (3, "root/LI", '"1.Intro" reads as a number')]),
    ("layout is not text", b"<root>\n  <a>\n    x\n    <b>1</b>\n  </a>\n</root>\n", "ok"),
    ("Latin-1", '<?xml version="1.0" encoding="iso-8859-1"?>\n<root>\n<s>caf\xe9</s>\n</root>'.encode("latin-1"),
     [(3, None, "bytes that are not UTF-8 on 1 line (the file declares iso-8859-1): they are packed as they stand")]),
    ("comment first", b'<?xml version="1.0"?>\n<!-- made by hand -->\n<root/>',
     [(2, None, "a comment at the top level: the packer takes exactly one top-level node")]),
    ("comment last", b"<root/>\n<!-- end -->\n", [(2, None, "a comment at the top level")]),
    ("second element", b"<root/>\n<more/>", [(2, None, "a second element or text after the root element")]),
    ("no root", b'<?xml version="1.0"?>\n', [(2, None, "no root element")]),
    ("unclosed", b"<root>\n<a>1</a>\n", [(3, None, "the file ends inside the root element (column 1); the packer says: "
                                                 "XML parsing error")]),
    ("mismatched tag", b"<root>\n<a>1</b>\n</root>", [(2, None, "mismatched tag")]),
    ("refused value", b"<root><a><row0>1.0</row0></a></root>",
     [(None, None, "the packer refuses it: String key not found!")]),
    ("a root of another name", b"<doc><a>x</a></doc>",
     [(1, "doc", "the root element's name is not stored: it comes back as <root>")]),
]


# The cases the packer refuses: reported as refused, with the reason.
REFUSED = {"comment first", "comment last", "second element", "no root", "unclosed", "refused value"}
# The cases whose every finding is a number written otherwise, whose value
# comes back the same: the file comes back, with notes.
NOTED = {"version", "leading zeros", "number among blanks"}


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    """The JSON report of one check over every case, by case."""
    folder = tmp_path_factory.mktemp("cases")
    for case, xml, _ in CASES:
        (folder / f"{case}.xml").write_bytes(xml)
    result = qvxml_command("check", "--json", "-j", 4, folder)
    assert result.returncode == 1, result.stderr
    return {Path(entry["path"]).stem: entry for entry in json.loads(result.stdout)["files"]}


@pytest.mark.parametrize("case, xml, expected", CASES, ids=[case for case, _, _ in CASES])
def test_xml_check_finds_what_will_not_come_back(reports, case, xml, expected):
    entry = reports[case]
    if expected == "ok":
        assert entry["status"] == "ok", entry
        return
    assert entry["status"] == ("refused" if case in REFUSED else "ok" if case in NOTED else "findings"), entry
    found = [(finding["line"], finding["element"], finding["problem"]) for finding in entry["findings"]]
    assert [(line, element) for line, element, _ in found] == [(line, element) for line, element, _ in expected]
    for (_, _, problem), (_, _, part) in zip(found, expected):
        assert part in problem


# The advice of each kind of finding, right for the value's type: a number
# that only comes back written otherwise needs no marker, and one that
# would need a marker is said to become a string with it.
KEEPS = [
    ("number then text", [xmlcheck.KEEP_TEXT]),
    ("address", [xmlcheck.KEEP_TEXT]),
    ("version", [xmlcheck.KEEP_NUMBER]),
    ("beyond six decimals", [xmlcheck.KEEP_DIGITS]),
    ("leading zeros", [xmlcheck.KEEP_NUMBER]),
    ("mixed content", [xmlcheck.KEEP_MIXED]),
    ("inner whitespace", [xmlcheck.KEEP_WHITESPACE]),
    ("comment first", [xmlcheck.KEEP_TOP]),
    ("Latin-1", [xmlcheck.KEEP_UTF8]),
    ("a root of another name", [xmlcheck.KEEP_ROOT.format("root")]),
]


@pytest.mark.parametrize("case, keep", KEEPS, ids=[case for case, _ in KEEPS])
def test_each_finding_says_how_to_keep_the_text(reports, case, keep):
    assert [finding["keep"] for finding in reports[case]["findings"]] == keep


def test_only_numbers_that_come_back_the_same_are_information(reports):
    same = (xmlcheck.KEEP_NUMBER, xmlcheck.KEEP_ATTRIBUTE_NUMBER)
    findings = [finding for entry in reports.values() for finding in entry["findings"]]
    assert {finding["keep"] for finding in findings if finding["information"]} == set(same)
    assert all(finding["information"] == (finding["keep"] in same) for finding in findings)


@pytest.mark.parametrize("text, back, same", [
    ("1.0", "1.000000", True), ("2.5 -0.25", "2.500000 -0.250000", True), ("0.1", "0.100000", True),
    ("0.1234567", "0.123457", False), ("1e-7", "0.000000", False), ("007", "7", True), ("+5", "5", True),
    ("1.0", "1.000000 2.000000", False), ("1.Intro", "1.000000", False), ("3", "4", False),
    ("123456789.0", "123456792.000000", False), ("16777217.0", "16777216.000000", False),
])
def test_a_number_is_the_same_when_its_32_bit_float_or_integer_is(text, back, same):
    assert xmlcheck.same_numbers(text, back) == same


def test_a_top_level_node_is_named_only_if_the_packer_refuses_it(tmp_path):
    # The packer takes a DOCTYPE beside the root and refuses a comment, so
    # only the comment's line is named.
    source = tmp_path / "doc.xml"
    source.write_bytes(b'<?xml version="1.0"?>\n<!DOCTYPE doc>\n<!-- note -->\n<doc/>\n')
    (tmp_path / "alone.xml").write_bytes(b"<!DOCTYPE doc><doc/>")
    assert qvxml.pack_file(str(tmp_path / "alone.xml"), str(tmp_path / "alone.qv")) is True
    report = json.loads(qvxml_command("check", "--json", source).stdout)
    assert [finding["line"] for finding in report["files"][0]["findings"]] == [3]


def test_attributes_are_checked_against_what_comes_back(tmp_path):
    source = tmp_path / "doc.xml"
    source.write_bytes(b'<root><a id="007" name="x">t</a></root>')
    qvxml.pack_file(str(source), str(tmp_path / "doc.qv"))
    qvxml.unpack_file(str(tmp_path / "doc.qv"), str(tmp_path / "back.xml"))
    assert b'<a id="7" name="x">t</a>' in (tmp_path / "back.xml").read_bytes()
    report = json.loads(qvxml_command("check", "--json", source).stdout)
    findings = report["files"][0]["findings"]
    assert [finding["problem"] for finding in findings] == ['the attribute id="007" comes back as "7"']
    assert findings[0]["information"] is True and report["summary"]["ok_with_notes"] == 1


def test_what_unpack_writes_checks_clean(tmp_path):
    packed = packed_file(Section([
        (b"s", leaf(TYPE_STRING, b"42")), (b"t", leaf(TYPE_STRING, b"1.Intro")), (b"n", leaf(TYPE_INT, b"\x07")),
        (b"nest", Section([(b"x", leaf(TYPE_STRING, b"true"))], own=(TYPE_STRING, b"12"))),
    ]))
    (tmp_path / "p.qv").write_bytes(packed)
    qvxml.unpack_file(str(tmp_path / "p.qv"), str(tmp_path / "p.xml"))
    result = qvxml_command("check", tmp_path / "p.xml")
    assert result.returncode == 0 and result.stdout == ""
    assert result.stderr == "1 come back exactly, 0 would change, 0 skipped, 0 failed\n"
    listed = qvxml_command("check", tmp_path / "p.xml", "-v")
    assert listed.stdout == f"{tmp_path / 'p.xml'}: ok\n"


@pytest.mark.parametrize("mine, back, expected", [
    (b"<d><a>x</a><b>y</b></d>", b"<d><a>x</a></d>", [("d/b", "the element is not written to the packed file")]),
    (b"<d><a>x</a></d>", b"<d><a>x</a><c/></d>", [("d", "the packed file gives it an element c")]),
    (b'<d><a k="v">x</a></d>', b"<d><a>x</a></d>", [("d/a", "the attribute k is lost")]),
    (b"<d><a>x</a><a>y</a></d>", b"<d><a>x</a><a>z</a></d>", [("d/a[2]", '"y" comes back as "z"')]),
    (b"<d><a>x</a></d>", b"<root><a>x</a></root>", [("d", "the root element's name is not stored")]),
], ids=["element not written", "element added", "attribute lost", "repeated name", "root renamed"])
def test_the_comparison_follows_element_paths(mine, back, expected):
    found = xmlcheck.value_findings(mine, back)
    assert [finding.element for finding in found] == [element for element, _ in expected]
    assert all(part in finding.problem for finding, (_, part) in zip(found, expected))


@pytest.mark.parametrize("xml, line, counts", [
    (b"<root>\n<LI>1.Intro</LI>\n</root>",
     '2: root/LI: "1.Intro" reads as a number but holds more: it packs as "1.000000" and the rest is lost; to keep '
     'the text, add <!--QV_String--> inside the element', "0 come back exactly, 1 would change, 0 skipped, 0 failed"),
    (b"<root>\n<a>1</a>\n", "3: the file ends inside the root element (column 1); the packer says: XML parsing error",
     "0 come back exactly, 0 would change, 1 refused, 0 skipped, 0 failed"),
    (b"<root>\n<v>2.5</v>\n</root>",
     '2: note: root/v: "2.5" packs as a float with six decimals and comes back as "2.500000"; the number itself comes '
     'back the same; add <!--QV_String--> only if this is text rather than a number, which then packs as a string',
     "1 come back exactly (1 with notes), 0 would change, 0 skipped, 0 failed"),
], ids=["finding", "malformed", "note"])
def test_check_reports_lines_on_stdout_and_counts_on_stderr(tmp_path, xml, line, counts):
    source = tmp_path / "doc.xml"
    source.write_bytes(xml)
    result = qvxml_command("check", source)
    assert result.returncode == (0 if "note" in line else 1)
    assert result.stdout == f"{source}:{line}\n"
    assert result.stderr == counts + "\n"


# Packed files.

LOSSY = packed_file(Section([(b"s", leaf(TYPE_STRING, b"two  spaces")), (b"e", leaf(TYPE_ENCRYPTED_BLOB, b"\x01"))]))
WIDE = packed_file(Section([(b"wide", leaf(TYPE_INT, (5).to_bytes(8, "little")))]))
GOOD = packed_file(Section([(b"name", leaf(TYPE_STRING, b"first one"))]))


@pytest.mark.parametrize("jobs", [1, 3])
def test_packed_files_are_reported_in_path_order(tmp_path, jobs):
    for name, data in (("c-lossy.qv", LOSSY), ("a-good.qv", GOOD), ("b-wide.qv", WIDE), ("d-good.qv", GOOD)):
        (tmp_path / name).write_bytes(data)
    result = qvxml_command("check", tmp_path, "-j", jobs, "-v")
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        f"{tmp_path / 'a-good.qv'}: ok",
        f"{tmp_path / 'b-wide.qv'}: its bytes do not come back, though every text does: a float needs more "
        "digits than the six decimals of its text, or values or names are stored otherwise than the packer "
        "stores them",
        f'{tmp_path / "c-lossy.qv"}: root/s: "two  spaces" loses whitespace: it packs as "two spaces"',
        f"{tmp_path / 'c-lossy.qv'}: root/e: an encrypted section, which unpacks as a placeholder",
        f"{tmp_path / 'd-good.qv'}: ok",
    ]
    assert result.stderr == "2 come back exactly, 2 would change, 0 skipped, 0 failed\n"


def test_failures_go_to_standard_error_and_the_report_to_standard_output(tmp_path):
    folder = tmp_path / "d"
    folder.mkdir()
    (folder / "a-good.qv").write_bytes(GOOD)
    (folder / "b-cut.qv").write_bytes(GOOD[:-3])
    (folder / "c.txt").write_bytes(b"neither")
    result = qvxml_command("check", folder, "-v")
    assert result.returncode == 1
    assert result.stdout == f"{folder / 'a-good.qv'}: ok\n"
    failed, skipped = sorted(result.stderr.splitlines()[:-1])
    assert failed.startswith(f"{folder / 'b-cut.qv'}: Truncated file: ")
    assert skipped == f"{folder / 'c.txt'}: skipped: neither a packed file nor .xml"
    assert result.stderr.splitlines()[-1] == "1 come back exactly, 0 would change, 1 skipped, 1 failed"


def module_failure(source, folder):
    """The module's own message for the conversion that fails first on the
    way from `source` to XML and back."""
    try:
        qvxml.unpack_file(str(source), str(folder / "form.xml"))
        qvxml.pack_file(str(folder / "form.xml"), str(folder / "again.qv"))
    except RuntimeError as error:
        return str(error)
    pytest.fail("the file converts")


def test_check_gives_the_modules_own_message(tmp_path):
    source = tmp_path / "names.qv"
    source.write_bytes(packed_file(Section([(b"1a", leaf(TYPE_STRING, b"x")), (b"row0", leaf(TYPE_STRING, b"y"))])))
    message = module_failure(source, tmp_path)
    result = qvxml_command("check", source)
    assert result.returncode == 1
    assert message in result.stdout
    # The name comes back; that other XML tools refuse it is only a note.
    assert f"{source}: note: root/1a: a name that is not an XML name, which other XML tools refuse" in result.stdout


# Packing strictly.


def test_strict_pack_refuses_only_a_file_that_loses_something(tmp_path):
    source = tmp_path / "xml"
    source.mkdir()
    (source / "clean.xml").write_bytes(b"<root><name>first one</name></root>")
    (source / "equal.xml").write_bytes(b"<root>\n<v>2.5</v>\n</root>")
    (source / "lossy.xml").write_bytes(b"<root>\n<w>2.5</w>\n<v>1.Intro</v>\n</root>")
    result = qvxml_command("pack", "--strict", source, "-o", tmp_path / "out")
    assert result.returncode == 1
    lossy = source / "lossy.xml"
    assert result.stderr.splitlines() == [
        f"{lossy}: not packed (--strict), since a text would not come back:",
        f'{lossy}:3: root/v: "1.Intro" reads as a number but holds more: it packs as "1.000000" and the rest is lost; '
        f"to keep the text, add <!--QV_String--> inside the element",
        "2 converted, 0 skipped, 1 failed"]
    assert files_under(tmp_path / "out") == ["clean", "equal"]
    assert (tmp_path / "out" / "clean").read_bytes() == GOOD
    loose = qvxml_command("pack", source, "-o", tmp_path / "loose")
    assert loose.returncode == 1
    assert loose.stderr.splitlines()[0] == (f"{lossy}: 1 text does not come back as written when unpacked (qvxml check "
                                            "on this file shows which, and how to keep them)")
    assert (tmp_path / "loose" / "equal").read_bytes() == (tmp_path / "out" / "equal").read_bytes()


def test_malformed_xml_is_refused_with_its_line_by_pack_and_strict_pack(tmp_path):
    source = tmp_path / "bad.xml"
    source.write_bytes(b"<doc>\n<a>1</a>\n")
    said = f"{source}: XML parsing error: the file ends inside the root element at line 3, column 1\n"
    for strict in ([], ["--strict"]):
        packing = qvxml_command("pack", source, *strict)
        assert packing.returncode == 1 and packing.stderr == said


def test_the_placeholder_of_an_encrypted_section_is_reported_when_packing(tmp_path):
    (tmp_path / "e.qv").write_bytes(packed_file(Section([(b"name", leaf(TYPE_STRING, b"x")),
                                                         (b"e", leaf(TYPE_ENCRYPTED_BLOB, b"\x01"))])))
    qvxml.unpack_file(str(tmp_path / "e.qv"), str(tmp_path / "e.xml"))
    holds = "holds the placeholder of an encrypted section, whose data did not survive unpacking"
    checked = qvxml_command("check", tmp_path / "e.xml")
    assert checked.returncode == 1
    assert checked.stdout.startswith(f"{tmp_path / 'e.xml'}:4: root/e: {holds}: it packs as that text; ")
    strict = qvxml_command("pack", "--strict", tmp_path / "e.xml", "-o", tmp_path / "strict.qv")
    assert strict.returncode == 1 and holds in strict.stderr and not (tmp_path / "strict.qv").exists()


@pytest.mark.parametrize("text, quoted", [("x" * 60, '"' + "x" * 60 + '"'), ("x" * 61, '"' + "x" * 57 + '..."')])
def test_a_long_text_is_quoted_whole_up_to_sixty_characters(text, quoted):
    assert xmlcheck.quote(text) == quoted


def test_the_placeholder_warning_names_five_elements_at_most(tmp_path):
    from qvxml_cli import checking, notes

    found = [f"root/e{number}" for number in range(6)]
    assert "(root/e0, root/e1, root/e2, root/e3, root/e4, ...)" in notes.placeholder_warning(found)
    assert checking.placeholders(b"<r><e>TYPE_ENCRYPTED_BLOB is (yet) unsupported!</e>") == []
