"""The constants of the format that the command keeps in Python are what
the module itself writes, and names print as the command prints them."""

import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pytest

from packed import TYPE_ENCRYPTED_BLOB, Section, floats, leaf, packed_file

import qvxml
from qvxml_cli import formats


def test_the_command_knows_what_the_module_writes(tmp_path):
    source, xml, again = tmp_path / "in.qv", tmp_path / "out.xml", tmp_path / "again.qv"
    source.write_bytes(packed_file(Section([(b"m", floats(*range(12))), (b"e", leaf(TYPE_ENCRYPTED_BLOB, b"\x01"))])))
    unpacking = subprocess.run([sys.executable, "-c", "import sys, qvxml; qvxml.unpack_file(*sys.argv[1:])",
                                str(source), str(xml)], capture_output=True, text=True, check=True)
    assert unpacking.stderr.splitlines() == [formats.ENCRYPTED_NOTICE]
    assert xml.read_bytes().startswith(formats.XML_DECLARATION)
    root = ElementTree.parse(xml).getroot()
    assert tuple(row.tag for row in root.find("m")) == formats.ROWS
    assert root.find("e").text == formats.PLACEHOLDER
    qvxml.pack_file(str(xml), str(again))
    assert again.read_bytes()[: len(formats.MAGIC)] == formats.MAGIC


def test_the_markers_are_the_comments_the_packer_reads(tmp_path):
    def packed(comment):
        (tmp_path / "m.xml").write_text(f"<r><a>1234{comment}</a></r>")
        qvxml.pack_file(str(tmp_path / "m.xml"), str(tmp_path / "m.qv"))
        return (tmp_path / "m.qv").read_bytes()

    plain = packed("")
    assert packed("<!--QV_Other-->") == packed("<!-- QV_String -->") == plain
    assert len({plain, *(packed(f"<!--{marker}-->") for marker in formats.MARKERS)}) == 1 + len(formats.MARKERS)


@pytest.mark.parametrize("name, printed", [
    ("a\nb", "a\\nb"), ("a\tb", "a\\tb"), ("a\x1bb", "a\\x1bb"), ("a\x7fb", "a\\x7fb"), ("a\x85b", "a\\u0085b"),
    ("a\x9fb", "a\\u009fb"), ("a\xa0b", "a\xa0b"), ("caf\udce9", "caf\\xe9"),
])
def test_names_print_on_one_line(name, printed):
    from qvxml_cli.outcome import shown

    assert shown(name) == printed
