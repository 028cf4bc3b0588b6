"""The README's examples run as written.

Each fenced block of README.md runs in a folder of its own that holds the
files the examples name: shell blocks through the installed `qvxml`
command, Python blocks as scripts, XML blocks packed. A block after
`<!-- output -->` is the output of the block before it; one after
`<!-- not run -->` (installing, configuring git) is left alone, and so
are plain blocks, which show messages. In a `console` block, each `$ `
line runs and what follows is its standard output, then its standard
error. The table of how each text packs is held to the module row by row.
"""

import os
import re
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

import qvxml
from packed import TYPE_BLOB, TYPE_BOOL, TYPE_FLOAT, TYPE_INT, TYPE_STRING, Section, floats, leaf, packed_file, parse_file

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
FENCE = re.compile(r"^( *)```(\w*)\s*$")

# XML written by hand, with each kind of text `qvxml check` reports.
MANUAL = """<?xml version="1.0"?>
<doc>
<LI>1.Intro</LI>
<version>1.0</version>
<p>The <code>x</code> command</p>
<s>two  spaces</s>
</doc>
"""


class Block:
    def __init__(self, language, text, line, mark):
        self.language, self.text, self.line, self.mark = language, text, line, mark

    def __repr__(self):
        return f"README.md:{self.line} ({self.language or 'plain'})"


def readme_blocks():
    """The fenced blocks, each with its language, its text without the
    fence's indentation, its first line and the HTML comment before it."""
    lines = README.split("\n")
    blocks, i = [], 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, language = opening.group(1), opening.group(2)
        before = next((line.strip() for line in reversed(lines[:i]) if line.strip()), "")
        mark = before if before.startswith("<!--") else None
        end = next(j for j in range(i + 1, len(lines)) if lines[j] == indent + "```")
        body = "\n".join(line[len(indent):] for line in lines[i + 1:end])
        blocks.append(Block(language, body + "\n", i + 1, mark))
        i = end + 1
    return blocks


BLOCKS = readme_blocks()
RUN = [b for b in BLOCKS if b.mark is None and b.language in ("sh", "python", "xml", "console")]
OUTPUT_OF = {id(BLOCKS[i - 1]): b for i, b in enumerate(BLOCKS) if b.mark == "<!-- output -->"}


def test_every_block_is_run_or_marked():
    marks = {b.mark for b in BLOCKS} - {None}
    assert marks <= {"<!-- not run -->", "<!-- output -->"}
    assert all(b.language in ("", "sh", "python", "xml", "console") for b in BLOCKS)


def command_folder(tmp_path):
    """A folder whose `qvxml` is the installed command of this interpreter."""
    installed = shutil.which("qvxml", path=os.path.dirname(sys.executable))
    if installed:
        return os.path.dirname(installed)
    folder = tmp_path / "bin"
    folder.mkdir()
    shim = folder / "qvxml"
    shim.write_text(f'#!/bin/sh\nexec "{sys.executable}" -m qvxml_cli "$@"\n')
    shim.chmod(shim.stat().st_mode | stat.S_IXUSR)
    return str(folder)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """The files the examples name: a game tree and its XML, the shipped
    example as scene.qv and its XML, and a hand-written manual.xml."""
    folder = tmp_path / "work"
    units = folder / "game" / "data" / "units"
    units.mkdir(parents=True)
    knight = Section([
        (b"title", leaf(TYPE_STRING, b"Knight")),
        (b"hp", leaf(TYPE_INT, bytes([120]))),
        (b"speed", floats(1.5)),
        (b"armoured", leaf(TYPE_BOOL, b"\x01")),
    ])
    (units / "knight.qv").write_bytes(packed_file(knight))
    (folder / "xml" / "units").mkdir(parents=True)
    qvxml.unpack_file(units / "knight.qv", folder / "xml" / "units" / "knight.qv.xml")
    shutil.copy(ROOT / "examples" / "sample.qv", folder / "scene.qv")
    qvxml.unpack_file(folder / "scene.qv", folder / "scene.xml")
    (folder / "manual.xml").write_text(MANUAL)
    # The editor of the edit loop renames the knight, which packs back.
    editor = tmp_path / "editor"
    editor.write_text("#!/bin/sh\nsed -i 's/>Knight</>Sir Knight</' \"$1\"\n")
    editor.chmod(0o755)
    monkeypatch.setenv("EDITOR", str(editor))
    monkeypatch.setenv("PATH", command_folder(tmp_path) + os.pathsep + os.environ["PATH"])
    monkeypatch.chdir(folder)
    return folder


def run(args, **options):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **options)


def run_console(block):
    commands = re.split(r"^\$ (.*)$", block.text, flags=re.M)[1:]
    for command, expected in zip(commands[::2], commands[1::2]):
        result = run(["sh", "-c", command])
        assert result.stdout + result.stderr == expected.lstrip("\n"), command


@pytest.mark.parametrize("block", RUN, ids=repr)
def test_readme_block_runs_as_written(workdir, block):
    if block.language == "console":
        return run_console(block)
    if block.language == "xml":
        (workdir / "block.xml").write_text(block.text)
        assert qvxml.pack_file("block.xml", "block.qv")
        return None
    if block.language == "sh":
        result = run(["sh", "-e", "-c", block.text])
    else:
        (workdir / "block.py").write_text(block.text)
        result = run([sys.executable, "block.py"])
    assert result.returncode == 0, result.stderr
    output = OUTPUT_OF.get(id(block))
    if output is not None:
        assert result.stdout.rstrip("\n") == output.text.rstrip("\n")
    return None


# The table of how each text packs: its XML text, what it packs as, and how
# it comes back.
TYPE_NAMES = {"empty string": TYPE_STRING, "string": TYPE_STRING, "integer": TYPE_INT,
              "float list": TYPE_FLOAT, "boolean": TYPE_BOOL, "blob": TYPE_BLOB}


def packing_rows():
    section = README.split("### How each text packs", 1)[1].split("\n### ", 1)[0]
    rows = []
    for line in section.split("\n"):
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        texts = re.findall(r"`([^`]*)`", cells[0])
        back = re.findall(r"`([^`]*)`", cells[2])
        if "the same" in cells[2]:
            back = texts
        elif len(back) != len(texts):
            back = back[:1] * len(texts)
        kind = next(TYPE_NAMES[name] for name in sorted(TYPE_NAMES, key=len, reverse=True)
                    if cells[1].startswith(name))
        rows += [(text, kind, again) for text, again in zip(texts, back)]
    return rows


PACKING_ROWS = packing_rows()


def test_the_packing_table_is_read_whole():
    assert len(PACKING_ROWS) > 40


@pytest.mark.parametrize("text, kind, again", PACKING_ROWS)
def test_each_text_packs_and_comes_back_as_the_readme_says(tmp_path, engine, text, kind, again):
    (tmp_path / "v.xml").write_text(f"<root><v>{text}</v></root>")
    qvxml.pack_file(tmp_path / "v.xml", tmp_path / "v.qv")
    _, root = parse_file((tmp_path / "v.qv").read_bytes())
    assert root.child(b"v")[0] == kind
    qvxml.unpack_file(tmp_path / "v.qv", tmp_path / "back.xml")
    element = (tmp_path / "back.xml").read_text().split("\n")[2:-2]
    # A marked value's text stands on its own line, before its comment.
    written = element[0].strip() if element[0].strip() != "<v>" else element[1].strip()
    assert written in (f"<v>{again}</v>", again)
