"""Builds packed files byte by byte, so tests can state exactly what a file holds."""

import struct

MAGIC = bytes.fromhex("454EA162")
TYPE_SECTION, TYPE_STRING, TYPE_INT, TYPE_FLOAT, TYPE_BOOL, TYPE_BLOB, TYPE_ENCRYPTED_BLOB = range(7)


def descriptor(section_type, end):
    return struct.pack("<I", section_type << 28 | end)


def raw_record(children=(), own=(TYPE_STRING, 0), count=None):
    """A node record's head with every field as given, checked against
    nothing, so that a test can state a malformed one: `children` are (name
    index, section type, end offset) triples, `own` the own value's (section
    type, end offset), `count` the child count (by default, how many
    children there are). The payload area follows it."""
    count = len(children) if count is None else count
    head = struct.pack("<H", count) + descriptor(*own)
    return head + b"".join(struct.pack("<H", index) + descriptor(section_type, end)
                           for index, section_type, end in children)


def raw_file(names, body, version=0, magic=MAGIC):
    """The header and string table of `names`, then `body` as it stands."""
    return magic + bytes([version]) + string_table(names) + body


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
            records.append((index[name], section_type, end))
        return raw_record(records, own=(self.own[0], len(self.own[1]))) + b"".join(payloads)


def string_table(names):
    return b"".join(name + b"\0" for name in names) + b"\0"


def packed_file(root, names=None):
    """The whole file for `root`; the table is sorted unless `names` is given."""
    names = sorted(set(root.names())) if names is None else names
    index = {name: i for i, name in enumerate(names)}
    return raw_file(names, root.record(index))


def leaf(section_type, payload=b""):
    return (section_type, payload)


def f32(*values):
    """The binary32 payload of `values`."""
    return struct.pack(f"<{len(values)}f", *values)


def floats(*values):
    return leaf(TYPE_FLOAT, f32(*values))


def deep_file(levels):
    """A chain of `levels` nested sections named a, 12 bytes a level."""
    # Each level's section covers everything below it.
    body = b"".join(raw_record([(0, TYPE_SECTION, 12 * (levels - depth - 1) + 6)]) for depth in range(levels))
    return raw_file([b"a"], body + raw_record())


def deep_own_file(levels):
    """A chain of `levels` node records below the root record, each the own
    value of the one above it, 6 bytes a level."""
    body = b"".join(raw_record(own=(TYPE_SECTION, 6 * (levels - depth))) for depth in range(levels))
    return raw_file([], body + raw_record())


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
