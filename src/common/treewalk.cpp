#include "treewalk.hpp"

#include <system_error>

namespace chat::treewalk {

namespace {

// A path with a NUL character names nothing (the interpreter refuses it, and
// its path tests answer false); the system calls would cut it short instead.
bool names_nothing(const fs::path &p) { return p.native().find(fs::path::value_type(0)) != NativeString::npos; }

bool is_link(const fs::directory_entry &e) {
    std::error_code ec;
    return e.is_symlink(ec) && !ec;
}

// A directory entered by the walk: a directory itself, not a link to one.
bool is_real_dir(const fs::directory_entry &e) {
    std::error_code ec;
    if (e.is_symlink(ec) || ec) return false;
    return e.is_directory(ec);
}

void walk_dir(const NativeString &dir, const NativeString &rel, const DirVisitor &visit) {
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(fs::path(dir), ec);
    const bool listed = !ec;
    if (listed) {
        const fs::directory_iterator end;
        while (!ec && it != end) {
            const NativeString &full = it->path().native();
            std::error_code type_ec;
            // The listing's own file types answer these without a system
            // call, except for links and file systems that give no type.
            entries.push_back(Entry{full.substr(full.rfind(SEP) + 1), is_real_dir(*it),
                                    it->is_regular_file(type_ec), is_link(*it)});
            it.increment(ec);
        }
    }
    visit(rel, entries);  // reached even when it cannot be listed, as the glob reaches it
    if (!listed) return;
    for (const Entry &e : entries)
        if (e.is_dir) walk_dir(child(dir, e.name), child(rel, e.name), visit);
}

}  // namespace

NativeString child(const NativeString &rel, const NativeString &name) {
    if (rel.empty()) return name;
    NativeString out;
    out.reserve(rel.size() + 1 + name.size());
    out += rel;
    out += SEP;
    out += name;
    return out;
}

void walk(const fs::path &root, const DirVisitor &visit) { walk_dir(root.native(), NativeString(), visit); }

bool exists(const fs::path &path) {
    std::error_code ec;
    return !names_nothing(path) && fs::exists(path, ec);
}

bool is_dir(const fs::path &path) {
    std::error_code ec;
    return !names_nothing(path) && fs::is_directory(path, ec);
}

fs::path real_path(const fs::path &path) {
    std::error_code ec;
    if (names_nothing(path)) return {};
    fs::path out = fs::canonical(path, ec);
    return ec ? fs::path() : out;
}

bool lies_below(const fs::path &path, const fs::path &dir) {
    const NativeString &p = path.native(), &d = dir.native();
    if (p.empty() || d.empty() || p.size() <= d.size() || p.compare(0, d.size(), d) != 0) return false;
    return d.back() == SEP || p[d.size()] == SEP;  // the file-system root ends in its separator
}

fs::path to_native(pybind11::handle text) {
#ifdef _WIN32
    Py_ssize_t size = 0;
    wchar_t *w = PyUnicode_AsWideCharString(text.ptr(), &size);
    if (!w) throw pybind11::error_already_set();
    fs::path out(NativeString(w, static_cast<size_t>(size)));
    PyMem_Free(w);
    return out;
#else
    PyObject *b = PyUnicode_EncodeFSDefault(text.ptr());
    if (!b) throw pybind11::error_already_set();
    pybind11::object owner = pybind11::reinterpret_steal<pybind11::object>(b);
    return fs::path(NativeString(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))));
#endif
}

pybind11::str to_text(const NativeString &native) {
#ifdef _WIN32
    PyObject *o = PyUnicode_FromWideChar(native.data(), static_cast<Py_ssize_t>(native.size()));
#else
    PyObject *o = PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
#endif
    if (!o) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(o);
}

}  // namespace chat::treewalk
