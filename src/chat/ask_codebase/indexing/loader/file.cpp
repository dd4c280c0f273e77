// Source files on disk as document chunks: which files a source holds, how
// each is split, and the references that point a reader back to the file.
#include "fastbind.hpp"
#include "callargs.hpp"
#include "chatcommon.hpp"
#include "utf8bytes.hpp"

#include <cerrno>
#include <string>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <fcntl.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

chat::ModuleRef M;
const char *const MODULE = "chat.ask_codebase.indexing.loader.file";

[[noreturn]] void stop_iteration() { throw py::stop_iteration(); }

// ---------------------------------------------------------------------------
// Reading a source file
// ---------------------------------------------------------------------------

// Drops undecodable bytes, then reads "\r\n" and "\r" as "\n". Line ends are
// translated after the drop, as text mode does after decoding.
std::string clean_source_text(std::string valid) {
    chat::drop_undecodable_utf8(valid);
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size(); ++i) {
        char c = valid[i];
        if (c == '\r') {
            out.push_back('\n');
            if (i + 1 < valid.size() && valid[i + 1] == '\n') ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

#ifndef _WIN32
// Open failures that say the entry is no file we can read (a link that loops
// or leads nowhere, a special file, no permission), as opposed to trouble of
// the process or a file that went away since it was listed.
bool passable_open_error(int err, const std::string &name) {
    switch (err) {
    case ELOOP: case EACCES: case EPERM: case ENXIO: case ENODEV: case EISDIR: case EOPNOTSUPP:
        return true;
    case ENOENT: case ENOTDIR: {
        // Still there as a link: dangling. Gone altogether: a removed file.
        struct stat st;
        return ::lstat(name.c_str(), &st) == 0;
    }
    default:
        return false;
    }
}
#endif

// Whole file as text: UTF-8, undecodable bytes dropped, universal line ends.
// None for an entry that is not a regular file once links are followed, or
// that cannot be opened as one: such entries are passed over, not read (a
// named pipe would block, a device never end).
py::object read_source_text(py::handle path_obj) {
    py::object fspath = M.attr("os").attr("fspath")(path_obj);
    int err = 0;
    bool skip = false;
    std::string raw;
#ifdef _WIN32
    wchar_t *wname = PyUnicode_AsWideCharString(fspath.ptr(), nullptr);
    if (!wname) throw py::error_already_set();
    {
        py::gil_scoped_release nogil;
        int fd = _wopen(wname, _O_RDONLY | _O_BINARY);
        if (fd < 0) {
            err = errno;
            if (err == EACCES) skip = true;
        } else {
            struct _stat64 st;
            if (_fstat64(fd, &st) != 0 || !(st.st_mode & _S_IFREG)) skip = true;
            char buf[65536];
            while (!err && !skip) {
                int got = _read(fd, buf, sizeof buf);
                if (got < 0) err = errno;
                if (got <= 0) break;
                raw.append(buf, static_cast<size_t>(got));
            }
            _close(fd);
        }
        if (!err && !skip) raw = clean_source_text(std::move(raw));
    }
    PyMem_Free(wname);
#else
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fspath.ptr()));
    if (!encoded) throw py::error_already_set();
    std::string name = py::bytes(encoded);
    {
        py::gil_scoped_release nogil;
        // Non-blocking, so that opening a named pipe does not wait for a writer.
        int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            err = errno;
            skip = passable_open_error(err, name);
        } else {
            struct stat st;
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) skip = true;
            else if (st.st_size > 0) raw.reserve(static_cast<size_t>(st.st_size));
            char buf[65536];
            while (!err && !skip) {
                ssize_t got = ::read(fd, buf, sizeof buf);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                }
                if (got <= 0) break;
                raw.append(buf, static_cast<size_t>(got));
            }
            ::close(fd);
        }
        if (!err && !skip) raw = clean_source_text(std::move(raw));
    }
#endif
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

void log_info(const char *prefix, py::handle path) {
    M.attr("logger").attr("info")(py::str(prefix) + py::reinterpret_borrow<py::object>(path));
}

bool file_filtered(py::object self, py::object file_path) {
    chat::check_str(file_path, "file_path");
    py::object filter = self.attr("file_filter");
    if (!py::bool_(filter)) return false;
    return !py::bool_(filter(file_path));
}

py::object simple_file_filter(py::object path) {
    chat::check_str(path, "path");
    py::object ospath = M.attr("os").attr("path");
    if (py::bool_(ospath.attr("isdir")(path))) {
        // Only "/" is stripped: a trailing backslash is left to the path rules.
        py::object stripped = path.attr("rstrip")("/");
        py::object base = ospath.attr("basename")(stripped);
        if (py::bool_(M.attr("fnmatch")(base, ".*_cache"))) return py::bool_(false);
        for (const char *name : {".git", "node_modules", "__pycache__", "build", "dist"}) {
            if (base.equal(py::str(name))) return py::bool_(false);
        }
        return py::bool_(true);
    }
    if (py::bool_(ospath.attr("isfile")(path))) return M.attr("is_source_code")(path);
    return py::bool_(false);
}

// The files of one source, produced as the consumer pulls: a directory is
// listed only when the walk reaches it, and a rejected one is never entered.
struct FileWalk {
    py::object source;
    enum class Stage { Fresh, Walking, Done } stage = Stage::Fresh;
    py::object walk = py::none();
    py::object root = py::none();
    py::list files;
    size_t next_file = 0;

    py::object step() {
        if (stage == Stage::Done) stop_iteration();
        try {
            return advance();
        } catch (...) {
            // Like a generator: once it has raised or ended, it stays ended.
            stage = Stage::Done;
            walk = py::none();
            files = py::list();
            throw;
        }
    }

    bool filtered(py::handle path) { return py::bool_(source.attr("file_filtered")(path)); }

    py::object advance() {
        py::object os = M.attr("os");
        py::object ospath = os.attr("path");
        if (stage == Stage::Fresh) {
            py::object path = source.attr("path");
            if (py::bool_(ospath.attr("isfile")(path))) {
                stage = Stage::Done;
                if (filtered(path)) {
                    log_info("Skip file: ", path);
                    stop_iteration();
                }
                return path;
            }
            if (!py::bool_(ospath.attr("isdir")(path))) {
                stage = Stage::Done;
                stop_iteration();
            }
            walk = os.attr("walk")(path);
            stage = Stage::Walking;
        }
        py::object join = ospath.attr("join");
        for (;;) {
            while (next_file < files.size()) {
                py::object file_path = join(root, files[next_file++]);
                if (filtered(file_path)) {
                    log_info("Skip file: ", file_path);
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
                py::object dir_path = join(root, name);
                if (filtered(dir_path)) {
                    log_info("Skip dir: ", dir_path);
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
};

// ---------------------------------------------------------------------------
// Splitting and references
// ---------------------------------------------------------------------------

py::object get_file_splitter(py::object filepath, py::object chunk_size, py::object chunk_overlap) {
    chat::check_int(chunk_size, "chunk_size");
    chat::check_int(chunk_overlap, "chunk_overlap");
    static const std::pair<const char *, const char *> table[] = {
        {".py", "PYTHON"}, {".js", "JS"},       {".go", "GO"},       {".java", "JAVA"},
        {".php", "PHP"},   {".rs", "RUST"},     {".rb", "RUBY"},     {".scala", "SCALA"},
        {".swift", "SWIFT"}, {".md", "MARKDOWN"},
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
    py::object tokens = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(chunk_size.ptr(), py::int_(10).ptr()));
    if (!tokens) throw py::error_already_set();
    return M.attr("CharacterTextSplitter")
        .attr("from_tiktoken_encoder")(py::arg("model_name") = "text-embedding-ada-002",
                                       py::arg("disallowed_special") = py::tuple(),
                                       py::arg("chunk_size") = tokens,
                                       py::arg("chunk_overlap") = chunk_overlap);
}

py::object github_url_maker(py::object relpath, py::object repo_url, py::object hexsha) {
    chat::check_str(relpath, "relpath");
    chat::check_str(repo_url, "repo_url");
    chat::check_str(hexsha, "hexsha");
    // Only the clone suffix goes: a repository named "socket.io" keeps its name.
    py::tuple parts = M.attr("os").attr("path").attr("splitext")(repo_url);
    py::object ext = parts[1];
    py::object base = ext.equal(py::str(".git")) ? py::object(parts[0]) : repo_url;
    py::list pieces;
    pieces.append(base);
    pieces.append(py::str("/blob/"));
    pieces.append(hexsha);
    pieces.append(py::str("/"));
    pieces.append(relpath);
    return py::str("").attr("join")(pieces);
}

py::object local_file_maker(py::object relpath, py::object repo_dir) {
    chat::check_str(relpath, "relpath");
    chat::check_str(repo_dir, "repo_dir");
    return M.attr("os").attr("path").attr("join")(repo_dir, relpath);
}

py::object gen_github_reference_maker(py::object repo_url, py::object hexsha) {
    chat::check_str(repo_url, "repo_url");
    chat::check_str(hexsha, "hexsha");
    return M.attr("functools").attr("partial")(M.attr("_github_url_maker"), py::arg("repo_url") = repo_url,
                                               py::arg("hexsha") = hexsha);
}

py::object gen_local_reference_maker(py::object repo_dir) {
    chat::check_str(repo_dir, "repo_dir");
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

    py::object step() {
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
            sources_iter = py::iter(loader.attr("sources"));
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
            ref_maker = src.attr("ref_maker");
            rel_root = src.attr("rel_root");
            files_iter = py::iter(src.attr("iter_files")());
        }
    }

    py::list load_file(py::object file_path) {
        py::object path = M.attr("Path")(file_path);
        py::object text = read_source_text(path);
        if (text.is_none()) {
            log_info("Skip file: ", file_path);
            return py::list();
        }
        py::object relpath = py::bool_(rel_root) ? py::str(path.attr("relative_to")(rel_root)) : py::str(path);
        py::object reference = py::bool_(ref_maker) ? ref_maker(relpath) : py::none();
        py::object name = M.attr("os").attr("path").attr("basename")(relpath);
        py::object metadata = M.attr("FileMetadata")(py::arg("filepath") = relpath, py::arg("reference") = reference,
                                                     py::arg("name") = name, py::arg("source") = relpath,
                                                     py::arg("url") = reference)
                                  .attr("_asdict")();
        py::object doc = M.attr("Document")(py::arg("page_content") = text, py::arg("metadata") = metadata);
        py::list one;
        one.append(doc);
        py::object splitter = M.attr("get_file_splitter")(path);
        return py::list(splitter.attr("split_documents")(one));
    }
};

}  // namespace

PYBIND11_MODULE(file, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);

    m.attr("os") = py::module_::import("os");
    m.attr("functools") = py::module_::import("functools");
    m.attr("fnmatch") = chat::import("fnmatch:fnmatch");
    m.attr("Path") = chat::import("pathlib:Path");
    for (const char *name : {"Callable", "Iterable", "Iterator", "NamedTuple", "Optional"})
        m.attr(name) = chat::import(std::string("typing:") + name);
    m.attr("logger") = chat::import("loguru:logger");
    m.attr("Document") = chat::import("langchain.schema:Document");
    for (const char *name : {"CharacterTextSplitter", "Language", "RecursiveCharacterTextSplitter", "TextSplitter"})
        m.attr(name) = chat::import(std::string("langchain.text_splitter:") + name);
    m.attr("is_source_code") = chat::import("chat.util.misc:is_source_code");
    m.attr("Loader") = chat::import("chat.ask_codebase.indexing.loader.base:Loader");

    py::class_<FileWalk>(m, "_FileWalk", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &FileWalk::step);
    py::class_<LoadPass>(m, "_LoadPass", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &LoadPass::step);

    py::object none = py::none();
    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object int_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object bool_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type));
    // Plain function objects rather than pybind11 functions, so that they
    // carry their names, signatures and annotations as a def would.
    auto fn = [](const char *qualname, std::vector<chat::Param> params, std::optional<py::object> ret,
                 chat::BoundCall impl) {
        return chat::make_fast_function(MODULE, qualname, params, std::move(ret), nullptr, std::move(impl));
    };

    py::object file_source = chat::make_namedtuple(MODULE, "FileSource", {"path", "rel_root", "ref_maker", "file_filter"},
                                                   py::make_tuple(none, none, none));
    py::setattr(file_source, "file_filtered",
                fn("FileSource.file_filtered", {chat::param("self"), chat::param("file_path", str_t)}, bool_t,
                   [](chat::BoundArgs &a) -> py::object { return py::bool_(file_filtered(a[0], a[1])); }));
    py::setattr(file_source, "iter_files", fn("FileSource.iter_files", {chat::param("self")}, std::nullopt,
                                              [](chat::BoundArgs &a) -> py::object {
                                                  FileWalk walk;
                                                  walk.source = a[0];
                                                  return py::cast(std::move(walk));
                                              }));
    // As a typed record class would have them (get_type_hints reads these).
    py::object optional = m.attr("Optional");
    py::object callable = m.attr("Callable");
    auto callable_of = [&](py::object ret) {
        py::list args;
        args.append(str_t);
        return callable[py::make_tuple(args, ret)];
    };
    py::dict source_fields;
    source_fields["path"] = str_t;
    source_fields["rel_root"] = optional[str_t];
    source_fields["ref_maker"] = optional[callable_of(str_t)];
    source_fields["file_filter"] = optional[callable_of(bool_t)];
    file_source.attr("__annotations__") = source_fields;
    m.attr("FileSource") = file_source;

    m.attr("simple_file_filter") = fn("simple_file_filter", {chat::param("path", str_t)}, std::nullopt,
                                      [](chat::BoundArgs &a) { return simple_file_filter(a[0]); });

    py::object metadata = chat::make_namedtuple(MODULE, "FileMetadata",
                                                {"filepath", "reference", "name", "source", "url", "label"},
                                                py::make_tuple(none));
    py::dict metadata_fields;
    metadata_fields["filepath"] = str_t;
    metadata_fields["reference"] = optional[str_t];
    metadata_fields["name"] = str_t;
    metadata_fields["source"] = str_t;
    metadata_fields["url"] = optional[str_t];
    metadata_fields["label"] = optional[str_t];
    metadata.attr("__annotations__") = metadata_fields;
    m.attr("FileMetadata") = metadata;

    m.attr("get_file_splitter") =
        fn("get_file_splitter",
           {chat::param("filepath", m.attr("Path")), chat::param("chunk_size", int_t, py::int_(5000)),
            chat::param("chunk_overlap", int_t, py::int_(50))},
           m.attr("TextSplitter"), [](chat::BoundArgs &a) { return get_file_splitter(a[0], a[1], a[2]); });
    m.attr("_github_url_maker") =
        fn("_github_url_maker",
           {chat::param("relpath", str_t), chat::param("repo_url", str_t), chat::param("hexsha", str_t, py::str("main"))},
           str_t, [](chat::BoundArgs &a) { return github_url_maker(a[0], a[1], a[2]); });
    m.attr("_local_file_maker") =
        fn("_local_file_maker", {chat::param("relpath", str_t), chat::param("repo_dir", str_t)}, str_t,
           [](chat::BoundArgs &a) { return local_file_maker(a[0], a[1]); });
    py::object maker_t = callable_of(str_t);
    m.attr("gen_github_reference_maker") =
        fn("gen_github_reference_maker", {chat::param("repo_url", str_t), chat::param("hexsha", str_t, py::str("main"))},
           maker_t, [](chat::BoundArgs &a) { return gen_github_reference_maker(a[0], a[1]); });
    m.attr("gen_local_reference_maker") =
        fn("gen_local_reference_maker", {chat::param("repo_dir", str_t)}, maker_t,
           [](chat::BoundArgs &a) { return gen_local_reference_maker(a[0]); });

    py::object loader = chat::make_class(MODULE, "FileLoader", py::make_tuple(m.attr("Loader")), py::dict(),
                                         "Load source files and split them into documents");
    // Not a pybind11 method: pybind11 takes any "__init__" for a constructor of
    // one of its own types.
    py::object init_sig = chat::make_signature({{"self"}, {"sources"}});
    py::setattr(loader, "__init__",
                chat::make_function(MODULE, "FileLoader.__init__", [init_sig](py::args args, py::kwargs kwargs) {
                    py::dict bound = chat::bind_call(init_sig, args, kwargs);
                    bound["self"].attr("sources") = bound["sources"];
                    return py::none();
                }, nullptr, init_sig));
    py::setattr(loader, "load", fn("FileLoader.load", {chat::param("self")},
                                   m.attr("Iterator")[m.attr("Document")], [](chat::BoundArgs &a) -> py::object {
                                       LoadPass pass;
                                       pass.loader = a[0];
                                       return py::cast(std::move(pass));
                                   }));
    chat::update_abstract_methods(loader);
    m.attr("FileLoader") = loader;
}
