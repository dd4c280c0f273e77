import json
import os
import subprocess
import sys

import pydantic
import pytest
from loguru import logger

from chat.ask_codebase.assistants import docinspect as mod
from chat.ask_codebase.assistants.docinspect import (DocInspectResult, RecommendedToken,
                                                     _get_prompt, docinspect)
from support import assist_prompts
from support.assist_helpers import text_of_tokens

VERDICT = {
    "insight": "parses arguments",
    "is_file_relevant": True,
    "updated_knowledge": "main() calls parse_args",
    "is_knowledge_sufficient": False,
    "recommended_tokens": [{"token": "parse_args", "reason": "does the parsing"}],
    "recommended_files": ["../util.py"],
}


@pytest.fixture
def root(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "main.py").write_text("def main():\n    return {'a': 1}\n")
    (tmp_path / "README.md").write_text("# Tool\nRun it.\n")
    (tmp_path / "empty.txt").write_text("")
    return tmp_path


@pytest.fixture
def log_lines():
    lines = []
    sink = logger.add(lambda m: lines.append((m.record["level"].name, m.record["message"])),
                      format="{message}")
    yield lines
    logger.remove(sink)


class TestModels:
    def test_pydantic_models(self):
        assert issubclass(RecommendedToken, pydantic.BaseModel)
        assert issubclass(DocInspectResult, pydantic.BaseModel)
        assert list(RecommendedToken.model_fields) == ["token", "reason"]
        assert list(DocInspectResult.model_fields) == [
            "insight", "is_file_relevant", "updated_knowledge", "is_knowledge_sufficient",
            "recommended_tokens", "recommended_files"]
        assert DocInspectResult.__module__ == "chat.ask_codebase.assistants.docinspect"

    def test_lists_default_to_fresh_empty_lists(self):
        base = {k: VERDICT[k] for k in list(VERDICT)[:4]}
        a, b = DocInspectResult(**base), DocInspectResult(**base)
        assert a.recommended_tokens == [] and a.recommended_files == []
        a.recommended_files.append("x")
        assert b.recommended_files == []

    def test_json_round_trip(self):
        r = DocInspectResult.model_validate_json(json.dumps(VERDICT))
        assert r.recommended_tokens == [RecommendedToken(token="parse_args", reason="does the parsing")]
        assert json.loads(r.model_dump_json()) == VERDICT

    def test_constants(self):
        assert mod.MODEL_TOKEN_BUDGET == {"gpt-3.5-turbo-1106": 16000, "gpt-4-1106-preview": 127000}
        assert list(mod.MODEL_TOKEN_BUDGET) == ["gpt-3.5-turbo-1106", "gpt-4-1106-preview"]
        assert list(mod.PROMPTS) == ["code", "doc"]
        assert mod.PROMPTS["code"] == assist_prompts.INSPECT_CODE and len(mod.PROMPTS["code"]) == 2125
        assert mod.PROMPTS["doc"] == assist_prompts.INSPECT_DOC and len(mod.PROMPTS["doc"]) == 1420


class TestGetPrompt:
    @pytest.mark.parametrize("prompt_type,template", [
        ("code", assist_prompts.INSPECT_CODE), ("doc", assist_prompts.INSPECT_DOC)])
    def test_fills_by_keyword(self, prompt_type, template):
        args = dict(question="q {x}", file_path="a/{b}.py", file_content="d = {'k': {}}",
                    accumulated_knowledge_section="{{k}}")
        assert _get_prompt(**args, prompt_type=prompt_type) == template.format(**args)

    def test_default_is_code(self):
        assert _get_prompt("q", "f", "c", "s") == assist_prompts.INSPECT_CODE.format(
            question="q", file_path="f", file_content="c", accumulated_knowledge_section="s")

    def test_unknown_type_asserts_without_message(self):
        with pytest.raises(AssertionError) as err:
            _get_prompt("q", "f", "c", "s", "text")
        assert str(err.value) == ""

    @pytest.mark.parametrize("pos", range(5))
    def test_every_argument_must_be_text(self, pos):
        args = ["q", "f", "c", "s", "code"]
        args[pos] = None
        with pytest.raises(TypeError):
            _get_prompt(*args)


class TestDocinspect:
    @pytest.mark.parametrize("path,template", [
        ("src/main.py", assist_prompts.INSPECT_CODE),
        ("README.md", assist_prompts.INSPECT_DOC),
    ])
    @pytest.mark.parametrize("knowledge,section", [
        (None, "No accumulated knowledge yet."),
        ("", "No accumulated knowledge yet."),
        ("abc {x}", "\n\nabc {x}\n\n"),
    ])
    def test_request(self, fake_llm, root, path, template, knowledge, section):
        fake_llm.reply(VERDICT)
        result = docinspect("What does {main} return?", path, str(root), knowledge,
                            "gpt-3.5-turbo-1106")
        assert isinstance(result, DocInspectResult)
        assert result.recommended_files == ["../util.py"]
        req = fake_llm.last
        assert req["model"] == "gpt-3.5-turbo-1106"
        assert req["temperature"] == 0.1
        assert req["response_format"] == {"type": "json_object"}
        content = (root / path).read_text()
        assert req["messages"] == [{"role": "user", "content": template.format(
            question="What does {main} return?", accumulated_knowledge_section=section,
            file_path=path, file_content=content)}]

    def test_knowledge_section_layout(self, fake_llm, root):
        fake_llm.reply(VERDICT)
        docinspect("q", "src/main.py", str(root), "abc")
        content = fake_llm.last["messages"][0]["content"]
        assert "and the accumulated knowledge: \n\nabc\n\n\nConsider the following" in content

    def test_defaults(self, fake_llm, root):
        fake_llm.reply(VERDICT)
        docinspect(question="q", file_path="src/main.py", root_path=str(root))
        req = fake_llm.last
        assert req["model"] == "gpt-4-1106-preview"
        assert "No accumulated knowledge yet." in req["messages"][0]["content"]

    def test_call_shape(self, recorded_calls, root):
        calls = recorded_calls(mod, json.dumps(VERDICT))
        docinspect("q", "src/main.py", str(root))
        (args, kwargs), = calls
        assert len(args) == 1 and args[0].__class__.__name__ == "OpenAI"
        assert list(kwargs) == ["model", "messages", "temperature", "response_format"]

    @pytest.mark.parametrize("model,tokens,sent", [
        ("gpt-3.5-turbo-1106", 14400, True),
        ("gpt-3.5-turbo-1106", 14401, False),
        ("gpt-4-1106-preview", 114300, True),
        ("gpt-4-1106-preview", 114301, False),
    ])
    def test_budget_edges(self, fake_llm, root, log_lines, model, tokens, sent):
        (root / "src" / "big.py").write_text(text_of_tokens(tokens))
        fake_llm.reply(VERDICT)
        result = docinspect("q", "src/big.py", str(root), "", model)
        assert (result is not None) is sent
        assert len(fake_llm.requests) == int(sent)
        budget = mod.MODEL_TOKEN_BUDGET[model]
        expected_log = [("INFO", f"Skip analyze_code: token budget exceeded. 'src/big.py' "
                                 f"({tokens}/{budget})")]
        assert log_lines == ([] if sent else expected_log)

    def test_empty_file_is_sent(self, fake_llm, root):
        fake_llm.reply(VERDICT)
        assert docinspect("q", "empty.txt", str(root)) is not None
        assert len(fake_llm.requests) == 1

    def test_special_token_text_is_counted_not_refused(self, fake_llm, root):
        # tiktoken refuses special-token text by default; a tokenizer's own
        # source holds it and must still be judged.
        (root / "src" / "tok.py").write_text("EOS = '<|endoftext|>'\n")
        fake_llm.reply(VERDICT)
        assert docinspect("q", "src/tok.py", str(root)) is not None
        assert "<|endoftext|>" in fake_llm.last["messages"][0]["content"]

    @pytest.mark.parametrize("model", ["gpt-4", "gpt-3.5-turbo", "GPT-4-1106-PREVIEW"])
    def test_unknown_model_asserts_before_reading(self, fake_llm, root, model):
        with pytest.raises(AssertionError) as err:
            docinspect("q", "no/such/file.py", str(root), "", model)
        assert str(err.value) == \
            "model_name must be either 'gpt-3.5-turbo-1106' or 'gpt-4-1106-preview'"
        assert fake_llm.requests == []

    def test_reply_without_recommendations(self, fake_llm, root):
        fake_llm.reply({k: VERDICT[k] for k in list(VERDICT)[:4]})
        result = docinspect("q", "src/main.py", str(root))
        assert result.recommended_tokens == [] and result.recommended_files == []
        assert result.is_file_relevant is True

    @pytest.mark.parametrize("reply", [
        {k: v for k, v in VERDICT.items() if k != "is_file_relevant"},
        {**VERDICT, "recommended_tokens": ["parse_args"]},
        {**VERDICT, "recommended_files": "a.py"},
        {**VERDICT, "is_knowledge_sufficient": "perhaps"},
        "not json",
        [VERDICT],
    ])
    def test_malformed_reply(self, fake_llm, root, reply):
        fake_llm.reply(reply)
        with pytest.raises(pydantic.ValidationError):
            docinspect("q", "src/main.py", str(root))

    @pytest.mark.parametrize("kwargs,name", [
        ({"question": None}, "question"),
        ({"file_path": None}, "file_path"),
        ({"root_path": 1}, "root_path"),
        ({"accumulated_knowledge": 1}, "accumulated_knowledge"),
        ({"model_name": None}, "model_name"),
    ])
    def test_argument_types(self, fake_llm, root, kwargs, name):
        args = dict(question="q", file_path="src/main.py", root_path=str(root))
        args.update(kwargs)
        with pytest.raises(TypeError, match=f'"{name}"'):
            docinspect(**args)
        assert fake_llm.requests == []

    def test_missing_file_passes_reader_error(self, fake_llm, root):
        with pytest.raises(FileNotFoundError):
            docinspect("q", "gone.py", str(root))
        assert fake_llm.requests == []

    def test_file_outside_root_is_refused(self, fake_llm, root, tmp_path_factory):
        secret = tmp_path_factory.mktemp("outside") / "secret.py"
        secret.write_text("TOKEN = 'x'\n")
        os.symlink(secret, root / "src" / "link.py")
        for path in ("src/link.py", str(secret), os.path.relpath(secret, root)):
            with pytest.raises(ValueError, match="outside the repository root"):
                docinspect("q", path, str(root))
        assert fake_llm.requests == []


def test_assertions_skipped_under_optimisation(root):
    # With -O an unknown model gets the budget 0, so any non-empty file is
    # skipped instead of sent; an unknown prompt type is a plain KeyError.
    code = (
        "import sys\n"
        "from chat.ask_codebase.assistants.docinspect import docinspect, _get_prompt\n"
        "print(docinspect('q', 'src/main.py', sys.argv[1], '', 'gpt-4'))\n"
        "try:\n    _get_prompt('q', 'f', 'c', 's', 'text')\nexcept KeyError as e:\n    print('KeyError', e)\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code, str(root)], capture_output=True,
                         text=True, check=True).stdout
    assert out.splitlines() == ["None", "KeyError 'text'"]


def test_skip_of_a_file_whose_name_is_not_utf8(fake_llm, root, log_lines):
    # Undecodable bytes of a file name arrive as lone surrogates; the skip
    # still logs and gives none.
    name = os.fsdecode(b"src/caf\xe9.py")
    with open(os.path.join(os.fsencode(root), b"src/caf\xe9.py"), "w") as f:
        f.write(text_of_tokens(14401))
    assert docinspect("q", name, str(root), "known \udce9", "gpt-3.5-turbo-1106") is None
    assert log_lines == [("INFO", f"Skip analyze_code: token budget exceeded. '{name}' (14401/16000)")]
    assert fake_llm.requests == []
