"""Where identifiers are defined, found with Universal Ctags (host-side layer).

ctags runs over the files of the repository that holds the given file,
honouring the repository's ignore rules. It runs with --options=NONE: option
files inside a repository (.ctags.d) would otherwise be read, and they can
redirect its output to any file.
"""

import json
import os
import subprocess
from typing import Dict, List, NamedTuple, Tuple

from chat.ask_codebase.tools.visualize_directory_structure import walk_repository

CTAGS = "ctags"


class Symbol(NamedTuple):
    name: str
    kind: str
    line: int
    scope: str


class Location(NamedTuple):
    abspath: str
    line: int


# Tag tables per repository root, kept while no listed file has changed.
_cache: Dict[str, Tuple[tuple, List[dict]]] = {}


def _repository_root(abspath):
    start = os.path.dirname(os.path.abspath(abspath))
    current = start
    while True:
        if os.path.exists(os.path.join(current, ".git")):
            return current
        parent = os.path.dirname(current)
        if parent == current:
            return start
        current = parent


def _list_files(root):
    files = []
    for rel_dir, _, names in walk_repository(root):
        for name in names:
            rel = f"{rel_dir}/{name}" if rel_dir else name
            if "\n" not in rel and "\r" not in rel:
                files.append(rel)
    return files


def _signature(root, files):
    sig = []
    for rel in files:
        try:
            st = os.stat(os.path.join(root, rel))
        except OSError:
            continue
        sig.append((rel, st.st_mtime_ns, st.st_size))
    return tuple(sig)


def _tags(root):
    files = _list_files(root)
    signature = _signature(root, files)
    cached = _cache.get(root)
    if cached and cached[0] == signature:
        return cached[1]
    proc = subprocess.run(
        [CTAGS, "--options=NONE", "--output-format=json", "--fields=+n", "-f", "-", "-L", "-"],
        input="\n".join(files) + "\n", cwd=root, capture_output=True, text=True,
        encoding="utf-8", errors="replace", check=True,
    )
    tags = []
    for line in proc.stdout.splitlines():
        try:
            tag = json.loads(line)
        except ValueError:
            continue
        if tag.get("_type") == "tag" and "name" in tag and "path" in tag:
            tags.append(tag)
    _cache[root] = (signature, tags)
    return tags


def find_definitions(abspath, token) -> List[Tuple[Symbol, Location]]:
    """The definitions of `token` in the repository that holds the file
    `abspath`: pairs of the symbol and its location, whose `abspath` is the
    absolute path of the defining file."""
    root = _repository_root(os.fspath(abspath))
    out = []
    for tag in _tags(root):
        if tag["name"] != token:
            continue
        line = int(tag.get("line", 0))
        symbol = Symbol(tag["name"], tag.get("kind", ""), line, tag.get("scope", ""))
        location = Location(os.path.normpath(os.path.join(root, tag["path"])), line)
        out.append((symbol, location))
    return out
