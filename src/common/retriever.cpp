/*
 * Defines four retrieval methods on an existing class: two public ones whose query must be exactly
 * str, and two hooks that take a keyword-only run_manager and forward to them.
 */
#include "retriever.hpp"

namespace chat {

void def_retriever_methods(py::handle cls, std::function<py::object(py::object self, py::object query)> retrieve) {
    py::object list_of_docs = types::List(import("langchain.schema:Document"));
    auto def = [&](const char *name, bool with_run_manager, auto impl) {
        // The two public methods take text only; the hooks pass on what they get.
        Arg query = arg("query", types::str());
        std::vector<Arg> params{with_run_manager ? query : query.exact()};
        // run_manager has no annotation or default, so callers must pass it by name; the hook
        // implementations take it third and ignore it.
        if (with_run_manager) params.push_back(kwonly("run_manager"));
        def_method(cls, name, std::move(impl), std::move(params), list_of_docs);
    };
    def("get_relevant_documents", false,
        [retrieve](py::object self, py::object query) { return retrieve(self, query); });
    // The exact-str check runs before this body, so a non-str query gives TypeError rather than
    // NotImplementedError.
    def("aget_relevant_documents", false, [](py::object, py::object) -> py::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    });
    def("_get_relevant_documents", true, [](py::object self, py::object query, py::object) {
        return self.attr("get_relevant_documents")(query);
    });
    def("_aget_relevant_documents", true, [](py::object self, py::object query, py::object) {
        return self.attr("aget_relevant_documents")(query);
    });
}

}  // namespace chat
