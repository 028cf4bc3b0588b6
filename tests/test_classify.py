"""The text rule, seen from the unpacker: a string is marked exactly when
the rule would take its text for another type."""

import pytest

from classification import CASES
from packed import TYPE_STRING, Section, leaf, packed_file


@pytest.mark.parametrize("text, section_type, payload", CASES, ids=[repr(case[0]) for case in CASES])
def test_string_is_marked_when_the_text_reads_as_another_type(convert, text, section_type, payload):
    xml = convert.unpack(packed_file(Section([(b"v", leaf(TYPE_STRING, text))])))
    assert (b"<!--QV_String-->" in xml) == (section_type != TYPE_STRING)
