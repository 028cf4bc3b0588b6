"""Which texts of an XML file will not come back as they stand once packed.

The findings compare what the module really makes of a file: the file is
packed and the packed file unpacked again, both with the module, and the
two XML trees are compared element by element. This module only reads
the trees and words the differences; it holds no rule of its own for how
a text becomes a value.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from typing import Callable, Iterator
from xml.parsers import expat

from .formats import MARKERS, PLACEHOLDER, ROWS
from .outcome import Finding, losses

# How to keep each kind of text, or what to know of it. The advice fits
# the value's type: a number whose text only is written otherwise is no
# reason to make it a string.
KEEP_TEXT = "to keep the text, add <!--QV_String--> inside the element"
KEEP_NUMBER = ("the number itself comes back the same; add <!--QV_String--> only if this is text rather than a "
               "number, which then packs as a string")
KEEP_DIGITS = ("a float keeps six decimals and 24 bits of precision, so the value changes; add <!--QV_String--> only "
               "if this is text rather than a number, which then packs as a string")
KEEP_ATTRIBUTE_NUMBER = ("the number itself comes back the same; if this is text rather than a number, keep it in "
                         "an element with <!--QV_String-->")
KEEP_ENCRYPTED = "pack the original packed file instead, or put the section's real value in place of the text"
KEEP_WHITESPACE = "a CDATA section keeps it (<![CDATA[...]]>)"
KEEP_MIXED = "to keep it as one text, escape the markup (&lt;code&gt;) or put the content in a CDATA section"
KEEP_ATTRIBUTE = "an attribute cannot carry <!--QV_String-->; keep such a value in an element"
KEEP_UTF8 = "save the file as UTF-8"
KEEP_ROOT = "name it <{0}>, as unpack does"
KEEP_TOP = "move it inside the root element or remove it"
KEEP_COMMENT = ("the packer keeps only the comments <!--QV_String-->, <!--QV_Blob--> and <!--QV_Float-->; what "
                "must stay needs an element of its own")
BYTES_ONLY = ("its bytes do not come back, though every text does: a float needs more digits than the six "
              "decimals of its text, or values or names are stored otherwise than the packer stores them")

# How the unpacker writes floats and integers: enough to word a finding.
FLOAT_TEXT = re.compile(r"-?(\d+\.\d{6}|inf|nan.*)")
INTEGER_TEXT = re.compile(r"-?\d+")
NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
DECLARED = re.compile(rb"(\xef\xbb\xbf)?<\?xml[^>]*?encoding\s*=\s*[\"']([A-Za-z0-9._-]+)")
# The blanks of XML, which the packer trims and collapses; other white
# space is text to it.
BLANKS = " \t\r\n"


@dataclass
class Element:
    name: str
    line: int
    attributes: dict[str, str]
    runs: list[list[str]] = field(default_factory=lambda: [[]])  # texts between child nodes
    children: list[Element] = field(default_factory=list)
    comments: list[tuple[int, str]] = field(default_factory=list)  # (line, text) of each

    def contents(self) -> list[str]:
        """The texts around its child nodes that hold more than blanks."""
        return [text.strip(BLANKS) for text in map("".join, self.runs) if text.strip(BLANKS)]

    def text(self) -> str:
        """Its text as written, or without the layout around child nodes."""
        if not self.children and not self.comments:
            return "".join(self.runs[0])
        return "".join(self.contents())


def quote(text: str) -> str:
    return json.dumps(text if len(text) <= 60 else text[:57] + "...", ensure_ascii=False)


def encoding_for(data: bytes) -> str:
    """UTF-8 when the bytes are, else Latin-1, which keeps every byte: the
    packer reads bytes and does not follow the declared encoding."""
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return "iso-8859-1"
    return "utf-8"


def read_tree(data: bytes, encoding: str) -> Element:
    """The root element; raises expat.ExpatError."""
    parser = expat.ParserCreate(encoding=encoding)
    parser.buffer_text = True
    top = Element("", 0, {})
    stack = [top]

    def start(name: str, attributes: dict[str, str]) -> None:
        element = Element(name, parser.CurrentLineNumber, attributes)
        stack[-1].children.append(element)
        stack.append(element)

    def end(name: str) -> None:
        stack.pop()
        stack[-1].runs.append([])

    def comment(text: str) -> None:
        stack[-1].comments.append((parser.CurrentLineNumber, text))
        stack[-1].runs.append([])

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CommentHandler = comment
    parser.CharacterDataHandler = lambda text: stack[-1].runs[-1].append(text)
    parser.Parse(data, True)
    return top.children[0]


def numbered(children: list[Element], path: str) -> Iterator[tuple[str, Element]]:
    """Each child with its path: a repeated name gets its number, [2] on."""
    seen: dict[str, int] = {}
    for child in children:
        seen[child.name] = seen.get(child.name, 0) + 1
        yield f"{path}/{child.name}" + (f"[{seen[child.name]}]" if seen[child.name] > 1 else ""), child


def comes_back_as_matrix(mine: Element, back: Element) -> bool:
    return tuple(child.name for child in back.children) == ROWS and not mine.children


def compare(mine: Element, back: Element) -> list[Finding]:
    """Every difference between an element tree and what came back, in
    document order; paths use the names of `mine`."""
    findings = root_findings(mine, back)
    pending = [(mine.name, mine, back)]
    while pending:
        path, left, right = pending.pop()
        findings += element_findings(path, left, right)
        if not comes_back_as_matrix(left, right):
            pairs, unpaired = paired_children(path, left, right)
            findings += unpaired
            pending += reversed(pairs)
    return findings


def root_findings(mine: Element, back: Element) -> list[Finding]:
    """The root element's name, which a packed file does not store."""
    if mine.name == back.name:
        return []
    return [Finding(f"the root element's name is not stored: it comes back as <{back.name}>", mine.name, mine.line,
                    KEEP_ROOT.format(back.name))]


def paired_children(path: str, mine: Element, back: Element) -> tuple[list[tuple[str, Element, Element]],
                                                                       list[Finding]]:
    """The children of both by path, and what stands in only one of them."""
    returned = dict(numbered(back.children, path))
    pairs, findings = [], []
    for child_path, child in numbered(mine.children, path):
        if child_path in returned:
            pairs.append((child_path, child, returned.pop(child_path)))
        else:
            findings.append(Finding("the element is not written to the packed file", child_path, child.line))
    findings += [Finding(f"the packed file gives it an element {extra.name} that the XML does not have",
                         path, mine.line) for extra in returned.values()]
    return pairs, findings


def element_findings(path: str, mine: Element, back: Element) -> list[Finding]:
    findings = attribute_findings(path, mine, back)
    returned = " ".join(row.text() for row in back.children) if comes_back_as_matrix(mine, back) else back.text()
    if mine.children or mine.comments:
        # Beside child nodes, the blanks at the ends of a text are layout:
        # in what came back too, where the text may stand alone.
        returned = returned.strip(BLANKS)
    contents = mine.contents()
    if len(contents) > 1:
        texts = ", ".join(map(quote, contents))
        findings.append(Finding(f"mixed content: its texts {texts} are joined into {quote(returned)}",
                                path, mine.line, KEEP_MIXED))
    elif mine.text() != returned:
        findings.append(text_finding(mine.text(), returned, path, mine.line))
    return findings + comment_findings(path, mine)


def comment_findings(path: str, mine: Element) -> list[Finding]:
    """The comments of an element that are not markers, which the packer
    does not store."""
    return [Finding(f"a comment is not stored: {quote(text.strip())}", path, line, KEEP_COMMENT)
            for line, text in mine.comments if text not in MARKERS]


def attribute_findings(path: str, mine: Element, back: Element) -> list[Finding]:
    findings = []
    for name, value in mine.attributes.items():
        if name not in back.attributes:
            findings.append(Finding(f"the attribute {name} is lost", path, mine.line))
        elif back.attributes[name] != value:
            same = same_numbers(value, back.attributes[name])
            findings.append(Finding(f"the attribute {name}={quote(value)} comes back as "
                                    f"{quote(back.attributes[name])}", path, mine.line,
                                    KEEP_ATTRIBUTE_NUMBER if same else KEEP_ATTRIBUTE, information=same))
    return findings


def same_numbers(text: str, back: str) -> bool:
    """Whether a text of numbers comes back as the same numbers, written
    otherwise: `2.5` as `2.500000`, `007` as `7`."""
    words, returned = text.split(), back.split()
    if not words or len(words) != len(returned) or not all(NUMBER.fullmatch(word) for word in words):
        return False
    if INTEGER_TEXT.fullmatch(back):
        return int(text) == int(back) if INTEGER_TEXT.fullmatch(text.strip().lstrip("+")) else False
    return all(float(word) == float(again) for word, again in zip(words, returned))


def collapsed(text: str) -> str:
    """The text with its blanks trimmed and each run of them one space."""
    return " ".join(word for word in re.split("[ \t\r\n]+", text) if word)


def is_number_text(back: str) -> bool:
    """Whether the unpacker wrote an integer or a float list."""
    return bool(INTEGER_TEXT.fullmatch(back)) or bool(back) and all(FLOAT_TEXT.fullmatch(word) for word in back.split())


def text_finding(text: str, back: str, path: str, line: int) -> Finding:
    # A number comes back the same whatever blanks stand around its words.
    if collapsed(text) == back and not (is_number_text(back) and same_numbers(text, back)):
        return Finding(f"{quote(text)} loses whitespace: it packs as {quote(back)}", path, line, KEEP_WHITESPACE)
    words = text.split()
    keep, same = KEEP_TEXT, False
    if back and all(FLOAT_TEXT.fullmatch(word) for word in back.split()):
        if words and all(NUMBER.fullmatch(word) for word in words):
            problem = f"{quote(text)} packs as a float with six decimals and comes back as {quote(back)}"
            same = same_numbers(text, back)
            keep = KEEP_NUMBER if same else KEEP_DIGITS
        else:
            problem = f"{quote(text)} reads as a number but holds more: it packs as {quote(back)} and the rest is lost"
    elif INTEGER_TEXT.fullmatch(back):
        problem = f"{quote(text)} packs as an integer and comes back as {quote(back)}"
        same = same_numbers(text, back)
        keep = KEEP_NUMBER if same else KEEP_TEXT
    else:
        problem = f"{quote(text)} comes back as {quote(back)}"
    # A number only written otherwise comes back as the same value and type.
    return Finding(problem, path, line, keep, information=same)


def value_findings(data: bytes, back: bytes) -> list[Finding]:
    """What changes between an XML file and the unpacking of its packed form."""
    encoding = encoding_for(data)
    try:
        mine = read_tree(data, encoding)
    except expat.ExpatError as error:
        return [Finding(f"other XML readers refuse it ({expat.ErrorString(error.code)}, column {error.offset + 1}), "
                        "so its values cannot be checked", None, error.lineno)]
    try:
        returned = read_tree(back, encoding)
    except expat.ExpatError as error:
        return [Finding(f"it unpacks again into XML that other readers refuse ({expat.ErrorString(error.code)})")]
    return compare(mine, returned)


def encoding_findings(data: bytes) -> list[Finding]:
    if encoding_for(data) == "utf-8":
        return []
    lines = [number for number, line in enumerate(data.split(b"\n"), 1) if encoding_for(line) != "utf-8"]
    declared = DECLARED.match(data)
    said = f" (the file declares {declared[2].decode()})" if declared else ""
    count = f"{len(lines)} lines" if len(lines) > 1 else "1 line"
    return [Finding(f"bytes that are not UTF-8 on {count}{said}: they are packed as they stand, "
                    "and the XML unpacked from the packed file declares utf-8", None, lines[0], KEEP_UTF8)]


def packed_findings(xml: bytes, back: bytes, encrypted: bool) -> list[Finding]:
    """What of a packed file does not survive its XML form, given its XML
    form and the unpacking of that packed again."""
    findings = [finding._replace(line=None, keep=None) for finding in value_findings(xml, back)]
    if encrypted:
        root = read_tree(xml, encoding_for(xml))
        findings += [Finding("an encrypted section, which unpacks as a placeholder", path)
                     for path, element in elements(root) if element.text() == PLACEHOLDER]
    return findings if losses(findings) else findings + [Finding(BYTES_ONLY)]


def elements(root: Element) -> Iterator[tuple[str, Element]]:
    pending = [(root.name, root)]
    while pending:
        path, element = pending.pop()
        yield path, element
        pending += reversed(list(numbered(element.children, path)))


# A refused file: why, with the line.


@dataclass(frozen=True)
class TopNode:
    kind: str
    line: int
    probe: bytes  # a small document with only this node beside an empty root


def line_at(data: bytes, offset: int) -> int:
    return data.count(b"\n", 0, max(offset, 0)) + 1


def declaration(data: bytes) -> bytes:
    start = 3 if data.startswith(b"\xef\xbb\xbf") else 0
    return data[: data.index(b"?>") + 2] if data.startswith(b"<?xml", start) else b""


class TopLevel:
    """The nodes beside the root element, or the error that stops a reader."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.nodes: list[TopNode] = []
        self.depth = 0
        self.seen_root = False
        self.parser = expat.ParserCreate(encoding=encoding_for(data))
        self.parser.StartElementHandler = self.start
        self.parser.EndElementHandler = self.end
        self.parser.CommentHandler = lambda text: self.node("a comment", b"-->")
        self.parser.ProcessingInstructionHandler = lambda target, text: self.node("a processing instruction", b"?>")
        self.parser.EndDoctypeDeclHandler = self.doctype
        self.error: expat.ExpatError | None = None
        try:
            self.parser.Parse(data, True)
        except expat.ExpatError as error:
            self.error = error

    def start(self, name: str, attributes: dict[str, str]) -> None:
        self.depth += 1
        self.seen_root = True

    def end(self, name: str) -> None:
        self.depth -= 1

    def node(self, kind: str, closing: bytes) -> None:
        if self.depth == 0:
            start = self.parser.CurrentByteIndex
            self.add(kind, start, self.data.index(closing, start) + len(closing))

    def doctype(self) -> None:
        end = self.parser.CurrentByteIndex + 1
        self.add("a DOCTYPE", self.data.rfind(b"<!DOCTYPE", 0, end), end)

    def add(self, kind: str, start: int, end: int) -> None:
        text, root = self.data[start:end], b"<r/>"
        probe = declaration(self.data) + (root + text if self.seen_root else text + root)
        self.nodes.append(TopNode(kind, line_at(self.data, start), probe))


def reader_error(top: TopLevel, error: expat.ExpatError) -> str:
    reason = expat.ErrorString(error.code)
    if reason == expat.errors.XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
        return "a second element or text after the root element"
    if reason == expat.errors.XML_ERROR_NO_ELEMENTS:
        return "the file ends inside the root element" if top.seen_root else "no root element"
    return reason


def refusal_findings(data: bytes, message: str, packs: Callable[[bytes], bool]) -> list[Finding]:
    """Why the packer refused `data` with `message`; `packs` tells whether
    the packer takes a small document."""
    top = TopLevel(data)
    if top.error:
        error = top.error
        return [Finding(f"{reader_error(top, error)} (column {error.offset + 1}); the packer says: {message}", None,
                        error.lineno)]
    found = [Finding(f"{node.kind} at the top level: the packer takes exactly one top-level node ({message})",
                     None, node.line, KEEP_TOP) for node in top.nodes if not packs(node.probe)]
    return found or [Finding(f"the packer refuses it: {message}")]
