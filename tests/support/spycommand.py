"""A recording wrapper around a program runner."""


class SpyCommand:
    """Records the argument lists handed to a real Command and runs it."""

    def __init__(self, command):
        self.command = command
        self.calls = []

    def __call__(self, *args, timeout=None):
        self.calls.append(list(args))
        return self.command(*args, timeout=timeout)
