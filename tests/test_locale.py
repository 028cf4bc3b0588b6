"""Numbers read and write in the classic locale, whatever the locale of the
converting process: under a locale whose decimal point is a comma, every
number packs and unpacks exactly as under "C"."""

import json
import math
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

import pytest

from packed import TYPE_FLOAT, TYPE_STRING, Section, f32, floats, leaf, packed_file, parse_file

COMMA_LOCALE = "de_DE.UTF-8"
NO_LOCALE = 3


# (text, section type, payload)
PACK_CASES = [
    (b"1.5", TYPE_FLOAT, f32(1.5)),
    (b"2.25 3.5", TYPE_FLOAT, f32(2.25, 3.5)),
    (b"-0.75", TYPE_FLOAT, f32(-0.75)),
    (b".5 5.", TYPE_FLOAT, f32(0.5, 5)),
    (b"1.5,2.5", TYPE_FLOAT, f32(1.5)),
    (b"0.1", TYPE_FLOAT, f32(0.1)),
    (b"1.5e3", TYPE_FLOAT, f32(1500)),
    (b"6.02214076E+23", TYPE_FLOAT, f32(6.02214076e23)),
    (b"3.4028235e38", TYPE_FLOAT, bytes.fromhex("FFFF7F7F")),
    (b"1.0e39", TYPE_FLOAT, bytes.fromhex("0000807F")),
    (b"1.0e-40", TYPE_FLOAT, f32(1e-40)),
    (b"1.4e-45", TYPE_FLOAT, bytes.fromhex("01000000")),
    (b"1.0e-320", TYPE_FLOAT, f32(0)),
    (b"0.0e-999", TYPE_FLOAT, f32(0)),
    (b"1.0e-400", TYPE_STRING, b"1.0e-400"),
    (b"1.0e999", TYPE_STRING, b"1.0e999"),
    # Each number is read as the nearest double first: a text a hair above
    # halfway between two floats reads as the halfway double, which rounds to
    # the even float; one double further up rounds up.
    (b"1.000000059604644775390625", TYPE_FLOAT, bytes.fromhex("0000803F")),
    (b"1.00000005960464477539062500001", TYPE_FLOAT, bytes.fromhex("0000803F")),
    (b"1.000000059604645", TYPE_FLOAT, bytes.fromhex("0100803F")),
    # Halfway between the floats 10866386 and 10866387, and a hair either
    # side of it in 17 digits, more than a double holds exactly.
    (b"10866386.5", TYPE_FLOAT, f32(10866386)),
    (b"10866386.500000001", TYPE_FLOAT, f32(10866387)),
    (b"10866386.499999999", TYPE_FLOAT, f32(10866386)),
    # Powers of ten up to 10^22 are exact doubles; 10^23 is not.
    (b"1.0e23", TYPE_FLOAT, f32(1e23)),
    (b"1.0e24", TYPE_FLOAT, f32(1e24)),
    (b"1.0e-21", TYPE_FLOAT, f32(1e-21)),
    (b"1.0e-22", TYPE_FLOAT, f32(1e-22)),
    (b"1.0e00022", TYPE_FLOAT, f32(1e22)),
    (b"1.0e4294967318", TYPE_STRING, b"1.0e4294967318"),
    (b"1.0e-4294967318", TYPE_STRING, b"1.0e-4294967318"),
    # Halfway between the largest float and the next power of two, where
    # the infinity begins, and one double below it.
    (b"340282356779733661637539395458142568448.0", TYPE_FLOAT, bytes.fromhex("0000807F")),
    (b"340282356779733623858607532500980858880.0", TYPE_FLOAT, bytes.fromhex("FFFF7F7F")),
]

# (payload, text)
UNPACK_CASES = [
    (floats(1.5), "1.500000"),
    (floats(2.25, -3.5), "2.250000 -3.500000"),
    (floats(0.1), "0.100000"),
    (floats(-0.0), "-0.000000"),
    (floats(1e-7), "0.000000"),
    (floats(1 / 128, 3 / 128), "0.007812 0.023438"),
    (floats(123456.5), "123456.500000"),
    (leaf(TYPE_FLOAT, bytes.fromhex("FFFF7F7F")), "340282346638528859811704183484516925440.000000"),
    (floats(math.inf, -math.inf), "inf -inf"),
    (leaf(TYPE_FLOAT, bytes.fromhex("0000C07F 0000C0FF")), "nan -nan"),
]

CONVERT = textwrap.dedent(
    """
    import json, locale, sys
    try:
        locale.setlocale(locale.LC_ALL, sys.argv[1])
    except locale.Error:
        sys.exit(%d)
    import qvxml
    for function, source, destination in json.loads(sys.argv[2]):
        getattr(qvxml, function)(source, destination)
    print(locale.localeconv()["decimal_point"])
    """
    % NO_LOCALE
)


def element_names(cases):
    return [b"v%d" % i for i in range(len(cases))]


@pytest.fixture(scope="module", params=["C", COMMA_LOCALE])
def converted(request, tmp_path_factory):
    """Packs PACK_CASES and unpacks UNPACK_CASES in a process under the
    locale; returns the packed children and the unpacked texts."""
    folder = tmp_path_factory.mktemp("locale")
    texts = b"".join(b"<%s>%s</%s>" % (name, text, name) for name, (text, _, _) in zip(element_names(PACK_CASES), PACK_CASES))
    (folder / "in.xml").write_bytes(b"<r>" + texts + b"</r>")
    values = zip(element_names(UNPACK_CASES), (payload for payload, _ in UNPACK_CASES))
    (folder / "in.qv").write_bytes(packed_file(Section(list(values))))
    jobs = [("pack_file", str(folder / "in.xml"), str(folder / "out.qv")),
            ("unpack_file", str(folder / "in.qv"), str(folder / "out.xml"))]
    run = subprocess.run([sys.executable, "-c", CONVERT, request.param, json.dumps(jobs)],
                         capture_output=True, text=True)
    if run.returncode == NO_LOCALE:
        pytest.skip(f"the locale {request.param} is not installed")
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == ("." if request.param == "C" else ",")
    packed = [value for _, value in parse_file((folder / "out.qv").read_bytes())[1].children]
    unpacked = [" ".join(element.text.split()) for element in ET.parse(folder / "out.xml").getroot()]
    return packed, unpacked


@pytest.mark.parametrize("index", range(len(PACK_CASES)), ids=[repr(case[0]) for case in PACK_CASES])
def test_text_packs_as_under_the_classic_locale(converted, index):
    _, section_type, payload = PACK_CASES[index]
    assert converted[0][index] == (section_type, payload)


@pytest.mark.parametrize("index", range(len(UNPACK_CASES)), ids=[case[1] for case in UNPACK_CASES])
def test_floats_unpack_as_under_the_classic_locale(converted, index):
    assert converted[1][index] == UNPACK_CASES[index][1]
