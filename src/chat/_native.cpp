// The type of every Python-visible function written in C++ (see function.hpp):
// made here once, so that all modules share it and its name leads back to it.
#include "nativefunction.hpp"

#include <pybind11/pybind11.h>
#include <structmember.h>

#include <cstddef>

namespace py = pybind11;

namespace {

using chat::FunctionObject;

PyObject *function_get(PyObject *self, PyObject *instance, PyObject * /*owner*/) {
    if (!instance || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject *function_repr(PyObject *self) {
    PyObject *name = PyObject_GetAttrString(self, "__qualname__");
    if (!name) {
        PyErr_Clear();
        return PyUnicode_FromString("<function ?>");
    }
    PyObject *r = PyUnicode_FromFormat("<function %S>", name);
    Py_DECREF(name);
    return r;
}

// As a built-in function: copies give the object itself, and pickle stores
// a reference (the module and the qualified name) that it checks leads back
// to this very object.
PyObject *function_reduce(PyObject *self, PyObject *) {
    return PyObject_GetAttrString(self, "__qualname__");
}

PyObject *function_is_abstract(PyObject *self, void *) {
    return PyBool_FromLong(reinterpret_cast<FunctionObject *>(self)->is_abstract);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<FunctionObject *>(self)->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int function_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<FunctionObject *>(self)->dict);
    return 0;
}

void function_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    auto *fn = reinterpret_cast<FunctionObject *>(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    if (fn->core && fn->release) fn->release(fn->core);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__isabstractmethod__", function_is_abstract, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// Objects are made by the function layer only, each with its implementation:
// the type refuses instances from Python, subclasses and changes to its
// slots, as the built-in function types do.
PyType_Spec function_spec = {
    "chat._native.NativeFunction",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

}  // namespace

PYBIND11_MODULE(_native, m) {
    PyObject *type = PyType_FromSpec(&function_spec);
    if (!type) throw py::error_already_set();
    m.attr("NativeFunction") = py::reinterpret_steal<py::object>(type);
}
