"""Fixtures of the deep-search tests."""

import pytest

from chat.ask_codebase.tools import deepdelve as dd
from support.printer import RecordingPrinter
from support.walkscript import ModelScript


@pytest.fixture
def model(fake_llm):
    script = ModelScript()
    fake_llm.default = script
    return script


@pytest.fixture
def printed(monkeypatch):
    """Every printer call of a walk, as (method, object, fg, bold)."""
    cls = RecordingPrinter.fresh()
    monkeypatch.setattr(dd, "Printer", cls)
    return cls
