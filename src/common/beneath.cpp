#include "beneath.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace chat::treewalk {

using sysfile::Fd;
using sysfile::open_at;
using sysfile::Opened;
using sysfile::Read;

namespace {

constexpr int FILE_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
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

}  // namespace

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
            if (::fstat(up.fd.get(), &st) != 0 || !sysfile::same_file(st, dev, ino))
                return Opened{Fd(), ENOENT};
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

}  // namespace chat::treewalk
