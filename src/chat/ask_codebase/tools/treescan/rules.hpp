// The repository's ignore rules as one path test without the interpreter's
// path objects: when the predicate is exactly what the rules module builds,
// its directory tests are made without path objects (dirrules.hpp); the rule
// sets still answer through their own match_file.
#pragma once

#include "dirrules.hpp"
#include "treewalk.hpp"

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

namespace py = pybind11;

namespace scan {

using Rules = std::vector<chat::dirrules::DirRules>;

// Start-up: the rules module's own objects, which a predicate is compared with.
void init_rules();

// Whether `cls` is the path class itself: the native tests answer for its
// objects only.
bool is_path_class(py::handle cls);
// Whether `factory` is the rules module's own git_file_of_interest_filter.
bool is_rules_factory(py::handle factory);

// The rule sets of a predicate the rules module built; nullopt for anything
// else, and the predicate is called as it is.
std::optional<Rules> native_rules(py::handle pred);
// The predicate's answer for a path relative to the root, components joined by SEP.
bool native_of_interest(const Rules &rules, const chat::treewalk::NativeString &rel);

}  // namespace scan
