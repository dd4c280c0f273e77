"""Base of the evaluators and their result record (host-side layer)."""

from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Any


@dataclass
class EvalResult:
    """An evaluator's judgement of one prediction."""

    value: Any
    reason: str


class Evaluator(ABC):
    """Judges a subject's prediction against a test case. Built without arguments."""

    description: str = ""

    @abstractmethod
    def evaluate(self, prediction: str, case) -> EvalResult:
        """Judge `prediction` against `case` (a test case with `reference_answer`)."""
