/*
 * Runtime half of the class frame: it allocates instances in their free state, raises the errors
 * for borrow conflicts and attribute deletion, and turns the collected method and property tables
 * into a heap type. Result<T>::convert gets an empty instance from alloc_instance and then fills
 * in its value. create_class ends both tables, copies them into storage that is never freed, and
 * builds the type with PyType_FromSpec.
 */
#include "bindings/classes.hpp"

namespace qv::py {

PyObject* alloc_instance(PyTypeObject* type) {
  if (!type) {
    PyErr_SetString(PyExc_SystemError, "class used before its type was created");
    return nullptr;
  }
  // Uses the type's own tp_alloc slot, so the memory matches the tp_free that dealloc_entry
  // releases it with.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (!obj) return nullptr;
  auto* inst = reinterpret_cast<Instance*>(obj);
  inst->borrow = 0;
  // A null value lets dealloc delete nothing if filling the instance fails.
  inst->value = nullptr;
  return obj;
}

void already_borrowed(bool exclusive_wanted) {
  PyErr_SetString(PyExc_RuntimeError, exclusive_wanted ? "Already borrowed" : "Already mutably borrowed");
  // The Python error is set first; ErrorSet only unwinds to the frame that reports it.
  throw ErrorSet{};
}

int refuse_delete() {
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

PyObject* create_class(const char* name, const std::string& doc, std::vector<PyType_Slot> slots,
                       std::deque<PyMethodDef>* methods, std::deque<PyGetSetDef>* props) {
  // Zeroed entries end both tables, as PyType_FromSpec reads them.
  methods->push_back({nullptr, nullptr, 0, nullptr});
  props->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  // The definitions are read by the type for as long as it lives: keep them.
  auto* stored_doc = new std::string(doc);
  auto* full_name = new std::string(std::string("builtins.") + name);
  auto* methods_array = new std::vector<PyMethodDef>(methods->begin(), methods->end());
  auto* props_array = new std::vector<PyGetSetDef>(props->begin(), props->end());
  slots.push_back({Py_tp_doc, const_cast<char*>(stored_doc->c_str())});
  slots.push_back({Py_tp_methods, methods_array->data()});
  slots.push_back({Py_tp_getset, props_array->data()});
  slots.push_back({0, nullptr});
  // Each object is exactly an Instance, so there is room for the borrow flag and value pointer,
  // and without Py_TPFLAGS_BASETYPE the type cannot be subclassed.
  PyType_Spec spec = {full_name->c_str(), static_cast<int>(sizeof(Instance)), 0, Py_TPFLAGS_DEFAULT,
                      slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    const std::string msg = std::string("An error occurred while initializing class ") + name;
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
    // The new RuntimeError is normalised so that it is an instance, then the original error
    // becomes its __cause__, which takes over v's reference.
    if (v) {
      PyObject *t2, *v2, *tb2;
      PyErr_Fetch(&t2, &v2, &tb2);
      PyErr_NormalizeException(&t2, &v2, &tb2);
      PyException_SetCause(v2, v);
      PyErr_Restore(t2, v2, tb2);
    }
    throw ErrorSet{};
  }
  return type;
}

}  // namespace qv::py
