"""A QVXML library for python

Converts packed QVXML files to XML text and back: pack_file and unpack_file
between files, packs and unpacks between bytes in memory. A conversion that
fails raises Error, a RuntimeError whose attributes say which file and why.
"""

import builtins
from typing import Literal

from _typeshed import ReadableBuffer

__version__: str

# The name of the temporary file that a conversion writes beside its
# output: the prefix, a number in so many hexadecimal digits, the suffix
# (for the qvxml command's sweep of those that dead runs left).
_TEMPORARY_PREFIX: str
_TEMPORARY_DIGITS: int
_TEMPORARY_SUFFIX: str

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
# The status of the file a conversion wrote, once in its place: its size,
# modification and change times in nanoseconds, inode and device, and
# whether the destination's name is a symbolic link (the file written is
# the one it leads to).
_Status = tuple[int, int, int, int, int, bool]

class Error(RuntimeError):
    """A conversion failed. str(error) is the converter's message ("File
    not found", "Wrong header magic", "XML parsing error", ...); the
    attributes say what a program can act on, each None where it does not
    apply."""

    # The file concerned, as os.fsdecode gives it: the source, the
    # destination, or the previous packed file that a pack replaces; None
    # for a conversion in memory, or a failure about no file.
    path: str | None
    # Which of the call's files it is (also in memory): "source",
    # "destination" or "previous"; None for a failure about no file.
    role: Literal["source", "destination", "previous"] | None
    # The place in an XML text that does not parse ("XML parsing error"),
    # both from 1: a line ends at each line feed (CR LF too), and a column
    # counts characters, not bytes (a byte-order mark at the start is
    # none). An element nested too deep gives its line alone, which its
    # message names. None for a source that cannot be read again (a pipe).
    line: int | None
    column: int | None
    # The place in a packed file that was refused, and the name that the
    # message quotes.
    offset: int | None
    element: str | None
    # The system's reason, where the file system refused; strerror may say
    # more than the system's message (why a symbolic link is not followed).
    errno: int | None
    strerror: str | None

class FileSystemError(Error, OSError):
    """The file system refused to read or write a file: errno and strerror
    give its reason, path (and filename) the file. It is also the OSError
    subclass that Python raises for its errno, where there is one."""

    errno: int | None
    strerror: str | None
    filename: str | None

class FileNotFoundError(FileSystemError, builtins.FileNotFoundError): ...
class PermissionError(FileSystemError, builtins.PermissionError): ...
class IsADirectoryError(FileSystemError, builtins.IsADirectoryError): ...
class NotADirectoryError(FileSystemError, builtins.NotADirectoryError): ...
class FileExistsError(FileSystemError, builtins.FileExistsError): ...

class TypeChangeError(Error):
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
    times: tuple[int, int] | None = None,
    status: list[_Status] | None = None,
) -> bool:
    """pack_file(unpacked_source, packed_destination, /, *, previous=None, keep_types=False, notes=None, digests=None, times=None, status=None)

    Packs the XML text file at `unpacked_source` into the packed file at
    `packed_destination` and returns True; raises Error when the source
    cannot be read, parsed or packed, or when the destination cannot be
    written. An existing destination is left as it was when the call fails.

    `previous`: the packed file that the destination replaces (usually the
    destination itself), read before anything is written. Each text that
    is exactly the encrypted placeholder, where the previous file holds an
    encrypted section, is packed as that section, byte for byte. A previous
    file that cannot be read or unpacked raises Error ("The previous
    packed file: " and the reason), its path that file's.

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

    `times`: (atime_ns, mtime_ns), the access and modification times in
    nanoseconds (as `os.utime`'s `ns` takes them) that the file written
    takes before it has its place, where the file system lets it.

    `status`: a list, to which the status of the file written, once in its
    place, is appended when the call has succeeded: (size, mtime_ns,
    ctime_ns, inode, device, linked), as `os.stat` gives them, `linked`
    saying whether the destination's name is a symbolic link (the file
    written is then the one it leads to). A caller who records what it
    wrote need not look the file up again.
    """

def unpack_file(
    packed_source: StrOrBytesPath,
    unpacked_destination: StrOrBytesPath,
    /,
    *,
    notes: list[_Note] | None = None,
    digests: list[_Digests] | None = None,
    times: tuple[int, int] | None = None,
    status: list[_Status] | None = None,
) -> bool:
    """unpack_file(packed_source, unpacked_destination, /, *, notes=None, digests=None, times=None, status=None)

    Unpacks the packed file at `packed_source` into the XML text file at
    `unpacked_destination` and returns True; raises Error when the
    source cannot be read or is damaged, or the destination cannot be written.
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

    `digests`, `times` and `status`: as for `pack_file`.
    """

def packs(
    xml: ReadableBuffer,
    /,
    *,
    previous: ReadableBuffer | None = None,
    keep_types: bool = False,
    notes: list[_Note] | None = None,
) -> bytes:
    """packs(xml, /, *, previous=None, keep_types=False, notes=None)

    Packs the XML text held by `xml` (bytes, bytearray, memoryview, mmap or
    any object holding bytes in one piece) and returns the packed file's
    bytes, those that pack_file writes for the same text, with the same
    refusals and messages (Error, its path None). `previous` holds the
    bytes of the packed file that these replace; `keep_types` and `notes`
    are as for pack_file.
    """

def unpacks(packed: ReadableBuffer, /, *, notes: list[_Note] | None = None) -> bytes:
    """unpacks(packed, /, *, notes=None)

    Unpacks the packed file held by `packed` (any object holding bytes in
    one piece, which is read where it stands, not copied) and returns its
    XML text, the bytes that unpack_file writes for the same file, with the
    same refusals and messages (Error, its path None). `notes` is as for
    unpack_file.
    """

def _file_digest(descriptor: int, /) -> bytes:
    """The digest, as `digests` gives it, of every byte that the open file
    `descriptor` holds, read from its start (for the qvxml command's
    record of synced files)."""
