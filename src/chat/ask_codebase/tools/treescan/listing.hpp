// The files a search reads: every regular file below the root, in the
// recursive glob's order, listed without the GIL.
#pragma once

#include "treewalk.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace scan {

// Names only: a file's or directory's whole path is made when it is needed,
// so that what a listing holds grows with the names of the tree, not with the
// length of its paths.
struct ListedDir {
    chat::treewalk::NativeString name;  // empty for the root
    size_t parent;                      // its place in Listing::dirs; the root's is its own
};

struct Found {
    chat::treewalk::NativeString name;
    size_t dir;  // its directory's place in Listing::dirs
    bool link;
    bool hidden;  // some component begins with a full stop
};

struct Listing {
    chat::treewalk::Dir root;
    std::vector<ListedDir> dirs;
    std::vector<Found> files;
};

// The paths of a listing's files relative to the root, components joined by
// SEP, one at a time: each replaces the one before. Files of one directory
// in a row share the making of its path.
class Paths {
public:
    explicit Paths(const Listing &listing) : listing_(listing) {}
    const chat::treewalk::NativeString &of(const Found &file);

private:
    const Listing &listing_;
    size_t dir_ = SIZE_MAX;  // the directory whose path begins `path_`
    size_t dir_len_ = 0;
    chat::treewalk::NativeString path_;
    std::vector<size_t> way_;
};

// Without the GIL. With `skip_hidden`, nothing hidden is listed and no hidden
// directory entered: the native filter would refuse it all unseen.
void list_files(const chat::treewalk::fs::path &root, bool skip_hidden, Listing &out);

// The native filter's listing, begun on another thread before the rule
// factory runs, since that walks the tree too; taken only when the filter
// does turn out all native over the same real directory.
class EarlyListing {
public:
    explicit EarlyListing(py::handle dir_path);
    ~EarlyListing() { wait(); }
    EarlyListing(const EarlyListing &) = delete;
    EarlyListing &operator=(const EarlyListing &) = delete;

    // The listing, when it is of `real_root`.
    std::optional<Listing> take(const chat::treewalk::fs::path &real_root);

private:
    void wait();

    std::thread worker_;
    bool started_ = false;
    Listing listing_;
    std::exception_ptr error_;
};

}  // namespace scan
