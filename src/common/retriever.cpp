#include "retriever.hpp"

namespace chat {

void attach_retriever_methods(py::handle cls, const std::string &module, const std::string &class_qualname,
                              std::function<py::object(py::object self, py::object query)> retrieve) {
    py::object list_of_docs = types::List(import("langchain.schema:Document"));
    auto attach = [&](const char *name, bool with_run_manager, auto impl) {
        // The two public methods take text only; the hooks pass on what they get.
        Arg query = arg("query", types::str());
        std::vector<Arg> params{arg("self"), with_run_manager ? query : query.exact()};
        if (with_run_manager) params.push_back(kwonly("run_manager"));
        py::setattr(cls, name,
                    function({.module = module,
                              .qualname = class_qualname + "." + name,
                              .params = std::move(params),
                              .returns = list_of_docs},
                             std::move(impl)));
    };
    attach("get_relevant_documents", false,
           [retrieve](py::object self, py::object query) { return retrieve(self, query); });
    attach("aget_relevant_documents", false, [](py::object, py::object) -> py::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    });
    attach("_get_relevant_documents", true, [](py::object self, py::object query, py::object) {
        return self.attr("get_relevant_documents")(query);
    });
    attach("_aget_relevant_documents", true, [](py::object self, py::object query, py::object) {
        return self.attr("aget_relevant_documents")(query);
    });
    update_abstract_methods(cls);
}

}  // namespace chat
