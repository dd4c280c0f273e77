"""A repository's directory tree rendered as text (host-side layer).

The repository's ignore rules apply: every .gitignore at any depth (a deeper
file overrides a shallower one, as in git) and .git/info/exclude. The .git
directory itself is never shown, and symbolic links are not followed.
"""

import errno
import logging
import os
import stat

from pathspec import GitIgnoreSpec

try:  # the fast matching backend's error for a rule set it cannot compile
    from re2 import error as _fast_backend_error
except ImportError:
    _FAST_BACKEND_ERRORS = ()
else:
    _FAST_BACKEND_ERRORS = (_fast_backend_error,)

_logger = logging.getLogger(__name__)

_BRANCH, _LAST, _PIPE, _BLANK = "├── ", "└── ", "│   ", "    "


def _passed_over(path, why):
    _logger.warning("rule file that is %s passed over: %s", why, path)
    return []


def _read_lines(path, follow_links=False):
    """The lines of a rule file. Only a regular file is read: a pipe or a
    device of that name would block or never end, and, as in git, a
    .gitignore that is a link is no rule file."""
    try:
        mode = (os.stat if follow_links else os.lstat)(path).st_mode
    except OSError:
        return []
    if stat.S_ISLNK(mode):
        return _passed_over(path, "a link")
    if stat.S_ISDIR(mode):
        return []
    if not stat.S_ISREG(mode):
        return _passed_over(path, "not a regular file")
    # Without blocking and, where asked, without following a link: what was
    # checked above may have been swapped since.
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0)
    if not follow_links:
        flags |= getattr(os, "O_NOFOLLOW", 0)
    try:
        fd = os.open(path, flags)
    except OSError as e:
        return _passed_over(path, "a link") if e.errno == errno.ELOOP and not follow_links else []
    try:
        regular = stat.S_ISREG(os.fstat(fd).st_mode)
        f = open(fd, encoding="utf-8", errors="ignore") if regular else None
    except OSError:
        regular = f = None
    if f is None:
        os.close(fd)
        return _passed_over(path, "not a regular file") if regular is False else []
    try:
        with f:
            return f.read().splitlines()
    except OSError:
        return []


def _ruleset(lines):
    try:
        return GitIgnoreSpec.from_lines(lines)
    except _FAST_BACKEND_ERRORS:
        # One long line or many wildcard lines: the interpreter's engine
        # answers the same for any size.
        return GitIgnoreSpec.from_lines(lines, backend="simple")


def _verdict(spec, path):
    try:
        return spec.check_file(path).include
    except UnicodeEncodeError:
        # The fastest backend takes only names with a UTF-8 form; the same
        # patterns on the interpreter's engine take any name.
        return GitIgnoreSpec(spec.patterns, backend="simple").check_file(path).include


class _IgnoreRules:
    """The ignore specs that apply below one directory, deepest last."""

    def __init__(self, specs=()):
        self.specs = list(specs)  # [(base relative path ending in "/" or "", spec)]

    def below(self, rel_dir, abs_dir):
        lines = _read_lines(os.path.join(abs_dir, ".gitignore"))
        if not lines:
            return self
        base = rel_dir + "/" if rel_dir else ""
        return _IgnoreRules(self.specs + [(base, _ruleset(lines))])

    def ignored(self, rel_path, is_dir):
        for base, spec in reversed(self.specs):
            if not rel_path.startswith(base):
                continue
            sub = rel_path[len(base):] + ("/" if is_dir else "")
            verdict = _verdict(spec, sub)
            if verdict is not None:
                return verdict
        return False


def _root_rules(root):
    # git follows a link here, as for any file of its own directory
    lines = _read_lines(os.path.join(root, ".git", "info", "exclude"), follow_links=True)
    # the root's own .gitignore joins as the walk enters the root
    return _IgnoreRules([("", _ruleset(lines))] if lines else [])


def _normalise_dirs(root, dirs):
    if dirs is None:
        return None
    if isinstance(dirs, str):
        dirs = [dirs]
    out = set()
    for d in dirs:
        if not isinstance(d, str) or not d.strip():
            continue
        d = d.strip()
        if os.path.isabs(d):
            try:
                d = os.path.relpath(d, root)
            except ValueError:  # another drive: nothing under the root
                continue
        d = os.path.normpath(d).replace(os.sep, "/").strip("/")
        out.add("" if d == "." else d)
    return out


def _files_shown(rel_dir, dirs):
    if dirs is None:
        return True
    return any(d == "" or rel_dir == d or rel_dir.startswith(d + "/") for d in dirs)


def walk_repository(root, rules=None, rel_dir=""):
    """Yield (relative directory, sub-directory names, file names) top-down,
    sorted, without ignored entries, the .git directory or followed links."""
    abs_dir = os.path.join(root, rel_dir) if rel_dir else root
    rules = (_root_rules(root) if rules is None else rules).below(rel_dir, abs_dir)
    try:
        entries = sorted(os.scandir(abs_dir), key=lambda e: e.name)
    except OSError:
        return
    subdirs, files = [], []
    for entry in entries:
        rel = f"{rel_dir}/{entry.name}" if rel_dir else entry.name
        is_dir = entry.is_dir(follow_symlinks=False)
        if entry.name == ".git":
            continue
        if rules.ignored(rel, is_dir):
            continue
        (subdirs if is_dir else files).append(entry.name)
    yield rel_dir, subdirs, files
    for name in subdirs:
        yield from walk_repository(root, rules, f"{rel_dir}/{name}" if rel_dir else name)


def visualize_directory_structure(dir_path, show_only_dirs=False, files_in_dirs_only=None):
    """Render the tree under `dir_path`: every directory and file; only the
    directories with `show_only_dirs`; or every directory with files shown
    only inside the directories listed in `files_in_dirs_only` (paths
    relative to `dir_path`, their sub-directories included)."""
    root = os.fspath(dir_path)
    dirs = _normalise_dirs(root, files_in_dirs_only)
    listing = {rel: (subdirs, files) for rel, subdirs, files in walk_repository(root)}
    lines = [os.path.basename(os.path.abspath(root)) + "/"]

    def render(rel_dir, prefix):
        subdirs, files = listing.get(rel_dir, ([], []))
        shown = [(name, True) for name in subdirs]
        if not show_only_dirs and _files_shown(rel_dir, dirs):
            shown += [(name, False) for name in files]
        for i, (name, is_dir) in enumerate(shown):
            last = i == len(shown) - 1
            lines.append(prefix + (_LAST if last else _BRANCH) + name + ("/" if is_dir else ""))
            if is_dir:
                render(f"{rel_dir}/{name}" if rel_dir else name, prefix + (_BLANK if last else _PIPE))

    render("", "")
    return "\n".join(lines)
