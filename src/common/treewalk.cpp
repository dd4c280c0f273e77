#include "treewalk.hpp"

#include <dirent.h>
#include <sys/stat.h>

namespace chat::treewalk {

std::string join(const std::string &root, const std::string &rel) {
    if (rel.empty()) return root;
    if (!root.empty() && root.back() == '/') return root + rel;
    return root + "/" + rel;
}

// A path with a NUL byte names nothing (the interpreter refuses it, and its
// path tests answer false).
static bool stat_of(const std::string &path, struct stat &st) {
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string &path) {
    struct stat st;
    return stat_of(path, st) && S_ISREG(st.st_mode);
}

bool exists(const std::string &path) {
    struct stat st;
    return stat_of(path, st);
}

bool is_dir(const std::string &path) {
    struct stat st;
    return stat_of(path, st) && S_ISDIR(st.st_mode);
}

static bool list_dir(const std::string &path, std::vector<Entry> &out) {
    DIR *d = ::opendir(path.c_str());
    if (!d) return false;
    while (struct dirent *e = ::readdir(d)) {
        const char *n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        out.push_back(Entry{n, e->d_type});
    }
    ::closedir(d);
    return true;
}

static void walk_dir(const std::string &root, const std::string &rel, const DirVisitor &visit) {
    std::string path = join(root, rel);
    std::vector<Entry> entries;
    bool listed = list_dir(path, entries);
    visit(rel, entries);  // reached even when it cannot be listed, as the glob reaches it
    if (!listed) return;
    for (const Entry &e : entries) {
        bool dir = e.type == DT_DIR;
        if (e.type == DT_UNKNOWN) {
            struct stat st;
            std::string child = path + "/" + e.name;
            dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (dir) walk_dir(root, rel.empty() ? e.name : rel + "/" + e.name, visit);
    }
}

void walk(const std::string &root, const DirVisitor &visit) { walk_dir(root, "", visit); }

}  // namespace chat::treewalk
