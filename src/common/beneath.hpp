// Opening beneath the root of a walk, never through a link on the way: the
// kernel's resolve-beneath opening where it can be had, one step at a time
// otherwise; and the reading of the files a walk listed, each opened beneath
// the root, with the links among them followed only where they lead inside.
// Nothing here touches a Python object, so callers may release the GIL.
#pragma once

#include "treewalk.hpp"

#include <string>
#include <vector>

#include <fcntl.h>

namespace chat::treewalk {

// A step through a directory on the way: never a link, and no right to read
// the directory needed.
inline constexpr int STEP_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens `rel` (components joined by SEP, no "." or "..") below the directory
// `dirfd` with no step a link: in one call to the kernel's resolve-beneath
// opening where it can be had and the path is short enough, else in pieces
// that are, else one step at a time.
sysfile::Opened open_below(int dirfd, const NativeString &rel, int flags);

// Reads files that a walk of `root` listed, one after another, each opened
// beneath the root with no step of the way a link: the directories on the
// way must still be directories, and a link in the last step (`link`) is
// followed only where it leads inside the root's real directory; one that
// leads out, or whose way cannot be judged, fails to open with EXDEV. Past
// the first few levels the reader moves from each file's directory to the
// next one's, so files read in the walk's order cost what the tree holds at
// any depth; it holds at most three descriptors besides the root's.
class Reader {
public:
    explicit Reader(const Dir &root) : root_(root), at_(root) {}
    // As sysfile::read_regular_file, for the file `rel` below the root.
    sysfile::Read read(const NativeString &rel, bool link, std::string &out, int &err);

private:
    sysfile::Opened follow(const NativeString &rel, const char *name);
    sysfile::Opened follow_by_hand(const char *name);
    sysfile::Opened judge_outside(NativeString way, const std::vector<NativeString> &todo);

    const Dir &root_;
    Cursor at_;
};

}  // namespace chat::treewalk
