"""A depth-limited view of a directory tree (host-side layer).

The criteria callable receives paths relative to the root as `Path` objects.
A file is shown when the criteria keep it; a directory when the criteria keep
it or anything below it is shown, so a criterion that only admits one
sub-directory still shows the directories leading to it.
"""

import os
from pathlib import Path


class ListViewer:
    """Renders a tree as an indented list, two blanks per level, directories
    with a trailing "/"; the root's own entries are at depth 1."""

    def __init__(self, root_path, criteria=None):
        self.root_path = Path(root_path)
        self.criteria = criteria if criteria is not None else (lambda path: True)
        self._entries = self._collect()  # (relative path, is_dir), in display order
        self.max_depth = max((len(rel.parts) for rel, _ in self._entries), default=0)

    def _collect(self):
        def walk(rel):
            shown = []
            try:
                with os.scandir(self.root_path / rel) as it:
                    items = sorted(it, key=lambda e: (not e.is_dir(follow_symlinks=False), e.name))
            except OSError:
                return shown
            for item in items:
                child = rel / item.name
                if item.is_dir(follow_symlinks=False):
                    if item.name == ".git":
                        continue
                    below = walk(child)
                    if below or self.criteria(child):
                        shown.append((child, True))
                        shown.extend(below)
                elif self.criteria(child):
                    shown.append((child, False))
            return shown

        return walk(Path(""))

    def visualize(self, depth=None):
        """The tree down to `depth` levels (all of it when None)."""
        lines = []
        for rel, is_dir in self._entries:
            level = len(rel.parts)
            if depth is not None and level > depth:
                continue
            lines.append("  " * (level - 1) + rel.name + ("/" if is_dir else ""))
        return "\n".join(lines)
