"""Small utilities shared by the whole package (host-side layer)."""

import hashlib
import os
import re
import secrets
import shutil
import subprocess
from pathlib import Path

# Program code, by extension.
_CODE_EXTENSIONS = frozenset(
    """
    .py .pyi .pyx .pxd .c .h .cc .cpp .cxx .hpp .hh .hxx .inl .m .mm .java .kt .kts .scala
    .groovy .go .rs .rb .php .cs .fs .fsx .vb .swift .dart .js .jsx .mjs .cjs .ts .tsx .vue
    .svelte .lua .pl .pm .r .jl .hs .ml .mli .ex .exs .erl .hrl .clj .cljs .elm .sh .bash .zsh
    .fish .ps1 .bat .cmd .sql .proto .thrift .graphql .cu .cuh .f .f90 .f95 .asm .s .v .sv .vhd
    .vhdl .zig .nim .d .ada .adb .ads .pas .sol .tf
    """.split()
)
# Other files that belong to a code base: build files, configuration, docs.
_OTHER_SOURCE_EXTENSIONS = frozenset(
    """
    .md .rst .txt .adoc .json .yaml .yml .toml .ini .cfg .conf .xml .html .htm .css .scss .sass
    .less .cmake .gradle .properties .mk .in .env.example
    """.split()
)
_CODE_FILE_NAMES = frozenset({"makefile", "gnumakefile", "dockerfile", "rakefile", "gemfile",
                              "cmakelists.txt", "build", "build.bazel", "workspace", "sconstruct",
                              "jenkinsfile", "vagrantfile"})


def is_source_code(path, only_code=False):
    """True when the file name says it is source code (program code only when
    `only_code` is true)."""
    name = os.path.basename(os.fspath(path)).lower()
    if name in _CODE_FILE_NAMES:
        return True
    ext = os.path.splitext(name)[1]
    if ext in _CODE_EXTENSIONS:
        return True
    if only_code:
        return False
    return ext in _OTHER_SOURCE_EXTENSIONS


def is_not_hidden(path):
    """True when no component of the path begins with a full stop."""
    parts = Path(os.fspath(path)).parts
    return not any(p.startswith(".") and p not in (".", "..") for p in parts)


def is_valid_regex(pattern):
    """True only for non-empty text that compiles with Python's `re`."""
    if not isinstance(pattern, str) or not pattern:
        return False
    try:
        re.compile(pattern)
    except (re.error, RecursionError, OverflowError, ValueError):
        return False
    return True


def _is_working_copy(repo_dir):
    return os.path.isdir(repo_dir) and (
        os.path.exists(os.path.join(repo_dir, ".git"))
        or os.path.isfile(os.path.join(repo_dir, "HEAD"))
    )


def clone_repo_if_not_exist(repo_url, repo_dir):
    """Clone `repo_url` into `repo_dir` unless a working copy is already there."""
    repo_url = os.fspath(repo_url)
    repo_dir = os.fspath(repo_dir)
    if _is_working_copy(repo_dir):
        return
    if not repo_url or repo_url.startswith("-"):
        raise ValueError(f"refusing repository URL {repo_url!r}")
    if repo_url.lower().startswith("ext::"):
        raise ValueError("refusing the ext:: transport")
    parent = os.path.dirname(os.path.abspath(repo_dir))
    os.makedirs(parent, exist_ok=True)
    subprocess.run(
        ["git", "-c", "protocol.ext.allow=never", "clone", "--", repo_url, repo_dir],
        check=True,
        stdin=subprocess.DEVNULL,
    )


# A lone surrogate: what json.loads gives for an escape such as "\ud800" that
# a model or a test set wrote. UTF-8 cannot encode it.
_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def replace_lone_surrogates(text: str) -> str:
    """The text with each lone surrogate shown as the replacement character,
    as a decoder shows what it cannot read: for what is written as UTF-8 (a
    terminal, a Markdown report), which would otherwise fail on it."""
    return _LONE_SURROGATE.sub("\ufffd", text)


# The longest file name, in bytes, of the usual Linux file systems.
NAME_MAX = 255
_TEMP_TAIL = len(".0123456789abcdef.tmp")


def temp_name_stem(name: str) -> str:
    """What stands between the "." and the ".<16 hex digits>.tmp" of the
    temporary files of a write of the file `name`: the name itself, or, where
    that would pass NAME_MAX, its beginning and a digest of the whole, which
    keeps apart the names that begin alike."""
    room = NAME_MAX - 1 - _TEMP_TAIL
    if len(os.fsencode(name)) <= room:
        return name
    digest = hashlib.sha256(os.fsencode(name)).hexdigest()[:16]
    head = name[:room]
    while len(os.fsencode(head)) > room - 1 - len(digest):
        head = head[:-1]
    return f"{head}~{digest}"


def write_text_atomic(path, text: str) -> None:
    """Write a UTF-8 text file through a temporary file renamed into place, so an
    interrupted write never destroys the file that was there. An error names
    the file written, not the temporary one."""
    path = os.fspath(path)
    parent = os.path.dirname(os.path.abspath(path))
    try:
        os.makedirs(parent, exist_ok=True)
    except OSError as e:
        raise _naming(e, path, f"cannot make its directory {e.filename!r} ({e.strerror})") from None
    # A plain exclusive open rather than mkstemp, whose private mode would end
    # up on the file; an existing file keeps its own mode.
    tmp = os.path.join(parent, f".{temp_name_stem(os.path.basename(path))}.{secrets.token_hex(8)}.tmp")
    try:
        f = open(tmp, "x", encoding="utf-8")
    except OSError as e:
        raise _naming(e, path) from None
    try:
        with f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        try:
            shutil.copymode(path, tmp)
        except FileNotFoundError:
            pass
        os.replace(tmp, path)
    except BaseException as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise _naming(e, path) from None
        raise


def _naming(error: OSError, path: str, strerror=None) -> OSError:
    if error.errno is None:
        return error
    return OSError(error.errno, strerror or error.strerror, path).with_traceback(error.__traceback__)


def _default_repo_root():
    env = os.environ.get("CHAT_REPO_ROOT")
    if env:
        return Path(env)
    checkout = Path(__file__).resolve().parents[3]
    if (checkout / "pyproject.toml").is_file() and (checkout / "python" / "chat").is_dir():
        return checkout
    return Path.home() / ".chat"


# Root of the data area: cloned test-set repositories and reports live below.
repo_root = _default_repo_root()
