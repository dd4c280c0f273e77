"""Common ground of the directory-structure assistants (host-side layer)."""

import os
import subprocess
from pathlib import Path

from chat.util.misc import is_not_hidden


class DirectoryStructureBase:
    """Holds the repository root, the chat client (None: the default client)
    and the reply language."""

    def __init__(self, root_path, client=None, chat_language=None):
        self.root_path = root_path
        self._client = client
        self.chat_language = chat_language

    def _kept_files(self):
        """Relative paths that git neither ignores nor hides, or None outside
        a working copy."""
        try:
            out = subprocess.run(
                ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                cwd=os.fspath(self.root_path), capture_output=True, check=True,
                stdin=subprocess.DEVNULL,
            ).stdout
        except (OSError, subprocess.CalledProcessError):
            return None
        return [Path(os.fsdecode(p)) for p in out.split(b"\0") if p]

    def mk_repo_criteria(self):
        """A criterion over root-relative paths: true for paths that are not
        hidden and that the repository's ignore rules keep (a directory is kept
        when it holds a kept file)."""
        files = self._kept_files()
        if files is None:
            return lambda path: is_not_hidden(path)
        kept = set(files)
        for f in files:
            kept.update(f.parents)

        def criteria(path):
            path = Path(path)
            return is_not_hidden(path) and path in kept

        return criteria
