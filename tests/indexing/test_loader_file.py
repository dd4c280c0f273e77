"""Source enumeration, splitting, references and loading of source files."""
import errno
import os
import sys
from pathlib import Path

import pytest
from loguru import logger

from chat.ask_codebase.indexing.loader import file as loader_file
from chat.ask_codebase.indexing.loader.base import Loader
from chat.ask_codebase.indexing.loader.file import (
    FileLoader, FileMetadata, FileSource, get_file_splitter, gen_github_reference_maker,
    gen_local_reference_maker, simple_file_filter, _github_url_maker, _local_file_maker,
)
from support.plain_loader import reference_iter_files, reference_load
from support.trees import write_tree
from langchain.text_splitter import (
    CharacterTextSplitter, Language, RecursiveCharacterTextSplitter,
)


class Messages(list):
    levels: set


@pytest.fixture
def logs():
    """Messages logged through loguru while the test runs (their levels aside)."""
    messages = Messages()
    messages.levels = set()

    def sink(message):
        messages.append(message.record["message"])
        messages.levels.add(message.record["level"].name)

    handler = logger.add(sink, level="DEBUG", format="{message}")
    yield messages
    logger.remove(handler)


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    write_tree(root, {
        "main.py": "print('hi')\n",
        "logo.png": "not really a picture",
        ".hidden.py": "x = 1\n",
        ".git/config": "[core]\n",
        "node_modules/lib/index.js": "module.exports = 1\n",
        "__pycache__/main.cpython-311.py": "cached\n",
        "build/out.py": "built\n",
        "dist/pkg.py": "dist\n",
        ".mypy_cache/a.py": "cache\n",
        ".Pytest_cache/b.py": "cache\n",
        "my_cache/kept.py": "kept\n",
        "Build/kept.py": "kept\n",
        "src/app/.ruff_cache/c.py": "cache\n",
        "src/app/core.py": "def core():\n    return 1\n",
    })
    return root


def rel(paths, root):
    return sorted(os.path.relpath(p, root) for p in paths)


class TestFileSource:
    def test_fields_and_defaults(self):
        src = FileSource("a")
        assert src == ("a", None, None, None)
        assert FileSource._fields == ("path", "rel_root", "ref_maker", "file_filter")
        full = FileSource("p", rel_root="r", ref_maker=str, file_filter=bool)
        assert (full.path, full.rel_root, full.ref_maker, full.file_filter) == ("p", "r", str, bool)

    @pytest.mark.parametrize("answer,skipped", [(True, False), (1, False), ("x", False),
                                                (False, True), (0, True), (None, True), ("", True)])
    def test_file_filtered_inverts_the_filter(self, answer, skipped):
        seen = []
        src = FileSource("a", file_filter=lambda p: seen.append(p) or answer)
        assert src.file_filtered("some/path") is skipped
        assert seen == ["some/path"]

    def test_file_filtered_without_filter_keeps_everything(self):
        assert FileSource("a").file_filtered("x") is False
        assert FileSource("a", file_filter=0).file_filtered("x") is False

    def test_file_filtered_refuses_non_text(self):
        with pytest.raises(TypeError, match="file_path"):
            FileSource("a").file_filtered(None)

    def test_no_filter_yields_everything_and_logs_nothing(self, repo, logs):
        files = rel(FileSource(str(repo)).iter_files(), repo)
        assert ".git/config" in files and ".hidden.py" in files and "logo.png" in files
        assert "node_modules/lib/index.js" in files
        assert len(files) == 14
        assert logs == []

    def test_simple_filter_skips_ignored_trees(self, repo, logs):
        root = str(repo)
        files = rel(FileSource(root, file_filter=simple_file_filter).iter_files(), repo)
        assert files == [".hidden.py", "Build/kept.py", "main.py", "my_cache/kept.py", "src/app/core.py"]
        skipped_dirs = sorted(m[len("Skip dir: "):] for m in logs if m.startswith("Skip dir: "))
        assert skipped_dirs == sorted(os.path.join(root, d) for d in [
            ".git", "node_modules", "__pycache__", "build", "dist", ".mypy_cache", ".Pytest_cache",
            os.path.join("src", "app", ".ruff_cache")])
        assert [m for m in logs if m.startswith("Skip file: ")] == [
            "Skip file: " + os.path.join(root, "logo.png")]
        assert logs.levels == {"INFO"}

    def test_rejected_directory_is_never_entered(self, repo):
        judged = []

        def keep_all_but_node_modules(path):
            judged.append(path)
            return os.path.basename(path) != "node_modules"

        files = list(FileSource(str(repo), file_filter=keep_all_but_node_modules).iter_files())
        assert not any("index.js" in p for p in files)
        assert not any(os.sep + "node_modules" + os.sep in p for p in judged)
        # The top directory itself is never judged; everything below once.
        assert str(repo) not in judged
        assert len(judged) == len(set(judged))

    def test_directory_skips_come_before_its_first_file(self, tmp_path, logs):
        write_tree(tmp_path, {"a.py": "", "build/x.py": "", "dist/y.py": ""})
        it = FileSource(str(tmp_path), file_filter=simple_file_filter).iter_files()
        assert logs == []  # nothing is read before the first pull
        first = next(it)
        assert first == os.path.join(str(tmp_path), "a.py")
        assert sorted(logs) == ["Skip dir: " + os.path.join(str(tmp_path), d) for d in ("build", "dist")]

    def test_paths_keep_the_source_form(self, tmp_path, monkeypatch):
        write_tree(tmp_path, {"pkg/a.py": ""})
        monkeypatch.chdir(tmp_path)
        assert list(FileSource("pkg/").iter_files()) == ["pkg/a.py"]
        assert list(FileSource("./pkg").iter_files()) == [os.path.join("./pkg", "a.py")]

    @pytest.mark.parametrize("keep,expected,logged", [(True, True, False), (False, False, True)])
    def test_single_file_source(self, tmp_path, monkeypatch, logs, keep, expected, logged):
        write_tree(tmp_path, {"d/a.py": ""})
        monkeypatch.chdir(tmp_path)
        given = "d/./a.py"  # given as is, not normalised
        assert list(FileSource(given, file_filter=lambda p: keep).iter_files()) == ([given] if expected else [])
        assert logs == (["Skip file: " + given] if logged else [])

    def test_missing_path_yields_nothing(self, tmp_path, logs):
        assert list(FileSource(str(tmp_path / "nope"), file_filter=simple_file_filter).iter_files()) == []
        assert logs == []

    def test_file_source_path_must_be_text(self, tmp_path):
        write_tree(tmp_path, {"a.py": ""})
        with pytest.raises(TypeError, match="file_path"):
            list(FileSource(tmp_path / "a.py").iter_files())

    def test_stock_filter_refuses_a_directory_given_as_bytes(self, tmp_path, logs):
        # The walk applies the stock filter without calling it: it must still
        # refuse what the filter refuses.
        write_tree(tmp_path, {"a.py": ""})
        with pytest.raises(TypeError) as err:
            list(FileSource(os.fsencode(tmp_path), file_filter=simple_file_filter).iter_files())
        assert str(err.value) == 'type of argument "path" must be str; got bytes instead'
        assert logs == []

    def test_directory_given_as_path_object_yields_text(self, tmp_path):
        write_tree(tmp_path, {"a.py": ""})
        assert list(FileSource(tmp_path).iter_files()) == [os.path.join(str(tmp_path), "a.py")]

    def test_link_to_directory_is_judged_but_not_entered(self, tmp_path):
        write_tree(tmp_path, {"real/a.py": "", "outside/secret.py": ""})
        os.symlink(tmp_path / "outside", tmp_path / "real" / "link")
        judged = []
        src = FileSource(str(tmp_path / "real"), file_filter=lambda p: judged.append(p) or True)
        assert list(src.iter_files()) == [str(tmp_path / "real" / "a.py")]
        assert str(tmp_path / "real" / "link") in judged

    def test_filter_error_ends_the_enumeration(self, tmp_path):
        write_tree(tmp_path, {"a.py": "", "b.py": ""})

        def broken(path):
            raise RuntimeError("filter broke")

        it = FileSource(str(tmp_path), file_filter=broken).iter_files()
        with pytest.raises(RuntimeError, match="filter broke"):
            next(it)
        assert list(it) == []


class TestSimpleFileFilter:
    @pytest.mark.parametrize("name,kept", [
        (".git", False), ("node_modules", False), ("__pycache__", False), ("build", False),
        ("dist", False), (".mypy_cache", False), ("._cache", False), (".x.y_cache", False),
        ("x_cache", True), ("Node_Modules", True), ("DIST", True), (".cache", True), ("src", True),
    ])
    def test_directories(self, tmp_path, name, kept):
        (tmp_path / name).mkdir()
        assert simple_file_filter(str(tmp_path / name)) is kept

    @pytest.mark.parametrize("suffix", ["/", "///"])
    def test_trailing_slashes_judge_the_last_component(self, tmp_path, suffix):
        (tmp_path / "build").mkdir()
        (tmp_path / "src").mkdir()
        assert simple_file_filter(str(tmp_path / "build") + suffix) is False
        assert simple_file_filter(str(tmp_path / "src") + suffix) is True

    def test_files_answer_with_the_source_code_test(self, tmp_path, monkeypatch):
        write_tree(tmp_path, {"a.py": "", "b.png": ""})
        assert simple_file_filter(str(tmp_path / "a.py"))
        assert not simple_file_filter(str(tmp_path / "b.png"))
        monkeypatch.setattr(loader_file, "is_source_code", lambda p: "verdict for " + p)
        assert simple_file_filter(str(tmp_path / "b.png")) == "verdict for " + str(tmp_path / "b.png")

    def test_missing_path_is_refused(self, tmp_path):
        assert simple_file_filter(str(tmp_path / "missing.py")) is False

    def test_name_longer_than_a_component_may_be_is_missing(self, tmp_path):
        assert simple_file_filter(str(tmp_path / ("x" * 300))) is False

    @pytest.mark.skipif(sys.platform == "win32", reason="POSIX path length limit")
    def test_path_too_long_to_name_raises(self, tmp_path):
        # what is there cannot be told: answering "nothing" would drop it
        # from a walk without a word
        with pytest.raises(OSError) as caught:
            simple_file_filter(str(tmp_path) + "/d" * 2100)
        assert caught.value.errno == errno.ENAMETOOLONG

    @pytest.mark.parametrize("bad", [None, Path("a.py"), b"a.py"])
    def test_path_must_be_text(self, bad):
        with pytest.raises(TypeError, match="path"):
            simple_file_filter(bad)


LANGUAGE_SUFFIXES = [(".py", Language.PYTHON), (".js", Language.JS), (".go", Language.GO),
                     (".java", Language.JAVA), (".php", Language.PHP), (".rs", Language.RUST),
                     (".rb", Language.RUBY), (".scala", Language.SCALA), (".swift", Language.SWIFT),
                     (".md", Language.MARKDOWN)]


class TestGetFileSplitter:
    @pytest.mark.parametrize("suffix,language", LANGUAGE_SUFFIXES)
    def test_language_splitter(self, suffix, language):
        splitter = get_file_splitter(Path("dir/file" + suffix))
        assert type(splitter) is RecursiveCharacterTextSplitter
        assert splitter._separators == RecursiveCharacterTextSplitter.get_separators_for_language(language)
        assert (splitter._chunk_size, splitter._chunk_overlap) == (5000, 50)
        assert splitter._length_function is len

    @pytest.mark.parametrize("name", ["A.PY", "notes.txt", "Makefile", ".py", "file.", "a.py.bak"])
    def test_token_splitter_for_everything_else(self, name):
        splitter = get_file_splitter(Path(name))
        assert type(splitter) is CharacterTextSplitter
        assert splitter._chunk_size == 500.0 and isinstance(splitter._chunk_size, float)
        assert splitter._chunk_overlap == 50
        # Lengths are tokens: ten short words are ten tokens, far from 500.
        assert splitter._length_function("one two three four five six seven eight nine ten") == 10

    def test_token_splitter_takes_special_token_text_as_plain_text(self):
        splitter = get_file_splitter(Path("notes.txt"))
        assert splitter.split_text("before <|endoftext|> after") == ["before <|endoftext|> after"]

    def test_sizes_are_passed_on(self):
        lang = get_file_splitter(Path("a.go"), 1000, 10)
        assert (lang._chunk_size, lang._chunk_overlap) == (1000, 10)
        tokens = get_file_splitter(Path("a.c"), chunk_size=1000, chunk_overlap=10)
        assert (tokens._chunk_size, tokens._chunk_overlap) == (100.0, 10)

    def test_new_splitter_each_call(self):
        assert get_file_splitter(Path("a.py")) is not get_file_splitter(Path("a.py"))

    @pytest.mark.parametrize("kwargs,argname", [
        ({"chunk_size": None}, "chunk_size"), ({"chunk_size": True}, "chunk_size"),
        ({"chunk_size": 5000.0}, "chunk_size"), ({"chunk_overlap": "50"}, "chunk_overlap"),
        ({"chunk_overlap": False}, "chunk_overlap"),
    ])
    def test_sizes_must_be_integers(self, kwargs, argname):
        with pytest.raises(TypeError, match=argname):
            get_file_splitter(Path("a.py"), **kwargs)


class TestReferenceMakers:
    @pytest.mark.parametrize("url,hexsha,expected", [
        ("https://git.example/o/repo.git", None, "https://git.example/o/repo/blob/main/src/a.py"),
        ("https://git.example/o/repo", "abc123", "https://git.example/o/repo/blob/abc123/src/a.py"),
        ("https://git.example/o/repo/", None, "https://git.example/o/repo//blob/main/src/a.py"),
        # Only the clone suffix is removed: dotted repository names stay whole.
        ("https://git.example/o/socket.io", None, "https://git.example/o/socket.io/blob/main/src/a.py"),
        ("https://git.example/o/socket.io.git", None, "https://git.example/o/socket.io/blob/main/src/a.py"),
        ("https://git.example/o/repo.GIT", None, "https://git.example/o/repo.GIT/blob/main/src/a.py"),
        ("https://git.example/o/.git", None, "https://git.example/o/.git/blob/main/src/a.py"),
    ])
    def test_github_reference(self, url, hexsha, expected):
        maker = gen_github_reference_maker(url) if hexsha is None else gen_github_reference_maker(url, hexsha)
        assert maker("src/a.py") == expected
        assert _github_url_maker("src/a.py", url, *([] if hexsha is None else [hexsha])) == expected

    def test_github_reference_escapes_nothing(self):
        assert (gen_github_reference_maker("https://h/o/r.git")("dir with space/ä#.py")
                == "https://h/o/r/blob/main/dir with space/ä#.py")

    def test_local_reference(self, tmp_path):
        maker = gen_local_reference_maker(str(tmp_path))
        assert maker("src/a.py") == os.path.join(str(tmp_path), "src/a.py")
        assert maker("/elsewhere/b.py") == "/elsewhere/b.py"
        assert _local_file_maker("a.py", "repo") == os.path.join("repo", "a.py")

    def test_makers_take_relpath_by_name(self):
        assert gen_local_reference_maker("repo")(relpath="a.py") == os.path.join("repo", "a.py")
        assert gen_github_reference_maker("u")(relpath="a.py") == "u/blob/main/a.py"

    @pytest.mark.parametrize("call,argname", [
        (lambda: _github_url_maker(None, "u"), "relpath"),
        (lambda: _github_url_maker("a", None), "repo_url"),
        (lambda: _github_url_maker("a", "u", None), "hexsha"),
        (lambda: _local_file_maker(Path("a"), "r"), "relpath"),
        (lambda: _local_file_maker("a", None), "repo_dir"),
        (lambda: gen_github_reference_maker(None), "repo_url"),
        (lambda: gen_github_reference_maker("u", 1), "hexsha"),
        (lambda: gen_local_reference_maker(Path("r")), "repo_dir"),
        (lambda: gen_local_reference_maker("r")(None), "relpath"),
        (lambda: gen_github_reference_maker("u")(Path("a")), "relpath"),
    ])
    def test_arguments_must_be_text(self, call, argname):
        with pytest.raises(TypeError, match=argname):
            call()


class TestFileLoader:
    def test_class(self):
        assert issubclass(FileLoader, Loader)
        assert FileLoader.__doc__ == "Load source files and split them into documents"
        sources = iter([])
        assert FileLoader(sources).sources is sources
        assert FileLoader(sources=sources).sources is sources
        with pytest.raises(TypeError):
            FileLoader()

    def test_metadata_record(self):
        assert FileMetadata._fields == ("filepath", "reference", "name", "source", "url", "label")
        assert FileMetadata("f", "r", "n", "s", "u").label is None

    def test_metadata_relative_to_root_with_reference(self, repo):
        root = str(repo)
        src = FileSource(root, rel_root=root, ref_maker=gen_local_reference_maker(root),
                         file_filter=simple_file_filter)
        docs = {d.metadata["filepath"]: d for d in FileLoader([src]).load()}
        core = os.path.join("src", "app", "core.py")
        assert set(docs) == {".hidden.py", os.path.join("Build", "kept.py"), "main.py",
                             os.path.join("my_cache", "kept.py"), core}
        doc = docs[core]
        assert doc.page_content == "def core():\n    return 1"
        assert list(doc.metadata) == ["filepath", "reference", "name", "source", "url", "label"]
        assert doc.metadata == {"filepath": core, "reference": os.path.join(root, core), "name": "core.py",
                                "source": core, "url": os.path.join(root, core), "label": None}

    def test_metadata_without_root_or_maker(self, tmp_path, monkeypatch):
        write_tree(tmp_path, {"pkg/sub/a.py": "a = 1\n"})
        monkeypatch.chdir(tmp_path)
        [doc] = FileLoader([FileSource("./pkg/./sub")]).load()
        expected = os.path.join("pkg", "sub", "a.py")
        assert doc.metadata == {"filepath": expected, "reference": None, "name": "a.py",
                                "source": expected, "url": None, "label": None}

    def test_empty_rel_root_counts_as_unset(self, tmp_path):
        write_tree(tmp_path, {"a.py": "a = 1\n"})
        [doc] = FileLoader([FileSource(str(tmp_path / "a.py"), rel_root="")]).load()
        assert doc.metadata["filepath"] == str(tmp_path / "a.py")

    def test_github_references(self, tmp_path):
        write_tree(tmp_path, {"lib/x.rb": "puts 1\n"})
        maker = gen_github_reference_maker("https://git.example/o/r.git", "deadbeef")
        [doc] = FileLoader([FileSource(str(tmp_path), str(tmp_path), maker)]).load()
        url = "https://git.example/o/r/blob/deadbeef/" + os.path.join("lib", "x.rb")
        assert (doc.metadata["reference"], doc.metadata["url"]) == (url, url)

    @pytest.mark.parametrize("raw", [
        b"x\xff\xfey", b"x\xc0\xafy", b"x\xed\xa0\x80y", b"x\xf4\x90\x80\x80y", b"x\xe2\x82y",
        b"x\xf0\x9f\x98\x80y\xe2\x82\xac", b"x\r\ny\rz\n\rw", b"x\r\xff\ny", b"x\xe2\x82\r\ny",
        b"\xef\xbb\xbfx", b"x\x00y",
    ])
    def test_text_is_utf8_with_undecodable_bytes_dropped(self, tmp_path, raw):
        path = tmp_path / "t.py"
        path.write_bytes(raw)
        [doc] = FileLoader([FileSource(str(path))]).load()
        assert doc.page_content == path.read_text(encoding="utf-8", errors="ignore").strip()

    def test_large_file_is_split_in_order(self, tmp_path):
        functions = [f"def f{i}():\n    return {i}\n" for i in range(600)]
        path = tmp_path / "big.py"
        path.write_text("\n".join(functions))
        docs = list(FileLoader([FileSource(str(path), str(tmp_path))]).load())
        assert len(docs) > 1
        assert all(len(d.page_content) <= 5000 for d in docs)
        assert all(d.metadata["filepath"] == "big.py" for d in docs)
        assert all(d.metadata is not docs[0].metadata for d in docs[1:])
        starts = [int(d.page_content.split("():")[0][len("def f"):]) for d in docs]
        assert starts == sorted(starts) and starts[0] == 0

    def test_text_files_are_split_by_tokens(self, tmp_path):
        path = tmp_path / "notes.txt"
        path.write_text("\n\n".join(f"paragraph {i} " + "word " * 60 for i in range(40)))
        docs = list(FileLoader([FileSource(str(path))]).load())
        encoding = __import__("tiktoken").encoding_for_model("text-embedding-ada-002")
        assert len(docs) > 1
        assert all(len(encoding.encode(d.page_content)) <= 500 for d in docs)

    def test_sources_in_order_and_files_one_at_a_time(self, tmp_path):
        write_tree(tmp_path, {"one/a.py": "a = 1\n", "two/b.py": "b = 2\n", "two/c.py": "c = 3\n"})
        made = []

        def maker(relpath):
            made.append(relpath)
            return relpath

        loader = FileLoader([FileSource(str(tmp_path / "one"), str(tmp_path), maker),
                             FileSource(str(tmp_path / "two"), str(tmp_path), maker)])
        docs = loader.load()
        assert made == []
        first = next(docs)
        assert first.metadata["filepath"] == os.path.join("one", "a.py") and len(made) == 1
        rest = list(docs)
        assert sorted(d.metadata["filepath"] for d in rest) == [os.path.join("two", "b.py"),
                                                                os.path.join("two", "c.py")]
        assert len(made) == 3

    def test_each_load_is_a_fresh_pass(self, tmp_path):
        write_tree(tmp_path, {"a.py": "a = 1\n"})
        loader = FileLoader([FileSource(str(tmp_path))])
        assert len(list(loader.load())) == len(list(loader.load())) == 1
        once = FileLoader(s for s in [FileSource(str(tmp_path))])
        assert len(list(once.load())) == 1
        assert list(once.load()) == []

    def test_file_outside_rel_root_fails(self, tmp_path):
        write_tree(tmp_path, {"a/x.py": "x\n", "b/y.py": "y\n"})
        with pytest.raises(ValueError):
            list(FileLoader([FileSource(str(tmp_path / "a"), rel_root=str(tmp_path / "b"))]).load())

    def test_file_removed_after_listing_fails(self, tmp_path):
        write_tree(tmp_path, {"gone.py": "x\n"})

        def remove_then_keep(path):
            os.remove(path)
            return True

        with pytest.raises(FileNotFoundError):
            list(FileLoader([FileSource(str(tmp_path), file_filter=remove_then_keep)]).load())

    def test_reference_maker_error_ends_the_pass(self, tmp_path):
        write_tree(tmp_path, {"a.py": "a\n"})

        def broken(relpath):
            raise KeyError(relpath)

        docs = FileLoader([FileSource(str(tmp_path), str(tmp_path), broken)]).load()
        with pytest.raises(KeyError):
            next(docs)
        assert list(docs) == []


@pytest.fixture
def mixed_tree(tmp_path):
    root = tmp_path / "mixed"
    write_tree(root, {
        "a.py": "a = 1\r\nb = 2\r", "notes.txt": "word " * 900, "logo.png": "x", ".hidden/h.py": "h\n",
        "pkg/__init__.py": "", "pkg/mod.go": "package mod\n", "pkg/deep/er/x.rs": "fn x() {}\n",
        "build/gen.py": "g\n", ".tox_cache/c.py": "c\n", "docs/readme.md": "# Title\n\ntext\n",
        "outside/o.py": "o\n",
    })
    (root / "pkg" / "bad.py").write_bytes(b"x = '\xff\xfe'\n")
    os.symlink(root / "pkg", root / "link_to_pkg")
    os.symlink(root / "a.py", root / "link_to_a.py")
    os.symlink(root / "outside", root / "pkg" / "deep" / "out")
    try:
        os.mkdir(os.path.join(os.fsencode(root), b"raw\xe9dir"))
        (root / os.fsdecode(b"raw\xe9dir") / "r.py").write_text("r\n")
    except (OSError, UnicodeError):
        pass  # file systems that take UTF-8 names only
    return root


def _recorder():
    seen = []

    def keep_most(path):
        seen.append(path)
        return not path.endswith(("logo.png", "build"))
    return seen, keep_most


class TestAgainstPlainLoader:
    FILTERS = {"none": lambda: None, "simple": lambda: simple_file_filter, "falsy": lambda: 0,
               "python": lambda: (lambda p: os.path.basename(p) != "er")}

    @pytest.mark.parametrize("how", ["absolute", "trailing slash", "relative", "dotted", "path object"])
    @pytest.mark.parametrize("flt", sorted(FILTERS))
    def test_same_files_in_the_same_order_with_the_same_logs(self, mixed_tree, monkeypatch, logs, how, flt):
        monkeypatch.chdir(mixed_tree.parent)
        path = {"absolute": str(mixed_tree), "trailing slash": str(mixed_tree) + "//", "relative": "mixed",
                "dotted": "./mixed/./pkg/..", "path object": mixed_tree}[how]
        ours = list(FileSource(path, file_filter=self.FILTERS[flt]()).iter_files())
        our_logs = list(logs)
        del logs[:]
        theirs = list(reference_iter_files(FileSource(path, file_filter=self.FILTERS[flt]())))
        assert ours == theirs and ours
        assert our_logs == list(logs)

    def test_filter_sees_the_same_paths_in_the_same_order(self, mixed_tree):
        seen_ours, ours = _recorder()
        seen_theirs, theirs = _recorder()
        assert (list(FileSource(str(mixed_tree), file_filter=ours).iter_files())
                == list(reference_iter_files(FileSource(str(mixed_tree), file_filter=theirs))))
        assert seen_ours == seen_theirs

    def test_overridden_filter_test_is_used(self, tmp_path):
        write_tree(tmp_path, {"a.py": "", "b.py": "", "sub/c.py": ""})

        class OnlyA(FileSource):
            def file_filtered(self, file_path):
                return not file_path.endswith(("a.py", "sub"))
        assert rel(OnlyA(str(tmp_path)).iter_files(), tmp_path) == ["a.py"]

    @pytest.mark.parametrize("with_root", [True, False])
    def test_same_documents(self, mixed_tree, monkeypatch, with_root):
        monkeypatch.chdir(mixed_tree.parent)
        root = str(mixed_tree) if with_root else None
        maker = gen_github_reference_maker("https://git.example/o/r.git") if with_root else None

        def sources():
            return [FileSource("mixed" if not with_root else root, root, maker, simple_file_filter),
                    FileSource(os.path.join(str(mixed_tree), "a.py"), root, maker)]

        ours = [(d.page_content, d.metadata) for d in FileLoader(sources()).load()]
        theirs = [(d.page_content, d.metadata) for d in reference_load(sources())]
        assert ours == theirs and len(ours) > 5
