"""Unpacks a packed file to XML text in plain Python, as a user without the
module would: the baseline that bench.py measures unpack_file against.

It writes the same text as unpack_file for the files the benchmark
generates (sections, strings, integers, floats, booleans and blobs, with
their marks and matrix rows), and checks only what it needs to read them.
    python plain.py SOURCE DESTINATION
"""

import base64
import re
import struct
import sys

TYPE_SECTION, TYPE_STRING, TYPE_INT, TYPE_FLOAT, TYPE_BOOL, TYPE_BLOB, TYPE_ENCRYPTED_BLOB = range(7)
INTEGER_FORMATS = {0: None, 1: "<b", 2: "<h", 4: "<i", 8: "<q"}
ESCAPES = str.maketrans({"<": "&lt;", ">": "&gt;", "&": "&amp;", '"': "&quot;", "'": "&apos;"})

# The text rule, which decides whether a string needs its QV_String mark.
FLOAT_START = re.compile(r"\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?(?![eE])")
INTEGER = re.compile(r"\s*[+-]?\d+\Z")
BASE64 = re.compile(r"([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}[AQgw]==|[A-Za-z0-9+/]{3}[AEIMQUYcgkosw048]=)?\Z")


def text_type(text):
    if not text:
        return TYPE_STRING
    if "." in text and "f" not in text and FLOAT_START.match(text):
        return TYPE_FLOAT
    if INTEGER.match(text) and len(text.strip().lstrip("+-")) <= 19:
        return TYPE_INT
    if text in ("true", "false"):
        return TYPE_BOOL
    return TYPE_BLOB if len(text) % 4 == 0 and BASE64.match(text) else TYPE_STRING


def escaped(text):
    if text.strip(" ") == "":
        return "&#32;" + text[1:]
    return text.translate(ESCAPES)


def float_texts(payload):
    return ["%f" % value for value in struct.unpack(f"<{len(payload) // 4}f", payload)]


def leaf_value(kind, payload):
    """The text, the mark and the matrix rows of a value."""
    if kind == TYPE_STRING:
        text = payload.decode("utf-8", "surrogateescape")
        return escaped(text) if text else "", "QV_String" if text_type(text) != TYPE_STRING else None, None
    if kind == TYPE_INT:
        fmt = INTEGER_FORMATS[len(payload)]
        return str(struct.unpack(fmt, payload)[0] if fmt else 0), None, None
    if kind == TYPE_FLOAT:
        texts = float_texts(payload)
        if len(texts) == 12:
            return "", None, [" ".join(texts[row * 3:row * 3 + 3]) for row in range(4)]
        finite = all(text not in ("inf", "-inf", "nan") for text in texts)
        return " ".join(texts), None if texts and finite else "QV_Float", None
    if kind == TYPE_BOOL:
        return "true" if payload else "false", None, None
    if kind == TYPE_BLOB:
        text = base64.b64encode(payload).decode("ascii")
        return text, "QV_Blob" if text_type(text) in (TYPE_INT, TYPE_BOOL) or not text else None, None
    print("unsupported section TYPE_ENCRYPTED_BLOB!", file=sys.stderr)
    return "TYPE_ENCRYPTED_BLOB is (yet) unsupported!", None, None


class Unpacker:
    def __init__(self, data):
        if data[:5] != b"\x45\x4e\xa1\x62\x00":
            raise ValueError("not a packed file")
        self.data = data
        self.names = []
        position = 5
        while data[position] != 0:
            end = data.index(b"\0", position)
            self.names.append(data[position:end].decode("utf-8", "surrogateescape"))
            position = end + 1
        self.start = position + 1
        self.out = []

    def write(self):
        self.out.append('<?xml version="1.0" encoding="utf-8"?>\n')
        self.element("root", self.start, 0)
        return "".join(self.out)

    def element(self, name, position, level):
        """Writes the element whose node record is at `position`; returns
        where the record ends."""
        data = self.data
        count, own = struct.unpack_from("<HI", data, position)
        children = [struct.unpack_from("<HI", data, position + 6 + 6 * i) for i in range(count)]
        area = position + 6 + 6 * count
        previous = area + (own & 0x0FFFFFFF)
        text, mark, rows = leaf_value(own >> 28, data[area:previous])
        indent = "\t" * level
        if not children and mark is None and rows is None:
            self.out.append(f"{indent}<{name}>{text}</{name}>\n" if text else f"{indent}<{name}/>\n")
            return previous
        inner = indent + "\t"
        self.out.append(f"{indent}<{name}>\n")
        if text:
            self.out.append(f"{inner}{text}\n")
        self.value_children(inner, mark, rows)
        for index, descriptor in children:
            end = area + (descriptor & 0x0FFFFFFF)
            kind = descriptor >> 28
            if kind == TYPE_SECTION:
                self.element(self.names[index], previous, level + 1)
            else:
                self.leaf(self.names[index], kind, data[previous:end], level + 1)
            previous = end
        self.out.append(f"{indent}</{name}>\n")
        return previous

    def leaf(self, name, kind, payload, level):
        text, mark, rows = leaf_value(kind, payload)
        indent = "\t" * level
        if mark is None and rows is None:
            self.out.append(f"{indent}<{name}>{text}</{name}>\n" if text else f"{indent}<{name}/>\n")
            return
        self.out.append(f"{indent}<{name}>\n")
        if text:
            self.out.append(f"{indent}\t{text}\n")
        self.value_children(indent + "\t", mark, rows)
        self.out.append(f"{indent}</{name}>\n")

    def value_children(self, indent, mark, rows):
        if mark is not None:
            self.out.append(f"{indent}<!--{mark}-->\n")
        for row, text in enumerate(rows or ()):
            self.out.append(f"{indent}<row{row}>{text}</row{row}>\n")


def unpack_file(source, destination):
    with open(source, "rb") as packed:
        text = Unpacker(packed.read()).write()
    with open(destination, "w", encoding="utf-8", errors="surrogateescape", newline="\n") as xml:
        xml.write(text)


if __name__ == "__main__":
    sys.setrecursionlimit(10_000)
    unpack_file(sys.argv[1], sys.argv[2])
