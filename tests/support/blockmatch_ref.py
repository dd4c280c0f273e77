"""A plain interpreter version of the code index's block matcher: for each
chunk, difflib's longest matching block against the file's lines, as
(chunk start, file start, size). The yardstick the native matcher's answers
are held to (and timed against)."""
import difflib


def reference_match_chunks(file_lines, chunks):
    matcher = difflib.SequenceMatcher()
    matcher.set_seq2(file_lines)
    out = []
    for chunk in chunks:
        matcher.set_seq1(chunk)
        out.append(tuple(matcher.find_longest_match(0, len(chunk), 0, len(file_lines))))
    return out
