// Supplies the core's dense products with SciPy's OpenBLAS: the routines are
// taken from the function-pointer capsules that scipy.linalg.cython_blas (and
// cython_lapack) export. Nothing is imported until the first product.
#include <string>

#include "bindings/python.hpp"
#include "core/blas.hpp"
#include "core/error.hpp"

namespace qv::py {
namespace {

// Holds the interpreter lock for the loader's lifetime, whether or not the
// calling thread already had it.
class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

// The pending Python exception as text (cleared).
std::string take_python_error() {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  Ref t(type), v(value), tb(trace);
  Ref text(v ? PyObject_Str(v.get()) : nullptr);
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  std::string out = s ? s : "unknown error";
  PyErr_Clear();
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  runtime_error("dense linear algebra needs SciPy's BLAS (" + what + ")");
}

class CapsuleTable {
 public:
  explicit CapsuleTable(const char* module) : module_(module) {
    Ref mod(PyImport_ImportModule(module));
    if (!mod) fail(module + (": " + take_python_error()));
    capi_ = Ref(PyObject_GetAttrString(mod.get(), "__pyx_capi__"));
    if (!capi_) fail(module + (": " + take_python_error()));
  }

  template <class Fn>
  void get(const char* name, Fn& out) const {
    PyObject* capsule = PyMapping_Check(capi_.get()) ? PyMapping_GetItemString(capi_.get(), name) : nullptr;
    Ref owned(capsule);
    if (!capsule) fail(module_ + "." + name + ": " + take_python_error());
    // The capsule's name is the routine's C signature; the pointer is read under it.
    const char* cname = PyCapsule_GetName(capsule);
    void* p = cname || !PyErr_Occurred() ? PyCapsule_GetPointer(capsule, cname) : nullptr;
    if (!p) fail(module_ + "." + name + ": " + take_python_error());
    out = reinterpret_cast<Fn>(p);
  }

 private:
  std::string module_;
  Ref capi_;
};

void load_scipy_blas(blas::Routines& r) {
  GilHold gil;
  const CapsuleTable blas_table("scipy.linalg.cython_blas");
  blas_table.get("sgemm", r.sgemm);
  blas_table.get("dgemm", r.dgemm);
  const CapsuleTable lapack_table("scipy.linalg.cython_lapack");
  lapack_table.get("sgesdd", r.sgesdd);
  lapack_table.get("sgesvd", r.sgesvd);
}

// Installed when the extension is loaded; the loader itself runs at first use.
[[maybe_unused]] const bool installed = (blas::set_loader(&load_scipy_blas), true);

}  // namespace
}  // namespace qv::py
