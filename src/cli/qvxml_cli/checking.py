"""What `check` and `pack --strict` do in a worker: convert with the
module itself, and let `xmlcheck` word what does not come back."""

from __future__ import annotations

import mmap
from typing import Callable, Optional, Protocol
from xml.parsers import expat

from . import notes, xmlcheck
from .formats import PLACEHOLDER
from .outcome import ConversionError, Direction, Finding, MalformedXml, Status, TypesChanged, shown

PLACEHOLDER_BYTES = PLACEHOLDER.encode()
Data = bytes | mmap.mmap


class Converter(Protocol):
    def call(self, command: Direction, source: str, destination: str, previous: Optional[str] = None,
             keep_types: bool = False, noted: Optional[list[notes.Note]] = None) -> list[str]: ...

    def scratch_file(self, name: str) -> str: ...


def read(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read()


def placeholders(data: Data) -> list[tuple[str, int]]:
    """(element path, line) of each element whose text is the placeholder
    of an encrypted section."""
    if data.find(PLACEHOLDER_BYTES) < 0:
        return []
    try:
        root = xmlcheck.read_tree(bytes(data), xmlcheck.encoding_for(bytes(data)))
    except expat.ExpatError:
        return []
    return [(path, element.line) for path, element in xmlcheck.elements(root) if element.text() == PLACEHOLDER]


def placeholder_findings(data: Data) -> list[Finding]:
    return [Finding("holds the placeholder of an encrypted section, whose data did not survive unpacking: it packs "
                    "as that text", path, line, xmlcheck.KEEP_ENCRYPTED) for path, line in placeholders(data)]


def located(error: ConversionError, data: Data) -> str:
    """The failure's message, with where an XML reader finds the document
    malformed when the packer refused it as such."""
    message = str(error)
    if not isinstance(error, MalformedXml):
        return message
    top = xmlcheck.TopLevel(bytes(data))
    if not top.error:
        return message
    found = top.error
    return f"{message}: {xmlcheck.reader_error(top, found)} at line {found.lineno}, column {found.offset + 1}"


def type_findings(changes: list[notes.Change], data: Data, previous: str) -> list[Finding]:
    """A finding for each value whose type would change from the one its
    place holds in the packed file `previous`, at its element's line."""
    text = bytes(data)
    try:
        root = xmlcheck.read_tree(text, xmlcheck.encoding_for(text))
    except expat.ExpatError:
        root = xmlcheck.Element("root", 0, {})
    elements = dict(xmlcheck.elements(root))
    found = []
    for place, old, new in changes:
        path, where = notes.xml_place(place, root.name)
        element = elements.get(path)
        value = element.text() if element and path == where else ""
        problem = f"its value would pack as {notes.article(new)}, where {shown(previous)} holds {notes.article(old)}"
        found.append(Finding(problem, where, element.line if element else None, notes.type_advice(old, new, value)))
    return found


def packed_over(converter: Converter, source: str, text: bytes, packed: str, previous: Optional[str],
                noted: list[notes.Note]) -> list[Finding]:
    """Packs `source`, whose bytes are `text`, into `packed`, and the values
    whose type would change from those of `previous`, the packed file it
    pairs with."""
    if previous is None:
        converter.call("pack", source, packed, noted=noted)
        return []
    try:
        converter.call("pack", source, packed, previous, keep_types=True, noted=noted)
    except TypesChanged as changed:
        converter.call("pack", source, packed, previous, noted=noted)
        return type_findings(changed.changes, text, previous)
    return []


def uncarried(placeholders: list[Finding], noted: list[notes.Note], text: bytes) -> list[Finding]:
    """The placeholder findings but those whose placeholder packed as the
    encrypted section of the previous packed file."""
    places = [path for kind, path in noted if kind == "carried" and path]
    if not places:
        return placeholders
    root = xmlcheck.read_tree(text, xmlcheck.encoding_for(text)).name
    kept = {notes.xml_place(place, root)[1] for place in places}
    return [finding for finding in placeholders if finding.element not in kept]


def xml_findings(converter: Converter, source: str, data: Data,
                 previous: Optional[str] = None) -> tuple[str | None, list[Finding]]:
    """Packs `source` into scratch and says what does not come back: the
    packer's refusal (with where), or the findings; with `previous`, the
    packed file the XML pairs with, also the values whose type would
    change from its."""
    text = bytes(data)
    findings = xmlcheck.encoding_findings(text)
    packed = converter.scratch_file("packed")
    noted: list[notes.Note] = []
    try:
        changes = packed_over(converter, source, text, packed, previous, noted)
    except ConversionError as error:
        message = str(error)
        findings += placeholder_findings(text) + xmlcheck.refusal_findings(text, message, packs(converter))
        return located(error, text), findings
    findings += uncarried(placeholder_findings(text), noted, text) + changes
    back = converter.scratch_file("back")
    converter.call("unpack", packed, back)
    returned = read(back)
    # XML that comes back byte for byte, as unpack's own does, loses nothing.
    return None, findings + ([] if returned == text else xmlcheck.value_findings(text, returned))


def packs(converter: Converter) -> Callable[[bytes], bool]:
    def probe(document: bytes) -> bool:
        name = converter.scratch_file("probe.xml")
        with open(name, "wb") as file:
            file.write(document)
        try:
            converter.call("pack", name, converter.scratch_file("probe.qv"))
        except ConversionError:
            return False
        return True

    return probe


def packed_outcome(converter: Converter, source: str) -> tuple[Status, list[str], list[Finding]]:
    """Unpacks a packed file, packs its XML again and compares the bytes."""
    xml, again, back = (converter.scratch_file(name) for name in ("xml", "again", "back"))
    noted: list[notes.Note] = []
    converter.call("unpack", source, xml, noted=noted)
    empty = [Finding(EMPTY_SECTION, path) for kind, path in noted if kind == "empty_section"]
    foreign = foreign_findings(noted)
    try:
        converter.call("pack", xml, again)
    except ConversionError as error:
        return "findings", [], [Finding(f"its XML form does not pack again: {error}")] + empty + foreign
    if read(again) == read(source):
        return "ok", [], foreign
    converter.call("unpack", again, back)
    encrypted = any(kind == "encrypted" for kind, _ in noted)
    found = xmlcheck.packed_findings(read(xml), read(back), encrypted)
    # Sections without children are what changes the bytes, where no text does.
    if empty and found == [Finding(xmlcheck.BYTES_ONLY)]:
        found = []
    return "findings", [], found + empty + foreign


EMPTY_SECTION = "a section without children: its element packs back as a value, not a section"
# What unpacking notes of values that come back, but whose XML other XML
# tools refuse.
FOREIGN = {"xml_text": "a string holding control characters or bytes that are not UTF-8, which other XML tools refuse",
           "xml_name": "a name that is not an XML name, which other XML tools refuse"}


def foreign_findings(noted: list[notes.Note]) -> list[Finding]:
    """Notes, for information: the file comes back, but its XML is not XML
    that every tool reads."""
    return [Finding(FOREIGN[kind], path, information=True) for kind, path in noted if kind in FOREIGN]

