"""The one road to the chat-completion service (host-side layer).

The client takes its configuration from the environment (OPENAI_API_KEY,
OPENAI_BASE_URL), so any OpenAI-compatible server can serve it.
"""

from contextlib import contextmanager
from typing import List, NamedTuple

from openai import OpenAI


class UsageRecord(NamedTuple):
    model: str
    prompt_tokens: int
    completion_tokens: int
    total_tokens: int


class UsageCollector:
    def __init__(self):
        self.usages: List[UsageRecord] = []


_active_collectors: List[UsageCollector] = []


def create_chat_completion(client=None, **kwargs):
    """One chat completion; its usage goes to every open `collect_usage`."""
    if client is None:
        client = OpenAI()
    response = client.chat.completions.create(**kwargs)
    usage = getattr(response, "usage", None)
    if usage is not None and _active_collectors:
        record = UsageRecord(
            model=kwargs.get("model") or getattr(response, "model", ""),
            prompt_tokens=usage.prompt_tokens or 0,
            completion_tokens=usage.completion_tokens or 0,
            total_tokens=usage.total_tokens or 0,
        )
        for collector in _active_collectors:
            collector.usages.append(record)
    return response


@contextmanager
def collect_usage():
    """Collect the usage of every completion made inside the context."""
    collector = UsageCollector()
    _active_collectors.append(collector)
    try:
        yield collector
    finally:
        _active_collectors.remove(collector)
