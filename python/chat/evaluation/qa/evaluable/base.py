"""Base of the subjects: question-answering models under evaluation (host-side layer)."""

from abc import ABC, abstractmethod
from typing import Dict, Optional, Tuple


class EvaluableQA(ABC):
    """A question-answering model that the evaluation runs over a test set.

    Built without arguments; the evaluation then hands it the test set's
    repository directory (None for a set without a repository).
    """

    def __init__(self):
        self._repo_dir: Optional[str] = None

    def set_repo_dir(self, repo_dir: Optional[str]) -> None:
        self._repo_dir = repo_dir

    @abstractmethod
    def predict(self, question: str) -> Tuple[str, Dict]:
        """Answer the question: (answer text, extra information)."""
