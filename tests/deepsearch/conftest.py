"""Fixtures of the deep-search tests."""

import os
import sys

import pytest

from chat.ask_codebase.tools import deepdelve as dd

# appended, so that `conftest` still names the suite-wide one
sys.path.append(os.path.dirname(__file__))
from walkscript import ModelScript, RecordingPrinter  # noqa: E402


@pytest.fixture
def model(fake_llm):
    script = ModelScript()
    fake_llm.default = script
    return script


@pytest.fixture
def printed(monkeypatch):
    """Every printer call of a walk, as (method, object, fg, bold)."""
    cls = type("Recorder", (RecordingPrinter,), {"calls": [], "targets": []})
    monkeypatch.setattr(dd, "Printer", cls)
    return cls
