// Full-text index of one repository, kept by the external indexer and
// searcher over a filtered copy of the repository, and a retriever that turns
// the search hits of backquoted spans into ranked document chunks.
#include "function.hpp"
#include "lexiscope/blockmatch.hpp"
#include "lexiscope/buildlock.hpp"
#include "lexiscope/treecopy.hpp"
#include "retriever.hpp"
#include "runprogram.hpp"
#include "sysfile.hpp"
#include "treewalk.hpp"

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace T = chat::types;
namespace sf = chat::sysfile;

chat::ModuleRef lexiscope::M;

namespace {

using lexiscope::Deadline;
using lexiscope::finished_build;
using lexiscope::FINISHED_MARK;
using lexiscope::M;
using lexiscope::mark_finished;
using lexiscope::RepoLock;

// UTF-8 bytes of a str; lone surrogates are carried through so that equal
// texts still give equal bytes.
std::string to_bytes(py::handle s) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (data) return std::string(data, static_cast<size_t>(size));
    PyErr_Clear();
    py::bytes raw = py::reinterpret_borrow<py::object>(s).attr("encode")("utf-8", "surrogatepass");
    return std::string(raw);
}

// The inverse of to_bytes: lone surrogates come back as they went in.
py::str from_bytes(const std::string &b) {
    PyObject *s = PyUnicode_DecodeUTF8(b.data(), static_cast<Py_ssize_t>(b.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// The bytes that the host gives the file system for a text (undecodable
// file-name bytes were kept as escaped surrogates).
std::string host_bytes(const std::string &utf8) {
    return sf::to_native(from_bytes(utf8)).native();
}

// The path with links followed, as the host's os.path.realpath gives it. A
// path that exists is resolved by the native call without the GIL (the
// host's takes a system call and interpreter work per component, once per
// hit file); anything else is left to the host's, which also resolves what
// does not exist.
py::object real_path(py::handle path) {
    return sf::real_path_of(path, M.attr("os").attr("path"));
}

// Whether `real`, a resolved path, lies below the resolved directory `base`
// (the directory itself does not count: a hit names a file in it).
bool strictly_inside(py::handle base, py::handle real) {
    if (py::reinterpret_borrow<py::object>(real).equal(base)) return false;
    return chat::real_inside(base, real, M.attr("os").attr("path"));
}

// ---------------------------------------------------------------------------
// copy_source
// ---------------------------------------------------------------------------

// Decides which entries of one directory the tree copy leaves out: what the
// caller's filter rejects, links that lead out of the repository (their
// targets would end up in the index and in answers) and directory links that
// lead back to a directory already being copied or to the copy itself
// (either would repeat the tree without end).
struct CopyFilter {
    py::object filter_func;
    py::object root_real = py::none();
    py::object dest_real = py::none();
    // directory text as the copy hands it over -> (its real path, the
    // directory above it); its keys are the directories the copy is to enter
    py::dict entered;
    // the directories whose listing reached this filter and passed it
    py::set listed;

    py::list operator()(py::object directory, py::object filenames) {
        py::object ospath = M.attr("os").attr("path");
        py::object join = ospath.attr("join");
        py::object realpath = ospath.attr("realpath");
        py::object here_real;
        if (entered.contains(directory)) {
            here_real = py::tuple(entered[directory])[0];
        } else {
            // the top directory: its real location bounds every link
            here_real = realpath(directory);
            if (root_real.is_none()) root_real = here_real;
        }

        py::list ignored;
        for (auto name : filenames) {
            py::object path = join(directory, name);
            if (!chat::truthy(filter_func(path))) {
                ignored.append(name);
                continue;
            }
            bool is_link = chat::truthy(ospath.attr("islink")(path));
            py::object real = is_link ? realpath(path) : join(here_real, name);
            if (is_link && (!chat::real_inside(root_real, real, ospath) || touches_destination(real))) {
                ignored.append(name);
                continue;
            }
            if (!chat::truthy(ospath.attr("isdir")(path))) continue;
            if (is_link && on_the_way(directory, real)) {
                ignored.append(name);
                continue;
            }
            entered[path] = py::make_tuple(real, directory);
        }
        listed.add(directory);
        return ignored;
    }

    // Whether `real` is the real path of `directory` or of a directory above
    // it, up to the top: one step per level, links alone pay it.
    bool on_the_way(py::object directory, py::handle real) const {
        for (py::object d = directory; entered.contains(d);) {
            py::tuple up = entered[d];
            if (py::object(up[0]).equal(real)) return true;
            d = up[1];
        }
        return root_real.equal(real);
    }

    // Whether the copy went through the whole tree, given the entries whose
    // errors it gathered (or none): the top and every directory it was to
    // enter were listed, and each of those has its copy. What is then
    // missing are single entries, left out and logged.
    bool went_through(py::handle gathered) const {
        if (py::len(listed) == 0) return false;
        for (auto item : entered)
            if (!listed.contains(item.first)) return false;
        if (gathered.is_none()) return true;
        if (!py::isinstance<py::list>(gathered)) return false;
        py::object os = M.attr("os");
        for (auto entry : gathered) {
            // (source, destination, reason); a directory whose copy could not
            // be made was listed but lost all it holds
            if (!py::isinstance<py::tuple>(entry) || py::len(entry) != 3) continue;
            py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
            py::object src = os.attr("fspath")(t[0]);
            if (entered.contains(src) && !chat::truthy(os.attr("path").attr("isdir")(t[1]))) return false;
        }
        return true;
    }

    // The copy, a directory inside it, or one that holds it.
    bool touches_destination(py::handle real) const {
        py::object ospath = M.attr("os").attr("path");
        return chat::real_inside(dest_real, real, ospath) || chat::real_inside(real, dest_real, ospath);
    }
};

// Thrown by a copy's step when the caller's time is up.
struct OutOfTime {};

// The copy of copy_source; true when it went through the whole tree. A copy
// that stopped part way (an error of the filter, a directory that could not
// be listed or made) is no sound ground for a finished build, while errors
// on single entries (a dangling link, an unreadable file) leave the rest
// whole. `step` is called before each entry (see lexiscope::copytree).
bool copy_tree(py::object from_dir, py::object to_dir, py::object filter_func,
               const std::function<void()> &step = {}) {
    auto state = std::make_shared<CopyFilter>();
    try {
        state->filter_func = filter_func;
        state->dest_real = M.attr("os").attr("path").attr("realpath")(to_dir);
        py::cpp_function ignore(
            [state](py::object directory, py::object filenames) { return (*state)(directory, filenames); });
        lexiscope::copytree(from_dir, to_dir, ignore, step);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string text = py::str(e.value());
        M.attr("_logger").attr("error")("copy repo to tmp dir with errors: " + text);
        // Only the tree copy's own error gathers entries; anything else
        // stopped it where it was.
        if (!e.matches(M.attr("shutil").attr("Error"))) return false;
        try {
            py::tuple args = e.value().attr("args");
            return py::len(args) == 1 && state->went_through(args[0]);
        } catch (py::error_already_set &inner) {
            if (!inner.matches(PyExc_Exception)) throw;
            return false;
        }
    }
    return state->went_through(py::none());
}

void copy_source(py::object from_dir, py::object to_dir, py::object filter_func) {
    copy_tree(from_dir, to_dir, filter_func);
}

// ---------------------------------------------------------------------------
// Builders and searchers of one index
// ---------------------------------------------------------------------------

// The command line a runner runs with `args`: its program first where it
// names one (a runner as the module makes it does).
py::list program_argv(py::handle command, py::handle args) {
    py::list argv;
    if (py::hasattr(command, "_path")) argv.append(command.attr("_path"));
    for (auto a : args) argv.append(a);
    return argv;
}

// Runs `command` with `args` within the deadline. A runner as the module
// makes it is run here as its call would run it, with the time left (and
// `keep_fd` inherited, when one is given); its time-out error then names the
// caller's time-out, as a run given that time-out names it. Anything put in
// its place is called with the whole seconds left.
py::object run_command(py::object command, py::list args, const Deadline &deadline, int keep_fd = -1) {
    py::object runner = M.used("chat.util.procrunner");
    const bool plain = py::type::of(command).attr("__call__").is(runner.attr("Command").attr("__call__"));
    if (!deadline.bounded() && (!plain || keep_fd < 0))
        return command(*args, py::arg("timeout") = py::none());
    py::list argv = program_argv(command, args);
    if (!plain) return command(*args, py::arg("timeout") = deadline.whole_seconds_left(argv));
    const py::object left =
        deadline.bounded() ? py::object(py::float_(deadline.left_for(argv))) : py::object(py::none());
    std::vector<int> fds;
    if (keep_fd >= 0) fds.push_back(keep_fd);
    try {
        return chat::run_program(runner.attr("subprocess"), runner.attr("_logger"), argv, command.attr("_env"),
                                 left, fds);
    } catch (py::error_already_set &e) {
        if (deadline.bounded() && e.matches(M.used("subprocess").attr("TimeoutExpired")))
            e.value().attr("timeout") = deadline.timeout();
        throw;
    }
}

// ---------------------------------------------------------------------------
// CodeIndex
// ---------------------------------------------------------------------------

// The path under which the searcher names the copy's files, set once the
// object knows its index to be one of its copy (by building it, or by a look
// at the one found on disk).
const char *const INDEX_ROOT = "_index_root";

// The build that the object searches, set with INDEX_ROOT: the text of the
// finished mark it built or looked at, or, for a build of its own that was
// not marked finished, what tells its index file from any other (below).
// Any other build found on disk is looked at again before it is searched.
const char *const INDEX_BUILD = "_index_build";

// Device, inode, size and times of the index file (not followed if a link),
// or the empty tuple when there is none: a build that replaced it, even one
// that stopped part way, made or removed that file.
py::tuple index_identity(py::handle self) {
    std::string path = sf::native_path(self.attr("_index_file"));
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return py::tuple();
    return py::make_tuple(st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                          st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

void stand_on(py::handle self, py::object build, py::object root) {
    self.attr(INDEX_BUILD) = build;
    self.attr(INDEX_ROOT) = root;
}

void forget_build(py::handle self) {
    for (const char *name : {INDEX_BUILD, INDEX_ROOT})
        if (py::hasattr(self, name)) py::delattr(self, name);
}

// Its own build, as it stands on disk: marked or not.
void stand_on_own(py::handle self) {
    std::optional<std::string> mark = finished_build(self.attr("working_dir"));
    stand_on(self, mark ? py::object(py::bytes(*mark)) : py::object(index_identity(self)),
             self.attr("_index_src"));
}

void CodeIndex___init__(py::object self, py::object source) {
    py::object ospath = M.attr("os").attr("path");
    self.attr("source") = source;
    py::object working_dir = ospath.attr("join")(source.attr("path"), self.attr("working_dir_"));
    self.attr("working_dir") = working_dir;
    py::object index_file = ospath.attr("join")(working_dir, self.attr("index_file_"));
    self.attr("_index_file") = index_file;
    self.attr("_index_src") = ospath.attr("join")(working_dir, "src");

    py::object command = M.attr("Command");
    py::dict env_i;
    env_i["CSEARCHINDEX"] = index_file;
    self.attr("_indexer") = command(py::arg("path") = M.attr("CINDEX_CMD_PATH"), py::arg("env") = env_i);
    py::dict env_s;
    env_s["CSEARCHINDEX"] = index_file;
    self.attr("_searcher") = command(py::arg("path") = M.attr("CSEARCH_CMD_PATH"), py::arg("env") = env_s);

    if (!chat::truthy(ospath.attr("exists")(index_file))) self.attr("index")();
}

py::object foreign_index(py::object self, py::object &root, const Deadline &deadline);

// The indexer's command line over the copy.
py::list indexer_argv(py::handle self) {
    py::list args;
    args.append(self.attr("_index_src"));
    return program_argv(self.attr("_indexer"), args);
}

bool index_until(py::object self, const Deadline &deadline) {
    py::object os = M.attr("os");
    py::object ospath = os.attr("path");
    std::optional<std::string> seen = finished_build(self.attr("working_dir"));
    RepoLock lock(self.attr("source").attr("path"), true, deadline, [&] { return indexer_argv(self); });
    // Another build finished since this call began (this one waited for
    // it): its index is taken rather than built again.
    std::optional<std::string> now = finished_build(self.attr("working_dir"));
    if (now && now != seen) {
        py::object root = py::none();
        if (foreign_index(self, root, deadline).is_none()) {
            stand_on(self, py::bytes(*now), root);
            return true;
        }
    }

    forget_build(self);
    py::object working_dir = self.attr("working_dir");
    // A link in its place is removed, never followed (its target may lie
    // anywhere); the tree removal itself does not follow links inside.
    if (chat::truthy(ospath.attr("islink")(working_dir))) {
        os.attr("unlink")(working_dir);
    } else if (chat::truthy(ospath.attr("exists")(working_dir))) {
        // The mark, then the index file, first: a removal that fails or is
        // killed part way leaves neither a mark nor the index file that an
        // object searching the old build knows (a failure here is the
        // removal's to report).
        py::list first;
        first.append(ospath.attr("join")(working_dir, FINISHED_MARK));
        if (py::object(ospath.attr("dirname")(self.attr("_index_file"))).equal(working_dir))
            first.append(self.attr("_index_file"));
        for (auto path : first) {
            std::string entry = sf::native_path(path);
            if (!entry.empty()) ::unlink(entry.c_str());
        }
        sf::fs::path native = sf::to_native(os.attr("fspath")(working_dir));
        py::gil_scoped_release nogil;
        chat::treewalk::remove_tree(native);
    }
    os.attr("mkdir")(working_dir);

    chat::with_closing(M.used("builtins").attr("open")(ospath.attr("join")(working_dir, ".gitignore"), "w"),
                       [](py::object f) { f.attr("write")("*\n"); });

    // Read at each call: a caller may change the source or the directory.
    py::object owner = self;
    py::cpp_function keep([owner](py::object path) -> py::object {
        if (path.equal(owner.attr("working_dir"))) return py::bool_(false);
        return owner.attr("source").attr("file_filter")(path);
    });
    bool whole = false;
    try {
        whole = copy_tree(self.attr("source").attr("path"), self.attr("_index_src"), keep, [&] {
            if (deadline.bounded() && deadline.left() <= 0) throw OutOfTime{};
        });
    } catch (OutOfTime &) {
        deadline.expire(indexer_argv(self));
    }

    py::list args;
    args.append(self.attr("_index_src"));
    py::object out = run_command(self.attr("_indexer"), args, deadline, lock.fd());
    // the index of a copy cut short serves this object while it stands, and
    // the next one builds again
    if (!out.is_none() && whole)
        stand_on(self, py::bytes(mark_finished(self.attr("working_dir"))), self.attr("_index_src"));
    else
        stand_on(self, index_identity(self), self.attr("_index_src"));
    return !out.is_none();
}

bool CodeIndex_index(py::object self, py::object timeout) {
    return index_until(self, Deadline(timeout));
}

// Why an index found on disk is not an index of this object's copy, or none
// when it is; then `root` is the copy's path as the indexer lists it (the
// searcher names files under that path). A moved or copied repository, or
// one that ships an index, holds an index of some other directory: its hits
// would all be dropped, or lead outside.
py::object foreign_index(py::object self, py::object &root, const Deadline &deadline) {
    py::object os = M.attr("os");
    py::object real_repo = real_path(self.attr("source").attr("path"));
    py::object real_src = real_path(self.attr("_index_src"));
    if (!strictly_inside(real_repo, real_src)) return py::str("its copy lies outside the repository");

    // The indexer would block on a pipe, and must read nothing outside.
    py::object index_file = self.attr("_index_file");
    py::object st;
    try {
        st = os.attr("stat")(index_file);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::str("no index file");
    }
    if (!chat::truthy(M.used("stat").attr("S_ISREG")(st.attr("st_mode"))) ||
        !strictly_inside(real_repo, real_path(index_file)))
        return py::str("the index file is not a regular file of the repository");

    py::object out;
    try {
        py::list args;
        args.append("-list");
        out = run_command(self.attr("_indexer"), args, deadline);
    } catch (py::error_already_set &e) {
        // A root whose name is not UTF-8, decoded as the host decodes names.
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        py::object raw = e.value().attr("object");
        if (!py::isinstance<py::bytes>(raw)) throw;
        out = os.attr("fsdecode")(raw);
    }
    if (out.is_none()) return py::str("the indexer could not list its roots");
    // One root per line; taken whole, so that a root whose name holds a line
    // feed is still read as one, and several roots never match.
    py::object listed = out;
    if (chat::truthy(listed.attr("endswith")("\n"))) listed = listed[py::slice(0, -1, 1)];
    if (py::len(listed) == 0 || !real_path(listed).equal(real_src))
        return py::str("it indexes {!r}").format(listed);
    root = listed;
    return py::none();
}

// Why the index on disk is not one this object may search, or none when it
// is (run under the shared lock, so no build can change it before the
// search): the finished build it built or looked at; another finished
// build, once a look has found it to be one of this copy; or a build of its
// own that was not marked finished, while its index file stands.
py::object unsound(py::object self, const Deadline &deadline) {
    std::optional<std::string> mark = finished_build(self.attr("working_dir"));
    py::object build = py::getattr(self, INDEX_BUILD, py::none());
    if (!mark) {
        if (py::isinstance<py::tuple>(build) && build.equal(index_identity(self))) return py::none();
        return py::str("no finished build is marked");
    }
    py::bytes text(*mark);
    if (py::isinstance<py::bytes>(build) && build.equal(text)) return py::none();
    py::object root = py::none();
    py::object reason = foreign_index(self, root, deadline);
    if (reason.is_none()) stand_on(self, text, root);
    return reason;
}

// Builds the index for a search that found none it may search, as a new
// object would, within the search's deadline. False when an overriding
// index did not say which build it made.
bool rebuild(py::object self, const Deadline &deadline) {
    py::object own = M.attr("CodeIndex").attr("index");
    if (py::object(py::type::of(self).attr("index")).is(own)) {
        index_until(self, deadline);
        return true;
    }
    forget_build(self);
    if (!deadline.bounded()) {
        self.attr("index")();
    } else {
        self.attr("index")(py::arg("timeout") = deadline.whole_seconds_left(indexer_argv(self)));
    }
    return py::hasattr(self, INDEX_BUILD);
}

// Reads line `lineno` (from 1) of a file and compares it with `text`,
// trailing white space aside (the searcher's output was stripped).
bool file_line_is(const std::string &path, long long lineno, std::string text) {
    auto rstrip = [](std::string &s) {
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                              s.back() == '\f' || s.back() == '\v'))
            s.pop_back();
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    for (long long n = 1; std::getline(in, line); ++n) {
        if (n == lineno) {
            rstrip(line);
            rstrip(text);
            return line == text;
        }
    }
    return false;
}

// One line of searcher output: path, ":", line number, ":", text. The path
// is known to start with the copy's directory, so a ":" inside a file name
// is told apart from the separators by asking which candidate names a file
// of the copy.
struct OutputParser {
    py::object index_src;  // the copy directory as the searcher names it
    py::object real_src;   // the copy directory with links resolved
    std::string prefix;    // absolute copy directory with a trailing separator
    std::unordered_map<std::string, bool> is_file;
    std::unordered_map<std::string, py::object> rel;

    bool exists(const std::string &full) {
        auto it = is_file.find(full);
        if (it != is_file.end()) return it->second;
        bool r = chat::truthy(M.attr("os").attr("path").attr("isfile")(from_bytes(full)));
        is_file.emplace(full, r);
        return r;
    }

    // The path relative to the copy, or none for a hit that resolves outside
    // it: an index shipped with a repository, an entry of the copy replaced
    // by a link, or a repository moved since indexing would otherwise hand
    // out files from anywhere.
    py::object relative(py::object full_path) {
        std::string key = to_bytes(full_path);
        auto it = rel.find(key);
        if (it != rel.end()) return it->second;
        py::object ospath = M.attr("os").attr("path");
        py::object r = ospath.attr("relpath")(full_path, index_src);
        if (!strictly_inside(real_src, real_path(ospath.attr("join")(index_src, r)))) {
            M.attr("_logger").attr("warning")("search hit outside the index copy dropped: %s", full_path);
            r = py::none();
        }
        rel.emplace(key, r);
        return r;
    }

    // `line` is one line's UTF-8 bytes, line feeds inside the copy's own
    // directory included.
    std::pair<py::object, py::object> parse(const std::string &line) {
        // Colons inside the copy's own directory never separate fields; past
        // it, every "<path>:<digits>:" is a candidate, and the one that names
        // a file is the path.
        size_t start = 0;
        if (!prefix.empty() && line.compare(0, prefix.size(), prefix) == 0) start = prefix.size();
        struct Cand {
            size_t path_end, num_end;
        };
        std::vector<Cand> cands;
        for (size_t p = start; p < line.size(); ++p) {
            if (line[p] != ':') continue;
            size_t q = p + 1;
            while (q < line.size() && line[q] >= '0' && line[q] <= '9') ++q;
            if (q > p + 1 && q < line.size() && line[q] == ':') cands.push_back({p, q});
        }
        if (!cands.empty()) {
            std::vector<const Cand *> existing;
            for (const auto &c : cands)
                if (exists(line.substr(0, c.path_end))) existing.push_back(&c);
            const Cand *chosen = existing.empty() ? &cands[0] : existing[0];
            if (existing.size() > 1) {
                // "a" and "a:1:b.py" both exist: the printed text decides
                for (const Cand *c : existing) {
                    size_t ndigits = c->num_end - c->path_end - 1;
                    if (ndigits > 18) continue;
                    long long n = std::stoll(line.substr(c->path_end + 1, ndigits));
                    if (file_line_is(host_bytes(line.substr(0, c->path_end)), n,
                                     host_bytes(line.substr(c->num_end + 1)))) {
                        chosen = c;
                        break;
                    }
                }
            }
            py::str full = from_bytes(line.substr(0, chosen->path_end));
            std::string digits = line.substr(chosen->path_end + 1, chosen->num_end - chosen->path_end - 1);
            PyObject *num = PyLong_FromString(digits.c_str(), nullptr, 10);
            if (!num) throw py::error_already_set();
            return {relative(full), py::reinterpret_steal<py::object>(num)};
        }
        // Not a line of the expected form: fail the way unpacking and
        // integer conversion fail.
        auto parts = chat::unpack_exact(from_bytes(line).attr("split")(":", 2), 3);
        return {relative(parts[0]), py::int_(parts[1])};
    }
};

py::dict CodeIndex_search(py::object self, py::object regex, py::object fileregex, py::object ignore_case,
                          py::object timeout) {
    const Deadline deadline(timeout);
    py::list args;
    if (chat::truthy(ignore_case)) args.append("-i");
    if (!fileregex.is_none() && py::len(fileregex) > 0) {
        args.append("-f");
        args.append(fileregex);
    }
    args.append("-n");
    // A pattern such as "-foo" would otherwise be read as an option.
    if (to_bytes(regex).rfind("-", 0) == 0) args.append("--");
    args.append(regex);

    py::object out;
    bool own = false;  // a build just made by an overriding index: taken as it stands
    for (;;) {
        py::object reason;
        {
            // The look at the build and the search under one hold of the
            // lock, so that no build comes between them; a build under way
            // is waited for.
            RepoLock lock(self.attr("source").attr("path"), false, deadline,
                          [&] { return program_argv(self.attr("_searcher"), args); });
            if (own) stand_on_own(self);
            reason = unsound(self, deadline);
            if (reason.is_none()) {
                try {
                    out = run_command(self.attr("_searcher"), args, deadline);
                } catch (py::error_already_set &e) {
                    // The runner decodes strictly; its error holds the whole
                    // output. One line of text that is not UTF-8 must not lose
                    // every hit: file names are decoded as the host decodes
                    // them (undecodable bytes kept as escapes), and the line
                    // text is dropped anyway.
                    if (!e.matches(PyExc_UnicodeDecodeError)) throw;
                    py::object raw = e.value().attr("object");
                    if (!py::isinstance<py::bytes>(raw)) throw;
                    out = M.attr("os").attr("fsdecode")(raw);
                }
                break;
            }
        }
        M.attr("_logger").attr("warning")("code index rebuilt, %s: %s", reason, self.attr("working_dir"));
        own = !rebuild(self, deadline);
    }

    py::dict result;
    if (out.is_none() || py::len(out) == 0) return result;

    py::object ospath = M.attr("os").attr("path");
    OutputParser parser;
    parser.index_src = self.attr(INDEX_ROOT);
    parser.real_src = real_path(parser.index_src);
    if (py::isinstance<py::str>(parser.index_src)) {
        py::object abs = ospath.attr("abspath")(parser.index_src);
        parser.prefix = to_bytes(abs) + to_bytes(M.attr("os").attr("sep"));
    }
    // One hit per line, but a line that starts with the copy's directory
    // runs to the first line feed past it: the directory's own name may
    // hold line feeds.
    const std::string text = to_bytes(out.attr("strip")());
    const std::string &prefix = parser.prefix;
    size_t pos = 0;
    do {
        size_t from = pos;
        if (!prefix.empty() && text.compare(pos, prefix.size(), prefix) == 0) from = pos + prefix.size();
        size_t end = std::min(text.find('\n', from), text.size());
        auto [path, num] = parser.parse(text.substr(pos, end - pos));
        pos = end + 1;
        if (path.is_none()) continue;
        if (!result.contains(path)) result[path] = py::list();
        py::list(result[path]).append(num);
    } while (pos <= text.size());
    return result;
}

py::object CodeIndex_as_retriever(py::object self, py::dict kwargs) {
    py::object cls = M.attr("LexiscopeRetriever");
    py::dict kw;
    kw["indexer"] = self;
    for (auto item : kwargs) {
        if (std::string(py::str(item.first)) == "indexer")
            chat::raise_error(PyExc_TypeError,
                              M.name() +
                                  ".LexiscopeRetriever() got multiple values for keyword argument 'indexer'");
        kw[item.first] = item.second;
    }
    return cls(**kw);
}

py::object CodeIndex_from_repo(py::object cls, py::object repo_path, py::object ref_maker,
                               py::object file_filter) {
    py::object maker = chat::truthy(ref_maker) ? ref_maker : M.attr("gen_local_reference_maker")(repo_path);
    py::object filter = chat::truthy(file_filter) ? file_filter : M.attr("simple_file_filter");
    py::object source = M.attr("FileSource")(py::arg("path") = repo_path, py::arg("rel_root") = repo_path,
                                             py::arg("ref_maker") = maker, py::arg("file_filter") = filter);
    return cls(source);
}

// ---------------------------------------------------------------------------
// LexiscopeRetriever
// ---------------------------------------------------------------------------

// UTF-8 views of Python texts for the matcher, which runs without the GIL:
// the texts are kept alive here, and copies are made only for texts whose
// UTF-8 form the interpreter cannot cache (lone surrogates).
struct TextViews {
    std::vector<py::object> keep;
    std::deque<std::string> owned;

    std::string_view view(py::handle s) {
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
        if (data) {
            keep.push_back(py::reinterpret_borrow<py::object>(s));
            return std::string_view(data, static_cast<size_t>(size));
        }
        PyErr_Clear();
        owned.push_back(to_bytes(s));
        return owned.back();
    }
};

// Lines as the searcher counts them: universal newlines are already
// translated by the text read, and only a line feed ends a line.
std::vector<std::string_view> split_file_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string_view> split_chunk_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

std::vector<lexiscope::Block> match_all(const std::vector<std::string_view> &file_lines,
                                        const std::vector<std::vector<std::string_view>> &chunks) {
    std::vector<lexiscope::Block> out;
    out.reserve(chunks.size());
    py::gil_scoped_release nogil;
    lexiscope::LineMatcher matcher(file_lines);
    for (const auto &c : chunks) out.push_back(matcher.longest(c));
    return out;
}

// A pipe, device or socket where the copy held a file: opening a pipe would
// block, and a device may never end. A missing file or a directory fails in
// the read.
bool is_special_file(py::handle path) {
    py::object st;
    try {
        st = M.attr("os").attr("stat")(path);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError)) return false;
        throw;
    }
    py::object stat = M.used("stat");
    py::object mode = st.attr("st_mode");
    return !chat::truthy(stat.attr("S_ISREG")(mode)) && !chat::truthy(stat.attr("S_ISDIR")(mode));
}

// As the loader reads a file: UTF-8 with undecodable bytes dropped and
// universal line ends, so that the lines agree with its chunks.
py::object read_text(py::object path) {
    return chat::with_closing(
        M.used("builtins").attr("open")(path, py::arg("encoding") = "utf-8", py::arg("errors") = "ignore"),
        [](py::object f) { return f.attr("read")(); });
}

py::list LexiscopeRetriever_get_relevant_documents(py::object self, py::object query) {
    py::list patterns = M.attr("SRC_PATTERN").attr("findall")(query);
    py::list out;
    if (py::len(patterns) == 0) return out;

    py::object indexer = self.attr("indexer");
    py::dict file_matches;
    for (auto span : patterns) {
        py::object found = indexer.attr("search")(span);
        for (auto item : found.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            py::object path = kv[0];
            if (!file_matches.contains(path)) file_matches[path] = py::list();
            py::list(file_matches[path]).attr("extend")(kv[1]);
        }
    }

    py::object ospath = M.attr("os").attr("path");
    py::object label = self.attr("label");
    std::vector<std::pair<py::object, long long>> relevant;
    py::object real_root = py::none(), real_root_of = py::none();
    for (auto item : file_matches) {
        py::object path = py::reinterpret_borrow<py::object>(item.first);
        py::object source = indexer.attr("source");
        py::object rel_root = source[py::int_(1)];
        py::object ref_maker = source[py::int_(2)];
        py::object abs_path = ospath.attr("join")(rel_root, path);
        // A hit in the copy may be a link out in the repository itself.
        if (real_root.is_none() || !real_root_of.equal(rel_root)) {
            real_root = real_path(rel_root);
            real_root_of = rel_root;
        }
        if (!strictly_inside(real_root, real_path(abs_path))) {
            M.attr("_logger").attr("warning")("search hit outside the repository passed over: %s", abs_path);
            continue;
        }
        if (is_special_file(abs_path)) {
            M.attr("_logger").attr("warning")("search hit that is not a regular file passed over: %s",
                                              abs_path);
            continue;
        }

        TextViews views;
        std::vector<std::string_view> file_lines = split_file_lines(views.view(read_text(abs_path)));

        py::list sources;
        sources.append(
            M.attr("FileSource")(abs_path, py::arg("rel_root") = rel_root, py::arg("ref_maker") = ref_maker));
        py::object loader = M.attr("FileLoader")(sources);
        std::vector<py::object> chunks;
        std::vector<std::vector<std::string_view>> chunk_lines;
        for (auto doc : loader.attr("load")()) {
            chunks.push_back(py::reinterpret_borrow<py::object>(doc));
            chunk_lines.push_back(split_chunk_lines(views.view(doc.attr("page_content"))));
        }

        std::vector<long long> hits;
        for (auto h : py::reinterpret_borrow<py::object>(item.second)) hits.push_back(h.cast<long long>());

        auto blocks = match_all(file_lines, chunk_lines);
        for (size_t c = 0; c < chunks.size(); ++c) {
            const auto &blk = blocks[c];
            if (blk.size == 0) continue;
            long long first = blk.b + 1, last = blk.b + blk.size;
            long long n = 0;
            for (long long h : hits)
                if (h >= first && h <= last) ++n;
            if (n == 0) continue;
            chunks[c].attr("metadata")["label"] = label;
            relevant.emplace_back(chunks[c], n);
        }
    }
    std::stable_sort(relevant.begin(), relevant.end(),
                     [](const auto &x, const auto &y) { return x.second > y.second; });
    for (auto &[doc, n] : relevant) out.append(doc);
    return out;
}

// Matcher entry for tests and the benchmark: one file's lines, several
// chunks' lines, one (a, b, size) per chunk.
py::list _match_chunks(py::object file_lines, py::object chunk_line_lists) {
    TextViews views;
    std::vector<std::string_view> fl;
    for (auto s : file_lines) fl.push_back(views.view(s));
    std::vector<std::vector<std::string_view>> cl;
    for (auto lst : chunk_line_lists) {
        std::vector<std::string_view> lines;
        for (auto s : lst) lines.push_back(views.view(s));
        cl.push_back(std::move(lines));
    }
    auto blocks = match_all(fl, cl);
    py::list out;
    for (const auto &b : blocks) out.append(py::make_tuple(b.a, b.b, b.size));
    return out;
}

// The tree copy of copy_source for tests, as shutil.copytree(src, dst,
// ignore=ignore).
py::object _copytree(py::object src, py::object dst, py::object ignore) {
    return lexiscope::copytree(src, dst, ignore);
}

}  // namespace

PYBIND11_MODULE(lexiscope, m) {
    M.bind(m, {"os", "re", "shutil", "logging"},
           {{"langchain.schema", {"BaseRetriever", "Document"}},
            {"chat.ask_codebase", {"CINDEX_CMD_PATH", "CSEARCH_CMD_PATH"}},
            {"chat.ask_codebase.indexing.loader.file",
             {"FileLoader", "FileSource", "gen_local_reference_maker", "simple_file_filter"}},
            {"chat.util.procrunner", {"Command"}}});
    M.uses({"builtins", "stat", "subprocess", "warnings", "chat.util.procrunner"});
    const std::string mod = chat::module_name(m);
    m.attr("_logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    chat::def(
        m, "copy_source", &copy_source,
        {chat::arg("from_dir"), chat::arg("to_dir"), chat::arg("filter_func", py::object(), py::none())});

    py::dict ns;
    ns["working_dir_"] = py::str(".lexiscope");
    ns["index_file_"] = py::str(".csindex");
    py::object code_index =
        chat::make_class(mod, "CodeIndex", py::make_tuple(chat::import("builtins:object")), ns);
    const py::object opt_int = T::Optional(T::int_());
    chat::def_method(code_index, "__init__", &CodeIndex___init__, {chat::arg("source")});
    chat::def_method(code_index, "index", &CodeIndex_index,
                     {chat::arg("timeout", opt_int, py::none()).exact()}, T::bool_());
    chat::def_method(code_index, "search", &CodeIndex_search,
                     {chat::arg("regex", T::str()).exact(),
                      chat::arg("fileregex", T::Optional(T::str()), py::none()).exact(),
                      chat::arg("ignore_case", T::bool_(), py::bool_(false)),
                      chat::arg("timeout", opt_int, py::none()).exact()});
    chat::def_method(code_index, "as_retriever", &CodeIndex_as_retriever, {chat::var_keyword("kwargs")});
    chat::def_classmethod(code_index, "from_repo", &CodeIndex_from_repo,
                          {chat::arg("repo_path", T::str()).exact(),
                           chat::arg("ref_maker", py::object(), py::none()),
                           chat::arg("file_filter", py::object(), py::none())});
    m.attr("CodeIndex") = code_index;

    m.attr("SRC_PATTERN") = m.attr("re").attr("compile")("`([^`]+)`");

    py::dict rns;
    py::dict annotations;
    annotations["indexer"] = code_index;
    annotations["label"] = T::str();
    rns["__annotations__"] = annotations;
    rns["label"] = py::str("Code search");
    rns["model_config"] = chat::import("pydantic:ConfigDict")(py::arg("arbitrary_types_allowed") = true);
    py::object retriever =
        chat::make_class(mod, "LexiscopeRetriever", py::make_tuple(m.attr("BaseRetriever")), rns);
    chat::def_retriever_methods(retriever, &LexiscopeRetriever_get_relevant_documents);
    m.attr("LexiscopeRetriever") = retriever;

    chat::def(m, "_copytree", &_copytree,
              {chat::arg("src"), chat::arg("dst"), chat::arg("ignore", py::object(), py::none())});
    chat::def(m, "_match_chunks", &_match_chunks,
              {chat::arg("file_lines").exact(T::list()), chat::arg("chunk_line_lists").exact(T::list())});
}
