"""The streaming engine against the tree engine: the same packed file or
XML document given to both gives the same bytes, or the same message, and
the same notices on the standard error stream. The streaming engine runs
with each vector kernel, the tree engine with the portable code alone.

The engines share the decoder, the record builder and the value rules, so
these inputs aim at what each writes or reads of the XML itself: markup
characters, quotes, blanks, comments, CDATA, references, marks, matrices,
attributes and names at the length limits."""

import os
import tempfile
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import qvxml
from conftest import TREE_ENGINE, Converter
from in_memory import IN_MEMORY, printed
from packed import (
    TYPE_BLOB,
    TYPE_BOOL,
    TYPE_ENCRYPTED_BLOB,
    TYPE_INT,
    TYPE_STRING,
    Section,
    floats,
    leaf,
    packed_file,
)

pytestmark = [pytest.mark.skipif(not TREE_ENGINE, reason="this build has the streaming engine only"),
              pytest.mark.usefixtures("kernel")]


def outcome(engine, function, data, kernels=None):
    """(converted, the output or the message, the notices, the notes that
    pack_file gives) of one call, with the vector kernels named or those
    of the environment; converting the same bytes in memory must give the
    same."""
    saved = {name: os.environ.get(name) for name in ("QVXML_ENGINE", "QVXML_KERNELS")}
    os.environ["QVXML_ENGINE"] = engine
    if kernels is not None:
        os.environ["QVXML_KERNELS"] = kernels
    try:
        from_file = file_outcome(function, data)
        assert in_memory(function, data) == from_file
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
    return from_file


def file_outcome(function, data):
    with tempfile.TemporaryDirectory() as scratch:
        return Converter(Path(scratch)).outcome(function, data)


def in_memory(function, data):
    """The outcome of the function that converts `data` in memory."""
    notes = []
    options = {"notes": notes} if function is qvxml.pack_file else {}
    result, notices = printed(lambda: IN_MEMORY[function](data, **options))
    converted = isinstance(result, bytes)
    return converted, result if converted else str(result), notices, notes


def agreed(function, data):
    """The outcome that both engines give; fails where they differ."""
    stream = outcome("stream", function, data)
    assert stream == outcome("tree", function, data, kernels="portable")
    return stream


# Texts at the XML writer's rules: every markup character, both quotes,
# blanks alone or around words, tabs and line breaks, references as text.
TRICKY_TEXTS = [
    b"<", b">", b"&", b'"', b"'", b"it's", b'say "hi"', b"a<b>c&d'e\"f", b"four<", b"]]>", b"--", b"<!--x-->",
    b"<![CDATA[x]]>", b"&amp;", b"&#32;", b"&#x20;",
    b" ", b"  ", b"     ", b" x", b"x ", b"  x  ", b" ' ", b"\t", b"\t\t", b" \t ", b"\n", b"\r\n", b"a\nb",
    b"a\tb", b"\tx\n", b" \n ", b"\x0b", b"\x0c", b"\x7f", b"\xc3\xa9", b"\xff",
    b"12", b"1.5", b"true", b"abcd", b" 42", b"42 ", b"1.0 ", b" true",
]
NAMES_AT_THE_LIMITS = [b"n" * 254, b"n" * 255, b"a", b"_", b"a.b", b"a-b", b"a&b", b"1a", b"\xc3\xa9"]


def with_value(value, name=b"v"):
    return packed_file(Section([(name, value)]))


PACKED = {
    **{f"string {text!r}": with_value(leaf(TYPE_STRING, text)) for text in TRICKY_TEXTS},
    **{f"attribute {text!r}": with_value(Section([(b"<xmlattr>", Section([(b"a", leaf(TYPE_STRING, text))]))]))
       for text in TRICKY_TEXTS},
    **{f"own text {text!r} beside a child": packed_file(
        Section([(b"e", Section([(b"c", leaf(TYPE_INT, b"\x01"))], own=leaf(TYPE_STRING, text)))]))
       for text in TRICKY_TEXTS},
    **{f"name {name[:8]!r} of {len(name)} bytes": with_value(leaf(TYPE_STRING, b"x"), name)
       for name in NAMES_AT_THE_LIMITS},
    **{f"attribute name of {n} bytes": with_value(
        Section([(b"<xmlattr>", Section([(b"a" * n, leaf(TYPE_STRING, b"x"))]))])) for n in (254, 255)},
    "empty root": packed_file(Section()),
    "empty string": with_value(leaf(TYPE_STRING)),
    "empty element beside a text": packed_file(Section([(b"e", leaf(TYPE_STRING)), (b"f", leaf(TYPE_STRING, b"x"))])),
    "empty section": with_value(Section()),
    "empty blob": with_value(leaf(TYPE_BLOB)),
    "blob as an integer": with_value(leaf(TYPE_BLOB, bytes.fromhex("D76DF8"))),
    "empty float list": with_value(floats()),
    "special floats": with_value(floats(float("inf"), float("-inf"), float("nan"))),
    "matrix": with_value(floats(*range(12))),
    "matrix beside a child": packed_file(Section([(b"e", Section([(b"c", leaf(TYPE_BOOL))], own=floats(*range(12))))])),
    "marked own value beside children": packed_file(Section([(b"e", Section([(b"c", leaf(TYPE_INT))],
                                                                              own=leaf(TYPE_STRING, b"12")))])),
    "attributes beside a text and a child": packed_file(Section([(b"e", Section(
        [(b"<xmlattr>", Section([(b"a", leaf(TYPE_STRING, b"'\"")), (b"b", leaf(TYPE_INT, b"\x07"))])),
         (b"c", leaf(TYPE_STRING, b" "))], own=leaf(TYPE_STRING, b"x&y")))])),
    "attribute matrix": with_value(Section([(b"<xmlattr>", Section([(b"a", floats(*range(12)))]))])),
    "attribute needing a mark": with_value(Section([(b"<xmlattr>", Section([(b"a", leaf(TYPE_STRING, b"12"))]))])),
    "attributes not first": packed_file(Section([(b"e", Section([(b"c", leaf(TYPE_INT)),
                                                                 (b"<xmlattr>", Section([(b"a", leaf(TYPE_INT))]))]))])),
    "a comment section": with_value(leaf(TYPE_STRING, b"x"), b"<xmlcomment>"),
    "a text section": with_value(leaf(TYPE_STRING, b"x"), b"<xmltext>"),
    "name with a blank": with_value(leaf(TYPE_STRING, b"x"), b"a b"),
    # The streaming engine writes through a buffer of four times the file's
    # size, at least 4 KiB and at most 1 MiB: texts that outgrow what is
    # left of it, or the whole buffer.
    "texts beyond the output buffer": packed_file(Section(
        [(name, floats(*[-3.4e38] * count)) for name, count in ((b"a", 60), (b"b", 60), (b"c", 100))])),
    "a plain text beyond the largest buffer": with_value(leaf(TYPE_STRING, b"x" * ((1 << 20) + 10))),
    "spaces beyond the largest buffer": with_value(leaf(TYPE_STRING, b" " * ((1 << 20) + 10))),
    "escaped text beyond the largest buffer": with_value(leaf(TYPE_STRING, b"<'>" * 400_000)),
    # Every markup character where a text is searched sixteen bytes at a
    # time, and on both sides of the 512-byte pieces it is escaped in.
    **{f"markup after {n} bytes": with_value(leaf(TYPE_STRING, b"x" * n + b"<>&\"'" + b"y" * 20))
       for n in (0, 15, 16, 17, 31, 509, 512, 513)},
    # A text that ends at every byte around the end of a 4 KiB buffer, after
    # 3,414 bytes of XML: a leaf written a byte beyond its room shows under
    # the sanitizers.
    **{f"a leaf of {n} bytes at the buffer's end": packed_file(
        Section([(b"f", floats(*[-3.4e38] * 70)), (b"v", leaf(TYPE_STRING, b"x" * n))])) for n in range(664, 700)},
    # A 512-byte piece of quotes, six bytes of XML each, escaped into the
    # room left at the end of a 4 KiB buffer after 1,000 to 1,500 bytes.
    **{f"quotes after {count} numbers": packed_file(
        Section([(b"f", floats(*[-3.4e38] * count)), (b"v", leaf(TYPE_STRING, b'"' * 600))])) for count in (21, 24, 27, 30)},
    "a section after a leaf of its name": packed_file(
        Section([(b"a", leaf(TYPE_INT)), (b"a", Section([(b"b", leaf(TYPE_BOOL))])), (b"a", leaf(TYPE_BOOL))])),
    "encrypted sections": packed_file(Section([(b"s", leaf(TYPE_ENCRYPTED_BLOB, b"\x01")),
                                               (b"t", leaf(TYPE_ENCRYPTED_BLOB))])),
    "encrypted before a failure": packed_file(Section([(b"s", leaf(TYPE_ENCRYPTED_BLOB)), (b"i", leaf(TYPE_INT, b"abc"))])),
}

DOCUMENTS = {
    "texts with entities": "<r><a>&lt;&gt;&amp;&quot;&apos;</a><b>it&apos;s</b><c>say &quot;hi&quot;</c></r>",
    "quotes as they stand": "<r><a>it's \"so\"</a><b a='\"' c=\"'\"/></r>",
    "character references": "<r><a>&#32;</a><b>&#32; </b><c>&#x9;x&#10;</c><d>&#65;&#x42;</d><e>&#38;&#60;</e></r>",
    "blanks": "<r><a> </a><b>  x  </b><c>\t\n</c><d>a \t\n b</d><e a=' ' b='\tx\n'/></r>",
    "blanks in CDATA": "<r><a><![CDATA[  ]]></a><b><![CDATA[ x ]]></b><c><![CDATA[\t]]></c></r>",
    "CDATA with markup": "<r><a><![CDATA[<b>&amp;'\"]]></a><b>x<![CDATA[]]>y</b></r>",
    "CDATA beside texts": "<r><a> 1 <![CDATA[ 2 ]]> 3 </a></r>",
    "comments": "<r><!-- a --><a>x<!--c--></a><b><!----></b><c>1<!--QV_String--><d/></c></r>",
    "comments with markup": "<r><a><!--<b>&amp;--></a></r>",
    "marks": "<r><a>12<!--QV_String--></a><b>1234<!--QV_Blob--></b><c>inf<!--QV_Float--></c><d><!--QV_Float--></d></r>",
    "mark beside attributes": "<r><a k='v'>12<!--QV_String--></a></r>",
    "empty elements": "<r><a/><b></b><c> </c><d><e/></d></r>",
    "matrix": "<r><m><row0>1 2 3</row0><row1>4 5 6</row1><row2>7 8 9</row2><row3>1 1 1</row3></m></r>",
    "matrix with a text": "<r><m>x<row0>1 2 3</row0><row1>4 5 6</row1><row2>7 8 9</row2><row3>1 1 1</row3></m></r>",
    "short matrix": "<r><m><row0>1 2 3</row0><row1>4 5 6</row1></m></r>",
    "matrix row of text": "<r><m><row0>a b c</row0><row1>4 5 6</row1><row2>7 8 9</row2><row3>1 1 1</row3></m></r>",
    "attributes": "<r a='1' b='two' c='1.5' d='true' e='AAEC/w==' f=''><x y='&lt;&amp;&apos;&quot;'/></r>",
    "attribute needing a mark": "<r a='inf'/>",
    "mixed content": "<r><p>The <code>x</code> command</p></r>",
    "declaration, doctype, pi": "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY e 'y'>]><r><?pi data?>x</r>",
    "name of 254 bytes": f"<r><{'n' * 254}>x</{'n' * 254}></r>",
    "name of 255 bytes": f"<r><{'n' * 255}>x</{'n' * 255}></r>",
    "attribute name of 255 bytes": f"<r {'a' * 255}='x'/>",
    "names with odd characters": "<r><a.b>1</a.b><a-b>2</a-b><_x>3</_x><\u00e9>4</\u00e9></r>",
    "comment beside the root": "<!--c--><r/>",
    "two roots": "<r/><r/>",
    "no root": "<?xml version='1.0'?>",
    "malformed": "<r><a></r>",
    "text outside the root": "<r/>x",
    "undefined entity": "<r>&bogus;</r>",
    "bad character reference": "<r>&#xZZ;</r>",
    "unclosed comment": "<r><!-- x</r>",
    "row name outside a matrix": "<r><row0>1</row0></r>",
    "a row alone below the root": "<r><a><row0>1</row0></a><b><row3/></b></r>",
    "names beside the row names": "<r><m><row4>1</row4><row!>2</row!><rowa>3</rowa><Row0>4</Row0></m>"
                                  "<row>5</row><row00>6</row00><xow0>7</xow0><rpw0>8</rpw0><roo0>9</roo0><sow0>10</sow0></r>",
    # References and markup as the parser reads them, which the streaming
    # engine's own reader must read alike.
    "decimal reference with letters": "<r><a>&#6a;</a><b a='&#1F;'/></r>",
    "reference that wraps": "<r>&#x10000000000000041;</r>",
    "reference past the last code point": "<r>&#x110000;</r>",
    "reference without its semicolon": "<r a='&#65'/>",
    "space of a reference at a text's end": "<r><a>x&#32;</a><b>x&#32; </b><c>&#32;</c><d>a&#32; b</d></r>",
    "closing tags unchecked": "<r><a></b><c></c\t></r  >",
    "markup beside the root": "<![CDATA[x]]><!x><?pi?><r/><!DOCTYPE d [[]]>",
    "a comment as the only root": "<!--x-->",
    "a comment root beside markup": "<?pi?><!--12--><![CDATA[x]]>",
    "a comment root and an element": "<!--12--><r/>",
    "byte order mark": "\ufeff<r>1</r>",
    "zero byte after the root": "<r>1</r>\0<r/>",
    "zero byte inside the root": "<r>1\0</r>",
    # Records built as elements close: matrices, rows and attributes.
    "matrix rows in any order": "<r><m><row2>7 8 9</row2><row0>1 2 3</row0><row3>1 1 1</row3><row1>4 5 6</row1></m></r>",
    "matrix rows first beside attributes, comments and children":
        "<r><m k='v'><!--c--><row0>1 2 3</row0><row1>4 5 6</row1><row2>7 8 9</row2><row3>1 1 1</row3><x>1</x></m></r>",
    "matrix as the root": "<r><row0>1 2 3</row0><row1>4 5 6</row1><row2>7 8 9</row2><row3>1 1 1</row3></r>",
    "three rows and a comment": "<r><m><!--c--><row0>1 2 3</row0><row1>4 5 6</row1><row2>7 8 9</row2></m></r>",
    "rows out of order among more children":
        "<r><m><row1>1 2 3</row1><row0>4 5 6</row0><row2>7 8 9</row2><row3>1 1 1</row3><x/></m></r>",
    "a row once more": "<r><m><row0>1</row0><row1>1</row1><row2>1</row2><row3>1</row3><row1>1</row1></m></r>",
    "a row holding an element": "<r><m><row0><x/></row0><row1>1</row1><row2>1</row2><row3>1</row3></m></r>",
    "a row with an attribute": "<r><m><row0 a='1'>1</row0><row1>1</row1><row2>1</row2><row3>1</row3></m></r>",
    "a root named as a row": "<row0><a>1</a></row0>",
    "an attribute named as a row": "<r row0='1'/>",
    "decoded texts before children": "<r>&lt;<a/><b>&amp;<c/>x<d/>&#65;</b></r>",
    "texts around attributes and children": "<r><a k='1'>x<b/>y<!--c-->z<![CDATA[ w ]]></a></r>",
    "sections at the depth limit": "<a>" * 1001 + "<b>1</b>" + "</a>" * 1001,
    "sections past the depth limit": "<a>" * 1001 + "<b><c/></b>" + "</a>" * 1001,
    "attributes past the depth limit": "<a>" * 1000 + "<b c='1'/>" + "</a>" * 1000,
    "a reference refused before deep nesting": "<r>&#x110000;" + "<a>" * 1010,
    "deep nesting after line feeds by reference alone": "<r a='&#10;'><t>x&#10;y</t><u>&#xA;</u>" + "\n<a>" * 1010,
    "deep nesting after line feeds made spaces":
        "<r><a>x\ny&amp;</a><b>x\n\n y&amp;</b><c a='\n&amp;'/>" + "\n<a>" * 1010,
    "deep nesting after line feeds before a refused reference": "<r><a>x\n\ny&#x110000;</a>" + "\n<a>" * 1010,
    "zero bytes by reference": "<r><a>x&#0;y &#0;</a><b a='&#0;'/><c>&#0;</c></r>",
    "deep nesting after decoded line feeds": "<r a='&#10;\n&lt;'>x\n\n&#10;y\n" + "\n<a>" * 1010,
    # Texts and attribute values are scanned eight bytes at a time: what
    # stops a scan at every place in a word, and runs of every length.
    "runs of every length between references": "<r><a>" + "&amp;".join("x" * n for n in range(1, 41)) + "</a></r>",
    "words of every length between blanks":
        "<r><a>" + " ".join("y" * n for n in range(1, 21)) + "</a><b>" + "  ".join("y" * n for n in range(1, 21)) +
        "</b><c>" + "\t".join("y" * n for n in range(1, 21)) + "\n</c><d>" + "&#32;".join("y" * n for n in range(1, 21)) +
        "</d></r>",
    "a space before the end tag at every place": "<r>" + "".join(f"<t>{'z' * n} </t>" for n in range(1, 20)) + "</r>",
    # Long texts are scanned sixteen bytes at a time, a space with the
    # byte after it: each stop at every place of a block and the next.
    "a stop at every place of a long text": "<r>" + "".join(
        f"<t>{'x' * n}{stop}{'y' * 20}</t><u>{'x' * n}{stop}</u>"
        for n in range(34) for stop in (" ", "  ", " \t", "\t", "\n", "\r", " &amp;", "&#32;", " \x01", "\x01 ")) + "</r>",
    # Names and the blanks between tags are scanned sixteen bytes at a
    # time: names of every length, ended by each byte that can end one,
    # control bytes inside them, and runs of blanks of every length.
    "names of every length": "<r>" + "".join(
        f"<{'n' * k}>1</{'n' * k}><{'m' * k}/><{'o' * k}\ta='1'/><{'p' * k}\n></{'p' * k}\r>" for k in range(1, 40)) +
        "</r>",
    "control bytes in names": "<r>" + "".join(f"<{'c' * k}\x01{'d' * (20 - k)}>1</{'c' * k}\x01{'d' * (20 - k)}>"
                                             for k in range(20)) + "<\x1f/></r>",
    "blanks of every length between tags": "<r>" + "".join(
        f"{' ' * (k % 3)}{chr(9) * k}\n{chr(13) * (k % 2)}<b{k}>{k}</b{k}>{' ' * k}" for k in range(40)) + "\n</r>\n",
    "a name that runs into the end": "<r><" + "n" * 40,
    # A name closer than eight bytes to the end is read a byte at a time.
    "short names close to the end": "<r c='1' b=''/>",
    # Names are told apart by their first eight bytes, their size and the
    # rest: long names that share the first eight, of every size and with
    # two endings each, some of which meet in the table of recent names.
    "long names sharing their first eight bytes": "<r>" + "".join(
        f"<abcdefgh{tail * k}>{k}</abcdefgh{tail * k}>" for k in range(1, 160) for tail in "xy") + "</r>",
    # The last bytes of a document are scanned one at a time.
    **{f"a short text ending the document, {text!r}": f"<r>{text}</r>"
       for stop in (" ", "  ", " \t", "\n", " &amp;", "&amp; ", "&#32;", " \x01", "\x01 ", " <a/>")
       for text in (f"x{stop}y ", f"x{stop}")},
    "references ending the document": "<r><a>&gt;</>&lt;</>",
    "control bytes in texts": "<r><a>a\x01b\x1fc d\x7f</a><b>" + "\x02" * 20 + " x</b></r>",
    "attribute values of every length":
        "<r " + " ".join(f"a{n}='{'v' * n}'" for n in range(20)) + "><x " +
        " ".join(f'b{n}="{"w" * n}&amp;{"u" * n}"' for n in range(20)) + "/></r>",
    "the other quote in attribute values": "<r a='" + '"' * 9 + "' b=\"" + "'" * 9 + "\"/>",
    # Payloads and heads above half a megabyte are stored apart from the rest.
    "large texts in the root and below": f"<r><a>{'x' * 600_000}</a><s><b>{'y' * 700_000}</b><c>1</c></s></r>",
    "a large text beside children": f"<r><s>{'z' * 600_000}<c>1</c></s><t>{'w' * 600_000}<d/></t></r>",
    "too many children": "<r>" + "<a/>" * 65536 + "</r>",
    "too many names": "<r>" + "".join(f"<n{i}/>" for i in range(65537)) + "</r>",
}


@pytest.mark.parametrize("data", PACKED.values(), ids=PACKED.keys())
def test_engines_unpack_alike(data):
    agreed(qvxml.unpack_file, data)


@pytest.mark.parametrize("document", DOCUMENTS.values(), ids=DOCUMENTS.keys())
def test_engines_pack_alike(document):
    agreed(qvxml.pack_file, document.encode())


@pytest.mark.parametrize(
    "text, written",
    [
        (b"it's", b"it&apos;s"),
        (b'"', b"&quot;"),
        (b"  ", b"&#32; "),
        (b" ", b"&#32;"),
        (b" x ", b" x "),
        (b"\t", b"\t"),
    ],
)
def test_texts_are_escaped_as_the_xml_writer_does(text, written):
    converted, xml, _, _ = agreed(qvxml.unpack_file, with_value(leaf(TYPE_STRING, text)))
    assert converted and b"<v>" + written + b"</v>" in xml


def test_notices_and_output_agree_on_encrypted_sections():
    converted, _, notices, _ = agreed(qvxml.unpack_file, PACKED["encrypted sections"])
    assert converted and notices == b"unsupported section TYPE_ENCRYPTED_BLOB!\n" * 2


# Texts drawn from the characters the XML layer treats specially, and from
# a few plain ones, so that blanks, quotes and markup meet in every order.
SPECIAL = " \t\n\r<>&'\"!-[]?=/;#x\u00e9"
TEXT = st.one_of(st.text(SPECIAL, max_size=8), st.sampled_from(TRICKY_TEXTS).map(lambda b: b.decode("latin-1")))
NAME = st.sampled_from(["a", "b", "n" * 254, "a.b", "row0", "<xmlcomment>", "a b", "x>"])
LEAF = st.one_of(
    TEXT.map(lambda t: leaf(TYPE_STRING, t.encode())),
    st.sampled_from([leaf(TYPE_INT, b"\x05"), leaf(TYPE_BOOL), floats(1.5), floats(*range(12)), leaf(TYPE_BLOB, b"ab"),
                     leaf(TYPE_ENCRYPTED_BLOB)]),
)
ATTRIBUTES = st.lists(st.tuples(st.sampled_from([b"a", b"b", b"c"]), TEXT.map(lambda t: leaf(TYPE_STRING, t.encode()))),
                      min_size=1, max_size=3).map(lambda pairs: (b"<xmlattr>", Section(pairs)))


def sections(depth):
    children = st.lists(st.tuples(NAME.map(str.encode), LEAF if depth == 0 else LEAF | sections(depth - 1)),
                        max_size=3)
    return st.builds(lambda attributes, rest, own: Section(attributes + rest, own),
                     st.lists(ATTRIBUTES, max_size=1), children, LEAF)


EXAMPLES = int(os.environ.get("QVXML_ROUND_TRIPS", 100))
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@SETTINGS
@given(sections(2))
def test_engines_unpack_any_tree_alike(root):
    agreed(qvxml.unpack_file, packed_file(root))


# Documents assembled from markup pieces: most are well formed, some are
# not, and then both engines must refuse them with the same message.
PIECE = st.one_of(
    TEXT.map(lambda t: t.replace("&", "&amp;").replace("<", "&lt;")),
    st.sampled_from(["&lt;", "&gt;", "&amp;", "&quot;", "&apos;", "&#32;", "&#9;", "&#x0A;", "&#65;", "<![CDATA[",
                     "]]>", "<![CDATA[ <a> ]]>", "<![CDATA[]]>", "<!--", "-->", "<!-- x -->", "<!--QV_String-->",
                     "<!--QV_Float-->", "<!--QV_Blob-->", "<?pi x?>", "<a>", "</a>", "<a/>", "<b x='1'>", "</b>",
                     "<b x=\"'\" y='&quot;'/>", "<row0>1 2 3</row0>", " ", "\t", "\n", "12", "1.5", "true",
                     "1.2.3", "0.0000001"]),
)
DOCUMENT = st.lists(PIECE, max_size=12).map(lambda pieces: f"<r>{''.join(pieces)}</r>")


@SETTINGS
@given(DOCUMENT)
def test_engines_pack_any_document_alike(document):
    agreed(qvxml.pack_file, document.encode())


def names_up_to(count):
    """`count` names, n00000 on, in the order the string table sorts them."""
    return [f"n{i:05}" for i in range(count)]


FLOAT_X = "'{}' is marked QV_Float but does not hold a list of numbers"
# 65,536 names, n00000 to n65535, as many as the string table holds: with
# one more, the name that sorts last is past its end.
EVERY_NAME = "".join(f"<{name}/>" for name in names_up_to(65536))
ALL_BUT_THE_LAST = EVERY_NAME[:-len("<n65535/>")]
HOLDS = "The matrix row row0 of 'm' holds elements, which a float value cannot hold"


# Documents with two refusals, where the tree engine's builder, which
# walks the finished tree, meets them in another order than the one in
# which their elements end: the first it meets is the one named.
@pytest.mark.parametrize(
    "xml, message",
    [
        # A section's own value is checked before its children, though its
        # text and mark come after them.
        ("<r><s><a>y<!--QV_Float--></a>x<!--QV_Float--></s></r>", "The element " + FLOAT_X.format("s")),
        ("<r><e a='1.0e39'>x<!--QV_Float--></e></r>", "The element " + FLOAT_X.format("e")),
        ("<r><m><row0>1</row0><x/>y<!--QV_Float--></m></r>", "The element " + FLOAT_X.format("m")),
        # A section's depth is checked before anything in it.
        ("<a>" * 1002 + "<b>x<!--QV_Float--></b>" + "</a>" * 1002,
         "The element 'a' is nested deeper than 1000 levels of sections, the limit"),
        # Attributes come before the children, siblings in their order.
        ("<r><e a='1.0e39'><c>x<!--QV_Float--></c></e></r>",
         "The attribute 'a' needs the QV_Float mark to come back as it was, and only an element can carry a mark"),
        ("<r><a>x<!--QV_Float--></a><s>y<!--QV_Blob--><c/></s></r>", "The element " + FLOAT_X.format("a")),
        ("<r><s>y<!--QV_Blob--><c/></s><a>x<!--QV_Float--></a></r>",
         "The element 's' is marked QV_Blob but does not hold canonical base64 text"),
        # A row that is a record is refused by its name where it stands.
        ("<r><m><row0>1</row0><x>y<!--QV_Float--></x></m></r>", "String key not found!"),
        ("<r><m><x>y<!--QV_Float--></x><row0>1</row0></m></r>", "The element " + FLOAT_X.format("x")),
        ("<r><m><row0>x<!--QV_Float--></row0><row2/><row1/><row3/><a/></m></r>", "The element " + FLOAT_X.format("row0")),
        ("<r><m><row0>1</row0><row1/><row2/><row3/><row0>x</row0><b>x<!--QV_Float--></b></m></r>", "String key not found!"),
        ("<r><m><row0><row0>x</row0><row1/><row2/><row3/></row0><a/></m></r>",
         "The matrix row row0 of 'row0' does not hold a list of numbers"),
        # Inside a matrix row nothing is checked but that it is one.
        ("<r><m><row0><x>y<!--QV_Float--></x></row0><row1/><row2/><row3/></m></r>", HOLDS),
        ("<r><m><row1/><row0><x>y<!--QV_Float--></x></row0><row2/><row3/></m></r>", HOLDS),
        # A section's number of children, and its name, after its children.
        ("<r>" + "<a/>" * 65536 + "<b>x<!--QV_Float--></b></r>", "The element " + FLOAT_X.format("b")),
        ("<r><s>" + "<a/>" * 65536 + "</s><b>x<!--QV_Float--></b></r>", "Too many children nodes!"),
        # The table's size is known at the end; each name is checked where
        # its first record stands, and the long names before anything.
        ("<r>" + EVERY_NAME + "<b>x<!--QV_Float--></b></r>", "String table overflow!"),
        ("<r><b>x<!--QV_Float--></b>" + EVERY_NAME + "</r>", "The element " + FLOAT_X.format("b")),
        ("<r><m><row0><n99999/></row0><row1/><row2/><row3/></m>" + ALL_BUT_THE_LAST + "</r>", HOLDS),
        ("<r>" + ALL_BUT_THE_LAST + "<m><row0><z/></row0><row1/><row2/><row3/></m></r>", HOLDS),
        ("<r><s><n99999/></s>" + ALL_BUT_THE_LAST + "<b>x<!--QV_Float--></b></r>", "String table overflow!"),
        ("<r><a/>" + ALL_BUT_THE_LAST + "<z/></r>", "String table overflow!"),
        ("<r>" + ALL_BUT_THE_LAST + "<x>y<!--QV_Float--></x><n65535/><b/><a/></r>", "String table overflow!"),
        ("<r>" + ALL_BUT_THE_LAST + "<zz><o/><x>y<!--QV_Float--></x></zz><a/></r>", "String table overflow!"),
        (f"<r><a>x<!--QV_Float--></a><{'n' * 255}/><{'m' * 255}/></r>",
         f"The name '{'m' * 40}...' is longer than 254 bytes, the most a packed file can hold"),
        ("<r><a>x<!--QV_Float--></a></r><!--c-->", "XML file must contain only 1 root level node"),
    ],
    ids=["own value after a child", "own value before attributes", "own value before a row as a record", "depth",
         "attribute before a child", "siblings", "siblings the other way", "row as a record first",
         "row as a record second", "row as a leaf record in four", "row past the first four", "row as a matrix of its own",
         "inside a leaf matrix's row", "inside a row in any order", "too many children after a child",
         "too many children before a sibling", "overflowing name first", "overflowing name after",
         "overflowing name in a row", "overflowing name in a row past the table's end",
         "overflowing name in a section",
         "overflowing name seen last", "names seen past the table's end",
         "name first used past the table's end, then pushed out", "long names", "second root"],
)
def test_the_first_of_two_refusals_is_named(xml, message):
    assert agreed(qvxml.pack_file, xml.encode()) == (False, message, b"", [])
