// Source files on disk as document chunks: which files a source holds, how
// each is split, and the references that point a reader back to the file.
#include "function.hpp"
#include "sysfile.hpp"
#include "utf8text.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace T = chat::types;

namespace {

chat::ModuleRef M;

[[noreturn]] void stop_iteration() {
    chat::raise_error(PyExc_StopIteration, "");
}

// ---------------------------------------------------------------------------
// Reading a source file
// ---------------------------------------------------------------------------

// Drops undecodable bytes, then reads "\r\n" and "\r" as "\n". Line ends are
// translated after the drop, as text mode does after decoding.
void clean_source_text(std::string &text) {
    chat::drop_undecodable_utf8(text);
    size_t first = text.find('\r');
    if (first == std::string::npos) return;
    // In place: the text only shrinks.
    size_t out = first;
    for (size_t i = first; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            text[out++] = '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            text[out++] = c;
        }
    }
    text.resize(out);
}

// Open failures that say the entry is no file we can read (a link that loops
// or leads nowhere, a special file, no permission), as opposed to trouble of
// the process or a file that went away since it was listed.
bool passable_open_error(int err, const chat::sysfile::fs::path &name) {
    switch (err) {
        case ELOOP:
        case EACCES:
        case EPERM:
        case ENXIO:
        case ENODEV:
        case EISDIR:
        case EOPNOTSUPP:
            return true;
        case ENOENT:
        case ENOTDIR: {
            // Still there as a link: dangling. Gone altogether: a removed file.
            struct stat st;
            return ::lstat(name.c_str(), &st) == 0;
        }
        default:
            return false;
    }
}

// Whole file as text: UTF-8, undecodable bytes dropped, universal line ends.
// None for an entry that is not a regular file once links are followed, or
// that cannot be opened as one: such entries are passed over, not read (a
// named pipe would block, a device never end).
py::object read_source_text(py::handle path_obj) {
    namespace sf = chat::sysfile;
    py::object fspath = py::reinterpret_steal<py::object>(PyOS_FSPath(path_obj.ptr()));
    if (!fspath) throw py::error_already_set();
    const sf::fs::path name = sf::to_native(fspath);
    int err = 0;
    bool skip = false;
    std::string raw;
    {
        py::gil_scoped_release nogil;
        switch (sf::read_regular_file(name, raw, false, err)) {
            case sf::Read::ok:
                clean_source_text(raw);
                break;
            case sf::Read::not_regular:
                skip = true;
                break;
            case sf::Read::open_failed:
                skip = passable_open_error(err, name);
                break;
            case sf::Read::read_failed:
                break;
        }
    }
    if (skip) return py::none();
    if (err) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fspath.ptr());
        throw py::error_already_set();
    }
    PyObject *text = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// ---------------------------------------------------------------------------
// Sources and filters
// ---------------------------------------------------------------------------

// Names and texts used per file, made once: given as text, each would cost an
// allocation and a hash on every file.
const chat::InternedName k_logger{"logger"}, k_info{"info"}, k_os{"os"}, k_path{"path"}, k_walk{"walk"},
    k_join{"join"}, k_isfile{"isfile"}, k_isdir{"isdir"}, k_basename{"basename"}, k_rstrip{"rstrip"},
    k_fnmatch{"fnmatch"}, k_is_source_code{"is_source_code"}, k_Path{"Path"}, k_relative_to{"relative_to"},
    k_file_filtered{"file_filtered"}, k_file_filter{"file_filter"}, k_sources{"sources"},
    k_ref_maker{"ref_maker"}, k_rel_root{"rel_root"}, k_iter_files{"iter_files"},
    k_FileMetadata{"FileMetadata"}, k_asdict{"_asdict"}, k_Document{"Document"},
    k_page_content{"page_content"}, k_metadata{"metadata"}, k_get_file_splitter{"get_file_splitter"},
    k_split_documents{"split_documents"};
const chat::InternedName k_slash{"/"}, k_cache_pattern{".*_cache"}, k_skip_file{"Skip file: "},
    k_skip_dir{"Skip dir: "};
const chat::InternedName k_skipped_dirs[] = {chat::InternedName{".git"}, chat::InternedName{"node_modules"},
                                             chat::InternedName{"__pycache__"}, chat::InternedName{"build"},
                                             chat::InternedName{"dist"}};

py::object call(py::handle fn, std::initializer_list<py::handle> args) {
    PyObject *argv[4];
    size_t n = 0;
    for (auto a : args) argv[n++] = a.ptr();
    PyObject *r = PyObject_Vectorcall(fn.ptr(), argv, n, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void log_info(const chat::InternedName &prefix, py::handle path) {
    py::object message = py::reinterpret_steal<py::object>(PyNumber_Add(prefix.ptr(), path.ptr()));
    if (!message) throw py::error_already_set();
    call(M.attr(k_logger).attr(k_info), {message});
}

bool FileSource_file_filtered(py::object self, py::object file_path) {
    py::object filter = self.attr(k_file_filter);
    if (!chat::truthy(filter)) return false;
    return !chat::truthy(call(filter, {file_path}));
}

// What the file system holds at a path, links followed, as os.path.isdir and
// os.path.isfile see it (one look instead of two): a failure, a text that
// cannot be encoded or that holds a NUL, is "nothing". Not so a path too long
// for the system to name, or a look that fails for want of memory: what is
// there cannot be told, and "nothing" would drop it from a walk without a
// word, so that raises OSError.
enum class Kind { Nothing, Directory, Regular, Other };

Kind kind_of(py::handle path) {
    const chat::sysfile::NativeString name = chat::sysfile::to_native_or_empty(path);
    if (name.empty()) return Kind::Nothing;
    struct stat st;
    int err = 0;
    {
        py::gil_scoped_release nogil;
        if (::stat(name.c_str(), &st) != 0) err = errno;
    }
    if (err) {
        // A name longer than a component may be is simply not there.
        const bool unnamed = err == ENAMETOOLONG && name.size() >= PATH_MAX;
        if (!unnamed && !chat::sysfile::out_of_resources(err)) return Kind::Nothing;
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    if (S_ISDIR(st.st_mode)) return Kind::Directory;
    if (S_ISREG(st.st_mode)) return Kind::Regular;
    return Kind::Other;
}

py::object simple_file_filter(py::object path) {
    Kind kind = kind_of(path);
    if (kind == Kind::Directory) {
        // Only "/" is stripped: a trailing backslash is left to the path rules.
        py::object stripped = call(path.attr(k_rstrip), {k_slash});
        py::object base = call(M.attr(k_os).attr(k_path).attr(k_basename), {stripped});
        if (chat::truthy(call(M.attr(k_fnmatch), {base, k_cache_pattern}))) return py::bool_(false);
        for (const chat::InternedName &name : k_skipped_dirs) {
            if (base.equal(py::handle(name))) return py::bool_(false);
        }
        return py::bool_(true);
    }
    if (kind == Kind::Regular) return call(M.attr(k_is_source_code), {path});
    return py::bool_(false);
}

// Set at import: a source of exactly this record type whose class still has
// these two keeps its filter test here, without a call through Python.
PyObject *file_source_type = nullptr;
PyObject *file_filtered_fn = nullptr;
PyObject *simple_file_filter_fn = nullptr;

// Held for the whole of a step of a pass, its clean-up after an error
// included: a pass stepped again meanwhile refuses, as a generator does.
class Stepping {
public:
    explicit Stepping(bool &running) : running_(running) {
        if (running_) chat::raise_error(PyExc_ValueError, "generator already executing");
        running_ = true;
    }
    ~Stepping() { running_ = false; }
    Stepping(const Stepping &) = delete;
    Stepping &operator=(const Stepping &) = delete;

private:
    bool &running_;
};

// The files of one source, produced as the consumer pulls: a directory is
// listed only when the walk reaches it, and a rejected one is never entered.
struct FileWalk {
    py::object source;
    enum class Stage { Fresh, Walking, Done } stage = Stage::Fresh;

    // How a path is judged: through the record's method, or its filter as the
    // method would use it.
    enum class Judge { Method, KeepAll, Simple, Filter } judge = Judge::Method;
    py::object filter = py::none();

    // Which walk lists the files: the native one, or the interpreter's for
    // what the native one does not cover.
    bool native = false;

    py::object walk = py::none();
    py::object root = py::none();
    py::list files;
    size_t next_file = 0;

    // The native walk, in the same order: a directory's entries as the
    // system lists them, then its kept subdirectories depth first.
    struct Pending {
        py::object text;    // as os.walk would name it
        std::string bytes;  // the same, encoded
        bool top;
    };
    std::vector<Pending> pending;  // a stack: the next directory is at the back
    std::string prefix_bytes;      // current directory with its separator
    std::vector<std::string> native_files;
    size_t next_native = 0;

    bool running = false;

    py::object step() {
        if (stage == Stage::Done) stop_iteration();
        // The walk runs without the GIL at times: a second thread must not
        // step into it meanwhile.
        Stepping guard(running);
        try {
            return advance();
        } catch (...) {
            // Like a generator: once it has raised or ended, it stays ended.
            stage = Stage::Done;
            walk = py::none();
            files = py::list();
            pending.clear();
            native_files.clear();
            throw;
        }
    }

    void choose_judge() {
        if (Py_TYPE(source.ptr()) != reinterpret_cast<PyTypeObject *>(file_source_type)) return;
        PyObject *method = _PyType_Lookup(Py_TYPE(source.ptr()), k_file_filtered.ptr());
        if (method != file_filtered_fn) return;
        filter = source.attr(k_file_filter);
        if (filter.is_none())
            judge = Judge::KeepAll;
        else if (filter.ptr() == simple_file_filter_fn)
            judge = Judge::Simple;
        else
            judge = Judge::Filter;
    }

    bool filtered(py::handle path) {
        switch (judge) {
            case Judge::KeepAll:
                return false;
            case Judge::Simple:
                // A direct call skips the check its declaration makes on a
                // call from Python.
                chat::check_str(path, "path");
                return !chat::truthy(simple_file_filter(py::reinterpret_borrow<py::object>(path)));
            case Judge::Filter:
                if (!chat::truthy(filter)) return false;
                return !chat::truthy(call(filter, {path}));
            case Judge::Method:
                break;
        }
        return chat::truthy(call(source.attr(k_file_filtered), {path}));
    }

    py::object advance() {
        if (stage == Stage::Fresh) {
            py::object os = M.attr(k_os);
            py::object ospath = os.attr(k_path);
            py::object path = source.attr(k_path);
            if (chat::truthy(call(ospath.attr(k_isfile), {path}))) {
                stage = Stage::Done;
                if (chat::truthy(call(source.attr(k_file_filtered), {path}))) {
                    log_info(k_skip_file, path);
                    stop_iteration();
                }
                return path;
            }
            if (!chat::truthy(call(ospath.attr(k_isdir), {path}))) {
                stage = Stage::Done;
                stop_iteration();
            }
            choose_judge();
            stage = Stage::Walking;
            if (start_native(path)) return advance_native();
            walk = call(os.attr(k_walk), {path});
        }
        if (native) return advance_native();
        py::object join = M.attr(k_os).attr(k_path).attr(k_join);
        for (;;) {
            while (next_file < files.size()) {
                py::object file_path = call(join, {root, files[next_file++]});
                if (filtered(file_path)) {
                    log_info(k_skip_file, file_path);
                    continue;
                }
                return file_path;
            }
            PyObject *item = PyIter_Next(walk.ptr());
            if (!item) {
                if (PyErr_Occurred()) throw py::error_already_set();
                stage = Stage::Done;
                walk = py::none();
                stop_iteration();
            }
            py::tuple entry = py::reinterpret_steal<py::tuple>(item);
            root = entry[0];
            py::list dirs = entry[1];
            py::list kept;
            for (auto name : dirs) {
                py::object dir_path = call(join, {root, name});
                if (filtered(dir_path)) {
                    log_info(k_skip_dir, dir_path);
                    continue;
                }
                kept.append(name);
            }
            // In place: the walk descends only into what is left in its list.
            if (PyList_SetSlice(dirs.ptr(), 0, PyList_GET_SIZE(dirs.ptr()), kept.ptr()) < 0)
                throw py::error_already_set();
            files = entry[2];
            next_file = 0;
        }
    }

    // The native walk takes a text path whose bytes give the same text back,
    // so that the paths it makes are those that os.walk and os.path.join make.
    bool start_native(py::handle path) {
        py::object text = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
        if (!text) throw py::error_already_set();
        if (!PyUnicode_CheckExact(text.ptr())) return false;
        std::string bytes = chat::sysfile::to_native_or_empty(text);
        if (bytes.empty() || !chat::sysfile::to_text(bytes).equal(text)) return false;
        native = true;
        pending.push_back({text, std::move(bytes), true});
        return true;
    }


    // One directory's entries, split as os.walk splits them: directories
    // (links to them included) and everything else. A directory that cannot
    // be listed has no entries; when that is for want of descriptors or
    // memory or because its path is too long to name, the errno is given
    // back, as passing over it would lose its files without a word.
    static int list_dir(const std::string &dir, std::vector<std::string> &dirs,
                        std::vector<std::string> &others) {
        DIR *d = ::opendir(dir.c_str());
        if (!d) return chat::sysfile::loses_entries(errno) ? errno : 0;
        for (;;) {
            errno = 0;
            struct dirent *e = ::readdir(d);
            if (!e) {
                // os.walk gives up on the whole directory when listing fails part way.
                if (errno != 0) dirs.clear(), others.clear();
                break;
            }
            const char *name = e->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            bool is_dir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                struct stat st;
                is_dir = ::fstatat(::dirfd(d), name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            (is_dir ? dirs : others).emplace_back(name);
        }
        ::closedir(d);
        return 0;
    }

    py::object advance_native() {
        for (;;) {
            while (next_native < native_files.size()) {
                py::object file_path = chat::sysfile::to_text(prefix_bytes + native_files[next_native++]);
                if (filtered(file_path)) {
                    log_info(k_skip_file, file_path);
                    continue;
                }
                return file_path;
            }
            native_files.clear();
            next_native = 0;
            if (pending.empty()) {
                stage = Stage::Done;
                stop_iteration();
            }
            Pending dir = std::move(pending.back());
            pending.pop_back();
            std::vector<std::string> dirs;
            int err = 0;
            {
                py::gil_scoped_release nogil;
                struct stat st;
                // Links to directories are listed, but not entered.
                bool link = !dir.top && ::lstat(dir.bytes.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
                prefix_bytes = dir.bytes;
                if (prefix_bytes.back() != '/') prefix_bytes.push_back('/');
                if (!link) err = list_dir(dir.bytes, dirs, native_files);
            }
            if (err) {
                errno = err;
                PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, dir.text.ptr());
                throw py::error_already_set();
            }
            std::vector<Pending> kept;
            for (const std::string &name : dirs) {
                std::string bytes = prefix_bytes + name;
                py::object dir_path = chat::sysfile::to_text(bytes);
                if (filtered(dir_path)) {
                    log_info(k_skip_dir, dir_path);
                    continue;
                }
                kept.push_back({dir_path, std::move(bytes), false});
            }
            for (auto it = kept.rbegin(); it != kept.rend(); ++it) pending.push_back(std::move(*it));
        }
    }
};

// ---------------------------------------------------------------------------
// Splitting and references
// ---------------------------------------------------------------------------

py::object get_file_splitter(py::object filepath, py::object chunk_size, py::object chunk_overlap) {
    static const std::pair<const char *, const char *> table[] = {
        {".py", "PYTHON"}, {".js", "JS"},   {".go", "GO"},       {".java", "JAVA"},   {".php", "PHP"},
        {".rs", "RUST"},   {".rb", "RUBY"}, {".scala", "SCALA"}, {".swift", "SWIFT"}, {".md", "MARKDOWN"},
    };
    py::object suffix = filepath.attr("suffix");
    for (const auto &[ext, member] : table) {
        if (!suffix.equal(py::str(ext))) continue;
        return M.attr("RecursiveCharacterTextSplitter")
            .attr("from_language")(py::arg("language") = M.attr("Language").attr(member),
                                   py::arg("chunk_size") = chunk_size,
                                   py::arg("chunk_overlap") = chunk_overlap);
    }
    // Sizes here are tokens, roughly ten characters each.
    py::object tokens =
        py::reinterpret_steal<py::object>(PyNumber_TrueDivide(chunk_size.ptr(), py::int_(10).ptr()));
    if (!tokens) throw py::error_already_set();
    return M.attr("CharacterTextSplitter")
        .attr("from_tiktoken_encoder")(
            py::arg("model_name") = "text-embedding-ada-002", py::arg("disallowed_special") = py::tuple(),
            py::arg("chunk_size") = tokens, py::arg("chunk_overlap") = chunk_overlap);
}

py::object _github_url_maker(py::object relpath, py::object repo_url, py::object hexsha) {
    // Only the clone suffix goes: a repository named "socket.io" keeps its name.
    py::tuple parts = M.attr("os").attr("path").attr("splitext")(repo_url);
    py::object ext = parts[1];
    py::object base = ext.equal(py::str(".git")) ? py::object(parts[0]) : repo_url;
    return chat::join_text({base, py::str("/blob/"), hexsha, py::str("/"), relpath});
}

py::object _local_file_maker(py::object relpath, py::object repo_dir) {
    return M.attr("os").attr("path").attr("join")(repo_dir, relpath);
}

py::object gen_github_reference_maker(py::object repo_url, py::object hexsha) {
    return M.attr("functools")
        .attr("partial")(M.attr("_github_url_maker"), py::arg("repo_url") = repo_url,
                         py::arg("hexsha") = hexsha);
}

py::object gen_local_reference_maker(py::object repo_dir) {
    return M.attr("functools").attr("partial")(M.attr("_local_file_maker"), py::arg("repo_dir") = repo_dir);
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

// One pass of FileLoader.load: holds one file's chunks at a time and reads the
// next file only once they have all been taken.
struct LoadPass {
    py::object loader;
    bool started = false;
    bool done = false;
    py::object sources_iter = py::none();
    py::object files_iter = py::none();
    py::object ref_maker = py::none();
    py::object rel_root = py::none();
    py::list chunks;
    size_t next_chunk = 0;
    bool running = false;

    py::object step() {
        // A step reads files without the GIL and calls back into Python: a
        // second thread, or a callback stepping the same pass, must not find
        // its state half changed, nor clear it under the step that owns it.
        Stepping guard(running);
        if (done) stop_iteration();
        try {
            return advance();
        } catch (...) {
            done = true;
            sources_iter = files_iter = py::none();
            chunks = py::list();
            throw;
        }
    }

    py::object advance() {
        if (!started) {
            sources_iter = py::iter(loader.attr(k_sources));
            started = true;
        }
        for (;;) {
            if (next_chunk < chunks.size()) return chunks[next_chunk++];
            chunks = py::list();
            next_chunk = 0;
            if (!files_iter.is_none()) {
                PyObject *path = PyIter_Next(files_iter.ptr());
                if (path) {
                    chunks = load_file(py::reinterpret_steal<py::object>(path));
                    continue;
                }
                if (PyErr_Occurred()) throw py::error_already_set();
                files_iter = py::none();
            }
            PyObject *source = PyIter_Next(sources_iter.ptr());
            if (!source) {
                if (PyErr_Occurred()) throw py::error_already_set();
                done = true;
                sources_iter = py::none();
                stop_iteration();
            }
            py::object src = py::reinterpret_steal<py::object>(source);
            ref_maker = src.attr(k_ref_maker);
            rel_root = src.attr(k_rel_root);
            files_iter = py::iter(call(src.attr(k_iter_files), {}));
        }
    }

    py::list load_file(py::object file_path) {
        py::object path = call(M.attr(k_Path), {file_path});
        py::object text = read_source_text(path);
        if (text.is_none()) {
            log_info(k_skip_file, file_path);
            return py::list();
        }
        py::object relpath =
            chat::truthy(rel_root) ? py::str(call(path.attr(k_relative_to), {rel_root})) : py::str(path);
        py::object reference = chat::truthy(ref_maker) ? call(ref_maker, {relpath}) : py::none();
        py::object name = call(M.attr(k_os).attr(k_path).attr(k_basename), {relpath});
        py::object record = py::reinterpret_steal<py::object>(
            PyObject_CallFunctionObjArgs(M.attr(k_FileMetadata).ptr(), relpath.ptr(), reference.ptr(),
                                         name.ptr(), relpath.ptr(), reference.ptr(), nullptr));
        if (!record) throw py::error_already_set();
        py::object metadata = call(record.attr(k_asdict), {});
        PyObject *kwnames_items[] = {k_page_content.ptr(), k_metadata.ptr()};
        static PyObject *kwnames = [&] {
            PyObject *t = PyTuple_New(2);
            for (int i = 0; i < 2; ++i) {
                Py_INCREF(kwnames_items[i]);
                PyTuple_SET_ITEM(t, i, kwnames_items[i]);
            }
            return t;
        }();
        PyObject *doc_args[] = {text.ptr(), metadata.ptr()};
        PyObject *doc_raw = PyObject_Vectorcall(M.attr(k_Document).ptr(), doc_args, 0, kwnames);
        if (!doc_raw) throw py::error_already_set();
        py::object doc = py::reinterpret_steal<py::object>(doc_raw);
        py::list one;
        one.append(doc);
        py::object splitter = call(M.attr(k_get_file_splitter), {path});
        return py::list(call(splitter.attr(k_split_documents), {one}));
    }
};

py::object FileSource_iter_files(py::object self) {
    FileWalk walk;
    walk.source = self;
    return py::cast(std::move(walk));
}

void FileLoader___init__(py::object self, py::object sources) {
    self.attr("sources") = sources;
}

py::object FileLoader_load(py::object self) {
    LoadPass pass;
    pass.loader = self;
    return py::cast(std::move(pass));
}

}  // namespace

PYBIND11_MODULE(file, m) {
    // The iterator classes below are pybind11's own.
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m, {"os", "functools"},
           {{"fnmatch", {"fnmatch"}},
            {"pathlib", {"Path"}},
            {"typing", {"Callable", "Iterable", "Iterator", "NamedTuple", "Optional"}},
            {"loguru", {"logger"}},
            {"langchain.schema", {"Document"}},
            {"langchain.text_splitter",
             {"CharacterTextSplitter", "Language", "RecursiveCharacterTextSplitter", "TextSplitter"}},
            {"chat.util.misc", {"is_source_code"}},
            {"chat.ask_codebase.indexing.loader.base", {"Loader"}}});
    const std::string modname = chat::module_name(m);

    py::class_<FileWalk>(m, "_FileWalk", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &FileWalk::step);
    py::class_<LoadPass>(m, "_LoadPass", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &LoadPass::step);

    const py::object none = py::none();
    const py::object opt_str = T::Optional(T::str());
    const py::object maker_t = T::Callable({T::str()}, T::str());

    py::object file_source =
        chat::make_namedtuple(modname, "FileSource", {"path", "rel_root", "ref_maker", "file_filter"},
                              py::make_tuple(none, none, none));
    chat::def_method(file_source, "file_filtered", &FileSource_file_filtered,
                     {chat::arg("file_path", T::str()).exact()}, T::bool_());
    chat::def_method(file_source, "iter_files", &FileSource_iter_files, {});
    // As a typed record class would have them (get_type_hints reads these).
    py::dict source_fields;
    source_fields["path"] = T::str();
    source_fields["rel_root"] = opt_str;
    source_fields["ref_maker"] = T::Optional(maker_t);
    source_fields["file_filter"] = T::Optional(T::Callable({T::str()}, T::bool_()));
    file_source.attr("__annotations__") = source_fields;
    m.attr("FileSource") = file_source;
    file_source_type = file_source.ptr();
    file_filtered_fn =
        _PyType_Lookup(reinterpret_cast<PyTypeObject *>(file_source.ptr()), k_file_filtered.ptr());

    simple_file_filter_fn =
        chat::def(m, "simple_file_filter", &simple_file_filter, {chat::arg("path", T::str()).exact()}).ptr();

    py::object metadata = chat::make_namedtuple(modname, "FileMetadata",
                                                {"filepath", "reference", "name", "source", "url", "label"},
                                                py::make_tuple(none));
    py::dict metadata_fields;
    metadata_fields["filepath"] = T::str();
    metadata_fields["reference"] = opt_str;
    metadata_fields["name"] = T::str();
    metadata_fields["source"] = T::str();
    metadata_fields["url"] = opt_str;
    metadata_fields["label"] = opt_str;
    metadata.attr("__annotations__") = metadata_fields;
    m.attr("FileMetadata") = metadata;

    chat::def(m, "get_file_splitter", &get_file_splitter,
              {chat::arg("filepath", m.attr("Path")),
               chat::arg("chunk_size", T::int_(), py::int_(5000)).exact(),
               chat::arg("chunk_overlap", T::int_(), py::int_(50)).exact()},
              m.attr("TextSplitter"));
    chat::def(m, "_github_url_maker", &_github_url_maker,
              {chat::arg("relpath", T::str()).exact(), chat::arg("repo_url", T::str()).exact(),
               chat::arg("hexsha", T::str(), py::str("main")).exact()},
              T::str());
    chat::def(m, "_local_file_maker", &_local_file_maker,
              {chat::arg("relpath", T::str()).exact(), chat::arg("repo_dir", T::str()).exact()}, T::str());
    chat::def(m, "gen_github_reference_maker", &gen_github_reference_maker,
              {chat::arg("repo_url", T::str()).exact(),
               chat::arg("hexsha", T::str(), py::str("main")).exact()},
              maker_t);
    chat::def(m, "gen_local_reference_maker", &gen_local_reference_maker,
              {chat::arg("repo_dir", T::str()).exact()}, maker_t);

    py::object loader = chat::make_class(modname, "FileLoader", py::make_tuple(m.attr("Loader")), py::dict(),
                                         "Load source files and split them into documents");
    chat::def_method(loader, "__init__", &FileLoader___init__, {chat::arg("sources")});
    chat::def_method(loader, "load", &FileLoader_load, {}, T::typing("Iterator")[m.attr("Document")]);
    m.attr("FileLoader") = loader;
}
