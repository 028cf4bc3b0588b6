"""Writes sample.qv, the small packed file the README unpacks."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from packed import (  # noqa: E402
    TYPE_BLOB,
    TYPE_BOOL,
    TYPE_INT,
    TYPE_STRING,
    Section,
    floats,
    leaf,
    packed_file,
)

camera = Section(
    [
        (b"name", leaf(TYPE_STRING, b"main camera")),
        (b"fov", floats(1.25)),
        (b"transform", floats(1, 0, 0, 0, 1, 0, 0, 0, 1, 10.5, 2, -3.75)),
        (b"enabled", leaf(TYPE_BOOL, b"\x01")),
    ]
)
root = Section(
    [
        (b"title", leaf(TYPE_STRING, b"Sample scene")),
        (b"version", leaf(TYPE_INT, struct.pack("<h", 300))),
        (b"code", leaf(TYPE_STRING, b"1234")),
        (b"camera", camera),
        (b"thumbnail", leaf(TYPE_BLOB, bytes(range(8)))),
    ]
)

with open(os.path.join(HERE, "sample.qv"), "wb") as out:
    out.write(packed_file(root))
