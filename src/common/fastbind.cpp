#include "fastbind.hpp"

#include <memory>

namespace chat {

namespace {

struct Shape {
    std::vector<std::string> names;
    std::vector<py::object> defaults;  // null: required
    bool simple = true;                // only positional-or-keyword parameters

    // False when the call needs the signature's binding (for its error).
    bool bind(const py::args &args, const py::kwargs &kwargs, BoundArgs &out) const {
        const size_t n = names.size();
        if (!simple || args.size() > n) return false;
        out.assign(n, py::object());
        for (size_t i = 0; i < args.size(); ++i) out[i] = args[i];
        for (auto item : kwargs) {
            if (!PyUnicode_Check(item.first.ptr())) return false;
            std::string key = py::reinterpret_borrow<py::str>(item.first);
            size_t i = 0;
            while (i < n && names[i] != key) ++i;
            if (i == n || out[i]) return false;
            out[i] = py::reinterpret_borrow<py::object>(item.second);
        }
        for (size_t i = 0; i < n; ++i) {
            if (out[i]) continue;
            if (!defaults[i]) return false;
            out[i] = defaults[i];
        }
        return true;
    }
};

}  // namespace

py::object make_fast_function(const std::string &module, const std::string &qualname,
                              const std::vector<Param> &params,
                              std::optional<py::object> return_annotation, const char *doc,
                              BoundCall impl) {
    py::object sig = make_signature(params, std::move(return_annotation));
    auto shape = std::make_shared<Shape>();
    for (const auto &p : params) {
        shape->names.push_back(p.name);
        shape->defaults.push_back(p.default_value ? *p.default_value : py::object());
        if (p.kind != "POSITIONAL_OR_KEYWORD") shape->simple = false;
    }
    NativeCall call = [sig, shape, impl = std::move(impl)](py::args args, py::kwargs kwargs) {
        BoundArgs bound;
        if (!shape->bind(args, kwargs, bound)) bound = bind_arguments(sig, args, kwargs);
        return impl(bound);
    };
    return make_function(module, qualname, std::move(call), doc, sig);
}

}  // namespace chat
