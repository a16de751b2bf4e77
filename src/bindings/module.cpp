// Module initialisation: builds quorvane._native once per process and runs the
// registration sequence, the single ordered list of what the module exports.
#include <cstdint>

#include "bindings/panic.hpp"
#include "bindings/registry.hpp"

namespace qv::py {
namespace {

using Step = void (*)(ModuleBuilder&);

// Each subsystem adds its entries at its place; order is part of the interface
// (it is the order of __all__, and later names replace earlier ones).
constexpr Step kRegistration[] = {
    register_mobius,                // Möbius operations, top level
    register_poincare,              // submodule `poincare`
    register_lorentz,               // Lorentz model, top level
    register_klein,                 // Klein model, top level (rebinds the two from_poincare names)
    register_riemann,               // low-rank forward on the ball
    register_spline,                // submodule `spline`
    register_suppression,           // suppression field
    register_unified_riemannian,    // unified Riemannian layer and its metric functions
    register_metrikey,              // submodule `metrikey`, after the unified Riemannian layer
    register_diffusion,             // class PyRiemannianDiffusion
    register_extraction,            // metric extraction
    register_plexar,                // layer folding functions, top level
    register_bellman,               // Bellman geodesic flow, float64
    register_poincare_conversions,  // ball conversions again, top level
    register_geodesic,              // submodule `geodesic`
};

constexpr const char* kDoc =
    "Quorvane - High-performance hyperbolic neural networks: Poincaré, Lorentz and Klein models, "
    "key-derived metrics, layer folding and Riemannian layers on NumPy arrays.";

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_native", kDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* the_module = nullptr;  // strong reference, for the life of the process
std::int64_t first_interpreter = -1;

PyObject* build() {
  Ref mod(PyModule_Create(&module_def));
  if (!mod) return nullptr;
  try {
    ModuleBuilder top(mod.get());
    top.add("__version__", check(PyUnicode_FromString("0.2.10")));
    for (Step step : kRegistration) step(top);
    // The panic exception is reachable for `except` clauses but is not an export.
    PyObject* panic = check(panic_type());
    check(PyObject_SetAttrString(mod.get(), "PanicException", panic) == 0);
  } catch (ErrorSet&) {
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
  return mod.release();
}

}  // namespace
}  // namespace qv::py

extern "C" PyMODINIT_FUNC PyInit__native(void) {
  using namespace qv::py;
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  if (first_interpreter == -1) first_interpreter = id;
  if (id != first_interpreter) {
    PyErr_SetString(PyExc_ImportError, "quorvane._native does not support sub-interpreters");
    return nullptr;
  }
  if (!the_module) the_module = build();
  Py_XINCREF(the_module);
  return the_module;
}
