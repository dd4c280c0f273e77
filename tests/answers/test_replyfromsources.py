"""Answer from files: which files fit the budget, the prompt sent, the result."""
import pytest
import tiktoken

from chat.ask_codebase.assistants import replyfromsources as mod
from chat.ask_codebase.assistants.replyfromsources import replyfromsources
from support.trees import write_tree

PROMPT = (
    "\nI have analyzed the codebase and found the following relevant files:\n\n{recommended_files}\n\n"
    "The contents of these files are as follows:\n\n{file_contents}\n\nBased on the accumulated "
    "knowledge:\n\n{accumulated_knowledge}\n\nPlease provide an answer to the question: {question}\n"
)


def tokens(n):
    text = " hello" * n
    assert len(tiktoken.encoding_for_model("gpt-4-1106-preview").encode(text)) == n
    return text


@pytest.fixture
def repo(tmp_path):
    def make(files):
        return str(write_tree(tmp_path / "repo", files))
    return make


def sent_prompt(fake_llm):
    (req,) = fake_llm.requests
    assert req["messages"] == [{"role": "user", "content": req["messages"][0]["content"]}]
    return req["messages"][0]["content"]


def test_constants():
    assert mod.ANSWER_MODEL == "gpt-4-1106-preview"
    assert mod.PROMPT == PROMPT and len(PROMPT) == 269
    assert replyfromsources.__doc__.strip().startswith("Retrieve file content and calculate tokens and answer question")


def test_request_and_prompt(fake_llm, repo):
    root = repo({"src/a.py": "def a():\n    return 1\n", "README.md": "# Demo {x}\n"})
    fake_llm.reply("It returns 1.")
    answer, refs = replyfromsources("What does a return?", root, ["src/a.py", "README.md"], "a is simple")
    assert (answer, refs) == ("It returns 1.", ["src/a.py", "README.md"])
    req = fake_llm.last
    assert req["model"] == "gpt-4-1106-preview" and req["temperature"] == 0.1
    assert "response_format" not in req and "tools" not in req
    contents = ("\n\nFile: src/a.py\nContent:\ndef a():\n    return 1\n"
                "\n\nFile: README.md\nContent:\n# Demo {x}\n")
    assert sent_prompt(fake_llm) == PROMPT.format(
        recommended_files="['src/a.py', 'README.md']", file_contents=contents,
        accumulated_knowledge="a is simple", question="What does a return?")


def test_empty_list_still_asks(fake_llm, repo):
    fake_llm.reply("no idea")
    assert replyfromsources("q", repo({}), [], "k") == ("no idea", [])
    assert sent_prompt(fake_llm) == PROMPT.format(recommended_files="[]", file_contents="",
                                                  accumulated_knowledge="k", question="q")


@pytest.mark.parametrize("sizes,budget,included", [
    ([115200, 1], 128000, ["f0"]),           # exactly 0.9 x budget fits
    ([115201, 1], 128000, []),               # first file over: nothing, later small ones not tried
    ([50000, 50000, 50000], 128000, ["f0", "f1"]),
    ([0, 0, 3, 0], 0, ["f0", "f1"]),         # budget 0: empty files only, up to the first non-empty
    ([5, 4], 10, ["f0", "f1"]),              # 9 <= 9.0
    ([5, 5], 10, ["f0"]),                    # 10 > 9.0
])
def test_budget(fake_llm, repo, sizes, budget, included):
    root = repo({f"f{i}": tokens(n) for i, n in enumerate(sizes)})
    fake_llm.reply("answer")
    answer, refs = replyfromsources("q", root, [f"f{i}" for i in range(len(sizes))], "k", budget)
    assert (answer, refs) == ("answer", included)
    prompt = sent_prompt(fake_llm)
    assert prompt.count("\n\nFile: ") == len(included)
    assert str(included) in prompt


def test_default_budget_keyword(fake_llm, repo):
    root = repo({"big": tokens(115201)})
    fake_llm.reply("a")
    assert replyfromsources(question="q", root_path=root, recommended_files=["big"],
                            accumulated_knowledge="k", token_budget=200000) == ("a", ["big"])


def test_file_read_through_the_file_reader(fake_llm, repo, monkeypatch):
    calls = []

    def reader(**kw):
        calls.append(kw)
        return "text of " + kw["file_path"]

    monkeypatch.setattr(mod, "retrieve_file_content", reader)
    fake_llm.reply("a")
    _, refs = replyfromsources("q", "/root", ["x.py", "x.py"], "k")
    assert refs == ["x.py", "x.py"]  # repeated paths are read and sent twice
    assert calls == [{"file_path": "x.py", "root_path": "/root"}] * 2
    assert sent_prompt(fake_llm).count("File: x.py\nContent:\ntext of x.py") == 2


def test_unreadable_file_ends_the_call(fake_llm, repo):
    root = repo({"a.py": "x\n"})
    with pytest.raises(FileNotFoundError):
        replyfromsources("q", root, ["a.py", "missing.py"], "k")
    assert fake_llm.requests == []


def test_result_list_is_new(fake_llm, repo):
    files = ["a.py"]
    fake_llm.reply("a")
    _, refs = replyfromsources("q", repo({"a.py": "x"}), files, "k")
    assert refs == files and refs is not files


@pytest.mark.parametrize("args,name", [
    ((None, "/r", [], "k"), "question"), (("q", 1, [], "k"), "root_path"),
    (("q", "/r", "a.py", "k"), "recommended_files"), (("q", "/r", ("a.py",), "k"), "recommended_files"),
    (("q", "/r", [], None), "accumulated_knowledge"), (("q", "/r", [], "k", True), "token_budget"),
    (("q", "/r", [], "k", 1.5), "token_budget"), (("q", "/r", [], "k", None), "token_budget"),
])
def test_types_checked_before_anything(fake_llm, monkeypatch, args, name):
    monkeypatch.setattr(mod, "retrieve_file_content", lambda **kw: pytest.fail("file read"))
    with pytest.raises(TypeError, match=name):
        replyfromsources(*args)
    assert fake_llm.requests == []


@pytest.mark.parametrize("args", [("q", "/r", []), ("q", "/r", [], "k", 1, 2)])
def test_argument_count(args):
    with pytest.raises(TypeError):
        replyfromsources(*args)


def _shrink(files):
    files.remove("b.py")


def _grow(files):
    files.extend(f"n{i}.py" for i in range(40))


@pytest.mark.parametrize("change,read", [
    (_shrink, ["a.py"]),
    (_grow, ["a.py", "b.py"] + [f"n{i}.py" for i in range(40)]),
])
def test_list_changed_while_read_is_walked_as_it_stands(fake_llm, monkeypatch, change, read):
    # A reader may change the caller's list; the files are taken as a loop
    # over that list would take them, never from a stale copy of its items.
    files = ["a.py", "b.py"]
    seen = []

    def reader(file_path, root_path):
        seen.append(file_path)
        if file_path == "a.py":
            change(files)
        return "x"

    monkeypatch.setattr(mod, "retrieve_file_content", reader)
    fake_llm.reply("a")
    _, refs = replyfromsources("q", "/root", files, "k")
    assert seen == read and refs == read


def test_path_that_is_not_text_fails_at_its_block(fake_llm, repo):
    from pathlib import Path
    root = repo({"a.py": "x\n", "b.py": "y\n"})
    with pytest.raises(TypeError, match=r'can only concatenate str \(not "PosixPath"\) to str'):
        replyfromsources("q", root, [Path("a.py"), "gone.py"], "k")
    assert fake_llm.requests == []


def test_special_token_text_counts_as_plain_text(fake_llm, repo):
    root = repo({"tok.py": "EOS = '<|endoftext|>'\n"})
    fake_llm.reply("a")
    assert replyfromsources("q", root, ["tok.py"], "k") == ("a", ["tok.py"])
    assert "EOS = '<|endoftext|>'" in sent_prompt(fake_llm)
