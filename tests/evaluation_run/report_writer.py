"""Runs the `evaluate` or `resume` command in a child process, so that several
runs can share a report as separate processes do:
    python report_writer.py TAG DATASET_DIR REPORT_DIR evaluate REPORT_NAME
    python report_writer.py TAG DATASET_DIR REPORT_DIR resume REPORT [-o OUT]
`evaluate` answers its questions with evaluator A, subject S, the test set
"set.json" and REPORT_NAME, without Markdown, and prints at its exit how many
of these answers were not asked for. S asks the chat server once per
question, the message being TAG, a blank and the question, and answers with
the reply; A judges without a request."""

import atexit
import sys
from pathlib import Path

from questionary.question import Question

import chat.evaluation.qa.cli as cli_mod
import chat.evaluation.qa.commands.evaluate as evaluate_cmd
import chat.evaluation.qa.util as util
from chat.evaluation.qa.evaluable.base import EvaluableQA
from chat.evaluation.qa.evaluator.base import EvalResult, Evaluator
from chat.util.openai_util import create_chat_completion

TAG, DATASET_DIR, REPORT_DIR = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])


class S(EvaluableQA):
    def predict(self, question):
        reply = create_chat_completion(model="m", messages=[{"role": "user", "content": f"{TAG} {question}"}])
        return reply.choices[0].message.content, {}


class A(Evaluator):
    description = "A"

    def evaluate(self, prediction, case):
        return EvalResult(True, "fine")


util._EVALUABLES = {"S": S}
util._EVALUATORS = {"A": A}
util.DATASET_DIR = evaluate_cmd.DATASET_DIR = DATASET_DIR
util.REPORT_DIR = evaluate_cmd.REPORT_DIR = REPORT_DIR
evaluate_cmd.repo_root = REPORT_DIR.parent
util.cli_cache.path = REPORT_DIR.parent / f"cli_cache_{TAG}.json"
cli_mod.prepare_bundled_repos = lambda: []
args = sys.argv[4:]
if args[0] == "evaluate":
    answers = [["A"], ["S"], "set.json", args.pop(), False]
    Question.ask = lambda self, *args, **kwargs: answers.pop(0)
    atexit.register(lambda: print(f"unasked: {len(answers)}"))
cli_mod.cli(args, prog_name="qa")
