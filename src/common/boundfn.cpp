#include "boundfn.hpp"

namespace chat {

BoundArgs bind_arguments(py::handle signature, const py::args &args, const py::kwargs &kwargs) {
    py::object bound = signature.attr("bind")(*args, **kwargs);
    bound.attr("apply_defaults")();
    py::dict arguments = py::dict(bound.attr("arguments"));
    BoundArgs out;
    for (auto name : signature.attr("parameters")) {
        out.push_back(arguments.contains(name) ? py::reinterpret_borrow<py::object>(arguments[name])
                                               : py::object(py::none()));
    }
    return out;
}

py::object make_bound_function(const std::string &module, const std::string &qualname,
                               const std::vector<Param> &params,
                               std::optional<py::object> return_annotation, const char *doc,
                               BoundCall impl, bool is_abstract) {
    py::object sig = make_signature(params, std::move(return_annotation));
    NativeCall call = [sig, impl = std::move(impl)](py::args args, py::kwargs kwargs) {
        BoundArgs bound = bind_arguments(sig, args, kwargs);
        return impl(bound);
    };
    return make_function(module, qualname, std::move(call), doc, sig, is_abstract);
}

Param param(const char *name, py::object annotation, std::optional<py::object> default_value) {
    Param p;
    p.name = name;
    p.default_value = std::move(default_value);
    if (annotation) {
        p.annotation = annotation;
        p.annotated = true;
    }
    return p;
}

py::object typing_attr(const char *name) { return py::module_::import("typing").attr(name); }

py::object typing_sub(const char *generic, py::object arg) {
    return typing_attr(generic)[arg];
}

}  // namespace chat
