import json

import pytest

from chat.ask_codebase.assistants import treeanatomy as mod
from chat.ask_codebase.assistants.treeanatomy import treeanatomy
from chat.ask_codebase.tools.visualize_directory_structure import visualize_directory_structure
from support import assist_prompts
from support.assist_helpers import text_of_tokens

OBJECTIVE = "Where is the {config} loaded?"


@pytest.fixture
def repo(make_git_repo):
    return make_git_repo({"src/app/main.py": "x = 1\n", "src/config.py": "y = 2\n",
                          "README.md": "# r\n", ".gitignore": "build/\n",
                          "build/out.txt": "ignored\n"})


@pytest.fixture
def renderer(monkeypatch):
    """A tree renderer whose whole rendering has a chosen token count."""
    calls = []
    size = {"tokens": 10}

    def render(*args, **kwargs):
        calls.append((args, kwargs))
        if kwargs.get("show_only_dirs"):
            return "DIRS ONLY"
        if "files_in_dirs_only" in kwargs:
            return "NARROWED"
        return text_of_tokens(size["tokens"])

    monkeypatch.setattr(mod, "visualize_directory_structure", render)
    return calls, size


def test_constants():
    assert mod.treeanatomy_prompt == assist_prompts.TREE_FILES
    assert len(mod.treeanatomy_prompt) == 882
    assert mod.treeanatomy_prompt2 == assist_prompts.TREE_DIRS
    assert len(mod.treeanatomy_prompt2) == 894


def test_small_tree_one_request(fake_llm, repo):
    fake_llm.reply({"files": ["src/config.py", "src/app/main.py"]})
    assert treeanatomy(OBJECTIVE, str(repo)) == ["src/config.py", "src/app/main.py"]
    req, = fake_llm.requests
    assert req["model"] == "gpt-3.5-turbo-1106"
    assert req["temperature"] == 0.1
    assert req["response_format"] == {"type": "json_object"}
    tree = visualize_directory_structure(str(repo))
    assert "build" not in tree and "config.py" in tree
    assert req["messages"] == [{"role": "user", "content": assist_prompts.TREE_FILES.format(
        directory_structure=tree, objective=OBJECTIVE)}]
    assert f"question '{OBJECTIVE}',\n" in req["messages"][0]["content"]


@pytest.mark.parametrize("tokens,narrowed", [(15500, False), (15501, True)])
def test_narrowing_threshold(fake_llm, renderer, tokens, narrowed):
    calls, size = renderer
    size["tokens"] = tokens
    if narrowed:
        fake_llm.reply({"dirs": ["src", "lib/"]})
    fake_llm.reply({"files": ["src/a.py"]})
    assert treeanatomy(objective=OBJECTIVE, root_path="/repo") == ["src/a.py"]
    if not narrowed:
        assert calls == [(("/repo",), {})]
        assert [r["model"] for r in fake_llm.requests] == ["gpt-3.5-turbo-1106"]
        assert fake_llm.user_messages() == [assist_prompts.TREE_FILES.format(
            directory_structure=text_of_tokens(tokens), objective=OBJECTIVE)]
        return
    assert calls == [(("/repo",), {}),
                     ((), {"dir_path": "/repo", "show_only_dirs": True}),
                     ((), {"dir_path": "/repo", "files_in_dirs_only": ["src", "lib/"]})]
    assert [r["model"] for r in fake_llm.requests] == ["gpt-4-1106-preview", "gpt-3.5-turbo-1106"]
    assert all(r["temperature"] == 0.1 and r["response_format"] == {"type": "json_object"}
               for r in fake_llm.requests)
    assert fake_llm.user_messages() == [
        assist_prompts.TREE_DIRS.format(directory_structure="DIRS ONLY", objective=OBJECTIVE),
        assist_prompts.TREE_FILES.format(directory_structure="NARROWED", objective=OBJECTIVE)]


@pytest.mark.parametrize("reply,handed", [({}, []), ({"dirs": "src"}, "src"), ({"dirs": None}, None)])
def test_directory_reply_handed_over_as_is(fake_llm, renderer, reply, handed):
    calls, size = renderer
    size["tokens"] = 20000
    fake_llm.reply(reply, {"files": []})
    treeanatomy("q", "/repo")
    assert calls[-1][1]["files_in_dirs_only"] == handed


def test_call_shape(recorded_calls, renderer):
    calls_seen, size = renderer
    size["tokens"] = 20000
    calls = recorded_calls(mod, json.dumps({"dirs": []}), json.dumps({"files": []}))
    treeanatomy("q", "/repo")
    assert len(calls) == 2
    for args, kwargs in calls:
        assert args == ()
        assert list(kwargs) == ["client", "model", "messages", "temperature", "response_format"]
    assert calls[0][1]["client"] is calls[1][1]["client"]


@pytest.mark.parametrize("reply,expected", [
    ({}, []),
    ({"files": None}, None),
    ({"files": [f"f{i}.py" for i in range(12)]}, [f"f{i}.py" for i in range(12)]),
    ({"files": ["only.py"]}, ["only.py"]),
])
def test_file_replies(fake_llm, renderer, reply, expected):
    fake_llm.reply(reply)
    assert treeanatomy("q", "/repo") == expected


@pytest.mark.parametrize("reply,error", [
    ({"files": "a.py"}, TypeError),
    ({"files": {"a": 1}}, TypeError),
    ("not json", json.JSONDecodeError),
    (["a.py"], AttributeError),
])
def test_malformed_replies(fake_llm, renderer, reply, error):
    fake_llm.reply(reply)
    with pytest.raises(error):
        treeanatomy("q", "/repo")


@pytest.mark.parametrize("args", [(None, "/r"), ("q", None), ("q", 1), ("q",), ("q", "/r", "x")])
def test_argument_errors_before_client(monkeypatch, args):
    def no_client():
        raise AssertionError("client built")
    monkeypatch.setattr(mod, "OpenAI", no_client)
    with pytest.raises(TypeError):
        treeanatomy(*args)
