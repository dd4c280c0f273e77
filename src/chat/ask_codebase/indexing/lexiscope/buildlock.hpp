// Builders and searchers of one code index: the deadline that a caller's
// time-out sets, the lock that keeps builds and searches apart, and the mark
// of a finished build.
#pragma once

#include "module.hpp"
#include "sysfile.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace lexiscope {

// A caller's time-out as one deadline for its whole call: every wait for the
// lock, every build it leads to and every program run count against it.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(py::object timeout);

    bool bounded() const { return at_.has_value(); }
    const py::object &timeout() const { return timeout_; }
    Clock::time_point at() const { return *at_; }

    // Seconds left; 0 or less once it has passed.
    double left() const { return std::chrono::duration<double>(*at_ - Clock::now()).count(); }
    // Seconds left, or the time-out error naming `argv` once none are.
    double left_for(py::handle argv) const;
    // The same rounded up to whole seconds, for a callable put in place of
    // a runner, which takes its time-out as one.
    py::int_ whole_seconds_left(py::handle argv) const;

    // The runner's error for a program that ran out of the caller's time:
    // the command line it ran (or was to run) and the caller's time-out.
    [[noreturn]] void expire(py::handle argv) const;

private:
    py::object timeout_;
    std::optional<Clock::time_point> at_;
};

// An advisory lock (flock) on the repository directory itself: builders of
// its index hold it exclusively, from the removal of the old working
// directory to the end of the indexer's run; searches hold it shared, from
// their look at the build on disk to the end of the searcher's run. It
// outlives the working directory's removal, adds nothing to the tree, and
// the kernel drops it with a holder that dies. The indexer inherits the
// builder's descriptor, so a build holds the lock until both have ended: an
// indexer left behind by a builder that died still keeps the next builder
// out of the directory it writes to.
// flock belongs to the open file description, so two objects of one
// process, each with its own descriptor, exclude each other too. Within a
// deadline the wait ends with the runner's time-out error, naming the
// command line that `command` gives.
class RepoLock {
public:
    RepoLock(py::handle repo, bool exclusive, const Deadline &deadline,
             const std::function<py::list()> &command);
    RepoLock(const RepoLock &) = delete;
    RepoLock &operator=(const RepoLock &) = delete;
    ~RepoLock() { release(); }

    // The locked descriptor, or -1 when the lock could not be had.
    int fd() const { return fd_.get(); }
    void release();

private:
    chat::sysfile::Fd fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool exclusive_ = false;
};

// The text of the finished build's mark in `working_dir`, or none where the
// directory (not followed if a link) holds none.
std::optional<std::string> finished_build(py::handle working_dir);

// Marks the build in `working_dir` finished, with a text of its own, which
// it gives.
std::string mark_finished(py::handle working_dir);

// The mark's name in the working directory.
extern const char *const FINISHED_MARK;

}  // namespace lexiscope
