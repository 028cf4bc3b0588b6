"""What `check` and `pack --strict` do in a worker: convert with the
module itself, and let `xmlcheck` word what does not come back."""

from __future__ import annotations

import mmap
from typing import Callable, Protocol
from xml.parsers import expat

from . import xmlcheck
from .formats import PLACEHOLDER
from .outcome import ConversionError, Direction, Finding, Status

PLACEHOLDER_BYTES = PLACEHOLDER.encode()
Data = bytes | mmap.mmap


class Converter(Protocol):
    def call(self, command: Direction, source: str, destination: str) -> list[str]: ...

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


def placeholder_warning(found: list[tuple[str, int]]) -> str:
    paths = ", ".join(path for path, _ in found[:5]) + (", ..." if len(found) > 5 else "")
    holds = "1 element holds" if len(found) == 1 else f"{len(found)} elements hold"
    return (f"{holds} the placeholder of an encrypted section, whose data did not survive unpacking ({paths}); "
            "it packs as that text")


def placeholder_findings(data: Data) -> list[Finding]:
    return [Finding("holds the placeholder of an encrypted section, whose data did not survive unpacking: it packs "
                    "as that text", path, line, xmlcheck.KEEP_ENCRYPTED) for path, line in placeholders(data)]


def located(message: str, data: Data) -> str:
    """The packer's message, with where an XML reader finds the document
    malformed."""
    if not message.startswith("XML parsing error"):
        return message
    top = xmlcheck.TopLevel(bytes(data))
    if not top.error:
        return message
    error = top.error
    return f"{message}: {xmlcheck.reader_error(top, error)} at line {error.lineno}, column {error.offset + 1}"


def xml_findings(converter: Converter, source: str, data: Data) -> tuple[str | None, list[Finding]]:
    """Packs `source` into scratch and says what does not come back: the
    packer's refusal (with where), or the findings."""
    text = bytes(data)
    findings = xmlcheck.encoding_findings(text) + placeholder_findings(text)
    packed = converter.scratch_file("packed")
    try:
        converter.call("pack", source, packed)
    except ConversionError as error:
        message = str(error)
        return located(message, text), findings + xmlcheck.refusal_findings(text, message, packs(converter))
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
    warnings = converter.call("unpack", source, xml)
    try:
        converter.call("pack", xml, again)
    except ConversionError as error:
        return "findings", [], [Finding(f"its XML form does not pack again: {error}")]
    if read(again) == read(source):
        return "ok", [], []
    converter.call("unpack", again, back)
    encrypted = any(warning.endswith("as a placeholder") for warning in warnings)
    return "findings", [], xmlcheck.packed_findings(read(xml), read(back), encrypted)

