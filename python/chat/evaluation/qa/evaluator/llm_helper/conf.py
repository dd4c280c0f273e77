"""The judges' LLM and a small template-program engine for it (host-side layer).

A template is text with tags in double braces:

- ``{{name}}`` or ``{{a.b}}``: the value of a variable (attributes after the dot);
- ``{{#system}}``, ``{{#user}}``, ``{{#assistant}}`` ... ``{{/system}}`` etc.:
  one chat message of that role, in template order; text outside these
  blocks belongs to no message;
- ``{{gen 'name' temperature=0 max_tokens=1}}`` inside an assistant block:
  one chat completion over the messages so far; its text becomes the
  variable ``name`` and the content of the assistant message;
- ``{{#if expr}}`` ... ``{{/if}}``: the block runs when ``expr`` is true;
  ``expr`` is a variable, ``(expr)``, or ``(equal a b)``;
- a ``~`` next to the braces trims the white space of the template text on
  that side of the tag (never of inserted values).

``guidance(template, **defaults)`` builds a program; calling it with keyword
variables (and the option ``silent``) runs it and gives the executed program,
whose variables, generations included, are read with ``[name]`` or
``get(name)``. Every generation goes through ``chat.util.openai_util`` so the
usage collectors see it.
"""

import os
import re
import shlex

from chat.util import openai_util

# Settings of the judges' LLM.
JUDGE_MODEL = os.environ.get("CHAT_JUDGE_MODEL", "gpt-4-1106-preview")
DEFAULT_SYSTEM_PROMPT = "You are a helpful assistant."


class LLM:
    """The model that runs the programs, and its default system prompt."""

    def __init__(self, model_name, default_system_prompt=DEFAULT_SYSTEM_PROMPT):
        self.model_name = model_name
        self.default_system_prompt = default_system_prompt

    def __repr__(self):
        return f"LLM({self.model_name!r})"


llm = LLM(JUDGE_MODEL)

_ROLES = ("system", "user", "assistant")
_TAG = re.compile(r"\{\{(~?)(.*?)(~?)\}\}", re.S)


class TemplateError(ValueError):
    pass


# -- parsing -----------------------------------------------------------------

def _tokenize(template):
    """[("text", str) | ("tag", str)], with the ~ trimming applied."""
    tokens = []
    pos = 0
    trim_next = False
    for match in _TAG.finditer(template):
        text = template[pos:match.start()]
        if trim_next:
            text = text.lstrip()
        if match.group(1) == "~":
            text = text.rstrip()
        tokens.append(("text", text))
        tokens.append(("tag", match.group(2).strip()))
        trim_next = match.group(3) == "~"
        pos = match.end()
    tail = template[pos:]
    tokens.append(("text", tail.lstrip() if trim_next else tail))
    return [t for t in tokens if t != ("text", "")]


def _parse(tokens):
    """Nested nodes: ("text", s), ("expr", e), ("gen", name, opts),
    ("role", role, body), ("if", expr, body)."""
    root = []
    stack = [("root", None, root)]
    for kind, value in tokens:
        body = stack[-1][2]
        if kind == "text":
            body.append(("text", value))
        elif value.startswith("#"):
            head, _, rest = value[1:].partition(" ")
            if head in _ROLES:
                node = ("role", head, [])
            elif head == "if":
                node = ("if", rest.strip(), [])
            else:
                raise TemplateError(f"unknown block {{{{#{head}}}}}")
            body.append(node)
            stack.append((head, node, node[2]))
        elif value.startswith("/"):
            head = value[1:].strip()
            if stack[-1][0] != head:
                raise TemplateError(f"{{{{/{head}}}}} closes {stack[-1][0]!r}")
            stack.pop()
        elif value.startswith("gen ") or value == "gen":
            body.append(("gen",) + _parse_gen(value[3:]))
        else:
            body.append(("expr", value))
    if len(stack) != 1:
        raise TemplateError(f"block {stack[-1][0]!r} is not closed")
    return root


def _parse_gen(args):
    words = shlex.split(args, posix=False)
    if not words or words[0][:1] not in "'\"":
        raise TemplateError("gen needs a quoted name")
    options = {}
    for word in words[1:]:
        key, sep, raw = word.partition("=")
        if not sep:
            raise TemplateError(f"gen option without a value: {word!r}")
        options[key] = _literal(raw)
    return words[0][1:-1], options


def _literal(raw):
    for convert in (int, float):
        try:
            return convert(raw)
        except ValueError:
            pass
    return raw


# -- expressions ---------------------------------------------------------------

def _split_expr(expr):
    """'(equal a b)' -> ['equal', 'a', 'b']; 'name' -> ['name']."""
    expr = expr.strip()
    while expr.startswith("(") and expr.endswith(")"):
        expr = expr[1:-1].strip()
    return shlex.split(expr, posix=False)


def _lookup(name, variables):
    if name[:1] in "'\"":
        return name[1:-1]
    first, *rest = name.split(".")
    if first not in variables:
        raise KeyError(f"variable {first!r} is not defined")
    value = variables[first]
    for attr in rest:
        value = getattr(value, attr)
    return value


def _evaluate(expr, variables):
    words = _split_expr(expr)
    if not words:
        raise TemplateError("empty expression")
    if words[0] == "equal":
        if len(words) != 3:
            raise TemplateError("equal takes two arguments")
        return _lookup(words[1], variables) == _lookup(words[2], variables)
    if len(words) != 1:
        raise TemplateError(f"cannot evaluate {expr!r}")
    return _lookup(words[0], variables)


# -- running -------------------------------------------------------------------

class Program:
    """A template program; calling it runs it with keyword variables."""

    def __init__(self, template, variables=None, messages=None, executed=False):
        self.template = template
        self._nodes = _parse(_tokenize(template))
        self.variables = dict(variables or {})
        self.messages = list(messages or [])
        self.executed = executed

    def __call__(self, silent=False, **kwargs):
        variables = {"llm": llm}
        variables.update(self.variables)
        variables.update(kwargs)
        run = _Run(variables)
        run.execute(self._nodes)
        if not silent:
            for message in run.messages:
                print(f"{message['role']}: {message['content']}")
        return Program(self.template, run.variables, run.messages, executed=True)

    def __getitem__(self, name):
        return self.variables[name]

    def get(self, name, default=None):
        return self.variables.get(name, default)

    def __contains__(self, name):
        return name in self.variables

    def __repr__(self):
        state = "executed" if self.executed else "template"
        return f"<Program ({state}) {self.template[:40]!r}...>"


class _Run:
    def __init__(self, variables):
        self.variables = variables
        self.messages = []
        self._role = None
        self._parts = []

    def execute(self, nodes):
        for node in nodes:
            kind = node[0]
            if kind == "text":
                self._emit(node[1])
            elif kind == "expr":
                self._emit(str(_evaluate(node[1], self.variables)))
            elif kind == "role":
                self._open(node[1])
                self.execute(node[2])
                self._close()
            elif kind == "if":
                if _evaluate(node[1], self.variables):
                    self.execute(node[2])
            elif kind == "gen":
                self._gen(node[1], node[2])

    def _emit(self, text):
        if self._role is not None:
            self._parts.append(text)

    def _open(self, role):
        if self._role is not None:
            raise TemplateError(f"{role} block inside a {self._role} block")
        self._role = role
        self._parts = []

    def _close(self):
        self.messages.append({"role": self._role, "content": "".join(self._parts)})
        self._role = None
        self._parts = []

    def _gen(self, name, options):
        if self._role != "assistant":
            raise TemplateError(f"gen {name!r} outside an assistant block")
        model = self.variables["llm"]
        response = openai_util.create_chat_completion(
            model=model.model_name,
            messages=[dict(m) for m in self.messages],
            **options,
        )
        text = response.choices[0].message.content or ""
        self.variables[name] = text
        self._parts.append(text)


def guidance(template, **defaults):
    """Build a program from `template`; `defaults` are variables that a call may override."""
    if not isinstance(template, str):
        raise TypeError("template must be text")
    return Program(template, defaults)
