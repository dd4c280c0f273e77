// Literal texts that every match of an expression must contain, taken from
// the interpreter's own parse of the expression. A line that holds none of
// them cannot match, so the search skips it without asking the engine.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace scan {

struct Literal {
    std::string utf8;  // lower-cased ASCII when icase
    bool icase = false;
};

// A disjunction: every match contains at least one of these. nullopt when
// nothing is required (the expression may match without any literal).
using Required = std::optional<std::vector<Literal>>;

// `parsed` is the result of re._parser.parse(pattern).
Required required_literals(py::handle parsed);

}  // namespace scan
