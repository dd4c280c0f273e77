// Directory walk in the order of the interpreter's recursive glob: a
// directory's whole listing comes before any of its subdirectories, which are
// then visited depth first in listing order; links to directories are listed
// but not entered, and a directory that cannot be listed is visited with no
// entries.
// The walk and the path tests touch no Python object, so callers may release
// the GIL around them.
#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace chat::treewalk {

namespace fs = std::filesystem;

// Path text in the system's own form: bytes.
using NativeString = fs::path::string_type;
constexpr fs::path::value_type SEP = fs::path::preferred_separator;

struct Entry {
    NativeString name;
    bool is_dir;      // a directory itself, not a link to one: the walk enters it
    bool is_regular;  // a regular file, links followed
    bool is_link;     // a symbolic link, whatever it points to
};

// `rel` is the directory relative to the root, components joined with SEP
// (empty for the root itself); `entries` is its listing, and `listed` says
// whether it could be listed at all.
using DirVisitor =
    std::function<void(const NativeString &rel, const std::vector<Entry> &entries, bool listed)>;

// Whether to walk into the subdirectory `entry` of `rel`; all of them when
// none is given.
using DirFilter = std::function<bool(const NativeString &rel, const Entry &entry)>;

// Trouble that says nothing about an entry but about the process or the
// platform's limits (no descriptor or memory left, a path too long to name):
// passing over the entry would lose it without a word, so the walk and the
// reads stop with this instead. It reaches the interpreter as OSError naming
// the path, from any module.
class Failure : public pybind11::builtin_exception {
public:
    Failure(int err, NativeString path);
    void set_error() const override;
    int err;
    NativeString path;
};

bool loses_entries(int err);

// A directory held open: the walk's directories and the files below it are
// opened relative to it, so that neither the length of their paths nor a link
// put in place of a directory on the way matters.
class Dir {
public:
    Dir() = default;
    // Links in `path` itself are followed. Fails with Failure only for
    // trouble that loses entries; otherwise is_open() tells.
    explicit Dir(const fs::path &path);
    Dir(Dir &&other) noexcept;
    Dir &operator=(Dir &&other) noexcept;
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    ~Dir();

    bool is_open() const { return fd_ >= 0; }
    const fs::path &path() const { return path_; }
    // Its real path (real_path); empty when that cannot be had.
    const fs::path &real() const { return real_; }
    int fd() const { return fd_; }

private:
    fs::path path_, real_;
    int fd_ = -1;
};

// `root` must name a directory. Each directory is opened below the root's
// descriptor (no step of the way a link), read whole and closed before any
// other is opened, so a walk holds at most three descriptors, the root's
// among them, however deep the tree. It throws Failure rather than pass over
// a directory it could not open for want of descriptors or memory.
void walk(const Dir &root, const DirVisitor &visit, const DirFilter &enter = {});
void walk(const fs::path &root, const DirVisitor &visit, const DirFilter &enter = {});

// Whether something named `name` exists in the directory `root`/`rel` that
// the walk just visited with `entries` (links followed), as a test of that
// path would answer: the listing spares the test where it already tells.
bool holds(const fs::path &root, const NativeString &rel, const std::vector<Entry> &entries, bool listed,
           const NativeString &name);

// `rel` joined with one more component.
NativeString child(const NativeString &rel, const NativeString &name);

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

// How reading a whole file ended; `err` of read_regular_file holds the errno
// of a failed open or read.
enum class Read { ok, not_regular, open_failed, read_failed };

// Reads the whole file at `path` into `out`. The file is opened without
// blocking and refused once open unless it is a regular file, so a pipe or a
// device found where a file was listed is never waited on. With `no_follow`, a
// link in the last component fails to open.
Read read_regular_file(const fs::path &path, std::string &out, bool no_follow, int &err);

// Reads the file that the walk of `root` listed at `rel` (a regular file, or
// a link to one when `link`) as read_regular_file does, opened so that no
// step of the way can leave the root's real directory: the directories on
// the way must still be directories and not links, and a link in the last
// step is followed only where it leads inside the root. A file that would be
// reached outside fails to open with EXDEV.
Read read_listed_file(const Dir &root, const NativeString &rel, bool link, std::string &out, int &err);

// For files read here and handed to the interpreter as text: drops the bytes
// that the interpreter's UTF-8 decoder with errors "ignore" drops (its strict
// acceptance: no overlongs, no surrogates, nothing above U+10FFFF).
void drop_undecodable_utf8(std::string &buf);

}  // namespace chat::treewalk
