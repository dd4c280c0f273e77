// Clean-up of path lists that a model proposed: repeats, missing files,
// paths written relative to the file being read.
#include "fastbind.hpp"

namespace {

chat::ModuleRef M;

py::list remove_duplicates(py::object items) {
    chat::check_list(items, "items");
    py::set seen;
    py::list out;
    for (auto item : items) {
        if (seen.contains(item)) continue;
        seen.add(item);
        out.append(item);
    }
    return out;
}

bool check_file_exists(py::object file_path, py::object root_path) {
    chat::check_str(file_path, "file_path");
    chat::check_str(root_path, "root_path");
    py::object ospath = M.attr("os").attr("path");
    py::object path = file_path;
    if (!ospath.attr("isabs")(file_path).cast<bool>()) path = ospath.attr("join")(root_path, file_path);
    return ospath.attr("isfile")(path).cast<bool>();
}

// The deep search hands this paths that a model wrote; only files whose real
// location lies inside the real root may pass, so nothing outside the
// repository is ever read and sent to the model service.
bool is_inside_root(py::handle file_path, py::handle root_path) {
    py::object ospath = M.attr("os").attr("path");
    py::object path = py::reinterpret_borrow<py::object>(file_path);
    if (!ospath.attr("isabs")(file_path).cast<bool>()) path = ospath.attr("join")(root_path, file_path);
    py::object real_root = ospath.attr("realpath")(root_path);
    py::object real_path = ospath.attr("realpath")(path);
    try {
        py::object common = ospath.attr("commonpath")(py::make_tuple(real_root, real_path));
        return common.equal(real_root);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError)) return false;  // different drives
        throw;
    }
}

py::list verify_file_list(py::object file_list, py::object root_path) {
    chat::check_list(file_list, "file_list");
    chat::check_str(root_path, "root_path");
    py::object unique = M.attr("remove_duplicates")(file_list);
    py::object exists = M.attr("check_file_exists");
    py::list out;
    // Walked through the iterator protocol, as a for loop walks it: each
    // member is held while it is checked, and a list changed meanwhile is
    // read as it now stands.
    for (auto member : unique) {
        if (!py::bool_(exists(member, root_path))) continue;
        if (!is_inside_root(member, root_path)) continue;
        out.append(member);
    }
    return out;
}

py::object resolve_relative_path(py::object file, py::object path) {
    chat::check_str(file, "file");
    chat::check_str(path, "path");
    // Compared as text, not as UTF-8: a path may carry lone surrogates.
    auto starts_with = [&](const char *prefix) {
        Py_ssize_t r = PyUnicode_Tailmatch(path.ptr(), py::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    if (starts_with("./") || starts_with("../")) {
        py::object ospath = M.attr("os").attr("path");
        py::object dir = ospath.attr("dirname")(file);
        return ospath.attr("normpath")(ospath.attr("join")(dir, path));
    }
    return path;
}

}  // namespace

PYBIND11_MODULE(pathroster, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    m.attr("os") = py::module_::import("os");
    // Plain function objects, so that they carry their names, signatures and
    // annotations as a def would.
    const std::string mod = m.attr("__name__").cast<std::string>();
    py::object str_t = py::reinterpret_borrow<py::object>((PyObject *)&PyUnicode_Type);
    py::object bool_t = py::reinterpret_borrow<py::object>((PyObject *)&PyBool_Type);
    py::object list_str = chat::typing_sub("List", str_t);
    auto fn = [&](const char *name, std::vector<chat::Param> params, py::object ret, chat::BoundCall impl) {
        m.attr(name) = chat::make_fast_function(mod, name, params, ret, nullptr, std::move(impl));
    };
    fn("remove_duplicates", {chat::param("items", list_str)}, list_str,
       [](chat::BoundArgs &a) -> py::object { return remove_duplicates(a[0]); });
    fn("check_file_exists", {chat::param("file_path", str_t), chat::param("root_path", str_t)}, bool_t,
       [](chat::BoundArgs &a) -> py::object { return py::bool_(check_file_exists(a[0], a[1])); });
    fn("verify_file_list", {chat::param("file_list", list_str), chat::param("root_path", str_t)}, list_str,
       [](chat::BoundArgs &a) -> py::object { return verify_file_list(a[0], a[1]); });
    fn("resolve_relative_path", {chat::param("file", str_t), chat::param("path", str_t)}, str_t,
       [](chat::BoundArgs &a) -> py::object { return resolve_relative_path(a[0], a[1]); });
}
