#include "filefilter.hpp"

namespace scan {

namespace tw = chat::treewalk;
namespace sf = chat::sysfile;

namespace {

const chat::InternedName k_misc_name{"chat.util.misc"};
PyObject *g_os_module = nullptr;
// The code of the two functions as the utility module defined them: a
// function given other code is no longer the one ported here.
PyObject *g_hidden_code = nullptr;
PyObject *g_source_code = nullptr;

// A plain function defined by the utility module itself under `name`, with
// its own code and the given defaults: its answers are the ones ported
// below. Anything else (a replacement, a wrapper) is called as it is.
bool own_utility_function(py::handle fn, const char *name, PyObject *code_at_import, py::handle defaults,
                          py::dict &globals_out) {
    if (!fn || !PyFunction_Check(fn.ptr())) return false;
    if (!code_at_import || PyFunction_GET_CODE(fn.ptr()) != code_at_import) return false;
    PyObject *misc = PyImport_GetModule(k_misc_name.ptr());
    if (!misc) {
        PyErr_Clear();
        return false;
    }
    py::module_ mod = py::reinterpret_steal<py::module_>(misc);
    PyFunctionObject *f = reinterpret_cast<PyFunctionObject *>(fn.ptr());
    if (f->func_globals != PyModule_GetDict(misc) || f->func_closure || f->func_kwdefaults) return false;
    if (defaults.is_none() ? f->func_defaults != nullptr
                           : (!f->func_defaults || !py::handle(f->func_defaults).equal(defaults)))
        return false;
    PyCodeObject *code = reinterpret_cast<PyCodeObject *>(f->func_code);
    if (!py::str(name).equal(py::handle(code->co_name)) || !py::str(name).equal(py::handle(f->func_qualname)))
        return false;
    if (!py::hasattr(mod, "__file__") ||
        !py::object(mod.attr("__file__")).equal(py::handle(code->co_filename)))
        return false;
    globals_out = py::reinterpret_borrow<py::dict>(f->func_globals);
    PyObject *os = PyDict_GetItemString(f->func_globals, "os");
    return os == g_os_module;
}

bool native_hidden_test(py::handle fn) {
    py::dict globals;
    if (!own_utility_function(fn, "is_not_hidden", g_hidden_code, py::none(), globals)) return false;
    return is_path_class(PyDict_GetItemString(globals.ptr(), "Path"));
}

bool ascii_table(py::dict &globals, const char *key, std::unordered_set<std::string> &out) {
    PyObject *t = PyDict_GetItemString(globals.ptr(), key);
    if (!t || !(PyFrozenSet_CheckExact(t) || PyAnySet_CheckExact(t))) return false;
    for (auto item : py::reinterpret_borrow<py::object>(t)) {
        if (!chat::is_exact_str(item)) return false;
        if (!PyUnicode_IS_ASCII(item.ptr())) continue;
        out.emplace(reinterpret_cast<const char *>(PyUnicode_DATA(item.ptr())),
                    static_cast<size_t>(PyUnicode_GET_LENGTH(item.ptr())));
    }
    return true;
}

std::optional<SourceTables> native_source_tables(py::handle fn) {
    py::dict globals;
    if (!own_utility_function(fn, "is_source_code", g_source_code, py::make_tuple(false), globals))
        return std::nullopt;
    SourceTables t;
    if (!ascii_table(globals, "_CODE_FILE_NAMES", t.names) ||
        !ascii_table(globals, "_CODE_EXTENSIONS", t.code) ||
        !ascii_table(globals, "_OTHER_SOURCE_EXTENSIONS", t.other))
        return std::nullopt;
    return t;
}

// The source-code test on a relative path: 1 or 0, or -1 when the name is not
// ASCII (lower-casing is the interpreter's then).
int native_source_test(const SourceTables &t, const tw::NativeString &rel) {
    size_t slash = rel.rfind(tw::SEP);
    size_t b = slash == tw::NativeString::npos ? 0 : slash + 1;
    std::string name;
    name.reserve(rel.size() - b);
    for (size_t i = b; i < rel.size(); ++i) {
        auto c = static_cast<unsigned long>(rel[i]);
        if (c >= 0x80) return -1;
        name += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    if (t.names.count(name)) return 1;
    // The extension as os.path.splitext cuts it: from the last full stop,
    // unless only full stops come before it.
    std::string ext;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.find_first_not_of('.') < dot) ext = name.substr(dot);
    if (t.code.count(ext)) return 1;
    return t.other.count(ext) ? 1 : 0;
}

}  // namespace

void init_stock_filter() {
    g_os_module = py::module_::import("os").release().ptr();
    py::module_ misc = py::module_::import("chat.util.misc");
    for (auto [name, code] :
         {std::pair{"is_not_hidden", &g_hidden_code}, std::pair{"is_source_code", &g_source_code}}) {
        py::object fn = misc.attr(name);
        if (PyFunction_Check(fn.ptr())) *code = Py_NewRef(PyFunction_GET_CODE(fn.ptr()));
    }
}

bool has_hidden_part(const tw::NativeString &rel) {
    for (size_t i = 0; i < rel.size(); ++i)
        if (rel[i] == '.' && (i == 0 || rel[i - 1] == tw::SEP)) return true;
    return false;
}

FileFilter::FileFilter(const chat::ModuleRef &module, py::object path_class, py::handle dir_path,
                       py::object caller)
    : mode_(caller.is_none() ? Mode::default_filter : Mode::caller), path_(std::move(path_class)),
      caller_(std::move(caller)) {
    if (mode_ == Mode::caller) return;
    py::object factory = module.attr("git_file_of_interest_filter");
    of_interest_ = factory(dir_path);
    // The native rule test stands for the predicate on the path class's
    // own objects only.
    if (is_rules_factory(factory) && is_path_class(path_)) rules_ = native_rules(of_interest_);
    is_not_hidden_ = module.attr("is_not_hidden");
    is_source_code_ = module.attr("is_source_code");
    if (is_path_class(path_)) {
        hidden_native_ = native_hidden_test(is_not_hidden_);
        source_native_ = native_source_tables(is_source_code_);
    }
    if (rules_ && hidden_native_ && source_native_) mode_ = Mode::native;
}

bool FileFilter::likely_native(const chat::ModuleRef &module, py::handle path_class, py::handle caller) {
    return caller.is_none() && is_path_class(path_class) &&
           is_rules_factory(module.attr("git_file_of_interest_filter")) &&
           native_hidden_test(module.attr("is_not_hidden")) &&
           native_source_tables(module.attr("is_source_code")).has_value();
}

bool FileFilter::keep(const tw::NativeString &rel, bool hidden, py::object &rel_text) const {
    if (mode_ == Mode::native) return native_keep(rel, rel_text);
    if (mode_ == Mode::default_filter) return default_keep(rel, hidden, rel_text);
    rel_text = sf::to_text(rel);
    return chat::truthy(caller_(path_(rel_text)));
}

// Hidden files never come here: the walk leaves them out.
bool FileFilter::native_keep(const tw::NativeString &rel, py::object &rel_text) const {
    int source = native_source_test(*source_native_, rel);
    if (source < 0) {
        rel_text = sf::to_text(rel);
        source = chat::truthy(is_source_code_(rel_text)) ? 1 : 0;
    }
    return source && native_of_interest(*rules_, rel);
}

// `of_interest(p) and is_not_hidden(p) and is_source_code(str(p))` on one
// path object, then the truth of that answer: each result is asked for its
// truth as the interpreter asks for it.
bool FileFilter::default_keep(const tw::NativeString &rel, bool hidden, py::object &rel_text) const {
    rel_text = sf::to_text(rel);
    py::object p, answer;
    if (rules_) {
        answer = py::bool_(native_of_interest(*rules_, rel));
    } else {
        p = path_(rel_text);
        answer = of_interest_(p);
    }
    if (chat::truthy(answer)) {
        if (hidden_native_) {
            answer = py::bool_(!hidden);
        } else {
            if (!p) p = path_(rel_text);
            answer = is_not_hidden_(p);
        }
        if (chat::truthy(answer)) {
            int source = source_native_ ? native_source_test(*source_native_, rel) : -1;
            if (source < 0) {
                answer = is_source_code_(p ? py::object(py::str(p)) : rel_text);
            } else {
                answer = py::bool_(source != 0);
            }
        }
    }
    return chat::truthy(answer);
}

}  // namespace scan
