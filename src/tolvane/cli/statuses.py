"""The command's exit statuses, one for each way a run can end."""

VALID = 0
INVALID = 1
USAGE = 2
UNKNOWN = 3
WORKER_DIED = 4
# A fault of the command itself (sysexits' EX_SOFTWARE).
INTERNAL_ERROR = 70
# The results or the summary could not be written (sysexits' EX_IOERR).
OUTPUT_ERROR = 74
INTERRUPTED = 130
OUTPUT_CLOSED = 141
TERMINATED = 143

# For --help, in the order a user looks for them.
MEANINGS = (
    (VALID, "every address valid (or none to check)"),
    (INVALID, "some address invalid"),
    (UNKNOWN, "none invalid, some unknown (a DNS lookup got no answer)"),
    (USAGE, "usage or input error (one line on standard error names the file and line)"),
    (WORKER_DIED, "a worker process died"),
    (OUTPUT_ERROR, "the results or the summary could not be written (a full disk, for one)"),
    (INTERNAL_ERROR, "a fault of the checker itself (please report it)"),
    (INTERRUPTED, "interrupted (Ctrl-C), after printing what was known"),
    (TERMINATED, "stopped by SIGTERM, after printing what was known"),
    (OUTPUT_CLOSED, "the output was closed by its reader (| head)"),
)
