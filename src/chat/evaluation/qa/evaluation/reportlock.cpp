#include "reportlock.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace evaluation {

namespace sf = chat::sysfile;

namespace {

// Where a report's writes land: the directory that the write's temporary
// file goes to, the report's name in it, and the lock's; and the path itself.
struct ReportPlace {
    std::string dir;
    std::string name;
    std::string lock;
    std::string path;
};

// None where the path names no file that a write could make; the write
// itself then fails and names it.
std::optional<ReportPlace> report_place(py::handle json_path) {
    try {
        py::object ospath = M.used("os").attr("path");
        py::object name = ospath.attr("basename")(json_path);
        // Named as the report's temporary files are, shortened the same way
        // where the name is long.
        py::object stem = M.used("chat.util.misc").attr("temp_name_stem")(name);
        ReportPlace place;
        std::pair<py::object, std::string *> parts[] = {
            {ospath.attr("dirname")(ospath.attr("abspath")(json_path)), &place.dir},
            {name, &place.name},
            {chat::join_text({py::str("."), stem, py::str(".lock")}), &place.lock},
            {py::reinterpret_borrow<py::object>(json_path), &place.path}};
        for (auto &[text, out] : parts) {
            *out = sf::native_path(text);
            if (out->empty()) return std::nullopt;
        }
        return place;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

[[noreturn]] void refuse_busy(py::handle json_path) {
    chat::raise_object(py::handle(PyExc_RuntimeError)(
        chat::join_text({py::str("another run is writing the report "), json_path})));
}

struct Outcome {
    enum Kind { Held, Busy, Unguarded, OutOfResources } kind = Unguarded;
    int err = 0;
    bool occupied = false;
    const char *why = "";
};

// Removes the file named `name` in `dir` if it is still the one open at `fd`.
void remove_if_there(int dir, const std::string &name, int fd) {
    struct stat mine, there;
    if (::fstat(fd, &mine) == 0 && ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        sf::same_file(mine, there))
        ::unlinkat(dir, name.c_str(), 0);
}

// System calls only, without the interpreter; the lock once held goes to
// `fd_out`, with its directory's handle to `dir_out`.
Outcome take(const std::string &dir, const std::string &name, sf::Fd &dir_out, sf::Fd &fd_out) {
    Outcome out;
    // A handle that needs no right to read the directory, as the write
    // needs none.
    sf::Opened d = sf::open_at(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!d.ok()) {
        out.err = d.err;
        if (sf::out_of_resources(out.err)) out.kind = Outcome::OutOfResources;
        return out;
    }
    // A holder that ends removes the file between another's open and
    // lock; that other then tries the one there now. Runs that keep
    // starting and ending at this report all that time count as a writer.
    for (int round = 0; round < 64; ++round) {
        // Never a link followed, nor a pipe waited on. Made apart from
        // opened, so that a run knows the file it made: that one it
        // removes where it cannot lock it.
        const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        bool made = true;
        sf::Opened f = sf::open_at(d.fd.get(), name.c_str(), flags | O_CREAT | O_EXCL, 0644);
        if (!f.ok() && f.err == EEXIST) {
            made = false;
            f = sf::open_at(d.fd.get(), name.c_str(), flags);
            if (!f.ok() && f.err == ENOENT) continue;  // removed by a holder that ended
        }
        struct stat st;
        if (!f.ok()) {
            out.err = f.err;
            out.occupied = ::fstatat(d.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            out.why = std::strerror(out.err);
            if (sf::out_of_resources(out.err)) out.kind = Outcome::OutOfResources;
            return out;
        }
        if (::fstat(f.fd.get(), &st) != 0) st.st_mode = 0;
        if (!S_ISREG(st.st_mode)) {
            out.occupied = true;
            out.why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
            return out;
        }
        if ((out.err = sf::take_flock(f.fd.get(), LOCK_EX, {})) != 0) {
            if (out.err == EWOULDBLOCK) {
                out.kind = Outcome::Busy;
            } else {
                // A file system that cannot lock: the run goes on
                // unguarded and leaves no file of its own behind.
                if (made) remove_if_there(d.fd.get(), name, f.fd.get());
                out.occupied = true;
                out.why = std::strerror(out.err);
            }
            return out;
        }
        struct stat there;
        if (::fstatat(d.fd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            sf::same_file(st, there)) {
            fd_out = std::move(f.fd);
            dir_out = std::move(d.fd);
            out.kind = Outcome::Held;
            return out;
        }
    }
    out.kind = Outcome::Busy;
    return out;
}

}  // namespace

ReportLock::ReportLock(py::handle json_path) {
    auto place = report_place(json_path);
    if (!place) return;
    // As the write does: a report may go to a directory still to be made,
    // and two new runs of it must still meet.
    try {
        M.used("os").attr("makedirs")(py::bytes(place->dir), py::arg("exist_ok") = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    name_ = place->lock;
    Outcome got;
    {
        py::gil_scoped_release nogil;
        got = take(place->dir, name_, dir_fd_, fd_);
    }
    py::object path = py::reinterpret_borrow<py::object>(json_path);
    switch (got.kind) {
    case Outcome::Held:
        return;
    case Outcome::Busy:
        refuse_busy(path);
    case Outcome::OutOfResources:
        chat::raise_object(py::handle(PyExc_OSError)(got.err, std::strerror(got.err), path));
    case Outcome::Unguarded:
        // Something else occupies the lock's name, the lock file cannot
        // be opened, or the file system cannot lock: the run goes on
        // unguarded and says so.
        // Where nothing could be made there, the report's own write
        // fails next and names it.
        if (got.occupied)
            M.used("warnings")
                .attr("warn")(chat::join_text({py::str("the report "), path,
                                               py::str(" is written without a lock: "), py::str(got.why)}),
                              py::handle(PyExc_RuntimeWarning));
        return;
    }
}

ReportLock::~ReportLock() {
    // The lock file goes with the lock, if it is still the one locked.
    if (fd_.valid()) remove_if_there(dir_fd_.get(), name_, fd_.get());
}

namespace {

// Whether the kernel's list of file locks shows a flock on the report's lock
// file: a run writing the report. Looked up rather than tried, since a lock
// tried, even shared and for a moment, refuses a run that starts in that
// moment. False where the list cannot be read or does not show the lock under
// the numbers stat gives (a holder in another PID namespace, some file
// systems): the run's own lock decides then.
bool lock_listed(const ReportPlace &place) {
    sf::Opened d = sf::open_at(AT_FDCWD, place.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (!d.ok() || ::fstatat(d.fd.get(), place.lock.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return false;
    std::string text;
    int err = 0;
    if (sf::read_regular_file("/proc/locks", text, false, err) != sf::Read::ok) return false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5310731 0 EOF"; a waiter's
        // line has "->" before the kind.
        char kind[16];
        unsigned int maj = 0, min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %*d %x:%x:%llu", kind, &maj, &min, &ino) == 4 &&
            std::strcmp(kind, "FLOCK") == 0 && maj == major(st.st_dev) && min == minor(st.st_dev) &&
            ino == st.st_ino)
            return true;
    }
    return false;
}

}  // namespace

void refuse_if_report_busy(py::object json_path) {
    auto place = report_place(json_path);
    if (!place) return;
    bool held;
    {
        py::gil_scoped_release nogil;
        held = lock_listed(*place);
    }
    if (held) refuse_busy(json_path);
}

py::object report_identity(py::handle json_path) {
    auto place = report_place(json_path);
    if (!place) return py::none();
    struct stat d, f;
    int rd, rf;
    {
        py::gil_scoped_release nogil;
        rd = ::stat(place->dir.c_str(), &d);
        rf = rd == 0 ? ::stat(place->path.c_str(), &f) : -1;
    }
    if (rd != 0) return py::none();
    py::object file = py::none();
    if (rf == 0)
        file = py::make_tuple(f.st_dev, f.st_ino, f.st_size, f.st_mtim.tv_sec, f.st_mtim.tv_nsec);
    return py::make_tuple(py::make_tuple(d.st_dev, d.st_ino, py::bytes(place->name)), file);
}

}  // namespace evaluation
