"""The whole text of one repository file (host-side layer)."""

import os


def retrieve_file_content(file_path, root_path):
    """Return the text of `file_path` (relative to `root_path`, or absolute).

    The path comes from a model's answer, so its real location (symbolic links
    followed) must lie inside the real root: anything else is refused with a
    ValueError rather than read and sent to the chat-completion service.
    Undecodable bytes are dropped, as everywhere else repository text is read.
    """
    file_path = os.fspath(file_path)
    root_path = os.fspath(root_path)
    path = file_path if os.path.isabs(file_path) else os.path.join(root_path, file_path)
    real_root = os.path.realpath(root_path)
    real_path = os.path.realpath(path)
    try:
        inside = os.path.commonpath([real_root, real_path]) == real_root
    except ValueError:  # different drives
        inside = False
    if not inside:
        raise ValueError(f"{file_path!r} lies outside the repository root")
    with open(real_path, encoding="utf-8", errors="ignore") as f:
        return f.read()
