"""The command group of the QA evaluation: `python -m chat.evaluation.qa`."""

import click

from chat.evaluation.qa.commands.evaluate import evaluate
from chat.evaluation.qa.commands.markdown import markdown
from chat.evaluation.qa.commands.resume import resume
from chat.evaluation.qa.commands.show import show
from chat.evaluation.qa.util import prepare_bundled_repos


@click.group()
def cli():
    """Evaluate question answering over source repositories."""
    # The bundled test set's repository ships as plain files; its working copy
    # is made on first use so the set loads without a network clone.
    prepare_bundled_repos()


cli.add_command(evaluate)
cli.add_command(show)
cli.add_command(resume)
cli.add_command(markdown)


def main():
    cli(prog_name="python -m chat.evaluation.qa")
