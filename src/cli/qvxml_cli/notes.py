"""What the module notes of one conversion, worded as that file's
warnings: each kind of value or name that the XML form does not keep as
it is, counted, with the first few elements that hold one."""

from __future__ import annotations

from typing import Optional, Sequence

# A note of the module: its kind, and the element path it is about.
Note = tuple[str, Optional[str]]

SHOWN_ELEMENTS = 5


# Unpack's notes, in the order their warnings are printed: the wording for
# one element and for several, {} standing for the elements.
UNPACK = {
    "encrypted": ("encrypted section {} unpacks as a placeholder", "encrypted sections {} unpack as a placeholder"),
    "whitespace": ("string {} holds line breaks, tabs, runs of blanks or blanks at an end, which come back collapsed",
                   "strings {} hold line breaks, tabs, runs of blanks or blanks at an end, which come back collapsed"),
    "xml_text": ("string {} holds control characters or bytes that are not UTF-8, which other XML tools refuse",
                 "strings {} hold control characters or bytes that are not UTF-8, which other XML tools refuse"),
    "xml_name": ("element name {} is not an XML name, which other XML tools refuse",
                 "element names {} are not XML names, which other XML tools refuse"),
    "empty_section": ("section {} has no children, so its element packs back as a value, not a section",
                      "sections {} have no children, so their elements pack back as values, not sections"),
}


def counted(count: int, one: str, many: str) -> str:
    return f"1 {one}" if count == 1 else f"{count} {many}"


def elements(paths: Sequence[str]) -> str:
    shown = ", ".join(paths[:SHOWN_ELEMENTS])
    return f"({shown}{', ...' if len(paths) > SHOWN_ELEMENTS else ''})"


def paths_of(notes: Sequence[Note], kind: str) -> list[str]:
    return [path or "root" for noted, path in notes if noted == kind]


def unpack_warnings(notes: Sequence[Note]) -> list[str]:
    """The warnings of an unpacked file, one per kind of note:
    `2 strings (root/a, root/b) hold line breaks, ...`."""
    warnings = []
    for kind, (one, many) in UNPACK.items():
        paths = paths_of(notes, kind)
        if paths:
            warnings.append(counted(len(paths), one, many).format(elements(paths)))
    return warnings


def placeholder_warning(paths: Sequence[str]) -> str:
    holds = counted(len(paths), "element {} holds", "elements {} hold").format(elements(paths))
    return f"{holds} the placeholder of an encrypted section, whose data did not survive unpacking; it packs as that text"


def lost_warning(count: int) -> str:
    texts = counted(count, "text does", "texts do")
    return f"{texts} not come back as written when unpacked (qvxml check on this file shows which, and how to keep them)"


def pack_warnings(notes: Sequence[Note]) -> list[str]:
    """The warnings of a packed file: placeholders packed as text, and how
    many texts do not come back."""
    warnings = []
    placeholders = paths_of(notes, "placeholder")
    if placeholders:
        warnings.append(placeholder_warning(placeholders))
    lost = len(paths_of(notes, "lost"))
    if lost:
        warnings.append(lost_warning(lost))
    return warnings


# Packing over the previous packed file: values whose type would change.

# A change the module found: the value's place, its type in the packed
# file, and the type its new text packs as.
Change = tuple[str, str, str]


def article(kind: str) -> str:
    return ("an " if kind[0] in "aeiou" else "a ") + kind


# The mark that keeps an empty value of a type that has one.
EMPTY_MARKS = {"blob": "<!--QV_Blob-->", "float list": "<!--QV_Float-->"}


def type_advice(old: str, new: str, text: str) -> str:
    """How to keep the type, or to change it on purpose."""
    if old == "string":
        return f"to keep it a string, add <!--QV_String--> inside the element; --force packs it as {article(new)}"
    if not text.strip() and old in EMPTY_MARKS:
        return f"an empty {old} keeps its type with {EMPTY_MARKS[old]} inside the element"
    return f"the text does not read as {article(old)}: correct it, or give --force to pack it as {article(new)}"


def xml_place(place: str, root: str) -> tuple[str, str]:
    """The element path of a value's place as the XML names it (its root
    element's own name first), and the path shown (with its attribute)."""
    steps = place.split("/")
    steps[0] = root
    shown = "/".join(steps)
    element = "/".join(steps[:-1]) if steps[-1].startswith("@") else shown
    return element, shown
