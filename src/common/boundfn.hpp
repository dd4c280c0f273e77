// Function objects whose arguments are bound by their own signature, the way
// the interpreter binds a Python function's arguments: same positional and
// keyword rules, same defaults, same TypeError on a wrong call.
#pragma once

#include "chatcommon.hpp"

namespace chat {

// Arguments in signature order, defaults applied.
using BoundArgs = std::vector<py::object>;
using BoundCall = std::function<py::object(BoundArgs &)>;

// Binds (args, kwargs) against `signature` (an inspect.Signature).
BoundArgs bind_arguments(py::handle signature, const py::args &args, const py::kwargs &kwargs);

// make_function + make_signature in one step, with the call bound as above.
py::object make_bound_function(const std::string &module, const std::string &qualname,
                               const std::vector<Param> &params,
                               std::optional<py::object> return_annotation, const char *doc,
                               BoundCall impl, bool is_abstract = false);

// A parameter spec in one expression: name, annotation (none: unannotated)
// and an optional default.
Param param(const char *name, py::object annotation = py::object(),
            std::optional<py::object> default_value = std::nullopt);

// typing shorthands for annotations.
py::object typing_attr(const char *name);
py::object typing_sub(const char *generic, py::object arg);  // e.g. List[int]

}  // namespace chat
