"""Runs the evaluation command group in a child process, with the questions of
`evaluate` answered from a JSON list and the test sets taken from a directory:
    python drive_cli.py ANSWERS_JSON DATASET_DIR COMMAND [ARGS...]
"""

import json
import signal
import sys
from pathlib import Path

from questionary.question import Question

import chat.evaluation.qa.commands.evaluate as evaluate_cmd
import chat.evaluation.qa.util as util
from chat.evaluation.qa.cli import cli


def main():
    # Ctrl-C is a KeyboardInterrupt here as at a terminal, also when the suite
    # runs with interrupts ignored (started in the background), which its
    # children would otherwise inherit.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    answers = json.loads(sys.argv[1])
    util.DATASET_DIR = evaluate_cmd.DATASET_DIR = Path(sys.argv[2])
    Question.ask = lambda self, *args, **kwargs: answers.pop(0)
    cli(sys.argv[3:], prog_name="qa")


if __name__ == "__main__":
    main()
