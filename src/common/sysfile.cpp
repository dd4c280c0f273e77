/*
 * Implements descriptor ownership, opens retried on EINTR, an errno-carrying OsError raised as
 * OSError with its path, bounded whole-file reads, temp-then-rename writes, polling flock waits,
 * NUL-aware path tests and file-system-encoding conversions. Readers and writers report through
 * Read codes or errno values rather than throwing; only the conversions, real_path_of and
 * OsError::set_error touch Python objects.
 */
#include "sysfile.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chat::sysfile {

// Closes any descriptor held before taking the new one; the default -1 just closes, which the
// destructor and move assignment rely on.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Opened open_at(int dirfd, const char *name, int flags, mode_t mode) {
    for (;;) {
        // Retries only on EINTR; any other failure comes back as its errno with an invalid Fd, so
        // ok() is false.
        const int fd = ::openat(dirfd, name, flags, mode);
        if (fd >= 0) return Opened{Fd(fd), 0};
        if (errno != EINTR) return Opened{Fd(), errno};
    }
}

OsError::OsError(int err, NativeString path)
    : pybind11::builtin_exception(std::generic_category().message(err)), err(err), path(std::move(path)) {}

void OsError::set_error() const {
    // A path the file-system encoding cannot decode leaves name null; that error is cleared and
    // OSError is raised without a file name.
    PyObject *name = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!name) PyErr_Clear();
    // PyErr_SetFromErrnoWithFilenameObject reads errno, so the stored err is put back first; the
    // decode above may have changed it.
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

Read read_open_file(Fd fd, std::string &out, int &err, size_t limit) {
    constexpr size_t CHUNK = 1 << 16;
    struct stat st;
    // fd is owned by value, so the descriptor closes on every return, this one included.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Read::not_regular;
    // The size the file reports lets one read fill the buffer; files that
    // report none (/proc) are read in chunks. One byte more sees the end; a
    // huge size is not trusted with memory up front.
    const bool sized = st.st_size > 0;
    // A 1000-byte file gives want 1001, so a complete read returns 1000 < 1001 and ends after one
    // call; the first read is capped at 64 MiB.
    size_t want = sized ? std::min(static_cast<size_t>(st.st_size) + 1, size_t(1) << 26) : CHUNK;
    const size_t start = out.size();
    for (;;) {
        // Counts only bytes added by this call, since out may already hold data. With limit 10
        // that file reads 10, then want becomes 0 and the read ends ok.
        want = std::min(want, limit - (out.size() - start));
        if (want == 0) return Read::ok;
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

int replace_file(int dirfd, const std::string &name, std::string_view text, mode_t mode) {
    // The temporary name sits in the same directory, so renameat stays within one file system and
    // replaces name in one step.
    const std::string tmp = name + ".tmp";
    Opened f = open_at(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (!f.ok()) return f.err;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(f.fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write would loop forever, so it is reported as EIO.
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    // A close that fails may have lost what was written.
    if (::close(f.fd.release()) != 0 && errno != EINTR) return errno;
    return ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) == 0 ? 0 : errno;
}

int take_flock(int fd, int op, const LockWait &wait, const std::function<bool()> &stop) {
    using Clock = std::chrono::steady_clock;
    const bool blocking = wait.kind == LockWait::forever;
    auto pause = std::chrono::microseconds(500);
    for (;;) {
        if (::flock(fd, op | (blocking ? 0 : LOCK_NB)) == 0) return 0;
        const int err = errno;
        if (err == EINTR) {
            if (stop && stop()) return EINTR;
            continue;
        }
        // With kind none a held lock gives EWOULDBLOCK at once; errors other than contention
        // return whatever the kind.
        if (err != EWOULDBLOCK || wait.kind == LockWait::none) return err;
        const auto left = wait.at - Clock::now();
        if (left <= Clock::duration::zero()) return ETIMEDOUT;
        // Short pauses at first, so that a lock given up at once is soon
        // had; longer ones for a long wait, so that it costs next to nothing.
        const auto nap = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::min<Clock::duration>(pause, left));
        struct timespec ts{static_cast<time_t>(nap.count() / 1000000000),
                           static_cast<long>(nap.count() % 1000000000)};
        ::nanosleep(&ts, nullptr);  // a signal ends it early
        if (stop && stop()) return EINTR;
        // Pauses run 0.5, 1, 2, 4, 8, 16, 32 ms and then stay at 50 ms, each cut to the time left.
        pause = std::min(pause * 2, std::chrono::microseconds(50000));
    }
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
    // With dir "/a", "/ab" fails at p[2] == 'b' while "/a/b" passes; with dir "/", d.back() is the
    // separator, so "/x" passes.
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

NativeString to_native_or_empty(pybind11::handle text) {
    PyObject *b = PyUnicode_EncodeFSDefault(text.ptr());
    if (!b) {
        PyErr_Clear();
        return {};
    }
    pybind11::object owner = pybind11::reinterpret_steal<pybind11::object>(b);
    NativeString out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    if (out.find('\0') != NativeString::npos) out.clear();
    return out;
}

NativeString native_path(pybind11::handle path) {
    PyObject *fs = PyOS_FSPath(path.ptr());
    if (!fs) throw pybind11::error_already_set();
    pybind11::object owner = pybind11::reinterpret_steal<pybind11::object>(fs);
    NativeString out = PyBytes_Check(fs)
                           ? NativeString(PyBytes_AS_STRING(fs), static_cast<size_t>(PyBytes_GET_SIZE(fs)))
                           : to_native(fs).native();
    if (out.find('\0') != NativeString::npos) out.clear();
    return out;
}

pybind11::object real_path_of(pybind11::handle path, pybind11::handle ospath) {
    PyObject *fs = PyOS_FSPath(path.ptr());
    if (!fs) throw pybind11::error_already_set();
    pybind11::object text = pybind11::reinterpret_steal<pybind11::object>(fs);
    // Only text paths are resolved natively, so the result is text; bytes paths, and text that
    // fails to resolve, go to os.path.realpath.
    if (PyUnicode_Check(fs)) {
        fs::path native = to_native(text), resolved;
        {
            // canonical touches no Python object, so other threads may run while it walks links.
            pybind11::gil_scoped_release nogil;
            resolved = real_path(native);
        }
        if (!resolved.empty()) return to_text(resolved.native());
    }
    return ospath.attr("realpath")(path);
}

}  // namespace chat::sysfile
