// One query put to several retrievers in turn, their documents merged with
// every document kept once.
#include "retriever.hpp"

namespace {

chat::ModuleRef M;
const char *const MODULE = "chat.ask_codebase.indexing.fanoutfetch";

py::object doc_hash(py::object doc) {
    py::object content = doc.attr("page_content");
    py::object metadata = doc.attr("metadata");
    py::object key = metadata.attr("get")("reference");
    if (!py::bool_(key)) key = metadata.attr("get")("url");
    return py::int_(py::hash(py::make_tuple(key, content)));
}

py::list get_relevant_documents(py::object self, py::object query) {
    chat::check_str(query, "query");
    py::object hash_of = M.attr("doc_hash");
    py::set seen;
    py::list result;
    for (auto retriever : self.attr("retrievers")) {
        for (auto doc : retriever.attr("get_relevant_documents")(query)) {
            py::object h = hash_of(doc);
            if (seen.contains(h)) continue;
            seen.add(h);
            result.append(doc);
        }
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(fanoutfetch, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);

    m.attr("List") = chat::import("typing:List");
    m.attr("BaseRetriever") = chat::import("langchain.schema:BaseRetriever");
    m.attr("Document") = chat::import("langchain.schema:Document");
    m.attr("BaseModel") = chat::import("pydantic:BaseModel");

    // A function object rather than a pybind11 function, so that it carries
    // its name and signature as a def would.
    m.attr("doc_hash") = chat::make_fast_function(
        MODULE, "doc_hash", {chat::param("doc", m.attr("Document"))},
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type)), nullptr,
        [](chat::BoundArgs &a) { return doc_hash(a[0]); });

    py::dict config_ns;
    config_ns["arbitrary_types_allowed"] = true;
    py::object config = chat::make_class(MODULE, "FanoutFetch.Config", py::make_tuple(), config_ns);

    py::dict annotations;
    annotations["retrievers"] = m.attr("List")[m.attr("BaseRetriever")];
    py::dict ns;
    ns["__annotations__"] = annotations;
    ns["Config"] = config;
    py::object cls;
    {
        // The inner Config is how this model states its settings; pydantic's
        // notice that it prefers another form is of no use to our callers.
        py::object warnings = py::module_::import("warnings");
        py::object guard = warnings.attr("catch_warnings")();
        guard.attr("__enter__")();
        try {
            warnings.attr("simplefilter")("ignore", chat::import("pydantic:PydanticDeprecatedSince20"));
            cls = chat::make_class(MODULE, "FanoutFetch", py::make_tuple(m.attr("BaseRetriever"), m.attr("BaseModel")),
                                   ns);
        } catch (...) {
            guard.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        guard.attr("__exit__")(py::none(), py::none(), py::none());
    }

    chat::attach_retriever_methods(cls, MODULE, "FanoutFetch", [](py::object self, py::object query) {
        return py::object(get_relevant_documents(self, query));
    });
    m.attr("FanoutFetch") = cls;
}
