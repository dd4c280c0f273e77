#!/usr/bin/env bash
# Prepares a fresh machine: system programs, the .venv with pinned packages,
# and the project's path entry so the in-place build under python/ imports.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
PY=${PYTHON:-python3.11}
command -v "$PY" >/dev/null || PY=python3

need_apt=()
command -v git >/dev/null || need_apt+=(git)
command -v cindex >/dev/null || need_apt+=(codesearch)
command -v ctags >/dev/null || need_apt+=(universal-ctags)
if [ ${#need_apt[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}"
fi

stamp=.venv/.deps-stamp
want=$(cat pyproject.toml constraints.txt | sha1sum | cut -d' ' -f1)
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  .venv/bin/python - > .venv/requirements.txt <<'PYEOF'
import tomllib
p = tomllib.load(open("pyproject.toml", "rb"))["project"]
deps = list(p["dependencies"])
for extra in ("test", "build"):
    deps += p["optional-dependencies"][extra]
print("\n".join(deps))
PYEOF
  .venv/bin/python -m pip install -q --disable-pip-version-check -r .venv/requirements.txt -c constraints.txt
  echo "$want" > "$stamp"
fi
site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
# Rewritten only when it changes, and then whole: interpreters start while
# this runs (tests, a second build), and a half-written path file would hide
# the package from them.
if [ "$(cat "$site/chat-dev.pth" 2>/dev/null)" != "$ROOT/python" ]; then
  echo "$ROOT/python" > "$site/.chat-dev.pth.$$"
  mv -f "$site/.chat-dev.pth.$$" "$site/chat-dev.pth"
fi
