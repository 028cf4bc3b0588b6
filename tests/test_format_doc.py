"""The examples of docs/format.md: each XML block there packs into exactly
the bytes of the table that follows it, with both engines, and unpacks
back into the same tree."""

import re
from pathlib import Path

import pytest

import qvxml

DOC = (Path(__file__).resolve().parent.parent / "docs" / "format.md").read_text()
EXAMPLE = re.compile(r"```xml\n(.*?)\n```\n\n\| bytes \| meaning \|\n\|---\|---\|\n((?:\|[^\n]*\n)+)", re.S)


def examples():
    found = []
    for xml, table in EXAMPLE.findall(DOC):
        hexes = [row.split("|")[1] for row in table.strip().split("\n")]
        found.append((xml, bytes.fromhex("".join(hexes))))
    return found


EXAMPLES = examples()


def test_the_document_gives_its_examples():
    assert len(EXAMPLES) == DOC.count("```xml")


@pytest.mark.parametrize("xml, packed", EXAMPLES, ids=lambda value: f"{len(value)}" if isinstance(value, bytes) else None)
def test_each_example_packs_into_its_bytes(tmp_path, engine, xml, packed):
    (tmp_path / "example.xml").write_text(xml)
    qvxml.pack_file(tmp_path / "example.xml", tmp_path / "example.qv")
    assert (tmp_path / "example.qv").read_bytes() == packed
    # The bytes read back: unpacking and packing again gives them again.
    qvxml.unpack_file(tmp_path / "example.qv", tmp_path / "back.xml")
    qvxml.pack_file(tmp_path / "back.xml", tmp_path / "again.qv")
    assert (tmp_path / "again.qv").read_bytes() == packed
