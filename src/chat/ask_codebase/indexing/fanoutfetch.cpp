// One query put to several retrievers in turn, their documents merged with
// every document kept once.
#include "function.hpp"
#include "retriever.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

// The key is the metadata "reference", or "url" when the reference is missing or falsy. Documents
// with the same content and neither key both hash with None, so only the first is kept.
py::object doc_hash(py::object doc) {
    py::object content = doc.attr("page_content");
    py::object metadata = doc.attr("metadata");
    py::object key = metadata.attr("get")("reference");
    if (!chat::truthy(key)) key = metadata.attr("get")("url");
    return py::int_(py::hash(py::make_tuple(key, content)));
}

// Asks the retrievers in list order; a document is kept the first time its hash appears, so the
// earlier retriever's order and copy win.
py::object FanoutFetch_get_relevant_documents(py::object self, py::object query) {
    // Looked up on the module at each call, so a replaced doc_hash changes how duplicates are told
    // apart.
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
    M.bind(m, {},
           {{"typing", {"List"}},
            {"langchain.schema", {"BaseRetriever", "Document"}},
            {"pydantic", {"BaseModel"}}});
    const std::string mod = chat::module_name(m);

    chat::def(m, "doc_hash", &doc_hash, {chat::arg("doc", m.attr("Document"))}, T::int_());

    py::dict config_ns;
    config_ns["arbitrary_types_allowed"] = true;
    // arbitrary_types_allowed lets the retrievers field hold BaseRetriever instances.
    py::object config = chat::make_class(mod, "FanoutFetch.Config", py::make_tuple(), config_ns);

    py::dict annotations;
    annotations["retrievers"] = T::List(m.attr("BaseRetriever"));
    py::dict ns;
    ns["__annotations__"] = annotations;
    ns["Config"] = config;
    // The inner Config is how this model states its settings; pydantic's
    // notice that it prefers another form is of no use to our callers.
    py::object warnings = py::module_::import("warnings");
    // The warning filter applies only while the class is created and is restored afterwards.
    py::object cls = chat::with_context(warnings.attr("catch_warnings")(), [&](py::object) {
        warnings.attr("simplefilter")("ignore", chat::import("pydantic:PydanticDeprecatedSince20"));
        return chat::make_class(mod, "FanoutFetch",
                                py::make_tuple(m.attr("BaseRetriever"), m.attr("BaseModel")), ns);
    });

    chat::def_retriever_methods(cls, &FanoutFetch_get_relevant_documents);
    m.attr("FanoutFetch") = cls;
}
