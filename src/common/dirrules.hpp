// The rule-directory test of the repository's ignore rules, written once: the
// rule predicate's fast path (ignorerules) and the tree search's native copy
// of that predicate (treescan/rules) both answer through it. What guards it
// against the plain reading of the rules (tests/support/reposearch_ref.py):
// in tests/repo_search/test_ignorerules.py, test_matches_interpreter_version,
// test_rule_directories_as_the_path_class_takes_them,
// test_names_with_undecodable_bytes and
// test_backends_agree_on_the_benchmark_tree; in
// tests/repo_search/test_treescan.py, test_same_records_as_the_interpreter
// and test_same_as_calling_the_rule_predicate.
#pragma once

#include "chatcommon.hpp"

#include <optional>

namespace chat::dirrules {

// A rule directory as the path class parses `prefix + "/"`: its components
// joined by "/", "" for the root ("."); nullopt for an absolute one, below
// which no relative path lies.
std::optional<py::str> rule_dir(const py::str &prefix, py::handle path_class);

// The text of `rel` below `dir` (both components joined by "/"; "" is the
// root), as relative_to would give it: "." for the directory itself; nullopt
// when `rel` lies elsewhere.
std::optional<py::str> rest_below(py::handle dir, py::handle rel);

// One directory's rule set.
struct DirRules {
    py::str dir;  // as rule_dir gives it
    py::object ruleset;
    mutable py::object any_text;  // the same patterns on the interpreter's engine, made at first need
};

// Whether the rule set matches `rest`, a path text below its directory. The
// fastest matching backend takes only text with a UTF-8 form: a name with
// undecodable bytes is matched by the same patterns on the interpreter's own
// engine, which takes any text (a rule set that is not pathspec's answers
// as it is).
// `any_text` keeps that second rule set where it may be kept (may be null).
bool matches(py::handle ruleset, py::object *any_text, py::handle rest);

// Whether the rule set of `dir` ignores `rel`.
inline bool ignores(py::handle dir, py::handle ruleset, py::object *any_text, py::handle rel) {
    std::optional<py::str> rest = rest_below(dir, rel);
    return rest && matches(ruleset, any_text, *rest);
}
inline bool ignores(const DirRules &rules, py::handle rel) {
    return ignores(rules.dir, rules.ruleset, &rules.any_text, rel);
}

}  // namespace chat::dirrules
