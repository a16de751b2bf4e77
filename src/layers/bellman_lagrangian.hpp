// Bellman–Lagrangian dynamics of the unified Riemannian layer: a small value
// function V(x) = Σ_k tanh((x·W)_k + b_k), its temporal-difference update, the
// kinetic/potential energy terms on a metric, the flow that adapts a diagonal
// metric from them, and the natural-gradient flow of representations.
//
// Batches are n × d f32 arrays, one sample per row; per-sample values are
// 1-D arrays of n entries (a length of 1 is stretched).
#pragma once

#include <cstddef>

#include "core/array.hpp"
#include "layers/metric.hpp"

namespace qv {

struct ValueFunction {
  Array2<float> weight_matrix;  // d_in × h
  Array1<float> bias;           // h

  // Every weight (row by row), then every bias, uniform on [-0.05, 0.05)
  // from the per-thread generator.
  static ValueFunction random(std::size_t d_in, std::size_t h);
  // V of each row of x (x must have d_in columns).
  Array1<float> compute(const F2& x) const;
};

// One temporal-difference step on the first weight column:
// W[:, 0] += xᵀ·δ · (lr / n) with δ = (reward + V(x_next)·γ) - V(x).
// An empty batch changes nothing.
void bellman_update(ValueFunction& vf, const F2& x, const F2& x_next, const F1& reward, float gamma,
                    float lr);

struct EnergyComponents {
  Array1<float> kinetic, potential, lagrangian, bellman_residual;
  static EnergyComponents zeros(std::size_t n);
};

// kinetic = ½ Σ_j g_j·v_j²; δ = V(x) - (reward + V(x_next)·γ); potential = δ²;
// lagrangian = kinetic·α - potential·β; bellman_residual = δ.
EnergyComponents compute_energy_components(const MetricTensor& metric, const ValueFunction& vf, const F2& x,
                                           const F2& v, const F2& x_next, const F1& reward, float alpha,
                                           float beta, float gamma);

// weights_j += (½·mean_i v_ij² · lr) · mean(lagrangian); x is not read.
// Zero rows of v or an empty lagrangian are a panic.
void metric_flow(DiagonalMetric& metric, const F2& x, const F2& v, const F1& lagrangian, float lr);

// One step of size dt down V's natural gradient, mapped onto the manifold by
// the exponential map of the metric kind.
Array2<float> representation_flow(const MetricKind& metric, const ValueFunction& vf, const F2& x, float dt);

}  // namespace qv
