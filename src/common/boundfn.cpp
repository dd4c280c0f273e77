/*
 * Binds Python calls the way inspect.Signature does and hands native bodies their arguments as a
 * vector in parameter order. make_bound_function wraps a body as a native function with
 * params.size() argument slots, and param, typing_attr and typing_sub build the parameter specs
 * and annotations it takes.
 */
#include "boundfn.hpp"
#include "function.hpp"

namespace chat {

BoundArgs bind_arguments(py::handle signature, const py::args &args, const py::kwargs &kwargs) {
    py::object bound = signature.attr("bind")(*args, **kwargs);
    bound.attr("apply_defaults")();
    py::dict arguments = py::dict(bound.attr("arguments"));
    BoundArgs out;
    // Walking signature.parameters rather than the arguments dict keeps the vector in declaration
    // order; a name absent from the bound arguments gets None, so each parameter has exactly one
    // slot.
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
    FunctionSpec spec{.module = module, .qualname = qualname, .doc = doc, .is_abstract = is_abstract};
    for (const auto &p : params) spec.params.push_back(arg_of(p));
    if (return_annotation) spec.returns = *return_annotation;
    const size_t n = params.size();
    // The native function passes a pointer to n objects; capturing n lets the lambda copy exactly
    // that many into the vector that impl receives.
    return make_native_function(std::move(spec), n, [n, impl = std::move(impl)](py::object *a) {
        BoundArgs bound(a, a + n);
        return impl(bound);
    });
}

Param param(const char *name, py::object annotation, std::optional<py::object> default_value) {
    Param p;
    p.name = name;
    p.default_value = std::move(default_value);
    // A null handle, which is the default annotation, leaves the parameter unannotated; py::none()
    // is a real object and counts as an annotation.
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
