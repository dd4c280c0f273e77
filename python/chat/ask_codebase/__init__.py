"""Ask questions about a codebase."""

import shutil

# The external code-search indexer and searcher (Debian's codesearch package).
CINDEX_CMD_PATH = shutil.which("cindex") or "/usr/bin/cindex"
CSEARCH_CMD_PATH = shutil.which("csearch") or "/usr/bin/csearch"
