"""Helpers shared by the assistant tests."""


def text_of_tokens(n):
    """A text of exactly n tokens of the cl100k encoding (" hello" is one)."""
    return " hello" * n
