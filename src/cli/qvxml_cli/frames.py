"""The pipes between the command and a worker: values travel as frames,
a length and then the pickled value, and a closed stop pipe says that the
run is stopping."""

from __future__ import annotations

import os
import pickle
import struct
from typing import Any, BinaryIO, Iterator

HEADER = struct.Struct("<I")
# The frame that ends a batch on the result pipe.
BATCH_END = None


def frame(value: Any) -> bytes:
    data = pickle.dumps(value, pickle.HIGHEST_PROTOCOL)
    return HEADER.pack(len(data)) + data


def read_frame(incoming: BinaryIO) -> Any:
    """The next frame's value; raises EOFError when the pipe has closed."""
    header = incoming.read(HEADER.size)
    if len(header) < HEADER.size:
        raise EOFError
    return pickle.loads(incoming.read(HEADER.unpack(header)[0]))


def complete_frames(received: bytearray) -> Iterator[Any]:
    """The values of the frames complete in `received`, each removed from
    it as it is taken; a frame cut short stays for the next bytes."""
    while len(received) >= HEADER.size:
        size = HEADER.unpack_from(received)[0]
        if len(received) < HEADER.size + size:
            return
        value = pickle.loads(received[HEADER.size: HEADER.size + size])
        del received[: HEADER.size + size]
        yield value


def write_all(descriptor: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view):]


def run_stopped(stop: int) -> bool:
    """Whether the command has closed its end of the stop pipe."""
    try:
        return os.read(stop, 1) == b""
    except BlockingIOError:
        return False
