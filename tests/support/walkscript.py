"""Helpers of the deep-search tests: a scripted model that answers each kind
of request the walk makes, and the walk's own lines among the recorded
printer calls."""

import re


def verdict(knowledge="", relevant=True, sufficient=False, files=(), tokens=(), insight="seen"):
    return {
        "insight": insight,
        "is_file_relevant": relevant,
        "updated_knowledge": knowledge,
        "is_knowledge_sufficient": sufficient,
        "recommended_tokens": [{"token": t, "reason": "why " + t} for t in tokens],
        "recommended_files": list(files),
    }


_FILE_RE = re.compile(r"from file '(.*?)':\n", re.S)


class ModelScript:
    """Answers by request kind: the search pattern, one verdict per judged
    file, a ranking of the candidates it was shown, and the files that the
    directory tree suggests. `log` keeps (kind, subject) per request, in
    order."""

    def __init__(self):
        self.pattern = ""
        self.verdicts = {}
        # kind ("file"/"token"), candidates -> ranked items, best first
        self.rank = lambda kind, candidates: list(candidates)
        self.finder_files = None
        self.log = []

    def __call__(self, body):
        content = body["messages"][-1]["content"]
        if "to identify any potential key phrases" in content:
            self.log.append(("pattern", None))
            return {"pattern": self.pattern}
        if content.startswith("\nAs an advanced code reviewer"):
            path = _FILE_RE.search(content).group(1)
            self.log.append(("inspect", path))
            return self.verdicts.get(path, verdict(knowledge="nothing in " + path, relevant=False))
        if content.startswith("\nYou're an advanced coding assistant"):
            kind = "token" if "list of code tokens" in content else "file"
            listed = content.split("Let's try this now:\n", 1)[1].split("\nQuestion: ", 1)[0]
            candidates = [line[2:].split(" | ")[0] for line in listed.splitlines() if line]
            self.log.append(("rank-" + kind, candidates))
            items = self.rank(kind, candidates)
            return {"result": [{"item": it, "relevance": 10 - i} for i, it in enumerate(items)]}
        if "identify the top 10 key files" in content:
            self.log.append(("finder", None))
            return {"files": self.finder_files}
        raise AssertionError("unexpected request: " + content[:200])

    def inspected(self):
        return [subject for kind, subject in self.log if kind == "inspect"]

    def kinds(self):
        return [kind for kind, _ in self.log]


def walk_lines(calls):
    """The walk's own printer calls, without the re-ranking's trace (its
    heading, its input, and its result when it asked the model)."""
    out, i = [], 0
    while i < len(calls):
        obj = calls[i][1]
        if calls[i][0] == "dev" and isinstance(obj, str) and obj.startswith("Reranking "):
            i += 2
            if i < len(calls) and calls[i][1] == "reranked_items:":
                i += 2
            continue
        out.append(calls[i])
        i += 1
    return out
