"""A QVXML library for python"""

# A path as open() takes it: a str (os.listdir spells a name that is not
# UTF-8 with surrogate escapes), the name's bytes, or an os.PathLike such
# as pathlib.Path. A zero byte in it raises ValueError.
from _typeshed import StrOrBytesPath

def pack_file(unpacked_source: StrOrBytesPath, packed_destination: StrOrBytesPath, /) -> bool:
    """pack_file(unpacked_source, packed_destination)

    Packs the XML text file at `unpacked_source` into the packed file at
    `packed_destination` and returns True; raises RuntimeError when the
    XML cannot be parsed or packed, or when the destination cannot be
    written. An existing destination is left as it was when the call fails.
    """

def unpack_file(packed_source: StrOrBytesPath, unpacked_destination: StrOrBytesPath, /) -> bool:
    """unpack_file(packed_source, unpacked_destination)

    Unpacks the packed file at `packed_source` into the XML text file at
    `unpacked_destination` and returns True; raises RuntimeError when the
    source is missing or damaged or the destination cannot be written.
    An existing destination is left as it was when the call fails.
    """
