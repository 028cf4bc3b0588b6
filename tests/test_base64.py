"""Blob texts long enough for the codec's blocks of 16 and 32 characters:
every length and place of a fault around their edges, in both directions."""

import base64
import random
import string
from xml.sax.saxutils import escape

import pytest

from packed import TYPE_BLOB, TYPE_STRING, Section, leaf, packed_file, parse_file

pytestmark = pytest.mark.usefixtures("engine")

# Payloads of every length up to a few blocks past the widest one, and
# some long ones whose ends fall at each place of a block.
LENGTHS = list(range(0, 100)) + [383, 384, 385, 386, 4093, 4094, 4095, 4096]
PAYLOADS = [random.Random(length).randbytes(length) for length in LENGTHS]


def packed_values(convert, texts):
    xml = "<r>" + "".join(f"<v{i}>{escape(text)}</v{i}>" for i, text in enumerate(texts)) + "</r>"
    return [value for _, value in parse_file(convert.pack(xml))[1].children]


def unpacked(convert, values):
    return convert.unpack(packed_file(Section([(b"v%d" % i, value) for i, value in enumerate(values)])))


def test_blobs_of_every_length_pack_and_unpack(convert):
    texts = [base64.b64encode(payload) for payload in PAYLOADS]
    assert packed_values(convert, [text.decode() for text in texts[1:]]) == [(TYPE_BLOB, p) for p in PAYLOADS[1:]]
    xml = unpacked(convert, [leaf(TYPE_BLOB, payload) for payload in PAYLOADS])
    for i, text in enumerate(texts):
        assert b"<v%d>%s</v%d>" % (i, text, i) in xml or (not text and b"<v0>\n\t\t<!--QV_Blob-->" in xml)


# Every printable character outside the alphabet, control bytes and a
# non-ASCII one make a text of base64 characters a string wherever they
# stand.
ALPHABET = set(string.ascii_letters + string.digits + "+/")
NOT_BASE64 = [chr(c) for c in range(0x20, 0x80) if chr(c) not in ALPHABET] + ["\x01", "\x1f", "é"]
TEXT = base64.b64encode(PAYLOADS[96]).decode()  # 128 characters
PLACES = [0, 1, 3, 14, 15, 16, 17, 23, 24, 31, 32, 33, 43, 44, 47, 48, 63, 64, 76, 95, 96, 111, 112, 124, 127]


def faulty_texts():
    texts = []
    for place in PLACES:
        # A space at either end would be trimmed.
        for character in [c for c in NOT_BASE64 if c != " " or 0 < place < len(TEXT) - 1]:
            # Two bytes of UTF-8 take the place of two characters.
            width = len(character.encode())
            start = min(place, len(TEXT) - width)
            texts.append(TEXT[:start] + character + TEXT[start + width:])
    texts += [TEXT[:-1], TEXT + "Q", TEXT[:-2] + "==", TEXT[:-4] + "QR==", TEXT[:-4] + "QUJ=", TEXT[:-4] + "Q===",
              TEXT + "QQ==" + TEXT]
    return texts


FAULTY = faulty_texts()


def test_texts_with_a_fault_anywhere_pack_as_strings(convert):
    assert packed_values(convert, FAULTY) == [(TYPE_STRING, text.encode()) for text in FAULTY]


def test_strings_are_marked_exactly_when_they_read_as_blobs(convert):
    texts = FAULTY + [base64.b64encode(payload).decode() for payload in PAYLOADS[1:]]
    xml = unpacked(convert, [leaf(TYPE_STRING, text.encode()) for text in texts])
    marked = [i for i in range(len(texts)) if b"<v%d>\n\t\t" % i in xml]
    assert marked == list(range(len(FAULTY), len(texts)))
