"""A QVXML library for python"""

def pack_file(unpacked_source: str, packed_destination: str, /) -> bool:
    """pack_file(unpacked_source, packed_destination)

    Packs the XML text file at `unpacked_source` into the packed file at
    `packed_destination` and returns True; raises RuntimeError when the
    XML cannot be parsed or packed, leaving the destination untouched, or
    when the destination cannot be written.
    """

def unpack_file(packed_source: str, unpacked_destination: str, /) -> bool:
    """unpack_file(packed_source, unpacked_destination)

    Unpacks the packed file at `packed_source` into the XML text file at
    `unpacked_destination` and returns True; raises RuntimeError when the
    source is missing or damaged (no XML is written then) or the
    destination cannot be written.
    """
