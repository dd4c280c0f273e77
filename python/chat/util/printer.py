"""Progress output for the terminal (host-side layer)."""

import enum
import pprint

import click

from chat.util.misc import replace_lone_surrogates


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
        # A lone surrogate in a model's reply must not stop the run that
        # prints it.
        click.secho(replace_lone_surrogates(text), fg=fg, bold=bold)

    def usr(self, text):
        click.echo(replace_lone_surrogates(text) if isinstance(text, str) else text)
