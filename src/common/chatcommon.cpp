/*
 * Raises Python errors by setting the interpreter's error indicator and throwing
 * py::error_already_set, the path every helper here also takes when a C API call returns null.
 * Modules and attributes are reached by dotted paths, with an optional ":attr.attr" tail resolved
 * by import. Classes are built by the interpreter's own factories (namedtuple, the enum functional
 * API, types.new_class), so metaclasses and pydantic see an ordinary class. ModuleRef must be
 * bound before attr is used, and containment tests resolve links with os.path.realpath before
 * comparing paths with commonpath.
 */
#include "chatcommon.hpp"

#include <stdexcept>

namespace chat {

// ---------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------

void raise_error(PyObject *type, const std::string &message) {
    // error_already_set fetches the indicator set here, so the message must be set before the
    // throw.
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_object(py::handle exc) {
    // The exception's own type is passed with it, so the raised type is exactly that of `exc`.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

py::error_already_set current_python_error() {
    // Only valid inside a catch block: the bare rethrow needs an exception in flight.
    try {
        throw;
    } catch (py::error_already_set &e) {
        return e;
    } catch (...) {
        // pybind11's registered translators turn the C++ exception into a Python error indicator,
        // which the new error_already_set then captures.
        py::detail::try_translate_exceptions();
        return py::error_already_set();
    }
}

py::str join_text(std::initializer_list<py::handle> parts) {
    py::list items;
    for (py::handle p : parts) items.append(py::str(p));
    return py::str("").attr("join")(items);
}

void dev(py::handle printer, py::handle obj, const char *fg, bool bold) {
    py::dict kw;
    if (fg) kw["fg"] = py::str(fg);
    if (bold) kw["bold"] = py::bool_(true);
    printer.attr("dev")(obj, **kw);
}

void check_exact(py::handle obj, PyTypeObject *type, const char *argname, bool allow_none) {
    if (allow_none && obj.is_none()) return;
    if (obj && Py_IS_TYPE(obj.ptr(), type)) return;
    // For example check_exact(n, &PyUnicode_Type, "x", true) with an int gives: type of argument
    // "x" must be str or None; got int instead.
    std::string what = argname ? std::string("argument \"") + argname + "\"" : "the return value";
    raise_error(PyExc_TypeError, "type of " + what + " must be " + type->tp_name +
                                     (allow_none ? " or None" : "") + "; got " +
                                     (obj ? Py_TYPE(obj.ptr())->tp_name : "NULL") + " instead");
}

std::string utf8(py::handle str_obj) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(str_obj.ptr(), &size);
    if (!data) throw py::error_already_set();
    // The length-taking constructor keeps embedded NUL characters; a str that cannot be encoded,
    // such as one with a lone surrogate, fails at the C API call and its error is thrown.
    return std::string(data, static_cast<size_t>(size));
}

py::str substr(py::handle s, Py_ssize_t start, Py_ssize_t end) {
    PyObject *r = PyUnicode_Substring(s.ptr(), start, end);
    if (!r) throw py::error_already_set();
    // PyUnicode_Substring returns a new reference, so it is stolen and not borrowed.
    return py::reinterpret_steal<py::str>(r);
}

py::str strip_ws(py::handle s) {
    UView v(s);
    Py_ssize_t b = 0, e = v.len;
    while (b < e && Py_UNICODE_ISSPACE(v[b])) ++b;
    while (e > b && Py_UNICODE_ISSPACE(v[e - 1])) --e;
    // Nothing to strip returns the same object. For "  ab " (len 5), b stops at 2 and e at 4,
    // giving substr(s, 2, 4) == "ab"; an all-whitespace string ends with b == e and yields "".
    if (b == 0 && e == v.len) return py::reinterpret_borrow<py::str>(s);
    return substr(s, b, e);
}

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------

py::object import(const std::string &dotted) {
    auto colon = dotted.find(':');
    // With no colon, substr(0, npos) takes the whole text as the module name.
    std::string modname = dotted.substr(0, colon);
    py::object obj = py::module_::import(modname.c_str());
    if (colon == std::string::npos) return obj;
    std::string rest = dotted.substr(colon + 1);
    size_t start = 0;
    // Each dotted part after the colon is one getattr. "os.path:join" imports os.path and then
    // takes .join; "a:b.c" takes .b and then .c.
    while (start <= rest.size()) {
        auto dot = rest.find('.', start);
        std::string part = rest.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        obj = obj.attr(part.c_str());
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return obj;
}

std::string module_name(py::handle m) {
    return py::str(m.attr("__name__"));
}

void bind_names(py::handle m, const char *dotted, std::initializer_list<const char *> names) {
    py::object source = import(dotted);
    for (const char *name : names) m.attr(name) = source.attr(name);
}

void bind_modules(py::handle m, std::initializer_list<const char *> dotted) {
    for (const char *path : dotted) {
        std::string name = path;
        auto dot = name.rfind('.');
        // "os.path" is bound under the name "path", as `from os import path` would bind it.
        if (dot != std::string::npos) name = name.substr(dot + 1);
        m.attr(name.c_str()) = py::module_::import(path);
    }
}

namespace types {
namespace {
py::object builtin(PyTypeObject *t) {
    // The builtin type objects are static, so a borrowed reference is enough.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(t));
}
}  // namespace
py::object str() {
    return builtin(&PyUnicode_Type);
}
py::object int_() {
    return builtin(&PyLong_Type);
}
py::object bool_() {
    return builtin(&PyBool_Type);
}
py::object list() {
    return builtin(&PyList_Type);
}
py::object dict() {
    return builtin(&PyDict_Type);
}
py::object typing(const char *name) {
    return py::module_::import("typing").attr(name);
}
py::object List(py::handle item) {
    return typing("List")[item];
}
py::object Optional(py::handle item) {
    return typing("Optional")[item];
}
py::object Dict(py::handle key, py::handle value) {
    return typing("Dict")[py::make_tuple(key, value)];
}
py::object Tuple(std::initializer_list<py::handle> items) {
    py::tuple t(items.size());
    size_t i = 0;
    for (py::handle h : items) t[i++] = h;
    // typing.Tuple subscripted with a tuple is the same as Tuple[a, b].
    return typing("Tuple")[t];
}
py::object Callable(std::initializer_list<py::handle> args, py::handle result) {
    py::list a;
    for (py::handle h : args) a.append(h);
    // The arguments go in a list, as in Callable[[int, str], bool].
    return typing("Callable")[py::make_tuple(a, result)];
}
}  // namespace types

void InternedName::make() const {
    // The new reference is kept in obj_ and never released. If interning fails, obj_ stays null
    // and the next ptr() tries again.
    obj_ = PyUnicode_InternFromString(text_);
    if (!obj_) throw py::error_already_set();
}

void ModuleRef::bind(py::module_ m, std::initializer_list<const char *> modules,
                     std::initializer_list<From> names) {
    // Only the raw pointer is kept, with no reference of its own.
    mod_ = m.ptr();
    bind_modules(m, modules);
    for (const From &f : names) bind_names(m, f.dotted, f.names);
}

py::object ModuleRef::attr(const char *name) const {
    if (!mod_) throw std::logic_error("module reference used before binding");
    return py::reinterpret_borrow<py::object>(mod_).attr(name);
}

py::object ModuleRef::attr(const InternedName &name) const {
    if (!mod_) throw std::logic_error("module reference used before binding");
    // PyObject_GetAttr returns a new reference, which is stolen into the result.
    PyObject *value = PyObject_GetAttr(mod_, name.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void ModuleRef::uses(std::initializer_list<const char *> dotted) {
    // release() hands the import's reference to used_, which keeps the module alive.
    for (const char *path : dotted) used_.emplace_back(path, py::module_::import(path).release().ptr());
}

py::object ModuleRef::used(const char *dotted) const {
    // A linear search by exact dotted text; with duplicate entries the first one wins.
    for (const auto &[name, mod] : used_)
        if (name == dotted) return py::reinterpret_borrow<py::object>(mod);
    throw std::logic_error(std::string("module not declared as used: ") + dotted);
}

std::string ModuleRef::name() const {
    return py::str(py::reinterpret_borrow<py::object>(mod_).attr("__name__"));
}

// ---------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------

std::string last_component(const std::string &qualname) {
    auto dot = qualname.rfind('.');
    // "Outer.Inner.f" gives "f"; a name without a dot is returned unchanged.
    return dot == std::string::npos ? qualname : qualname.substr(dot + 1);
}

py::object make_namedtuple(const std::string &module, const std::string &qualname,
                           const std::vector<std::string> &fields, py::tuple defaults, const char *doc) {
    py::list names;
    for (const auto &f : fields) names.append(py::str(f));
    py::object nt = import("collections:namedtuple");
    py::object cls = nt(py::str(last_component(qualname)), names, py::arg("defaults") = defaults,
                        py::arg("module") = py::str(module));
    // namedtuple sets __qualname__ to the short name, so the full qualified name is set
    // afterwards.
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
    // The enum functional API takes (name, value) pairs and keeps their order as the member order.
    py::object cls = enum_base(py::str(last_component(qualname)), items, py::arg("module") = py::str(module),
                               py::arg("qualname") = py::str(qualname));
    if (doc) cls.attr("__doc__") = py::str(doc);
    return cls;
}

py::object make_class(const std::string &module, const std::string &qualname, py::tuple bases, py::dict ns,
                      const char *doc) {
    py::dict body;
    for (auto item : ns) body[item.first] = item.second;
    // These are set after ns is copied, so they override any same keys in ns.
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
        // A default factory takes precedence over a plain default; a field with neither gets only
        // an annotation and is required.
        if (!f.default_factory.is_none()) {
            ns[py::str(f.name)] = field_fn(py::arg("default_factory") = f.default_factory);
        } else if (f.default_value) {
            ns[py::str(f.name)] = *f.default_value;
        }
    }
    // Annotation insertion order becomes the model's field order.
    ns["__annotations__"] = annotations;
    if (extra_allow) ns["model_config"] = import("pydantic:ConfigDict")(py::arg("extra") = "allow");
    return make_class(module, qualname, py::make_tuple(base_cls), ns, doc);
}

void update_abstract_methods(py::handle cls) {
    import("abc:update_abstractmethods")(cls);
}

// ---------------------------------------------------------------------------
// Containment
// ---------------------------------------------------------------------------

static py::object os_path(py::handle ospath) {
    return ospath.is_none() ? import("os.path") : py::reinterpret_borrow<py::object>(ospath);
}

bool real_inside(py::handle real_root, py::handle real_path, py::handle ospath) {
    // Comparing the common path with the root, rather than a string prefix, keeps a sibling such
    // as "/r2/x" outside the root "/r", because commonpath gives "/". commonpath raises ValueError
    // when one path is absolute and the other relative.
    py::object common = os_path(ospath).attr("commonpath")(py::make_tuple(real_root, real_path));
    return common.equal(real_root);
}

bool inside_root(py::handle path, py::handle root, py::handle ospath_handle) {
    py::object ospath = os_path(ospath_handle);
    py::object full = py::reinterpret_borrow<py::object>(path);
    // A relative path is taken relative to root; an absolute one is resolved as it is.
    if (!truthy(ospath.attr("isabs")(path))) full = ospath.attr("join")(root, path);
    py::object real_root = ospath.attr("realpath")(root);
    return real_inside(real_root, ospath.attr("realpath")(full), ospath);
}

// ---------------------------------------------------------------------------
// Closing and exits
// ---------------------------------------------------------------------------

void exit_if_interrupted(py::handle report_cls, py::handle click, py::handle json_path) {
    py::object report = report_cls.attr("load_json")(json_path);
    // Only an error_msg equal to "KeyboardInterrupt" triggers the exit; any other report returns
    // normally.
    if (py::str(report.attr("error_msg")).equal(py::str("KeyboardInterrupt")))
        raise_object(click.attr("exceptions").attr("Exit")(130));
}

}  // namespace chat
