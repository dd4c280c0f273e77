#include "treewalk.hpp"

#include "beneath.hpp"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace chat::treewalk {

using sysfile::Fd;
using sysfile::loses_entries;
using sysfile::open_at;
using sysfile::Opened;
using sysfile::OsError;

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

void add_entry(int dfd, const char *n, unsigned char type, std::vector<Entry> &entries) {
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) return;
    Entry e{NativeString(n), false, false, false};
    struct stat st;
    if (type == DT_UNKNOWN) {  // file systems that give no type in the listing
        if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode))
                type = DT_LNK;
            else if (S_ISDIR(st.st_mode))
                type = DT_DIR;
            else if (S_ISREG(st.st_mode))
                type = DT_REG;
        }
    }
    if (type == DT_DIR)
        e.is_dir = true;
    else if (type == DT_REG)
        e.is_regular = true;
    else if (type == DT_LNK) {
        e.is_link = true;
        e.is_regular = ::fstatat(dfd, n, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    entries.push_back(std::move(e));
}

// Reads the directory open at `fd` whole; gives 0, or the errno with which
// reading it stopped, keeping what was read before as a directory stream
// does. Straight from the descriptor: a directory stream costs three more
// calls into the kernel for each directory.
int read_dir(int fd, std::vector<Entry> &entries) {
    alignas(8) char buf[32768];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        for (long at = 0; at < n;) {
            const auto *de = reinterpret_cast<const struct dirent64 *>(buf + at);
            add_entry(fd, de->d_name, de->d_type, entries);
            at += de->d_reclen;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The cursor
// ---------------------------------------------------------------------------

NativeString Cursor::rel() const {
    NativeString out;
    for (const Level &l : way_) {
        if (!out.empty()) out += SEP;
        out += l.name;
    }
    return out;
}

// Opens the directory at the end of the way anew beneath the root, by its
// path: only after something moved, so its cost does not add up over a walk.
int Cursor::place() {
    if (placed_) return 0;
    if (lost_) return lost_;
    if (way_.empty()) {
        placed_ = true;
        return 0;
    }
    Opened d = open_below(root_->fd(), rel(), STEP_FLAGS);
    struct stat st;
    if (d.ok() && ::fstat(d.fd.get(), &st) != 0) d = Opened{Fd(), errno};
    if (!d.ok()) return lost_ = d.err;
    // What stands there now is the directory of that level.
    way_.back().dev = st.st_dev;
    way_.back().ino = st.st_ino;
    fd_ = std::move(d.fd);
    placed_ = true;
    return 0;
}

int Cursor::up_to(size_t depth) {
    if (depth >= way_.size()) return place();
    lost_ = 0;
    while (way_.size() > depth) {
        way_.pop_back();
        if (!placed_) continue;
        if (way_.empty()) {
            fd_.reset();  // the root is held by its own descriptor
            break;
        }
        Opened up = open_at(fd_.get(), "..", STEP_FLAGS);
        struct stat st;
        if (up.ok() && ::fstat(up.fd.get(), &st) == 0 &&
            sysfile::same_file(st, way_.back().dev, way_.back().ino)) {
            fd_ = std::move(up.fd);
        } else {
            fd_.reset();
            placed_ = false;
        }
    }
    if (way_.empty()) placed_ = true;
    return place();
}

int Cursor::down(const NativeString &name, int flags) {
    if (int err = place()) return err;
    Opened d = open_at(fd(), name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return d.ok() ? enter(name, std::move(d.fd)) : d.err;
}

int Cursor::enter(const NativeString &name, Fd dir) {
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) return errno;
    way_.push_back(Level{name, st.st_dev, st.st_ino});
    fd_ = std::move(dir);
    return 0;
}

int Cursor::go(View dir) {
    // the levels that `dir` shares with the way
    size_t same = 0, at = 0;
    while (!dir.empty() && at <= dir.size() && same < way_.size()) {
        size_t end = std::min(dir.find(SEP, at), dir.size());
        if (dir.substr(at, end - at) != View(way_[same].name)) break;
        ++same;
        at = end + 1;
    }
    if (int err = up_to(same)) return err;
    while (!dir.empty() && at <= dir.size()) {
        size_t end = std::min(dir.find(SEP, at), dir.size());
        if (int err = down(NativeString(dir.substr(at, end - at)), STEP_FLAGS)) return err;
        at = end + 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------

void walk(const Dir &root, const DirVisitor &visit, const DirFilter &enter) {
    struct Frame {
        std::vector<Entry> entries;
        size_t next;  // the next entry to consider entering
        size_t base;  // the length of the parent's path
    };
    std::vector<Frame> frames;
    std::vector<Entry> entries;
    NativeString rel;  // the directory of the top frame, or the one just visited
    // Reached even when it cannot be listed, as the glob reaches it.
    bool listed = false;
    if (root.is_open()) {
        Opened self = open_at(root.fd(), ".", DIR_FLAGS);
        const int err = self.ok() ? read_dir(self.fd.get(), entries) : self.err;
        if (loses_entries(err)) throw OsError(err, root.path().native());
        listed = self.ok();
    }
    visit(rel, 0, entries, listed);
    if (listed) frames.push_back(Frame{std::move(entries), 0, 0});
    Cursor at(root);
    while (!frames.empty()) {
        Frame &top = frames.back();
        const Entry *next = nullptr;
        while (!next && top.next < top.entries.size()) {
            const Entry &e = top.entries[top.next++];
            if (e.is_dir && (!enter || enter(rel, e))) next = &e;
        }
        if (!next) {
            rel.resize(top.base);
            frames.pop_back();
            continue;
        }
        const size_t base = rel.size();
        if (!rel.empty()) rel += SEP;
        rel += next->name;
        entries.clear();
        Opened sub;
        int err = at.up_to(frames.size() - 1);
        if (!err) {
            sub = open_at(at.fd(), next->name.c_str(), DIR_FLAGS | O_NOFOLLOW);
            err = sub.err;
        }
        listed = sub.ok();
        if (listed) err = read_dir(sub.fd.get(), entries);
        if (loses_entries(err)) throw OsError(err, child(root.path().native(), rel));
        visit(rel, frames.size(), entries, listed);
        // The cursor goes into it only when there is more to walk below:
        // most directories hold none, and are left without a step back up.
        const bool deeper =
            listed && std::any_of(entries.begin(), entries.end(), [](const Entry &e) { return e.is_dir; });
        if (deeper && (err = at.enter(next->name, std::move(sub.fd))) != 0)
            throw OsError(err, child(root.path().native(), rel));
        if (deeper)
            frames.push_back(Frame{std::move(entries), 0, base});
        else
            rel.resize(base);
    }
}

void walk(const fs::path &root, const DirVisitor &visit, const DirFilter &enter) {
    walk(Dir(root), visit, enter);
}

Dir::Dir(const fs::path &path) : path_(path) {
    if (sysfile::holds_nul(path)) return;
    Opened d = open_at(AT_FDCWD, path.c_str(), DIR_FLAGS);
    if (!d.ok()) {
        if (loses_entries(d.err)) throw OsError(d.err, path.native());
        return;
    }
    fd_ = std::move(d.fd);
    real_ = sysfile::real_path(path);
}

Dir::Dir(const fs::path &path, Fd fd) : path_(path), fd_(std::move(fd)) {
    real_ = sysfile::real_path(path);
}

// ---------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------

void remove_tree(const fs::path &path) {
    const NativeString &top = path.native();
    struct stat link_st, st;
    if (sysfile::holds_nul(path)) throw OsError(EINVAL, top);
    if (::lstat(path.c_str(), &link_st) != 0) throw OsError(errno, top);
    if (S_ISLNK(link_st.st_mode)) throw OsError(ENOTDIR, top);
    Opened opened = open_at(AT_FDCWD, path.c_str(), DIR_FLAGS | O_NOFOLLOW);
    if (!opened.ok()) throw OsError(opened.err, top);
    if (::fstat(opened.fd.get(), &st) != 0) throw OsError(errno, top);
    // something put in its place between the two looks
    if (!sysfile::same_file(st, link_st.st_dev, link_st.st_ino)) throw OsError(ENOTDIR, top);
    const Dir root(path, std::move(opened.fd));
    auto named = [&](const NativeString &rel) { return rel.empty() ? top : child(top, rel); };

    // Removes what a directory holds but its subdirectories, which it gives.
    auto clear = [&](int dirfd, const NativeString &rel) {
        std::vector<Entry> entries;
        Opened self = open_at(dirfd, ".", DIR_FLAGS);
        const int err = self.ok() ? read_dir(self.fd.get(), entries) : self.err;
        if (err) throw OsError(err, named(rel));
        std::vector<NativeString> subdirs;
        for (Entry &e : entries) {
            if (e.is_dir)
                subdirs.push_back(std::move(e.name));
            else if (::unlinkat(dirfd, e.name.c_str(), 0) != 0)
                throw OsError(errno, child(named(rel), e.name));
        }
        return subdirs;
    };

    struct Frame {
        std::vector<NativeString> subdirs;
        size_t next;  // the next subdirectory to go into
        size_t base;  // the length of the parent's path
    };
    std::vector<Frame> frames;
    frames.push_back(Frame{clear(root.fd(), NativeString()), 0, 0});
    NativeString rel;
    Cursor at(root);
    while (!frames.empty()) {
        if (int err = at.up_to(frames.size() - 1)) throw OsError(err, named(rel));
        Frame &f = frames.back();
        if (f.next < f.subdirs.size()) {
            const NativeString &name = f.subdirs[f.next++];
            const size_t base = rel.size();
            rel = child(rel, name);
            if (int err = at.down(name, O_PATH)) throw OsError(err, named(rel));
            frames.push_back(Frame{clear(at.fd(), rel), 0, base});
            continue;
        }
        const size_t base = f.base;
        frames.pop_back();
        if (frames.empty()) break;
        // emptied: removed from its parent
        if (int err = at.up_to(frames.size() - 1)) throw OsError(err, named(rel));
        const Frame &parent = frames.back();
        if (::unlinkat(at.fd(), parent.subdirs[parent.next - 1].c_str(), AT_REMOVEDIR) != 0)
            throw OsError(errno, named(rel));
        rel.resize(base);
    }
    if (::rmdir(path.c_str()) != 0) throw OsError(errno, top);
}

// ---------------------------------------------------------------------------

NativeString child(const NativeString &rel, const NativeString &name) {
    if (rel.empty()) return name;
    NativeString out;
    out.reserve(rel.size() + 1 + name.size());
    out += rel;
    out += SEP;
    out += name;
    return out;
}

bool holds(const fs::path &root, const NativeString &rel, const std::vector<Entry> &entries, bool listed,
           const NativeString &name) {
    if (listed) {
        auto at =
            std::find_if(entries.begin(), entries.end(), [&](const Entry &e) { return e.name == name; });
        if (at == entries.end()) return false;
        if (!at->is_link) return true;
    }
    // A link may dangle; a directory that cannot be listed may still let its
    // entries be looked up.
    return sysfile::exists(root / child(rel, name));
}

}  // namespace chat::treewalk
