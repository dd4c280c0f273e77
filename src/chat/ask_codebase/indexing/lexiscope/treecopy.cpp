#include "treecopy.hpp"

#include "module.hpp"

#include <utility>
#include <vector>

namespace lexiscope {

namespace {

// What the copy calls of the host, looked up once per copy.
struct Host {
    py::object scandir, fspath, makedirs, join, readlink, copy2, copystat, error;

    Host() {
        py::object os = M.attr("os"), shutil = M.attr("shutil");
        scandir = os.attr("scandir");
        fspath = os.attr("fspath");
        makedirs = os.attr("makedirs");
        join = os.attr("path").attr("join");
        readlink = os.attr("readlink");
        copy2 = shutil.attr("copy2");
        copystat = shutil.attr("copystat");
        error = shutil.attr("Error");
    }
};

// One directory under copy. `src` is what the copy of that directory was
// handed: the caller's path at the top, the directory's DirEntry below it
// (the recursive copy hands its entry down, and its copystat error names it).
struct Level {
    py::object src, dst;
    py::list entries;
    py::object ignored;
    size_t next = 0;
    py::list errors;
};

// The start of one directory's copy: listing, ignore callback, its copy.
Level start(const Host &h, py::object src, py::object dst, py::handle ignore) {
    if (PySys_Audit("shutil.copytree", "OO", src.ptr(), dst.ptr()) < 0) throw py::error_already_set();
    Level l;
    l.src = src;
    l.dst = dst;
    l.entries = chat::with_context(h.scandir(src), [](py::object it) { return py::list(it); });
    if (ignore.is_none()) {
        l.ignored = py::tuple();
    } else {
        py::list names;
        for (auto e : l.entries) names.append(e.attr("name"));
        l.ignored = ignore(h.fspath(src), names);
    }
    h.makedirs(dst, py::arg("exist_ok") = false);
    return l;
}

// How a directory's loop takes the error of one entry: shutil.Error (a
// nested copy's) adds its list, any other OSError one triple; false for
// anything else, which stops the copy.
bool gather(const Host &h, py::list &errors, py::error_already_set &e, py::handle srcname,
            py::handle dstname) {
    if (e.matches(h.error)) {
        errors.attr("extend")(e.value().attr("args")[py::int_(0)]);
        return true;
    }
    if (!e.matches(PyExc_OSError)) return false;
    errors.append(py::make_tuple(srcname, dstname, py::str(e.value())));
    return true;
}

}  // namespace

py::object copytree(py::object src, py::object dst, py::object ignore, const std::function<void()> &step) {
    const Host h;
    std::vector<Level> levels;
    levels.push_back(start(h, src, dst, ignore));
    for (;;) {
        Level &l = levels.back();
        if (l.next < static_cast<size_t>(py::len(l.entries))) {
            if (step) step();
            py::object entry = l.entries[l.next++];
            py::object name = entry.attr("name");
            const int skip = PySequence_Contains(l.ignored.ptr(), name.ptr());
            if (skip < 0) throw py::error_already_set();
            if (skip) continue;
            py::object srcname = h.join(l.src, name), dstname = h.join(l.dst, name);
            try {
                // links followed: a link is read (a failure is its error), then
                // copied as what it leads to
                if (chat::truthy(entry.attr("is_symlink")())) h.readlink(srcname);
                if (chat::truthy(entry.attr("is_dir")())) {
                    Level sub = start(h, entry, dstname, ignore);
                    levels.push_back(std::move(sub));  // `l` is not used past here
                    continue;
                }
                h.copy2(entry, dstname);
            } catch (py::error_already_set &e) {
                if (!gather(h, levels.back().errors, e, srcname, dstname)) throw;
            }
            continue;
        }
        try {
            h.copystat(l.src, l.dst);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            l.errors.append(py::make_tuple(l.src, l.dst, py::str(e.value())));
        }
        Level done = std::move(l);
        levels.pop_back();
        if (levels.empty()) {
            if (py::len(done.errors)) {
                PyErr_SetObject(h.error.ptr(), py::make_tuple(done.errors).ptr());
                throw py::error_already_set();
            }
            return dst;
        }
        // the nested copy's shutil.Error, taken by the directory above
        levels.back().errors.attr("extend")(done.errors);
    }
}

}  // namespace lexiscope
