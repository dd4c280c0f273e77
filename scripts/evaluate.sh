#!/usr/bin/env bash
# Starts the interactive QA evaluation against the OpenAI-compatible endpoint
# configured in the environment; on a fresh machine it sets up and builds
# first. Arguments go to the `evaluate` command (e.g. -v for the full trace).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${OPENAI_API_KEY:-}" ]; then
  cat >&2 <<'EOF'
No LLM endpoint is configured: OPENAI_API_KEY is not set.

The evaluation sends chat completions through the openai client. Set:

    export OPENAI_API_KEY=...                    # the key of your endpoint
    export OPENAI_BASE_URL=https://HOST/v1       # optional: an OpenAI-compatible
                                                 # server other than api.openai.com

The models asked for are "gpt-4-1106-preview" and "gpt-3.5-turbo-1106".
Then run this again.
EOF
  exit 2
fi

if [ ! -t 0 ]; then
  echo "The evaluate command asks its questions in a terminal; run it from one." >&2
  exit 2
fi

PY=.venv/bin/python
# Incremental: quick when everything is built, and picks up changed sources.
make -s build

echo "Endpoint: ${OPENAI_BASE_URL:-https://api.openai.com/v1}"
exec "$PY" -m chat.evaluation.qa evaluate "$@"
