/*
 * Builds Python-callable native functions and binds their calls. make_native_function checks the
 * spec and builds a Core holding the interned names, defaults, parameter layout, exact-type
 * checks, an inspect.Signature and the implementation. new_function then places that Core in a new
 * object of the shared NativeFunction type, which owns it. Each call enters function_vectorcall:
 * Core::bind binds the arguments directly where it can, otherwise Signature.bind does. Exact types
 * are checked next, and the implementation receives one object per parameter in declaration order.
 */
#include "function.hpp"

#include "nativefunction.hpp"

#include <memory>
#include <stdexcept>
#include <tuple>

namespace chat {

// A null default marks the parameter as required, both in the signature (Parameter.empty) and in
// Core::defaults.
Arg arg(const char *name, py::object annotation, py::object default_value) {
    return Arg{name, std::move(annotation), std::move(default_value)};
}

Arg kwonly(const char *name, py::object annotation, py::object default_value) {
    return Arg{name, std::move(annotation), std::move(default_value), "KEYWORD_ONLY"};
}

Arg var_positional(const char *name, py::object annotation) {
    return Arg{name, std::move(annotation), py::object(), "VAR_POSITIONAL"};
}

Arg var_keyword(const char *name, py::object annotation) {
    return Arg{name, std::move(annotation), py::object(), "VAR_KEYWORD"};
}

// The parameter's own annotation becomes the exact-type rule, so a parameter without an annotation
// cannot use this form.
Arg Arg::exact() const {
    if (!annotation)
        throw std::logic_error(name + ": exact() takes the type from the annotation; there is none");
    return exact(annotation);
}

// Returns a modified copy and leaves this Arg as it was.
Arg Arg::exact(py::object rule) const {
    Arg with_rule = *this;
    with_rule.exact_rule = std::move(rule);
    return with_rule;
}

namespace {

// Null defaults and annotations become Parameter.empty. Each kind string is looked up as an
// attribute of inspect.Parameter, so it must be one of that class's kind names.
py::object signature_of(const std::vector<Arg> &params, py::object returns) {
    py::object inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list plist;
    for (const auto &p : params) {
        plist.append(Parameter(py::str(p.name), Parameter.attr(p.kind.c_str()),
                               py::arg("default") = p.default_value ? p.default_value : empty,
                               py::arg("annotation") = p.annotation ? p.annotation : empty));
    }
    return inspect.attr("Signature")(plist, py::arg("return_annotation") = returns ? returns : empty);
}

// The exact type a rule stands for: a built-in type, the built-in type of a
// typing generic (List[str]: list, Dict: dict), or Optional of one (None is
// then taken too). Anything else is a declaration error, found at import.
std::pair<PyTypeObject *, bool> exact_type_of(py::handle rule, const std::string &where) {
    py::object typing = import("typing");
    py::object target = py::reinterpret_borrow<py::object>(rule);
    py::object origin = typing.attr("get_origin")(target);
    bool or_none = false;
    // Both Optional[X] and X | None report a Union origin. Example: Optional[List[str]] has the
    // args (List[str], NoneType), so target becomes List[str] and or_none is set.
    if (origin.is(typing.attr("Union")) || origin.is(import("types:UnionType"))) {
        py::tuple members = typing.attr("get_args")(target);
        PyObject *none_type = reinterpret_cast<PyObject *>(Py_TYPE(Py_None));
        target = py::none();
        // Exactly one of exactly two members must be NoneType. Any other union leaves target as
        // None, which the type test below rejects.
        if (members.size() == 2 && (members[0].ptr() == none_type) != (members[1].ptr() == none_type)) {
            target = members[members[0].ptr() == none_type ? 1 : 0];
            or_none = true;
        }
        origin = typing.attr("get_origin")(target);
    }
    // A generic is replaced by its origin: List[str] becomes list.
    if (!origin.is_none()) target = origin;
    auto *type = reinterpret_cast<PyTypeObject *>(target.ptr());
    // Heap types and NoneType are refused. The static types that pass are kept as raw pointers in
    // Exact without holding a reference.
    if (!PyType_Check(target.ptr()) || (type->tp_flags & Py_TPFLAGS_HEAPTYPE) || type == Py_TYPE(Py_None))
        throw std::logic_error(where + ": no built-in exact type in " + std::string(py::repr(rule)));
    return {type, or_none};
}

// What a call needs besides the Python-visible attributes.
constexpr size_t NONE = static_cast<size_t>(-1);

struct Core {
    std::vector<py::object> names;     // interned
    std::vector<py::object> defaults;  // null: required
    // Parameters in index 0..n_positional-1 can be filled by position; later indices are *args or
    // keyword-only.
    size_t n_positional = 0;           // leading positional-or-keyword parameters
    size_t var_positional = NONE;      // index of `*args`, right after those
    bool fast = true;                  // false: every call takes the signature's binding
    // When set, bind raises the def-style TypeError itself instead of leaving the error to
    // Signature.bind.
    bool interpreter_errors = false;
    std::string qualname;
    // Kept for the fallback binding.
    py::object signature;
    // Parameters declared with an exact type, in parameter order.
    struct Exact {
        size_t index;
        PyTypeObject *type;  // a built-in type, never freed
        bool or_none;
        std::string name;
    };
    std::vector<Exact> exact;
    // Receives the bound array, one entry per parameter in declaration order.
    ArgsImpl impl;

    // The first argument, in parameter order, that is not of its exact type
    // fails with check_exact's message, as a leading block of checks would.
    void check_exact_types(const py::object *out) const {
        for (const Exact &e : exact) {
            PyObject *a = out[e.index].ptr();
            // The type must match exactly, so an instance of a subclass fails here and goes to
            // check_exact.
            if (Py_IS_TYPE(a, e.type) || (e.or_none && a == Py_None)) continue;
            check_exact(out[e.index], e.type, e.name.c_str(), e.or_none);
        }
    }

    // Positional and keyword arguments, each given once, defaults filled in;
    // false when the call needs the signature (for its error, or its rules).
    // With interpreter_errors a wrong call raises the interpreter's TypeError
    // for a def instead, found in the order a def checks: keywords, the
    // positional count, then what is missing.
    bool bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, py::object *out) const {
        const size_t n = names.size();
        if (!fast) return false;
        size_t given = static_cast<size_t>(nargs);
        bool too_many = false;
        // Example: with two positional parameters and no *args, a call with three positionals
        // binds the first two. It raises only after the keyword checks, as a def does.
        if (given > n_positional) {
            if (var_positional == NONE) {
                if (!interpreter_errors) return false;
                too_many = true;
            }
            given = n_positional;
        }
        for (size_t i = 0; i < given; ++i) out[i] = py::reinterpret_borrow<py::object>(args[i]);
        // Clearing the rest makes "out[i] is null" mean "not given yet", which the duplicate and
        // missing checks rely on.
        for (size_t i = given; i < n; ++i) out[i] = py::object();
        if (var_positional != NONE) {
            // The surplus positionals go to *args; when there are none, it gets an empty tuple.
            py::tuple rest(static_cast<size_t>(nargs) - given);
            for (size_t i = given; i < static_cast<size_t>(nargs); ++i)
                PyTuple_SET_ITEM(rest.ptr(), i - given, Py_NewRef(args[i]));
            out[var_positional] = std::move(rest);
        }
        size_t kwonly_given = 0;
        if (kwnames) {
            Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject *key = PyTuple_GET_ITEM(kwnames, k);
                size_t i = 0;
                while (i < n && names[i].ptr() != key) ++i;
                if (i == n) {
                    // A keyword that is not a str is left to Signature.bind to report.
                    if (!PyUnicode_Check(key)) return false;
                    i = 0;
                    while (i < n && PyUnicode_Compare(names[i].ptr(), key) != 0) ++i;
                }
                // The *args parameter cannot be filled by keyword.
                if (i == n || i == var_positional) return refuse("got an unexpected keyword argument", key);
                // The slot is already filled, either by a positional argument or by the same
                // keyword earlier in this call.
                if (out[i]) return refuse("got multiple values for argument", key);
                out[i] = py::reinterpret_borrow<py::object>(args[nargs + k]);
                // Counts keyword-only arguments, used only for the too-many-positionals message.
                if (i >= n_positional) ++kwonly_given;
            }
        }
        if (too_many) raise_too_many(nargs, kwonly_given);
        for (size_t i = 0; i < n; ++i) {
            if (out[i]) continue;
            // A required parameter is still unfilled: either raise the def-style error or defer to
            // the signature.
            if (!defaults[i]) {
                if (interpreter_errors) raise_missing(out);
                return false;
            }
            // The stored default object itself is passed, one reference shared by every call.
            out[i] = defaults[i];
        }
        return true;
    }

    bool refuse(const char *what, PyObject *key) const {
        if (interpreter_errors)
            raise_error(PyExc_TypeError, qualname + "() " + what + " '" + std::string(py::str(key)) + "'");
        return false;
    }

    [[noreturn]] void raise_too_many(Py_ssize_t nargs, size_t kwonly_given) const {
        size_t with_default = 0;
        for (size_t i = 0; i < n_positional; ++i)
            if (defaults[i]) ++with_default;
        // Example: two positional parameters, one with a default, called with three gives "f()
        // takes from 1 to 2 positional arguments but 3 were given".
        std::string takes = with_default ? "from " + std::to_string(n_positional - with_default) + " to " +
                                               std::to_string(n_positional)
                                         : std::to_string(n_positional);
        std::string msg = qualname + "() takes " + takes + " positional argument" +
                          plural(with_default ? 2 : n_positional) + " but " + std::to_string(nargs);
        // With one keyword-only argument as well, the message reads "... but 3 positional
        // arguments (and 1 keyword-only argument) were given".
        if (kwonly_given)
            msg += " positional argument" + std::string(plural(nargs)) + " (and " +
                   std::to_string(kwonly_given) + " keyword-only argument" + plural(kwonly_given) + ")";
        msg += (nargs == 1 && !kwonly_given) ? " was given" : " were given";
        raise_error(PyExc_TypeError, msg);
    }

    // The positional parameters missing first, then the keyword-only ones.
    void raise_missing(const py::object *out) const {
        // Only the first group with absent names raises. The *args slot is always filled by bind,
        // so it is never listed.
        for (auto [from, to, kind] : {std::tuple<size_t, size_t, const char *>{0, n_positional, "positional"},
                                      {n_positional, names.size(), "keyword-only"}}) {
            std::vector<std::string> absent;
            for (size_t i = from; i < to; ++i)
                if (!out[i] && !defaults[i]) absent.push_back("'" + std::string(py::str(names[i])) + "'");
            if (absent.empty()) continue;
            std::string list = absent[0];
            // Two names are joined by "and". Three or more read "'a', 'b', and 'c'".
            if (absent.size() == 2) list += " and " + absent[1];
            if (absent.size() > 2) {
                for (size_t i = 1; i + 1 < absent.size(); ++i) list += ", " + absent[i];
                list += ", and " + absent.back();
            }
            raise_error(PyExc_TypeError, qualname + "() missing " + std::to_string(absent.size()) +
                                             " required " + kind + " argument" + plural(absent.size()) +
                                             ": " + list);
        }
    }

    static const char *plural(size_t k) { return k == 1 ? "" : "s"; }

    void bind_by_signature(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                           py::object *out) const {
        // Rebuilds the call as a tuple and dict. Signature.bind raises the standard TypeError for
        // a bad call, and apply_defaults fills in the defaults.
        py::tuple pos(nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(pos.ptr(), i, Py_NewRef(args[i]));
        py::dict kw;
        for (Py_ssize_t k = 0; kwnames && k < PyTuple_GET_SIZE(kwnames); ++k)
            kw[PyTuple_GET_ITEM(kwnames, k)] = py::reinterpret_borrow<py::object>(args[nargs + k]);
        py::object bound = signature.attr("bind")(*pos, **kw);
        bound.attr("apply_defaults")();
        py::dict arguments = bound.attr("arguments");
        // Results are placed in parameter order. A name absent from the bound arguments gets None.
        for (size_t i = 0; i < names.size(); ++i) {
            out[i] = arguments.contains(names[i]) ? py::reinterpret_borrow<py::object>(arguments[names[i]])
                                                  : py::object(py::none());
        }
    }
};

const Core &core_of(PyObject *self) {
    // self must be an object made by new_function, whose core is a Core.
    return *static_cast<const Core *>(reinterpret_cast<FunctionObject *>(self)->core);
}

void release_core(void *core) {
    // Called through the object's release pointer, which new_function sets to this function.
    delete static_cast<Core *>(core);
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const Core &core = core_of(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    try {
        // Sized for MAX_PARAMS, which make_native_function enforces on every function.
        std::array<py::object, MAX_PARAMS> bound;
        if (!core.bind(args, nargs, kwnames, bound.data()))
            core.bind_by_signature(args, nargs, kwnames, bound.data());
        core.check_exact_types(bound.data());
        // Hands the implementation's result to the caller as a new reference.
        return core.impl(bound.data()).release().ptr();
    } catch (...) {
        // Any C++ exception becomes a pending Python error through pybind11's translators, as
        // vectorcall requires together with the null return.
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// The type every module shares, owned by chat._native; taken on the module's
// first use and kept for the life of the interpreter, as the modules are.
PyTypeObject *function_type() {
    // Resolved once and cached. The reference taken below is never dropped.
    static PyTypeObject *type = nullptr;
    if (type) return type;
    py::object found = import("chat._native:NativeFunction");
    // FunctionObject is written directly into instances of this type, so its basic size must equal
    // sizeof(FunctionObject).
    if (!PyType_Check(found.ptr()) ||
        reinterpret_cast<PyTypeObject *>(found.ptr())->tp_basicsize != static_cast<Py_ssize_t>(sizeof(FunctionObject)))
        raise_error(PyExc_ImportError, "chat._native.NativeFunction was built for another object layout");
    type = reinterpret_cast<PyTypeObject *>(found.release().ptr());
    return type;
}

py::object new_function(const std::string &module, const std::string &qualname, const char *doc,
                        py::object signature, bool is_abstract, std::unique_ptr<Core> core) {
    PyTypeObject *tp = function_type();
    // Every field is set before GC tracking starts, so the collector never sees an uninitialised
    // object.
    auto *self = PyObject_GC_New(FunctionObject, tp);
    if (!self) throw py::error_already_set();
    self->vectorcall = function_vectorcall;
    self->dict = nullptr;
    self->is_abstract = is_abstract;
    // The object now owns the Core and frees it through release_core.
    self->core = core.release();
    self->release = release_core;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(self));
    // Takes over the single reference that PyObject_GC_New returned.
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(self));

    // __name__ is the last component of the qualified name.
    fn.attr("__name__") = py::str(last_component(qualname));
    fn.attr("__qualname__") = py::str(qualname);
    fn.attr("__module__") = py::str(module);
    fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    py::dict annotations;
    // __annotations__ collects only the parameters with annotations, plus "return" when the
    // signature has a return annotation.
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

}  // namespace

py::object make_native_function(FunctionSpec spec, size_t arity, ArgsImpl impl) {
    // The implementation reads exactly one slot per parameter, so its arity must match the
    // parameter count.
    if (arity != spec.params.size())
        throw std::logic_error(spec.qualname + ": the implementation takes " + std::to_string(arity) +
                               " arguments for " + std::to_string(spec.params.size()) + " parameters");
    // The call buffer in function_vectorcall has room for only MAX_PARAMS slots.
    if (arity > MAX_PARAMS) throw std::logic_error(spec.qualname + ": too many parameters");
    auto core = std::make_unique<Core>();
    bool keyword_only_seen = false;
    for (const auto &p : spec.params) {
        // Interned so that bind's pointer test usually matches call-site keyword names.
        PyObject *name = PyUnicode_InternFromString(p.name.c_str());
        if (!name) throw py::error_already_set();
        core->names.push_back(py::reinterpret_steal<py::object>(name));
        core->defaults.push_back(p.default_value);
        if (p.exact_rule) {
            if (p.kind == "VAR_POSITIONAL" || p.kind == "VAR_KEYWORD")
                throw std::logic_error(spec.qualname + ": no exact type for *" + p.name + " or **" + p.name);
            auto [type, or_none] = exact_type_of(p.exact_rule, spec.qualname + "(" + p.name + ")");
            // The index recorded is this parameter's position in the bound array.
            core->exact.push_back({core->names.size() - 1, type, or_none, p.name});
        }
        // The fast binder handles only positional-or-keyword parameters, then at most one *args,
        // then keyword-only ones. Positional-only, **kwargs, or anything out of that order makes
        // every call go through the signature.
        if (p.kind == "POSITIONAL_OR_KEYWORD" && !keyword_only_seen) {
            ++core->n_positional;
        } else if (p.kind == "VAR_POSITIONAL" && !keyword_only_seen) {
            core->var_positional = core->names.size() - 1;
            // After *args, only keyword-only parameters keep the fast path.
            keyword_only_seen = true;
        } else if (p.kind == "KEYWORD_ONLY") {
            keyword_only_seen = true;
        } else {
            core->fast = false;
        }
    }
    core->interpreter_errors = spec.interpreter_errors;
    core->qualname = spec.qualname;
    // The same Signature serves the fallback binding and becomes __signature__.
    core->signature = signature_of(spec.params, spec.returns);
    core->impl = std::move(impl);
    py::object sig = core->signature;
    return new_function(spec.module, spec.qualname, spec.doc, sig, spec.is_abstract, std::move(core));
}

}  // namespace chat
