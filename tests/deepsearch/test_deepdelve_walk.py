"""The deep search end to end: a small real git repository, the real
assistants and tools, and a scripted model behind the fake server."""

import pytest

from chat.ask_codebase.tools import deepdelve as dd
from chat.ask_codebase.tools.deepdelve import DFSMode, DFSNode, deepdelve
from chat.util.printer import PrintTarget
from support.walkscript import verdict, walk_lines

SOURCES = {
    "app/main.py": "from app.config import load_config\n\n\ndef run_server():\n"
                   "    cfg = load_config()\n    return cfg\n",
    "app/config.py": "class Settings:\n    debug = False\n\n\ndef load_config():\n"
                     "    return Settings()\n",
    "app/util.py": "def helper():\n    return 1\n",
    "lib/x.py": "def xfunc():\n    return 2\n",
    "docs/guide.md": "The server reads its settings at start.\n",
}
QUESTION = "How does run_server get its settings?"
# load_config is the longest match: main.py (two lines) before config.py
# (one line), then util.py with the shorter helper.
SEED_PATTERN = "load_config|helper"


@pytest.fixture
def repo(make_git_repo):
    return make_git_repo(SOURCES)


def visits(printed):
    return [c[1].split(": ", 1)[1] for c in printed.calls
            if c[0] == "dev" and isinstance(c[1], str) and c[1].startswith("\ndeepdelve visiting: ")]


class TestWalk:
    def test_lifo_walk_best_ranked_child_next(self, repo, model, printed, fake_llm):
        model.pattern = SEED_PATTERN
        model.verdicts["app/main.py"] = verdict(
            "K-main", files=["./config.py", "lib/x.py", "./ghost.py"])
        model.verdicts["lib/x.py"] = verdict("K-x", relevant=False)
        model.rank = lambda kind, c: ["lib/x.py", "app/config.py"]

        files, knowledge = deepdelve(QUESTION, str(repo), DFSMode.File)

        assert model.log == [
            ("pattern", None),
            ("inspect", "app/main.py"),
            ("rank-file", ["app/config.py", "lib/x.py"]),
            ("inspect", "lib/x.py"),
            ("inspect", "app/config.py"),
            ("inspect", "app/util.py"),
        ]
        assert visits(printed) == ["app/main.py, depth: 1 / None", "lib/x.py, depth: 2 / None",
                                   "app/config.py, depth: 2 / None", "app/util.py, depth: 1 / None"]
        assert sorted(files) == ["app/main.py"]
        assert knowledge == "nothing in app/util.py"
        # Every request of the walk: one pattern, then judging and ranking.
        models = [(r["model"], r["temperature"], r["response_format"]) for r in fake_llm.requests]
        assert models[0] == ("gpt-4-1106-preview", 0.1, {"type": "json_object"})
        assert models[2] == ("gpt-3.5-turbo-1106", 0.1, {"type": "json_object"})

    def test_file_recommended_twice_is_visited_once(self, repo, model, printed):
        model.pattern = "run_server"
        model.verdicts["app/main.py"] = verdict("K1", files=["lib/x.py", "app/util.py"])
        model.verdicts["lib/x.py"] = verdict("K2", files=["app/util.py", "app/main.py"])

        files, _ = deepdelve(QUESTION, str(repo))

        # lib/x.py offers main.py (visited) and util.py (already stacked):
        # util.py is pushed again; its first pop visits it, the second passes.
        assert visits(printed) == ["app/main.py, depth: 1 / None", "lib/x.py, depth: 2 / None",
                                   "app/util.py, depth: 3 / None"]
        assert model.inspected() == ["app/main.py", "lib/x.py", "app/util.py"]
        assert sorted(files) == ["app/main.py", "lib/x.py"]
        new_nodes = [c[1] for i, c in enumerate(printed.calls)
                     if i and printed.calls[i - 1][1] == "\nnew nodes:"]
        assert new_nodes[1] == [DFSNode("app/main.py", 3), DFSNode("app/util.py", 3)]
        assert printed.calls[-1][1] == {"app/main.py", "lib/x.py", "app/util.py"}

    @pytest.mark.parametrize("depth,max_visit,expected", [
        (1, None, ["app/main.py", "app/config.py", "app/util.py"]),
        (None, 2, ["app/main.py", "lib/x.py"]),
        (2, 0, ["app/main.py", "lib/x.py", "app/config.py", "app/util.py"]),
        (0, None, ["app/main.py", "lib/x.py", "docs/guide.md", "app/config.py", "app/util.py"]),
        (-1, None, []),
        (None, -1, []),
    ])
    def test_depth_and_visit_limits(self, repo, model, printed, depth, max_visit, expected):
        model.pattern = SEED_PATTERN
        model.verdicts["app/main.py"] = verdict("K", files=["lib/x.py"])
        model.verdicts["lib/x.py"] = verdict("K", files=["docs/guide.md"])

        files, knowledge = deepdelve(QUESTION, str(repo), dfs_depth=depth, dfs_max_visit=max_visit)

        assert model.inspected() == expected
        if not expected:
            assert (files, knowledge) == ([], "")

    def test_depth_limit_pops_children_and_passes_them_over(self, repo, model, printed):
        model.pattern = "run_server"
        model.verdicts["app/main.py"] = verdict("K", files=["lib/x.py", "app/util.py"])

        deepdelve(QUESTION, str(repo), dfs_depth=1)

        loops = [c[1] for c in printed.calls if c[1] in ("\n# DFS Loop 2  ...", "\n# DFS Loop 3  ...")]
        assert len(loops) == 2
        assert model.inspected() == ["app/main.py"]

    def test_visit_limit_counts_the_popped_node_out(self, repo, model, printed):
        model.pattern = SEED_PATTERN
        files, _ = deepdelve(QUESTION, str(repo), dfs_max_visit=1)
        assert model.inspected() == ["app/main.py"]
        # second pass: popped, limit reached, nothing more traced
        assert printed.calls[-1][1] == {"app/main.py"}

    def test_stop_on_sufficient_knowledge(self, repo, model, printed):
        model.pattern = SEED_PATTERN
        model.verdicts["app/main.py"] = verdict("enough", files=["lib/x.py"], sufficient=True)

        files, knowledge = deepdelve(QUESTION, str(repo))

        assert (files, knowledge) == (["app/main.py"], "enough")
        assert model.kinds() == ["pattern", "inspect"]
        assert printed.calls[-1] == ("usr", "\nHere are some interesting leads to explore: \n[]\n```",
                                     None, False)

    def test_unknown_mode_visits_only_the_seeds(self, repo, model, printed):
        model.pattern = SEED_PATTERN
        model.verdicts["app/main.py"] = verdict("K", files=["lib/x.py"], tokens=["helper"])
        deepdelve(QUESTION, str(repo), 1)
        assert model.kinds() == ["pattern"] + ["inspect"] * 3

    def test_file_over_token_budget_is_skipped_but_counts(self, make_git_repo, model, printed):
        repo = make_git_repo({"big.py": "load_config = 1\n" + " a" * 20000 + "\n",
                              "small.py": "load_conf()\n"})
        model.pattern = "load_config|load_conf"

        files, knowledge = deepdelve(QUESTION, str(repo), dfs_max_visit=1,
                                     docinspect_model_name="gpt-3.5-turbo-1106")

        assert (files, knowledge) == ([], "")
        assert model.kinds() == ["pattern"]
        skip = ("usr", "\nSkip reading big.py due to exceeding max token.\n```", None, False)
        i = printed.calls.index(skip)
        assert printed.calls[i - 1] == ("usr", "\n\n```Step\n# Analyzing big.py\n", None, False)
        # no verdict trace and no children
        assert printed.calls[i + 1:i + 4] == [("dev", "\nnew nodes:", "blue", False),
                                              ("dev", [], None, False),
                                              ("dev", "\n# DFS Loop 2  ...", "yellow", True)]
        assert printed.calls[-1][1] == {"big.py"}


class TestSeeding:
    def test_best_ranked_seed_is_visited_first(self, repo, model, printed):
        model.pattern = SEED_PATTERN
        deepdelve(QUESTION, str(repo))
        assert model.inspected() == ["app/main.py", "app/config.py", "app/util.py"]
        stacks = [c[1] for i, c in enumerate(printed.calls)
                  if i and printed.calls[i - 1][1] == "current stack:"]
        assert stacks[0] == [DFSNode("app/util.py", 1), DFSNode("app/config.py", 1),
                             DFSNode("app/main.py", 1)]

    def test_at_most_ten_seeds_from_the_search(self, make_git_repo, model, printed):
        files = {f"m{i:02d}.py": "hit" * (i + 1) + "\n" for i in range(12)}
        repo = make_git_repo(files)
        model.pattern = "(hit)+"
        deepdelve(QUESTION, str(repo))
        assert model.inspected() == [f"m{i:02d}.py" for i in range(11, 1, -1)]

    @pytest.mark.parametrize("pattern", ["", "(unclosed", "no_such_identifier_anywhere"])
    def test_finder_supplies_seeds_when_the_search_gives_none(self, repo, model, printed, pattern):
        model.pattern = pattern
        model.finder_files = ["lib/x.py", "gone.py", "app/util.py", "lib/x.py"]

        deepdelve(QUESTION, str(repo))

        assert model.kinds()[:2] == ["pattern", "finder"]
        assert model.inspected() == ["lib/x.py", "app/util.py"]
        lines = [c[1] for c in printed.calls]
        i = lines.index("\ninitial_paths by grep is empty, falling back to RelevantFileFinder")
        assert printed.calls[i][2] == "yellow"
        assert lines[i + 1:i + 5] == ["\ninitial paths:", model.finder_files,
                                      "\nvalidated paths:", ["lib/x.py", "app/util.py"]]

    @pytest.mark.parametrize("pattern,searched", [("", False), ("(unclosed", False),
                                                  ("no_such_identifier_anywhere", True)])
    def test_validity_always_asked_search_only_for_a_valid_pattern(
            self, repo, model, printed, monkeypatch, pattern, searched):
        asked, searches = [], []
        is_valid, scan = dd.is_valid_regex, dd.treescan
        monkeypatch.setattr(dd, "is_valid_regex", lambda p: asked.append(p) or is_valid(p))
        monkeypatch.setattr(dd, "treescan", lambda *a: searches.append(a) or scan(*a))
        model.pattern = pattern
        deepdelve(QUESTION, str(repo))
        assert asked == [pattern]
        assert searches == ([(str(repo), pattern)] if searched else [])

    def test_finder_not_asked_when_the_search_finds_seeds(self, repo, model, printed):
        model.pattern = "helper"
        deepdelve(QUESTION, str(repo))
        assert model.kinds() == ["pattern", "inspect"]
        assert model.inspected() == ["app/util.py"]

    def test_finder_answering_none_gives_no_seeds(self, repo, model, printed):
        model.finder_files = None
        assert deepdelve(QUESTION, str(repo)) == ([], "")
        assert model.kinds() == ["pattern", "finder"]
        lines = [c[1] for c in printed.calls]
        assert lines[-4:] == ["\ninitial paths:", [], "\nvalidated paths:", []]

    def test_finder_answering_a_tuple_is_refused(self, repo, model, printed, monkeypatch):
        class Finder:
            def __init__(self, root_path):
                pass

            def analyze(self, question):
                return ("lib/x.py",)

        monkeypatch.setattr(dd, "RelevantFileFinder", Finder)
        with pytest.raises(TypeError, match="initial_paths"):
            deepdelve(QUESTION, str(repo))


class TestModes:
    def test_token_mode_follows_defining_files(self, repo, model, printed):
        model.pattern = "run_server"
        model.verdicts["app/main.py"] = verdict(
            "K", tokens=["`config.load_config`", "Settings", "helper"])
        # the model drops helper and brings up xfunc, defined in lib/x.py but
        # never offered: it is not followed
        model.rank = lambda kind, c: ["Settings", "xfunc", "`config.load_config`"]

        deepdelve(QUESTION, str(repo), DFSMode.Token)

        assert model.log[2] == ("rank-token", ["`config.load_config`", "Settings", "helper"])
        assert model.inspected() == ["app/main.py", "app/config.py"]
        assert "rank-file" not in model.kinds()

    @pytest.mark.parametrize("tokens,expected_kinds,expected_visits", [
        (["load_config"], ["pattern", "inspect", "rank-token", "inspect"],
         ["app/main.py", "app/config.py"]),
        (["no_definition_here"], ["pattern", "inspect", "rank-token", "rank-file", "inspect"],
         ["app/main.py", "lib/x.py"]),
    ])
    def test_mixed_mode_files_only_without_definitions(self, repo, model, printed, tokens,
                                                       expected_kinds, expected_visits):
        model.pattern = "run_server"
        model.verdicts["app/main.py"] = verdict("K", tokens=tokens, files=["lib/x.py"])
        deepdelve(QUESTION, str(repo), DFSMode.Mixed, dfs_depth=2)
        assert model.kinds() == expected_kinds
        assert model.inspected() == expected_visits

    def test_file_mode_ranking_of_no_candidates_asks_nothing(self, repo, model, printed):
        model.pattern = "run_server"
        model.verdicts["app/main.py"] = verdict("K", files=["../nowhere.py"], tokens=["helper"])
        deepdelve(QUESTION, str(repo), DFSMode.File)
        assert model.kinds() == ["pattern", "inspect"]


class TestPrinter:
    def test_lines_and_colours_of_a_walk(self, repo, model, printed):
        root = str(repo)
        model.pattern = "run_server"
        model.verdicts["app/main.py"] = verdict("K1", files=["lib/x.py"])
        model.verdicts["lib/x.py"] = verdict("K2", sufficient=True)

        deepdelve(QUESTION, root, dfs_max_visit=5)

        y, b, g = "yellow", "blue", "green"

        def verdict_trace(relevant, files, resolved, knowledge, sufficient):
            return [("dev", "--------------------", None, False),
                    ("dev", "\ninsight:", g, False), ("dev", "seen", None, False),
                    ("dev", "\nis_file_relvant:", g, False), ("dev", relevant, None, False),
                    ("dev", "\nrecommended_tokens:", g, False), ("dev", [], None, False),
                    ("dev", "\nrecommended_files:", g, False), ("dev", files, None, False),
                    ("dev", "\nresolved & verifid recommended_files:", g, False),
                    ("dev", resolved, None, False),
                    ("dev", "\nupdated_accumulated_knowledge:", g, False),
                    ("dev", knowledge, None, False),
                    ("dev", "\nis_knowledge_sufficient:", g, False),
                    ("dev", sufficient, None, False),
                    ("dev", "--------------------", None, False)]

        assert walk_lines(printed.calls) == [
            ("dev", "\n# Start deepdelve with the following parameters", y, True),
            ("dev", "question: " + QUESTION, y, False),
            ("dev", "root_path: " + root, y, False),
            ("dev", "dfs_mode: DFSMode.File", y, False),
            ("dev", "dfs_depth: None", y, False),
            ("dev", "dfs_max_visit: 5", y, False),
            ("dev", "docinspect_model_name: gpt-4-1106-preview", y, False),
            ("dev", "verbose: True", y, False),
            ("dev", "\nextracted pattern:", b, False), ("dev", "run_server", None, False),
            ("dev", "\npattern valid?", b, False), ("dev", True, None, False),
            ("dev", "\ninitial paths:", b, False), ("dev", ["app/main.py"], None, False),
            ("dev", "\nvalidated paths:", b, False), ("dev", ["app/main.py"], None, False),
            ("dev", "\n# DFS Loop 1  ...", y, True),
            ("dev", "current stack:", b, False), ("dev", [DFSNode("app/main.py", 1)], None, False),
            ("dev", "visited files (0 / 5) : ", b, False), ("dev", set(), None, False),
            ("dev", "\ndeepdelve visiting: app/main.py, depth: 1 / None", g, False),
            ("usr", "\n\n```Step\n# Analyzing app/main.py\n", None, False),
            *verdict_trace(True, ["lib/x.py"], ["lib/x.py"], "K1", False),
            ("usr", "\nHere's what we've gathered so far: \nK1\n", None, False),
            ("usr", "\nHere are some interesting leads to explore: \n['lib/x.py']\n```", None, False),
            ("dev", "\nnew nodes:", b, False), ("dev", [DFSNode("lib/x.py", 2)], None, False),
            ("dev", "\n# DFS Loop 2  ...", y, True),
            ("dev", "current stack:", b, False), ("dev", [DFSNode("lib/x.py", 2)], None, False),
            ("dev", "visited files (1 / 5) : ", b, False), ("dev", {"app/main.py"}, None, False),
            ("dev", "\ndeepdelve visiting: lib/x.py, depth: 2 / None", g, False),
            ("usr", "\n\n```Step\n# Analyzing lib/x.py\n", None, False),
            *verdict_trace(True, [], [], "K2", True),
            ("usr", "\nHere's what we've gathered so far: \nK2\n", None, False),
            ("usr", "\nHere are some interesting leads to explore: \n[]\n```", None, False),
        ]

    @pytest.mark.parametrize("verbose,target", [(True, PrintTarget.Developer),
                                                (False, PrintTarget.User),
                                                (0, PrintTarget.User),
                                                ("yes", PrintTarget.Developer)])
    def test_printer_target(self, repo, model, printed, verbose, target):
        model.pattern = "run_server"
        deepdelve(QUESTION, str(repo), verbose=verbose, dfs_max_visit=1)
        assert printed.targets == [target]
        assert printed.calls[7] == ("dev", "verbose: " + str(verbose), "yellow", False)

    def test_user_target_shows_only_the_step_blocks(self, repo, model, capsys):
        model.pattern = "run_server"
        model.verdicts["app/main.py"] = verdict("K1", sufficient=True)
        deepdelve(QUESTION, str(repo), verbose=False)
        out = capsys.readouterr().out
        assert out == ("\n\n```Step\n# Analyzing app/main.py\n\n"
                       "\nHere's what we've gathered so far: \nK1\n\n"
                       "\nHere are some interesting leads to explore: \n[]\n```\n")


class TestEntry:
    @pytest.mark.parametrize("kwargs,name", [
        ({"question": None}, "question"),
        ({"root_path": b"/tmp"}, "root_path"),
        ({"dfs_depth": True}, "dfs_depth"),
        ({"dfs_depth": "2"}, "dfs_depth"),
        ({"dfs_max_visit": 2.0}, "dfs_max_visit"),
        ({"docinspect_model_name": None}, "docinspect_model_name"),
    ])
    def test_wrong_types_fail_before_any_output(self, repo, model, printed, fake_llm, kwargs, name):
        args = {"question": QUESTION, "root_path": str(repo), **kwargs}
        with pytest.raises(TypeError, match=f'"{name}"'):
            deepdelve(**args)
        assert printed.calls == [] and fake_llm.requests == []

    def test_positional_arity(self, repo):
        with pytest.raises(TypeError):
            deepdelve(QUESTION)
        with pytest.raises(TypeError):
            deepdelve(QUESTION, str(repo), DFSMode.File, None, None, "gpt-4-1106-preview", True, 1)

    def test_types(self):
        assert [(m.name, m.value) for m in DFSMode] == [("File", 1), ("Token", 2), ("Mixed", 3)]
        assert DFSMode.File != 1 and str(DFSMode.Mixed) == "DFSMode.Mixed"
        node = DFSNode("a.py", 1)
        assert node._fields == ("value", "depth") and node == ("a.py", 1)
        with pytest.raises(AttributeError):
            node.depth = 2


class TestWhatEachCallCarries:
    def test_knowledge_and_model_handed_on(self, repo, model, printed, fake_llm, monkeypatch):
        judged, ranked = [], []
        inspect_, rank_ = dd.docinspect, dd.sortwise

        def docinspect_spy(**kw):
            judged.append(kw)
            return inspect_(**kw)

        def sortwise_spy(**kw):
            ranked.append(kw)
            return rank_(**kw)

        monkeypatch.setattr(dd, "docinspect", docinspect_spy)
        monkeypatch.setattr(dd, "sortwise", sortwise_spy)
        model.pattern = "run_server"
        model.verdicts["app/main.py"] = verdict("K-main", files=["lib/x.py"])
        model.verdicts["lib/x.py"] = verdict("K-x", sufficient=True)
        root = str(repo)

        files, knowledge = deepdelve(QUESTION, root, docinspect_model_name="gpt-3.5-turbo-1106")

        assert (sorted(files), knowledge) == (["app/main.py", "lib/x.py"], "K-x")

        common = {"question": QUESTION, "root_path": root, "model_name": "gpt-3.5-turbo-1106"}
        assert judged == [{**common, "file_path": "app/main.py", "accumulated_knowledge": ""},
                          {**common, "file_path": "lib/x.py", "accumulated_knowledge": "K-main"}]
        # the ranking weighs the candidates against the knowledge just updated
        assert [(k["knowledge"], k["items"], k["item_type"]) for k in ranked] == [
            ("K-main", ["lib/x.py"], "file")]
        assert ranked[0]["printer"] is not None and ranked[0]["question"] == QUESTION
        inspect_models = [r["model"] for r in fake_llm.requests
                          if r["messages"][0]["content"].startswith("\nAs an advanced code reviewer")]
        assert inspect_models == ["gpt-3.5-turbo-1106"] * 2

    def test_recommended_paths_resolved_against_the_visited_file(self, make_git_repo, model, printed):
        repo = make_git_repo({"src/app/main.py": "def entry():\n    pass\n",
                              "src/util.py": "U = 1\n", "lib/x.py": "X = 1\n", "util.py": "V = 1\n"})
        model.pattern = "entry"
        model.verdicts["src/app/main.py"] = verdict(
            "K", files=["../util.py", "lib/x.py", "./gone.py", "util.py"])

        deepdelve(QUESTION, str(repo), dfs_depth=1)

        assert ("rank-file", ["src/util.py", "lib/x.py", "util.py"]) in model.log

    @pytest.mark.parametrize("answer", [("app/config.py",), None])
    def test_defining_files_must_come_as_a_list(self, repo, model, printed, monkeypatch, answer):
        monkeypatch.setattr(dd, "get_definition_files", lambda tokens, current_relpath, root_path: answer)
        model.pattern = "run_server"
        model.verdicts["app/main.py"] = verdict("K", tokens=["load_config"])
        with pytest.raises((TypeError, AttributeError)) as err:
            deepdelve(QUESTION, str(repo), DFSMode.Token)
        if answer is not None:
            assert err.type is TypeError and '"new_files"' in str(err.value)


class TestStepBlockOnErrors:
    """A visit that raises still closes the step block it opened, so what the
    user sees next is not shown as code."""

    @staticmethod
    def _raise(exc):
        def f(**kw):
            raise exc
        return f

    @pytest.mark.parametrize("where", ["inspect", "rank", "definitions", "interrupt"])
    def test_block_closed_and_error_unchanged(self, repo, model, monkeypatch, capsys, where):
        model.pattern = "run_server"
        model.verdicts["app/main.py"] = verdict("K", files=["lib/x.py"], tokens=["load_config"])
        exc, mode = None, DFSMode.File
        if where == "inspect":
            exc = RuntimeError("server said 500")
            monkeypatch.setattr(dd, "docinspect", self._raise(exc))
        elif where == "interrupt":
            exc = KeyboardInterrupt()
            monkeypatch.setattr(dd, "docinspect", self._raise(exc))
        elif where == "rank":
            exc = ValueError("bad ranking")
            monkeypatch.setattr(dd, "sortwise", self._raise(exc))
        else:
            # refused on the native side, not raised by a Python callee
            monkeypatch.setattr(dd, "get_definition_files",
                                lambda tokens, current_relpath, root_path: ("app/config.py",))
            mode = DFSMode.Token

        with pytest.raises(BaseException) as info:
            deepdelve(QUESTION, str(repo), mode, verbose=False)

        if exc is not None:
            assert info.value is exc
        else:
            assert info.type is TypeError and '"new_files"' in str(info.value)
        out = capsys.readouterr().out
        assert out.startswith("\n\n```Step\n# Analyzing app/main.py\n")
        assert out.endswith("\n```\n")
        assert out.count("```") == 2

    def test_printer_failing_at_close_keeps_the_visit_error(self, monkeypatch):
        exc = RuntimeError("server said 500")
        monkeypatch.setattr(dd, "docinspect", self._raise(exc))
        shown = []

        class Fragile:
            def usr(self, text):
                shown.append(text)
                if len(shown) > 1:
                    raise OSError("terminal gone")

            def dev(self, *a, **kw):
                pass

        with pytest.raises(RuntimeError) as info:
            dd._dfs_visit_node(node=DFSNode("a.py", 1), question="q", root_path="/r",
                               accumulated_knowledge="", dfs_mode=DFSMode.File,
                               docinspect_model_name="m", printer=Fragile())
        assert info.value is exc
        assert shown == ["\n\n```Step\n# Analyzing a.py\n", "\n```"]
