// The collapsed transform and runner classes of the `metrikey` submodule.
#include "bindings/classes.hpp"
#include "bindings/registry.hpp"
#include "ops/metrikey/collapsed.hpp"

namespace qv::py {

using metrikey::CollapsedRunner;
using metrikey::CollapsedTransform;

// Each specialisation gives one instantiated C++ type its Python class name. These strings match
// the names that add_collapsed_classes passes to add_transform and add_runner.
template <>
struct ClassName<CollapsedTransform<float>> {
  static constexpr const char* value = "CollapsedTransformF32";
};
template <>
struct ClassName<CollapsedTransform<double>> {
  static constexpr const char* value = "CollapsedTransformF64";
};
template <>
struct ClassName<CollapsedRunner<float>> {
  static constexpr const char* value = "CollapsedRunnerF32";
};
template <>
struct ClassName<CollapsedRunner<double>> {
  static constexpr const char* value = "CollapsedRunnerF64";
};

namespace {

// Faces<T> gathers the static functions bound as constructor, static methods, methods and property
// of one element type. Instantiating it for float and for double yields the F32 and F64 classes
// from the same code.
template <class T>
struct Faces {
  using Transform = CollapsedTransform<T>;
  using Runner = CollapsedRunner<T>;
  using M = View<T, 2>;

  static Transform construct(M t) { return metrikey::collapsed_from_matrix(t); }
  static Transform from_keys(std::vector<std::string> keys, std::vector<T> masses, std::uint64_t dim,
                             T min_lambda, T max_lambda) {
    return metrikey::collapsed_from_keys(keys, masses, dim, min_lambda, max_lambda);
  }
  // Unlike from_keys, this takes its bounds and masses as double even when T is float, and passes
  // T to the core explicitly.
  static Transform from_master_key_compact(std::string master_key, std::uint64_t num_layers,
                                           std::uint64_t dim, double min_lambda, double max_lambda,
                                           double mass_base, double mass_step) {
    return metrikey::collapsed_from_master_key_compact<T>(master_key, num_layers, dim, min_lambda, max_lambda,
                                                          mass_base, mass_step);
  }
  // The methods take `self` as const Transform& and compute from it.
  static Array2<T> apply(const Transform& self, M x) { return metrikey::collapsed_apply(self, x); }
  static Array2<T> matrix(const Transform& self) { return Array2<T>::copy_of(self.t.view()); }
  static std::uint64_t dim(const Transform& self) { return self.dim; }

  // `lm_b` has the default None in the class signature. When it is omitted, the frame hands
  // Py_None to the converter for this std::optional parameter.
  static Runner runner(M t, M embed, M lm_w, std::optional<View<T, 1>> lm_b) {
    return metrikey::collapsed_runner(t, embed, lm_w, lm_b);
  }
  // `ids` is a 1-D integer view; per the method's docstring, each id in a batch of size N yields
  // one logits row, giving (N, vocab).
  static Array2<T> step(const Runner& self, I1 ids) { return metrikey::runner_step(self, ids); }

  // `documented`: the f32 class carries method docstrings, the f64 class only signatures.
  static void add_transform(ModuleBuilder& k, const char* transform, bool documented) {
    // The same name is used for the Python type and for the module attribute it is stored under.
    k.add(transform,
          ClassBuilder<Transform>(transform, "(t)")
              .template constructor<&construct>()
              .template static_method<&from_keys>("from_keys", "(keys, masses, dim, min_lambda, max_lambda)")
              .template static_method<&from_master_key_compact>(
                  "from_master_key_compact",
                  "(master_key, num_layers, dim, min_lambda, max_lambda, mass_base, mass_step)")
              .template method<&apply>(
                  "apply", "($self, x)",
                  documented ? "Apply the collapsed transform to a batch of row-vectors X: (batch, dim)" : "")
              .template method<&matrix>("matrix", "($self)",
                                        documented ? "Return the transform matrix (dim, dim)" : "")
              .template property<&dim>("dim")
              .build());
  }
  // The runner's step docstring is given for both element types, unlike the transform methods,
  // which are documented only when `documented` is true.
  static void add_runner(ModuleBuilder& k, const char* name) {
    k.add(name,
          ClassBuilder<Runner>(name, "(t, embed, lm_w, lm_b=None)")
              .template constructor<&runner>()
              .template method<&step>("step", "($self, ids)", "step: ids (batch,) -> logits (batch, vocab)")
              .build());
  }
};

}  // namespace

// The call order fixes the order of the four class names in __all__.
void add_collapsed_classes(ModuleBuilder& k) {
  Faces<float>::add_transform(k, "CollapsedTransformF32", true);
  Faces<double>::add_transform(k, "CollapsedTransformF64", false);
  Faces<float>::add_runner(k, "CollapsedRunnerF32");
  Faces<double>::add_runner(k, "CollapsedRunnerF64");
}

}  // namespace qv::py
