#include "fastbind.hpp"

namespace chat {

// The common calls are bound natively by the one function core now, so this
// is make_bound_function under its older name.
py::object make_fast_function(const std::string &module, const std::string &qualname,
                              const std::vector<Param> &params,
                              std::optional<py::object> return_annotation, const char *doc,
                              BoundCall impl) {
    return make_bound_function(module, qualname, params, std::move(return_annotation), doc, std::move(impl));
}

}  // namespace chat
