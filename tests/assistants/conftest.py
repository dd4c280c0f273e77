import pytest

from support.printer import RecordingPrinter


@pytest.fixture
def printer():
    """A printer to hand to the code under test; its `calls` keep every call."""
    return RecordingPrinter.fresh()()


@pytest.fixture
def recorded_calls(monkeypatch, fake_llm):
    """Replace a module's create_chat_completion with a recorder that answers
    with the given reply texts; gives the list of (args, kwargs) seen."""

    class _Message:
        def __init__(self, content):
            self.content = content

    class _Choice:
        def __init__(self, content):
            self.message = _Message(content)

    class _Response:
        def __init__(self, content):
            self.choices = [_Choice(content)]

    def install(module, *replies):
        calls = []
        queue = list(replies)

        def fake(*args, **kwargs):
            calls.append((args, kwargs))
            return _Response(queue.pop(0))

        monkeypatch.setattr(module, "create_chat_completion", fake)
        return calls

    return install
