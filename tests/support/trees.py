"""Builders of file trees and git repositories below a test's directory."""

import os
import subprocess
from pathlib import Path


def git(cwd, *args):
    env = dict(os.environ, GIT_AUTHOR_NAME="Test", GIT_AUTHOR_EMAIL="t@example.com",
               GIT_COMMITTER_NAME="Test", GIT_COMMITTER_EMAIL="t@example.com",
               GIT_AUTHOR_DATE="2024-01-01T00:00:00", GIT_COMMITTER_DATE="2024-01-01T00:00:00")
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True,
                          env=env).stdout


def write_tree(root, files):
    """Write {relative path: text or bytes} below root."""
    root = Path(root)
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)
    return root


def deep_chain(root, depth, every, name="d", text="hit\n", links=False):
    """A chain of `depth` directories `name` below root, with a file f.py at
    the top and every `every` levels, made relative to directory descriptors
    so that the whole path may pass the platform's length limit. With
    `links`, each f.py but the top one has a link up.py beside it to the f.py
    above it. Gives the paths of the files and links relative to root."""
    made, parts = [], []
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(depth + 1):
            if level % every == 0:
                out = os.open("f.py", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
                with open(out, "w") as f:
                    f.write(text)
                made.append(os.path.join(*parts, "f.py"))
                if links and level:
                    os.symlink("../" * every + "f.py", "up.py", dir_fd=fd)
                    made.append(os.path.join(*parts, "up.py"))
            if level == depth:
                break
            os.mkdir(name, dir_fd=fd)
            sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = sub
            parts.append(name)
    finally:
        os.close(fd)
    return made


def remove_tree(path):
    """Removes a tree however deep, one directory descriptor at a time: no
    path handed to the system is longer than one name."""
    names = []
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        while True:
            sub = None
            for entry in list(os.scandir(fd)):
                if entry.is_dir(follow_symlinks=False):
                    sub = entry.name
                else:
                    os.unlink(entry.name, dir_fd=fd)
            if sub is not None:
                down = os.open(sub, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
                os.close(fd)
                fd = down
                names.append(sub)
                continue
            if not names:
                break
            up = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = up
            os.rmdir(names.pop(), dir_fd=fd)
    finally:
        os.close(fd)
    os.rmdir(path)
