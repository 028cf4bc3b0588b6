"""Builds packed files byte by byte, so tests can state exactly what a file holds."""

import struct

MAGIC = bytes.fromhex("454EA162")
TYPE_SECTION, TYPE_STRING, TYPE_INT, TYPE_FLOAT, TYPE_BOOL, TYPE_BLOB, TYPE_ENCRYPTED_BLOB = range(7)


def descriptor(section_type, end):
    return struct.pack("<I", section_type << 28 | end)


class Section:
    """A node record: an own value and named children.

    The own value and every leaf child are (type, payload) pairs; a child
    may also be a Section, which is written as a nested node record.
    """

    def __init__(self, children=(), own=(TYPE_STRING, b"")):
        self.own = own
        self.children = list(children)

    def names(self):
        for name, value in self.children:
            yield name
            if isinstance(value, Section):
                yield from value.names()

    def record(self, index):
        payloads = [self.own[1]]
        records = []
        end = len(self.own[1])
        for name, value in self.children:
            if isinstance(value, Section):
                section_type, payload = TYPE_SECTION, value.record(index)
            else:
                section_type, payload = value
            payloads.append(payload)
            end += len(payload)
            records.append(struct.pack("<H", index[name]) + descriptor(section_type, end))
        head = struct.pack("<H", len(self.children)) + descriptor(self.own[0], len(self.own[1]))
        return head + b"".join(records) + b"".join(payloads)


def string_table(names):
    return b"".join(name + b"\0" for name in names) + b"\0"


def packed_file(root, names=None):
    """The whole file for `root`; the table is sorted unless `names` is given."""
    names = sorted(set(root.names())) if names is None else names
    index = {name: i for i, name in enumerate(names)}
    return MAGIC + b"\0" + string_table(names) + root.record(index)


def leaf(section_type, payload=b""):
    return (section_type, payload)


def floats(*values):
    return leaf(TYPE_FLOAT, struct.pack(f"<{len(values)}f", *values))


def deep_file(levels):
    """A chain of `levels` nested sections named a, 12 bytes a level."""
    head = MAGIC + b"\0" + string_table([b"a"])
    level = struct.pack("<H", 1) + descriptor(TYPE_STRING, 0)
    # Each level's section covers everything below it.
    body = bytearray()
    for depth in range(levels):
        remaining = levels - depth - 1
        end = 12 * remaining + 6
        body += level + struct.pack("<H", 0) + descriptor(TYPE_SECTION, end)
    body += struct.pack("<H", 0) + descriptor(TYPE_STRING, 0)
    return head + bytes(body)


class Parsed:
    """A node read back from a packed file: its own (type, payload) and its
    children as (name, Parsed) for sections or (name, (type, payload))."""

    def __init__(self, own, children):
        self.own = own
        self.children = children

    def child(self, name):
        return next(value for key, value in self.children if key == name)


def parse_file(data):
    """Reads a packed file the packer wrote; returns (names, root)."""
    assert data[:5] == MAGIC + b"\0"
    names = []
    position = 5
    while data[position] != 0:
        end = data.index(b"\0", position)
        names.append(data[position:end])
        position = end + 1
    position += 1
    root, position = parse_record(data, position, names)
    assert position == len(data)
    return names, root


def parse_record(data, position, names):
    count, own = struct.unpack_from("<HI", data, position)
    position += 6
    records = [struct.unpack_from("<HI", data, position + 6 * i) for i in range(count)]
    position += 6 * count
    start = position
    own_end = start + (own & 0x0FFFFFFF)
    own_value = (own >> 28, data[start:own_end])
    previous = own_end
    children = []
    for index, desc in records:
        end = start + (desc & 0x0FFFFFFF)
        if desc >> 28 == TYPE_SECTION:
            value, stop = parse_record(data, previous, names)
            assert stop == end
        else:
            value = (desc >> 28, data[previous:end])
        children.append((names[index], value))
        previous = end
    return Parsed(own_value, children), previous
