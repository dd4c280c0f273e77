"""Candidate files for a question, judged from the directory tree alone
(host-side layer)."""

import os

from chat.ask_codebase.assistants.treeanatomy import treeanatomy


class RelevantFileFinder:
    def __init__(self, root_path):
        self.root_path = os.fspath(root_path)

    def analyze(self, question):
        """Paths relative to the root, most promising first, as the model
        wrote them (none when the model answered null)."""
        return treeanatomy(question, self.root_path)
