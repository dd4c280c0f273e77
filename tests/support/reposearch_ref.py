"""Plain interpreter versions of the repository search, used as the yardstick
for the native walk, reading, line splitting and rule-set lookups. Its rule
sets match on the interpreter's own engine, whatever faster backend the
installed pathspec would pick, unless BACKEND says otherwise (the benchmark
times it with pathspec's own choice, None)."""
import functools
import os
import re
from pathlib import Path

import pathspec

from chat.util.misc import is_not_hidden, is_source_code


BACKEND = "simple"


def _ruleset(lines):
    return pathspec.GitIgnoreSpec.from_lines(lines, backend=BACKEND)


def _stripped_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, "r", errors="replace") as f:
        return [line.strip() for line in f]


def gitignore_spec(path):
    lines = [".git/"] + [ln for ln in _stripped_lines(path) if ln and not ln.startswith("#")]
    return _ruleset(lines)


def submodule_spec(path):
    return _ruleset([ln[7:] for ln in _stripped_lines(path) if ln.startswith("path = ")])


def lfs_spec(path):
    out = []
    for ln in _stripped_lines(path):
        tokens = ln.split()
        if "filter=lfs" in tokens:
            out.append(tokens[0])
    return _ruleset(out)


def is_path_of_interest(relpath, skip_specs):
    for rule_map in skip_specs:
        for prefix, ruleset in rule_map.items():
            base = Path("") if prefix == "." else Path(prefix + "/")
            try:
                rest = relpath.relative_to(base)
            except ValueError:
                continue
            if ruleset.match_file(str(rest)):
                return False
    return True


def file_filter_for(repo_path):
    root = Path(repo_path)
    sub = {".": submodule_spec(str(root / ".gitmodules"))}
    lfs = {".": lfs_spec(str(root / ".gitattributes"))}
    found = list(root.rglob(".gitignore"))
    ignore = {}
    for p in found:
        ignore[str(p.parent.relative_to(root))] = gitignore_spec(str(p))
    return functools.partial(is_path_of_interest, skip_specs=[dict(ignore), sub, lfs])


def reorder_alternatives(pattern):
    # splits only at bars of the top level; a bar right after a backslash
    # never splits, even after an escaped one
    icase = pattern.startswith("(?i)")
    if icase:
        pattern = pattern[4:]
    pieces, depth, in_class, start, i = [], 0, False, 0, 0
    n = len(pattern)
    while i < n:
        c = pattern[i]
        if c == "\\":
            i += 2
            continue
        if in_class:
            if c == "]":
                in_class = False
        elif c == "[":
            in_class = True
            j = i + 1
            if pattern[j:j + 1] == "^":
                j += 1
            if pattern[j:j + 1] == "]":
                j += 1
            i = j
            continue
        elif pattern.startswith("(?#", i):
            j = i + 3
            while j < n and pattern[j] != ")":
                j += 2 if pattern[j] == "\\" else 1
            i = j + 1
            continue
        elif c == "(":
            depth += 1
        elif c == ")":
            depth = max(depth - 1, 0)
        elif c == "|" and depth == 0 and not (i > 0 and pattern[i - 1] == "\\"):
            pieces.append(pattern[start:i])
            start = i + 1
        i += 1
    pieces.append(pattern[start:])
    pieces.sort(key=len, reverse=True)
    out = "|".join(pieces)
    return "(?i)" + out if icase else out


def treescan(dir_path, pattern, file_filter=None):
    rx = re.compile(reorder_alternatives(pattern))
    out = []
    if file_filter is None:
        of_interest = file_filter_for(dir_path)

        def file_filter(p):
            return of_interest(p) and is_not_hidden(p) and is_source_code(str(p))
    root = Path(dir_path)
    for entry in root.rglob("*"):
        if not entry.is_file():
            continue
        rel = entry.relative_to(root)
        if not file_filter(rel):
            continue
        try:
            f = open(entry, "r", encoding="utf-8", errors="ignore")
        except OSError:
            continue
        found = []
        with f:
            try:
                for n, line in enumerate(f, 1):
                    m = rx.search(line)
                    if m:
                        found.append({"file_path": str(rel), "line_num": str(n),
                                      "line": line.strip(), "match": m.group(0)})
            except OSError:
                continue  # a file that cannot be read counts for nothing
        out.extend(found)
    return out
