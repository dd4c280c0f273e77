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


# The system-call filter's view of the machine: audit arch, and the numbers
# of the calls refused (openat2's is the same on every architecture).
_SECCOMP_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}
_NR_OPENAT2 = 437
_NR_FLOCK = {"x86_64": 73, "aarch64": 32}


def can_refuse_openat2():
    import platform
    return sys.platform == "linux" and platform.machine() in _SECCOMP_ARCH


def _refuse(number, err):
    """In a child: installs a system-call filter under which the call
    `number` fails with `err`; threads started afterwards inherit it."""
    import ctypes
    import platform

    class Insn(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                    ("k", ctypes.c_uint32)]

    class Prog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Insn))]

    LD_ABS, JEQ, RET = 0x20, 0x15, 0x06
    ALLOW, ERRNO = 0x7FFF0000, 0x00050000
    code = [(LD_ABS, 0, 0, 4),                                     # arch
            (JEQ, 0, 3, _SECCOMP_ARCH[platform.machine()]),
            (LD_ABS, 0, 0, 0),                                     # system call number
            (JEQ, 0, 1, number),
            (RET, 0, 0, ERRNO | err),
            (RET, 0, 0, ALLOW)]
    insns = (Insn * len(code))(*[Insn(*c) for c in code])
    prog = Prog(len(code), insns)
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
    if (libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(prog), 0, 0) != 0):
        raise OSError(ctypes.get_errno(), "no system-call filter here")
    return libc


def refuse_openat2(err):
    """In a child: openat2 fails with `err`, as older kernels (ENOSYS) and
    some container profiles (EPERM) answer. Checks that it does."""
    import ctypes
    import os
    libc = _refuse(_NR_OPENAT2, err)
    libc.syscall.restype = ctypes.c_long
    how = (ctypes.c_uint64 * 3)(os.O_RDONLY, 0, 0)
    assert libc.syscall(_NR_OPENAT2, -100, b".", how, 24) == -1 and ctypes.get_errno() == err


def can_refuse_flock():
    import platform
    return can_refuse_openat2() and platform.machine() in _NR_FLOCK


def refuse_flock(err):
    """In a child: flock fails with `err`, as on a file system that cannot
    lock (ENOLCK on NFS without its lock service). Checks that it does."""
    import fcntl
    import platform
    import tempfile
    _refuse(_NR_FLOCK[platform.machine()], err)
    with tempfile.TemporaryFile() as f:
        try:
            fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            assert e.errno == err, e
        else:
            raise AssertionError("flock was not refused")
