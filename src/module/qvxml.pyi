"""A QVXML library for python"""

# A path as open() takes it: a str (os.listdir spells a name that is not
# UTF-8 with surrogate escapes), the name's bytes, or an os.PathLike such
# as pathlib.Path. A zero byte in it raises ValueError.
from _typeshed import StrOrBytesPath

def pack_file(
    unpacked_source: StrOrBytesPath,
    packed_destination: StrOrBytesPath,
    /,
    *,
    notes: list[tuple[str, None]] | None = None,
) -> bool:
    """pack_file(unpacked_source, packed_destination, *, notes=None)

    Packs the XML text file at `unpacked_source` into the packed file at
    `packed_destination` and returns True; raises RuntimeError when the
    XML cannot be parsed or packed, or when the destination cannot be
    written. An existing destination is left as it was when the call fails.

    When `notes` is a list, a call that packs appends to it one
    ("lost", None) for each text whose value will not come back as
    written when the file is unpacked: a float list whose words are not
    each one number (`1.2.3`, `1.Intro`), or that holds a number needing
    more than six decimals (`0.0000001`, `3.14159265`). Numbers that only
    come back written otherwise (`2.5` as `2.500000`, `+3` as `3`) are not
    noted; nor is whitespace that the XML reader trims or collapses.
    """

def unpack_file(packed_source: StrOrBytesPath, unpacked_destination: StrOrBytesPath, /) -> bool:
    """unpack_file(packed_source, unpacked_destination)

    Unpacks the packed file at `packed_source` into the XML text file at
    `unpacked_destination` and returns True; raises RuntimeError when the
    source is missing or damaged or the destination cannot be written.
    An existing destination is left as it was when the call fails.
    """
