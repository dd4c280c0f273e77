#include "chatcommon.hpp"

#include <stdexcept>

namespace chat {

// ---------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------

void raise_type_error(const char *argname, const char *expected, py::handle got) {
    std::string got_name = got ? Py_TYPE(got.ptr())->tp_name : "NULL";
    std::string msg = std::string("type of argument \"") + argname + "\" must be " + expected +
                      "; got " + got_name + " instead";
    throw py::type_error(msg);
}

void check_exact(py::handle obj, PyTypeObject *type, const char *argname, bool allow_none) {
    if (allow_none && obj.is_none()) return;
    if (!obj || !Py_IS_TYPE(obj.ptr(), type)) {
        std::string expected = type->tp_name;
        if (allow_none) expected += " or None";
        raise_type_error(argname, expected.c_str(), obj);
    }
}

std::string utf8(py::handle str_obj) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(str_obj.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------

py::object import(const std::string &dotted) {
    auto colon = dotted.find(':');
    std::string modname = dotted.substr(0, colon);
    py::object obj = py::module_::import(modname.c_str());
    if (colon == std::string::npos) return obj;
    std::string rest = dotted.substr(colon + 1);
    size_t start = 0;
    while (start <= rest.size()) {
        auto dot = rest.find('.', start);
        std::string part = rest.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        obj = obj.attr(part.c_str());
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return obj;
}

py::object ModuleRef::attr(const char *name) const {
    if (!mod_) throw std::logic_error("module reference used before binding");
    return py::reinterpret_borrow<py::object>(mod_).attr(name);
}

std::string ModuleRef::name() const {
    return py::str(py::reinterpret_borrow<py::object>(mod_).attr("__name__"));
}

// ---------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------

static std::string last_component(const std::string &qualname) {
    auto dot = qualname.rfind('.');
    return dot == std::string::npos ? qualname : qualname.substr(dot + 1);
}

py::object make_namedtuple(const std::string &module, const std::string &qualname,
                           const std::vector<std::string> &fields, py::tuple defaults,
                           const char *doc) {
    py::list names;
    for (const auto &f : fields) names.append(py::str(f));
    py::object nt = import("collections:namedtuple");
    py::object cls = nt(py::str(last_component(qualname)), names, py::arg("defaults") = defaults,
                        py::arg("module") = py::str(module));
    cls.attr("__qualname__") = py::str(qualname);
    if (doc) cls.attr("__doc__") = py::str(doc);
    return cls;
}

py::object make_enum(const std::string &module, const std::string &qualname,
                     const std::vector<std::pair<std::string, long>> &members, const char *doc,
                     const char *base) {
    py::list items;
    for (const auto &[k, v] : members) items.append(py::make_tuple(py::str(k), py::int_(v)));
    py::object enum_base = import(base);
    py::object cls = enum_base(py::str(last_component(qualname)), items,
                               py::arg("module") = py::str(module),
                               py::arg("qualname") = py::str(qualname));
    if (doc) cls.attr("__doc__") = py::str(doc);
    return cls;
}

py::object make_class(const std::string &module, const std::string &qualname, py::tuple bases,
                      py::dict ns, const char *doc) {
    py::dict body;
    for (auto item : ns) body[item.first] = item.second;
    body["__module__"] = py::str(module);
    body["__qualname__"] = py::str(qualname);
    body["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    // types.new_class resolves the metaclass and runs __prepare__ the way a
    // class statement does.
    py::cpp_function fill([body](py::object target) {
        for (auto item : body) target[item.first] = item.second;
    });
    return import("types:new_class")(py::str(last_component(qualname)), bases, py::dict(), fill);
}

py::object make_pydantic_model(const std::string &module, const std::string &qualname,
                               const std::vector<Field> &fields, bool extra_allow, const char *doc,
                               py::object base) {
    py::object base_cls = base.is_none() ? import("pydantic:BaseModel") : base;
    py::object field_fn = import("pydantic:Field");
    py::dict ns;
    py::dict annotations;
    for (const auto &f : fields) {
        annotations[py::str(f.name)] = f.annotation;
        if (!f.default_factory.is_none()) {
            ns[py::str(f.name)] = field_fn(py::arg("default_factory") = f.default_factory);
        } else if (f.default_value) {
            ns[py::str(f.name)] = *f.default_value;
        }
    }
    ns["__annotations__"] = annotations;
    if (extra_allow) ns["model_config"] = import("pydantic:ConfigDict")(py::arg("extra") = "allow");
    return make_class(module, qualname, py::make_tuple(base_cls), ns, doc);
}

void update_abstract_methods(py::handle cls) { import("abc:update_abstractmethods")(cls); }

// ---------------------------------------------------------------------------
// Introspectable callables
// ---------------------------------------------------------------------------

namespace {
struct NativeFunction {
    NativeCall call;
    bool is_abstract = false;
};
bool g_function_type_ready = false;
}  // namespace

void ensure_function_type() {
    if (g_function_type_ready) return;
    // Deliberately leaked: the type must outlive every function object, and a
    // static py::object would be released after the interpreter is gone.
    PyObject *scope_ptr = PyModule_New("chat._native");
    if (!scope_ptr) throw py::error_already_set();
    py::handle scope(scope_ptr);
    py::class_<NativeFunction>(scope, "NativeFunction", py::dynamic_attr(),
                               py::module_local())
        .def("__call__",
             [](NativeFunction &self, py::args args, py::kwargs kwargs) {
                 return self.call(std::move(args), std::move(kwargs));
             })
        .def("__get__",
             [](py::object self, py::object instance, py::object /*owner*/) -> py::object {
                 if (instance.is_none()) return self;
                 PyObject *bound = PyMethod_New(self.ptr(), instance.ptr());
                 if (!bound) throw py::error_already_set();
                 return py::reinterpret_steal<py::object>(bound);
             },
             py::arg("instance"), py::arg("owner") = py::none())
        .def_property_readonly("__isabstractmethod__",
                               [](const NativeFunction &self) { return self.is_abstract; })
        .def("__repr__", [](py::object self) {
            std::string name = py::str(py::getattr(self, "__qualname__", py::str("?")));
            return "<function " + name + ">";
        });
    g_function_type_ready = true;
}

py::object make_signature(const std::vector<Param> &params,
                          std::optional<py::object> return_annotation) {
    py::object inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list plist;
    for (const auto &p : params) {
        py::dict kw;
        kw["default"] = p.default_value ? *p.default_value : empty;
        kw["annotation"] = p.annotated ? p.annotation : empty;
        plist.append(Parameter(py::str(p.name), Parameter.attr(p.kind.c_str()), **kw));
    }
    py::dict kw;
    kw["return_annotation"] = return_annotation ? *return_annotation : inspect.attr("Signature").attr("empty");
    return inspect.attr("Signature")(plist, **kw);
}

py::object make_function(const std::string &module, const std::string &qualname, NativeCall call,
                         const char *doc, py::object signature, bool is_abstract) {
    ensure_function_type();
    py::object fn = py::cast(NativeFunction{std::move(call), is_abstract});
    fn.attr("__name__") = py::str(last_component(qualname));
    fn.attr("__qualname__") = py::str(qualname);
    fn.attr("__module__") = py::str(module);
    fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    py::dict annotations;
    if (!signature.is_none()) {
        fn.attr("__signature__") = signature;
        py::object empty = import("inspect:Parameter.empty");
        for (auto item : signature.attr("parameters").attr("values")()) {
            py::object ann = item.attr("annotation");
            if (!ann.is(empty)) annotations[item.attr("name")] = ann;
        }
        py::object ret = signature.attr("return_annotation");
        if (!ret.is(import("inspect:Signature.empty"))) annotations["return"] = ret;
    }
    fn.attr("__annotations__") = annotations;
    return fn;
}

// ---------------------------------------------------------------------------
// Keyword helpers
// ---------------------------------------------------------------------------

void close_quietly(py::handle obj) {
    try {
        obj.attr("close")();
    } catch (py::error_already_set &) {
        // the error that made us close is the one the caller needs
    }
}

py::object pop_kw(py::kwargs &kw, const char *name, py::object dflt) {
    if (kw.contains(name)) return kw.attr("pop")(name);
    return dflt;
}

void refuse_extra_kwargs(const py::kwargs &kw, const char *funcname) {
    for (auto item : kw) {
        throw py::type_error(std::string(funcname) + "() got an unexpected keyword argument '" +
                             std::string(py::str(item.first)) + "'");
    }
}

}  // namespace chat
