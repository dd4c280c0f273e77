// Python-visible functions written in C++: one way to declare them.
//
// Usage (a module function, a method, an abstract method, a click callback):
//
//   namespace T = chat::types;
//   py::object remove_duplicates(py::object items) { ... }
//
//   PYBIND11_MODULE(pathroster, m) {
//       chat::def(m, "remove_duplicates", &remove_duplicates,
//                 {chat::arg("items", T::List(T::str()))}, T::List(T::str()));
//       chat::def_method(cls, "analyze", &analyze,                 // `self` is added
//                        {chat::arg("user_query", T::str()), chat::arg("subdir", T::Optional(T::str()), py::none())},
//                        T::str(), ANALYZE_DOC);
//       chat::def_method(root, "run", &InquiryRoot_run, {chat::arg("question", T::str())},
//                        T::typing("Any"), "...", {.is_abstract = true});
//       // a click callback: the decorators are applied to the returned object
//       py::object cb = chat::function({.module = chat::module_name(m), .qualname = "show",
//                                       .params = {chat::arg("verbose", T::bool_())}}, &show);
//       // members go on the made class; `cls` (or `self`) is added, and an
//       // override of an abstract member takes effect at once
//       chat::def_classmethod(bank, "load_json", &InquiryBank_load_json, {chat::arg("path", T::str())}, bank);
//       chat::def_property(bank, "repo_dir", &InquiryBank_repo_dir, T::Optional(T::str()));
//   }
//
// The implementation takes one py::object (or py::handle) per parameter, in
// the parameter list's order, and returns a py::object (or a value pybind11
// can cast, or void for None); a parameter count that differs from the list
// is refused at import. Calls passing each argument once, by position or by
// name, are bound here; any other call (a missing or repeated argument, an
// unknown keyword) goes through the signature's own binding
// (inspect.Signature.bind), so the error is inspect's, word for word, unless
// the spec asks for the interpreter's wording (`interpreter_errors`).
//
// Exact argument types are declared with the parameter, not checked in the
// body: `.exact()` takes the type from the annotation, `.exact(rule)` from
// another annotation where the check differs from it (the signature keeps
// the annotation as declared).
//
//   chat::def(m, "_tool_maker", &_tool_maker,
//             {chat::arg("name", T::str()).exact(),                             // str
//              chat::arg("parameters", T::Optional(Dict), py::none()).exact(),  // dict or None
//              chat::arg("required", T::Optional(T::List(T::str())), py::none()).exact()},  // list/None
//             T::dict());
//   {chat::arg("output", T::str()).exact(T::Optional(T::str()))}          // annotated str, takes None
//   {chat::arg("records", {}, py::none()).exact(T::Optional(T::list()))}  // not annotated
//
// After binding, before the implementation runs, the first argument in
// parameter order that is not of its exact type fails with check_exact's
// TypeError ('type of argument "name" must be str; got int instead', with
// " or None" for an Optional rule): what a leading block of chat::check_*
// calls in parameter order gives, defaults included. A rule names a
// built-in type (str, int, bool, float, list, dict, tuple, ...), a typing
// generic of one (List[X]: list, Dict[K, V] or bare Dict: dict) or Optional
// of either; anything else (Any, a class, Callable, a Union of two types)
// and a rule on *args or **kwargs are refused at import.
//
// Members go on a class after it exists, through def_method, def_property
// and def_classmethod only; an abstract member, or one that overrides an
// abstract member, takes effect at once: the class's abstract set is
// recomputed (abc.update_abstractmethods) after each one.
//
// The object is a function as libraries see one: __name__, __qualname__,
// __module__, __doc__, __signature__ and __annotations__ are set, it has a
// __dict__ (click decorators keep their parameters there), binds as a method
// through __get__ and can be flagged abstract for abc. As a built-in
// function, it is copied as itself and pickled by reference (its module and
// __qualname__), and its type cannot be instantiated from Python. All
// modules share that one type, chat._native.NativeFunction (its layout is
// in nativefunction.hpp).
#pragma once

#include "chatcommon.hpp"

#include <array>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace chat {

// One parameter: a null annotation means "not annotated", a null default
// means "required" (py::none() is a default of None).
struct Arg {
    std::string name;
    py::object annotation;
    py::object default_value;
    std::string kind = "POSITIONAL_OR_KEYWORD";  // an inspect.Parameter kind name
    py::object exact_rule;                       // null: the argument's type is not checked

    // The argument must be of exactly the type the annotation names (str,
    // int, bool, list, dict, ...; List[X] names list, Dict[K, V] dict, and
    // Optional[X] takes None too): a subclass is refused, and so is a bool
    // for an int. Checked after binding, in parameter order, with
    // check_exact's message.
    Arg exact() const;
    // The same with the type named by `rule` (an annotation of the same
    // kind) where the check is not what the annotation says: a parameter
    // without annotation, or one annotated `str` that takes None too.
    Arg exact(py::object rule) const;
};

Arg arg(const char *name, py::object annotation = py::object(), py::object default_value = py::object());
// A keyword-only parameter (after `*`).
Arg kwonly(const char *name, py::object annotation = py::object(), py::object default_value = py::object());
// `*name` and `**name`: the implementation gets a tuple and a dict.
Arg var_positional(const char *name, py::object annotation = py::object());
Arg var_keyword(const char *name, py::object annotation = py::object());

struct FunctionSpec {
    std::string module;    // __module__
    std::string qualname;  // __qualname__; __name__ is its last part
    std::vector<Arg> params;
    py::object returns = py::object();  // null: no return annotation
    const char *doc = nullptr;
    bool is_abstract = false;
    // A wrong call fails with the interpreter's message for a def of this
    // qualname ("C.f() got an unexpected keyword argument 'x'") rather than
    // inspect's, for functions that stand in for one word for word.
    bool interpreter_errors = false;
};

// The implementation as the core calls it: the bound arguments, in order.
using ArgsImpl = std::function<py::object(py::object *args)>;
constexpr size_t MAX_PARAMS = 16;

// The non-template core; `arity` must equal spec.params.size().
py::object make_native_function(FunctionSpec spec, size_t arity, ArgsImpl impl);

namespace detail {

template <size_t>
using obj_ref = py::object &;

template <typename F, size_t... I>
constexpr bool takes_n(std::index_sequence<I...>) {
    return std::is_invocable_v<F &, obj_ref<I>...>;
}

template <typename F, size_t N = 0>
constexpr size_t arity_of() {
    if constexpr (N > MAX_PARAMS) {
        static_assert(N <= MAX_PARAMS, "implementation must take up to MAX_PARAMS py::object parameters");
        return N;
    } else if constexpr (takes_n<F>(std::make_index_sequence<N>{})) {
        return N;
    } else {
        return arity_of<F, N + 1>();
    }
}

template <typename F, size_t... I>
py::object invoke(F &f, py::object *a, std::index_sequence<I...>) {
    using R = std::invoke_result_t<F &, obj_ref<I>...>;
    if constexpr (std::is_void_v<R>) {
        f(a[I]...);
        return py::none();
    } else if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>) {
        return py::reinterpret_borrow<py::object>(f(a[I]...));
    } else {
        return py::cast(f(a[I]...));
    }
}

}  // namespace detail

template <typename F>
py::object function(FunctionSpec spec, F &&impl) {
    using Fn = std::decay_t<F>;
    constexpr size_t N = detail::arity_of<Fn>();
    return make_native_function(std::move(spec), N, [f = Fn(std::forward<F>(impl))](py::object *a) mutable {
        return detail::invoke(f, a, std::make_index_sequence<N>{});
    });
}

// A module function, stored as m.<name> and returned.
template <typename F>
py::object def(py::module_ m, const char *name, F &&impl, std::vector<Arg> params,
               py::object returns = py::object(), const char *doc = nullptr) {
    py::object fn = function({.module = module_name(m),
                              .qualname = name,
                              .params = std::move(params),
                              .returns = std::move(returns),
                              .doc = doc},
                             std::forward<F>(impl));
    m.attr(name) = fn;
    return fn;
}

// How a member set on a class differs from a plain method.
struct MemberOptions {
    bool is_abstract = false;         // an abstract method of an abc class
    bool interpreter_errors = false;  // as FunctionSpec::interpreter_errors
};

namespace detail {
// A function "Class.name" whose implementation takes `first` (self or cls)
// before `params`, wrapped by `wrapper` ("builtins:property") when one is
// given, set on the existing class (pydantic refuses functions in a model's
// namespace) and returned. The class's abstract set is recomputed, so an
// abstract member or an override of one takes effect at once.
template <typename F>
py::object def_member(py::handle cls, const char *name, const char *first, const char *wrapper, F &&impl,
                      std::vector<Arg> params, py::object returns, const char *doc, MemberOptions options) {
    params.insert(params.begin(), arg(first));
    py::object fn = function({.module = py::str(cls.attr("__module__")),
                              .qualname = std::string(py::str(cls.attr("__qualname__"))) + "." + name,
                              .params = std::move(params),
                              .returns = std::move(returns),
                              .doc = doc,
                              .is_abstract = options.is_abstract,
                              .interpreter_errors = options.interpreter_errors},
                             std::forward<F>(impl));
    if (wrapper) fn = import(wrapper)(fn);
    py::setattr(cls, name, fn);
    update_abstract_methods(cls);
    return fn;
}
}  // namespace detail

// A method, property or classmethod of an existing class, set on it and
// returned; `self` (for a classmethod `cls`) is put first and `impl` takes it.
template <typename F>
py::object def_method(py::handle cls, const char *name, F &&impl, std::vector<Arg> params,
                      py::object returns = py::object(), const char *doc = nullptr,
                      MemberOptions options = {}) {
    return detail::def_member(cls, name, "self", nullptr, std::forward<F>(impl), std::move(params),
                              std::move(returns), doc, options);
}
template <typename F>
py::object def_property(py::handle cls, const char *name, F &&impl, py::object returns = py::object(),
                        const char *doc = nullptr) {
    return detail::def_member(cls, name, "self", "builtins:property", std::forward<F>(impl), {},
                              std::move(returns), doc, {});
}
template <typename F>
py::object def_classmethod(py::handle cls, const char *name, F &&impl, std::vector<Arg> params = {},
                           py::object returns = py::object(), const char *doc = nullptr) {
    return detail::def_member(cls, name, "cls", "builtins:classmethod", std::forward<F>(impl),
                              std::move(params), std::move(returns), doc, {});
}

}  // namespace chat
