#include "buildlock.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace lexiscope {

namespace sf = chat::sysfile;

// ---------------------------------------------------------------------------
// Deadline
// ---------------------------------------------------------------------------

Deadline::Deadline(py::object timeout) : timeout_(std::move(timeout)) {
    if (timeout_.is_none()) return;
    constexpr double LONGEST = 1e9;  // seconds: thirty years
    double secs = PyLong_AsDouble(timeout_.ptr());
    if (secs == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // beyond a float: no end in sight
        secs = LONGEST;
    }
    at_ = Clock::now() +
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(secs, LONGEST)));
}

double Deadline::left_for(py::handle argv) const {
    const double secs = left();
    if (secs <= 0) expire(argv);
    return secs;
}

py::int_ Deadline::whole_seconds_left(py::handle argv) const {
    return py::int_(static_cast<long long>(std::ceil(left_for(argv))));
}

void Deadline::expire(py::handle argv) const {
    py::object err = M.used("subprocess").attr("TimeoutExpired")(argv, timeout_);
    chat::raise_object(err);
}

// ---------------------------------------------------------------------------
// The lock
// ---------------------------------------------------------------------------

namespace {

// The repositories this thread holds locked: a build or search of the same
// index nested inside one (from a file filter, a log handler) would wait on
// its own thread for ever, and fails instead.
struct HeldLock {
    dev_t dev;
    ino_t ino;
    bool exclusive;
};
thread_local std::vector<HeldLock> held_by_thread;

// A file system without locks: the index is used unguarded, and the caller
// is told as for the report lock.
void unguarded(const std::string &path, const char *why) {
    M.used("warnings").attr("warn")(
        chat::join_text({py::str("code index used without a lock on "), sf::to_text(path), py::str(": "),
                         py::str(why)}),
        py::handle(PyExc_RuntimeWarning));
}

}  // namespace

RepoLock::RepoLock(py::handle repo, bool exclusive, const Deadline &deadline,
                   const std::function<py::list()> &command) {
    const std::string path = sf::native_path(repo);
    if (path.empty()) return;
    sf::Opened dir = sf::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir.ok()) {
        // No such directory: the operation itself fails and says so.
        if (dir.err == ENOENT || dir.err == ENOTDIR) return;
        if (sf::out_of_resources(dir.err)) throw sf::OsError(dir.err, path);
        unguarded(path, std::strerror(dir.err));
        return;
    }
    struct stat st;
    if (::fstat(dir.fd.get(), &st) != 0) throw sf::OsError(errno, path);
    for (const HeldLock &h : held_by_thread)
        if (sf::same_file(st, h.dev, h.ino) && (h.exclusive || exclusive))
            chat::raise_error(PyExc_RuntimeError,
                              "the code index of this repository is already being built or searched "
                              "in this thread: " + std::string(py::str(sf::to_text(path))));

    sf::LockWait wait{deadline.bounded() ? sf::LockWait::until : sf::LockWait::forever};
    if (deadline.bounded()) wait.at = deadline.at();
    int err;
    {
        py::gil_scoped_release nogil;
        err = sf::take_flock(dir.fd.get(), exclusive ? LOCK_EX : LOCK_SH, wait, [] {
            py::gil_scoped_acquire gil;
            return PyErr_CheckSignals() != 0;
        });
    }
    if (err == EINTR) throw py::error_already_set();  // the signal's own error
    if (err == ETIMEDOUT) deadline.expire(command());
    if (err) {
        unguarded(path, std::strerror(err));
        return;
    }
    fd_ = std::move(dir.fd);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    exclusive_ = exclusive;
    held_by_thread.push_back({dev_, ino_, exclusive});
}

void RepoLock::release() {
    if (!fd_.valid()) return;
    fd_.reset();
    for (auto it = held_by_thread.end(); it != held_by_thread.begin();) {
        --it;
        if (it->dev == dev_ && it->ino == ino_ && it->exclusive == exclusive_) {
            held_by_thread.erase(it);
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// The finished mark
// ---------------------------------------------------------------------------

// Written in the working directory only once the indexer has succeeded, so
// that a build that was killed, failed or cut short is never taken as sound.
// Each build writes a text of its own: a builder that waited can tell
// whether another build finished meanwhile, and an object whether the
// finished build it searches is still the one it looked at.
const char *const FINISHED_MARK = ".built";

std::optional<std::string> finished_build(py::handle working_dir) {
    const std::string dir = sf::native_path(working_dir);
    if (dir.empty()) return std::nullopt;
    py::gil_scoped_release nogil;
    sf::Opened d = sf::open_at(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!d.ok()) return std::nullopt;
    // never a pipe to wait on, nor a link to follow, nor more than a mark holds
    sf::Opened f = sf::open_at(d.fd.get(), FINISHED_MARK, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!f.ok()) return std::nullopt;
    std::string text;
    int err = 0;
    if (sf::read_open_file(std::move(f.fd), text, err, 256) != sf::Read::ok) return std::nullopt;
    return text;
}

std::string mark_finished(py::handle working_dir) {
    std::random_device rd;
    std::string text = std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + " " +
                       std::to_string(rd()) + std::to_string(rd()) + "\n";
    const std::string dir = sf::native_path(working_dir);
    if (dir.empty()) return text;
    int err;
    {
        py::gil_scoped_release nogil;
        sf::Opened d = sf::open_at(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        err = d.ok() ? sf::replace_file(d.fd.get(), FINISHED_MARK, text) : d.err;
    }
    if (err) throw sf::OsError(err, dir + "/" + FINISHED_MARK);
    return text;
}

}  // namespace lexiscope
