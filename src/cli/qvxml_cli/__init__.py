"""The qvxml command: converts whole directory trees between packed files
and XML text, and checks which files would not come back exactly."""

# What a run stopped by a signal says last.
INTERRUPTED = "qvxml: interrupted; finished conversions are in place, no partial output is left"

# The signals are noted from the first statement on, for the run to take
# as its own once it begins (what imports the package runs code of its own
# before it calls `main`); Ctrl-C before then ends the start as an
# interrupted run ends.
try:
    import os
    import sys
    from collections.abc import Sequence

    from .stop import note_early

    note_early()
except KeyboardInterrupt:
    print(INTERRUPTED, file=__import__("sys").stderr)
    raise SystemExit(130) from None


def main(argv: "Sequence[str] | None" = None) -> int:
    # The standard streams are made sure of first, so that nothing the
    # command opens takes one's place; then the signals, so that no moment
    # of the run, its start-up included, ends it with a traceback.
    standard_streams()
    from .stop import Stop

    stop = Stop()
    # Imported here, so that a worker process loads only what it runs.
    from .command import main as run_command

    return run_command(argv, stop)


def standard_streams() -> None:
    """Gives a closed standard stream the null device, so that messages
    never land in another file (`qvxml unpack x.qv -o - 2>&-`)."""
    for descriptor, name in ((0, "stdin"), (1, "stdout"), (2, "stderr")):
        try:
            os.fstat(descriptor)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != descriptor:
                os.dup2(null, descriptor)
                os.close(null)
            os.set_inheritable(descriptor, True)
        if getattr(sys, name) is None:
            setattr(sys, name, open(descriptor, "r" if descriptor == 0 else "w", closefd=False))
