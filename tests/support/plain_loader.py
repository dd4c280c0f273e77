"""A plain interpreter version of the file loader's enumeration and loading,
the yardstick that the native loader's documents, their order and its skip
logs are held to (and timed against)."""
import os
from pathlib import Path

from langchain.schema import Document
from loguru import logger

from chat.ask_codebase.indexing.loader.file import FileMetadata, get_file_splitter


def reference_iter_files(src):
    def skipped(p):
        return bool(src.file_filter) and not src.file_filter(p)

    path = src.path
    if os.path.isfile(path):
        if skipped(path):
            logger.info("Skip file: " + path)
            return
        yield path
    elif os.path.isdir(path):
        for root, dirs, files in os.walk(path):
            kept = []
            for d in dirs:
                p = os.path.join(root, d)
                if skipped(p):
                    logger.info("Skip dir: " + p)
                else:
                    kept.append(d)
            dirs[:] = kept
            for f in files:
                p = os.path.join(root, f)
                if skipped(p):
                    logger.info("Skip file: " + p)
                    continue
                yield p


def reference_load(sources):
    for src in sources:
        for file_path in reference_iter_files(src):
            path = Path(file_path)
            with open(path, encoding="utf-8", errors="ignore") as f:
                text = f.read()
            relpath = str(path.relative_to(src.rel_root)) if src.rel_root else str(path)
            reference = src.ref_maker(relpath) if src.ref_maker else None
            metadata = FileMetadata(relpath, reference, os.path.basename(relpath), relpath, reference)._asdict()
            yield from get_file_splitter(path).split_documents([Document(page_content=text, metadata=metadata)])
