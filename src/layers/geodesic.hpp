// Moving points along geodesics of a `MetricKind` metric: the exponential map
// (closed forms where a model has one, the Christoffel integrator otherwise),
// the integrator itself, and geodesic interpolation between two batches.
//
// Batches are n × d f32 arrays, one point or tangent vector per row; two
// operands combine under NumPy broadcasting.
#pragma once

#include <cstdint>

#include "core/array.hpp"
#include "layers/metric.hpp"

namespace qv {

// Integrator constants: step length, half-step and the cap on the step count.
constexpr float kGeodesicStep = 0.01f;
constexpr float kGeodesicHalfStep = 0.005f;
constexpr std::uint64_t kGeodesicMaxSteps = 100;

// ceil(t / 0.01) in f32, saturated to an unsigned count (negative or NaN: 0),
// then capped at 100.
std::uint64_t geodesic_step_count(float t);

// Poincare: the ball's exponential map at x (t unused). Lorentz: at the origin
// (every row of x with |x|² < 1e-7, an empty batch included) the hyperboloid
// point of the spatial tangent v, n × (d + 1), t unused; elsewhere the
// integrator. Klein: the integrator. Diagonal: x + v·t.
Array2<float> exponential_map(const MetricKind& metric, const F2& x, const F2& v, float t);

// Velocity-Verlet steps of the geodesic equation from x with velocity v·t,
// Γ evaluated once per step at the current point.
Array2<float> exponential_map_generic(const MetricKind& metric, const F2& x, const F2& v, float t);

// Poincare, Lorentz and Klein: the model's interpolation layer; Diagonal:
// x·(1 - t) + y·t.
Array2<float> geodesic_interpolation(const MetricKind& metric, const F2& x, const F2& y, float t);

}  // namespace qv
