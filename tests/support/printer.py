"""A stand-in for chat.util.printer.Printer that records instead of printing."""


class RecordingPrinter:
    """Every printer of one class writes to that class's lists, so that a
    class patched in for a module's Printer shows what the printers the code
    made for itself were asked. `fresh()` gives a class with empty lists of
    its own; use one per test.

    calls    (method, object, fg, bold) per call; a `usr` call has fg None
             and bold False
    lines    (object, fg, bold) per call, for comparing printed lines
             without the method; may be cleared on its own between runs
    targets  the target each printer was made for, None when none was given
    made     the arguments of each construction, as a tuple
    """

    calls = lines = targets = made = None

    @classmethod
    def fresh(cls):
        return type(cls.__name__, (cls,), {"calls": [], "lines": [], "targets": [], "made": []})

    def __init__(self, *args):
        self.target = args[0] if args else None
        type(self).targets.append(self.target)
        type(self).made.append(args)

    def dev(self, obj, fg=None, bold=False):
        # Copies: a caller may hand over a live list or set and change it later.
        if isinstance(obj, (list, set)):
            obj = type(obj)(obj)
        self._record("dev", obj, fg, bold)

    def usr(self, text):
        self._record("usr", text, None, False)

    def _record(self, method, obj, fg, bold):
        type(self).calls.append((method, obj, fg, bold))
        type(self).lines.append((obj, fg, bold))
