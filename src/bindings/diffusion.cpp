// Python face of the Riemannian diffusion step.
#include "layers/diffusion.hpp"

#include <cstdint>

#include "bindings/classes.hpp"
#include "bindings/registry.hpp"

namespace qv::py {

// Borrow puts this name in the TypeError it raises when self is not an instance.
template <>
struct ClassName<RiemannianDiffusion> {
  static constexpr const char* value = "PyRiemannianDiffusion";
};

namespace {

// The order matches "(dim, alpha, dt)"; dim must be a non-negative integer.
RiemannianDiffusion construct(std::uint64_t dim, float alpha, float dt) {
  return riemannian_diffusion(dim, alpha, dt);
}
// const self gives a shared borrow, which fails only while the instance is borrowed exclusively.
Array2<float> step_cpu(const RiemannianDiffusion& self, F2 h, F2 flow_field) {
  return diffusion_step(self, h, flow_field);
}

}  // namespace

void register_diffusion(ModuleBuilder& m) {
  m.add("PyRiemannianDiffusion",
        ClassBuilder<RiemannianDiffusion>("PyRiemannianDiffusion", "(dim, alpha, dt)")
            .constructor<&construct>()
            .method<&step_cpu>("step_cpu", "($self, h, flow_field)")
            .build());
}

}  // namespace qv::py
