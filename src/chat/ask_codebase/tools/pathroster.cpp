// Clean-up of path lists that a model proposed: repeats, missing files,
// paths written relative to the file being read.
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

py::object remove_duplicates(py::object items) {
    py::set seen;
    py::list out;
    for (auto item : items) {
        if (seen.contains(item)) continue;
        seen.add(item);
        out.append(item);
    }
    return out;
}

py::object check_file_exists(py::object file_path, py::object root_path) {
    py::object ospath = M.attr("os").attr("path");
    py::object path = file_path;
    if (!chat::truthy(ospath.attr("isabs")(file_path))) path = ospath.attr("join")(root_path, file_path);
    return py::bool_(chat::truthy(ospath.attr("isfile")(path)));
}

py::object verify_file_list(py::object file_list, py::object root_path) {
    py::object unique = M.attr("remove_duplicates")(file_list);
    py::object exists = M.attr("check_file_exists");
    py::list out;
    // Walked through the iterator protocol, as a for loop walks it: each
    // member is held while it is checked, and a list changed meanwhile is
    // read as it now stands.
    for (auto member : unique) {
        if (!chat::truthy(exists(member, root_path))) continue;
        // The deep search hands this paths that a model wrote; only files
        // whose real location lies inside the real root may pass, so nothing
        // outside the repository is ever read and sent to the model service.
        if (!chat::inside_root(member, root_path, M.attr("os").attr("path"))) continue;
        out.append(member);
    }
    return out;
}

py::object resolve_relative_path(py::object file, py::object path) {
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
    M.bind(m, {"os"});
    const py::object list_str = T::List(T::str());
    chat::def(m, "remove_duplicates", &remove_duplicates, {chat::arg("items", list_str).exact()}, list_str);
    chat::def(m, "check_file_exists", &check_file_exists,
              {chat::arg("file_path", T::str()).exact(), chat::arg("root_path", T::str()).exact()},
              T::bool_());
    chat::def(m, "verify_file_list", &verify_file_list,
              {chat::arg("file_list", list_str).exact(), chat::arg("root_path", T::str()).exact()}, list_str);
    chat::def(m, "resolve_relative_path", &resolve_relative_path,
              {chat::arg("file", T::str()).exact(), chat::arg("path", T::str()).exact()}, T::str());
}
