// The rule files of a Git working copy (.gitignore at any depth, the root
// .gitmodules and .gitattributes) as one predicate over relative paths.
#include "callargs.hpp"
#include "chatcommon.hpp"
#include "fastbind.hpp"
#include "treewalk.hpp"
#include "ustr.hpp"

#include <vector>

namespace {

chat::ModuleRef M;

// The file's lines, each stripped; nothing when no file is there. Bytes that
// the default encoding cannot decode are replaced: git accepts such files, and
// one of them must not break every search of the repository.
std::vector<py::str> read_stripped_lines(py::handle path) {
    std::vector<py::str> lines;
    if (!M.attr("os").attr("path").attr("exists")(path).cast<bool>()) return lines;
    py::object text = chat::with_closing(M.attr("io").attr("open")(path, "r", py::arg("errors") = "replace"),
                                         [](py::object f) { return f.attr("read")(); });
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

py::object build_spec(const py::list &lines) {
    return M.attr("pathspec").attr("GitIgnoreSpec").attr("from_lines")(lines);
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
    chat::check_str(ignore_filepath, "ignore_filepath");
    py::list patterns;
    patterns.append(".git/");
    for (const py::str &line : read_stripped_lines(ignore_filepath)) {
        if (PyUnicode_GET_LENGTH(line.ptr()) == 0 || starts_with(line, "#")) continue;
        patterns.append(line);
    }
    return build_spec(patterns);
}

py::object load_submodule_spec_from_file(py::object modules_filepath) {
    chat::check_str(modules_filepath, "modules_filepath");
    py::list patterns;
    for (const py::str &line : read_stripped_lines(modules_filepath)) {
        Py_ssize_t n = 0;
        if (starts_with(line, "path = ", &n))
            patterns.append(chat::substr(line, n, PyUnicode_GET_LENGTH(line.ptr())));
    }
    return build_spec(patterns);
}

py::object load_gitlfs_spec_from_file(py::object attributes_filepath) {
    chat::check_str(attributes_filepath, "attributes_filepath");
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

bool is_path_of_interest(py::object relpath, py::object skip_specs) {
    chat::check_list(skip_specs, "skip_specs");
    py::object Path = M.attr("Path");
    py::str dot(".");
    for (auto rule_map : skip_specs) {
        for (auto item : rule_map.attr("items")()) {
            std::vector<py::object> pair = chat::unpack_exact(item, 2);
            py::object prefix = pair[0];
            py::object base = prefix.equal(dot) ? Path("") : Path(prefix + py::str("/"));
            py::object rest;
            try {
                rest = relpath.attr("relative_to")(base);
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_ValueError)) continue;
                throw;
            }
            if (py::bool_(pair[1].attr("match_file")(py::str(rest)))) return false;
        }
    }
    return true;
}

py::object git_file_of_interest_filter(py::object repo_path) {
    chat::check_str(repo_path, "repo_path");
    py::object root = M.attr("Path")(repo_path);
    py::dict submodule_map, lfs_map;
    submodule_map["."] = M.attr("load_submodule_spec_from_file")(py::str(root / py::str(".gitmodules")));
    lfs_map["."] = M.attr("load_gitlfs_spec_from_file")(py::str(root / py::str(".gitattributes")));

    // Every .gitignore at any depth, in the recursive glob's order (hidden,
    // ignored and VCS directories included), collected before any is read.
    namespace tw = chat::treewalk;
    tw::fs::path root_native = tw::to_native(py::str(root));
    const tw::NativeString name = tw::fs::path(".gitignore").native();
    std::vector<tw::NativeString> found;
    {
        py::gil_scoped_release nogil;
        if (tw::is_dir(root_native)) {
            tw::walk(root_native, [&](const tw::NativeString &rel, const std::vector<tw::Entry> &) {
                if (tw::exists(root_native / tw::child(rel, name))) found.push_back(rel);
            });
        }
    }
    py::dict ignore_map;
    py::object load = M.attr("load_gitignore_spec_from_file");
    for (const tw::NativeString &rel : found) {
        py::str rel_text = tw::to_text(rel);
        py::object dir = rel.empty() ? root : root / rel_text;
        py::str key = rel.empty() ? py::str(".") : rel_text;
        ignore_map[key] = load(py::str(dir / py::str(".gitignore")));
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
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    m.attr("os") = py::module_::import("os");
    m.attr("io") = py::module_::import("io");
    m.attr("functools") = py::module_::import("functools");
    m.attr("pathspec") = py::module_::import("pathspec");
    m.attr("Path") = chat::import("pathlib:Path");

    // Plain function objects, so that they carry their names, signatures and
    // annotations as a def would.
    const std::string mod = m.attr("__name__").cast<std::string>();
    py::object str_t = py::reinterpret_borrow<py::object>((PyObject *)&PyUnicode_Type);
    py::object bool_t = py::reinterpret_borrow<py::object>((PyObject *)&PyBool_Type);
    py::object path_t = m.attr("Path");
    py::object ruleset_t = m.attr("pathspec").attr("GitIgnoreSpec");
    py::list path_args;
    path_args.append(path_t);
    auto fn = [&](const char *name, std::vector<chat::Param> params, py::object ret, chat::BoundCall impl) {
        m.attr(name) = chat::make_fast_function(mod, name, params, ret, nullptr, std::move(impl));
    };
    fn("load_gitignore_spec_from_file", {chat::param("ignore_filepath", str_t)}, ruleset_t,
       [](chat::BoundArgs &a) -> py::object { return load_gitignore_spec_from_file(a[0]); });
    fn("load_submodule_spec_from_file", {chat::param("modules_filepath", str_t)}, ruleset_t,
       [](chat::BoundArgs &a) -> py::object { return load_submodule_spec_from_file(a[0]); });
    fn("load_gitlfs_spec_from_file", {chat::param("attributes_filepath", str_t)}, ruleset_t,
       [](chat::BoundArgs &a) -> py::object { return load_gitlfs_spec_from_file(a[0]); });
    fn("_is_path_of_interest",
       {chat::param("relpath", path_t), chat::param("skip_specs", chat::typing_sub("List", chat::typing_attr("Dict")))},
       bool_t, [](chat::BoundArgs &a) -> py::object { return py::bool_(is_path_of_interest(a[0], a[1])); });
    fn("git_file_of_interest_filter", {chat::param("repo_path", str_t)},
       chat::typing_sub("Callable", py::make_tuple(path_args, bool_t)),
       [](chat::BoundArgs &a) -> py::object { return git_file_of_interest_filter(a[0]); });
}
