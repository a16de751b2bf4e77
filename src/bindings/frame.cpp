/*
 * Runtime of the calling frame: it maps errors, hands native buffers to NumPy, parses text
 * signatures and binds arguments, and installs functions on modules. make_binding parses each
 * signature once into a Binding with parameter names, defaults and a required count. On every
 * call, bind_arguments fills one slot per parameter and raises TypeErrors worded like CPython's
 * own. prefix_argument_error names the parameter whose conversion failed. Core errors become
 * ValueError, RuntimeError or a panic. Each module member is also appended to __all__.
 */
#define QV_NUMPY_IMPORT_UNIT
#include "bindings/frame.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bindings/panic.hpp"

namespace qv::py {

// Imports NumPy's C API on first use; PyArray_API then stays set, so later calls return at once.
// On failure the import error stays set and ErrorSet is thrown.
void ensure_numpy() {
  if (PyArray_API) return;
  if (_import_array() < 0) throw ErrorSet{};
}

// A missing or non-str __qualname__ gives "object", and its error is cleared so it cannot shadow
// the message being built.
std::string type_qualname(PyObject* o) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "object";
  }
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  return s;
}

void cannot_convert(PyObject* o, const char* target) {
  std::string msg = "'";
  msg += type_qualname(o);
  msg += "' object cannot be converted to '";
  msg += target;
  msg += "'";
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  throw ErrorSet{};
}

// Compares by equivalence rather than identity, so an equivalent descriptor of the wanted type
// passes.
bool dtype_matches(PyObject* array, int typenum) {
  PyArray_Descr* want = PyArray_DescrFromType(typenum);
  if (!want) throw ErrorSet{};
  const bool same = PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array)), want);
  Py_DECREF(want);
  return same;
}

static constexpr const char* kBufferName = "quorvane.buffer";

// The pointer is read under the same name it was stored with.
static void free_buffer(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, kBufferName)); }

// data must come from malloc. It is either owned by the capsule or freed here. The array is
// C-contiguous and writable, with strides derived from the shape: a 2x3 float64 array gets strides
// 24 and 8.
PyObject* adopt_buffer(void* data, int typenum, int ndim, const std::size_t* shape) {
  PyObject* capsule = PyCapsule_New(data, kBufferName, free_buffer);
  if (!capsule) {
    std::free(data);
    return nullptr;
  }
  try {
    ensure_numpy();
  } catch (ErrorSet&) {
    Py_DECREF(capsule);
    return nullptr;
  }
  // ndim must not exceed NPY_MAXDIMS.
  npy_intp dims[NPY_MAXDIMS];
  for (int k = 0; k < ndim; ++k) dims[k] = static_cast<npy_intp>(shape[k]);
  PyObject* arr =
      PyArray_New(&PyArray_Type, ndim, dims, typenum, nullptr, data, 0, NPY_ARRAY_CARRAY, nullptr);
  if (!arr) {
    Py_DECREF(capsule);
    return nullptr;
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), capsule) < 0) {
    // The array does not own `data`; the capsule still does.
    Py_DECREF(arr);
    Py_DECREF(capsule);
    return nullptr;
  }
  // The capsule is now the array's base, so the buffer lives until the array and every view of it
  // are released.
  return arr;
}

// Accepts only the two bool singletons and NumPy bool scalars, meaning a type named bool or bool_
// in module numpy; ints such as 1 or 0 raise TypeError and are not truth-tested.
bool Arg<bool>::convert(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  Ref module(PyObject_GetAttrString(type, "__module__"));
  if (!module) PyErr_Clear();
  const std::string qual = type_qualname(o);
  if (module && PyUnicode_Check(module.get()) &&
      PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 && (qual == "bool" || qual == "bool_")) {
    const int t = PyObject_IsTrue(o);
    if (t < 0) throw ErrorSet{};
    return t != 0;
  }
  cannot_convert(o, "PyBool");
}

// ---- text signatures ----

static PyObject* parse_default(std::string_view text) {
  // Defaults are read as literals. None, True and False map to their singletons. Quoted text has
  // its quotes dropped. Text holding '.', 'e', 'E' or 'n' (such as 0.1, 1e-3 or nan) becomes a
  // float. Anything else is a base-10 int.
  if (text == "None") Py_RETURN_NONE;
  if (text == "True") Py_RETURN_TRUE;
  if (text == "False") Py_RETURN_FALSE;
  const std::string s(text);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\''))
    return PyUnicode_FromStringAndSize(s.data() + 1, static_cast<Py_ssize_t>(s.size() - 2));
  if (s.find_first_of(".eEn") != std::string::npos) {
    Ref str(PyUnicode_FromString(s.c_str()));
    return str ? PyFloat_FromString(str.get()) : nullptr;
  }
  return PyLong_FromString(s.c_str(), nullptr, 10);
}

static std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Items are split on commas and trimmed, and those starting with $ (such as $self) are skipped. So
// "($self, x, dt=None)" gives x, which is required, and dt, which falls back to None.
Binding* make_binding(const char* qualified_name, const char* name, const char* signature, const char* doc) {
  auto* b = new Binding();  // lives as long as the function objects, i.e. the process
  b->name = qualified_name;
  b->doc = std::string(name) + signature + "\n--\n\n" + (doc ? doc : "");
  std::string_view sig(signature);
  if (sig.size() < 2 || sig.front() != '(' || sig.back() != ')') {
    PyErr_Format(PyExc_SystemError, "malformed text signature for %s", qualified_name);
    throw ErrorSet{};
  }
  sig = sig.substr(1, sig.size() - 2);
  while (!sig.empty()) {
    const std::size_t comma = sig.find(',');
    std::string_view item = trim(sig.substr(0, comma));
    sig = comma == std::string_view::npos ? std::string_view{} : sig.substr(comma + 1);
    if (item.empty() || item.front() == '$') continue;
    Param p;
    const std::size_t eq = item.find('=');
    p.name = std::string(trim(item.substr(0, eq)));
    if (eq != std::string_view::npos) p.fallback = check(parse_default(trim(item.substr(eq + 1))));
    // required ends one past the last parameter without a default: "(a=1, b)" gives required 2.
    if (!p.fallback) b->required = b->params.size() + 1;
    b->params.push_back(std::move(p));
  }
  // Checked after parsing: callers bind into arrays of kMaxParams slots.
  if (b->params.size() > kMaxParams) {
    PyErr_Format(PyExc_SystemError, "too many parameters for %s", qualified_name);
    throw ErrorSet{};
  }
  return b;
}

// ---- binding errors ----

static bool type_error(const std::string& msg) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

// Names each unfilled parameter without a default, in order, as 'a', as 'a' and 'b', or as 'a',
// 'b', and 'c'; returns true if none are missing.
static bool missing_arguments(const Binding& b, PyObject* const* out) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < b.params.size(); ++i)
    if (!out[i] && !b.params[i].fallback) names.push_back("'" + b.params[i].name + "'");
  if (names.empty()) return true;
  std::string list;
  if (names.size() == 1) {
    list = names[0];
  } else if (names.size() == 2) {
    list = names[0] + " and " + names[1];
  } else {
    for (std::size_t i = 0; i + 1 < names.size(); ++i) list += names[i] + ", ";
    list += "and " + names.back();
  }
  return type_error(b.name + "() missing " + std::to_string(names.size()) + " required positional argument" +
                    (names.size() == 1 ? "" : "s") + ": " + list);
}

// out needs one null slot per parameter. Positional arguments fill slots from the left, then
// keywords by exact name. On success each slot holds a borrowed reference, either from the call or
// from a parsed default; on false a TypeError is set.
bool bind_arguments(const Binding& b, PyObject* args, PyObject* kwargs, PyObject** out) {
  const std::size_t nparams = b.params.size();
  const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  if (given < 0) return false;
  const std::size_t g = static_cast<std::size_t>(given);
  if (g > nparams) {
    const std::string verb = g == 1 ? "was" : "were";
    // With required 1 of 2 parameters, passing 3 gives "takes from 1 to 2 positional arguments but
    // 3 were given".
    const std::string takes = b.required == nparams
                                  ? std::to_string(nparams)
                                  : "from " + std::to_string(b.required) + " to " + std::to_string(nparams);
    return type_error(b.name + "() takes " + takes + " positional arguments but " + std::to_string(g) + " " +
                      verb + " given");
  }
  for (std::size_t i = 0; i < g; ++i) out[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // k stays nparams when no name matches; keys that are not str never match.
      std::size_t k = nparams;
      for (std::size_t i = 0; i < nparams; ++i) {
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, b.params[i].name.c_str()) == 0) {
          k = i;
          break;
        }
      }
      if (k == nparams) {
        Ref text(PyObject_Str(key));
        const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
        if (!s) return false;
        return type_error(b.name + "() got an unexpected keyword argument '" + s + "'");
      }
      // Catches a keyword naming a slot already filled by position or by an earlier keyword.
      if (out[k])
        return type_error(b.name + "() got multiple values for argument '" + b.params[k].name + "'");
      out[k] = value;
    }
  }
  if (!missing_arguments(b, out)) return false;
  for (std::size_t i = 0; i < nparams; ++i)
    if (!out[i]) out[i] = b.params[i].fallback;
  return true;
}

// Only TypeErrors are rewritten: the message gains "argument 'x': " and the original becomes the
// __cause__. Other errors pass through unchanged.
void prefix_argument_error(const std::string& param) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace && value) PyException_SetTraceback(value, trace);
  Ref cause(value);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  Ref text(cause ? PyObject_Str(cause.get()) : nullptr);
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  if (!s) return;  // an error is already set
  const std::string msg = "argument '" + param + "': " + s;
  Ref err(PyObject_CallFunction(PyExc_TypeError, "s", msg.c_str()));
  if (!err) return;
  PyException_SetCause(err.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, err.get());
}

// ValueError and RuntimeError carry the core's text unchanged.
void raise_core_error(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::Value:
      PyErr_SetString(PyExc_ValueError, e.text().c_str());
      return;
    case ErrorKind::Runtime:
      PyErr_SetString(PyExc_RuntimeError, e.text().c_str());
      return;
    case ErrorKind::Panic:
      raise_panic(e.text());
      return;
  }
}

void raise_unknown_failure(const char* what) { raise_panic(what); }

// ---- modules ----

void ModuleBuilder::add(const char* name, PyObject* value) {
  // Owned before it is checked, so the reference is released on every exit path.
  Ref owned(value);
  check(value);
  // __all__ is created as an empty list on first use; any error other than a missing attribute
  // propagates.
  Ref all(PyObject_GetAttrString(module_, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorSet{};
    PyErr_Clear();
    all = Ref(check(PyList_New(0)));
    check(PyObject_SetAttrString(module_, "__all__", all.get()) == 0);
  }
  Ref key(check(PyUnicode_FromString(name)));
  check(PyList_Append(all.get(), key.get()) == 0);
  check(PyObject_SetAttrString(module_, name, owned.get()) == 0);
}

void ModuleBuilder::add(const FunctionDecl& d) {
  // The parsed Binding is cached in the function's slot, so a repeated add parses nothing; the
  // arity check still runs each time.
  Binding*& binding = *d.slot;
  if (!binding) binding = make_binding(d.name, d.name, d.signature, d.doc);
  if (binding->params.size() != d.arity) {
    PyErr_Format(PyExc_SystemError, "signature of %s does not match its function", d.name);
    throw ErrorSet{};
  }
  // Method tables must outlive the function objects: they live for the process.
  auto* method = new PyMethodDef{d.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(d.call)),
                                 METH_VARARGS | METH_KEYWORDS, binding->doc.c_str()};
  // If the name lookup fails, its error is cleared and the function is created with a null module.
  Ref modname(PyObject_GetAttrString(module_, "__name__"));
  if (!modname) PyErr_Clear();
  add(d.name, PyCFunction_NewEx(method, nullptr, modname.get()));
}

}  // namespace qv::py
