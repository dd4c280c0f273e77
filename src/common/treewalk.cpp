#include "treewalk.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <system_error>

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
using sysfile::Read;

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int FILE_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
constexpr int STEP_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int MAX_LINKS = 40;  // as the kernel follows at most

#ifndef SYS_openat2
#define SYS_openat2 437  // the same number on every architecture
#endif

struct OpenHow {
    uint64_t flags, mode, resolve;
};
constexpr uint64_t RESOLVE_NO_MAGIC = 0x02, RESOLVE_NO_LINKS = 0x04, RESOLVE_BELOW = 0x08;

// Whether the kernel's resolve-beneath opening may be used: not where the
// kernel lacks it or a system-call filter refuses it.
std::atomic<bool> beneath_usable{true};

bool beneath_ok() {
    return beneath_usable.load(std::memory_order_relaxed);
}

// How an open by the kernel's resolve-beneath opening ended: besides a
// descriptor or an errno, the way may leave the directory (a link followed
// out of it), or the opening may not be had at all.
struct Beneath {
    enum { opened, failed, leaves, refused } how;
    Opened got;
};

// `path` opened by the kernel's resolve-beneath opening below `dirfd`.
Beneath open_beneath(int dirfd, const char *path, int flags, bool follow) {
    OpenHow how{static_cast<uint64_t>(flags | (follow ? 0 : O_NOFOLLOW)), 0,
                RESOLVE_BELOW | RESOLVE_NO_MAGIC | (follow ? 0 : RESOLVE_NO_LINKS)};
    for (int tries = 0; tries < 8; ++tries) {
        const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        if (fd >= 0) return Beneath{Beneath::opened, Opened{Fd(static_cast<int>(fd)), 0}};
        const int err = errno;
        if (err == EINTR || err == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
        if (err == ENOSYS || err == EPERM || err == E2BIG || err == EINVAL) {
            beneath_usable.store(false, std::memory_order_relaxed);
            break;
        }
        return Beneath{follow && err == EXDEV ? Beneath::leaves : Beneath::failed, Opened{Fd(), err}};
    }
    return Beneath{Beneath::refused, Opened{}};
}

// Opens `rel` (components joined by SEP, no "." or "..") below the directory
// `dirfd` with no step a link: in one call to the kernel's resolve-beneath
// opening where it can be had and the path is short enough, else in pieces
// that are, else one step at a time.
Opened open_below(int dirfd, const NativeString &rel, int flags) {
    Fd cur;  // the directory reached so far, once below `dirfd`
    size_t at = 0;
    bool stepwise = false;
    for (;;) {
        const int from = cur.valid() ? cur.get() : dirfd;
        const bool beneath = !stepwise && beneath_ok();
        size_t end = rel.find(SEP, at);
        if (beneath && rel.size() - at < PATH_MAX)
            end = NativeString::npos;
        else if (beneath && end != NativeString::npos)
            end = std::max(end, rel.rfind(SEP, at + PATH_MAX - 1));
        const bool last = end == NativeString::npos;
        const NativeString piece = rel.substr(at, last ? NativeString::npos : end - at);
        const int step_flags = last ? flags | O_NOFOLLOW : STEP_FLAGS;
        Opened next;
        if (beneath) {
            Beneath b = open_beneath(from, piece.c_str(), step_flags, false);
            if (b.how == Beneath::refused) {
                stepwise = true;  // this piece taken again one step at a time
                continue;
            }
            next = std::move(b.got);
        } else {
            next = open_at(from, piece.c_str(), step_flags);
        }
        if (!next.ok() || last) return next;
        cur = std::move(next.fd);
        at = end + 1;
    }
}

bool same_dir(const struct stat &st, dev_t dev, ino_t ino) {
    return st.st_dev == dev && st.st_ino == ino;
}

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
        if (up.ok() && ::fstat(up.fd.get(), &st) == 0 && same_dir(st, way_.back().dev, way_.back().ino)) {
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
    if (!same_dir(st, link_st.st_dev, link_st.st_ino)) throw OsError(ENOTDIR, top);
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
// Reading the listed files
// ---------------------------------------------------------------------------

namespace {

// Files this close to the root are opened from it in one call where the
// kernel's resolve-beneath opening can be had: there its walk of a few names
// costs less than the cursor's steps, and no more than a bounded few.
constexpr size_t NEAR = 32;  // levels

bool near_root(const NativeString &rel) {
    if (rel.size() >= PATH_MAX) return false;
    size_t seps = 0;
    for (const auto c : rel)
        if (c == SEP && ++seps >= NEAR) return false;
    return true;
}

}  // namespace

Read Reader::read(const NativeString &rel, bool link, std::string &out, int &err) {
    out.clear();
    err = 0;
    Opened f;
    bool leaves = false, done = false;
    if (near_root(rel) && beneath_ok()) {
        Beneath b = open_beneath(root_.fd(), rel.c_str(), FILE_FLAGS, link);
        done = b.how == Beneath::opened || b.how == Beneath::failed;
        leaves = b.how == Beneath::leaves;
        f = std::move(b.got);
    }
    if (!done) {
        const size_t slash = rel.rfind(SEP);
        const Cursor::View dir =
            slash == NativeString::npos ? Cursor::View() : Cursor::View(rel).substr(0, slash);
        const char *name = rel.c_str() + (slash == NativeString::npos ? 0 : slash + 1);
        if ((err = at_.go(dir)) != 0) return Read::open_failed;
        if (!link)
            f = open_at(at_.fd(), name, FILE_FLAGS | O_NOFOLLOW);
        else
            f = leaves ? follow_by_hand(name) : follow(rel, name);
    }
    if (!f.ok()) {
        err = f.err;
        return Read::open_failed;
    }
    return sysfile::read_open_file(std::move(f.fd), out, err);
}

// The link `name` in the cursor's directory, `rel` below the root, opened
// where it leads when that lies inside the root: by the kernel, beneath the
// link's own directory or, for a way that climbs out of it, beneath the root
// where `rel` can be named; by hand where the kernel refuses the way beneath
// the root (an absolute target, a step through the root's parent) or cannot
// be asked.
Opened Reader::follow(const NativeString &rel, const char *name) {
    if (beneath_ok()) {
        Beneath b = open_beneath(at_.fd(), name, FILE_FLAGS, true);
        if (b.how == Beneath::opened || b.how == Beneath::failed) return std::move(b.got);
        if (b.how == Beneath::leaves && rel.size() < PATH_MAX) {
            b = open_beneath(root_.fd(), rel.c_str(), FILE_FLAGS, true);
            if (b.how == Beneath::opened || b.how == Beneath::failed) return std::move(b.got);
        }
    }
    return follow_by_hand(name);
}

// The link followed one step at a time from its own directory, each step
// opened without following links, each link read and its target taken in
// its place. Going up through ".." must reach the very directory that the way
// went down from, whether the cursor or this resolution entered it, so that
// a directory moved meanwhile does not lead out; going above the root, or to
// an absolute target, leaves it, and the rest of the way is judged outside.
// Each step costs the same at any depth.
Opened Reader::follow_by_hand(const char *name) {
    size_t level = at_.depth();  // levels of the cursor's way still on this one
    struct Id {
        dev_t dev;
        ino_t ino;
    };
    std::vector<Id> below;                               // directories entered beyond them
    std::vector<NativeString> todo{NativeString(name)};  // the components still to take, the next one last
    Fd held;                                             // the directory it stands in, when its own
    int here = at_.fd(), links = 0;
    struct stat st;
    while (!todo.empty()) {
        const NativeString c = std::move(todo.back());
        todo.pop_back();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (below.empty() && level == 0) {
                const NativeString &real = root_.real().native();
                return judge_outside(real.size() > 1 ? real + SEP + ".." : real, todo);
            }
            if (!below.empty())
                below.pop_back();
            else
                --level;
            if (below.empty() && level == 0) {
                held.reset();
                here = root_.fd();
                continue;
            }
            const dev_t dev = below.empty() ? at_.dev(level) : below.back().dev;
            const ino_t ino = below.empty() ? at_.ino(level) : below.back().ino;
            Opened up = open_at(here, "..", STEP_FLAGS);
            if (!up.ok()) return up;
            if (::fstat(up.fd.get(), &st) != 0 || !same_dir(st, dev, ino)) return Opened{Fd(), ENOENT};
            held = std::move(up.fd);
            here = held.get();
            continue;
        }
        if (::fstatat(here, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Opened{Fd(), errno};
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(here, c.c_str(), target, sizeof target);
            if (n < 0) return Opened{Fd(), errno};
            if (n >= static_cast<ssize_t>(sizeof target)) return Opened{Fd(), EXDEV};  // cannot be judged
            if (++links > MAX_LINKS) return Opened{Fd(), ELOOP};
            if (n > 0 && target[0] == SEP)
                return judge_outside(NativeString(target, static_cast<size_t>(n)), todo);
            for (ssize_t i = n, end = n; i >= 0; --i)
                if (i == 0 || target[i - 1] == SEP) {
                    todo.emplace_back(target + i, static_cast<size_t>(end - i));
                    end = i - 1;
                }
            continue;
        }
        const bool last = todo.empty();
        Opened next = open_at(here, c.c_str(), last ? FILE_FLAGS | O_NOFOLLOW : STEP_FLAGS);
        if (!next.ok() || last) return next;
        if (::fstat(next.fd.get(), &st) != 0) return Opened{Fd(), errno};
        below.push_back(Id{st.st_dev, st.st_ino});
        held = std::move(next.fd);
        here = held.get();
    }
    return Opened{Fd(), EISDIR};  // the way ends in a directory
}

// A link's way once it leaves the root: `way` (an absolute path) followed by
// the components still to take, judged on its real path, which must lie
// inside the root's real directory; the way there is then taken again below
// the root, without links, so that nothing changed since leads elsewhere. A
// way that cannot be named (longer than a path may be) cannot be judged, and
// is refused like one that leads out.
Opened Reader::judge_outside(NativeString way, const std::vector<NativeString> &todo) {
    for (auto c = todo.rbegin(); c != todo.rend(); ++c) {
        way += SEP;
        way += *c;
    }
    const fs::path &real_root = root_.real();
    if (real_root.empty()) return Opened{Fd(), EXDEV};
    std::error_code ec;
    const fs::path at = fs::canonical(fs::path(std::move(way)), ec);
    if (ec) return Opened{Fd(), ec.value() == ENAMETOOLONG ? EXDEV : ec.value()};
    if (!sysfile::lies_below(at, real_root)) return Opened{Fd(), EXDEV};
    const NativeString &real = real_root.native();
    const size_t skip = real.size() + (real.back() == SEP ? 0 : 1);
    return open_below(root_.fd(), at.native().substr(skip), FILE_FLAGS);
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

namespace {

inline bool cont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at p, or 0 when none starts there.
inline size_t seq_len(const unsigned char *p, const unsigned char *end) {
    unsigned char c = p[0];
    size_t avail = static_cast<size_t>(end - p);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (avail < 3 || !cont(p[1]) || !cont(p[2])) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;
        if (c == 0xED && p[1] > 0x9F) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;
        if (c == 0xF4 && p[1] > 0x8F) return 0;
        return 4;
    }
    return 0;
}

}  // namespace

void drop_undecodable_utf8(std::string &buf) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(buf.data());
    const unsigned char *end = b + buf.size();
    const unsigned char *p = b;
    // ASCII runs first, sixteen bytes at a time: most source files are
    // nothing else.
    while (p < end) {
        while (end - p >= 16) {
            std::uint64_t lo, hi;
            std::memcpy(&lo, p, 8);
            std::memcpy(&hi, p + 8, 8);
            if ((lo | hi) & 0x8080808080808080ULL) break;
            p += 16;
        }
        if (p == end) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        size_t n = seq_len(p, end);
        if (n == 0) break;
        p += n;
    }
    if (p == end) return;
    std::string out;
    out.reserve(buf.size());
    out.append(buf.data(), static_cast<size_t>(p - b));
    // A byte that cannot start a sequence is never part of a valid one, so
    // skipping one byte at a time drops exactly what the decoder drops.
    while (p < end) {
        size_t n = seq_len(p, end);
        if (n == 0) {
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char *>(p), n);
        p += n;
    }
    buf.swap(out);
}

}  // namespace chat::treewalk
