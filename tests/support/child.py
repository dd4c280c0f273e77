"""A fresh interpreter for the cases that may crash, hang or exhaust a limit:
such a case must fail its test, never take the suite down with it."""
import json
import subprocess
import sys

import pytest


def run_python(code, *args, timeout=60, hung="the child process hung"):
    """Runs `code` with `args`; fails the test when it does not end in time or
    ends with an error, and gives the last line it printed."""
    try:
        out = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                             timeout=timeout)
    except subprocess.TimeoutExpired as e:
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        pytest.fail(f"{hung}; last error output: {err.strip().splitlines()[-1:]}")
    assert out.returncode == 0, f"the child ended with {out.returncode}: {out.stderr[-3000:]}"
    return out.stdout.strip().splitlines()[-1]


def run_python_json(code, *args, **kwargs):
    """The same, for a child whose last line is JSON."""
    return json.loads(run_python(code, *args, **kwargs))


def few_descriptors(free, limit=32):
    """In a child: lowers the open-file limit to `limit` and, unless `free` is
    negative, holds every descriptor but `free` of them. Gives back the held
    descriptors, for the child to close before it prints."""
    import os
    import resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    held = []
    if free >= 0:
        try:
            while True:
                held.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            pass
        for _ in range(free):
            os.close(held.pop())
    return held
