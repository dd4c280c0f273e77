// Shared helpers for the chat extension modules: exact-type argument checks,
// building Python classes through the interpreter's own type machinery, and
// handles to Python modules.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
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

// Errors are raised one way: as the Python exception itself (a
// py::error_already_set), so native code that catches Python errors catches
// these too and no bridge between C++ and Python errors is needed.
[[noreturn]] void raise_error(PyObject *type, const std::string &message);
// `raise exc` for an exception object.
[[noreturn]] void raise_object(py::handle exc);

// A null `argname` speaks of the return value instead.
void check_exact(py::handle obj, PyTypeObject *type, const char *argname, bool allow_none = false);

inline void check_str(py::handle obj, const char *argname, bool allow_none = false) {
    check_exact(obj, &PyUnicode_Type, argname, allow_none);
}
inline void check_list(py::handle obj, const char *argname, bool allow_none = false) {
    check_exact(obj, &PyList_Type, argname, allow_none);
}

// Python truth value (`if o:`), the one spelling of it; an error raised by
// __bool__ or __len__ travels on.
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Exact-type tests without raising.
inline bool is_exact_str(py::handle o) {
    return o && Py_IS_TYPE(o.ptr(), &PyUnicode_Type);
}
inline bool is_exact_list(py::handle o) {
    return o && Py_IS_TYPE(o.ptr(), &PyList_Type);
}
inline bool is_exact_dict(py::handle o) {
    return o && Py_IS_TYPE(o.ptr(), &PyDict_Type);
}

// UTF-8 view of an exact str (caller has checked the type).
std::string utf8(py::handle str_obj);

// Code-point level helpers over exact str objects: they keep the
// interpreter's own notion of whitespace, so stripping and splitting here
// give what str.strip() and str.split() give.
struct UView {
    int kind;
    const void *data;
    Py_ssize_t len;
    explicit UView(py::handle s)
        : kind(PyUnicode_KIND(s.ptr())), data(PyUnicode_DATA(s.ptr())), len(PyUnicode_GET_LENGTH(s.ptr())) {}
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};
py::str substr(py::handle s, Py_ssize_t start, Py_ssize_t end);
// str.strip() with no argument (Unicode whitespace at both ends).
py::str strip_ws(py::handle s);

// ---------------------------------------------------------------------------
// Modules and names.
// ---------------------------------------------------------------------------

// Import by dotted path ("os.path"); an attribute path after a colon is
// resolved too ("os.path:join").
py::object import(const std::string &dotted);

// The module's own dotted name, from the module object (m.__name__).
std::string module_name(py::handle m);
// The last part of a dotted qualified name: a class's or function's __name__.
std::string last_component(const std::string &qualname);

// `from dotted import a, b` into module m: m.a, m.b. The names stay module
// attributes, read at each call through ModuleRef::attr.
void bind_names(py::handle m, const char *dotted, std::initializer_list<const char *> names);
// `import json, tiktoken` into module m (a dotted one under its last part).
void bind_modules(py::handle m, std::initializer_list<const char *> dotted);

// Annotation objects, one spelling each: builtin types and typing's generics.
namespace types {
py::object str();
py::object int_();
py::object bool_();
py::object list();
py::object dict();
py::object typing(const char *name);  // typing.<name>, e.g. "Any"
py::object List(py::handle item);
py::object Optional(py::handle item);
py::object Dict(py::handle key, py::handle value);
py::object Tuple(std::initializer_list<py::handle> items);
py::object Callable(std::initializer_list<py::handle> args, py::handle result);
}  // namespace types

// A str made once, for the attribute names and fixed texts of a hot path: a
// name given as text costs an allocation and a hash on every lookup. Declared
// at namespace scope (`const chat::InternedName k_path{"path"};`), it is made
// on first use, with the GIL held, and kept for the life of the process, as
// the module is. Looked up with the usual spelling, `obj.attr(k_path)` or
// `M.attr(k_path)`; ptr() gives it to the C API (a dict key, a type lookup).
class InternedName {
public:
    constexpr explicit InternedName(const char *text) : text_(text) {}
    InternedName(const InternedName &) = delete;
    InternedName &operator=(const InternedName &) = delete;
    PyObject *ptr() const {
        if (!obj_) make();
        return obj_;
    }
    operator py::handle() const { return ptr(); }

private:
    void make() const;
    const char *text_;
    mutable PyObject *obj_ = nullptr;
};

// A module's imported names are its attributes and are looked up at call time,
// so callers and tests that replace them see the effect.
class ModuleRef {
public:
    ModuleRef() = default;
    // The module's start-up: `import a, b` and `from x import c, d`, in that
    // order, bound as the module's attributes (see bind_modules, bind_names).
    struct From {
        const char *dotted;
        std::initializer_list<const char *> names;
    };
    void bind(py::module_ m, std::initializer_list<const char *> modules = {},
              std::initializer_list<From> names = {});
    py::object attr(const char *name) const;
    py::object attr(const InternedName &name) const;
    py::module_ module() const { return py::reinterpret_borrow<py::module_>(mod_); }
    std::string name() const;

    // Modules that the body uses beside the module's own names (which are
    // its interface and stay as they are): imported once at start-up and
    // held here, by dotted path; their names are looked up at call time.
    void uses(std::initializer_list<const char *> dotted);
    py::object used(const char *dotted) const;

private:
    PyObject *mod_ = nullptr;  // modules live until the interpreter ends
    std::vector<std::pair<std::string, PyObject *>> used_;
};

// ---------------------------------------------------------------------------
// Class building.
// ---------------------------------------------------------------------------

// collections.namedtuple with module/qualname/doc set; `defaults` applies to
// the rightmost fields.
py::object make_namedtuple(const std::string &module, const std::string &qualname,
                           const std::vector<std::string> &fields, py::tuple defaults = py::tuple(),
                           const char *doc = nullptr);

// enum.Enum subclass with integer members in the given order.
py::object make_enum(const std::string &module, const std::string &qualname,
                     const std::vector<std::pair<std::string, long>> &members, const char *doc = nullptr,
                     const char *base = "enum:Enum");

// A class made by the metaclass of its bases (as a class statement would),
// with __module__, __qualname__ and __doc__ set. `ns` may hold annotations,
// defaults, model_config and abstract methods; plain methods are attached
// afterwards with chat::def_method from function.hpp (pydantic refuses them
// in the namespace).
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

// After methods were attached to an abc class, recompute its abstract set
// (abc.update_abstractmethods), so overriding an abstract method takes effect.
void update_abstract_methods(py::handle cls);

// ---------------------------------------------------------------------------
// Containment: paths a model proposed must not lead outside the repository.
// ---------------------------------------------------------------------------

// Whether `real_path` lies inside `real_root`, both already real (symbolic
// links resolved, so absolute). `ospath` is the os.path module the caller
// uses (none: os.path).
bool real_inside(py::handle real_root, py::handle real_path, py::handle ospath = py::none());
// Whether the real location of `path` (joined to `root` when relative) lies
// inside the real root.
bool inside_root(py::handle path, py::handle root, py::handle ospath = py::none());

// ---------------------------------------------------------------------------
// Small conveniences.
// ---------------------------------------------------------------------------

// Use an object that must be closed (a file, a repository) as a `with` block
// would: close it afterwards, also when `use` raises; if closing fails after
// an error, the first error is the one that travels on.
template <typename F>
decltype(auto) with_closing(py::object obj, F &&use) {
    auto run = [&]() -> decltype(auto) {
        try {
            return use(obj);
        } catch (...) {
            try {
                obj.attr("close")();
            } catch (py::error_already_set &) {
            }
            throw;
        }
    };
    if constexpr (std::is_void_v<decltype(use(obj))>) {
        run();
        obj.attr("close")();
    } else {
        auto result = run();
        obj.attr("close")();
        return result;
    }
}

// Inside a catch block: the exception being handled as a Python error (a C++
// exception goes through pybind11's translators first).
py::error_already_set current_python_error();

// `with manager as entered: use(entered)`: __exit__ gets the exception that
// ended the block (type, value, traceback), or three Nones. An error raised
// in native code has no traceback: __exit__ gets None for it, since a null
// handle would be refused as an argument and replace the error. When __exit__
// swallows the error, the block ends as Python's does; its value is then R()
// (a null object for Python handles).
template <typename F>
decltype(auto) with_context(py::object manager, F &&use) {
    using R = decltype(use(manager));
    py::object exit = manager.attr("__exit__");
    py::object entered = manager.attr("__enter__")();
    auto failed = [&]() {
        py::error_already_set e = current_python_error();
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
        if (!truthy(exit(e.type(), e.value(), trace))) throw e;
    };
    if constexpr (std::is_void_v<R>) {
        try {
            use(entered);
        } catch (...) {
            failed();
            return;
        }
        exit(py::none(), py::none(), py::none());
    } else {
        R result{};
        try {
            result = use(entered);
        } catch (...) {
            failed();
            return R{};
        }
        exit(py::none(), py::none(), py::none());
        return result;
    }
}

// `a, b = value` with the interpreter's errors for a wrong count or a value
// that cannot be iterated.
inline std::vector<py::object> unpack_exact(py::handle value, size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_error(PyExc_TypeError, std::string("cannot unpack non-iterable ") +
                                             Py_TYPE(value.ptr())->tp_name + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    for (;;) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        if (out.size() == n) {
            Py_DECREF(item);
            raise_error(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (out.size() < n) {
        raise_error(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                          ", got " + std::to_string(out.size()) + ")");
    }
    return out;
}

// "".join(str(p) for p in parts): texts joined as the interpreter joins them
// (a path may carry lone surrogates that UTF-8 would refuse).
py::str join_text(std::initializer_list<py::handle> parts);

// printer.dev(obj[, fg=...][, bold=True]): one developer-trace line.
void dev(py::handle printer, py::handle obj, const char *fg = nullptr, bool bold = false);

// An interrupted run returns normally and says so only in its report; the
// shell must see the interrupt too, so the command exits with status 130.
void exit_if_interrupted(py::handle report_cls, py::handle click, py::handle json_path);

}  // namespace chat
