"""Packing over the previous packed file: encrypted sections carried over,
values refused that would change their type, and the notes of packing."""

import os
import threading

import pytest
from hypothesis import given, settings

import qvxml
from packed import (TYPE_BLOB, TYPE_BOOL, TYPE_ENCRYPTED_BLOB, TYPE_FLOAT, TYPE_INT, TYPE_STRING, Parsed, Section,
                    f32, floats, leaf, packed_file, parse_file, raw_file, raw_record)
from test_round_trip import EXAMPLES, TREE

pytestmark = pytest.mark.usefixtures("engine")

PLACEHOLDER = "TYPE_ENCRYPTED_BLOB is (yet) unsupported!"


def attributes(*pairs):
    return (b"<xmlattr>", Section(list(pairs)))


def encrypted(payload):
    return leaf(TYPE_ENCRYPTED_BLOB, payload)


def tree(data):
    """The packed file's values as nested lists, to compare."""

    def values(node):
        return [node.own, [(name, values(value) if isinstance(value, Parsed) else value)
                           for name, value in node.children]]

    return values(parse_file(data)[1])


class Files:
    """A packed file written as `previous`, its XML, and packing over it:
    from a file and in memory, which must give the same bytes and notes, or
    the same refusal."""

    def __init__(self, folder):
        self.folder = folder
        self.previous = folder / "previous.qv"
        self.destination = folder / "out.qv"

    def unpacked(self, data):
        self.previous.write_bytes(data)
        qvxml.unpack_file(str(self.previous), str(self.folder / "previous.xml"))
        return (self.folder / "previous.xml").read_text()

    def pack(self, xml, **options):
        """Packs `xml` over the previous file; returns the bytes and the notes."""
        source = self.folder / "edited.xml"
        source.write_text(xml)
        notes = []
        assert qvxml.pack_file(str(source), str(self.destination), previous=str(self.previous), notes=notes,
                               **options) is True
        packed = self.destination.read_bytes()
        noted = []
        assert qvxml.packs(xml.encode(), previous=self.previous.read_bytes(), notes=noted, **options) == packed
        assert noted == notes
        return packed, notes

    def refused(self, xml, error=RuntimeError, **options):
        source = self.folder / "edited.xml"
        source.write_text(xml)
        self.destination.write_bytes(b"keep me")
        notes = []
        with pytest.raises(error) as caught:
            qvxml.pack_file(str(source), str(self.destination), notes=notes, **options)
        assert self.destination.read_bytes() == b"keep me" and notes == []
        if "previous" in options and os.path.exists(options["previous"]):
            options["previous"] = self.previous.read_bytes()
        if "previous" not in options or isinstance(options["previous"], bytes):
            with pytest.raises(error) as in_memory:
                qvxml.packs(xml.encode(), notes=notes, **options)
            assert str(in_memory.value) == str(caught.value) and notes == []
            assert getattr(in_memory.value, "changes", None) == getattr(caught.value, "changes", None)
        return caught.value


@pytest.fixture
def files(tmp_path):
    return Files(tmp_path)


def game(title=b"Knight", door=b"front"):
    """Encrypted sections everywhere they can stand: a leaf, repeated names,
    deep in sections, an attribute, and a section's own value beside its
    children."""
    return Section([
        (b"title", leaf(TYPE_STRING, title)),
        (b"key", encrypted(b"\x00\x01secret\xff")),
        (b"items", Section([
            (b"item", leaf(TYPE_STRING, b"sword")),
            (b"item", encrypted(b"shield bytes")),
            (b"item", encrypted(b"")),
            (b"deep", Section([(b"deeper", Section([(b"lock", encrypted(b"\x7f" * 300))]))])),
        ])),
        (b"door", Section([attributes((b"code", encrypted(b"1234")), (b"name", leaf(TYPE_STRING, door)))])),
        (b"chest", Section([(b"gold", leaf(TYPE_INT, b"\x07"))], own=(TYPE_ENCRYPTED_BLOB, b"own bytes"))),
    ])


GAME = game()
GAME_CARRIED = [("carried", path) for path in ["root/key", "root/items/item[2]", "root/items/item[3]",
                                               "root/items/deep/deeper/lock", "root/door/@code", "root/chest"]]


def test_unchanged_xml_packs_back_to_the_previous_bytes(files):
    data = packed_file(GAME)
    packed, notes = files.pack(files.unpacked(data))
    assert packed == data
    assert notes == GAME_CARRIED


def test_an_edit_elsewhere_changes_only_that_value(files):
    xml = files.unpacked(packed_file(GAME)).replace("Knight", "Sir Knight").replace("front", "back door")
    packed, notes = files.pack(xml)
    # The longer texts move every later value, and the records are made anew.
    assert packed == packed_file(game(b"Sir Knight", b"back door"))
    assert notes == GAME_CARRIED


def test_the_previous_file_may_be_the_destination_itself(tmp_path):
    destination = tmp_path / "game.qv"
    destination.write_bytes(packed_file(GAME))
    qvxml.unpack_file(str(destination), str(tmp_path / "game.xml"))
    assert qvxml.pack_file(str(tmp_path / "game.xml"), str(destination), previous=str(destination)) is True
    assert destination.read_bytes() == packed_file(GAME)


@pytest.mark.parametrize("previous_value", [
    leaf(TYPE_STRING, PLACEHOLDER.encode()),
    leaf(TYPE_STRING, b"plain"),
    leaf(TYPE_BLOB, b"\x01"),
    Section([(b"inner", encrypted(b"below, not here"))]),
    None,
], ids=["placeholder string", "string", "blob", "section", "missing"])
def test_a_placeholder_where_the_previous_file_holds_no_encrypted_value_stays_a_string(files, previous_value):
    children = [(b"other", encrypted(b"elsewhere"))]
    if previous_value is not None:
        children.insert(0, (b"secret", previous_value))
    files.unpacked(packed_file(Section(children)))
    xml = f"<root><secret>{PLACEHOLDER}</secret><other>{PLACEHOLDER}</other></root>"
    packed, notes = files.pack(xml)
    assert tree(packed) == tree(packed_file(Section([(b"secret", leaf(TYPE_STRING, PLACEHOLDER.encode())),
                                                     (b"other", encrypted(b"elsewhere"))])))
    assert notes == [("placeholder", "root/secret"), ("carried", "root/other")]


@pytest.mark.parametrize("previous, xml", [
    (Section([(b"s", Section([attributes((b"k", leaf(TYPE_INT, b"\x01")))], own=(TYPE_ENCRYPTED_BLOB, b"own")))]),
     f"<root><s>{PLACEHOLDER}</s></root>"),
    (Section([(b"s", encrypted(b"own"))]), f'<root><s k="1">{PLACEHOLDER}</s></root>'),
], ids=["section to leaf", "leaf to section"])
def test_the_value_at_an_elements_place_carries_over_between_a_section_and_a_leaf(files, previous, xml):
    files.unpacked(packed_file(previous))
    packed, notes = files.pack(xml, keep_types=True)
    assert notes == [("carried", "root/s")]
    value = parse_file(packed)[1].child(b"s")
    assert (value.own if isinstance(value, Parsed) else value) == encrypted(b"own")


def test_without_a_previous_file_every_placeholder_is_noted(tmp_path):
    source = tmp_path / "in.xml"
    source.write_text(f'<root><a k="{PLACEHOLDER}">{PLACEHOLDER}<b>{PLACEHOLDER}</b></a><c>x</c></root>')
    notes = []
    assert qvxml.pack_file(str(source), str(tmp_path / "out.qv"), notes=notes) is True
    assert notes == [("placeholder", "root/a"), ("placeholder", "root/a/@k"), ("placeholder", "root/a/b")]



@pytest.mark.parametrize("text, element, attribute", [
    # (a text, whether it packs as the placeholder in an element, in an attribute)
    (PLACEHOLDER, True, True),
    (f"  {PLACEHOLDER}\n", True, False),                # the XML reader trims an element's text alone
    (PLACEHOLDER.replace("!", "&#33;"), True, True),  # a reference makes it whole
    (PLACEHOLDER + "!", False, False),
    ("x" + PLACEHOLDER, False, False),
    (PLACEHOLDER[:-1], False, False),
    ("no placeholder", False, False),
])
def test_without_a_previous_file_only_a_whole_placeholder_is_noted(tmp_path, text, element, attribute):
    source = tmp_path / "in.xml"
    source.write_text(f'<root><a>{text}</a><b k="{text}"/><c>{PLACEHOLDER[:20]}</c></root>')
    notes = []
    assert qvxml.pack_file(str(source), str(tmp_path / "out.qv"), notes=notes) is True
    placeholders = [note for note in notes if note[0] == "placeholder"]
    assert placeholders == [("placeholder", "root/a")] * element + [("placeholder", "root/b/@k")] * attribute


CHANGES = [
    # (previous value, the edited text, old type, new type)
    (leaf(TYPE_STRING, b"Knight"), "Hero", "string", "blob"),
    (leaf(TYPE_STRING, b"Knight"), "42", "string", "integer"),
    (leaf(TYPE_STRING, b"yes"), "true", "string", "boolean"),
    (leaf(TYPE_INT, b"\x05"), "1.5", "integer", "float list"),
    (floats(1.5), "1,5", "float list", "string"),
    (leaf(TYPE_BLOB, b"\x00\x01\x02"), "not base64", "blob", "string"),
    (leaf(TYPE_BOOL, b"\x01"), "2", "boolean", "integer"),
    (encrypted(b"sealed"), "opened", "encrypted blob", "string"),
]


def change_cases():
    """Each change as an element's text, an attribute's and a section's own value."""
    for old, text, old_type, new_type in CHANGES:
        case = f"{old_type} to {new_type}"
        yield pytest.param(Section([(b"v", old)]), f"<root><v>{text}</v></root>", "root/v", old_type, new_type,
                           id=case)
        yield pytest.param(Section([(b"e", Section([attributes((b"v", old))]))]), f'<root><e v="{text}"/></root>',
                           "root/e/@v", old_type, new_type, id=case + ", attribute")
        yield pytest.param(Section([(b"e", Section([(b"c", leaf(TYPE_STRING, b"c"))], own=old))]),
                           f"<root><e>{text}<c>c</c></e></root>", "root/e", old_type, new_type, id=case + ", own value")


@pytest.mark.parametrize("previous, xml, path, old_type, new_type", list(change_cases()))
def test_a_value_that_changes_its_type_is_refused_with_keep_types(files, previous, xml, path, old_type, new_type):
    files.unpacked(packed_file(previous))
    error = files.refused(xml, qvxml.TypeChangeError, previous=str(files.previous), keep_types=True)
    assert error.changes == [(path, old_type, new_type)]
    assert str(error) == f"A value would change its type: {path}: {old_type} to {new_type}"
    # Without keep_types the text packs as its type reads.
    files.pack(xml)


def test_every_change_is_listed_in_document_order(files):
    files.unpacked(packed_file(Section([
        (b"a", leaf(TYPE_STRING, b"x")),
        (b"s", Section([attributes((b"k", leaf(TYPE_INT, b"\x01"))), (b"b", leaf(TYPE_STRING, b"y"))],
                       own=(TYPE_STRING, b"own"))),
        (b"c", leaf(TYPE_STRING, b"same")),
    ])))
    xml = '<root><a>abcd</a><s k="some text">12<b>true</b></s><c>kept it</c></root>'
    error = files.refused(xml, qvxml.TypeChangeError, previous=str(files.previous), keep_types=True)
    assert error.changes == [("root/a", "string", "blob"), ("root/s", "string", "integer"),
                             ("root/s/@k", "integer", "string"), ("root/s/b", "string", "boolean")]
    assert str(error) == "A value would change its type: root/a: string to blob (and 3 more)"
    assert isinstance(error, RuntimeError)


ITEMS = Section([(b"items", Section([
    (b"item", leaf(TYPE_STRING, b"first")),
    (b"item", encrypted(b"second")),
    (b"item", leaf(TYPE_INT, b"\x03")),
]))])


@pytest.mark.parametrize("items, changes, carried", [
    # The same order.
    (f"<item>one</item><item>{PLACEHOLDER}</item><item>3</item>", [], ["root/items/item[2]"]),
    # An element of another name before them leaves the indexes as they were.
    (f"<new>1</new><item>one</item><item>{PLACEHOLDER}</item><item>4</item>", [], ["root/items/item[2]"]),
    (f"<item>one</item><new>1</new><item>{PLACEHOLDER}</item><new>2</new><item>x y</item>",
     [("root/items/item[3]", "integer", "string")], ["root/items/item[2]"]),
    # One item fewer: the second is now the last, and the third is gone.
    (f"<item>one</item><item>{PLACEHOLDER}</item>", [], ["root/items/item[2]"]),
    # One item fewer: the placeholder finds the encrypted item, the only
    # one that reads the same; the other is new.
    (f"<item>{PLACEHOLDER}</item><item>one</item>", [], ["root/items/item"]),
], ids=["same order", "new element first", "new elements between", "last removed", "swapped"])
def test_repeated_names_match_by_content_then_index(files, items, changes, carried):
    files.unpacked(packed_file(ITEMS))
    xml = f"<root><items>{items}</items></root>"
    if changes:
        error = files.refused(xml, qvxml.TypeChangeError, previous=str(files.previous), keep_types=True)
        assert error.changes == changes
    packed, notes = files.pack(xml)
    assert [path for kind, path in notes if kind == "carried"] == carried
    for path in carried:
        index = int(path[-2]) - 1 if path.endswith("]") else 0
        assert [value for name, value in parse_file(packed)[1].child(b"items").children
                if name == b"item"][index] == encrypted(b"second")


def item(name, secret, depth=0):
    """An item with a name, `depth` sections below it, and an encrypted value."""
    named = (b"name", leaf(TYPE_STRING, name))
    for _ in range(depth):
        named = (b"d", Section([named]))
    return b"item", Section([named, (b"s", secret)])


def item_xml(name, depth=0):
    return f"<item>{'<d>' * depth}<name>{name}</name>{'</d>' * depth}<s>{PLACEHOLDER}</s></item>"


SWORD = "sword one"
SHIELD = "shield two"
UNCARRIED = leaf(TYPE_STRING, PLACEHOLDER.encode())


@pytest.mark.parametrize("depth", [0, 3], ids=["names in the items", "names deep in them"])
@pytest.mark.parametrize("names, expected, carried", [
    ([SHIELD, SWORD], [(SHIELD, b"B"), (SWORD, b"A")], ["root/item/s", "root/item[2]/s"]),
    # An item edited in place, as many as before.
    (["sword ONE", SHIELD], [("sword ONE", b"A"), (SHIELD, b"B")], ["root/item/s", "root/item[2]/s"]),
    (["sword ONE", SWORD], [("sword ONE", b"B"), (SWORD, b"A")], ["root/item/s", "root/item[2]/s"]),
    # New items before the unchanged ones: those are new, and hold a string.
    (["axe", SWORD, "bow", SHIELD], [("axe", None), (SWORD, b"A"), ("bow", None), (SHIELD, b"B")],
     ["root/item[2]/s", "root/item[4]/s"]),
    ([SHIELD], [(SHIELD, b"B")], ["root/item/s"]),
    # An edited item among other counts matches nothing.
    (["shield TWO"], [("shield TWO", None)], []),
], ids=["swapped", "edited", "edited and swapped", "inserted", "first removed", "removed and edited"])
def test_repeated_sections_keep_their_own_encrypted_values(files, depth, names, expected, carried):
    files.unpacked(packed_file(Section([item(SWORD.encode(), encrypted(b"A"), depth),
                                        item(SHIELD.encode(), encrypted(b"B"), depth)])))
    xml = "<root>" + "".join(item_xml(name, depth) for name in names) + "</root>"
    packed, notes = files.pack(xml, keep_types=True)
    assert tree(packed) == tree(packed_file(Section([
        item(name.encode(), UNCARRIED if secret is None else encrypted(secret), depth) for name, secret in expected])))
    assert [path for kind, path in notes if kind == "carried"] == carried


@pytest.mark.parametrize("previous, xml, path", [
    # The one left could be either: nothing carries over.
    (Section([(b"key", encrypted(b"FIRST")), (b"key", encrypted(b"SECOND"))]),
     f"<root><key>{PLACEHOLDER}</key></root>", "root/key"),
    (Section([(b"key", encrypted(b"FIRST")), (b"key", encrypted(b"SECOND"))]),
     f"<root><key>{PLACEHOLDER}</key><key>{PLACEHOLDER}</key><key>{PLACEHOLDER}</key></root>", "root/key"),
    (Section([item(b"the twin", encrypted(b"A")), item(b"the twin", encrypted(b"B")), item(b"other", encrypted(b"C"))]),
     "<root>" + item_xml("other") + item_xml("the twin") + "</root>", "root/item[2]/s"),
], ids=["one of two keys removed", "one key added", "one of two items removed"])
def test_an_element_that_could_stand_for_more_than_one_carries_nothing(files, previous, xml, path):
    files.unpacked(packed_file(previous))
    error = files.refused(xml, qvxml.TypeChangeError, previous=str(files.previous), keep_types=True)
    assert error.changes[0] == (path, "encrypted blob", "string")
    packed, notes = files.pack(xml)
    assert ("placeholder", path) in notes
    assert PLACEHOLDER.encode() in packed and b"FIRST" not in packed and b"SECOND" not in packed
    assert b"A" not in packed.split(PLACEHOLDER.encode())[-1]


def test_a_content_two_items_left_hold_pairs_by_index_as_many_as_before(files):
    twin = b"the twin"
    files.unpacked(packed_file(Section([item(twin, encrypted(b"A")), item(twin, encrypted(b"B")),
                                        item(b"third", encrypted(b"C"))])))
    xml = "<root>" + item_xml("axe") + item_xml("bow") + item_xml("the twin") + "</root>"
    packed, _ = files.pack(xml, keep_types=True)
    assert tree(packed) == tree(packed_file(Section([item(b"axe", encrypted(b"A")), item(b"bow", encrypted(b"B")),
                                                     item(twin, encrypted(b"C"))])))


MIXED = Section([(b"v", leaf(TYPE_INT, b"\x01")), (b"v", leaf(TYPE_STRING, b"hello")), (b"v", floats(1.5))])


@pytest.mark.parametrize("values, changes", [
    (["hello", "1.500000", "1"], []),
    (["1.500000", "1", "hello"], []),
    # One more, and one fewer.
    (["2", "hello", "1.500000", "1"], []),
    (["1.500000", "hello"], []),
    # Another width of integer and a float that reads as the same.
    (["1.5", "hello", "1"], []),
    # What is left after the matches is compared by index.
    (["hello", "1.500000", "abcd"], [("root/v[3]", "integer", "blob")]),
], ids=["first to the end", "rotated", "one added", "one removed", "other texts", "one changed"])
def test_reordered_values_of_one_name_keep_their_types(files, values, changes):
    files.unpacked(packed_file(MIXED))
    xml = "<root>" + "".join(f"<v>{value}</v>" for value in values) + "</root>"
    if changes:
        error = files.refused(xml, qvxml.TypeChangeError, previous=str(files.previous), keep_types=True)
        assert error.changes == changes
    else:
        files.pack(xml, keep_types=True)


@pytest.mark.parametrize("previous, xml", [
    # New and removed elements and attributes.
    (Section([(b"a", leaf(TYPE_STRING, b"x")), (b"gone", leaf(TYPE_INT, b"\x01"))]),
     '<root><a>y</a><added>abcd</added><b k="1">2</b></root>'),
    # A section where a leaf stood, and a leaf where a section stood.
    (Section([(b"s", Section([(b"x", leaf(TYPE_INT, b"\x01"))])), (b"l", leaf(TYPE_STRING, b"text"))]),
     "<root><s>42</s><l><x>true</x></l></root>"),
    # A section's own value where it had none, and none where it had one.
    (Section([(b"s", Section([(b"x", leaf(TYPE_INT, b"\x01"))])),
              (b"t", Section([(b"x", leaf(TYPE_INT, b"\x01"))], own=(TYPE_INT, b"\x05")))]),
     "<root><s>abcd<x>2</x></s><t><x>3</x></t></root>"),
    # Another width of integer, and a list of other length.
    (Section([(b"i", leaf(TYPE_INT, b"\x01")), (b"f", floats(1.0))]),
     "<root><i>100000</i><f>1.0 2.0 3.0</f></root>"),
], ids=["new and removed", "section and leaf", "own values", "same types"])
def test_what_is_no_type_change(files, previous, xml):
    files.unpacked(packed_file(previous))
    packed, notes = files.pack(xml, keep_types=True)
    assert notes == []
    assert packed == files.pack(xml)[0]


@pytest.mark.parametrize("previous, message", [
    (None, "The previous packed file: File not found"),
    (b"<root/>", "The previous packed file: Wrong header magic"),
    (packed_file(GAME)[:-3], "The previous packed file: Truncated file: an encrypted payload at offset"),
    (packed_file(Section([(b"a b", leaf(TYPE_STRING, b"x"))])),
     "The previous packed file: The name 'a b' at offset 5 cannot be an XML element name: it holds a blank"),
], ids=["missing", "XML", "truncated", "refused name"])
def test_a_previous_file_that_cannot_be_unpacked_is_refused(files, previous, message):
    if previous is not None:
        files.previous.write_bytes(previous)
    error = files.refused("<root><a>1</a></root>", previous=str(files.previous))
    assert str(error).startswith(message) and error.path == str(files.previous)
    assert not isinstance(error, qvxml.TypeChangeError)
    assert isinstance(error, FileNotFoundError) == (previous is None)


def test_an_xml_refusal_comes_before_the_previous_file(files):
    assert str(files.refused("<root>", previous=str(files.previous))) == "XML parsing error"


def test_names_that_are_not_utf8_are_escaped_in_paths(files):
    files.previous.write_bytes(packed_file(Section([(b"n\xff", leaf(TYPE_STRING, b"x")),
                                                    (b"e\xfe", encrypted(b"e"))])))
    qvxml.unpack_file(str(files.previous), str(files.folder / "previous.xml"))
    xml = (files.folder / "previous.xml").read_bytes().replace(b">x<", b">42<")
    (files.folder / "edited.xml").write_bytes(xml)
    files.destination.write_bytes(b"keep me")
    with pytest.raises(qvxml.TypeChangeError) as caught:
        qvxml.pack_file(str(files.folder / "edited.xml"), str(files.destination), previous=str(files.previous),
                        keep_types=True)
    assert caught.value.changes == [("root/n\\xff", "string", "integer")]
    notes = []
    qvxml.pack_file(str(files.folder / "edited.xml"), str(files.destination), previous=str(files.previous),
                    notes=notes)
    assert notes == [("carried", "root/e\\xfe")]


@pytest.mark.parametrize("options", [{"notes": ()}, {"notes": "list"}, {"previous": 1}, {"unknown": 1}])
def test_bad_options_are_type_errors(tmp_path, options):
    source = tmp_path / "in.xml"
    source.write_text("<root/>")
    with pytest.raises(TypeError):
        qvxml.pack_file(str(source), str(tmp_path / "out.qv"), **options)
    assert not (tmp_path / "out.qv").exists()


def deep_encrypted_file(levels):
    """`levels` nested sections named a, the deepest holding an encrypted value."""
    body = b"".join(raw_record([(0, 0, 12 * (levels - depth - 1) + 12 + 5)]) for depth in range(levels))
    return raw_file([b"a", b"z"], body + raw_record([(1, TYPE_ENCRYPTED_BLOB, 5)]) + b"crypt")


def test_the_deepest_sections_carry_over_on_a_small_stack(files, engine):
    data = deep_encrypted_file(1000)
    xml = files.unpacked(data)
    outcome = []
    # The tree engine's XML reader recurses once per level; the walk does not.
    stack = 8 << 20 if engine == "tree" else 256 << 10
    previous_size = threading.stack_size(stack)
    try:
        thread = threading.Thread(target=lambda: outcome.append(files.pack(xml)))
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous_size)
    packed, notes = outcome[0]
    assert packed == data
    assert notes == [("carried", "root/" + "a/" * 1000 + "z")]


def test_a_float_matrix_is_a_float_list(files):
    files.unpacked(packed_file(Section([(b"m", leaf(TYPE_FLOAT, f32(*range(12))))])))
    error = files.refused("<root><m>some text</m></root>", qvxml.TypeChangeError, previous=str(files.previous),
                          keep_types=True)
    assert error.changes == [("root/m", "float list", "string")]


def encrypting_some(node):
    """`node` with every value whose payload's length is 1 more than a
    multiple of 3 turned into an encrypted section of that payload."""

    def turned(value):
        if isinstance(value, Section):
            return encrypting_some(value)
        return encrypted(value[1]) if len(value[1]) % 3 == 1 else value

    return Section([(name, turned(value)) for name, value in node.children], turned(node.own))


@settings(max_examples=EXAMPLES, deadline=None)
@given(TREE)
def test_packed_files_with_encrypted_sections_pack_back_over_themselves(tmp_path_factory, root):
    files = Files(tmp_path_factory.mktemp("previous"))
    data = packed_file(encrypting_some(root))
    packed, notes = files.pack(files.unpacked(data), keep_types=True)
    assert packed == data
    assert notes == [("carried", path) for path in encrypted_paths(parse_file(data)[1])]


def encrypted_paths(node, path="root"):
    """The places of the encrypted values under a node read back, in document order."""
    paths = [path] if node.own[0] == TYPE_ENCRYPTED_BLOB else []
    seen = {}

    def step(name):
        seen[name] = seen.get(name, 0) + 1
        return f"{path}/{name.decode()}" + (f"[{seen[name]}]" if seen[name] > 1 else "")

    for name, value in node.children:
        if name == b"<xmlattr>":
            # An attribute's name may be repeated too.
            places = [(step(b"@" + key), kind) for key, (kind, _) in value.children]
            paths += [place for place, kind in places if kind == TYPE_ENCRYPTED_BLOB]
        elif isinstance(value, Parsed):
            paths += encrypted_paths(value, step(name))
        else:
            place = step(name)
            paths += [place] if value[0] == TYPE_ENCRYPTED_BLOB else []
    return paths
