// The files a search reads: every regular file below the root, in the
// recursive glob's order, listed without the GIL.
#pragma once

#include "treewalk.hpp"

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace scan {

struct Found {
    chat::treewalk::NativeString rel;  // relative to the root, components joined by SEP
    bool link;
    bool hidden;  // some component begins with a full stop
};

struct Listing {
    chat::treewalk::Dir root;
    std::vector<Found> files;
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
