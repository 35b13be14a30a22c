#include "python/py.h"

namespace kestro::py {

bool text_of(PyObject* o, std::string& out) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) return false;
    out.assign(s, static_cast<std::size_t>(n));
    return true;
}

std::string type_name(PyObject* o) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
    std::string out;
    if (!name || !text_of(name.get(), out)) {
        PyErr_Clear();
        return "object";
    }
    return out;
}

}  // namespace kestro::py
