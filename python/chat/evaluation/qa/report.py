"""Evaluation records and reports, stored as JSON and rendered as Markdown (host-side layer)."""

import hashlib
import json
import os
import re
import stat
import time
from collections import OrderedDict
from typing import Any, Dict, List, Optional

from pydantic import BaseModel, Field, ValidationError, computed_field
from pydantic_core import PydanticSerializationError, to_json

from chat.util.misc import replace_lone_surrogates, temp_name_stem, write_text_atomic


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
        # A lone surrogate (text read from "\ud800" in JSON) is digested as its
        # code unit; every other text gives the same bytes as plain UTF-8.
        key = json.dumps([case_id, question, subject, evaluator], ensure_ascii=False)
        return hashlib.sha256(key.encode("utf-8", "surrogatepass")).hexdigest()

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
            text = f.read()
        try:
            return cls.model_validate_json(text)
        except ValidationError as error:
            # pydantic's parser refuses the escape of a lone surrogate, which
            # dump_json writes for a text that holds one; Python's reads it.
            if not _SURROGATE_ESCAPE.search(text):
                raise
            refused = error
        try:
            data = json.loads(text)
        except ValueError:
            raise refused from None
        # Marked while pydantic reads them: it would mangle one in a key.
        return _unmarked(cls.model_validate(_marked(data)))

    def dump_json(self, path) -> None:
        # Written beside the target and renamed over it: an interrupted or
        # failed write leaves an existing report as it was.
        _write_report(path, _json_text(self))

    def dump_md(self, path) -> None:
        _write_report(path, self.to_markdown())

    def to_markdown(self) -> str:
        # Every text here comes from a model, a test set, an error or a file
        # name: one-line texts are escaped so that they show as written, and
        # longer ones are fenced, so none of them adds structure or raw HTML.
        out = [_heading(f"# {_name(self.name)}"), ""]
        out += _item("Date:", self.date)
        out += _item("Test set:", self.test_set_path, _code)
        if self.description:
            out += _item("Description:", self.description)
        out.append(f"- Subjects: {', '.join(_name(s) for s in self.subjects)}")
        out.append(f"- Evaluators: {', '.join(_name(e) for e in self.evaluators)}")
        if self.error_msg:
            out += _item("**Incomplete run**:", self.error_msg)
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
            out += [_heading(f"### {_name(subject)} / {_name(evaluator)}"), ""]
            for rec in recs:
                case = f"#### Case {_name(rec.case_id)}:"
                if len(str(rec.question).splitlines()) > 1:
                    out += [case, ""] + _fenced(str(rec.question))
                else:
                    out.append(_heading(f"{case} {_inline(_one_line(rec.question))}"))
                out.append("")
                out += _item(f"{_strong(_name(evaluator))}:", rec.value)
                out += _item("Reason:", rec.reason)
                out.append("")
                out.append("Prediction:")
                out.append("")
                out += _shown(rec.prediction)
                out.append("")
                out.append("Expected:")
                out.append("")
                out += _shown(rec.expected)
                out.append("")
                for key, val in rec.prediction_extra.items():
                    out += _item(f"{_name(key)}:", val)
                if rec.prediction_extra:
                    out.append("")
        # A lone surrogate cannot be written as UTF-8; it shows as the
        # replacement character, as a decoder shows what it cannot read.
        return replace_lone_surrogates("\n".join(out))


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
    for this path (".NAME.<16 hex digits>.tmp", NAME shortened where it is
    long), older than STALE_TEMP_AGE."""
    path = os.fspath(path)
    parent = os.path.dirname(os.path.abspath(path))
    stem = temp_name_stem(os.path.basename(path))
    temp_name = re.compile(r"\." + re.escape(stem) + r"\.[0-9a-f]{16}\.tmp")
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


# The JSON escape of a lone surrogate (see replace_lone_surrogates), after an even number of backslashes.
_SURROGATE_ESCAPE = re.compile(r"(?<!\\)(?:\\\\)*\\u[dD][89a-fA-F][0-9a-fA-F]{2}")
# While pydantic writes the JSON, a private-use character followed by the code
# unit's hex digits stands in for each lone surrogate, and followed by "0" for
# itself; the stand-ins then become JSON escapes.
_MARK = "\ue000"
_TO_MARK = re.compile("[\ud800-\udfff\ue000]")
_LONE_SURROGATE = re.compile("[\ud800-\udfff]")
_MARKED = re.compile("\ue000(0|d[89a-f][0-9a-f]{2})")


def _json_text(report: BaseModel) -> str:
    """The report as pydantic writes it; a lone surrogate, which it refuses,
    is written as its JSON escape, so that the text loads back as it was."""
    try:
        text = report.model_dump_json(indent=2)
    except PydanticSerializationError:
        # The Python form: the JSON one encodes the keys of free-form values.
        data = report.model_dump()
    else:
        # A lone surrogate in a key of a typed map (an extra's, a token
        # usage's) is not refused but written as replacement characters.
        if "\ufffd" not in text:
            return text
        data = report.model_dump()
        if not _holds_lone_surrogate(data):
            return text
    text = to_json(_marked(data), indent=2,
                   inf_nan_mode=report.model_config.get("ser_json_inf_nan", "null")).decode("utf-8")
    return _MARKED.sub(lambda m: _MARK if m.group(1) == "0" else "\\u" + m.group(1), text)


def _holds_lone_surrogate(data) -> bool:
    if isinstance(data, str):
        return _LONE_SURROGATE.search(data) is not None
    if isinstance(data, dict):
        return any(_holds_lone_surrogate(k) or _holds_lone_surrogate(v) for k, v in data.items())
    if isinstance(data, (list, tuple, set, frozenset)):
        return any(_holds_lone_surrogate(v) for v in data)
    return False


def _marked(data):
    """Report data with its lone surrogates, and the mark itself, as stand-ins."""
    if isinstance(data, str):
        return _TO_MARK.sub(lambda m: _MARK + ("0" if m.group() == _MARK else "%04x" % ord(m.group())), data)
    if isinstance(data, dict):
        return {_marked(k): _marked(v) for k, v in data.items()}
    if isinstance(data, (list, tuple, set, frozenset)):
        return type(data)(_marked(v) for v in data)
    return data


def _unmarked(data):
    """Data read from marked JSON data, the stand-ins turned back, in place
    in the models."""
    if isinstance(data, str):
        return _MARKED.sub(lambda m: _MARK if m.group(1) == "0" else chr(int(m.group(1), 16)), data)
    if isinstance(data, BaseModel):
        for name in type(data).model_fields:
            data.__dict__[name] = _unmarked(data.__dict__[name])
        return data
    if isinstance(data, dict):
        return {_unmarked(k): _unmarked(v) for k, v in data.items()}
    if isinstance(data, list):
        return [_unmarked(v) for v in data]
    return data


def _one_line(text) -> str:
    # Every break that str.splitlines knows, not only "\n": "\r" ends a line too.
    return " ".join(str(text).splitlines())


def _name(text) -> str:
    """A name (of a report, subject, evaluator, case or extra value's key)
    inside a line of the report's own."""
    return _inline(_one_line(text))


def _cell(text) -> str:
    return _inline(_one_line(text)).replace("|", "\\|")


# What inline Markdown reads as markup: escapes, code spans, emphasis,
# strikethrough, entities and HTML, and the "](" that makes a link (the report
# has no link definitions, so no other bracket can). Runs of "_" inside a word
# are no emphasis and stay as they are.
_INLINE_MARKUP = re.compile(r"[\\`*~&<]|\](?=\()|_+")


def _inline(text: str) -> str:
    """One line of text as inline Markdown that renders as exactly its own
    characters, and no differently from before where it holds none of these."""
    def escape(m):
        s = m.group()
        if s[0] == "_":
            around = text[m.start() - 1:m.start()] + text[m.end():m.end() + 1]
            return s if len(around) == 2 and around.isalnum() else "\\_" * len(s)
        return {"&": "&amp;", "<": "&lt;"}.get(s, "\\" + s)
    return _INLINE_MARKUP.sub(escape, text)


# What opens a block other than a paragraph at the start of a line, once
# inline markup is escaped.
_BLOCK_OPENER = re.compile(r"#{1,6}([ \t]|$)|>|[-+]([ \t]|$)|(-[ \t]*){3,}$|\[.*\]:|\d{1,9}[.)]([ \t]|$)")


def _block_start(md: str) -> str:
    """Escaped inline text that begins a block's first line (a list item's, a
    quote's): what would open a heading, quote, list, rule, code block or link
    definition there is made plain text."""
    if not md.strip():
        return md
    body = md.lstrip(" ")
    if len(md) - len(body) >= 4 or body[0] == "\t" or (body != md and _BLOCK_OPENER.match(body)):
        # Written as a character reference, the first space no longer indents.
        return "&#%d;" % ord(md[0]) + md[1:]
    if _BLOCK_OPENER.match(md):
        digits = len(md) - len(md.lstrip("0123456789"))  # an ordered list's "1." is escaped at its "."
        return md[:digits] + "\\" + md[digits:]
    return md


def _strong(md: str) -> str:
    """A name in bold; an empty or blank one as nothing, not as a bare "****"."""
    return f"**{_edges(md)}**" if md.strip() else ""


def _edges(md: str) -> str:
    # Emphasis does not begin or end at a space: one at either end of its
    # text is written as a character reference.
    if md[:1].isspace():
        md = "&#%d;" % ord(md[0]) + md[1:]
    if md[-1:].isspace():
        md = md[:-1] + "&#%d;" % ord(md[-1])
    return md


def _heading(line: str) -> str:
    # A run of "#" that ends a heading after a space is taken for its closing
    # sequence and dropped.
    return re.sub(r"(?<=[ \t])(#+[ \t]*)$", r"\\\1", line)


def _code(text: str) -> str:
    """A code span around one line, which shows everything in it as written;
    an empty or blank line is no span, which would show as its backticks."""
    if not text.strip():
        return ""
    ticks = "`" * (_longest_run(text, "`") + 1)
    pad = " " if text[:1] == "`" or text[-1:] == "`" or (
        text[:1] == " " and text[-1:] == " " and text.strip(" ")) else ""
    return f"{ticks}{pad}{text}{pad}{ticks}"


def _item(label: str, text, inline=_inline) -> List[str]:
    """A list item: a label (Markdown, escaped where it holds a name) and a
    model's, test set's or error's text after it: on the label's line,
    escaped, when it is one line; otherwise verbatim in a fenced block below
    the label, so none of its lines becomes a heading, a rule, a table or a
    list, nor closes the fence. The item's first line is judged whole, label
    and text together, as the renderer reads it: a name in brackets before
    the label's colon would otherwise make it a link definition."""
    text = str(text)
    lines = text.splitlines()
    if len(lines) <= 1:
        return ["- " + _item_start(f"{label} {inline(lines[0] if lines else '')}")]
    return ["- " + _item_start(label), ""] + _fenced(text) + [""]


# What GitHub's renderer takes for a task list item's check box at the start
# of a list item.
_TASK_MARKER = re.compile(r" {0,3}\[[ xX]\][ \t]")


def _item_start(md: str) -> str:
    md = _block_start(md)
    if _TASK_MARKER.match(md):
        at = md.index("[")
        md = md[:at] + "\\" + md[at:]
    return md


def _shown(text) -> List[str]:
    """A prediction or an expected answer: one line quoted, longer ones fenced."""
    text = str(text)
    lines = text.splitlines()
    if len(lines) > 1:
        return _fenced(text)
    return ["> " + _block_start(_inline(lines[0])) if lines else ">"]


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
