// The one place the interpreter and NumPy headers come in.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL quorvane_ARRAY_API
#ifndef QV_NUMPY_IMPORT_UNIT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <utility>

namespace qv::py {

// Thrown when a Python exception is already set; the frame returns NULL.
struct ErrorSet {};

inline void check(bool ok) {
  if (!ok) throw ErrorSet{};
}
inline PyObject* check(PyObject* o) {
  if (!o) throw ErrorSet{};
  return o;
}

// Owning reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
  Ref& operator=(Ref&& r) noexcept {
    Py_XDECREF(o_);
    o_ = std::exchange(r.o_, nullptr);
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// Loads NumPy's C API on first use (nothing is imported at module start-up).
void ensure_numpy();

}  // namespace qv::py
