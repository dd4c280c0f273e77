#pragma once

#include "function.hpp"

#include <functional>

namespace chat {

// The retrieval methods of our langchain retrievers, shared by every
// BaseRetriever subclass built in C++.
// Sets on the class, after it exists (so the base's subclass hook leaves them
// as written): get_relevant_documents(query) running `retrieve(self, query)`
// once the query is found to be exactly text; aget_relevant_documents(query),
// which checks the query the same way and then raises
// NotImplementedError; and the base's _get_relevant_documents /
// _aget_relevant_documents hooks, through which invoke and ainvoke reach those
// two (ainvoke must not run the retrieval on a worker thread).
void def_retriever_methods(py::handle cls, std::function<py::object(py::object self, py::object query)> retrieve);

}  // namespace chat
