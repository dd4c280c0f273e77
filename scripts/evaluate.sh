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
# One build at a time in this checkout: runs started together wait for the
# first one's build instead of building the same files at once.
flock -o Makefile make -s build

echo "Endpoint: ${OPENAI_BASE_URL:-https://api.openai.com/v1}"

# Before any question: does the endpoint answer? Asked through the openai
# client's model listing, configured from the environment as the run's own
# requests are. Only a connection that cannot be made, or a refused key (401),
# stops here. Whatever else comes back shows a server is there and gets a
# note: a server without a model listing (404) or a key without the right to
# list (403) may still serve chat completions, and a single-slot local server
# busy with another request accepts the connection but answers late.
"$PY" - <<'PYEOF' || exit 2
import os
import sys

import httpx2 as httpx
import openai

# What keeps a connection from being made at all.
NO_CONNECTION = (httpx.ConnectError, httpx.ConnectTimeout, httpx.ProxyError, httpx.UnsupportedProtocol,
                 httpx.InvalidURL)


def unreachable(url, cause):
    sys.exit(f"""The LLM endpoint {url} does not answer: {cause}
Check OPENAI_BASE_URL (an OpenAI-compatible server, e.g. https://HOST/v1) and that
the server is running, then run this again.""")


def going_on(seen):
    print(f"The LLM endpoint {seen}; going on.", file=sys.stderr)


try:
    client = openai.OpenAI(timeout=10.0, max_retries=0)
except httpx.InvalidURL as e:
    unreachable(os.environ.get("OPENAI_BASE_URL"), e)

try:
    raw = client.models.with_raw_response.list()
except openai.AuthenticationError as e:
    sys.exit(f"""The LLM endpoint {client.base_url} refused the key in OPENAI_API_KEY (HTTP {e.status_code}).
Set the key of that endpoint, then run this again.""")
except openai.APIStatusError as e:
    going_on(f"{client.base_url} answered its model listing with HTTP {e.status_code}")
except openai.APIConnectionError as e:
    cause = e.__cause__ or e
    if isinstance(cause, NO_CONNECTION):
        unreachable(client.base_url, cause)
    elif isinstance(cause, httpx.TimeoutException):
        going_on(f"{client.base_url} accepted the connection but did not answer its model listing "
                 "within 10 s (a busy server answers late)")
    else:
        going_on(f"{client.base_url} accepted the connection but gave no answer to its model listing "
                 f"({type(cause).__name__}: {cause})")
except httpx.InvalidURL as e:
    unreachable(client.base_url, e)
except Exception as e:
    sys.exit(f"Could not reach the LLM endpoint {client.base_url}: {type(e).__name__}: {e}")
else:
    try:
        listed = isinstance(raw.parse().data, list)
    except Exception:
        listed = False
    if not listed:
        body = " ".join(raw.http_response.text.split())
        going_on(f"{client.base_url} answered its model listing with HTTP {raw.status_code} but no model list "
                 f"({raw.headers.get('content-type', 'no content type')}: {body[:60]!r})")
PYEOF

exec "$PY" -m chat.evaluation.qa evaluate "$@"
