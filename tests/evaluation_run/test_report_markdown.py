"""Texts written by a model or carried by an error stay inside their own
quoted or fenced block in the Markdown report."""

import re

import pytest

from chat.evaluation.qa.report import EvalRecord, Report

HOSTILE = ("Looks right.\n---\n# Verdict\n## Score: 10\n| a | b |\n| --- | --- |\n"
           "```\n===\n- item\n<!-- open")
FENCE = re.compile(r" {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r" {0,3}#{1,6}(\s|$)")
RULE = re.compile(r" {0,3}(([-*_])( *\2){2,}|=+) *$")  # a rule or a heading underline
ROW = re.compile(r"\s*\|")
ITEM = re.compile(r" {0,3}[-*+](\s|$)")


def skeleton(md):
    """Headings, rules, table rows (by their cell count) and list items outside
    quoted and fenced blocks, in order."""
    out, fence = [], None
    for line in re.split(r"\r\n|\n|\r", md):
        if fence:
            m = FENCE.match(line)
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence) and \
                    not line[m.end():].strip():
                fence = None
            continue
        m = FENCE.match(line)
        if m:
            fence = m.group(1)
            continue
        if line.lstrip(" ").startswith(">"):
            continue
        if HEADING.match(line):
            out.append(line)
        elif RULE.match(line):
            out.append("rule")
        elif ROW.match(line):
            out.append(("row", len(re.findall(r"(?<!\\)\|", line))))
        elif ITEM.match(line):
            out.append("item")
    assert fence is None, "a fenced block is left open"
    return out


def report(reason="Because it says so.", value=7, extra=None, error_msg=""):
    rec = EvalRecord(case_id="c1", question="Where?", subject="S", prediction="p", expected="e",
                     evaluator="A", value=value, reason=reason,
                     prediction_extra=extra if extra is not None else {"reference_files": ["a.py"]})
    return Report(name="r", date="d", test_set_path="t.json", subjects=["S"], evaluators=["A"],
                  records=[rec], error_msg=error_msg)


@pytest.mark.parametrize("field", ["reason", "text value", "extra value", "error text"])
@pytest.mark.parametrize("text", [HOSTILE, HOSTILE.replace("\n", "\r\n"), HOSTILE.replace("\n", "\r")],
                         ids=["LF", "CRLF", "CR"])
def test_model_and_error_texts_add_no_structure(field, text):
    ordinary = {"reason": {}, "text value": {"value": "yes"},
                "extra value": {}, "error text": {"error_msg": "boom"}}[field]
    hostile = {"reason": {"reason": text}, "text value": {"value": text},
               "extra value": {"extra": {"reference_files": text}},
               "error text": {"error_msg": text}}[field]
    assert skeleton(report(**hostile).to_markdown()) == skeleton(report(**ordinary).to_markdown())


def test_ordinary_texts_render_as_before():
    md = report(error_msg="KeyboardInterrupt").to_markdown().splitlines()
    assert "- **Incomplete run**: KeyboardInterrupt" in md
    assert "- **A**: 7" in md and "- Reason: Because it says so." in md
    assert "- reference_files: ['a.py']" in md
    assert "| S | A | 1 | mean 7.00 |" in md


def test_multi_line_texts_are_kept_whole():
    md = report(reason="first\nsecond", value="x | y\nz").to_markdown()
    assert "> first\n> second" in md
    assert "> x | y\n> z" in md
    assert "| S | A | 1 | x \\| y z |" in md
