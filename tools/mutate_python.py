"""Mutation testing of the qvxml command: which small changes to its Python
code do the command's tests let through?

For one module of the installed qvxml_cli package at a time, this makes
small changes with the `ast` module (a comparison flipped, a condition
negated, `and` for `or`, True for False, an integer moved by one, an entry
dropped from a dict or a table, a statement replaced by `pass`, the
branches of an if/else swapped, a return value removed), writes each
mutant over the installed copy, runs the command's tests, puts the file
back, and lists the mutants that no test failed on.

A script of our own rather than a mutation package: the tests run the
command in subprocesses (`python -c "import qvxml_cli; ..."`) that import
the installed package, which such tools, mutating the source tree in the
test process itself, do not reach.

A mutant that does not compile or whose module does not import counts as
killed trivially; one whose tests run past the timeout counts as killed,
and every process it started is ended with it (the tests run in a
process group of their own). The tests run in a scratch folder, so that
what a mutant writes where it stands never lands in the checkout. Run it
from a checkout whose command is the one installed (pip install .); the
tests are the checkout's, the whole suite unless --tests names some.

    python tools/mutate_python.py                     # every module
    python tools/mutate_python.py pool.py worker.py --max 20 --seed 1
"""

from __future__ import annotations

import argparse
import ast
import copy
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

NEGATED = {ast.Eq: ast.NotEq, ast.NotEq: ast.Eq, ast.Lt: ast.GtE, ast.GtE: ast.Lt,
           ast.Gt: ast.LtE, ast.LtE: ast.Gt, ast.In: ast.NotIn, ast.NotIn: ast.In,
           ast.Is: ast.IsNot, ast.IsNot: ast.Is}
BOUNDARY = {ast.Lt: ast.LtE, ast.LtE: ast.Lt, ast.Gt: ast.GtE, ast.GtE: ast.Gt}
# Statements whose removal only breaks the module's names or syntax.
KEPT = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Import,
        ast.ImportFrom, ast.Pass, ast.Global, ast.Nonlocal)


def short(node: ast.AST) -> str:
    text = ast.unparse(node).splitlines()[0]
    return text if len(text) <= 60 else text[:57] + "..."


def with_field(node, **fields):
    new = copy.copy(node)
    for name, value in fields.items():
        setattr(new, name, value)
    return new


def is_ellipsis(node) -> bool:
    return isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant) \
        and node.value.value is Ellipsis


def mutations(node):
    """(kind, replacement maker) for each mutation of this one node."""
    if isinstance(node, ast.Compare):
        for i, op in enumerate(node.ops):
            for table in (NEGATED, BOUNDARY):
                if type(op) in table:
                    ops = list(node.ops)
                    ops[i] = table[type(op)]()
                    yield "compare", lambda ops=ops: with_field(node, ops=ops)
    if isinstance(node, (ast.If, ast.While, ast.IfExp, ast.Assert)):
        yield "negate", lambda: with_field(node, test=ast.UnaryOp(ast.Not(), node.test))
    if isinstance(node, ast.BoolOp):
        other = ast.Or() if isinstance(node.op, ast.And) else ast.And()
        yield "and/or", lambda: with_field(node, op=other)
    if isinstance(node, ast.Constant) and isinstance(node.value, bool):
        yield "bool", lambda: ast.Constant(not node.value)
    elif isinstance(node, ast.Constant) and type(node.value) is int:
        yield "integer", lambda: ast.Constant(node.value + 1)
        yield "integer", lambda: ast.Constant(node.value - 1)
    if isinstance(node, ast.Dict):
        for i in range(len(node.keys)):
            keys, values = node.keys[:i] + node.keys[i + 1:], node.values[:i] + node.values[i + 1:]
            yield f"drop {short(node.keys[i] or node.values[i])}", \
                lambda k=keys, v=values: with_field(node, keys=k, values=v)
    # A table: a list or set, or a tuple of constants (not one that unpacks).
    table = isinstance(node, (ast.List, ast.Set)) or isinstance(node, ast.Tuple) \
        and all(isinstance(element, ast.Constant) for element in node.elts)
    if table and len(node.elts) >= 2 and not isinstance(getattr(node, "ctx", None), ast.Store):
        for i in range(len(node.elts)):
            elements = node.elts[:i] + node.elts[i + 1:]
            yield f"drop {short(node.elts[i])}", lambda e=elements: with_field(node, elts=e)
    if isinstance(node, ast.If) and node.orelse:
        yield "swap branches", lambda: with_field(node, body=node.orelse, orelse=node.body)
    if isinstance(node, ast.Return) and node.value is not None \
            and not (isinstance(node.value, ast.Constant) and node.value.value is None):
        yield "no return value", lambda: with_field(node, value=None)
    if isinstance(node, ast.stmt) and not isinstance(node, KEPT) \
            and not getattr(node, "docstring", False) and not is_ellipsis(node) \
            and not (isinstance(node, ast.Return) and node.value is not None):
        yield "delete", lambda: ast.Pass()


class Mutator(ast.NodeTransformer):
    """Counts the mutations of a tree (`found`: line and what), applying
    the one numbered `target`."""

    def __init__(self, target: int | None = None):
        self.target = target
        self.found: list[tuple[int, str]] = []

    def visit(self, node):
        node = self.generic_visit(node)
        for kind, make in mutations(node):
            index = len(self.found)
            if self.target is None:
                what = f"{kind}: {short(node)}  ->  {short(make())}"
                self.found.append((node.lineno, what))
            else:
                self.found.append((node.lineno, ""))
                if index == self.target:
                    return ast.copy_location(make(), node)
        return node


def parse(source: str) -> ast.Module:
    tree = ast.parse(source)
    for node in ast.walk(tree):  # docstrings are not deleted
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)) \
                and ast.get_docstring(node) is not None:
            setattr(node.body[0], "docstring", True)
    return tree


def mutant(source: str, target: int) -> str:
    tree = Mutator(target).visit(parse(source))
    return ast.unparse(ast.fix_missing_locations(tree))


def install(path: Path, text: str) -> None:
    path.write_text(text)
    # A mutant of the same size written in the same second could otherwise
    # be shadowed by the bytecode of the one before.
    for cached in path.parent.glob(f"__pycache__/{path.stem}.*.pyc"):
        cached.unlink()


def tests_run(tests: list[str], workers: int, timeout: float) -> subprocess.CompletedProcess[bytes] | None:
    """The tests' run, in a scratch folder and a process group of their
    own; None, with every process of the group ended, past `timeout`."""
    paths = [str(ROOT / test) for test in tests]
    command = [sys.executable, "-m", "pytest", *paths, "-x", "-q", "-n", str(workers), "-p", "no:cacheprovider",
               "--rootdir", str(ROOT), "-c", str(ROOT / "pyproject.toml")]
    with tempfile.TemporaryDirectory() as scratch:
        tests_process = subprocess.Popen(command, cwd=scratch, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         start_new_session=True)
        try:
            out, err = tests_process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(tests_process.pid, signal.SIGKILL)
            tests_process.communicate()
            return None
        finally:
            try:
                os.killpg(tests_process.pid, signal.SIGKILL)  # what the tests left running
            except ProcessLookupError:
                pass
    return subprocess.CompletedProcess(command, tests_process.returncode, out, err)


def run(path: Path, text: str, tests: list[str], workers: int, timeout: float) -> str:
    try:
        compile(text, str(path), "exec")
    except SyntaxError:
        return "trivial"
    install(path, text)
    # (Importing __main__ would run the command.)
    module = "qvxml_cli" if path.stem.startswith("__") else f"qvxml_cli.{path.stem}"
    if subprocess.run([sys.executable, "-c", f"import {module}"], cwd="/",
                      capture_output=True).returncode:
        return "trivial"
    result = tests_run(tests, workers, timeout)
    if result is None:
        return "timeout"
    if result.returncode == 0:
        return "survived"
    # The test that failed, so that a kill by a flaky test can be told.
    lines = result.stdout.decode(errors="replace").splitlines()
    failed = [line for line in lines if line.startswith("FAILED ")]
    return "killed" + (f" ({failed[0].split()[1]})" if failed else "")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*", help="modules of qvxml_cli (default: all)")
    parser.add_argument("--max", type=int, help="at most this many mutants per file (a sample)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--workers", type=int, default=8, help="pytest-xdist workers")
    parser.add_argument("--timeout", type=float, default=180, help="seconds per test run")
    parser.add_argument("--tests", nargs="+", default=["tests"], help="the tests to run (default: the whole suite)")
    args = parser.parse_args()

    import qvxml_cli
    package = Path(qvxml_cli.__file__).parent
    files = [package / name for name in args.files] or sorted(package.glob("*.py"))
    # A run ended by SIGTERM puts the file back too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    if run(files[0], files[0].read_text(), args.tests, args.workers, args.timeout) != "survived":
        sys.exit("the tests fail on the unchanged command")
    totals, survivors = {}, []
    for path in files:
        source = path.read_text()
        finder = Mutator()
        finder.visit(parse(source))
        chosen = list(range(len(finder.found)))
        if args.max is not None and len(chosen) > args.max:
            chosen = sorted(random.Random(args.seed).sample(chosen, args.max))
        counts = dict.fromkeys(["killed", "trivial", "timeout", "survived"], 0)
        try:
            for index in chosen:
                line, what = finder.found[index]
                started = time.monotonic()
                outcome = run(path, mutant(source, index), args.tests, args.workers, args.timeout)
                counts[outcome.split()[0]] += 1
                if outcome == "survived":
                    survivors.append((path.name, line, what))
                print(f"{path.name}:{line}: {time.monotonic() - started:5.1f}s  {what}: {outcome}",
                      flush=True)
        finally:
            install(path, source)
        totals[path.name] = (len(finder.found), len(chosen), counts)

    print(f"\n{'file':16} {'possible':>8} {'made':>5} {'killed':>6} {'trivial':>7} "
          f"{'timeout':>7} {'survived':>8}")
    for name, (possible, made, c) in totals.items():
        print(f"{name:16} {possible:8} {made:5} {c['killed'] + c['trivial'] + c['timeout']:6} "
              f"{c['trivial']:7} {c['timeout']:7} {c['survived']:8}")
    print("\nsurvivors:")
    for name, line, what in survivors:
        print(f"  {name}:{line}: {what}")
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main())
