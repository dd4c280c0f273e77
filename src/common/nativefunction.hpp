// The layout of a native function object. The type is made once, by the
// module chat._native; every other module makes objects of it. Each module
// links its own copy of the function layer, so the type's slots read this
// header only: a call goes through the maker's `vectorcall` and the
// implementation is freed by the maker's `release`. A change here changes
// the object's size, which every maker checks against the type it is given.
#pragma once

#include <Python.h>

namespace chat {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject *dict;
    void *core;
    void (*release)(void *core);
    int is_abstract;
};

}  // namespace chat
