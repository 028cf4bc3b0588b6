"""Mutation testing of the C++ core: what the tests catch of a one-line fault.

For each source file named, every small mutation of one line is made in
turn (a comparison flipped, && and || swapped, an integer constant moved
by one, a statement or table entry deleted, an if's condition negated so
that its branches swap, a returned boolean flipped); the module is rebuilt
incrementally and the tests that concern the file run until the first
failure. A mutant that still passes is a survivor: a missing row in a
table of cases, or a change that cannot alter any outcome, which is then
written in EQUIVALENT with the reason and is not run again.

    python tools/mutate.py src/stream/XmlTextSink.cpp src/format/Base64.cpp -j 6

Each worker builds in its own copy of the sources under build/mutate/
(or $QVXML_MUTATE_DIR), configured once, so only the mutated file and the link run per mutant.
The tests run against that build's module (PYTHONPATH), with the rest of
the installed package (`pip install .[test]` first). Prints one line per
survivor and a summary per file; --list prints the mutants without
running them.
"""

import argparse
import concurrent.futures
import dataclasses
import os
import re
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.environ.get("QVXML_MUTATE_DIR", os.path.join(ROOT, "build", "mutate"))

# The tests that concern each file, fastest first: they decide, not the
# whole suite, so that a run over a file takes minutes. A file without a
# row is held to the whole suite.
VALUE_TESTS = ["tests/test_classify.py", "tests/test_unpack.py", "tests/test_pack.py", "tests/test_round_trip.py",
               "tests/test_locale.py"]
TESTS = {
    "XmlTextSink": ["tests/test_engines.py", "tests/test_unpack.py", "tests/test_round_trip.py"],
    "PackRefusals": ["tests/test_pack.py", "tests/test_engines.py"],
    "XmlEventReader": ["tests/test_engines.py", "tests/test_pack.py", "tests/test_memory.py"],
    "StreamRecordBuilder": ["tests/test_engines.py", "tests/test_pack.py", "tests/test_round_trip.py"],
    "XmlNesting": ["tests/test_pack.py", "tests/test_engines.py"],
    "WordScan": ["tests/test_engines.py", "tests/test_pack.py"],
    "XmlNames": ["tests/test_unpack.py", "tests/test_pack.py", "tests/test_engines.py", "tests/test_module.py"],
    "XmlCharClasses": ["tests/test_unpack.py", "tests/test_pack.py", "tests/test_engines.py"],
    "Values": VALUE_TESTS,
    "Classify": VALUE_TESTS,
    "Floats": VALUE_TESTS,
    "FloatBlocks": VALUE_TESTS,
    "Integers": VALUE_TESTS,
    "Digits": VALUE_TESTS,
    "NumberScanner": VALUE_TESTS,
    "Decimals": VALUE_TESTS,
    "Base64Blocks": ["tests/test_base64.py", "tests/test_classify.py", "tests/test_pack.py"],
    "Base64": ["tests/test_base64.py", "tests/test_classify.py", "tests/test_unpack.py", "tests/test_pack.py", "tests/test_round_trip.py"],
    "PackedDecoder": ["tests/test_bad_input.py", "tests/test_unpack.py", "tests/test_engines.py",
                      "tests/test_round_trip.py", "tests/test_stack.py"],
    "RecordBuilder": ["tests/test_pack.py", "tests/test_engines.py", "tests/test_round_trip.py"],
    "TreeSink": ["tests/test_engines.py", "tests/test_unpack.py", "tests/test_round_trip.py"],
    "StackBudget": ["tests/test_stack.py", "tests/test_previous.py"],
    "XmlErrors": ["tests/test_pack.py", "tests/test_engines.py"],
    "TextBuffer": VALUE_TESTS,
    "VectorKernels": ["tests/test_module.py", "tests/test_engines.py", "tests/test_base64.py"],
    "TextScans": ["tests/test_engines.py", "tests/test_pack.py", "tests/test_unpack.py"],
    "PlainText": ["tests/test_unpack_notes.py", "tests/test_engines.py"],
    "StrictXml": ["tests/test_unpack_notes.py", "tests/test_edit_loop.py"],
    "UnpackNotes": ["tests/test_unpack_notes.py", "tests/test_edit_loop.py"],
    "Notes": ["tests/test_unpack_notes.py", "tests/test_previous.py"],
    "PlaceWalk": ["tests/test_unpack_notes.py", "tests/test_previous.py"],
    "PreviousFile": ["tests/test_previous.py", "tests/test_edit_loop.py"],
    "ChildPairs": ["tests/test_previous.py"],
    "ImageValues": ["tests/test_previous.py"],
    "PayloadSwap": ["tests/test_previous.py"],
    "Files": ["tests/test_files.py", "tests/test_module.py"],
    "FirstThread": ["tests/test_files.py"],
    "HugePages": ["tests/test_files.py", "tests/test_pack.py", "tests/test_unpack.py"],
    "XmlSource": ["tests/test_files.py", "tests/test_pack.py"],
}
for converter in ("QVXMLReader", "QVXMLWriter", "QVXMLStreamReader", "QVXMLStreamWriter"):
    TESTS[converter] = ["tests/test_engines.py", "tests/test_files.py", "tests/test_stack.py", "tests/test_module.py"]
# Mutants shown to change no outcome: (file, line, line mutated), the
# lines as written without their indentation, and why. They are listed as
# equivalent, not run.
KEPT_RUN_LINE = "const unsigned lowNext = (low >> 1) | (static_cast<unsigned char>(at[16]) <= ' ' ? 1u << 15 : 0u);"
EARLY_END = ("ends a kept run early at a space that ends no run; the reader takes that space up where it takes a run of "
             "blanks, as one space, and writes the same bytes")
KEY_LINE = "constexpr std::uint64_t keyOf(std::uint64_t event, unsigned step) { return event << 3 | step; }"
KEY_ORDER = "the steps are below 3, so that keys one below a step's keep the order of (event, step) for a shift of 2 or more"
EQUIVALENT = {
    ("src/stream/StreamRecordBuilder.cpp",
     "if (frame.children == 0 && frame.recordCount == 0 && !frame.rowCandidate && depth_ > 1) {",
     "if (frame.children == 0 && frame.recordCount == 0 && !frame.rowCandidate && depth_ > 2) {"):
        "a shortcut: a child of the root without children of its own then takes the long way to the same leaf",
    ("src/stream/StreamRecordBuilder.cpp", KEY_LINE, KEY_LINE.replace("<< 3", "<< 2")): KEY_ORDER,
    ("src/stream/StreamRecordBuilder.cpp", KEY_LINE, KEY_LINE.replace("<< 3", "<< 4")): KEY_ORDER,
    ("src/kernels/TextScans.hpp", KEPT_RUN_LINE, KEPT_RUN_LINE.replace("low >> 1", "low >> 0")): EARLY_END,
    ("src/kernels/TextScans.hpp", KEPT_RUN_LINE, KEPT_RUN_LINE.replace("at[16]", "at[15]")): EARLY_END,
    ("src/kernels/TextScans.hpp", KEPT_RUN_LINE, KEPT_RUN_LINE.replace(": 0u", ": 1u")): EARLY_END,
}
# The least time a mutant's tests may take before it is taken as caught in
# a loop; more where its tests take longer unmutated.
TIMEOUT = 120


@dataclasses.dataclass
class Mutant:
    path: str  # relative to the repository
    line: int  # 1-based
    kind: str
    original: str
    mutated: str

    def describe(self):
        return f"{self.path}:{self.line}: {self.kind}: {self.original.strip()}  ->  {self.mutated.strip()}"

    def equivalent(self):
        return (self.path, self.original.strip(), self.mutated.strip()) in EQUIVALENT


# (kind, pattern, replacement): each match of the pattern on a line gives
# one mutant, with that match alone replaced.
SUBSTITUTIONS = [
    ("flip comparison", r"==", "!="),
    ("flip comparison", r"!=", "=="),
    ("flip comparison", r" <= ", " < "),
    ("flip comparison", r" >= ", " > "),
    ("flip comparison", r" < ", " <= "),
    ("flip comparison", r" > ", " >= "),
    ("swap logic", r" && ", " || "),
    ("swap logic", r" \|\| ", " && "),
    ("flip boolean", r"\breturn true;", "return false;"),
    ("flip boolean", r"\breturn false;", "return true;"),
]
INTEGER = re.compile(r"(?<![\w.'])(0x[0-9A-Fa-f]+|\d+)(u|U|ull|ULL)?(?![\w.'])")
IF = re.compile(r"\bif \((.*)\)( \{| return\b| [a-z])")
STRING_OR_CHAR = re.compile(r"\"(?:[^\"\\]|\\.)*\"|'(?:[^'\\]|\\.)*'")
# Statements worth deleting: calls, assignments, increments, table entries,
# the statements of a branch; never declarations, returns or braces.
STATEMENT = re.compile(r"^\s+(?!return\b|const\b|constexpr\b|static\b|using\b|case\b|default\b|break\b|"
                       r"std::\w+ \w|auto\b|char\b|bool\b|int\b|unsigned\b|float\b|double\b)"
                       r"[\w:\[\]'\"().<>&*!\\-]+(\(.*\)|\s*[-+|&]?=.*|\+\+|--)\s*;\s*$")


def code_spans(line):
    """The parts of a line outside string and character literals, as
    (start, end) pairs; a line comment ends the code."""
    cut = len(line)
    spans, at = [], 0
    for literal in STRING_OR_CHAR.finditer(line):
        if "//" in line[at:literal.start()]:
            cut = at + line[at:literal.start()].index("//")
            break
        spans.append((at, literal.start()))
        at = literal.end()
    else:
        if "//" in line[at:]:
            cut = at + line[at:].index("//")
    if at <= cut:
        spans.append((at, cut))
    return [(start, min(end, cut)) for start, end in spans if start < cut]


def skipped(line):
    stripped = line.strip()
    return not stripped or stripped.startswith(("//", "#", "*", "/*")) or "static_assert" in line


def literal_value(text):
    """The value of a C++ integer literal, and how to write another one in
    its base: 0x hexadecimal, a leading 0 octal (the permission bits)."""
    if text.lower().startswith("0x"):
        return int(text, 16), hex
    if len(text) > 1 and text.startswith("0") and text.isdigit():
        return int(text, 8), lambda value: "0" + format(value, "o")
    return int(text, 0), str


def mutants_of_line(path, number, line):
    if skipped(line):
        return []
    found = []

    def replace(kind, start, end, text):
        found.append(Mutant(path, number, kind, line, line[:start] + text + line[end:]))

    for start, end in code_spans(line):
        code = line[start:end]
        for kind, pattern, replacement in SUBSTITUTIONS:
            for match in re.finditer(pattern, code):
                replace(kind, start + match.start(), start + match.end(), replacement)
        for match in INTEGER.finditer(code):
            text, suffix = match.group(1), match.group(2) or ""
            value, spell = literal_value(text)
            for moved in (value + 1, value - 1):
                if moved < 0:
                    continue
                spelled = spell(moved)
                replace("move constant", start + match.start(), start + match.end(), spelled + suffix)
        for match in IF.finditer(code):
            condition = match.group(1)
            replace("negate condition", start + match.start(1), start + match.end(1), f"!({condition})")
    if STATEMENT.match(line) and "{" not in line and "}" not in line:
        indent = line[: len(line) - len(line.lstrip())]
        found.append(Mutant(path, number, "delete statement", line, indent + "\n"))
    return found


def mutants_of(path):
    with open(os.path.join(ROOT, path)) as source:
        lines = source.readlines()
    return [mutant for number, line in enumerate(lines, 1) for mutant in mutants_of_line(path, number, line)]


def tests_for(path):
    return TESTS.get(os.path.splitext(os.path.basename(path))[0], ["tests"])


class Worker:
    """A copy of the sources with a build of its own."""

    def __init__(self, number):
        self.folder = os.path.join(WORK, f"w{number}")
        self.build = os.path.join(self.folder, "build")

    def prepare(self):
        # Beside the sources: the package's version (pyproject.toml) and
        # the digest's header (third_party).
        files = subprocess.run(["git", "ls-files", "src", "third_party", "CMakeLists.txt", "pyproject.toml", "fuzz",
                                "bench"], cwd=ROOT, check=True, capture_output=True, text=True).stdout.split()
        # Every source is copied anew, and so is newer than every object,
        # so that no object of a mutant that an interrupted run left behind
        # outlives it.
        for name in files:
            target = os.path.join(self.folder, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.join(ROOT, name), target)
        if not os.path.exists(os.path.join(self.build, "build.ninja")):
            subprocess.run(["cmake", "-S", self.folder, "-B", self.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                            f"-DPython_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
        self.compile()

    def compile(self):
        return subprocess.run(["cmake", "--build", self.build, "--target", "qvxml"], capture_output=True,
                              timeout=TIMEOUT).returncode == 0

    def passes(self, tests, timeout=None):
        environment = dict(os.environ, PYTHONPATH=self.build, QVXML_ROUND_TRIPS="20")
        # A session of its own, so that a timeout ends the processes the
        # tests started (the command's workers) with them.
        with subprocess.Popen([sys.executable, "-m", "pytest", "-x", "-q", "-n", "0", "-p", "no:cacheprovider",
                               "--hypothesis-seed=0", *tests], cwd=ROOT, env=environment, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True) as run:
            try:
                return run.wait(timeout=timeout) == 0
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
                return False

    def outcome(self, mutant, tests, timeout):
        """'killed', 'survived' or 'stillborn' (does not compile); a mutant
        whose tests run past `timeout` seconds is taken as caught in a loop."""
        target = os.path.join(self.folder, mutant.path)
        with open(target) as source:
            lines = source.readlines()
        original = list(lines)
        lines[mutant.line - 1] = mutant.mutated
        with open(target, "w") as out:
            out.writelines(lines)
        try:
            if not self.compile():
                return "stillborn"
            return "survived" if self.passes(tests, timeout) else "killed"
        finally:
            with open(target, "w") as out:
                out.writelines(original)


def run(paths, jobs, verbose, lines):
    workers = [Worker(n) for n in range(jobs)]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(Worker.prepare, workers))
    # Each set of tests once without a mutation: it must pass, and a mutant
    # whose tests take three times as long hangs.
    test_sets = {tuple(tests_for(path)): path for path in paths}
    limits = {}

    def baseline(worker, tests):
        started = time.monotonic()
        if not worker.passes(list(tests)):
            sys.exit(f"{test_sets[tests]}: its tests fail before any mutation")
        limits[tests] = max(TIMEOUT, 3 * (time.monotonic() - started))

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(baseline, workers * len(test_sets), test_sets))
    free = list(workers)
    results = {}
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        def judge(mutant):
            if mutant.equivalent():
                return mutant, "equivalent"
            worker = free.pop()
            try:
                tests = tests_for(mutant.path)
                return mutant, worker.outcome(mutant, tests, limits[tuple(tests)])
            finally:
                free.append(worker)

        mutants = [m for path in paths for m in mutants_of(path) if not lines or m.line in lines]
        for mutant, outcome in pool.map(judge, mutants):
            results.setdefault(mutant.path, []).append((mutant, outcome))
            if outcome == "survived" or verbose:
                print(outcome.upper(), mutant.describe(), flush=True)
    print(f"\n{time.monotonic() - started:.0f} s")
    kinds = ("killed", "survived", "equivalent", "stillborn")
    print(f"{'file':40} {'mutants':>8} {'killed':>8} {'survived':>8} {'equivalent':>10} {'stillborn':>9}")
    for path, outcomes in results.items():
        counts = {kind: sum(1 for _, o in outcomes if o == kind) for kind in kinds}
        made = counts["killed"] + counts["survived"] + counts["equivalent"]
        print(f"{path:40} {made:8} {counts['killed']:8} {counts['survived']:8} {counts['equivalent']:10} "
              f"{counts['stillborn']:9}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="+", help="C++ sources or headers, relative to the repository")
    parser.add_argument("-j", "--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    parser.add_argument("--list", action="store_true", help="print the mutants without running them")
    parser.add_argument("--lines", type=int, nargs="*", default=[], help="only the mutants of these lines")
    parser.add_argument("-v", "--verbose", action="store_true", help="print every mutant's outcome, not only survivors")
    args = parser.parse_args()
    paths = [os.path.relpath(os.path.abspath(p), ROOT) for p in args.paths]
    if args.list:
        for path in paths:
            for mutant in mutants_of(path):
                print(mutant.describe() + ("  (equivalent)" if mutant.equivalent() else ""))
        return
    run(paths, args.jobs, args.verbose, set(args.lines))


if __name__ == "__main__":
    main()
