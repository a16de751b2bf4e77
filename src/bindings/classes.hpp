// Native classes through the same frame as functions. A class is declared by
// specialising ClassName<T> with its Python name, then built with ClassBuilder:
//
//   template <> struct ClassName<Layer> { static constexpr const char* value = "Layer"; };
//   ClassBuilder<Layer>("Layer", "(k, n)")
//       .constructor<&make_layer>()                       // returns Layer
//       .method<&forward>("forward", "($self, x)")         // const Layer& => shared borrow
//       .method<&update>("update", "($self, x)")           // Layer& => exclusive borrow
//       .static_method<&from_x>("from_x", "(x)")
//       .property<&get_w, &set_w>("w")                    // omit the setter for read-only
//       .build()
//
// Types are named builtins.<Name>, cannot be subclassed, have no __dict__ and
// no weak references. Each instance owns its C++ value and a borrow flag.
#pragma once

#include <deque>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/frame.hpp"

namespace qv::py {

template <class T>
struct ClassName;  // specialised with `static constexpr const char* value`

template <class T>
concept PyClass = requires { ClassName<T>::value; };

struct Instance {
  PyObject_HEAD int borrow;  // 0 free, > 0 shared borrows, -1 borrowed exclusively
  void* value;               // the owned C++ object
};

template <class T>
struct ClassType {
  static inline PyTypeObject* type = nullptr;
};

PyObject* alloc_instance(PyTypeObject* type);  // borrow 0, value null
[[noreturn]] void already_borrowed(bool exclusive_wanted);

// Shared or exclusive hold on an instance's value for the duration of a call.
template <class T>
class Borrow {
 public:
  Borrow(PyObject* self, bool exclusive) {
    if (!self || !ClassType<T>::type || !PyObject_TypeCheck(self, ClassType<T>::type))
      cannot_convert(self ? self : Py_None, ClassName<T>::value);
    inst_ = reinterpret_cast<Instance*>(self);
    if (exclusive ? inst_->borrow != 0 : inst_->borrow < 0) already_borrowed(exclusive);
    exclusive_ = exclusive;
    inst_->borrow = exclusive ? -1 : inst_->borrow + 1;
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { inst_->borrow = exclusive_ ? 0 : inst_->borrow - 1; }
  T& value() const { return *static_cast<T*>(inst_->value); }

 private:
  Instance* inst_ = nullptr;
  bool exclusive_ = false;
};

// A class value returned by an operation becomes a new instance of its type.
template <PyClass T>
struct Result<T> {
  static PyObject* convert(T&& v) {
    PyObject* obj = alloc_instance(ClassType<T>::type);
    if (!obj) return nullptr;
    try {
      reinterpret_cast<Instance*>(obj)->value = new T(std::move(v));
    } catch (...) {
      Py_DECREF(obj);
      throw;
    }
    return obj;
  }
};

template <class F>
struct MethodSignature;
template <class R, class Self, class... A>
struct MethodSignature<R (*)(Self, A...)> {
  using Ret = R;
  using Class = std::remove_cvref_t<Self>;
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr bool exclusive = !std::is_const_v<std::remove_reference_t<Self>>;
  static constexpr std::size_t arity = sizeof...(A);
};

template <auto Fn>
PyObject* method_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  using S = MethodSignature<decltype(Fn)>;
  const Binding& b = *Slot<Fn>::binding;
  return guarded([&]() -> PyObject* {
    Borrow<typename S::Class> hold(self, S::exclusive);
    PyObject* bound[kMaxParams] = {};
    if (!bind_arguments(b, args, kwargs, bound)) return nullptr;
    auto converted = convert_params<typename S::Args>(b, bound, std::make_index_sequence<S::arity>{});
    auto call = [&](auto&&... a) -> decltype(auto) {
      return Fn(hold.value(), std::forward<decltype(a)>(a)...);
    };
    if constexpr (std::is_void_v<typename S::Ret>) {
      std::apply(call, std::move(converted));
      Py_RETURN_NONE;
    } else {
      return Result<typename S::Ret>::convert(std::apply(call, std::move(converted)));
    }
  });
}

template <auto Fn>
PyObject* new_entry(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return entry<Fn>(nullptr, args, kwargs);
}

template <auto Get>
PyObject* getter_entry(PyObject* self, void*) {
  using T = typename MethodSignature<decltype(Get)>::Class;
  using R = typename MethodSignature<decltype(Get)>::Ret;
  return guarded([&]() -> PyObject* {
    Borrow<T> hold(self, false);
    return Result<R>::convert(Get(hold.value()));
  });
}

template <class F>
struct SetterSignature;
template <class T, class V>
struct SetterSignature<void (*)(T&, V)> {
  using Class = T;
  using Value = std::decay_t<V>;
};

int refuse_delete();  // AttributeError "can't delete attribute"

template <auto Set>
int setter_entry(PyObject* self, PyObject* value, void*) {
  using S = SetterSignature<decltype(Set)>;
  if (!value) return refuse_delete();
  PyObject* r = guarded([&]() -> PyObject* {
    Borrow<typename S::Class> hold(self, true);
    Set(hold.value(), Arg<typename S::Value>::convert(value));
    Py_RETURN_NONE;
  });
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

template <class T>
void dealloc_entry(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete static_cast<T*>(reinterpret_cast<Instance*>(self)->value);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Creates the type object from the collected definitions (they live for the process).
PyObject* create_class(const char* name, const std::string& doc, std::vector<PyType_Slot> slots,
                       std::deque<PyMethodDef>* methods, std::deque<PyGetSetDef>* props);

template <class T>
class ClassBuilder {
 public:
  ClassBuilder(const char* name, const char* signature)
      : name_(name), doc_(std::string(name) + signature + "\n--\n\n"), ctor_sig_(signature) {}

  template <auto Fn>
  ClassBuilder& constructor() {
    bind<Fn>("__new__", ctor_sig_, "", Signature<decltype(Fn)>::arity);
    new_ = &new_entry<Fn>;
    return *this;
  }
  template <auto Fn>
  ClassBuilder& method(const char* name, const char* signature, const char* doc = "") {
    Binding* b = bind<Fn>(name, signature, doc, MethodSignature<decltype(Fn)>::arity);
    methods_->push_back({name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<Fn>)),
                         METH_VARARGS | METH_KEYWORDS, b->doc.c_str()});
    return *this;
  }
  template <auto Fn>
  ClassBuilder& static_method(const char* name, const char* signature, const char* doc = "") {
    Binding* b = bind<Fn>(name, signature, doc, Signature<decltype(Fn)>::arity);
    methods_->push_back({name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<Fn>)),
                         METH_VARARGS | METH_KEYWORDS | METH_STATIC, b->doc.c_str()});
    return *this;
  }
  template <auto Get, auto Set = nullptr>
  ClassBuilder& property(const char* name, const char* doc = nullptr) {
    setter set = nullptr;
    if constexpr (Set != nullptr) set = &setter_entry<Set>;
    props_->push_back({name, &getter_entry<Get>, set, doc, nullptr});
    return *this;
  }

  // A new reference to the type; raises and throws ErrorSet on failure.
  PyObject* build() {
    std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_entry<T>)},
    };
    if (new_) slots.push_back({Py_tp_new, reinterpret_cast<void*>(new_)});
    PyObject* type = create_class(name_, doc_, std::move(slots), methods_, props_);
    ClassType<T>::type = reinterpret_cast<PyTypeObject*>(type);
    Py_INCREF(type);  // the frame keeps one reference for converting results
    return type;
  }

 private:
  template <auto Fn>
  Binding* bind(const char* name, const char* signature, const char* doc, std::size_t arity) {
    Binding*& b = Slot<Fn>::binding;
    if (!b) b = make_binding((std::string(name_) + "." + name).c_str(), name, signature, doc);
    if (b->params.size() != arity) {
      PyErr_Format(PyExc_SystemError, "signature of %s.%s does not match its function", name_, name);
      throw ErrorSet{};
    }
    return b;
  }

  const char* name_;
  std::string doc_;
  const char* ctor_sig_;
  newfunc new_ = nullptr;
  std::deque<PyMethodDef>* methods_ = new std::deque<PyMethodDef>();
  std::deque<PyGetSetDef>* props_ = new std::deque<PyGetSetDef>();
};

}  // namespace qv::py
