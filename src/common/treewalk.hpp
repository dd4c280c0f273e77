// Directory walk in the order of the interpreter's recursive glob: a
// directory's whole listing comes before any of its subdirectories, which are
// then visited depth first in listing order; links to directories are listed
// but not entered, and a directory that cannot be listed is visited with no
// entries.
// Runs without touching Python objects, so callers may release the GIL.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace chat::treewalk {

struct Entry {
    std::string name;   // bytes as the file system gives them
    unsigned char type; // dirent d_type (DT_UNKNOWN when the file system does not say)
};

// `rel` is the directory relative to the root, components joined with '/'
// ("" for the root itself). `root` must name a directory.
using DirVisitor = std::function<void(const std::string &rel, const std::vector<Entry> &entries)>;

void walk(const std::string &root, const DirVisitor &visit);

// Root joined with a relative path ("" gives the root).
std::string join(const std::string &root, const std::string &rel);

// stat() with links followed: is it a regular file / does anything exist there.
bool is_regular_file(const std::string &path);
bool exists(const std::string &path);
bool is_dir(const std::string &path);

}  // namespace chat::treewalk
