"""The host-side utility layer the native modules lean on."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

from chat.util import misc
from chat.util.openai_util import collect_usage, create_chat_completion
from chat.util.printer import Printer, PrintTarget
from support.fakellm import Reply


class TestMisc:
    @pytest.mark.parametrize("path,any_source,code_only", [
        ("a.py", True, True), ("src/Main.java", True, True), ("README.md", True, False),
        ("Makefile", True, True), ("logo.png", False, False), ("data.bin", False, False),
        (Path("x/y.cpp"), True, True),
    ])
    def test_is_source_code(self, path, any_source, code_only):
        assert bool(misc.is_source_code(path)) is any_source
        assert bool(misc.is_source_code(path, only_code=True)) is code_only

    @pytest.mark.parametrize("path,expected", [
        ("a/b.py", True), (".git/config", False), ("a/.hidden/b.py", False), (".env", False),
        (Path("src/x.py"), True),
    ])
    def test_is_not_hidden(self, path, expected):
        assert misc.is_not_hidden(path) is expected

    @pytest.mark.parametrize("pattern,expected", [
        ("foo|bar", True), ("(unclosed", False), ("", False), (None, False), ("a{2,1}", False),
    ])
    def test_is_valid_regex(self, pattern, expected):
        assert misc.is_valid_regex(pattern) is expected

    def test_clone_and_skip_existing(self, make_git_repo, tmp_path):
        src = make_git_repo({"a.py": "x = 1\n"})
        dest = tmp_path / "clones" / "copy"
        misc.clone_repo_if_not_exist(str(src), str(dest))
        assert (dest / "a.py").read_text() == "x = 1\n"
        (dest / "marker").write_text("kept")
        misc.clone_repo_if_not_exist(str(src), str(dest))  # already there: untouched
        assert (dest / "marker").exists()

    def test_clone_directory_never_read_as_an_option(self, make_git_repo, tmp_path, monkeypatch):
        src = make_git_repo({"a.py": "x = 1\n"})
        monkeypatch.chdir(tmp_path)
        misc.clone_repo_if_not_exist(str(src), "--bare")
        assert (tmp_path / "--bare" / "a.py").read_text() == "x = 1\n"

    @pytest.mark.parametrize("url", ["--upload-pack=touch /tmp/pwned", "ext::sh -c id", ""])
    def test_clone_refuses_option_and_ext_urls(self, url, tmp_path):
        with pytest.raises(ValueError):
            misc.clone_repo_if_not_exist(url, str(tmp_path / "x"))
        assert not (tmp_path / "x").exists()

    def test_repo_root_is_a_path(self):
        assert isinstance(misc.repo_root, Path)


class TestOpenAIUtil:
    def test_request_passes_keywords_and_collects_usage(self, fake_llm):
        fake_llm.reply(Reply(content="hi", usage={"prompt_tokens": 10, "completion_tokens": 5,
                                                   "total_tokens": 15}),
                       Reply(content="there", usage={"prompt_tokens": 20, "completion_tokens": 7,
                                                      "total_tokens": 27}))
        with collect_usage() as outer:
            r1 = create_chat_completion(model="m1", messages=[{"role": "user", "content": "q"}],
                                        temperature=0.1, response_format={"type": "json_object"})
            with collect_usage() as inner:
                create_chat_completion(None, model="m2", messages=[{"role": "user", "content": "q"}],
                                       temperature=0.1)
        assert r1.choices[0].message.content == "hi"
        assert [(u.model, u.total_tokens) for u in outer.usages] == [("m1", 15), ("m2", 27)]
        assert [(u.model, u.prompt_tokens, u.completion_tokens) for u in inner.usages] == [("m2", 20, 7)]
        assert fake_llm.requests[0]["response_format"] == {"type": "json_object"}
        assert fake_llm.requests[0]["temperature"] == 0.1

    def test_explicit_client_is_used(self, fake_llm):
        from openai import OpenAI
        fake_llm.reply("ok")
        client = OpenAI()
        r = create_chat_completion(client, model="m", messages=[{"role": "user", "content": "x"}],
                                   temperature=0.1)
        assert r.choices[0].message.content == "ok"

    def test_service_error_passes_unchanged_without_retry(self, fake_llm):
        import openai
        fake_llm.fail(400, "nope")
        with pytest.raises(openai.BadRequestError):
            create_chat_completion(model="m", messages=[{"role": "user", "content": "x"}],
                                   temperature=0.1)
        assert len(fake_llm.requests) == 1

    def test_tool_calls_reach_the_caller(self, fake_llm):
        from support.fakellm import tool_call
        fake_llm.reply(Reply(tool_calls=[tool_call("get_x", {"a": 1})]))
        r = create_chat_completion(model="m", messages=[{"role": "user", "content": "x"}],
                                   temperature=0.1, tools=[{"type": "function", "function": {
                                       "name": "get_x", "parameters": {"type": "object"}}}],
                                   tool_choice="auto")
        call = r.choices[0].message.tool_calls[0].function
        assert (call.name, call.arguments) == ("get_x", '{"a": 1}')


class TestPrinter:
    def test_targets(self, capsys):
        Printer(PrintTarget.Developer).dev("trace", fg="yellow", bold=True)
        Printer().dev({"k": 1})
        Printer(PrintTarget.User).dev("hidden")
        Printer(PrintTarget.User).usr("shown")
        out = capsys.readouterr().out
        assert "trace" in out and "{'k': 1}" in out and "shown" in out and "hidden" not in out


def test_tiktoken_encoding_loads_without_network(tmp_path):
    code = (
        "import chat, tiktoken\n"
        "enc = tiktoken.encoding_for_model('gpt-4-1106-preview')\n"
        "assert tiktoken.encoding_for_model('gpt-3.5-turbo-1106').name == 'cl100k_base'\n"
        "assert tiktoken.encoding_for_model('text-embedding-ada-002').name == 'cl100k_base'\n"
        "print(len(enc.encode('hello world')))\n"
    )
    # An empty cache and a proxy that refuses everything: a download would fail.
    env = dict(os.environ, TIKTOKEN_CACHE_DIR=str(tmp_path / "cache"),
               HTTPS_PROXY="http://127.0.0.1:9", HTTP_PROXY="http://127.0.0.1:9",
               https_proxy="http://127.0.0.1:9", http_proxy="http://127.0.0.1:9")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "2"


class TestWriteTextAtomic:
    def test_failed_write_keeps_old_file_and_leaves_no_temporary(self, tmp_path, monkeypatch):
        target = tmp_path / "out.json"
        target.write_text("old")

        def boom(*a):
            raise KeyboardInterrupt

        monkeypatch.setattr(os, "replace", boom)
        with pytest.raises(KeyboardInterrupt):
            misc.write_text_atomic(target, "new")
        assert target.read_text() == "old"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["out.json"]

    def test_replaces_content_keeps_mode_and_creates_parents(self, tmp_path):
        target = tmp_path / "out.txt"
        target.write_text("old")
        target.chmod(0o640)
        misc.write_text_atomic(target, "néw")
        assert target.read_text(encoding="utf-8") == "néw"
        assert target.stat().st_mode & 0o777 == 0o640
        nested = tmp_path / "a" / "b" / "c.txt"
        misc.write_text_atomic(str(nested), "x")
        assert nested.read_text() == "x"
