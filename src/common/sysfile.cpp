#include "sysfile.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chat::sysfile {

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Opened open_at(int dirfd, const char *name, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::openat(dirfd, name, flags, mode);
        if (fd >= 0) return Opened{Fd(fd), 0};
        if (errno != EINTR) return Opened{Fd(), errno};
    }
}

OsError::OsError(int err, NativeString path)
    : pybind11::builtin_exception(std::generic_category().message(err)), err(err), path(std::move(path)) {}

void OsError::set_error() const {
    PyObject *name = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!name) PyErr_Clear();
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    Py_XDECREF(name);
}

bool out_of_resources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM;
}

bool loses_entries(int err) {
    return out_of_resources(err) || err == ENAMETOOLONG;
}

Read read_open_file(Fd fd, std::string &out, int &err) {
    constexpr size_t CHUNK = 1 << 16;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Read::not_regular;
    // The size the file reports lets one read fill the buffer; files that
    // report none (/proc) are read in chunks. One byte more sees the end; a
    // huge size is not trusted with memory up front.
    const bool sized = st.st_size > 0;
    size_t want = sized ? std::min(static_cast<size_t>(st.st_size) + 1, size_t(1) << 26) : CHUNK;
    for (;;) {
        size_t old = out.size();
        out.resize(old + want);
        long long got = ::read(fd.get(), out.data() + old, want);
        if (got < 0) {
            out.resize(old);
            if (errno == EINTR) continue;
            err = errno;
            return Read::read_failed;
        }
        out.resize(old + static_cast<size_t>(got));
        // A regular file that reports its size ends at a short read.
        if (got == 0 || (sized && static_cast<size_t>(got) < want)) return Read::ok;
        want = CHUNK;
    }
}

Read read_regular_file(const fs::path &path, std::string &out, bool no_follow, int &err) {
    out.clear();
    err = 0;
    Opened f =
        open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0));
    if (!f.ok()) {
        err = f.err;
        return Read::open_failed;
    }
    return read_open_file(std::move(f.fd), out, err);
}

bool holds_nul(const fs::path &p) {
    return p.native().find(fs::path::value_type(0)) != NativeString::npos;
}

bool exists(const fs::path &path) {
    std::error_code ec;
    return !holds_nul(path) && fs::exists(path, ec);
}

bool is_dir(const fs::path &path) {
    std::error_code ec;
    return !holds_nul(path) && fs::is_directory(path, ec);
}

fs::path real_path(const fs::path &path) {
    std::error_code ec;
    if (holds_nul(path)) return {};
    fs::path out = fs::canonical(path, ec);
    return ec ? fs::path() : out;
}

bool lies_below(const fs::path &path, const fs::path &dir) {
    const NativeString &p = path.native(), &d = dir.native();
    if (p.empty() || d.empty() || p.size() <= d.size() || p.compare(0, d.size(), d) != 0) return false;
    return d.back() == SEP || p[d.size()] == SEP;  // the file-system root ends in its separator
}

fs::path to_native(pybind11::handle text) {
    PyObject *b = PyUnicode_EncodeFSDefault(text.ptr());
    if (!b) throw pybind11::error_already_set();
    pybind11::object owner = pybind11::reinterpret_steal<pybind11::object>(b);
    return fs::path(NativeString(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))));
}

pybind11::str to_text(const NativeString &native) {
    PyObject *o = PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
    if (!o) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(o);
}

}  // namespace chat::sysfile
