// The rule files of a Git working copy (.gitignore at any depth, the root
// .gitmodules and .gitattributes) as one predicate over relative paths.
#include "dirrules.hpp"
#include "function.hpp"
#include "treewalk.hpp"

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

namespace T = chat::types;

namespace {

chat::ModuleRef M;

namespace tw = chat::treewalk;
namespace sf = chat::sysfile;

// host: the host's own open answers; failed: what it would raise is known
enum class RuleFile { regular, link, other, failed, host };

// What stands at a rule file's path, the path itself (a link is a link).
// Git reads none of these files through a link, and a pipe or a device of
// that name would block or never end. `err` is set for `failed`: a directory
// of that name, or nothing there after all.
RuleFile rule_file_kind(const tw::fs::path &path, int &err) {
    if (sf::holds_nul(path)) return RuleFile::host;
    std::error_code ec;
    tw::fs::file_status st = tw::fs::symlink_status(path, ec);
    switch (st.type()) {
    case tw::fs::file_type::regular: return RuleFile::regular;
    case tw::fs::file_type::symlink: return RuleFile::link;
    case tw::fs::file_type::fifo:
    case tw::fs::file_type::block:
    case tw::fs::file_type::character:
    case tw::fs::file_type::socket: return RuleFile::other;
    case tw::fs::file_type::directory: err = EISDIR; return RuleFile::failed;
    case tw::fs::file_type::not_found: err = ENOENT; return RuleFile::failed;
    default:
        if (ec && ec.category() == std::generic_category()) {
            err = ec.value();
            return RuleFile::failed;
        }
        return RuleFile::host;
    }
}

bool passed_over(RuleFile kind, py::handle path) {
    if (kind == RuleFile::link)
        M.attr("_logger").attr("warning")("rule file that is a link passed over: %s", path);
    else if (kind == RuleFile::other)
        M.attr("_logger").attr("warning")("rule file that is not a regular file passed over: %s", path);
    else
        return false;
    return true;
}

// The whole text of the rule file, decoded as the host's text mode "r" with
// errors "replace" decodes it; None when it is passed over. Bytes that the
// default encoding cannot decode are replaced: git accepts such files, and
// one of them must not break every search of the repository.
py::object read_rule_text(py::handle path) {
    tw::fs::path native = sf::to_native(path);
    int err = 0;
    RuleFile kind = rule_file_kind(native, err);
    if (passed_over(kind, path)) return py::none();
    if (kind == RuleFile::host)
        return chat::with_closing(M.attr("io").attr("open")(path, "r", py::arg("errors") = "replace"),
                                  [](py::object f) { return f.attr("read")(); });
    // Opened without following a link and without blocking, and refused once
    // open unless regular: what was checked above may have been swapped since.
    std::string raw;
    sf::Read got = sf::Read::open_failed;
    if (kind == RuleFile::regular) {
        py::gil_scoped_release nogil;
        got = sf::read_regular_file(native, raw, true, err);
    }
    if (got == sf::Read::not_regular || (got == sf::Read::open_failed && err == ELOOP)) {
        passed_over(got == sf::Read::not_regular ? RuleFile::other : RuleFile::link, path);
        return py::none();
    }
    if (got != sf::Read::ok) {  // the error the host's open or read gives
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    py::object io = M.attr("io");
    py::object buffer = io.attr("BytesIO")(py::bytes(raw));
    return io.attr("TextIOWrapper")(buffer, py::arg("errors") = "replace").attr("read")();
}

// The file's lines, each stripped; nothing when no file is there.
std::vector<py::str> read_stripped_lines(py::handle path) {
    std::vector<py::str> lines;
    if (!chat::truthy(M.attr("os").attr("path").attr("exists")(path))) return lines;
    py::object text = read_rule_text(path);
    if (text.is_none()) return lines;
    // Universal newlines leave "\n" as the only line break.
    chat::UView v(text);
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i <= v.len; ++i) {
        if (i == v.len || v[i] == '\n') {
            if (i == v.len && start == i) break;
            lines.push_back(chat::strip_ws(chat::substr(text, start, i)));
            start = i + 1;
        }
    }
    return lines;
}

// The backend's error for a rule set it cannot compile (too large for its
// memory budget); null when the fast backend is not installed.
PyObject *g_fast_backend_error = nullptr;

py::object build_spec(const py::list &lines) {
    py::object from_lines = M.attr("pathspec").attr("GitIgnoreSpec").attr("from_lines");
    try {
        return from_lines(lines);
    } catch (py::error_already_set &e) {
        if (!g_fast_backend_error || !e.matches(g_fast_backend_error)) throw;
    }
    // One long line or many wildcard lines: the interpreter's engine answers
    // the same for any size.
    return from_lines(lines, py::arg("backend") = "simple");
}

bool starts_with(const py::str &s, const char *prefix, Py_ssize_t *plen = nullptr) {
    chat::UView v(s);
    Py_ssize_t n = 0;
    for (; prefix[n]; ++n)
        if (n >= v.len || v[n] != static_cast<unsigned char>(prefix[n])) return false;
    if (plen) *plen = n;
    return true;
}

py::object load_gitignore_spec_from_file(py::object ignore_filepath) {
    py::list patterns;
    patterns.append(".git/");
    for (const py::str &line : read_stripped_lines(ignore_filepath)) {
        if (PyUnicode_GET_LENGTH(line.ptr()) == 0 || starts_with(line, "#")) continue;
        patterns.append(line);
    }
    return build_spec(patterns);
}

py::object load_submodule_spec_from_file(py::object modules_filepath) {
    py::list patterns;
    for (const py::str &line : read_stripped_lines(modules_filepath)) {
        Py_ssize_t n = 0;
        if (starts_with(line, "path = ", &n))
            patterns.append(chat::substr(line, n, PyUnicode_GET_LENGTH(line.ptr())));
    }
    return build_spec(patterns);
}

py::object load_gitlfs_spec_from_file(py::object attributes_filepath) {
    py::list patterns;
    py::str lfs("filter=lfs");
    for (const py::str &line : read_stripped_lines(attributes_filepath)) {
        // Tokens at runs of whitespace, as str.split() cuts them.
        chat::UView v(line);
        py::object first;
        bool is_lfs = false;
        Py_ssize_t i = 0;
        while (i < v.len) {
            while (i < v.len && Py_UNICODE_ISSPACE(v[i])) ++i;
            Py_ssize_t b = i;
            while (i < v.len && !Py_UNICODE_ISSPACE(v[i])) ++i;
            if (i == b) break;
            py::str tok = chat::substr(line, b, i);
            if (!first) first = tok;
            if (tok.equal(lfs)) is_lfs = true;
        }
        if (is_lfs) patterns.append(first);
    }
    return build_spec(patterns);
}

// The rule directory of each prefix text (None: an absolute one), as the
// interpreter's path class parses it; a prefix text always parses alike.
PyObject *g_rule_dirs = nullptr;  // dict: prefix -> str or None
PyObject *g_path_type = nullptr;  // pathlib.Path
PyObject *g_posix_types[2] = {};  // pathlib.PosixPath, pathlib.PurePosixPath

// Borrowed from the cache; null for an absolute directory.
PyObject *rule_dir(py::handle prefix, const py::object &Path) {
    PyObject *hit = PyDict_GetItemWithError(g_rule_dirs, prefix.ptr());
    if (!hit) {
        if (PyErr_Occurred()) throw py::error_already_set();
        std::optional<py::str> dir = chat::dirrules::rule_dir(py::reinterpret_borrow<py::str>(prefix), Path);
        if (PyDict_Size(g_rule_dirs) >= 4096) PyDict_Clear(g_rule_dirs);
        if (PyDict_SetItem(g_rule_dirs, prefix.ptr(), dir ? dir->ptr() : Py_None) < 0)
            throw py::error_already_set();
        hit = PyDict_GetItemWithError(g_rule_dirs, prefix.ptr());
        if (!hit) throw py::error_already_set();
    }
    return hit == Py_None ? nullptr : hit;
}

bool is_absolute_part(PyObject *part) {
    return PyUnicode_GET_LENGTH(part) > 0 && PyUnicode_READ_CHAR(part, 0) == '/';
}

bool _is_path_of_interest(py::object relpath, py::object skip_specs) {
    py::object Path = M.attr("Path");
    py::str dot(".");
    // Parts of a relative POSIX path are compared here; any other path goes
    // through its own relative_to.
    bool fast = Path.ptr() == g_path_type &&
                (Py_TYPE(relpath.ptr()) == reinterpret_cast<PyTypeObject *>(g_posix_types[0]) ||
                 Py_TYPE(relpath.ptr()) == reinterpret_cast<PyTypeObject *>(g_posix_types[1]));
    py::str rel_text;  // the parts joined by "/"
    if (fast) {
        // The parts are read as text below: anything else put in their place
        // is refused here, whether or not a rule directory would reach it.
        py::object p = relpath.attr("parts");
        if (!PyTuple_CheckExact(p.ptr())) {
            fast = false;
        } else {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(p.ptr()); ++i) {
                PyObject *part = PyTuple_GET_ITEM(p.ptr(), i);
                if (!PyUnicode_CheckExact(part))
                    chat::raise_error(PyExc_TypeError,
                                      std::string("type of each part of argument \"relpath\" must be str; got ") +
                                          Py_TYPE(part)->tp_name + " instead");
            }
            // An absolute path: its root part counts as the host counts it.
            if (PyTuple_GET_SIZE(p.ptr()) > 0 && is_absolute_part(PyTuple_GET_ITEM(p.ptr(), 0))) {
                fast = false;
            } else {
                PyObject *joined = PyUnicode_Join(py::str("/").ptr(), p.ptr());
                if (!joined) throw py::error_already_set();
                rel_text = py::reinterpret_steal<py::str>(joined);
            }
        }
    }
    for (auto rule_map : skip_specs) {
        for (auto item : rule_map.attr("items")()) {
            py::object prefix, ruleset;
            if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
                prefix = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0));
                ruleset = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
            } else {
                std::vector<py::object> pair = chat::unpack_exact(item, 2);
                prefix = pair[0];
                ruleset = pair[1];
            }
            if (fast && chat::is_exact_str(prefix)) {
                PyObject *dir = rule_dir(prefix, Path);
                if (dir && chat::dirrules::ignores(dir, ruleset, nullptr, rel_text)) return false;
                continue;
            }
            py::object base = prefix.equal(dot) ? Path("") : Path(prefix + py::str("/"));
            py::object rest;
            try {
                rest = relpath.attr("relative_to")(base);
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_ValueError)) continue;
                throw;
            }
            if (chat::dirrules::matches(ruleset, nullptr, py::str(rest))) return false;
        }
    }
    return true;
}

py::object git_file_of_interest_filter(py::object repo_path) {
    py::object root = M.attr("Path")(repo_path);
    py::dict submodule_map, lfs_map;
    submodule_map["."] = M.attr("load_submodule_spec_from_file")(py::str(root / py::str(".gitmodules")));
    lfs_map["."] = M.attr("load_gitlfs_spec_from_file")(py::str(root / py::str(".gitattributes")));

    // Every .gitignore at any depth, in the recursive glob's order (hidden,
    // ignored and VCS directories included), collected before any is read.
    tw::fs::path root_native = sf::to_native(py::str(root));
    const tw::NativeString name = tw::fs::path(".gitignore").native();
    std::vector<tw::NativeString> found;
    {
        py::gil_scoped_release nogil;
        if (sf::is_dir(root_native)) {
            tw::walk(root_native, [&](const tw::NativeString &rel, size_t, const std::vector<tw::Entry> &entries,
                                      bool listed) {
                if (tw::holds(root_native, rel, entries, listed, name)) found.push_back(rel);
            });
        }
    }
    py::dict ignore_map;
    py::object load = M.attr("load_gitignore_spec_from_file");
    for (const tw::NativeString &rel : found) {
        py::str rel_text = sf::to_text(rel);
        py::object dir = rel.empty() ? root : root / rel_text;
        py::str key = rel.empty() ? py::str(".") : rel_text;
        py::str file = py::str(dir / py::str(".gitignore"));
        // One passed over is absent: its directory gets no rule set at all.
        int err = 0;
        if (passed_over(rule_file_kind(sf::to_native(file), err), file)) continue;
        ignore_map[key] = load(file);
    }
    py::list skip_specs;
    skip_specs.append(ignore_map);
    skip_specs.append(submodule_map);
    skip_specs.append(lfs_map);
    py::dict kw;
    kw["skip_specs"] = skip_specs;
    return M.attr("functools").attr("partial")(M.attr("_is_path_of_interest"), **kw);
}

}  // namespace

PYBIND11_MODULE(ignorerules, m) {
    M.bind(m, {"os", "io", "functools", "logging", "pathspec"}, {{"pathlib", {"Path"}}});
    m.attr("_logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    try {
        g_fast_backend_error = py::object(py::module_::import("re2").attr("error")).release().ptr();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    g_path_type = chat::import("pathlib:Path").release().ptr();
    g_posix_types[0] = chat::import("pathlib:PosixPath").release().ptr();
    g_posix_types[1] = chat::import("pathlib:PurePosixPath").release().ptr();
    g_rule_dirs = PyDict_New();
    if (!g_rule_dirs) throw py::error_already_set();

    const py::object path_t = m.attr("Path");
    const py::object ruleset_t = m.attr("pathspec").attr("GitIgnoreSpec");
    chat::def(m, "load_gitignore_spec_from_file", &load_gitignore_spec_from_file,
              {chat::arg("ignore_filepath", T::str()).exact()}, ruleset_t);
    chat::def(m, "load_submodule_spec_from_file", &load_submodule_spec_from_file,
              {chat::arg("modules_filepath", T::str()).exact()}, ruleset_t);
    chat::def(m, "load_gitlfs_spec_from_file", &load_gitlfs_spec_from_file,
              {chat::arg("attributes_filepath", T::str()).exact()}, ruleset_t);
    chat::def(m, "_is_path_of_interest", &_is_path_of_interest,
              {chat::arg("relpath", path_t), chat::arg("skip_specs", T::List(T::typing("Dict"))).exact()},
              T::bool_());
    chat::def(m, "git_file_of_interest_filter", &git_file_of_interest_filter,
              {chat::arg("repo_path", T::str()).exact()}, T::Callable({path_t}, T::bool_()));
}
