// The binding frame. A Python-visible function is declared once, as
//
//   def<&some_function>("name", "(a, b, c=1.0)", "docstring")
//
// and the frame binds positional and keyword arguments to the parameters of
// the text signature, converts each one by the C++ parameter type (see
// convert.hpp), calls the function and converts its result. Failures of the
// numerical core (qv::Error) become the panic exception, ValueError or
// RuntimeError here and nowhere else.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/python.hpp"
#include "core/error.hpp"

namespace qv::py {

struct Param {
  std::string name;
  PyObject* fallback = nullptr;  // parsed default (immortal), or nullptr when required
};

// What the frame knows of one declared function, built from its text signature.
struct Binding {
  std::string name;  // "name()" in messages: "fn" or "Class.method"
  std::vector<Param> params;
  std::size_t required = 0;  // leading parameters without default
  std::string doc;           // "name(sig)\n--\n\ndoc", what __text_signature__ is read from
};

constexpr std::size_t kMaxParams = 32;

Binding* make_binding(const char* qualified_name, const char* name, const char* signature, const char* doc);
// Fills out[0..params) from args/kwargs (nullptr where absent, defaults applied);
// raises the binding TypeErrors and returns false on failure.
bool bind_arguments(const Binding& b, PyObject* args, PyObject* kwargs, PyObject** out);
// Re-raises a conversion TypeError as "argument 'P': ..." (other kinds pass through).
void prefix_argument_error(const std::string& param);
// Turns a core failure into the corresponding Python exception.
void raise_core_error(const Error& e);
void raise_unknown_failure(const char* what);

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);
};

template <class T>
T convert_param(const Binding& b, PyObject* const* bound, std::size_t k) {
  PyObject* o = bound[k] ? bound[k] : Py_None;
  try {
    return Arg<T>::convert(o);
  } catch (ErrorSet&) {
    prefix_argument_error(b.params[k].name);
    throw;
  }
}

template <class Args, std::size_t... I>
Args convert_params([[maybe_unused]] const Binding& b, [[maybe_unused]] PyObject* const* bound,
                    std::index_sequence<I...>) {
  // Braced initialisation converts strictly in signature order.
  return Args{convert_param<std::tuple_element_t<I, Args>>(b, bound, I)...};
}

// Runs `body` and maps every failure to a Python exception (returns nullptr).
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    CallScope scope;
    return body();
  } catch (ErrorSet&) {
    return nullptr;
  } catch (const Error& e) {
    raise_core_error(e);
  } catch (const std::bad_alloc&) {
    raise_core_error(Error(ErrorKind::Panic, "memory allocation failed"));
  } catch (const std::exception& e) {
    raise_unknown_failure(e.what());
  } catch (...) {
    raise_unknown_failure("unknown failure");
  }
  return nullptr;
}

template <auto Fn>
struct Slot {
  static inline Binding* binding = nullptr;
};

// Holds the interpreter lock released for the lifetime of the object; the
// argument objects stay referenced by the caller meanwhile.
class ReleasedGil {
 public:
  ReleasedGil() : state_(PyEval_SaveThread()) {}
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  ~ReleasedGil() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

template <auto Fn, bool ReleaseGil = false>
PyObject* entry(PyObject*, PyObject* args, PyObject* kwargs) {
  using S = Signature<decltype(Fn)>;
  const Binding& b = *Slot<Fn>::binding;
  return guarded([&]() -> PyObject* {
    PyObject* bound[kMaxParams > S::arity ? kMaxParams : S::arity + 1] = {};
    if (!bind_arguments(b, args, kwargs, bound)) return nullptr;
    auto converted = convert_params<typename S::Args>(b, bound, std::make_index_sequence<S::arity>{});
    if constexpr (std::is_void_v<typename S::Ret>) {
      std::apply(Fn, std::move(converted));
      Py_RETURN_NONE;
    } else if constexpr (ReleaseGil) {
      auto result = [&] {
        ReleasedGil released;
        return std::apply(Fn, std::move(converted));
      }();
      return Result<typename S::Ret>::convert(std::move(result));
    } else {
      return Result<typename S::Ret>::convert(std::apply(Fn, std::move(converted)));
    }
  });
}

struct FunctionDecl {
  const char* name;
  const char* signature;
  const char* doc;
  PyCFunctionWithKeywords call;
  Binding** slot;
  std::size_t arity;
};

// ReleaseGil: the operation runs with the interpreter lock released (it must
// touch no Python object); conversions and the result are made with it held.
template <auto Fn, bool ReleaseGil = false>
FunctionDecl def(const char* name, const char* signature, const char* doc = "") {
  return {name, signature, doc, &entry<Fn, ReleaseGil>, &Slot<Fn>::binding, Signature<decltype(Fn)>::arity};
}

// Adds entries to a module the way every registration does: append the name to
// the module's __all__, then set the attribute (replacing any earlier value).
class ModuleBuilder {
 public:
  explicit ModuleBuilder(PyObject* module) : module_(module) {}
  PyObject* module() const { return module_; }
  void add(const char* name, PyObject* value);  // steals value
  void add(const FunctionDecl& decl);
  void add(std::initializer_list<FunctionDecl> decls) {
    for (const auto& d : decls) add(d);
  }
  // A plain module object named `name`, filled by `fill`, then added here.
  template <class Fill>
  void submodule(const char* name, Fill&& fill) {
    Ref sub(check(PyModule_New(name)));
    ModuleBuilder inner(sub.get());
    fill(inner);
    add(name, sub.release());
  }

 private:
  PyObject* module_;
};

}  // namespace qv::py
