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

bool holds_nul(const fs::path &p) {
    return p.native().find(fs::path::value_type(0)) != NativeString::npos;
}

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int FILE_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
constexpr int STEP_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int MAX_LINKS = 40;  // as the kernel follows at most

int open_at(int dirfd, const char *name, int flags) {
    for (;;) {
        int fd = ::openat(dirfd, name, flags);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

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

// What open_below answers besides a descriptor and an errno: the link leads
// out of the directory it was judged in. And what open_beneath answers when
// the path must be taken by other means.
constexpr int UNDECIDED = -2, NOT_BENEATH = -3;

// `path` opened by the kernel's resolve-beneath opening below `dirfd`.
int open_beneath(int dirfd, const NativeString &path, int flags, bool follow, int &err) {
    OpenHow how{static_cast<uint64_t>(flags | (follow ? 0 : O_NOFOLLOW)), 0,
                RESOLVE_BELOW | RESOLVE_NO_MAGIC | (follow ? 0 : RESOLVE_NO_LINKS)};
    for (int tries = 0; tries < 8; ++tries) {
        long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        err = errno;
        if (err == EINTR || err == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
        if (err == ENOSYS || err == EPERM || err == E2BIG || err == EINVAL) {
            beneath_usable.store(false, std::memory_order_relaxed);
            break;
        }
        return follow && err == EXDEV ? UNDECIDED : -1;
    }
    return NOT_BENEATH;
}

// The link `name` in `dirfd` followed by hand where the kernel cannot do it
// beneath `dirfd`: each step opened without following links, each link read
// and its target taken in its place, UNDECIDED once it would leave `dirfd`.
// A directory left through ".." must be the one entered, so that one moved
// meanwhile does not lead out.
int open_link_below(int dirfd, const NativeString &name, int flags, int &err) {
    struct Id {
        dev_t dev;
        ino_t ino;
    };
    std::vector<Id> way;                   // the directories entered below `dirfd`
    std::vector<NativeString> todo{name};  // the components still to take, the next one last
    int at = dirfd, fd = -1, links = 0;
    auto go = [&](int to) {
        if (at != dirfd) ::close(at);
        at = to;
    };
    struct stat st;
    while (!todo.empty()) {
        const NativeString c = std::move(todo.back());
        todo.pop_back();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (way.empty()) {
                fd = UNDECIDED;
                break;
            }
            way.pop_back();
            const int up = way.empty() ? dirfd : open_at(at, "..", STEP_FLAGS);
            if (up != dirfd && (up < 0 || ::fstat(up, &st) != 0 || st.st_dev != way.back().dev ||
                                st.st_ino != way.back().ino)) {
                err = up < 0 ? errno : ENOENT;
                if (up >= 0) ::close(up);
                break;
            }
            go(up);
            continue;
        }
        if (::fstatat(at, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            err = errno;
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(at, c.c_str(), target, sizeof target);
            if (n < 0 || n >= static_cast<ssize_t>(sizeof target) || ++links > MAX_LINKS) {
                err = n < 0 ? errno : n >= static_cast<ssize_t>(sizeof target) ? ENAMETOOLONG : ELOOP;
                break;
            }
            if (n > 0 && target[0] == SEP) {
                fd = UNDECIDED;
                break;
            }
            for (ssize_t i = n, end = n; i >= 0; --i)
                if (i == 0 || target[i - 1] == SEP) {
                    todo.emplace_back(target + i, static_cast<size_t>(end - i));
                    end = i - 1;
                }
            continue;
        }
        const bool last = todo.empty();
        const int next = open_at(at, c.c_str(), last ? flags | O_NOFOLLOW : STEP_FLAGS);
        if (next < 0 || last) {
            if (next < 0) err = errno;
            fd = next;
            break;
        }
        if (::fstat(next, &st) != 0) {
            err = errno;
            ::close(next);
            break;
        }
        way.push_back(Id{st.st_dev, st.st_ino});
        go(next);
    }
    go(dirfd);
    return fd;
}

// Opens `rel` (components joined by SEP, no "." or "..") below the directory
// `dirfd` without leaving it: in one call to the kernel's resolve-beneath
// opening where it can be had and the path is short enough, else in pieces
// that are, else step by step. Without `follow`, no step may be a link. With
// it, a link in the last step is followed where it stays below `dirfd` or,
// when the last step is taken on its own, below its own directory; UNDECIDED
// where it would leave, for the caller to judge.
int open_below(int dirfd, const NativeString &rel, int flags, bool follow, int &err) {
    err = 0;
    int cur = dirfd;
    size_t at = 0;
    bool stepwise = false;
    for (;;) {
        const bool beneath = !stepwise && beneath_ok();
        size_t end = rel.find(SEP, at);
        if (beneath && rel.size() - at < PATH_MAX && (at == 0 || !follow))
            end = NativeString::npos;
        else if (beneath && end != NativeString::npos)
            end = std::max(end, rel.rfind(SEP, at + PATH_MAX - 1));
        const bool last = end == NativeString::npos;
        const NativeString piece = rel.substr(at, last ? NativeString::npos : end - at);
        int fd = NOT_BENEATH;
        if (beneath) fd = open_beneath(cur, piece, last ? flags : STEP_FLAGS, last && follow, err);
        if (fd == NOT_BENEATH && beneath) {
            stepwise = true;  // this piece taken again one step at a time
            continue;
        }
        if (fd == NOT_BENEATH && last && follow) {
            fd = open_link_below(cur, piece, flags, err);
        } else if (fd == NOT_BENEATH) {
            fd = open_at(cur, piece.c_str(), last ? flags | O_NOFOLLOW : STEP_FLAGS);
            if (fd < 0) err = errno;
        }
        if (cur != dirfd) ::close(cur);
        if (fd < 0 || last) return fd;
        cur = fd;
        at = end + 1;
    }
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

// Reads the directory open at `fd` whole and closes it; gives 0, or the errno
// of a failure to read it at all. A listing cut short by an error keeps what
// was read, as a directory stream does.
int read_dir(int fd, std::vector<Entry> &entries) {
    // Straight from the descriptor: a directory stream costs three more
    // calls into the kernel for each directory.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    alignas(8) char buf[32768];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto *de = reinterpret_cast<const struct dirent64 *>(buf + at);
            add_entry(fd, de->d_name, de->d_type, entries);
            at += de->d_reclen;
        }
    }
    return 0;
}

// Lists the directory `rel` below the root, opened beneath the root's
// descriptor with no step a link; false when it cannot be.
bool list_below(const Dir &root, const NativeString &rel, std::vector<Entry> &entries) {
    int err = 0;
    const int fd =
        rel.empty() ? open_at(root.fd(), ".", DIR_FLAGS) : open_below(root.fd(), rel, DIR_FLAGS, false, err);
    if (rel.empty() && fd < 0) err = errno;
    if (fd >= 0 && (err = read_dir(fd, entries)) == 0) return true;
    if (loses_entries(err)) throw Failure(err, child(root.path().native(), rel));
    return false;
}

}  // namespace

// Each directory is listed whole and closed before its subdirectories are
// opened, so the walk holds no descriptor of its own between two listings.
void walk(const Dir &root, const DirVisitor &visit, const DirFilter &enter) {
    struct Frame {
        NativeString rel;
        std::vector<Entry> entries;
        size_t next = 0;  // the next entry to consider entering
    };
    std::vector<Frame> frames;
    std::vector<Entry> entries;
    // Reached even when it cannot be listed, as the glob reaches it.
    bool listed = root.is_open() && list_below(root, NativeString(), entries);
    visit(NativeString(), entries, listed);
    if (listed) frames.push_back(Frame{NativeString(), std::move(entries)});
    while (!frames.empty()) {
        Frame &top = frames.back();
        const Entry *next = nullptr;
        while (!next && top.next < top.entries.size()) {
            const Entry &e = top.entries[top.next++];
            if (e.is_dir && (!enter || enter(top.rel, e))) next = &e;
        }
        if (!next) {
            frames.pop_back();
            continue;
        }
        NativeString rel = child(top.rel, next->name);
        entries.clear();
        listed = list_below(root, rel, entries);
        visit(rel, entries, listed);
        if (listed) frames.push_back(Frame{std::move(rel), std::move(entries)});
    }
}

NativeString child(const NativeString &rel, const NativeString &name) {
    if (rel.empty()) return name;
    NativeString out;
    out.reserve(rel.size() + 1 + name.size());
    out += rel;
    out += SEP;
    out += name;
    return out;
}

Failure::Failure(int err, NativeString path)
    : pybind11::builtin_exception(std::generic_category().message(err)), err(err), path(std::move(path)) {}

void Failure::set_error() const {
    PyObject *name = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!name) PyErr_Clear();
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    Py_XDECREF(name);
}

bool loses_entries(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENAMETOOLONG;
}

Dir::Dir(const fs::path &path) : path_(path) {
    if (holds_nul(path)) return;
    fd_ = open_at(AT_FDCWD, path.c_str(), DIR_FLAGS);
    if (fd_ < 0) {
        if (loses_entries(errno)) throw Failure(errno, path.native());
        return;
    }
    real_ = real_path(path);
}

Dir::Dir(Dir &&other) noexcept : path_(std::move(other.path_)), real_(std::move(other.real_)), fd_(other.fd_) {
    other.fd_ = -1;
}

Dir &Dir::operator=(Dir &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        real_ = std::move(other.real_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Dir::~Dir() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void walk(const fs::path &root, const DirVisitor &visit, const DirFilter &enter) {
    walk(Dir(root), visit, enter);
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
    return treewalk::exists(root / child(rel, name));
}

bool exists(const fs::path &path) {
    std::error_code ec;
    return !holds_nul(path) && fs::exists(path, ec);
}

bool is_dir(const fs::path &path) {
    std::error_code ec;
    return !holds_nul(path) && fs::is_directory(path, ec);
}

fs::path real_path(const fs::path &path) {
    std::error_code ec;
    if (holds_nul(path)) return {};
    fs::path out = fs::canonical(path, ec);
    return ec ? fs::path() : out;
}

bool lies_below(const fs::path &path, const fs::path &dir) {
    const NativeString &p = path.native(), &d = dir.native();
    if (p.empty() || d.empty() || p.size() <= d.size() || p.compare(0, d.size(), d) != 0) return false;
    return d.back() == SEP || p[d.size()] == SEP;  // the file-system root ends in its separator
}

fs::path to_native(pybind11::handle text) {
    PyObject *b = PyUnicode_EncodeFSDefault(text.ptr());
    if (!b) throw pybind11::error_already_set();
    pybind11::object owner = pybind11::reinterpret_steal<pybind11::object>(b);
    return fs::path(NativeString(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))));
}

pybind11::str to_text(const NativeString &native) {
    PyObject *o = PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
    if (!o) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(o);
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

// Reads the whole file open at `fd`, which it closes, unless it is not a
// regular file.
Read read_open_file(int fd, std::string &out, int &err) {
    constexpr size_t CHUNK = 1 << 16;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Read::not_regular;
    // The size the file reports lets one read fill the buffer; files that
    // report none (/proc) are read in chunks. One byte more sees the end; a
    // huge size is not trusted with memory up front.
    const bool sized = st.st_size > 0;
    size_t want = sized ? std::min(static_cast<size_t>(st.st_size) + 1, size_t(1) << 26) : CHUNK;
    for (;;) {
        size_t old = out.size();
        out.resize(old + want);
        long long got = ::read(fd, out.data() + old, want);
        if (got < 0) {
            out.resize(old);
            if (errno == EINTR) continue;
            err = errno;
            return Read::read_failed;
        }
        out.resize(old + static_cast<size_t>(got));
        // A regular file that reports its size ends at a short read.
        if (got == 0 || (sized && static_cast<size_t>(got) < want)) return Read::ok;
        want = CHUNK;
    }
}

}  // namespace

Read read_regular_file(const fs::path &path, std::string &out, bool no_follow, int &err) {
    out.clear();
    err = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0));
    if (fd < 0) {
        err = errno;
        return Read::open_failed;
    }
    return read_open_file(fd, out, err);
}

Read read_listed_file(const Dir &root, const NativeString &rel, bool link, std::string &out, int &err) {
    out.clear();
    err = 0;
    int fd = open_below(root.fd(), rel, FILE_FLAGS, link, err);
    if (fd == UNDECIDED) {
        // Where the link leads, judged on its real path as the interpreter
        // names it; the way there is then taken again below the root,
        // without links, so that nothing changed since leads elsewhere.
        std::error_code ec;
        fs::path at = fs::canonical(fs::path(child(root.path().native(), rel)), ec);
        if (ec) {
            err = ec.value();
            return Read::open_failed;
        }
        const NativeString &real = root.real().native();
        if (!lies_below(at, root.real())) {
            err = EXDEV;
            return Read::open_failed;
        }
        const size_t skip = real.size() + (real.back() == SEP ? 0 : 1);
        fd = open_below(root.fd(), at.native().substr(skip), FILE_FLAGS, false, err);
    }
    if (fd < 0) return Read::open_failed;
    return read_open_file(fd, out, err);
}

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
