// Shared helpers for the chat extension modules: exact-type argument checks,
// building Python classes through the interpreter's own type machinery, and
// handles to Python modules.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace chat {

// ---------------------------------------------------------------------------
// Argument and result checks.
//
// Parameters annotated as str/list/dict/int must have exactly that type: a
// subclass is refused and so is a bool for an int. The message names the
// argument so a caller sees which one was wrong.
// ---------------------------------------------------------------------------

[[noreturn]] void raise_type_error(const char *argname, const char *expected, py::handle got);

void check_exact(py::handle obj, PyTypeObject *type, const char *argname, bool allow_none = false);

inline void check_str(py::handle obj, const char *argname, bool allow_none = false) {
    check_exact(obj, &PyUnicode_Type, argname, allow_none);
}
inline void check_list(py::handle obj, const char *argname, bool allow_none = false) {
    check_exact(obj, &PyList_Type, argname, allow_none);
}
inline void check_dict(py::handle obj, const char *argname, bool allow_none = false) {
    check_exact(obj, &PyDict_Type, argname, allow_none);
}
inline void check_int(py::handle obj, const char *argname, bool allow_none = false) {
    check_exact(obj, &PyLong_Type, argname, allow_none);
}

// Python truth value; an error raised by __bool__ or __len__ travels on.
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Exact-type tests without raising.
inline bool is_exact_str(py::handle o) { return o && Py_IS_TYPE(o.ptr(), &PyUnicode_Type); }
inline bool is_exact_list(py::handle o) { return o && Py_IS_TYPE(o.ptr(), &PyList_Type); }
inline bool is_exact_dict(py::handle o) { return o && Py_IS_TYPE(o.ptr(), &PyDict_Type); }
inline bool is_exact_int(py::handle o) { return o && Py_IS_TYPE(o.ptr(), &PyLong_Type); }

// UTF-8 view of an exact str (caller has checked the type).
std::string utf8(py::handle str_obj);

// ---------------------------------------------------------------------------
// Modules and names.
// ---------------------------------------------------------------------------

// Import by dotted path ("os.path"); an attribute path after a colon is
// resolved too ("os.path:join").
py::object import(const std::string &dotted);

// A module's imported names are its attributes and are looked up at call time,
// so callers and tests that replace them see the effect.
class ModuleRef {
public:
    ModuleRef() = default;
    void bind(py::module_ m) { mod_ = m.ptr(); }
    py::object attr(const char *name) const;
    py::module_ module() const { return py::reinterpret_borrow<py::module_>(mod_); }
    std::string name() const;

private:
    PyObject *mod_ = nullptr;  // modules live until the interpreter ends
};

// ---------------------------------------------------------------------------
// Class building.
// ---------------------------------------------------------------------------

// collections.namedtuple with module/qualname/doc set; `defaults` applies to
// the rightmost fields.
py::object make_namedtuple(const std::string &module, const std::string &qualname,
                           const std::vector<std::string> &fields,
                           py::tuple defaults = py::tuple(), const char *doc = nullptr);

// enum.Enum subclass with integer members in the given order.
py::object make_enum(const std::string &module, const std::string &qualname,
                     const std::vector<std::pair<std::string, long>> &members,
                     const char *doc = nullptr, const char *base = "enum:Enum");

// A class made by the metaclass of its bases (as a class statement would),
// with __module__, __qualname__ and __doc__ set. `ns` may hold annotations,
// defaults, model_config and abstract methods; plain methods are attached
// afterwards with def_method (pydantic refuses them in the namespace).
py::object make_class(const std::string &module, const std::string &qualname, py::tuple bases,
                      py::dict ns = py::dict(), const char *doc = nullptr);

// Field spec for pydantic models: name, annotation and either a default, a
// default factory, or required.
struct Field {
    std::string name;
    py::object annotation;
    std::optional<py::object> default_value = std::nullopt;  // nullopt: required
    py::object default_factory = py::none();
};
py::object make_pydantic_model(const std::string &module, const std::string &qualname,
                               const std::vector<Field> &fields, bool extra_allow = false,
                               const char *doc = nullptr, py::object base = py::none());

// Attach a C++ callable as an instance method of an existing class.
template <typename F, typename... Extra>
void def_method(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    // No sibling: an inherited attribute of the same name is overridden, not
    // overloaded.
    py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
    py::setattr(cls, name, fn);
}

template <typename F, typename... Extra>
void def_property(py::handle cls, const char *name, F &&getter, const char *doc = nullptr,
                  const Extra &...extra) {
    py::cpp_function fget(std::forward<F>(getter), py::is_method(cls), extra...);
    auto prop = py::module_::import("builtins").attr("property")(fget, py::none(), py::none(),
                                                                 doc ? py::object(py::str(doc)) : py::object(py::none()));
    py::setattr(cls, name, prop);
}

template <typename F, typename... Extra>
void def_classmethod(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
    py::setattr(cls, name, py::module_::import("builtins").attr("classmethod")(fn));
}

template <typename F, typename... Extra>
void def_staticmethod(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
    py::setattr(cls, name, py::module_::import("builtins").attr("staticmethod")(fn));
}

// After methods were attached to an abc class, recompute its abstract set
// (abc.update_abstractmethods), so overriding an abstract method takes effect.
void update_abstract_methods(py::handle cls);

// ---------------------------------------------------------------------------
// Introspectable callables.
//
// pybind11 functions take no attributes, so libraries that read a callable's
// signature, annotations or name (inspect, typing, langchain) get this object
// instead: it carries a __dict__, binds as a method through __get__, and can be
// flagged abstract for abc.
// ---------------------------------------------------------------------------

using NativeCall = std::function<py::object(py::args, py::kwargs)>;

struct Param {
    std::string name;
    std::string kind = "POSITIONAL_OR_KEYWORD";  // inspect.Parameter kind name
    std::optional<py::object> default_value = std::nullopt;
    py::object annotation = py::none();  // none: no annotation
    bool annotated = false;
};

// inspect.Signature from parameter specs.
py::object make_signature(const std::vector<Param> &params,
                          std::optional<py::object> return_annotation = std::nullopt);

// A function object: __call__ runs `call`; __name__, __qualname__, __module__,
// __doc__, __signature__ and __annotations__ are set from the arguments.
py::object make_function(const std::string &module, const std::string &qualname, NativeCall call,
                         const char *doc = nullptr, py::object signature = py::none(),
                         bool is_abstract = false);

// Register the NativeFunction type once per process (called by make_function).
void ensure_function_type();

// ---------------------------------------------------------------------------
// Small conveniences.
// ---------------------------------------------------------------------------

// Use an object that must be closed (a file, a repository) as a `with` block
// would: close it afterwards, also when `use` raises; if closing fails after
// an error, the first error is the one that travels on.
void close_quietly(py::handle obj);

template <typename F>
decltype(auto) with_closing(py::object obj, F &&use) {
    using R = decltype(use(obj));
    if constexpr (std::is_void_v<R>) {
        try {
            use(obj);
        } catch (...) {
            close_quietly(obj);
            throw;
        }
        obj.attr("close")();
    } else {
        R result = [&]() -> R {
            try {
                return use(obj);
            } catch (...) {
                close_quietly(obj);
                throw;
            }
        }();
        obj.attr("close")();
        return result;
    }
}

// kwargs.get(name) or a default; pops it so leftovers can be refused.
py::object pop_kw(py::kwargs &kw, const char *name, py::object dflt = py::none());
// Refuse keyword arguments that are left over, as Python does.
void refuse_extra_kwargs(const py::kwargs &kw, const char *funcname);

}  // namespace chat
