// Clean-up of path lists that a model proposed: repeats, missing files,
// paths written relative to the file being read.
#include "chatcommon.hpp"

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
    py::list unique = M.attr("remove_duplicates")(file_list);
    py::object exists = M.attr("check_file_exists");
    py::list out;
    for (auto member : unique) {
        if (!exists(member, root_path).cast<bool>()) continue;
        if (!is_inside_root(member, root_path)) continue;
        out.append(member);
    }
    return out;
}

py::object resolve_relative_path(py::object file, py::object path) {
    chat::check_str(file, "file");
    chat::check_str(path, "path");
    std::string p = chat::utf8(path);
    if (p.rfind("./", 0) == 0 || p.rfind("../", 0) == 0) {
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
    m.def("remove_duplicates", &remove_duplicates, py::arg("items"));
    m.def("check_file_exists", &check_file_exists, py::arg("file_path"), py::arg("root_path"));
    m.def("verify_file_list", &verify_file_list, py::arg("file_list"), py::arg("root_path"));
    m.def("resolve_relative_path", &resolve_relative_path, py::arg("file"), py::arg("path"));
}
