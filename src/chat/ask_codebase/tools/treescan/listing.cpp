#include "listing.hpp"

#include "filefilter.hpp"

#include <system_error>

namespace scan {

namespace tw = chat::treewalk;
namespace sf = chat::sysfile;

void list_files(const tw::fs::path &root, bool skip_hidden, Listing &out) {
    if (!sf::is_dir(root)) return;
    out.root = tw::Dir(root);
    // The places of the visited directory and its ancestors, one per level,
    // with the length of each one's path.
    std::vector<std::pair<size_t, size_t>> way;
    tw::walk(
        out.root,
        [&](const tw::NativeString &rel, size_t depth, const std::vector<tw::Entry> &entries, bool) {
            way.resize(depth);
            const size_t at = out.dirs.size();
            if (way.empty()) {
                out.dirs.push_back(ListedDir{{}, at});
            } else {
                const auto [parent, len] = way.back();
                out.dirs.push_back(ListedDir{rel.substr(len ? len + 1 : 0), parent});
            }
            way.emplace_back(at, rel.size());
            // Asked once a file is found: a chain of directories without
            // files costs no look at its paths. Nothing hidden is entered
            // where nothing hidden is listed.
            int hidden_dir = skip_hidden ? 0 : -1;
            for (const auto &e : entries) {
                if (!e.is_regular) continue;
                if (hidden_dir < 0) hidden_dir = has_hidden_part(rel);
                const bool hidden = hidden_dir || (!e.name.empty() && e.name[0] == '.');
                if (skip_hidden && hidden) continue;
                out.files.push_back(Found{e.name, at, e.is_link, hidden});
            }
        },
        [&](const tw::NativeString &, const tw::Entry &e) {
            return !(skip_hidden && !e.name.empty() && e.name[0] == '.');
        });
}

const tw::NativeString &Paths::of(const Found &file) {
    if (file.dir != dir_) {
        way_.clear();
        for (size_t d = file.dir; listing_.dirs[d].parent != d; d = listing_.dirs[d].parent)
            way_.push_back(d);
        path_.clear();
        for (auto d = way_.rbegin(); d != way_.rend(); ++d) {
            if (!path_.empty()) path_ += tw::SEP;
            path_ += listing_.dirs[*d].name;
        }
        dir_ = file.dir;
        dir_len_ = path_.size();
    }
    path_.resize(dir_len_);
    if (dir_len_) path_ += tw::SEP;
    path_ += file.name;
    return path_;
}

EarlyListing::EarlyListing(py::handle dir_path) {
    tw::fs::path root = sf::to_native(py::str(dir_path));
    if (root.empty()) root = ".";
    // A name the walk cannot open is left to the walk after the filter.
    if (sf::holds_nul(root)) return;
    try {
        worker_ = std::thread([this, root] {
            try {
                list_files(root, true, listing_);
            } catch (...) {
                error_ = std::current_exception();
            }
        });
    } catch (const std::system_error &) {
        // no thread to be had: the listing is made after the filter
    }
}

std::optional<Listing> EarlyListing::take(const tw::fs::path &real_root) {
    wait();
    if (!started_ || listing_.root.real() != real_root) return std::nullopt;
    if (error_) std::rethrow_exception(error_);
    return std::move(listing_);
}

void EarlyListing::wait() {
    if (!worker_.joinable()) return;
    started_ = true;
    py::gil_scoped_release nogil;
    worker_.join();
}

}  // namespace scan
