// Argument kinds (Python value -> native value) and result kinds (native
// value -> new Python object). A failed conversion sets a Python exception and
// throws py::ErrorSet; the frame adds the "argument 'P': " prefix to TypeErrors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/python.hpp"
#include "core/array.hpp"

namespace qv::py {

std::string type_qualname(PyObject* o);
// TypeError "'T' object cannot be converted to 'X'".
[[noreturn]] void cannot_convert(PyObject* o, const char* target);
// Hands a malloc'ed buffer to a new NumPy array that frees it on release.
PyObject* adopt_buffer(void* data, int typenum, int ndim, const std::size_t* shape);
bool dtype_matches(PyObject* array, int typenum);

// References that must outlive the conversions of one call: the items taken
// out of a sequence argument. A sequence need not hold its items (it may make
// each one on access), so a view into an item's array stays valid only while
// the call keeps the item. Every call made through the frame opens a scope;
// scopes nest when a conversion calls back into the module.
class CallScope {
 public:
  CallScope() : outer_(current()) { current() = this; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope() {
    current() = outer_;
    for (PyObject* o : kept_) Py_DECREF(o);
  }
  // Keeps `o` (a new reference is taken) until the innermost scope closes.
  static void keep(PyObject* o) {
    CallScope* scope = current();
    if (!scope) return;  // no call in progress: the caller holds `o` itself
    scope->kept_.reserve(scope->kept_.size() + 1);
    Py_INCREF(o);
    scope->kept_.push_back(o);
  }

 private:
  static CallScope*& current() {
    static thread_local CallScope* innermost = nullptr;
    return innermost;
  }
  CallScope* outer_;
  std::vector<PyObject*> kept_;
};

template <class T>
struct IsView : std::false_type {};
template <class T, std::size_t N>
struct IsView<View<T, N>> : std::true_type {};

template <class T>
constexpr int npy_type() {
  if constexpr (std::is_same_v<T, float>)
    return NPY_FLOAT32;
  else if constexpr (std::is_same_v<T, double>)
    return NPY_FLOAT64;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return NPY_INT64;
  else
    static_assert(sizeof(T) == 0, "no NumPy dtype for this element type");
}

template <class T>
struct Arg;

// F1/F2/F4, D1/D2, I1/I3: read-only views through the array's own strides.
template <class T, std::size_t N>
struct Arg<View<T, N>> {
  static View<T, N> convert(PyObject* o) {
    ensure_numpy();
    if (!PyArray_Check(o)) cannot_convert(o, "PyArray<T, D>");
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(a) != static_cast<int>(N) || !dtype_matches(o, npy_type<T>()))
      cannot_convert(o, "PyArray<T, D>");
    View<T, N> v;
    v.data = static_cast<const std::byte*>(PyArray_DATA(a));
    for (std::size_t k = 0; k < N; ++k) {
      v.shape[k] = static_cast<std::size_t>(PyArray_DIMS(a)[k]);
      v.strides[k] = static_cast<std::ptrdiff_t>(PyArray_STRIDES(a)[k]);
    }
    return v;
  }
};

// f: the double value rounded to f32.
template <>
struct Arg<float> {
  static float convert(PyObject* o) {
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw ErrorSet{};
    return static_cast<float>(d);
  }
};

template <>
struct Arg<double> {
  static double convert(PyObject* o) {
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw ErrorSet{};
    return d;
  }
};

// n: a non-negative integer; negatives and values above 2^64-1 overflow.
template <>
struct Arg<std::uint64_t> {
  static std::uint64_t convert(PyObject* o) {
    Ref index(check(PyNumber_Index(o)));
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorSet{};
    return v;
  }
};

template <>
struct Arg<std::string> {
  static std::string convert(PyObject* o) {
    if (!PyUnicode_Check(o)) cannot_convert(o, "PyString");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw ErrorSet{};
    return std::string(s, static_cast<std::size_t>(n));
  }
};

template <>
struct Arg<bool> {
  static bool convert(PyObject* o);
};

// [f], [d], [s], [F2]: any sequence but a str.
template <class T>
struct Arg<std::vector<T>> {
  static std::vector<T> convert(PyObject* o) {
    if (PyUnicode_Check(o)) {
      PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
      throw ErrorSet{};
    }
    if (!PySequence_Check(o)) cannot_convert(o, "Sequence");
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw ErrorSet{};
    std::vector<T> out;
    // The length is the object's own claim: reserve no more than a real list could hold cheaply.
    out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, 4096)));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item(check(PySequence_GetItem(o, i)));
      out.push_back(Arg<T>::convert(item.get()));
      if constexpr (IsView<T>::value) CallScope::keep(item.get());
    }
    return out;
  }
};

// Optional parameters: None (or absent) is nullopt.
template <class T>
struct Arg<std::optional<T>> {
  static std::optional<T> convert(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return Arg<T>::convert(o);
  }
};

// ---- results ----

template <class T>
struct Result;

template <class T, std::size_t N>
struct Result<Array<T, N>> {
  static PyObject* convert(Array<T, N>&& a) {
    const auto shape = a.shape();
    return adopt_buffer(a.release(), npy_type<T>(), static_cast<int>(N), shape.data());
  }
};

template <>
struct Result<float> {
  static PyObject* convert(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
};
template <>
struct Result<double> {
  static PyObject* convert(double v) { return PyFloat_FromDouble(v); }
};
template <>
struct Result<std::uint64_t> {
  static PyObject* convert(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
};
template <>
struct Result<bool> {
  static PyObject* convert(bool v) { return PyBool_FromLong(v); }
};
template <>
struct Result<std::string> {
  static PyObject* convert(const std::string& v) {
    return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
  }
};

template <class... T>
struct Result<std::tuple<T...>> {
  static PyObject* convert(std::tuple<T...>&& t) {
    return std::apply(
        [](auto&&... items) -> PyObject* {
          constexpr Py_ssize_t n = sizeof...(T);
          // Convert every item first so that each buffer is owned by exactly one object.
          PyObject* objs[n] = {Result<std::decay_t<decltype(items)>>::convert(std::move(items))...};
          bool ok = true;
          for (PyObject* x : objs) ok = ok && x;
          PyObject* tup = ok ? PyTuple_New(n) : nullptr;
          if (!tup) {
            for (PyObject* x : objs) Py_XDECREF(x);
            return nullptr;
          }
          for (Py_ssize_t k = 0; k < n; ++k) PyTuple_SetItem(tup, k, objs[k]);
          return tup;
        },
        std::move(t));
  }
};

template <class T>
struct Result<std::vector<T>> {
  static PyObject* convert(std::vector<T>&& v) {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (auto& x : v) {
      Ref item(Result<T>::convert(std::move(x)));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  }
};

template <class... T>
struct Result<std::variant<T...>> {
  static PyObject* convert(std::variant<T...>&& v) {
    return std::visit(
        [](auto&& x) -> PyObject* { return Result<std::decay_t<decltype(x)>>::convert(std::move(x)); },
        std::move(v));
  }
};

// An absent optional result is None.
template <class T>
struct Result<std::optional<T>> {
  static PyObject* convert(std::optional<T>&& v) {
    if (!v) Py_RETURN_NONE;
    return Result<T>::convert(std::move(*v));
  }
};

// A dict with a fixed key order: an ordered list of (key, value) pairs.
template <class V>
struct Dict {
  std::vector<std::pair<std::string, V>> items;
  void set(std::string key, V value) { items.emplace_back(std::move(key), std::move(value)); }
};

template <class V>
struct Result<Dict<V>> {
  static PyObject* convert(Dict<V>&& d) {
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (auto& [k, v] : d.items) {
      Ref value(Result<V>::convert(std::move(v)));
      if (!value || PyDict_SetItemString(dict.get(), k.c_str(), value.get()) < 0) return nullptr;
    }
    return dict.release();
  }
};

}  // namespace qv::py
