import pathspec
import pytest
from pathspec._backends import agg


@pytest.fixture(params=["re2", "simple"])
def rules_backend(request, monkeypatch):
    """Rule sets built without a named backend match through this one: the
    installed pathspec picks RE2, and the interpreter's engine is what it
    falls back to."""
    monkeypatch.setattr(agg, "_BEST_BACKEND", request.param)
    built = pathspec.GitIgnoreSpec.from_lines(["*.log"])
    assert type(built._backend).__module__.split(".")[-2] == request.param
    return request.param
