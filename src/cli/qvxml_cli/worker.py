"""What a worker process does: the conversions that the command sends it,
in batches, one at a time, so that a conversion that crashes takes only
its own file (`startup` starts the process).

Each batch arrives as one frame on the job pipe (`frames`), and each
file's outcome leaves as a frame on the result pipe as soon as it is
known, then a last frame ends the batch. The worker checks each source and output itself,
right before converting: a source is opened without blocking and must be
a regular file, and an output is replaced only as `outputs` says. The
module's notices on standard error are read back after each call as
warnings of that file (`notices`). Each conversion
into a regular output is recorded (`synced`), and the record decides
whether an existing output is replaced; a batch's records are written
when it ends. A line that the whole run should print once (the record
cannot be kept) leaves as a frame of its own. SIGUSR1 from the
command means the run is stopping: the worker finishes the file at hand,
gives up waiting on an output that nobody reads, and ends the batch.
"""

from __future__ import annotations

import errno
import os
import signal
import stat
from types import FrameType, ModuleType
from typing import BinaryIO

import qvxml

from .formats import MAGIC, XML_DECLARATION, XML_SUFFIX
from .frames import BATCH_END, frame, read_frame, run_stopped, write_all
from .notes import Note, unpack_warnings
from .notices import Notices, warnings_from
from .outcome import (Command, ConversionError, Direction, Finding, Job, MalformedXml, Result, Status, TypesChanged,
                      losses, shown)
from .outputs import STDOUT, Output, Refused, UpToDate, copy_through, decide, looks_like_xml
from .stop import WORKER_STOP
from .synced import OTHER, Pair, Store, Written, open_unfollowed
from .temporaries import unremovable_own

# The first bytes of a source that tell what it is.
HEAD = 256
# How a source is opened: never blocking on a FIFO put in its place.
SOURCE_FLAGS = os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)
NOT_PACKED = "skipped: not a packed file (it does not begin with the packed header)"
NOT_PACKED_BUT_XML = "skipped: not a packed file but XML; pack converts XML to a packed file"
PACKED_NOT_XML = "skipped: a packed file, not XML; unpack converts it to XML"
NOT_UNPACKED = "skipped: not XML that unpack writes (an XML declaration, then the element root), so not replaced"
NEITHER = "skipped: neither a packed file nor .xml"
NOT_STRICT = "not packed (--strict), since a text would not come back:"
NOT_IN_PLACE = ("not packed in place, since a text would not come back and the file is its only copy (--force packs "
                "it anyway):")
NOT_UNPACKED_IN_PLACE = ("not unpacked in place, since its XML would lose what the file holds and the file is its only "
                         "copy (--force unpacks it anyway):")
# What unpacking notes that packing the XML does not give back.
LOST_IN_XML = ("encrypted", "whitespace", "empty_section")
TYPES_CHANGED = "not packed, since a value would change its type from the packed file's (--force packs it anyway):"


class Abandoned(Exception):
    """The run stopped while an output waited for its reader."""


class Skipped(Exception):
    pass


def fd_folder() -> str | None:
    """Where an open file can be reached by name, so that the module reads
    the very file that was checked."""
    for folder in ("/proc/self/fd", "/dev/fd"):
        if os.path.isdir(folder):
            return folder
    return None


class Conversions:
    def __init__(self, command: Command, force: bool, in_place: bool, strict: bool, scratch: str) -> None:
        self.command, self.force, self.in_place, self.strict = command, force, in_place, strict
        self.run_scratch = os.path.join(scratch, "")
        self.scratch = os.path.join(scratch, f"w{os.getpid()}")
        os.mkdir(self.scratch)
        self.notices = Notices(self.scratch)
        self.fds = fd_folder()
        self.given = {1, 2}  # the command's descriptors this worker holds at their numbers
        self.folders: set[str] = set()  # the outputs' folders made or found so far
        self.made: set[str] = set()  # those of them that this worker made
        self.store = Store()
        self.pair: Pair | None = None  # the files of the conversion at hand, when it is recorded
        self.source_plain = False  # whether the source's name is the file itself, not a symbolic link
        self.stopping = self.waiting = False
        signal.signal(WORKER_STOP, self.on_stop)

    def on_stop(self, number: int, frame: FrameType | None) -> None:
        self.stopping = True
        if self.waiting:
            raise Abandoned

    def serve(self, incoming: BinaryIO, results: int, stop: int) -> None:
        while True:
            batch = map(Job._make, read_frame(incoming))
            for job in batch:
                if self.stopping or run_stopped(stop):
                    break
                write_all(results, frame(self.perform(job)))
            self.store.commit()
            for line in self.store.told():
                write_all(results, frame(line))
            write_all(results, frame(BATCH_END))

    def perform(self, job: Job) -> Result:
        try:
            status, messages, findings = self.run(job)
        except Skipped as skip:
            return job.number, "skipped", [str(skip)], []
        except UpToDate as current:
            return job.number, "current", [str(current)], []
        except (ConversionError, Refused) as error:
            return job.number, "failed", [str(error)], []
        except BrokenPipeError:
            return job.number, "closed", [], []
        except Abandoned:
            return job.number, "failed", ["not written: the run stopped while the output waited for its reader"], []
        except OSError as error:
            return job.number, "failed", [error.strerror or str(error)], []
        except Exception as error:  # any fault of one file is that file's failure
            return job.number, "failed", [f"the conversion failed: {error!r}"], []
        return job.number, status, messages, findings

    def run(self, job: Job) -> tuple[Status, list[str], list[Finding]]:
        descriptor, status = self.open_source(job.source)
        try:
            source = f"{self.fds}/{descriptor}" if self.fds else job.source
            head = os.pread(descriptor, HEAD, 0)
            if self.command == "check":
                return self.check(job, source, head)
            self.skip_foreign(job, head)
            self.pair = self.pair_of(job, source, descriptor, status)
            output = self.output(job, status)
            if self.command == "pack":
                return self.pack(job, source, descriptor, status, output)
            if self.in_place and not self.force:
                self.keep_losses(source)
            converted, warnings = self.convert("unpack", source, output, status)
            return converted, warnings, []
        finally:
            self.pair = None
            os.close(descriptor)

    def keep_losses(self, source: str) -> None:
        """Refuses to unpack in place a file whose XML would not hold all
        it holds (encrypted sections, strings the XML reader collapses,
        sections without children): the file is their only copy."""
        noted: list[Note] = []
        self.call("unpack", source, self.scratch_file("in-place"), noted=noted)
        lost = unpack_warnings([note for note in noted if note[0] in LOST_IN_XML])
        if lost:
            raise Refused(f"{NOT_UNPACKED_IN_PLACE} {'; '.join(lost)}")

    def open_source(self, path: str) -> tuple[int, os.stat_result]:
        """The source, opened without blocking on a FIFO put in its place."""
        descriptor, self.source_plain = open_unfollowed(path, SOURCE_FLAGS)
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            os.close(descriptor)
            raise Refused("not a regular file")
        return descriptor, status

    def pair_of(self, job: Job, source: str, descriptor: int, status: os.stat_result) -> Pair | None:
        """The pair to record, for a conversion whose output may be a file
        of the user's that lasts: not in place, not from standard input."""
        command = self.command
        assert job.output and command != "check"
        if self.in_place or job.source.startswith(self.run_scratch):
            return None
        output = job.output
        return Pair(self.store, command, job.source, descriptor, status, self.source_plain, output,
                    lambda: self.aside(command, source, output), lambda: self.converted_back(command, source, output))

    def aside(self, command: Direction, source: str, output: str, name: str = "aside") -> str:
        """The source converted into scratch as it would be into `output`
        (packed over it, if it is a packed file); the file's path."""
        conversion = self.scratch_file(name)
        self.call(command, source, conversion, previous_of(command, output))
        return conversion

    def converted_back(self, command: Direction, source: str, output: str) -> str | None:
        """The output converted the other way into scratch, as it would be
        into the source; the file's path, or None where the output does not
        convert."""
        try:
            return self.aside(OTHER[command], output, source, "back")
        except ConversionError:
            return None

    def skip_foreign(self, job: Job, head: bytes) -> None:
        """Skips a source that the command does not take, saying which
        command does where it is the other's."""
        if self.command == "unpack" and not head.startswith(MAGIC):
            raise Skipped(NOT_PACKED_BUT_XML if looks_like_xml(head) else NOT_PACKED)
        if self.command == "pack" and head.startswith(MAGIC):
            raise Skipped(PACKED_NOT_XML)
        if self.command == "pack" and self.in_place and not job.named and not unpacked_xml(head):
            raise Skipped(NOT_UNPACKED)

    def output(self, job: Job, status: os.stat_result) -> Output:
        assert job.output
        if job.guarded and is_packed(job.output):
            raise Refused(job.guarded)
        if folder_of(job.output) in self.made:
            # A folder this worker made holds only what the worker wrote
            # there, each output once, unless another run writes there too:
            # then the module's "File exists" refusal of a name that appeared
            # meanwhile decides the file again, as for any new output.
            return Output(job.output, "replace")
        return decide(self.command, job.output, status, self.force, self.in_place, self.pair.judge if self.pair else None)

    def call(self, command: Direction, source: str, destination: str, previous: str | None = None,
             keep_types: bool = False, noted: list[Note] | None = None,
             digests: list[tuple[bytes, bytes]] | None = None, times: tuple[int, int] | None = None,
             written: list[Written] | None = None) -> list[str]:
        """One module conversion, packing over `previous` if given; the
        warnings, or ConversionError (TypesChanged where the type of values
        would change from the previous file's). The module's notes are
        added to `noted`, the digests of what it read and wrote to
        `digests`, and the status of the file it wrote to `written`; the
        file takes the access and modification times `times`."""
        noted = [] if noted is None else noted
        try:
            # The module takes a str path as the file system's bytes, as os.fsencode gives them.
            if command == "unpack":
                qvxml.unpack_file(source, destination, notes=noted, digests=digests, times=times, status=written)
            else:
                qvxml.pack_file(source, destination, previous=previous, keep_types=previous is not None and keep_types,
                                notes=noted, digests=digests, times=times, status=written)
        except qvxml.TypeChangeError as error:
            self.notices.taken()
            raise TypesChanged(str(error), error.changes) from None
        except qvxml.Error as error:
            self.notices.taken()
            raise conversion_error(error) from None
        return warnings_from(command, noted, self.notices.taken())

    def convert(self, command: Direction, source: str, output: Output,
                status: os.stat_result) -> tuple[Status, list[str]]:
        try:
            if output.write == "replace":
                warnings = self.replaced(command, source, output, status)
            else:
                warnings = self.through(command, source, output)
        except ConversionError as error:
            if output.write == "replace":
                tell_left_behind(error, os.path.dirname(output.path) or os.curdir)
            raise
        except OSError as error:
            if isinstance(error, BrokenPipeError) or error.errno is None:
                raise
            raise ConversionError(f"{shown_output(output)}: {error.strerror}") from None
        return ("warned" if warnings else "converted"), warnings

    def replaced(self, command: Direction, source: str, output: Output, status: os.stat_result) -> list[str]:
        """A conversion into a regular output, which takes its source's
        access and modification times as it is written, and is recorded. A
        new output that another run named first (runs at once on one tree)
        is decided again as it now stands."""
        self.make_folder(output.path)
        times = (status.st_atime_ns, status.st_mtime_ns)
        digests: list[tuple[bytes, bytes]] = []
        written: list[Written] = []
        try:
            warnings = self.written(command, source, output, times, digests, written)
        except ConversionError as error:
            if not (self.pair and named_meanwhile(error)):
                raise
            output = self.named_meanwhile(self.pair, output, status)
            if output.write != "replace":
                return self.through(command, source, output)
            warnings = self.written(command, source, output, times, digests, written)
        if self.pair:
            self.pair.settle(digests[-1], written[-1])
        return warnings

    def named_meanwhile(self, pair: Pair, output: Output, status: os.stat_result) -> Output:
        """How to write an output that appeared while the source converted:
        up to date when it holds the conversion, else as decided for an
        existing output."""
        how = pair.holds_conversion()
        if how:
            raise UpToDate(f"up to date: {shown(output.path)} {how}")
        return decide(self.command, output.path, status, self.force, self.in_place, pair.judge)

    def through(self, command: Direction, source: str, output: Output) -> list[str]:
        """A conversion into scratch, then written through; messages name the output."""
        conversion = os.path.join(self.scratch, "through")
        try:
            warnings = self.call(command, source, conversion)
        except ConversionError as error:
            if not writing_failed(error):
                raise
            raise ConversionError(write_failure(f"{shown_output(output)}: ", error), error.error) from None
        self.deliver(conversion, output)
        return warnings

    def written(self, command: Direction, source: str, output: Output, times: tuple[int, int],
                digests: list[tuple[bytes, bytes]], written: list[Written]) -> list[str]:
        """A conversion into a regular output that takes the access and
        modification times `times`, the digests of what it read and wrote
        added to `digests` and the output's status to `written`; a failure
        to write it names it. A
        packed file that pack replaces is packed over: its encrypted
        sections carry over, and a value whose type would change is refused
        (unless --force)."""
        destination = output.path
        previous = previous_of(command, destination) if output.exists else None
        try:
            return self.call(command, source, destination, previous, keep_types=self.strict or not self.force,
                             digests=digests, times=times, written=written)
        except TypesChanged:
            raise
        except ConversionError as error:
            if writing_failed(error):
                # In place, the line names the file already.
                named = "" if self.in_place else f"{shown(destination)}: "
                raise ConversionError(write_failure(named, error), error.error) from None
            if previous is None or error.error is None or error.error.role != "previous":
                raise
            if not self.force:
                raise ConversionError(f"{shown(destination)}: {error}; give --force to replace it") from None
        return self.call(command, source, destination, digests=digests, times=times, written=written)

    def make_folder(self, path: str) -> None:
        folder = folder_of(path)
        if folder and folder not in self.folders:
            try:
                os.makedirs(folder)
                self.made.add(folder)
            except FileExistsError:
                pass
            self.folders.add(folder)

    def deliver(self, conversion: str, output: Output) -> None:
        """Writes a complete conversion through; a stop abandons an output
        that waits for its reader."""
        self.waiting = True
        try:
            if self.stopping and output.write == "through":
                os.close(os.open(output.path, os.O_WRONLY | os.O_NONBLOCK))  # raises when nobody reads
            if output.write == "descriptor" and output.descriptor not in self.given:
                raise Refused(f"the output {shown(output.path)}: the command has no such descriptor open")
            descriptor = self.notices.stderr if output.descriptor == 2 else output.descriptor
            copy_through(conversion, output, descriptor)
        except OSError as error:
            if error.errno == errno.ENXIO and self.stopping:  # a FIFO without a reader
                raise Abandoned from None
            raise
        finally:
            self.waiting = False

    def pack(self, job: Job, source: str, descriptor: int, status: os.stat_result,
             output: Output) -> tuple[Status, list[str], list[Finding]]:
        """Packs a source, read by the module alone unless it must be
        checked first or a failure located in it: then read whole (never
        mapped, so that a source cut short meanwhile is no fault)."""
        # In place the source is the only copy of its texts.
        if self.strict or (self.in_place and not self.force):
            data = read_whole(descriptor, status)
            refusal = self.refusal(source, data, previous_of("pack", output.path) if output.exists else None)
            if refusal:
                return refusal
        try:
            converted, warnings = self.convert("pack", source, output, status)
        except TypesChanged as changed:
            findings = checking().type_findings(changed.changes, read_whole(descriptor, status), output.path)
            return "failed", [TYPES_CHANGED], findings
        except ConversionError as error:
            raise ConversionError(checking().located(error, read_whole(descriptor, status))) from None
        return converted, warnings, []

    def refusal(self, source: str, data: bytes,
                previous: str | None) -> tuple[Status, list[str], list[Finding]] | None:
        """Why a file is not packed, when the packer refuses it or a text
        of it would not come back (or, over `previous`, change its type);
        None when it packs."""
        refused, findings = checking().xml_findings(self, source, data, previous)
        if refused:
            return "failed", [refused], []
        lost = losses(findings)
        if not lost:
            return None
        return "failed", [NOT_STRICT if self.strict else NOT_IN_PLACE], lost

    def check(self, job: Job, source: str, head: bytes) -> tuple[Status, list[str], list[Finding]]:
        if head.startswith(MAGIC):
            outcome: tuple[Status, list[str], list[Finding]] = checking().packed_outcome(self, source)
            return outcome
        if not job.named and not job.source.lower().endswith(XML_SUFFIX):
            raise Skipped(NEITHER)
        with open(source, "rb") as file:
            data = file.read()
        previous = paired_packed(job.source) or self.store.packed_of(job.source)
        refused, findings = checking().xml_findings(self, source, data, previous)
        if refused:
            return "refused", [], findings
        return ("findings" if losses(findings) else "ok"), [], findings

    def scratch_file(self, name: str) -> str:
        return os.path.join(self.scratch, name)


def folder_of(path: str) -> str:
    """os.path.dirname(path) of a str path, in one step: a worker takes
    each output's."""
    head = path[:path.rfind(os.sep) + 1]
    return head.rstrip(os.sep) or head


def checking() -> ModuleType:
    """The checks of XML that the packer refuses or would not give back,
    which a worker loads only once it needs them."""
    from . import checking

    return checking


def conversion_error(error: qvxml.Error) -> ConversionError:
    """The command's kind of a failure of the module: MalformedXml where
    the packer refused its source as XML that is not well formed, which the
    module tells by the column it names."""
    malformed = error.role == "source" and error.column is not None
    return (MalformedXml if malformed else ConversionError)(str(error), error)


def writing_failed(error: ConversionError) -> bool:
    """Whether the module could not open or write the destination."""
    return error.error is not None and error.error.role == "destination"


def write_failure(named: str, error: ConversionError) -> str:
    """The one form of a destination that could not be opened or written,
    in both directions: its name (`named`) and the system's reason."""
    assert error.error is not None
    return f"{named}{error.error.strerror or error.error}"


def named_meanwhile(error: ConversionError) -> bool:
    """Whether another process named a new output first."""
    return isinstance(error.error, FileExistsError) and error.error.role == "destination"


def tell_left_behind(error: ConversionError, folder: str) -> None:
    """Adds to a failure the temporary files of the conversion that its
    folder keeps (append-only), which are left empty."""
    for path, reason in unremovable_own(folder):
        error.args = (f"{error}; its temporary file {shown(path)} cannot be removed ({reason}) and is left empty",)


def shown_output(output: Output) -> str:
    """An output as messages name it."""
    return "<stdout>" if output.path == STDOUT else shown(output.path)


def unpacked_xml(head: bytes) -> bool:
    """Whether a file begins as the XML that unpack writes: a declaration,
    then the element root."""
    text = head.removeprefix(b"\xef\xbb\xbf")
    end = text.find(b"?>")
    if not text.startswith(XML_DECLARATION) or end < 0:
        return False
    rest = text[end + 2:].lstrip()
    return rest.startswith(b"<root") and rest[5:6] in (b">", b"/", b" ", b"\t", b"\n", b"\r")


def paired_packed(xml: str) -> str | None:
    """The packed file that an XML file was unpacked from beside it, if it
    is there: NAME for NAME.xml (the record of synced files knows others)."""
    if not xml.lower().endswith(XML_SUFFIX):
        return None
    packed = xml[: -len(XML_SUFFIX)]
    return packed if is_packed(packed) else None


def previous_of(command: Direction, output: str) -> str | None:
    """The packed file that a conversion packs over: an existing output of
    pack's that is a packed file."""
    return output if command == "pack" and is_packed(output) else None


def is_packed(path: str) -> bool:
    try:
        with open(path, "rb") as file:
            return file.read(len(MAGIC)) == MAGIC
    except OSError:
        return False


def read_whole(descriptor: int, status: os.stat_result) -> bytes:
    """An open source's bytes, as many as it holds now."""
    pieces, offset = [], 0
    while piece := os.pread(descriptor, max(status.st_size - offset, 1 << 16), offset):
        pieces.append(piece)
        offset += len(piece)
    return b"".join(pieces)
