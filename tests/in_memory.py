"""The in-memory functions beside the file functions: each file function
and the function that converts the same bytes in memory, and a way to run
one with what it prints on the standard error stream kept apart."""

import os
import sys
import tempfile

import qvxml

IN_MEMORY = {qvxml.unpack_file: qvxml.unpacks, qvxml.pack_file: qvxml.packs}


def printed(call):
    """(what `call` returned, or the qvxml.Error it raised, and the bytes it
    printed on the standard error stream)."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 2)
        try:
            outcome = call()
        except qvxml.Error as error:
            outcome = error
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        sink.seek(0)
        return outcome, sink.read()


def same_refusal(in_memory, from_file):
    """The in-memory refusal says what the file function's says, about no file."""
    assert type(in_memory) is type(from_file)
    assert (str(in_memory), in_memory.offset, in_memory.element, in_memory.line, in_memory.column) == (
        str(from_file), from_file.offset, from_file.element, from_file.line, from_file.column)
    assert in_memory.path is None
