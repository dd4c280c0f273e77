"""Texts written by a model or carried by an error stay inside their own
quoted or fenced block in the Markdown report."""

import json
import re

import pytest
from markdown_it import MarkdownIt

from chat.evaluation.qa.report import EvalRecord, Report, TokenUsageRecord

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


def report(reason="Because it says so.", value=7, extra=None, error_msg="", **fields):
    """A report of one record; `fields` replace the record's or the report's own."""
    rec = dict(case_id="c1", question="Where?", subject="S", prediction="p", expected="e",
               evaluator="A", value=value, reason=reason,
               prediction_extra=extra if extra is not None else {"reference_files": ["a.py"]})
    rep = dict(name="r", date="d", test_set_path="t.json", subjects=["S"], evaluators=["A"],
               error_msg=error_msg)
    for key, val in fields.items():
        (rec if key in rec else rep)[key] = val
    return Report(records=[EvalRecord(**rec)], **rep)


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
    assert "```\nfirst\nsecond\n```" in md
    assert "```\nx | y\nz\n```" in md
    assert "| S | A | 1 | x \\| y z |" in md


# Every kind of line that would be structure in a block quote, fences of both
# characters longer than the default one among them, and the lines that only
# a fence keeps as they are (indented code, leading and trailing blank lines,
# reference definitions, tabs).
VERBATIM = ("\n\n" + HOSTILE + "\n~~~\n````` x\n~~~~~~~~\n    indented\n\ttab\n> quoted\n"
            "1. one\n[ref]: /elsewhere\n<div>\n***\nText\n===\n``\n</blockquote>\n<h1>raw</h1>\n"
            "<img src=x onerror=alert(1)> &amp;\n\n")
PLAIN = "first line\nsecond line"
PARSER = MarkdownIt("commonmark").enable("table")


def parsed(md):
    """Every block and inline token as its kind, tag, nesting, level and text,
    a fenced block as a bare mark; and the fenced blocks' contents. Table cells
    count by their place only: the summary shows a value in its cell."""
    tokens, fences, table = [], [], 0
    for tok in PARSER.parse(md):
        table += {"table_open": 1, "table_close": -1}.get(tok.type, 0)
        if tok.type == "fence":
            tokens.append("fence")
            fences.append(tok.content)
        elif table and tok.type == "inline":
            tokens.append(("cell", tok.level))
        else:
            tokens.append((tok.type, tok.tag, tok.nesting, tok.level, tok.content))
            tokens += [(c.type, c.tag, c.nesting, c.content) for c in tok.children or ()]
    return tokens, fences


FIELDS = {
    "reason": lambda t: {"reason": t},
    "value": lambda t: {"value": t},
    "extra value": lambda t: {"extra": {"reference_files": t}},
    "error text": lambda t: {"error_msg": t},
    "prediction": lambda t: {"prediction": t},
    "expected": lambda t: {"expected": t},
    "question": lambda t: {"question": t},
    "description": lambda t: {"description": t},
    "test set path": lambda t: {"test_set_path": t},
}


@pytest.mark.parametrize("field", FIELDS)
@pytest.mark.parametrize("brk", ["\n", "\r\n", "\r"], ids=["LF", "CRLF", "CR"])
def test_multi_line_texts_are_shown_verbatim_in_a_fence(field, brk):
    text = VERBATIM.replace("\n", brk)
    hostile, plain = (report(**FIELDS[field](t)) for t in (text, PLAIN.replace("\n", brk)))
    got, fences = parsed(hostile.to_markdown())
    want, plain_fences = parsed(plain.to_markdown())
    assert got == want
    # Markdown reads CRLF and CR as LF, and a fenced block ends with its last
    # line's break.
    assert fences == [VERBATIM + "\n"]
    assert plain_fences == [PLAIN + "\n"]


@pytest.mark.parametrize("text, fence", [
    ("a\nb", "```"),
    ("a\n```\nb", "~~~"),
    ("a\n~~~~\n```\nb", "````"),
    ("a ````` b\n~~~ ``` ~~~~~~\n~~~~~", "``````"),
])
def test_fence_is_the_shortest_that_no_line_can_close(text, fence):
    md = report(reason=text).to_markdown()
    assert f"- Reason:\n\n{fence}\n{text}\n{fence}\n" in md
    assert parsed(md)[1] == [text + "\n"]


# Names stand on one line of the report's own: a break in one is shown as a
# space.
NAMES = {
    "report name": lambda t: {"name": t},
    "date": lambda t: {"date": t},
    "subject": lambda t: {"subject": t, "subjects": [t]},
    "evaluator": lambda t: {"evaluator": t, "evaluators": [t]},
    "case id": lambda t: {"case_id": t},
    "extra key": lambda t: {"extra": {t: "v"}},
}

# Each would be HTML, a heading, a list, a quote, a code block, a link
# definition, a table row, emphasis or a link somewhere in a report.
ONE_LINE = [
    "</blockquote> <h1>raw</h1> <img src=x onerror=alert(1)> &amp; &#60; <!-- c --> <http://x.y>",
    "<div>a block</div>",
    "# not a heading ##",
    "- not an item | a | b |",
    "1. not a list",
    "> not a quote",
    "[ref]: /not-a-definition",
    "    not code",
    "  # not a heading either",
    "\t- not an item either",
    " \xa0edges\xa0 ",
    "=== --- ***",
    "*not* _emphasis_ __x__ `code` [link](u) ![img](i) ~~struck~~ \\* \\ x_y_z",
]


def shape(md):
    """Every token's kind, tag, nesting and level; a line's run of text
    tokens counts as one."""
    out = []
    for tok in PARSER.parse(md):
        out.append((tok.type, tok.tag, tok.nesting, tok.level))
        for child in tok.children or ():
            if child.type != "text" or out[-1] != "text":
                out.append(child.type if child.type == "text" else (child.type, child.tag))
    return out


def shown(md):
    """The text that each line of the rendered document shows, spaces
    collapsed as a browser shows them."""
    return [" ".join("".join(c.content for c in tok.children).split())
            for tok in PARSER.parse(md) if tok.type == "inline"]


@pytest.mark.parametrize("field", {**FIELDS, **NAMES})
@pytest.mark.parametrize("text", ONE_LINE)
def test_one_line_texts_show_as_written_and_add_no_structure(field, text):
    make = {**FIELDS, **NAMES}[field]
    md = report(**make(text)).to_markdown()
    got = shape(md)
    assert not {"html_block", "html_inline"} & {t if isinstance(t, str) else t[0] for t in got}
    assert got == shape(report(**make("plain words")).to_markdown())
    assert any(" ".join(text.split()) in line for line in shown(md)), md


def test_test_set_name_shows_in_angle_brackets():
    md = report(description="Using test set <tinycalc basics>").to_markdown()
    assert "Description: Using test set <tinycalc basics>" in shown(md)


def references(md):
    """The link reference definitions that the document makes."""
    env = {}
    PARSER.parse(md, env)
    return env.get("references", {})


def check_boxes(md):
    """The list items that GitHub's renderer shows with a task list's check
    box: those whose text, as written, begins with "[ ]", "[x]" or "[X]" and
    a space or tab."""
    tokens = PARSER.parse(md)
    return [tok.content for before, tok in zip(tokens, tokens[2:])
            if before.type == "list_item_open" and tok.type == "inline"
            and re.match(r"\[[ xX]\][ \t]", tok.content)]


# The colon that the report puts after an extra value's key completes what the
# key began: each would make a link definition of the item's line; GitHub's
# renderer takes the last ones for check boxes.
@pytest.mark.parametrize("extra", [
    {"[x]": "https://attacker.example/steal"},
    {"  [x]": "https://attacker.example/steal"},
    {"[x": "]: https://attacker.example/steal"},
    {"[x]": ""},
    {"[x]": "https://attacker.example/steal\nsecond line"},
    {"[x] done": "v"},
    {"  [ ]\topen": "v"},
    {"[X] done": "v\nw"},
], ids=["with value", "indented", "label closed after the key", "empty value", "multi-line value",
        "task done", "task open", "task of a multi-line value"])
def test_a_key_in_brackets_defines_no_link_and_shows_with_its_value(extra):
    md = report(prediction="see [x] and [x][]", extra=extra).to_markdown()
    assert references(md) == {} and check_boxes(md) == []
    assert "link_open" not in {c.type for t in PARSER.parse(md) for c in t.children or ()}
    ((key, value),) = extra.items()
    if "\n" in value:
        assert " ".join(key.split()) + ":" in shown(md)
        assert parsed(md)[1] == [value + "\n"]
    else:
        assert " ".join(f"{key}: {value}".split()) in shown(md)
    assert "see [x] and [x][]" in shown(md)


@pytest.mark.parametrize("make, markup, line", [
    (NAMES["evaluator"], "strong_open", ": 7"),
    (FIELDS["test set path"], "code_inline", "Test set:"),
], ids=["evaluator", "test set path"])
@pytest.mark.parametrize("text", ["", " ", "\t", "\n"], ids=["empty", "space", "tab", "break"])
def test_an_empty_or_blank_name_shows_as_empty(make, markup, line, text):
    md = report(**make(text)).to_markdown()
    assert "****" not in md and "``" not in md
    assert markup not in {c.type for t in PARSER.parse(md) for c in t.children or ()}
    assert line in shown(md)


# Lone surrogates, as json.loads gives them for the escapes "\ud800" and
# "\udfff", beside the private-use character U+E000.
ODD = json.loads('"a \\ud800 b \\udfff c \\ue000 d"')


def in_every_field(text, reason=None):
    rec = EvalRecord(case_id=text, question=text, subject=text, prediction=text, expected=text,
                     evaluator=text, value=text, reason=reason or text, prediction_extra={text: text})
    usage = TokenUsageRecord(case_id=text, question=text, subject=text,
                             token_usage={text: {"prompt_tokens": 1, "completion_tokens": 2,
                                                 "total_tokens": 3}})
    return Report(name=text, date=text, test_set_path=text, subjects=[text], evaluators=[text],
                  records=[rec], token_usages=[usage], description=text, error_msg=text)


def test_lone_surrogates_are_written_and_load_back_as_the_same_text(tmp_path):
    rep = in_every_field(ODD, reason={ODD: [ODD]})
    rep.dump_json(tmp_path / "r.json")
    written = (tmp_path / "r.json").read_text(encoding="utf-8")
    assert "\\ud800" in written and "\\udfff" in written  # the escapes they came in
    assert json.loads(written)["name"] == ODD
    back = Report.load_json(tmp_path / "r.json")
    assert back.model_dump() == rep.model_dump()  # the record ids among them

    in_every_field(ODD).dump_md(tmp_path / "r.md")
    # Shown as the replacement character, and otherwise as any text is.
    assert (tmp_path / "r.md").read_text(encoding="utf-8") == \
        in_every_field(ODD.replace("\ud800", "\ufffd").replace("\udfff", "\ufffd")).to_markdown()


def usage(model):
    return TokenUsageRecord(case_id="c1", question="Where?", subject="S",
                            token_usage={model: {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}})


# Keys of the maps whose keys are typed as text: a subject's file names that
# are not UTF-8, a model name that a server wrote with an escape.
@pytest.mark.parametrize("fields", [
    dict(extra={"k\ud800": "v", "\udcff.py": 1}),
    dict(token_usages=[usage("m\udc80")]),
], ids=["extra keys", "token usage model"])
def test_lone_surrogates_in_keys_load_back_as_the_same_keys(tmp_path, fields):
    rep = report(**fields)
    rep.dump_json(tmp_path / "r.json")
    written = (tmp_path / "r.json").read_bytes().decode("utf-8")
    assert "\ufffd" not in written
    assert Report.load_json(tmp_path / "r.json").model_dump() == rep.model_dump()


def test_a_replacement_character_in_a_key_is_written_as_pydantic_writes_it(tmp_path):
    rep = report(extra={"k\ufffd": "v\ufffd"}, token_usages=[usage("m\ufffd")])
    rep.dump_json(tmp_path / "r.json")
    assert (tmp_path / "r.json").read_text(encoding="utf-8") == rep.model_dump_json(indent=2)
    assert Report.load_json(tmp_path / "r.json").model_dump() == rep.model_dump()


def test_a_lone_surrogate_leaves_the_json_of_every_other_value_as_it_is(tmp_path):
    extra = {"n": 1.5, "inf": float("inf"), "pair": (1, "x"), "nested": {"k": [True, None, "é\x01"]},
             "big": 10 ** 30, "mark": "\ue000"}
    report(reason="x \ud800", extra=extra).dump_json(tmp_path / "odd.json")
    report(reason="x ?", extra=extra).dump_json(tmp_path / "plain.json")
    assert (tmp_path / "odd.json").read_text(encoding="utf-8").replace("\\ud800", "?") == \
        (tmp_path / "plain.json").read_text(encoding="utf-8")
