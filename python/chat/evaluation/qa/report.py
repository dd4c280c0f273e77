"""Evaluation records and reports, stored as JSON and rendered as Markdown (host-side layer)."""

import hashlib
import json
import os
import re
import stat
import time
from collections import OrderedDict
from typing import Any, Dict, List, Optional

from pydantic import BaseModel, Field, computed_field

from chat.util.misc import write_text_atomic


class EvalRecord(BaseModel):
    """One judged answer: a case, a subject, an evaluator and the verdict."""

    case_id: str
    question: str
    subject: str
    prediction: str
    prediction_extra: Dict[str, Any] = Field(default_factory=dict)
    expected: str
    evaluator: str
    value: Any = None
    reason: Any = None

    @classmethod
    def gen_eval_record_id(cls, case_id: str, question: str, subject: str, evaluator: str) -> str:
        # A digest rather than hash(): the id must be the same in every process,
        # since a resumed run recognises finished work by it.
        key = json.dumps([case_id, question, subject, evaluator], ensure_ascii=False)
        return hashlib.sha256(key.encode("utf-8")).hexdigest()

    @computed_field
    @property
    def id(self) -> str:
        return self.gen_eval_record_id(
            case_id=self.case_id, question=self.question, subject=self.subject,
            evaluator=self.evaluator,
        )


class TokenUsageRecord(BaseModel):
    """LLM tokens that one prediction cost, per model."""

    case_id: str
    question: str
    subject: str
    token_usage: Dict[str, Dict[str, int]] = Field(default_factory=dict)


class Report(BaseModel):
    name: str
    date: str
    test_set_path: str
    subjects: List[str] = Field(default_factory=list)
    evaluators: List[str] = Field(default_factory=list)
    records: Optional[List[EvalRecord]] = Field(default_factory=list)
    token_usages: Optional[List[TokenUsageRecord]] = Field(default_factory=list)
    description: str = ""
    error_msg: str = ""

    @classmethod
    def load_json(cls, path) -> "Report":
        with open(path, encoding="utf-8") as f:
            return cls.model_validate_json(f.read())

    def dump_json(self, path) -> None:
        # Written beside the target and renamed over it: an interrupted or
        # failed write leaves an existing report as it was.
        _write_report(path, self.model_dump_json(indent=2))

    def dump_md(self, path) -> None:
        _write_report(path, self.to_markdown())

    def to_markdown(self) -> str:
        out = [f"# {self.name}", ""]
        out.append(f"- Date: {self.date}")
        out.append(f"- Test set: `{self.test_set_path}`")
        if self.description:
            out.append(f"- Description: {self.description}")
        out.append(f"- Subjects: {', '.join(self.subjects)}")
        out.append(f"- Evaluators: {', '.join(self.evaluators)}")
        if self.error_msg:
            out += _labelled("- **Incomplete run**:", self.error_msg)
        out.append("")

        records = self.records or []
        usages = self.token_usages or []
        groups: "OrderedDict[tuple, List[EvalRecord]]" = OrderedDict()
        for subject in self.subjects:
            for evaluator in self.evaluators:
                groups[(subject, evaluator)] = []
        for rec in records:
            groups.setdefault((rec.subject, rec.evaluator), []).append(rec)

        out += ["## Summary", ""]
        out.append("| subject | evaluator | records | result |")
        out.append("| --- | --- | --- | --- |")
        for (subject, evaluator), recs in groups.items():
            out.append(f"| {_cell(subject)} | {_cell(evaluator)} | {len(recs)} | {_cell(_summary(recs))} |")
        out.append("")

        totals = _usage_totals(usages)
        if totals:
            out += ["## Token usage", ""]
            out.append("| subject | model | prompt | completion | total |")
            out.append("| --- | --- | --- | --- | --- |")
            for (subject, model), t in totals.items():
                out.append(f"| {_cell(subject)} | {_cell(model)} | {t['prompt_tokens']} | "
                           f"{t['completion_tokens']} | {t['total_tokens']} |")
            out.append("")

        out += ["## Records", ""]
        for (subject, evaluator), recs in groups.items():
            if not recs:
                continue
            out += [f"### {subject} / {evaluator}", ""]
            for rec in recs:
                out.append(f"#### Case {rec.case_id}: {rec.question}")
                out.append("")
                out += _labelled(f"- **{evaluator}**:", rec.value)
                out += _labelled("- Reason:", rec.reason)
                out.append("")
                out.append("Prediction:")
                out.append("")
                out.append(_quote(rec.prediction))
                out.append("")
                out.append("Expected:")
                out.append("")
                out.append(_quote(rec.expected))
                out.append("")
                for key, val in rec.prediction_extra.items():
                    out += _labelled(f"- {key}:", val)
                if rec.prediction_extra:
                    out.append("")
        return "\n".join(out)


# How old a temporary file of a report write must be before another write of
# that report takes it for one left by a killed writer. A live writer fills its
# file in one go and renames it right after flushing it, so its file is never
# near this age; one taken too early only makes that writer's rename fail.
STALE_TEMP_AGE = 60.0


def _write_report(path, text: str) -> None:
    _remove_stale_temps(path)
    write_text_atomic(path, text)


def _remove_stale_temps(path) -> None:
    """Removes what a write of this very report left when its writer was
    killed: regular files named as write_text_atomic names its temporary file
    for this path (".NAME.<16 hex digits>.tmp"), older than STALE_TEMP_AGE."""
    path = os.fspath(path)
    parent = os.path.dirname(os.path.abspath(path))
    temp_name = re.compile(r"\." + re.escape(os.path.basename(path)) + r"\.[0-9a-f]{16}\.tmp")
    try:
        entries = os.scandir(parent)
    except OSError:
        return  # the write itself says what is wrong with the directory
    cutoff = time.time() - STALE_TEMP_AGE
    with entries:
        for entry in entries:
            if not temp_name.fullmatch(entry.name):
                continue
            try:
                st = entry.stat(follow_symlinks=False)
                if stat.S_ISREG(st.st_mode) and st.st_mtime < cutoff:
                    os.unlink(entry.path)
            except OSError:
                pass


def _cell(text) -> str:
    # Every break that str.splitlines knows, not only "\n": "\r" ends a row too.
    return " ".join(str(text).replace("|", "\\|").splitlines())


def _labelled(label: str, text) -> List[str]:
    """A model's or an error's text after its label: on the label's line when it
    is one line, where nothing it holds can start a block; otherwise verbatim in
    a fenced block below the label, so none of its lines becomes a heading, a
    rule, a table or a list, nor closes the fence."""
    text = str(text)
    lines = text.splitlines()
    if len(lines) <= 1:
        return [f"{label} {lines[0] if lines else ''}"]
    return [label, ""] + _fenced(text) + [""]


# Markdown's own line breaks; other characters that str.splitlines breaks at
# are content to Markdown and stay inside their line.
_MD_BREAK = re.compile(r"\r\n|\r|\n")


def _fenced(text: str) -> List[str]:
    # A closing fence is a run of the opening character at least as long as
    # the opening one: a run longer than any in the text cannot occur in it.
    # The character with the shorter longest run gives the shorter fence.
    fence = min((max(3, _longest_run(text, c) + 1), c) for c in "`~")
    fence = fence[1] * fence[0]
    return [fence] + _MD_BREAK.split(text) + [fence]


def _longest_run(text: str, char: str) -> int:
    return max((len(m) for m in re.findall(re.escape(char) + "+", text)), default=0)


def _quote(text) -> str:
    return "\n".join("> " + line for line in str(text).splitlines()) or ">"


def _summary(recs: List[EvalRecord]) -> str:
    if not recs:
        return "-"
    values = [r.value for r in recs]
    if all(isinstance(v, bool) for v in values):
        ok = sum(1 for v in values if v)
        return f"{ok}/{len(values)} correct ({100.0 * ok / len(values):.0f}%)"
    numbers = [v for v in values if isinstance(v, (int, float)) and not isinstance(v, bool)]
    if numbers and len(numbers) == len(values):
        return f"mean {sum(numbers) / len(numbers):.2f}"
    return ", ".join(str(v) for v in values)


def _usage_totals(usages: List[TokenUsageRecord]):
    totals: "OrderedDict[tuple, Dict[str, int]]" = OrderedDict()
    for u in usages:
        for model, counts in u.token_usage.items():
            t = totals.setdefault((u.subject, model), {"prompt_tokens": 0, "completion_tokens": 0,
                                                      "total_tokens": 0})
            for k in t:
                t[k] += int(counts.get(k, 0))
    return totals
