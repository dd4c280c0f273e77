#include "retriever.hpp"

namespace chat {

void attach_retriever_methods(py::handle cls, const std::string &module, const std::string &class_qualname,
                              std::function<py::object(py::object self, py::object query)> retrieve) {
    py::object list_of_docs = typing_sub("List", import("langchain.schema:Document"));
    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    auto params = [&](bool with_run_manager) {
        std::vector<Param> p{param("self"), param("query", str_t)};
        if (with_run_manager) p.push_back({"run_manager", "KEYWORD_ONLY"});
        return p;
    };
    auto attach = [&](const char *name, bool with_run_manager, BoundCall impl) {
        py::setattr(cls, name,
                    make_fast_function(module, class_qualname + "." + name, params(with_run_manager), list_of_docs,
                                       nullptr, std::move(impl)));
    };
    attach("get_relevant_documents", false,
           [retrieve](BoundArgs &a) -> py::object { return retrieve(a[0], a[1]); });
    attach("aget_relevant_documents", false, [](BoundArgs &a) -> py::object {
        check_str(a[1], "query");
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    });
    attach("_get_relevant_documents", true,
           [](BoundArgs &a) -> py::object { return a[0].attr("get_relevant_documents")(a[1]); });
    attach("_aget_relevant_documents", true,
           [](BoundArgs &a) -> py::object { return a[0].attr("aget_relevant_documents")(a[1]); });
    update_abstract_methods(cls);
}

}  // namespace chat
