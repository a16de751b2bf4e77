#include "layers/lorentz.hpp"

#include <cmath>
#include <string>

#include "core/pool.hpp"
#include "core/rows.hpp"
#include "layers/klein.hpp"
#include "ops/mobius.hpp"

namespace qv {

namespace {

constexpr float kBallCeil = 0.999999f;  // ceiling of the ball norm in the scaling

[[noreturn]] void out_of_bounds(const char* axis, std::size_t index, std::size_t extent) {
  panic(std::string("index out of bounds: ") + axis + " " + std::to_string(index) + " of an array with " +
        std::to_string(extent) + " " + axis + "s");
}

// Rows [0, end) and columns [0, cols) of `a` are about to be read; a batch
// with rows must also have its time column.
void need(const F2& a, std::size_t end, std::size_t cols) {
  if (end > 0 && cols == 0) out_of_bounds("column", 0, 0);
  if (end > a.rows()) out_of_bounds("row", end - 1, a.rows());
  if (cols > a.cols()) out_of_bounds("column", cols - 1, a.cols());
}

// ⟨x, y⟩_L over the first D columns, from x₀·y₀ left to right.
template <class X, class Y>
float minkowski(const X& x, const Y& y, std::size_t D) {
  float s = x[0] * y[0];
  for (std::size_t j = 1; j < D; ++j) s -= x[j] * y[j];
  return s;
}

// Runs row(i) for every row of an n × width first operand on the pool; each
// chunk first checks what it is about to read (failures reach the caller).
template <class Check, class Row>
void pool_rows(std::size_t n, std::size_t width, Check check, Row row) {
  parallel_rows(n, width, [&](std::size_t b, std::size_t e) {
    check(e);
    for (std::size_t i = b; i < e; ++i) row(i);
  });
}

// Runs row(i, u_i, v_i) for every row of u, on the pool; v must cover u's
// rows and columns (checked per chunk, by the worker that reads them).
template <class Row>
void paired_rows(const F2& u, const F2& v, Row row) {
  const std::size_t D = u.cols();
  pool_rows(
      u.rows(), D, [&](std::size_t e) { need(v, e, D); }, [&](std::size_t i) { row(i, u.row(i), v.row(i)); });
}

// The geodesic between two rows: p = ⟨u, v⟩_L, z, θ = acosh z and S = max(sinh θ, 1e-6).
struct Geodesic {
  float p, z, theta, S;
};

template <class U, class V>
Geodesic geodesic(const U& u, const V& v, std::size_t D, float c) {
  Geodesic g;
  g.p = minkowski(u, v, D);
  g.z = at_least(c * g.p, kAcoshFloor);
  g.theta = arcosh(g.z);
  g.S = at_least(std::sinh(g.theta), kFloor);
  return g;
}

struct LayerGrads {
  Array2<float> gu, gv;
  float gc;  // Σ g ⊙ ∂out/∂c, when asked for
};

// The backward kernel, on the calling thread; with want_c it also accumulates
// the curvature gradient in one running total, row by row, column by column.
LayerGrads layer_backward(const F2& g, const F2& u, const F2& v, float c, float t, bool want_c) {
  const std::size_t n = u.rows(), D = u.cols();
  need(v, n, D);
  need(g, n, D);
  // Every element of grad_u is written; grad_v only where v meets u.
  const bool v_like_u = v.shape == u.shape;
  LayerGrads r{Array2<float>(u.shape), v_like_u ? Array2<float>(v.shape) : Array2<float>::zeros(v.shape),
               0.0f};
  const float s1 = 1.0f - t;
  for (std::size_t i = 0; i < n; ++i) {
    const auto ur = u.row(i), vr = v.row(i), gr = g.row(i);
    const Geodesic geo = geodesic(ur, vr, D, c);
    const float th = geo.theta, S = geo.S;
    const float C = std::cosh(th);
    const float sinh_a = std::sinh(s1 * th), sinh_b = std::sinh(t * th);
    const float a = sinh_a / S, b = sinh_b / S;
    const float S2 = at_least(S * S, kFloor);
    const float da = ((std::cosh(s1 * th) * s1) * S - sinh_a * C) / S2;
    const float db = ((std::cosh(t * th) * t) * S - C * sinh_b) / S2;
    const float f = c / S;
    float Gu = 0.0f, Gv = 0.0f;
    for (std::size_t j = 0; j < D; ++j) {
      Gu += ur[j] * gr[j];
      Gv += vr[j] * gr[j];
    }
    const float k = db * Gv + da * Gu;
    float* gu = r.gu.row_ptr(i);
    float* gv = r.gv.row_ptr(i);
    // ∂θ/∂u = f·(v₀, -v₁, …) and ∂θ/∂v = f·(u₀, -u₁, …).
    gu[0] = (f * vr[0]) * k + gr[0] * a;
    gv[0] = (f * ur[0]) * k + gr[0] * b;
    for (std::size_t j = 1; j < D; ++j) {
      gu[j] = (f * -vr[j]) * k + gr[j] * a;
      gv[j] = (f * -ur[j]) * k + gr[j] * b;
    }
    if (want_c) {
      const float th_c = geo.p * (1.0f / (std::sqrt(at_least(geo.z - 1.0f, kFloor)) *
                                          std::sqrt(at_least(geo.z + 1.0f, kAcoshFloor))));
      const float bc = db * th_c, ac = da * th_c;
      for (std::size_t j = 0; j < D; ++j) r.gc += (vr[j] * bc + ur[j] * ac) * gr[j];
    }
  }
  return r;
}

std::tuple<Array2<float>, Array2<float>, float> layer_backward_kappa(const F2& g, const F2& u, const F2& v,
                                                                     float kappa, float c_min, float c_max,
                                                                     float t) {
  const float c = curvature_from_logit(kappa, c_min, c_max).c;
  LayerGrads r = layer_backward(g, u, v, c, t, true);
  return {std::move(r.gu), std::move(r.gv), curvature_chain(kappa, c_min, c_max) * r.gc};
}

}  // namespace

Array1<float> lorentz_inner(const F2& u, const F2& v) {
  const std::size_t D = u.cols();
  Array1<float> out({u.rows()});
  paired_rows(u, v, [&](std::size_t i, const auto& x, const auto& y) { out[i] = minkowski(x, y, D); });
  return out;
}

Array2<float> lorentz_add(const F2& u, const F2& v, float c) {
  const std::size_t D = u.cols();
  Array2<float> out(u.shape);
  paired_rows(u, v, [&](std::size_t i, const auto& x, const auto& y) {
    float uu = x[0] * x[0], vv = y[0] * y[0], uv = x[0] * y[0];
    for (std::size_t j = 1; j < D; ++j) {
      const float xj = x[j], yj = y[j];
      uu -= xj * xj;
      vv -= yj * yj;
      uv -= xj * yj;
    }
    const float Au = at_least(-uu / c, kFloor), Av = at_least(-vv / c, kFloor);
    const float w = -uv / (c * std::sqrt(Au * Av));
    const float au = 1.0f / std::sqrt(Au), av = 1.0f / std::sqrt(Av);
    const float bu = at_least(1.0f + au, kFloor), bv = at_least(1.0f + av, kFloor);
    float* o = out.row_ptr(i);
    for (std::size_t j = 0; j < D; ++j) {
      const float xj = x[j], yj = y[j];
      o[j] = ((((yj * av) / bv) + ((xj * au) / bu)) * w + xj) + yj;
    }
  });
  return out;
}

Array2<float> lorentz_scalar(const F2& u, float r, float c) {
  const std::size_t n = u.rows(), D = u.cols();
  Array2<float> out(u.shape);
  pool_rows(
      n, D, [&](std::size_t e) { need(u, e, D); },
      [&](std::size_t i) {
        const auto x = u.row(i);
        float S = 0.0f;
        for (std::size_t j = 1; j < D; ++j) S += x[j] * x[j];
        const float q = at_least(x[0] * x[0] - 1.0f / c, kFloor);
        const float nrm = std::sqrt(S / q);
        const float m = at_most(nrm, kBallCeil);
        const float a = std::log1p((2.0f * m) / (1.0f - m));
        const float f = std::tanh((a * 0.5f) * r) / at_least(nrm, kFloor);
        float* o = out.row_ptr(i);
        float T = 0.0f;
        for (std::size_t j = 1; j < D; ++j) {
          o[j] = x[j] * f;
          T += o[j] * o[j];
        }
        o[0] = std::sqrt(T + 1.0f / c);
      });
  return out;
}

Array1<float> lorentz_distance(const F2& u, const F2& v, float c) {
  const std::size_t D = u.cols();
  Array1<float> out({u.rows()});
  const float sc = std::sqrt(c);
  paired_rows(u, v, [&](std::size_t i, const auto& x, const auto& y) {
    out[i] = arcosh(at_least(minkowski(x, y, D) * c, kAcoshFloor)) / sc;
  });
  return out;
}

namespace {

// Klein coordinates of the hyperboloid rows: x_{1..} / max(x₀, 1e-6), and
// then, if `ball`, on to the Poincaré ball in the same pass.
Array2<float> project(const F2& x, float c, bool ball) {
  const std::size_t n = x.rows(), D = x.cols();
  if (D == 0) out_of_bounds("column", 0, 0);
  const std::size_t d = D - 1;
  Array2<float> out({n, d});
  pool_rows(
      n, D, [&](std::size_t e) { need(x, e, D); },
      [&](std::size_t i) {
        const auto row = x.row(i);
        const float delta = at_least(row[0], kFloor);
        float* o = out.row_ptr(i);
        for (std::size_t j = 0; j < d; ++j) o[j] = row[j + 1] / delta;
        if (ball) klein_to_poincare_row(Span<float>{o, d}, c, o, d);
      });
  return out;
}

}  // namespace

Array2<float> lorentz_to_klein(const F2& x, float c) { return project(x, c, false); }
Array2<float> lorentz_to_poincare(const F2& x, float c) { return project(x, c, true); }

Array2<float> lorentz_exp0_space(const F2& v, float c) {
  const std::size_t n = v.rows(), d = v.cols();
  Array2<float> out({n, checked_add(d, 1)});
  const float sc = std::sqrt(c);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = v.row(i);
    const float theta = std::sqrt(sumsq(row)) * sc;
    const float f = std::fabs(theta) >= kFloor ? std::sinh(theta) / (theta * sc) : 1.0f / sc;
    float* o = out.row_ptr(i);
    o[0] = std::cosh(theta) / sc;
    for (std::size_t j = 0; j < d; ++j) o[j + 1] = row[j] * f;
  }
  return out;
}

Array2<float> lorentz_layer_forward(const F2& u, const F2& v, float c, float t) {
  const std::size_t D = u.cols();
  Array2<float> out(u.shape);
  paired_rows(u, v, [&](std::size_t i, const auto& x, const auto& y) {
    const Geodesic geo = geodesic(x, y, D, c);
    const float a = std::sinh((1.0f - t) * geo.theta) / geo.S;
    const float b = std::sinh(t * geo.theta) / geo.S;
    float* o = out.row_ptr(i);
    for (std::size_t j = 0; j < D; ++j) o[j] = y[j] * b + x[j] * a;
  });
  return out;
}

std::tuple<Array2<float>, Array2<float>> lorentz_layer_backward(const F2& g, const F2& u, const F2& v,
                                                                float c, float t) {
  LayerGrads r = layer_backward(g, u, v, c, t, false);
  return {std::move(r.gu), std::move(r.gv)};
}

std::tuple<Array2<float>, float> lorentz_layer_dynamic(const F2& u, const F2& v, float kappa, float c_min,
                                                       float c_max, float t) {
  return at_learned_curvature(kappa, c_min, c_max,
                              [&](float c) { return lorentz_layer_forward(u, v, c, t); });
}

std::tuple<Array2<float>, Array2<float>, float> lorentz_layer_dynamic_backward(const F2& g, const F2& u,
                                                                               const F2& v, float kappa,
                                                                               float c_min, float c_max,
                                                                               float t) {
  return layer_backward_kappa(g, u, v, kappa, c_min, c_max, t);
}

std::tuple<Array2<float>, float> lorentz_layer_layerwise(const F2& u, const F2& v,
                                                         const std::vector<float>& kappas,
                                                         std::uint64_t layer_idx, float c_min, float c_max,
                                                         float t) {
  return lorentz_layer_dynamic(u, v, select_kappa(kappas, layer_idx), c_min, c_max, t);
}

std::tuple<Array2<float>, Array2<float>, float> lorentz_layer_layerwise_backward(
    const F2& g, const F2& u, const F2& v, const std::vector<float>& kappas, std::uint64_t layer_idx,
    float c_min, float c_max, float t) {
  return layer_backward_kappa(g, u, v, select_kappa(kappas, layer_idx), c_min, c_max, t);
}

}  // namespace qv
