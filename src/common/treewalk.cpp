#include "treewalk.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace chat::treewalk {

namespace {

// A path with a NUL character names nothing (the interpreter refuses it, and
// its path tests answer false); the system calls would cut it short instead.
bool names_nothing(const fs::path &p) {
    return p.native().find(fs::path::value_type(0)) != NativeString::npos;
}

#ifndef _WIN32

// Deeper than this, a directory's descriptor is not kept open while its
// subdirectories are walked (they are opened by their whole path instead),
// so that a deep tree cannot use up the process's descriptors.
constexpr int KEEP_OPEN_DEPTH = 48;

// Opens `name` below `parent_fd`, or `full` when there is no parent.
int open_dir(int parent_fd, const NativeString &name, const NativeString &full, bool follow) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    if (parent_fd >= 0) return ::openat(parent_fd, name.c_str(), flags);
    return full.find('\0') != NativeString::npos ? -1 : ::open(full.c_str(), flags);
}

void walk_dir(int fd, const NativeString &dir, const NativeString &rel, int depth, const DirVisitor &visit,
              const DirFilter &enter) {
    std::vector<Entry> entries;
    DIR *d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (fd >= 0 && !d) ::close(fd);
    if (d) {
        const int dfd = ::dirfd(d);
        while (struct dirent *de = ::readdir(d)) {
            const char *n = de->d_name;
            if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
            Entry e{NativeString(n), false, false, false};
            unsigned char type = de->d_type;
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
    }
    visit(rel, entries, d != nullptr);  // reached even when it cannot be listed, as the glob reaches it
    if (!d) return;
    const bool keep = depth < KEEP_OPEN_DEPTH;
    if (!keep) ::closedir(d);
    for (const Entry &e : entries) {
        if (!e.is_dir || (enter && !enter(rel, e))) continue;
        NativeString sub = child(dir, e.name);
        walk_dir(open_dir(keep ? ::dirfd(d) : -1, e.name, sub, false), sub, child(rel, e.name), depth + 1,
                 visit, enter);
    }
    if (keep) ::closedir(d);
}

#else

// A directory entered by the walk: a directory itself, not a link to one.
bool is_real_dir(const fs::directory_entry &e) {
    std::error_code ec;
    if (e.is_symlink(ec) || ec) return false;
    return e.is_directory(ec);
}

bool is_link(const fs::directory_entry &e) {
    std::error_code ec;
    return e.is_symlink(ec) && !ec;
}

void walk_dir(const NativeString &dir, const NativeString &rel, const DirVisitor &visit,
              const DirFilter &enter) {
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(fs::path(dir), ec);
    const bool listed = !ec;
    if (listed) {
        const fs::directory_iterator end;
        while (!ec && it != end) {
            const NativeString &full = it->path().native();
            std::error_code type_ec;
            // The listing's own file types answer these without a system
            // call, except for links and file systems that give no type.
            entries.push_back(Entry{full.substr(full.rfind(SEP) + 1), is_real_dir(*it),
                                    it->is_regular_file(type_ec), is_link(*it)});
            it.increment(ec);
        }
    }
    visit(rel, entries, listed);  // reached even when it cannot be listed, as the glob reaches it
    if (!listed) return;
    for (const Entry &e : entries)
        if (e.is_dir && (!enter || enter(rel, e)))
            walk_dir(child(dir, e.name), child(rel, e.name), visit, enter);
}

#endif

}  // namespace

NativeString child(const NativeString &rel, const NativeString &name) {
    if (rel.empty()) return name;
    NativeString out;
    out.reserve(rel.size() + 1 + name.size());
    out += rel;
    out += SEP;
    out += name;
    return out;
}

void walk(const fs::path &root, const DirVisitor &visit, const DirFilter &enter) {
#ifndef _WIN32
    walk_dir(open_dir(-1, root.native(), root.native(), true), root.native(), NativeString(), 0, visit,
             enter);
#else
    walk_dir(root.native(), NativeString(), visit, enter);
#endif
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
    return !names_nothing(path) && fs::exists(path, ec);
}

bool is_dir(const fs::path &path) {
    std::error_code ec;
    return !names_nothing(path) && fs::is_directory(path, ec);
}

fs::path real_path(const fs::path &path) {
    std::error_code ec;
    if (names_nothing(path)) return {};
    fs::path out = fs::canonical(path, ec);
    return ec ? fs::path() : out;
}

bool lies_below(const fs::path &path, const fs::path &dir) {
    const NativeString &p = path.native(), &d = dir.native();
    if (p.empty() || d.empty() || p.size() <= d.size() || p.compare(0, d.size(), d) != 0) return false;
    return d.back() == SEP || p[d.size()] == SEP;  // the file-system root ends in its separator
}

fs::path to_native(pybind11::handle text) {
#ifdef _WIN32
    Py_ssize_t size = 0;
    wchar_t *w = PyUnicode_AsWideCharString(text.ptr(), &size);
    if (!w) throw pybind11::error_already_set();
    fs::path out(NativeString(w, static_cast<size_t>(size)));
    PyMem_Free(w);
    return out;
#else
    PyObject *b = PyUnicode_EncodeFSDefault(text.ptr());
    if (!b) throw pybind11::error_already_set();
    pybind11::object owner = pybind11::reinterpret_steal<pybind11::object>(b);
    return fs::path(NativeString(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))));
#endif
}

pybind11::str to_text(const NativeString &native) {
#ifdef _WIN32
    PyObject *o = PyUnicode_FromWideChar(native.data(), static_cast<Py_ssize_t>(native.size()));
#else
    PyObject *o = PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
#endif
    if (!o) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(o);
}

bool has_surrogates(pybind11::handle text) {
    PyObject *t = text.ptr();
    if (PyUnicode_IS_ASCII(t) || PyUnicode_KIND(t) == PyUnicode_1BYTE_KIND) return false;
    const int kind = PyUnicode_KIND(t);
    const void *data = PyUnicode_DATA(t);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(t); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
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

Read read_regular_file(const fs::path &path, std::string &out, bool no_follow, int &err) {
    constexpr size_t CHUNK = 1 << 16;
    out.clear();
    err = 0;
#ifdef _WIN32
    (void)no_follow;
    int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        err = errno;
        return Read::open_failed;
    }
    struct Closer {
        int fd;
        ~Closer() { ::_close(fd); }
    } closer{fd};
    struct _stat64 st;
    if (::_fstat64(fd, &st) != 0 || !(st.st_mode & _S_IFREG)) return Read::not_regular;
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0));
    if (fd < 0) {
        err = errno;
        return Read::open_failed;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Read::not_regular;
#endif
    // The size the file reports lets one read fill the buffer; files that
    // report none (/proc) are read in chunks. One byte more sees the end; a
    // huge size is not trusted with memory up front.
    const bool sized = st.st_size > 0;
    size_t want = sized ? std::min(static_cast<size_t>(st.st_size) + 1, size_t(1) << 26) : CHUNK;
    for (;;) {
        size_t old = out.size();
        out.resize(old + want);
#ifdef _WIN32
        long long got = ::_read(fd, out.data() + old, static_cast<unsigned>(std::min(want, size_t(1) << 30)));
#else
        long long got = ::read(fd, out.data() + old, want);
#endif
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

void drop_undecodable_utf8(std::string &buf) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(buf.data());
    const unsigned char *end = b + buf.size();
    const unsigned char *p = b;
    // ASCII runs first: most source files are nothing else.
    while (p < end) {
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
