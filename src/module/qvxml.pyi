"""A QVXML library for python"""

# A path as open() takes it: a str (os.listdir spells a name that is not
# UTF-8 with surrogate escapes), the name's bytes, or an os.PathLike such
# as pathlib.Path. A zero byte in it raises ValueError.
from _typeshed import StrOrBytesPath

# A note of a conversion: its kind and the place of the value it is about
# ("root/items/item[3]/title", "root/item/@id"), or None.
_Note = tuple[str, str | None]
# What a conversion read and wrote: the 128-bit XXH3 digests, 16 bytes in
# canonical form each, of the source's bytes and of the destination's.
_Digests = tuple[bytes, bytes]

class TypeChangeError(RuntimeError):
    """Packing over a previous file with keep_types would change the type
    of values; `changes` lists them in document order as (path, old type,
    new type), the types named "string", "integer", "float list",
    "boolean", "blob" or "encrypted blob"."""

    changes: list[tuple[str, str, str]]

def pack_file(
    unpacked_source: StrOrBytesPath,
    packed_destination: StrOrBytesPath,
    /,
    *,
    previous: StrOrBytesPath | None = None,
    keep_types: bool = False,
    notes: list[_Note] | None = None,
    digests: list[_Digests] | None = None,
) -> bool:
    """pack_file(unpacked_source, packed_destination, /, *, previous=None, keep_types=False, notes=None, digests=None)

    Packs the XML text file at `unpacked_source` into the packed file at
    `packed_destination` and returns True; raises RuntimeError when the
    XML cannot be parsed or packed, or when the destination cannot be
    written. An existing destination is left as it was when the call fails.

    `previous`: the packed file that the destination replaces (usually the
    destination itself), read before anything is written. Each text that
    is exactly the encrypted placeholder, where the previous file holds an
    encrypted section, is packed as that section, byte for byte. A previous
    file that cannot be read or unpacked raises RuntimeError ("The previous
    packed file: " and the reason).

    `keep_types`: with `previous`, raise TypeChangeError and write nothing
    when a value would change its type from the previous file's value in
    its place (elements and attributes are matched by name and by index
    among the siblings of that name).

    `notes`: a list, to which ("placeholder", path) is appended for each
    placeholder packed as a string, and ("carried", path) for each
    encrypted section carried over, and ("lost", None) for each text whose
    value will not come back as written when the file is unpacked: a float
    list whose words are not each one number (`1.2.3`, `1.Intro`), or that
    holds a number needing more than six decimals (`0.0000001`,
    `3.14159265`); numbers that only come back written otherwise (`2.5` as
    `2.500000`, `+3` as `3`) are not noted, nor is whitespace that the XML
    reader trims or collapses. Notes are appended once the call has
    succeeded.

    `digests`: a list, to which (read, written) is appended once the call
    has succeeded: the digests of the source's bytes as the call read them
    and of the bytes it wrote (as `xxhash.xxh3_128_digest` gives them), so
    that a caller who records what it synced need not read either file.
    """

def unpack_file(
    packed_source: StrOrBytesPath,
    unpacked_destination: StrOrBytesPath,
    /,
    *,
    notes: list[_Note] | None = None,
    digests: list[_Digests] | None = None,
) -> bool:
    """unpack_file(packed_source, unpacked_destination, /, *, notes=None, digests=None)

    Unpacks the packed file at `packed_source` into the XML text file at
    `unpacked_destination` and returns True; raises RuntimeError when the
    source is missing or damaged or the destination cannot be written.
    An existing destination is left as it was when the call fails.

    `notes`: a list, to which (kind, path) is appended, once the call has
    succeeded, for each value that the XML form does not keep as it is or
    that other XML tools refuse: "encrypted" for an encrypted section
    (written as a placeholder), "whitespace" for a string that the XML
    reader trims or collapses, "xml_text" for a string holding control
    characters or bytes that are not UTF-8, "xml_name" for a name that is
    not an XML Name (such as "1abc" or "a&b"), "empty_section" for a
    section without attributes or children, whose element packs back as a
    value.

    `digests`: as for `pack_file`.
    """

def _file_digest(descriptor: int, /) -> bytes:
    """The digest, as `digests` gives it, of every byte that the open file
    `descriptor` holds, read from its start (for the qvxml command's
    record of synced files)."""
