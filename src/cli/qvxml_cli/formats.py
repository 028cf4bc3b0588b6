"""What the command knows of the packed format and of the XML that the
module writes: the few constants it needs to sort files and word
findings. `tests/test_formats.py` holds each to what the module does."""

from __future__ import annotations

# The first four bytes of every packed file.
MAGIC = bytes.fromhex("454EA162")
# The line the module writes on standard error for each encrypted section.
ENCRYPTED_NOTICE = "unsupported section TYPE_ENCRYPTED_BLOB!"
# The text an encrypted section unpacks as.
PLACEHOLDER = "TYPE_ENCRYPTED_BLOB is (yet) unsupported!"
# The comments that the packer reads as markers of a value's type; it
# stores no other comment.
MARKERS = ("QV_String", "QV_Blob", "QV_Float")
# The children that hold the rows of a twelve-float matrix.
ROWS = ("row0", "row1", "row2", "row3")
# What the XML that unpack writes begins with.
XML_DECLARATION = b"<?xml"
XML_SUFFIX = ".xml"
