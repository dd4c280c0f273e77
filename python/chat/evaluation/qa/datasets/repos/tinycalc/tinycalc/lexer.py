"""Splits an expression into tokens."""

import re

TOKEN_RE = re.compile(r"\s*(?:(\d+\.?\d*)|(.))")


class LexError(ValueError):
    pass


def tokenize(text):
    """Yield (kind, value) pairs: kind is "num" or "op"."""
    pos = 0
    text = text.rstrip()
    while pos < len(text):
        m = TOKEN_RE.match(text, pos)
        if not m:
            raise LexError(f"bad input at {pos}")
        number, op = m.groups()
        if number is not None:
            yield ("num", float(number))
        elif op in "+-*/()":
            yield ("op", op)
        else:
            raise LexError(f"unexpected character {op!r}")
        pos = m.end()
