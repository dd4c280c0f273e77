"""Question answering over one repository: a deep search for the files and
knowledge that answer the question, then an answer written from them
(host-side layer)."""

from chat.ask_codebase.assistants.replyfromsources import replyfromsources
from chat.ask_codebase.tools.deepdelve import DFSMode, deepdelve


class BrightReply:
    def __init__(self, repo_dir):
        self.repo_dir = repo_dir

    def run(self, question, verbose=True, dfs_mode=DFSMode.File, dfs_depth=None, dfs_max_visit=None):
        """(answer, reference files) for `question` about the repository."""
        files, knowledge = deepdelve(
            question,
            self.repo_dir,
            dfs_mode=dfs_mode,
            dfs_depth=dfs_depth,
            dfs_max_visit=dfs_max_visit,
            verbose=verbose,
        )
        return replyfromsources(question, self.repo_dir, files, knowledge)
