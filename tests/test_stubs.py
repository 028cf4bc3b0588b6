"""The installed type stubs and the command's annotations agree (mypy)."""

import os
import shutil
import subprocess
import sys
import textwrap

import qvxml_cli

USES = textwrap.dedent(
    """
    from pathlib import Path

    import qvxml

    done: bool = qvxml.pack_file("in.xml", "out.qv") and qvxml.unpack_file("out.qv", "in.xml")
    done = qvxml.pack_file(Path("in.xml"), b"out.qv") and qvxml.unpack_file(b"out.qv", Path("in.xml"))
    notes: list[tuple[str, str | None]] = []
    done = qvxml.pack_file("in.xml", "out.qv", previous=Path("out.qv"), keep_types=True, notes=notes)
    done = qvxml.unpack_file("out.qv", "in.xml", notes=notes)
    kinds: list[str] = [kind for kind, _ in notes]
    try:
        qvxml.pack_file("in.xml", "out.qv", previous="out.qv", keep_types=True)
    except qvxml.TypeChangeError as error:
        paths: list[str] = [path for path, _, _ in error.changes]
    except qvxml.FileNotFoundError as error:
        code: int | None = error.errno
    except qvxml.Error as error:
        where: str | None = error.path
        offset: int | None = error.offset
    packed: bytes = qvxml.packs(b"<r/>", previous=bytearray(), notes=notes)
    xml: bytes = qvxml.unpacks(memoryview(packed), notes=notes)
    version: str = qvxml.__version__
    """
)


def mypy(*args):
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", *args],
                          capture_output=True, text=True)


def test_stubs_and_command_check_strictly(tmp_path):
    uses = tmp_path / "uses.py"
    uses.write_text(USES)
    # A copy of the installed command, since mypy takes a package inside
    # site-packages for a source root.
    command = tmp_path / "qvxml_cli"
    shutil.copytree(os.path.dirname(qvxml_cli.__file__), command, ignore=shutil.ignore_patterns("__pycache__"))
    result = mypy(str(command), str(uses))
    assert result.returncode == 0, result.stdout


def test_stubs_reject_a_wrong_call(tmp_path):
    wrong = tmp_path / "wrong.py"
    wrong.write_text("import qvxml\nqvxml.unpack_file('in.qv', 1)\nqvxml.pack_file('in.xml')\n"
                     "qvxml.pack_file('in.xml', 'out.qv', 'out.qv')\n"
                     "qvxml.pack_file('in.xml', 'out.qv', notes=())\n"
                     "qvxml.unpacks('text')\n")
    result = mypy(str(wrong))
    assert result.returncode == 1, result.stdout
    assert 'incompatible type "int"' in result.stdout and 'Too few arguments for "pack_file"' in result.stdout
    assert 'Too many positional arguments for "pack_file"' in result.stdout
    assert 'Argument "notes" to "pack_file" has incompatible type' in result.stdout
    assert 'Argument 1 to "unpacks" has incompatible type "str"' in result.stdout
