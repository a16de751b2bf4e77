/*
 * Exposes the Poincaré-ball kernels as CPU functions in a poincare submodule. Each wrapper passes
 * its views straight to the layer or op routine with the same stem. The Adam-step wrapper copies
 * the moments first and returns them beside the new point, and the layer-wise wrappers wrap a
 * single κ into a sequence. The two ball-conversion declarations are built once and registered
 * both inside the submodule and, by a separate step, at the top level.
 */
#include "layers/poincare.hpp"

#include "bindings/registry.hpp"
#include "ops/mobius.hpp"
#include "ops/project.hpp"

namespace qv::py {
namespace {

Array1<float> poincare_distance_cpu(F2 u, F2 v, float c, float eps) {
  return poincare_distance(u, v, c, eps);
}
Array2<float> poincare_to_lorentz_cpu(F2 x, float c) { return poincare_to_lorentz(x, c); }
Array2<float> poincare_to_klein_cpu(F2 x, float c) { return poincare_to_klein(x, c); }
Array2<float> poincare_ball_layer_cpu(F2 u, F2 v, float c, float t) {
  return poincare_ball_layer(u, v, c, t);
}
Array2<float> poincare_exp_at_cpu(F2 x, F2 v, float c, float eps) { return poincare_exp_at(x, v, c, eps); }
Array2<float> poincare_log_at_cpu(F2 x, F2 y, float c, float eps) { return poincare_log_at(x, y, c, eps); }

// Returns the pair of arrays from poincare_ball_layer_backward as a Python tuple, with grad_output
// arriving as g.
std::tuple<Array2<float>, Array2<float>> poincare_ball_layer_backward_cpu(F2 g, F2 u, F2 v, float c,
                                                                          float t) {
  return poincare_ball_layer_backward(g, u, v, c, t);
}

std::tuple<Array2<float>, Array2<float>> mobius_add_vjp_cpu(F2 g, F2 x, F2 y, float c) {
  return mobius_add_vjp(g, x, y, c);
}

Array2<float> mobius_scalar_vjp_cpu(F2 g, F2 x, float c, float r) { return mobius_scalar_vjp(g, x, c, r); }
Array2<float> project_to_ball_cpu(F2 x, float epsilon) { return project_to_ball(x, epsilon); }

// The caller's moments are never touched: the step updates copies.
std::tuple<Array2<float>, Array2<float>, Array2<float>> poincare_riemannian_adam_step_cpu(
    F2 x, F2 grad, F2 m, F2 v, std::uint64_t step, float c, float lr, float beta1, float beta2, float eps,
    float max_norm_eps) {
  auto m_new = Array2<float>::copy_of(m);
  auto v_new = Array2<float>::copy_of(v);
  // The option fields are braced in the same order as the Python signature, from step through
  // max_norm_eps. The kernel writes into m_new and v_new, and the result tuple is (x, m, v).
  auto x_new =
      poincare_riemannian_adam_step(x, grad, m_new, v_new, {step, c, lr, beta1, beta2, eps, max_norm_eps});
  return {std::move(x_new), std::move(m_new), std::move(v_new)};
}

// Returns the output array together with the scalar that poincare_ball_layer_dynamic yields.
// kappa, c_min and c_max are forwarded unchanged.
std::tuple<Array2<float>, float> poincare_ball_layer_dynamic_cpu(F2 u, F2 v, float kappa, float c_min,
                                                                 float c_max, float t) {
  return poincare_ball_layer_dynamic(u, v, kappa, c_min, c_max, t);
}

std::tuple<Array2<float>, Array2<float>, float> poincare_ball_layer_dynamic_backward_cpu(
    F2 g, F2 u, F2 v, float kappa, float c_min, float c_max, float t) {
  return poincare_ball_layer_dynamic_backward(g, u, v, kappa, c_min, c_max, t);
}

// The Python layer-wise functions take a single κ: index 0 selects it, any other index κ = 0.
std::tuple<Array2<float>, float> poincare_ball_layer_layerwise_cpu(F2 u, F2 v, float kappa,
                                                                   std::uint64_t layer_idx, float c_min,
                                                                   float c_max, float t) {
  // {kappa} builds the one-element sequence that the layer-wise kernel takes in place of a
  // per-layer list.
  return poincare_ball_layer_layerwise(u, v, {kappa}, layer_idx, c_min, c_max, t);
}

std::tuple<Array2<float>, Array2<float>, float> poincare_ball_layer_layerwise_backward_cpu(
    F2 g, F2 u, F2 v, float kappa, std::uint64_t layer_idx, float c_min, float c_max, float t) {
  return poincare_ball_layer_layerwise_backward(g, u, v, {kappa}, layer_idx, c_min, c_max, t);
}

// Declared once at namespace scope, so the same two declarations serve both register_poincare and
// register_poincare_conversions.
const FunctionDecl kToLorentz = def<&poincare_to_lorentz_cpu>("poincare_to_lorentz_cpu", "(x, c)");
const FunctionDecl kToKlein = def<&poincare_to_klein_cpu>("poincare_to_klein_cpu", "(x, c)");

}  // namespace

// Every entry lives under the poincare submodule. Only the exp and log maps carry a docstring,
// given as the third argument to def.
void register_poincare(ModuleBuilder& m) {
  m.submodule("poincare", [](ModuleBuilder& p) {
    p.add({
        def<&poincare_distance_cpu>("poincare_distance_cpu", "(u, v, c, eps)"),
        kToLorentz,
        kToKlein,
        def<&poincare_ball_layer_cpu>("poincare_ball_layer_cpu", "(u, v, c, t)"),
        def<&poincare_exp_at_cpu>("poincare_exp_at_cpu", "(x, v, c, eps)",
                                  "Exponential map on the Poincaré ball at point x with tangent vector v."),
        def<&poincare_log_at_cpu>("poincare_log_at_cpu", "(x, y, c, eps)",
                                  "Logarithmic map on the Poincaré ball at point x for point y."),
        def<&poincare_ball_layer_backward_cpu>("poincare_ball_layer_backward_cpu",
                                               "(grad_output, u, v, c, t)"),
        def<&mobius_add_vjp_cpu>("mobius_add_vjp_cpu", "(grad_output, x, y, c)"),
        def<&mobius_scalar_vjp_cpu>("mobius_scalar_vjp_cpu", "(grad_output, x, c, r)"),
        def<&project_to_ball_cpu>("project_to_ball_cpu", "(x, epsilon)"),
        def<&poincare_riemannian_adam_step_cpu>(
            "poincare_riemannian_adam_step_cpu",
            "(x, grad, m, v, step, c, lr, beta1, beta2, eps, max_norm_eps)"),
        def<&poincare_ball_layer_dynamic_cpu>("poincare_ball_layer_dynamic_cpu",
                                              "(u, v, kappa, c_min, c_max, t)"),
        def<&poincare_ball_layer_dynamic_backward_cpu>("poincare_ball_layer_dynamic_backward_cpu",
                                                       "(grad_output, u, v, kappa, c_min, c_max, t)"),
        def<&poincare_ball_layer_layerwise_cpu>("poincare_ball_layer_layerwise_cpu",
                                                "(u, v, kappa, layer_idx, c_min, c_max, t)"),
        def<&poincare_ball_layer_layerwise_backward_cpu>(
            "poincare_ball_layer_layerwise_backward_cpu",
            "(grad_output, u, v, kappa, layer_idx, c_min, c_max, t)"),
    });
  });
}

// The two ball conversions are also top-level entries.
void register_poincare_conversions(ModuleBuilder& m) { m.add({kToLorentz, kToKlein}); }

}  // namespace qv::py
