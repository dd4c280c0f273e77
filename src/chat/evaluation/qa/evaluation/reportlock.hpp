// One writer per report.
//
// Every write replaces a report whole with the writer's own list of records,
// so two runs of one report would drop each other's. A run holds an advisory
// lock (flock) on a file beside its report, ".NAME.json.lock", from before
// its first write to its end; a run that finds it held stops before anything
// is spent. The report itself cannot carry the lock: each write puts a new
// file in its place. The kernel drops the lock with a holder that dies, so a
// lock file left by a killed run blocks nobody; the next holder removes it
// when it ends. flock belongs to the open file description: runs in threads
// of one process, each opening the file itself, exclude each other as well.
#pragma once

#include "module.hpp"
#include "sysfile.hpp"

#include <string>

namespace evaluation {

class ReportLock {
public:
    // Raises when another run holds the lock. Where the lock cannot be had
    // (something else in its place, a file that cannot be opened, a file
    // system that cannot lock), the run goes on unguarded with a warning.
    explicit ReportLock(py::handle json_path);
    ReportLock(const ReportLock &) = delete;
    ReportLock &operator=(const ReportLock &) = delete;
    ~ReportLock();

private:
    std::string name_;
    // Declared after the directory's: closed first, so the lock goes before
    // its directory handle.
    chat::sysfile::Fd dir_fd_;
    chat::sysfile::Fd fd_;
};

// Raises the refusal that a run of the report would raise now, where the
// lock is seen held; for a command that can tell the user before it asks on.
void refuse_if_report_busy(py::object json_path);

// What a resume read: the report's place and the file there then (none where
// the path names no place). A run into that report that finds another file
// there (another run has written it since) would put the older records back
// over the newer, and stops.
py::object report_identity(py::handle json_path);

}  // namespace evaluation
