"""The retriever's longest-matching-block search gives difflib's answers."""

import random

import pytest

from chat.ask_codebase.indexing.lexiscope import _match_chunks
from support.blockmatch_ref import reference_match_chunks as reference


@pytest.mark.parametrize("file_lines, chunk, expected", [
    ([], ["x"], (0, 0, 0)),
    (["x"], [], (0, 0, 0)),
    (["a", "b"], ["c", "d"], (0, 0, 0)),
    # ties: earliest in the chunk, then earliest in the file
    (["p", "q", "p", "q"], ["p", "q"], (0, 0, 2)),
    (["q", "z", "p"], ["p", "x", "q"], (0, 2, 1)),
    # a longer block later wins over a shorter one earlier
    (["a", "x", "a", "b", "c"], ["a", "b", "c"], (0, 2, 3)),
    # with 200 lines or more, a line seen more than n // 100 + 1 times seeds no match ...
    (["h"] + ["}"] * 4 + [str(i) for i in range(195)], ["}", "}"], (0, 0, 0)),
    # ... but 199 lines keep it, and exactly n // 100 + 1 occurrences are not popular
    (["h"] + ["}"] * 4 + [str(i) for i in range(194)], ["}", "}"], (0, 1, 2)),
    (["h"] + ["}"] * 3 + [str(i) for i in range(196)], ["}", "}"], (0, 1, 2)),
    # popular lines still extend a block found on other lines
    (["h"] + ["}"] * 4 + [str(i) for i in range(195)], ["}", "0", "1"], (0, 4, 3)),
    # an empty block at the start grows forwards through popular lines
    (["}"] * 4 + [str(i) for i in range(196)], ["}", "}", "x"], (0, 0, 2)),
])
def test_known_cases(file_lines, chunk, expected):
    assert _match_chunks(file_lines, [chunk]) == [expected]
    assert reference(file_lines, [chunk]) == [expected]


def random_case(rng):
    n = rng.choice([0, 1, 2, 7, 40, 150, 199, 200, 201, 260, 600])
    alphabet = rng.choice([1, 2, 3, 6, 30, 400])
    # a few very common lines so that the popularity rule comes into play
    weights = [rng.choice([1, 1, 1, 30]) for _ in range(alphabet)]
    lines = [f"l{k}" for k in rng.choices(range(alphabet), weights, k=n)]
    chunks = []
    for _ in range(rng.randrange(1, 5)):
        size = rng.randrange(0, 50)
        if lines and rng.random() < 0.7:
            start = rng.randrange(len(lines))
            chunk = lines[start:start + size]
            chunk = [x if rng.random() < 0.9 else f"l{rng.randrange(alphabet * 2)}" for x in chunk]
        else:
            chunk = [f"l{rng.randrange(alphabet * 2)}" for _ in range(size)]
        chunks.append(chunk)
    return lines, chunks


@pytest.mark.parametrize("seed", range(8))
def test_random_inputs_agree_with_difflib(seed):
    rng = random.Random(seed)
    for _ in range(400):
        file_lines, chunks = random_case(rng)
        assert _match_chunks(file_lines, chunks) == reference(file_lines, chunks), (file_lines, chunks)


def test_non_ascii_and_empty_lines():
    file_lines = ["", "ä = 'é'", "", "\ud800", "x\x85y", ""]
    chunks = [["ä = 'é'", ""], ["\ud800", "x\x85y", "", "tail"], ["", ""], [""]]
    assert _match_chunks(file_lines, chunks) == reference(file_lines, chunks)
