"""The record of the pairs the command synced: for each packed file and
XML file that a conversion joined, what each held when the command last
wrote or read it (a 128-bit XXH3 digest of its bytes, and its size,
modification and change times, inode and device), so that a later run
tells which of the two has changed since by their contents, not by their
times.

The record is an SQLite database in the user's state folder
($XDG_STATE_HOME/qvxml/, or ~/.local/state/qvxml/), one row per pair
keyed by the two files' real paths: nothing is kept inside the user's
trees, and a tree moved or copied elsewhere has no record, so that its
outputs are decided by modification times as before. A record whose
digests match neither file still counts: both files changed since they
were synced (a patch over the packed file while its XML was edited is
exactly that), which is the case that must never lose either side.

A file whose status is still as recorded is taken as unchanged without
being read once it had settled when it was recorded: its modification
and change times lay further back than its file system's time
granularity (as the times' digits bound it) and the kernel's clock tick,
so that any later write gives it another status. A new output has not
settled when it is recorded (it was changed a moment before), so the
next run reads it once more and records it as settled.

A conversion records the digests that the module took of the bytes it
read and wrote, and the output's status as the module gave it once the
output had its place and its source's times, so that neither file is
read or looked up again for the record. The
output's digest cannot wait for a later run: an output edited before
then must still be told from one that was only given a new time (or
edited back), which only its digest can do. A later run hashes a file
itself, through its open descriptor, only where its status has changed.

Each worker opens the database once it first needs it (never across a
fork) and writes what a batch recorded when the batch ends, in one
transaction, waiting for the write lock in steps much shorter than
SQLite's own. A database written by a version that recorded other
digests is emptied when opened, and one that is damaged (or not a
database) is removed and begun anew. A database that cannot be opened or
written turns the record off for the rest of the worker's run, which
says so once. Each opening also looks at a slice of the record for
pairs whose files are gone, and forgets them with its first batch.
"""

from __future__ import annotations

import contextlib
import errno
import os
import stat
import struct
import sys
import time
from functools import lru_cache
from typing import TYPE_CHECKING, Callable, TypeVar

import qvxml

from .outcome import Direction, shown
from .outputs import Refused, UpToDate

if TYPE_CHECKING:
    import sqlite3

FILE_NAME = "synced.sqlite3"
# What the rows hold: a database of another version is emptied, not misread.
VERSION = 3
BUSY_SECONDS = 5.0
SQLITE_BUSY = 5
SQLITE_CORRUPT = 11
SQLITE_NOTADB = 26
# How long a worker waits at first, and at most, before trying again for
# the write lock that another holds: a batch's rows take a fraction of a
# millisecond to write, where SQLite's own waits begin at a millisecond.
FIRST_PAUSE = 50e-6
LONGEST_PAUSE = 5e-3
# A file whose status is as recorded is taken as unchanged without being
# read only when its modification time lay, when it was recorded, further
# back than the granularity of its file system's times plus this: then
# any later write gives it another time. The kernel stamps files with a
# clock that moves a tick at a time (at most 10 ms), and a file server's
# clock is taken to agree with this machine's within the rest.
TICK_NS = 50 * 10**6
# A modification time in whole seconds may come from a file system that
# keeps only those, or even two-second steps.
COARSE_NS = 2 * 10**9
# How os.fsencode encodes a str.
FS_ENCODING, FS_ERRORS = sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()
DIGEST_SIZE = 16  # XXH3's 128 bits
# What the record holds of a file: its digest, then its size,
# modification and change times, inode and device.
HELD = struct.Struct(f"<{DIGEST_SIZE}sqqqQQ")
# The key begins with the XML file, so that the packed file an XML file
# pairs with (which check compares types with) is found by the key alone,
# and each row written updates one tree.
SCHEMA = ("CREATE TABLE IF NOT EXISTS pairs (xml BLOB NOT NULL, packed BLOB NOT NULL, packed_held BLOB NOT NULL, "
          "xml_held BLOB NOT NULL, recorded INTEGER NOT NULL, PRIMARY KEY (xml, packed)) WITHOUT ROWID",
          # Where the next look for pairs whose files are gone begins.
          "CREATE TABLE IF NOT EXISTS pruned (xml BLOB NOT NULL, packed BLOB NOT NULL)")
# Each worker that opens the record looks at this many pairs for files that are gone.
PRUNED_AT_ONCE = 256
NEXT = "SELECT xml, packed, recorded FROM pairs WHERE (xml, packed) > (?, ?) ORDER BY xml, packed LIMIT ?"
# A pair is forgotten only as it was looked at: not once another worker has recorded it again.
FORGET = "DELETE FROM pairs WHERE xml = ? AND packed = ? AND recorded = ?"
LOOKUP = "SELECT packed_held, xml_held, recorded FROM pairs WHERE packed = ? AND xml = ?"
STORE = "INSERT OR REPLACE INTO pairs (packed, xml, packed_held, xml_held, recorded) VALUES (?, ?, ?, ?, ?)"
PAIRED = "SELECT packed FROM pairs WHERE xml = ? ORDER BY recorded DESC LIMIT 1"
UNUSABLE = "qvxml: cannot keep the record of synced files ({}); deciding by modification times"
OTHER: dict[Direction, Direction] = {"unpack": "pack", "pack": "unpack"}

T = TypeVar("T")
Key = tuple[bytes, bytes]  # the real paths of the packed file and of the XML file
Row = tuple[bytearray, bytearray, bytearray, bytearray, int]  # as the database is given them
# The status of a file that the module wrote, as it gives it: size,
# modification and change times, inode, device, and whether the name it
# was given is a symbolic link.
Written = tuple[int, int, int, int, int, bool]
Looked = tuple[bytes, bytes, int]  # a pair (XML file first), and when it was recorded


def state_folder() -> str:
    """Where the record lives: $XDG_STATE_HOME/qvxml, or ~/.local/state/qvxml
    when that is unset or not an absolute path."""
    base = os.environ.get("XDG_STATE_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(base, "qvxml")


def near(path: str) -> str:
    """A real path named as the user names a relative one: relative to the
    working folder where it lies below it."""
    here = os.getcwd()
    return os.path.relpath(path, here) if path.startswith(os.path.join(here, "")) else path


def held_of(digest: bytes, status: os.stat_result) -> bytes:
    """What the record holds of a file of digest `digest` and status `status`."""
    return HELD.pack(digest, status.st_size, status.st_mtime_ns, status.st_ctime_ns, status.st_ino, status.st_dev)


def settled_margin(moment_ns: int) -> int:
    """How much older than the moment of recording a file's time must be
    for the file to count as settled: the granularity of its file system's
    times, as its digits bound it (a time in whole nanoseconds has no
    trailing zeros, one in 10 ms steps has seven), and a clock tick."""
    fraction = moment_ns % 10**9
    if not fraction:
        return COARSE_NS + TICK_NS
    grain = 1
    while fraction % (grain * 10) == 0:
        grain *= 10
    return grain + TICK_NS


def settled(status: os.stat_result, recorded: int) -> bool:
    """Whether any write after `recorded` gives the file another status:
    its modification time and its change time both lay further back. The
    change time counts too, since a write that puts the modification time
    back (as `cp -p` or `touch -r` do) can keep the size; a new output's
    change time is the moment it was written, so that output is read once
    more, by the next run, which then records it as settled."""
    return all(moment + settled_margin(moment) <= recorded for moment in (status.st_mtime_ns, status.st_ctime_ns))


def digest_of(descriptor: int) -> bytes:
    """The digest of an open file's bytes, as the module takes those it
    converts: read in pieces, never mapped, so that a file that another
    process cuts short meanwhile gives another digest, not a fault."""
    return qvxml._file_digest(descriptor)


def file_digest(path: str) -> tuple[bytes, os.stat_result]:
    """The digest of a file's bytes, and its status as read."""
    descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        status = os.fstat(descriptor)
        return digest_of(descriptor), status
    finally:
        os.close(descriptor)


@lru_cache(maxsize=4096)
def real_folder(folder: str) -> bytes:
    """The real path of a folder given with its final separator, with one."""
    return os.fsencode(os.path.join(os.path.realpath(folder or os.curdir), ""))


def real_name(path: str) -> bytes:
    """The absolute real path of a file whose name is not a symbolic link;
    its folder's is looked up once a run (the worker's current folder
    never changes). The name is encoded as os.fsencode encodes a str."""
    folder, separator, name = path.rpartition(os.sep)
    return real_folder(folder + separator) + name.encode(FS_ENCODING, FS_ERRORS)


def real_path(path: str) -> bytes:
    """A file's absolute real path."""
    if stat.S_ISLNK(os.lstat(path).st_mode):
        return os.fsencode(os.path.realpath(path))
    return real_name(path)


def open_unfollowed(path: str, flags: int) -> tuple[int, bool]:
    """A file opened, and whether its name is the file itself rather than
    a symbolic link, which opening tells at no cost: the record's key is
    then its folder's real path and its name, with no look at the name."""
    try:
        return os.open(path, flags | os.O_NOFOLLOW), True
    except OSError as error:
        if error.errno not in (errno.ELOOP, errno.EMLINK):  # EMLINK: the BSDs' way
            raise
    return os.open(path, flags), False


def make_schema(connection: sqlite3.Connection) -> None:
    """The tables, emptied when they hold what another version recorded."""
    if connection.execute("PRAGMA user_version").fetchone()[0] != VERSION:
        connection.execute("DROP TABLE IF EXISTS pairs")
        connection.execute("DROP TABLE IF EXISTS pruned")
        connection.execute(f"PRAGMA user_version = {VERSION}")
    for table in SCHEMA:
        connection.execute(table)


def next_slice(connection: sqlite3.Connection) -> list[Looked]:
    """The slice of the record to look at for pairs whose files are gone,
    from where the last look ended; the next look begins after it."""
    start = connection.execute("SELECT xml, packed FROM pruned").fetchone() or (b"", b"")
    pairs: list[Looked] = connection.execute(NEXT, (*start, PRUNED_AT_ONCE)).fetchall()
    connection.execute("DELETE FROM pruned")
    if len(pairs) == PRUNED_AT_ONCE:
        connection.execute("INSERT INTO pruned VALUES (?, ?)", pairs[-1][:2])
    return pairs


def gone(pairs: list[Looked]) -> list[Looked]:
    """The pairs whose files are not both there any more."""
    return [pair for pair in pairs if not (os.path.lexists(pair[0]) and os.path.lexists(pair[1]))]


def look_up(connection: sqlite3.Connection, key: Key) -> tuple[bytes, bytes, int] | None:
    """What the record holds of a pair. The lookups of a batch share one
    read transaction, which the batch's commit ends: each of its own would
    take and release the database's read lock."""
    if not connection.in_transaction:
        connection.execute("BEGIN")
    packed, xml = key
    # As bytearrays, which Python's sqlite3 binds at once (see Store.write_pending).
    found: tuple[bytes, bytes, int] | None = connection.execute(LOOKUP, (bytearray(packed), bytearray(xml))).fetchone()
    return found


def take_write_lock(connection: sqlite3.Connection) -> None:
    """Begins a transaction that holds the database's write lock."""
    execute_when_free(connection, "BEGIN IMMEDIATE")


def execute_when_free(connection: sqlite3.Connection, statement: str) -> None:
    """Runs `statement`, trying again after short, growing pauses while
    another worker holds the lock it needs, for BUSY_SECONDS at most.
    SQLite's own wait does not serve: besides its coarse steps, it gives
    up at once where waiting could deadlock, as when several workers
    turn a new database to write-ahead logging together."""
    import sqlite3

    deadline, pause = time.monotonic() + BUSY_SECONDS, FIRST_PAUSE
    connection.execute("PRAGMA busy_timeout = 0")
    try:
        while True:
            try:
                connection.execute(statement)
                return
            except sqlite3.OperationalError as error:
                if not is_busy(error) or time.monotonic() >= deadline:
                    raise
            time.sleep(pause)
            pause = min(2 * pause, LONGEST_PAUSE)
    finally:
        connection.execute(f"PRAGMA busy_timeout = {int(BUSY_SECONDS * 1000)}")


def is_damaged(error: sqlite3.DatabaseError) -> bool:
    """Whether `error` is a database file that is not one, or is damaged
    (SQLITE_NOTADB, SQLITE_CORRUPT; Python before 3.11 gives only the text)."""
    code = getattr(error, "sqlite_errorcode", None)
    if isinstance(code, int):
        return code & 0xFF in (SQLITE_CORRUPT, SQLITE_NOTADB)
    return str(error) in ("file is not a database", "database disk image is malformed")


def is_busy(error: sqlite3.OperationalError) -> bool:
    """Whether `error` is another connection holding a lock (SQLITE_BUSY or
    one of its extended codes; Python before 3.11 gives only the text)."""
    code = getattr(error, "sqlite_errorcode", None)
    return code & 0xFF == SQLITE_BUSY if isinstance(code, int) else str(error) == "database is locked"


class Store:
    """The database of a worker, opened when first needed; off for the
    rest of the run once it fails. Each opening looks at a slice of the
    record for pairs whose files are gone, without holding the write lock,
    and forgets them with the first batch, so that the record does not
    keep growing with files deleted long ago."""

    def __init__(self) -> None:
        self.path = os.path.join(state_folder(), FILE_NAME)
        self.connection: sqlite3.Connection | None = None
        self.off = False
        self.pending: list[Row] = []  # the rows the pairs of the batch recorded
        self.forgotten: list[Looked] = []
        self.problems: list[str] = []  # what turned it off, not yet told

    def usable(self) -> bool:
        if self.connection is None and not self.off:
            self.attempt(self.open)
        return not self.off

    def open(self) -> None:
        import sqlite3

        os.makedirs(os.path.dirname(self.path), mode=0o700, exist_ok=True)
        try:
            self.connect()
        except sqlite3.DatabaseError as error:
            if not is_damaged(error):
                raise
            self.begin_anew()

    def begin_anew(self) -> None:
        """Opens the record after removing a damaged one, which would turn
        it off for every later run: what it held is lost either way. The
        workers that find it damaged take turns, and each looks again, so
        that none removes the new record another has begun."""
        import fcntl
        import sqlite3

        with open(self.path + ".lock", "wb") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                self.connect()
                return
            except sqlite3.DatabaseError as error:
                if not is_damaged(error):
                    raise
            for suffix in ("", "-wal", "-shm"):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(self.path + suffix)
            self.connect()

    def connect(self) -> None:
        import sqlite3

        connection = sqlite3.connect(self.path, timeout=BUSY_SECONDS, isolation_level=None)
        try:
            execute_when_free(connection, "PRAGMA journal_mode=WAL")
            connection.execute("PRAGMA synchronous=NORMAL")
            # Taking the write lock at once finds a database that cannot be written.
            take_write_lock(connection)
            make_schema(connection)
            looked = next_slice(connection)
            connection.execute("COMMIT")
        except BaseException:
            connection.close()
            raise
        self.connection = connection
        self.forgotten = gone(looked)

    def packed_of(self, xml: str) -> str | None:
        """The packed file that the XML file `xml` was last synced with, if
        the record has one and it is still there, named relative to the
        working folder where `xml` is."""
        if not self.usable():
            return None
        connection = self.connection
        assert connection is not None
        found = self.attempt(lambda: connection.execute(PAIRED, (real_path(xml),)).fetchone())
        packed = os.fsdecode(found[0]) if found else None
        if not packed or not os.path.isfile(packed):
            return None
        return packed if os.path.isabs(xml) else near(packed)

    def attempt(self, step: Callable[[], T]) -> T | None:
        """What `step` gives, or None once it failed and turned the store off."""
        import sqlite3

        try:
            return step()
        except OSError as error:
            reason = error.strerror or str(error)
            self.turn_off(f"{shown(os.fsdecode(error.filename))}: {reason}" if error.filename else reason)
        except sqlite3.Error as error:
            self.turn_off(f"{shown(self.path)}: {error}")
        return None

    def turn_off(self, reason: str) -> None:
        self.off = True
        self.pending.clear()
        self.problems.append(UNUSABLE.format(reason))
        if self.connection is not None:
            self.connection.close()
            self.connection = None

    def held(self, key: Key) -> tuple[bytes, bytes, int] | None:
        """What the record says the pair held, if it has the pair."""
        connection = self.connection if self.usable() else None
        if connection is None:
            return None
        found: tuple[bytes, bytes, int] | None = self.attempt(lambda: look_up(connection, key))
        return found

    def commit(self) -> None:
        """Ends the batch's reading, and writes what it recorded."""
        self.end_reading()
        if (self.pending or self.forgotten) and self.usable():
            self.attempt(self.write_pending)
        self.pending.clear()
        self.forgotten = []

    def end_reading(self) -> None:
        connection = self.connection
        if connection is not None and connection.in_transaction:
            self.attempt(lambda: connection.execute("COMMIT"))

    def write_pending(self) -> None:
        assert self.connection is not None
        with self.connection:
            take_write_lock(self.connection)
            self.connection.executemany(FORGET, self.forgotten)
            self.connection.executemany(STORE, self.pending)

    def told(self) -> list[str]:
        """The problems not yet told, once each."""
        problems, self.problems = self.problems, []
        return problems


def unchanged(held: bytes, recorded: int, status: os.stat_result, digest: Callable[[], bytes]) -> tuple[bool, bool]:
    """Whether a file holds what the record says, and whether that took
    reading it: a file whose status is as recorded, and settled by then,
    is not read."""
    if held == held_of(held[:DIGEST_SIZE], status) and settled(status, recorded):
        return True, False
    return digest() == held[:DIGEST_SIZE], True


class Pair:
    """The two files of one conversion into a regular output, as the
    record knows them: the source, open as the worker read it, and the
    output. `aside` converts the source into the worker's scratch folder
    and gives that file's path. The moment it records is when the pair was
    made: every digest it records, and the output's status, are taken
    after, so that a file that had settled by then has settled for them.
    `back` converts the output the other way into scratch and gives that
    file's path, or None where it does not convert."""

    __slots__ = ("store", "command", "path", "output", "aside", "back", "descriptor", "status", "source_plain",
                 "digest", "key", "since")

    def __init__(self, store: Store, command: Direction, path: str, descriptor: int, status: os.stat_result,
                 source_plain: bool, output: str, aside: Callable[[], str], back: Callable[[], str | None]) -> None:
        self.store, self.command, self.path, self.output, self.aside = store, command, path, output, aside
        self.back = back
        self.descriptor, self.status, self.source_plain = descriptor, status, source_plain
        self.digest: bytes | None = None
        self.key: Key | None = None
        self.since = time.time_ns()

    def source_digest(self) -> bytes:
        if self.digest is None:
            self.digest = digest_of(self.descriptor)
        return self.digest

    def pair_key(self, output_plain: bool = False) -> Key:
        """The real paths of the pair; `output_plain` when the output's name
        is known not to be a symbolic link, as the source's may be."""
        if self.key is None:
            source = (real_name if self.source_plain else real_path)(self.path)
            output = (real_name if output_plain else real_path)(self.output)
            self.key = (source, output) if self.command == "unpack" else (output, source)
        return self.key

    def record(self, source: bytes, output: bytes) -> None:
        """Records what the two files held when the pair was made (or
        after); written when the batch ends."""
        packed, xml = (source, output) if self.command == "unpack" else (output, source)
        packed_name, xml_name = self.key or self.pair_key()
        # As bytearrays, which Python's sqlite3 binds at once, where it
        # first offers bytes to its adapters.
        self.store.pending.append((bytearray(packed_name), bytearray(xml_name), bytearray(packed), bytearray(xml),
                                   self.since))

    def judge(self, status: os.stat_result, linked: bool) -> bool:
        """Whether to replace the existing output of status `status`, as
        the record says: True to convert; raises UpToDate or Refused; False
        when there is no record, and modification times decide."""
        found = self.store.held(self.pair_key(output_plain=not linked))
        if found is None:
            return False
        packed, xml, recorded = found
        source_held, output_held = (packed, xml) if self.command == "unpack" else (xml, packed)
        source_same, source_read = unchanged(source_held, recorded, self.status, self.source_digest)
        output_same, output_read = unchanged(output_held, recorded, status, lambda: file_digest(self.output)[0])
        if source_same and (source_read or output_same and output_read):
            # Read and found as synced: its new status is recorded, so that later runs need not read it.
            self.record(held_of(source_held[:DIGEST_SIZE], self.status),
                        held_of(output_held[:DIGEST_SIZE], status) if output_same else output_held)
        return self.verdict(source_same, output_same)

    def verdict(self, source_same: bool, output_same: bool) -> bool:
        name, other = shown(self.output), OTHER[self.command]
        if source_same and output_same:
            raise UpToDate(f"up to date: neither it nor {name} has changed since they were synced "
                           "(give --force to convert it again)")
        if source_same:
            raise UpToDate(f"up to date: {name} was changed since it was synced; qvxml {other} brings the change over")
        if output_same:
            return True
        how = self.holds_conversion()
        if how:
            raise UpToDate(f"up to date: {name} {how}")
        raise Refused(f"changed on both sides since they were synced, so both were kept: --force takes this file's "
                      f"side, and qvxml {other} --force on {name} takes that one's")

    def holds_conversion(self) -> str | None:
        """How the two files are synced though the record does not say so
        (another run or tool synced them, or a run ended before it recorded
        them), said of the output: it holds exactly what converting the
        source gives now, or converts back into exactly the source, since
        either way may give bytes of its own (XML written by hand, a packed
        file of another writer); None if neither. If synced, the pair is
        recorded."""
        converted, _ = file_digest(self.aside())
        output, status = file_digest(self.output)
        if converted == output:
            how = "already holds what it converts to"
        elif self.converts_back():
            how = "converts back into exactly it"
        else:
            return None
        if self.store.usable():
            self.record(held_of(self.source_digest(), self.status), held_of(output, status))
        return how

    def converts_back(self) -> bool:
        """Whether converting the output the other way gives the source's bytes."""
        back = self.back()
        return back is not None and file_digest(back)[0] == self.source_digest()

    def settle(self, digests: tuple[bytes, bytes], written: Written) -> None:
        """After a conversion into the output, which took the source's
        times as it was written: records what both hold by the digests of
        what the conversion read and wrote (`digests`) and the output's
        status as the module gave it (`written`), neither file being read
        or looked up again."""
        if not self.store.usable():
            return
        self.digest, output = digests
        *identity, linked = written
        self.pair_key(not linked)
        self.record(held_of(self.digest, self.status), HELD.pack(output, *identity))
