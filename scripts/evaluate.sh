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

# Before any question: does the endpoint answer? Asked through the openai
# client's model listing, configured from the environment as the run's own
# requests are. Only no answer at all, or a refused key (401), stops here: any
# other HTTP answer shows a server is there, and a server without a model
# listing (404) or a key without the right to list (403) may still serve chat
# completions.
"$PY" - <<'PYEOF' || exit 2
import sys

import openai

client = openai.OpenAI(timeout=10.0, max_retries=0)
try:
    client.models.list()
except openai.AuthenticationError as e:
    sys.exit(f"""The LLM endpoint {client.base_url} refused the key in OPENAI_API_KEY (HTTP {e.status_code}).
Set the key of that endpoint, then run this again.""")
except openai.APIStatusError as e:
    print(f"The LLM endpoint answered its model listing with HTTP {e.status_code}; going on.",
          file=sys.stderr)
except openai.APIConnectionError as e:
    sys.exit(f"""The LLM endpoint {client.base_url} does not answer: {e.__cause__ or e}
Check OPENAI_BASE_URL (an OpenAI-compatible server, e.g. https://HOST/v1) and that
the server is running, then run this again.""")
except Exception as e:
    sys.exit(f"Could not reach the LLM endpoint {client.base_url}: {type(e).__name__}: {e}")
PYEOF

exec "$PY" -m chat.evaluation.qa evaluate "$@"
