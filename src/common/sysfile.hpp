// The system side of files, shared by the directory walk, the code index and
// the evaluation's report lock: descriptors owned by one object, the OS error
// raised with its file name, the errors that would lose entries, whole-file
// reads and writes, the same-file test, advisory locks, and the conversions
// between the interpreter's path text and the system's bytes. Nothing here
// but the conversions and the error's raising touches a Python object, so
// callers may release the GIL around the rest.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

namespace chat::sysfile {

namespace fs = std::filesystem;

// Path text in the system's own form: bytes.
using NativeString = fs::path::string_type;
constexpr fs::path::value_type SEP = fs::path::preferred_separator;

// A descriptor closed by its one owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// What an open gave: a descriptor, or the errno of its failure.
struct Opened {
    Fd fd;
    int err = 0;
    bool ok() const { return fd.valid(); }
};

// openat(2), again when a signal interrupts it.
Opened open_at(int dirfd, const char *name, int flags, mode_t mode = 0);

// Trouble that says nothing about an entry but about the process or the
// platform's limits (no descriptor or memory left, a path too long to name):
// passing over the entry would lose it without a word, so walks and reads
// stop with this instead. It reaches the interpreter as OSError naming the
// path, from any module.
class OsError : public pybind11::builtin_exception {
public:
    OsError(int err, NativeString path);
    void set_error() const override;
    int err;
    NativeString path;
};

// Whether an errno is such trouble.
bool loses_entries(int err);

// Whether an errno says the process ran out of descriptors or memory: the
// part of that trouble that no path of any length escapes.
bool out_of_resources(int err);

// How reading a whole file ended; `err` of the readers holds the errno of a
// failed open or read.
enum class Read { ok, not_regular, open_failed, read_failed };

// Reads the whole file open at `fd` into `out` (its first `limit` bytes at
// most), unless it is not a regular file; the descriptor is closed either way.
Read read_open_file(Fd fd, std::string &out, int &err, size_t limit = SIZE_MAX);

// Reads the whole file at `path` into `out`. The file is opened without
// blocking and refused once open unless it is a regular file, so a pipe or a
// device found where a file was listed is never waited on. With `no_follow`, a
// link in the last component fails to open.
Read read_regular_file(const fs::path &path, std::string &out, bool no_follow, int &err);

// Writes `text` whole as the file `name` of the directory open at `dirfd`:
// first to `name` followed by ".tmp", then renamed over `name`, so that no
// reader sees part of it and a kill part way leaves nothing by that name.
// Links are never followed. Gives 0 or the errno.
int replace_file(int dirfd, const std::string &name, std::string_view text, mode_t mode = 0644);

// Whether a look saw the file of that device and inode, or two looks one file.
inline bool same_file(const struct stat &st, dev_t dev, ino_t ino) {
    return st.st_dev == dev && st.st_ino == ino;
}
inline bool same_file(const struct stat &a, const struct stat &b) {
    return same_file(a, b.st_dev, b.st_ino);
}

// How long taking a lock may wait: not at all, without end, or until a time.
struct LockWait {
    enum Kind { none, forever, until } kind = none;
    std::chrono::steady_clock::time_point at{};
};

// flock(2) of `fd` with `op` (LOCK_SH or LOCK_EX), waited for as `wait` says.
// flock itself waits without end, so a wait until a time tries again and
// again with short pauses. `stop`, when given, is asked after a signal
// breaks the wait and after each pause whether to give up; it may take the
// interpreter's lock to look for a signal, so call this without it. Gives 0
// once held, EWOULDBLOCK where another holds it and no wait was wanted,
// ETIMEDOUT where the time passed, EINTR where `stop` gave up, or flock's own
// errno (a file system that cannot lock).
int take_flock(int fd, int op, const LockWait &wait, const std::function<bool()> &stop = {});

// A path with a NUL character names nothing (the interpreter refuses it, and
// its path tests answer false); the system calls would cut it short instead.
bool holds_nul(const fs::path &p);

// Links followed, any failure answers false: does anything exist there / is
// it a directory.
bool exists(const fs::path &path);
bool is_dir(const fs::path &path);

// The path with every link resolved (the interpreter's os.path.realpath in
// strict mode); empty when that fails.
fs::path real_path(const fs::path &path);

// Whether `path` lies strictly below the directory `dir`, both in real form
// (no links, no "." or ".." steps). False when either is empty.
bool lies_below(const fs::path &path, const fs::path &dir);

// Conversions to and from the interpreter's path text (its file-system
// encoding with surrogate escapes, as os.fsencode and os.fsdecode).
fs::path to_native(pybind11::handle text);
pybind11::str to_text(const NativeString &native);
// As to_native, but empty where the text cannot be encoded (the error is
// cleared) or the result holds a NUL: either names nothing.
NativeString to_native_or_empty(pybind11::handle text);

// The bytes the system takes for a path object (os.fspath's text encoded as
// above, or its bytes as they are); empty where they hold a NUL, which names
// nothing and which the caller's own operations then refuse.
NativeString native_path(pybind11::handle path);

// The path with every link resolved, as text where it is given as text: the
// native resolution where the path exists (without the GIL), the
// interpreter's os.path.realpath (`ospath`) otherwise, which also resolves
// what does not exist.
pybind11::object real_path_of(pybind11::handle path, pybind11::handle ospath);

}  // namespace chat::sysfile
