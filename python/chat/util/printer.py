"""Progress output for the terminal (host-side layer)."""

import enum
import pprint
import re

import click

# A lone surrogate (what json.loads gives for an escape such as "\ud800" in a
# model's reply) cannot be written to a UTF-8 terminal; it shows as the
# replacement character rather than stopping the run that prints it.
_SURROGATE = re.compile("[\ud800-\udfff]")


class PrintTarget(enum.Enum):
    Developer = "developer"
    User = "user"


class Printer:
    """`dev` writes the developer trace (not for the user target); `usr` writes
    what the user sees."""

    def __init__(self, target=None):
        self.target = target

    def dev(self, obj, fg=None, bold=False):
        if self.target == PrintTarget.User:
            return
        text = obj if isinstance(obj, str) else pprint.pformat(obj)
        click.secho(_SURROGATE.sub("\ufffd", text), fg=fg, bold=bold)

    def usr(self, text):
        click.echo(_SURROGATE.sub("\ufffd", text) if isinstance(text, str) else text)
