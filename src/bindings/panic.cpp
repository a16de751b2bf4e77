#include "bindings/panic.hpp"

namespace qv::py {

PyObject* panic_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "quorvane.PanicException",
      "Raised when the numerical core fails: a failed assertion, an index or shape check, an overflowing "
      "size or an exhausted allocation. Derived from BaseException.",
      PyExc_BaseException, nullptr);
  return type;
}

void raise_panic(const std::string& text) {
  PyObject* type = panic_type();
  if (!type) return;  // the type could not be created; that error stays set
  // A short diagnostic, as a crash report would give, without taking the process down.
  PySys_WriteStderr("quorvane: panicked: %.900s\n", text.c_str());
  PyErr_SetString(type, text.c_str());
}

}  // namespace qv::py
