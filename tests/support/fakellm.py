"""An OpenAI-compatible chat-completion server on 127.0.0.1 for tests.

Replies are scripted in order (text, JSON text, tool calls, usage figures, or
a function of the request); every request body is recorded for assertions.
A failure is answered with a 4xx status, which the openai client does not
retry.
"""

import itertools
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_USAGE = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}


class Reply:
    """One scripted answer."""

    def __init__(self, content=None, tool_calls=None, usage=None, status=200, error=None,
                 model=None):
        self.content = content
        self.tool_calls = tool_calls
        self.usage = usage
        self.status = status
        self.error = error
        self.model = model


def tool_call(name, arguments):
    """A tool call for a Reply: `arguments` as a dict or as JSON text."""
    if not isinstance(arguments, str):
        arguments = json.dumps(arguments)
    return {"name": name, "arguments": arguments}


class FakeLLM:
    def __init__(self):
        self.requests = []
        self._script = []
        self.default = None  # Reply, text, or callable used when the script is empty
        self._lock = threading.Lock()
        self._ids = itertools.count(1)
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler_class())
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    # -- set-up ---------------------------------------------------------------
    @property
    def base_url(self):
        host, port = self._server.server_address
        return f"http://{host}:{port}/v1"

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def reset(self):
        with self._lock:
            self.requests.clear()
            self._script.clear()
            self.default = None

    # -- scripting ------------------------------------------------------------
    def reply(self, *items):
        """Queue replies: text, a dict/list (sent as JSON text), a Reply, or a
        callable taking the request body and giving one of those."""
        with self._lock:
            self._script.extend(items)
        return self

    def reply_json(self, obj, **kw):
        return self.reply(Reply(content=json.dumps(obj), **kw))

    def fail(self, status=400, message="scripted failure"):
        return self.reply(Reply(status=status, error=message))

    # -- inspection -----------------------------------------------------------
    @property
    def last(self):
        return self.requests[-1]

    def user_messages(self):
        """The content of the single user message of every request."""
        return [r["messages"][-1]["content"] for r in self.requests]

    def pending(self):
        return len(self._script)

    # -- serving --------------------------------------------------------------
    def _next_reply(self, body):
        with self._lock:
            self.requests.append(body)
            item = self._script.pop(0) if self._script else self.default
        if callable(item) and not isinstance(item, Reply):
            item = item(body)
        if item is None:
            return Reply(status=400, error="no scripted reply left")
        if isinstance(item, Reply):
            return item
        if isinstance(item, (dict, list)):
            return Reply(content=json.dumps(item))
        return Reply(content=str(item))

    def _completion(self, body, reply):
        message = {"role": "assistant", "content": reply.content}
        finish = "stop"
        if reply.tool_calls:
            message["tool_calls"] = [
                {"id": f"call_{next(self._ids)}", "type": "function", "function": call}
                for call in reply.tool_calls
            ]
            finish = "tool_calls"
        return {
            "id": f"chatcmpl-{next(self._ids)}",
            "object": "chat.completion",
            "created": 1700000000,
            "model": reply.model or body.get("model", "unknown"),
            "choices": [{"index": 0, "message": message, "finish_reason": finish,
                         "logprobs": None}],
            "usage": dict(reply.usage or DEFAULT_USAGE),
        }

    def _handler_class(self):
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, status, payload):
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                if not self.path.rstrip("/").endswith("/chat/completions"):
                    self._send(404, {"error": {"message": f"unknown path {self.path}"}})
                    return
                try:
                    body = json.loads(raw)
                except ValueError:
                    self._send(400, {"error": {"message": "bad JSON"}})
                    return
                try:
                    reply = fake._next_reply(body)
                except Exception as exc:  # a broken scripted callable
                    self._send(400, {"error": {"message": f"script error: {exc!r}"}})
                    return
                if reply.status != 200:
                    self._send(reply.status, {"error": {"message": reply.error or "error",
                                                        "type": "invalid_request_error"}})
                    return
                self._send(200, fake._completion(body, reply))

        return Handler
