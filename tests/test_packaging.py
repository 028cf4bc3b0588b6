"""What installing qvxml brings: no package but its own, the license,
and the command's extras, each asked for by name when it is missing."""

import subprocess
import sys
from importlib import metadata

import pytest

from command import files_under
from packed import TYPE_STRING, Section, leaf, packed_file

# Runs the command in this process after `blocker` (Python source) has
# kept some modules from being imported; forked workers inherit it.
BLOCKED_RUN = """
import sys
{blocker}
import qvxml_cli
sys.exit(qvxml_cli.main(sys.argv[1:]))
"""
# Any module from outside the standard library, the module and the command
# fails to import, as where nothing else is installed.
STANDARD_LIBRARY_ONLY = """
import importlib.abc
OWN = {"qvxml", "qvxml_cli"}

class StandardLibraryOnly(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        top = name.partition(".")[0]
        if top not in sys.stdlib_module_names and top not in OWN:
            raise ModuleNotFoundError(f"not installed here: {name}", name=name)
        return None

sys.meta_path.insert(0, StandardLibraryOnly())
"""
WATCHFILES_MISSING = "sys.modules['watchfiles'] = None"


def blocked_run(blocker, *args):
    return subprocess.run([sys.executable, "-c", BLOCKED_RUN.format(blocker=blocker), *map(str, args)],
                          capture_output=True, text=True, timeout=60)


def test_every_requirement_of_the_package_belongs_to_an_extra():
    requirements = metadata.requires("qvxml") or []
    assert [requirement for requirement in requirements if "extra ==" not in requirement] == []
    assert {"watch", "test"} <= set(metadata.metadata("qvxml").get_all("Provides-Extra"))


def test_the_package_is_licensed_under_mit_with_its_license_file():
    distribution = metadata.distribution("qvxml")
    assert distribution.metadata["License-Expression"] == "MIT"
    assert distribution.metadata.get_all("License-File") == ["LICENSE"]
    licenses = [file for file in distribution.files if file.name == "LICENSE"]
    assert len(licenses) == 1 and "MIT License" in licenses[0].read_text()


@pytest.mark.parametrize("command, arguments, written", [
    ("unpack", ["-j", "2"], ["a.qv", "a.qv.xml", "b.qv", "b.qv.xml"]),
    ("pack", ["-j", "2"], ["a.qv", "a.qv.xml", "b.qv", "b.qv.xml"]),
    ("check", [], ["a.qv", "a.qv.xml", "b.qv", "b.qv.xml"]),
    ("unpack", ["--in-place", "--force"], ["a.qv", "b.qv"]),
])
def test_the_command_runs_on_the_standard_library_alone(tmp_path, command, arguments, written):
    for name in ("a", "b"):
        (tmp_path / f"{name}.qv").write_bytes(packed_file(Section([(b"v", leaf(TYPE_STRING, name.encode()))])))
    if command != "unpack":
        assert blocked_run("", "unpack", tmp_path).returncode == 0
    result = blocked_run(STANDARD_LIBRARY_ONLY, command, *arguments, tmp_path)
    assert result.returncode == 0, result.stderr
    assert "not installed here" not in result.stderr + result.stdout
    assert files_under(tmp_path) == written
    if "--in-place" in arguments:
        assert (tmp_path / "a.qv").read_bytes().startswith(b"<?xml")


@pytest.mark.parametrize("command", ["unpack", "pack"])
def test_watch_without_its_extra_says_how_to_install_it_and_converts_nothing(tmp_path, command):
    source = tmp_path / ("in.qv" if command == "unpack" else "in.xml")
    source.write_bytes(packed_file(Section()) if command == "unpack" else b"<root/>")
    result = blocked_run(WATCHFILES_MISSING, command, "--watch", source)
    assert result.returncode == 2
    assert result.stderr == ('qvxml: --watch needs the watchfiles package; install it with: '
                             'python -m pip install "qvxml[watch]"\n')
    assert files_under(tmp_path) == [source.name]
