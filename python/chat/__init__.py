"""Question answering over source repositories, and its evaluation."""

from chat import _offline_tiktoken

_offline_tiktoken.install()
