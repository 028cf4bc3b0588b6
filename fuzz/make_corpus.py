"""Writes the seed corpora: small valid inputs of every kind, one per file."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from classification import CASES  # noqa: E402
from packed import (  # noqa: E402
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

PACKED = {
    "empty": Section(),
    "strings": Section([(b"x", leaf(TYPE_STRING, b"abc")), (b"y", leaf(TYPE_STRING, b"12"))]),
    "ints": Section([(b"i", leaf(TYPE_INT, w)) for w in (b"", b"\x7f", b"\x00\x80", bytes(4), bytes(8))]),
    "floats": Section([(b"f", floats(1.5, -2.0)), (b"m", floats(*range(12))), (b"e", leaf(3, b""))]),
    "special-floats": Section([(b"f", floats(float("inf"), float("nan")))]),
    "bools": Section([(b"b", leaf(TYPE_BOOL)), (b"t", leaf(TYPE_BOOL, b"\x01"))]),
    "blobs": Section([(b"b", leaf(TYPE_BLOB, bytes.fromhex("D76DF8"))), (b"e", leaf(TYPE_BLOB))]),
    "encrypted": Section([(b"s", leaf(TYPE_ENCRYPTED_BLOB, b"\x01\x02"))]),
    "nested": Section(
        [(b"a.b", Section([(b"c", Section([(b"d", leaf(TYPE_INT, b"\x01"))], own=floats(*range(12))))],
                          own=leaf(TYPE_STRING, b"true")))],
        own=leaf(TYPE_INT, b"\x05"),
    ),
    "attributes": Section([(b"e", Section([(b"<xmlattr>", Section([(b"id", leaf(TYPE_STRING, b"x"))]))]))]),
}

XML = {
    "plain": '<?xml version="1.0" encoding="utf-8"?>\n<root>\n\t<x>abc</x>\n\t<n>12</n>\n</root>\n',
    "markers": "<r><!--QV_String--><a>x<!--QV_String--></a><b>1234<!--QV_Blob--></b><c>inf nan<!--QV_Float--></c></r>",
    "matrix": "<r><m><row0>1.0 2.0 3.0</row0><row1>4 5 6</row1><row2>inf 0 0</row2><row3>1 1 1</row3></m></r>",
    "own-matrix": "<r><row0>1 2 3</row0><row1>1 2 3</row1><row2>1 2 3</row2><row3>1 2 3</row3><a/></r>",
    "attributes": "<r a='1' b=\"two\"><e id='7'>2.5</e></r>",
    "sections": "<r><s>true<!--QV_String--><c>1</c><d><e>AAEC/w==</e></d></s></r>",
    "markup": "<!DOCTYPE r [<!ENTITY x 'y'>]><?pi data?><r><![CDATA[a<b]]>&amp;&#65;<!-- c --></r>",
    "bom": "\ufeff<r> 1  2 </r>",
}


# Texts the XML writer escapes or lays out by rules of its own, for the
# engines' comparison: markup characters, quotes, blanks, references.
TEXTS = [b"it's", b'say "hi"', b"a<b>c&d", b"  ", b" ", b" x ", b"\t\n", b"a\r\nb", b"]]>", b"&#32;"]

AGREEMENT_PACKED = {
    "texts": Section([(b"v", leaf(TYPE_STRING, text)) for text in TEXTS]),
    "attribute-texts": Section([(b"e", Section([(b"<xmlattr>", Section(
        [(name, leaf(TYPE_STRING, text)) for name, text in zip((b"a", b"b", b"c", b"d", b"e"), TEXTS)]))]))]),
    "own-text-beside-child": Section([(b"e", Section([(b"c", leaf(TYPE_INT))], own=leaf(TYPE_STRING, b"  ")))]),
    "long-names": Section([(b"n" * 254, leaf(TYPE_STRING, b"'")), (b"m" * 255, leaf(TYPE_STRING))]),
}

AGREEMENT_XML = {
    "entities": "<r><a>&lt;&gt;&amp;&quot;&apos;</a><b>it's \"so\"</b><c a='&apos;' b=\"'\"/></r>",
    "blanks": "<r><a> </a><b>&#32; </b><c>\t\n</c><d>a \t\n b</d><e a=' ' b='\tx\n'/></r>",
    "cdata-blanks": "<r><a><![CDATA[  ]]></a><b> 1 <![CDATA[ 2 ]]> 3 </b><c><![CDATA[<'\">]]></c></r>",
    "references": "<r><a>&#9;x&#10;</a><b>&#x41;&#66;</b><c>&#38;&#60;</c></r>",
    "empty-and-marks": "<r><a/><b></b><c>12<!--QV_String--><d/></c><e><!--QV_Float--></e></r>",
    "long-names": f"<r {'a' * 255}='x'><{'n' * 254}/><{'m' * 255}/></r>",
}


def repeated(count, prefix, fragment, suffix):
    """The compact form of prefix + fragment * count + suffix (fuzz/FuzzInput.hpp)."""
    return b"\xff" + struct.pack("<H", count) + prefix + b"\x01" + fragment + b"\x01" + suffix


# Deep and long documents, and the constructs whose ends the nesting scan
# must find where the parser finds them.
DEEP = {
    "deep-elements": repeated(1200, b"", b"<a>", b""),
    "comment-arrow": repeated(50000, b"<r><!--><![CDATA[-->", b"<a>", b"]]></r>"),
    "comment-dash": repeated(50000, b"<r><!---><![CDATA[-->", b"<a>", b"]]></r>"),
    "pi-empty": repeated(50000, b"<r><?><!--?>", b"<a>", b"--></r>"),
    "doctype-brackets": repeated(2000, b"<!DOCTYPE r [<!x '>'>]><r>", b"<a b='>'>", b"</r>"),
    "cdata-tags": repeated(3000, b"<r><![CDATA[", b"<a>", b"]]></r>"),
    "wide": repeated(60000, b"<r>", b"<a/>", b"</r>"),
    "long-name": repeated(300, b"<", b"n", b"/>"),
}

# The reader's own branches: references of every kind and the ones the
# parser refuses, blanks collapsed and trimmed around decoded bytes,
# refusals deep inside, and line counts across decoded line feeds.
READER = {
    "references": b"<r a='&amp;&#x4a;&#74;&#1a;&lt;' b=\"&quot;&\">&#x110000;&#xFFFFFFFFFFFFFFFF41;&#;&#x;&am &</r>",
    "bad-reference": b"<r>&#65</r>",
    "bad-attribute-reference": b"<r a='&#x41'/>",
    "blanks": b"<r> a \t\n b&#32; <c/>\r\n x&#32;\n<![CDATA[ y ]]>&#9; </r>",
    "top-level": b"\xef\xbb\xbf<?xml version='1.0'?><!DOCTYPE r [[]]><![CDATA[x]]><!x><r/><!--c-->",
    "closing-tags": b"<r><a></b ><c></ c></r  >",
    "tag-ends": b"<r a = 'x' b='y'/><r ?><r/ >",
    "refused-then-deep": repeated(60, b"<r>&#x110000;", b"<a>", b""),
    "lines-then-deep": repeated(60, b"<r a='&#10;\n&lt;'>x\n\n&#10;y\n", b"\n<a>", b""),
    "entity-quote-then-deep": repeated(60, b"<r a='&quot;&#x41", b"'><a", b""),
}

# Documents with two refusals or more, which the tree engine's builder meets
# in another order than the one in which their elements end: own values
# after children, rows that turn out to be records or hold elements,
# refusals beside a wide section or one too deep.
REFUSALS = {
    "own-after-child": b"<r><s><a>y<!--QV_Float--></a>x<!--QV_Float--></s><e a='1.0e39'>x<!--QV_Blob--></e></r>",
    "rows-as-records": b"<r><m><row0>1</row0><x>y<!--QV_Float--></x></m><n><row1/><row0>x<!--QV_Float--></row0></n></r>",
    "row-holding": b"<r><m><row0><x>y<!--QV_Float--></x></row0><row1/><row2/><row3 a='1'/></m><b>x<!--QV_Blob--></b></r>",
    "matrix-text": b"<r><m><row0>1</row0><row1>x</row1><row2/><row3/>t</m></r>",
    "wide-then-refused": repeated(32000, b"<r><s>", b"<a/><a/>", b"</s><b>x<!--QV_Float--></b></r>"),
    "deep-then-refused": repeated(1004, b"", b"<a>", b"<b>x<!--QV_Float--></b>"),
    "many-attributes": repeated(40000, b"<r><e", b" a=''", b"><c>x<!--QV_Float--></c></e></r>"),
}


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def main():
    corpus = os.path.join(HERE, "corpus")
    for name, root in PACKED.items():
        for target in ("unpack", "engines"):
            write(os.path.join(corpus, target), name + ".qv", packed_file(root))
    for name, text in XML.items():
        for target in ("pack", "engines"):
            write(os.path.join(corpus, target), name + ".xml", text.encode())
    for name, root in AGREEMENT_PACKED.items():
        write(os.path.join(corpus, "engines"), name + ".qv", packed_file(root))
    for name, text in AGREEMENT_XML.items():
        write(os.path.join(corpus, "engines"), name + ".xml", text.encode())
    for name, data in DEEP.items():
        for target in ("pack", "nesting", "engines"):
            write(os.path.join(corpus, target), name + ".xml", data)
    for name, text in XML.items():
        write(os.path.join(corpus, "nesting"), name + ".xml", text.encode())
    for name, text in {**XML, **AGREEMENT_XML}.items():
        write(os.path.join(corpus, "reader"), name + ".xml", text.encode())
    for name, data in DEEP.items():
        write(os.path.join(corpus, "reader"), name + ".xml", data)
    for name, data in READER.items():
        for target in ("reader", "engines"):
            write(os.path.join(corpus, target), "reader-" + name + ".xml", data)
    for name, data in REFUSALS.items():
        for target in ("pack", "engines"):
            write(os.path.join(corpus, target), "refusal-" + name + ".xml", data)
    for number, (text, _, _) in enumerate(CASES):
        write(os.path.join(corpus, "classify"), f"case-{number:03}", text)


if __name__ == "__main__":
    main()
