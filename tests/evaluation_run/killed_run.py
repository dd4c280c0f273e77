"""Runs an evaluation in a child process that kills itself outright (SIGKILL:
no exception, no clean-up) when its subject is asked a given question:
    python killed_run.py KILL_QUESTION evaluate TEST_SET REPORT
    python killed_run.py KILL_QUESTION resume REPORT [-o OUT]
The subject answers each question with "answer to" it; evaluators A and B
judge every answer."""

import os
import signal
import sys

import chat.evaluation.qa.util as util
from chat.evaluation.qa.cli import cli
from chat.evaluation.qa.evaluable.base import EvaluableQA
from chat.evaluation.qa.evaluation import Evaluation
from chat.evaluation.qa.evaluator.base import EvalResult, Evaluator

KILL_QUESTION = sys.argv[1]


class S(EvaluableQA):
    def predict(self, question):
        if question == KILL_QUESTION:
            os.kill(os.getpid(), signal.SIGKILL)
        return "answer to " + question, {}


def judge(name):
    return type(name, (Evaluator,), {"description": name,
                                     "evaluate": lambda self, p, c: EvalResult(1, "fine")})


A, B = judge("A"), judge("B")
util._EVALUABLES["S"] = S
util._EVALUATORS.update(A=A, B=B)

if sys.argv[2] == "evaluate":
    Evaluation(sys.argv[3], [S], [A, B]).run(sys.argv[4], sys.argv[4] + ".md")
else:
    cli(sys.argv[2:], prog_name="qa")
sys.exit("not killed")
