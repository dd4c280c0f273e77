// Directory walk in the order of the interpreter's recursive glob: a
// directory's whole listing comes before any of its subdirectories, which are
// then visited depth first in listing order; links to directories are listed
// but not entered, and a directory that cannot be listed is visited with no
// entries. The cursor that goes from each directory to the next, and the
// removal of a tree at any depth. The reading of the files a walk listed is
// in beneath.hpp.
// The walk touches no Python object, so callers may release the GIL around it.
#pragma once

#include "sysfile.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace chat::treewalk {

namespace fs = std::filesystem;

using sysfile::NativeString;
using sysfile::SEP;

struct Entry {
    NativeString name;
    bool is_dir;      // a directory itself, not a link to one: the walk enters it
    bool is_regular;  // a regular file, links followed
    bool is_link;     // a symbolic link, whatever it points to
};

// `rel` is the directory relative to the root, components joined with SEP
// (empty for the root itself), `depth` its number of components; `entries`
// is its listing, and `listed` says whether it could be listed at all.
using DirVisitor = std::function<void(const NativeString &rel, size_t depth,
                                      const std::vector<Entry> &entries, bool listed)>;

// Whether to walk into the subdirectory `entry` of `rel`; all of them when
// none is given.
using DirFilter = std::function<bool(const NativeString &rel, const Entry &entry)>;

// The root of a walk, held open: its directories and the files below it are
// opened relative to it, so that neither the length of their paths nor a link
// put in place of a directory on the way matters.
class Dir {
public:
    Dir() = default;
    // Links in `path` itself are followed. Fails with OsError only for
    // trouble that loses entries; otherwise is_open() tells.
    explicit Dir(const fs::path &path);
    // `path` already open as `fd`.
    Dir(const fs::path &path, sysfile::Fd fd);

    bool is_open() const { return fd_.valid(); }
    const fs::path &path() const { return path_; }
    // Its real path (real_path); empty when that cannot be had.
    const fs::path &real() const { return real_; }
    int fd() const { return fd_.get(); }

private:
    fs::path path_, real_;
    sysfile::Fd fd_;
};

// A directory below the root held open, reached from the root one step at a
// time and never through a link. It goes down from a directory into one of
// its own, and up through "..", which must be the very directory it went
// down from; where it is not (something was moved meanwhile), the directory
// is opened anew beneath the root by its path. So a walk that moves it from
// each directory to the next costs what the tree holds at any depth, and it
// holds one descriptor (two while it moves), the root's aside.
// Its calls give 0, or the errno of a directory that could not be reached;
// it then stays where it was, or, when it cannot be placed at all, fails with
// that errno until it goes up.
class Cursor {
public:
    using View = std::basic_string_view<NativeString::value_type>;

    explicit Cursor(const Dir &root) : root_(&root) {}

    // Levels below the root; 0 at the root itself.
    size_t depth() const { return way_.size(); }
    // The directory it stands in (the root's descriptor at the root).
    int fd() const { return way_.empty() ? root_->fd() : fd_.get(); }

    int up_to(size_t depth);
    // Into the subdirectory `name`, opened with `flags` (O_RDONLY to list
    // it, O_PATH to pass through).
    int down(const NativeString &name, int flags);
    // To the directory `dir` below the root (components joined by SEP, empty
    // for the root), up to where the two ways part and down from there.
    int go(View dir);
    // Into the subdirectory `name` of where it stands, already open as `dir`.
    int enter(const NativeString &name, sysfile::Fd dir);

    // Device and inode of the directory at `level` (1 to depth()).
    dev_t dev(size_t level) const { return way_[level - 1].dev; }
    ino_t ino(size_t level) const { return way_[level - 1].ino; }

private:
    struct Level {
        NativeString name;
        dev_t dev;
        ino_t ino;
    };
    int place();
    NativeString rel() const;

    const Dir *root_;
    sysfile::Fd fd_;
    std::vector<Level> way_;
    bool placed_ = true;  // fd_ is the directory at the end of way_
    int lost_ = 0;        // why it could not be placed there
};

// Each directory is opened from its parent, where the walk's cursor stands,
// and listed whole; the cursor goes into it when it has subdirectories and
// stays there until they have been walked. So a walk holds at most three
// descriptors, the root's among them, and costs what the tree holds, however
// deep. It throws OsError rather than pass over a directory it could not open
// or list for want of descriptors or memory.
void walk(const Dir &root, const DirVisitor &visit, const DirFilter &enter = {});
void walk(const fs::path &root, const DirVisitor &visit, const DirFilter &enter = {});

// Removes the directory `path` and everything below it, as the interpreter's
// shutil.rmtree does with no error handler: links inside are removed, never
// followed, a link given as `path` itself is refused, and the first entry
// that cannot be removed fails the removal with OsError naming it. Each
// directory is listed once and entered from its parent through a cursor, so
// it holds at most four descriptors and costs what the tree holds, however
// deep (the interpreter's recursion stops at its recursion limit).
void remove_tree(const fs::path &path);

// Whether something named `name` exists in the directory `root`/`rel` that
// the walk just visited with `entries` (links followed), as a test of that
// path would answer: the listing spares the test where it already tells.
bool holds(const fs::path &root, const NativeString &rel, const std::vector<Entry> &entries, bool listed,
           const NativeString &name);

// `rel` joined with one more component.
NativeString child(const NativeString &rel, const NativeString &name);

}  // namespace chat::treewalk
