"""Runs the qvxml command in a process of its own, as a user would."""

import os
import subprocess
import sys

COMMAND = [sys.executable, "-c", "import sys, qvxml_cli; sys.exit(qvxml_cli.main())"]


def argument(value):
    return str(value) if isinstance(value, int) else os.fspath(value)


def qvxml_command(*args, binary=False, timeout=60, **options):
    """The finished run; stderr as text, stdout as text unless `binary`."""
    result = subprocess.run([*COMMAND, *map(argument, args)], capture_output=True, timeout=timeout, **options)
    result.stderr = result.stderr.decode(errors="backslashreplace")
    if not binary:
        result.stdout = result.stdout.decode()
    return result


def files_under(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*") if path.is_file())
