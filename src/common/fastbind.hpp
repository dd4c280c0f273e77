// Function objects like make_bound_function's, with the common calls (no
// *args/**kwargs parameters, each argument given once, by position or by
// name) bound without going through inspect; any other call takes the
// signature's own binding, so errors read the same.
#pragma once

#include "boundfn.hpp"

namespace chat {

py::object make_fast_function(const std::string &module, const std::string &qualname,
                              const std::vector<Param> &params,
                              std::optional<py::object> return_annotation, const char *doc,
                              BoundCall impl);

}  // namespace chat
