"""Writes the seed corpora: small valid inputs of every kind, one per file.

With --large FOLDER, writes instead the documents of the sizes the limits
are about (up to a few megabytes, so they are made at run time and not
kept): nesting around the depth limit and far past it, names around their
longest, counts of names, children and attributes around 65,535, texts,
CDATA, blobs, comments and sections around 64 KiB, 512 KiB and 1 MiB (the
chunks the streaming pack stores sections in), and long matrix rows; and
packed files with values and sections of those sizes.
"""

import argparse
import base64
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
    deep_file,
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
    # What unpacking notes, and what packing over a previous file pairs:
    # repeated names holding encrypted sections, a placeholder, a section
    # without children, a string the XML reader collapses; many children
    # of one name.
    "repeated-names": Section([
        *[(b"item", Section([(b"name", leaf(TYPE_STRING, name)), (b"s", leaf(TYPE_ENCRYPTED_BLOB, name))]))
          for name in (b"a", b"b")],
        (b"key", leaf(TYPE_STRING, b"TYPE_ENCRYPTED_BLOB is (yet) unsupported!")), (b"e", Section()),
        (b"w", leaf(TYPE_STRING, b" two  blanks\x07"))]),
    "wide-one-name": Section([(b"v", leaf(TYPE_INT, bytes([i % 256]))) for i in range(5000)]),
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
    # Names and blanks between tags are scanned sixteen bytes at a time.
    "name-lengths": b"<r>" + b"".join(b"<" + b"n" * k + b"\x01" + b"m" * (k % 5) + b"\t a='1'/><" + b"o" * k + b">x</" +
                                      b"o" * k + b"\n>" for k in range(1, 40)) + b"</r>",
    "blank-runs": b"<r>" + b"".join(b" \t\n\r" * (k // 4) + b"\t" * k + b"<a>x</a\t" + b" " * k + b">" for k in range(40)) +
                  b"</r>",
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


KIB = 1 << 10
MIB = 1 << 20
# Around each size, so that headers and terminators fall on either side.
SPREAD = (-17, -1, 0, 1, 17)


def balanced(depth, open_tag=b"<a>", inner=b"x", close_tag=b"</a>"):
    return open_tag * depth + inner + close_tag * depth


def deep_documents():
    # The root and 1,000 levels of sections below it; 1,003 levels of XML.
    for depth in (999, 1000, 1001, 1002, 1003, 1004):
        yield f"deep-{depth}", balanced(depth)
        yield f"deep-attributes-{depth}", balanced(depth, b"<a b='1'>", b"", b"</a>")
        yield f"deep-texts-{depth}", balanced(depth, b"<a> t", b"1 2", b"</a>\n")
    for depth in (20000, 60000):
        yield f"deep-{depth}", balanced(depth)
        # Closing tags are not checked against their elements.
        yield f"deep-mismatched-{depth}", balanced(depth, b"<a>", b"", b"</b>")
        yield f"deep-unclosed-{depth}", b"<r>" + b"\n<a>" * depth


def short_names(count):
    """`count` distinct names of three letters."""
    letters = [bytes([c]) for c in b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"]
    return [a + b + c for a in letters for b in letters for c in letters][:count]


def name_documents():
    for length in (254, 255, 256):
        name = b"n" * length
        yield f"name-{length}", b"<r><" + name + b">1</" + name + b"></r>"
        yield f"attribute-name-{length}", b"<r><e " + name + b"='v'/></r>"
    for count in (65534, 65535, 65536, 65537):
        yield f"distinct-names-{count}", b"<r>" + b"".join(b"<%s/>" % name for name in short_names(count)) + b"</r>"
        # Names under two parents, so that the string table fills before
        # a section holds too many children: p, q and the rest (the root
        # is not named in the table).
        names = short_names(count - 2)
        yield f"table-names-{count}", (b"<r><p>" + b"".join(b"<%s/>" % n for n in names[: len(names) // 2])
                                       + b"</p><q>" + b"".join(b"<%s/>" % n for n in names[len(names) // 2:])
                                       + b"</q></r>")
        yield f"children-{count}", b"<r>" + b"<a/>" * count + b"</r>"
        yield f"attributes-{count}", b"<r><e" + b" a='1'" * count + b"/></r>"


def sized(size, unit):
    """`unit` repeated and cut to `size` bytes."""
    return (unit * (size // len(unit) + 1))[:size]


def text_documents(size):
    yield "text", b"<r><v>" + sized(size, b"abcdefgh") + b"</v></r>"
    yield "string", b"<r><v>" + sized(size, b"1") + b"<!--QV_String--></v></r>"
    yield "cdata", b"<r><v><![CDATA[" + sized(size, b"<&]>") + b"]]></v></r>"
    yield "entities", b"<r><v>" + sized(size - 1000, b"a") + b"&amp;&#x3c;" * 500 + b"</v></r>"
    yield "blanks", b"<r><v>a" + b" " * size + b"b</v></r>"
    yield "blob", b"<r><v>" + base64.b64encode(sized(size, b"\x00\xff\x10")) + b"<!--QV_Blob--></v></r>"
    yield "comment", b"<r><!--" + sized(size, b"c") + b"--><v/></r>"
    yield "attribute", b"<r><e v='" + sized(size, b"q") + b"'/></r>"
    yield "pi-doctype", (b"\xef\xbb\xbf<?xml version='1.0'?><!DOCTYPE r [" + sized(size // 2, b"<!x>")
                         + b"]><?p " + sized(size - size // 2, b"?") + b"?><r>1</r>")


def section_documents(size):
    half = size // 2
    value = sized(half, b"v")
    # One section holding values of the size in all; sections that fill a
    # chunk and spill over; a section of the size nested in others.
    yield "section", b"<r><s><a>" + value + b"</a><b>" + sized(size - half, b"w") + b"</b></s><t>1</t></r>"
    yield "sections", b"<r>" + b"".join(b"<s%d><a>" % i + sized(size // 3, b"x") + b"</a></s%d>" % i
                                        for i in range(4)) + b"</r>"
    yield "nested-section", b"<r><p><q><s><a>" + sized(size, b"y") + b"</a></s><b>2</b></q></p></r>"


def matrix_document(size):
    row = sized(size // 4, b"1.5 -2 ").strip()
    return b"<r><m>" + b"".join(b"<row%d>" % i + row + b"</row%d>" % i for i in range(4)) + b"</m></r>"


def marked(size):
    """A string value of `size` bytes in the packed file."""
    return b"1" * size + b"<!--QV_String-->"


def chunk_documents():
    # A section's header is 6 bytes and each child record 6 more. Values of
    # half a chunk, which stay in the shared chunk, and a byte more; two
    # sections that fill a chunk to its last byte, or one byte more; a head
    # (with its own text) of half a chunk, or a byte more.
    half = 512 * KIB
    for size in (half, half + 1):
        yield f"chunk-value-{size}", b"<r><v>" + marked(size) + b"</v></r>"
    for size in (half - 25, half - 24, half - 23):
        yield f"chunk-filled-{size}", (b"<r><s><a>" + marked(half) + b"</a></s><t><a>" + marked(size)
                                       + b"</a></t></r>")
    for size in (half - 13, half - 12, half - 11):
        yield f"chunk-head-{size}", b"<r><s>" + marked(size) + b"<c>1</c></s></r>"


def size_documents():
    yield from chunk_documents()
    for boundary in (64 * KIB, 512 * KIB, MIB):
        for delta in SPREAD:
            size = boundary + delta
            for kind, data in text_documents(size):
                yield f"{kind}-{size}", data
            for kind, data in section_documents(size):
                yield f"{kind}-{size}", data
            yield f"matrix-{size}", matrix_document(size)


def large_documents():
    yield from deep_documents()
    yield from name_documents()
    yield from size_documents()


def large_packed_files():
    """Packed files with values and sections of the same sizes, for unpacking."""
    for boundary in (64 * KIB, 512 * KIB, MIB):
        for size in (boundary - 1, boundary, boundary + 1):
            yield f"string-{size}", packed_file(Section([(b"v", leaf(TYPE_STRING, sized(size, b"a<'")))]))
            yield f"blob-{size}", packed_file(Section([(b"v", leaf(TYPE_BLOB, sized(size, b"\x00\xff")))]))
            yield f"section-{size}", packed_file(Section(
                [(b"s", Section([(b"a", leaf(TYPE_STRING, sized(size // 2, b"x"))), (b"b", leaf(TYPE_INT, b"\x01"))],
                                own=leaf(TYPE_STRING, sized(size - size // 2, b"y"))))]))
            yield f"floats-{size}", packed_file(Section([(b"m", floats(*range(size // 4)))]))


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def write_large(folder):
    for name, data in large_documents():
        write(folder, name + ".xml", data)
    for name, data in large_packed_files():
        write(folder, name + ".qv", data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--large", metavar="FOLDER", help="write the large documents to FOLDER instead")
    large = parser.parse_args().large
    if large:
        return write_large(large)
    corpus = os.path.join(HERE, "corpus")
    for name, root in PACKED.items():
        for target in ("unpack", "engines"):
            write(os.path.join(corpus, target), name + ".qv", packed_file(root))
    # Sections nested to the format's limit, for the walks over places.
    write(os.path.join(corpus, "unpack"), "deep-sections.qv", deep_file(1000))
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
