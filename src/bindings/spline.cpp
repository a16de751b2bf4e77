/*
 * Wraps SplineLayer as a Python class inside a spline submodule. The constructor draws a random
 * layer with spline_random, and from_weight_py fits one to a given weight matrix. forward,
 * interpolate and get_compression_ratio delegate to the spline routines. The control_points
 * property reads and writes through copies, so no NumPy array shares memory with the layer.
 */
#include "layers/spline.hpp"

#include "bindings/classes.hpp"
#include "bindings/registry.hpp"

namespace qv::py {

template <>
struct ClassName<SplineLayer> {
  static constexpr const char* value = "SplineLayer";
};

namespace {

SplineLayer construct(std::uint64_t k, std::uint64_t in_features, std::uint64_t out_features) {
  return spline_random(k, in_features, out_features);
}
Array2<float> forward(const SplineLayer& self, F2 input) { return spline_forward(self, input); }
Array2<float> interpolate(const SplineLayer& self) { return spline_interpolate(self); }
float get_compression_ratio(const SplineLayer& self) { return spline_compression_ratio(self); }
SplineLayer from_weight_py(F2 weight, std::uint64_t k, float learning_rate, std::uint64_t steps) {
  return spline_from_weight(weight, k, learning_rate, steps);
}
// Each read returns a fresh copy, so edits made in Python to that array reach the layer only when
// assigned back through the setter.
Array2<float> get_control_points(const SplineLayer& self) {
  return Array2<float>::copy_of(self.control_points.view());
}
void set_control_points(SplineLayer& self, F2 points) {
  self.control_points = Array2<float>::copy_of(points);
}

}  // namespace

void register_spline(ModuleBuilder& m) {
  m.submodule("spline", [](ModuleBuilder& s) {
    s.add("SplineLayer",
          ClassBuilder<SplineLayer>("SplineLayer", "(k, in_features, out_features)")
              .constructor<&construct>()
              .method<&forward>("forward", "($self, input)")
              .method<&interpolate>("interpolate", "($self)")
              .method<&get_compression_ratio>("get_compression_ratio", "($self)")
              .static_method<&from_weight_py>("from_weight_py", "(weight, k, learning_rate, steps)")
              .property<&get_control_points, &set_control_points>("control_points")
              .build());
  });
}

}  // namespace qv::py
